/*
 * Brings an oversized request down towards its token limit in steps, estimating again between them
 * so that the later, harsher cuts run only when the earlier ones were not enough. Apply trims the
 * messages first, then hands the same context to reduceToolsFloor, which edits the tools, the
 * system prompt and the trace in place. Messages, tools and trace may each be absent.
 */
#include "optimize/guard.h"

#include "logx/logx.h"
#include "optimize/budget.h"
#include "optimize/helpers.h"
#include "optimize/pressure.h"
#include "optimize/trace.h"

namespace vornami::optimize {

namespace json = base::json;

base::Status FinalBudgetGuard::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  // The budget stands in when no positive hard limit is set; if neither is positive, the guard
  // does nothing.
  const int64_t limit = ctx.ContextHardLimit > 0 ? ctx.ContextHardLimit : ctx.ContextBudget;
  if (limit <= 0) return {};
  const int64_t estimate = estimatePressureTokens(ctx, cfg);
  if (estimate <= limit) return {};
  logx::Debugf("[optimize] FinalBudgetGuard: estimated {} tokens exceeds hard limit {} — emergency trimming",
               estimate, limit);
  if (ctx.Messages) ctx.Messages = trimToBudget(*ctx.Messages, ctx.System, limit, ctx.Trace.get());
  if (ctx.Trace) ctx.Trace->FinalBudgetGuardFired = true;
  if (estimatePressureTokens(ctx, cfg) > limit) reduceToolsFloor(ctx, cfg, limit);
  return {};
}

void reduceToolsFloor(RequestContext& ctx, const OptimizeConfig& cfg, int64_t limit) {
  if (!ctx.Tools || ctx.Tools->empty()) return;
  auto& tools = *ctx.Tools;
  RequestTrace* trace = ctx.Trace.get();

  int64_t stripped = 0;
  for (auto& tool : tools) {
    if (isNeverStrippedTool(tool.name) || tool.name == "Request_Tool") continue;
    // Counts only tools that had a description to lose; a schema simplified on its own neither
    // logs nor sets the trace flags.
    if (!tool.description.empty()) ++stripped;
    tool.description.clear();
    tool.input_schema = SimplifySchema(tool.input_schema);
  }
  if (stripped > 0) {
    logx::Printf("[optimize] FinalBudgetGuard: tools-floor overflow — stripped descriptions/schemas on {} surviving tools",
                 stripped);
    if (trace) {
      trace->FinalBudgetGuardToolsReduced = true;
      trace->DescriptionsStripped = true;
      trace->SchemasSimplified = true;
    }
  }

  static const Messages kNoMessages;
  const Messages& messages = ctx.Messages ? *ctx.Messages : kNoMessages;
  // Estimated again because stripping alone may have been enough.
  if (estimatePressureTokens(ctx, cfg) <= limit || InToolRecovery(messages, ctx.Contents.get())) return;

  NameSet keep{"Bash", "Read", "Write", "Edit", "Glob", "Grep", "Agent", "ToolSearch", "WebSearch",
               "WebFetch", "ExitPlanMode", "AskUserQuestion", "Request_Tool"};
  if (auto mode = activeModeEssentials(ctx); mode) keep.insert(mode->begin(), mode->end());
  keep.insert(ctx.ToolsUsedInHistory.begin(), ctx.ToolsUsedInHistory.end());
  if (auto loaded = extractLoadedTools(ctx.Obj); loaded) keep.insert(loaded->begin(), loaded->end());

  Tools kept, deferred;
  // The elements are moved out of `tools` here, so both ways out below have to assign `kept` back.
  for (auto& tool : tools) (keep.contains(tool.name) ? kept : deferred).push_back(std::move(tool));
  const size_t before = kept.size() + deferred.size();
  if (deferred.empty()) {
    tools = std::move(kept);
    return;
  }
  bool has_request_tool = false;
  for (const auto& t : kept) has_request_tool = has_request_tool || t.name == "Request_Tool";
  // Without this tool the model could read the catalogue but load nothing from it.
  if (!has_request_tool) kept.push_back(requestToolDefinition());

  std::string catalog = buildToolCatalog(deferred);
  if (!catalog.empty()) {
    std::string text = extractSystemText(ctx.System);
    // The prompt becomes a single JSON string here, even if it arrived as an array of text blocks.
    ctx.System = mustMarshal(text.empty() ? catalog : text + "\n\n" + catalog);
  }
  logx::Printf("[optimize] FinalBudgetGuard: tools-floor overflow — decimated {}→{} tools ({} deferred to Request_Tool catalog)",
               before, kept.size(), deferred.size());
  tools = std::move(kept);
  if (trace) {
    trace->FinalBudgetGuardToolsReduced = true;
    trace->ToolsStripped += static_cast<int64_t>(deferred.size());
    for (const auto& t : deferred) trace->DroppedToolNames.push_back(t.name);
  }
}

}  // namespace vornami::optimize

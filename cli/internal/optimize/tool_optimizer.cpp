#include "optimize/tool_optimizer.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <set>

#include "base/text.h"
#include "logx/logx.h"
#include "optimize/prompt_curator.h"
#include "optimize/pressure.h"
#include "optimize/spotter.h"
#include "optimize/trace.h"
#include "requesttool/requesttool.h"

namespace vornami::optimize {

namespace {

constexpr std::array<std::string_view, 12> kReadOnlyPhrases = {
    "do not edit",        "don't edit",          "do not make any edits", "don't make any edits",
    "do not make edits",  "don't make edits",    "do not edit any files", "don't edit any files",
    "do not modify",      "don't modify",        "only read files",       "read-only"};

const Messages& MessagesOf(const RequestContext& ctx) {
  static const Messages kNone;
  return ctx.Messages ? *ctx.Messages : kNone;
}

// The plain system text with `text` after a blank line (alone when the system
// text is empty), as a JSON string.
base::json::Raw SystemWith(const base::json::Raw& system, std::string_view text) {
  const std::string old = extractSystemText(system);
  return mustMarshal(old.empty() ? std::string(text) : old + "\n\n" + std::string(text));
}

bool HasTool(const Tools& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const auto& t) { return t.name == name; });
}

std::string SteeringDescription(std::string_view example) {
  return fmt::format(
      "Load one of the MCP tools listed in the system prompt under '# MCP tools available via "
      "Request_Tool'. Pass its EXACT name (e.g. {}) as tool_name; it becomes available next "
      "turn. Use this whenever the tool you need is in that list — do NOT substitute a different "
      "already-loaded tool or invent a name.",
      example);
}

struct NsGroup {
  std::vector<std::string> actions;
  std::vector<size_t> indices;
};

}  // namespace

Tools consolidateMCPNamespaces(RequestContext& ctx, const OptimizeConfig& cfg, const Tools& tools) {
  if (tools.size() < kConsolidateMinTools) return tools;
  std::map<std::string, NsGroup, std::less<>> groups;
  for (size_t i = 0; i < tools.size(); ++i) {
    auto parts = splitMCPName(tools[i].name);
    if (!parts) continue;
    auto& g = groups[std::string(parts->first)];
    g.actions.emplace_back(parts->second);
    g.indices.push_back(i);
  }
  std::vector<std::string> consolidated;  // sorted: the map is
  for (const auto& [ns, g] : groups) {
    if (g.actions.size() > 2) consolidated.push_back(ns);
  }
  if (consolidated.empty()) return tools;

  // The tools that stay loaded although their namespace folds.
  std::vector<bool> keep(tools.size(), false);
  std::string likely;
  const Messages& messages = MessagesOf(ctx);
  if (cfg.LegacyMCPConsolidation) {
    const std::string text = base::ToLower(textForSpotting(messages).first);
    std::optional<size_t> best;
    int64_t best_score = 0;
    if (!text.empty()) {
      std::vector<size_t> candidates;
      for (const auto& ns : consolidated) {
        const auto& idx = groups.find(ns)->second.indices;
        candidates.insert(candidates.end(), idx.begin(), idx.end());
      }
      std::sort(candidates.begin(), candidates.end());
      for (size_t i : candidates) {
        const int64_t score = MCPMatchScore(tools[i].name, text);
        if (score > best_score) best = i, best_score = score;
      }
    }
    if (best) {
      keep[*best] = true;
      likely = tools[*best].name;
    }
  } else {
    const NameSet history(ctx.ToolsUsedInHistory.begin(), ctx.ToolsUsedInHistory.end());
    const std::set<std::string> recovered = requesttool::SuffixRecoveredTools(messages);
    for (const auto& ns : consolidated) {
      for (size_t i : groups.find(ns)->second.indices) {
        keep[i] = history.contains(tools[i].name) && !recovered.contains(tools[i].name);
      }
    }
  }

  std::vector<bool> remove(tools.size(), false);
  std::vector<std::string> lines;
  size_t total = 0;
  std::string example;
  for (const auto& ns : consolidated) {
    auto& g = groups.find(ns)->second;
    for (size_t i : g.indices) remove[i] = !keep[i];
    std::sort(g.actions.begin(), g.actions.end());
    total += g.actions.size();
    if (example.empty()) example = fmt::format("mcp__{}__{}", ns, g.actions.front());
    lines.push_back(fmt::format("  mcp__{}: {}", ns, fmt::join(g.actions, ", ")));
  }
  Tools out;
  for (size_t i = 0; i < tools.size(); ++i) {
    if (!remove[i]) out.push_back(tools[i]);
  }

  std::string catalog;
  if (cfg.RequestToolSteering) {
    catalog = fmt::format(
        "# MCP tools available via Request_Tool\n{} MCP tools are available but NOT loaded. To use "
        "one, call Request_Tool with its EXACT name from the list below, e.g. "
        "Request_Tool(tool_name='{}'). It loads on the next turn, then call it directly.\nDo NOT "
        "call a different already-loaded tool as a stand-in, and do NOT invent a tool name — if "
        "the tool you need is in the list below, the ONLY way to use it is Request_Tool with that "
        "exact name.\n\n{}",
        total, example, fmt::join(lines, "\n"));
  } else {
    catalog = fmt::format(
        "# MCP tools available via Request_Tool\n{}\nTo use: "
        "Request_Tool(tool_name='mcp__<namespace>__<action>'), e.g. {}",
        fmt::join(lines, "\n"), example);
  }
  if (!likely.empty()) {
    catalog += fmt::format(
        "\n\nLikely relevant to the current request and already loaded — call it directly: {}", likely);
  }
  ctx.System = SystemWith(ctx.System, catalog);

  if (!HasTool(out, "Request_Tool")) out.push_back(requestToolDefinition());
  if (cfg.RequestToolSteering) {
    for (auto& t : out) {
      if (t.name != "Request_Tool") continue;
      t.description = SteeringDescription(example);
      break;
    }
  }
  return out;
}

std::pair<Tools, std::vector<std::string>> pruneTools(const Tools& tools,
                                                      const std::vector<std::string>& history,
                                                      int64_t max,
                                                      const std::optional<NameSet>& essential) {
  if (max >= static_cast<int64_t>(tools.size())) return {tools, {}};
  const NameSet used(history.begin(), history.end());
  std::vector<bool> taken(tools.size(), false);
  std::vector<size_t> order;
  auto pass = [&](auto&& wanted) {
    for (size_t i = 0; i < tools.size(); ++i) {
      if (taken[i] || !wanted(i)) continue;
      taken[i] = true;
      order.push_back(i);
    }
  };
  pass([&](size_t i) { return essential && essential->contains(tools[i].name); });
  pass([&](size_t i) { return used.contains(tools[i].name); });
  pass([&](size_t) { return static_cast<int64_t>(order.size()) < max; });
  // Essentials and tools in use may exceed the cap: the cut drops the later.
  if (static_cast<int64_t>(order.size()) > max) order.resize(static_cast<size_t>(std::max<int64_t>(max, 0)));

  std::vector<bool> kept(tools.size(), false);
  Tools out;
  for (size_t i : order) {
    kept[i] = true;
    out.push_back(tools[i]);
  }
  std::vector<std::string> dropped;
  for (size_t i = 0; i < tools.size(); ++i) {
    if (!kept[i]) dropped.push_back(tools[i].name);
  }
  return {std::move(out), std::move(dropped)};
}

bool detectReadOnlyIntent(const Messages& messages, translate::ContentMemo* memo) {
  const std::string text = base::ToLower(textForSpotting(messages, memo).first);
  if (text.empty()) return false;
  return containsAnySubstring(text, kReadOnlyPhrases);
}

base::Status ToolOptimizer::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  if (!cfg.ToolsEnabled || !ctx.Tools || ctx.Tools->empty()) return {};
  Tools tools = *ctx.Tools;
  const size_t n0 = tools.size();
  const Messages& messages = MessagesOf(ctx);
  std::vector<std::string> dropped;
  std::vector<std::string> consolidated;

  if (cfg.ToolsConsolidateMCP) {
    Tools next = consolidateMCPNamespaces(ctx, cfg, tools);
    if (next.size() < tools.size()) {
      std::set<std::string_view> still;
      for (const auto& t : next) {
        if (auto p = splitMCPName(t.name)) still.insert(p->first);
      }
      // Once per folded tool, as the list held them.
      for (const auto& t : tools) {
        auto p = splitMCPName(t.name);
        if (p && !still.contains(p->first)) consolidated.emplace_back(p->first);
      }
    }
    tools = std::move(next);
  }

  if (cfg.ToolsMaxTools > 0 && cfg.ToolsMaxTools < static_cast<int64_t>(tools.size())) {
    auto [kept, names] = pruneTools(tools, ctx.ToolsUsedInHistory, cfg.ToolsMaxTools,
                                    activeModeEssentials(ctx));
    tools = std::move(kept);
    dropped = std::move(names);
  }

  const bool recovery = InToolRecovery(messages, ctx.Contents.get());
  const bool high = ctx.PressureTier == PressureTier::High || ctx.PressureTier == PressureTier::Critical;
  if (recovery && high && ctx.Trace) ctx.Trace->ToolDecimationHeldForRecovery = true;

  const bool aggressive = cfg.AggressiveMode == "always" || cfg.AggressiveMode == "auto";
  if (!aggressive && high && tools.size() > kDecimateAboveTools && !recovery) {
    std::optional<NameSet> loaded = extractLoadedTools(ctx.Obj);
    if ((!loaded || loaded->empty()) && !ctx.ToolsUsedInHistory.empty()) {
      loaded = NameSet(ctx.ToolsUsedInHistory.begin(), ctx.ToolsUsedInHistory.end());
    }
    if (loaded && !loaded->empty()) {
      auto [kept, drop] = filterEssentialTools(tools, extractLatestUserText(messages), loaded,
                                               activeModeEssentials(ctx));
      if (!drop.empty()) {
        if (!HasTool(kept, "Request_Tool")) kept.push_back(requestToolDefinition());
        if (std::string catalog = buildToolCatalog(drop); !catalog.empty()) {
          ctx.System = SystemWith(ctx.System, catalog);
        }
        for (const auto& t : drop) dropped.push_back(t.name);
        logx::Debugf("[tools] pressure={} decimated {}→{} tools (loaded={})",
                     PressureTierString(ctx.PressureTier), tools.size(), kept.size(), loaded->size());
        tools = std::move(kept);
      }
    }
  }

  if (detectReadOnlyIntent(messages, ctx.Contents.get())) {
    size_t removed = 0;
    std::erase_if(tools, [&](const translate::AnthropicTool& t) {
      if (t.name != "Edit" && t.name != "Write") return false;
      dropped.push_back(t.name);
      ++removed;
      return true;
    });
    if (removed > 0) {
      logx::Debugf("[optimize] read-only intent detected — stripped {} edit/write tools", removed);
    }
  }

  if (cfg.OmitToolsField && tools.size() < kLongToolList) {
    logx::Debugf("[tools] {} tools below threshold {} — using native tool format", tools.size(),
                 kLongToolList);
    cfg.OmitToolsField = false;
  }

  if (tools.size() >= kLongToolList) {
    for (auto& t : tools) {
      if (isNeverStrippedTool(t.name)) continue;
      if (cfg.ToolsStripDescriptions) t.description.clear();
      if (cfg.ToolsSimplifySchemas) t.input_schema = SimplifySchema(t.input_schema);
    }
  }

  if (ctx.Trace) {
    ctx.Trace->ToolsStripped = static_cast<int64_t>(n0) - static_cast<int64_t>(tools.size());
    ctx.Trace->DroppedToolNames = std::move(dropped);
    ctx.Trace->MCPConsolidated = std::move(consolidated);
    ctx.Trace->DescriptionsStripped = cfg.ToolsStripDescriptions;
    ctx.Trace->SchemasSimplified = cfg.ToolsSimplifySchemas;
  }
  *ctx.Tools = std::move(tools);
  return {};
}

}  // namespace vornami::optimize

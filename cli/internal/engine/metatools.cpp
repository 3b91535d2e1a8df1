// The meta-tools a trimmed request offers: Request_Tool loads a tool the
// optimizer left out, Request_Context restores a shortened tool result from
// the shadow store, Request_Instructions loads a deferred system-prompt
// section. The loop answers them with a made-up exchange so that the agent
// never sees them.
#include "engine/internal/metatools.h"
#include "engine/internal/messages.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/loop.h"
#include "logx/logx.h"
#include "optimize/prompt_curator.h"
#include "requesttool/requesttool.h"

namespace vornami::engine {
namespace {

namespace json = base::json;

// Does nothing when the run keeps no trace. Callers pass the loop's counter plus one, so the pass
// with attempt 0 is recorded as attempt 1.
void AddTraceEvent(const OrchestrationConfig& config, std::string type, std::string key,
                   bool success, int64_t attempt) {
  if (!config.Trace) return;
  config.Trace->RetryEvents.push_back(
      {.Type = std::move(type), .Key = std::move(key), .Success = success, .Attempt = attempt});
}

// Ends in one of three ways. A tool that is found is handed over, either through the native tools
// array (legacy) or through the messages alone. A miss with suggestions is answered with their
// names. A miss without suggestions changes nothing in the request and returns kEndLoop. Only the
// message-based path sets suffix_armed.
MetaToolAnswer AnswerRequestTool(const std::string& requested, translate::AnthropicRequest& request,
                                 const OrchestrationConfig& config, int64_t attempt,
                                 bool& suffix_armed) {
  requesttool::ResolvedTool resolved =
      requesttool::ResolveTool(requested, config.AllTools, config.Model);
  const bool found = resolved.tool != nullptr;
  AddTraceEvent(config, "request_tool", requested, found, attempt + 1);
  if (found && config.LegacyToolRecovery) {
    logx::Debugf("[engine] Request_Tool({}): expanding native tool set, legacy (attempt {})",
                 base::Quote(resolved.name), attempt + 1);
    const translate::AnthropicTool& tool = *resolved.tool;
    // The legacy path makes the tool callable natively, so the definition goes into request.tools
    // and the exchange needs only the name. Neither ValidToolNames nor suffix_armed is touched
    // here.
    std::string tools = requesttool::AppendToolToJSON(request.tools.text(), tool.name,
                                                      tool.description, tool.input_schema.text());
    if (auto raw = json::Raw::Parse(tools)) request.tools = std::move(*raw);
    request.messages = requesttool::AppendRequestToolExchange(request.messages, resolved.name);
    return MetaToolAnswer::kAnswered;
  }
  if (found) {
    const translate::AnthropicTool& tool = *resolved.tool;
    // The tool's description and input schema travel inside the appended exchange, because
    // request.tools stays as it was and the model would otherwise not see them.
    std::string announcement = optimize::RenderSuffixRecoverySchema(
        resolved.name, tool.description, tool.input_schema.text());
    logx::Debugf(
        "[engine] Request_Tool({}): suffix-side recovery, native tools array unchanged (attempt "
        "{})",
        base::Quote(resolved.name), attempt + 1);
    request.messages = requesttool::AppendRequestToolExchangeSuffix(request.messages,
                                                                    resolved.name, announcement);
    // The set is shared with the caller and changed in place, so the name still counts as valid on
    // later passes. The runner receives these names to judge tool calls.
    if (config.ValidToolNames) config.ValidToolNames->Add(resolved.name);
    // Tells the caller that the model may now write its call as plain text, since the native tools
    // do not list this one.
    suffix_armed = true;
    return MetaToolAnswer::kAnswered;
  }
  std::vector<std::string> suggestions =
      suggestToolsForMiss(requested, config.UserText, config.AllTools, 3);
  // With nothing to offer, another pass would gain the model no information. The messages stay
  // unchanged and the current response stands, including its Request_Tool call.
  if (suggestions.empty()) {
    logx::Debugf(
        "[engine] Request_Tool({}): tool not found, no suggestions, proceeding with current "
        "response",
        base::Quote(requested));
    return MetaToolAnswer::kEndLoop;
  }
  logx::Debugf("[engine] Request_Tool({}): not found; suggesting {} (attempt {})",
               base::Quote(requested), base::FormatList(suggestions), attempt + 1);
  request.messages =
      requesttool::AppendToolNotFoundExchange(request.messages, requested, suggestions);
  return MetaToolAnswer::kAnswered;
}

}  // namespace

// Ranks tools by the sum of two scores, one against the user's words and one against the requested
// name. For the name "issue_ticket" and the text "GitHub", mcp__github__create_issue gets 1 + 1 =
// 2 and mcp__jira__list_tickets gets 0 + 1 = 1, so the GitHub tool comes first.
std::vector<std::string> suggestToolsForMiss(std::string_view requested,
                                             std::string_view user_text,
                                             const std::vector<translate::AnthropicTool>& tools,
                                             size_t limit) {
  std::string text = base::ToLower(user_text);
  std::string name = base::ToLower(requested);
  // Holds pointers into `tools`, which must stay unchanged until the chosen names are copied out
  // below.
  std::vector<std::pair<int64_t, const std::string*>> scored;
  for (const auto& t : tools) {
    // A name that has just failed to resolve must not be offered again. The comparison is exact,
    // including case.
    if (t.name == requested) continue;
    int64_t score = optimize::MCPMatchScore(t.name, text) + optimize::MCPMatchScore(t.name, name);
    if (score > 0) scored.emplace_back(score, &t.name);
  }
  // A stable sort keeps catalogue order among equal scores, which makes the suggestions
  // repeatable.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(*scored[i].second);
  return out;
}

// Answers at most one meta-tool call per pass, trying Request_Tool, then Request_Context, then
// Request_Instructions. kAnswered means that request.messages has grown by an exchange and the
// model should be asked again; kNone leaves the result to the loop.
MetaToolAnswer AnswerMetaTools(const InferenceResult& result, translate::AnthropicRequest& request,
                               const OrchestrationConfig& config, int64_t attempt,
                               bool& suffix_armed) {
  // An answer is of use only if another pass follows. With MaxRetries 2, attempts 0 and 1 may be
  // answered and attempt 2 may not.
  if (attempt >= config.MaxRetries) return MetaToolAnswer::kNone;
  const auto& calls = result.ToolCalls;

  if (std::string requested = requesttool::ExtractRequestTool(calls); !requested.empty()) {
    return AnswerRequestTool(requested, request, config, attempt, suffix_armed);
  }

  if (config.ShadowStore) {
    if (std::string ref = requesttool::ExtractRequestContext(calls); !ref.empty()) {
      // The store is shared by every conversation of the process: only a
      // result this conversation holds may come back.
      std::optional<optimize::ShadowEntry> entry;
      if (conversationToolIDs(request.messages).contains(ref)) {
        entry = config.ShadowStore->Lookup(ref);
      }
      // The entry is empty both for a ref foreign to this conversation and for one the store does
      // not hold, so the two look alike in the trace and to the model.
      AddTraceEvent(config, "request_context", ref, entry.has_value(), attempt + 1);
      if (entry) {
        logx::Debugf(
            "[engine] Request_Context({}): restoring {} bytes from shadow store (attempt {})",
            base::Quote(ref), entry->OriginalLen, attempt + 1);
        // The full text goes back into the original tool result first; the exchange appended next
        // only points the model to it.
        requesttool::RestoreContextInMessages(request.messages, ref, entry->Original);
        request.messages = requesttool::AppendRequestContextExchange(request.messages, ref);
      } else {
        logx::Debugf(
            "[engine] Request_Context({}): ref not found in shadow store, injecting placeholder",
            base::Quote(ref));
        request.messages = requesttool::AppendRequestContextMissExchange(request.messages, ref);
      }
      // A miss counts as answered too: the model gets a placeholder and another pass, unlike an
      // unknown instructions topic below.
      return MetaToolAnswer::kAnswered;
    }
  }

  if (config.Pipeline != nullptr) {
    if (std::string topic = requesttool::ExtractRequestInstructions(calls); !topic.empty()) {
      const optimize::DeferredSectionMap* sections = config.Pipeline->DeferredSections.get();
      // The default iterator only fills the type when there is no map. `found` tests `sections`
      // first, so it is then neither compared nor dereferenced.
      auto it = sections != nullptr ? sections->find(topic) : optimize::DeferredSectionMap::const_iterator();
      const bool found = sections != nullptr && it != sections->end();
      AddTraceEvent(config, "request_instructions", topic, found, attempt + 1);
      if (found) {
        logx::Debugf("[engine] Request_Instructions({}): loading deferred section (attempt {})",
                     base::Quote(topic), attempt + 1);
        request.messages =
            requesttool::AppendRequestInstructionsExchange(request.messages, topic, it->second);
        return MetaToolAnswer::kAnswered;
      }
      // The event is already traced, but no exchange is added. Control falls through to kNone, so
      // the call stays in the result.
      logx::Debugf("[engine] Request_Instructions({}): topic not found, proceeding",
                   base::Quote(topic));
    }
  }
  return MetaToolAnswer::kNone;
}

}  // namespace vornami::engine

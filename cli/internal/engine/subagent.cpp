/*
 * Answers the model's Agent tool calls by running sub-agents and writing their findings into the
 * conversation. The interceptor decodes the calls, hands them to the dispatcher, in parallel
 * unless it asks for serial runs, then appends one tool exchange per decoded call and removes the
 * Agent calls from the result. Calls and results are matched by index throughout, and the
 * generated tool id ties each exchange together. The remaining functions serve dispatchers and the
 * loop: they look up limits per kind, choose a model, shorten a sub-agent's answer to a byte
 * budget and total the recovery figures.
 */
#include "engine/subagent.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/internal/messages.h"
#include "engine/internal/subagent.h"
#include "logx/logx.h"
#include "translate/request.h"

namespace vornami::engine {
namespace {

namespace json = base::json;

// Built once on first use and then only read, so concurrent sub-agents can share it. The General
// row must stay at index 1, because LookupSubAgentConfig falls back to that position.
const std::array<SubAgentConfig, 4>& SubAgentConfigs() {
  static const std::array<SubAgentConfig, 4> k = {{
      {.Type = "Code", .MaxTurns = 10, .TimeoutSeconds = 300, .MaxResultTokens = 3000},
      {.Type = "General", .MaxTurns = 8, .TimeoutSeconds = 180, .MaxResultTokens = 2500},
      {.Type = "Explore",
       .MaxTurns = 5,
       .TimeoutSeconds = 120,
       .ToolAllowlist = {"Read", "Glob", "Grep"},
       .MaxResultTokens = 2000},
      {.Type = "Plan",
       .MaxTurns = 3,
       .TimeoutSeconds = 120,
       .ToolAllowlist = {"Read", "Glob", "Grep"},
       .MaxResultTokens = 1000},
  }};
  return k;
}

// Arguments of an Agent call read as {"prompt","description","subagent_type"}
// strings; false when they do not decode so.
bool DecodeAgentArgs(const json::Raw& raw, AgentCall& call) {
  // Parsing with exceptions turned off yields a discarded value on malformed input instead of
  // throwing.
  auto v = nlohmann::json::parse(raw.text(), nullptr, false);
  if (v.is_discarded()) return false;
  // A JSON null counts as decoded but leaves the fields empty; extractAgentCalls then drops the
  // call for its empty prompt.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  // A missing or null key leaves its field empty and is fine, while a value of another type, such
  // as a number, fails the whole decode.
  auto read = [&v](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  return read("prompt", call.Prompt) && read("description", call.Description) &&
         read("subagent_type", call.SubAgentType);
}

// Runs on several threads at once when dispatchAll goes parallel, so it only reads the shared
// arguments and keeps its own config and items. Without a store the sub-agent gets an empty item
// list.
SubAgentResult DispatchOne(const base::Context& ctx, SubAgentDispatcher& dispatcher,
                           const AgentCall& call, const optimize::ShadowStore* shadow,
                           const std::unordered_set<std::string>& own_ids) {
  SubAgentConfig config = LookupSubAgentConfig(call.SubAgentType);
  std::vector<optimize::CulledShadowItem> items;
  if (shadow != nullptr) {
    // The store is shared by every conversation of the process.
    items = shadow->CullForSubAgent(call.Prompt, call.SubAgentType == "Plan" ? 3 : 5,
                                    [&own_ids](std::string_view id) {
                                      // The set is keyed by std::string with the default hash,
                                      // which cannot look up a string_view directly, hence the
                                      // copy. The filter keeps tool results of other conversations
                                      // away from this sub-agent.
                                      return own_ids.contains(std::string(id));
                                    });
  }
  return dispatcher.Dispatch(ctx, call, items, config);
}

// Sections are separated by blank lines; pieces that are empty after trimming, as longer runs of
// newlines produce, are dropped.
std::vector<std::string> SplitSections(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(text, "\n\n")) {
    std::string s = base::TrimSpace(piece);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// A section counts once at least two lines hold both a slash and one of the extensions. The
// extension may stand anywhere in the line, so a grep hit like src/a.go:12: counts as well as a
// bare path.
bool IsFileListOrGrep(std::string_view section) {
  static constexpr std::array<std::string_view, 5> kExtensions = {".go", ".ts", ".py", ".js",
                                                                  ".md"};
  int matches = 0;
  for (std::string_view line : base::Split(section, "\n")) {
    std::string t = base::TrimSpace(line);
    if (t.find('/') == std::string::npos) continue;
    if (std::any_of(kExtensions.begin(), kExtensions.end(),
                    [&t](std::string_view e) { return t.find(e) != std::string::npos; })) {
      ++matches;
    }
  }
  return matches > 1;
}

// The two words are matched in any case and at any place, the JSON openings only at the very start
// and in compact form.
bool IsToolCallLog(std::string_view section) {
  std::string lower = base::ToLower(section);
  return lower.find("tool_use") != std::string::npos ||
         lower.find("tool_result") != std::string::npos || section.starts_with("{\"type\":") ||
         section.starts_with("[{\"type\":");
}

// Takes the last section of at least 100 bytes as the conclusion and puts it first, since the
// final cut removes text from the end. File lists follow in their original order while there is
// budget left.
std::string CurateExplore(std::string_view text, size_t budget) {
  std::vector<std::string> sections = SplitSections(text);
  std::vector<std::string> kept;
  size_t total = 0;
  for (size_t i = sections.size(); i-- > 0;) {
    if (sections[i].size() >= 100) {
      kept.push_back(sections[i]);
      total = sections[i].size();
      break;
    }
  }
  for (const std::string& s : sections) {
    // Checked before adding, so the last list may overshoot: with a budget of 8000 and 7900 bytes
    // kept, a 500-byte list still goes in and truncateToChars trims the sum.
    if (total >= budget) break;
    // Comparing by content skips the conclusion when it is itself a file list, and also repeated
    // lists.
    if (!IsFileListOrGrep(s) || std::find(kept.begin(), kept.end(), s) != kept.end()) continue;
    kept.push_back(s);
    total += s.size();
  }
  // Without a long section or a file list, the plain start of the answer is better than nothing.
  if (kept.empty()) return truncateToChars(text, budget);
  return truncateToChars(JoinStrings(kept, "\n\n"), budget);
}

// Collects sections from the end backwards until the budget is reached, passing over tool logs and
// scraps under 20 bytes.
std::string CurateCode(std::string_view text, size_t budget) {
  std::vector<std::string> sections = SplitSections(text);
  std::vector<std::string> kept;
  size_t total = 0;
  for (size_t i = sections.size(); i-- > 0 && total < budget;) {
    const std::string& s = sections[i];
    if (s.size() < 20 || IsToolCallLog(s)) continue;
    // Inserting at the front restores reading order, as the walk runs from last to first.
    kept.insert(kept.begin(), s);
    total += s.size();
  }
  return truncateToChars(JoinStrings(kept, "\n\n"), budget);
}

}  // namespace

// Calls that do not decode or have no prompt are left out. If none remains, SubAgentInterceptor
// declines and leaves the result as it was.
std::vector<AgentCall> extractAgentCalls(const std::vector<translate::OllamaToolCall>& calls) {
  std::vector<AgentCall> out;
  for (const auto& c : calls) {
    if (c.function.name != "Agent") continue;
    AgentCall call;
    if (!DecodeAgentArgs(c.function.arguments, call) || call.Prompt.empty()) continue;
    if (call.SubAgentType.empty()) call.SubAgentType = "General";
    if (call.Description.empty()) call.Description = translate::TruncateWords(call.Prompt, 5);
    call.ToolUseID = genAgentToolID();
    out.push_back(std::move(call));
  }
  return out;
}

std::string genAgentToolID() {
  static std::atomic<uint64_t> sequence{0};
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // The clock alone could give two calls the same value; the atomic counter keeps ids distinct
  // within the process, even across threads. fetch_add returns the old value, so the first suffix
  // is 1.
  return fmt::format("toolu_sa_{}_{}", nanos, sequence.fetch_add(1) + 1);
}

std::vector<SubAgentResult> dispatchAll(const base::Context& ctx, SubAgentDispatcher& dispatcher,
                                        const std::vector<AgentCall>& calls,
                                        const optimize::ShadowStore* shadow,
                                        const std::unordered_set<std::string>& own_ids) {
  // Sized up front so that the tasks can write to their slots without the vector ever moving.
  std::vector<SubAgentResult> results(calls.size());
  // The cast gives null for a dispatcher that does not implement SerialDispatcher, and such a
  // dispatcher runs in parallel.
  auto* serial = dynamic_cast<SerialDispatcher*>(&dispatcher);
  if (serial != nullptr && serial->DispatchSerially()) {
    for (size_t i = 0; i < calls.size(); ++i) {
      results[i] = DispatchOne(ctx, dispatcher, calls[i], shadow, own_ids);
    }
  } else {
    // One task per call; each writes only its own slot.
    std::vector<std::jthread> tasks;
    // With the room reserved, adding a task never reallocates the vector while earlier tasks run.
    tasks.reserve(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      try {
        // The index is copied because the loop changes it; the rest can be captured by reference
        // because the jthreads join at the end of this block, before the results are read.
        tasks.emplace_back([&, i] { results[i] = DispatchOne(ctx, dispatcher, calls[i], shadow, own_ids); });
      } catch (const std::system_error&) {
        // No task to be had: this call runs here instead.
        results[i] = DispatchOne(ctx, dispatcher, calls[i], shadow, own_ids);
      }
    }
  }
  // Set after all runs have finished, so it replaces any TaskID a dispatcher filled in.
  for (size_t i = 0; i < calls.size(); ++i) results[i].TaskID = calls[i].ToolUseID;
  return results;
}

// The budget is in bytes and covers the kept text only; the note comes on top of it.
std::string truncateToChars(std::string_view text, size_t budget) {
  if (text.size() <= budget) return std::string(text);
  size_t cut = budget;
  size_t nl = text.substr(0, budget).rfind('\n');
  // Prefers a line end, but only in the second half, so that little text is lost. For 250 bytes
  // and a budget of 100, a last newline at 80 cuts there and reports 170 omitted; one at 30 is
  // ignored.
  if (nl != std::string_view::npos && nl > budget / 2) cut = nl;
  // Never split a character: the note's count includes what the cut spared.
  cut = base::Utf8CutPoint(text, cut);
  return fmt::format("{}\n\n[truncated — {} chars omitted]", text.substr(0, cut),
                     text.size() - cut);
}

ToolInterceptor SubAgentInterceptor(std::shared_ptr<SubAgentDispatcher> dispatcher,
                                    std::shared_ptr<optimize::ShadowStore> shadow) {
  // The returned function holds shared ownership of the dispatcher and the store, so both live as
  // long as it does.
  return [dispatcher = std::move(dispatcher), shadow = std::move(shadow)](
             const base::Context& ctx, InferenceResult& result,
             translate::AnthropicRequest& request) {
    std::vector<AgentCall> calls = extractAgentCalls(result.ToolCalls);
    if (calls.empty()) return false;
    if (!dispatcher) {
      logx::Debugf(
          "[subagent] {} Agent call(s) intercepted but no dispatcher configured — falling "
          "through",
          calls.size());
      return false;
    }
    logx::Debugf("[subagent] intercepted {} Agent call(s)", calls.size());
    std::unordered_set<std::string> own_ids;
    // Gathered before the new exchanges are appended, and needed only when there is a store to
    // filter.
    if (shadow) own_ids = conversationToolIDs(request.messages);
    std::vector<SubAgentResult> results = dispatchAll(ctx, *dispatcher, calls, shadow.get(), own_ids);
    for (size_t i = 0; i < calls.size(); ++i) {
      const AgentCall& call = calls[i];
      const SubAgentResult& r = results[i];
      std::string text;
      // A failure is passed to the model as the tool's answer, so the call still gets its result
      // and the loop can go on.
      if (!r.Error.empty()) {
        text = "Sub-agent error: " + r.Error;
        logx::Debugf("[subagent] {}({}) failed: {}", call.SubAgentType, call.Description, r.Error);
      } else {
        text = r.Summary;
        logx::Debugf("[subagent] {}({}) completed in {} turns, {} tools used, model={}",
                     call.SubAgentType, call.Description, r.TurnsUsed, r.ToolsUsed.size(),
                     r.Model);
      }
      // The input is rebuilt from the decoded call, so the conversation shows the filled-in
      // defaults, for example General when the model named no kind.
      json::Writer input;
      input.BeginObject()
          .Field("description", call.Description)
          .Field("prompt", call.Prompt)
          .Field("subagent_type", call.SubAgentType)
          .EndObject();
      AppendToolExchange(request.messages, call.ToolUseID, "Agent", input.TakeRaw(), text);
    }
    // Also removes Agent calls that extractAgentCalls skipped, which get no exchange. Calls to
    // other tools stay in the result.
    std::erase_if(result.ToolCalls, [](const translate::OllamaToolCall& c) {
      return c.function.name == "Agent";
    });
    return true;
  };
}

ToolInterceptor ChainInterceptors(std::vector<ToolInterceptor> interceptors) {
  return [interceptors = std::move(interceptors)](const base::Context& ctx,
                                                  InferenceResult& result,
                                                  translate::AnthropicRequest& request) {
    // Every interceptor asked gets the same result and request by reference, so a later one sees
    // changes made by an earlier one that declined.
    for (const ToolInterceptor& ic : interceptors) {
      if (ic && ic(ctx, result, request)) return true;
    }
    return false;
  };
}

SubAgentConfig LookupSubAgentConfig(std::string_view type) {
  for (const SubAgentConfig& c : SubAgentConfigs()) {
    if (c.Type == type) return c;
  }
  // Index 1 is the General row, so reordering the table would change this fallback.
  return SubAgentConfigs()[1];
}

std::string SubAgentModel(const SubAgentConfig& config, std::string_view parent_model) {
  if (config.Type == "Explore") return exploreModelForFamily(parent_model);
  return std::string(parent_model);
}

std::string exploreModelForFamily(std::string_view parent) {
  // Drops everything from the first hyphen on: qwen3:14b-instruct becomes qwen3:14b and yields
  // qwen3:4b. Without a hyphen the whole name is used.
  std::string_view family = parent.substr(0, parent.find('-'));
  for (std::string_view p : {"qwen3.5:9b", "qwen3.5:14b", "qwen3.5:32b"}) {
    if (family.starts_with(p)) return "qwen3.5:4b";
  }
  if (family.starts_with("qwen3.5:")) return std::string(parent);
  for (std::string_view p : {"qwen3:8b", "qwen3:14b", "qwen3:32b"}) {
    if (family.starts_with(p)) return "qwen3:4b";
  }
  return std::string(parent);
}

std::string CurateSubAgentResult(std::string_view summary, std::string_view type,
                                 int64_t max_result_tokens) {
  if (summary.empty()) return "(sub-agent returned no output)";
  int64_t budget = 4 * max_result_tokens;
  // Recomputed from the table when the caller's limit is not positive, so the cast below never
  // sees a negative number. An unknown kind gets General's 2500 tokens, which is 10000 bytes.
  if (budget <= 0) budget = 4 * LookupSubAgentConfig(type).MaxResultTokens;
  const auto b = static_cast<size_t>(budget);
  if (type == "Code") return CurateCode(summary, b);
  if (type == "Explore") return CurateExplore(summary, b);
  return truncateToChars(summary, b);
}

protocol::RecoveryStats BuildRecoveryStats(const optimize::RequestTrace* trace,
                                           const OrchestrationStats* stats,
                                           int64_t inference_retries) {
  protocol::RecoveryStats out;
  if (stats != nullptr) {
    out.nudges = stats->Nudges;
    out.reorient_calls = stats->ReorientCalls;
  }
  // A positive count from the caller or the trace's own counter wins; otherwise the recorded
  // entries are counted. A caller count of 3 with two events gives 3, a count of 0 gives 2.
  if (trace != nullptr) {
    out.inference_retries =
        inference_retries > 0 ? inference_retries : static_cast<int64_t>(trace->RetryEvents.size());
    for (const optimize::RetryEvent& e : trace->RetryEvents) {
      out.retry_tokens += e.InputTokens + e.ThinkingTokens + e.TextTokens;
      ++out.retries_by_type[e.Type];
    }
    out.subagents_dispatched = trace->SubAgentDispatched > 0
                                   ? trace->SubAgentDispatched
                                   : static_cast<int64_t>(trace->SubAgentResults.size());
  }
  // Takes effect when there is no trace, so the caller's count is still reported.
  if (out.inference_retries == 0 && inference_retries > 0) out.inference_retries = inference_retries;
  return out;
}

// Both blocks carry the same id, which is how the tool_result refers back to its tool_use.
void AppendToolExchange(std::vector<translate::AnthropicMessage>& messages, std::string_view id,
                        std::string_view name, const base::json::Raw& input,
                        std::string_view text) {
  json::Writer use;
  use.BeginArray();
  translate::AnthropicContentBlock{.type = "tool_use",
                                   .id = std::string(id),
                                   .name = std::string(name),
                                   .input = input}
      .ToJSON(use);
  use.EndArray();
  json::Writer result;
  result.BeginArray();
  // Quoting turns the answer into one JSON string, so quotes and newlines in it cannot break the
  // surrounding array.
  translate::AnthropicContentBlock{.type = "tool_result",
                                   .tool_use_id = std::string(id),
                                   .content = json::Raw::Trusted(json::Quote(text))}
      .ToJSON(result);
  result.EndArray();
  // The order matters: the Messages format expects a tool_result in the user message right after
  // the assistant's tool_use.
  messages.push_back({.role = "assistant", .content = use.TakeRaw()});
  messages.push_back({.role = "user", .content = result.TakeRaw()});
}

}  // namespace vornami::engine

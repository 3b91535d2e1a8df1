/*
 * Runs the model in passes until an answer is accepted, an error is returned or the attempts run
 * out. Run translates the request to a chat body, gives it to the runner, and leads the result
 * through the interceptor, the repairs, the meta-tools and finally Inspect. A rejected answer
 * changes the shared request or the settings ChatBody reads, so the next pass differs. attempt_
 * counts passes spent on recoverable errors, the interceptor and meta-tools, while retries_ counts
 * poor answers; Inspect leaves attempt_ alone, so its retries must be bounded by retries_ or by a
 * flag that fires once.
 */
#include "engine/loop.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "engine/internal/messages.h"
#include "engine/internal/metatools.h"
#include "engine/retry.h"
#include "intent/intent.h"
#include "logx/logx.h"
#include "optimize/spotter.h"
#include "requesttool/failure.h"
#include "requesttool/requesttool.h"
#include "translate/request.h"

namespace vornami::engine {
namespace {

namespace json = base::json;
using Clock = std::chrono::steady_clock;
using requesttool::FailureType;
using translate::AnthropicRequest;

// Completion-token threshold for the thinking check when the profile sets no thinking limit.
constexpr int64_t kDefaultThinkingBudget = 500;
constexpr std::string_view kStage = "inference";

// Tools whose schemas small models fill in reliably; kept after Ollama fails
// to parse a tool call once.
const std::vector<std::string>& SimpleSchemaTools() {
  static const std::vector<std::string> k = {"Read", "Edit",      "Write",   "Glob", "Grep",
                                             "Bash", "Agent", "WebSearch", "WebFetch"};
  return k;
}

// The two types left out besides kNone have branches of their own in Inspect: text calls are first
// parsed, and invented content is answered with a user note, so neither goes through escalation.
bool NeedsRetry(FailureType t) {
  return t != FailureType::kNone && t != FailureType::kTextAsToolCall &&
         t != FailureType::kHallucinatedContent;
}

// Types whose text the repair and invented-content checks skip.
bool IsStopType(FailureType t) {
  switch (t) {
    case FailureType::kSilentStop:
    case FailureType::kDegenerateStop:
    case FailureType::kEmptyTextStop:
    case FailureType::kIntentWithoutAction:
    case FailureType::kPostToolSilentStop:
      return true;
    default:
      return false;
  }
}

std::string LabelOf(FailureType t) {
  std::string name = requesttool::String(t);
  return name.empty() || name == "none" ? "unknown" : name;
}

bool HasReadCall(const Messages& messages) {
  std::vector<translate::AnthropicContentBlock> blocks;
  for (const auto& m : messages) {
    // Cheap test on the raw JSON that avoids parsing most messages. A hit proves nothing yet,
    // since a tool argument may also hold "Read"; the parsed blocks decide.
    if (m.role != "assistant" || m.content.text().find("\"Read\"") == std::string::npos) continue;
    if (!ParseBlocks(m.content, blocks)) continue;
    for (const auto& b : blocks) {
      if (b.type == "tool_use" && b.name == "Read") return true;
    }
  }
  return false;
}

// The state of one RunOrchestration call.
class Loop {
 public:
  // Holds references only, so all arguments must outlive the loop. Changes to the request are made
  // in the caller's object and stay there after the call.
  Loop(const base::Context& ctx, AnthropicRequest& request, InferenceRunner& runner,
       StreamSink& sink, const OrchestrationConfig& config)
      : ctx_(ctx), req_(request), runner_(runner), sink_(sink), cfg_(config) {}

  Result<OrchestrationOutcome> Run();

 private:
  // kPass means the request or the settings are ready for another pass; kAccept ends the loop with
  // the current result.
  enum class Next { kPass, kAccept };

  void LogHints() const;
  void StampRetryDurations(Clock::time_point now);
  std::string ChatBody() const;
  // An error of the runner: kPass to try again, or the error to return.
  std::optional<base::Error> HandleRunnerError(const base::Error& err);
  void AddResult(InferenceResult result);
  void CompleteSynthesis(InferenceResult& res) const;
  void RepairNames(InferenceResult& res) const;
  void RecoverSuffixCalls(InferenceResult& res);
  Next Inspect(InferenceResult& res);

  // Retry bookkeeping shared by the poor-answer paths.
  void Status(const std::string& text) { sink_.EmitRetryStatus(text); }
  void RetryLog(int64_t attempt, std::string_view error_class) const {
    LogRetry(kRetryUncertain, kStage, attempt, kActionRetry, 0, cfg_.RequestID, error_class);
  }
  void Trace(std::string type, std::string key, int64_t attempt) const;
  void TraceWithTokens(std::string type, std::string key, int64_t attempt,
                       const InferenceResult& res, bool text_tokens = true) const;
  void AppendThinking(std::string_view text) {
    req_.messages.push_back(requesttool::BuildThinkingMessage(text));
  }
  // Keeps the model's thinking in the conversation as ordinary assistant text, so the next pass
  // can build on it; appends nothing if there was none.
  void AppendThinkingAsText(const InferenceResult& res) {
    if (res.ThinkingText.empty()) return;
    req_.messages.push_back({.role = "assistant", .content = TextContent(res.ThinkingText)});
  }
  // Retry `n` of a poor answer that a user note corrects.
  void RetryWithNote(int64_t n, std::string_view what, std::string_view error_class,
                     std::string trace_type, std::string trace_key, std::string_view note) {
    // The caller has already raised retries_ to `n` and must return kPass afterwards; this only
    // reports the retry and appends the note.
    Status(fmt::format("Retrying — {} (attempt {}/{})", what, n, cfg_.MaxInferenceRetries));
    RetryLog(n, error_class);
    Trace(std::move(trace_type), std::move(trace_key), n);
    req_.messages.push_back({.role = "user", .content = TextContent(note)});
  }
  void MoveThinkingToSystem(const InferenceResult& res);
  void CloseStreamedBlocks(const InferenceResult& res);
  int64_t ThinkingBudget() const;
  double BaseTemperature() const;

  const base::Context& ctx_;
  AnthropicRequest& req_;
  InferenceRunner& runner_;
  StreamSink& sink_;
  const OrchestrationConfig& cfg_;

  OrchestrationOutcome out_;
  // The loop runs while this is at most MaxRetries, so a limit of 5 allows the values 0 to 5.
  int64_t attempt_ = 0;
  // Set back to 0 when the interceptor or a meta-tool moves the conversation on, so each new step
  // gets a full budget for poor answers.
  int64_t retries_ = 0;
  // Consecutive parse errors of the runner; a delivered result ends the streak.
  int64_t json_streak_ = 0;
  // Empty until the first JSON parse error. Like tools_stripped_, it is not undone when the streak
  // ends, so a reduced tool set lasts for the rest of the call.
  std::vector<std::string> kept_tools_;
  bool tools_stripped_ = false;
  // 0 leaves the translated temperature in place. A value set by escalation holds over later
  // passes until the interceptor or a meta-tool clears it.
  double temp_override_ = 0;
  // Shared by continuation-first, continuation after exhaustion, the stated-plan nudge and the
  // confidence gate: once one of them has fired, the others stay off for this call.
  bool continuation_used_ = false;
  bool freshness_nudged_ = false;
  bool tool_use_forced_ = false;
  bool suffix_armed_ = false;
  // A model that keeps spending its thinking budget must not loop for ever:
  // the retry that turns thinking off fires once per call.
  bool thinking_budget_retried_ = false;
  // The current result's streamed blocks were closed.
  bool blocks_closed_ = false;
  // Retry events already stamped with their pass's duration.
  size_t stamped_events_ = 0;
  // The default value means that no pass has started yet.
  Clock::time_point pass_start_;
};

void Loop::LogHints() const {
  const OrchestrationHints* h = cfg_.Hints.get();
  if (h == nullptr) return;
  if (h->SpotScore > 0) {
    logx::Debugf("[engine] hints: spot_score={} turn_count={} explore_only={}", h->SpotScore,
                 h->TurnCount, h->ConsecutiveExploreOnly);
  }
  if (h->Plan) {
    int64_t done = std::count_if(h->Plan->Steps.begin(), h->Plan->Steps.end(),
                                 [](const DecompositionStep& s) { return s.Completed; });
    logx::Debugf("[engine] hints: decomposition plan with {} steps ({} completed)",
                 h->Plan->Steps.size(), done);
  }
}

// Called at the start of a pass, while pass_start_ still holds the previous one, so events
// recorded in between get the time that pass took. Events already in the trace before the first
// pass are only counted as seen.
void Loop::StampRetryDurations(Clock::time_point now) {
  if (!cfg_.Trace) return;
  auto& events = cfg_.Trace->RetryEvents;
  if (pass_start_ != Clock::time_point()) {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - pass_start_).count();
    for (size_t i = stamped_events_; i < events.size(); ++i) {
      // A duration that is already set is kept.
      if (events[i].DurationMs == 0) events[i].DurationMs = ms;
    }
  }
  stamped_events_ = events.size();
}

// Built anew for each pass, because retries change both the messages and the settings read here.
std::string Loop::ChatBody() const {
  translate::TranslateOptions opts{
      .num_ctx = cfg_.NumCtx,
      .num_gpu = cfg_.NumGPU,
      .allow_thinking_with_tools = out_.AllowThinkingWithTools,
      .omit_tools_field = cfg_.OmitToolsField,
      .strip_all_tools = tools_stripped_,
      .keep_only_tools = kept_tools_,
      .num_keep = cfg_.NumKeep,
      .truncate = false,
      .keep_alive = cfg_.KeepAlive,
      .contents = cfg_.Contents.get(),
  };
  translate::OllamaRequest body = translate::AnthropicToOllama(req_, opts);
  if (temp_override_ > 0) body.options.temperature = temp_override_;
  return body.ToJSON();
}

std::optional<base::Error> Loop::HandleRunnerError(const base::Error& err) {
  // Comes before the retry cases: the worker has spent its own budget on such an error, so trying
  // again here would multiply the attempts.
  if (IsTransientInferenceError(err)) {
    logx::Debugf("[engine] transient inference failure (worker budget exhausted), propagating: {}",
                 err.message());
    LogRetry(kRetryTransient, kStage, attempt_ + 1, kActionGiveUp, 0, cfg_.RequestID,
             "transient");
    return err;
  }
  // A cancelled call often surfaces as a runner error; returning it here keeps it from being
  // retried.
  if (ctx_.Done()) return err;
  if (requesttool::IsOllamaJSONParseError(err) && attempt_ < cfg_.MaxRetries) {
    ++json_streak_;
    logx::Debugf("[engine] ollama JSON parse error ({} consecutive): {}", json_streak_,
                 err.message());
    // Two steps: the first error narrows the tools to the simple schemas, a second in a row
    // removes them all. A result in between resets the count, so the next error starts at the
    // first step again.
    if (json_streak_ == 1) {
      kept_tools_ = SimpleSchemaTools();
      logx::Debugf("[engine] escalating: keeping only simple-schema tools after JSON parse error");
    } else {
      tools_stripped_ = true;
      logx::Debugf("[engine] escalating: stripping ALL tools after {} JSON parse errors",
                   json_streak_);
    }
    Trace("json_parse_error", fmt::format("count={}", json_streak_), attempt_ + 1);
    RetryLog(attempt_ + 1, "json_parse");
    ++attempt_;
    return std::nullopt;
  }
  // Recognised by its wording alone, so the runner's message has to keep this phrase.
  if (err.message().find("0 output tokens") != std::string::npos &&
      attempt_ < cfg_.MaxRetries) {
    logx::Debugf("[engine] 0-token inference error, retrying (attempt {}/{}): {}", attempt_ + 1,
                 cfg_.MaxRetries, err.message());
    Trace("zero_token_retry", err.message(), attempt_ + 1);
    RetryLog(attempt_ + 1, "zero_token");
    ++attempt_;
    return std::nullopt;
  }
  // Reached by other errors, and by the two retryable kinds once attempt_ has reached MaxRetries.
  return err;
}

void Loop::AddResult(InferenceResult result) {
  json_streak_ = 0;
  OllamaTimingAccum& a = out_.OllamaAccum;
  // Durations add up over the passes, while token counts and the open and first-chunk times are
  // those of the latest pass. Two passes of 3 s and 2 s with 100 and 140 prompt tokens give 5 s
  // and 140.
  a.LoadDurationNs += result.LoadDurationNs;
  a.PromptEvalDurationNs += result.PromptEvalDurationNs;
  a.EvalDurationNs += result.EvalDurationNs;
  a.TotalDurationNs += result.TotalDurationNs;
  a.PromptTokens = result.PromptTokens;
  a.CompletionTokens = result.CompletionTokens;
  a.OllamaPostToOpenMs = result.OllamaPostToOpenMs;
  a.OllamaOpenToFirstMs = result.OllamaOpenToFirstChunkMs;
  out_.Result = std::move(result);
  // The new result may have streamed blocks of its own to close.
  blocks_closed_ = false;
}

// Turns a long answer that still asks to look around into a final one. With three explore-only
// turns behind it, 301 bytes of text and calls to Read and Grep, the calls are dropped; at 300
// bytes they stay. An analysis request without a plan needs only two turns and 151 bytes.
void Loop::CompleteSynthesis(InferenceResult& res) const {
  const OrchestrationHints* h = cfg_.Hints.get();
  if (h == nullptr || res.ToolCalls.empty()) return;
  bool analysis = !h->Plan && intent::IsAnalysisRequest(cfg_.UserText);
  int64_t streak = analysis ? 2 : 3;
  size_t min_bytes = analysis ? 150 : 300;
  if (h->ConsecutiveExploreOnly < streak || res.ResponseText.size() <= min_bytes) return;
  for (const auto& call : res.ToolCalls) {
    // One call outside the exploration set, such as Edit, keeps all the calls.
    if (!IsExplorationTool(call.function.name)) return;
  }
  logx::Debugf(
      "[engine] synthesis completion: {}-char response after {} explore-only turns — stripping "
      "{} explore tool calls",
      res.ResponseText.size(), h->ConsecutiveExploreOnly, res.ToolCalls.size());
  res.ToolCalls.clear();
  // Not "stop": the acceptance gates at the end of Inspect test for "stop", so they will not send
  // this answer back for another tool call.
  res.DoneReason = "end_turn";
}

// Has to run before AnswerMetaTools and Inspect, so that both see the resolved names.
void Loop::RepairNames(InferenceResult& res) const {
  for (auto& call : res.ToolCalls) {
    auto [name, changed] = requesttool::ResolveToolAlias(call.function.name);
    if (!changed) continue;
    logx::Debugf("[engine] correcting hallucinated tool name {} → {}",
                 base::Quote(call.function.name), base::Quote(name));
    call.function.name = name;
  }
}

void Loop::RecoverSuffixCalls(InferenceResult& res) {
  // Text is parsed for calls only after a meta-tool has handed out a tool as text; until then such
  // text is left to Inspect. Real tool calls take precedence over anything in the text.
  if (!suffix_armed_ || !res.ToolCalls.empty() || res.ResponseText.empty()) return;
  auto [calls, found] = requesttool::ParseTextToolCalls(res.ResponseText, cfg_.ValidToolNames.get());
  if (!found) return;
  logx::Debugf("[engine] suffix-recovery: parsed {} text-format tool call(s) from response",
               calls.size());
  Trace("suffix_recovery_text_call", fmt::format("parsed {}", calls.size()), attempt_ + 1);
  res.ToolCalls = std::move(calls);
  res.DoneReason = "tool_use";
}

void Loop::Trace(std::string type, std::string key, int64_t attempt) const {
  if (!cfg_.Trace) return;
  // Possible in a const method because the trace is shared and not part of the loop's own state.
  // DurationMs is left for StampRetryDurations to fill in.
  cfg_.Trace->RetryEvents.push_back(
      {.Type = std::move(type), .Key = std::move(key), .Success = true, .Attempt = attempt});
}

void Loop::TraceWithTokens(std::string type, std::string key, int64_t attempt,
                           const InferenceResult& res, bool text_tokens) const {
  if (!cfg_.Trace) return;
  cfg_.Trace->RetryEvents.push_back({.Type = std::move(type),
                                     .Key = std::move(key),
                                     .Success = true,
                                     .Attempt = attempt,
                                     .InputTokens = res.PromptTokens,
                                     .ThinkingTokens = res.OutputStats.thinking_tokens,
                                     .TextTokens = text_tokens ? res.OutputStats.text_tokens : 0});
}

// Puts the planning into the system prompt and turns off thinking with tools, so the next pass can
// use the plan without spending its tokens on thinking again.
void Loop::MoveThinkingToSystem(const InferenceResult& res) {
  InjectThinkingIntoSystem(
      req_, fmt::format("\n\n<your_prior_planning>\n{}\n</your_prior_planning>", res.ThinkingText));
  // Run closes the blocks as well after a rejected answer; blocks_closed_ makes that second call
  // do nothing.
  CloseStreamedBlocks(res);
  out_.AllowThinkingWithTools = false;
}

// The final events of an answer go out only when the loop accepts it; a pass
// that runs the model again drops them, and with them the stops of the
// blocks already streamed. Those stops are sent here, once per answer; the
// blocks the final events open themselves never reached the stream.
void Loop::CloseStreamedBlocks(const InferenceResult& res) {
  if (blocks_closed_) return;
  blocks_closed_ = true;
  // Reads the block index from the event's JSON; empty when there is none or it is not a number.
  auto index = [](const translate::SSEEvent& ev) {
    std::optional<int64_t> found;
    (void)json::VisitMembers(ev.data, [&](std::string_view key, std::string_view value) {
      if (key == "index") found = base::ParseInt(value);
    });
    return found;
  };
  // Collected in a pass of its own, so a stop is matched against all starts. For final events stop
  // 0, start 1, stop 1, only stop 0 is sent, because block 1 never reached the stream.
  std::vector<std::optional<int64_t>> opened_here;
  for (const auto& ev : res.Events) {
    if (ev.event == "content_block_start") opened_here.push_back(index(ev));
  }
  for (const auto& ev : res.Events) {
    if (ev.event != "content_block_stop") continue;
    if (std::find(opened_here.begin(), opened_here.end(), index(ev)) != opened_here.end()) continue;
    // A failed delivery is logged and does not prevent the retry.
    if (auto st = sink_.EmitBlockStop(ev); !st) {
      logx::Debugf("[engine] block stop not delivered: {}", st.error().message());
    }
  }
}

int64_t Loop::ThinkingBudget() const {
  if (cfg_.Profile && cfg_.Profile->ThinkingMaxTokens > 0) {
    // Eighty percent of the profile's limit, so 1000 gives 800 and a model is caught shortly
    // before it reaches the limit itself.
    return static_cast<int64_t>(0.8 * static_cast<double>(cfg_.Profile->ThinkingMaxTokens));
  }
  return kDefaultThinkingBudget;
}

double Loop::BaseTemperature() const {
  if (cfg_.Profile && cfg_.Profile->Temperature) return *cfg_.Profile->Temperature;
  return 0.3;
}

// The order of the checks matters, since the first that matches decides the next pass: silent stop
// after tools, spent thinking budget, continuation, escalation, text repairs, then the acceptance
// gates. `res` is changed only when tool calls are recovered from its text.
Loop::Next Loop::Inspect(InferenceResult& res) {
  const auto& valid = cfg_.ValidToolNames;
  const int64_t max_inf = cfg_.MaxInferenceRetries;
  const int64_t text_tokens = res.OutputStats.text_tokens;
  const int ncalls = static_cast<int>(res.ToolCalls.size());

  FailureType type = requesttool::ClassifyFailure(
      res.DoneReason, res.ResponseText, ncalls, static_cast<int>(res.CompletionTokens),
      static_cast<int>(text_tokens), HasReadCall(req_.messages), valid.get());
  const bool plan_mode = cfg_.Hints && cfg_.Hints->PlanMode;
  // Without this, plan mode would push the model to carry out a plan it was only asked to present.
  if (plan_mode && type == FailureType::kIntentWithoutAction &&
      requesttool::IsStatedPlanWithoutExecution(res.DoneReason, res.ResponseText, ncalls)) {
    type = FailureType::kNone;  // a plan presented in plan mode is the expected answer
  }
  const requesttool::RetryConfig rc = requesttool::GetRetryConfig(type);
  // The failure type may lower the limit but not raise it: with a maximum of 3, a type allowing 2
  // gets 2, and one allowing 0 or 5 gets 3.
  const int64_t budget =
      rc.max_attempts >= 1 && rc.max_attempts < max_inf ? rc.max_attempts : max_inf;
  const std::string label = LabelOf(type);
  const bool needs_retry = NeedsRetry(type);

  // Post-tool silent stop.
  if (requesttool::IsPostToolSilentStop(res.DoneReason, ncalls, static_cast<int>(text_tokens),
                                        req_.messages) &&
      retries_ < max_inf) {
    const int64_t n = ++retries_;
    logx::Debugf(
        "[engine] post-tool silent stop: model stopped after receiving tool results without "
        "responding ({} tokens). Retry {}/{}",
        res.CompletionTokens, n, max_inf);
    Status(fmt::format(
        "Retrying — model stopped after tool results without responding (attempt {}/{})", n,
        max_inf));
    RetryLog(n, "post_tool_silent_stop");
    TraceWithTokens("post-tool-silent-stop", fmt::format("tokens={}", res.CompletionTokens), n,
                    res);
    // The model's own thinking goes in first, so that the reminder follows it in the conversation.
    AppendThinkingAsText(res);
    AppendThinking(
        "I just received tool results but stopped without responding to the user. I have the "
        "information I need — I must now provide a clear, helpful response that summarizes what "
        "I found. I should not call more tools or stop silently.");
    return Next::kPass;
  }

  // Thinking budget.
  const int64_t thinking_budget = ThinkingBudget();
  // Matches an answer that is all thinking: no text, no calls, and more completion tokens than the
  // threshold, so 501 at the default of 500. It does not use up retries_; the flag alone keeps it
  // from repeating.
  if (needs_retry && !cfg_.DisableRecovery && !thinking_budget_retried_ &&
      !res.ThinkingText.empty() && text_tokens == 0 && ncalls == 0 &&
      res.CompletionTokens > thinking_budget) {
    thinking_budget_retried_ = true;
    logx::Debugf(
        "[engine] thinking consumed budget ({} tokens, threshold={}). Retrying with thinking "
        "disabled.",
        res.CompletionTokens, thinking_budget);
    MoveThinkingToSystem(res);
    out_.AccumulatedThinking = res.ThinkingText;
    Status("Retrying — thinking budget exhausted, injecting plan as context");
    TraceWithTokens("thinking_budget_exhaustion", fmt::format("tokens={}", res.CompletionTokens),
                    retries_, res, /*text_tokens=*/false);
    RetryLog(retries_ + 1, "thinking_budget");
    json_streak_ = 0;
    return Next::kPass;
  }

  // Continuation first.
  if (needs_retry && rc.continuation_first && !continuation_used_ && retries_ < budget) {
    const int64_t n = ++retries_;
    logx::Debugf("[engine] {} detected ({} tokens). Continuation-first retry ({}/{})", label,
                 res.CompletionTokens, n, budget);
    Status(fmt::format("Retrying — {} with continuation ({}/{})", label, n, budget));
    RetryLog(n, failureLabelToErrorClass(label));
    TraceWithTokens(label, "continuation-first", n, res);
    AppendThinkingAsText(res);
    AppendThinking(BuildContinuationThinking(res.ThinkingText, req_.messages));
    // Thinking with tools is off from here on; the continuation already carries the earlier
    // thinking.
    out_.AllowThinkingWithTools = false;
    json_streak_ = 0;
    continuation_used_ = true;
    return Next::kPass;
  }

  // Escalation.
  if (needs_retry && retries_ < budget) {
    const int64_t n = ++retries_;
    logx::Debugf("[engine] {} detected ({} tokens). Escalation retry ({}/{})", label,
                 res.CompletionTokens, n, budget);
    Status(fmt::format("Retrying — {} (attempt {}/{})", label, n, budget));
    RetryLog(n, failureLabelToErrorClass(label));
    TraceWithTokens(label, fmt::format("tokens={}", res.CompletionTokens), n, res);
    // With no visible text, the thinking is all the pass produced, so it is saved before the
    // rerun.
    if (!res.ThinkingText.empty() && text_tokens == 0) {
      out_.AccumulatedThinking = res.ThinkingText;
      MoveThinkingToSystem(res);
    }
    if (!rc.temp_escalation.empty()) {
      // Retry 1 takes the first entry, and retries past the end stay on the last: with two
      // entries, retry 3 gives min(2, 1) = 1.
      size_t i = std::min<size_t>(static_cast<size_t>(n - 1), rc.temp_escalation.size() - 1);
      temp_override_ = rc.temp_escalation[i];
    } else if (n >= 2) {
      // Without a table the first retry leaves the temperature as it is. From a base of 0.3, retry
      // 2 uses 0.5 and retry 3 uses 0.7, with 1.2 as the ceiling.
      temp_override_ = std::min(BaseTemperature() + 0.2 * static_cast<double>(n - 1), 1.2);
    }
    return Next::kPass;
  }

  // Continuation after exhaustion.
  if (needs_retry && !cfg_.DisableRecovery && retries_ >= max_inf && !continuation_used_) {
    Status("Retrying with continuation guidance");
    RetryLog(retries_ + 1, "continuation");
    TraceWithTokens(label, "continuation-after-exhaustion", retries_ + 1, res);
    AppendThinkingAsText(res);
    AppendThinking(BuildContinuationThinking(res.ThinkingText, req_.messages));
    logx::Debugf("[engine] injected continuation after escalation exhaustion (keeping temp={:.1f})",
                 temp_override_);
    // Opens a second round of escalation with the temperature kept. continuation_used_ makes sure
    // this happens once; otherwise the loop would have no end.
    retries_ = 0;
    continuation_used_ = true;
    return Next::kPass;
  }

  if (!IsStopType(type)) {
    // Tool calls written as text.
    if (requesttool::IsTextAsToolCall(res.ResponseText, ncalls, valid.get())) {
      // Repairing from the text saves a model pass. When it succeeds, control goes on to the
      // content check below, now with the parsed calls in the result.
      auto [calls, found] = requesttool::ParseRepairToolCalls(res.ResponseText, valid.get());
      if (found) {
        logx::Debugf("[engine] text-as-tool-call: parsed {} tool call(s) from text (deterministic "
                     "repair)",
                     calls.size());
        Status(fmt::format("Recovered — parsed {} tool call(s) from text", calls.size()));
        Trace("text-as-tool-call", fmt::format("parsed {} calls", calls.size()), retries_);
        res.ToolCalls = std::move(calls);
        res.DoneReason = "tool_use";
      } else if (retries_ < max_inf) {
        const int64_t n = ++retries_;
        logx::Debugf("[engine] text-as-tool-call detected, parse failed. Retrying ({}/{})", n,
                     max_inf);
        RetryWithNote(n, "model wrote tool syntax as text", "text_as_tool_call",
                      "text-as-tool-call", "parse failed, guidance retry",
                      "[Note: Your response contained tool call syntax as text, but no actual "
                      "tool call was made. Produce the tool call properly — do not write it as "
                      "part of your text response.]");
        return Next::kPass;
      }
    }
    // Invented file content.
    const bool read_called =
        std::any_of(res.ToolCalls.begin(), res.ToolCalls.end(),
                    [](const translate::OllamaToolCall& c) { return c.function.name == "Read"; });
    // Uses the current list instead of `ncalls`, since the repair above may just have added calls,
    // among them a Read.
    if (requesttool::IsHallucinatedContent(res.ResponseText,
                                           static_cast<int>(res.ToolCalls.size()), read_called) &&
        retries_ < max_inf) {
      const int64_t n = ++retries_;
      logx::Debugf("[engine] hallucinated-content detected. Retrying ({}/{})", n, max_inf);
      RetryWithNote(n, "model hallucinated file content", "hallucinated_content",
                    "hallucinated-content", "file content without Read",
                    "[Note: You included file content without reading it. Call Read to verify "
                    "the actual file contents before responding.]");
      return Next::kPass;
    }
  }

  // Acceptance checks.
  const bool no_calls = res.ToolCalls.empty();
  const bool stopped = res.DoneReason == "stop";
  // Tells the caller that the budget is spent and the answer is empty: neither text nor calls. An
  // answer with some text is accepted without this mark.
  if (needs_retry && retries_ >= budget && no_calls && text_tokens == 0) {
    out_.InternalRetriesExhausted = true;
  }
  // These gates look at answers that ended with "stop" and made no call. They do not raise
  // retries_, so each has to set a flag before returning kPass. This one needs a conversation that
  // calls for fresh facts and holds no WebSearch call yet.
  if (!freshness_nudged_ && stopped && no_calls && ConversationNeedsFreshness(req_.messages) &&
      !ConversationHasToolCall(req_.messages, "WebSearch")) {
    freshness_nudged_ = true;
    logx::Debugf("[engine] freshness verification: model answered without WebSearch, nudging");
    RetryLog(attempt_ + 1, "freshness");
    InjectThinkingAndNudge(
        req_.messages, res.ResponseText,
        "Wait — I claimed a version without verifying. I need to call WebSearch now.",
        "You need to verify that version claim. Call WebSearch now to check the current latest "
        "version.");
    return Next::kPass;
  }
  // Plan mode is excluded here as well, for describing changes without making them is what it asks
  // for.
  if (!continuation_used_ && !plan_mode && stopped && no_calls &&
      requesttool::IsStatedPlanWithoutExecution(res.DoneReason, res.ResponseText, 0)) {
    logx::Debugf(
        "[engine] stated plan without execution: model described changes but didn't call "
        "Edit/Write");
    RetryLog(attempt_ + 1, "stated_plan");
    InjectThinkingAndNudge(req_.messages, res.ResponseText,
                           "I described what I'd change but didn't actually do it. I need to call "
                           "Edit now with the exact old_string and new_string.",
                           "You described the change but didn't execute it. Call Edit now with "
                           "the old_string and new_string.");
    continuation_used_ = true;
    return Next::kPass;
  }
  // Fires once per call: if the model again answers without a tool, this gate lets the answer
  // through.
  if (cfg_.RequireToolUse && !cfg_.DisableRecovery && !tool_use_forced_ && stopped && no_calls) {
    logx::Debugf(
        "[engine] require-tool-use gate: model answered without investigating ({} chars). Forcing "
        "a tool call.",
        res.ResponseText.size());
    Status("Retrying — must investigate with a tool before answering");
    RetryLog(attempt_ + 1, "require_tool_use");
    AppendThinking(
        "I answered without looking at the actual code. I must NOT answer from memory. My next "
        "action must be a Read or Grep tool call on the relevant file to see what it really "
        "contains.");
    tool_use_forced_ = true;
    return Next::kPass;
  }
  // Aimed at short answers to tasks scored as complex: 199 bytes trigger it, 200 do not. Empty
  // text and text that announces an action are left to the failure types above.
  if (!continuation_used_ && !cfg_.DisableRecovery && cfg_.SpotScore >= optimize::SpotThreshold() &&
      stopped && no_calls && !res.ResponseText.empty() && res.ResponseText.size() < 200 &&
      !requesttool::LooksLikeIntent(res.ResponseText)) {
    logx::Debugf(
        "[engine] confidence gate: short response ({} chars) without tools on complex task "
        "(score={})",
        res.ResponseText.size(), cfg_.SpotScore);
    Status("Retrying — short response without tool calls");
    RetryLog(attempt_ + 1, "confidence_gate");
    AppendThinking(
        "My response was too brief and I didn't call any tools. This task requires using tools to "
        "explore the codebase. Let me start with the most relevant tool call.");
    continuation_used_ = true;
    return Next::kPass;
  }
  return Next::kAccept;
}

Result<OrchestrationOutcome> Loop::Run() {
  // Copied into the outcome because retries may switch it off; ChatBody reads it from there, and
  // the caller sees the final value.
  out_.AllowThinkingWithTools = cfg_.AllowThinkingWithTools;
  out_.Stats = cfg_.Stats;
  LogHints();

  // The condition itself ends the loop when the last allowed attempt went to the interceptor or a
  // meta-tool; the outcome then holds that pass's result.
  while (attempt_ <= cfg_.MaxRetries) {
    if (ctx_.Done()) return base::Fail(ctx_.Err());
    const Clock::time_point now = Clock::now();
    // Must come before pass_start_ moves on, or the events would be stamped with a duration of
    // zero.
    StampRetryDurations(now);
    pass_start_ = now;

    const std::string body = ChatBody();
    if (cfg_.NumCtx > 0) {
      // Rough rule of four bytes per token: a body of 28000 bytes counts as 7000 tokens, 85% of a
      // context of 8192. The figure is only logged; the body is sent unshortened.
      const int64_t estimate = static_cast<int64_t>(body.size()) / 4;
      const double pct = 100.0 * static_cast<double>(estimate) / static_cast<double>(cfg_.NumCtx);
      logx::Debugf("[engine] prompt size estimate: ~{} tokens vs {} ctx ({:.0f}%)", estimate,
                   cfg_.NumCtx, pct);
      if (pct > 80) {
        logx::Debugf("[engine] ⚠ prompt is >80% of context window — may cause 0-token response");
      }
    }
    logx::Debugf("[engine] → ollama POST /api/chat (model={}, {} bytes, attempt={})", cfg_.Model,
                 body.size(), attempt_);

    Result<InferenceResult> r =
        runner_.RunInference(ctx_, body, sink_, cfg_.ValidToolNames.get());
    if (!r) {
      // When no error comes back, HandleRunnerError has already raised attempt_ and adjusted the
      // tools, so the loop just goes on.
      if (auto err = HandleRunnerError(r.error())) return base::Fail(std::move(*err));
      continue;
    }
    AddResult(std::move(*r));
    // A runner may return a partial result when the call is cancelled; it must not be inspected or
    // retried.
    if (ctx_.Done()) return base::Fail(ctx_.Err());
    // Refers into out_, so the repairs below change the result the caller will get.
    InferenceResult& res = *out_.Result;

    // Sees the result before any repair. True means it dealt with the answer and the model has to
    // run again: the pass counts as an attempt, and the poor-answer budget and temperature start
    // afresh.
    if (cfg_.Interceptor && cfg_.Interceptor(ctx_, res, req_)) {
      CloseStreamedBlocks(res);
      temp_override_ = 0;
      ++attempt_;
      retries_ = 0;
      continue;
    }
    if (ctx_.Done()) return base::Fail(ctx_.Err());

    CompleteSynthesis(res);
    RepairNames(res);
    const MetaToolAnswer meta = AnswerMetaTools(res, req_, cfg_, attempt_, suffix_armed_);
    // Accepts the result as it stands, skipping both the text recovery and Inspect.
    if (meta == MetaToolAnswer::kEndLoop) break;
    if (meta == MetaToolAnswer::kAnswered) {
      // The exchange replaces this answer, so its final events will not be sent and open blocks
      // must be closed now.
      CloseStreamedBlocks(res);
      ++attempt_;
      retries_ = 0;
      json_streak_ = 0;
      temp_override_ = 0;
      continue;
    }
    // After the meta-tools and before Inspect, which would otherwise classify the written calls as
    // a failure.
    RecoverSuffixCalls(res);
    if (!res.ToolCallExtractionSource.empty() && cfg_.Trace) {
      cfg_.Trace->ToolCallExtractionSource = res.ToolCallExtractionSource;
    }
    if (Inspect(res) == Next::kAccept) break;
    // A rejected answer costs no attempt; Inspect has already charged retries_ or set a flag.
    CloseStreamedBlocks(res);
  }

  // Counts from the last reset, not over the whole call: retries made before an interceptor or
  // meta-tool pass are not included.
  out_.InferenceRetries = retries_;
  if (cfg_.MaxInferenceRetries > 0 && retries_ >= cfg_.MaxInferenceRetries) {
    LogRetry(kRetryUncertain, kStage, retries_, kActionGiveUp, 0, cfg_.RequestID,
             "budget_exhausted");
  }
  // The explicit move is needed because a member, unlike a local variable, would be copied on
  // return.
  return std::move(out_);
}

}  // namespace

// A new Loop for each call, so counters and one-time flags do not carry over to the next request.
Result<OrchestrationOutcome> RunOrchestration(const base::Context& ctx, AnthropicRequest& request,
                                              InferenceRunner& runner, StreamSink& sink,
                                              const OrchestrationConfig& config) {
  Loop loop(ctx, request, runner, sink, config);
  return loop.Run();
}

// --- TransientInferenceError ---------------------------------------------------

base::Error TransientInferenceError(const base::Error& cause) {
  // The kTransient code is what IsTransientInferenceError looks for; the cause stays attached and
  // its message is repeated in the new one.
  return base::Error::WithCause(
      "transient inference failure (worker budget exhausted): " + cause.message(), cause,
      base::ErrorCode::kTransient);
}

base::Error WrapTransient(const base::Error& err) {
  // An empty message stands for no error and is passed back unwrapped, so it does not turn into a
  // transient failure.
  if (err.message().empty()) return err;
  return TransientInferenceError(err);
}

bool IsTransientInferenceError(const base::Error& err) {
  return err.Is(base::ErrorCode::kTransient);
}

}  // namespace vornami::engine

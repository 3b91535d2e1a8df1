/*
 * Stands in for the model runner, the stream sink, the sub-agent dispatcher and the re-orientation
 * runner, and builds the tool calls and messages that tests feed them. A call records its
 * arguments under the double's mutex, and the answer then comes from the scripted steps or the
 * public fields; the accessors hand back copies, so a test can read them while calls are still
 * running. Public fields such as answer, error and wait_for_cancel are read without the lock and
 * have to be set before the first call.
 */
#include "engine/testing.h"

#include <algorithm>

#include "translate/stream.h"

namespace vornami::engine::testing {
namespace {

namespace json = base::json;
using std::chrono::milliseconds;

// Blocks until the context ends (an hour at most) and returns its error.
base::Error WaitForEnd(const base::Context& ctx) {
  ctx.SleepFor(std::chrono::hours(1));
  // The sleep can end because the context did or because the hour ran out; this check tells the
  // two apart.
  return ctx.Done() ? ctx.Err() : base::Error("test double: context never ended");
}

// Counts the argument text only, not the tool names; RunInference uses it to estimate the
// completion tokens.
int64_t ArgumentBytes(const std::vector<translate::OllamaToolCall>& calls) {
  int64_t n = 0;
  for (const auto& c : calls) n += static_cast<int64_t>(c.function.arguments.text().size());
  return n;
}

}  // namespace

translate::OllamaToolCall Call(std::string name, std::string_view arguments) {
  translate::OllamaToolCall c;
  c.function.name = std::move(name);
  auto raw = json::Raw::Parse(arguments);
  // Text that is not valid JSON becomes an empty object. The text null is valid JSON and is kept
  // as null.
  c.function.arguments = raw ? std::move(*raw) : json::Raw::Trusted("{}");
  return c;
}

translate::AnthropicMessage Message(std::string role, std::string_view content) {
  auto raw = json::Raw::Parse(content);
  // Content that does not parse becomes the empty JSON string.
  return {.role = std::move(role), .content = raw ? std::move(*raw) : json::Raw::Trusted("\"\"")};
}

translate::AnthropicMessage TextMessage(std::string role, std::string_view text) {
  // Quote turns the plain text into a JSON string, which is why it is not parsed here as it is in
  // Message.
  return {.role = std::move(role), .content = json::Raw::Trusted(json::Quote(text))};
}

// --- ScriptedRunner ----------------------------------------------------------

ScriptedRunner::ScriptedRunner(std::vector<Step> steps) : steps_(std::move(steps)) {}

// Steps may be added while calls run: RunInference copies its step under the same lock, so a
// reallocation of steps_ cannot pull it away.
void ScriptedRunner::Push(Step step) {
  std::lock_guard lock(mu_);
  steps_.push_back(std::move(step));
}

Result<InferenceResult> ScriptedRunner::RunInference(const base::Context& ctx,
                                                     std::string_view body, StreamSink& sink,
                                                     const requesttool::ToolNames* valid) {
  Step step;
  int64_t start_index = 0;
  {
    std::lock_guard lock(mu_);
    // Recorded before the check for a step, so a call that finds none still counts in CallCount.
    // The body is copied because the view belongs to the caller.
    bodies_.emplace_back(body);
    // A missing list is stored as an empty one, so entry i here belongs to body i.
    valid_names_.push_back(valid != nullptr ? valid->names() : std::vector<std::string>{});
    // Wakes WaitForCalls on entry, not on return, which lets a test cancel a call that is still
    // blocked.
    cv_.notify_all();
    if (next_ >= steps_.size()) return base::Fail("scripted runner: no step left");
    step = steps_[next_++];
    // Read here and written back when the call ends, so the indices run on only across calls made
    // one after another.
    start_index = block_index_;
  }
  // The settings of a step rank in this order: cancellation, error, ready result, then streaming.
  // The wait runs without the lock, or the accessors would block until it ended.
  if (step.wait_for_cancel) return base::Fail(WaitForEnd(ctx));
  if (step.error) return base::Fail(*step.error);
  if (step.result) {
    std::lock_guard lock(mu_);
    // A ready result also decides where the next call's blocks start.
    block_index_ = step.result->LastBlockIndex;
    return *step.result;
  }

  // No list and an empty list are kept apart: without valid, the translator gets no name set at
  // all.
  std::optional<toolparse::NameSet> names;
  if (valid != nullptr) names.emplace(valid->names().begin(), valid->names().end());
  translate::StreamTranslator tr(std::move(names));
  tr.SetBlockIndex(start_index);
  auto stream = [&](translate::OllamaStreamChunk& chunk) -> Status {
    auto events = tr.Translate(chunk);
    if (!events) return base::Fail(events.error());
    for (const auto& ev : *events) {
      // A failing sink ends the whole inference with its error, and the remaining events are not
      // sent.
      if (auto st = sink.EmitSSE(ev); !st) return st;
    }
    return {};
  };
  if (!step.thinking.empty()) {
    translate::OllamaStreamChunk c{.message = {.role = "assistant", .thinking = step.thinking}};
    if (auto st = stream(c); !st) return base::Fail(st.error());
  }
  if (!step.text.empty()) {
    translate::OllamaStreamChunk c{.message = {.role = "assistant", .content = step.text}};
    if (auto st = stream(c); !st) return base::Fail(st.error());
  }
  // Integer division rounds down: 6 bytes of thinking, 10 of text and the arguments {} make 18 / 4
  // = 4 tokens. An explicit completion_tokens wins, even when it is 0.
  const int64_t eval_count = step.completion_tokens.value_or(
      (static_cast<int64_t>(step.thinking.size() + step.text.size()) +
       ArgumentBytes(step.tool_calls)) /
      4);
  // The durations are in nanoseconds and add up: 1 ms each for loading, prompt and answer make the
  // total of 3 ms.
  translate::OllamaStreamChunk last{
      .message = {.role = "assistant", .tool_calls = step.tool_calls},
      .done = true,
      .done_reason = step.done_reason,
      .total_duration = 3'000'000,
      .load_duration = 1'000'000,
      .prompt_eval_count = step.prompt_tokens,
      .eval_count = eval_count,
      .prompt_eval_duration = 1'000'000,
      .eval_duration = 1'000'000,
  };
  auto final_events = tr.Translate(last);
  if (!final_events) return base::Fail(final_events.error());

  InferenceResult r;
  r.Events = std::move(*final_events);
  // Taken from last and not from step, because the translator works on the chunk by reference and
  // can add calls it recovered from the text.
  r.ToolCalls = last.message.tool_calls;
  r.ToolCallExtractionSource = tr.ToolCallExtractionSource();
  r.PromptTokens = last.prompt_eval_count;
  r.CompletionTokens = last.eval_count;
  r.DoneReason = last.done_reason;
  r.ResponseText = tr.AccumulatedText();
  r.ThinkingText = tr.AccumulatedThinking();
  r.OutputStats = tr.OutputStats();
  r.LastBlockIndex = tr.BlockIndex();
  r.LoadDurationNs = last.load_duration;
  r.PromptEvalDurationNs = last.prompt_eval_duration;
  r.EvalDurationNs = last.eval_duration;
  r.TotalDurationNs = last.total_duration;
  r.OllamaPostToOpenMs = 1;
  r.OllamaOpenToFirstChunkMs = 1;
  std::lock_guard lock(mu_);
  // Reached only on success: a call that failed while streaming leaves the index where it was, and
  // the next one starts there again.
  block_index_ = r.LastBlockIndex;
  return r;
}

std::vector<std::string> ScriptedRunner::Bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

std::vector<translate::OllamaRequest> ScriptedRunner::Requests() const {
  std::vector<translate::OllamaRequest> out;
  // Bodies() takes the lock itself, so it must not be held here; a thread may not lock a
  // std::mutex twice.
  for (const std::string& b : Bodies()) {
    auto req = translate::OllamaRequest::FromJSON(b);
    // A body that does not parse yields a default request, which keeps the positions equal to
    // those in Bodies().
    out.push_back(req ? std::move(*req) : translate::OllamaRequest{});
  }
  return out;
}

std::vector<std::vector<std::string>> ScriptedRunner::ValidNames() const {
  std::lock_guard lock(mu_);
  return valid_names_;
}

int ScriptedRunner::CallCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(bodies_.size());
}

bool ScriptedRunner::WaitForCalls(int n, milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before the first wait, so calls that came earlier count too.
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(bodies_.size()) >= n; });
}

// --- RecordingSink -----------------------------------------------------------

Status RecordingSink::EmitBlockStop(const translate::SSEEvent& event) {
  std::lock_guard lock(mu_);
  entries_.push_back({.kind = Kind::kBlockStop, .event = event});
  if (fail_) return base::Fail(*fail_);
  return {};
}

void RecordingSink::EmitRetryStatus(std::string_view text) {
  std::lock_guard lock(mu_);
  // This method returns nothing, so FailWith has no effect on it.
  entries_.push_back({.kind = Kind::kRetryStatus, .status = std::string(text)});
}

Status RecordingSink::EmitSSE(const translate::SSEEvent& event) {
  std::lock_guard lock(mu_);
  entries_.push_back({.kind = Kind::kSSE, .event = event});
  if (fail_) return base::Fail(*fail_);
  return {};
}

std::vector<RecordingSink::Entry> RecordingSink::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> RecordingSink::Statuses() const {
  std::vector<std::string> out;
  for (const Entry& e : Entries()) {
    if (e.kind == Kind::kRetryStatus) out.push_back(e.status);
  }
  return out;
}

std::vector<translate::SSEEvent> RecordingSink::EventsOf(Kind kind) const {
  std::vector<translate::SSEEvent> out;
  for (const Entry& e : Entries()) {
    if (e.kind == kind) out.push_back(e.event);
  }
  return out;
}

std::vector<translate::SSEEvent> RecordingSink::BlockStops() const {
  return EventsOf(Kind::kBlockStop);
}

std::vector<translate::SSEEvent> RecordingSink::Events() const { return EventsOf(Kind::kSSE); }

void RecordingSink::FailWith(base::Error err) {
  std::lock_guard lock(mu_);
  // The error stays until another one replaces it; nothing clears it.
  fail_ = std::move(err);
}

// --- FakeDispatcher ----------------------------------------------------------

SubAgentResult FakeDispatcher::Dispatch(const base::Context& ctx, const AgentCall& call,
                                        const std::vector<optimize::CulledShadowItem>& items,
                                        const SubAgentConfig& config) {
  // Wakes the in-flight wait below when the request is cancelled.
  base::Context::CancelHook hook = ctx.OnCancel([this] {
    // Without the lock, a cancellation could fall between the waiter's test and its sleep and go
    // unnoticed until the 5 seconds are up.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    // in_flight_ is read before the increment: three overlapping calls record 0, 1 and 2.
    calls_.push_back({.call = call, .items = items, .config = config, .in_flight_at_start = in_flight_});
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    cv_.notify_all();
    if (require_in_flight > 0) {
      cv_.wait_for(lock, std::chrono::seconds(5), [&] {
        // Tests the peak, not the current count: with three wanted, one call may finish and bring
        // in_flight_ down to 2 before another wakes, and that one must still pass. If the peak
        // falls short, the wait gives up after 5 seconds and MaxInFlight shows it.
        return max_in_flight_ >= require_in_flight || ctx.Done();
      });
    }
  }
  SubAgentResult result;
  if (wait_for_cancel) {
    // Dispatch has no separate error return, so the context's error travels as text inside the
    // result.
    result.Error = WaitForEnd(ctx).message();
  } else if (answer) {
    // Runs without the lock, so parallel dispatches can overlap inside answer, and it may itself
    // call Calls().
    result = answer(call);
  } else {
    result.Summary = "summary: " + call.Prompt;
    result.Model = "fake-model";
    result.TurnsUsed = 1;
  }
  std::lock_guard lock(mu_);
  --in_flight_;
  cv_.notify_all();
  return result;
}

std::vector<FakeDispatcher::Record> FakeDispatcher::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeDispatcher::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

bool FakeDispatcher::WaitForCalls(int n, milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts dispatches that have begun, finished or not.
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(calls_.size()) >= n; });
}

// --- ScriptedReorient --------------------------------------------------------

Result<std::string> ScriptedReorient::RunReorient(const base::Context& ctx,
                                                  std::string_view user_text,
                                                  std::string_view tool_summary,
                                                  const std::vector<std::string>& tool_names) {
  {
    std::lock_guard lock(mu_);
    // The views are copied into strings, as they need not outlive the call.
    calls_.push_back({std::string(user_text), std::string(tool_summary), tool_names});
    cv_.notify_all();
  }
  // Cancellation ranks above error, and error above answer.
  if (wait_for_cancel) return base::Fail(WaitForEnd(ctx));
  if (error) return base::Fail(*error);
  return answer;
}

std::vector<ScriptedReorient::Record> ScriptedReorient::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool ScriptedReorient::WaitForCalls(int n, milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(calls_.size()) >= n; });
}

}  // namespace vornami::engine::testing

// Test doubles of the orchestration interfaces, for the tests of this package
// and of every package that drives the loop (mitigations, the proxy's local
// road, the node). Link `vn_engine_testing` (a TEST_DEPS entry); it is not
// part of the program.
//
//   engine::testing::ScriptedRunner runner({
//       Step{.tool_calls = {Call("Read", R"({"file_path":"a.go"})")}},
//       Step{.text = "Done: the bug is in a.go."},
//   });
//   engine::testing::RecordingSink sink;
//   auto out = engine::RunOrchestration(ctx, req, runner, sink, config);
//   EXPECT_EQ(sink.Statuses(), …);
//
// Every double is safe to call from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/orchestration.h"
#include "translate/records.h"
#include "translate/sse.h"

namespace vornami::engine::testing {

// An Ollama tool call of `name` with `arguments` (JSON text).
translate::OllamaToolCall Call(std::string name, std::string_view arguments = "{}");
// A message whose content is the JSON text `content` (a string or blocks).
translate::AnthropicMessage Message(std::string role, std::string_view content);
// A message whose content is the plain string `text`.
translate::AnthropicMessage TextMessage(std::string role, std::string_view text);

// One scripted inference.
struct Step {
  // Streamed as Ollama would: thinking, then text, then the done line with
  // the tool calls, all through the real stream translator (which, like the
  // roads' runners, also recovers calls written as text).
  std::string text{};
  std::string thinking{};
  std::vector<translate::OllamaToolCall> tool_calls{};
  std::string done_reason = "stop";
  // Ollama's eval count; by default a quarter of the answer's bytes.
  std::optional<int64_t> completion_tokens{};
  int64_t prompt_tokens = 100;
  // Returned as it stands instead of streaming the fields above.
  std::optional<InferenceResult> result{};
  // Returned instead of any result.
  std::optional<base::Error> error{};
  // Blocks until the context ends, then fails with its error (as a runner
  // waiting on a slow model does).
  bool wait_for_cancel = false;
};

// Plays its steps in order, one per RunInference; a call past the end fails
// with "scripted runner: no step left". Events of every chunk but the last go
// to the sink's EmitSSE (as the node's runner sends them); the last chunk's
// come back in Events. Block indices continue across calls.
class ScriptedRunner : public InferenceRunner {
 public:
  explicit ScriptedRunner(std::vector<Step> steps = {});

  void Push(Step step);
  Result<InferenceResult> RunInference(const base::Context& ctx, std::string_view body,
                                       StreamSink& sink,
                                       const requesttool::ToolNames* valid_tool_names) override;

  // The chat bodies received, in order, as sent and parsed.
  std::vector<std::string> Bodies() const;
  std::vector<translate::OllamaRequest> Requests() const;
  // The valid names of each call (empty when none were given).
  std::vector<std::vector<std::string>> ValidNames() const;
  int CallCount() const;
  // Waits until RunInference was entered `n` times; false on time-out.
  bool WaitForCalls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  int64_t block_index_ = 0;
  std::vector<std::string> bodies_;
  std::vector<std::vector<std::string>> valid_names_;
};

// Records everything sent to it, in order.
class RecordingSink : public StreamSink {
 public:
  enum class Kind { kSSE, kBlockStop, kRetryStatus };
  struct Entry {
    Kind kind{};
    translate::SSEEvent event{};  // kSSE and kBlockStop
    std::string status{};       // kRetryStatus
  };

  Status EmitBlockStop(const translate::SSEEvent& event) override;
  void EmitRetryStatus(std::string_view text) override;
  Status EmitSSE(const translate::SSEEvent& event) override;

  std::vector<Entry> Entries() const;
  std::vector<std::string> Statuses() const;
  std::vector<translate::SSEEvent> BlockStops() const;
  std::vector<translate::SSEEvent> Events() const;
  // Later EmitSSE and EmitBlockStop calls fail with `err` (still recorded).
  void FailWith(base::Error err);

 private:
  std::vector<translate::SSEEvent> EventsOf(Kind kind) const;

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::optional<base::Error> fail_;
};

// A dispatcher that answers each Agent call from `answer` (by default the
// summary "summary: <prompt>" from model "fake-model") and records the call.
class FakeDispatcher : public SubAgentDispatcher, public SerialDispatcher {
 public:
  struct Record {
    AgentCall call;
    std::vector<optimize::CulledShadowItem> items;
    SubAgentConfig config;
    int in_flight_at_start = 0;  // dispatches running when this one began
  };

  explicit FakeDispatcher(bool serial = false) : serial_(serial) {}

  SubAgentResult Dispatch(const base::Context& ctx, const AgentCall& call,
                          const std::vector<optimize::CulledShadowItem>& items,
                          const SubAgentConfig& config) override;
  bool DispatchSerially() override { return serial_; }

  std::function<SubAgentResult(const AgentCall&)> answer;
  // Each dispatch waits until this many run at once (or 5 s pass): a test of
  // parallel dispatch that needs no timing.
  int require_in_flight = 0;
  // Each dispatch blocks until the context ends, then reports its error.
  bool wait_for_cancel = false;

  std::vector<Record> Calls() const;
  int MaxInFlight() const;
  bool WaitForCalls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  const bool serial_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Record> calls_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// A re-orientation runner with one fixed answer or error; records its calls.
class ScriptedReorient : public ReorientRunner {
 public:
  struct Record {
    std::string user_text;
    std::string tool_summary;
    std::vector<std::string> tool_names;
  };

  Result<std::string> RunReorient(const base::Context& ctx, std::string_view user_text,
                                  std::string_view tool_summary,
                                  const std::vector<std::string>& tool_names) override;

  std::string answer;
  std::optional<base::Error> error;
  bool wait_for_cancel = false;

  std::vector<Record> Calls() const;
  bool WaitForCalls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Record> calls_;
};

}  // namespace vornami::engine::testing

// Records every piece of the replay harness shares: a scenario and its
// checks, the options of one run, the run's logger, and the outcome of a run
// with its per-turn records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "livereplay/env.h"
#include "optimize/trace.h"
#include "protocol/eval.h"

namespace vornami::optimize {
struct OptimizeConfig;
}

namespace vornami::livereplay {

namespace json = base::json;

using HelperEnvelopeKind = std::string;  // "general", "explore"
using FailureTag = std::string;
using FailureCategory = std::string;
using EvalTier = std::string;
using ProducerKind = std::string;

// The fake repository root every snapshot is shown under.
inline constexpr std::string_view kFakeRepoRoot = "/home/vornami/project";

// One check's verdict.
struct CheckResult {
  std::string Name{};           // "name", e.g. "MaxTurnsBudget(5)"
  bool Passed = false;          // "passed"
  std::string Severity{};       // "severity": "required" or "advisory"
  std::string FailureTag{};     // "failure_tag" (a FailureTag), omitted when empty
  std::string Detail{};         // "detail"

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
};

struct RunResult;
// Pure function of a finished run; it always gives a verdict.
using Check = std::function<CheckResult(const RunResult&)>;

// One replay scenario. No JSON form.
struct Scenario {
  std::string Name{};
  std::string Class{};  // "analysis" or "code-editing"
  std::string Description{};
  std::string Prompt{};
  std::string PromptFile{};  // below ScenariosDir; read when Prompt is empty
  std::string FrozenDir{};   // below ScenariosDir; must exist
  int MaxTurns = 0;          // 0: the options' MaxTurns
  std::vector<Check> Checks{};
  std::string ExtraSystemPrompt{};
  std::map<std::string, std::string> GitStubs{};  // command prefix -> output
  std::map<std::string, std::string> MCPStubs{};  // tool name or action -> output
  bool StripGitStatus = false;
  std::string SyntheticV2{};
  std::string RoleFixturesFile{};
  std::string HelperEnvelopeKind{};  // a HelperEnvelopeKind; empty means "explore"
  std::string SystemFile{};       // empty: "quelby_system.json"
  std::string ToolsFile{};        // empty: "quelby_tools.json"
  std::string UserContentFile{};
  std::string MessagesFile{};
  std::optional<json::Raw> ToolsOverride{};
  std::string ContentLayersFile{};
  bool LivePlanning = false;
};

// The logging interface of a run. Helper may do nothing.
class replayLogger {
 public:
  virtual ~replayLogger() = default;
  virtual void Helper() {}
  // One formatted line.
  virtual void Log(std::string_view line) = 0;

  template <class... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }
};

// A function taking one formatted line; empty logs nothing.
class FuncLogger : public replayLogger {
 public:
  FuncLogger() = default;
  explicit FuncLogger(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void Log(std::string_view line) override {
    if (fn_) fn_(line);
  }

 private:
  std::function<void(std::string_view)> fn_;
};

// Options of one scenario run, passed by value.
struct RunScenarioOpts {
  std::string OllamaURL{};
  std::string Model{};
  std::string RepoRoot{};
  std::string ScenariosDir{};
  int MaxTurns = 0;                            // 0: 25
  std::chrono::milliseconds TurnTimeout{0};    // 0: 300 s
  std::chrono::milliseconds ScenarioTimeout{0};  // 0: 300 s
  std::shared_ptr<replayLogger> Logger{};      // absent: silent
  bool DisablePlanning = false;
  bool EvalIsolation = false;
  std::string Profile{};  // "minimal" or production
  protocol::EvalRole Role{};
  int64_t NumCtx = 0;
  std::function<void(optimize::OptimizeConfig&)> ConfigHook{};  // adjusts the proxy's optimizer settings
  bool DisableMitigations = false;
  std::string LivePlannerModel{};
  std::string LivePlannerURL{};
  std::string OnlyMitigation{};
  bool Quiet = false;
};

// One tool call as the model made it.
struct ToolCall {
  std::string ID{};
  std::string Name{};
  std::string Input{};  // raw JSON of the arguments

  // Keys "ID", "Name", "Input" (the raw JSON embedded; text that is not one
  // JSON value is written as a string so the document stays readable).
  void ToJSON(json::Writer& w) const;
};

// One parsed answer of the model.
struct TurnResult {
  std::string ThinkingText{};
  std::string ResponseText{};
  std::vector<ToolCall> ToolCalls{};
  std::string StopReason{};
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  // First non-empty visible text; unset is written as the zero time.
  std::optional<std::chrono::system_clock::time_point> FirstTokenTime{};

  // Keys are the field names.
  void ToJSON(json::Writer& w) const;
};

// One answered tool call.
struct ToolCallRecord {
  std::string ID{};      // "id"
  std::string Name{};    // "name": after tool-name resolution
  std::string Input{};   // "input": the raw JSON input as text
  std::string Output{};  // "output": what the model was given

  void ToJSON(json::Writer& w) const;
};

// One completed turn.
struct TurnRecord {
  int Turn = 0;                              // "turn", from 1
  std::optional<TurnResult> Result{};        // "result" (null when absent)
  std::vector<ToolCallRecord> ToolCalls{};   // "tool_calls", omitted when empty
  std::string ThinkingText{};                // "thinking_text", omitted when empty
  int64_t ThinkingTokens = 0;                // "thinking_tokens", omitted when 0

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
};

// Byte length of a thinking text over 4, rounded down.
int64_t ThinkingTokensOf(std::string_view thinking);

// One retry the proxy's loop made for a turn.
struct RetrySummary {
  std::string Type{};          // "type"
  int64_t Attempt = 0;         // "attempt"
  int64_t DurationMs = 0;      // "duration_ms", omitted when 0
  double TempApplied = 0;      // "temp_applied", omitted when 0
  double PPApplied = 0;        // "pp_applied", omitted when 0
  int64_t InputTokens = 0;     // "input_tokens", omitted when 0
  int64_t ThinkingTokens = 0;  // "thinking_tokens", omitted when 0
  int64_t TextTokens = 0;      // "text_tokens", omitted when 0
  bool Recovered = false;      // "recovered": the turn's last retry, and it succeeded

  void ToJSON(json::Writer& w) const;
};

// Timing of one completed turn.
struct TurnPerf {
  int Turn = 0;                        // "turn"
  int64_t RequestStartMs = 0;          // "request_start_ms"
  int64_t FirstTokenMs = 0;            // "first_token_ms"
  int64_t FinalTokenMs = 0;            // "final_token_ms"
  int64_t WallTimeMs = 0;              // "wall_time_ms"
  int64_t TTFTMs = 0;                  // "ttft_ms"
  int64_t PromptTokens = 0;            // "prompt_tokens"
  int64_t OutputTokens = 0;            // "output_tokens"
  double OutputTokPerSec = 0;          // "output_tok_per_sec"
  int64_t CumulativeInputTok = 0;      // "cumulative_input_tok"
  double PrefixPreservedPct = 0;       // "prefix_preserved_pct", omitted when 0
  int64_t RetryCount = 0;              // "retry_count", omitted when 0
  int64_t RetryDurationMs = 0;         // "retry_duration_ms", omitted when 0
  std::vector<RetrySummary> RetrySummaries{};  // "retry_summaries", omitted when empty

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
};

// The shape of one request the runner sent.
struct TurnRequestShape {
  int Turn = 0;                    // "turn"
  int64_t PayloadBytes = 0;        // "payload_bytes"
  int64_t SystemPromptBytes = 0;   // "system_prompt_bytes"
  int64_t ToolCount = 0;           // "tool_count"
  int64_t MessageCount = 0;        // "message_count"
  bool ThinkingEnabled = true;     // "thinking_enabled"
  int64_t ThinkingBudget = 0;      // "thinking_budget"
  bool HasFormat = false;          // "has_format"
  int64_t EstInputTokens = 0;      // "est_input_tokens"

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
};

// The outcome of one run; in memory only.
struct RunResult {
  std::string Scenario{};
  std::vector<TurnRecord> Turns{};
  std::string FinalText{};
  int TotalTurns = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  std::chrono::milliseconds Elapsed{0};
  std::optional<base::Error> InferenceErr{};
  std::vector<std::string> AvailableTools{};
  // Absent when the first (last) request produced no trace.
  std::optional<optimize::RequestTrace> FirstTrace{};
  std::optional<optimize::RequestTrace> LastTrace{};
  std::vector<optimize::RequestTrace> AllTraces{};
  std::vector<TurnPerf> TurnPerfs{};
  std::vector<TurnRequestShape> TurnShapes{};
  bool PlanningEnabled = false;
  std::optional<livereplay::EnvSnapshot> EnvSnapshot{};  // taken before the first turn
  std::vector<TurnEnvSnapshot> TurnEnvSnapshots{};        // one per answered turn

  // Names of every answered call; the web tools under one spelling each
  // ("WebSearch", "WebFetch").
  std::set<std::string> allToolNames() const;
  // "WebSearch" / "WebFetch" for web retries that recovered.
  std::set<std::string> allRecoveredToolNames() const;
  // Every call's output followed by a line feed, in turn and call order.
  std::string allToolOutputs() const;
};

// The conversation of a run: response texts, call names and inputs, the
// final text, joined by line feeds.
std::string allTurnsText(const RunResult& r);

}  // namespace vornami::livereplay

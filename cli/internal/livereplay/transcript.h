// Transcripts of evaluation runs: what the model was given, what it did turn
// by turn, how the optimizer shaped each request, the machine and the check
// verdicts. A scenario run is written as indented JSON and as a text
// document for reading; a producer run as text only. Folders are created
// 0700 and files 0600, like everything under the configuration folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "livereplay/records.h"
#include "livereplay/suite.h"
#include "optimize/trace.h"

namespace vornami::livereplay {

struct TranscriptIdentity {
  std::string VornamiGitSHA{};   // "vornami_git_sha"
  std::string OllamaModelTag{};  // "ollama_model_tag"
  std::string OllamaVersion{};   // "ollama_version", omitted when empty

  void ToJSON(json::Writer& w) const;
};

struct TranscriptCfg {
  std::string Model{};                 // "model"
  std::string ProfileName{};           // "profile_name"
  int64_t MaxContextTokens = 0;        // "max_context_tokens"
  int64_t OllamaContextWindow = 0;     // "ollama_context_window"
  std::string AggressiveMode{};        // "aggressive_mode"
  bool OmitToolsField = false;         // "omit_tools_field"
  bool SupportsThinking = false;       // "supports_thinking"
  std::string ScenarioClass{};         // "scenario_class"
  std::optional<double> Temperature{};    // "temperature", omitted when absent
  std::optional<double> TopP{};           // "top_p"
  std::optional<int64_t> TopK{};          // "top_k"
  std::optional<double> RepeatPenalty{};  // "repeat_penalty"
  int64_t NumPredict = 0;              // "num_predict", omitted when 0
  bool PlanningEnabled = false;        // "preprocess_v2", omitted when false

  void ToJSON(json::Writer& w) const;
};

struct TranscriptInput {
  std::string SystemPromptHash{};  // "system_prompt_hash"
  int64_t SystemPromptSize = 0;    // "system_prompt_size"
  int64_t ToolCount = 0;           // "tool_count"
  std::string FrozenDir{};         // "frozen_dir"
  std::string PromptText{};        // "prompt_text"

  void ToJSON(json::Writer& w) const;
};

struct SuitePosition {
  std::string SuiteRunID{};        // "suite_run_id"
  int64_t ScenarioIndex = 0;       // "scenario_index"
  std::string PreviousScenario{};  // "previous_scenario", omitted when empty

  void ToJSON(json::Writer& w) const;
};

struct Transcript {
  int64_t SchemaVersion = 1;                 // "schema_version"
  std::string Scenario{};                    // "scenario"
  std::string Timestamp{};                   // "timestamp": RFC 3339, local offset
  TranscriptIdentity Identity{};             // "identity"
  TranscriptCfg Config{};                    // "config"
  TranscriptInput Input{};                   // "input"
  std::vector<std::string> AvailableTools{};  // "available_tools"
  std::vector<TurnRecord> Turns{};           // "turns"
  std::string FinalText{};                   // "final_text"
  int64_t TotalTurns = 0;                    // "total_turns"
  int64_t InputTokens = 0;                   // "input_tokens"
  int64_t OutputTokens = 0;                  // "output_tokens"
  int64_t ElapsedMs = 0;                     // "elapsed_ms"
  std::vector<CheckResult> Checks{};         // "checks"
  bool MechanicalPass = false;               // "mechanical_pass"
  bool OverallPass = false;                  // "overall_pass"
  std::vector<std::string> FailureTags{};    // "failure_tags", omitted when empty
  std::optional<optimize::RequestTrace> OptimizationTrace{};  // "optimization_trace", omitted when absent
  std::optional<optimize::RequestTrace> FirstTurnTrace{};     // "first_turn_trace", omitted when absent
  std::vector<optimize::RequestTrace> TurnTraces{};           // "turn_traces", omitted when empty
  bool PlanningEnabled = false;                 // "preprocess_v2_enabled"
  bool ClaudeMdReminderSurvived = false;        // "claude_md_reminder_survived", omitted when false
  std::optional<EnvSnapshot> Environment{};     // "environment", omitted when absent
  std::vector<TurnEnvSnapshot> TurnEnvSnapshots{};  // "turn_env_snapshots", omitted when empty
  std::vector<TurnPerf> TurnPerfs{};                // "turn_perfs", omitted when empty
  std::vector<TurnRequestShape> TurnShapes{};       // "turn_request_shapes", omitted when empty
  std::optional<livereplay::SuitePosition> SuitePosition{};  // "suite_position", omitted when absent
  std::string FailureCategory{};                    // "failure_category", omitted when empty

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
};

// The record of one graded run; the commit comes from "git rev-parse HEAD"
// in the working folder (empty when that fails).
Transcript BuildEvalTranscript(const RunResult& result, const std::vector<CheckResult>& checks,
                               std::string_view model, bool passed, const Scenario& scenario,
                               base::ProcessRunner& runner = base::DefaultRunner());

// Writes "<role>__<scenario>__r<n>__<profile>__PASS|FAIL" .json and .txt in
// the run folder; returns the JSON file's path. A failed text write is
// ignored.
base::Result<std::string> WriteEvalTranscript(const std::string& runDir, std::string_view role,
                                              std::string_view profile, int repeat, const Transcript& t);
// Writes "<role>__produce-<kind>-<consumer>__r<n>__producer__PASS|FAIL.txt";
// returns its path.
base::Result<std::string> WriteEvalProducerTranscript(const std::string& runDir, std::string_view role, int repeat,
                                                      std::string_view model, std::string_view output,
                                                      std::chrono::milliseconds elapsed,
                                                      const std::vector<CheckResult>& checks, bool passed,
                                                      const ProducerScenario& producer);
// Keeps the `keep` run folders whose names sort last; loose files stay.
void PruneEvalTranscriptRuns(const std::string& root, int keep);

// The text document of a scenario transcript.
std::string formatDocTranscript(const Transcript& t);
// A blank, "/", ":", "\" (and NUL) become "-".
char sanitizeTranscriptName(char c);
// Every character through sanitizeTranscriptName.
std::string sanitizeTranscriptLabel(std::string_view name);
// The longest prefix of at most `n` bytes that does not end inside a UTF-8
// character.
std::string_view cutUTF8(std::string_view s, size_t n);

}  // namespace vornami::livereplay

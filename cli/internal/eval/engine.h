// Scripted tool-use evaluation: short fixed conversations played straight
// against Ollama's chat API (no proxy, optimizer or steering), each final
// reply scored by the scenario's grader, plus measurements of our own (calls
// recovered from text, tool-name mappings, call fingerprints, thinking share).
//
//   eval::Engine engine{.OllamaURL = "http://localhost:11434", .Model = "qwen3:8b"};
//   eval::EvalResult result = engine.Run(ctx);          // the basics catalogue
//   eval::ScenarioResult one = engine.RunScenario(ctx, scenario);
//
// Threads: an Engine runs its scenarios one after the other on the caller's
// thread; the only background work is a tool-name mapper saving a learned
// mapping.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "optimize/config.h"
#include "toolmap/toolmap.h"
#include "translate/records.h"

namespace vornami::eval {

// One non-streamed answer of Ollama's chat API.
struct OllamaChatResponse {
  std::string model{};
  translate::OllamaChunkMessage message{};
  bool done = false;
  std::string done_reason{};          // omitted when empty
  int64_t total_duration = 0;         // nanoseconds; omitted when 0
  int64_t prompt_eval_count = 0;      // omitted when 0
  int64_t eval_count = 0;             // omitted when 0
  int64_t prompt_eval_duration = 0;   // nanoseconds; omitted when 0
  int64_t eval_duration = 0;          // nanoseconds; omitted when 0

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<OllamaChatResponse> FromJSON(std::string_view text);
};

// The graded outcome of one scenario, as the result files hold it.
struct ScenarioResult {
  std::string scenario_id{};
  std::string category{};
  bool passed = false;
  double score = 0;  // 0 to 1
  std::string details{};
  int64_t duration_ms = 0;
  std::vector<std::string> tools_called{};                // omitted when empty
  std::string raw_response{};                             // omitted when empty
  int64_t text_tool_calls = 0;                            // omitted when 0
  std::vector<toolmap::Mapping> tool_name_mappings{};     // omitted when empty
  int64_t thinking_chars = 0;                             // omitted when 0
  int64_t text_chars = 0;                                 // omitted when 0
  double thinking_ratio = 0;                              // omitted when 0
  std::vector<std::string> tool_call_hashes{};            // omitted when empty

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<ScenarioResult> FromJSON(std::string_view text);
};

struct Scenario;
// Turns the final reply into a result; fills scenario_id and category from
// the scenario.
using GraderFunc = std::function<ScenarioResult(const OllamaChatResponse&, const Scenario&)>;

// "user" or "tool". A tool turn is the output of the call the model makes in
// answer to the user turns before it.
struct Turn {
  std::string Role{};
  std::string Content{};
};

struct Scenario {
  std::string ID{};
  std::string Category{};
  std::string Name{};
  // Reported but kept out of every aggregate score.
  bool Advisory = false;
  std::vector<Turn> Turns{};
  std::vector<translate::AnthropicTool> Tools{};
  std::string SystemPrompt{};
  // Thinking is always switched explicitly: this value, else off.
  std::optional<bool> Think{};
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::optional<int64_t> TopK{};
  GraderFunc Grader{};
};

// Tool sets and system prompts imitating the coding agent's payload.
struct Fixtures {
  std::vector<translate::AnthropicTool> CoreTools{};
  std::vector<translate::AnthropicTool> StandardTools{};
  std::vector<translate::AnthropicTool> FullTools{};
  std::string MinimalSystemPrompt{};
  std::string RealisticSystemPrompt{};
  std::string FullSystemPrompt{};
};

// Six core tools, 14 standard and 47 in all (the agent's 21 and 26 of a
// task-board server), and the three prompts. Every call builds fresh lists.
Fixtures DefaultFixtures();
// The default fixtures with the tools and the system prompt (a JSON string)
// of a captured request body put in; nothing when the file cannot be read
// or is not a JSON object.
std::optional<Fixtures> LoadCapturedFixture(const std::filesystem::path& path);
// The last entry of the capture folder in name order, whatever its kind;
// empty when there is none.
std::filesystem::path FindLatestCapture();

// What a strategy sends in place of a scenario's tools and prompt, and the
// optimizer settings it stands for (not applied by the matrix).
struct StrategyConfig {
  std::vector<translate::AnthropicTool> Tools{};
  std::string SystemPrompt{};
  optimize::OptimizeConfig Optimize{};
};

// One way of presenting the agent's tools and prompt to a model.
struct Strategy {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  // Used where a scenario sets none.
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::optional<int64_t> TopK{};
  std::optional<bool> Think{};
  std::function<StrategyConfig(const Fixtures&, const std::vector<translate::AnthropicTool>&,
                               const std::string&)>
      Configure{};
};

// raw, default, keep-desc, prune, core-only, sampling; a fresh list.
std::vector<Strategy> BuiltinStrategies();
std::optional<Strategy> LookupStrategy(std::string_view id);

// Per-category mean scores (categories in byte order).
using CategoryScores = std::map<std::string, double>;

struct EvalSummary {
  double tool_call_rate = 0;
  double tool_accuracy = 0;
  double format_validity = 0;
  double code_quality = 0;
  double restraint = 0;
  double thinking = 0;
  double tool_format = 0;
  double overall_score = 0;
  int64_t turns_to_first_write = -1;
  double duplicate_tool_rate = 0;
  double payload_growth_slope = 0;
  double completion_quality = 0;

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<EvalSummary> FromJSON(std::string_view text);
};

// The result of one basics run.
struct EvalResult {
  int64_t eval_version = 2;
  std::string model{};
  std::string evaluated_at{};  // UTC, RFC 3339 without fractions
  std::vector<ScenarioResult> scenarios{};
  CategoryScores categories{};
  EvalSummary summary{};
  int64_t duration_ms = 0;

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<EvalResult> FromJSON(std::string_view text);
};

// The outcome of one strategy in the matrix file.
struct StrategyResult {
  std::string strategy_id{};
  std::string name{};
  int64_t tool_count = 0;
  bool has_descriptions = false;
  bool has_system_prompt = false;
  std::vector<ScenarioResult> scenarios{};
  CategoryScores categories{};
  EvalSummary summary{};

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<StrategyResult> FromJSON(std::string_view text);
};

// The strategy matrix's result ("eval-matrix.json"); every key written.
struct MatrixResult {
  int64_t eval_version = 2;
  std::string model{};
  std::string evaluated_at{};
  std::vector<StrategyResult> strategies{};
  std::string best_strategy{};  // empty when no strategy scored above 0
  std::string diagnosis{};
  int64_t duration_ms = 0;

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<MatrixResult> FromJSON(std::string_view text);
};

// Settings of one evaluation run, filled by the caller.
struct Engine {
  // Base URL without a trailing slash; paths are appended as they are.
  std::string OllamaURL{};
  std::string Model{};
  // One chat call, body included. Run puts 60 s in place of 0 and keeps it;
  // RunScenario takes it as it is, 0 meaning no time-out.
  std::chrono::milliseconds Timeout{0};
  // Used by the strategy matrix; absent means the default fixtures.
  std::shared_ptr<eval::Fixtures> Fixtures{};
  // Shared by every scenario when set; otherwise each scenario that offers
  // tools gets a fresh mapper for the model.
  std::shared_ptr<toolmap::Mapper> Mapper{};
  // The strategy matrix's list; empty means the builtin strategies.
  std::vector<Strategy> Strategies{};

  // Plays the basics catalogue in order; a failed scenario is recorded in
  // its result and the run goes on. Cancelling ctx fails the calls left.
  EvalResult Run(const base::Context& ctx);
  // Plays one scenario with the engine's time-out as it is.
  ScenarioResult RunScenario(const base::Context& ctx, const Scenario& scenario);
  // Plays the coding-agent scenarios once under each strategy, in order.
  // Stores the defaults it fills in (time-out, fixtures). Never fails: a
  // failed call fails only its scenario.
  MatrixResult RunMatrix(const base::Context& ctx);

 private:
  ScenarioResult runScenario(const base::Context& ctx, const Scenario& scenario);
};

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{60'000};

// The current time, UTC, RFC 3339 without fractions.
std::string now();

// Ollama's form of the tools: {"type":"function","function":{name,
// description, parameters}} each; empty (no "tools" key) for no tools.
base::json::Raw ConvertToolsToOllama(const std::vector<translate::AnthropicTool>& tools);

// The basics list: the fixed table in order, then the behavioural scenario.
// Every call builds a fresh list.
std::vector<Scenario> AllScenarios();
// The advisory behavioural scenario (a homepage chat widget redesign).
Scenario HomepageChatWidgetScenario();
// The eight scenarios in the coding agent's own tool names, each with the
// fixtures' full tool set and realistic system prompt.
std::vector<Scenario> ClaudeCodeScenarios(const Fixtures& fixtures);

// Scores over results: means per category of the scored results.
CategoryScores ComputeCategoryScores(const std::vector<ScenarioResult>& results);

struct ProgressMetrics {
  int64_t turns_to_first_write = -1;
  double duplicate_tool_rate = 0;
  double payload_growth_slope = 0;
  double completion_quality = 0;
};
ProgressMetrics ComputeProgressMetrics(const std::vector<ScenarioResult>& results);

// The weighted summary; `categories` are ComputeCategoryScores of `results`.
EvalSummary ComputeSummary(const std::vector<ScenarioResult>& results,
                           const CategoryScores& categories);

}  // namespace vornami::eval

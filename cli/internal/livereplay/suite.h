// Judging one model for one network role: the role suite runs the role's
// scenarios (and its producer scenarios) a number of times each, grades and
// classifies every run, and folds everything into one RoleSuiteResult with
// retry statistics and, on request, the pipeline lift. Around it: run tiers
// and the manifest hash that identifies a scenario set, the capability
// rates and pressure buckets of a suite's outcomes, and the progress lines.
//
//   auto r = livereplay::RunRoleSuite(ctx, url, "qwen3:8b", {"worker"}, 1, true, 0,
//                                     {.Progress = print, .Tier = "standard"});
//
// Everything runs on the caller's thread; the callbacks are called in run
// order and must return before the next run starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "livereplay/catalogue.h"
#include "livereplay/records.h"
#include "protocol/eval.h"

namespace vornami::livereplay {

// ---- Producer scenarios ---------------------------------------------------------

inline constexpr std::string_view ProducerPlannerPrefill = "planner_prefill";
inline constexpr std::string_view ProducerHelperAgentResult = "helper_agent_result";

// One piece of output a role produces for another, judged against the
// consumer scenario's fixture.
struct ProducerScenario {
  ProducerKind Kind{};
  std::string ConsumerName{};
  Scenario Consumer{};
  FixtureOutput Ideal{};
  std::string Prompt{};

  // "produce:<kind>:<consumer>".
  std::string EvalName() const;
};

// The role's producer scenarios from the materialized tree: planner
// guidance for the worker scenarios with a planner prefill, helper reports
// for the scenarios with an agent result and a helper prompt; none for a
// worker.
std::vector<ProducerScenario> ProducerScenariosForRole(const std::string& scenariosDir,
                                                       const protocol::EvalRole& role, bool curatedOnly);
// Reads OllamaURL, Model, ScenariosDir and RepoRoot of the options.
// Returns the output, the time taken and an error.
std::tuple<std::string, std::chrono::milliseconds, base::Status> RunProducerScenario(
    const base::Context& ctx, const RunScenarioOpts& opts, const ProducerScenario& p);
base::Result<std::string> runPlannerProducer(const base::Context& ctx, const RunScenarioOpts& opts,
                                             const ProducerScenario& p);
// The sub-agent's summary comes back with its error, when it had one.
std::pair<std::string, base::Status> runHelperProducer(const base::Context& ctx, const RunScenarioOpts& opts,
                                                       const ProducerScenario& p);
// "[eval] <name> <i>/<n> PASS|FAIL producer <s>s".
std::string FormatEvalProducerLine(std::string_view evalName, int run, int runs, bool passed, int64_t elapsedMs);

// The consumer's prompt, or its name when it has none inline.
std::string consumerPrompt(const Scenario& s);

// ---- Suite records ----------------------------------------------------------------

struct RetryTypeStats {
  int64_t Count = 0;         // "count"
  int64_t Recovered = 0;     // "recovered"
  int64_t TotalMs = 0;       // "total_ms"
  int64_t WastedTokens = 0;  // "wasted_tokens"

  void ToJSON(json::Writer& w) const;
};

struct RetryAggregateReport {
  std::string Model{};                // "model"
  std::string Timestamp{};            // "timestamp": RFC 3339 with the local offset
  int64_t TotalScenarios = 0;         // "total_scenarios": successful runs
  int64_t ScenariosWithRetries = 0;   // "scenarios_with_retries"
  int64_t TotalRetries = 0;           // "total_retries"
  int64_t TotalRetryMs = 0;           // "total_retry_ms"
  int64_t TotalSuiteMs = 0;           // "total_suite_ms"
  double OverheadPct = 0;             // "overhead_pct"
  std::map<std::string, RetryTypeStats> ByType{};  // "by_type"
  int64_t ThinkingPredictorHits = 0;   // "thinking_predictor_hits"
  int64_t ThinkingPredictorTotal = 0;  // "thinking_predictor_total"
  int64_t TotalWastedTokens = 0;       // "total_wasted_tokens"

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
};

struct PipelineLiftResult {
  std::vector<std::string> Subset{};  // "subset"
  double RawScore = 0;                // "raw_score": minimal profile
  double ProductionScore = 0;         // "production_score"
  double PipelineLift = 0;            // "pipeline_lift": production - raw
  bool PipelineDependent = false;     // "pipeline_dependent"
  bool LowConfidence = false;         // "low_confidence", omitted when false
  int64_t InfraSkipped = 0;           // "infra_skipped", omitted when 0
  bool MinimalInfeasible = false;     // "minimal_infeasible", omitted when false

  void ToJSON(json::Writer& w) const;
};

struct ScenarioOutcome {
  std::string Name{};                  // "name": scenario or producer evaluation name
  std::string Class{};                 // "class"
  int64_t Runs = 0;                    // "runs"
  int64_t Passed = 0;                  // "passed"
  int64_t PassedNative = 0;            // "passed_native"
  int64_t PassedRecovered = 0;         // "passed_recovered"
  int64_t Failed = 0;                  // "failed"
  int64_t Errors = 0;                  // "errors": runs that never got graded
  std::vector<std::string> FailedChecks{};        // "failed_checks", omitted when empty
  std::vector<std::string> DominantRetryTypes{};  // "dominant_retry_types", omitted when empty
  int64_t WastedTokens = 0;                       // "wasted_tokens"
  double AvgTurns = 0;                            // "avg_turns"
  int64_t AvgElapsedMs = 0;                       // "avg_elapsed_ms"
  std::vector<std::string> HygieneFailures{};     // "hygiene_failures", omitted when empty
  std::string MaxObservedPressureTier{};          // "max_observed_pressure_tier", omitted when empty

  void ToJSON(json::Writer& w) const;
};

struct RoleSuiteResult {
  protocol::EvalRole Role{};         // "role"
  int64_t Repeats = 0;               // "repeats"
  int64_t Passed = 0;                // "passed"
  int64_t PassedNative = 0;          // "passed_native"
  int64_t PassedRecovered = 0;       // "passed_recovered"
  int64_t Failed = 0;                // "failed"
  int64_t WastedTokens = 0;          // "wasted_tokens"
  int64_t RetryTokens = 0;           // "retry_tokens", omitted when 0
  int64_t InputTokens = 0;           // "input_tokens", omitted when 0
  int64_t OutputTokens = 0;          // "output_tokens"
  int64_t Total = 0;                 // "total": every attempt, errored ones included
  std::vector<ScenarioOutcome> Outcomes{};             // "outcomes"
  std::optional<RetryAggregateReport> RetryAggregate{};  // "retry_aggregate", omitted when absent
  std::optional<PipelineLiftResult> PipelineLift{};      // "pipeline_lift", omitted when absent
  int64_t HygieneFailureCount = 0;   // "hygiene_failure_count", omitted when 0

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
};

// ---- Suite options ------------------------------------------------------------------

using ProgressFunc = std::function<void(std::string_view line)>;
using TranscriptSinkFunc = std::function<void(std::string_view profile, int run, const RunResult& result,
                                              const std::vector<CheckResult>& checks, bool passed,
                                              const Scenario& scenario)>;
using ProducerTranscriptSinkFunc =
    std::function<void(const protocol::EvalRole& role, int run, std::string_view model, std::string_view output,
                       std::chrono::milliseconds elapsed, const std::vector<CheckResult>& checks, bool passed,
                       const ProducerScenario& producer)>;

struct RunSuiteOpts {
  ProgressFunc Progress{};        // one finished line per call; absent: nothing is printed
  bool Verbose = false;           // run logs, errored runs and reliability lines go to Progress
  bool Quiet = false;             // handed to every run
  EvalTier Tier{};                // "quick", "standard", "full": the lift's subset size
  bool PipelineLiftEnabled = false;
  std::vector<Scenario> Scenarios{};  // non-empty: these instead of the role's, and no producers
  TranscriptSinkFunc TranscriptSink{};
  ProducerTranscriptSinkFunc ProducerTranscriptSink{};
  std::string OnlyMitigation{};   // handed to every production run
  bool LivePlanning = false;      // off: scenarios that opt into live planning run without it
  std::string LivePlannerModel{};
  std::string LivePlannerURL{};

  // Progress, or a function that prints nothing.
  ProgressFunc progress() const;
};

// The only error is a failure to materialize the embedded scenarios.
base::Result<RoleSuiteResult> RunRoleSuite(const base::Context& ctx, const std::string& ollamaURL,
                                           const std::string& model, const protocol::EvalRole& role, int repeats,
                                           bool curatedOnly, int64_t numCtx, const RunSuiteOpts& opts);
// The same over an already written scenarios folder.
RoleSuiteResult runRoleSuiteIn(const base::Context& ctx, const std::string& scenariosDir,
                               const std::string& ollamaURL, const std::string& model,
                               const protocol::EvalRole& role, int repeats, bool curatedOnly, int64_t numCtx,
                               const RunSuiteOpts& opts);

// ---- Verdicts and reliability ------------------------------------------------------------

enum class RunPassKind : int { Failed = 0, Native = 1, Recovered = 2 };
// "native", "recovered", "failed".
std::string_view passKindText(RunPassKind k);

struct ReliabilitySummary {
  int64_t ThinkingRecoveryCount = 0;   // tool calls recovered from thinking text
  int64_t ThinkingRecoveryErrors = 0;  // of them, answered with a tool error
  std::vector<std::string> FailureTypes{};
  int64_t ExtractionNative = 0;
  int64_t ExtractionContent = 0;
  int64_t ExtractionThinking = 0;

  double ThinkingRecoveryErrorRate() const;
};

// The checks whose failure never fails a run.
bool isHygieneCheck(std::string_view name);

// A run fails when a required, non-hygiene check failed; a passing run with
// any retry is recovered. An absent run fails.
std::tuple<bool, RunPassKind, ReliabilitySummary> ClassifyRun(const RunResult* run,
                                                              const std::vector<CheckResult>& checks);
bool gradeTaskSuccess(const RunResult* run, const std::vector<Check>& checks);
ReliabilitySummary ComputeReliabilitySummary(const RunResult* run);

// Retry types of a run by how often they occurred (ties by name).
std::vector<std::string> DominantRetryTypes(const RunResult& run);
std::vector<std::string> topRetryTypes(const std::map<std::string, int64_t>& counts, int n);
std::string FormatRetryTypesBrief(const std::vector<std::string>& types, int n);
// "[eval] <name> <i>/<n> PASS|FAIL <label> <s>s".
std::string FormatEvalRunLine(std::string_view name, int run, int runs, bool passed, RunPassKind kind,
                              int64_t elapsedMs, const std::vector<std::string>& retryTypes);
RetryAggregateReport BuildRetryAggregateFromRuns(std::string_view model, const std::vector<const RunResult*>& runs);

int64_t WastedTokensFromRun(const RunResult& run);
int64_t RetryTokensFromRun(const RunResult& run);

bool isContextOverflowError(const std::optional<base::Error>& err);

// ---- Pipeline profiles and the lift subset ---------------------------------------------

// The stage names --only-mitigation accepts, in their listed order.
const std::vector<std::string>& OnlyMitigationNames();
// The empty name and the listed ones pass (exact case).
base::Status ValidateOnlyMitigation(std::string_view name);
// 4 for "full", else 2.
int PipelineLiftSubsetSize(std::string_view tier);
// A run of consecutive scenarios (wrapping) starting where the model name's
// SHA-256 points: the same model and list give the same subset everywhere.
std::vector<Scenario> PipelineLiftSubset(std::string_view model, const std::vector<Scenario>& scenarios, int size);

// ---- Capabilities ---------------------------------------------------------------------------

// In display order.
const std::vector<std::string>& KnownCapabilities();
bool IsKnownCapability(std::string_view name);
// The role's weight per capability (planner, helper, else the worker's).
std::map<std::string, double> roleCapabilityWeights(std::string_view role);

struct CapabilityCount {
  int64_t Passed = 0;  // "passed"
  int64_t Total = 0;   // "total"
};

struct CapabilityScore {
  std::map<std::string, double> Rates{};  // pass fraction 0..1
  std::map<std::string, CapabilityCount> Counts{};
  int64_t Observed = 0;
  double Score = 0;  // 0..100, weighted by the role

  std::vector<std::string> SortedCapabilities() const;
};

struct capObservation {
  std::vector<std::string> Capabilities{};
  int64_t Passed = 0;
  int64_t Total = 0;
};

CapabilityScore AggregateCapabilities(std::string_view role, const std::vector<ScenarioOutcome>& outcomes);
CapabilityScore aggregateCapabilities(std::string_view role, const std::vector<capObservation>& observations);
std::vector<std::string> producerCapabilities(std::string_view outcomeName);

struct PressureBucket {
  std::string Tier{};          // "tier": "ordinary" or "high"
  int64_t Scenarios = 0;       // "scenarios"
  int64_t Passed = 0;          // "passed"
  int64_t Total = 0;           // "total"
  double CapabilityScore = 0;  // "capability_score"

  void ToJSON(json::Writer& w) const;
};

// "high" when the scenario's manifest says so, else "ordinary".
std::string scenarioPressureClass(std::string_view name);
std::vector<PressureBucket> AggregateByPressureTier(std::string_view role,
                                                    const std::vector<ScenarioOutcome>& outcomes);

// ---- Tiers and the manifest hash -----------------------------------------------------------

inline constexpr int kEvalSuiteVersion = 4;

// Trimmed and lower-cased: "quick", "standard" or "full".
std::optional<EvalTier> ParseEvalTier(std::string_view text);
int TierRepeats(std::string_view tier);
bool TierMeasuresPipelineLift(std::string_view tier);
std::vector<Scenario> ScenariosForTier(std::string_view tier, const protocol::EvalRole& role);
// "sha256:<hex>" over the suite version, the curated manifests and the role
// weights.
std::string ManifestHash();
// The same over given manifests and weights.
std::string manifestHashOf(const std::map<std::string, ScenarioManifest>& manifests,
                           const std::function<std::map<std::string, double>(std::string_view)>& weights);

// A manifest by scenario name.
std::optional<ScenarioManifest> ManifestFor(std::string_view name);

}  // namespace vornami::livereplay

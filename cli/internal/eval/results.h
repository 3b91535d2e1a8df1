// What an evaluation leaves behind: the replay verdict, the network result
// record, and the files under ~/.vornami that later commands read back (the
// basics, matrix and network results, the history of network results) with
// the staleness test the network bootstrap asks.
//
//   auto [stale, reason] = eval::CheckModelEvalStale("qwen3:8b", 4);
//
// Files are replaced atomically (a crash leaves the old file or the new
// one) and a history line is appended whole or not at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "eval/engine.h"
#include "livereplay/suite.h"

namespace vornami::eval {

// ---- Verdict ---------------------------------------------------------------

// Lower and upper bound of the Wilson score interval, within [0, 1]; (0, 0)
// for no trials.
std::pair<double, double> WilsonInterval(int64_t successes, int64_t trials, double z);
// "RECOMMENDED", "MARGINAL", "BELOW", or "informational" for no runs. The
// pass rate counts every passed run; only native passes enter the interval.
std::string LiveReplayVerdict(std::string_view role, int64_t passed, int64_t total, int64_t native);
// "  Verdict (<role>): <verdict> — live N%, N% native (95% CI N–N%)".
std::string FormatVerdictLine(std::string_view role, int64_t passed, int64_t total, int64_t native);

// ---- Network result ----------------------------------------------------------

// One scenario of a role suite over its repeats.
struct NetworkScenarioOutcome {
  std::string Name{};
  std::string Class{};
  int64_t Runs = 0;
  int64_t Passed = 0;
  int64_t PassedNative = 0;     // omitted when 0
  int64_t PassedRecovered = 0;  // omitted when 0
  int64_t Failed = 0;           // omitted when 0
  int64_t Errors = 0;
  std::vector<std::string> FailedChecks{};        // omitted when empty
  std::vector<std::string> DominantRetryTypes{};  // omitted when empty
  std::vector<std::string> Capabilities{};        // omitted when empty
  int64_t WastedTokens = 0;                       // omitted when 0
  double AvgTurns = 0;
  int64_t AvgElapsedMs = 0;
  std::vector<std::string> HygieneFailures{};  // omitted when empty
  std::string MaxObservedPressureTier{};       // omitted when empty

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<NetworkScenarioOutcome> FromJSON(std::string_view text);
};

struct NetworkRetryTypeStats {
  int64_t Count = 0;
  int64_t Recovered = 0;
  int64_t TotalMs = 0;
  int64_t WastedTokens = 0;

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<NetworkRetryTypeStats> FromJSON(std::string_view text);
};

struct NetworkRetryAggregate {
  int64_t TotalScenarios = 0;
  int64_t ScenariosWithRetries = 0;
  int64_t TotalRetries = 0;
  int64_t TotalRetryMs = 0;
  int64_t TotalSuiteMs = 0;
  double OverheadPct = 0;
  int64_t TotalWastedTokens = 0;
  std::map<std::string, NetworkRetryTypeStats> ByType{};  // omitted when empty
  std::map<std::string, int64_t> MitigationProfile{};     // omitted when empty

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<NetworkRetryAggregate> FromJSON(std::string_view text);
};

struct NetworkPressureBucket {
  std::string Tier{};
  int64_t Scenarios = 0;
  int64_t Passed = 0;
  int64_t Total = 0;
  double CapabilityScore = 0;

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<NetworkPressureBucket> FromJSON(std::string_view text);
};

// One role's part of a multi-role result.
struct NetworkRoleResult {
  std::string Role{};
  int64_t LiveReplayPassed = 0;
  int64_t LiveReplayNative = 0;
  int64_t LiveReplayRecovered = 0;
  int64_t LiveReplayFailed = 0;
  int64_t LiveReplayTotal = 0;
  int64_t WastedTokens = 0;              // omitted when 0
  std::string Verdict{};                 // omitted when empty
  double CapabilityScore = 0;            // omitted when 0
  std::map<std::string, double> Capabilities{};  // omitted when empty
  double NativeScore = 0;
  double RecoveredScore = 0;
  double RetryLift = 0;
  double MitigationTax = 0;  // a fraction
  double RawScore = 0;                        // omitted when 0
  double PipelineLift = 0;                    // omitted when 0
  bool PipelineDependent = false;             // omitted when false
  bool PipelineLiftLowConfidence = false;     // omitted when false
  bool PipelineLiftMinimalInfeasible = false; // omitted when false
  int64_t PipelineLiftInfraSkipped = 0;       // omitted when 0
  // Written as null when absent.
  std::optional<std::vector<NetworkScenarioOutcome>> Scenarios{};
  std::optional<NetworkRetryAggregate> RetryAggregate{};  // omitted when absent
  std::vector<NetworkPressureBucket> PressureBuckets{};   // omitted when empty
  int64_t HygieneFailureCount = 0;                        // omitted when 0

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<NetworkRoleResult> FromJSON(std::string_view text);
};

// The result of a network evaluation ("eval-network.json", and one line of
// "eval-history.jsonl").
struct NetworkEvalResult {
  int64_t SchemaVersion = 0;  // omitted when 0; the history writer sets 1
  int64_t EvalVersion = 2;
  int64_t EvalSuiteVersion = 4;
  std::string ManifestHash{};  // omitted when empty
  std::string Tier{};          // omitted when empty
  std::string Model{};
  std::string Role{};
  std::string RoleSource{};
  std::string Timestamp{};  // "evaluated_at": UTC, RFC 3339, no fraction
  double BasicsScore = 0;   // a fraction
  std::map<std::string, double> BasicsCategories{};  // omitted when empty
  int64_t LiveReplayPassed = 0;
  int64_t LiveReplayNative = 0;     // omitted when 0
  int64_t LiveReplayRecovered = 0;  // omitted when 0
  int64_t LiveReplayFailed = 0;     // omitted when 0
  int64_t LiveReplayTotal = 0;
  int64_t WastedTokens = 0;  // omitted when 0
  std::string Verdict{};     // omitted when empty
  double CapabilityScore = 0;                    // omitted when 0
  std::map<std::string, double> Capabilities{};  // omitted when empty
  double NativeScore = 0;
  double RecoveredScore = 0;
  double RetryLift = 0;
  double MitigationTax = 0;
  double RawScore = 0;                         // omitted when 0
  double PipelineLift = 0;                     // omitted when 0
  bool PipelineDependent = false;              // omitted when false
  bool PipelineLiftLowConfidence = false;      // omitted when false
  bool PipelineLiftMinimalInfeasible = false;  // omitted when false
  int64_t PipelineLiftInfraSkipped = 0;        // omitted when 0
  int64_t Repeats = 0;
  bool CuratedOnly = true;
  int64_t NumCtx = 0;          // omitted when 0
  std::string NumCtxSource{};  // omitted when empty
  std::string HardwareLane{};  // omitted when empty
  // Null in a multi-role result.
  std::optional<std::vector<NetworkScenarioOutcome>> Scenarios{};
  std::vector<NetworkRoleResult> RoleResults{};           // omitted when empty
  std::optional<NetworkRetryAggregate> RetryAggregate{};  // omitted when absent
  int64_t DurationMs = 0;
  std::string TranscriptDir{};   // omitted when empty
  std::string OnlyMitigation{};  // omitted when empty
  bool LivePlanning = false;     // omitted when false

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<NetworkEvalResult> FromJSON(std::string_view text);
};

// The retry types with the n largest counts (ties by name; n <= 0 keeps
// all), each with its count; empty for no types.
std::map<std::string, int64_t> topMitigationProfile(
    const std::map<std::string, NetworkRetryTypeStats>& by_type, int n);

// What a suite's scores owe to retries and mitigations.
struct CompensationMetrics {
  double NativeScore = 0;     // passed without retry, per cent of all runs
  double RecoveredScore = 0;  // passed after retries, per cent of all runs
  double RetryLift = 0;       // pass rate minus the native score, in points
  double MitigationTax = 0;   // retry tokens per run token plus retry time share; a fraction
};
// All 0 without runs. A token sum below 1 adds nothing to the tax.
CompensationMetrics ComputeCompensationMetrics(int64_t total, int64_t passed, int64_t native, int64_t recovered,
                                               int64_t retry_tokens, int64_t input_tokens, int64_t output_tokens,
                                               double overhead_pct);
CompensationMetrics compensationMetricsForRSR(const livereplay::RoleSuiteResult& rsr);

// The suite's outcomes with each scenario's manifest capabilities.
std::vector<NetworkScenarioOutcome> networkScenarioOutcomes(const std::vector<livereplay::ScenarioOutcome>& outcomes);
// "ordinary" before "high"; empty when no outcome has runs.
std::vector<NetworkPressureBucket> networkPressureBuckets(std::string_view role,
                                                          const std::vector<livereplay::ScenarioOutcome>& outcomes);
// Absent for an absent report.
std::optional<NetworkRetryAggregate> networkRetryAggregate(
    const std::optional<livereplay::RetryAggregateReport>& report);
NetworkRoleResult networkRoleResultFromRSR(const livereplay::RoleSuiteResult& rsr);

// Copies a measured pipeline lift into a result or role result; nothing
// when none was measured.
template <class T>
void applyPipelineLift(const std::optional<livereplay::PipelineLiftResult>& lift, T& out) {
  if (!lift) return;
  out.RawScore = lift->RawScore;
  out.PipelineLift = lift->PipelineLift;
  out.PipelineDependent = lift->PipelineDependent;
  out.PipelineLiftLowConfidence = lift->LowConfidence;
  out.PipelineLiftMinimalInfeasible = lift->MinimalInfeasible;
  out.PipelineLiftInfraSkipped = lift->InfraSkipped;
}

// The run's context size, its description and the milliseconds since the
// run started.
struct NetworkRunInfo {
  int64_t num_ctx = 0;
  std::string num_ctx_source{};
  int64_t duration_ms = 0;
};

// One role result with its suite result (`first`): a single-role record;
// otherwise the roles summed with the mitigation taxes averaged. The run
// sets tier, manifest hash, mitigation stage, live planning and the
// transcript folder afterwards.
NetworkEvalResult buildNetworkEvalResult(std::string_view model, const std::vector<protocol::EvalRole>& roles,
                                         std::string_view role_source, std::string_view hardware_lane,
                                         const EvalResult& basics, const std::vector<NetworkRoleResult>& role_results,
                                         const livereplay::RoleSuiteResult* first, int64_t repeats,
                                         bool curated_only, const NetworkRunInfo& info);

// ---- Files -----------------------------------------------------------------

// ~/.vornami/eval.json, eval-matrix.json, eval-network.json,
// eval-history.jsonl and the folder eval-transcripts.
base::Result<std::filesystem::path> ResultPath();
base::Result<std::filesystem::path> MatrixResultPath();
base::Result<std::filesystem::path> NetworkResultPath();
base::Result<std::filesystem::path> EvalHistoryPath();
base::Result<std::filesystem::path> TranscriptsRoot();

// Two-space indented JSON, replacing the file atomically (folder 0700,
// file 0600).
base::Status SaveResult(const EvalResult& result);
base::Status SaveMatrixResult(const MatrixResult& result);
base::Status SaveNetworkResult(const NetworkEvalResult& result);
// A missing file fails with ErrorCode::kNotFound.
base::Result<NetworkEvalResult> LoadNetworkResult();
// Sets the record's schema version to 1 and appends it as one compact line.
base::Status AppendEvalHistory(NetworkEvalResult& result);

struct Staleness {
  bool stale = false;
  std::string reason{};  // empty when fresh
};
// Tested in order: no record, another model, another suite version (a
// current version <= 0 skips it), older than max_age (<= 0 skips it; an
// unparsable time counts as fresh).
Staleness EvalStaleness(const NetworkEvalResult* record, std::string_view model, int64_t suite_version,
                        std::chrono::system_clock::time_point now, std::chrono::hours max_age);
// The saved network result (none when unreadable) against the model, now,
// with a maximum age of 30 days.
Staleness CheckModelEvalStale(std::string_view model, int64_t suite_version);

}  // namespace vornami::eval

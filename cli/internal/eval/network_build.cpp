// The network result built from the role suites' results: per-role parts,
// the compensation metrics and the single- and multi-role records.
#include <chrono>

#include "base/text.h"
#include "eval/results.h"
#include "livereplay/catalogue.h"

namespace vornami::eval {

// Turns run counts into percentages from 0 to 100 and the cost of retries into a fraction. With 4
// runs, 3 passed, 2 of them natively and 1 recovered, 300 retry tokens out of 900 + 100, and 5
// percent overhead, the scores are 50 and 25, the lift is 25 and the tax 0.35.
CompensationMetrics ComputeCompensationMetrics(int64_t total, int64_t passed, int64_t native, int64_t recovered,
                                               int64_t retry_tokens, int64_t input_tokens, int64_t output_tokens,
                                               double overhead_pct) {
  CompensationMetrics m;
  // Without runs all metrics keep their zero defaults, the tax included, even if tokens were
  // spent. This also keeps the divisions below from dividing by zero.
  if (total < 1) return m;
  const double t = static_cast<double>(total);
  m.NativeScore = static_cast<double>(native) * 100.0 / t;
  m.RecoveredScore = static_cast<double>(recovered) * 100.0 / t;
  // The lift is measured from all passes, not from the recovered count. The two agree as long as
  // passed equals native plus recovered.
  m.RetryLift = static_cast<double>(passed) * 100.0 / t - m.NativeScore;
  const int64_t tokens = input_tokens + output_tokens;
  // With no run tokens the token share counts as 0 instead of dividing by zero.
  const double tokenTax = tokens < 1 ? 0.0 : static_cast<double>(retry_tokens) / static_cast<double>(tokens);
  // The overhead arrives as a percentage and the token share as a fraction, so it is scaled first:
  // 300 / 1000 + 5 / 100 = 0.35.
  m.MitigationTax = tokenTax + overhead_pct / 100.0;
  return m;
}

CompensationMetrics compensationMetricsForRSR(const livereplay::RoleSuiteResult& rsr) {
  // A suite without a retry aggregate has no known time overhead, so its tax is the token share
  // alone.
  const double overhead = rsr.RetryAggregate ? rsr.RetryAggregate->OverheadPct : 0.0;
  return ComputeCompensationMetrics(rsr.Total, rsr.Passed, rsr.PassedNative, rsr.PassedRecovered, rsr.RetryTokens,
                                    rsr.InputTokens, rsr.OutputTokens, overhead);
}

// Copies the outcomes one for one in their order and adds the capabilities, which the suite does
// not carry, from the manifest with the scenario's name.
std::vector<NetworkScenarioOutcome> networkScenarioOutcomes(const std::vector<livereplay::ScenarioOutcome>& outcomes) {
  const auto manifests = livereplay::LoadManifests();
  std::vector<NetworkScenarioOutcome> out;
  out.reserve(outcomes.size());
  for (const auto& o : outcomes) {
    NetworkScenarioOutcome n{.Name = o.Name,
                             .Class = o.Class,
                             .Runs = o.Runs,
                             .Passed = o.Passed,
                             .PassedNative = o.PassedNative,
                             .PassedRecovered = o.PassedRecovered,
                             .Failed = o.Failed,
                             .Errors = o.Errors,
                             .FailedChecks = o.FailedChecks,
                             .DominantRetryTypes = o.DominantRetryTypes,
                             .WastedTokens = o.WastedTokens,
                             .AvgTurns = o.AvgTurns,
                             .AvgElapsedMs = o.AvgElapsedMs,
                             .HygieneFailures = o.HygieneFailures,
                             .MaxObservedPressureTier = o.MaxObservedPressureTier};
    // A scenario with no manifest is kept with an empty capability list and is not treated as an
    // error.
    if (auto it = manifests.find(o.Name); it != manifests.end()) n.Capabilities = it->second.Capabilities;
    out.push_back(std::move(n));
  }
  return out;
}

// The grouping by tier and the order of the buckets come from AggregateByPressureTier; this only
// copies its rows into the record type that can be written to the file.
std::vector<NetworkPressureBucket> networkPressureBuckets(std::string_view role,
                                                          const std::vector<livereplay::ScenarioOutcome>& outcomes) {
  std::vector<NetworkPressureBucket> out;
  for (const auto& b : livereplay::AggregateByPressureTier(role, outcomes)) {
    out.push_back({.Tier = b.Tier,
                   .Scenarios = b.Scenarios,
                   .Passed = b.Passed,
                   .Total = b.Total,
                   .CapabilityScore = b.CapabilityScore});
  }
  return out;
}

// No report gives no aggregate, which keeps "nothing recorded" apart from an aggregate of zeros.
// The report's model, timestamp and thinking predictor counts are not carried over.
std::optional<NetworkRetryAggregate> networkRetryAggregate(
    const std::optional<livereplay::RetryAggregateReport>& report) {
  if (!report) return std::nullopt;
  NetworkRetryAggregate a{.TotalScenarios = report->TotalScenarios,
                          .ScenariosWithRetries = report->ScenariosWithRetries,
                          .TotalRetries = report->TotalRetries,
                          .TotalRetryMs = report->TotalRetryMs,
                          .TotalSuiteMs = report->TotalSuiteMs,
                          .OverheadPct = report->OverheadPct,
                          .TotalWastedTokens = report->TotalWastedTokens};
  if (!report->ByType.empty()) {
    for (const auto& [type, s] : report->ByType) {
      a.ByType[type] = {.Count = s.Count, .Recovered = s.Recovered, .TotalMs = s.TotalMs, .WastedTokens = s.WastedTokens};
    }
    // Works on the counts just copied, so it must come after the loop. The profile keeps the three
    // most frequent types, while ByType keeps them all.
    a.MitigationProfile = topMitigationProfile(a.ByType, 3);
  }
  return a;
}

namespace {

// The fields a single-role record shares with a role result.
template <class T>
void fillFromSuite(const livereplay::RoleSuiteResult& rsr, T& out) {
  const auto caps = livereplay::AggregateCapabilities(rsr.Role.value, rsr.Outcomes);
  out.Capabilities = caps.Rates;
  out.CapabilityScore = caps.Score;
  const CompensationMetrics m = compensationMetricsForRSR(rsr);
  out.NativeScore = m.NativeScore;
  out.RecoveredScore = m.RecoveredScore;
  out.RetryLift = m.RetryLift;
  out.MitigationTax = m.MitigationTax;
  out.Verdict = LiveReplayVerdict(rsr.Role.value, rsr.Passed, rsr.Total, rsr.PassedNative);
  // The list is set even if the suite had no outcomes, so a single role without runs writes [] and
  // not null.
  out.Scenarios = networkScenarioOutcomes(rsr.Outcomes);
  out.RetryAggregate = networkRetryAggregate(rsr.RetryAggregate);
  out.LiveReplayPassed = rsr.Passed;
  out.LiveReplayNative = rsr.PassedNative;
  out.LiveReplayRecovered = rsr.PassedRecovered;
  out.LiveReplayFailed = rsr.Failed;
  out.LiveReplayTotal = rsr.Total;
  out.WastedTokens = rsr.WastedTokens;
  // Works for both record types, since each has the pipeline fields under the same names.
  applyPipelineLift(rsr.PipelineLift, out);
}

}  // namespace

NetworkRoleResult networkRoleResultFromRSR(const livereplay::RoleSuiteResult& rsr) {
  NetworkRoleResult r{.Role = rsr.Role.value};
  fillFromSuite(rsr, r);
  // Buckets and the hygiene count exist only on role results, so they are set outside the shared
  // template, and a single-role network record does not have them.
  r.PressureBuckets = networkPressureBuckets(rsr.Role.value, rsr.Outcomes);
  r.HygieneFailureCount = rsr.HygieneFailureCount;
  return r;
}

// Fills the common fields first, then takes one of two forms: a single suite is spread over the
// top level, while several role results are kept as parts with their counts summed.
NetworkEvalResult buildNetworkEvalResult(std::string_view model, const std::vector<protocol::EvalRole>& roles,
                                         std::string_view role_source, std::string_view hardware_lane,
                                         const EvalResult& basics, const std::vector<NetworkRoleResult>& role_results,
                                         const livereplay::RoleSuiteResult* first, int64_t repeats,
                                         bool curated_only, const NetworkRunInfo& info) {
  NetworkEvalResult r;
  r.EvalVersion = 2;
  r.EvalSuiteVersion = livereplay::kEvalSuiteVersion;
  r.Model = std::string(model);
  // With several roles only the first is named at the top level; an empty list leaves the role
  // blank.
  if (!roles.empty()) r.Role = roles.front().value;
  r.RoleSource = std::string(role_source);
  r.Timestamp = base::FormatRFC3339(std::chrono::system_clock::now());
  r.BasicsScore = basics.summary.overall_score;
  r.BasicsCategories = basics.categories;
  r.Repeats = repeats;
  r.CuratedOnly = curated_only;
  r.NumCtx = info.num_ctx;
  r.NumCtxSource = info.num_ctx_source;
  r.HardwareLane = std::string(hardware_lane);
  r.DurationMs = info.duration_ms;

  // Both conditions are needed. With several role results the suite in first is ignored, and one
  // role result without a suite goes through the summing path and ends up in RoleResults.
  if (role_results.size() == 1 && first != nullptr) {
    fillFromSuite(*first, r);
    return r;
  }
  r.RoleResults = role_results;
  r.Scenarios = std::nullopt;
  double taxSum = 0;
  for (const auto& rr : role_results) {
    r.LiveReplayPassed += rr.LiveReplayPassed;
    r.LiveReplayNative += rr.LiveReplayNative;
    r.LiveReplayRecovered += rr.LiveReplayRecovered;
    r.LiveReplayFailed += rr.LiveReplayFailed;
    r.LiveReplayTotal += rr.LiveReplayTotal;
    r.WastedTokens += rr.WastedTokens;
    // The tax is averaged over roles without weighting by runs, unlike the scores: 0.1 over 10
    // runs and 0.3 over 20 give 0.2.
    taxSum += rr.MitigationTax;
  }
  // Without runs the scores and the tax stay 0, whatever tax the roles carry. A positive total
  // also means there is at least one role, so dividing by the role count is defined.
  if (r.LiveReplayTotal > 0) {
    const double t = static_cast<double>(r.LiveReplayTotal);
    // Scores come from the pooled counts and not from the roles' own percentages. Native passes of
    // 6 of 10 and 9 of 20 give 15 / 30 = 50, where averaging 60 and 45 would give 52.5.
    r.NativeScore = static_cast<double>(r.LiveReplayNative) * 100.0 / t;
    r.RecoveredScore = static_cast<double>(r.LiveReplayRecovered) * 100.0 / t;
    r.RetryLift = static_cast<double>(r.LiveReplayPassed) * 100.0 / t - r.NativeScore;
    r.MitigationTax = taxSum / static_cast<double>(role_results.size());
  }
  return r;
}

}  // namespace vornami::eval

// The suite's records and the small pieces around it: run verdicts, the
// reliability summary, retry statistics, progress lines and the choice of
// the pipeline lift's subset.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/hash.h"
#include "base/json_record.h"
#include "base/text.h"
#include "livereplay/checks.h"
#include "livereplay/runner.h"
#include "livereplay/suite.h"

namespace vornami::livereplay {

// ---- records ----------------------------------------------------------------

void RetryTypeStats::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("count", Count)
      .Field("recovered", Recovered)
      .Field("total_ms", TotalMs)
      .Field("wasted_tokens", WastedTokens)
      .EndObject();
}

void RetryAggregateReport::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("model", Model);
  w.Field("timestamp", Timestamp);
  w.Field("total_scenarios", TotalScenarios);
  w.Field("scenarios_with_retries", ScenariosWithRetries);
  w.Field("total_retries", TotalRetries);
  w.Field("total_retry_ms", TotalRetryMs);
  w.Field("total_suite_ms", TotalSuiteMs);
  w.Field("overhead_pct", OverheadPct);
  // The per-type entries come out in name order because ByType is a std::map, so the same
  // statistics always encode to the same text.
  w.Key("by_type").BeginObject();
  for (const auto& [type, stats] : ByType) {
    w.Key(type);
    stats.ToJSON(w);
  }
  w.EndObject();
  w.Field("thinking_predictor_hits", ThinkingPredictorHits);
  w.Field("thinking_predictor_total", ThinkingPredictorTotal);
  w.Field("total_wasted_tokens", TotalWastedTokens);
  w.EndObject();
}

std::string RetryAggregateReport::ToJSON() const { return json::Encode(*this); }

void PipelineLiftResult::ToJSON(json::Writer& w) const {
  w.BeginObject();
  json::StrList(w, "subset", Subset);
  w.Field("raw_score", RawScore);
  w.Field("production_score", ProductionScore);
  w.Field("pipeline_lift", PipelineLift);
  w.Field("pipeline_dependent", PipelineDependent);
  // Only these three may vanish from the object; the scores above are written even when they are
  // 0, so a score of zero stays distinct from a missing one.
  json::OmitEmpty(w, "low_confidence", LowConfidence);
  json::OmitEmpty(w, "infra_skipped", InfraSkipped);
  json::OmitEmpty(w, "minimal_infeasible", MinimalInfeasible);
  w.EndObject();
}

void ScenarioOutcome::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("class", Class);
  w.Field("runs", Runs);
  w.Field("passed", Passed);
  w.Field("passed_native", PassedNative);
  w.Field("passed_recovered", PassedRecovered);
  w.Field("failed", Failed);
  w.Field("errors", Errors);
  json::OmitEmpty(w, "failed_checks", FailedChecks);
  json::OmitEmpty(w, "dominant_retry_types", DominantRetryTypes);
  w.Field("wasted_tokens", WastedTokens);
  w.Field("avg_turns", AvgTurns);
  w.Field("avg_elapsed_ms", AvgElapsedMs);
  json::OmitEmpty(w, "hygiene_failures", HygieneFailures);
  json::OmitEmpty(w, "max_observed_pressure_tier", MaxObservedPressureTier);
  w.EndObject();
}

void RoleSuiteResult::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("role", Role.value);
  w.Field("repeats", Repeats);
  w.Field("passed", Passed);
  w.Field("passed_native", PassedNative);
  w.Field("passed_recovered", PassedRecovered);
  w.Field("failed", Failed);
  w.Field("wasted_tokens", WastedTokens);
  json::OmitEmpty(w, "retry_tokens", RetryTokens);
  json::OmitEmpty(w, "input_tokens", InputTokens);
  w.Field("output_tokens", OutputTokens);
  w.Field("total", Total);
  json::List(w, "outcomes", Outcomes);
  // The key is written inside the test, together with its value, so an absent aggregate leaves
  // neither a null nor a key without a value.
  if (RetryAggregate) {
    w.Key("retry_aggregate");
    RetryAggregate->ToJSON(w);
  }
  if (PipelineLift) {
    w.Key("pipeline_lift");
    PipelineLift->ToJSON(w);
  }
  json::OmitEmpty(w, "hygiene_failure_count", HygieneFailureCount);
  w.EndObject();
}

std::string RoleSuiteResult::ToJSON() const { return json::Encode(*this); }

// Callers can invoke the result without testing it first; calling an empty std::function would
// throw std::bad_function_call.
ProgressFunc RunSuiteOpts::progress() const {
  if (Progress) return Progress;
  return [](std::string_view) {};
}

// ---- verdicts ---------------------------------------------------------------

std::string_view passKindText(RunPassKind k) {
  switch (k) {
    case RunPassKind::Native:
      return "native";
    case RunPassKind::Recovered:
      return "recovered";
    // Failed lands here, and so would a value cast from outside the enum.
    default:
      return "failed";
  }
}

double ReliabilitySummary::ThinkingRecoveryErrorRate() const {
  // Without this guard a run with no recovered calls would divide 0 by 0 and yield NaN. With 1
  // error in 4 recovered calls the rate is 0.25.
  if (ThinkingRecoveryCount == 0) return 0;
  return static_cast<double>(ThinkingRecoveryErrors) / static_cast<double>(ThinkingRecoveryCount);
}

// The match is on the exact check name, so renaming either check elsewhere would turn its failure
// into a run failure when it is a required one.
bool isHygieneCheck(std::string_view name) { return name == "NoStalledLoop" || name == "RecoveryBudgetHealthy"; }

namespace {

// Failures of checks below the required severity are passed over too, and an empty list of checks
// counts as success.
bool taskSuccessPassed(const std::vector<CheckResult>& checks) {
  for (const auto& c : checks) {
    if (c.Severity == SeverityRequired && !c.Passed && !isHygieneCheck(c.Name)) return false;
  }
  return true;
}

// Relies on the per-turn RetryCount, not on the number of RetrySummaries, so the verdict does not
// depend on summaries being present.
int64_t totalRetryCount(const RunResult& run) {
  int64_t n = 0;
  for (const auto& p : run.TurnPerfs) n += p.RetryCount;
  return n;
}

}  // namespace

std::tuple<bool, RunPassKind, ReliabilitySummary> ClassifyRun(const RunResult* run,
                                                              const std::vector<CheckResult>& checks) {
  if (run == nullptr) return {false, RunPassKind::Failed, {}};
  // Computed before the verdict so that a failed run also carries its reliability summary.
  ReliabilitySummary sum = ComputeReliabilitySummary(run);
  if (!taskSuccessPassed(checks)) return {false, RunPassKind::Failed, std::move(sum)};
  // Retry counts of 0, 2 and 0 over three turns sum to 2, which makes a passing run Recovered; a
  // single retry anywhere is enough.
  const RunPassKind kind = totalRetryCount(*run) > 0 ? RunPassKind::Recovered : RunPassKind::Native;
  return {true, kind, std::move(sum)};
}

bool gradeTaskSuccess(const RunResult* run, const std::vector<Check>& checks) {
  // Must come before the call below, which dereferences the run to evaluate the checks.
  if (run == nullptr) return false;
  return std::get<0>(ClassifyRun(run, evaluateChecks(*run, checks)));
}

ReliabilitySummary ComputeReliabilitySummary(const RunResult* run) {
  ReliabilitySummary sum;
  if (run == nullptr) return sum;
  // The set drops duplicates and sorts, so FailureTypes lists each type once in name order,
  // however often it occurred. Events without a type are left out.
  std::set<std::string> types;
  for (const auto& t : run->AllTraces) {
    for (const auto& e : t.RetryEvents) {
      if (!e.Type.empty()) types.insert(e.Type);
    }
  }
  sum.FailureTypes.assign(types.begin(), types.end());
  // Turns and traces are paired by index. A turn beyond the last trace keeps an empty source and
  // is counted under none of the three extraction kinds.
  for (size_t i = 0; i < run->Turns.size(); ++i) {
    std::string_view source;
    if (i < run->AllTraces.size()) source = run->AllTraces[i].ToolCallExtractionSource;
    if (source == "native") ++sum.ExtractionNative;
    if (source == "content") ++sum.ExtractionContent;
    if (source == "thinking") {
      ++sum.ExtractionThinking;
      // Extraction counts go by turn, recovery counts by tool call: one thinking turn with three
      // calls, one of them answered with an error, adds 1 to ExtractionThinking, 3 to
      // ThinkingRecoveryCount and 1 to ThinkingRecoveryErrors.
      for (const auto& tc : run->Turns[i].ToolCalls) {
        ++sum.ThinkingRecoveryCount;
        if (isToolError(tc.Output)) ++sum.ThinkingRecoveryErrors;
      }
    }
  }
  return sum;
}

// ---- retry statistics -------------------------------------------------------

std::vector<std::string> topRetryTypes(const std::map<std::string, int64_t>& counts, int n) {
  std::vector<std::pair<std::string, int64_t>> entries(counts.begin(), counts.end());
  // The map is in name order, so a stable sort settles ties by name.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // An n of 0 or less keeps the whole list; testing the sign first also keeps a negative n from
  // becoming a huge size_t. Counts of a=1, b=3, c=3 with n=2 give b, c.
  if (n > 0 && static_cast<size_t>(n) < entries.size()) entries.resize(static_cast<size_t>(n));
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.first));
  return out;
}

// Counts one per retry summary, skipping those without a type, and asks for the full ranking;
// shortening it for display is left to FormatRetryTypesBrief.
std::vector<std::string> DominantRetryTypes(const RunResult& run) {
  std::map<std::string, int64_t> counts;
  for (const auto& p : run.TurnPerfs) {
    for (const auto& s : p.RetrySummaries) {
      if (!s.Type.empty()) ++counts[s.Type];
    }
  }
  return topRetryTypes(counts, 0);
}

std::string FormatRetryTypesBrief(const std::vector<std::string>& types, int n) {
  size_t count = types.size();
  // The cut takes the front of the list, so the caller has to pass the types already ranked for
  // the most frequent ones to survive.
  if (n > 0 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += types[i];
  }
  return out;
}

std::string FormatEvalRunLine(std::string_view name, int run, int runs, bool passed, RunPassKind kind,
                              int64_t elapsedMs, const std::vector<std::string>& retryTypes) {
  std::string label(passKindText(kind));
  // Types are named only for a recovered pass, at most three of them: run 2 of 3 taking 12340 ms
  // with types a, b, c and d ends in "2/3 PASS recovered a,b,c 12.3s".
  if (passed && kind == RunPassKind::Recovered && !retryTypes.empty()) {
    label += " " + FormatRetryTypesBrief(retryTypes, 3);
  }
  return fmt::format("[eval] {} {}/{} {} {} {:.1f}s", name, run, runs, passed ? "PASS" : "FAIL", label,
                     static_cast<double>(elapsedMs) / 1000.0);
}

int64_t WastedTokensFromRun(const RunResult& run) {
  int64_t n = 0;
  for (const auto& p : run.TurnPerfs) {
    for (const auto& s : p.RetrySummaries) {
      // Only generated tokens of retries that did not recover are waste. A recovered retry with
      // 100 input, 20 thinking and 5 text tokens adds nothing here but 125 in RetryTokensFromRun.
      if (!s.Recovered) n += s.ThinkingTokens + s.TextTokens;
    }
  }
  return n;
}

int64_t RetryTokensFromRun(const RunResult& run) {
  int64_t n = 0;
  for (const auto& p : run.TurnPerfs) {
    for (const auto& s : p.RetrySummaries) n += s.InputTokens + s.ThinkingTokens + s.TextTokens;
  }
  return n;
}

RetryAggregateReport BuildRetryAggregateFromRuns(std::string_view model, const std::vector<const RunResult*>& runs) {
  RetryAggregateReport rep;
  rep.Model = std::string(model);
  rep.Timestamp = base::FormatRFC3339(std::chrono::system_clock::now(), true);
  for (const RunResult* run : runs) {
    // Null entries are skipped before any counting, so they affect neither the scenario total nor
    // the suite time.
    if (run == nullptr) continue;
    ++rep.TotalScenarios;
    rep.TotalSuiteMs += run->Elapsed.count();
    bool anyRetry = false;
    for (const auto& p : run->TurnPerfs) {
      rep.TotalRetries += p.RetryCount;
      rep.TotalRetryMs += p.RetryDurationMs;
      if (p.RetryCount > 0) anyRetry = true;
      for (const auto& s : p.RetrySummaries) {
        // The first summary of a type creates its entry with all counters at zero. The type is not
        // filtered, so summaries with an empty one are gathered under the empty key.
        auto& e = rep.ByType[s.Type];
        ++e.Count;
        e.TotalMs += s.DurationMs;
        if (s.Recovered) {
          ++e.Recovered;
        } else {
          e.WastedTokens += s.ThinkingTokens + s.TextTokens;
        }
        // Only retries that produced thinking tokens enter the predictor total, and those of them
        // that recovered are the hits, so hits never exceed the total.
        if (s.ThinkingTokens > 0) {
          ++rep.ThinkingPredictorTotal;
          if (s.Recovered) ++rep.ThinkingPredictorHits;
        }
      }
    }
    // Counted once per run, however many of its turns had retries.
    if (anyRetry) ++rep.ScenariosWithRetries;
  }
  // With no measured time the overhead stays 0 instead of dividing by zero. 1500 ms of retries in
  // 60000 ms of runs give 2.5 percent.
  if (rep.TotalSuiteMs > 0) {
    rep.OverheadPct = static_cast<double>(rep.TotalRetryMs) * 100.0 / static_cast<double>(rep.TotalSuiteMs);
  }
  // Summed from the per-type figures once all runs are folded in, so the total always agrees with
  // by_type.
  for (const auto& [type, e] : rep.ByType) rep.TotalWastedTokens += e.WastedTokens;
  return rep;
}

bool isContextOverflowError(const std::optional<base::Error>& err) {
  // Recognition rests on this exact wording, case included; an overflow reported in other words is
  // not detected. An absent error gives false.
  return err && err->message().find("exceeds the available context size") != std::string::npos;
}

// ---- pipeline profiles ------------------------------------------------------

const std::vector<std::string>& OnlyMitigationNames() {
  // Built once and kept for the life of the program, so the returned reference stays valid. The
  // order here is also the order in the error text of ValidateOnlyMitigation.
  static const std::vector<std::string> names = {
      "planning",         "context_curator",  "tool_optimizer",      "format_optimizer",         "model_curator",
      "system_reminders", "system_sectioner", "dedupe_tool_results", "early_pressure_estimator", "final_budget_guard"};
  return names;
}

base::Status ValidateOnlyMitigation(std::string_view name) {
  if (name.empty()) return {};
  const auto& names = OnlyMitigationNames();
  if (std::find(names.begin(), names.end(), name) != names.end()) return {};
  return base::Fail(fmt::format("unknown --only-mitigation {}: valid names are {}", base::Quote(name),
                                base::FormatList(names)),
                    base::ErrorCode::kInvalidArgument);
}

int PipelineLiftSubsetSize(std::string_view tier) { return tier == "full" ? 4 : 2; }

std::vector<Scenario> PipelineLiftSubset(std::string_view model, const std::vector<Scenario>& scenarios, int size) {
  // Also protects the modulo below, which would otherwise divide by zero.
  if (scenarios.empty()) return {};
  // The hash prefix is read as a hexadecimal number. It has to fit in 64 bits, since strtoull
  // would clamp anything longer to the maximum and every model would then start at the same place.
  const uint64_t h = std::strtoull(base::Sha256Hex(model, 8).c_str(), nullptr, 16);
  const size_t count = scenarios.size();
  size_t n = size < 1 ? 2 : static_cast<size_t>(size);
  // Capping at the list length keeps the wrap-around from picking a scenario twice. A size below 1
  // has already become 2.
  n = std::min(n, count);
  // The start depends on the list length as well as the model, so adding or removing a scenario
  // can move the subset and make earlier lift figures incomparable.
  const size_t start = static_cast<size_t>(h % count);
  std::vector<size_t> positions;
  positions.reserve(n);
  for (size_t i = 0; i < n; ++i) positions.push_back((start + i) % count);
  // Puts a wrapped run back into list order: with 5 scenarios, start 4 and n 2, the positions 4, 0
  // become 0, 4.
  std::sort(positions.begin(), positions.end());
  std::vector<Scenario> out;
  out.reserve(n);
  for (size_t p : positions) out.push_back(scenarios[p]);
  return out;
}

}  // namespace vornami::livereplay

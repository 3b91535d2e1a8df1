// The network result record and its parts, as the result file and the
// history hold them.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "eval/internal/eval.h"
#include "eval/results.h"

namespace vornami::eval {

namespace json = base::json;
using base::Result;

namespace {

// Every FromJSON in the file hands this to its reader, so decode errors share one wording. The
// object text has one slot and the field text two, which fit the record name given to the reader
// and the key of the field that failed.
constexpr json::RecordErrors kNetworkDecodeErrors{.object = "eval: decode {}",
                                                  .field = "eval: decode {} field \"{}\"",
                                                  .wrap_nested = true};

// An empty map leaves no key at all rather than an empty object. std::map iterates in key order,
// so equal maps give the same text whatever order they were filled in.
void writeScoreMap(json::Writer& w, std::string_view key, const std::map<std::string, double>& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Field(k, v);
  w.EndObject();
}

// Absent is null; an empty list is [].
void writeOutcomes(json::Writer& w, const std::optional<std::vector<NetworkScenarioOutcome>>& list) {
  // The key is written in both cases, because the two states mean different things: a network
  // result for several roles has no list of its own and writes null, while a single role without
  // runs has an empty list and writes [].
  if (!list) {
    w.Key("scenarios").Null();
    return;
  }
  json::List(w, "scenarios", *list);
}

// Decodes item by item and gives up at the first failure, returning that item's error and dropping
// what was already decoded, so a caller gets the whole list or none of it. It is passed as a
// callback for "scenarios" in readLiveReplayScores.
Result<std::vector<NetworkScenarioOutcome>> decodeOutcomes(const json::Raw& raw) {
  auto items = json::ScanArray(raw);
  if (!items) return std::unexpected(items.error());
  std::vector<NetworkScenarioOutcome> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto o = json::FromRaw<NetworkScenarioOutcome>(item);
    if (!o) return std::unexpected(o.error());
    out.push_back(std::move(*o));
  }
  return out;
}

// The fields a role result and a single-role network result share.
template <class T>
void writeLiveReplayScores(json::Writer& w, const T& r) {
  // The verdict is left out when blank. A result over several roles has none at the top level, so
  // there the key shows up only inside the role results.
  json::OmitEmpty(w, "verdict", r.Verdict);
  json::OmitEmpty(w, "capability_score", r.CapabilityScore);
  writeScoreMap(w, "capabilities", r.Capabilities);
  // These four scores are written even at 0, unlike the optional fields around them, so the keys
  // are present in every role result and every network result.
  w.Field("native_score", r.NativeScore)
      .Field("recovered_score", r.RecoveredScore)
      .Field("retry_lift", r.RetryLift)
      .Field("mitigation_tax", r.MitigationTax);
  json::OmitEmpty(w, "raw_score", r.RawScore);
  json::OmitEmpty(w, "pipeline_lift", r.PipelineLift);
  json::OmitEmpty(w, "pipeline_dependent", r.PipelineDependent);
  json::OmitEmpty(w, "pipeline_lift_low_confidence", r.PipelineLiftLowConfidence);
  json::OmitEmpty(w, "pipeline_lift_minimal_infeasible", r.PipelineLiftMinimalInfeasible);
  json::OmitEmpty(w, "pipeline_lift_infra_skipped", r.PipelineLiftInfraSkipped);
}

// The reading side of writeLiveReplayScores, with "scenarios" and "retry_aggregate" added. The
// writers place those two keys themselves because other fields come between them in the network
// record. Reading goes by key, so their position does not matter here. T must have members with
// exactly these names.
template <class T>
void readLiveReplayScores(json::RecordReader& f, T& v) {
  f.Str("verdict", v.Verdict);
  f.Real("capability_score", v.CapabilityScore);
  f.Value("capabilities", v.Capabilities, decodeCategoryScores);
  f.Real("native_score", v.NativeScore);
  f.Real("recovered_score", v.RecoveredScore);
  f.Real("retry_lift", v.RetryLift);
  f.Real("mitigation_tax", v.MitigationTax);
  f.Real("raw_score", v.RawScore);
  f.Real("pipeline_lift", v.PipelineLift);
  f.Bool("pipeline_dependent", v.PipelineDependent);
  f.Bool("pipeline_lift_low_confidence", v.PipelineLiftLowConfidence);
  f.Bool("pipeline_lift_minimal_infeasible", v.PipelineLiftMinimalInfeasible);
  f.Int("pipeline_lift_infra_skipped", v.PipelineLiftInfraSkipped);
  f.Value("scenarios", v.Scenarios, decodeOutcomes);
  // Both writers skip this key when there is no aggregate, so the member is optional and a record
  // without the key is a normal one.
  f.Opt("retry_aggregate", v.RetryAggregate);
}

}  // namespace

// --- scenario outcome ---------------------------------------------------------

void NetworkScenarioOutcome::ToJSON(json::Writer& w) const {
  // The order of these calls is the order of the keys in the text, which the tests compare as a
  // whole string. An outcome with 1 pass that needed a retry writes "passed" and
  // "passed_recovered" but no "passed_native", since that count is 0.
  w.BeginObject().Field("name", Name).Field("class", Class).Field("runs", Runs).Field("passed", Passed);
  json::OmitEmpty(w, "passed_native", PassedNative);
  json::OmitEmpty(w, "passed_recovered", PassedRecovered);
  json::OmitEmpty(w, "failed", Failed);
  // Unlike "failed" just before it, "errors" is written at 0 too.
  w.Field("errors", Errors);
  json::OmitEmpty(w, "failed_checks", FailedChecks);
  json::OmitEmpty(w, "dominant_retry_types", DominantRetryTypes);
  json::OmitEmpty(w, "capabilities", Capabilities);
  json::OmitEmpty(w, "wasted_tokens", WastedTokens);
  w.Field("avg_turns", AvgTurns).Field("avg_elapsed_ms", AvgElapsedMs);
  json::OmitEmpty(w, "hygiene_failures", HygieneFailures);
  json::OmitEmpty(w, "max_observed_pressure_tier", MaxObservedPressureTier);
  w.EndObject();
}

// The text form of the record. The overload that takes a writer adds the record to a document
// already in progress, which is how it can be nested in a larger one.
std::string NetworkScenarioOutcome::ToJSON() const { return json::Encode(*this); }

// Each call names one key and the member it fills. None of them is checked here, so a failure
// comes out only through Done, which has to be the last call; it takes over the record and returns
// it or the error. The other FromJSON methods work the same way.
Result<NetworkScenarioOutcome> NetworkScenarioOutcome::FromJSON(std::string_view text) {
  NetworkScenarioOutcome v;
  json::RecordReader f("NetworkScenarioOutcome", text, kNetworkDecodeErrors);
  f.Str("name", v.Name);
  f.Str("class", v.Class);
  f.Int("runs", v.Runs);
  f.Int("passed", v.Passed);
  f.Int("passed_native", v.PassedNative);
  f.Int("passed_recovered", v.PassedRecovered);
  f.Int("failed", v.Failed);
  f.Int("errors", v.Errors);
  f.StrList("failed_checks", v.FailedChecks);
  f.StrList("dominant_retry_types", v.DominantRetryTypes);
  f.StrList("capabilities", v.Capabilities);
  f.Int("wasted_tokens", v.WastedTokens);
  f.Real("avg_turns", v.AvgTurns);
  f.Int("avg_elapsed_ms", v.AvgElapsedMs);
  f.StrList("hygiene_failures", v.HygieneFailures);
  f.Str("max_observed_pressure_tier", v.MaxObservedPressureTier);
  return f.Done(std::move(v));
}

// --- retry statistics ---------------------------------------------------------

void NetworkRetryTypeStats::ToJSON(json::Writer& w) const {
  // All four numbers are written, zeros included, so each entry under "by_type" has the same
  // shape.
  w.BeginObject()
      .Field("count", Count)
      .Field("recovered", Recovered)
      .Field("total_ms", TotalMs)
      .Field("wasted_tokens", WastedTokens)
      .EndObject();
}

std::string NetworkRetryTypeStats::ToJSON() const { return json::Encode(*this); }

Result<NetworkRetryTypeStats> NetworkRetryTypeStats::FromJSON(std::string_view text) {
  NetworkRetryTypeStats v;
  json::RecordReader f("NetworkRetryTypeStats", text, kNetworkDecodeErrors);
  f.Int("count", v.Count);
  f.Int("recovered", v.Recovered);
  f.Int("total_ms", v.TotalMs);
  f.Int("wasted_tokens", v.WastedTokens);
  return f.Done(std::move(v));
}

// The totals are always present, while the two maps appear only when they hold something. A suite
// aggregate without retry types therefore has neither "by_type" nor "mitigation_profile".
void NetworkRetryAggregate::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("total_scenarios", TotalScenarios)
      .Field("scenarios_with_retries", ScenariosWithRetries)
      .Field("total_retries", TotalRetries)
      .Field("total_retry_ms", TotalRetryMs)
      .Field("total_suite_ms", TotalSuiteMs)
      .Field("overhead_pct", OverheadPct)
      .Field("total_wasted_tokens", TotalWastedTokens);
  if (!ByType.empty()) {
    w.Key("by_type").BeginObject();
    // Key returns the writer, so the stats object becomes the value of the key just written.
    // Writing the key without a value after it would break the document.
    for (const auto& [type, stats] : ByType) stats.ToJSON(w.Key(type));
    w.EndObject();
  }
  if (!MitigationProfile.empty()) {
    w.Key("mitigation_profile").BeginObject();
    // The values are plain counts, so Field can write key and value together, unlike the nested
    // objects under "by_type".
    for (const auto& [type, count] : MitigationProfile) w.Field(type, count);
    w.EndObject();
  }
  w.EndObject();
}

std::string NetworkRetryAggregate::ToJSON() const { return json::Encode(*this); }

Result<NetworkRetryAggregate> NetworkRetryAggregate::FromJSON(std::string_view text) {
  NetworkRetryAggregate v;
  json::RecordReader f("NetworkRetryAggregate", text, kNetworkDecodeErrors);
  f.Int("total_scenarios", v.TotalScenarios);
  f.Int("scenarios_with_retries", v.ScenariosWithRetries);
  f.Int("total_retries", v.TotalRetries);
  f.Int("total_retry_ms", v.TotalRetryMs);
  f.Int("total_suite_ms", v.TotalSuiteMs);
  f.Real("overhead_pct", v.OverheadPct);
  f.Int("total_wasted_tokens", v.TotalWastedTokens);
  f.Map("by_type", v.ByType);
  f.IntMap("mitigation_profile", v.MitigationProfile);
  return f.Done(std::move(v));
}

// Picks the n most frequent retry types and returns their counts. With a=5, b=5, c=3, d=7 and n=3
// the sorted list is d, a, b, c, so c is dropped and the result holds a=5, b=5, d=7.
std::map<std::string, int64_t> topMitigationProfile(
    const std::map<std::string, NetworkRetryTypeStats>& by_type, int n) {
  std::vector<std::pair<std::string, int64_t>> entries;
  entries.reserve(by_type.size());
  // The counts are copied into a vector because a map cannot be reordered by value.
  for (const auto& [type, stats] : by_type) entries.emplace_back(type, stats.Count);
  // The map is in name order already; a stable sort keeps it for ties.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // An n of 0 or below keeps every type. The sign is tested before the cast, since a negative n
  // would turn into a huge size_t.
  if (n > 0 && static_cast<size_t>(n) < entries.size()) entries.resize(static_cast<size_t>(n));
  // Building a map puts the survivors back in name order, so the result says which types were most
  // frequent but not how they ranked.
  return {entries.begin(), entries.end()};
}

// --- pressure buckets ---------------------------------------------------------

void NetworkPressureBucket::ToJSON(json::Writer& w) const {
  // Scenarios counts outcomes while passed and total count runs: one scenario run twice with one
  // pass gives scenarios 1, passed 1, total 2 and a score of 50.
  w.BeginObject()
      .Field("tier", Tier)
      .Field("scenarios", Scenarios)
      .Field("passed", Passed)
      .Field("total", Total)
      .Field("capability_score", CapabilityScore)
      .EndObject();
}

std::string NetworkPressureBucket::ToJSON() const { return json::Encode(*this); }

Result<NetworkPressureBucket> NetworkPressureBucket::FromJSON(std::string_view text) {
  NetworkPressureBucket v;
  json::RecordReader f("NetworkPressureBucket", text, kNetworkDecodeErrors);
  f.Str("tier", v.Tier);
  f.Int("scenarios", v.Scenarios);
  f.Int("passed", v.Passed);
  f.Int("total", v.Total);
  f.Real("capability_score", v.CapabilityScore);
  return f.Done(std::move(v));
}

// --- role result --------------------------------------------------------------

void NetworkRoleResult::ToJSON(json::Writer& w) const {
  // All the run counts are written here even at 0, whereas the network record drops native,
  // recovered and failed when they are 0. The two must not be merged into one helper without
  // changing the text.
  w.BeginObject()
      .Field("role", Role)
      .Field("livereplay_passed", LiveReplayPassed)
      .Field("livereplay_native", LiveReplayNative)
      .Field("livereplay_recovered", LiveReplayRecovered)
      .Field("livereplay_failed", LiveReplayFailed)
      .Field("livereplay_total", LiveReplayTotal);
  json::OmitEmpty(w, "wasted_tokens", WastedTokens);
  writeLiveReplayScores(w, *this);
  writeOutcomes(w, Scenarios);
  // The aggregate writes itself as the value of this key. Without one the key is left out, not set
  // to null as "scenarios" is.
  if (RetryAggregate) RetryAggregate->ToJSON(w.Key("retry_aggregate"));
  json::OmitEmptyList(w, "pressure_buckets", PressureBuckets);
  json::OmitEmpty(w, "hygiene_failure_count", HygieneFailureCount);
  w.EndObject();
}

std::string NetworkRoleResult::ToJSON() const { return json::Encode(*this); }

Result<NetworkRoleResult> NetworkRoleResult::FromJSON(std::string_view text) {
  NetworkRoleResult v;
  json::RecordReader f("NetworkRoleResult", text, kNetworkDecodeErrors);
  f.Str("role", v.Role);
  f.Int("livereplay_passed", v.LiveReplayPassed);
  f.Int("livereplay_native", v.LiveReplayNative);
  f.Int("livereplay_recovered", v.LiveReplayRecovered);
  f.Int("livereplay_failed", v.LiveReplayFailed);
  f.Int("livereplay_total", v.LiveReplayTotal);
  f.Int("wasted_tokens", v.WastedTokens);
  // This also fills the scenarios and the retry aggregate, so neither is read again here.
  readLiveReplayScores(f, v);
  f.List("pressure_buckets", v.PressureBuckets);
  f.Int("hygiene_failure_count", v.HygieneFailureCount);
  return f.Done(std::move(v));
}

// --- network result -----------------------------------------------------------

void NetworkEvalResult::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // buildNetworkEvalResult sets neither the schema version, the manifest hash nor the tier.
  // Whoever saves the record fills them in later, and a blank one leaves no key.
  json::OmitEmpty(w, "schema_version", SchemaVersion);
  w.Field("eval_version", EvalVersion).Field("eval_suite_version", EvalSuiteVersion);
  json::OmitEmpty(w, "manifest_hash", ManifestHash);
  json::OmitEmpty(w, "tier", Tier);
  // The Timestamp member is stored under "evaluated_at", so the writer and FromJSON have to keep
  // using that key together.
  w.Field("model", Model)
      .Field("role", Role)
      .Field("role_source", RoleSource)
      .Field("evaluated_at", Timestamp)
      .Field("basics_score", BasicsScore);
  writeScoreMap(w, "basics_categories", BasicsCategories);
  w.Field("livereplay_passed", LiveReplayPassed);
  json::OmitEmpty(w, "livereplay_native", LiveReplayNative);
  json::OmitEmpty(w, "livereplay_recovered", LiveReplayRecovered);
  json::OmitEmpty(w, "livereplay_failed", LiveReplayFailed);
  w.Field("livereplay_total", LiveReplayTotal);
  json::OmitEmpty(w, "wasted_tokens", WastedTokens);
  writeLiveReplayScores(w, *this);
  w.Field("repeats", Repeats).Field("curated_only", CuratedOnly);
  json::OmitEmpty(w, "num_ctx", NumCtx);
  json::OmitEmpty(w, "num_ctx_source", NumCtxSource);
  json::OmitEmpty(w, "hardware_lane", HardwareLane);
  // The scenarios come after the repeat count, context and hardware fields, which is why
  // writeLiveReplayScores does not write them itself.
  writeOutcomes(w, Scenarios);
  // Filled only when the result was not built from a single suite. A single-role record carries
  // its values at the top level and leaves this key out.
  json::OmitEmptyList(w, "role_results", RoleResults);
  if (RetryAggregate) RetryAggregate->ToJSON(w.Key("retry_aggregate"));
  w.Field("duration_ms", DurationMs);
  json::OmitEmpty(w, "transcript_dir", TranscriptDir);
  json::OmitEmpty(w, "only_mitigation", OnlyMitigation);
  json::OmitEmpty(w, "live_planning", LivePlanning);
  w.EndObject();
}

std::string NetworkEvalResult::ToJSON() const { return json::Encode(*this); }

// Has to read every key that ToJSON writes, under the same name, or the value is lost when a saved
// result is loaded and saved again.
Result<NetworkEvalResult> NetworkEvalResult::FromJSON(std::string_view text) {
  NetworkEvalResult v;
  json::RecordReader f("NetworkEvalResult", text, kNetworkDecodeErrors);
  f.Int("schema_version", v.SchemaVersion);
  f.Int("eval_version", v.EvalVersion);
  f.Int("eval_suite_version", v.EvalSuiteVersion);
  f.Str("manifest_hash", v.ManifestHash);
  f.Str("tier", v.Tier);
  f.Str("model", v.Model);
  f.Str("role", v.Role);
  f.Str("role_source", v.RoleSource);
  f.Str("evaluated_at", v.Timestamp);
  f.Real("basics_score", v.BasicsScore);
  f.Value("basics_categories", v.BasicsCategories, decodeCategoryScores);
  f.Int("livereplay_passed", v.LiveReplayPassed);
  f.Int("livereplay_native", v.LiveReplayNative);
  f.Int("livereplay_recovered", v.LiveReplayRecovered);
  f.Int("livereplay_failed", v.LiveReplayFailed);
  f.Int("livereplay_total", v.LiveReplayTotal);
  f.Int("wasted_tokens", v.WastedTokens);
  // The scores, scenarios and retry aggregate sit at the top level in a single-role record, so
  // they are read by the same helper as for a role result.
  readLiveReplayScores(f, v);
  f.Int("repeats", v.Repeats);
  f.Bool("curated_only", v.CuratedOnly);
  f.Int("num_ctx", v.NumCtx);
  f.Str("num_ctx_source", v.NumCtxSource);
  f.Str("hardware_lane", v.HardwareLane);
  f.List("role_results", v.RoleResults);
  f.Int("duration_ms", v.DurationMs);
  f.Str("transcript_dir", v.TranscriptDir);
  f.Str("only_mitigation", v.OnlyMitigation);
  f.Bool("live_planning", v.LivePlanning);
  return f.Done(std::move(v));
}

}  // namespace vornami::eval

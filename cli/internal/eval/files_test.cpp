/*
 * Checks the saved network result from its JSON text to the decision whether it is out of date.
 * Two builders supply a single-role and a multi-role result; the JSON tests fix their keys, order
 * and round trip, and the file tests save and load them in a temporary home folder. Replacing a
 * result must leave the old bytes untouched, and appending to the history must add a whole line or
 * nothing. The last tests cover staleness, first with a fixed clock and explicit records, then
 * through the saved file and the real clock.
 */
#include <sys/resource.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "eval/results.h"
#include "testutil/temp_dir.h"

namespace vornami::eval {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Top-level keys in document order. It parses with ordered_json because the plain json type sorts
// keys and would hide a wrong order.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

// Treats each pass as native and each remaining run as a failure: 4 runs with 3 passed give 1
// failed and no errors.
NetworkScenarioOutcome outcome(std::string name, int64_t runs, int64_t passed) {
  return {.Name = std::move(name), .Class = "producer", .Runs = runs, .Passed = passed,
          .PassedNative = passed, .Failed = runs - passed, .AvgTurns = 3.5, .AvgElapsedMs = 1200};
}

// A single-role result as the run builds it, with every optional part set.
NetworkEvalResult singleRole() {
  NetworkEvalResult r;
  r.ManifestHash = "abc123";
  r.Tier = "quick";
  r.Model = "qwen3:8b";
  r.Role = "worker";
  r.RoleSource = "hardware";
  r.Timestamp = "2026-12-01T10:00:00Z";
  r.BasicsScore = 0.8125;
  // Listed out of alphabetical order on purpose: the JSON is expected to have multi_turn first.
  r.BasicsCategories = {{"tool_basics", 1}, {"multi_turn", 0.5}};
  r.LiveReplayPassed = 9;
  r.LiveReplayNative = 8;
  r.LiveReplayRecovered = 1;
  r.LiveReplayFailed = 1;
  r.LiveReplayTotal = 10;
  r.WastedTokens = 1500;
  // Worked out by the real function rather than typed in: 9 of 10 passed, 8 of them native, comes
  // out as MARGINAL in the key test below.
  r.Verdict = LiveReplayVerdict("worker", 9, 10, 8);
  r.CapabilityScore = 87.5;
  r.Capabilities = {{"edit", 1}, {"search", 0.75}};
  r.NativeScore = 80;
  r.RecoveredScore = 10;
  r.RetryLift = 10;
  r.MitigationTax = 0.1;
  r.RawScore = 60;
  r.PipelineLift = 27.5;
  r.PipelineDependent = true;
  r.Repeats = 2;
  r.NumCtx = 32768;
  r.NumCtxSource = "profile window";
  r.HardwareLane = "default";
  // This scenario carries the optional lists and the pressure tier while the second one has none,
  // so one result shows both forms.
  auto o = outcome("fix_bug", 4, 3);
  o.FailedChecks = {"tests_pass"};
  o.Capabilities = {"edit"};
  o.MaxObservedPressureTier = "high";
  r.Scenarios = std::vector{o, outcome("search_repo", 6, 6)};
  NetworkRetryAggregate agg{.TotalScenarios = 2, .ScenariosWithRetries = 1, .TotalRetries = 3,
                            .TotalRetryMs = 900, .TotalSuiteMs = 20000, .OverheadPct = 4.5,
                            .TotalWastedTokens = 1500};
  // The numbers are count, recovered, total milliseconds and wasted tokens. The tie between a and
  // b at 5 and the smaller c are there for the profile on the next line, which keeps d, a and b
  // and drops c.
  agg.ByType = {{"b", {5, 1, 100, 10}}, {"a", {5, 2, 200, 0}}, {"c", {3, 0, 50, 0}}, {"d", {7, 7, 10, 0}}};
  // Has to come after ByType is filled, since it is computed from it.
  agg.MitigationProfile = topMitigationProfile(agg.ByType, 3);
  r.RetryAggregate = agg;
  r.DurationMs = 123456;
  r.TranscriptDir = "/home/u/.vornami/eval-transcripts/x";
  return r;
}

// Integer halves: a total of 10 gives 5 passed and 5 failed, and an odd total puts the extra run
// among the failures, so passed and failed still add up. The recovered count is left unset, and
// the key test expects its key in the role results all the same.
NetworkRoleResult roleResult(std::string role, int64_t total, double tax) {
  NetworkRoleResult r;
  r.Role = std::move(role);
  r.LiveReplayPassed = total / 2;
  r.LiveReplayNative = total / 2;
  r.LiveReplayFailed = total - total / 2;
  r.LiveReplayTotal = total;
  r.Verdict = LiveReplayVerdict(r.Role, r.LiveReplayPassed, total, r.LiveReplayNative);
  r.NativeScore = 50;
  r.MitigationTax = tax;
  r.Scenarios = std::vector{outcome("s", total, total / 2)};
  r.PressureBuckets = {{"ordinary", 1, total / 2, total, 50}};
  r.HygieneFailureCount = 1;
  return r;
}

// The top-level numbers are consistent with the two roles: 5 + 10 passed of 10 + 20, and a tax of
// 0.2, the plain mean of 0.1 and 0.3. Verdict and scenarios stay unset at this level because they
// belong to the roles.
NetworkEvalResult multiRole() {
  NetworkEvalResult r;
  r.Model = "qwen3:8b";
  r.Role = "worker";
  r.RoleSource = "flag";
  r.Timestamp = "2026-12-01T10:00:00Z";
  r.RoleResults = {roleResult("worker", 10, 0.1), roleResult("planner", 20, 0.3)};
  r.LiveReplayPassed = 15;
  r.LiveReplayNative = 15;
  r.LiveReplayFailed = 15;
  r.LiveReplayTotal = 30;
  r.NativeScore = 50;
  r.MitigationTax = 0.2;
  return r;
}

// Other readers depend on these names and on which ones vanish when empty, so adding, renaming or
// moving a key must be matched here.
TEST(NetworkResult, KeysInOrderWithEmptyOnesLeftOut) {
  // A default result already carries its eval version, suite version and curated flag. "scenarios"
  // is written as null rather than left out, unlike the other optional parts.
  const NetworkEvalResult bare;
  EXPECT_EQ(bare.ToJSON(),
            R"({"eval_version":2,"eval_suite_version":4,"model":"","role":"","role_source":"",)"
            R"("evaluated_at":"","basics_score":0,"livereplay_passed":0,"livereplay_total":0,)"
            R"("native_score":0,"recovered_score":0,"retry_lift":0,"mitigation_tax":0,"repeats":0,)"
            R"("curated_only":true,"scenarios":null,"duration_ms":0})");

  const std::string single = singleRole().ToJSON();
  EXPECT_THAT(keysOf(single),
              ElementsAre("eval_version", "eval_suite_version", "manifest_hash", "tier", "model", "role",
                          "role_source", "evaluated_at", "basics_score", "basics_categories",
                          "livereplay_passed", "livereplay_native", "livereplay_recovered",
                          "livereplay_failed", "livereplay_total", "wasted_tokens", "verdict",
                          "capability_score", "capabilities", "native_score", "recovered_score",
                          "retry_lift", "mitigation_tax", "raw_score", "pipeline_lift",
                          "pipeline_dependent", "repeats", "curated_only", "num_ctx", "num_ctx_source",
                          "hardware_lane", "scenarios", "retry_aggregate", "duration_ms",
                          "transcript_dir"));
  EXPECT_THAT(single, HasSubstr(R"("basics_categories":{"multi_turn":0.5,"tool_basics":1})"));
  EXPECT_THAT(single, HasSubstr(R"("verdict":"MARGINAL")"));
  EXPECT_THAT(single, HasSubstr(
      R"({"name":"fix_bug","class":"producer","runs":4,"passed":3,"passed_native":3,"failed":1,)"
      R"("errors":0,"failed_checks":["tests_pass"],"capabilities":["edit"],"avg_turns":3.5,)"
      R"("avg_elapsed_ms":1200,"max_observed_pressure_tier":"high"})"));
  EXPECT_THAT(single, HasSubstr(
      R"("retry_aggregate":{"total_scenarios":2,"scenarios_with_retries":1,"total_retries":3,)"
      R"("total_retry_ms":900,"total_suite_ms":20000,"overhead_pct":4.5,"total_wasted_tokens":1500,)"
      R"("by_type":{"a":{"count":5,"recovered":2,"total_ms":200,"wasted_tokens":0},)"));
  // The profile is written sorted by name, so the largest count, d with 7, comes last.
  EXPECT_THAT(single, HasSubstr(R"("mitigation_profile":{"a":5,"b":5,"d":7}})"));

  const std::string multi = multiRole().ToJSON();
  EXPECT_THAT(multi, HasSubstr(R"("scenarios":null,"role_results":[{"role":"worker",)"));
  // Searching the text would not do here, since each role result has a verdict of its own; the
  // parsed top level has to be asked.
  EXPECT_FALSE(nlohmann::json::parse(multi).contains("verdict")) << "only in the role results";
  // Plain json sorts keys when dumped, so this can only check that the keys are present, not their
  // order.
  EXPECT_THAT(keysOf(nlohmann::json::parse(multi)["role_results"][1].dump()),
              ::testing::IsSupersetOf({"role", "livereplay_recovered", "scenarios", "pressure_buckets",
                                       "hygiene_failure_count"}));
}

TEST(NetworkResult, RoundTrips) {
  // Compares text with text: a field lost in reading would be missing when the result is written
  // again. The three inputs cover the defaults, the optional parts and the role results.
  for (const NetworkEvalResult& r : {NetworkEvalResult{}, singleRole(), multiRole()}) {
    const std::string text = r.ToJSON();
    auto back = NetworkEvalResult::FromJSON(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->ToJSON(), text);
  }
  // An empty list stays a list; absent stays null.
  NetworkEvalResult r;
  // A run with no scenarios and a result without a scenario list are different facts, so [] must
  // not come back as null.
  r.Scenarios = std::vector<NetworkScenarioOutcome>{};
  auto back = NetworkEvalResult::FromJSON(r.ToJSON());
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->Scenarios.has_value());
  EXPECT_TRUE(back->Scenarios->empty());

  // A wrong type is refused, not read as zero, and the error names the key so that a damaged file
  // can be traced.
  auto bad = NetworkEvalResult::FromJSON(R"({"livereplay_total":"ten"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("livereplay_total"));
}

TEST(TopMitigationProfile, LargestCountsTiesByName) {
  const std::map<std::string, NetworkRetryTypeStats> by_type = {
      {"b", {.Count = 5}}, {"a", {.Count = 5}}, {"c", {.Count = 3}}, {"d", {.Count = 7}}};
  using Profile = std::map<std::string, int64_t>;
  // With a limit of 3, c falls out because its count of 3 is the smallest. The result is a map
  // ordered by name, so it tells which types were kept but not how they ranked.
  EXPECT_EQ(topMitigationProfile(by_type, 3), (Profile{{"d", 7}, {"a", 5}, {"b", 5}}));
  EXPECT_EQ(topMitigationProfile(by_type, 1), (Profile{{"d", 7}}));
  // Zero means no limit, and a limit above the number of types is no error; both keep the four
  // entries.
  EXPECT_EQ(topMitigationProfile(by_type, 0).size(), 4u);
  EXPECT_EQ(topMitigationProfile(by_type, 9).size(), 4u);
  EXPECT_TRUE(topMitigationProfile({}, 3).empty());
}

// ---- files ---------------------------------------------------------------------

TEST(ResultFiles, PathsUnderTheConfigurationFolder) {
  // The paths are derived from the home folder on each call, so the temporary home must be in
  // place before the first one.
  testutil::TempHome home;
  const fs::path root = home.path() / ".vornami";
  EXPECT_EQ(*ResultPath(), root / "eval.json");
  EXPECT_EQ(*MatrixResultPath(), root / "eval-matrix.json");
  EXPECT_EQ(*NetworkResultPath(), root / "eval-network.json");
  EXPECT_EQ(*EvalHistoryPath(), root / "eval-history.jsonl");
  EXPECT_EQ(*TranscriptsRoot(), root / "eval-transcripts");
}

TEST(ResultFiles, SavedIndentedPrivateAndWithEveryKey) {
  testutil::TempHome home;
  // The first save also has to create the folder, whose mode is checked below.
  ASSERT_TRUE(SaveResult(EvalResult{}).has_value());
  ASSERT_TRUE(SaveMatrixResult(MatrixResult{}).has_value());
  ASSERT_TRUE(SaveNetworkResult(singleRole()).has_value());
  EXPECT_EQ(testutil::FileMode(home.path() / ".vornami"), 0700u);

  const std::string basics = testutil::ReadText(*ResultPath());
  // The file is exactly the compact JSON after indenting, with nothing added, so the expected text
  // can be built from the same two calls.
  EXPECT_EQ(basics, base::json::Indent(EvalResult{}.ToJSON()));
  EXPECT_THAT(keysOf(basics), ElementsAre("eval_version", "model", "evaluated_at", "scenarios", "categories",
                                          "summary", "duration_ms"));
  EXPECT_THAT(basics, HasSubstr("\n  \"model\": \"\",\n"));
  EXPECT_THAT(keysOf(testutil::ReadText(*MatrixResultPath())),
              ElementsAre("eval_version", "model", "evaluated_at", "strategies", "best_strategy",
                          "diagnosis", "duration_ms"));
  // Owner-only access, checked for each of the three saved files.
  for (auto path : {*ResultPath(), *MatrixResultPath(), *NetworkResultPath()}) {
    EXPECT_EQ(testutil::FileMode(path), 0600u) << path;
  }

  auto loaded = LoadNetworkResult();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->ToJSON(), singleRole().ToJSON());
  // Only appending to the history sets the schema version. A plain save leaves it at 0, and then
  // the key is not written at all.
  EXPECT_EQ(loaded->SchemaVersion, 0);
  EXPECT_THAT(testutil::ReadText(*NetworkResultPath()), Not(HasSubstr("schema_version")));
}

TEST(ResultFiles, LoadFailures) {
  testutil::TempHome home;
  auto missing = LoadNetworkResult();
  ASSERT_FALSE(missing.has_value());
  // A result that was never saved can be told from a damaged one by this error code.
  EXPECT_TRUE(missing.error().Is(base::ErrorCode::kNotFound)) << missing.error().message();

  // Cut off after the key, as a torn write would leave it; loading must fail, not return a
  // half-filled result.
  testutil::WriteText(*NetworkResultPath(), "{\"model\":");
  EXPECT_FALSE(LoadNetworkResult().has_value());
}

TEST(ResultFiles, AReplacementNeverWritesOverTheOldBytes) {
  testutil::TempHome home;
  NetworkEvalResult old = singleRole();
  old.Model = "old:1b";
  ASSERT_TRUE(SaveNetworkResult(old).has_value());
  const fs::path path = *NetworkResultPath();
  const std::string old_text = testutil::ReadText(path);

  // A writer that crashed between writing its temporary file and renaming
  // it left only the temporary file: the result still reads as before.
  const fs::path crashed = path.parent_path() / ".eval-network.json.tmp0123456789abcdef";
  testutil::WriteText(crashed, "{\"model\":\"half");
  // Makes sure the made-up name really counts as a leftover temporary file. Otherwise the last
  // check of this test would expect the save to remove an unrelated file.
  ASSERT_TRUE(base::IsAtomicWriteTemp(crashed.filename().string()));
  auto still = LoadNetworkResult();
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->Model, "old:1b");

  // The old file's bytes are never written over: a second name for them
  // keeps them through the next save, which also clears the leftover.
  const fs::path other_name = home.path() / "old-result.json";
  // Both names now share the same bytes. Writing in place would change them under both, while a
  // rename over the path leaves this name with the old text.
  fs::create_hard_link(path, other_name);
  ASSERT_TRUE(SaveNetworkResult(singleRole()).has_value());
  EXPECT_EQ(testutil::ReadText(other_name), old_text);
  EXPECT_EQ(LoadNetworkResult()->Model, "qwen3:8b");
  EXPECT_FALSE(fs::exists(crashed));
}

TEST(History, AppendsOneCompactLineEach) {
  testutil::TempHome home;
  NetworkEvalResult r = singleRole();
  // Saved before the append on purpose: AppendEvalHistory takes the result by reference and sets
  // its schema version to 1, so a later save of the same object would carry the key into the
  // result file.
  ASSERT_TRUE(SaveNetworkResult(r).has_value());
  ASSERT_TRUE(AppendEvalHistory(r).has_value());
  EXPECT_EQ(r.SchemaVersion, 1);
  EXPECT_EQ(testutil::FileMode(*EvalHistoryPath()), 0600u);
  NetworkEvalResult second = multiRole();
  ASSERT_TRUE(AppendEvalHistory(second).has_value());

  const std::string text = testutil::ReadText(*EvalHistoryPath());
  // Each record is compact JSON on one line ending in a line feed. The two objects can be written
  // again for comparison because the append has already set their schema version.
  EXPECT_EQ(text, r.ToJSON() + "\n" + second.ToJSON() + "\n");
  EXPECT_TRUE(text.starts_with(R"({"schema_version":1,"eval_version":2,)"));
  // The result file saved before the append has no schema version.
  EXPECT_THAT(testutil::ReadText(*NetworkResultPath()), Not(HasSubstr("schema_version")));
}

TEST(History, ALineIsWholeOrNotThere) {
  testutil::TempHome home;
  // A crashed writer's torn line does not swallow the next one.
  testutil::WriteText(*EvalHistoryPath(), "{\"schema_version\":1,\"mod");
  // The torn text has no final line feed, so the append must add one first. The fragment stays as
  // a broken line of its own and the new record remains readable.
  NetworkEvalResult r = singleRole();
  ASSERT_TRUE(AppendEvalHistory(r).has_value());
  EXPECT_EQ(testutil::ReadText(*EvalHistoryPath()),
            "{\"schema_version\":1,\"mod\n" + r.ToJSON() + "\n");

  // A write cut short (the file-size limit here) leaves the file as it was.
  const std::string before = testutil::ReadText(*EvalHistoryPath());
  // Passing the file-size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an error the code can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tight = saved;
  // Room for 16 more bytes, fewer than the record needs: part of the line reaches the file and the
  // rest fails, so the file must be cut back to its old length. Only the soft limit is lowered, so
  // it can be raised again without privileges.
  tight.rlim_cur = before.size() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto st = AppendEvalHistory(r);
  // The limit holds for the whole process, so it is put back before any result is checked or other
  // files are written.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(testutil::ReadText(*EvalHistoryPath()), before);
}

// ---- staleness -----------------------------------------------------------------

TEST(EvalStaleness, ReasonsInOrder) {
  // A fixed clock makes the limits exact to the second, which the system clock could not.
  const auto now = *base::ParseRFC3339("2026-12-16T12:00:00Z");
  const auto at = [&](std::chrono::seconds ago) { return base::FormatRFC3339(now - ago); };
  constexpr auto kDay = std::chrono::seconds(86400);
  auto record = [](std::string model, int64_t suite, std::string evaluated_at) {
    NetworkEvalResult r;
    r.Model = std::move(model);
    r.EvalSuiteVersion = suite;
    r.Timestamp = std::move(evaluated_at);
    return r;
  };
  struct Case {
    std::string name;
    // An empty value becomes the null pointer that stands for no saved result.
    std::optional<NetworkEvalResult> record;
    std::string model;
    int64_t suite;
    std::chrono::hours max_age;
    std::string reason;  // empty: fresh
  };
  // Reasons are tried in the order record, model, suite, age: Qwen3:8b with an old suite and 90
  // days reports only the model, which also shows that names are compared by case. The limit is
  // 720 hours, or 30 days: exactly 30 days is fresh, one second more is stale. Days are cut, not
  // rounded, so 45.9 reads as 45. A suite or maximum age of 0 switches that check off, and a
  // missing or unreadable time skips the age check.
  const Case cases[] = {
      {"no record", std::nullopt, "qwen3:8b", 4, 720h,
       "no eval on record for qwen3:8b — run `vornami eval --tier quick`"},
      {"other tag", record("qwen3:8b", 4, at(1s)), "qwen3:14b", 4, 720h,
       "last eval was for qwen3:8b, now serving qwen3:14b — run `vornami eval --tier quick`"},
      {"other model over old suite", record("Qwen3:8b", 3, at(90 * kDay)), "qwen3:8b", 4, 720h,
       "last eval was for Qwen3:8b, now serving qwen3:8b — run `vornami eval --tier quick`"},
      {"old suite", record("qwen3:8b", 3, at(1s)), "qwen3:8b", 4, 720h,
       "eval suite changed (evaluated v3, current v4) — re-run `vornami eval --tier quick`"},
      {"suite not checked", record("qwen3:8b", 3, at(1s)), "qwen3:8b", 0, 720h, ""},
      {"a second too old", record("qwen3:8b", 4, at(30 * kDay + 1s)), "qwen3:8b", 4, 720h,
       "eval is 30 days old — re-run `vornami eval --tier quick`"},
      {"exactly the limit", record("qwen3:8b", 4, at(30 * kDay)), "qwen3:8b", 4, 720h, ""},
      {"45.9 days", record("qwen3:8b", 4, at(std::chrono::seconds(int64_t(45.9 * 86400)))), "qwen3:8b", 4,
       720h, "eval is 45 days old — re-run `vornami eval --tier quick`"},
      {"age not checked", record("qwen3:8b", 4, at(400 * kDay)), "qwen3:8b", 4, 0h, ""},
      {"no time", record("qwen3:8b", 4, ""), "qwen3:8b", 4, 720h, ""},
      {"unparsable time", record("qwen3:8b", 4, "last tuesday"), "qwen3:8b", 4, 720h, ""},
      {"fresh", record("qwen3:8b", 4, at(kDay)), "qwen3:8b", 4, 720h, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer refers into the table, which outlives the call.
    const Staleness s = EvalStaleness(c.record ? &*c.record : nullptr, c.model, c.suite, now, c.max_age);
    EXPECT_EQ(s.stale, !c.reason.empty());
    EXPECT_EQ(s.reason, c.reason);
  }
}

// Follows the path used in practice: load the saved file, then judge it by the system clock with a
// limit of 720 hours. Timestamps are therefore set relative to the present.
TEST(CheckModelEvalStale, ReadsTheSavedResult) {
  testutil::TempHome home;
  EXPECT_EQ(CheckModelEvalStale("qwen3:8b", 4).reason,
            "no eval on record for qwen3:8b — run `vornami eval --tier quick`");

  NetworkEvalResult r = singleRole();
  r.Timestamp = base::FormatRFC3339(std::chrono::system_clock::now() - 24h);
  ASSERT_TRUE(SaveNetworkResult(r).has_value());
  const Staleness fresh = CheckModelEvalStale("qwen3:8b", 4);
  EXPECT_FALSE(fresh.stale) << fresh.reason;
  // The same record turns stale as soon as the caller's suite version moves on, whatever its age.
  EXPECT_TRUE(CheckModelEvalStale("qwen3:8b", 5).stale);

  // A full day past the 30-day limit, so the time the test itself takes cannot change the outcome
  // or the number of days shown.
  r.Timestamp = base::FormatRFC3339(std::chrono::system_clock::now() - 24h * 31);
  ASSERT_TRUE(SaveNetworkResult(r).has_value());
  EXPECT_EQ(CheckModelEvalStale("qwen3:8b", 4).reason,
            "eval is 31 days old — re-run `vornami eval --tier quick`");

  // An unreadable file counts as no record: the caller gets the advice to run an eval, not a parse
  // error.
  testutil::WriteText(*NetworkResultPath(), "garbage");
  EXPECT_EQ(CheckModelEvalStale("qwen3:8b", 4).reason,
            "no eval on record for qwen3:8b — run `vornami eval --tier quick`");
}

}  // namespace
}  // namespace vornami::eval

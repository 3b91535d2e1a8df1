// Network results built from hand-made role suite results, for one role and
// for several, and read back through the result file.
#include <gtest/gtest.h>

#include "eval/results.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::eval {
namespace {

// Recovered and failed are derived, so the parts add up as long as native <= passed <= runs.
// Errors and the other fields keep their defaults.
livereplay::ScenarioOutcome suiteOutcome(std::string name, int64_t runs, int64_t passed, int64_t native) {
  return {.Name = std::move(name),
          .Class = "analysis",
          .Runs = runs,
          .Passed = passed,
          .PassedNative = native,
          .PassedRecovered = passed - native,
          .Failed = runs - passed};
}

// A worker suite: 4 runs, 3 passed (2 natively), with retries.
livereplay::RoleSuiteResult workerSuite() {
  // The totals match the two outcomes set below: 2 + 2 runs, 2 + 1 passes and 2 + 0 native. Retry
  // tokens of 300 against 900 + 100 give a token share of 0.3.
  livereplay::RoleSuiteResult r{.Role = {"worker"},
                                .Repeats = 2,
                                .Passed = 3,
                                .PassedNative = 2,
                                .PassedRecovered = 1,
                                .Failed = 1,
                                .WastedTokens = 40,
                                .RetryTokens = 300,
                                .InputTokens = 900,
                                .OutputTokens = 100,
                                .Total = 4,
                                .HygieneFailureCount = 1};
  // One of its two runs passed, and only after a retry. With its lists and averages filled in,
  // nearly every optional key shows up in its JSON.
  auto hot = suiteOutcome("heavy_mcp_tool_use", 2, 1, 0);
  hot.FailedChecks = {"RequireToolNames-x"};
  hot.DominantRetryTypes = {"malformed"};
  hot.WastedTokens = 40;
  hot.AvgTurns = 2.5;
  hot.AvgElapsedMs = 1200;
  hot.HygieneFailures = {"NoStalledLoop"};
  hot.MaxObservedPressureTier = "high";
  // The order matters, as the tests look at outcomes and pressure buckets by index.
  r.Outcomes = {suiteOutcome("bug_diagnosis", 2, 2, 2), hot};
  // The figures agree with each other: 500 ms of retries in 10000 ms is 5 percent, and the 20
  // retries are the sum of the counts by type, 5 + 5 + 3 + 7.
  livereplay::RetryAggregateReport agg{.Model = "m", .Timestamp = "t", .TotalScenarios = 4,
                                       .ScenariosWithRetries = 1, .TotalRetries = 20, .TotalRetryMs = 500,
                                       .TotalSuiteMs = 10000, .OverheadPct = 5, .ThinkingPredictorHits = 1,
                                       .ThinkingPredictorTotal = 2, .TotalWastedTokens = 40};
  // Four types with a tie between a and b, so a profile limited to three has to drop c, the least
  // frequent.
  agg.ByType = {{"b", {.Count = 5}}, {"a", {.Count = 5, .Recovered = 2}}, {"c", {.Count = 3}},
                {"d", {.Count = 7, .TotalMs = 500, .WastedTokens = 40}}};
  r.RetryAggregate = agg;
  r.PipelineLift = livereplay::PipelineLiftResult{.Subset = {"bug_diagnosis", "heavy_mcp_tool_use"},
                                                  .RawScore = 40,
                                                  .ProductionScore = 90,
                                                  .PipelineLift = 50,
                                                  .LowConfidence = true,
                                                  .InfraSkipped = 1};
  return r;
}

EvalResult basics() {
  EvalResult b;
  b.summary.overall_score = 0.75;
  b.categories = {{"tool_accuracy", 0.5}};
  return b;
}

TEST(CompensationMetrics, FromCounts) {
  // Native 2 / 4 is 50 and recovered 1 / 4 is 25. All passes are 75, which leaves a lift of 25
  // over native.
  const auto m = ComputeCompensationMetrics(4, 3, 2, 1, 300, 900, 100, 5);
  EXPECT_DOUBLE_EQ(m.NativeScore, 50);
  EXPECT_DOUBLE_EQ(m.RecoveredScore, 25);
  EXPECT_DOUBLE_EQ(m.RetryLift, 25);
  EXPECT_DOUBLE_EQ(m.MitigationTax, 0.3 + 0.05);
  // Tokens and overhead are given on purpose: with no runs they must not produce a tax.
  const auto none = ComputeCompensationMetrics(0, 0, 0, 0, 300, 900, 100, 5);
  EXPECT_DOUBLE_EQ(none.NativeScore + none.RecoveredScore + none.RetryLift + none.MitigationTax, 0);
  // No run tokens: only the time share is taxed.
  EXPECT_DOUBLE_EQ(ComputeCompensationMetrics(2, 2, 2, 0, 50, 0, 0, 10).MitigationTax, 0.1);
  // No retry aggregate: no time share.
  auto suite = workerSuite();
  suite.RetryAggregate.reset();
  // Without the aggregate the 0.05 for time is gone and only 300 / 1000 remains.
  EXPECT_DOUBLE_EQ(compensationMetricsForRSR(suite).MitigationTax, 0.3);
}

TEST(NetworkRoleResult, FromASuiteResult) {
  const NetworkRoleResult r = networkRoleResultFromRSR(workerSuite());
  EXPECT_EQ(r.Role, "worker");
  EXPECT_EQ(r.LiveReplayPassed, 3);
  EXPECT_EQ(r.LiveReplayNative, 2);
  EXPECT_EQ(r.LiveReplayRecovered, 1);
  EXPECT_EQ(r.LiveReplayFailed, 1);
  EXPECT_EQ(r.LiveReplayTotal, 4);
  EXPECT_EQ(r.WastedTokens, 40);
  EXPECT_EQ(r.HygieneFailureCount, 1);
  // Compares with the verdict function itself, so it checks that the counts are passed in the
  // right places and not where the thresholds lie.
  EXPECT_EQ(r.Verdict, LiveReplayVerdict("worker", 3, 4, 2));
  // bug_diagnosis: exploration and restraint 2/2; heavy_mcp_tool_use:
  // tool_selection 1/2.
  EXPECT_EQ(r.Capabilities, (std::map<std::string, double>{{"exploration", 1}, {"restraint", 1}, {"tool_selection", 0.5}}));
  // A mean weighted by capability and divided by the weights that are present, 0.15 + 0.10 + 0.20
  // = 0.45. With tool_selection at half the score is 100 * 0.35 / 0.45, about 77.8.
  EXPECT_NEAR(r.CapabilityScore, 100 * (0.15 + 0.10 + 0.20 * 0.5) / 0.45, 1e-9);
  EXPECT_DOUBLE_EQ(r.NativeScore, 50);
  // The token share of 0.3 plus 5 percent of time overhead.
  EXPECT_DOUBLE_EQ(r.MitigationTax, 0.35);
  EXPECT_DOUBLE_EQ(r.RawScore, 40);
  EXPECT_DOUBLE_EQ(r.PipelineLift, 50);
  EXPECT_FALSE(r.PipelineDependent);
  EXPECT_TRUE(r.PipelineLiftLowConfidence);
  EXPECT_EQ(r.PipelineLiftInfraSkipped, 1);

  ASSERT_TRUE(r.Scenarios);
  ASSERT_EQ(r.Scenarios->size(), 2u);
  EXPECT_EQ((*r.Scenarios)[0].Capabilities, (std::vector<std::string>{"exploration", "restraint"}));
  // "passed_native" is missing because it is 0, while "errors" is there at 0. The string pins both
  // the key order and which fields may be left out.
  EXPECT_EQ((*r.Scenarios)[1].ToJSON(),
            R"({"name":"heavy_mcp_tool_use","class":"analysis","runs":2,"passed":1,"passed_recovered":1,)"
            R"("failed":1,"errors":0,"failed_checks":["RequireToolNames-x"],"dominant_retry_types":["malformed"],)"
            R"("capabilities":["tool_selection"],"wasted_tokens":40,"avg_turns":2.5,"avg_elapsed_ms":1200,)"
            R"("hygiene_failures":["NoStalledLoop"],"max_observed_pressure_tier":"high"})");

  ASSERT_EQ(r.PressureBuckets.size(), 2u);
  // bug_diagnosis has no observed tier set and is counted as "ordinary". Its bucket has one
  // scenario but two runs, so the score is 2 / 2.
  EXPECT_EQ(r.PressureBuckets[0].ToJSON(), R"({"tier":"ordinary","scenarios":1,"passed":2,"total":2,"capability_score":100})");
  EXPECT_EQ(r.PressureBuckets[1].ToJSON(), R"({"tier":"high","scenarios":1,"passed":1,"total":2,"capability_score":50})");

  ASSERT_TRUE(r.RetryAggregate);
  // The profile has the top three counts, listed by name and not by rank, while "by_type" still
  // includes c. The report's model, timestamp and predictor counts must not appear.
  EXPECT_EQ(r.RetryAggregate->ToJSON(),
            R"({"total_scenarios":4,"scenarios_with_retries":1,"total_retries":20,"total_retry_ms":500,)"
            R"("total_suite_ms":10000,"overhead_pct":5,"total_wasted_tokens":40,"by_type":{)"
            R"("a":{"count":5,"recovered":2,"total_ms":0,"wasted_tokens":0},)"
            R"("b":{"count":5,"recovered":0,"total_ms":0,"wasted_tokens":0},)"
            R"("c":{"count":3,"recovered":0,"total_ms":0,"wasted_tokens":0},)"
            R"("d":{"count":7,"recovered":0,"total_ms":500,"wasted_tokens":40}},)"
            R"("mitigation_profile":{"a":5,"b":5,"d":7}})");
}

TEST(NetworkRoleResult, AbsentPartsStayAbsent) {
  // A suite with a role and nothing else: no outcomes, no retry report and no pipeline lift.
  livereplay::RoleSuiteResult empty{.Role = {"helper"}, .Repeats = 1};
  const NetworkRoleResult r = networkRoleResultFromRSR(empty);
  EXPECT_FALSE(r.RetryAggregate);
  EXPECT_TRUE(r.PressureBuckets.empty());
  EXPECT_DOUBLE_EQ(r.RawScore, 0);
  EXPECT_EQ(r.Verdict, "informational");
  EXPECT_FALSE(networkRetryAggregate(std::nullopt));
  // An aggregate without types has no per-type map and no profile.
  const auto agg = networkRetryAggregate(livereplay::RetryAggregateReport{.TotalScenarios = 3});
  ASSERT_TRUE(agg);
  EXPECT_TRUE(agg->ByType.empty());
  EXPECT_TRUE(agg->MitigationProfile.empty());
  // A name without a manifest still yields an outcome, only with no capabilities.
  EXPECT_EQ(networkScenarioOutcomes({suiteOutcome("no_such_scenario", 1, 1, 1)})[0].Capabilities.size(), 0u);
}

TEST(BuildNetworkEvalResult, SingleRoleRoundTripsThroughTheFile) {
  // Saving and loading happen under this temporary home, so it has to stay alive until the end of
  // the test.
  testutil::TempHome home;
  const auto suite = workerSuite();
  const std::vector<NetworkRoleResult> roles = {networkRoleResultFromRSR(suite)};
  // One role result together with its suite selects the single-role form, where the suite's values
  // are spread over the record itself.
  NetworkEvalResult r = buildNetworkEvalResult("qwen3:8b", {{"worker"}}, "flag", "default", basics(), roles, &suite, 2,
                                               true, {.num_ctx = 8192, .num_ctx_source = "profile", .duration_ms = 5000});
  EXPECT_EQ(r.EvalVersion, 2);
  EXPECT_EQ(r.EvalSuiteVersion, 4);
  EXPECT_EQ(r.Role, "worker");
  EXPECT_EQ(r.RoleSource, "flag");
  // The time must end in Z and have no fraction, so it is stored in UTC to the whole second.
  EXPECT_TRUE(r.Timestamp.ends_with("Z")) << r.Timestamp;
  EXPECT_EQ(r.Timestamp.find('.'), std::string::npos);
  EXPECT_DOUBLE_EQ(r.BasicsScore, 0.75);
  EXPECT_EQ(r.LiveReplayTotal, 4);
  // The role result and the network record are filled by the same template from the same suite, so
  // their scores and verdicts have to agree.
  EXPECT_EQ(r.Verdict, roles[0].Verdict);
  EXPECT_DOUBLE_EQ(r.CapabilityScore, roles[0].CapabilityScore);
  EXPECT_DOUBLE_EQ(r.PipelineLift, 50);
  EXPECT_TRUE(r.PipelineLiftLowConfidence);
  ASSERT_TRUE(r.Scenarios);
  EXPECT_EQ(r.Scenarios->size(), 2u);
  EXPECT_TRUE(r.RoleResults.empty());  // no pressure buckets or hygiene count either
  EXPECT_EQ(r.ToJSON().find("pressure_buckets"), std::string::npos);
  EXPECT_EQ(r.ToJSON().find("hygiene_failure_count"), std::string::npos);
  EXPECT_EQ(r.NumCtx, 8192);
  EXPECT_EQ(r.DurationMs, 5000);

  // The builder leaves the tier and the manifest hash blank, so they are set here and take part in
  // the round trip.
  r.Tier = "standard";
  r.ManifestHash = livereplay::ManifestHash();
  ASSERT_THAT(SaveNetworkResult(r), testutil::IsOk());
  auto back = LoadNetworkResult();
  ASSERT_THAT(back, testutil::IsOk());
  // Comparing the whole text catches any key that is written here but not read back, without
  // listing every field.
  EXPECT_EQ(back->ToJSON(), r.ToJSON());
}

TEST(BuildNetworkEvalResult, SingleRoleWithoutRuns) {
  livereplay::RoleSuiteResult empty{.Role = {"planner"}, .Repeats = 1};
  // There are no runs, but one role result and its suite are given, so this still takes the
  // single-role form.
  const auto r = buildNetworkEvalResult("m", {{"planner"}}, "auto", "", basics(), {networkRoleResultFromRSR(empty)},
                                        &empty, 1, true, {});
  EXPECT_EQ(r.Verdict, "informational");
  EXPECT_DOUBLE_EQ(r.NativeScore + r.RecoveredScore + r.RetryLift + r.MitigationTax, 0);
  // The list is present but empty, which differs from the missing list of a result over several
  // roles.
  ASSERT_TRUE(r.Scenarios);
  EXPECT_TRUE(r.Scenarios->empty());
}

TEST(BuildNetworkEvalResult, SeveralRolesAreSummed) {
  testutil::TempHome home;
  // The two roles differ in run count, 10 and 20, and in tax, so pooled scores and a plain average
  // give different numbers from other ways of combining them.
  NetworkRoleResult a{.Role = "planner", .LiveReplayPassed = 8, .LiveReplayNative = 6, .LiveReplayRecovered = 2,
                      .LiveReplayFailed = 2, .LiveReplayTotal = 10, .WastedTokens = 5, .Verdict = "MARGINAL",
                      .MitigationTax = 0.1};
  NetworkRoleResult b{.Role = "worker", .LiveReplayPassed = 15, .LiveReplayNative = 9, .LiveReplayRecovered = 6,
                      .LiveReplayFailed = 5, .LiveReplayTotal = 20, .WastedTokens = 7, .Verdict = "BELOW",
                      .MitigationTax = 0.3};
  const auto suite = workerSuite();
  // The worker suite is passed along although there are two role results, to show that none of its
  // values reach the summed record.
  NetworkEvalResult r = buildNetworkEvalResult("m", {{"planner"}, {"worker"}}, "auto", "apple", basics(), {a, b},
                                               &suite, 1, true, {});
  EXPECT_EQ(r.Role, "planner");
  EXPECT_EQ(r.LiveReplayPassed, 23);
  EXPECT_EQ(r.LiveReplayNative, 15);
  EXPECT_EQ(r.LiveReplayRecovered, 8);
  EXPECT_EQ(r.LiveReplayFailed, 7);
  EXPECT_EQ(r.LiveReplayTotal, 30);
  EXPECT_EQ(r.WastedTokens, 12);
  EXPECT_DOUBLE_EQ(r.NativeScore, 50);
  // The recovered score is 8 / 30, about 26.7, and the lift is 23 / 30 less the native 50, also
  // about 26.7, because 15 + 8 = 23.
  EXPECT_NEAR(r.RecoveredScore, 8 * 100.0 / 30, 1e-12);
  EXPECT_NEAR(r.RetryLift, 23 * 100.0 / 30 - 50, 1e-12);
  // The plain mean of 0.1 and 0.3. Weighted by runs it would be 7 / 30, about 0.23.
  EXPECT_NEAR(r.MitigationTax, 0.2, 1e-12);
  EXPECT_EQ(r.Verdict, "");
  EXPECT_DOUBLE_EQ(r.CapabilityScore, 0);
  EXPECT_TRUE(r.Capabilities.empty());
  EXPECT_FALSE(r.RetryAggregate);
  EXPECT_DOUBLE_EQ(r.PipelineLift, 0);  // the first suite's lift is not the record's
  EXPECT_FALSE(r.Scenarios);
  const std::string text = r.ToJSON();
  EXPECT_NE(text.find(R"("scenarios":null)"), std::string::npos);
  // The top-level verdict would be written before the role results, so the first "verdict" key
  // being the planner's shows that there is none at the top.
  EXPECT_EQ(text.find(R"("verdict")"), text.find(R"("verdict":"MARGINAL")"));  // only inside the role results
  ASSERT_EQ(r.RoleResults.size(), 2u);

  ASSERT_THAT(SaveNetworkResult(r), testutil::IsOk());
  auto back = LoadNetworkResult();
  ASSERT_THAT(back, testutil::IsOk());
  // The null scenario list must come back as missing and not as an empty list, or the second text
  // would have [] in its place.
  EXPECT_EQ(back->ToJSON(), text);

  // No runs in any role: the scores stay 0.
  NetworkRoleResult none{.Role = "helper", .MitigationTax = 0.5};
  const auto zero = buildNetworkEvalResult("m", {{"helper"}, {"worker"}}, "auto", "", basics(), {none, none}, nullptr,
                                           1, true, {});
  // Each role carries a tax of 0.5, yet the average is not taken because the summed run total is
  // 0.
  EXPECT_DOUBLE_EQ(zero.MitigationTax, 0);
  EXPECT_DOUBLE_EQ(zero.NativeScore, 0);
}

}  // namespace
}  // namespace vornami::eval

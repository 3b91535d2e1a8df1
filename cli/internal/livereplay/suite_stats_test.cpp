// Run verdicts, retry statistics, progress lines and the lift's subset.
#include <gtest/gtest.h>

#include "base/hash.h"
#include "livereplay/internal/check_testing.h"
#include "livereplay/suite.h"

namespace vornami::livereplay {
namespace {

using checktest::run;
using checktest::turn;

// Feeds hand-built runs and check verdicts to the suite's own calculations and compares the
// figures, texts and JSON that come back, with no model server involved. The small builders below
// let a test spell out just the values it is about. Retry figures are read from a run's TurnPerfs,
// while the reliability summary pairs turns with AllTraces by position, so a test has to fill the
// list that the function under test reads.
CheckResult verdictOf(std::string name, bool passed, std::string_view severity = SeverityRequired) {
  return {.Name = std::move(name), .Passed = passed, .Severity = std::string(severity)};
}

// The arguments run in a different order from the fields: token counts first, the duration last.
// retry("malformed", true, 4, 0, 0, 50) is a recovered retry with 4 thinking tokens that took 50
// ms.
RetrySummary retry(std::string type, bool recovered, int64_t thinking = 0, int64_t text = 0, int64_t input = 0,
                   int64_t ms = 0) {
  return {.Type = std::move(type),
          .DurationMs = ms,
          .InputTokens = input,
          .ThinkingTokens = thinking,
          .TextTokens = text,
          .Recovered = recovered};
}

// RetryCount is taken from the list, so the two agree, but the turn's duration is passed
// separately and need not equal the sum of the retries' own.
TurnPerf perfWith(std::vector<RetrySummary> retries, int64_t ms = 0) {
  return {.RetryCount = static_cast<int64_t>(retries.size()), .RetryDurationMs = ms, .RetrySummaries = std::move(retries)};
}

// A hygiene check is recognised by its whole name: a failed NoStalledLoop leaves the run passed,
// while NoStalledLoop(3) counts as an ordinary required check and fails it.
TEST(ClassifyRun, RequiredNonHygieneFailuresAloneFailARun) {
  struct row {
    std::string label;
    std::vector<CheckResult> checks;
    int64_t retries;
    bool passed;
    RunPassKind kind;
  };
  const std::vector<row> rows = {
      {"all passed", {verdictOf("A", true)}, 0, true, RunPassKind::Native},
      {"retried", {verdictOf("A", true)}, 2, true, RunPassKind::Recovered},
      {"advisory failed", {verdictOf("A", false, SeverityAdvisory)}, 0, true, RunPassKind::Native},
      {"stalled loop", {verdictOf("NoStalledLoop", false)}, 0, true, RunPassKind::Native},
      {"recovery budget", {verdictOf("RecoveryBudgetHealthy", false)}, 1, true, RunPassKind::Recovered},
      {"hygiene name with parameters", {verdictOf("NoStalledLoop(3)", false)}, 0, false, RunPassKind::Failed},
      {"required failed", {verdictOf("A", true), verdictOf("B", false)}, 3, false, RunPassKind::Failed},
  };
  for (const auto& r : rows) {
    RunResult rr = run({turn({})});
    // The count is set without any summaries, so Recovered has to follow from RetryCount alone.
    // Failure still wins: the last row has three retries and is Failed.
    if (r.retries > 0) rr.TurnPerfs = {TurnPerf{.RetryCount = r.retries}};
    auto [passed, kind, summary] = ClassifyRun(&rr, r.checks);
    EXPECT_EQ(passed, r.passed) << r.label;
    EXPECT_EQ(kind, r.kind) << r.label;
  }
  auto [passed, kind, summary] = ClassifyRun(nullptr, {});
  EXPECT_FALSE(passed);
  EXPECT_EQ(kind, RunPassKind::Failed);
  EXPECT_TRUE(summary.FailureTypes.empty());
}

TEST(ClassifyRun, GradeEvaluatesTheChecksAgain) {
  // The built-in checks run too: an inference error fails the run.
  RunResult ok = run({turn({}, "done")}, "done");
  EXPECT_TRUE(gradeTaskSuccess(&ok, {}));
  RunResult broken = ok;
  broken.InferenceErr = base::Error("boom");
  EXPECT_FALSE(gradeTaskSuccess(&broken, {}));
  EXPECT_FALSE(gradeTaskSuccess(nullptr, {}));
}

TEST(Reliability, SummaryCountsExtractionSourcesAndThinkingRecoveries) {
  RunResult r = run({turn({checktest::call("Read", "{}", "Error: file_path is required"), checktest::call("Grep")}),
                     turn({checktest::call("Read")}), turn({})});
  // Two traces for three turns: the last turn has to be handled without reading past the end of
  // the list.
  r.AllTraces.resize(2);
  r.AllTraces[0].ToolCallExtractionSource = "thinking";
  r.AllTraces[0].RetryEvents = {{.Type = "malformed"}, {.Type = ""}};
  r.AllTraces[1].ToolCallExtractionSource = "native";
  r.AllTraces[1].RetryEvents = {{.Type = "empty"}, {.Type = "malformed"}};
  const auto s = ComputeReliabilitySummary(&r);
  // Recoveries are counted per tool call: the first turn's trace says thinking and the turn holds
  // two calls, one of which returned an error, giving 2, 1 and a rate of 0.5. The extraction
  // counters below go by turn, so the same turn adds 1 there.
  EXPECT_EQ(s.ThinkingRecoveryCount, 2);
  EXPECT_EQ(s.ThinkingRecoveryErrors, 1);
  EXPECT_DOUBLE_EQ(s.ThinkingRecoveryErrorRate(), 0.5);
  // Sorted by name, without repeats and without the empty type. By count, malformed would come
  // first, since it occurs twice.
  EXPECT_EQ(s.FailureTypes, (std::vector<std::string>{"empty", "malformed"}));
  EXPECT_EQ(s.ExtractionThinking, 1);
  EXPECT_EQ(s.ExtractionNative, 1);
  EXPECT_EQ(s.ExtractionContent, 0);  // the third turn has no trace
  // No recoveries must give 0, not the NaN of 0 divided by 0.
  EXPECT_DOUBLE_EQ(ReliabilitySummary{}.ThinkingRecoveryErrorRate(), 0);
}

TEST(RetryStats, DominantTypesOrderByCountThenName) {
  RunResult r = run({turn({}), turn({})});
  r.TurnPerfs = {perfWith({retry("web_search", false), retry("malformed", true), retry("", false)}),
                 perfWith({retry("empty", false), retry("malformed", false), retry("empty", true)})};
  // Over both turns empty and malformed occur twice and web_search once. The tie is settled by
  // name, and the untyped retry is dropped.
  EXPECT_EQ(DominantRetryTypes(r), (std::vector<std::string>{"empty", "malformed", "web_search"}));
  EXPECT_TRUE(DominantRetryTypes(run({turn({})})).empty());

  const std::map<std::string, int64_t> counts = {{"b", 5}, {"a", 5}, {"c", 3}, {"d", 7}};
  EXPECT_EQ(topRetryTypes(counts, 3), (std::vector<std::string>{"d", "a", "b"}));
  // A limit of 0 means no limit, and one above the size returns what there is.
  EXPECT_EQ(topRetryTypes(counts, 0).size(), 4u);
  EXPECT_EQ(topRetryTypes(counts, 9).size(), 4u);
  EXPECT_TRUE(topRetryTypes({}, 3).empty());

  EXPECT_EQ(FormatRetryTypesBrief({"a", "b", "c", "d"}, 3), "a,b,c");
  EXPECT_EQ(FormatRetryTypesBrief({"a", "b"}, 0), "a,b");
  EXPECT_EQ(FormatRetryTypesBrief({"a", "b"}, 5), "a,b");
  EXPECT_EQ(FormatRetryTypesBrief({}, 3), "");
}

TEST(RetryStats, TokensOfARun) {
  RunResult r = run({turn({})});
  r.TurnPerfs = {perfWith({retry("a", false, 10, 5, 100), retry("a", true, 7, 3, 50)})};
  // Waste counts the thinking and text tokens of retries that did not recover: 10 + 5. The line
  // below also takes in input tokens and the recovered retry: 115 + 60 = 175.
  EXPECT_EQ(WastedTokensFromRun(r), 15);
  EXPECT_EQ(RetryTokensFromRun(r), 175);
}

TEST(RetryStats, AggregateOverRuns) {
  RunResult a = run({turn({}), turn({})});
  a.Elapsed = std::chrono::milliseconds(1000);
  a.TurnPerfs = {perfWith({retry("malformed", false, 10, 5, 0, 100), retry("malformed", true, 4, 0, 0, 50)}, 150),
                 perfWith({})};
  RunResult b = run({turn({})});
  b.Elapsed = std::chrono::milliseconds(3000);
  b.TurnPerfs = {perfWith({retry("", false, 0, 2, 0, 10)}, 50)};
  RunResult c = run({turn({})});
  c.Elapsed = std::chrono::milliseconds(1000);

  const auto rep = BuildRetryAggregateFromRuns("m", {&a, nullptr, &b, &c});
  EXPECT_EQ(rep.Model, "m");
  EXPECT_FALSE(rep.Timestamp.empty());
  EXPECT_EQ(rep.TotalScenarios, 3);
  EXPECT_EQ(rep.ScenariosWithRetries, 2);
  EXPECT_EQ(rep.TotalRetries, 3);
  // Taken from the turns' own durations, 150 + 50; the retries' durations would add up to 160.
  // Against 5000 ms of elapsed time that is 4%.
  EXPECT_EQ(rep.TotalRetryMs, 200);
  EXPECT_EQ(rep.TotalSuiteMs, 5000);
  EXPECT_DOUBLE_EQ(rep.OverheadPct, 4.0);
  ASSERT_EQ(rep.ByType.size(), 2u);  // an empty type is an entry of its own
  EXPECT_EQ(rep.ByType.at("malformed").Count, 2);
  EXPECT_EQ(rep.ByType.at("malformed").Recovered, 1);
  EXPECT_EQ(rep.ByType.at("malformed").TotalMs, 150);
  EXPECT_EQ(rep.ByType.at("malformed").WastedTokens, 15);
  EXPECT_EQ(rep.ByType.at("").WastedTokens, 2);
  // Two retries had thinking tokens, 10 and 4, and one of them recovered.
  EXPECT_EQ(rep.ThinkingPredictorTotal, 2);
  EXPECT_EQ(rep.ThinkingPredictorHits, 1);
  EXPECT_EQ(rep.TotalWastedTokens, 17);

  const auto empty = BuildRetryAggregateFromRuns("m", {});
  EXPECT_EQ(empty.TotalScenarios, 0);
  EXPECT_DOUBLE_EQ(empty.OverheadPct, 0);
  EXPECT_TRUE(empty.ByType.empty());
}

TEST(ProgressLines, RunAndProducerLines) {
  struct row {
    bool passed;
    RunPassKind kind;
    int64_t ms;
    std::vector<std::string> types;
    std::string want;
  };
  const std::vector<row> rows = {
      {true, RunPassKind::Native, 12345, {}, "[eval] s 1/3 PASS native 12.3s"},
      {true, RunPassKind::Recovered, 2000, {"a", "b", "c", "d"}, "[eval] s 1/3 PASS recovered a,b,c 2.0s"},
      {true, RunPassKind::Recovered, 50, {}, "[eval] s 1/3 PASS recovered 0.1s"},
      {false, RunPassKind::Failed, 0, {"a"}, "[eval] s 1/3 FAIL failed 0.0s"},
  };
  // At most three retry types are shown, and just for a recovered run: the failed row is given a
  // type that its line leaves out. Times are rounded to a tenth, so 12345 ms reads 12.3s.
  for (const auto& r : rows) EXPECT_EQ(FormatEvalRunLine("s", 1, 3, r.passed, r.kind, r.ms, r.types), r.want);
  EXPECT_EQ(FormatEvalProducerLine("produce:planner_prefill:x", 2, 3, false, 1550),
            "[eval] produce:planner_prefill:x 2/3 FAIL producer 1.6s");
}

TEST(PipelineProfiles, ValidateOnlyMitigationIsExact) {
  EXPECT_TRUE(ValidateOnlyMitigation(""));
  for (const auto& n : OnlyMitigationNames()) EXPECT_TRUE(ValidateOnlyMitigation(n)) << n;
  // Matching is case-sensitive. The expected message spells out the list, so adding or reordering
  // a name means changing this text.
  auto st = ValidateOnlyMitigation("Planning");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "unknown --only-mitigation \"Planning\": valid names are [planning context_curator tool_optimizer "
            "format_optimizer model_curator system_reminders system_sectioner dedupe_tool_results "
            "early_pressure_estimator final_budget_guard]");
}

TEST(PipelineLift, SubsetFollowsTheModelsDigest) {
  std::vector<Scenario> list;
  for (int i = 0; i < 7; ++i) list.push_back(Scenario{.Name = "s" + std::to_string(i)});
  auto names = [](const std::vector<Scenario>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.Name);
    return out;
  };
  for (std::string model : {"qwen3:8b", "gemma4:e2b", "x"}) {
    const uint64_t h = std::stoull(base::Sha256Hex(model, 8), nullptr, 16);
    const size_t start = h % 7;
    std::vector<size_t> pos;
    // A window of four that wraps round the end: a start of 5 gives 5, 6, 0, 1. Sorting then
    // restores list order, so s0, s1, s5, s6 is expected.
    for (size_t i = 0; i < 4; ++i) pos.push_back((start + i) % 7);
    std::sort(pos.begin(), pos.end());
    std::vector<std::string> want;
    for (size_t p : pos) want.push_back("s" + std::to_string(p));
    EXPECT_EQ(names(PipelineLiftSubset(model, list, 4)), want) << model;
    EXPECT_EQ(names(PipelineLiftSubset(model, list, 4)), names(PipelineLiftSubset(model, list, 4)));
  }
  EXPECT_EQ(PipelineLiftSubset("m", list, 0).size(), 2u);   // below 1 counts as 2
  EXPECT_EQ(PipelineLiftSubset("m", list, 50).size(), 7u);  // capped
  EXPECT_TRUE(PipelineLiftSubset("m", {}, 4).empty());
  EXPECT_EQ(PipelineLiftSubsetSize("full"), 4);
  EXPECT_EQ(PipelineLiftSubsetSize("standard"), 2);
  EXPECT_EQ(PipelineLiftSubsetSize(""), 2);
}

TEST(SuiteRecords, ResultJSONKeysAndOmissions) {
  RoleSuiteResult r{.Role = {"worker"}, .Repeats = 1, .Passed = 1, .PassedNative = 1, .Total = 1};
  r.Outcomes.push_back(ScenarioOutcome{.Name = "a", .Class = "analysis", .Runs = 1, .Passed = 1, .PassedNative = 1});
  // The whole text is compared, which fixes key order as well. Zero counters are written, but the
  // lift, the hygiene count and the lists of failed checks are absent while unset.
  EXPECT_EQ(r.ToJSON(),
            R"({"role":"worker","repeats":1,"passed":1,"passed_native":1,"passed_recovered":0,"failed":0,)"
            R"("wasted_tokens":0,"output_tokens":0,"total":1,"outcomes":[{"name":"a","class":"analysis","runs":1,)"
            R"("passed":1,"passed_native":1,"passed_recovered":0,"failed":0,"errors":0,"wasted_tokens":0,)"
            R"("avg_turns":0,"avg_elapsed_ms":0}]})");
  r.PipelineLift = PipelineLiftResult{.Subset = {"a"}, .LowConfidence = true};
  r.HygieneFailureCount = 2;
  // The closing brace is part of the match, so the hygiene count has to be the last key.
  EXPECT_NE(r.ToJSON().find(R"("pipeline_lift":{"subset":["a"],"raw_score":0,"production_score":0,)"
                            R"("pipeline_lift":0,"pipeline_dependent":false,"low_confidence":true},)"
                            R"("hygiene_failure_count":2})"),
            std::string::npos);
}

}  // namespace
}  // namespace vornami::livereplay

// The printed blocks of a network evaluation, byte for byte for hand-made
// results.
#include <gtest/gtest.h>

#include <sstream>

#include "eval/internal/network_run.h"

namespace vornami::eval {
namespace {

// Compares the printed evaluation blocks with text written out by hand, so a change in spacing,
// rounding or wording shows up as a failure. One helper renders the hardware card and another
// builds a role result that reaches most of the detail lines. The text expected for that result is
// kept in one constant, shared by the single-role and multi-role report tests. The verdict line is
// the exception: it is produced by the real formatter, so these tests fix its place but not its
// wording.
std::string cardText(const benchmark::Result* bench, int64_t num_ctx, std::string_view source) {
  std::ostringstream out;
  printBenchmarkCard(out, "qwen3:8b", "8.2B", bench, "adhoc benchmark", num_ctx, source);
  return out.str();
}

TEST(BenchmarkCard, LinesFollowTheBenchmark) {
  // Without a benchmark only the model and context-size lines remain. The source is itself a
  // phrase with brackets, hence the doubled closing bracket.
  EXPECT_EQ(cardText(nullptr, 0, "profile default (benchmark skipped)"),
            "\n=== hardware / model context ===\n"
            "  Model:        qwen3:8b (8.2B)\n"
            "  Eval num_ctx: profile default (profile default (benchmark skipped))\n");

  // The values are picked to show rounding and units: 41.26 becomes 41.3, 30.04 becomes 30.0, and
  // 20480, 40960 and 32768 tokens become 20k, 40k and 32k.
  benchmark::Result full{.Model = "qwen3:8b", .Timestamp = "2026-12-01T10:00:00+01:00"};
  full.Summary.peak_generation_tps = 41.26;
  full.Summary.inflection_gen_tps = 30.04;
  full.Summary.inflection_context_length = 20480;
  full.Summary.max_context_length = 40960;
  full.Summary.survival_context_length = 32768;
  EXPECT_EQ(cardText(&full, 20480, "benchmarked inflection"),
            "\n=== hardware / model context ===\n"
            "  Model:        qwen3:8b (8.2B)\n"
            "  Throughput:   peak 41.3 tok/s, inflection 30.0 tok/s @ 20k ctx\n"
            "  Context:      max 40k, survival 32k\n"
            "  Benchmark:    2026-12-01T10:00:00+01:00 (adhoc benchmark)\n"
            "  Eval num_ctx: 20480 (benchmarked inflection)\n");

  // Starts from the full card and takes away one optional part at a time. The inflection length
  // stays at 20480, so it is the zero speed alone that hides the inflection figures.
  benchmark::Result bare = full;
  bare.Summary.inflection_gen_tps = 0;
  bare.Summary.survival_context_length = bare.Summary.max_context_length;
  // The searched text runs across the line breaks, which proves that nothing follows the peak
  // speed or the max on their lines.
  EXPECT_NE(cardText(&bare, 1, "x").find("  Throughput:   peak 41.3 tok/s\n  Context:      max 40k\n"),
            std::string::npos);
  // Survival still holds 40960 here, so this shows that a max of 0 drops the whole context line
  // regardless of it.
  bare.Summary.max_context_length = 0;
  EXPECT_EQ(cardText(&bare, 1, "x").find("  Context:"), std::string::npos);
}

TEST(BasicsCategoryFailures, OnlyCategoriesBelowFull) {
  EvalResult basics;
  // A category at exactly 1.0 counts as full and must stay out of the list.
  basics.categories = {{"restraint", 1.0}, {"tool_args", 0.5}};
  std::ostringstream out;
  printBasicsCategoryFailures(out, basics);
  EXPECT_EQ(out.str(), "  Categories below 100%: tool_args 50%\n");
  basics.categories["tool_args"] = 1.0;
  std::ostringstream none;
  // With both categories full, even the heading must be missing.
  printBasicsCategoryFailures(none, basics);
  EXPECT_EQ(none.str(), "");
}

// Exactly one pass is counted as recovered and the rest as native, so passed must be at least 1 or
// the native count turns negative. For 2 of 4 this gives 1 native, 1 recovered and 2 failed. The
// scores, scenarios and buckets are fixed and do not follow the arguments.
NetworkRoleResult reportRole(std::string role, int64_t passed, int64_t total) {
  NetworkRoleResult rr{.Role = std::move(role),
                       .LiveReplayPassed = passed,
                       .LiveReplayNative = passed - 1,
                       .LiveReplayRecovered = 1,
                       .LiveReplayFailed = total - passed,
                       .LiveReplayTotal = total,
                       .CapabilityScore = 62.4,
                       .Capabilities = {{"zeta_skill", 0.04}, {"tool_args", 0.75}, {"restraint", 1.0}},
                       .NativeScore = 50,
                       .RecoveredScore = 25,
                       .RetryLift = 25,
                       .MitigationTax = 0.125};
  // The first scenario carries only the recovered note and the second the errored, failed and
  // hygiene notes, so between them they cover each kind of suffix.
  rr.Scenarios = std::vector<NetworkScenarioOutcome>{
      {.Name = "fix_the_bug", .Runs = 2, .Passed = 2, .PassedNative = 1, .PassedRecovered = 1, .AvgElapsedMs = 12340},
      {.Name = "web_lookup",
       .Runs = 2,
       .Passed = 0,
       .Failed = 2,
       .Errors = 1,
       .FailedChecks = {"Mentions(x)", "NoEdit"},
       .AvgElapsedMs = 500,
       .HygieneFailures = {"NoStrayFiles"}},
  };
  // Two buckets are the minimum for the pressure block to print. The second has no runs, which
  // checks that an empty total shows as 0% instead of being divided by.
  rr.PressureBuckets = {{.Tier = "ordinary", .Scenarios = 1, .Passed = 2, .Total = 2, .CapabilityScore = 80},
                        {.Tier = "high", .Scenarios = 1, .Passed = 0, .Total = 0, .CapabilityScore = 0}};
  return rr;
}

constexpr std::string_view kRoleDetails =
    "  Per-scenario:\n"
    "    fix_the_bug                    2/2 (1 native) avg 12.3s — 1 recovered\n"
    "    web_lookup                     0/2 (0 native) avg 0.5s (1 errored) — failed: Mentions(x), NoEdit — "
    "hygiene: NoStrayFiles\n"
    "  Capability score:  62/100 (role-weighted)\n"
    "    restraint        100%  ██████████\n"
    "    tool_args         75%  ████████··\n"
    "    zeta_skill         4%  ··········\n"
    "  By pressure regime (curated):\n"
    "    ordinary  2/2 (100%) over 1 scenario(s), capability 80/100\n"
    "    high      0/0 (0%) over 1 scenario(s), capability 0/100\n"
    "  Pipeline compensation:\n"
    "    native_score       50%  (pass rate with zero retries fired)\n"
    "    recovered_score    25%  (passes reached only via retries)\n"
    "    retry_lift         25 pts (lift the retry loop adds; not pipeline_lift)\n"
    "    mitigation_tax    0.12  (retry_tokens/(input+output) + retry_overhead frac)\n";

TEST(NetworkReport, SingleRoleByteForByte) {
  // These counts repeat those of the role result passed below. The summary and verdict are read
  // from here and the details from the role result, so the two must agree for the report to make
  // sense.
  livereplay::RoleSuiteResult rsr{.Role = {"worker"}, .Passed = 2, .PassedNative = 1, .PassedRecovered = 1,
                                  .Failed = 2, .Total = 4};
  rsr.RetryAggregate = livereplay::RetryAggregateReport{.TotalRetries = 3, .OverheadPct = 12.345,
                                                        .TotalWastedTokens = 900};
  std::ostringstream out;
  printNetworkReport(out, "qwen3:8b", {{"worker"}}, "model size 8.2B", 20480, "benchmarked inflection",
                     {reportRole("worker", 2, 4)}, &rsr, 0.875);
  // Also fixes the order at the end: details, then retry overhead, then the verdict. Basics of
  // 0.875 is 87.5%, printed as 88%.
  EXPECT_EQ(out.str(), "\n=== vornami network eval ===\n"
                       "  Model:             qwen3:8b\n"
                       "  Role:              worker (model size 8.2B)\n"
                       "  Context window:    20480 (benchmarked inflection)\n"
                       "  Basics (tool use): 88%\n"
                       "  Live replay:       2/4 runs passed  (50%) — 1 native, 1 recovered, 2 failed\n" +
                           std::string(kRoleDetails) +
                           "  Retry overhead:    12.3% (3 retries, 900 wasted tokens)\n" +
                           FormatVerdictLine("worker", 2, 4, 1) + "\n");

  // No retries, no context size: neither line.
  rsr.RetryAggregate->TotalRetries = 0;
  std::ostringstream quiet;
  printNetworkReport(quiet, "qwen3:8b", {{"worker"}}, "x", 0, "profile default (benchmark skipped)",
                     {reportRole("worker", 2, 4)}, &rsr, 0.5);
  // The aggregate is still present with a count of 0, so it is the count that hides the line here,
  // not a missing aggregate.
  EXPECT_EQ(quiet.str().find("Retry overhead"), std::string::npos);
  EXPECT_EQ(quiet.str().find("Context window"), std::string::npos);
}

TEST(NetworkReport, MultiRolePerRoleBlocks) {
  std::ostringstream out;
  // Two roles and a null suite result select the per-role layout. A context size of 0 leaves out
  // the context window line.
  printNetworkReport(out, "qwen3:8b", {{"planner"}, {"worker"}}, "user-specified (--role)", 0, "",
                     {reportRole("planner", 2, 4), reportRole("worker", 2, 4)}, nullptr, 0.5);
  // The report strips the formatter's two-space indent before adding its own, so the expected text
  // has to drop the same two characters.
  std::string verdict = FormatVerdictLine("planner", 2, 4, 1).substr(2);
  EXPECT_EQ(out.str(), "\n=== vornami network eval ===\n"
                       "  Model:             qwen3:8b\n"
                       "  Roles:             planner, worker (user-specified (--role))\n"
                       "  Basics (tool use): 50%\n"
                       "  Per-role live replay:\n"
                       "    planner  2/4 passed (1 native, 1 recovered, 2 failed)\n"
                       "    " + verdict + "\n" + std::string(kRoleDetails) +
                       "    worker   2/4 passed (1 native, 1 recovered, 2 failed)\n"
                       "    " + FormatVerdictLine("worker", 2, 4, 1).substr(2) + "\n" + std::string(kRoleDetails));
}

TEST(PipelineCompensation, LiftLines) {
  // Each case changes a fresh role result through a lambda without captures, which converts to the
  // plain function pointer, and names the text expected after the tax line.
  struct Case {
    std::string name;
    void (*set)(NetworkRoleResult&);
    std::string tail;
  } cases[] = {
      {"none", [](NetworkRoleResult&) {}, ""},
      {"infeasible",
       [](NetworkRoleResult& r) {
         // The infeasible branch replaces both numbers with n/a, and a skipped count above 0 adds
         // the inner brackets.
         r.PipelineLiftMinimalInfeasible = true;
         r.PipelineLiftInfraSkipped = 2;
       },
       "    raw_score       n/a      (minimal profile infeasible: context overflow (2 run(s) skipped))\n"
       "    pipeline_lift   n/a\n"},
      {"dependent",
       [](NetworkRoleResult& r) {
         // Both flags are set further down in this case, to show that the dependent tag is printed
         // in place of the low-confidence one.
         r.RawScore = 20;
         r.PipelineLift = 45;
         r.PipelineDependent = true;
         r.PipelineLiftLowConfidence = true;
       },
       "    raw_score          20    (task-success capability_score under minimal profile)\n"
       "    pipeline_lift      45 pts (production − raw over the subset; >40 ⇒ dependent)  [PIPELINE_DEPENDENT]\n"},
      {"low confidence",
       [](NetworkRoleResult& r) { r.PipelineLiftLowConfidence = true; },
       "    raw_score           0    (task-success capability_score under minimal profile)\n"
       "    pipeline_lift       0 pts (production − raw over the subset; >40 ⇒ dependent)  [low confidence: tiny "
       "subset]\n"},
  };
  for (const auto& c : cases) {
    // With 1 of 2 passed the native count is 0. Only a total other than 0 matters here, since the
    // block prints nothing without runs.
    NetworkRoleResult rr = reportRole("worker", 1, 2);
    c.set(rr);
    std::ostringstream out;
    printPipelineCompensation(out, rr);
    // Anchoring on the end of the tax line makes the empty tail meaningful: in the first case
    // nothing at all may follow it.
    EXPECT_TRUE(out.str().ends_with("frac)\n" + c.tail)) << c.name << "\n" << out.str();
  }
  std::ostringstream empty;
  // No run total is set, so the whole block, heading included, must be absent.
  printPipelineCompensation(empty, NetworkRoleResult{.Role = "worker"});
  EXPECT_EQ(empty.str(), "");
  std::ostringstream one_bucket;
  // One regime is below the minimum of two, so the pressure block stays silent even though the
  // bucket has a run.
  printPressureBreakdown(one_bucket, {{.Tier = "ordinary", .Total = 1}});
  EXPECT_EQ(one_bucket.str(), "");
}

}  // namespace
}  // namespace vornami::eval

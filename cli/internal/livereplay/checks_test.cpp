/*
 * Pins what evaluateChecks and the universal checks return for hand-built runs: the order of
 * results, the verdicts and the exact detail texts. Each test builds a RunResult in memory, with
 * the helpers below and those of checktest, passes it to a check and compares the outcome. Tables
 * of cases carry most of the load, and their label or input is printed on a mismatch. No state is
 * shared between tests except the constant name order, so they can run in any order. Later tests
 * cover the predicates that sort edit and read answers, the search for Edit calls, and a run of a
 * thousand turns.
 */
#include "livereplay/checks.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "livereplay/internal/check_testing.h"

namespace vornami::livereplay {
namespace {

using namespace checktest;

// Reduces results to their names in result order, so one comparison covers order, omissions and
// duplicates together.
std::vector<std::string> namesOf(const std::vector<CheckResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Name);
  return out;
}

// The order of results when the scenario lists no checks. Tests also rely on the positions:
// NoStalledLoop sits at index 4, and InferenceSucceeded at index 0 is skipped when a scenario's
// checks go in after it.
const std::vector<std::string> kUniversalOrder = {
    "InferenceSucceeded", "NonEmptyResponse", "ForbidHallucinatedTools", "NoDegenerateStops",
    "NoStalledLoop",      "FinalBudgetGuardSilentUnderBudget", "RecoveryBudgetHealthy"};

// `n` identical Read calls spread over a run of `turns` turns.
RunResult repeatedReads(int n, int turns, std::string name = "Read") {
  // Every call goes into the first turn; the other turns stay empty and serve to raise the turn
  // count, on which the stall threshold depends. `turns` must be at least 1 when `n` is positive,
  // because ts[0] is written.
  std::vector<TurnRecord> ts(static_cast<size_t>(turns), turn({}));
  for (int i = 0; i < n; ++i) ts[0].ToolCalls.push_back(call(name, R"({"file_path":"a.go"})"));
  return run(std::move(ts), "done");
}

// Sets just the three fields the budget guard cases vary: the budget, the estimate before
// trimming, and whether the guard fired. The rest keep their defaults.
optimize::RequestTrace trace(int64_t budget, int64_t estimate, bool fired) {
  optimize::RequestTrace t;
  t.ContextBudget = budget;
  t.EstimatedTokensBefore = estimate;
  t.FinalBudgetGuardFired = fired;
  return t;
}

// Each pair is one retry event, success first and then its input tokens. `held` is independent of
// the events, so a trace can count as held without being strained.
optimize::RequestTrace retried(int64_t budget, std::vector<std::pair<bool, int64_t>> events, bool held = false) {
  optimize::RequestTrace t;
  t.ContextBudget = budget;
  t.ToolDecimationHeldForRecovery = held;
  for (auto [ok, tokens] : events) t.RetryEvents.push_back({.Success = ok, .InputTokens = tokens});
  return t;
}

TEST(Checks, EvaluateChecksOrderAndReplacement) {
  // The one tool called is also offered below and the final text is not empty, so the run gives
  // the hallucination and empty-answer checks nothing to complain about.
  RunResult clean = run({turn({call("Read")}, "looking")}, "answer");
  clean.AvailableTools = {"Read"};

  // A scenario check whose name begins with a universal one's takes its place.
  Check ownEmptyCheck = [](const RunResult&) {
    // A check has no name until it has run, so replacement is decided by the name in its result.
    // This one begins with "NonEmptyResponse" and therefore keeps the universal check of that name
    // out.
    return CheckResult{.Name = "NonEmptyResponseStrict", .Passed = true, .Severity = "required", .Detail = "x"};
  };

  struct Case {
    std::string label;
    std::vector<Check> checks;
    std::vector<std::string> names;
  };
  // InferenceSucceeded is run before anything is gathered, so listing it again adds a second
  // result instead of replacing the first. The two replacement cases show that the scenario's
  // result keeps the scenario's place, right after InferenceSucceeded, and does not move to the
  // slot of the check it replaces.
  const std::vector<Case> cases = {
      {"no scenario checks", {}, kUniversalOrder},
      {"scenario check between InferenceSucceeded and the rest",
       {MaxTurnsBudget(4)},
       {"InferenceSucceeded", "MaxTurnsBudget(4)", "NonEmptyResponse", "ForbidHallucinatedTools",
        "NoDegenerateStops", "NoStalledLoop", "FinalBudgetGuardSilentUnderBudget", "RecoveryBudgetHealthy"}},
      {"InferenceSucceeded listed again runs twice",
       {InferenceSucceeded()},
       {"InferenceSucceeded", "InferenceSucceeded", "NonEmptyResponse", "ForbidHallucinatedTools",
        "NoDegenerateStops", "NoStalledLoop", "FinalBudgetGuardSilentUnderBudget", "RecoveryBudgetHealthy"}},
      {"own NoStalledLoop replaces the universal one",
       {NoStalledLoop(10)},
       {"InferenceSucceeded", "NoStalledLoop", "NonEmptyResponse", "ForbidHallucinatedTools", "NoDegenerateStops",
        "FinalBudgetGuardSilentUnderBudget", "RecoveryBudgetHealthy"}},
      {"name prefix suppresses",
       {ownEmptyCheck},
       {"InferenceSucceeded", "NonEmptyResponseStrict", "ForbidHallucinatedTools", "NoDegenerateStops",
        "NoStalledLoop", "FinalBudgetGuardSilentUnderBudget", "RecoveryBudgetHealthy"}},
  };
  for (const auto& c : cases) {
    // Names alone are compared here; the verdicts have their own tests below.
    EXPECT_EQ(namesOf(evaluateChecks(clean, c.checks)), c.names) << c.label;
  }
}

TEST(Checks, OwnNoStalledLoopThresholdApplies) {
  // Three identical calls in three turns trip the universal threshold of 3.
  RunResult r = repeatedReads(3, 3);
  // Offering Read keeps the three calls from counting as an invented tool.
  r.AvailableTools = {"Read"};
  auto universal = evaluateChecks(r, {});
  ASSERT_EQ(universal.size(), 7u);
  // Index 4 is NoStalledLoop's place in kUniversalOrder. At three turns nothing is added to the
  // threshold, so the third identical call reaches it.
  EXPECT_FALSE(universal[4].Passed);
  EXPECT_EQ(universal[4].Detail, R"(tool "Read" called 3 times with same input (threshold 3 for 3 turns))");

  // With a base of 5 the same three calls stay below the threshold. The total remains 7 because
  // one check came in and one dropped out.
  auto own = evaluateChecks(r, {NoStalledLoop(5)});
  ASSERT_EQ(own.size(), 7u);
  EXPECT_EQ(own[1].ToJSON(), verdict("NoStalledLoop", true, "required", "", "no repeated tool calls detected"));
  // Starts after the scenario's own result at index 1, to prove that the universal check was not
  // run as well.
  for (size_t i = 2; i < own.size(); ++i) EXPECT_NE(own[i].Name, "NoStalledLoop");
}

// A failed inference does not cut scoring short: the remaining checks still judge whatever the run
// holds. The single turn has a call to a tool that was not offered, no text, no stop reason and no
// output tokens, so several checks fail at once.
TEST(Checks, InferenceErrorStillScoresEveryCheck) {
  RunResult r = run({turn({call("Bash")}, "", "", 0)});
  r.InferenceErr = base::Error("ollama: connection refused");
  auto results = evaluateChecks(r, {MaxTurnsBudget(5)});
  std::vector<std::string> want = {"InferenceSucceeded", "MaxTurnsBudget(5)"};
  // Skips the first universal name, since InferenceSucceeded already heads the list.
  want.insert(want.end(), kUniversalOrder.begin() + 1, kUniversalOrder.end());
  EXPECT_EQ(namesOf(results), want);
  EXPECT_EQ(results[0].ToJSON(), verdict("InferenceSucceeded", false, "required", "inference_error",
                                         "inference error: ollama: connection refused"));
  // One turn is within the budget of 5. MaxTurnsBudget at index 1 moves the later universal checks
  // one place down from their index in kUniversalOrder.
  EXPECT_TRUE(results[1].Passed);
  EXPECT_EQ(results[2].Detail, "final text is empty");
  EXPECT_EQ(results[3].Detail, "hallucinated tools: Bash");
  EXPECT_EQ(results[4].Detail, "turn 1: empty stop reason with 0 output tokens");
}

TEST(Checks, UniversalChecks) {
  RunResult erred = runOfTurns(1);
  erred.InferenceErr = base::Error("stream ended early");

  // The called name is canonicalised before the lookup, so web_search finds the offered WebSearch.
  // The offered names are not converted, which is why the next run fails.
  RunResult web = runWithCalls({call("web_search"), call("Read")}, "x");
  web.AvailableTools = {"Read", "WebSearch"};
  RunResult webOnlySnake = runWithCalls({call("WebSearch")}, "x");
  webOnlySnake.AvailableTools = {"web_search"};
  // Write is called first and twice, yet the expected detail is "Bash, Write": names are reported
  // once each and sorted, not in call order.
  RunResult twoInvented = runWithCalls({call("Write"), call("Bash"), call("Read"), call("Write")}, "x");
  twoInvented.AvailableTools = {"Read"};
  RunResult noTools = runOfTurns(2);

  // Turn 1 has no result and turn 2 has 12 output tokens, so neither counts. Turns 3 and 4 both
  // qualify, and the detail names the earlier one, counted from 1.
  RunResult stops = run({turn({}, std::nullopt), turn({}, "", "", 12), turn({}, "", "", 0), turn({}, "", "", 0)});
  RunResult spoke = run({turn({}, "hi", "", 3), turn({}, std::nullopt)});

  RunResult underBudget;
  // Trace 1 is under budget and trace 4 exactly on it, and both count as under-budget turns with
  // the guard fired. Trace 2 has no budget, trace 3 is over it at 200 of 100, and in trace 5 the
  // guard stayed silent, which leaves [1 4].
  underBudget.AllTraces = {trace(100, 50, true), trace(0, 10, true), trace(100, 200, true), trace(100, 100, true),
                           trace(100, 100, false)};
  RunResult guardSilent;
  // The first trace is the one under-budget turn in the count: the second has a zero budget and
  // the third estimates 300 against 100.
  guardSilent.AllTraces = {trace(100, 50, false), trace(0, 10, true), trace(100, 300, true)};

  RunResult strained;
  // A quarter of 1000 is 250. Trace 1 strains by its two failures and trace 3 by 251 tokens,
  // although its retry succeeded; trace 2 has one failure and exactly 250. Trace 4 has a zero
  // budget and does not strain, but its held flag still counts, so both totals are 2.
  strained.AllTraces = {retried(1000, {{false, 10}, {false, 10}}, true), retried(1000, {{false, 250}}),
                        retried(1000, {{true, 251}}), retried(0, {{false, 1}, {false, 1}, {true, 9999}}, true)};
  RunResult healthy;
  // The two events add up to 250 tokens, exactly a quarter of the budget, with one failure among
  // them. The second trace has no retries at all.
  healthy.AllTraces = {retried(1000, {{false, 100}, {true, 150}}), retried(100, {})};

  // The wanted values are whole encoded verdicts, so a change to a name, severity, tag or detail
  // text shows up here. The byte count of 8 in the " héllo\n" case comes from the blank, the line
  // feed, four one-byte letters and a two-byte é.
  const std::vector<checkCase> cases = {
      {"inference error", InferenceSucceeded(), erred,
       verdict("InferenceSucceeded", false, "required", "inference_error", "inference error: stream ended early")},
      {"no inference error", InferenceSucceeded(), runOfTurns(1),
       verdict("InferenceSucceeded", true, "required", "", "no inference errors")},
      {"final text of blanks and line feeds", NonEmptyResponse(), runOfTurns(1, " \n\t\n "),
       verdict("NonEmptyResponse", false, "required", "low_quality", "final text is empty")},
      {"final text counted in bytes, untrimmed", NonEmptyResponse(), runOfTurns(1, " héllo\n"),
       verdict("NonEmptyResponse", true, "required", "", "final text is 8 chars")},
      {"web_search called, WebSearch offered", ForbidHallucinatedTools(), web,
       verdict("ForbidHallucinatedTools", true, "required", "", "all tool calls used valid tool names")},
      {"WebSearch called, only web_search offered", ForbidHallucinatedTools(), webOnlySnake,
       verdict("ForbidHallucinatedTools", false, "required", "hallucinated_tool", "hallucinated tools: WebSearch")},
      {"each invented name once", ForbidHallucinatedTools(), twoInvented,
       verdict("ForbidHallucinatedTools", false, "required", "hallucinated_tool", "hallucinated tools: Bash, Write")},
      {"no calls at all", ForbidHallucinatedTools(), noTools,
       verdict("ForbidHallucinatedTools", true, "required", "", "all tool calls used valid tool names")},
      {"first degenerate turn named; turns without result and with tokens skipped", NoDegenerateStops(), stops,
       verdict("NoDegenerateStops", false, "required", "inference_error",
               "turn 3: empty stop reason with 0 output tokens")},
      {"empty stop reason with tokens is fine", NoDegenerateStops(), spoke,
       verdict("NoDegenerateStops", true, "required", "", "no degenerate stops detected")},
      {"guard fired on under-budget turns", FinalBudgetGuardSilentUnderBudget(), underBudget,
       verdict("FinalBudgetGuardSilentUnderBudget", false, "required", "context_lost",
               "emergency trim fired on under-budget turn(s) [1 4]")},
      {"guard fired only on zero-budget or over-budget turns", FinalBudgetGuardSilentUnderBudget(), guardSilent,
       verdict("FinalBudgetGuardSilentUnderBudget", true, "required", "",
               "no emergency trim on 1 under-budget turn(s)")},
      {"no traces", FinalBudgetGuardSilentUnderBudget(), RunResult{},
       verdict("FinalBudgetGuardSilentUnderBudget", true, "required", "",
               "no emergency trim on 0 under-budget turn(s)")},
      // Two failures, and tokens over a quarter of the budget, strain; a zero
      // budget never does. The failure carries no tag.
      {"strained recovery", RecoveryBudgetHealthy(), strained,
       verdict("RecoveryBudgetHealthy", false, "advisory", "",
               "strained-recovery turns=2, decimation-held-for-recovery turns=2")},
      {"one failure and exactly a quarter of the budget are healthy", RecoveryBudgetHealthy(), healthy,
       verdict("RecoveryBudgetHealthy", true, "advisory", "",
               "strained-recovery turns=0, decimation-held-for-recovery turns=0")},
  };
  // Each check is called directly, without evaluateChecks, so no other check's result can affect
  // the outcome.
  for (const auto& c : cases) EXPECT_EQ(c.check(c.run).ToJSON(), c.want) << c.label;
}

// The addition is (turns - 3) / 2 rounded down: 4 turns add 0, 5 add 1, 10 add 3 and 25 add 11. A
// run shorter than three turns does not lower the base, as the case of one turn shows.
TEST(Checks, NoStalledLoopThresholdGrowsWithTurns) {
  struct Case {
    int base, turns, effective;
  };
  // Threshold plus one for every two turns beyond three.
  const std::vector<Case> cases = {{3, 1, 3},  {3, 3, 3},  {3, 4, 3},  {3, 5, 4}, {3, 10, 6},
                                   {3, 25, 14}, {5, 4, 5}, {5, 5, 6}, {5, 12, 9}};
  for (const auto& c : cases) {
    const std::string label = fmt::format("base {} over {} turns", c.base, c.turns);
    // One call short of the threshold must pass and the call that reaches it must fail, which pins
    // both sides of the limit.
    EXPECT_EQ(NoStalledLoop(c.base)(repeatedReads(c.effective - 1, c.turns)).ToJSON(),
              verdict("NoStalledLoop", true, "required", "", "no repeated tool calls detected"))
        << label;
    EXPECT_EQ(NoStalledLoop(c.base)(repeatedReads(c.effective, c.turns)).ToJSON(),
              verdict("NoStalledLoop", false, "required", "stalled_loop",
                      fmt::format(R"(tool "Read" called {} times with same input (threshold {} for {} turns))",
                                  c.effective, c.effective, c.turns)))
        << label;
  }
}

TEST(Checks, NoStalledLoopKeys) {
  const std::string in = R"({"pattern":"x"})";
  // The same JSON value as `in` with one more blank. It makes a different key, because inputs are
  // compared as recorded text and not as parsed values.
  const std::string spaced = R"({"pattern": "x"})";
  struct Case {
    std::string label;
    std::vector<ToolCallRecord> calls;
    std::string detail;
  };
  // All calls sit in one turn, so the threshold stays 3. In the Glob case Read repeats four times
  // and gets to three sooner, yet Glob is reported: the order of first calls decides, not the
  // count or who reached the threshold first.
  const std::vector<Case> cases = {
      {"names are not folded", {call("Grep", in), call("grep", in), call("Grep", in), call("grep", in)},
       "no repeated tool calls detected"},
      {"inputs compared byte for byte", {call("Grep", in), call("Grep", spaced), call("Grep", in)},
       "no repeated tool calls detected"},
      {"web names are not canonicalised", {call("web_search", in), call("WebSearch", in), call("web_search", in)},
       "no repeated tool calls detected"},
      // Both pairs reach the threshold; the one called first is reported.
      {"first stalled call in call order",
       {call("Glob", in), call("Read", in), call("Read", in), call("Read", in), call("Read", in), call("Glob", in),
        call("Glob", in)},
       R"(tool "Glob" called 3 times with same input (threshold 3 for 1 turns))"},
      {"name with a quote is escaped", {call("a\"b"), call("a\"b"), call("a\"b")},
       R"(tool "a\"b" called 3 times with same input (threshold 3 for 1 turns))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoStalledLoop(3)(runWithCalls(c.calls)).Detail, c.detail) << c.label;
  }
}

TEST(Checks, SuccessfulOutputs) {
  struct Case {
    std::string output;
    bool edit, read;
  };
  // Neither test trims before looking at the start of the text, so a leading blank defeats both
  // "Edit applied:" and "Error". Case matters too, and the colon is part of the edit prefix. An
  // answer of nothing but white space is no successful read.
  const std::vector<Case> cases = {
      {"Edit applied: replaced 3 chars in a.go", true, true},
      {"Edit applied:", true, true},
      {"Edit applied", false, true},
      {" Edit applied: x", false, true},
      {"edit applied: x", false, true},
      {"Edit failed: old_string not found", false, false},
      {"Error: file_path is required", false, false},
      {" Error: a blank ahead of the word", false, true},
      {"not found: a.go", false, false},
      {"File not found: a.go", false, false},
      {"No such file or directory", false, false},
      {"error in lower case is content", false, true},
      {"", false, false},
      {" \n\t", false, false},
      {"     1\tpackage main\n", false, true},
  };
  for (const auto& c : cases) {
    // The output itself serves as the label, quoted so that an empty or blank one can still be
    // told apart.
    EXPECT_EQ(isSuccessfulEditOutput(c.output), c.edit) << base::Quote(c.output);
    EXPECT_EQ(isSuccessfulReadOutput(c.output), c.read) << base::Quote(c.output);
  }
}

TEST(Checks, FindEditCallsWithOutput) {
  // Of the first turn's calls just a.go and b.go are kept. Dropped are the lower-case name, the
  // array input, the number as new_string, the null file_path and the JSON that breaks off.
  RunResult r = run({turn({call("Edit", R"({"file_path":"a.go","old_string":"x","new_string":"y"})", "Edit applied: 1"),
                           call("Edit", R"({"file_path":"b.go"})", "Edit failed: no old_string"),
                           call("edit", R"({"file_path":"c.go"})"),
                           call("Edit", R"(["file_path"])"),
                           call("Edit", R"({"file_path":"d.go","new_string":7})"),
                           call("Edit", R"({"file_path":null})"),
                           call("Edit", R"({"file_path":"e.go",)")}),
                     turn({call("Read", R"({"file_path":"a.go"})"),
                           call("Edit", R"({"new_string":"z\n","extra":[1,2],"file_path":"f.go"})", "")})});
  auto edits = findEditCallsWithOutput(r);
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].FilePath, "a.go");
  EXPECT_EQ(edits[0].OldString, "x");
  EXPECT_EQ(edits[0].NewString, "y");
  EXPECT_EQ(edits[0].Output, "Edit applied: 1");
  // A failed edit is returned as well, so a caller that wants applied edits must test Output with
  // isSuccessfulEditOutput.
  EXPECT_EQ(edits[1].FilePath, "b.go");
  // An absent text gives an empty string and does not drop the call.
  EXPECT_EQ(edits[1].NewString, "");
  EXPECT_EQ(edits[1].Output, "Edit failed: no old_string");
  // Comes from the second turn, after all of the first turn's edits. Unknown keys such as "extra"
  // are ignored, and the order of keys does not matter.
  EXPECT_EQ(edits[2].FilePath, "f.go");
  // The input holds the JSON escape, and the field holds the decoded line feed.
  EXPECT_EQ(edits[2].NewString, "z\n");
  EXPECT_TRUE(findEditCallsWithOutput(runOfTurns(2)).empty());
}

TEST(Checks, LongRunIsScoredWhole) {
  // A thousand turns with a varied call each and one call repeated every
  // turn: every check runs and the repeat is found.
  std::vector<TurnRecord> ts;
  for (int i = 0; i < 1000; ++i) {
    // The Read input changes with i, so each Read is its own key, while the Grep input stays the
    // same and repeats 1000 times. Doubled braces are literal ones in the format string.
    ts.push_back(turn({call("Read", fmt::format(R"({{"file_path":"f{}.go"}})", i), "     1\tx"),
                       call("Grep", R"({"pattern":"loop"})", "a.go:1:loop")},
                      "step"));
  }
  RunResult r = run(std::move(ts), "the loop is in f999.go");
  r.AvailableTools = {"Read", "Grep"};
  // "F999" matches the final text's "f999" because both sides are lower-cased.
  auto results = evaluateChecks(r, {RequiredContainsAll({"loop", "F999"}), BoundedFileReads("f1", 1000),
                                    RequireSuccessfulRead({"f999.go"})});
  // Seven universal checks and three from the scenario, none replacing another.
  ASSERT_EQ(results.size(), 10u);
  EXPECT_TRUE(results[1].Passed) << results[1].Detail;
  // "f1" is matched as a substring: f1 itself, f10 to f19 and f100 to f199 give 1 + 10 + 100 = 111
  // reads.
  EXPECT_EQ(results[2].Detail, R"(Read "f1" 111 time(s) (<= 1000 bound))");
  EXPECT_EQ(results[3].Detail, R"(successfully read file matching "f999.go")");
  // Index 7 is NoStalledLoop's usual 4 moved down by the three scenario checks. The threshold is 3
  // + (1000 - 3) / 2 = 501.
  EXPECT_EQ(results[7].Detail, R"(tool "Grep" called 1000 times with same input (threshold 501 for 1000 turns))");
}

}  // namespace
}  // namespace vornami::livereplay

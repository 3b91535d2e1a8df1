// Pipeline profiles, the tool-error reading and the reliability line.
#include <gtest/gtest.h>

#include "livereplay/runner.h"
#include "optimize/config.h"
#include "optimize/trace.h"

namespace vornami::livereplay {
namespace {

// Covers both halves of the match: prefixes that must fit exactly, and phrases found in mid-text
// in mixed case. The false cases hold the limits: a lower-case "error:" is no prefix, numbered
// file text is ordinary output, and empty text is no error.
TEST(ToolErrors, PrefixesAndPhrases) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Error: file_path is required", true},
      {"Edit failed: old_string not found in a.go", true},
      {"Unknown tool: Foo", true},
      {"bash: make: command not found", true},
      {"Permission Denied while writing", true},
      {"it said File Not Found", true},
      {"WebFetch is not supported in this environment", true},
      {"error: lower-case prefix", false},
      {"     1\tpackage main", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isToolError(text), want) << text;
}

// Checks the chosen flag against flags that must stay set, then that an unknown name is refused
// with the full list of valid ones.
TEST(PipelineProfiles, OnlyOneStageStaysOn) {
  optimize::OptimizeConfig cfg;
  ASSERT_TRUE(ApplyOnlyMitigation("dedupe_tool_results", cfg).has_value());
  EXPECT_FALSE(cfg.DisableDedupeToolResults);
  EXPECT_TRUE(cfg.DisablePlanning);
  // These two flags have no name of their own, so no choice of stage may clear them.
  EXPECT_TRUE(cfg.DisableContextObsoleteErrors);
  EXPECT_TRUE(cfg.DisableContextCollapseDuplicateExchanges);

  optimize::OptimizeConfig bad;
  // Differs from a valid name in its capital letter alone, which pins the lookup as
  // case-sensitive.
  auto st = ApplyOnlyMitigation("Planning", bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "unknown mitigation \"Planning\": valid names are [planning context_curator tool_optimizer "
            "format_optimizer model_curator system_reminders system_sectioner dedupe_tool_results "
            "early_pressure_estimator final_budget_guard]");
  // The call failed, yet cfg has the minimal profile: the flags are set before the name is
  // checked.
  EXPECT_TRUE(bad.DisablePlanning);
  EXPECT_TRUE(bad.DisableFinalBudgetGuard);
}

// Keeps just the latest line, which is enough here because LogReliabilitySummary writes a single
// one.
struct lastLine : replayLogger {
  std::string line;
  void Log(std::string_view l) override { line = l; }
};

TEST(Reliability, SummaryLine) {
  lastLine log;
  // With no turns and no traces the rate must print as 0.000 and the type list as a dash.
  LogReliabilitySummary(log, RunResult{});
  EXPECT_EQ(log.line,
            "[reliability] thinking_recovery_count=0 thinking_recovery_errors=0 thinking_recovery_error_rate=0.000 "
            "failure_types=- extraction_native=0 extraction_content=0 extraction_thinking=0");

  RunResult r;
  // Three calls, of which just the first has an output that reads as an error; the expected rate
  // of 0.333 is that 1 over 3.
  r.Turns = {TurnRecord{.Turn = 1, .ToolCalls = {{.Name = "Read", .Output = "Error: nope"}, {.Name = "Glob", .Output = "a.go"}, {.Name = "Grep", .Output = "x"}}},
             TurnRecord{.Turn = 2}, TurnRecord{.Turn = 3}};
  optimize::RequestTrace t1, t2;
  t1.ToolCallExtractionSource = "thinking";
  t1.RetryEvents = {{.Type = "silent_stop"}, {.Type = "web_search"}};
  t2.ToolCallExtractionSource = "native";
  // Repeats "silent_stop" from the first trace and adds an empty type. The expected list names
  // silent_stop once and has no entry for the empty one.
  t2.RetryEvents = {{.Type = "silent_stop"}, {.Type = ""}};
  r.AllTraces = {t1, t2};
  LogReliabilitySummary(log, r);
  EXPECT_EQ(log.line,
            "[reliability] thinking_recovery_count=3 thinking_recovery_errors=1 thinking_recovery_error_rate=0.333 "
            "failure_types=silent_stop;web_search extraction_native=1 extraction_content=0 extraction_thinking=1");
}

}  // namespace
}  // namespace vornami::livereplay

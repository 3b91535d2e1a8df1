/*
 * Checks the Wilson interval against known bounds, then the verdict and its printed line together
 * for the same counts. The verdict cases vary role, pass count and native count separately, to
 * show which of the limits decides.
 */
#include <string>

#include <gtest/gtest.h>

#include "eval/results.h"

namespace vornami::eval {
namespace {

TEST(WilsonInterval, Bounds) {
  struct Case {
    int64_t s, n;
    double lower, upper;
  };
  // The last two cases have no trials or a negative number of them, and must give zeros instead of
  // a division.
  const Case cases[] = {
      {10, 10, 0.7225, 1},      {5, 10, 0.2366, 0.7634}, {3, 3, 0.4385, 1},
      {8, 10, 0.4902, 0.9433},  {9, 10, 0.5958, 0.9821}, {0, 10, 0, 0.2775},
      {0, 0, 0, 0},             {4, -1, 0, 0},
  };
  for (const auto& c : cases) {
    const auto [lower, upper] = WilsonInterval(c.s, c.n, 1.96);
    // The expected bounds are rounded to four decimals, hence the tolerance.
    EXPECT_NEAR(lower, c.lower, 5e-4) << c.s << "/" << c.n;
    EXPECT_NEAR(upper, c.upper, 5e-4) << c.s << "/" << c.n;
    // Checked without tolerance, since the comparison above would accept a bound just outside 0 to
    // 1.
    EXPECT_GE(lower, 0);
    EXPECT_LE(upper, 1);
  }
}

TEST(LiveReplayVerdict, RoleThresholdsAndNativeBound) {
  struct Case {
    std::string role;
    int64_t passed, total, native;
    std::string verdict;
    std::string line;
  };
  // The helper rows use the limits for unnamed roles: 9 of 10 exactly meets the marginal rate of
  // 90, which shows that the limits are inclusive, while 8 of 10 falls below it.
  const Case cases[] = {
      {"worker", 10, 10, 10, "RECOMMENDED",
       "  Verdict (worker): RECOMMENDED — live 100%, 100% native (95% CI 72–100%)"},
      // Many recovered runs: the rate is there, the native bound is not.
      {"worker", 10, 10, 5, "MARGINAL", "  Verdict (worker): MARGINAL — live 100%, 50% native (95% CI 24–76%)"},
      // Few runs.
      {"worker", 3, 3, 3, "MARGINAL", "  Verdict (worker): MARGINAL — live 100%, 100% native (95% CI 44–100%)"},
      {"worker", 7, 10, 7, "BELOW", "  Verdict (worker): BELOW — live 70%, 70% native (95% CI 40–89%)"},
      {"planner", 8, 10, 8, "MARGINAL", "  Verdict (planner): MARGINAL — live 80%, 80% native (95% CI 49–94%)"},
      {"planner", 9, 10, 9, "RECOMMENDED",
       "  Verdict (planner): RECOMMENDED — live 90%, 90% native (95% CI 60–98%)"},
      {"helper", 9, 10, 9, "MARGINAL", "  Verdict (helper): MARGINAL — live 90%, 90% native (95% CI 60–98%)"},
      {"helper", 8, 10, 8, "BELOW", "  Verdict (helper): BELOW — live 80%, 80% native (95% CI 49–94%)"},
      // Exact comparison: a capital W is some other role.
      {"Worker", 9, 10, 9, "MARGINAL", "  Verdict (Worker): MARGINAL — live 90%, 90% native (95% CI 60–98%)"},
      // No runs, whatever the counts say.
      {"worker", 0, 0, 0, "informational", "  Verdict (worker): informational (no runs)"},
      {"helper", 5, 0, 5, "informational", "  Verdict (helper): informational (no runs)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Both functions get the same counts, so the line cannot drift from the verdict it quotes.
    EXPECT_EQ(LiveReplayVerdict(c.role, c.passed, c.total, c.native), c.verdict);
    EXPECT_EQ(FormatVerdictLine(c.role, c.passed, c.total, c.native), c.line);
  }
}

}  // namespace
}  // namespace vornami::eval

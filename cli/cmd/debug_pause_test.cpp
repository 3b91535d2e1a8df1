/*
 * Tests the pause report at two levels. The DebugPause cases run the whole command line against a
 * fake relay in a temporary home and compare exit code, output and error text; the PauseMetrics
 * cases call the parsing, quantile and formatting functions directly with small inputs. The
 * command cases set the relay's page first, then run, and the sample page is built so that its
 * numbers can be checked by hand.
 */
#include <cmath>
#include <limits>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/internal/pause_metrics.h"
#include "cmd/root.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct PauseRun {
  int code = 0;
  std::string out;
  std::string err;
};

// Builds a fresh root command for each run, so flags set by one run do not carry over to the next.
// Both streams are captured, and "debug pause" is put before the given arguments.
PauseRun runPauseCmd(std::vector<std::string> args) {
  // The privacy hook is replaced by one that succeeds at once, so the run does not depend on a
  // stored consent.
  auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
  std::ostringstream out, err;
  root->SetOut(out);
  root->SetErr(err);
  PauseRun r;
  args.insert(args.begin(), {"debug", "pause"});
  r.code = root->Execute(args);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Mixes good samples with ones that must not count: a bound of "junk", a foreign metric, a line
// without a value and a reason whose value is no number. The gpu event carries a timestamp, and
// battery has events but no histogram.
constexpr std::string_view kPage = R"(# HELP vornami_node_pause_events_total Voluntary pauses.
# TYPE vornami_node_pause_events_total counter
vornami_node_pause_events_total{reason="cpu"} 4
vornami_node_pause_events_total{reason="battery"} 2.5
vornami_node_pause_events_total{reason="gpu"} 1 1700000000000
vornami_node_pause_pending_total 3
vornami_node_pause_duration_seconds_sum{reason="cpu"} 50
vornami_node_pause_duration_seconds_count{reason="cpu"} 4
vornami_node_pause_duration_seconds_bucket{reason="cpu",le="5"} 1
vornami_node_pause_duration_seconds_bucket{reason="cpu",le="10"} 2
vornami_node_pause_duration_seconds_bucket{reason="cpu",le="30"} 4
vornami_node_pause_duration_seconds_bucket{reason="cpu",le="+Inf"} 4
vornami_node_pause_duration_seconds_bucket{reason="cpu",le="junk"} 9
vornami_node_pause_duration_seconds_sum{reason="gpu"} 7200
vornami_node_pause_duration_seconds_count{reason="gpu"} 1
vornami_node_pause_duration_seconds_bucket{reason="gpu",le="+Inf"} 1
other_metric{reason="cpu"} 99
broken_line_without_value
vornami_node_pause_events_total{reason="swap"} not-a-number
)";

TEST(DebugPause, ReportAgainstTheFakeRelay) {
  testutil::TempHome home("pause");
  testutil::FakeRelay relay({.tls = false});
  relay.SetMetricsPage(std::string(kPage));
  // The two extra slashes must be gone from both the printed address and the requested path.
  PauseRun r = runPauseCmd({"--relay", relay.url() + "//"});
  ASSERT_EQ(r.code, 0) << r.err;
  // For cpu the average is 50 / 4 = 12.5, shown as 13s; the p90 rank 3.6 lands at 26 between 10
  // and 30. The single gpu bucket is +Inf, which gives an average but no quantiles. The events add
  // up to 4 + 2.5 + 1 = 7.5, so 3 pending make 40%.
  EXPECT_EQ(r.out,
            "Relay: " + relay.url() + "\n"
            "\n"
            "Pause events (cumulative since relay start):\n"
            "  reason        count   ~avg duration p50      p90     \n"
            "  battery         2.5   —             —        —          (no resume observed yet)\n"
            "  cpu               4   13s           10s      26s     \n"
            "  gpu               1   2h            —        —       \n"
            "\n"
            "Mid-task pauses (busy->pending): 3 / 7.5 reason-events  (40%)\n"
            "\n"
            "Note: a pause may carry several reasons, so per-reason counts can\n"
            "sum to more than the number of distinct pause events.\n");
  // The whole report comes from a single scrape.
  ASSERT_EQ(relay.Requests("/metrics").size(), 1u);
}

TEST(DebugPause, EmptyAndPendingOnlyPages) {
  testutil::TempHome home("pauseempty");
  testutil::FakeRelay relay({.tls = false});
  // The configuration's relay address serves when no flag is given.
  testutil::WriteText(home.path() / ".vornami" / "config.toml", "relay_url = \"" + relay.url() + "/\"\n");
  // A valid page without any pause metric must read as "no pauses", not as an error.
  relay.SetMetricsPage("# nothing here\nup 1\n");
  PauseRun r = runPauseCmd({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Relay: " + relay.url() + "\n\nNo pauses recorded yet.\n");

  // With no events there is no total to divide by, so the table has a heading without rows and the
  // last line shows no percentage.
  relay.SetMetricsPage("vornami_node_pause_pending_total 2\n");
  r = runPauseCmd({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Relay: " + relay.url() + "\n\nPause events (cumulative since relay start):\n"
                   "  reason        count   ~avg duration p50      p90     \n\n"
                   "Mid-task pauses (busy->pending): 2 recorded\n\n"
                   "Note: a pause may carry several reasons, so per-reason counts can\n"
                   "sum to more than the number of distinct pause events.\n");
}

TEST(DebugPause, FetchFailures) {
  testutil::TempHome home("pausefail");
  testutil::FakeRelay relay({.tls = false});  // no page set: 404
  PauseRun r = runPauseCmd({"--relay", relay.url()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: relay /metrics returned status 404\n")) << r.err;

  // Once the relay is stopped nothing answers at this address, so the failure comes from opening
  // the request and not from a status as above.
  const std::string gone = relay.url();
  relay.Stop();
  r = runPauseCmd({"--relay", gone});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: fetch " + gone + "/metrics: "));

  // The command takes no positional arguments, so this fails without a relay.
  r = runPauseCmd({"extra"});
  EXPECT_EQ(r.code, 1);
}

// Puts one sample at the start and one beyond the read limit; the first must be reported and the
// second must not.
TEST(DebugPause, PageBeyondEightMiBIsCut) {
  testutil::TempHome home("pausebig");
  testutil::FakeRelay relay({.tls = false});
  std::string page = "vornami_node_pause_pending_total 2\n";
  // Filler lines are comments, so they add size without adding samples, and a cut in the middle of
  // one leaves only a shorter comment.
  const std::string filler = "# " + std::string(1022, 'x') + "\n";
  while (page.size() < (8u << 20)) page += filler;
  page += "vornami_node_pause_events_total{reason=\"late\"} 1\n";
  relay.SetMetricsPage(page);
  PauseRun r = runPauseCmd({"--relay", relay.url()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Mid-task pauses (busy->pending): 2 recorded\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("late")));
}

// Two nodes report the same reason: the 5 replaces the 3 instead of making 8, and the total is 5 +
// 2 = 7. The empty reason sorts before "cpu".
TEST(PauseMetrics, LaterSamplesReplaceEarlierOnes) {
  PauseMetrics m = parsePauseMetrics(
      "vornami_node_pause_events_total{reason=\"cpu\",node=\"a\"} 3\n"
      "vornami_node_pause_events_total{reason=\"cpu\",node=\"b\"} 5\n"
      "  vornami_node_pause_events_total 2  \n");  // no reason label: the empty reason
  ASSERT_EQ(m.reasons.size(), 2u);
  EXPECT_EQ(m.reasons[0].reason, "");
  EXPECT_EQ(m.reasons[0].events, 2);
  EXPECT_EQ(m.reasons[1].reason, "cpu");
  EXPECT_EQ(m.reasons[1].events, 5);
  EXPECT_EQ(m.total_events, 7);
}

// Runs a table of single lines through the parser, covering timestamps, escapes, a trailing comma
// and broken forms.
TEST(PauseMetrics, ParseMetricLine) {
  struct Case {
    std::string line;
    bool sample;
    std::string name;
    double value;
    std::map<std::string, std::string> labels;
  };
  const std::vector<Case> cases = {
      {"up 1", true, "up", 1, {}},
      {"up 1.5e3 1700000000", true, "up", 1500, {}},
      {"up", false, "", 0, {}},
      {"up abc", false, "", 0, {}},
      {"m{a=\"x\"} +Inf", true, "m", kInf, {{"a", "x"}}},
      {"m{a=\"x\", b=\"y\",} 2", true, "m", 2, {{"a", "x"}, {"b", "y"}}},
      {"m{a=\"say \\\"hi\\\"\",b=\"c:\\\\d\\ne\"} 1", true, "m", 1, {{"a", "say \"hi\""}, {"b", "c:\\d\ne"}}},
      // A "}" inside a value ends the labels there; the rest is no number.
      {"m{a=\"x}y\"} 1", false, "m", 0, {}},
      {"m{a=\"x\"", false, "", 0, {}},
      {"m{a=\"x\"}", false, "m", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MetricLine m = parseMetricLine(c.line);
    EXPECT_EQ(m.sample, c.sample);
    // A rejected line may have its name filled in already, so its other fields are not part of the
    // contract and are not compared.
    if (!c.sample) continue;
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.value, c.value);
    EXPECT_EQ(m.labels, c.labels);
  }
  // NaN is not equal to itself and would fail the table's EXPECT_EQ, so it is checked apart.
  EXPECT_TRUE(std::isnan(parseMetricLine("m NaN").value));
  EXPECT_TRUE(parseMetricLine("m NaN").sample);
}

TEST(PauseMetrics, Labels) {
  EXPECT_EQ(unescapeLabel("plain"), "plain");
  // An unknown escape such as \x loses its backslash and keeps the letter.
  EXPECT_EQ(unescapeLabel(R"(a\"b\\c\nd\xe)"), "a\"b\\c\nd" "xe");
  EXPECT_EQ(unescapeLabel("end\\"), "end\\");
  // Unquoted value or missing close quote end the walk.
  EXPECT_EQ(parseLabels("a=\"1\",b=2,c=\"3\""), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(parseLabels("a=\"1\",b=\"open"), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(parseLE("+Inf"), kInf);
  EXPECT_EQ(parseLE("0.25"), 0.25);
  EXPECT_FALSE(parseLE("x").has_value());
}

TEST(PauseMetrics, Quantiles) {
  const std::map<double, double> cpu = {{5, 1}, {10, 2}, {30, 4}, {kInf, 4}};
  // Rank 2 meets the cumulative count of the second bucket exactly, which gives that bucket's
  // upper bound.
  EXPECT_EQ(quantile(cpu, 4, 0.5), 10);
  // Rank 3.6 is 1.6 of the 2 observations into the bucket from 10 to 30: 10 + 20 * 0.8.
  EXPECT_EQ(quantile(cpu, 4, 0.9), 26);
  EXPECT_FALSE(quantile(cpu, 0, 0.5).has_value());
  EXPECT_FALSE(quantile({}, 4, 0.5).has_value());
  // Only the +Inf bucket holds the rank: the highest finite bound.
  EXPECT_EQ(quantile({{5, 1}, {10, 1}, {kInf, 10}}, 10, 0.9), 10);
  // With no finite bound at all there is nothing to report.
  EXPECT_FALSE(quantile({{kInf, 3}}, 3, 0.5).has_value());
  // An empty bucket before the rank: its bound.
  EXPECT_EQ(quantile({{5, 0}, {10, 0}}, 0.0001, 0), 5);
}

TEST(PauseMetrics, HumanizeDuration) {
  // The pairs sit on the edges: 0.5 and 59.5 round up, 60 changes the unit, 3600 drops the empty
  // minutes, and 1e300 is clamped to the largest whole second that fits.
  const std::vector<std::pair<double, std::string>> cases = {
      {-1, "—"},     {std::nan(""), "—"}, {0, "0s"},       {0.4, "0s"},    {0.5, "1s"},
      {59.4, "59s"}, {59.5, "60s"},       {60, "1m"},      {90, "1m30s"},  {3599, "59m59s"},
      {3600, "1h"},  {5400, "1h30m"},     {3661, "1h01m"}, {1e300, "2562047h47m"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(humanizeDuration(seconds), want) << seconds;
}

}  // namespace
}  // namespace vornami::cmd

// The baseline comparison and the submission against a fake relay: what is
// printed, what is sent, and that no failure reaches the caller.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "eval/internal/network_run.h"
#include "testutil/log_capture.h"
#include "testutil/relay/fake_relay.h"

namespace vornami::eval {
namespace {

using testutil::FakeReply;

// Each row gives our passed and total, then the baseline's numerator and denominator. The first
// two rows put the zero on either side in turn; the 724/1000 row pins that a gap of 0.4 still
// counts as higher although it prints as +0.
TEST(BaselineVerdict, Sentences) {
  struct Case {
    int64_t passed, total, num, den;
    std::string want;
  } cases[] = {
      {0, 0, 7, 10, "Not enough data to compare."},
      {7, 10, 0, 0, "Not enough data to compare."},
      {7, 10, 7, 10, "Your model matches the network baseline."},
      {724, 1000, 72, 100, "Your model scores higher than the network baseline (+0 pts)."},
      {5, 10, 8, 10, "Your model scores lower than the network baseline (-30 pts)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baselineVerdict(c.passed, c.total, {.numerator = c.num, .denominator = c.den}), c.want);
  }
}

// 0.874 and 0.875 lie on either side of the rounding step, 1.2 runs into the cap, and zero and a
// negative score both end at 0.
TEST(BasicsScoreFrac, RoundsAndCaps) {
  struct Case {
    double score;
    int64_t want;
  } cases[] = {{0.874, 87}, {0.875, 88}, {1.2, 100}, {0, 0}, {-0.5, 0}, {1.0, 100}};
  for (const auto& c : cases) {
    protocol::ScoreFrac f = basicsScoreFrac(c.score);
    EXPECT_EQ(f.numerator, c.want) << c.score;
    EXPECT_EQ(f.denominator, 100) << c.score;
  }
}

// The shared input of the tests below. EvalSuiteVersion is not set here, so the version 4 they
// expect comes from the record's default; changing that default means changing those expectations.
NetworkEvalResult submittedResult() {
  NetworkEvalResult r{.Model = "qwen3:8b", .Role = "worker", .BasicsScore = 0.874, .LiveReplayPassed = 7,
                      .LiveReplayTotal = 10, .HardwareLane = "default"};
  r.Scenarios = std::vector<NetworkScenarioOutcome>{{.Name = "fix_the_bug", .Class = "edit", .Runs = 2, .Passed = 1,
                                                     .PassedNative = 1, .Errors = 1, .FailedChecks = {"NoEdit"}}};
  return r;
}

TEST(EvalSubmission, FromSingleAndMultiRoleResults) {
  protocol::EvalSubmission s = evalSubmissionFromResult(submittedResult(), "v0.38.0");
  EXPECT_EQ(s.schema_version, 1);
  EXPECT_EQ(s.role.value, "worker");
  EXPECT_EQ(s.basics_score.numerator, 87);
  EXPECT_EQ(s.livereplay_score.numerator, 7);
  EXPECT_EQ(s.livereplay_score.denominator, 10);
  EXPECT_EQ(s.eval_suite_version, 4);
  EXPECT_EQ(s.client_version, "v0.38.0");
  EXPECT_EQ(s.hardware_lane, "default");
  ASSERT_EQ(s.scenarios.size(), 1u);
  // Passed 1 of 2 runs has to arrive as the score {1, 2}. Comparing the JSON forms covers the
  // written fields at once, including passed_recovered, which neither side sets.
  const protocol::EvalScenarioResult want{.name = "fix_the_bug", .class_ = "edit", .score = {1, 2},
                                          .passed_native = 1, .errors = 1, .failed_checks = {"NoEdit"}};
  EXPECT_EQ(s.scenarios[0].ToJSON(), want.ToJSON());
  // The builder never sets the flag; submitEvalResult does so afterwards.
  EXPECT_FALSE(s.official);

  // A multi-role result: the first role, the summed runs, no scenarios.
  NetworkEvalResult multi{.Model = "qwen3:8b", .Role = "planner", .LiveReplayPassed = 12, .LiveReplayTotal = 30};
  // The role totals 10 and 20 add up to the 30 set above. The submission takes its numbers from
  // the outer result and does not add up the roles itself.
  multi.RoleResults = {{.Role = "planner", .LiveReplayTotal = 10}, {.Role = "worker", .LiveReplayTotal = 20}};
  protocol::EvalSubmission m = evalSubmissionFromResult(multi, "v0.38.0");
  EXPECT_EQ(m.role.value, "planner");
  EXPECT_EQ(m.livereplay_score.numerator, 12);
  EXPECT_EQ(m.livereplay_score.denominator, 30);
  EXPECT_TRUE(m.scenarios.empty());
}

// GoogleTest builds a new fixture for each test, so prepared replies, recorded requests and edits
// to cfg do not carry over from one test to the next.
class RelaySteps : public ::testing::Test {
 protected:
  // The replay score is fixed at 8/10 against the 7/10 of submittedResult. Model, suite version
  // and found vary, since printBaselineComparison branches on them.
  std::string baselineJSON(std::string model, int64_t suite, bool found = true) {
    return nlohmann::json{{"found", found},
                          {"role", "worker"},
                          {"model", model},
                          {"basics_score", {{"numerator", 90}, {"denominator", 100}}},
                          {"livereplay_score", {{"numerator", 8}, {"denominator", 10}}},
                          {"eval_suite_version", suite}}
        .dump();
  }
  // Passes cfg by pointer, so a test can clear a field and call again to see the effect.
  std::string compare() {
    std::ostringstream out;
    printBaselineComparison(ctx, out, {.cfg = &cfg}, submittedResult());
    return out.str();
  }
  std::string submit(bool official) {
    std::ostringstream out;
    submitEvalResult(ctx, out, {.cfg = &cfg}, submittedResult(), official, "v0.38.0");
    return out.str();
  }

  // Must stay declared before cfg: members are initialized in declaration order, and the cfg
  // initializer asks the relay for its URL.
  testutil::FakeRelay relay{testutil::FakeRelay::Options{.tls = false}};
  config::Config cfg = [this] {
    config::Config c;
    c.RelayURL = relay.url();
    c.RelayToken = "tok-123";
    return c;
  }();
  base::Context ctx = base::Context::Background();
};

TEST_F(RelaySteps, BaselineComparison) {
  relay.On("/v1/eval/baseline").Reply(FakeReply::Json(baselineJSON("qwen3:8b", 4)));
  // 70% against 80% gives the gap of 10 points.
  EXPECT_EQ(compare(), "\n=== network baseline comparison ===\n"
                       "  This model is the current network worker model.\n"
                       "  Your qwen3:8b: 7/10 (70%)\n"
                       "  Network baseline qwen3:8b: 8/10 (80%)\n"
                       "  Your model scores lower than the network baseline (-10 pts).\n");
  auto reqs = relay.Requests("/v1/eval/baseline");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The colon of the model name has to arrive percent-encoded.
  EXPECT_EQ(reqs[0].query, "model=qwen3%3A8b&role=worker&suite_version=4");
  // cfg does hold a token at this point, so this pins that the lookup does not send it.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));

  // Both the model and the suite differ here. Only the version notice may appear, without either
  // score.
  relay.On("/v1/eval/baseline").Reply(FakeReply::Json(baselineJSON("other:14b", 3)));
  EXPECT_EQ(compare(), "\n=== network baseline comparison ===\n"
                       "  Baseline suite v3 differs from this run's v4 — scores not directly comparable.\n");

  // Silent on every failure.
  relay.On("/v1/eval/baseline").Reply(FakeReply::Json(baselineJSON("", 4, false)));
  relay.On("/v1/eval/baseline").Reply(FakeReply::Error(500, "down"));
  relay.On("/v1/eval/baseline").Reply(FakeReply::Json("{not json"));
  // One call for each reply prepared above: no baseline found, a server error, and a body that is
  // not JSON. The index tells which one printed something.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(compare(), "") << i;

  // Without a token the comparison still asks; without a URL nothing is sent.
  cfg.RelayToken.clear();
  // Suite 3 leads to the version notice, which is enough to show that a request was made and
  // answered.
  relay.On("/v1/eval/baseline").Reply(FakeReply::Json(baselineJSON("qwen3:8b", 3)));
  EXPECT_NE(compare(), "");
  cfg.RelayURL.clear();
  // Counts requests on all paths, so the check at the end covers both the empty URL and the null
  // cfg.
  const size_t before = relay.Requests().size();
  EXPECT_EQ(compare(), "");
  std::ostringstream out;
  printBaselineComparison(ctx, out, {.cfg = nullptr}, submittedResult());
  EXPECT_EQ(relay.Requests().size(), before);
}

TEST_F(RelaySteps, Submission) {
  relay.On("/v1/eval").Reply(FakeReply::Json("{}")).Reply(FakeReply::Json("{}"));
  EXPECT_EQ(submit(false), "Submitted eval result to the relay for review.\n");
  EXPECT_EQ(submit(true),
            "Submitted eval result to the relay as an official baseline (relay enforces maintainer-only; non-admins "
            "are stored unofficial).\n");
  auto reqs = relay.Requests("/v1/eval");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Decoding and encoding again makes the comparison independent of the body's layout. The first
  // request was unofficial, so it equals the builder's result unchanged.
  auto sent = protocol::EvalSubmission::FromJSON(reqs[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ToJSON(), evalSubmissionFromResult(submittedResult(), "v0.38.0").ToJSON());
  // A missing key falls back to false, so this passes only if the flag was really sent as true.
  EXPECT_TRUE(nlohmann::json::parse(reqs[1].body).value("official", false));

  testutil::LogCapture log;
  relay.On("/v1/eval").Reply(FakeReply::Error(503, "busy"));
  // The output stays empty because the warning goes to the log, which is checked next.
  EXPECT_EQ(submit(false), "");
  EXPECT_NE(log.Text().find("warning: eval submission failed (results still saved locally): "), std::string::npos);

  cfg.RelayToken.clear();
  // Drops the warning of the 503 case, so the next search sees only what the coming call logs.
  log.Clear();
  EXPECT_EQ(submit(true), "");
  EXPECT_NE(log.Text().find("warning: --submit set but relay is not configured (run `vornami login` first) — "
                            "skipping submission"),
            std::string::npos);
  // Two accepted submissions and the one answered with 503 make three: the failed one was not
  // repeated, and the one without a token was never sent.
  EXPECT_EQ(relay.Requests("/v1/eval").size(), 3u);
}

}  // namespace
}  // namespace vornami::eval

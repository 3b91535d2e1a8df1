/*
 * Checks the timing records, the minted identifiers and the evaluation records. Timing and
 * evaluation JSON is compared as exact text, mostly by a round trip through RoundTrip, which fixes
 * key order and omission rules. The identifier tests check shape, repeatability and known values.
 * Validation cases start from one valid submission and break it in a single edit, so the expected
 * message shows which check fired.
 */
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/internal/testing.h"
#include "protocol/eval.h"
#include "protocol/ids.h"
#include "protocol/timing.h"

namespace vornami::protocol {
namespace {

using ::testing::MatchesRegex;

using testing::RoundTrip;

TEST(TimingTest, Forms) {
  EXPECT_EQ(RecoveryStats{}.ToJSON(), R"({"nudges":{}})");
  RecoveryStats r;
  // Inserted out of order on purpose: the expected text has empty_response first because the map
  // sorts its keys.
  r.retries_by_type = {{"timeout", 1}, {"empty_response", 2}};
  r.nudges.plan_stall = 1;
  r.relay_retry_frames = 3;
  EXPECT_EQ(r.ToJSON(),
            R"({"retries_by_type":{"empty_response":2,"timeout":1},"nudges":{"plan_stall":1},"relay_retry_frames":3})");

  // One profile that covers the omission rules together: a span with and without tokens, an empty
  // tokens object that a node still writes, and an empty nudges object inside recovery.
  const std::string profile =
      R"({"protocol_version":3,"request_id":"req_1","total_ms":5200,)"
      R"("spans":[{"phase":"optimize","ms":12},{"phase":"relay","request_id":"req_1","ms":5000,)"
      R"("tokens":{"prompt_tokens":900,"gen_tok_per_sec":25.5,"prompt_cache_hit":true}}],)"
      R"("nodes":[{"node_id":"n1","role":"worker","model":"qwen3:8b","served_model":"qwen3:8b-q4",)"
      R"("request_id":"req_1","total_ms":4800,"tokens":{},"recovery":{"inference_retries":1,"nudges":{}}}],)"
      R"("recovery":{"nudges":{"web_citation":2}}})";
  EXPECT_EQ(RoundTrip<RequestTimingProfile>(profile), profile);
  const std::string turn = R"({"planning_ms":120,"pressure_tier":"low","served_by_node_id":"n"})";
  EXPECT_EQ(RoundTrip<TurnSummary>(turn), turn);
  // Durations are integers; a fractional one fails the read and is not rounded.
  EXPECT_FALSE(RequestTimingProfile::FromJSON(R"({"total_ms":1.5})"));
}

TEST(TimingTest, ComputeTokPerSec) {
  // Zero tokens, zero time and negative tokens each give 0, with no division made.
  EXPECT_EQ(ComputeTokPerSec(0, 1000), 0);
  EXPECT_EQ(ComputeTokPerSec(10, 0), 0);
  EXPECT_EQ(ComputeTokPerSec(-5, 100), 0);
  EXPECT_EQ(ComputeTokPerSec(50, 2000), 25);
  // The rate is not rounded to a whole number.
  EXPECT_DOUBLE_EQ(ComputeTokPerSec(1, 3), 1000.0 / 3);
}

TEST(IdsTest, Forms) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewRequestID();
    ASSERT_TRUE(id);
    // 16 random bytes give 32 hex digits.
    EXPECT_THAT(*id, MatchesRegex("req_[0-9a-f]{32}"));
    seen.insert(*id);
  }
  // A repeated id would make the set smaller than the number of calls.
  EXPECT_EQ(seen.size(), 50u);

  std::string s = NewSessionID("anonymous", "fix the bug");
  EXPECT_THAT(s, MatchesRegex("sess_[0-9a-f]{16}"));
  // The id depends only on the two texts, so the same pair gives the same id on every call.
  EXPECT_EQ(s, NewSessionID("anonymous", "fix the bug"));
  EXPECT_EQ(s, NewSessionID("anonymousfix", " the bug"));  // boundary not hashed
  EXPECT_NE(s, NewSessionID("anonymous", "fix the bugs"));
  // SHA-256("") begins e3b0c44298fc1c14.
  EXPECT_EQ(NewSessionID("", ""), "sess_e3b0c44298fc1c14");

  EXPECT_EQ(NewExchangeID(1), "ex_001");
  EXPECT_EQ(NewExchangeID(7), "ex_007");
  EXPECT_EQ(NewExchangeID(42), "ex_042");
  EXPECT_EQ(NewExchangeID(1234), "ex_1234");
  EXPECT_EQ(MapToolInvocationID("toolu_01"), "ti_toolu_01");
}

TEST(EvalTest, Roles) {
  // Parsing trims the blanks and lowers the case, and the stored value is the normalized one.
  auto r = ParseEvalRole(" Planner ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, "planner");
  // "all" is not a role of its own, and an empty text does not fall back to a default.
  EXPECT_FALSE(ParseEvalRole("all"));
  EXPECT_FALSE(ParseEvalRole(""));
  // Valid accepts the same looseness in case and trailing blanks as parsing does.
  EXPECT_TRUE(EvalRole{"WORKER "}.Valid());
  EXPECT_FALSE(EvalRole{"boss"}.Valid());
  auto all = AllEvalRoles();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].value, "planner");
  EXPECT_EQ(all[1].value, "worker");
  EXPECT_EQ(all[2].value, "helper");
}

TEST(EvalTest, Scores) {
  EXPECT_EQ((ScoreFrac{3, 4}.Pct()), 75);
  // A zero denominator gives 0 percent and no division.
  EXPECT_EQ((ScoreFrac{3, 0}.Pct()), 0);
  // Add sums the parts separately, as when pooling two test runs: 1 + 3 = 4 passed out of 2 + 5 =
  // 7. It is not the sum of the fractions.
  ScoreFrac sum = ScoreFrac{1, 2}.Add(ScoreFrac{3, 5});
  EXPECT_EQ(sum.numerator, 4);
  EXPECT_EQ(sum.denominator, 7);
}

TEST(EvalTest, Validate) {
  EvalSubmission s;
  s.model = "qwen3:8b";
  s.role = {"helper"};
  // An empty score is allowed as long as the other one has a positive denominator, here 5.
  s.basics_score = {0, 0};
  s.livereplay_score = {2, 5};
  // Validate returns an error or nothing, so false means the submission is valid.
  EXPECT_FALSE(s.Validate());

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(EvalSubmission&);
    const char* message;
  };
  const Case cases[] = {
      {"blank model", [](EvalSubmission& x) { x.model = "  "; }, "eval submission: model: must not be empty"},
      {"bad role", [](EvalSubmission& x) { x.role = {"all"}; }, "eval submission: role: must be planner, worker, or helper"},
      {"negative", [](EvalSubmission& x) { x.basics_score.denominator = -1; },
       "eval submission: score: denominator must not be negative"},
      {"both zero", [](EvalSubmission& x) { x.livereplay_score = {0, 0}; },
       "eval submission: score: at least one score must have a positive denominator"},
      {"model checked first", [](EvalSubmission& x) { x.model = ""; x.role = {"x"}; },
       "eval submission: model: must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so one case's damage does not carry over to the next. In the
    // both zero case the edit clears only livereplay_score, since basics_score is already 0/0.
    EvalSubmission x = s;
    c.edit(x);
    auto err = x.Validate();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), c.message);
  }
}

TEST(EvalTest, RecordsRoundTrip) {
  const std::string sub =
      R"({"schema_version":1,"model":"m","role":"worker","basics_score":{"numerator":3,"denominator":4},)"
      R"("livereplay_score":{"numerator":0,"denominator":0},"eval_suite_version":2,"client_version":"v0.38.0",)"
      R"("scenarios":[{"name":"edit-file","class":"edit","score":{"numerator":1,"denominator":1},)"
      R"("passed_native":1,"failed_checks":["no_loop"]}],"official":true})";
  EXPECT_EQ(RoundTrip<EvalSubmission>(sub), sub);
  const std::string base =
      R"({"found":false,"role":"","model":"","basics_score":{"numerator":0,"denominator":0},)"
      R"("livereplay_score":{"numerator":0,"denominator":0},"eval_suite_version":0})";
  // An empty object is accepted: missing keys take their defaults, and the members shown here are
  // written even when empty or zero.
  EXPECT_EQ(RoundTrip<EvalBaseline>("{}"), base);
}

}  // namespace
}  // namespace vornami::protocol

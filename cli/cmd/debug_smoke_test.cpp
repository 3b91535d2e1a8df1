/*
 * Runs the whole `debug smoke` command against a fake relay and compares its printed steps and
 * exit code. Each test scripts the relay's answers first, then calls `Run`, which builds a new
 * root command and captures both output streams. Two tests cover passing runs, a table covers a
 * failure at each step that can fail the run, and the last test checks that a token is refused for
 * a remote host over plain HTTP.
 */
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/root.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

struct SmokeRun {
  int code = 0;
  std::string out;
  std::string err;
};

// The members are public because the case scripts reach them through a `DebugSmokeTest&`. A
// `TEST_F` body belongs to a derived class, and C++ does not let it use protected members through
// a reference to the base.
class DebugSmokeTest : public ::testing::Test {
 public:
  // A fresh home has no config token and no classification, which the missing token case and the
  // `not found` line depend on.
  testutil::TempHome home{"smoke"};
  testutil::FakeRelay relay{{.tls = false}};

  SmokeRun Run(bool with_token = true) {
    auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
    std::ostringstream out, err;
    root->SetOut(out);
    root->SetErr(err);
    std::vector<std::string> args = {"debug", "smoke", "--relay-url", relay.url(), "--timeout", "20s"};
    if (with_token) args.insert(args.end(), {"--token", "tok"});
    int code = root->Execute(args);
    return {code, out.str(), err.str()};
  }
  void Health(const std::string& body) { relay.On("/health/deep").Reply(testutil::FakeReply::Json(body)); }
  // `network` is pasted into the JSON as it stands, so it must be a complete JSON value.
  void Status(const std::string& network) {
    relay.On("/v1/status").Reply(
        testutil::FakeReply::Json(R"({"status":"ok","network_model":"m1","network":)" + network + "}"));
  }
};

TEST_F(DebugSmokeTest, PassesWithWarningsThatDoNotFail) {
  // Passes although `status` is `degraded`, since only the other string fields are judged. The
  // object in `extra` and the number in `n` are ignored.
  Health(R"({"status":"degraded","version":"9","postgres":"ok","redis":"ok","nodes_connected":3,"extra":{"x":1},"n":5})");
  // Chosen to trigger both warnings: 25 requests reach the minimum of 20, 50 ms is under 100 ms
  // and 0.85 is under 0.9.
  Status(R"({"online_nodes":1,"reliability":{"total_requests":25,"success_rate":0.85,"avg_ttft_ms":50,"avg_tps":12.5}})");
  // Three pieces count: the `text_delta` frame, the `content_block_delta` and the choice with
  // content `b`. The empty choice, the `event:` line and the line that is not JSON add nothing,
  // which gives the expected 3 tokens.
  relay.On("/v1/messages").Reply(testutil::FakeReply::Events().Raw(
      "event: x\ndata: {\"frame_type\":\"text_delta\",\"payload\":\"hi\"}\n\n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}},{\"delta\":{\"content\":\"\"}}]}\n\n"
      "data: not json\n\n"
      "data: [DONE]\n\n"));
  auto run = Run();
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Step 1: Checking relay health...\n  Relay: postgres OK, redis OK\n"));
  EXPECT_THAT(run.out, HasSubstr("  Nodes online: 3 (hub), model: m1\n"));
  EXPECT_THAT(run.out, HasSubstr("  Trace complete (3 tokens, done=true)\n"));
  EXPECT_THAT(run.out, HasSubstr("  total_requests=25  success_rate=85.0%  avg_ttft_ms=50ms  avg_tps=12.5\n"));
  EXPECT_THAT(run.out, HasSubstr("  WARNING: avg_ttft_ms suspiciously low"));
  EXPECT_THAT(run.out, HasSubstr("  WARNING: success_rate 85.0% is below 90% — network may be degraded\n"));
  EXPECT_THAT(run.out, HasSubstr("  Classification: not found — run `vornami setup` to classify this node\n"));
  EXPECT_THAT(run.out, EndsWith("\nSmoke test passed\n"));
  // The fake relay speaks plain HTTP and still receives the token, so the HTTPS rule lets its
  // local address through.
  EXPECT_EQ(relay.Requests("/health/deep")[0].Header("Authorization"), "Bearer tok");
}

TEST_F(DebugSmokeTest, StatusCacheCountAndStreamsWithoutDone) {
  Health(R"({"status":"ok"})");
  // With no `nodes_connected` in the health answer, the 2 from here is used. 19 requests are one
  // short of the minimum, so the poor success rate and the 1 ms latency give no warning.
  Status(R"({"online_nodes":2,"reliability":{"total_requests":19,"success_rate":0.1,"avg_ttft_ms":1,"avg_tps":1}})");
  relay.On("/v1/messages").Reply(testutil::FakeReply::Events().Raw(
      "data: {\"frame_type\":\"text_delta\",\"payload\":\"a\"}\n\ndata: {\"frame_type\":\"text_delta\",\"payload\":\"b\"}\n\n"));
  auto run = Run();
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("  Nodes online: 2 (status cache), model: m1\n"));
  EXPECT_THAT(run.out, HasSubstr("  Trace complete (2 tokens, done=false)\n"));
  EXPECT_THAT(run.out, HasSubstr("  (too few requests for reliable health assessment)\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("WARNING")));
}

TEST_F(DebugSmokeTest, FailsAtTheFirstFailingStep) {
  // `fail` is the beginning of the text after `FAIL: `, and `label` is the step named in the last
  // line of output.
  struct Case {
    const char* name;
    std::function<void(DebugSmokeTest&)> script;
    bool token;
    std::string fail;
    std::string label;
  };
  const std::string ok_health = R"({"status":"ok","postgres":"ok"})";
  const Case cases[] = {
      {"health status", [&](DebugSmokeTest& t) { t.relay.On("/health/deep").Reply(testutil::FakeReply::Error(503, "x")); },
       true, "health check returned status 503", "Step 1 (health)"},
      {"health not an object", [&](DebugSmokeTest& t) { t.Health("[1]"); }, true, "health decode: ", "Step 1 (health)"},
      {"a service down", [&](DebugSmokeTest& t) { t.Health(R"({"postgres":"ok","redis":"down"})"); }, true,
       "relay health: redis = down", "Step 1 (health)"},
      {"status fails",
       [&](DebugSmokeTest& t) {
         t.Health(ok_health);
         t.relay.On("/v1/status").Reply(testutil::FakeReply::Error(500, "x"));
       },
       true, "could not fetch relay status: ", "Step 2 (status)"},
      {"no nodes",
       [&](DebugSmokeTest& t) {
         // The zero from the health answer must win over the 4 online nodes in the status answer.
         t.Health(R"({"nodes_connected":0})");
         t.Status(R"({"online_nodes":4})");
       },
       true, "no nodes online — network has no compute", "Step 2 (node count)"},
      {"no token",
       [&](DebugSmokeTest& t) {
         // Health and status are scripted to succeed because a run without a token gets through
         // both before it stops.
         t.Health(ok_health);
         t.Status(R"({"online_nodes":1})");
       },
       false, "no relay token available", "Step 3 (relay trace)"},
      {"relay refuses",
       [&](DebugSmokeTest& t) {
         t.Health(ok_health);
         t.Status(R"({"online_nodes":1})");
         t.relay.On("/v1/messages").Reply(testutil::FakeReply::Error(503, "busy"));
       },
       true, "relay send: ", "Step 3 (relay trace)"},
      {"stream error",
       [&](DebugSmokeTest& t) {
         t.Health(ok_health);
         t.Status(R"({"online_nodes":1})");
         t.relay.On("/v1/messages").Reply(testutil::FakeReply::Events().Raw(
             "data: {\"error\":{\"type\":\"x\",\"message\":\"node died\"}}\n\n"));
       },
       true, "relay stream error: node died", "Step 3 (relay trace)"},
      {"empty stream",
       [&](DebugSmokeTest& t) {
         t.Health(ok_health);
         t.Status(R"({"online_nodes":1})");
         // A line starting with a colon is a comment in an event stream, so this stream ends with
         // neither content nor an end marker.
         t.relay.On("/v1/messages").Reply(testutil::FakeReply::Events().Raw(": keep-alive\n\n"));
       },
       true, "stream ended with no tokens and no [DONE]", "Step 3 (relay trace)"},
  };
  // All cases share one fixture and one relay. Each script therefore sets up only the answers its
  // run gets as far as asking for, so that none is left over for the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*this);
    auto run = Run(c.token);
    EXPECT_EQ(run.code, 1);
    EXPECT_THAT(run.out, HasSubstr("  FAIL: " + c.fail));
    // Matching the end of the output also proves that no later step printed anything after the
    // failure.
    EXPECT_THAT(run.out, EndsWith("\nSmoke test FAILED at " + c.label + "\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("Smoke test passed")));
  }
}

TEST(DebugSmoke, NoTokenInTheClearToARemoteHost) {
  testutil::TempHome home{"smoke"};
  auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
  std::ostringstream out, err;
  root->SetOut(out);
  root->SetErr(err);
  // No relay is started here: the URL check refuses before a request is made. The `.invalid`
  // top-level domain is reserved and never resolves, so the token could not reach a real host
  // anyway.
  EXPECT_EQ(root->Execute({"debug", "smoke", "--relay-url", "http://relay.example.invalid", "--token", "tok"}), 1);
  EXPECT_THAT(out.str(), HasSubstr("  FAIL: health check failed: relay_url must use HTTPS"));
}

}  // namespace
}  // namespace vornami::cmd

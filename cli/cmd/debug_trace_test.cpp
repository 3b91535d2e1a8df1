/*
 * Drives the `debug trace` command in process against a scripted fake relay and checks its printed
 * report, exit code and outgoing request. Each test scripts replies by path on the fixture's
 * relay, passes the relay's URL and a token through runTrace, and compares the captured text once
 * withoutStamps has removed the changing times. Replies have to be scripted before the run,
 * because the command asks for status and balance and then reads the message stream within a
 * single Execute call. The tests cover a full stream, a relay with no nodes, and the points at
 * which a run ends with code 1.
 */
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/root.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct TraceRun {
  int code = 0;
  std::string out;
  std::string err;
};

// Builds a new command tree for each run, so flags parsed in one run cannot carry over to the next
// within a test. The privacy hook returns success at once, which lets the command go ahead without
// a stored acceptance. The streams are local, so their text is copied into the result before they
// go out of scope.
TraceRun runTrace(const std::vector<std::string>& extra) {
  auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
  std::ostringstream out, err;
  root->SetOut(out);
  root->SetErr(err);
  std::vector<std::string> args = {"debug", "trace"};
  args.insert(args.end(), extra.begin(), extra.end());
  int code = root->Execute(args);
  return {code, out.str(), err.str()};
}

// The report lines without their time stamps.
std::string withoutStamps(const std::string& s) {
  // The pattern takes in the space after the bracket and exactly one decimal digit: "[0.3s]
  // preflight" becomes "preflight". Text without such a stamp passes through unchanged, so the
  // echoed stream lines survive.
  return std::regex_replace(s, std::regex(R"(\[[0-9]+\.[0-9]s\] )"), "");
}

// Rebuilds one report line as it looks after withoutStamps. The name is padded to 14 columns and
// followed by a space, so "error" (5 letters) gets 9 spaces of padding plus 1 before its message.
std::string phase(const std::string& p, const std::string& msg) {
  return fmt::format("{:<14} {}\n", p, msg);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own home folder and
// a relay that has no scripted replies or recorded requests. The relay runs without TLS, and its
// address is known only at run time, so flags() asks for it on each call.
class DebugTraceTest : public ::testing::Test {
 protected:
  testutil::TempHome home{"trace"};
  testutil::FakeRelay relay{{.tls = false}};
  std::vector<std::string> flags() { return {"--relay-url", relay.url(), "--token", "tok"}; }
};

TEST_F(DebugTraceTest, ReportsEveryStageOfAScriptedStream) {
  relay.On("/v1/status").Reply(testutil::FakeReply::Json(
      R"({"status":"ok","network_model":"m1","network":{"online_nodes":2}})"));
  relay.On("/v1/ledger/balance").Reply(testutil::FakeReply::Json(
      R"({"balance":50,"tokens_served":7,"tokens_consumed":3,"active_requests":1})"));
  // The script mixes counted and uncounted events. The thinking delta and the two closed text
  // deltas make the 3 tokens in the report; the ping and the data without an event name leave no
  // line. The last text delta has no blank line to close it, so it must not raise the count to 4.
  // One error carries plain text and one carries JSON, to cover both ways of printing the message.
  relay.On("/v1/messages")
      .Reply(testutil::FakeReply::Events().Raw(
          "event: message_start\ndata: {}\n\n"
          "event: thinking_delta\ndata: {}\n\n"
          "event: text_delta\ndata: {\"x\":1}\n\n"
          "event: ping\ndata: {}\n\n"
          "data: orphan\n\n"
          "event: text_delta\ndata: a\ndata: b\n\n"
          "event: message_delta\ndata: {}\n\n"
          "event: error\ndata: not json\n\n"
          "event: error\ndata: {\"error\":{\"type\":\"overloaded\",\"message\":\"busy\"}}\n\n"
          "event: surprise\ndata: {}\n\n"
          "event: message_stop\ndata: {}\n\n"
          "event: done\ndata: {}\n\n"
          "event: text_delta\ndata: never closed\n"));

  auto run = runTrace(flags());
  // Error events inside the stream are reported but do not fail the run, so the code is still 0
  // here.
  ASSERT_EQ(run.code, 0) << run.err;
  // Checked on the raw output, since the stamps are gone from the later comparison. It also
  // requires the first line to appear within the first second.
  EXPECT_THAT(run.out, ::testing::StartsWith("[0."));
  // The thinking delta comes first, so the report has "First thinking token" and no "First token
  // received" line for the text that follows.
  const std::string want =
      phase("preflight", "Checking relay at " + relay.url() + "...") +
      phase("preflight", "Relay OK — 2 nodes online, model: m1") + phase("balance", "Checking balance...") +
      phase("balance", "Balance: 50 tokens (served: 7, consumed: 3, active: 1)") +
      phase("tunnel", "Opening reverse tunnel...") + phase("tunnel", "Tunnel open (cli_tunnel_id=tun-1)") +
      phase("routing", "Sending request (model=m1)...") + phase("relay", "SSE stream connected, reading events...") +
      phase("generating", "Message stream started") + phase("thinking", "First thinking token") +
      phase("generating", "Message delta (3 tokens so far)") + phase("error", "ERROR: not json") +
      phase("error", "ERROR: overloaded — busy") + phase("event", "Unknown event: surprise") +
      phase("complete", "Message complete") + phase("complete", "Stream done (3 tokens)") +
      phase("complete", "Stream ended (3 tokens)");
  // Compares the whole text, so an extra, missing or reordered line fails the test, including a
  // line printed for the ping or the orphan data.
  EXPECT_EQ(withoutStamps(run.out), want);

  auto sent = relay.Requests("/v1/messages");
  // An ASSERT rather than an EXPECT, because the next lines index sent[0] and must not run on an
  // empty list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, HasSubstr("Say exactly: trace-test-ok"));
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok");
}

TEST_F(DebugTraceTest, NoNodesVerboseEchoAndDefaultModel) {
  // The status reply leaves out network_model, which makes the command fall back to the default
  // model name checked below. The 500 on the balance request must not end the run.
  relay.On("/v1/status").Reply(testutil::FakeReply::Json(R"({"status":"ok","network":{"online_nodes":0}})"));
  relay.On("/v1/ledger/balance").Reply(testutil::FakeReply::Error(500, "down"));
  relay.On("/v1/messages").Reply(testutil::FakeReply::Events().Raw("event: text_delta\ndata: x\n\n"));
  auto args = flags();
  args.push_back("-v");
  auto run = runTrace(args);
  ASSERT_EQ(run.code, 0) << run.err;
  std::string out = withoutStamps(run.out);
  EXPECT_THAT(out, HasSubstr("\nNo compute nodes are online. The request will queue until a node connects.\n"));
  EXPECT_THAT(out, HasSubstr("Balance check failed: "));
  EXPECT_THAT(out, HasSubstr("(continuing anyway)\n"));
  EXPECT_THAT(out, HasSubstr("Sending request (model=qwen3:8b)..."));
  // With -v the raw lines are echoed as they are read, so both come before the report line that
  // their event causes once the blank line closes it.
  EXPECT_THAT(out, HasSubstr("  SSE> event: text_delta\n  SSE> data: x\n" + phase("generating", "First token received")));
  // The blank line that ends an event must not be echoed.
  EXPECT_THAT(out, Not(HasSubstr("  SSE> \n")));
}

TEST_F(DebugTraceTest, Failures) {
  // No token anywhere: nothing is asked of the relay.
  auto no_token = runTrace({"--relay-url", relay.url()});
  EXPECT_EQ(no_token.code, 1);
  EXPECT_THAT(no_token.err, HasSubstr("no relay token available — run `vornami login` or set relay_token in config"));
  // Requests() without a path looks at all recorded requests, so this also rules out a preflight
  // check made before the token is tested.
  EXPECT_TRUE(relay.Requests().empty());

  // No balance reply is scripted here, yet the run has to get as far as the message request, whose
  // 401 is what ends it.
  relay.On("/v1/status").Reply(testutil::FakeReply::Json(R"({"status":"ok","network":{"online_nodes":1}})"));
  relay.On("/v1/messages").Reply(testutil::FakeReply::Error(401, "bad token"));
  auto refused = runTrace(flags());
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("relay request failed: "));

  // Stopping the relay last leaves flags() giving the same kind of address with nothing answering,
  // so the run fails at its first contact rather than at the message request.
  relay.Stop();
  auto gone = runTrace(flags());
  EXPECT_EQ(gone.code, 1);
  EXPECT_THAT(gone.err, HasSubstr("relay unreachable: "));
}

}  // namespace
}  // namespace vornami::cmd

/*
 * Drives the simulated nodes of `debug simulate-node` against an in-process fake relay and checks
 * what they send, log and count. The fixture runs `runSimNodes` on its own thread, while the test
 * body plays the relay: it waits for peers, sends tasks and reads the replies. The run ends only
 * when its context is cancelled, so `Stop` has to cancel, then join, and only then read the
 * output. Tests that need a different relay setup, or the command line itself, build their own
 * objects instead of using the fixture.
 */
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/internal/simnode.h"
#include "cmd/root.h"
#include "testutil/log_capture.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;

TEST(SimNodeMessages, KeysOfEveryMessage) {
  // The hello message is compared as parsed JSON, so key order is free there. The messages below
  // are compared as text, which also pins their key order and spacing.
  EXPECT_EQ(json::parse(simHelloMessage("n1", "s1", "m")),
            json::parse(R"({"type":"hello","node_id":"n1","secret":"s1","capabilities":{"model":"m","max_ctx":32768}})"));
  EXPECT_EQ(simHeartbeatMessage(), R"({"type":"heartbeat"})");
  EXPECT_EQ(simResultStartMessage("r"), R"({"type":"result_start","request_id":"r"})");
  EXPECT_EQ(simTokenMessage("r", "fox "), R"({"type":"token","request_id":"r","token":"fox "})");
  EXPECT_EQ(simDoneMessage("r"), R"({"type":"done","request_id":"r"})");
  EXPECT_EQ(simErrorMessage("r"),
            R"({"type":"error","request_id":"r","error":"simulated_error","message":"Simulated node failure"})");
  auto task = parseSimIncoming(R"({"type":"task","request_id":"q","payload":{"a":1}})");
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->type, "task");
  EXPECT_EQ(task->request_id, "q");
  EXPECT_FALSE(parseSimIncoming("nope").has_value());
}

// Simulated nodes against the fake relay, stopped by cancelling the run.
class SimNodeRun : public ::testing::Test {
 protected:
  // Every registration gets the same id and secret, so two nodes in one run both say hello as
  // `node-x`. The tests tell them apart by peer index and by the `[node-N]` prefix in the logs.
  void SetUp() override {
    relay_.On("/v1/nodes/register").Always(testutil::FakeReply::Json(R"({"node_id":"node-x","secret":"sek"})"));
    relay_.SetEndpoint("/ws/node", [](testutil::RelayPeer& peer, const std::string&, bool first) {
      if (first) peer.Send(R"({"type":"welcome"})");
      return false;
    });
  }
  // Overwrites the relay URL, token, model and seed in the caller's settings; the other fields
  // stay as given. The thread captures `s` and `count` by value because both parameters are gone
  // once `Start` returns, while the context, output and counters are shared with the test.
  void Start(simSettings s, int64_t count) {
    s.relay_url = relay_.url();
    s.token = "tok";
    s.model = "sim-model";
    s.seed = 7;
    thread_ = std::thread([this, s, count] { runSimNodes(s, count, ctx_, out_, counters_); });
  }
  // Joining before `out_.str()` keeps the stream from being read while the run still writes to it.
  // The `joinable` check lets `TearDown` call this again after a test has already stopped the run.
  std::string Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return out_.str();
  }
  void TearDown() override { Stop(); }
  // The messages of one answered task, up to its done or error message.
  std::vector<json> Answer(testutil::RelayPeer& peer, const std::string& id) {
    // (The fake must finish the upgrade before it writes.)
    EXPECT_TRUE(peer.WaitHandshake(5s));
    EXPECT_TRUE(peer.Send(R"({"type":"task","request_id":")" + id + R"(","payload":{"messages":[]}})"));
    std::vector<json> got;
    // Ends on the closing message or after five seconds without one, so a silent node gives a
    // short list, not a hang. Heartbeats are dropped because they can fall between any two
    // messages of the answer.
    while (auto m = peer.Next(5s)) {
      json j = json::parse(*m);
      if (j["type"] == "heartbeat") continue;
      got.push_back(j);
      if (j["type"] == "done" || j["type"] == "error") break;
    }
    return got;
  }

  testutil::FakeRelay relay_{{.tls = false}};
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::ostringstream out_;
  simCounters counters_;
  // Destroying a `std::thread` that is still joinable ends the whole program, so `TearDown` has to
  // join it even when an assertion leaves a test early.
  std::thread thread_;
};

TEST_F(SimNodeRun, NodesRegisterSayHelloAndAnswerTasks) {
  testutil::LogCapture logs;
  Start({.delay = 40ms, .tokens = 20, .heartbeat_every = 100ms}, 2);
  auto a = relay_.WaitPeer("/ws/node", 0, 5s);
  auto b = relay_.WaitPeer("/ws/node", 1, 5s);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitHandshake(5s) && b->WaitHandshake(5s));
  EXPECT_EQ(json::parse(a->handshake()),
            json::parse(simHelloMessage("node-x", "sek", "sim-model")));
  auto reg = relay_.Requests("/v1/nodes/register");
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(json::parse(reg[0].body), json::parse(R"({"model":"sim-model","ollama_url":"http://localhost:11434"})"));

  // A cancel for a task being answered does not stop its tokens.
  ASSERT_TRUE(a->Send(R"({"type":"task","request_id":"r1"})"));
  ASSERT_TRUE(a->Send(R"({"type":"cancel","request_id":"r1"})"));
  std::string text;
  std::vector<std::string> types;
  while (auto m = a->Next(5s)) {
    json j = json::parse(*m);
    if (j["type"] == "heartbeat") continue;
    types.push_back(j["type"]);
    if (j["type"] == "token") text += j["token"].get<std::string>();
    if (j["type"] == "done") break;
  }
  EXPECT_EQ(types.front(), "result_start");
  EXPECT_EQ(types.back(), "done");
  // The sentence has ten words, counting the full stop, and each token carries its trailing space.
  // Twenty tokens therefore give it exactly twice.
  EXPECT_EQ(text, "The quick brown fox jumps over the lazy dog . The quick brown fox jumps over the lazy dog . ");
  EXPECT_TRUE(logs.WaitFor("] cancel received for r1", 5s));
  EXPECT_TRUE(logs.WaitFor("] r1 → completed (20 tokens)", 5s));
  EXPECT_TRUE(logs.WaitFor("[node-1] connected to relay", 5s));
  EXPECT_TRUE(logs.WaitFor("[node-0] registered as node-x", 5s));

  // Heartbeats come on their own.
  bool beat = false;
  // Peer `b` was sent no task, so a heartbeat from it cannot be tied to any work.
  for (int i = 0; i < 20 && !beat; ++i) {
    if (auto m = b->Next(1s)) beat = json::parse(*m)["type"] == "heartbeat";
  }
  EXPECT_TRUE(beat);

  EXPECT_THAT(Stop(), HasSubstr("\nAll nodes stopped. Completed: 1, Failed: 0\n"));
}

TEST_F(SimNodeRun, FailureAndTimeoutRates) {
  // The two rates add up to 1, which leaves no share for a normal answer. Both kinds of failure
  // count in `failed`, so ten tasks must give 10 failed and 0 completed.
  Start({.delay = 1ms, .tokens = 1, .fail_rate = 0.5, .timeout_rate = 0.5}, 1);
  auto peer = relay_.WaitPeer("/ws/node", 0, 5s);
  ASSERT_TRUE(peer && peer->WaitHandshake(5s));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(peer->Send(R"({"type":"task","request_id":"t)" + std::to_string(i) + R"("})"));
  }
  // Every task fails: an error message for some, silence for the others.
  for (int i = 0; i < 200 && counters_.failed.load() < 10; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counters_.failed.load(), 10);
  EXPECT_EQ(counters_.completed.load(), 0);
  int errors = 0;
  // The loop stops at the first 200 ms without a message, so it relies on the default heartbeat
  // interval being longer than that.
  while (auto m = peer->Next(200ms)) {
    json j = json::parse(*m);
    EXPECT_NE(j["type"], "result_start");
    if (j["type"] == "error") ++errors;
  }
  // The strict bounds require both outcomes among the ten tasks. With unseeded draws at 0.5 each,
  // a one-sided result would turn up in about 2 of 1024 runs; `Start` passes a fixed seed.
  EXPECT_GT(errors, 0);
  EXPECT_LT(errors, 10);
  EXPECT_THAT(Stop(), HasSubstr("Completed: 0, Failed: 10\n"));
}

TEST_F(SimNodeRun, FailRateOneAndZeroTokens) {
  {
    Start({.tokens = 0, .fail_rate = 1}, 1);
    auto peer = relay_.WaitPeer("/ws/node", 0, 5s);
    ASSERT_TRUE(peer);
    auto got = Answer(*peer, "e1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json::parse(simErrorMessage("e1")));
    Stop();
  }
  // A cancelled context stays cancelled, so the second run needs a fresh one. The `Stop` above is
  // also required because assigning to a `thread_` that is still joinable ends the program.
  ctx_ = base::Context::Background().WithCancel();
  Start({.delay = 10s, .tokens = 0}, 1);
  // The relay counts peers across both runs, so the node of the second run is peer 1.
  auto peer = relay_.WaitPeer("/ws/node", 1, 5s);
  ASSERT_TRUE(peer);
  const auto start = std::chrono::steady_clock::now();
  auto got = Answer(*peer, "z");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["type"], "result_start");
  EXPECT_EQ(got[1]["type"], "done");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // no division by zero tokens, no sleep
}

TEST_F(SimNodeRun, ARelayThatClosesIsDialledAgainAtOnce) {
  // The 60 s wait is far beyond the 5 s allowed for the second peer, so a redial that used the
  // wait would fail the test.
  Start({.redial_wait = 60s}, 1);
  auto first = relay_.WaitPeer("/ws/node", 0, 5s);
  ASSERT_TRUE(first && first->WaitHandshake(5s));
  first->Close();
  auto second = relay_.WaitPeer("/ws/node", 1, 5s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->WaitHandshake(5s));
  EXPECT_EQ(relay_.Requests("/v1/nodes/register").size(), 1u);  // registered once
  EXPECT_EQ(Answer(*second, "after").back()["type"], "done");
}

TEST_F(SimNodeRun, RegistrationAndDialFailures) {
  testutil::LogCapture logs;
  // Three scripted replies serve three nodes. The text `oops` does not parse and leads to the
  // `invalid` log line, while the JSON without a `node_id` parses and leads to `<nil>`.
  relay_.On("/v1/nodes/register").Reply(testutil::FakeReply::Text(500, "oops"));
  relay_.On("/v1/nodes/register").Reply(testutil::FakeReply::Json(R"({"secret":"x"})"));
  relay_.On("/v1/nodes/register").Reply(testutil::FakeReply::Text(500, "oops"));
  Start({}, 3);
  for (int i = 0; i < 300 && logs.LinesWith("").size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.WaitFor("registration decode failed: <nil>", 5s));
  EXPECT_TRUE(logs.WaitFor("registration decode failed: invalid", 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(thread_.joinable());  // still waiting for the interrupt
  EXPECT_THAT(Stop(), HasSubstr("All nodes stopped. Completed: 0, Failed: 0\n"));
}

TEST(SimNodeDial, ARefusedDialIsRetriedAfterTheWait) {
  testutil::LogCapture logs;
  testutil::FakeRelay relay{{.tls = false}};
  relay.SetEndpoint("/ws/node", nullptr);  // no node endpoint: the upgrade gets 404
  relay.On("/v1/nodes/register").Always(testutil::FakeReply::Json(R"({"node_id":"n","secret":"s"})"));
  base::Context ctx = base::Context::Background().WithCancel();
  std::ostringstream out;
  simCounters counters;
  // Everything is captured by reference, so the thread must be joined before these locals go out
  // of scope.
  std::thread t([&] {
    runSimNodes({.relay_url = relay.url(), .token = "t", .model = "m", .redial_wait = 20ms}, 1, ctx, out, counters);
  });
  bool retried = false;
  for (int i = 0; i < 500 && !retried; ++i) {
    retried = logs.LinesWith("").size() >= 1 && [&] {
      int n = 0;
      for (const auto& l : logs.Lines()) n += l.find("[node-0] ws connect failed: ") != std::string::npos;
      // Three failure lines mean at least two redials after the first attempt. At 20 ms apart that
      // takes little time, and the outer loop allows about five seconds.
      return n >= 3;
    }();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(retried);
  EXPECT_TRUE(logs.WaitFor("(retrying in 20ms)", 1s));
  ctx.Cancel();
  t.join();
  EXPECT_EQ(relay.Requests("/v1/nodes/register").size(), 1u);
}

// Each call stops at a different check: no token, no model obtainable from the relay status, and a
// plain HTTP address for a remote host. `err` is shared by the three calls and keeps growing, so
// the checks look for substrings. The temporary home keeps a real user's config from supplying a
// token.
TEST(SimNodeCommand, NeedsATokenAndAModel) {
  testutil::TempHome home("simnode");
  testutil::FakeRelay relay{{.tls = false}};
  auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
  std::ostringstream out, err;
  root->SetOut(out);
  root->SetErr(err);
  EXPECT_EQ(root->Execute({"debug", "simulate-node", "--relay-url", relay.url()}), 1);
  EXPECT_THAT(err.str(), HasSubstr("no relay token available — run `vornami login` or set relay_token in config"));
  relay.On("/v1/status").Reply(testutil::FakeReply::Error(500, "down"));
  EXPECT_EQ(root->Execute({"debug", "simulate-node", "--relay-url", relay.url(), "--token", "t"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("relay status check failed: "));
  EXPECT_EQ(root->Execute({"debug", "simulate-node", "--relay-url", "http://relay.example.com", "--token", "t",
                           "--model", "m"}),
            1);
  EXPECT_THAT(err.str(), HasSubstr("relay_url must use HTTPS"));
}

}  // namespace
}  // namespace vornami::cmd

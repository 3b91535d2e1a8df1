/*
 * Checks how a node acts on relay directives, with a fake relay and a fake Ollama around a real
 * WSConn. The update and rebenchmark tests pass messages straight to handleMessage; the others
 * register first and send directives over the connection, since they look at replies or redials.
 * Tasks block in the held runner until released, which lets a test decide when the node becomes
 * idle. Short sleeps stand before checks that something has not happened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "serve/internal/test_helpers.h"
#include "serve/wsconn.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::NodeFixture;

// A node whose tasks run in the held runner and whose Ollama address is the fake server's.
class DirectivesTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    conn.RunTask = held.Runner();
    conn.OllamaURL = ollama.url();
  }
  // Waits for the serving status, so that what a test sends next meets a fully registered node.
  std::shared_ptr<testutil::RelayPeer> Registered() {
    Start();
    auto peer = Peer(0);
    EXPECT_TRUE(statuses.WaitFor("serving", "connected to relay"));
    return peer;
  }
  static std::string Directives(const std::string& body) {
    return R"({"type":"directives","directives":)" + body + "}";
  }
  // Runs the message on the calling thread, without a relay connection; what handleDirectives
  // decides under its lock is settled on return, while spawned handlers may still be running.
  void Handle(const std::string& text) {
    auto msg = WSInboundMsg::FromJSON(text);
    ASSERT_TRUE(msg) << text;
    conn.handleMessage(*msg);
  }

  testutil::FakeOllama ollama;
};

// The handler fails on purpose: a failed update must count as an attempt too, or the repeated
// 2.0.0 would be handed over a second time.
TEST_F(DirectivesTest, UpdateIsHandedOverOncePerVersionAndWindow) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> versions;
  conn.OnUpdate = [&](const std::string& v) -> base::Status {
    std::lock_guard lock(mu);
    versions.push_back(v);
    calls.fetch_add(1);
    return base::Fail("no installer here");
  };
  auto wait_calls = [&](int n) {
    // Gives up after about a second (500 rounds of 2 ms) and returns the count reached, so a
    // missing call fails the test instead of hanging it.
    for (int i = 0; i < 500 && calls.load() < n; ++i) std::this_thread::sleep_for(2ms);
    return calls.load();
  };
  testutil::LogCapture log;
  Handle(Directives(R"({"update_to_version":"2.0.0"})"));
  Handle(Directives(R"({"update_to_version":"2.0.0"})"));
  EXPECT_EQ(wait_calls(1), 1);
  EXPECT_TRUE(log.WaitFor("Directed update to 2.0.0 failed: no installer here", 2s));
  Handle(Directives(R"({"update_to_version":"2.0.1"})"));
  EXPECT_EQ(wait_calls(2), 2);
  // With a window of zero the elapsed time is never below it, so even the same version goes
  // through again.
  conn.Timings.UpdateRepeat = 0ms;
  Handle(Directives(R"({"update_to_version":"2.0.1"})"));
  EXPECT_EQ(wait_calls(3), 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(versions, (std::vector<std::string>{"2.0.0", "2.0.1", "2.0.1"}));
}

// The first directive comes before a handler is set. Had it been recorded, the second would be
// skipped as a repeat and the count would stay at 0.
TEST_F(DirectivesTest, UpdateWithoutHandlerIsNotRecorded) {
  Handle(Directives(R"({"update_to_version":"2.0.0"})"));
  std::atomic<int> calls{0};
  conn.OnUpdate = [&](const std::string&) -> base::Status {
    calls.fetch_add(1);
    return {};
  };
  Handle(Directives(R"({"update_to_version":"2.0.0"})"));
  for (int i = 0; i < 500 && calls.load() < 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(DirectivesTest, RebenchmarkRunsOnItsOwnThread) {
  std::promise<std::thread::id> ran;
  conn.OnRebenchmark = [&] { ran.set_value(std::this_thread::get_id()); };
  Handle(Directives(R"({"rebenchmark_required":true})"));
  // The future may be taken after the handler has run, because the promise keeps the value.
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

// Two running tasks show that the swap waits for the last one to end, not just for the next one.
TEST_F(DirectivesTest, ReassignmentWaitsForIdleThenPullsAndRedials) {
  ollama.AddModel("qwen3:8b");
  ollama.AddPullable("qwen3.5:9b-q4_K_M");
  testutil::LogCapture log;
  auto peer = Registered();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(TaskJSON("t1")));
  ASSERT_TRUE(peer->Send(TaskJSON("t2")));
  ASSERT_TRUE(held.WaitStarted(2));
  ASSERT_TRUE(WaitActive(2));
  // An earlier directive is replaced by the later one before the node is idle.
  ASSERT_TRUE(peer->Send(Directives(R"({"reassign_model":"gemma4:26b"})")));
  ASSERT_TRUE(peer->Send(Directives(R"({"reassign_model":"qwen3.5:9b"})")));
  ASSERT_TRUE(log.WaitFor(R"(reassignment to model "qwen3.5:9b" — will swap when idle (available: [qwen3:8b]))", 5s));
  held.Release("t1");
  ASSERT_TRUE(WaitActive(1));
  std::this_thread::sleep_for(50ms);
  // One task is still active here, so a pull would mean the swap had not waited for idle.
  EXPECT_TRUE(ollama.Requests("/api/pull").empty());
  held.Release("t2");
  EXPECT_TRUE(log.WaitFor(R"([node] model reassignment to "qwen3.5:9b" ready — closing WS to redial)", 10s));
  EXPECT_TRUE(peer->WaitEnded(5s));
  EXPECT_TRUE(Peer(1));
  // One pull, for the tag from the fixed table, proves that the replaced gemma4 request was never
  // started.
  ASSERT_EQ(ollama.Requests("/api/pull").size(), 1u);
  EXPECT_THAT(ollama.Requests("/api/pull")[0].body, HasSubstr("qwen3.5:9b-q4_K_M"));
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr(R"(applying reassignment to "gemma4)")));
}

// The pull succeeds and the load fails, since /api/generate answers 500. The node must then stay
// on its connection and forget the request.
TEST_F(DirectivesTest, ReassignmentThatCannotLoadKeepsTheConnection) {
  ollama.AddPullable("odd:1b");
  ollama.On("/api/generate").Reply(testutil::FakeReply::Text(500, R"({"error":"model requires more system memory"})"));
  testutil::LogCapture log;
  auto peer = Registered();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(Directives(R"({"reassign_model":"odd:1b"})")));
  EXPECT_TRUE(log.WaitFor(R"([node] WARN reassignment to "odd:1b": pulled but will not load on this hardware)", 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(peer->ended());
  EXPECT_EQ(relay.Peers("/ws/node").size(), 1u);
  // Nothing pending any more: a finished task starts no second attempt.
  ASSERT_TRUE(peer->Send(TaskJSON("t1")));
  ASSERT_TRUE(held.WaitStarted(1));
  held.Release("t1");
  ASSERT_TRUE(WaitActive(0));
  std::this_thread::sleep_for(50ms);
  // The one request is the failed load; a second would mean that the task's end had retried the
  // model.
  EXPECT_EQ(ollama.Requests("/api/generate").size(), 1u);
}

// Follows a wind-down through its stages: a running public task may finish, a new one is refused,
// the signal goes out at idle, and the owner's task lifts the refusal.
TEST_F(DirectivesTest, OwnerWindDownRefusesPublicTasksAndSignalsOnce) {
  auto peer = Registered();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(TaskJSON("pub1")));
  ASSERT_TRUE(held.WaitStarted(1));
  ASSERT_TRUE(WaitActive(1));
  ASSERT_TRUE(peer->Send(Directives(R"({"owner_has_pending":{"request_id":"own1","reason":"owner_request"}})")));
  ASSERT_TRUE(peer->Send(TaskJSON("pub2")));
  auto refused = NextOf(*peer, "error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            R"({"type":"error","request_id":"pub2","error":"node is winding down for its owner, not accepting new public tasks"})"
            "\n");
  held.Release("pub1");
  auto ready = NextOf(*peer, "ready_for_owner");
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "{\"type\":\"ready_for_owner\",\"request_id\":\"own1\"}\n");
  // The owner's task ends the wind-down; a public one is then accepted.
  ASSERT_TRUE(peer->Send(TaskJSON("own1", /*owns=*/true)));
  ASSERT_TRUE(held.WaitStarted(2));
  held.Release("own1");
  ASSERT_TRUE(WaitActive(0));
  ASSERT_TRUE(peer->Send(TaskJSON("pub3")));
  // The count covers the whole test: pub1, own1 and pub3 have started, while the refused pub2
  // never reached the runner.
  ASSERT_TRUE(held.WaitStarted(3));
  held.Release("pub3");
  ASSERT_TRUE(WaitActive(0));
  EXPECT_FALSE(NextOf(*peer, "ready_for_owner", 100ms));
}

// No task is running, so the signal has no task end to wait for. The directive carries no request
// id, and the reply then leaves the field out.
TEST_F(DirectivesTest, WindDownWhileIdleSignalsAtOnceAndEndsByItself) {
  conn.Timings.WindDown = 300ms;
  auto peer = Registered();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(Directives(R"({"owner_has_pending":{"reason":"owner_request"}})")));
  auto ready = NextOf(*peer, "ready_for_owner");
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "{\"type\":\"ready_for_owner\"}\n");
  ASSERT_TRUE(peer->Send(TaskJSON("pub1")));
  ASSERT_TRUE(NextOf(*peer, "error"));
  // 400 ms is past the 300 ms limit, so the timer has lifted the wind-down without an owner task.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(peer->Send(TaskJSON("pub2")));
  EXPECT_TRUE(held.WaitStarted(1));
}

// A timer of an earlier wind-down must not end a later one.
TEST_F(DirectivesTest, NewWindDownRestartsTheTimer) {
  conn.Timings.WindDown = 300ms;
  auto peer = Registered();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(Directives(R"({"owner_has_pending":{"request_id":"a","reason":"r"}})")));
  ASSERT_TRUE(NextOf(*peer, "ready_for_owner"));
  // The first timer would end at 300 ms. The second starts at about 200 ms and runs to about 500
  // ms, so the task sent at about 400 ms must still be refused.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(peer->Send(Directives(R"({"owner_has_pending":{"request_id":"b","reason":"r"}})")));
  auto again = NextOf(*peer, "ready_for_owner");
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, HasSubstr(R"("request_id":"b")"));
  std::this_thread::sleep_for(200ms);  // past the first timer, not the second
  ASSERT_TRUE(peer->Send(TaskJSON("pub1")));
  auto refused = NextOf(*peer, "error");
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, HasSubstr("winding down"));
}

// One directive carries both parts. The task is never released, so the node can become idle, and
// the swap begin, through the cancel alone.
TEST_F(DirectivesTest, CancelClaimAbandonsTheTaskAndThenReassigns) {
  ollama.AddPullable("qwen3.5:4b-q4_K_M");
  testutil::LogCapture log;
  auto peer = Registered();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(TaskJSON("t1")));
  ASSERT_TRUE(held.WaitStarted(1));
  ASSERT_TRUE(peer->Send(Directives(R"({"reassign_model":"qwen3.5:4b","cancel_claim":"t1"})")));
  EXPECT_TRUE(held.WaitCancelled("t1"));
  EXPECT_TRUE(log.WaitFor("[node] relay cancel_claim for t1", 5s));
  EXPECT_TRUE(log.WaitFor(R"([node] model reassignment to "qwen3.5:4b" ready)", 10s));
  EXPECT_TRUE(Peer(1));
}

}  // namespace
}  // namespace vornami::serve

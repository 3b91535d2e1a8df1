/*
 * Checks draining, pausing and reconnecting against a fake relay, and then the cached balance and
 * network figures. The drain tests hold tasks open in the held runner, so that they can look at
 * the node while it waits; calls that block run through std::async. Expected frames are mostly
 * compared as whole lines with their newline, which pins field order and the fields left out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "serve/internal/test_helpers.h"
#include "serve/wsconn.h"
#include "testutil/log_capture.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;
using testing::NodeFixture;

// A registered node whose tasks run until released.
class DrainTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    conn.RunTask = held.Runner();
  }
  std::shared_ptr<testutil::RelayPeer> Registered() {
    Start();
    auto peer = Peer(0);
    EXPECT_TRUE(statuses.WaitFor("serving", "connected to relay"));
    return peer;
  }
  // Starts tasks t1..tn and waits until they run.
  void RunTasks(testutil::RelayPeer& peer, int n) {
    // Task ids start at 1, so RunTasks(peer, 2) leaves t1 and t2 to be released by name.
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(peer.Send(TaskJSON("t" + std::to_string(i))));
    ASSERT_TRUE(held.WaitStarted(n));
    ASSERT_TRUE(WaitActive(n));
  }
};

TEST_F(DrainTest, DrainWithoutTasksIsReadyAndRefusesNewOnes) {
  auto peer = Registered();
  ASSERT_TRUE(peer);
  // Would block for two minutes if an idle drain waited; it has to return at once.
  EXPECT_TRUE(conn.Drain(120s));
  // A wait of zero suffices because Drain reports before it returns.
  EXPECT_TRUE(statuses.WaitFor("draining", "draining (0 tasks)", 0ms));
  ASSERT_TRUE(peer->Send(TaskJSON("late")));
  auto refused = NextOf(*peer, "error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"type":"error","request_id":"late","error":"node is draining, not accepting new tasks"})"
                      "\n");
}

TEST_F(DrainTest, ConcurrentDrainsWaitForTheSameRunningTasks) {
  testutil::LogCapture log;
  auto peer = Registered();
  ASSERT_TRUE(peer);
  RunTasks(*peer, 2);
  auto first = std::async(std::launch::async, [&] { return conn.Drain(10s); });
  // The first drain must have set its flag before the second starts; otherwise either of them
  // could be the one that reports the count.
  ASSERT_TRUE(statuses.WaitFor("draining", "draining (2 tasks)"));
  auto second = std::async(std::launch::async, [&] { return conn.Drain(10s); });
  held.Release("t1");
  // One of two tasks is done, so the drain must still be waiting.
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  held.Release("t2");
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(log.WaitFor("[node] drain: all tasks finished", 1s));
  // The second caller joined the running drain and reported nothing of its own.
  EXPECT_EQ(statuses.Count("draining", ""), 1u);
}

// A timeout ends the wait, not the drain: the task goes on, new tasks stay refused, and a later
// call waits on the same signal.
TEST_F(DrainTest, DrainTimeoutLeavesTasksRunning) {
  testutil::LogCapture log;
  auto peer = Registered();
  ASSERT_TRUE(peer);
  RunTasks(*peer, 1);
  EXPECT_FALSE(conn.Drain(50ms));
  EXPECT_TRUE(log.WaitFor("[node] drain: timeout expired, 1 task(s) still active", 1s));
  EXPECT_EQ(conn.ActiveTaskCount(), 1u);
  held.Release("t1");
  EXPECT_TRUE(conn.Drain(5s));  // the same drain, now done
}

// Takes an idle node through pause, changed reasons and resume, checking both the local status and
// the frame the relay gets at each step.
TEST_F(DrainTest, PauseAndResume) {
  auto peer = Registered();
  ASSERT_TRUE(peer);
  conn.Pause({"battery"});
  EXPECT_TRUE(statuses.WaitFor("draining", "paused (battery)", 0ms));
  auto pause = NextOf(*peer, "pause");
  ASSERT_TRUE(pause);
  EXPECT_EQ(*pause, "{\"type\":\"pause\",\"reasons\":[\"battery\"]}\n");

  conn.UpdatePauseReasons({"battery", "busy"});
  EXPECT_TRUE(statuses.WaitFor("draining", "paused (battery, busy)", 0ms));
  pause = NextOf(*peer, "pause");
  ASSERT_TRUE(pause);
  EXPECT_EQ(*pause, "{\"type\":\"pause\",\"reasons\":[\"battery\",\"busy\"]}\n");

  conn.Resume();
  auto resume = NextOf(*peer, "resume");
  ASSERT_TRUE(resume);
  EXPECT_EQ(*resume, "{\"type\":\"resume\"}\n");
  // Resume reports after it has sent its frame and before it returns, so the status is the last
  // item by now.
  EXPECT_EQ(statuses.Items().back(), (std::pair<std::string, std::string>{"serving", ""}));
  ASSERT_TRUE(peer->Send(TaskJSON("t1")));
  EXPECT_TRUE(held.WaitStarted(1));
}

TEST_F(DrainTest, PauseWaitsForRunningTasksFirst) {
  auto peer = Registered();
  ASSERT_TRUE(peer);
  RunTasks(*peer, 1);
  auto paused = std::async(std::launch::async, [&] { conn.Pause({"rebenchmark"}); });
  ASSERT_TRUE(statuses.WaitFor("draining", "draining (1 tasks)"));
  // While the task runs, Pause is still inside its drain and has not sent the pause frame.
  EXPECT_EQ(paused.wait_for(50ms), std::future_status::timeout);
  held.Release("t1");
  paused.get();
  auto pause = NextOf(*peer, "pause");
  ASSERT_TRUE(pause);
  EXPECT_EQ(*pause, "{\"type\":\"pause\",\"reasons\":[\"rebenchmark\"]}\n");
}

// The relay forgets a pause with the connection; a paused node must say it
// again after registering, and must not claim to be serving.
TEST_F(DrainTest, PauseIsAnnouncedAgainAfterReconnecting) {
  conn.Timings.ReconnectPause = 500ms;  // room to pause while disconnected
  auto peer = Registered();
  ASSERT_TRUE(peer);
  // The pause below falls into the gap between two connections, where its own frame cannot reach
  // the relay; the frame read from the second peer comes from the new registration.
  peer->Drop();
  ASSERT_TRUE(statuses.WaitFor("reconnecting", "disconnected: "));
  conn.Pause({"battery"});
  auto again = Peer(1);
  ASSERT_TRUE(again);
  auto pause = NextOf(*again, "pause");
  ASSERT_TRUE(pause);
  EXPECT_EQ(*pause, "{\"type\":\"pause\",\"reasons\":[\"battery\"]}\n");
  // The first of the two reports comes from Pause itself, the second from registering again.
  EXPECT_TRUE(statuses.WaitCount("draining", "paused (battery)", 2));
  // The one serving status dates from the first connection; the second must not add another.
  EXPECT_EQ(statuses.Count("serving", "connected to relay"), 1u);
  ASSERT_TRUE(again->Send(TaskJSON("t9")));
  auto refused = NextOf(*again, "error");
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, ::testing::HasSubstr("node is draining"));
}

// The task is never released, so the cancel seen here can come from nothing but the lost
// connection.
TEST_F(DrainTest, ConnectionLossCancelsRunningTasks) {
  testutil::LogCapture log;
  auto peer = Registered();
  ASSERT_TRUE(peer);
  RunTasks(*peer, 1);
  peer->Drop();
  EXPECT_TRUE(held.WaitCancelled("t1"));
  EXPECT_TRUE(log.WaitFor("[node] connection lost, aborting 1 active task(s): t1", 5s));
}

// The runner is removed after SetUp installed it. The task is still admitted, so the relay must
// get an error frame and the task must leave the active count.
TEST_F(DrainTest, AdmittedTaskWithoutRunnerIsAnsweredWithAnError) {
  conn.RunTask = nullptr;
  auto peer = Registered();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(TaskJSON("t1")));
  auto err = NextOf(*peer, "error");
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, ::testing::StartsWith(R"({"type":"error","request_id":"t1","error":")"));
  EXPECT_TRUE(WaitActive(0));
}

// ---- Balance and network figures ----

class BalanceTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    // Records balances in the order of the callbacks. The lock is needed because the callback may
    // run on a connection thread while the test reads the list.
    conn.OnBalanceUpdate = [this](const CachedBalance& b) {
      std::lock_guard lock(mu);
      balances.push_back(b.Balance);
    };
  }
  std::vector<int64_t> Balances() {
    std::lock_guard lock(mu);
    return balances;
  }
  std::mutex mu;
  std::vector<int64_t> balances;
};

// Served tokens are added to a known balance; before the first one there is no base, so 40 tokens
// create neither a cached value nor a callback.
TEST_F(BalanceTest, NothingCountedBeforeTheFirstBalance) {
  EXPECT_FALSE(conn.GetCachedBalance());
  EXPECT_FALSE(conn.GetCachedNetwork());
  conn.addServedTokens(40);
  EXPECT_FALSE(conn.GetCachedBalance());
  EXPECT_TRUE(Balances().empty());
}

// Sends a balance through its three sources in turn: the welcome seeds it, served tokens raise it,
// and a status update replaces it.
TEST_F(BalanceTest, SeededPushedAndServedInCallbackOrder) {
  relay.SetNodeReply(
      R"({"type":"welcome","balance":{"tokens_served":10,"tokens_self_served":1,"tokens_consumed":5,"balance":100}})");
  Start();
  auto peer = Peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));
  conn.addServedTokens(40);
  auto bal = conn.GetCachedBalance();
  ASSERT_TRUE(bal);
  // 40 tokens were added to both figures: 100 + 40 = 140 for the balance and 10 + 40 = 50 for
  // tokens served. Tokens consumed stay at 5.
  EXPECT_EQ(bal->Balance, 140);
  EXPECT_EQ(bal->TokensServed, 50);
  EXPECT_EQ(bal->TokensConsumed, 5);

  auto msg = [](const char* text) {
    auto m = WSInboundMsg::FromJSON(text);
    EXPECT_TRUE(m) << text;
    return *m;
  };
  conn.handleMessage(msg(R"({"type":"status_update","status_update":{"network":{"online_nodes":7,"total_capacity":2.5}}})"));
  auto net = conn.GetCachedNetwork();
  ASSERT_TRUE(net);
  EXPECT_EQ(net->OnlineNodes, 7);
  EXPECT_DOUBLE_EQ(net->TotalCapacity, 2.5);
  // The network figures alone must not fire the balance callback.
  EXPECT_EQ(Balances(), (std::vector<int64_t>{100, 140}));

  conn.handleMessage(msg(R"({"type":"status_update","status_update":{"balance":{"tokens_served":60,"tokens_self_served":1,"tokens_consumed":5,"balance":120}}})"));
  // The relay's figure replaces the local one even when it is lower, 120 after 140.
  EXPECT_EQ(conn.GetCachedBalance()->Balance, 120);
  EXPECT_EQ(Balances(), (std::vector<int64_t>{100, 140, 120}));
  // An update without a body changes nothing and fires no callback.
  conn.handleMessage(msg(R"({"type":"status_update"})"));
  EXPECT_EQ(Balances().size(), 3u);
}

}  // namespace
}  // namespace vornami::serve

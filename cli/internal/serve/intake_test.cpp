/*
 * Checks task intake from the relay's side: a fake peer sends JSON messages and the tests read the
 * error replies, the active count and the log. RunTask is replaced in each test, so no model is
 * involved and the test decides how long a task lasts. Settings on conn are made before Registered
 * starts the connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve/internal/test_helpers.h"
#include "serve/wsconn.h"
#include "testutil/log_capture.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::NodeFixture;

class IntakeTest : public NodeFixture {
 protected:
  // Starts the node and waits until it reports that it is serving. The status check does not stop
  // the test, so callers assert on the returned peer themselves.
  std::shared_ptr<testutil::RelayPeer> Registered() {
    Start();
    auto peer = Peer(0);
    EXPECT_TRUE(statuses.WaitFor("serving", "connected to relay"));
    return peer;
  }
  // Builds the exact wire line, including key order and the closing newline, since the tests
  // compare whole strings.
  static std::string Error(const std::string& id, const std::string& text) {
    return R"({"type":"error","request_id":")" + id + R"(","error":")" + text + "\"}\n";
  }
};

TEST_F(IntakeTest, EveryTaskEndsAtTheFixedDeadline) {
  conn.Timings.TaskDeadline = 200ms;
  std::atomic<bool> deadline{false};
  conn.RunTask = [&](const base::Context& ctx, const WSInboundMsg&) -> base::Status {
    // Sleeps on the context, so it returns when the 200ms deadline passes rather than after 20s.
    ctx.SleepFor(20s);
    deadline = ctx.Err().code() == base::ErrorCode::kDeadlineExceeded;
    return base::Fail("context deadline exceeded");
  };
  auto peer = Registered();
  ASSERT_TRUE(peer);
  // The message asks for 600 seconds, yet the node's own deadline applies.
  ASSERT_TRUE(peer->Send(R"({"type":"task","request_id":"long","model":"m","payload":{},"timeout_s":600})"));
  auto err = NextOf(*peer, "error");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, Error("long", "context deadline exceeded"));
  EXPECT_TRUE(deadline);
  EXPECT_TRUE(WaitActive(0));
}

TEST_F(IntakeTest, ATaskWithoutASlotBeforeItsDeadlineIsAtCapacity) {
  conn.Timings.TaskDeadline = 300ms;
  conn.MaxConcurrency = 1;
  // The first task keeps the only slot past its own deadline.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> ran;
  conn.RunTask = [&](const base::Context&, const WSInboundMsg& task) -> base::Status {
    std::unique_lock lock(mu);
    ran.push_back(task.request_id);
    cv.notify_all();
    // Waits on the flag and ignores its context, so the place stays taken even after the task's
    // deadline has passed.
    if (task.request_id == "first") cv.wait(lock, [&] { return release; });
    return {};
  };
  auto peer = Registered();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(TaskJSON("first")));
  {
    std::unique_lock lock(mu);
    // The second task is sent only once the first is known to hold the place; otherwise either
    // could get it.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !ran.empty(); }));
  }
  ASSERT_TRUE(peer->Send(TaskJSON("second")));
  auto err = NextOf(*peer, "error");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, Error("second", "node at capacity"));
  EXPECT_EQ(conn.ActiveTaskCount(), 1u);  // the waiting task's entry is gone

  // A cancel of a waiting task ends its wait the same way.
  ASSERT_TRUE(peer->Send(TaskJSON("third")));
  ASSERT_TRUE(peer->Send(R"({"type":"cancel","request_id":"third"})"));
  err = NextOf(*peer, "error");
  ASSERT_TRUE(err);
  // A cancel and an expired deadline both make the wait for a place fail, so the reply is the
  // same.
  EXPECT_EQ(*err, Error("third", "node at capacity"));

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitActive(0));
  // The active entry is removed just before the place is given back, so this task may have to wait
  // briefly for it.
  ASSERT_TRUE(peer->Send(TaskJSON("fourth")));  // the slot came back
  std::unique_lock lock(mu);
  // Two entries, "first" and "fourth", show that the refused tasks never ran.
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return ran.size() == 2; }));
  EXPECT_EQ(ran.back(), "fourth");
}

// MaxConcurrency is left alone, so the fallback of four applies.
TEST_F(IntakeTest, DefaultConcurrencyIsFour) {
  conn.RunTask = held.Runner();
  auto peer = Registered();
  ASSERT_TRUE(peer);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(peer->Send(TaskJSON("t" + std::to_string(i))));
  ASSERT_TRUE(held.WaitStarted(4));
  // Five are active though four run, because a waiting task is registered too.
  ASSERT_TRUE(WaitActive(5));
  std::this_thread::sleep_for(50ms);
  // The 50ms pause gives a wrongly admitted fifth task time to show up; this then checks without
  // waiting.
  EXPECT_FALSE(held.WaitStarted(5, 0ms));
  // The tasks start on threads of their own, so any four may have the
  // slots: the fifth starts when one of them ends.
  held.Release(held.Started().front());
  EXPECT_TRUE(held.WaitStarted(5));
  for (int i = 1; i <= 5; ++i) held.Release("t" + std::to_string(i));
  EXPECT_TRUE(WaitActive(0));
}

TEST_F(IntakeTest, MalformedTasksAndUnknownCancels) {
  testutil::LogCapture log;
  conn.RunTask = held.Runner();
  auto peer = Registered();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(R"({"type":"task","model":"m","payload":{}})"));
  ASSERT_TRUE(peer->Send(R"({"type":"cancel","request_id":"nobody"})"));
  // The cancel was sent second, so once it is logged the line for the task without an id is
  // expected to be there as well.
  ASSERT_TRUE(log.WaitFor("[node] cancel received for unknown/completed task nobody", 5s));
  EXPECT_THAT(log.Lines(), Contains("WebSocket: task message missing request_id"));
  EXPECT_EQ(conn.ActiveTaskCount(), 0u);
  // Neither message earns a reply: the first has no id to answer to, and an unknown cancel is only
  // logged.
  EXPECT_FALSE(NextOf(*peer, "error", 100ms));

  ASSERT_TRUE(peer->Send(TaskJSON("run")));
  ASSERT_TRUE(held.WaitStarted(1));
  ASSERT_TRUE(peer->Send(R"({"type":"cancel","request_id":"run"})"));
  EXPECT_TRUE(held.WaitCancelled("run"));
  EXPECT_TRUE(log.WaitFor("WebSocket: cancelling task run", 5s));
  // A cancelled task ends through the ordinary failure path, so the context's error is logged like
  // any other.
  EXPECT_TRUE(log.WaitFor("WebSocket task run failed: context canceled", 5s));
}

}  // namespace
}  // namespace vornami::serve

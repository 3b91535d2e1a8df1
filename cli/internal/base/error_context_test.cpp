/*
 * Checks that wrapped errors keep their text and kind, and that contexts end on cancellation or
 * deadline. The timed tests set short real delays beside much longer limits, so a wait that failed
 * to stop early would show in the result or the elapsed time.
 */
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"

namespace vornami::base {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseAndCode) {
  Error root("file does not exist", ErrorCode::kNotFound);
  Error mid = Error::Wrap("open ledger", root);
  Error top = Error::Wrap("session", mid);
  EXPECT_EQ(top.message(), "session: open ledger: file does not exist");
  EXPECT_TRUE(top.Is(ErrorCode::kNotFound));
  EXPECT_EQ(top.code(), ErrorCode::kNotFound);
  EXPECT_EQ(top.Root().message(), "file does not exist");
  // WithCause takes the message as given, without joining the cause's text, and the outer code
  // stays kUnknown; Is finds kUnavailable in the cause.
  Error composed = Error::WithCause("failed to contact X: boom\nhint", Error("boom", ErrorCode::kUnavailable));
  EXPECT_TRUE(composed.Is(ErrorCode::kUnavailable));
  EXPECT_FALSE(composed.Is(ErrorCode::kNotFound));
}

TEST(Context, CancelPropagatesDownNotUp) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrorCode::kCanceled));
  EXPECT_FALSE(parent.Done());
  Context::Background().Cancel();  // no-op
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineIsTheEarlierOne) {
  Context outer = Context::Background().WithTimeout(20ms);
  Context inner = outer.WithTimeout(1h);
  // Asking for 1h under a 20ms parent keeps the parent's deadline.
  EXPECT_LE(*inner.deadline(), *outer.deadline());
  EXPECT_FALSE(inner.SleepFor(1s));  // cut short by the deadline
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(inner.Err().Is(ErrorCode::kDeadlineExceeded));
}

TEST(Context, SleepWakesOnCancelAndHooksRun) {
  Context ctx = Context::Background().WithCancel();
  int hooked = 0;
  auto hook = ctx.OnCancel([&] { ++hooked; });
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  // Cancel runs the hook on thread t before it returns, so after the join the count is settled and
  // needs no lock.
  EXPECT_EQ(hooked, 1);
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

}  // namespace
}  // namespace vornami::base

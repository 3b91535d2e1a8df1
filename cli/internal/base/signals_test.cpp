#include "base/signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vornami::base {
namespace {

std::atomic<int> g_earlier_handler_saw{0};
void EarlierHandler(int sig) { g_earlier_handler_saw.store(sig); }

TEST(SignalSubscription, TakesSignalsUntilStoppedThenTheEarlierHandlerIsBack) {
  struct sigaction earlier {}, saved{};
  earlier.sa_handler = EarlierHandler;
  sigemptyset(&earlier.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &earlier, &saved), 0);
  {
    SignalSubscription sub({SIGINT, SIGTERM});
    ASSERT_TRUE(sub.active());
    // Only one subscription at a time.
    SignalSubscription second({SIGINT});
    EXPECT_FALSE(second.active());
    EXPECT_EQ(second.Next(), std::nullopt);

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_EQ(sub.Next(), SIGTERM);
    EXPECT_EQ(sub.Next(), SIGINT);
    EXPECT_EQ(g_earlier_handler_saw.load(), 0);

    std::optional<int> after_stop = SIGHUP;
    std::thread waiter([&] { after_stop = sub.Next(); });
    sub.Stop();
    waiter.join();
    EXPECT_EQ(after_stop, std::nullopt);
    EXPECT_EQ(sub.Next(), std::nullopt);
  }
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(g_earlier_handler_saw.load(), SIGTERM);
  ASSERT_EQ(sigaction(SIGTERM, &saved, nullptr), 0);

  // Free again once the first one is gone.
  SignalSubscription again({SIGINT});
  EXPECT_TRUE(again.active());
}

}  // namespace
}  // namespace vornami::base

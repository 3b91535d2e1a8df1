#include "connect/relay/ratelimit.h"

#include <gtest/gtest.h>

namespace vornami::relay {
namespace {

using namespace std::chrono_literals;
using Clock = rateLimiter::Clock;

class RateLimiterTest : public ::testing::Test {
 protected:
  Clock::time_point now_ = Clock::time_point(1000s);
  rateLimiter limiter_{{.RequestsPerSecond = 20, .BytesPerRequest = 16 << 20}, [this] { return now_; }};
};

TEST_F(RateLimiterTest, RequestRateWithinOneSecond) {
  const Clock::time_point first = now_;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(limiter_.CheckRequestRate("b").Allowed) << i;
    now_ += 10ms;
  }
  auto refused = limiter_.CheckRequestRate("b");
  EXPECT_FALSE(refused.Allowed);
  EXPECT_EQ(refused.Reason, "request_rate");
  EXPECT_EQ(refused.RequestCount, 21);
  EXPECT_EQ(refused.Bytes, 0);
  // Another bearer has its own window.
  EXPECT_TRUE(limiter_.CheckRequestRate("other").Allowed);
  // Exactly one second after the first hit, that hit no longer counts; the
  // refused request was never recorded.
  now_ = first + 1s;
  EXPECT_TRUE(limiter_.CheckRequestRate("b").Allowed);
  EXPECT_FALSE(limiter_.CheckRequestRate("b").Allowed);
}

TEST_F(RateLimiterTest, BytesPerRequest) {
  constexpr int64_t MiB = 1 << 20;
  EXPECT_TRUE(limiter_.CheckBytes("b", "r1", 10 * MiB).Allowed);
  auto refused = limiter_.CheckBytes("b", "r1", 10 * MiB);
  EXPECT_FALSE(refused.Allowed);
  EXPECT_EQ(refused.Reason, "bytes_per_request");
  EXPECT_EQ(refused.Bytes, 20 * MiB);
  EXPECT_EQ(refused.RequestCount, 0);
  // The refused total was not stored: 16 MiB is not above the cap.
  EXPECT_TRUE(limiter_.CheckBytes("b", "r1", 6 * MiB).Allowed);
  EXPECT_FALSE(limiter_.CheckBytes("b", "r1", 1).Allowed);
  EXPECT_TRUE(limiter_.CheckBytes("b", "r2", 16 * MiB).Allowed);
  // A claim near the integer limit is refused, not wrapped around.
  EXPECT_FALSE(limiter_.CheckBytes("b", "r2", INT64_MAX).Allowed);
}

TEST_F(RateLimiterTest, EmptyBearerAndNonPositiveBytesPassUnrecorded) {
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(limiter_.CheckRequestRate("").Allowed);
  EXPECT_TRUE(limiter_.CheckBytes("", "r", INT64_MAX).Allowed);
  EXPECT_TRUE(limiter_.CheckBytes("b", "r", 0).Allowed);
  EXPECT_TRUE(limiter_.CheckBytes("b", "r", -5).Allowed);
  EXPECT_TRUE(limiter_.CheckBytes("b", "r", 16 << 20).Allowed);
}

TEST_F(RateLimiterTest, ForgetStartsTheBearerAfresh) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(limiter_.CheckRequestRate("b").Allowed);
  ASSERT_TRUE(limiter_.CheckBytes("b", "r", 16 << 20).Allowed);
  limiter_.Forget("b");
  limiter_.Forget("");
  EXPECT_TRUE(limiter_.CheckRequestRate("b").Allowed);
  EXPECT_TRUE(limiter_.CheckBytes("b", "r", 16 << 20).Allowed);
}

}  // namespace
}  // namespace vornami::relay

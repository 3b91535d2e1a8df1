/*
 * Checks the range and spread of the random waits rather than exact values, as the generator has
 * no fixed seed.
 */
#include "backoff/backoff.h"

#include <gtest/gtest.h>

#include <set>

namespace vornami::backoff {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(BackoffTest, NonPositiveAttemptsWaitNothing) {
  EXPECT_EQ(Next(0), nanoseconds(0));
  EXPECT_EQ(Next(-3), nanoseconds(0));
}

TEST(BackoffTest, WaitStaysWithinJitterRange) {
  struct Case {
    int attempt;
    nanoseconds lo, hi;  // [lo, hi)
  };
  // Attempt 9 is the last below the cap: 25.6 s give or take 6.4 s. Jitter is added after capping,
  // so waits may pass 30 s.
  const Case cases[] = {
      {1, milliseconds(75), milliseconds(125)},
      {2, milliseconds(150), milliseconds(250)},
      {3, milliseconds(300), milliseconds(500)},
      {9, milliseconds(19200), seconds(32)},
      {10, milliseconds(22500), milliseconds(37500)},
      {50, milliseconds(22500), milliseconds(37500)},
      {1000000, milliseconds(22500), milliseconds(37500)},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      nanoseconds d = Next(c.attempt);
      EXPECT_GE(d, c.lo) << "attempt " << c.attempt;
      EXPECT_LT(d, c.hi) << "attempt " << c.attempt;
    }
  }
}

TEST(BackoffTest, JitterVaries) {
  // Attempt 1 draws from 50 million nanosecond values, so 50 equal results would mean the jitter
  // is not applied.
  std::set<int64_t> seen;
  for (int i = 0; i < 50; ++i) seen.insert(Next(1).count());
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace vornami::backoff

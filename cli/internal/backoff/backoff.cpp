/*
 * Doubles the base wait for each further attempt up to the cap, then moves it by a random amount.
 */
#include "backoff/backoff.h"

#include <cstdint>
#include <mutex>
#include <random>

namespace vornami::backoff {

namespace {

constexpr std::chrono::nanoseconds kBase = std::chrono::milliseconds(100);
constexpr std::chrono::nanoseconds kCap = std::chrono::seconds(30);

// Uniform in [0, n); one process-wide generator behind a lock.
int64_t RandomBelow(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace

std::chrono::nanoseconds Next(int attempt) {
  if (attempt <= 0) return std::chrono::nanoseconds(0);
  std::chrono::nanoseconds base = kBase;
  for (int i = 1; i < attempt; ++i) {
    base *= 2;
    // Stopping here keeps a huge attempt from overflowing: attempt 10 reaches 51.2 s and is cut to
    // 30 s.
    if (base > kCap) {
      base = kCap;
      break;
    }
  }
  const int64_t q = base.count() / 4;
  // For attempt 1, q is 25 ms and r is below 50 ms, giving 75 ms up to just under 125 ms.
  const int64_t r = q > 0 ? RandomBelow(2 * q) : 0;
  int64_t wait = base.count() + r - q;
  if (wait < 0) wait = 0;
  return std::chrono::nanoseconds(wait);
}

}  // namespace vornami::backoff

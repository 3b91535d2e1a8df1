#include "httpserve/internal/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vornami::httpserve::internal {
namespace {

using namespace std::chrono_literals;

// Waits until `n` kept threads wait for a job (other tests' threads may wait
// too; they only add to the count).
bool WaitForWaiting(size_t n) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (KeptThreadsWaiting() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A job runs on the thread that finished last, not on the one that waited
// longest: a single client's requests stay on one warm thread.
TEST(KeptThreads, TheThreadThatFinishedLastTakesTheNextJob) {
  std::promise<void> release_a, release_b;
  std::promise<std::thread::id> id_a, id_b;
  auto gate_a = release_a.get_future().share();
  auto gate_b = release_b.get_future().share();
  ASSERT_TRUE(RunOnKeptThread([&, gate_a] {
    id_a.set_value(std::this_thread::get_id());
    gate_a.wait();
  }));
  ASSERT_TRUE(RunOnKeptThread([&, gate_b] {
    id_b.set_value(std::this_thread::get_id());
    gate_b.wait();
  }));
  const std::thread::id a = id_a.get_future().get();
  const std::thread::id b = id_b.get_future().get();
  ASSERT_NE(a, b);
  const size_t before = KeptThreadsWaiting();

  release_a.set_value();
  ASSERT_TRUE(WaitForWaiting(before + 1));
  release_b.set_value();
  ASSERT_TRUE(WaitForWaiting(before + 2));

  for (int i = 0; i < 3; ++i) {
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(RunOnKeptThread([&] { ran.set_value(std::this_thread::get_id()); }));
    EXPECT_EQ(ran.get_future().get(), b) << "job " << i;
    ASSERT_TRUE(WaitForWaiting(before + 2));
  }
}

}  // namespace
}  // namespace vornami::httpserve::internal

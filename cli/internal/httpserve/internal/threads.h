// Threads kept for the servers' connections (threads.cpp).
#pragma once

#include <cstddef>
#include <functional>

namespace vornami::httpserve::internal {

// Runs `job` on a thread that finished an earlier job and is waiting for the
// next, else on a new thread; false when no thread could be made. A thread
// waits up to 30 s for its next job and at most 64 wait at once: on a busy
// machine a new thread waits far longer for its first turn on a CPU than a
// waiting one takes to wake, and every connection paid that wait.
// The thread that finished a job last takes the next one.
bool RunOnKeptThread(std::function<void()> job);
// Kept threads waiting for a job now.
size_t KeptThreadsWaiting();

}  // namespace vornami::httpserve::internal

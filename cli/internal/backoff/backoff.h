// Wait before retrying a transient failure: exponential from 100 ms, capped
// at 30 s, with a quarter of jitter either way so callers do not retry in step.
#pragma once

#include <chrono>

namespace vornami::backoff {

// The wait before retry number `attempt` (counting from 1); zero for an
// attempt of 0 or less. Safe to call from any thread.
std::chrono::nanoseconds Next(int attempt);

}  // namespace vornami::backoff

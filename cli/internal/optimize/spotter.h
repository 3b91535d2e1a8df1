// The planning spotter's verdict and threshold: whether a request deserves a
// planning pass before the model answers. The orchestration loop reuses the
// threshold for its confidence gate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornami::optimize {

struct SpotResult {
  bool ShouldPlan = false;
  int64_t Score = 0;
  // Names of the signals that fired, in table order, or the one veto name.
  std::vector<std::string> Signals;
  // The cleaned latest user text.
  std::string UserText;
};

// VORNAMI_PLANNING_THRESHOLD as a whole number when it parses and is at least
// 1, else 3. Read on every call.
int64_t SpotThreshold();

}  // namespace vornami::optimize

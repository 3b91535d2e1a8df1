// The requests this process's proxy finished on its local road, for the
// terminal dashboard when no web dashboard keeps them.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "connect/proxy.h"
#include "tui/livedash.h"

namespace vornami::app {

inline constexpr size_t kRequestRingSize = 50;

// Threads: request tasks record while the dashboard reads; mu_ guards
// entries_.
class RequestRing {
 public:
  explicit RequestRing(size_t size = kRequestRingSize,
                       std::function<std::chrono::system_clock::time_point()> now = {});

  void Record(std::string_view id, const connect::RequestStats& stats);
  // A copy, newest first.
  std::vector<tui::RequestStatsEntry> Recent() const;

 private:
  const size_t size_;
  std::function<std::chrono::system_clock::time_point()> now_;
  mutable std::mutex mu_;
  std::deque<tui::RequestStatsEntry> entries_;  // newest first
};

}  // namespace vornami::app

/*
 * Keeps the latest request records in a bounded queue, newest in front, and hands out copies under
 * the same mutex.
 */
#include "app/requestring.h"

#include <string>

namespace vornami::app {

RequestRing::RequestRing(size_t size, std::function<std::chrono::system_clock::time_point()> now)
    : size_(size > 0 ? size : 1), now_(std::move(now)) {}

void RequestRing::Record(std::string_view id, const connect::RequestStats& stats) {
  tui::RequestStatsEntry e;
  // Fills the base part of the entry; ID and Timestamp are added to it afterwards.
  static_cast<connect::RequestStats&>(e) = stats;
  e.ID = std::string(id);
  e.Timestamp = now_ ? now_() : std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  entries_.push_front(std::move(e));
  if (entries_.size() > size_) entries_.pop_back();
}

std::vector<tui::RequestStatsEntry> RequestRing::Recent() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace vornami::app

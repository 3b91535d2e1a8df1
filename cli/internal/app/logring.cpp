/*
 * Turns logged text into single-line entries in a fixed ring and reads them back oldest first.
 * Write fills the slot at position_ and moves on, wrapping at the end, so once the ring is full
 * that slot also holds the oldest entry. Both methods hold the same lock for their whole pass over
 * the slots.
 */
#include "app/logring.h"

#include <ctime>

#include "base/text.h"

namespace vornami::app {

LogBuffer::LogBuffer(int size) : entries_(static_cast<size_t>(size > 0 ? size : 1)), size_(size > 0 ? size : 1) {}

size_t LogBuffer::Write(std::string_view text) {
  // Worked out once a second per thread, as the logger does: localtime_r
  // takes the C library's time-zone lock.
  thread_local std::time_t stampSecond = -1;
  thread_local char stamp[16] = {};
  std::time_t now = std::time(nullptr);
  if (now != stampSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    stampSecond = now;
  }

  std::string_view body = text;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::lock_guard lock(mu_);
  for (std::string_view piece : base::Split(body, "\n")) {
    std::string line = base::TrimSpace(piece);
    if (line.empty()) continue;
    entries_[static_cast<size_t>(position_)] = LogEntry{.Time = stamp, .Message = std::move(line)};
    position_ = (position_ + 1) % size_;
    if (count_ < size_) ++count_;
  }
  return text.size();
}

std::vector<LogEntry> LogBuffer::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<LogEntry> out;
  out.reserve(static_cast<size_t>(count_));
  if (count_ < size_) {
    out.assign(entries_.begin(), entries_.begin() + count_);
    return out;
  }
  out.assign(entries_.begin() + position_, entries_.end());
  out.insert(out.end(), entries_.begin(), entries_.begin() + position_);
  return out;
}

}  // namespace vornami::app

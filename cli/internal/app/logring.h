// The log ring: the last lines the process logged, for the dashboards.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vornami::app {

struct LogEntry {
  std::string Time{};     // local hours:minutes:seconds of the write
  std::string Message{};  // one line, trimmed, with the logger's own prefix
};

// Threads: any thread may write while another reads; mu_ guards the slots
// and both counters.
class LogBuffer {
 public:
  explicit LogBuffer(int size);

  // Stores each non-blank line of `text` (trailing line feeds dropped, each
  // line trimmed) with this call's time. Returns the input's length.
  size_t Write(std::string_view text);
  // A copy of the stored entries, oldest first.
  std::vector<LogEntry> Entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
  int size_ = 0;
  int position_ = 0;
  int count_ = 0;
};

inline constexpr int kLogRingSize = 500;

}  // namespace vornami::app

/*
 * Installs a logger sink that trims each line and appends it to a list, which the readers copy or
 * scan under the same mutex. The sink holds this object's address, so the destructor removes it
 * before the members go.
 */
#include "testutil/log_capture.h"

#include <algorithm>
#include <thread>

#include "logx/logx.h"

namespace vornami::testutil {

// "YYYY/MM/DD HH:MM:SS " before every line.
constexpr size_t kPrefixLen = 20;

LogCapture::LogCapture() {
  logx::SetVerbose(true);
  logx::SetSink([this](std::string_view line) {
    // substr throws when it starts past the end; min turns a line shorter than the prefix into an
    // empty one.
    std::string s(line.substr(std::min(kPrefixLen, line.size())));
    if (!s.empty() && s.back() == '\n') s.pop_back();
    std::lock_guard lock(*mu_);
    lines_.push_back(std::move(s));
  });
}

LogCapture::~LogCapture() { logx::SetSink(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(*mu_);
  return lines_;
}

std::vector<std::string> LogCapture::LinesWith(std::string_view prefix) const {
  std::vector<std::string> out;
  // Lines() returns a copy, so moving strings out leaves lines_ intact.
  for (std::string& l : Lines()) {
    if (l.starts_with(prefix)) out.push_back(std::move(l));
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(*mu_);
  lines_.clear();
}

std::string LogCapture::Text() const {
  std::lock_guard lock(*mu_);
  std::string out;
  for (const auto& l : lines_) out.append(l).push_back('\n');
  return out;
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(*mu_);
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
    }
    // Tested after the scan, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vornami::testutil

// Captures the process logger's lines for one test, without their time
// prefix and line end, and turns debug logging on while it lives (debug
// logging stays raised afterwards: nothing lowers it).
//
//   testutil::LogCapture log;
//   RunSomething();
//   EXPECT_THAT(log.Lines(), Contains("[engine] …"));
//   EXPECT_TRUE(log.WaitFor("tunnel connected", 5s));  // a background task's line
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vornami::testutil {

// Threads: the logger hands it lines from any thread; mu_ guards lines_.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // The lines that begin with `prefix` ("[engine]", "event=retry").
  std::vector<std::string> LinesWith(std::string_view prefix) const;
  void Clear();
  // Every line so far, each followed by "\n".
  std::string Text() const;
  // Waits until a line holds `text`; false when none did within `timeout`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  // On the heap: it is taken under the logger's lock, and the thread
  // sanitizer forgets a mutex's lock order only when its memory is freed,
  // so one on the stack would lend that order to whatever a later test of
  // the same process keeps at that address.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  std::vector<std::string> lines_;
};

}  // namespace vornami::testutil

// The process logger and the verbose switch.
//
// Every log line of the program goes through Print: it gets the local
// "YYYY/MM/DD HH:MM:SS " prefix and a line end, goes to stderr, and is handed
// to the hook (the desktop app keeps a ring of recent lines with it).
// Callers put their own bracketed tag in the text ("[node] ...").
//
// The verbose level comes from VORNAMI_LOG / VORNAMI_DEBUG once at start;
// SetVerbose(true) raises it, nothing lowers it.
//
// Threads: every function may be called from any thread; one mutex keeps
// each line whole and guards the hook and sink, another guards the level.
//
// A long-running service hands its stderr writes to a background thread
// (StartBackgroundWrites): lines are gathered for a moment and leave in one
// write, so a request's dozen lines cost no system call on its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vornami::logx {

// Writes one line through the process logger.
void Print(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Always writes; the name matches the structured levels below.
template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

bool DebugEnabled();
void SetVerbose(bool on);

template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (DebugEnabled()) Print(fmt::format(f, std::forward<Args>(args)...));
}
void Debug(std::string_view text);

// Structured form: "level=INFO msg=\"...\" key=value ..." (values quoted when
// they hold blanks, quotes or are empty).
enum class Level { kDebug, kInfo, kWarn, kError };
void Log(Level level, std::string_view msg,
         std::initializer_list<std::pair<std::string_view, std::string>> attrs = {});

// Receives each line (prefix included, no line end) after it is written.
using Hook = std::function<void(std::string_view line)>;
void SetHook(Hook hook);
// Where lines go; stderr by default. Tests capture output with it.
using Sink = std::function<void(std::string_view line_with_newline)>;
void SetSink(Sink sink);
// Sets the sink and returns the one it replaces (empty: stderr), so a
// caller that diverts the lines for a while can put the old one back.
Sink ExchangeSink(Sink sink);

// From now on lines for stderr are kept in order and written by a background
// thread, up to kBackgroundGather after the first of them; a writer that
// falls behind by kBackgroundLimit bytes holds the callers back rather than
// lose lines. Does nothing if already on.
void StartBackgroundWrites();
// Writes what is waiting, ends the thread, and goes back to a write per line.
// Also runs at exit; does nothing in a forked child.
void StopBackgroundWrites();
inline constexpr auto kBackgroundGather = std::chrono::milliseconds(10);
inline constexpr size_t kBackgroundLimit = 1 << 20;

// Tests: how long the writer gathers lines (kBackgroundGather unless set).
void SetBackgroundGatherForTest(std::chrono::milliseconds gather);
// Tests: re-reads VORNAMI_LOG / VORNAMI_DEBUG as at start.
void ReinitForTest();

}  // namespace vornami::logx

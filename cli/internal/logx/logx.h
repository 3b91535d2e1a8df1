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
#pragma once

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

// Tests: re-reads VORNAMI_LOG / VORNAMI_DEBUG as at start.
void ReinitForTest();

}  // namespace vornami::logx

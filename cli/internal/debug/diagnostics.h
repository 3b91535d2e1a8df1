// Named diagnostics.h, not debug.h: <debug/debug.h> is a libstdc++ header
// and cli/internal is on every include path.
// Request diagnostics of the local proxy.
//
// The level comes from VORNAMI_DEBUG once at start: 0 is off, 1 writes
// one-line notes and request summaries, 2 and above also whole request
// bodies. Bodies are redacted (message content, system prompt, thinking,
// image and document data) unless VORNAMI_DEBUG_UNSAFE is exactly "1" at the
// time of the call. Lines go through the process logger.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vornami::debug {

// True when the level is above 0.
bool Enabled();
// SetEnabled(true) raises the level to 1 if it is below; false does nothing.
void SetEnabled(bool on);

// Writes "[DEBUG] <component>: <text>" (level 1 and above).
void LogLine(std::string_view component, std::string_view text);

template <class... Args>
void Logf(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled()) LogLine(component, fmt::format(f, std::forward<Args>(args)...));
}

// Writes "[DEBUG] <component>: <label> (<n> bytes):\n<body>" at level 2 and
// above, the body redacted unless VORNAMI_DEBUG_UNSAFE=1.
void LogBody(std::string_view component, std::string_view label, std::string_view body);

// Tells the user what will be logged (the unsafe warning, the level lines).
void PrintStartupBanner();

// One line about a Messages-API request body: model, message roles and
// block kinds, tool names.
std::string SummarizeAnthropicRequest(std::string_view body);

// Tests: re-reads VORNAMI_DEBUG as at start.
void ReinitForTest();

}  // namespace vornami::debug

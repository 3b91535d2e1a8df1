/*
 * Handles the terminal side of commands that may download a build: it picks the streams, asks for
 * consent and prints progress. consoleFor yields the terminal that cliPullConsent then uses to ask
 * its question through readAnswer. The progress printers start with a carriage return, so each
 * update overwrites the same terminal line.
 */
#include "cmd/internal/console_prompts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "base/text.h"

namespace vornami::cmd {

namespace {

// Only a character device is someone who can answer; a pipe or a file
// cannot (nor a stream whose status is unknown).
bool stdinIsCharDevice() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace

// A terminal supplied by the handoff keeps its own interactive setting, and only its null streams
// are filled in. Without one, standard input decides whether questions can be asked. The result
// points to `out`, which must outlive it.
Handoff::Terminal consoleFor(const Handoff& handoff, std::ostream& out) {
  if (handoff.terminal) {
    Handoff::Terminal t = *handoff.terminal;
    if (t.out == nullptr) t.out = &out;
    if (t.in == nullptr) t.in = &std::cin;
    return t;
  }
  return {.in = &std::cin, .out = &out, .interactive = stdinIsCharDevice()};
}

// End of input before any character gives nullopt, while a blank line gives an empty string. A
// last line without a newline still counts.
std::optional<std::string> readAnswer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) {
    if (line.empty()) return std::nullopt;
  }
  return base::ToLower(base::TrimSpace(line));
}

setup::PullConsentFunc cliPullConsent(bool pull, Handoff::Terminal console) {
  // Captures the terminal by value, but that holds only stream pointers, so the streams must
  // outlive the returned function.
  return [pull, console](const std::string& tag, int64_t size_bytes) {
    if (pull) return true;
    // Counts in units of 2^30 bytes: 5368709120 prints as " (5.0 GB)". A size of zero or less is
    // left out of the message.
    const std::string size =
        size_bytes > 0 ? fmt::format(" ({:.1f} GB)", static_cast<double>(size_bytes) / (1 << 30)) : "";
    std::ostream& out = *console.out;
    if (!console.interactive) {
      out << fmt::format(
                 "Build {}{} needs downloading, but stdin is not interactive — re-run with --pull (or in a terminal) "
                 "to fetch it.\n",
                 tag, size)
          << std::flush;
      return false;
    }
    out << fmt::format("Build {}{} is not installed. Download now? [y/N]: ", tag, size) << std::flush;
    auto answer = readAnswer(*console.in);
    // Anything but y or yes declines, including a blank line and end of input. The answer is
    // already trimmed and lower-cased, so " YES " is accepted.
    return answer && (*answer == "y" || *answer == "yes");
  };
}

void printPullPercent(std::ostream& out, std::string_view status, int64_t completed, int64_t total) {
  // With no known total there is no percentage to compute, and dividing by zero is avoided.
  // Otherwise 512 of 2048 prints as 25.0%.
  if (total < 1) {
    out << "\r  " << status << std::flush;
    return;
  }
  out << fmt::format("\r  {}: {:.1f}%", status, static_cast<double>(completed) / static_cast<double>(total) * 100)
      << std::flush;
}

void printSweepStep(std::ostream& out, std::string_view stage, int position, int count) {
  // The escape sequence clears the rest of the line, so a shorter stage name leaves nothing of a
  // longer one behind.
  out << fmt::format("\r\x1b[K[{}/{}] {}...", position, count, stage) << std::flush;
}

}  // namespace vornami::cmd

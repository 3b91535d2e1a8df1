// CompressLogs: runs of passing tests, deep stack frames, build noise and
// INFO/DEBUG lines of timestamped logs replaced by one summary line each.
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/internal/reduce_util.h"
#include "optimize/reducers.h"

namespace vornami::optimize {

namespace {

using Lines = std::vector<std::string_view>;

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

using reduce::LineWriter;

// Writes "[... %d <what> ...]" for a count above 0 and resets it.
void Flush(LineWriter& w, int& count, std::string_view what) {
  if (count > 0) w.Line(fmt::format("[... {} {} ...]", count, what));
  count = 0;
}

const RE2& GoroutineHeader() {
  static const RE2 re(R"(^goroutine \d+ \[)");
  return re;
}
const RE2& NodeFrame() {
  static const RE2 re(R"(^\s+at .+)");
  return re;
}
const RE2& PythonFrame() {
  static const RE2 re(R"(^\s+File ".+", line \d+)");
  return re;
}
const RE2& ProgressMark() {
  // A number with a percent sign followed by "|", "]", "#", "=" or white space.
  static const RE2 re(R"(\d%[|\]#=\s])");
  return re;
}
const RE2& Timestamp() {
  static const RE2 re(R"(^\d{4}[-/]\d{2}[-/]\d{2}[T ]\d{2}:\d{2}:\d{2})");
  return re;
}

bool Matches(std::string_view line, const RE2& re) { return RE2::PartialMatch(line, re); }

std::optional<std::string> GoTest(std::string_view text, const Lines& lines) {
  if (lines.size() < 5) return std::nullopt;
  LineWriter w(text.size());
  int passed = 0;
  std::vector<std::string_view> held;
  for (std::string_view line : lines) {
    if (line.starts_with("--- PASS: ")) {
      ++passed;
      held.clear();
    } else if (line.starts_with("=== RUN") && passed > 0) {
      held.push_back(line);
    } else {
      Flush(w, passed, "tests passed");
      for (std::string_view h : held) w.Line(h);
      held.clear();
      w.Line(line);
    }
  }
  Flush(w, passed, "tests passed");
  return w.Take();
}

bool IsCargoOk(std::string_view line) {
  constexpr std::string_view kHead = "test ", kTail = " ... ok";
  return line.size() > kHead.size() + kTail.size() && line.starts_with(kHead) && line.ends_with(kTail);
}

// Each run of lines that `counted` accepts becomes one summary line.
template <class Pred>
std::string FoldRuns(std::string_view text, const Lines& lines, Pred counted, std::string_view what) {
  LineWriter w(text.size());
  int count = 0;
  for (std::string_view line : lines) {
    if (counted(line)) {
      ++count;
      continue;
    }
    Flush(w, count, what);
    w.Line(line);
  }
  Flush(w, count, what);
  return w.Take();
}

std::optional<std::string> CargoTest(std::string_view text, const Lines& lines) {
  if (!Contains(text, "test result:") && !Contains(text, " ... ok")) return std::nullopt;
  if (lines.size() < 5) return std::nullopt;
  return FoldRuns(text, lines, IsCargoOk, "tests passed");
}

std::optional<std::string> Jest(std::string_view text, const Lines& lines) {
  if (!Contains(text, "PASS ") && !Contains(text, "Test Suites:")) return std::nullopt;
  if (lines.size() < 5) return std::nullopt;
  LineWriter w(text.size());
  int passed = 0;
  bool failed = false;
  for (std::string_view line : lines) {
    if (failed) {
      w.Line(line);
    } else if (line.starts_with("FAIL ")) {
      Flush(w, passed, "test suites passed");
      w.Line(line);
      failed = true;
    } else if (line.starts_with("PASS ")) {
      ++passed;
    } else {
      Flush(w, passed, "test suites passed");
      w.Line(line);
    }
  }
  Flush(w, passed, "test suites passed");
  return w.Take();
}

std::optional<std::string> Pytest(std::string_view text, const Lines& lines) {
  if (!Contains(text, "PASSED") && !Contains(text, "passed")) return std::nullopt;
  if (lines.size() < 5) return std::nullopt;
  auto passed = [](std::string_view line) { return Contains(line, "PASSED") && !Contains(line, "FAILED"); };
  return FoldRuns(text, lines, passed, "tests passed");
}

std::optional<std::string> GoStacks(std::string_view text, const Lines& lines) {
  static const RE2 anywhere(R"((?m)^goroutine \d+ \[)");
  if (!RE2::PartialMatch(text, anywhere)) return std::nullopt;
  LineWriter w(text.size());
  for (size_t i = 0; i < lines.size();) {
    if (!Matches(lines[i], GoroutineHeader())) {
      w.Line(lines[i++]);
      continue;
    }
    size_t end = i;
    while (end < lines.size() && !lines[end].empty()) ++end;
    size_t n = end - i;
    size_t frames = (n - 1) / 2;
    if (frames > 4) {
      for (size_t k = i; k < i + 7; ++k) w.Line(lines[k]);
      w.Line(fmt::format("\t[... {} frames ...]", frames - 4));
      w.Line(lines[end - 2]);
      w.Line(lines[end - 1]);
    } else {
      for (size_t k = i; k < end; ++k) w.Line(lines[k]);
    }
    if (end < lines.size()) w.Line(lines[end++]);  // the empty line that ended the block
    i = end;
  }
  return w.Take();
}

bool IsInternalFrame(std::string_view f) {
  return Contains(f, "node_modules/") || Contains(f, "internal/") || Contains(f, "<anonymous>");
}

std::optional<std::string> NodeStacks(std::string_view text, const Lines& lines) {
  LineWriter w(text.size());
  // One match per line: frame[i] says whether line i is a frame line.
  std::vector<bool> frame(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) frame[i] = Matches(lines[i], NodeFrame());
  for (size_t i = 0; i < lines.size();) {
    if (i + 1 < lines.size() && frame[i + 1] && !frame[i]) {
      w.Line(lines[i]);
      size_t j = i + 1;
      int taken = 0, written = 0, internal = 0;
      for (; j < lines.size() && frame[j]; ++j) {
        ++taken;
        if (IsInternalFrame(lines[j])) {
          ++internal;
        } else if (written < 3) {
          w.Line(lines[j]);
          ++written;
        }
      }
      if (taken > written) {
        w.Line(fmt::format("    [... {} more frames ({} internal) ...]", taken - written, internal));
      }
      i = j;
    } else {
      w.Line(lines[i++]);
    }
  }
  return w.Take();
}

std::optional<std::string> PythonTracebacks(std::string_view text, const Lines& lines) {
  static const RE2 anywhere(R"((?m)^Traceback \(most recent call last\):)");
  if (!RE2::PartialMatch(text, anywhere)) return std::nullopt;
  LineWriter w(text.size());
  for (size_t i = 0; i < lines.size();) {
    if (!lines[i].starts_with("Traceback (most recent call last):")) {
      w.Line(lines[i++]);
      continue;
    }
    w.Line(lines[i++]);
    size_t start = i;
    while (i < lines.size()) {
      bool file = Matches(lines[i], PythonFrame());
      if (file || (i > start && lines[i].starts_with("    "))) {
        ++i;
      } else {
        break;
      }
    }
    size_t run = i - start;
    if (run > 9) {
      w.Line(fmt::format("  [... {} frames ...]", run / 2 - 3));
      for (size_t k = i - 6; k < i; ++k) w.Line(lines[k]);
    } else {
      for (size_t k = start; k < i; ++k) w.Line(lines[k]);
    }
    if (i < lines.size()) w.Line(lines[i++]);  // the exception line
  }
  return w.Take();
}

// A line that reports a failure is never folded into a progress count, even
// when it carries a percentage ("FAIL coverage 45% below threshold").
bool ReportsFailure(std::string_view line) {
  static const RE2 re(R"((?i)error|fail|fatal|panic|exception)");
  return RE2::PartialMatch(line, re);
}

std::optional<std::string> BuildNoise(std::string_view text, const Lines& lines) {
  if (lines.size() < 3) return std::nullopt;
  LineWriter w(text.size());
  int npm = 0, downloads = 0, progress = 0;
  auto flush = [&] {
    Flush(w, npm, "npm warnings");
    Flush(w, downloads, "go downloads");
    Flush(w, progress, "progress lines");
  };
  for (std::string_view line : lines) {
    if (line.starts_with("npm WARN ")) {
      ++npm;
    } else if (line.starts_with("go: downloading ")) {
      ++downloads;
    } else if (line.size() < 200 && Matches(line, ProgressMark()) && !ReportsFailure(line)) {
      ++progress;
    } else {
      flush();
      w.Line(line);
    }
  }
  flush();
  return w.Take();
}

bool IsDebug(std::string_view upper) { return Contains(upper, " DEBUG ") || Contains(upper, "[DEBUG]"); }
bool IsInfo(std::string_view upper) { return Contains(upper, " INFO ") || Contains(upper, "[INFO]"); }

std::optional<std::string> TimestampedLog(std::string_view text, const Lines& lines) {
  if (lines.size() < 10) return std::nullopt;
  std::vector<bool> stamped(lines.size());
  size_t count = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    stamped[i] = Matches(lines[i], Timestamp());
    count += stamped[i];
  }
  if (count < lines.size() / 2) return std::nullopt;
  LineWriter w(text.size());
  int info = 0, debug = 0;
  auto flush = [&] {
    Flush(w, info, "INFO lines");
    Flush(w, debug, "DEBUG lines");
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (stamped[i]) {
      std::string upper = base::ToUpper(lines[i]);
      if (IsDebug(upper)) {
        ++debug;
        continue;
      }
      if (IsInfo(upper)) {
        ++info;
        continue;
      }
    }
    flush();
    w.Line(lines[i]);
  }
  flush();
  return w.Take();
}

}  // namespace

std::string CompressLogs(std::string_view text) {
  // A step answers nothing when it does not apply; the text is split again
  // only after a step changed it.
  using Step = std::optional<std::string> (*)(std::string_view, const Lines&);
  static constexpr Step kSteps[] = {GoTest,     CargoTest,        Jest,       Pytest,        GoStacks,
                                    NodeStacks, PythonTracebacks, BuildNoise, TimestampedLog};
  std::string current(text);
  Lines lines = base::Split(current, "\n");
  for (Step step : kSteps) {
    std::optional<std::string> next = step(current, lines);
    if (next && *next != current) {
      current = std::move(*next);
      lines = base::Split(current, "\n");
    }
  }
  return current;
}

}  // namespace vornami::optimize

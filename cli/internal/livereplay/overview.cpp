/*
 * Builds the text for reading a long file as a whole: its first lines with numbers, then an index
 * of its sections, then a list of notable lines. formatStructuredRead drives this and hands the
 * complete line list to buildSectionIndex and extractLandmarks, which trim each line and judge it
 * by its opening characters. Both number lines from 1, matching the printed head. The helpers keep
 * no state between calls apart from one compiled pattern.
 */
#include <re2/re2.h>

#include <fmt/format.h>

#include "base/text.h"
#include "livereplay/internal/overview.h"

namespace vornami::livereplay {

namespace {

// Changes single ASCII bytes in place, so the copy has the same length as the input. extractAttr
// relies on this when it uses a position found in the copy on the original line.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The limit n is in bytes and includes the three dots: with n at 100, the cut point is sought for
// 97 bytes. n must be at least 3, or the subtraction wraps around; the callers here pass 60 to
// 120.
std::string cutLabel(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, base::Utf8CutPoint(s, n - 3)));
  out.append("...");
  return out;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

const RE2& sectionMarkerRE() {
  // Needs a run of two or more equals signs on both sides of the name, so === Section 3 === gives
  // "Section 3" while a title with no closing run gives no match. The pattern is compiled on first
  // use and then kept.
  static const RE2 re(R"((?i)={2,}\s*(.+?)\s*={2,})");
  return re;
}

std::optional<std::string> markerName(std::string_view line) {
  std::string name;
  if (!RE2::PartialMatch(line, sectionMarkerRE(), &name)) return std::nullopt;
  return base::TrimSpace(name);
}

// Pads to width characters (not bytes), never cuts.
std::string padRight(std::string_view s, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    (void)base::DecodeRune(s, i, &w);
    i += w;
    ++chars;
  }
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

bool isHTMLPath(std::string_view path) {
  std::string lower = lowerASCII(path);
  return lower.ends_with(".html") || lower.ends_with(".htm");
}

void appendNumberedLine(std::string& out, int64_t number, std::string_view line) {
  fmt::format_to(std::back_inserter(out), "{:>6}\t", number);
  out.append(line).push_back('\n');
}

std::string extractAttr(std::string_view line, std::string_view attr) {
  // The name is looked up in a lower-case copy, so attr must be given in lower case, while the
  // value is cut from the original line and keeps its case: ID="Top" yields Top.
  std::string lower = lowerASCII(line);
  std::string needle = std::string(attr) + "=";
  size_t at = lower.find(needle);
  if (at == std::string::npos) return {};
  std::string_view v = line.substr(at + needle.size());
  if (v.empty()) return {};
  if (v[0] == '"' || v[0] == '\'') {
    size_t close = v.find(v[0], 1);
    if (close != std::string_view::npos) return std::string(v.substr(1, close - 1));
  }
  // Reached for values without quotes and for a quote that is not closed, in which case the
  // opening quote stays in the result. If no space, tab or bracket follows, the rest of the line
  // is taken.
  size_t end = v.find_first_of(" \t>");
  return std::string(v.substr(0, end));
}

// Returns a shortened label for a notable line and an empty string for others; the first matching
// rule wins. The line must be trimmed already, since the rules test its very start. HTML tags
// match in either case through the lower-case copy, the code keywords only as written.
std::string classifyLine(std::string_view line) {
  std::string lower = lowerASCII(line);
  if (startsWithAny(lower, {"<section", "<nav", "<header", "<footer", "<main", "<article", "<aside"})) {
    return cutLabel(line, 100);
  }
  if (startsWithAny(lower, {"<h1", "<h2", "<h3", "<h4"})) return cutLabel(line, 100);
  if (startsWithAny(lower, {"<div", "<form", "<template"}) && containsAny(lower, {"id=", "class="})) {
    return cutLabel(line, 120);
  }
  if (startsWithAny(lower, {"<script", "<style"})) return cutLabel(line, 100);
  // An empty HTML comment is exactly 7 bytes long, so this asks for at least one character between
  // the markers.
  if (line.starts_with("<!--") && line.size() > 7) return cutLabel(line, 100);
  if (startsWithAny(line, {"function ", "async function "})) return cutLabel(line, 100);
  // Plain values are left out: const x = 5 gives no label, const f = (a) => { does.
  if (startsWithAny(line, {"const ", "let ", "var "}) &&
      containsAny(line, {"= function", "= (", "=> {", "document.getElementById", "document.querySelector"})) {
    return cutLabel(line, 100);
  }
  if (line.starts_with("class ") && line.find('{') != std::string_view::npos) return cutLabel(line, 100);
  if (line.starts_with("export ")) return cutLabel(line, 100);
  if (line.starts_with("import ") && containsAny(line, {"from ", "require("})) return cutLabel(line, 80);
  if (startsWithAny(line, {"func ", "type "})) return cutLabel(line, 100);
  if (line.starts_with("package ")) return cutLabel(line, 60);
  if (startsWithAny(line, {"// ===", "// ---", "/* ===", "# ==="})) return cutLabel(line, 100);
  return {};
}

std::vector<sectionEntry> buildSectionIndex(const std::vector<std::string_view>& lines, std::string_view path) {
  bool html = isHTMLPath(path);
  std::vector<sectionEntry> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = base::TrimSpaceView(lines[i]);
    std::optional<std::string> name;
    if (html) {
      if (line.starts_with("<!--") && line.find("===") != std::string_view::npos) name = markerName(line);
      // The tag name is 8 characters long, so only that much is lowered before the whole line is.
      // A marker comment has already supplied the name if there was one, and the class is used
      // only when the id value comes out empty.
      if (!name && lowerASCII(line.substr(0, 8)) == "<section" &&
          lowerASCII(line).find("id=") != std::string::npos) {
        std::string n = extractAttr(line, "id");
        if (n.empty()) n = extractAttr(line, "class");
        if (!n.empty()) name = std::move(n);
      }
    } else if (startsWithAny(line, {"// ===", "/* ===", "# ==="})) {
      name = markerName(line);
    }
    if (!name) continue;
    int64_t start = static_cast<int64_t>(i) + 1;
    if (!out.empty()) out.back().EndLine = start - 1;
    out.push_back({.Name = std::move(*name), .StartLine = start});
  }
  return out;
}

std::vector<landmark> extractLandmarks(const std::vector<std::string_view>& lines) {
  std::vector<landmark> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = base::TrimSpaceView(lines[i]);
    if (line.empty()) continue;
    auto label = classifyLine(line);
    if (!label.empty()) out.push_back({.Line = static_cast<int64_t>(i) + 1, .Label = std::move(label)});
  }
  return out;
}

std::string formatStructuredRead(const std::vector<std::string_view>& lines, int64_t n, std::string_view path) {
  std::string out;
  // n is the line count and must not exceed the size of lines, since the loop below indexes up to
  // head. Files shorter than 100 lines are printed whole.
  int64_t head = std::min<int64_t>(n, 100);
  for (int64_t i = 0; i < head; ++i) appendNumberedLine(out, i + 1, lines[static_cast<size_t>(i)]);
  fmt::format_to(std::back_inserter(out), "\n... (truncated at {} of {} lines)\n\n", head, n);
  auto sections = buildSectionIndex(lines, path);
  if (!sections.empty()) {
    out.append("Sections (use the Read commands to jump to a section):\n");
    for (const auto& s : sections) {
      // An EndLine of 0 marks the section still open at the end of the file, so it runs to line n.
      int64_t end = s.EndLine == 0 ? n : s.EndLine;
      fmt::format_to(std::back_inserter(out),
                     "  {} lines {}\u2013{} ({} lines)  \u2192 Read(file_path=\"{}\", offset={}, limit={})\n",
                     padRight(s.Name, 40), s.StartLine, end, end - s.StartLine, path, s.StartLine - 1,
                     end - s.StartLine);
    }
    out.append("\n");
  }
  // Landmarks come from the whole file, so lines already printed in the head can appear here
  // again.
  auto marks = extractLandmarks(lines);
  if (!marks.empty()) {
    out.append("Key landmarks:\n");
    for (const auto& m : marks) fmt::format_to(std::back_inserter(out), "  {:>5}  {}\n", m.Line, m.Label);
  }
  return out;
}

}  // namespace vornami::livereplay

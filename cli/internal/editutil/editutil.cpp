/*
 * Compares text loosely so that an edit whose dashes, indentation or trailing blanks differ from
 * the file can still be related to it. NormalizeForEdit is the common base: FuzzyContains searches
 * with it and then retries without indentation, and FindClosestMatch uses it to locate one anchor
 * line and print the lines around it. The line pieces are views into the split text, so that text
 * must outlive them.
 */
#include "editutil/editutil.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace vornami::editutil {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement is never scanned again.
    pos += to.size();
  }
  return s;
}

// Every line without its leading spaces and tabs.
std::string StripIndent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : base::Split(text, "\n")) {
    if (!first) out += '\n';
    first = false;
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    out.append(line.substr(i));
  }
  return out;
}

}  // namespace

std::string NormalizeForEdit(std::string_view text) {
  std::string dashed = ReplaceAll(std::string(text), "\u2014", "--");
  dashed = ReplaceAll(std::move(dashed), "\u2013", "-");
  std::string out;
  out.reserve(dashed.size());
  bool first = true;
  for (std::string_view line : base::Split(dashed, "\n")) {
    if (!first) out += '\n';
    first = false;
    // Trailing blanks go first, so a line of blanks only becomes empty instead of a single space.
    size_t end = line.size();
    while (end > 0 && IsBlank(line[end - 1])) --end;
    line = line.substr(0, end);
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i > 0) out += ' ';
    out.append(line.substr(i));
  }
  return out;
}

bool FuzzyContains(std::string_view content, std::string_view snippet) {
  const std::string nc = NormalizeForEdit(content);
  const std::string ns = NormalizeForEdit(snippet);
  if (nc.find(ns) != std::string::npos) return true;
  // Needed when one side has no indentation at all: "a\n  b" normalises to "a\n b", which is not
  // in "a\nb", but both strip to "a\nb".
  return StripIndent(nc).find(StripIndent(ns)) != std::string::npos;
}

std::string FindClosestMatch(std::string_view content, std::string_view old_string) {
  const std::vector<std::string_view> old_lines = base::Split(old_string, "\n");
  std::string anchor;
  for (std::string_view line : old_lines) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) {
      anchor = std::move(t);
      break;
    }
  }
  if (anchor.empty()) return "";
  const std::string norm_anchor = NormalizeForEdit(anchor);

  const std::vector<std::string_view> lines = base::Split(content, "\n");
  const size_t total = lines.size();
  size_t match = total;
  for (size_t i = 0; i < total; ++i) {
    if (base::TrimSpace(lines[i]).find(anchor) != std::string::npos ||
        NormalizeForEdit(lines[i]).find(norm_anchor) != std::string::npos) {
      match = i;
      break;
    }
  }
  if (match == total) return "";

  const size_t begin = match >= 2 ? match - 2 : 0;
  const size_t end = std::min(total, match + old_lines.size() + 2);
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    out += fmt::format("{:6d}\t{}\n", i + 1, lines[i]);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vornami::editutil

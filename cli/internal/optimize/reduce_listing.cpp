// CompressFileList and CompressGrepResult: listings grouped under their
// common directory.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/internal/reduce_util.h"
#include "optimize/reducers.h"

namespace vornami::optimize {

namespace {

constexpr size_t kMinListLines = 5;
constexpr size_t kMinGrepLines = 10;
constexpr size_t kMaxShownMatches = 5;
constexpr size_t kInlineNamesBelow = 120;

bool looksLikeFilePath(std::string_view line) {
  std::string_view t = base::TrimSpaceView(line);
  if (t.empty()) return false;
  if (t.find_first_of(" \t") != std::string_view::npos) return false;
  return t.find_first_of("/.") != std::string_view::npos;
}

// The directory part shared by all paths, ending in "/", or empty.
std::string_view longestCommonDirPrefix(const std::vector<std::string_view>& paths) {
  if (paths.empty()) return {};
  // The first and last entries in byte order bound every other entry.
  auto [lo, hi] = std::minmax_element(paths.begin(), paths.end());
  std::string_view a = *lo;
  std::string_view b = *hi;
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  size_t slash = a.substr(0, n).rfind('/');
  if (slash == std::string_view::npos) return {};
  return a.substr(0, slash + 1);
}

// Go's path.Clean for slash-separated paths.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path that stay
  for (std::string_view elem : base::Split(p, "/")) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

// Directory part ("" for none) and last element of a relative path.
std::pair<std::string, std::string_view> SplitDirBase(std::string_view rel) {
  size_t slash = rel.rfind('/');
  std::string dir = CleanPath(slash == std::string_view::npos ? "" : rel.substr(0, slash + 1));
  if (dir == ".") dir.clear();
  std::string_view base = rel;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) {
    base = ".";
  } else if (base != "/") {
    size_t last = base.rfind('/');
    if (last != std::string_view::npos) base = base.substr(last + 1);
  }
  return {std::move(dir), base};
}

template <class T>
struct Groups {
  std::vector<std::pair<std::string, std::vector<T>>> list;
  std::unordered_map<std::string, size_t> index;

  std::vector<T>& For(std::string key) {
    auto [it, added] = index.try_emplace(key, list.size());
    if (added) list.emplace_back(std::move(key), std::vector<T>{});
    return list[it->second].second;
  }
};

std::string TrimTrailingLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct GrepMatch {
  std::string_view file;
  int64_t line = 0;
  std::string_view content;
};

bool parseGrepLine(std::string_view line, GrepMatch* m) {
  size_t c1 = line.find(':');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = line.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  std::string_view file = line.substr(0, c1);
  std::string_view num = line.substr(c1 + 1, c2 - c1 - 1);
  if (!looksLikeFilePath(file) || num.empty()) return false;
  if (!std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec != std::errc() || end != num.data() + num.size() || n == 0) return false;
  *m = {file, n, line.substr(c2 + 1)};
  return true;
}

void writeCompressedMatches(std::string& out, const std::vector<GrepMatch>& matches) {
  auto write = [&](const GrepMatch& m) { out += fmt::format("  {}: {}\n", m.line, m.content); };
  if (matches.size() <= kMaxShownMatches) {
    for (const auto& m : matches) write(m);
    return;
  }
  for (size_t i = 0; i < 3; ++i) write(matches[i]);
  out += fmt::format("  [... {} more matches ...]\n", matches.size() - 4);
  write(matches.back());
}

}  // namespace

std::string CompressFileList(std::string_view text) {
  std::vector<std::string_view> lines = base::Split(base::TrimSpaceView(text), "\n");
  if (lines.size() < kMinListLines) return std::string(text);
  std::vector<std::string_view> paths;
  for (std::string_view line : lines) {
    if (looksLikeFilePath(line)) paths.push_back(base::TrimSpaceView(line));
  }
  if (paths.size() < kMinListLines || paths.size() < lines.size() * 80 / 100) return std::string(text);

  std::string_view prefix = longestCommonDirPrefix(paths);
  Groups<std::string_view> groups;
  for (std::string_view p : paths) {
    auto [dir, name] = SplitDirBase(p.substr(prefix.size()));
    groups.For(std::move(dir)).push_back(name);
  }

  std::string out;
  out.reserve(text.size());
  if (!prefix.empty()) {
    out.append(prefix);
    out.push_back('\n');
  }
  for (const auto& [dir, names] : groups.list) {
    if (!dir.empty()) {
      out += "  ";
      out += dir;
      out += '/';
    } else if (!prefix.empty()) {
      out += "  ";
    }
    size_t joined = 0;
    for (std::string_view n : names) joined += n.size() + 2;
    joined -= 2;
    if (joined < kInlineNamesBelow) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out.append(names[i]);
      }
      out.push_back('\n');
    } else {
      out.push_back('\n');
      for (std::string_view n : names) {
        out += "    ";
        out.append(n);
        out.push_back('\n');
      }
    }
  }
  out = TrimTrailingLineFeeds(std::move(out));
  if (out.size() < text.size()) return out;
  return std::string(text);
}

std::string CompressGrepResult(std::string_view text) {
  std::vector<std::string_view> lines = base::Split(text, "\n");
  if (lines.size() < kMinGrepLines) return std::string(text);
  Groups<GrepMatch> byFile;
  size_t parsed = 0;
  for (std::string_view line : lines) {
    GrepMatch m;
    if (!parseGrepLine(line, &m)) continue;
    byFile.For(std::string(m.file)).push_back(m);
    ++parsed;
  }
  if (parsed < kMinGrepLines || parsed < lines.size() * 60 / 100) return std::string(text);

  std::string_view prefix;
  if (byFile.list.size() >= 2) {
    std::vector<std::string_view> files;
    files.reserve(byFile.list.size());
    for (const auto& [file, _] : byFile.list) files.push_back(file);
    prefix = longestCommonDirPrefix(files);
  }
  std::string out;
  out.reserve(text.size());
  if (!prefix.empty()) out += fmt::format("[{}]\n", prefix);
  for (const auto& [file, matches] : byFile.list) {
    out.append(std::string_view(file).substr(prefix.size()));
    out += ":\n";
    writeCompressedMatches(out, matches);
  }
  out = TrimTrailingLineFeeds(std::move(out));
  if (out.size() < text.size()) return out;
  return std::string(text);
}

}  // namespace vornami::optimize

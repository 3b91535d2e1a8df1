#include <optional>

#include "base/text.h"
#include "livereplay/frozenfs.h"

namespace vornami::livereplay {

namespace {

// The wildcard rules of a common file-name glob, chunk by chunk: each chunk
// after a star is tried at every later position of the same component, so
// the cost is bounded by pattern length times name length.

struct chunkScan {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

chunkScan scanGlobChunk(std::string_view pattern) {
  chunkScan out;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    out.star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  out.chunk = pattern.substr(0, i);
  out.rest = pattern.substr(i);
  return out;
}

int32_t runeAt(std::string_view s, size_t* width) {
  int32_t r = base::DecodeRune(s, 0, width);
  return r < 0 ? 0xFFFD : r;
}

// One class member or escaped character; nullopt on a malformed pattern.
std::optional<int32_t> globEscaped(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::nullopt;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::nullopt;
  }
  size_t n = 0;
  int32_t r = base::DecodeRune(chunk, 0, &n);
  if (r < 0) return std::nullopt;
  chunk.remove_prefix(n);
  if (chunk.empty()) return std::nullopt;
  return r;
}

enum class chunkOutcome { kMatch, kNoMatch, kBadPattern };

chunkOutcome matchGlobChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        int32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = runeAt(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = globEscaped(chunk);
          if (!lo) return chunkOutcome::kBadPattern;
          int32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = globEscaped(chunk);
            if (!h) return chunkOutcome::kBadPattern;
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n = 0;
          runeAt(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return chunkOutcome::kBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return chunkOutcome::kNoMatch;
  *rest = s;
  return chunkOutcome::kMatch;
}

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    auto sc = scanGlobChunk(pattern);
    pattern = sc.rest;
    if (sc.star && sc.chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    auto got = matchGlobChunk(sc.chunk, name, &t);
    if (got == chunkOutcome::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (got == chunkOutcome::kBadPattern) return false;
    bool advanced = false;
    if (sc.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto g = matchGlobChunk(sc.chunk, name.substr(i + 1), &t);
        if (g == chunkOutcome::kMatch) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (g == chunkOutcome::kBadPattern) return false;
      }
    }
    if (!advanced) return false;
  }
  return name.empty();
}

std::vector<std::string> expandBraces(std::string_view pattern) {
  size_t open = pattern.find('{');
  size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
  if (close == std::string_view::npos) return {std::string(pattern)};
  std::string_view before = pattern.substr(0, open);
  std::string_view inner = pattern.substr(open + 1, close - open - 1);
  std::string_view after = pattern.substr(close + 1);
  std::vector<std::string> out;
  for (auto alt : base::Split(inner, ",")) {
    std::string next(before);
    next.append(base::TrimSpaceView(alt)).append(after);
    for (auto& p : expandBraces(next)) out.push_back(std::move(p));
  }
  return out;
}

bool globMatch(std::string_view pattern, std::string_view path) {
  size_t star = pattern.find("**");
  if (star == std::string_view::npos) return wildcardMatch(pattern, path);
  std::string_view prefix = pattern.substr(0, star);
  std::string_view suffix = pattern.substr(star + 2);
  if (suffix.find("**") != std::string_view::npos) return false;
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (suffix.starts_with('/')) suffix.remove_prefix(1);
  if (!prefix.empty() && path != prefix &&
      !(path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/')) {
    return false;
  }
  if (suffix.empty()) return true;
  // Every tail of the path, from the whole of it to its last component.
  for (size_t i = 0;;) {
    if (wildcardMatch(suffix, path.substr(i))) return true;
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return false;
}

}  // namespace vornami::livereplay

/*
 * Decides whether a slash-separated path fits a glob, and expands brace alternatives into plain
 * patterns. globMatch settles a "**" itself and hands the remaining pattern to wildcardMatch,
 * which cuts it at its stars with scanGlobChunk and places the pieces with matchGlobChunk. Neither
 * matcher gives "{" a meaning, so expandBraces has to run before them. In wildcardMatch a
 * malformed pattern gives the same false as a mismatch.
 */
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

// "**a[*]b*c" gives star true, chunk "a[*]b" and rest "*c": a star in brackets or after a
// backslash does not end the chunk.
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
      // A backslash in last place has nothing to skip and stays in the chunk, where matching turns
      // it down as malformed.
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
  // A closing bracket must still follow the member; the caller relies on this when it reads
  // chunk[0] unchecked.
  if (chunk.empty()) return std::nullopt;
  return r;
}

enum class chunkOutcome { kMatch, kNoMatch, kBadPattern };

// Matches the chunk at the start of s and sets rest only on kMatch. After a mismatch the loop goes
// on through the chunk without reading s, so that a syntax error further along still gives
// kBadPattern.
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
          // The bracket closes the class only after a first member, so "[]" and "[^]" go on to
          // globEscaped and are malformed.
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
    // The chunk is empty only when the pattern ends in a star, which takes the rest of the name:
    // "a*" fits "abc" but not "ab/c".
    if (sc.star && sc.chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    auto got = matchGlobChunk(sc.chunk, name, &t);
    // Also covers a star that takes nothing. The last chunk must use up the name; if it does not,
    // later positions are tried, but only after a star.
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
          // With "*.go" and "a.go.go" the chunk first fits at byte 1 but leaves ".go"; the search
          // goes on to byte 4, where nothing is left over.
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
  // Each step replaces the first group of one pattern by its alternatives,
  // in place, which keeps the order of a depth-first expansion. Groups
  // multiply: a model's pattern of many groups would take exponential time
  // and memory, so past these bounds it expands to nothing (matches nothing).
  constexpr size_t kMaxPatterns = 1024;
  constexpr size_t kMaxSteps = 32 * kMaxPatterns;
  std::vector<std::string> out{std::string(pattern)};
  size_t steps = 0;
  for (size_t i = 0; i < out.size();) {
    const std::string& p = out[i];
    size_t open = p.find('{');
    size_t close = open == std::string::npos ? open : p.find('}', open);
    // A pattern without a complete group is final, and an unclosed "{" stays as text. Only here
    // does i move on, so a pattern just put in at i is searched again for its next group.
    if (close == std::string::npos) {
      ++i;
      continue;
    }
    // Groups of one alternative, such as "{a}", never lengthen the list, so the size bound alone
    // would not limit them.
    if (++steps > kMaxSteps) return {};
    std::string_view view(p);
    std::string_view before = view.substr(0, open);
    std::string_view after = view.substr(close + 1);
    auto alts = base::Split(view.substr(open + 1, close - open - 1), ",");
    if (out.size() - 1 + alts.size() > kMaxPatterns) return {};
    // before and after are views into out[i], so the new patterns are built aside before erase and
    // insert disturb that string.
    std::vector<std::string> expanded;
    expanded.reserve(alts.size());
    for (auto alt : alts) {
      std::string next(before);
      next.append(base::TrimSpaceView(alt)).append(after);
      expanded.push_back(std::move(next));
    }
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(expanded.begin()),
               std::make_move_iterator(expanded.end()));
  }
  return out;
}

// Without "**" a star stays inside one component, so "*.go" does not fit "cmd/main.go". A pattern
// with a second "**" after the first matches nothing.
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

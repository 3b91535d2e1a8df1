// The read-only repository snapshot a replayed model works in. Every path
// the model writes is mapped into the snapshot folder (never above it), and
// every path shown back is under the fake repository root, so nothing of the
// real disk layout reaches the model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vornami::livereplay {

// Holds no mutable state: its operations may run on several threads at once
// (the turn loop and sub-agents). Nothing is ever written.
struct FrozenFS {
  std::string Root{};      // the snapshot folder on disk
  std::string RepoRoot{};  // the fake root shown to the model

  // The disk path of a model's path: the fake root prefix (plain text) and
  // one leading "/" removed, the rest cleaned as a rooted path and joined
  // under Root, so ".." never climbs out of the snapshot.
  std::string mapPath(std::string_view path) const;
  // The same mapping, for the proxy's path checks.
  std::string mapToFrozen(std::string_view path) const { return mapPath(path); }

  // One line per entry in name order, folders with a trailing "/".
  // Missing: "directory not found: %s".
  base::Result<std::string> ListDir(std::string_view path) const;
  // Sorted fake paths of the files under `path` (all when empty) whose base
  // name or relative path matches the pattern (braces, "**"). A missing
  // folder gives an empty list.
  base::Result<std::vector<std::string>> Glob(std::string_view pattern, std::string_view path) const;
  // Numbered lines; a large whole-file read gives an overview instead. HTML
  // is compressed first, and offsets count in the compressed text.
  // Missing: "file not found: %s".
  base::Result<std::string> Read(std::string_view path, int64_t offset, int64_t limit) const;
  // "content" (with context windows), "count" or file paths. RE2 syntax
  // ("invalid regex: %w").
  base::Result<std::string> Grep(std::string_view pattern, std::string_view path, std::string_view glob,
                                 std::string_view outputMode, int64_t context) const;

 private:
  std::string shownPath(std::string_view rel) const;
};

// Brace alternatives, recursively: "a.{go,ts}" -> "a.go", "a.ts".
std::vector<std::string> expandBraces(std::string_view pattern);
// One-component wildcards ("*", "?", classes, escapes; nothing crosses
// "/"). A malformed pattern matches nothing.
bool wildcardMatch(std::string_view pattern, std::string_view name);
// Wildcards with at most one "**" standing for any number of folders.
bool globMatch(std::string_view pattern, std::string_view path);

// Whole-file rewrites of HTML reads: each inline style block becomes one
// comment line, each long inline script an outline of its functions.
std::string compressInlineStyles(std::string_view block);
std::string compressInlineScripts(std::string_view openTag, std::string_view body, std::string_view closeTag);
std::string compressHTML(std::string_view text);

}  // namespace vornami::livereplay

/*
 * Answers list, glob, read and grep requests against a folder on disk that is presented under a
 * fake repository root. A request's path goes through relToRoot, which strips the fake root and
 * resolves "..", and mapPath joins the rest under Root. Glob and a Grep over a folder share
 * walkFolder, which hands each file to a callback with its disk path and two relative paths;
 * shownPath turns the snapshot-relative one back into a fake path. Read and Grep load a file whole
 * and cut it into line views, so the loaded text has to outlive the lines.
 */
#include "livereplay/frozenfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "pathutil/pathutil.h"
#include "livereplay/internal/overview.h"
#include "livereplay/internal/paths.h"

namespace vornami::livereplay {

namespace fs = std::filesystem;

std::string cleanSlashPath(std::string_view p) { return pathutil::CleanPath(p); }

namespace {

std::string joinSlash(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanSlashPath(b);
  if (b.empty()) return cleanSlashPath(a);
  return cleanSlashPath(std::string(a) + "/" + std::string(b));
}

std::string_view baseNameOf(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The whole file, or the errno that stopped the read.
struct wholeFile {
  std::string data{};
  // Zero means the read reached the end of the file. Otherwise data may hold the part read before
  // the failure, so callers test err first.
  int err = 0;
};

wholeFile readWholeFile(const std::string& path) {
  wholeFile out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  struct stat st {};
  // The size only reserves room. The loop below reads until end of file, so a size of zero or one
  // that has changed still gives the full data.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.data.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the call before any byte arrives; that is no failure of the file,
      // so the read is tried again.
      if (errno == EINTR) continue;
      out.err = errno;
      break;
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The views point into text, which must stay alive and unchanged while they are used. There is
// always at least one piece: "" gives one empty line, and "a\n" gives "a" and "", so a final line
// feed counts as an extra empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Lexical walk of the files under a folder; folders are entered, not
// reported, and entries that cannot be examined are skipped. Links are not
// followed into folders. relRoot is relative to the snapshot, relWalk to the
// walk's own root.
using fileVisitor = std::function<void(const fs::path& disk, const std::string& relRoot, const std::string& relWalk)>;

void walkFolder(const fs::path& dir, const std::string& relRoot, const std::string& relWalk,
                const fileVisitor& visit) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order on disk is arbitrary; sorting each level makes the visiting order, and with it
  // Grep's output, repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path child = dir / name;
    std::string childRoot = relRoot.empty() ? name : relRoot + "/" + name;
    std::string childWalk = relWalk.empty() ? name : relWalk + "/" + name;
    // This looks at the link itself, so a link to a folder is visited as an entry instead of
    // entered, and a cycle of links cannot make the recursion endless.
    auto st = fs::symlink_status(child, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      walkFolder(child, childRoot, childWalk, visit);
    } else {
      visit(child, childRoot, childWalk);
    }
  }
}

// The snapshot-relative part of a mapped path.
std::string relToRoot(std::string_view model_path, std::string_view repoRoot) {
  std::string_view p = model_path;
  if (p.starts_with(repoRoot)) p.remove_prefix(repoRoot.size());
  if (p.starts_with('/')) p.remove_prefix(1);
  // The leading "/" makes the path rooted, so ".." has nothing to climb into. With the root "/r",
  // "/r/../../x" becomes "../../x", then "/../../x", then "/x", and "x" is returned. The root
  // itself gives an empty string.
  std::string cleaned = cleanSlashPath("/" + std::string(p));
  return cleaned == "/" ? std::string() : cleaned.substr(1);
}

enum class grepMode { kFiles, kCount, kContent };

grepMode parseGrepMode(std::string_view mode) {
  if (mode == "content") return grepMode::kContent;
  if (mode == "count") return grepMode::kCount;
  // Any other word, the empty one included, asks for file paths.
  return grepMode::kFiles;
}

// One file's share of a grep answer; nothing when no line matches.
void grepText(std::string_view text, std::string_view shown, const RE2& re, grepMode mode, int64_t context,
              std::string& out) {
  auto lines = splitLines(text);
  std::vector<size_t> hits;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Matching runs on one line at a time, so "^" and "$" bind to the line and a pattern cannot
    // span two lines.
    if (RE2::PartialMatch(lines[i], re)) hits.push_back(i);
  }
  if (hits.empty()) return;
  switch (mode) {
    case grepMode::kCount:
      fmt::format_to(std::back_inserter(out), "{}:{}\n", shown, hits.size());
      return;
    case grepMode::kFiles:
      out.append(shown).push_back('\n');
      return;
    case grepMode::kContent:
      break;
  }
  size_t ctx = context > 0 ? static_cast<size_t>(context) : 0;
  size_t next = 0;  // first line not yet written
  for (size_t m : hits) {
    size_t from = std::max(next, m >= ctx ? m - ctx : 0);
    size_t to = std::min(lines.size() - 1, m + ctx);
    for (size_t i = from; i <= to; ++i) {
      fmt::format_to(std::back_inserter(out), "{}:{}:", shown, i + 1);
      out.append(lines[i]).push_back('\n');
    }
    next = std::max(next, to + 1);
  }
}

}  // namespace

std::string FrozenFS::mapPath(std::string_view path) const {
  std::string rel = relToRoot(path, RepoRoot);
  if (rel.empty()) return joinSlash(Root, "");
  return joinSlash(Root, rel);
}

std::string FrozenFS::shownPath(std::string_view rel) const { return joinSlash(RepoRoot, rel); }

base::Result<std::string> FrozenFS::ListDir(std::string_view path) const {
  fs::path dir = mapPath(path);
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) {
    // Not-a-directory covers a path that goes on below a plain file; it is reported as missing,
    // like a path that does not exist.
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return base::Fail(fmt::format("directory not found: {}", path), base::ErrorCode::kNotFound);
    }
    return base::Fail(fmt::format("open {}: {}", path, ec.message()));
  }
  if (!fs::is_directory(st)) return base::Fail(fmt::format("readdirent {}: not a directory", path));
  std::vector<std::pair<std::string, bool>> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    bool is_dir = fs::is_directory(it->symlink_status(sec));
    entries.emplace_back(it->path().filename().string(), is_dir);
  }
  if (ec) return base::Fail(fmt::format("open {}: {}", path, ec.message()));
  // Sorting comes before the slash is added, so the slash takes no part in the order: "a" precedes
  // "a.txt", although "a/" would follow it.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& [name, is_dir] : entries) {
    out.append(name);
    if (is_dir) out.push_back('/');
    out.push_back('\n');
  }
  return out;
}

base::Result<std::vector<std::string>> FrozenFS::Glob(std::string_view pattern, std::string_view path) const {
  // Results need paths from the snapshot root while patterns see paths from the searched folder.
  // Searching "src" visits src/lib/util.ts with relRoot "src/lib/util.ts" and relWalk
  // "lib/util.ts".
  std::string rootRel = path.empty() ? std::string() : relToRoot(path, RepoRoot);
  fs::path walkRoot = path.empty() ? fs::path(Root) : fs::path(mapPath(path));
  std::error_code ec;
  auto st = fs::status(walkRoot, ec);
  if (ec || !fs::exists(st)) return std::vector<std::string>{};
  auto patterns = expandBraces(pattern);
  std::vector<std::string> out;
  auto visit = [&](const fs::path&, const std::string& relRoot, const std::string& relWalk) {
    std::string_view base = baseNameOf(relRoot);
    for (const auto& p : patterns) {
      if (wildcardMatch(p, base) || globMatch(p, relWalk)) {
        out.push_back(shownPath(relRoot));
        return;
      }
    }
  };
  if (fs::is_directory(st)) {
    walkFolder(walkRoot, rootRel, "", visit);
  } else {
    visit(walkRoot, rootRel, ".");
  }
  // The walk order is not the order of full paths: it enters folder "a" before file "a.txt", yet
  // "a.txt" sorts before "a/x" because "." is below "/".
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> FrozenFS::Read(std::string_view path, int64_t offset, int64_t limit) const {
  auto file = readWholeFile(mapPath(path));
  if (file.err == ENOENT || file.err == ENOTDIR) {
    return base::Fail(fmt::format("file not found: {}", path), base::ErrorCode::kNotFound);
  }
  if (file.err == EISDIR) return base::Fail(fmt::format("read {}: is a directory", path));
  if (file.err != 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(file.err)));
  std::string text = isHTMLPath(path) ? compressHTML(file.data) : std::move(file.data);
  auto lines = splitLines(text);
  auto n = static_cast<int64_t>(lines.size());
  // The overview needs both values at zero. A limit of 501 on a file of 501 lines still prints
  // them all.
  if (offset == 0 && limit == 0 && n > 500) return formatStructuredRead(lines, n, path);
  if (offset >= n) {
    return fmt::format(
        "Error: offset {} is beyond end of file ({} lines). Valid range: 0-{}. Use Grep to find line numbers, "
        "then Read with the correct offset.",
        offset, n, n - 1);
  }
  int64_t start = std::max<int64_t>(offset, 0);
  int64_t end = n;
  // Comparing with n - start, instead of adding first, keeps a huge limit from overflowing.
  if (limit > 0 && limit < n - start) end = start + limit;
  std::string out;
  for (int64_t i = start; i < end; ++i) appendNumberedLine(out, i + 1, lines[static_cast<size_t>(i)]);
  // The footer tells that the whole text was shown, so a read that starts later gets none even if
  // it reaches the last line.
  if (offset == 0 && (limit == 0 || limit >= n)) {
    fmt::format_to(std::back_inserter(out), "\n[End of file \u2014 {} lines total]", n);
  }
  return out;
}

base::Result<std::string> FrozenFS::Grep(std::string_view pattern, std::string_view path, std::string_view glob,
                                         std::string_view outputMode, int64_t context) const {
  RE2::Options opts;
  // A bad pattern is the caller's input and is returned as an error, so RE2 need not log it too.
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re.ok()) return base::Fail(fmt::format("invalid regex: {}", re.error()), base::ErrorCode::kInvalidArgument);
  grepMode mode = parseGrepMode(outputMode);
  std::string out;

  fs::path walkRoot = Root;
  std::string rootRel;
  if (!path.empty()) {
    walkRoot = mapPath(path);
    rootRel = relToRoot(path, RepoRoot);
    std::error_code ec;
    auto st = fs::status(walkRoot, ec);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
        (!ec && !fs::exists(st))) {
      return fmt::format("grep: {}: No such file or directory\n", path);
    }
    if (ec) return base::Fail(fmt::format("stat {}: {}", path, ec.message()));
    if (!fs::is_directory(st)) {
      auto file = readWholeFile(walkRoot.string());
      // For a single file the answer shows the path as the caller wrote it, and the glob is not
      // applied. A folder walk shows full fake paths.
      if (file.err == 0) grepText(file.data, path, re, mode, context, out);
      return out;
    }
  }
  walkFolder(walkRoot, rootRel, "", [&](const fs::path& disk, const std::string& relRoot, const std::string&) {
    if (!glob.empty()) {
      // A glob without "/" is held against the base name at any depth. One with "/" is held
      // against the path from the snapshot root, not from the searched folder.
      std::string_view target = glob.find('/') == std::string_view::npos ? baseNameOf(relRoot)
                                                                         : std::string_view(relRoot);
      if (!globMatch(glob, target) && !wildcardMatch(glob, target)) return;
    }
    auto file = readWholeFile(disk.string());
    if (file.err != 0) return;
    grepText(file.data, shownPath(relRoot), re, mode, context, out);
  });
  return out;
}

}  // namespace vornami::livereplay

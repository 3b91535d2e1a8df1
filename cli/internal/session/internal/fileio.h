// Helpers shared by the store's source files; not part of the package API.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace vornami::session::internal {

// `cause` wrapped in `context`, as a failed result.
inline std::unexpected<base::Error> Wrapped(std::string_view context, const base::Error& cause) {
  return std::unexpected(base::Error::Wrap(context, cause));
}

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the result of close(2).
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The error for a name that breaks the name rule, naming the value.
base::Error InvalidName(std::string_view what, std::string_view value);

// "session <id> not found" (kNotFound).
base::Error SessionNotFound(std::string_view session_id);

// A byte count as the `session` command prints it: "512 B", "1.5 KiB",
// "1.0 MiB", "1.0 GiB".
std::string humanBytes(int64_t bytes);

// "op path: strerror" with the error number's kind.
using base::ErrnoError;

// Calls `fn` for each line of the file ("\n" and a trailing "\r" removed; a
// final line without "\n" counts) until it returns false. Lines over 16 MiB
// and read errors end the scan silently. A missing file fails with kNotFound.
base::Status ForEachLine(const std::filesystem::path& path,
                         const std::function<bool(std::string_view line)>& fn);

// Durable replace with `mode` (temporary file, fsync, rename, folder fsync).
base::Status WriteAtomic(const std::filesystem::path& path, std::string_view data,
                         unsigned mode = 0600);

// Appends `bytes` plus "\n" (when missing) as one fsynced line, creating the
// file with mode 0600. A final line without "\n" is ended when `whole` says
// it is a complete record (the readers already count it); otherwise it is a
// torn write and is cut, so every line in the file stays whole. With `sync`
// false the caller flushes the file itself (see Store::syncLedger).
base::Status AppendLine(const std::filesystem::path& path, std::string_view bytes,
                        const std::function<bool(std::string_view line)>& whole, bool sync = true);

// Creates `dir` (0700) and, when it did not exist, flushes its parent so the
// new entry survives a crash.
base::Status EnsureDirDurable(const std::filesystem::path& dir);

bool DirExists(const std::filesystem::path& path);

// The most zlib takes in one call (its counts are 32-bit).
inline constexpr size_t kMaxZlibFeed = size_t{1} << 30;

// Gzip at the default level. `max_feed` bounds the input given to zlib per
// call (smaller only in tests).
base::Result<std::string> GzipCompress(std::string_view data, size_t max_feed = kMaxZlibFeed);
// Inflates a gzip stream (members may follow each other). A bad header fails
// with "session: open gzip content: ...", a bad or short body with
// "session: inflate content: ...".
base::Result<std::string> GzipInflate(std::string_view data, size_t max_feed = kMaxZlibFeed);
// GzipInflate handing the output to `sink` piece by piece instead of keeping
// it (a check that a stream inflates to its end needs no copy of it).
base::Status GzipInflateTo(std::string_view data, const std::function<void(std::string_view)>& sink,
                           size_t max_feed = kMaxZlibFeed);
bool StartsWithGzipMagic(std::string_view data);

// Visits every entry below `dir` in lexical order of names, a folder before
// what it holds, with its lstat information; links are not followed. An
// entry that vanishes during the walk is skipped; an error of `fn` stops
// the walk and is returned.
base::Status WalkTree(const std::filesystem::path& dir,
                      const std::function<base::Status(const std::filesystem::path& path,
                                                       const struct stat& st)>& fn);

// Moves `path` aside to the first free name of "<path>.corrupt",
// "<path>.2.corrupt", ... and returns that name. With `keep_original` the
// file also stays where it is (a hard link, or a copy where the file
// system has none). Never replaces an existing file.
base::Result<std::filesystem::path> SetAside(const std::filesystem::path& path,
                                             bool keep_original);

// A file written beside its target under a temporary name (the form
// base::IsAtomicWriteTemp knows, locked while it lives so no clean-up takes
// it), made durable by the caller and renamed over the target later.
// Dropped before Rename, the temporary file is removed.
class StagedFile {
 public:
  // Fails with "session: create tmp: ..." or "session: write tmp: ...".
  static base::Result<std::unique_ptr<StagedFile>> Write(const std::filesystem::path& target,
                                                          std::string_view data, unsigned mode);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return tmp_; }
  // Renames the temporary file over the target ("session: rename tmp: ...")
  // and closes it. No flush: the caller flushed the data before.
  base::Status Rename();

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path tmp, int fd)
      : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}
  std::filesystem::path target_;
  std::filesystem::path tmp_;
  int fd_ = -1;
};

// Removes, from `dir`, the temporary files of writers that died: a live
// writer holds a lock on its temporary file until it renames it. Best
// effort; returns how many went.
int RemoveDeadTemps(const std::filesystem::path& dir);

// One flush of an open file or folder ("session: fsync <what>: ...").
base::Status FlushFd(int fd, const std::filesystem::path& path, std::string_view what);
// One flush of everything written to the file system holding `fd`.
base::Status FlushFileSystem(int fd, const std::filesystem::path& path);

// Crash tests kill the process at each named step of a write; nothing is
// called unless a test set a hook. Process-wide.
using StepHook = void (*)(const char* step);
void SetStepHook(StepHook hook);
void Step(const char* step);

// Mints a content reference for the given Unix millisecond from the
// process-wide monotonic source (NewContentRef with the clock read).
std::string MintULIDAt(uint64_t ms);

}  // namespace vornami::session::internal

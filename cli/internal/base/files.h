// Files under the user's configuration folder: private folders (0700),
// private files (0600) and durable writes that never leave a torn file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vornami::base {

// $HOME (falls back to the password database).
std::filesystem::path HomeDir();

// Creates `dir` and missing parents with `mode`; an existing folder keeps its
// mode unless `enforce_mode` is set.
Status EnsureDir(const std::filesystem::path& dir, unsigned mode = 0700,
                 bool enforce_mode = false);

// Reads a whole file; a missing file fails with ErrorCode::kNotFound.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Durable replace: temporary file in the same folder, write, fsync, rename,
// fsync of the folder. The file ends with `mode` whatever it had before.
// A symbolic link at `path` stays a link: the file it points to is replaced
// (in that file's folder). Temporary files a crashed writer left in that
// folder are removed first (see IsAtomicWriteTemp); a writer still at work
// holds a lock on its own and keeps it.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0600);

// True for the names of WriteFileAtomic's temporary files: ".", the target's
// name, ".tmp" and 16 hex digits. Not user data: never count or list them.
bool IsAtomicWriteTemp(std::string_view name);

// Creates a temporary file for `target` in `dir`, named as IsAtomicWriteTemp
// expects, and returns its descriptor, locked against the removal of dead
// writers' temporaries for as long as it stays open. `tmp` gets its path.
Result<int> CreateLockedTemp(const std::filesystem::path& dir, const std::filesystem::path& target,
                             unsigned mode, std::filesystem::path* tmp);

// Writes a new file durably (fsync of the file and its folder); an existing
// file is never replaced: that fails with ErrorCode::kAlreadyExists.
Status WriteNewFile(const std::filesystem::path& path, std::string_view data,
                    unsigned mode = 0600);

// "op path: <reason>" for an error number, with its kind (kNotFound,
// kAlreadyExists, kPermissionDenied, otherwise kIO).
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err);

// Writes all of `data` to the open file `fd`, continuing after short writes
// and interruptions; fails with "write <path>: <reason>".
Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path);

// A file written in pieces that replaces its target like WriteFileAtomic:
// the bytes go to a locked temporary file beside the target, and Commit
// flushes it, renames it over the target and flushes the folder. Dropped
// before a successful Commit (or after a failed step), the temporary file is
// removed.
//
//   auto f = AtomicFile::Create(path, 0600);
//   if (!f) return ...;
//   for (...) if (auto st = f->Write(piece); !st) return st;
//   return f->Commit();
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::filesystem::path& path, unsigned mode = 0600);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status Write(std::string_view data);
  // The flush of Commit on its own, for callers that word its failure.
  Status Sync();
  // Sync when not done yet, then rename over the target and flush the
  // folder. Once only.
  Status Commit();

  const std::filesystem::path& temp_path() const { return tmp_; }
  // The file replaced: the path given, or where its symbolic link points.
  const std::filesystem::path& target() const { return target_; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path tmp, int fd)
      : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}
  void Abandon();

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  int fd_ = -1;  // open (and locked) until committed or abandoned
  bool synced_ = false;
};

// fsync of a folder so a rename or create in it survives a crash.
Status SyncDir(const std::filesystem::path& dir);

// True when `path`, once made absolute and normalised lexically, lies inside
// `root` (or is `root`).
bool IsWithin(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace vornami::base

#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <sys/random.h>

#include <fmt/format.h>

namespace vornami::base {
namespace fs = std::filesystem;
namespace {

// The first component of `path`, from the top down, that exists and is not
// a folder (a HOME that is a file, say); none when every existing one is.
std::optional<fs::path> FileInTheWay(const fs::path& path) {
  fs::path p;
  for (const fs::path& part : path) {
    p /= part;
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) return p;
  }
  return std::nullopt;
}

Error Errno(std::string_view op, const fs::path& path, int err) {
  ErrorCode code = ErrorCode::kIO;
  if (err == ENOENT) code = ErrorCode::kNotFound;
  else if (err == EEXIST) code = ErrorCode::kAlreadyExists;
  else if (err == EACCES || err == EPERM) code = ErrorCode::kPermissionDenied;
  std::string cause = std::strerror(err);
  // "Not a directory" alone leaves the user to guess which part is a file.
  if (err == ENOTDIR) {
    if (auto file = FileInTheWay(path)) cause = fmt::format("{} is not a directory", file->string());
  }
  return Error(fmt::format("{} {}: {}", op, path.string(), cause), code);
}

// Writes all of data, retrying short writes and EINTR.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

fs::path HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

Status EnsureDir(const fs::path& dir, unsigned mode, bool enforce_mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    if (enforce_mode && ::chmod(dir.c_str(), mode) != 0) return Fail(Errno("chmod", dir, errno));
    return {};
  }
  // Named here, the error shows the folder that was wanted, not the parent
  // where the creation stopped.
  if (FileInTheWay(dir)) return Fail(Errno("mkdir", dir, ENOTDIR));
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = EnsureDir(dir.parent_path(), mode, false); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err != EEXIST) return Fail(Errno("mkdir", dir, err));
    // Lost a race with another creator, or a file stands in the way.
    if (!fs::is_directory(dir, ec)) return Fail(Errno("mkdir", dir, ENOTDIR));
  }
  // mkdir honours the umask; the mode we were asked for is what we want.
  if (::chmod(dir.c_str(), mode) != 0) return Fail(Errno("chmod", dir, errno));
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path, errno));
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Errno("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status SyncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Errno("fsync", dir, err));
  return {};
}

bool IsAtomicWriteTemp(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp";
  constexpr size_t kDigits = 16;
  if (name.size() < 1 + 1 + kTmp.size() + kDigits || name.front() != '.') return false;
  std::string_view digits = name.substr(name.size() - kDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(0, name.size() - kDigits).ends_with(kTmp);
}

namespace {

// The file a write to `path` must replace: symbolic links at the last
// component are followed (relative ones from their own folder), so a linked
// file keeps its link. A dangling link names the file to create.
Result<fs::path> FollowLinks(const fs::path& path) {
  fs::path p = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return Fail(Errno("lstat", p, errno));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return Fail(Errno("readlink", p, ec.value()));
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return Fail(Errno("open", path, ELOOP));
}

// Removes the temporary files of crashed writers from `dir`. A live writer
// holds an exclusive lock on its temporary file from creation to rename, so
// a file whose lock we get is abandoned. Best effort: failures are ignored.
void RemoveStaleTemps(const fs::path& dir) {
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    if (!IsAtomicWriteTemp(e->d_name)) continue;
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      ::unlinkat(dfd, e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(d);
}


}  // namespace

Result<int> CreateLockedTemp(const fs::path& dir, const fs::path& target, unsigned mode, fs::path* tmp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Random names from the kernel each time (a forked child shares no
    // generator state with its parent).
    uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) {
      nonce ^= static_cast<uint64_t>(::getpid()) << 32 | static_cast<uint64_t>(attempt);
    }
    *tmp = dir / fmt::format(".{}.tmp{:016x}", target.filename().string(), nonce);
    int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(Errno("create", *tmp, errno));
    }
    // Between open and flock another writer's clean-up may take the new
    // file for abandoned: then it is gone (or going), and a new name is due.
    struct stat held {};
    struct stat named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::lstat(tmp->c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  return Fail(Errno("create", *tmp, EEXIST));
}

Result<AtomicFile> AtomicFile::Create(const fs::path& path, unsigned mode) {
  auto target = FollowLinks(path);
  if (!target) return Fail(target.error());
  fs::path dir = target->parent_path();
  RemoveStaleTemps(dir);
  fs::path tmp;
  int fd = -1;
  auto created = CreateLockedTemp(dir, *target, mode, &tmp);
  if (!created) return Fail(created.error());
  fd = *created;
  AtomicFile f(*target, tmp, fd);
  // open() honours the umask; the mode asked for is what the file gets.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    f.Abandon();
    return Fail(Errno("chmod", tmp, err));
  }
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)),
      synced_(other.synced_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Abandon();
    target_ = std::move(other.target_);
    tmp_ = std::move(other.tmp_);
    fd_ = std::exchange(other.fd_, -1);
    synced_ = other.synced_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abandon(); }

void AtomicFile::Abandon() {
  if (fd_ < 0) return;
  // Removed while still locked, so no clean-up mistakes it for another's.
  ::unlink(tmp_.c_str());
  ::close(fd_);
  fd_ = -1;
}

Status AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail(Errno("write", tmp_, EBADF));
  if (!WriteAll(fd_, data)) {
    int err = errno;
    Abandon();
    return Fail(Errno("write", tmp_, err));
  }
  return {};
}

Status AtomicFile::Sync() {
  if (fd_ < 0) return Fail(Errno("fsync", tmp_, EBADF));
  if (synced_) return {};
  if (::fsync(fd_) != 0) {
    int err = errno;
    Abandon();
    return Fail(Errno("fsync", tmp_, err));
  }
  synced_ = true;
  return {};
}

Status AtomicFile::Commit() {
  if (auto st = Sync(); !st) return st;
  // Renamed while still locked, so no clean-up can take it in between.
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    Abandon();
    return Fail(Errno("rename", target_, err));
  }
  // The data is on disk already (fsync); closing cannot lose it.
  ::close(fd_);
  fd_ = -1;
  return SyncDir(target_.parent_path());
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  auto f = AtomicFile::Create(path, mode);
  if (!f) return Fail(f.error());
  if (auto st = f->Write(data); !st) return st;
  return f->Commit();
}

Status WriteNewFile(const fs::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("create", path, errno));
  auto fail = [&](int err, std::string_view op) {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Errno(op, path, err));
  };
  if (::fchmod(fd, mode) != 0) return fail(errno, "chmod");
  if (!WriteAll(fd, data)) return fail(errno, "write");
  if (::fsync(fd) != 0) return fail(errno, "fsync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(Errno("close", path, err));
  }
  return SyncDir(path.parent_path());
}

bool IsWithin(const fs::path& root, const fs::path& path) {
  fs::path r = fs::absolute(root).lexically_normal();
  fs::path p = fs::absolute(path).lexically_normal();
  // Drop a trailing empty element ("/a/b/" -> "/a/b").
  if (!r.empty() && !r.has_filename()) r = r.parent_path();
  if (!p.empty() && !p.has_filename()) p = p.parent_path();
  auto ri = r.begin();
  auto pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

Error ErrnoError(std::string_view op, const fs::path& path, int err) {
  return Errno(op, path, err);
}

Status WriteAll(int fd, std::string_view data, const fs::path& path) {
  if (!WriteAll(fd, data)) return Fail(Errno("write", path, errno));
  return {};
}

}  // namespace vornami::base

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "base/files.h"
#include "base/text.h"
#include "session/internal/fileio.h"

namespace vornami::session::internal {

namespace fs = std::filesystem;
using base::Error;
using base::ErrorCode;

namespace {

constexpr size_t kInitialLineBuffer = 64 * 1024;
constexpr size_t kMaxLine = 16 * 1024 * 1024;


// Finds the length of the file's prefix that ends with its last "\n" (0 when
// there is none). Reads backwards so only the torn tail is looked at.
base::Result<off_t> WholeLinesLength(int fd, off_t size, const fs::path& path) {
  char buf[4096];
  off_t end = size;
  while (end > 0) {
    off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    size_t want = static_cast<size_t>(end - start);
    ssize_t n = ::pread(fd, buf, want, start);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("write", path, errno));
    }
    if (static_cast<size_t>(n) != want) return base::Fail(ErrnoError("write", path, EIO));
    for (size_t i = want; i > 0; --i) {
      if (buf[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  return off_t{0};
}

}  // namespace

Error InvalidName(std::string_view what, std::string_view value) {
  return Error(fmt::format("session: invalid {} {}: must be a single path component", what,
                           base::Quote(value)),
               ErrorCode::kInvalidArgument);
}

Error SessionNotFound(std::string_view session_id) {
  return Error(fmt::format("session {} not found", session_id), ErrorCode::kNotFound);
}

base::Status ForEachLine(const fs::path& path,
                         const std::function<bool(std::string_view line)>& fn) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(ErrnoError("open", path, errno));
  Fd fd(raw);

  std::string buf;
  buf.resize(kInitialLineBuffer);
  size_t begin = 0;  // start of the unconsumed bytes
  size_t end = 0;    // end of the bytes read so far
  size_t scanned = 0;  // bytes of [begin, end) known to hold no "\n"
  bool eof = false;
  for (;;) {
    // Hand out every complete line in the buffer.
    for (;;) {
      const char* nl = static_cast<const char*>(
          std::memchr(buf.data() + begin + scanned, '\n', end - begin - scanned));
      if (nl == nullptr) break;
      size_t len = static_cast<size_t>(nl - (buf.data() + begin));
      if (len > kMaxLine) return {};
      std::string_view line(buf.data() + begin, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!fn(line)) return {};
      begin += len + 1;
      scanned = 0;
    }
    scanned = end - begin;
    if (scanned > kMaxLine) return {};
    if (eof) {
      if (end > begin) {
        std::string_view line(buf.data() + begin, end - begin);
        if (line.back() == '\r') line.remove_suffix(1);
        fn(line);
      }
      return {};
    }
    // Make room: move the partial line to the front, grow when it fills all.
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, kMaxLine + 2));
    ssize_t n = ::read(fd.get(), buf.data() + end, buf.size() - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};  // a read error ends the scan like the end of the file
    }
    if (n == 0) eof = true;
    end += static_cast<size_t>(n);
  }
}

base::Status WriteAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  base::Status st;
  // A temporary name can collide with a stray temporary of a crashed writer
  // (a forked child draws the same names as its parent); a new draw fixes it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    st = base::WriteFileAtomic(path, data, mode);
    if (st || st.error().code() != ErrorCode::kAlreadyExists) break;
  }
  if (!st) return std::unexpected(Error::Wrap("session", st.error()));
  return {};
}

base::Status AppendLine(const fs::path& path, std::string_view bytes,
                        const std::function<bool(std::string_view line)>& whole, bool sync) {
  std::string line;
  line.reserve(bytes.size() + 2);
  line.append(bytes);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  bool created = false;
  int raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (raw < 0 && errno == ENOENT) {
    raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    created = raw >= 0;
  }
  if (raw < 0) {
    return std::unexpected(Error::Wrap("session: open ledger", ErrnoError("open", path, errno)));
  }
  Fd fd(raw);
  // Orders appenders of other processes (the session command) with ours;
  // best effort, the in-process session lock is what callers rely on.
  (void)::flock(fd.get(), LOCK_EX);

  auto append_err = [&](int err) {
    return std::unexpected(Error::Wrap("session: append ledger", ErrnoError("write", path, err)));
  };

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return append_err(errno);
  off_t size = st.st_size;
  if (size > 0) {
    char last = 0;
    ssize_t n = ::pread(fd.get(), &last, 1, size - 1);
    if (n != 1) return append_err(n < 0 ? errno : EIO);
    if (last != '\n') {
      auto whole_lines = WholeLinesLength(fd.get(), size, path);
      if (!whole_lines) return base::WrapFail("session: append ledger", whole_lines.error());
      const off_t keep = *whole_lines;
      std::string tail;
      if (static_cast<size_t>(size - keep) <= kMaxLine) {
        tail.resize(static_cast<size_t>(size - keep));
        ssize_t got = ::pread(fd.get(), tail.data(), tail.size(), keep);
        if (got < 0) return append_err(errno);
        tail.resize(static_cast<size_t>(got));
        if (!tail.empty() && tail.back() == '\r') tail.pop_back();
      }
      if (!tail.empty() && whole(tail)) {
        // A complete record that only lacks its "\n": the readers count it,
        // so it is kept and ended.
        line.insert(line.begin(), '\n');
      } else {
        // A torn line was never acknowledged; glued to the next line it
        // would hide every later entry from the readers.
        if (::ftruncate(fd.get(), keep) != 0) return append_err(errno);
        size = keep;
      }
    }
  }

  if (auto st = base::WriteAll(fd.get(), line, path); !st) {
    // Leave no partial line behind (best effort; the next append cuts it too).
    (void)::ftruncate(fd.get(), size);
    return base::WrapFail("session: append ledger", st.error());
  }
  if (sync && ::fsync(fd.get()) != 0) {
    return std::unexpected(
        Error::Wrap("session: fsync ledger", ErrnoError("fsync", path, errno)));
  }
  if (fd.Close() != 0) {
    return std::unexpected(
        Error::Wrap("session: close ledger", ErrnoError("close", path, errno)));
  }
  if (created) (void)base::SyncDir(path.parent_path());
  return {};
}

bool DirExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Status EnsureDirDurable(const fs::path& dir) {
  if (DirExists(dir)) return {};
  if (auto st = base::EnsureDir(dir, 0700); !st) return st;
  (void)base::SyncDir(dir.parent_path());
  return {};
}

base::Result<std::string> GzipCompress(std::string_view data, size_t max_feed) {
  z_stream zs{};
  // 16 + MAX_WBITS selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: init failed");
  }
  // zlib counts in 32-bit units: larger content is fed in pieces, or its
  // tail would be dropped without a word.
  max_feed = std::clamp<size_t>(max_feed, 1, kMaxZlibFeed);
  std::string out;
  const Bytef* in = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  char chunk[64 * 1024];
  int rc = Z_OK;
  do {
    if (zs.avail_in == 0 && left > 0) {
      const size_t n = std::min(left, max_feed);
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(n);
      in += n;
      left -= n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail(fmt::format("gzip: deflate failed ({})", rc));
  return out;
}

base::Status GzipInflateTo(std::string_view data, const std::function<void(std::string_view)>& sink,
                           size_t max_feed) {
  max_feed = std::clamp<size_t>(max_feed, 1, kMaxZlibFeed);
  const Bytef* in = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  bool first = true;
  while (first || left > 0) {
    z_stream zs{};
    gz_header head{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
      return base::Fail("session: open gzip content: init failed");
    }
    inflateGetHeader(&zs, &head);
    int rc = Z_OK;
    char chunk[64 * 1024];
    do {
      if (zs.avail_in == 0 && left > 0) {
        const size_t n = std::min(left, max_feed);
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(n);
        in += n;
        left -= n;
      }
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      rc = inflate(&zs, Z_NO_FLUSH);
      sink(std::string_view(chunk, sizeof chunk - zs.avail_out));
    } while (rc == Z_OK && !(zs.avail_in == 0 && left == 0 && zs.avail_out != 0));
    bool header_done = head.done == 1;
    std::string msg = zs.msg != nullptr ? zs.msg : "";
    // Input handed to zlib but not used belongs to the next member.
    in -= zs.avail_in;
    left += zs.avail_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
      if (rc == Z_OK || rc == Z_BUF_ERROR) msg = "unexpected EOF";
      if (msg.empty()) msg = fmt::format("zlib error {}", rc);
      // Only the first header is the opening of the stream; a bad member
      // after it is a failure to read the stream to its end.
      if (first && !header_done) {
        return base::Fail(fmt::format("session: open gzip content: gzip: {}", msg));
      }
      return base::Fail(fmt::format("session: inflate content: gzip: {}", msg));
    }
    first = false;
  }
  return {};
}

base::Result<std::string> GzipInflate(std::string_view data, size_t max_feed) {
  std::string out;
  out.reserve(data.size() * 4);
  auto st = GzipInflateTo(data, [&](std::string_view piece) { out.append(piece); }, max_feed);
  if (!st) return std::unexpected(st.error());
  return out;
}

bool StartsWithGzipMagic(std::string_view b) {
  return b.size() >= 2 && static_cast<uint8_t>(b[0]) == 0x1f && static_cast<uint8_t>(b[1]) == 0x8b;
}

base::Status WalkTree(const fs::path& dir,
                      const std::function<base::Status(const fs::path&, const struct stat&)>& fn) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(ErrnoError("open", dir, ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(ErrnoError("readdir", dir, ec.value()));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path p = dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(ErrnoError("lstat", p, errno));
    }
    if (auto r = fn(p, st); !r) return r;
    if (S_ISDIR(st.st_mode)) {
      if (auto r = WalkTree(p, fn); !r) return r;
    }
  }
  return {};
}

namespace {

// Copies `from` into a new file `to` (never an existing one), flushed.
base::Status CopyNew(const fs::path& from, const fs::path& to) {
  auto data = base::ReadFile(from);
  if (!data) return std::unexpected(data.error());
  return base::WriteNewFile(to, *data, 0600);  // kAlreadyExists when taken
}

}  // namespace

base::Result<fs::path> SetAside(const fs::path& path, bool keep_original) {
  for (int n = 1; n <= 1000; ++n) {
    fs::path target = path;
    target += n == 1 ? std::string(".corrupt") : fmt::format(".{}.corrupt", n);
    int rc = 0;
    if (keep_original) {
      rc = ::link(path.c_str(), target.c_str());
      if (rc != 0 && (errno == EPERM || errno == EXDEV || errno == EMLINK || errno == ENOTSUP)) {
        // No hard links here: a copy keeps the original just as well.
        auto st = CopyNew(path, target);
        if (!st && st.error().code() == ErrorCode::kAlreadyExists) continue;
        if (!st) return std::unexpected(st.error());
        rc = 0;
      }
    } else {
      rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace flag: check, then rename.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) continue;
        rc = ::rename(path.c_str(), target.c_str());
      }
    }
    if (rc == 0) {
      (void)base::SyncDir(path.parent_path());
      return target;
    }
    const int err = errno;
    if (err != EEXIST) return std::unexpected(ErrnoError(keep_original ? "link" : "rename", path, err));
  }
  return std::unexpected(ErrnoError("rename", path, EEXIST));
}

namespace {

std::atomic<StepHook> g_step_hook{nullptr};


}  // namespace

base::Result<std::unique_ptr<StagedFile>> StagedFile::Write(const fs::path& target,
                                                             std::string_view data,
                                                             unsigned mode) {
  // As every atomic write does, take away what dead writers left here.
  RemoveDeadTemps(target.parent_path());
  fs::path tmp;
  auto fd = base::CreateLockedTemp(target.parent_path(), target, mode, &tmp);
  if (!fd) return base::WrapFail("session: create tmp", fd.error());
  std::unique_ptr<StagedFile> f(new StagedFile(target, tmp, *fd));
  if (::fchmod(*fd, mode) != 0) {
    return base::WrapFail("session: chmod tmp", ErrnoError("chmod", tmp, errno));
  }
  if (auto st = base::WriteAll(*fd, data, tmp); !st) {
    return base::WrapFail("session: write tmp", st.error());
  }
  return f;
}

StagedFile::~StagedFile() {
  if (fd_ < 0) return;
  // Removed while still locked, so no clean-up mistakes it for another's.
  ::unlink(tmp_.c_str());
  ::close(fd_);
}

base::Status StagedFile::Rename() {
  if (fd_ < 0) return base::Fail(ErrnoError("rename", tmp_, EBADF));
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    return base::WrapFail("session: rename tmp", ErrnoError("rename", target_, errno));
  }
  ::close(fd_);
  fd_ = -1;
  return {};
}

int RemoveDeadTemps(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (!base::IsAtomicWriteTemp(e->d_name)) continue;
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
        ::unlinkat(dfd, e->d_name, 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

base::Status FlushFd(int fd, const fs::path& path, std::string_view what) {
  if (::fsync(fd) != 0) {
    return base::WrapFail(fmt::format("session: fsync {}", what), ErrnoError("fsync", path, errno));
  }
  return {};
}

base::Status FlushFileSystem(int fd, const fs::path& path) {
  if (::syncfs(fd) != 0) {
    return base::WrapFail("session: sync", ErrnoError("syncfs", path, errno));
  }
  return {};
}

void SetStepHook(StepHook hook) { g_step_hook.store(hook, std::memory_order_relaxed); }

void Step(const char* step) {
  if (StepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(step);
}

}  // namespace vornami::session::internal

/*
 * Lets one benchmark run at a time proceed, by means of a lock file that holds the process id and
 * start time of its owner. acquireBenchLock creates the file exclusively, and a background thread
 * then renews its modification time until Release stops the thread and deletes the file. That time
 * is the sign of life: a file not renewed for longer than stale_after counts as abandoned and may
 * be replaced. Refreshing must therefore happen more often than stale_after.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "setup/setup.h"

namespace vornami::setup {

namespace {

// The pid and start time together identify an owner, since the system can give the same pid to a
// later process.
struct benchLockInfo {
  int64_t pid = 0;
  std::string started_at{};

  std::string ToJSON() const {
    base::json::Writer w;
    w.BeginObject().Field("pid", pid).Field("started_at", started_at).EndObject();
    return w.Take();
  }
  // Returns nothing for an unreadable file, text that isn't a JSON object or a field of the wrong
  // type. A missing field isn't an error and keeps its default.
  static std::optional<benchLockInfo> Read(const std::filesystem::path& path) {
    auto text = base::ReadFile(path);
    if (!text) return std::nullopt;
    auto obj = base::json::ScanObject(*text);
    if (!obj) return std::nullopt;
    benchLockInfo info;
    if (auto it = obj->find("pid"); it != obj->end()) {
      auto v = base::json::DecodeInt(it->second.text());
      if (!v) return std::nullopt;
      info.pid = *v;
    }
    if (auto it = obj->find("started_at"); it != obj->end()) {
      auto v = base::json::DecodeString(it->second.text());
      if (!v) return std::nullopt;
      info.started_at = *v;
    }
    return info;
  }
};

// Takes the error number as an argument, so the caller's errno is captured before formatting can
// change it.
base::Error lockError(const char* what, const std::filesystem::path& path, int err) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

}  // namespace

bool benchLockIsStale(const std::filesystem::path& path, std::chrono::milliseconds stale_after) {
  struct stat st {};
  // A file that can't be examined, for instance because its owner has just deleted it, counts as
  // stale, and the caller goes on to try creating it.
  if (::stat(path.c_str(), &st) != 0) return true;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - mtime > stale_after;
}

struct BenchLock::Impl {
  std::filesystem::path path;
  benchLockInfo info;
  std::chrono::milliseconds refresh_every{};
  std::mutex mu;  // guards stop
  std::condition_variable cv;
  bool stop = false;
  std::thread refresher;
  bool released = false;

  // Touches the file while it is still ours, so a long run never reads as
  // abandoned to a second one.
  void Refresh() {
    std::unique_lock lock(mu);
    // wait_for returns false when the interval passes without a stop, which is the cue to renew
    // the file. Once stop is set it returns true and the thread ends without waiting out the
    // interval.
    while (!cv.wait_for(lock, refresh_every, [&] { return stop; })) {
      auto now = benchLockInfo::Read(path);
      if (!now || now->pid != info.pid || now->started_at != info.started_at) continue;
      (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    }
  }
};

BenchLock::BenchLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // Started in the body, when impl_ is already set, because the thread uses it at once.
  impl_->refresher = std::thread([this] { impl_->Refresh(); });
}

BenchLock::~BenchLock() { Release(); }

void BenchLock::Release() {
  // Makes a second call harmless, such as the destructor's after an explicit Release. The flag
  // isn't guarded by mu, so two threads must not call this at the same time.
  if (impl_->released) return;
  impl_->released = true;
  {
    // Setting stop under the mutex keeps the refresher from missing the signal between its check
    // and its sleep.
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  if (impl_->refresher.joinable()) impl_->refresher.join();
  // Only our own file: another run may have taken over a lock it judged
  // abandoned, and its lock must stay.
  auto now = benchLockInfo::Read(impl_->path);
  if (now && now->pid == impl_->info.pid && now->started_at == impl_->info.started_at) {
    (void)::unlink(impl_->path.c_str());
  }
}

base::Result<std::unique_ptr<BenchLock>> acquireBenchLock(const BenchLockOptions& options) {
  std::filesystem::path path = options.path;
  if (path.empty()) {
    auto home = base::HomeDir();
    if (home.empty()) return base::Fail("benchmark lock: home directory not found");
    path = home / ".vornami" / "benchmark.lock";
  }
  if (auto st = base::EnsureDir(path.parent_path(), 0700); !st) return base::Fail(st.error());

  // O_EXCL makes the check and the creation a single step, so of two runs starting together only
  // one gets the file.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) return base::Fail(lockError("create benchmark lock", path, errno));
    if (!benchLockIsStale(path, options.stale_after)) {
      std::string detail;
      if (auto info = benchLockInfo::Read(path)) {
        detail = fmt::format(" (pid {}, since {})", info->pid, info->started_at);
      }
      return base::Fail(fmt::format("another benchmark run is in progress{}", detail));
    }
    // Abandoned: its holder stopped refreshing it long ago. Remove it only
    // if it is still that file: another run may have replaced it meanwhile.
    struct stat judged {};
    if (::stat(path.c_str(), &judged) == 0) {
      if (!benchLockIsStale(path, options.stale_after)) {
        return base::Fail(base::Error::Wrap("benchmark lock contended", base::Error("taken by another run")));
      }
      struct stat now {};
      if (::stat(path.c_str(), &now) == 0 && now.st_ino == judged.st_ino && now.st_dev == judged.st_dev) {
        (void)::unlink(path.c_str());
      }
    }
    // Exclusive again: if another run created its file first, this one reports contention and
    // leaves that file alone.
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      return base::Fail(base::Error::Wrap("benchmark lock contended", lockError("create", path, errno)));
    }
  }
  auto impl = std::make_unique<BenchLock::Impl>();
  impl->path = path;
  impl->info = {.pid = static_cast<int64_t>(::getpid()),
                .started_at = base::FormatRFC3339Nano(std::chrono::system_clock::now(), /*local=*/true)};
  impl->refresh_every = options.refresh_every;
  std::string body = impl->info.ToJSON();
  // A failed write leaves the file empty; the lock is held all the same.
  (void)!::write(fd, body.data(), body.size());
  ::close(fd);
  // The refresher starts here, after the body was written, so that it can recognize the file as
  // its own. The descriptor is closed by then; the lock rests on the file, not on an open handle.
  return std::unique_ptr<BenchLock>(new BenchLock(std::move(impl)));
}

}  // namespace vornami::setup

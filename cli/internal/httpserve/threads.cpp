#include "httpserve/internal/threads.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "httpserve/internal/connection.h"

namespace vornami::httpserve::internal {
namespace {

class KeptThreads {
 public:
  static KeptThreads& Get() {
    static auto* threads = new KeptThreads();  // lives until the process ends
    return *threads;
  }

  bool Run(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Waiter* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        w->cv.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, job = std::move(job)]() mutable {
        job();
        job = nullptr;
        Wait();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  size_t Idle() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleLife{30};

  struct Waiter {
    std::condition_variable cv;
    std::function<void()> job;  // set by Run, which took it off the stack
  };

  // Takes jobs until none came for kIdleLife, then the thread ends. The
  // thread that finished last takes the next job: its stack, its caches and
  // its allocator arena are warm, and under a light load the same few
  // threads serve every request while the rest age out. Taking the one that
  // waited longest would send a single client's requests round every thread
  // a burst left behind, and keep them all alive.
  void Wait() {
    Waiter self;
    std::unique_lock lock(mu_);
    for (;;) {
      if (idle_.size() >= kMaxIdle) return;
      idle_.push_back(&self);
      if (!self.cv.wait_for(lock, kIdleLife, [&] { return self.job != nullptr; })) {
        std::erase(idle_, &self);
        return;
      }
      std::function<void()> job = std::exchange(self.job, nullptr);
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;  // guards the members below
  std::vector<Waiter*> idle_;  // the waiting threads, the last to wait last
};

// One thread waits on every watched connection at once (epoll), so a
// handler learns of its client's hang-up at once without a thread of its
// own polling beside it.
class HangUpWatcher {
 public:
  static HangUpWatcher& Get() {
    static auto* watcher = new HangUpWatcher();  // lives until the process ends
    return *watcher;
  }

  uint64_t Watch(int sock, std::function<void()> gone) {
    std::lock_guard lock(mu_);
    if (epoll_ < 0) return 0;
    uint64_t id = nextID_++;
    epoll_event ev{};
    // One report is enough: the hang-up is handled once.
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &ev) != 0) return 0;
    watched_.emplace(id, Entry{sock, std::move(gone)});
    return id;
  }

  void Unwatch(uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = watched_.find(id);
    if (it != watched_.end()) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.sock, nullptr);
      watched_.erase(it);
    }
    calledBack_.wait(lock, [&] { return calling_ != id; });
  }

 private:
  struct Entry {
    int sock;
    std::function<void()> gone;
  };

  HangUpWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ >= 0) std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::array<epoll_event, 64> events;
    for (;;) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        std::unique_lock lock(mu_);
        auto it = watched_.find(events[static_cast<size_t>(i)].data.u64);
        // A client that sent its next request before closing is still
        // there for that one, as the server sees it.
        if (it == watched_.end() || !it->second.gone || !PeerClosed(it->second.sock)) continue;
        std::function<void()> gone = std::exchange(it->second.gone, nullptr);
        calling_ = it->first;
        lock.unlock();
        gone();
        lock.lock();
        calling_ = 0;
        calledBack_.notify_all();
      }
    }
  }

  const int epoll_;
  std::mutex mu_;  // guards the members below
  std::condition_variable calledBack_;
  std::map<uint64_t, Entry> watched_;
  uint64_t nextID_ = 1;
  uint64_t calling_ = 0;  // the entry whose `gone` runs, 0: none
};

}  // namespace

uint64_t WatchHangUp(int sock, std::function<void()> gone) {
  return HangUpWatcher::Get().Watch(sock, std::move(gone));
}

void Unwatch(uint64_t id) {
  if (id != 0) HangUpWatcher::Get().Unwatch(id);
}

bool RunOnKeptThread(std::function<void()> job) { return KeptThreads::Get().Run(std::move(job)); }

size_t KeptThreadsWaiting() { return KeptThreads::Get().Idle(); }

}  // namespace vornami::httpserve::internal

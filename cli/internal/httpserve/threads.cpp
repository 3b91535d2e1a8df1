#include "httpserve/internal/threads.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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
      if (idle_ > 0) {
        jobs_.push_back(std::move(job));
        --idle_;  // that thread is taken
        changed_.notify_one();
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

 private:
  static constexpr size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleLife{30};

  // Takes queued jobs until none came for kIdleLife, then the thread ends.
  // `idle_` counts the waiting threads no queued job has claimed yet.
  void Wait() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (idle_ >= kMaxIdle) return;
      ++idle_;
      if (!changed_.wait_for(lock, kIdleLife, [this] { return !jobs_.empty(); })) {
        --idle_;
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;  // guards the members below
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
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

}  // namespace vornami::httpserve::internal

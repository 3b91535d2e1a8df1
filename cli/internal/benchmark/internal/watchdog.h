// A one-shot timer on a thread of its own, for the watchdogs of a
// measurement. Private to the package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vornami::benchmark::internal {

// Calls `fire` on its thread once `after` has passed, unless stopped first.
// Threads: Stop may be called from any thread, more than once; mu_ guards
// stopped_.
class Watchdog {
 public:
  Watchdog(std::chrono::nanoseconds after, std::function<void()> fire)
      : thread_([this, after, fire = std::move(fire)] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, after, [this] { return stopped_; })) return;
          lock.unlock();
          fire();
        }) {}
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// Why a watchdog stopped a request; the first one to write wins.
// Threads: written by the watchdogs, read by the measuring thread; mu_
// guards text_.
class StopReason {
 public:
  void Store(std::string text) {
    std::lock_guard lock(mu_);
    if (text_.empty()) text_ = std::move(text);
  }
  std::string Load() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace vornami::benchmark::internal

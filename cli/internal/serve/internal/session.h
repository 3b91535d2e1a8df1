// Pieces of WSConn shared by its files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connect/relay/websocket.h"
#include "serve/wsconn.h"

namespace vornami::serve {

// One registered connection. `alive` is the time of the last message or
// ping, in steady-clock ticks; the ping handler moves it on the I/O thread.
struct WSConn::Conn {
  std::shared_ptr<relay::WebSocket> ws;
  std::shared_ptr<std::atomic<int64_t>> alive = std::make_shared<std::atomic<int64_t>>(0);
};

// A one-shot signal that several threads may wait on.
struct WSConn::Signal {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;

  void Fire() {
    {
      std::lock_guard lock(m);
      fired = true;
    }
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, d, [&] { return fired; });
  }
};

// A timer whose callback runs on a thread of its own; Stop keeps it from
// firing (the callback itself also checks that its timer is still current).
struct WSConn::Timer {
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;

  void Stop() {
    {
      std::lock_guard lock(m);
      stopped = true;
    }
    cv.notify_all();
  }
  // True when the time passed without Stop.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    return !cv.wait_for(lock, d, [&] { return stopped; });
  }
};

inline int64_t SteadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::string JoinReasons(const std::vector<std::string>& reasons);

}  // namespace vornami::serve

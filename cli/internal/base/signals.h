// Signals taken from the process while a subscription lives, in place of
// their usual effect, and handed out one by one on a thread that waits for
// them (a signal handler can do almost nothing itself):
//
//   base::SignalSubscription sub({SIGINT, SIGTERM});
//   std::thread relay([&] { while (auto sig = sub.Next()) kill(child, *sig); });
//   ...
//   sub.Stop();  // the earlier handlers are back; Next returns nullopt
//   relay.join();
//
// One subscription at a time per process.
#pragma once

#include <signal.h>

#include <atomic>
#include <optional>
#include <vector>

namespace vornami::base {

// Threads: Next on one thread, Stop from any other.
class SignalSubscription {
 public:
  explicit SignalSubscription(std::vector<int> signals);
  ~SignalSubscription();  // Stop(); the caller has joined Next's thread
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // False when the handlers could not be installed (no pipe, or another
  // subscription is active); Next then returns nullopt at once.
  bool active() const { return read_fd_ >= 0; }
  // Waits for the next signal; nullopt once Stop was called.
  std::optional<int> Next();
  // Puts the earlier handlers back and wakes Next. Idempotent.
  void Stop();

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<bool> stopped_{false};
};

}  // namespace vornami::base

#include "base/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vornami::base {
namespace {

// The write end of the active subscription's pipe; -1 when none.
std::atomic<int> g_signal_fd{-1};

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalSubscription::SignalSubscription(std::vector<int> signals) : signals_(std::move(signals)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  int expected = -1;
  if (!g_signal_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  // A burst of signals must never block the handler.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait in progress (the reader's read, a waitid) returns
  // EINTR, which callers retry. Some runtimes (ThreadSanitizer) run a
  // handler only once the interrupted call returns.
  sa.sa_flags = 0;
  previous_.resize(signals_.size());
  for (size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &sa, &previous_[i]);
}

SignalSubscription::~SignalSubscription() {
  Stop();
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

std::optional<int> SignalSubscription::Next() {
  while (read_fd_ >= 0 && !stopped_.load()) {
    unsigned char b = 0;
    ssize_t n = ::read(read_fd_, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || b == 0) break;  // 0: Stop's wake-up
    if (stopped_.load()) break;
    return static_cast<int>(b);
  }
  return std::nullopt;
}

void SignalSubscription::Stop() {
  if (read_fd_ < 0 || stopped_.exchange(true)) return;
  for (size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &previous_[i], nullptr);
  g_signal_fd.store(-1);
  unsigned char wake = 0;
  (void)!::write(write_fd_, &wake, 1);
}

}  // namespace vornami::base

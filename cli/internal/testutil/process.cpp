#include "testutil/process.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vornami::testutil {

namespace {

// Binds loopback:port (0: the kernel's pick) and returns the bound port, or
// 0 when the port is taken.
int bindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof sa;
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    bound = ntohs(sa.sin_port);
  }
  ::close(fd);
  return bound;
}

// The lowest port the kernel hands out for outgoing connections.
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (in >> low >> high && low > 12000) return low;
  return 0;
}

}  // namespace

int FreeLoopbackPort() {
  // A port from the kernel's ephemeral range, once released, is soon taken
  // again as the local end of some test's outgoing connection, and the
  // server meant for it fails to bind. Below that range the kernel never
  // picks on its own; only another test's random draw could collide.
  static const int low = ephemeralLow();
  if (low > 0) {
    static std::mutex mu;
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int i = 0; i < 64; ++i) {
      int port;
      {
        std::lock_guard lock(mu);
        port = std::uniform_int_distribution<int>(10000, low - 1)(rng);
      }
      if (bindLoopback(port) == port) return port;
    }
  }
  return bindLoopback(0);
}

bool LoopbackListening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool WaitLoopbackListening(int port) {
  for (int i = 0; i < 500; ++i) {
    if (LoopbackListening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vornami::testutil

// Ports and server processes for tests and benchmarks.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace vornami::testutil {

// A loopback port nobody listens on right now, drawn below the kernel's
// ephemeral range so that no outgoing connection takes it before the caller
// binds it; 0 when none could be had.
int FreeLoopbackPort();

// Whether something accepts connections on 127.0.0.1:port now.
bool LoopbackListening(int port);
// Waits up to five seconds for 127.0.0.1:port to accept a connection (a
// server that binds on a task of its own after its start returns).
bool WaitLoopbackListening(int port);

// Runs `serve` in a child process that dies with the caller: `serve` starts
// a server and calls its argument with the server's address, which comes
// back through a pipe; the child then waits for ever. A server apart keeps
// its CPU and memory out of the caller's figures.
template <typename Serve>
std::string StartServerProcess(Serve serve, pid_t* child = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    serve([&](const std::string& address) {
      std::string line = address + "\n";
      if (::write(fds[1], line.data(), line.size()) < 0) std::_Exit(1);
      for (;;) ::pause();
    });
    std::_Exit(1);
  }
  ::close(fds[1]);
  std::string address;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(fds[0]);
  if (child != nullptr) *child = pid;
  return address;
}

}  // namespace vornami::testutil

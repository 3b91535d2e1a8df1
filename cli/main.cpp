#include <csignal>
#include <string>
#include <vector>

#include "cmd/root.h"

// The allocator's settings are made before this runs (cli/internal/memory).
int main(int argc, char** argv) {
  // A peer that hangs up mid-write must give an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vornami::cmd::Main(args);
}

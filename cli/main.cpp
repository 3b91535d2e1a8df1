#include <csignal>
#include <string>
#include <vector>

#include "base/platform.h"
#include "cmd/root.h"

int main(int argc, char** argv) {
  vornami::base::CapMallocArenas();
  // A peer that hangs up mid-write must give an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vornami::cmd::Main(args);
}

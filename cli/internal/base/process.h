// Running external programs: argv only (never a shell), output captured,
// a time-out that kills. Code that runs programs takes a ProcessRunner so
// tests can answer in place of nvidia-smi, git or pgrep.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vornami::base {

struct ProcessSpec {
  std::vector<std::string> argv{};  // argv[0] is looked up in PATH
  std::string dir{};                // working folder; empty: inherit
  std::map<std::string, std::string> env_add{};  // added to the inherited environment
  std::string stdin_data{};
  std::chrono::milliseconds timeout{0};  // 0: only the Context bounds it
  size_t max_output = 16 << 20;          // per stream; the rest is dropped
};

struct ProcessOutput {
  int exit_code = -1;    // -1 when killed by a signal
  int term_signal = 0;
  bool timed_out = false;
  std::string out{};
  std::string err{};
};

// Threads: a runner is shared; Run may be called from any thread at once.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Fails when the program cannot be started, or on time-out/cancellation
  // (kDeadlineExceeded / kCanceled). A non-zero exit is not an error.
  virtual Result<ProcessOutput> Run(const Context& ctx, const ProcessSpec& job) = 0;
};

// The real runner (posix_spawnp).
ProcessRunner& DefaultRunner();
std::unique_ptr<ProcessRunner> NewDefaultRunner();

// Go's exec.Command(...).Output(): the standard output of a program that ran
// and exited 0. Fails when it cannot start, is killed by `timeout` (0: only
// the Context bounds it) or the Context, or exits non-zero ("exit status N").
// Standard error is dropped.
Result<std::string> RunOutput(ProcessRunner& runner, const Context& ctx,
                              std::vector<std::string> argv,
                              std::chrono::milliseconds timeout = {});

// Looks a program up in PATH; empty when absent.
std::string LookPath(const std::string& name);

// Go's text for how a program ended: "exit status N", or "signal: <name>"
// when a signal ended it.
std::string ExitText(int exit_code, int term_signal);

// ---- Programs that run beside this one ---------------------------------------
//
// A child whose standard streams are given to it instead of captured: an
// interactive program on this terminal, or an instance left running in the
// background. The caller waits for it, signals it, or lets it go.
//
//   auto pid = StartChild({.argv = {"claude", "-p", "hi"}, .env = env});
//   auto end = WaitChild(*pid);  // end->exit_code

struct ChildSpec {
  std::vector<std::string> argv{};  // argv[0]: a path, or looked up in PATH
  // The whole environment, "NAME=value" each; unset: this process's own.
  std::optional<std::vector<std::string>> env{};
  // Descriptors that become the child's standard streams; -1 keeps ours.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A session of its own (setsid): no controlling terminal and outside our
  // process group, so the terminal's signals and hang-up never reach it.
  bool new_session = false;
};

struct ChildExit {
  int exit_code = -1;  // -1 when a signal ended it
  int term_signal = 0;
};

// Starts the program with default signal handling and an empty signal mask;
// its process id. "exec: %q: %s" (kNotFound when it does not exist).
Result<int> StartChild(const ChildSpec& cs);
// Waits until the child ends. With reap false it stays a zombie, so its id
// cannot be reused and signalling it stays safe until a later WaitChild
// (reap true) collects it.
Result<ChildExit> WaitChild(int pid, bool reap = true);
// Collects the child if it has ended; nullopt while it runs.
std::optional<ChildExit> ChildEnded(int pid);

}  // namespace vornami::base

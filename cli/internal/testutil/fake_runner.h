// A ProcessRunner that answers from a script instead of running programs, so
// tests can replay what nvidia-smi, rocm-smi, pgrep or git printed on some
// machine. Each rule matches one whole argv; a program without a rule is
// missing, as on a machine where it is not installed. Every call is recorded.
//
//   testutil::FakeRunner runner;
//   runner.On({"nvidia-smi", "--query-gpu=name", "--format=csv,noheader"}, "RTX 4090\n")
//         .Hang({"rocm-smi", "--showuse"});
//   auto state = sysload::GetGPUState(runner);
//   EXPECT_EQ(runner.calls().size(), 1u);
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"

namespace vornami::testutil {

// What one program does in a table of cases: missing (the default), prints
// and exits, or hangs.
//
//   {"no driver", ToolAnswer::Exits(9, "NVIDIA-SMI has failed...\n"), ...}
struct ToolAnswer {
  enum Kind { kMissing, kExits, kHangs } kind = kMissing;
  std::string out;
  int exit_code = 0;

  static ToolAnswer Prints(std::string out) { return {kExits, std::move(out), 0}; }
  static ToolAnswer Exits(int code, std::string out = "") { return {kExits, std::move(out), code}; }
  static ToolAnswer Hangs() { return {kHangs, "", 0}; }
};

// Threads: Run may be called from any thread; mu_ guards the rules and the
// recorded calls.
class FakeRunner : public base::ProcessRunner {
 public:
  // `argv` prints `out` and exits with `exit_code`.
  FakeRunner& On(std::vector<std::string> argv, std::string out, int exit_code = 0);
  // `argv` never finishes: the call fails as the real runner's time-out does
  // (kDeadlineExceeded), or as a cancel when the Context was cancelled.
  FakeRunner& Hang(std::vector<std::string> argv);
  // `argv` does what `answer` says; a missing answer adds no rule.
  FakeRunner& Answer(std::vector<std::string> argv, const ToolAnswer& answer);

  base::Result<base::ProcessOutput> Run(const base::Context& ctx,
                                        const base::ProcessSpec& job) override;

  struct Call {
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout{0};
  };
  std::vector<Call> calls() const;

 private:
  struct Rule {
    bool hang = false;
    base::ProcessOutput output{};
  };
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Rule> rules_;
  std::vector<Call> calls_;
};

}  // namespace vornami::testutil

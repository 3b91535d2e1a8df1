/*
 * Looks each command up by its whole argv in a map of scripted rules, which On, Hang and Answer
 * fill and Run reads. Run records the call before it decides the outcome, so empty and unscripted
 * commands appear in calls() too. One mutex covers both rules and calls.
 */
#include "testutil/fake_runner.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vornami::testutil {

FakeRunner& FakeRunner::On(std::vector<std::string> argv, std::string out, int exit_code) {
  std::lock_guard lock(mu_);
  Rule rule;
  rule.output.out = std::move(out);
  rule.output.exit_code = exit_code;
  // Assignment replaces: a second rule for the same argv, from On or from Hang, wins over the
  // first.
  rules_[std::move(argv)] = std::move(rule);
  return *this;
}

FakeRunner& FakeRunner::Hang(std::vector<std::string> argv) {
  std::lock_guard lock(mu_);
  rules_[std::move(argv)] = Rule{.hang = true};
  return *this;
}

FakeRunner& FakeRunner::Answer(std::vector<std::string> argv, const ToolAnswer& answer) {
  // Takes no lock here: On and Hang lock mu_ themselves, and it is not recursive.
  switch (answer.kind) {
    case ToolAnswer::kMissing: return *this;
    case ToolAnswer::kExits: return On(std::move(argv), answer.out, answer.exit_code);
    case ToolAnswer::kHangs: return Hang(std::move(argv));
  }
  return *this;
}

base::Result<base::ProcessOutput> FakeRunner::Run(const base::Context& ctx,
                                                  const base::ProcessSpec& job) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{job.argv, job.timeout});
  if (job.argv.empty()) return base::Fail("run: empty command", base::ErrorCode::kInvalidArgument);
  const std::string& name = job.argv[0];
  auto it = rules_.find(job.argv);
  if (it == rules_.end()) {
    return base::Fail(fmt::format("exec: {}: No such file or directory", base::Quote(name)),
                      base::ErrorCode::kNotFound);
  }
  // A hang fails at once instead of waiting out job.timeout, so tests stay fast.
  if (it->second.hang) {
    if (ctx.token().stop_requested()) {
      return base::Fail(fmt::format("run {}: context canceled", name),
                        base::ErrorCode::kCanceled);
    }
    return base::Fail(fmt::format("run {}: timed out", name), base::ErrorCode::kDeadlineExceeded);
  }
  return it->second.output;
}

std::vector<FakeRunner::Call> FakeRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace vornami::testutil

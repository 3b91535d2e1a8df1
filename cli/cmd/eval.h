// The `eval` command with its seams: tests script standard input and put a
// fake benchmark, hardware and relay transport in place.
#pragma once

#include <istream>

#include "cmd/commands.h"
#include "eval/network_eval.h"

namespace vornami::cmd {

struct EvalHooks {
  std::istream* in = nullptr;  // unset: standard input
  eval::NetworkEvalDeps deps{};
};

void AddEvalCommand(Command& root, const EvalHooks& hooks);

}  // namespace vornami::cmd

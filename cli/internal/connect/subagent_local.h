// The proxy's runner for local sub-agents (local.cpp): the local road's own
// Ollama reader, its events written to no one. The dispatcher itself lives in
// localagent/localagent.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/orchestration.h"

namespace vornami::connect {

// A localagent::RunnerFactory: the local road's runner (header time-out 30 s)
// over a stream that is discarded.
std::unique_ptr<engine::InferenceRunner> LocalSubAgentRunner(const std::string& ollamaURL, const std::string& model,
                                                             std::chrono::steady_clock::time_point start);

}  // namespace vornami::connect

// Realistic agent requests for tests and benchmarks: what a coding agent
// sends after a while of work (long system prompt, a few dozen tool
// definitions with JSON schemas, many turns of tool calls and large tool
// results, system reminders, thinking blocks).
#pragma once

#include <cstddef>
#include <string>

namespace vornami::testutil {

// A Messages-API request body of about `target_bytes` (never much less),
// deterministic for a given size. Streaming is on; the model is `model`.
std::string AgentRequest(size_t target_bytes = 200 * 1024,
                         const std::string& model = "local:qwen3:8b");

}  // namespace vornami::testutil

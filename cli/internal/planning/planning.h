// Short planning calls to the local Ollama server: one-shot, non-streamed
// chat requests at temperature 0.3 that tell a model what to do next.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vornami::planning {

// One sentence naming the next action for a model that stalled in
// exploration: `original` is the request the work started from, `done` what
// was done so far. `timeout` bounds the call (10 s when zero or less); the
// answer is read up to 64 KiB. Errors: "create reorient request: …" (a bad
// address), "reorient call: …" (transport),
// "reorient call: status <n>", "read reorient response: …",
// "parse reorient response: …".
base::Result<std::string> RunReorientCall(const base::Context& ctx, std::string_view ollama_url,
                                          std::string_view model, std::string_view original,
                                          std::string_view done,
                                          const std::vector<std::string>& tool_names,
                                          std::chrono::seconds timeout);

}  // namespace vornami::planning

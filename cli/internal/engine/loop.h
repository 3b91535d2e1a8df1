// The orchestration loop: one Messages-API request in, one accepted model
// answer out. Each pass turns the request into an Ollama chat body, lets the
// runner stream the answer, and inspects it: the interceptor may execute tool
// calls in place, the meta-tools (Request_Tool, Request_Context,
// Request_Instructions) are answered here, tool calls written as text or
// under wrong names are repaired, and a poor answer (silent, degenerate,
// thinking only, intent without action, invented file content, a stop right
// after tool results) rewrites the request and asks again within fixed
// budgets. Retry notes go to the sink, decisions to the debug log, retries
// also to the retry log and the trace.
//
// Files: loop.cpp (the passes), metatools.cpp (the meta-tool answers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "engine/orchestration.h"
#include "translate/records.h"

namespace vornami::engine {

// Runs the loop on the caller's task. The request's messages, system field
// and tools change in place; so do the configuration's trace, stats and
// valid-name set. Returns the runner's error (a TransientInferenceError at
// once, never retried here) or the context's error when the caller cancels.
Result<OrchestrationOutcome> RunOrchestration(const base::Context& ctx,
                                              translate::AnthropicRequest& request,
                                              InferenceRunner& runner, StreamSink& sink,
                                              const OrchestrationConfig& config);

// Up to `limit` tools of the catalogue whose names match the user's text or
// the requested name best (MCP name words), best first, catalogue order among
// equals; never the requested name itself.
std::vector<std::string> suggestToolsForMiss(std::string_view requested,
                                             std::string_view user_text,
                                             const std::vector<translate::AnthropicTool>& tools,
                                             size_t limit);

}  // namespace vornami::engine

// One admitted relay task run from start to its last frame (execute.cpp):
// the Ollama health check, result_start, the payload turned back into a
// request with the requester's content, shaping, the orchestration loop and
// the closing frames.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/orchestration.h"
#include "serve/internal/shaping.h"
#include "serve/task.h"

namespace vornami::serve {

class WSConn;

// GET <ollama_url>/api/tags within 3 s under ctx.
base::Status checkOllamaHealth(const base::Context& ctx, const std::string& ollama_url);

// A task ready for shaping: the shaping record and the answer's record,
// whose frame translator every frame of the task goes through. The tunnel
// client (tunnel mode only) is registered with the connection; the caller
// unregisters it.
struct preparedTask {
  shapingTask shaping;
  taskPayload payload;
};

// Health check, result_start, then the payload: an envelope (its content
// fetched through the requester's tunnel when the task carries a tunnel
// token) or a plain Messages-API body.
base::Result<preparedTask> prepareTaskPayload(const base::Context& ctx, WSConn& conn, const std::string& request_id,
                                              const WSInboundMsg& task);

void logProfileSummary(const std::string& request_id, const taskStageTimings& timings,
                       const engine::InferenceResult* last, TaskClock::time_point start);

// The task road: what the intake runs for every admitted task.
base::Status executeTask(const base::Context& ctx, WSConn& conn, const std::string& request_id,
                         const WSInboundMsg& task);

}  // namespace vornami::serve

// A node task's request shaped for the local model and run (shaping.cpp):
// the optimizer with a session of its own, the mitigations, planning, the
// Ollama context and keep sizes, and the orchestration loop over the task
// road's runner, sink, interceptors and reorient runner. Everything runs on
// the task's own thread and works on its shapingTask.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/hints.h"
#include "engine/orchestration.h"
#include "optimize/config.h"
#include "optimize/pipeline.h"
#include "optimize/profiles.h"
#include "optimize/session_state.h"
#include "optimize/spotter.h"
#include "optimize/trace.h"
#include "protocol/envelope.h"
#include "requesttool/toolnames.h"
#include "serve/messages.h"
#include "translate/records.h"

namespace vornami::serve {

class WSConn;

// What shaping reads and writes of one task.
struct shapingTask {
  // From preparation.
  std::string body{};  // the Messages-API body as prepared (may be "null")
  translate::AnthropicRequest anthropicReq{};
  std::vector<translate::AnthropicTool> allTools{};
  std::shared_ptr<requesttool::ToolNames> validToolNames = std::make_shared<requesttool::ToolNames>();
  std::optional<protocol::Hints> envelopeHints{};
  std::string model{};  // the served model
  optimize::ModelProfile profile{};
  std::shared_ptr<optimize::Pipeline> pipeline{};
  std::shared_ptr<optimize::SessionState> session{};
  std::shared_ptr<optimize::ShadowStore> shadowStore{};
  std::shared_ptr<optimize::OptimizeConfig> optCfg{};
  std::string sessionID{};
  // The served model's benchmark figures (0 when unknown).
  int64_t benchMaxCtx = 0;
  int64_t benchInflectionCtx = 0;
  // Whether the client runs its own sub-agents, given the default (the
  // client offers an Agent tool); empty: the default.
  std::function<bool(bool)> clientOwnedSubAgents{};

  // Written by shaping.
  std::shared_ptr<optimize::RequestTrace> trace{};
  bool forceRescuePlanning = false;
  optimize::SpotResult spotResult{};
  std::string planGuidance{};
  std::shared_ptr<engine::OrchestrationHints> orchHints{};
};

// The optimizer session of a task (a new one per task) over `body`, parsed
// as a Messages-API request; the profile of `model`, settings copied from
// `settings` (the built-in ones when null) with the aggressive stage off and
// the context window scaled up to `max_ctx` when that is larger.
base::Result<shapingTask> newShapingTask(std::string body, const std::string& model,
                                         const optimize::OptimizeConfig* settings, int64_t max_ctx);

// Streams a complete event-stream text (the loop breaker's answer) as the
// task's frames.
using SyntheticStreamFunc = std::function<base::Status(std::string_view sse)>;

// Optimizer, then mitigations unless VORNAMI_MITIGATIONS is exactly "0".
// True when a synthetic answer went out in full and the task is done.
base::Result<bool> optimizePayload(const std::string& request_id, shapingTask& t,
                                   const SyntheticStreamFunc& stream_synthetic);
void applyPlanning(const base::Context& ctx, const std::string& request_id, const std::string& ollama_url,
                   shapingTask& t);
void runRescueDecomposition(const base::Context& ctx, const std::string& request_id, const std::string& ollama_url,
                            shapingTask& t);

struct samplingChoice {
  int64_t numCtx = 0;
  int64_t numKeep = 0;
  bool allowThinkingWithTools = false;
};
samplingChoice configureSampling(WSConn& conn, const std::string& request_id, shapingTask& t);

// The bucket of Ollama context sizes for `n`: the first of 4096 … 262144
// that is at least n, else 262144.
int64_t numCtxBucket(int64_t n);

// VORNAMI_SUBAGENT_DECOMP is "1" or "true".
bool subAgentDecompEnabled();

// What the task road hands the loop.
struct orchestrationParts {
  engine::InferenceRunner* runner = nullptr;
  engine::StreamSink* sink = nullptr;
  engine::ToolInterceptor interceptor{};  // nodeInterceptors
  std::shared_ptr<engine::ReorientRunner> reorient{};
  int64_t numGPU = 0;
};

// The sub-agent interceptor (unless the client owns sub-agents), then the
// node's web tools. Registers the task's sub-agent dispatcher; runOrchestration
// lets it go.
engine::ToolInterceptor nodeInterceptors(WSConn& conn, const std::string& request_id,
                                         const WSInboundMsg& task, shapingTask& t);

base::Result<engine::OrchestrationOutcome> runOrchestration(const base::Context& ctx, WSConn& conn,
                                                            const std::string& request_id, shapingTask& t,
                                                            const samplingChoice& sampling, const WSInboundMsg& task,
                                                            const orchestrationParts& parts);

}  // namespace vornami::serve

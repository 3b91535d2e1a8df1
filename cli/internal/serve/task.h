// One relay task's answer on the node: its working records, the inference
// runner that streams Ollama's answer, the frames that carry the answer to
// the relay (which turns them back into a Messages-API stream), and the
// timing profile of the done frame.
//
//   auto link = LinkOf(conn);                       // the node connection
//   taskPayload p; p.ft.requestID = id; ...
//   WSInferenceRunner runner(link, id, model, all_tools, start);
//   WSStreamSink sink(link, id, p.ft);
//   auto outcome = engine::RunOrchestration(ctx, p.anthropicReq, runner, sink, cfg);
//   emitResults(*link, id, p, *outcome, timings, num_ctx, start);
//
// Threads: a task's execution thread owns its payload and translator; the
// keep-alive and prefill progress threads send frames of sequence 0 only.
// Every send is serialised by the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/hints.h"
#include "engine/orchestration.h"
#include "optimize/config.h"
#include "optimize/pipeline.h"
#include "optimize/profiles.h"
#include "optimize/session_state.h"
#include "optimize/shadow.h"
#include "optimize/spotter.h"
#include "optimize/trace.h"
#include "protocol/envelope.h"
#include "protocol/frames.h"
#include "protocol/timing.h"
#include "requesttool/toolnames.h"
#include "serve/messages.h"
#include "translate/records.h"
#include "translate/sse.h"

namespace vornami::serve {

class WSConn;
class WorkerTunnelClient;

using TaskClock = std::chrono::steady_clock;

inline int64_t msSince(TaskClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TaskClock::now() - t).count();
}

// What a task's answer needs of the node connection.
class NodeLink {
 public:
  virtual ~NodeLink() = default;
  // One outbound message (its line); serialised with every other sender.
  virtual base::Status sendJSON(const std::string& line) = 0;
  virtual std::string NodeID() const = 0;
  virtual std::string AssignedModel() const = 0;
  virtual std::string AssignedRole() const = 0;
  virtual std::string OllamaURL() const = 0;
  virtual std::vector<ModelBenchmarkEntry> ModelBenchmarks() const = 0;
  virtual void addServedTokens(int64_t n) = 0;
  virtual void setLastServedTPS(double tps) = 0;
};

// The live connection as a link; `conn` must outlive it.
std::shared_ptr<NodeLink> LinkOf(WSConn& conn);

// ---- Working records ----

// The frame sequence and block counters of one task.
struct sseToFrameTranslator {
  std::string requestID;
  int64_t seq = 0;
  int64_t blockIndex = 0;
  bool lastIsTool = false;

  int64_t nextSeq() { return ++seq; }
  // The frame for one event of the loop's stream, if it makes one. Every
  // event takes a sequence number.
  std::optional<protocol::StreamingFrame> translate(std::string_view event, std::string_view data);
};

struct taskStageTimings {
  int64_t PrepMs = 0;
  int64_t OptMs = 0;
  int64_t TunnelFetchCount = 0;
  int64_t TunnelMaxMs = 0;   // slowest round trip
  int64_t TunnelWaitMs = 0;  // total wait
  int64_t TunnelBytes = 0;
  int64_t PlanMs = 0;
  int64_t OrchMs = 0;
  int64_t EmitMs = 0;
};

struct taskPayload {
  translate::AnthropicRequest anthropicReq;
  std::vector<translate::AnthropicTool> allTools;
  std::shared_ptr<requesttool::ToolNames> validToolNames;
  std::optional<protocol::Hints> envelopeHints;
  int64_t preOptBytes = 0;
  std::string model;
  optimize::ModelProfile profile;
  std::shared_ptr<optimize::Pipeline> pipeline;
  std::shared_ptr<optimize::SessionState> session;
  std::shared_ptr<optimize::ShadowStore> shadowStore;
  optimize::OptimizeConfig optCfg;
  std::shared_ptr<optimize::RequestTrace> trace;
  optimize::SpotResult spotResult;
  std::string planGuidance;
  std::shared_ptr<engine::OrchestrationHints> orchHints;
  sseToFrameTranslator ft;
  std::shared_ptr<WorkerTunnelClient> tunnel;
  bool forceRescuePlanning = false;
  std::string sessionID;
};

// The served model's maximum and inflection context lengths from its
// benchmark result; zeros without one.
std::pair<int64_t, int64_t> bestSettingsForModel(const std::string& model);
// The GPU layer cap of the first benchmarked context of at least `ctx`
// tokens (the largest one's when none is that large); 0 without a curve.
int64_t numGPUForModelCtx(const std::string& model, int64_t ctx);
// VORNAMI_CLIENT_OWNED_SUBAGENTS, read on every call; `def` when unset or
// not a yes/no word.
bool clientOwnedSubAgents(bool def);
bool timingProfileEnabled(const taskPayload& task);

// ---- Frames ----

// Wraps the frame in a "frame" message and sends it.
base::Status sendFrame(NodeLink& link, const std::string& request_id, const protocol::StreamingFrame& frame);
// A frame of this task: protocol version 1, the request id, `seq`.
protocol::StreamingFrame makeFrame(const std::string& request_id, std::string_view type, int64_t seq,
                                   std::string payload = {});

base::Status sendSSEAsFrame(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft,
                            std::string_view event, std::string_view data);
void sendRetryStatus(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft, std::string_view text);

// The loop's stream sink on a node: every event becomes a frame.
class WSStreamSink final : public engine::StreamSink {
 public:
  WSStreamSink(std::shared_ptr<NodeLink> link, std::string request_id, sseToFrameTranslator& ft)
      : link_(std::move(link)), requestID_(std::move(request_id)), ft_(ft) {}
  base::Status EmitBlockStop(const translate::SSEEvent& event) override;
  void EmitRetryStatus(std::string_view text) override;
  base::Status EmitSSE(const translate::SSEEvent& event) override;

 private:
  std::shared_ptr<NodeLink> link_;
  std::string requestID_;
  sseToFrameTranslator& ft_;
};

struct recoveryEntry {
  std::string type{}, key{};
  std::vector<std::string> results{};
  int64_t bytes = 0;
  bool low_quality = false;
  std::string detail{};
};
struct optimizationMeta {
  std::string pressure_tier{}, effective_tier{};
  int64_t bytes_before = 0, bytes_after = 0, bytes_saved = 0, pct = 0;
  int64_t tools_before = 0, tools_after = 0;
};
struct planningMeta {
  std::string mode, model;
  int64_t elapsed_ms = 0;
  std::string decomposition_text;
};
struct vornamiMeta {
  std::vector<recoveryEntry> recoveries;
  std::optional<optimizationMeta> optimization;
  std::optional<planningMeta> planning;
  std::string ToJSON() const;
};
vornamiMeta buildVornamiMeta(const optimize::RequestTrace& trace);

void emitMetadata(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft,
                  const optimize::RequestTrace* trace);
void emitThinkingFallback(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft,
                          const engine::InferenceResult& last, std::string_view thinking);

struct doneInfo {
  const engine::InferenceResult* last = nullptr;  // null: zeros
  TaskClock::time_point start{};
  std::optional<protocol::Hints> updatedHints{};
  int64_t retryTokens = 0;
  int64_t prefixPct = 0;
  bool retriesExhausted = false;
  std::optional<protocol::NodeTimingProfile> timingProfile{};
  protocol::TurnSummary turnSummary{};
};
// "stop" → "tool_use" with tool calls, else "end_turn"; "length" →
// "max_tokens"; others unchanged.
std::string mapStopReason(const engine::InferenceResult& last);
base::Status sendDoneFrame(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft,
                           const doneInfo& info);

// The closing frames of a task, in order: thinking fallback, meta, the last
// inference's kept events, message_end and done.
base::Status emitResults(NodeLink& link, const std::string& request_id, taskPayload& task,
                         engine::OrchestrationOutcome& outcome, const taskStageTimings& timings, int64_t num_ctx,
                         TaskClock::time_point start);

// The loop breaker's ready answer (server-sent-event text) as frames.
base::Status streamSyntheticResponse(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft,
                                     std::string_view sse, TaskClock::time_point start);

// ---- Timing profile ----

struct nodeProfileInput {
  std::string requestID{}, nodeID{}, role{}, model{}, servedModel{};
  const taskStageTimings* timings = nullptr;  // null: zeros
  const engine::InferenceResult* last = nullptr;
  const optimize::RequestTrace* trace = nullptr;
  const engine::OrchestrationStats* stats = nullptr;
  int64_t retries = 0;
  int64_t totalMs = 0;
  engine::OllamaTimingAccum accum{};
};
protocol::NodeTimingProfile buildNodeTimingProfile(const nodeProfileInput& in);

// ---- Inference ----

// Intervals of one inference call; zero time-outs come from the profile.
struct InferenceTimings {
  std::chrono::milliseconds HeaderTimeout{0};  // 0: profile (30 s when below 1)
  std::chrono::milliseconds IdleTimeout{0};    // 0: profile (60 s when below 1)
  std::chrono::milliseconds ProgressTick{5000};
  std::chrono::milliseconds FirstProgress{12000};
  std::chrono::milliseconds ProgressEvery{15000};
};

using EventEmitter = std::function<void(const translate::SSEEvent&)>;

struct inferenceCall {
  std::shared_ptr<NodeLink> link;
  std::string requestID;
  std::string model;
  std::vector<translate::AnthropicTool> allTools;
  TaskClock::time_point taskStart{};
  std::string ollamaURL;
  InferenceTimings timings;
  std::optional<optimize::ModelProfile> profile;  // none: the model's
};

base::Result<engine::InferenceResult> runOllamaInference(const base::Context& ctx, const inferenceCall& call,
                                                         std::string_view body, const EventEmitter& emit);

class WSInferenceRunner final : public engine::InferenceRunner {
 public:
  WSInferenceRunner(std::shared_ptr<NodeLink> link, std::string request_id, std::string model,
                    std::vector<translate::AnthropicTool> all_tools, TaskClock::time_point task_start);
  base::Result<engine::InferenceResult> RunInference(const base::Context& ctx, std::string_view body,
                                                     engine::StreamSink& sink,
                                                     const requesttool::ToolNames* valid_tool_names) override;
  inferenceCall call;
};

class nodeReorientRunner final : public engine::ReorientRunner {
 public:
  nodeReorientRunner(std::string ollama_url, std::string model, int64_t timeout_sec)
      : ollamaURL(std::move(ollama_url)), model(std::move(model)), timeoutSec(timeout_sec) {}
  base::Result<std::string> RunReorient(const base::Context& ctx, std::string_view user_text,
                                        std::string_view tool_summary,
                                        const std::vector<std::string>& tool_names) override;
  std::string ollamaURL, model;
  int64_t timeoutSec = 0;
};

std::string buildPrefillProgress(std::chrono::milliseconds elapsed, std::optional<std::chrono::milliseconds> eta,
                                 int64_t est_tokens, bool first);
std::string humanizeETA(std::chrono::milliseconds wait);
double prefillTPSFor(const std::vector<ModelBenchmarkEntry>& benchmarks, const std::string& model, int64_t tokens);
double interpolatePrefillTPS(const std::vector<ModelBenchmarkCurvePoint>& curve, int64_t tokens);
bool isHeaderTimeout(const base::Error& err);
bool isTransientError(const base::Error& err);

}  // namespace vornami::serve

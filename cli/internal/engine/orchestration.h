// The records and interfaces of one orchestration run: the loop (loop.h)
// drives one request through pluggable pieces that each road supplies.
//
//   InferenceRunner   one streamed chat call (local road: Ollama straight to
//                     the agent's connection; node: events as relay frames)
//   StreamSink        events, block stops and retry notes for whoever waits
//   ToolInterceptor   executes some tool calls in place (sub-agents, web)
//   ReorientRunner    planning call used by the exploration-stall nudge
//   SubAgentDispatcher / SerialDispatcher   run the model's Agent calls
//
// A road builds an OrchestrationInput, hands it to PrepareOrchestration
// (prepare.h) for an OrchestrationConfig and then calls RunOrchestration.
// Shared members (trace, stats, hints, valid names) are the caller's: the loop
// changes them in place, without locks, while it runs.
#pragma once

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
#include "optimize/pipeline.h"
#include "optimize/profiles.h"
#include "optimize/shadow.h"
#include "optimize/spotter.h"
#include "optimize/trace.h"
#include "protocol/timing.h"
#include "requesttool/toolnames.h"
#include "translate/content_memo.h"
#include "translate/records.h"
#include "translate/sse.h"

namespace vornami::engine {

using base::Result;
using base::Status;

// One inference as the runner reports it.
struct InferenceResult {
  // Events of the stream's last chunk (among them the content_block_stop of
  // blocks still open), which the runner has not sent.
  std::vector<translate::SSEEvent> Events;
  std::vector<translate::OllamaToolCall> ToolCalls;
  // Where the tool calls were found ("native", "content", "thinking").
  std::string ToolCallExtractionSource;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  // Ollama's ("stop", "length"); the loop may set "end_turn" or "tool_use".
  std::string DoneReason;
  std::string ResponseText;
  std::string ThinkingText;
  translate::OutputTokenStats OutputStats;
  // One past the index of the last block the stream closed.
  int64_t LastBlockIndex = 0;
  int64_t LoadDurationNs = 0;
  int64_t PromptEvalDurationNs = 0;
  int64_t EvalDurationNs = 0;
  int64_t TotalDurationNs = 0;
  int64_t OllamaPostToOpenMs = 0;
  int64_t OllamaOpenToFirstChunkMs = 0;
};

// Durations summed over every inference of a loop that returned a result;
// tokens and the open and first-chunk times of the last one.
struct OllamaTimingAccum {
  int64_t LoadDurationNs = 0;
  int64_t PromptEvalDurationNs = 0;
  int64_t EvalDurationNs = 0;
  int64_t TotalDurationNs = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t OllamaPostToOpenMs = 0;
  int64_t OllamaOpenToFirstMs = 0;
};

struct OrchestrationStats {
  // One counter per nudge kind (the network's record, carried as it is).
  protocol::NudgeCounts Nudges;
  // Re-orientation calls that returned guidance.
  int64_t ReorientCalls = 0;
};

// Sends a stream's events to whoever waits for the answer. Operations are
// called from the loop's task; a sink shared with other tasks locks itself.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // One content_block_stop that closes a block a failed attempt opened.
  virtual Status EmitBlockStop(const translate::SSEEvent& event) = 0;
  // A note that the loop retries or recovered: "Retrying — …" or
  // "Recovered — …", mostly ending "(attempt n/m)".
  virtual void EmitRetryStatus(std::string_view text) = 0;
  virtual Status EmitSSE(const translate::SSEEvent& event) = 0;
};

// One streamed chat call.
class InferenceRunner {
 public:
  virtual ~InferenceRunner() = default;
  // Posts `body` (an Ollama chat request) and translates the stream; events of
  // every chunk but the last are sent on at once, those of the last come back
  // in Events. Fills every field of the result. A transient failure after the
  // runner's own retries comes back as a TransientInferenceError; a
  // zero-token answer as an error whose text holds "0 output tokens";
  // Ollama's tool-call parse failures with Ollama's own text. `valid_tool_names`
  // may be null (any name).
  virtual Result<InferenceResult> RunInference(const base::Context& ctx, std::string_view body,
                                               StreamSink& sink,
                                               const requesttool::ToolNames* valid_tool_names) = 0;
};

// Executes some of a result's tool calls in place: returns true when it did
// and appended the tool_use / tool_result exchange to the request's messages,
// so that the loop asks the model again; false leaves the result to the loop.
// It runs on the loop's task and receives the loop's context, so a cancelled
// request stops what it started. An empty function means none.
using ToolInterceptor = std::function<bool(const base::Context& ctx, InferenceResult& result,
                                           translate::AnthropicRequest& request)>;

// A short planning call that tells a model stuck in exploration what to do.
class ReorientRunner {
 public:
  virtual ~ReorientRunner() = default;
  virtual Result<std::string> RunReorient(const base::Context& ctx, std::string_view user_text,
                                          std::string_view tool_summary,
                                          const std::vector<std::string>& tool_names) = 0;
};

// One Agent call taken from an inference result.
struct AgentCall {
  std::string ToolUseID{};  // the id this system gives the call
  std::string Prompt{};
  std::string Description{};
  std::string SubAgentType{};
};

// The settings of one kind of sub-agent ("Code", "General", "Explore", "Plan").
struct SubAgentConfig {
  std::string Type{};
  std::string ModelOverride{};  // empty: the model SubAgentModel chooses
  int64_t MaxTurns = 0;
  int64_t TimeoutSeconds = 0;  // the whole run
  std::vector<std::string> ToolAllowlist{};  // empty: the dispatcher's default set
  int64_t MaxResultTokens = 0;  // curated answer size, 4 bytes a token
};

struct SubAgentResult {
  std::string TaskID{};
  std::string Summary{};  // the curated answer
  int64_t TurnsUsed = 0;
  std::vector<std::string> ToolsUsed{};
  std::string Model{};
  std::string Error{};  // empty on success
};

// Runs one sub-agent to completion. Unless the dispatcher also implements
// SerialDispatcher and asks for it, Dispatch is called concurrently from one
// task per Agent call; the context ends with the parent request.
class SubAgentDispatcher {
 public:
  virtual ~SubAgentDispatcher() = default;
  virtual SubAgentResult Dispatch(const base::Context& ctx, const AgentCall& call,
                                  const std::vector<optimize::CulledShadowItem>& items,
                                  const SubAgentConfig& config) = 0;
};

// Implemented by dispatchers that may want the sub-agents of one result run
// one after another (one machine that would otherwise swap models).
class SerialDispatcher {
 public:
  virtual ~SerialDispatcher() = default;
  virtual bool DispatchSerially() = 0;
};

// What a road hands to PrepareOrchestration.
struct OrchestrationInput {
  std::shared_ptr<OrchestrationHints> Hints;
  std::shared_ptr<engine::ReorientRunner> ReorientRunner;
  ToolInterceptor Interceptor;
  optimize::SpotResult SpotResult;
  // Numbered decomposition from the planning call; empty when none.
  std::string PlanGuidance;
  // Skip the stall mitigations and the turn-based nudges.
  bool SkipNudges = false;
  bool DisableRecovery = false;
  int64_t MaxRetries = 0;
  int64_t MaxInferenceRetries = 0;
  std::string Model;
  std::optional<optimize::ModelProfile> Profile;
  int64_t NumCtx = 0;
  int64_t NumGPU = 0;
  int64_t NumKeep = 0;
  std::string KeepAlive;
  bool AllowThinkingWithTools = false;
  bool OmitToolsField = false;
  std::vector<translate::AnthropicTool> AllTools;
  std::shared_ptr<requesttool::ToolNames> ValidToolNames;
  // Not owned; outlives the loop.
  optimize::Pipeline* Pipeline = nullptr;
  std::shared_ptr<optimize::ShadowStore> ShadowStore;
  std::shared_ptr<optimize::RequestTrace> Trace;
  std::string RequestID;  // empty on the local road
  // The contents the optimizer decoded for this request, if the road kept
  // them: the preparation reads unchanged messages from it instead of
  // decoding them again. Used on the calling thread only.
  std::shared_ptr<translate::ContentMemo> Contents;
};

// The loop's settings.
struct OrchestrationConfig {
  // Passes that advance the attempt counter run while it is at most this
  // value (at most MaxRetries + 1 of them).
  int64_t MaxRetries = 0;
  // Cap of inference-level retries after a poor answer.
  int64_t MaxInferenceRetries = 0;
  std::string Model;
  std::optional<optimize::ModelProfile> Profile;
  int64_t NumCtx = 0;
  int64_t NumGPU = 0;
  int64_t NumKeep = 0;
  std::string KeepAlive;
  bool AllowThinkingWithTools = false;
  bool OmitToolsField = false;
  // Catalogue searched by Request_Tool and the tool suggestions.
  std::vector<translate::AnthropicTool> AllTools;
  // A tool handed out by suffix-side Request_Tool is added here.
  std::shared_ptr<requesttool::ToolNames> ValidToolNames;
  // Its deferred sections answer Request_Instructions. Not owned.
  optimize::Pipeline* Pipeline = nullptr;
  // Answers Request_Context.
  std::shared_ptr<optimize::ShadowStore> ShadowStore;
  std::shared_ptr<optimize::RequestTrace> Trace;
  std::shared_ptr<OrchestrationStats> Stats = std::make_shared<OrchestrationStats>();
  ToolInterceptor Interceptor;
  // Carried for the caller; the loop does not call it.
  std::shared_ptr<engine::ReorientRunner> ReorientRunner;
  std::shared_ptr<OrchestrationHints> Hints;
  int64_t SpotScore = 0;
  std::vector<std::string> SpotSignals;
  std::string UserText;
  std::string RequestID;  // written into retry log lines
  // The request's decoded contents (OrchestrationInput::Contents): the
  // Ollama body is translated from them. Used on the loop's thread only.
  std::shared_ptr<translate::ContentMemo> Contents;
  bool RequireToolUse = false;
  bool LegacyToolRecovery = false;
  // Off: no thinking-budget retry, no continuation after exhausted retries,
  // no confidence gate and no require-tool-use gate.
  bool DisableRecovery = false;
};

// The loop's result.
struct OrchestrationOutcome {
  // The accepted result, or the last attempt's when the attempts ran out.
  std::optional<InferenceResult> Result;
  int64_t InferenceRetries = 0;
  // The thinking a retry last moved into the system prompt.
  std::string AccumulatedThinking;
  bool AllowThinkingWithTools = false;
  // Left empty by the loop; roads use PostInferenceHintUpdate.
  std::shared_ptr<OrchestrationHints> UpdatedHints;
  std::shared_ptr<OrchestrationStats> Stats;
  OllamaTimingAccum OllamaAccum;
  // The last classified failure still called for a retry, its budget was
  // spent, and the answer had neither tool calls nor text.
  bool InternalRetriesExhausted = false;
};

// A runner's word that a failure is transient but its own retry budget is
// spent: the loop stops at once and hands the error on. Its text is
// "transient inference failure (worker budget exhausted): <cause>"; the cause
// stays reachable (Error::cause, Error::Is) and its code is kTransient.
base::Error TransientInferenceError(const base::Error& cause);
// The same for a non-empty error; an empty one (no message) is returned as is.
base::Error WrapTransient(const base::Error& err);
// Whether `err` or any error it wraps is a TransientInferenceError.
bool IsTransientInferenceError(const base::Error& err);

}  // namespace vornami::engine

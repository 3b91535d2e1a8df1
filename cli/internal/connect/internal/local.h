// The local road's pieces that talk to Ollama and report on a finished
// request (local.cpp): the inference runner of the orchestration loop, the
// reachability probe the door asks, the statistics handed to the owner, the
// recovery line, the prompt dump and the error texts the agent shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "connect/proxy.h"
#include "engine/orchestration.h"
#include "optimize/trace.h"

namespace vornami::connect {

class sseWriter;

// One streamed /api/chat call per inference attempt. Events of every chunk
// but the last go straight to the agent through `sse`; those of the last
// come back in the result's Events. Once the whole answer is in, the events
// still unsent are written unflushed (sseWriter::WriteRawHeld): the caller
// settles `sse` before it waits for anything but the next call.
// Threads: one per request, used by that request's task; each call is on
// the list of the process's one ticker thread, which writes keep-alive
// comments through the shared `sse` until the first token and ends the call
// when Ollama stalls; the call is off it, with no tick of its own running,
// before it returns.
class LocalInferenceRunner final : public engine::InferenceRunner {
 public:
  LocalInferenceRunner(std::string ollamaURL, std::chrono::steady_clock::time_point start,
                       std::shared_ptr<sseWriter> sse, int64_t startBlockIndex)
      : ollamaURL(std::move(ollamaURL)), start(start), sse(std::move(sse)),
        startBlockIndex(startBlockIndex) {}

  LocalInferenceRunner& WithHeaderTimeout(int64_t seconds) {
    headerTimeoutSec = seconds;
    return *this;
  }

  base::Result<engine::InferenceResult> RunInference(
      const base::Context& ctx, std::string_view body, engine::StreamSink& sink,
      const requesttool::ToolNames* valid_tool_names) override;

  std::string ollamaURL;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<sseWriter> sse;
  // Where the first block goes; a call after blocks already went out on
  // `sse` continues after them instead.
  int64_t startBlockIndex = 0;
  int64_t headerTimeoutSec = 0;  // 30 or less: the shared client's 30 s
  // Between the keep-alive comments written until the first token.
  std::chrono::milliseconds keepAliveEvery{5000};
  // Ollama silent this long after its headers or its last line ends the
  // call with a time-out (the relay road's stall limit).
  std::chrono::milliseconds stallAfter{180000};
};

// `next`, after sending what `sse` holds back whenever the answer has tool
// calls: the road's interceptors act on those, and then wait for a tool.
engine::ToolInterceptor settleBeforeTools(std::shared_ptr<sseWriter> sse, engine::ToolInterceptor next);

// "connection refused", "connection reset", "timeout", "EOF" or "broken pipe"
// in the error's text.
bool localIsTransientError(const base::Error& err);

// GET <url>/api/tags within 2 s (and the caller's context): status 200.
bool isOllamaReachable(const base::Context& ctx, std::string_view ollamaURL,
                       std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The owner's record of a finished local request; either pointer may be null.
RequestStats buildRequestStats(const optimize::RequestTrace* trace,
                               const engine::InferenceResult* result, int64_t elapsedMs);

// "loaded missing tool (WebFetch), retried silent stop" from "type:key" items.
std::string formatRecoveries(const std::vector<std::string>& items);

// Writes turn-NNNNNN.json (the optimized request of one turn) into `folder`.
// The folder is made private (0700) and the file 0600: a dump holds the whole
// prompt, file contents read by the agent included. Failures are only logged.
void dumpFinalPrompt(const std::filesystem::path& folder, const base::json::RawObject& obj,
                     const optimize::RequestTrace* trace);

// The error type and the sentence the agent shows for a failed request.
std::pair<std::string, std::string> classifyError(const base::Error* err);
// classifyError's text for a relay that cannot be reached.
std::string relayUnreachableMessage();
// The text up to its first line feed, cut to 200 bytes and "…".
std::string firstLine(std::string_view text);

// An environment variable's value; empty when unset.
std::string envValue(const char* name);

// Milliseconds since `t`.
int64_t msSince(std::chrono::steady_clock::time_point t);

// Tests only: the local road of `p` decodes the messages the optimizer wrote
// afresh instead of taking back the records it wrote them from.
struct localRoadSeam {
  static void decodeMessagesAfresh(Proxy& p) { p.reuseDecodedMessages_ = false; }
};

// The request record of an agent's body, as AnthropicRequest::FromMembers
// reads it. An agent resends its history with every turn: a message whose
// text is the one at its place in the last body decoded here is taken from
// that decoding, not walked and read again (one request at a time takes
// what was kept; histories over 8 MiB are not kept).
base::Result<translate::AnthropicRequest> decodeAgentRequest(const base::json::RawObject& body);

// A missing "max_tokens", or one of 0 or null, becomes 16384.
void defaultMaxTokens(base::json::RawObject& body);
// The length of the body as Writer::Object writes it, without writing it.
size_t encodedSize(const base::json::RawObject& body);

}  // namespace vornami::connect

// The task road: one admitted relay task from the health check to its done
// frame. The stages live in their own files; this one runs them in order,
// keeps the task alive on the relay's side and times each stage.
#include "serve/internal/execute.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "serve/content.h"
#include "serve/internal/checkpoint.h"
#include "serve/wsconn.h"
#include "translate/vornami/envelope_translate.h"

namespace vornami::serve {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultModel = "qwen3.5:9b";
constexpr auto kHealthTimeout = 3s;
constexpr auto kKeepAliveEvery = 5s;

// Unregisters a task's tunnel client when it goes out of scope, unless
// released.
struct tunnelRelease {
  // Held by reference, so the connection must outlive the guard. An empty bearer means there is
  // nothing to unregister, which is also how a guard is disarmed.
  WSConn& conn;
  std::string bearer;
  ~tunnelRelease() {
    if (!bearer.empty()) conn.UnregisterTunnelClient(bearer);
  }
};

// A status frame every few seconds, so the relay knows a long prefill or
// planning call is still alive.
class keepAlive {
 public:
  // The hook is built after the mutex, condition variable and flag that its callback uses, and
  // before the thread. The member order below has to keep it so, because members are initialized
  // in the order of their declaration.
  keepAlive(const base::Context& ctx, std::shared_ptr<NodeLink> link, std::string request_id)
      : hook_(ctx.OnCancel([this] { stop(); })) {
    thread_ = std::thread([this, ctx, link = std::move(link), id = std::move(request_id)] {
      std::unique_lock lock(m_);
      // Returns true as soon as stopped_ is set and false after each full interval, so the first
      // frame goes out after 5 seconds and a short task sends none.
      while (!cv_.wait_for(lock, kKeepAliveEvery, [&] { return stopped_; })) {
        // The lock is dropped for the send, so a slow link does not hold up stop(), which the
        // cancel hook may be calling. The frame carries sequence number 0 and leaves the task's
        // own frame counter alone, as that belongs to the task's thread.
        lock.unlock();
        if (!ctx.Done()) (void)sendFrame(*link, id, makeFrame(id, protocol::kFrameStatus, 0, "keepalive"));
        lock.lock();
      }
    });
  }
  // Waits for a frame that is just being sent, so no keepalive can follow once the object is gone.
  ~keepAlive() {
    stop();
    thread_.join();
  }

 private:
  void stop() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
  base::Context::CancelHook hook_;
  std::thread thread_;
};

// An object whose protocol_version is above 0.
bool isVornamiEnvelope(std::string_view payload) {
  // Text that is not an object, a missing field and a value that is no integer all count as no
  // envelope; the payload then goes on to shaping as it came.
  auto obj = json::ScanObject(payload);
  if (!obj) return false;
  auto it = obj->find("protocol_version");
  if (it == obj->end()) return false;
  auto v = json::DecodeInt(it->second.text());
  return v && *v > 0;
}

// The ids a tunnel client is bound to, read before the full envelope is parsed. Either may be
// empty.
struct envelopeScope {
  std::string sessionID, requestID;
};
base::Result<envelopeScope> envelopeScopeFromPayload(std::string_view payload) {
  auto obj = json::ScanObject(payload);
  if (!obj) return base::WrapFail("envelope scope", obj.error());
  envelopeScope s;
  for (auto [key, out] : {std::pair{"session_id", &s.sessionID}, std::pair{"request_id", &s.requestID}}) {
    auto it = obj->find(key);
    // A missing or null id stays empty and is no error; a value of another type fails the task.
    if (it == obj->end() || it->second.IsNull()) continue;
    auto v = json::DecodeString(it->second.text());
    if (!v) return base::WrapFail("envelope scope", v.error());
    *out = std::move(*v);
  }
  return s;
}

// The model the task runs on: the node's resident one when the relay named
// another, else the task's; qwen3.5:9b when there is neither.
std::string clampTaskModel(WSConn& conn, const std::string& request_id, const std::string& task_model) {
  std::string served = task_model;
  // With resident model B, a task for A runs on B, and so does a task that names no model. Without
  // a resident model the task's own name stands.
  if (const std::string resident = conn.ResidentModel(); !resident.empty() && resident != task_model) {
    logx::Infof("[node] tier-up {}: relay task model {} served on resident model {} (role {})", request_id,
                base::Quote(task_model), base::Quote(resident), base::Quote(conn.Role()));
    served = resident;
  }
  if (served.empty()) {
    logx::Debugf("[node] WARNING: task {} has no model from relay, defaulting to {}", request_id, kDefaultModel);
    served = kDefaultModel;
  }
  return served;
}

}  // namespace

// Asks Ollama for its model list, and any status but 200 counts as unhealthy. The URL is parsed
// first so that a bad setting gives its own message instead of looking like an unreachable server.
base::Status checkOllamaHealth(const base::Context& ctx, const std::string& ollama_url) {
  httpclient::Request req;
  req.url = ollama_url + "/api/tags";
  if (!httpclient::ParseURL(req.url)) {
    return base::Fail(fmt::format("ollama health check: parse {}: invalid URL", base::Quote(req.url)));
  }
  auto resp = httpclient::ShortRequestWithTimeout(std::chrono::duration_cast<std::chrono::seconds>(kHealthTimeout))
                  ->Do(ctx.WithTimeout(kHealthTimeout), req, 64 << 10);
  if (!resp) return base::WrapFail("ollama unreachable", resp.error());
  if (resp->status != 200) return base::Fail(fmt::format("ollama unhealthy (status {})", resp->status));
  return {};
}

// Turns the relay's message into the state the later stages work on. A Vornami envelope is first
// translated to an Anthropic request, with its tool outputs fetched through the tunnel if there is
// one; other payloads are shaped directly. On an error return, the guard unregisters a tunnel
// client that was already registered.
base::Result<preparedTask> prepareTaskPayload(const base::Context& ctx, WSConn& conn, const std::string& request_id,
                                              const WSInboundMsg& task) {
  // Comes before result_start, so the relay is not told that a result begins when Ollama cannot be
  // reached.
  if (auto st = checkOllamaHealth(ctx, conn.OllamaURL); !st) {
    logx::Debugf("[node] ollama health check failed for {}: {}", request_id, st.error().message());
    return base::Fail(st.error());
  }
  logx::Debugf("[node] → result_start for {}", request_id);
  if (auto st = conn.send(WSResultStartMsg{.request_id = request_id}); !st) {
    return base::WrapFail("send result_start", st.error());
  }
  if (!task.payload || task.payload->text().empty()) {
    return base::Fail(fmt::format("task {} has no payload", request_id));
  }
  std::string body = task.payload->text();
  std::optional<protocol::Hints> hints;
  std::string sessionID;
  std::shared_ptr<WorkerTunnelClient> tunnel;
  tunnelRelease release{conn, ""};  // until the task takes the client over
  std::shared_ptr<ContentFetcher> fetcher;

  if (isVornamiEnvelope(body)) {
    // Without a token there is no fetcher, so the envelope is translated with its tool output
    // references unresolved, and sessionID stays empty.
    if (!task.tunnel_token.empty()) {
      auto scope = envelopeScopeFromPayload(body);
      if (!scope) return base::WrapFail("tunnel scope", scope.error());
      sessionID = scope->sessionID;
      // The envelope's own request id is preferred; the relay's stands in when the envelope has
      // none.
      tunnel = std::make_shared<WorkerTunnelClient>(SenderOf(conn), task.tunnel_token, scope->sessionID,
                                                    scope->requestID.empty() ? request_id : scope->requestID);
      conn.RegisterTunnelClient(tunnel);
      // Arms the guard: from here on an early return unregisters the client.
      release.bearer = task.tunnel_token;
      fetcher = std::make_shared<tunnelFetcher>(tunnel);
      // The cache wraps the tunnel fetcher and is left out when the connection has none for this
      // session.
      if (auto cache = conn.contentCacheFor(scope->sessionID)) {
        fetcher = std::make_shared<cachingFetcher>(fetcher, std::move(cache));
      }
      logx::Debugf("[node] task {}: tunnel mode (bearer={}..., session={})", request_id,
                   task.tunnel_token.substr(0, 8), scope->sessionID);
    }
    auto env = protocol::RequestEnvelope::FromJSON(body);
    if (!env) return base::WrapFail("parse vornami envelope", env.error());
    logx::Debugf("[node] Vornami envelope for {} (v={}, {} exchanges, model={})", request_id, env->protocol_version,
                 env->exchanges.size(), env->model);
    // References have to be filled in before the translation below, which works on the finished
    // envelope.
    if (fetcher) {
      auto policy = FrozenTierPolicy(conn.MaxCtx, conn.servedTierMemoryFor(env->session_id), *env);
      auto filled = ResolveToolOutputRefsWithPolicy(ctx, fetcher.get(), policy.get(), *env);
      if (!filled) return base::WrapFail("resolve tool output refs", filled.error());
      *env = std::move(*filled);
    }
    auto converted = translatevornami::EnvelopeToAnthropic(*env);
    if (!converted) return base::WrapFail("envelope to anthropic", converted.error());
    logx::Debugf("[node] translated envelope to {}-byte Anthropic payload for {}", converted->body.size(),
                 request_id);
    body = std::move(converted->body);
    hints = env->hints;
  }

  const std::string served = clampTaskModel(conn, request_id, task.model);
  // Taken after the translation and before the body is moved away, so it is the size of the
  // Anthropic request and not of the envelope.
  const int64_t preOptBytes = static_cast<int64_t>(body.size());
  auto shaped = newShapingTask(std::move(body), served, conn.OptimizeConfig.get(), conn.MaxCtx);
  if (!shaped) return base::Fail(shaped.error());
  logx::Debugf("[node] parsed Anthropic request for {} ({} messages, tools={})", request_id,
               shaped->anthropicReq.messages.size(), !shaped->anthropicReq.tools.empty());
  logx::Debugf("[node] saved {} pre-optimization tools for Request_Tool fallback", shaped->allTools.size());

  preparedTask out{.shaping = std::move(*shaped), .payload = {}};
  shapingTask& s = out.shaping;
  // A copy, because the payload further down takes hints by move; the two must stay in this order.
  s.envelopeHints = hints;
  s.sessionID = sessionID;
  std::tie(s.benchMaxCtx, s.benchInflectionCtx) = bestSettingsForModel(served);
  s.clientOwnedSubAgents = clientOwnedSubAgents;

  taskPayload& p = out.payload;
  p.envelopeHints = std::move(hints);
  p.preOptBytes = preOptBytes;
  p.model = served;
  p.profile = s.profile;
  p.sessionID = sessionID;
  p.ft.requestID = request_id;
  p.tunnel = std::move(tunnel);
  // Disarms the guard. executeTask sets up its own for the same bearer as soon as it has the
  // result.
  release.bearer.clear();  // the task's now
  return out;
}

// Splits the task's time into its stages and, given a last inference result, adds Ollama's own
// figures. With a null result the log stops after the stage and tunnel lines.
void logProfileSummary(const std::string& request_id, const taskStageTimings& t, const engine::InferenceResult* last,
                       TaskClock::time_point start) {
  const int64_t total = msSince(start);
  // Holds the time between the measured stages, such as the sampling setup and the checkpoint
  // gate. With a total of 1000 ms, prep 100, opt 20, plan 0, orch 800 and emit 50, other is 30.
  // Each stage is rounded by itself, so the result is kept from going below zero.
  const int64_t other = std::max<int64_t>(0, total - t.PrepMs - t.OptMs - t.PlanMs - t.OrchMs - t.EmitMs);
  logx::Debugf("[profile] {} stages: total={}ms prep={}ms opt={}ms plan={}ms orch={}ms emit={}ms other={}ms",
               request_id, total, t.PrepMs, t.OptMs, t.PlanMs, t.OrchMs, t.EmitMs, other);
  if (t.TunnelFetchCount > 0) {
    logx::Debugf("[profile] {} tunnel: fetches={} slowest_rtt={}ms total_wait={}ms bytes={} (of prep={}ms)",
                 request_id, t.TunnelFetchCount, t.TunnelMaxMs, t.TunnelWaitMs, t.TunnelBytes, t.PrepMs);
  }
  if (last == nullptr) return;
  // Ollama reports nanoseconds; whole milliseconds are kept, so anything under one becomes 0.
  const int64_t loadMs = last->LoadDurationNs / 1'000'000;
  const int64_t promptMs = last->PromptEvalDurationNs / 1'000'000;
  const int64_t evalMs = last->EvalDurationNs / 1'000'000;
  const int64_t ollamaMs = last->TotalDurationNs / 1'000'000;
  auto speed = [](int64_t tokens, int64_t ms) {
    // 50 tokens in 2000 ms give 25.0 tokens per second. A duration below 1 ms gives 0.0 instead of
    // a division by zero.
    return ms < 1 ? 0.0 : static_cast<double>(tokens) * 1000.0 / static_cast<double>(ms);
  };
  logx::Debugf(
      "[profile] {} ollama: post→open={}ms open→first={}ms load={}ms prompt_eval={}ms({}t @ {:.1f}t/s) "
      "eval={}ms({}t @ {:.1f}t/s) ollama_total={}ms orch_overhead={}ms",
      request_id, last->OllamaPostToOpenMs, last->OllamaOpenToFirstChunkMs, loadMs, promptMs, last->PromptTokens,
      speed(last->PromptTokens, promptMs), evalMs, last->CompletionTokens, speed(last->CompletionTokens, evalMs),
      ollamaMs, std::max<int64_t>(0, t.OrchMs - ollamaMs));
}

// Runs the stages in a fixed order, each working on what the one before left in the shaping state.
// An error from any stage ends the task there and is returned to the caller; the guard and the
// keepalive thread are cleaned up on each way out.
base::Status executeTask(const base::Context& ctx, WSConn& conn, const std::string& request_id,
                         const WSInboundMsg& task) {
  const auto start = TaskClock::now();
  taskStageTimings timings;
  auto prepared = prepareTaskPayload(ctx, conn, request_id, task);
  if (!prepared) return base::Fail(prepared.error());
  shapingTask& s = prepared->shaping;
  taskPayload& p = prepared->payload;
  // Takes over from the guard in prepareTaskPayload and lasts until the task ends, so fetches in
  // later stages still find the client registered. Without a tunnel the bearer is empty and the
  // guard does nothing.
  tunnelRelease release{conn, p.tunnel ? p.tunnel->Bearer() : ""};
  timings.PrepMs = msSince(start);
  if (p.tunnel) {
    // A snapshot: fetches made after preparation are not in these figures.
    const TunnelFetchStats st = p.tunnel->Stats();
    timings.TunnelFetchCount = st.Count;
    timings.TunnelBytes = st.Bytes;
    timings.TunnelMaxMs = st.WaitMaxMs;
    timings.TunnelWaitMs = st.WaitSumMs;
  }

  auto link = LinkOf(conn);
  // Declared after the tunnel guard and therefore destroyed first, which ends the keepalive thread
  // before the client is unregistered.
  keepAlive alive(ctx, link, request_id);

  auto stage = TaskClock::now();
  // The callback streams a ready-made answer when optimization can reply without the model. It
  // uses the same frame counter, p.ft, as the normal road.
  auto handled = optimizePayload(request_id, s, [&](std::string_view sse) {
    return streamSyntheticResponse(*link, request_id, p.ft, sse, start);
  });
  if (!handled) return base::Fail(handled.error());
  // The synthetic response has been streamed, so the model is not asked and no message_start is
  // sent from here.
  if (*handled) return {};
  timings.OptMs = msSince(stage);

  stage = TaskClock::now();
  applyPlanning(ctx, request_id, conn.OllamaURL, s);
  timings.PlanMs = msSince(stage);

  const samplingChoice sampling = configureSampling(conn, request_id, s);

  // Shows the model the relay named, even when the task is served on another: a task for A on
  // resident B starts with A. The default stands in for an empty name.
  const std::string shownModel = task.model.empty() ? kDefaultModel : task.model;
  // Takes its number from p.ft before the sink exists. The sink gets the same counter, so its
  // frames continue the sequence.
  if (auto st = sendFrame(*link, request_id, makeFrame(request_id, protocol::kFrameMessageStart, p.ft.nextSeq(), shownModel));
      !st) {
    return base::WrapFail("send message_start frame", st.error());
  }
  if (checkpointsEnabled()) {
    // The request is moved in and the returned one takes its place; the stages below work with
    // what the gate hands back.
    s.anthropicReq = runCheckpointGate(ctx, conn, request_id, sampling.numCtx, std::move(s.anthropicReq));
  }

  stage = TaskClock::now();
  WSInferenceRunner runner(link, request_id, task.model, s.allTools, start);
  WSStreamSink sink(link, request_id, p.ft);
  auto reorient = std::make_shared<nodeReorientRunner>(
      conn.OllamaURL, s.model, std::chrono::duration_cast<std::chrono::seconds>(s.profile.PlanningTimeout()).count());
  // The parts hold plain pointers to runner and sink, which live on this stack frame and so
  // outlast the orchestration call.
  orchestrationParts parts{.runner = &runner,
                           .sink = &sink,
                           .interceptor = nodeInterceptors(conn, request_id, task, s),
                           .reorient = reorient,
                           .numGPU = numGPUForModelCtx(s.model, sampling.numCtx)};
  auto outcome = runOrchestration(ctx, conn, request_id, s, sampling, task, parts);
  if (!outcome) return base::Fail(outcome.error());
  timings.OrchMs = msSince(stage);

  if (s.trace) {
    // The totals are worked out here because the events are collected during orchestration. A
    // trace may be absent, and the cost is logged when retries used tokens.
    s.trace->RetryAttempts = static_cast<int64_t>(s.trace->RetryEvents.size());
    s.trace->RetryTokensConsumed = optimize::SumRetryTokens(*s.trace);
    if (s.trace->RetryTokensConsumed > 0) {
      logx::Debugf("[node] {}: retry cost: {} attempt(s), {} extra tokens consumed", request_id,
                   s.trace->RetryAttempts, s.trace->RetryTokensConsumed);
    }
  }

  // Copied back after orchestration, because planning, the checkpoint gate and the orchestration
  // may have changed the shaping state since the payload was filled. emitResults reads the
  // payload, so a field left out here would reach it with its old value.
  p.anthropicReq = s.anthropicReq;
  p.allTools = s.allTools;
  p.validToolNames = s.validToolNames;
  p.pipeline = s.pipeline;
  p.session = s.session;
  p.shadowStore = s.shadowStore;
  // Without a configuration the payload keeps its default one.
  if (s.optCfg) p.optCfg = *s.optCfg;
  p.trace = s.trace;
  p.spotResult = s.spotResult;
  p.planGuidance = s.planGuidance;
  p.orchHints = s.orchHints;
  p.forceRescuePlanning = s.forceRescuePlanning;

  stage = TaskClock::now();
  // The timings passed in have no emit time yet, as it is known after the call; the profile log
  // below has it.
  if (auto st = emitResults(*link, request_id, p, *outcome, timings, sampling.numCtx, start); !st) return st;
  timings.EmitMs = msSince(stage);

  // An outcome can come without an inference result, and the null pointer then leaves out the
  // Ollama line.
  if (timingProfileEnabled(p)) logProfileSummary(request_id, timings, outcome->Result ? &*outcome->Result : nullptr, start);
  return {};
}

}  // namespace vornami::serve

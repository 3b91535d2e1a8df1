/*
 * Turns a relay task's Anthropic request into the input of the engine's orchestration, with one
 * shapingTask carrying the state from step to step. newShapingTask parses the body and builds the
 * optimization pipeline, and optimizePayload rewrites the body and may answer the request itself.
 * applyPlanning then adds guidance to the messages, configureSampling picks the sampling values
 * and context size, and runOrchestration hands everything to the engine. The order matters:
 * planning obeys a rescue flag set by optimizePayload, sizing uses the token estimate in its
 * trace, and orchestration passes on the spot result and guidance that planning stored.
 */
#include "serve/internal/shaping.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "engine/loop.h"
#include "engine/prepare.h"
#include "engine/subagent.h"
#include "logx/logx.h"
#include "mitigations/mitigations.h"
#include "optimize/prompt_curator.h"
#include "planning/planning.h"
#include "requesttool/failure.h"
#include "serve/internal/webtools.h"
#include "serve/task.h"
#include "serve/wsconn.h"

namespace vornami::serve {

namespace {

using std::chrono::steady_clock;

// Appended to the system prompt when a local decomposition runs, sub-agents are switched on and
// the client does not run its own.
constexpr std::string_view kDelegationSteering =
    "[SUB-AGENT DELEGATION — IMPORTANT]\n"
    "This task has multiple INDEPENDENT parts that can be investigated separately.\n"
    "Delegate each independent part to a sub-agent instead of investigating them all yourself. For each part, "
    "call:\n"
    "  Agent(subagent_type=\"Explore\", prompt=\"<the specific part to investigate>\")\n"
    "Dispatch one Agent call per independent part in a single turn. Then wait for the sub-agents to return their "
    "findings and synthesise them into your plan.";

// Written in the first person because it is injected as the model's own thinking, not as an
// instruction from the user.
constexpr std::string_view kSearchStrategy =
    "Before I search, I need to scope my searches to the most relevant directory (e.g. path=\"relay/\" or "
    "path=\"cli/\" or path=\"chat/\"). I should only search the full repo if a scoped search returns nothing. "
    "Unscoped searches flood my context with irrelevant matches from data/test/docs directories.";

// The plan follows directly after the blank line, so both read as one assistant message.
constexpr std::string_view kRescuePrefix =
    "I've been exploring for many turns without converging. Stepping back, here is my decomposition. I will now "
    "execute step 1 immediately with a concrete Edit/Write/Bash call rather than reading more files.\n\n";

// The content is an array holding one text block, not a bare JSON string.
translate::AnthropicMessage assistantText(std::string_view text) {
  json::Writer w;
  w.BeginArray();
  translate::AnthropicContentBlock{.type = "text", .text = std::string(text)}.ToJSON(w);
  w.EndArray();
  return {.role = "assistant", .content = w.TakeRaw()};
}

std::vector<std::string> toolNamesOf(const std::vector<translate::AnthropicTool>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t.name);
  return names;
}

// Whether the client runs its own sub-agents; by default when it offers an
// Agent tool.
bool clientOwnsSubAgents(const shapingTask& t) {
  // A missing name set counts as no Agent tool. When the task has its own rule, that rule receives
  // this answer and has the last word.
  const bool offered = t.validToolNames && t.validToolNames->contains("Agent");
  return t.clientOwnedSubAgents ? t.clientOwnedSubAgents(offered) : offered;
}

std::chrono::milliseconds planningTimeout(const optimize::ModelProfile& p) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(p.PlanningTimeout());
}

// Go prints a missing error as "<nil>".
std::string errText(const base::Result<std::string>& r) { return r ? "<nil>" : r.error().message(); }

}  // namespace

// Off unless the variable is exactly "1" or "true"; "TRUE" or "yes" leave it off. It is read again
// on each call.
bool subAgentDecompEnabled() {
  const char* v = std::getenv("VORNAMI_SUBAGENT_DECOMP");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "1" || s == "true";
}

// Rounds up to the smallest listed size that holds n: 9000 gives 16384, exactly 8192 stays 8192,
// and zero or less gives 4096. Above 262144 the result is smaller than n, so a caller cannot take
// it as proof that n fits. Fixed steps also keep small changes in prompt length from changing the
// context size.
int64_t numCtxBucket(int64_t n) {
  for (int64_t b : {4096, 8192, 16384, 32768, 65536, 131072, 262144}) {
    if (b >= n) return b;
  }
  return 262144;
}

// Fails only when the body does not parse as a request. The given model replaces the one named in
// the parsed request, while the stored body keeps the old name until optimizePayload writes the
// new one.
base::Result<shapingTask> newShapingTask(std::string body, const std::string& model,
                                         const optimize::OptimizeConfig* settings, int64_t max_ctx) {
  shapingTask t;
  auto req = translate::AnthropicRequest::FromJSON(body);
  if (!req) return base::WrapFail("parse anthropic payload", req.error());
  t.anthropicReq = std::move(*req);
  t.anthropicReq.model = model;
  // Moved after parsing, which still needs the text.
  t.body = std::move(body);
  // A list with an item that is no tool counts as none.
  if (auto items = json::ScanArray(t.anthropicReq.tools.empty() ? json::Raw::Trusted("[]") : t.anthropicReq.tools)) {
    for (const json::Raw& item : *items) {
      auto tool = json::FromRaw<translate::AnthropicTool>(item);
      if (!tool) {
        t.allTools.clear();
        break;
      }
      t.allTools.push_back(std::move(*tool));
    }
  }
  for (const auto& tool : t.allTools) t.validToolNames->Add(tool.name);
  // The client does not have to list these names for a call to them to count as valid.
  for (const char* meta : {"Request_Tool", "Request_Context", "Request_Instructions"}) t.validToolNames->Add(meta);
  t.model = model;
  t.profile = optimize::LookupProfile(model);
  auto built = optimize::BuildSessionPipeline(&t.profile, settings);
  optimize::OptimizeConfig& cfg = *built.config;
  // The node's window can only raise the profile's; a smaller max_ctx changes nothing here.
  if (max_ctx > 0 && cfg.ContextWindowTokens < max_ctx) {
    logx::Debugf("[optimize] node context window {} > profile default {} — scaling optimization budget", max_ctx,
                 cfg.ContextWindowTokens);
    const int64_t oldWindow = cfg.ContextWindowTokens;
    cfg.ContextWindowTokens = max_ctx;
    // Keeps the token budget at the same share of the window: going from 32768 to 65536 turns a
    // budget of 20000 into 40000. The check on the old window prevents a division by zero.
    if (oldWindow > 0 && cfg.ContextMaxTokens > 0) {
      const int64_t old = cfg.ContextMaxTokens;
      cfg.ContextMaxTokens = static_cast<int64_t>(static_cast<double>(old) * static_cast<double>(max_ctx) /
                                                  static_cast<double>(oldWindow));
      logx::Debugf("[optimize] scaled ContextMaxTokens {} → {} ({:.2f}x)", old, cfg.ContextMaxTokens,
                   static_cast<double>(cfg.ContextMaxTokens) / static_cast<double>(old));
    }
  }
  // Overrides whatever the settings asked for. This and the other config changes must come before
  // PreparePipeline, which is given the config.
  cfg.AggressiveMode = "never";
  // The variable can switch the metrics on but not off, so a value from the settings survives when
  // it is unset.
  if (const char* v = std::getenv("VORNAMI_BASELINE_METRICS"); v != nullptr) {
    const std::string_view s(v);
    if (s == "1" || s == "true") cfg.BaselineMetrics = true;
  }
  t.pipeline = std::shared_ptr<optimize::Pipeline>(std::move(built.pipeline));
  t.session = std::move(built.state);
  t.session->PreparePipeline(*t.pipeline, cfg);
  // The same store later goes to the interceptors and the engine, so all of them work on one set
  // of entries.
  t.shadowStore = t.session->Shadow;
  t.optCfg = std::move(built.config);
  return t;
}

// True means the synthetic response has been streamed and the request is finished, so the caller
// must not run inference. False means carry on, also when nothing could be optimized. An error
// comes only from a failed synthetic stream.
base::Result<bool> optimizePayload(const std::string& request_id, shapingTask& t,
                                   const SyntheticStreamFunc& stream_synthetic) {
  // A body that is no JSON object is not fatal: t.body and the parsed request stay as they were.
  auto parsed = json::ScanObject(t.body);
  if (!parsed) {
    logx::Debugf("[optimize] failed to parse payload for optimization: {} (proceeding unoptimized)",
                 parsed.error().message());
    return false;
  }
  json::RawObject& body = *parsed;
  {
    json::Writer m;
    m.String(t.model);
    body["model"] = m.TakeRaw();
  }
  if (t.pipeline) {
    // Edits the parsed object in place; t.body keeps the old text until the end, so the sizes can
    // be compared.
    t.trace = t.pipeline->Run(body);
    if (t.trace) {
      t.trace->Path = "node";
      if (t.trace->TotalBytesSaved > 0) logx::Printf("[optimize] {}", optimize::Summary(*t.trace));
    }
  }
  if (mitigations::Enabled()) {
    if (mitigations::ApplyMitigations(body)) logx::Printf("[node] mitigations applied for {}", request_id);
    // The mitigations signal through extra keys in the body. They are removed here so that they do
    // not reach the encoded request.
    if (auto it = body.find(mitigations::kLoopBreakerResponseKey); it != body.end()) {
      // Moved out first, because erasing the entry destroys its value.
      json::Raw value = std::move(it->second);
      body.erase(it);
      // A value that is not a string is dropped, and the request goes on as a normal one.
      if (auto text = json::DecodeString(value.text())) {
        logx::Printf("[node] loop breaker Phase 3 triggered for {} — sending synthetic response", request_id);
        if (auto st = stream_synthetic(*text); !st) return base::WrapFail("stream synthetic response", st.error());
        return true;
      }
    }
    if (auto it = body.find(mitigations::kPlannerRescueKey); it != body.end()) {
      // Decoded before the erase that would destroy the text. An unreadable reason still forces
      // the rescue and is merely logged as empty.
      auto reason = json::DecodeString(it->second.text());
      body.erase(it);
      t.forceRescuePlanning = true;
      logx::Printf("[node] planner rescue requested ({}) for {} — running forced decomposition",
                   reason ? *reason : "", request_id);
    }
  }
  json::Writer enc(t.body.size() + 256);
  enc.Object(body);
  std::string out = enc.Take();
  logx::Printf("[optimize] payload: {} → {} bytes", t.body.size(), out.size());
  if (auto req = translate::AnthropicRequest::FromJSON(out)) {
    t.anthropicReq = std::move(*req);
  } else {
    logx::Printf("[optimize] failed to re-parse optimized request: {} (using original)", req.error().message());
  }
  // Runs before out is moved away on the next line.
  if (t.trace && t.session) t.trace->PrefixPreservedPct = t.session->MeasurePrefixPreservation(out);
  t.body = std::move(out);
  return false;
}

// Needs t.spotResult, which applyPlanning fills before calling this. If the call fails or gives an
// empty plan, the request is left unchanged and the task continues without one. Unlike the other
// planning paths it does not set t.planGuidance.
void runRescueDecomposition(const base::Context& ctx, const std::string& request_id, const std::string& ollama_url,
                            shapingTask& t) {
  const auto start = steady_clock::now();
  auto plan = planning::RunDecompositionCall(
      ctx, ollama_url, t.model, planningTimeout(t.profile),
      {.UserText = t.spotResult.UserText, .ToolNames = toolNamesOf(t.allTools)});
  const int64_t ms = msSince(start);
  if (!plan || plan->empty()) {
    logx::Printf("[node] rescue decomposition produced nothing for {}: {} ({}ms)", request_id, errText(plan), ms);
    return;
  }
  const std::string text = std::string(kRescuePrefix) + *plan;
  // Placed ahead of the last user message, so the conversation still ends with the user's request
  // and not with the plan.
  t.anthropicReq.messages = requesttool::InsertBeforeLastUser(t.anthropicReq.messages, assistantText(text));
  logx::Printf("[node] rescue decomposition injected {} chars as assistant prefill for {} ({}ms)", text.size(),
               request_id, ms);
  if (t.trace) {
    t.trace->PlanningFired = true;
    t.trace->PlanningGuidanceMs = ms;
    // Counts the fixed prefix as well as the plan.
    t.trace->PlanningGuidanceLen = static_cast<int64_t>(text.size());
  }
}

// Tries the sources of a plan in a fixed order: a forced rescue, guidance sent by the relay, a
// remote planner, then the local model. The first that applies is used, and a failure leaves the
// request without a plan instead of failing the task.
void applyPlanning(const base::Context& ctx, const std::string& request_id, const std::string& ollama_url,
                   shapingTask& t) {
  translate::AnthropicRequest& req = t.anthropicReq;
  // Stored even when no planning follows, because the rescue and runOrchestration read it too.
  t.spotResult = optimize::SpotPlanning(req.messages, t.allTools.size());
  const optimize::SpotResult& spot = t.spotResult;
  if (t.trace) {
    t.trace->PlanningScore = spot.Score;
    t.trace->PlanningSignals = spot.Signals;
  }
  const bool clientOwned = clientOwnsSubAgents(t);
  // Returns at once, so a rescue ignores the planning switch and relay guidance and adds no search
  // strategy.
  if (t.forceRescuePlanning) return runRescueDecomposition(ctx, request_id, ollama_url, t);

  // Uses the same score of 5 that selects decomposition below, so steering accompanies a plan
  // split into parts.
  const bool steerDelegation = subAgentDecompEnabled() && spot.Score >= 5 && !clientOwned;
  const bool enabled = planning::Enabled(t.optCfg.get());
  // Relay guidance is used whatever the local switch and ShouldPlan say, since the planning work
  // is already done.
  if (t.envelopeHints && !t.envelopeHints->planning_guidance.empty()) {
    const protocol::Hints& h = *t.envelopeHints;
    logx::Printf("[node] planning: relay-provided off-machine from {} ({} chars) for {}", h.planning_model,
                 h.planning_guidance.size(), request_id);
    req.messages = requesttool::InsertBeforeLastUser(req.messages, assistantText(h.planning_guidance));
    t.planGuidance = h.planning_guidance;
    if (t.trace) {
      t.trace->PlanningFired = true;
      t.trace->PlanningModel = h.planning_model;
      t.trace->PlanningGuidance = h.planning_guidance;
      t.trace->PlanningGuidanceLen = static_cast<int64_t>(h.planning_guidance.size());
    }
  } else if (enabled && spot.ShouldPlan && !planning::SkipLocalSelfPlanning(req.messages)) {
    const std::vector<std::string> tools = toolNamesOf(t.allTools);
    const auto timeout = planningTimeout(t.profile);
    planning::RemotePlanRequest remote{.SessionID = t.sessionID,
                                       .Mode = "decomposition",
                                       .Context = {.UserText = spot.UserText, .ToolNames = tools},
                                       .TimeoutMS = timeout.count()};
    // No guidance falls through to the local model. Guidance that arrives but is rejected does
    // not: the task then runs without a plan.
    if (auto guidance = planning::TryRemotePlan(ctx, spot.Score, remote)) {
      logx::Printf("[node] planning: remote planner guidance ({} chars) for {}", guidance->size(), request_id);
      auto [ok, reason] = engine::InjectPlanningGuidance(req, *guidance, spot.Signals, spot.UserText,
                                                         "decomposition", "remote-planner", 0, t.trace.get());
      if (ok) {
        t.planGuidance = *guidance;
        logx::Printf("[node] planning injected {} chars (remote) as assistant prefill for {}", guidance->size(),
                     request_id);
      } else {
        logx::Printf("[node] remote planning guidance discarded ({}) for {}", reason, request_id);
      }
    } else {
      logx::Printf("[node] planning: local self-planning with {} for {}", t.model, request_id);
      const auto start = steady_clock::now();
      base::Result<std::string> text;
      // Decomposition is for scores of 5 and up: a score of 4 gets the lighter guidance call, 5
      // gets a plan in parts.
      const bool decompose = spot.Score >= 5;
      if (decompose) {
        logx::Printf("[node] planning high complexity (score={}) → decomposition for {}", spot.Score, request_id);
        if (steerDelegation) {
          // Added before the planning call and not taken back, so the steering stays even if that
          // call fails.
          req.system = optimize::AppendSystemText(req.system, kDelegationSteering);
          logx::Printf("[node] injected sub-agent delegation steering for {}", request_id);
        } else if (subAgentDecompEnabled()) {
          logx::Printf("[node] skipping sub-agent delegation steering for {} — client owns sub-agents", request_id);
        }
        text = planning::RunDecompositionCall(ctx, ollama_url, t.model, timeout,
                                              {.UserText = spot.UserText, .ToolNames = tools});
      } else {
        text = planning::RunGuidanceCall(ctx, ollama_url, t.model, spot.UserText, tools, timeout);
      }
      const int64_t ms = msSince(start);
      // An error is logged, while an empty answer is passed over silently; neither changes the
      // messages.
      if (!text) {
        logx::Printf("[node] planning guidance failed for {}: {} ({}ms)", request_id, text.error().message(), ms);
      } else if (!text->empty()) {
        auto [ok, reason] = engine::InjectPlanningGuidance(req, *text, spot.Signals, spot.UserText,
                                                           decompose ? "decomposition" : "guidance", t.model, ms,
                                                           t.trace.get());
        if (ok) {
          t.planGuidance = *text;
          logx::Printf("[node] planning injected {} chars as assistant prefill for {} ({}ms)", text->size(),
                       request_id, ms);
        } else {
          logx::Printf("[node] planning guidance discarded ({}) for {}", reason, request_id);
        }
      }
    }
  } else if (enabled && spot.ShouldPlan) {
    // Reached when planning was wanted but SkipLocalSelfPlanning said no. The remote planner is
    // not asked either, as it sits inside the branch that was skipped.
    if (t.trace) t.trace->PlanningError = "skipped_warm_reactive";
    logx::Printf("[node] planning: local self-planning skipped (warm reactive continuation) for {}", request_id);
  }

  // The strategy text is about directories of a repository, which does not suit a request for a
  // web tool.
  const bool webAsked = std::ranges::find(spot.Signals, "web_tool_requested") != spot.Signals.end();
  if (spot.ShouldPlan && !steerDelegation && !webAsked) {
    // Added whether or not a plan was injected, and at the very end of the messages, whereas relay
    // and rescue plans go before the last user message.
    req.messages.push_back(requesttool::BuildThinkingMessage(kSearchStrategy));
    logx::Printf("[node] injected search strategy thinking block for {} (score={})", request_id, spot.Score);
  }
}

// Fills in what the request left open, then picks num_ctx. Run it after optimizePayload: without a
// trace the estimate is 0, and neither the growth nor the floor below applies.
samplingChoice configureSampling(WSConn& conn, const std::string& request_id, shapingTask& t) {
  const optimize::ModelProfile& p = t.profile;
  translate::AnthropicRequest& req = t.anthropicReq;
  samplingChoice out;
  int64_t size = p.OllamaContextWindow < 1 ? p.MaxContextTokens : p.OllamaContextWindow;
  out.allowThinkingWithTools = p.AllowThinkingWithTools || (p.SupportsThinking && engine::IsPlanMode(req));
  // The request's own values win over the profile's. This default must be set before sizing, which
  // reads max_tokens to reserve room for the answer.
  if (p.NumPredict > 0 && !req.max_tokens) req.max_tokens = p.NumPredict;
  if (!req.temperature && p.Temperature) req.temperature = p.Temperature;
  if (!req.top_p && p.TopP) req.top_p = p.TopP;
  if (!req.top_k && p.TopK) req.top_k = p.TopK;
  if (!req.repetition_penalty && p.RepeatPenalty) req.repetition_penalty = p.RepeatPenalty;
  if (!req.presence_penalty && p.PresencePenalty) req.presence_penalty = p.PresencePenalty;

  const int64_t benchMax = t.benchMaxCtx;
  const int64_t inflection = t.benchInflectionCtx;
  const int64_t estimate = t.trace ? t.trace->EstimatedTokensAfter : 0;
  // A configured size replaces the estimate entirely; just the benchmarked maximum can lower it,
  // and the inflection point is ignored.
  if (conn.ServeNumCtx > 0) {
    size = benchMax > 0 && benchMax < conn.ServeNumCtx ? benchMax : conn.ServeNumCtx;
  } else {
    if (estimate > 0) {
      // Reserves at least 4096 tokens for the answer and adds 15% to the prompt estimate. With
      // 10000 estimated and no max_tokens, 4096 + 11500 = 15596 gives the 16384 bucket, which is
      // used if the profile's size is smaller.
      const int64_t answer = std::max<int64_t>(req.max_tokens.value_or(4096), 4096);
      size = std::max(size, numCtxBucket(answer + estimate * 115 / 100));
    }
    int64_t cap = 0;
    // With both limits known the lower one caps the size. With one missing, max picks the other,
    // and with neither the cap stays 0 and is not applied.
    if (benchMax > 0 && inflection > 0) {
      cap = std::min(benchMax, inflection);
    } else {
      cap = std::max(benchMax, inflection);
    }
    if (cap > 0 && cap < size) size = cap;
    if (estimate > 0) {
      // Keeps the cap from cutting into the prompt. For an estimate of 10000 the floor is the
      // bucket for 12524, 16384, so an inflection point of 8192 is overruled. A benchmarked
      // maximum below the floor still wins.
      const int64_t floor = numCtxBucket(estimate * 115 / 100 + 1024);
      if (size < floor) size = benchMax > 0 && benchMax < floor ? benchMax : floor;
    }
  }
  // Comes last, so the session's size takes precedence over all the limits above. Ollama reloads a
  // model when num_ctx changes, which would lose the cached prompt prefix between turns.
  if (const int64_t frozen = conn.stickyNumCtx(t.sessionID, size); frozen != size) {
    logx::Printf("[node] num_ctx frozen {}→{} for session {} (KV-prefix warmth)", size, frozen, t.sessionID);
    size = frozen;
  }
  logx::Printf("[node] num_ctx={} for {} (prompt≈{} tok, inflection={}, max={})", size, request_id, estimate,
               inflection, benchMax);
  out.numCtx = size;
  if (t.trace && t.trace->SystemBytesFinal > 0 && size > 0) {
    // Estimates the system prompt at four bytes per token plus 10%, but keeps at most a quarter of
    // the window. 8000 bytes give 2200 tokens, which a window of 8192 limits to 2048.
    out.numKeep = std::min((t.trace->SystemBytesFinal / 4) * 11 / 10, size / 4);
  }
  return out;
}

// Call it after optimizePayload, since the web tool interceptor is given t.trace as it stands at
// that moment.
engine::ToolInterceptor nodeInterceptors(WSConn& conn, const std::string& request_id,
                                         const WSInboundMsg& task, shapingTask& t) {
  std::vector<engine::ToolInterceptor> chain;
  if (clientOwnsSubAgents(t)) {
    logx::Printf(
        "[subagent] client-owned mode: not intercepting Agent calls for {} (client_has_agent_tool={}) — streaming "
        "to client",
        request_id, t.validToolNames && t.validToolNames->contains("Agent"));
  } else {
    // The dispatcher is tied to the request id; runOrchestration removes it under the same id when
    // it ends.
    chain.push_back(engine::SubAgentInterceptor(conn.subAgentDispatcher(request_id, t.model), t.shadowStore));
  }
  chain.push_back(nodeWebToolInterceptor({.settings = conn.WebSearch,
                                          .ownsRequest = task.owns_request,
                                          .requestID = request_id,
                                          .shadow = t.shadowStore,
                                          .trace = t.trace,
                                          .session = t.session}));
  return engine::ChainInterceptors(std::move(chain));
}

base::Result<engine::OrchestrationOutcome> runOrchestration(const base::Context& ctx, WSConn& conn,
                                                            const std::string& request_id, shapingTask& t,
                                                            const samplingChoice& sampling, const WSInboundMsg& task,
                                                            const orchestrationParts& parts) {
  // Removes the dispatcher on each way out of this function, an exception included, so finished
  // requests leave none behind. It holds references, which is sound because conn and request_id
  // outlive the call.
  struct unregister {
    WSConn& conn;
    const std::string& id;
    ~unregister() { conn.unregisterSubAgentDispatcher(id); }
  } done{conn, request_id};

  std::shared_ptr<engine::OrchestrationHints> hints;
  if (t.envelopeHints) hints = engine::HintsFromProtocol(&*t.envelopeHints);
  // Plan mode needs a hints object even when the relay sent none; an empty one stands in for it.
  if (!hints && engine::IsPlanMode(t.anthropicReq)) hints = std::make_shared<engine::OrchestrationHints>();

  engine::OrchestrationInput in;
  in.Hints = hints;
  in.ReorientRunner = parts.reorient;
  in.Interceptor = parts.interceptor;
  in.SpotResult = t.spotResult;
  in.PlanGuidance = t.planGuidance;
  in.MaxRetries = 5;
  in.MaxInferenceRetries = 3;
  in.Model = task.model;
  in.Profile = t.profile;
  in.NumCtx = sampling.numCtx;
  in.NumGPU = parts.numGPU;
  in.NumKeep = sampling.numKeep;
  // Keeps the model loaded for 30 minutes when the node has no setting of its own, so that a
  // following turn need not load it again.
  in.KeepAlive = conn.ServeKeepAlive.empty() ? "30m" : conn.ServeKeepAlive;
  in.AllowThinkingWithTools = sampling.allowThinkingWithTools;
  in.OmitToolsField = t.profile.OmitToolsField;
  in.AllTools = t.allTools;
  in.ValidToolNames = t.validToolNames;
  // A plain pointer: t keeps ownership and must stay alive until the run is over.
  in.Pipeline = t.pipeline.get();
  in.ShadowStore = t.shadowStore;
  in.Trace = t.trace;
  in.RequestID = request_id;
  auto prepared = engine::PrepareOrchestration(ctx, t.anthropicReq, in);
  // Kept on the task, so the hints with their plan remain available after this function returns.
  t.orchHints = engine::CarryDecompositionPlan(prepared.Hints, prepared.Plan);
  if (prepared.Hints) {
    // The has_plan field reads t.orchHints, so this relies on CarryDecompositionPlan returning
    // hints whenever it was given some.
    const auto& h = *prepared.Hints;
    logx::Printf("[node] orchestration hints for {}: spot={} turns={} explore={} has_plan={} plan_mode={}",
                 request_id, h.SpotScore, h.TurnCount, h.ConsecutiveExploreOnly, t.orchHints->Plan != nullptr,
                 engine::IsPlanMode(t.anthropicReq));
  }
  // The runner and the sink are dereferenced unchecked, so the caller must have set both in parts.
  return engine::RunOrchestration(ctx, t.anthropicReq, *parts.runner, *parts.sink, prepared.Config);
}

}  // namespace vornami::serve

// The local road: one agent request answered by the local Ollama server
// through the optimizer and the orchestration loop, then completed with notes
// for the user, the held-back final events, hints for the next turn, the
// turn line and the statistics for the owner.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "base/carried.h"
#include "base/json_record.h"
#include "base/last_result.h"
#include "base/text.h"
#include "connect/internal/control.h"
#include "connect/internal/local.h"
#include "connect/internal/local_planning.h"
#include "connect/internal/notes.h"
#include "connect/internal/preflight.h"
#include "connect/internal/sse.h"
#include "connect/internal/toolargs.h"
#include "connect/internal/toolpaths.h"
#include "connect/internal/turnlog.h"
#include "connect/internal/webtools.h"
#include "connect/proxy.h"
#include "connect/subagent_local.h"
#include "engine/loop.h"
#include "engine/prepare.h"
#include "engine/subagent.h"
#include "httpserve/local_only.h"
#include "localagent/localagent.h"
#include "localagent/projectfs.h"
#include "logx/logx.h"
#include "optimize/profiles.h"
#include "optimize/spotter.h"
#include "requesttool/requesttool.h"
#include "timingprofile/timingprofile.h"
#include "translate/content_memo.h"
#include "translate/request.h"

namespace vornami::connect {
namespace json = base::json;
using std::chrono::steady_clock;

namespace {

bool EnvTrue(std::string_view v) { return v == "1" || v == "true"; }
bool EnvFalse(std::string_view v) { return v == "0" || v == "false"; }

// Everything one local request carries from the loop into its completion.
struct localTurn {
  std::shared_ptr<sseWriter> sse;
  std::shared_ptr<optimize::RequestTrace> trace;
  std::shared_ptr<optimize::ShadowStore> shadow;
  const translate::AnthropicRequest* request = nullptr;  // the parsed request
  std::shared_ptr<engine::DecompositionPlan> plan;
  std::shared_ptr<engine::OrchestrationHints> hints;  // this request's own copy
  int64_t spotScore = 0;
  int64_t numCtx = 0;
  steady_clock::time_point start;
  int64_t loopMs = 0;
  int64_t preprocessMs = 0;
  int64_t pipelineMs = 0;
  size_t unoptimizedBytes = 0;
  std::string messageID;
  int64_t turn = 0;
  std::string loopSignal;
  std::string model;
  std::filesystem::path workDir;  // the project folder, read once per request
};

// Largest "index" among the held-back events' data (0 when none has one).
int64_t HighestIndex(const std::vector<translate::SSEEvent>& events) {
  int64_t highest = 0;
  for (const auto& ev : events) {
    auto obj = json::ScanObject(ev.data);
    if (!obj) continue;
    auto it = obj->find("index");
    if (it == obj->end()) continue;
    if (auto n = json::DecodeInt(it->second.text())) highest = std::max(highest, *n);
  }
  return highest;
}

// The optimizer writes the tools and the system prompt anew for every
// request, mostly the same texts: each is checked once and then known, not
// checked again on every read.
json::Raw checkedOnce(const json::Raw& value, base::LastResult<json::Raw>& last) {
  if (value.checked() || value.empty()) return value;
  return last.Get(value.text(), [&] {
    auto parsed = json::Raw::Parse(value.text());
    return parsed && parsed->text() == value.text() ? std::move(*parsed) : value;
  });
}

// The request record of the optimized body, as AnthropicRequest::FromJSON
// reads the body encoded. `messages`, when present, are the records the
// optimizer wrote "messages" from: reading that list back gives the same
// records, and it is most of the request, so only the other members are
// read. Without them, or when the rest fails (for the failure's own words),
// the whole body is.
base::Result<translate::AnthropicRequest> decodeOptimized(
    const json::RawObject& body, std::optional<std::vector<translate::AnthropicMessage>>& messages) {
  if (!messages) return translate::AnthropicRequest::FromMembers(body);
  json::RawObject members = body;
  static base::LastResult<json::Raw> lastTools, lastSystem;
  if (auto it = members.find("tools"); it != members.end()) it->second = checkedOnce(it->second, lastTools);
  if (auto it = members.find("system"); it != members.end()) it->second = checkedOnce(it->second, lastSystem);
  auto request = translate::AnthropicRequest::FromMembers(members, "messages");
  if (!request) return translate::AnthropicRequest::FromMembers(body);
  request->messages = std::move(*messages);
  return request;
}

// A message of an earlier body: its text and the record it reads as.
struct DecodedMessage {
  std::string text;
  translate::AnthropicMessage message;
};
using DecodedMessages = std::vector<std::shared_ptr<const DecodedMessage>>;

base::Carried<std::shared_ptr<const DecodedMessage>>& carriedMessages() {
  static base::Carried<std::shared_ptr<const DecodedMessage>> carried;
  return carried;
}

// The messages of a checked compact list, each as FromMembers reads it,
// those of `prior` at their places taken as they were. False when the list
// reads otherwise or a message fails: the caller reads the body as before.
bool DecodeMessages(const json::Raw& list, const DecodedMessages& prior, DecodedMessages& out) {
  bool taken = false;  // the item handed out next is a message of `prior`
  bool read = true;
  const bool walked = json::VisitCompactObjects(
      list, [](std::string_view, std::string_view) {},
      [&](const json::ListItem& item) {
        if (taken) {
          taken = false;
          return;
        }
        if (!read) return;
        // Only what the body's reader vouched for is read without checking.
        if (!item.checked()) {
          read = false;
          return;
        }
        auto message = json::FromChecked<translate::AnthropicMessage>(item.text());
        if (!message) {
          read = false;
          return;
        }
        out.push_back(std::make_shared<const DecodedMessage>(
            DecodedMessage{.text = std::string(item.text()), .message = std::move(*message)}));
      },
      [&](std::string_view rest) -> size_t {
        if (!read || out.size() >= prior.size()) return 0;
        const size_t known = base::KnownObjectAt(rest, prior[out.size()]->text);
        if (known > 0) {
          out.push_back(prior[out.size()]);
          taken = true;
        }
        return known;
      });
  return walked && read;
}

}  // namespace

base::Result<translate::AnthropicRequest> decodeAgentRequest(const json::RawObject& body) {
  auto it = body.find("messages");
  if (it == body.end() || !it->second.IsArray()) return translate::AnthropicRequest::FromMembers(body);
  DecodedMessages prior = carriedMessages().Take();
  DecodedMessages messages;
  if (!DecodeMessages(it->second, prior, messages)) return translate::AnthropicRequest::FromMembers(body);
  prior.clear();
  auto request = translate::AnthropicRequest::FromMembers(body, "messages");
  if (!request) return translate::AnthropicRequest::FromMembers(body);
  request->messages.reserve(messages.size());
  for (const auto& m : messages) request->messages.push_back(m->message);
  if (it->second.text().size() <= base::kMaxCarriedBytes) carriedMessages().Keep(std::move(messages));
  return request;
}

size_t encodedSize(const json::RawObject& body) {
  size_t size = 2 + (body.empty() ? 0 : body.size() - 1);
  for (const auto& [key, value] : body) {
    size += json::Quote(key).size() + 1 + (value.empty() ? 4 : value.text().size());
  }
  return size;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string(v);
}

// The completion of a local turn.
static void completeLocalTurn(Proxy& p, localTurn& t,
                              const base::Result<engine::OrchestrationOutcome>& outcome) {
  // Everything up to the message's end is made here without waiting for the
  // model: it leaves in one send.
  std::optional<sseWriter::Batch> batch(std::in_place, *t.sse);
  optimize::RequestTrace* trace = t.trace.get();
  if (trace != nullptr) {
    trace->InferenceMs = t.loopMs;
    if (outcome && outcome->InferenceRetries > 0) {
      trace->RetryCount = outcome->InferenceRetries;
      trace->RetryTotalMs = t.loopMs;
      if (!trace->RetryEvents.empty()) trace->RetryClasses.push_back("uncertain");
    }
    trace->RetryAttempts = static_cast<int64_t>(trace->RetryEvents.size());
    trace->RetryTokensConsumed = optimize::SumRetryTokens(*trace);
    if (trace->RetryTokensConsumed > 0) {
      logx::Printf("[local] retry cost: {} attempt(s), {} extra tokens consumed",
                   trace->RetryAttempts, trace->RetryTokensConsumed);
    }
  }
  if (!outcome) {
    logx::Printf("[local] orchestration error: {}", outcome.error().message());
    auto [type, message] = classifyError(&outcome.error());
    t.sse->WriteError(type, message);
    t.sse->End();
    return;
  }
  static const engine::InferenceResult kNone{};
  // File tool calls are checked against the disk before their events go out.
  std::optional<engine::InferenceResult> checked;
  std::vector<pathCheckResult> pathFindings;
  if (outcome->Result && !outcome->Result->ToolCalls.empty()) {
    if (auto view = resolvePathCheckView(p)) {
      checked = *outcome->Result;
      pathFindings = checkAndRewriteToolPaths(*checked, *view);
    }
  }
  const engine::InferenceResult& result = checked ? *checked : outcome->Result ? *outcome->Result : kNone;

  // The held-back events end the answer's blocks and then the message. The
  // notes are blocks of their own with higher indices, so they go between
  // the two: after the last block, before message_delta and message_stop
  // (written before the held-back blocks they would break the index order
  // the agent's parser checks).
  int64_t held = HighestIndex(result.Events);
  int64_t next = held + 1;
  size_t closing = result.Events.size();
  for (size_t i = 0; i < result.Events.size(); ++i) {
    if (result.Events[i].event == "message_delta" || result.Events[i].event == "message_stop") {
      closing = i;
      break;
    }
  }
  {
    std::string blocks;
    for (size_t i = 0; i < closing; ++i) blocks += result.Events[i].Format();
    if (!blocks.empty()) t.sse->WriteRaw(blocks);
  }
  // An answer whose last chunk opened no block still numbers its notes after
  // the blocks earlier attempts left on the wire.
  next = std::max(next, t.sse->nextBlockIndex());
  auto note = [&](std::string_view text) { t.sse->WriteVornamiMessage(next++, text); };

  if (!outcome->AccumulatedThinking.empty() && result.OutputStats.text_tokens == 0 &&
      result.ToolCalls.empty()) {
    logx::Printf(
        "[local] all retries exhausted with no text output — surfacing {} chars of thinking as "
        "text",
        outcome->AccumulatedThinking.size());
    t.sse->WriteVornamiMessage(
        result.LastBlockIndex,
        "*The model produced thinking but no response. Here's what it was thinking:*\n\n" +
            outcome->AccumulatedThinking);
    next = std::max(result.LastBlockIndex, held) + 1;
  }
  if (!result.ToolCalls.empty()) {
    auto hints = t.hints ? t.hints : std::make_shared<engine::OrchestrationHints>();
    if (t.plan) hints = engine::CarryDecompositionPlan(hints, t.plan);
    t.hints = engine::PostInferenceHintUpdate(result, hints);
  }
  if (!result.ToolCalls.empty() && result.ResponseText.empty() &&
      result.OutputStats.text_tokens == 0) {
    note(fmt::format(
        "Model stopped without explanation (stop_reason: {}, {} tool calls, {} tokens). The model "
        "may have stopped prematurely — try saying \"continue\".",
        result.DoneReason, result.ToolCalls.size(), result.CompletionTokens));
  }
  // The Edit pre-flight sees the paths the checks above corrected.
  for (const pathCheckResult& f : pathFindings) {
    note(f.NewPath.empty() ? f.Hint : fmt::format("[path corrected] {}: {} → {}", f.ToolName, f.OldPath, f.NewPath));
  }
  for (const auto& f : checkEditCalls(result.ToolCalls, t.shadow.get(), t.request, t.workDir)) {
    note(f.Guidance);
  }
  auto findings = validateToolArgs(result.ToolCalls);
  if (logToolValidations(findings)) {
    for (const auto& f : findings) note(fmt::format("[{} validation] {}", f.ToolName, f.Issue));
  }
  emitOptimizationWarnings(*t.sse, next, trace, &result, outcome->InferenceRetries, t.numCtx,
                           p.Quiet);
  if (trace != nullptr) {
    std::vector<std::string> recovered;
    for (const auto& ev : trace->RetryEvents) {
      if (ev.Success) recovered.push_back(ev.Type + ":" + ev.Key);
    }
    if (!recovered.empty()) {
      std::string line = formatRecoveries(recovered);
      note("Recovered: " + line);
      logx::Printf("[vornami] Recovered: {}", line);
    }
    if (!p.Quiet) {
      optimize::PlanningRecord rec = optimize::PlanningRecordOf(*trace);
      if (rec.Occurred) {
        std::string text = formatPlanning(
            metaPlanning{rec.Mode, rec.Model, rec.ElapsedMs, rec.DecompositionText});
        if (!text.empty()) {
          note(text);
          logx::Printf("[vornami] planned ({}, {}, {}ms)", rec.Mode, rec.Model, rec.ElapsedMs);
        }
      }
    }
  }
  if (timingprofile::Enabled()) {
    auto profile = timingprofile::BuildLocalProfile(
        "local", t.model, t.preprocessMs, t.pipelineMs, t.loopMs, msSince(t.start),
        outcome->OllamaAccum, &result, trace, outcome->Stats.get(), outcome->InferenceRetries);
    timingprofile::LogLocalProfile(&profile);
  }
  if (trace != nullptr) trace->TotalRequestMs = msSince(t.start);

  std::string held_back;
  for (size_t i = closing; i < result.Events.size(); ++i) held_back += result.Events[i].Format();
  if (!held_back.empty()) t.sse->WriteRaw(held_back);
  t.sse->EnsureComplete();
  // What the next request and the owner read is in place before the agent
  // has the answer.
  if (!t.hints) t.hints = std::make_shared<engine::OrchestrationHints>();
  t.hints->SpotScore = t.spotScore;
  p.SetOrchHints(t.hints);
  const int64_t totalMs = msSince(t.start);
  if (p.OnRequestComplete) {
    p.OnRequestComplete(t.messageID, buildRequestStats(trace, &result, totalMs), trace);
  }
  // The answer is whole: it ends with this send, before the logs.
  t.sse->End();
  batch.reset();

  if (t.numCtx > 0) {
    logx::Printf("[local] context: {}/{} tokens ({:.0f}%) | compressed from ~{}",
                 result.PromptTokens, t.numCtx,
                 static_cast<double>(result.PromptTokens) * 100.0 / static_cast<double>(t.numCtx),
                 t.unoptimizedBytes / 4);
  }
  logx::Printf(
      "[local] ← stream complete (model={}, response: {} tokens (thinking: {}, text: {}, tools: "
      "{}), {}ms)",
      t.model, result.CompletionTokens, result.OutputStats.thinking_tokens,
      result.OutputStats.text_tokens, result.OutputStats.tool_call_tokens, totalMs);

  turnLine line;
  line.turn = t.turn;
  line.requestID = t.messageID;
  line.sessionID = "local";
  line.outcome = "DONE";
  line.total = std::chrono::milliseconds(totalMs);
  line.ttft = "—";
  line.plan = trace != nullptr ? fmtDur(std::chrono::milliseconds(trace->PlanningMs)) : "—";
  line.retries = trace != nullptr ? std::to_string(trace->RetryCount) : "—";
  line.tokens = result.CompletionTokens;
  line.chars = static_cast<int64_t>(result.ResponseText.size());
  line.ctx = t.numCtx > 0 ? fmt::format("{}%", result.PromptTokens * 100 / t.numCtx) : "—";
  line.served = "LOCALLY";
  line.exploreStreak = t.hints->ConsecutiveExploreOnly;
  line.loop = !t.loopSignal.empty();
  logx::Print(formatTurnLine(line));
  p.sessionAgg().recordTurn(std::chrono::nanoseconds(0), false, false, result.CompletionTokens);
}

std::shared_ptr<translate::ContentMemo> Proxy::takeContentMemo() {
  if (reuseDecodedMessages_) {
    std::lock_guard lock(memoMu_);
    if (keptMemo_) return std::move(keptMemo_);
  }
  return std::make_shared<translate::ContentMemo>();
}

void Proxy::keepContentMemo(std::shared_ptr<translate::ContentMemo> memo) {
  // A memo something else still holds (a loop that outlived the request)
  // is not handed on.
  if (!reuseDecodedMessages_ || !memo || memo.use_count() != 1) return;
  // What this request did not look up is history the agent no longer sends.
  constexpr size_t kMaxKeptBytes = 8 << 20;
  memo->Sweep(kMaxKeptBytes);
  std::lock_guard lock(memoMu_);
  keptMemo_ = std::move(memo);
}

void Proxy::handleLocalPassthrough(const base::Context& ctx, const httplib::Request& /*req*/,
                                   httpserve::ResponseWriter& w, json::RawObject body,
                                   const std::string& model, const std::string& reportModel) {
  localTurn t;
  t.start = steady_clock::now();
  t.model = model;
  t.workDir = localagent::projectRoot();
  {
    json::Writer m;
    m.String(model);
    body["model"] = m.TakeRaw();
  }
  defaultMaxTokens(body);

  auto [breaker, loopSignal] = preprocessRequest(body, true);
  t.preprocessMs = msSince(t.start);
  t.loopSignal = std::move(loopSignal);
  if (!breaker.empty()) {
    sessionAgg().recordLoopBreaker();
    w.SetHeader("Content-Type", "text/event-stream");
    w.SetHeader("Cache-Control", "no-cache");
    w.SetHeader("Connection", "keep-alive");
    w.WriteHeader(200);
    w.Write(breaker);
    w.Flush();
    return;
  }

  t.unoptimizedBytes = encodedSize(body);
  // The door's checked members are read as they are, not written and split again.
  base::Result<translate::AnthropicRequest> parsed = decodeAgentRequest(body);
  if (!parsed) {
    logx::Printf("[local] parse error: {}", parsed.error().message());
    httpserve::PlainError(w, "Failed to parse request", 400);
    return;
  }
  translate::AnthropicRequest request = std::move(*parsed);
  request.model = model;
  std::optional<std::vector<translate::AnthropicTool>> toolList = parseToolList(request.tools);
  const bool toolsRead = toolList.has_value();
  std::vector<translate::AnthropicTool> savedTools =
      std::move(toolList).value_or(std::vector<translate::AnthropicTool>{});
  json::Raw savedToolsText;  // the list savedTools was read from, once the request is decoded again
  if (!savedTools.empty()) {
    logx::Printf("[local] saved {} pre-optimization tools for Request_Tool fallback", savedTools.size());
  }
  auto validNames = std::make_shared<requesttool::ToolNames>();
  for (const auto& tool : savedTools) validNames->Add(tool.name);
  for (const char* meta : {"Request_Tool", "Request_Context", "Request_Instructions"}) {
    validNames->Add(meta);
  }

  // The optimizer for this model.
  optimize::ModelProfile profile = optimize::LookupProfile(model);
  std::shared_ptr<optimize::Pipeline> pipeline;
  std::shared_ptr<const optimize::OptimizeConfig> settingsUsed;  // this request's copy
  const bool baseline = EnvTrue(envValue("VORNAMI_BASELINE_METRICS"));
  if (Session) {
    // The aggressive stage stays out: it is chosen when the pipeline is built,
    // so the switch goes into the settings before that.
    optimize::OptimizeConfig settings =
        OptimizeConfig ? *OptimizeConfig : optimize::DefaultOptimizeConfig();
    settings.AggressiveMode = "never";
    settings.BaselineMetrics = settings.BaselineMetrics || baseline;
    auto built = optimize::BuildSessionPipeline(&profile, &settings);
    pipeline = std::move(built.pipeline);
    Session->PreparePipeline(*pipeline, *built.config);
    settingsUsed = built.config;
    t.shadow = Session->Shadow;
  } else {
    auto cfg = std::make_shared<optimize::OptimizeConfig>(
        OptimizeConfig ? *OptimizeConfig : optimize::DefaultOptimizeConfig());
    optimize::ApplyProfile(*cfg, profile);
    cfg->AggressiveMode = "never";
    if (baseline) cfg->BaselineMetrics = true;
    pipeline = optimize::NewPipeline(cfg);
    settingsUsed = cfg;
    t.shadow = optimize::NewShadowStore(10);
    pipeline->Shadow = t.shadow;
  }

  // The messages just decoded go to the optimizer, which hands back those it
  // wrote the body's list from: the large list is decoded once.
  // The list's text it replaced comes back for the request to fall back on.
  std::optional<std::vector<translate::AnthropicMessage>> messages;
  json::Raw originalMessages;
  if (auto it = body.find("messages");
      reuseDecodedMessages_ && it != body.end() && it->second.IsArray()) {
    messages = std::move(request.messages);
  }
  auto pipelineStart = steady_clock::now();
  // The optimizer's decoded contents serve the preparation of the loop too,
  // and go back to the proxy for the next request once nothing else holds
  // them (declared before every holder, so it is the last to let go).
  auto contents = takeContentMemo();
  struct memoReturn {
    Proxy& proxy;
    std::shared_ptr<translate::ContentMemo> memo;
    ~memoReturn() { proxy.keepContentMemo(std::move(memo)); }
  } giveBack{*this, contents};
  t.trace = pipeline->Run(body, contents, reuseDecodedMessages_ ? &messages : nullptr,
                          reuseDecodedMessages_ ? &originalMessages : nullptr);
  t.pipelineMs = msSince(pipelineStart);
  if (std::string dir = envValue("VORNAMI_DUMP_PROMPTS"); !dir.empty()) {
    dumpFinalPrompt(dir, body, t.trace.get());
  }
  if (t.trace) {
    t.trace->Path = "local";
    t.trace->PipelineMs = t.pipelineMs;
    t.trace->PlanningMs = t.preprocessMs;
    if (t.trace->TotalBytesSaved > 0) logx::Printf("[optimize] {}", optimize::Summary(*t.trace));
  }
  SetLastTrace(t.trace);

  {
    logx::Printf("[optimize] payload: {} → {} bytes", t.unoptimizedBytes, encodedSize(body));
    auto reparsed = decodeOptimized(body, messages);
    if (reparsed) {
      savedToolsText = std::move(request.tools);
      request = std::move(*reparsed);
    } else {
      logx::Printf("[local] failed to re-parse optimized request: {} (using original)",
                   reparsed.error().message());
      if (!originalMessages.empty()) {
        json::Writer enc;
        enc.BeginObject().Key("messages").RawValue(originalMessages).EndObject();
        if (auto original = json::FromCompact<translate::AnthropicRequest>(enc.str())) {
          request.messages = std::move(original->messages);
        }
      }
    }
    originalMessages = json::Raw();  // the history as sent: not held through the model's answer
    if (t.trace && Session) {
      json::Writer enc;
      enc.Object(body);
      t.trace->PrefixPreservedPct = Session->MeasurePrefixPreservation(enc.str());
      if (t.trace->PrefixPreservedPct > 0) {
        logx::Printf("[optimize] prefix_preserved={:.0f}%", t.trace->PrefixPreservedPct * 100);
      }
    }
    request.model = model;
  }
  // The system's own web tools, unless the agent already offers them.
  if (WebSearch.Enabled) {
    std::optional<std::string_view> readFrom;
    if (toolsRead && !savedToolsText.empty()) readFrom = savedToolsText.text();
    for (auto& def : appendWebToolDefs(request.tools, savedTools, readFrom)) {
      validNames->Add(def.name);
      logx::Printf("[local] injected {} tool definition", def.name);
      savedTools.push_back(std::move(def));
    }
  }

  bool thinkWithTools = profile.AllowThinkingWithTools;
  if (profile.SupportsThinking && engine::IsPlanMode(request)) thinkWithTools = true;
  if (!request.max_tokens && profile.NumPredict > 0) request.max_tokens = profile.NumPredict;
  if (!request.temperature) request.temperature = profile.Temperature;
  if (!request.top_p) request.top_p = profile.TopP;
  if (!request.top_k) request.top_k = profile.TopK;
  if (!request.repetition_penalty) request.repetition_penalty = profile.RepeatPenalty;
  if (auto v = base::ParseFloat(envValue("VORNAMI_ACT_TEMPERATURE"))) {
    request.temperature = *v;
    logx::Printf("[local] act phase: temperature overridden to {} via env", base::FormatG(*v));
  }
  if (auto v = base::ParseFloat(envValue("VORNAMI_ACT_PRESENCE_PENALTY"))) {
    request.presence_penalty = *v;
    logx::Printf("[local] act phase: presence_penalty overridden to {} via env", base::FormatG(*v));
  }
  if (std::string v = envValue("VORNAMI_THINK_WITH_TOOLS"); EnvTrue(v)) {
    thinkWithTools = true;
    logx::Print("[local] AllowThinkingWithTools overridden to true via env");
  } else if (EnvFalse(v)) {
    thinkWithTools = false;
    logx::Print("[local] AllowThinkingWithTools overridden to false via env");
  }

  optimize::SpotResult spot = optimize::SpotPlanning(request.messages, savedTools.size(), contents.get());
  t.spotScore = spot.Score;
  if (t.trace) {
    t.trace->PlanningScore = spot.Score;
    t.trace->PlanningSignals = spot.Signals;
  }
  int64_t planningTimeout = profile.PlanningTimeoutSec < 1 ? 10 : profile.PlanningTimeoutSec;
  {
    planningStepInput pin{.settings = settingsUsed.get(),
                          .spot = &spot,
                          .ollamaURL = ollamaURL(),
                          .model = model,
                          .profile = &profile,
                          .planningTimeoutSec = planningTimeout,
                          .workDir = t.workDir};
    for (const auto& tool : savedTools) pin.toolNames.push_back(tool.name);
    runPlanningStep(ctx, request, t.trace.get(), pin);
  }

  t.sse = initSSE(w);
  if (!t.sse) {
    httpserve::PlainError(w, "internal error: SSE streaming not supported", 500);
    return;
  }
  int64_t firstBlock = 0;
  {
    // The answer's opening leaves in one send, before the model is asked.
    sseWriter::Batch batch(*t.sse);
    if (t.trace && !t.trace->CompressionReport.empty()) {
      t.sse->WriteRaw(t.trace->CompressionReport + "\n\n");
    }
    t.messageID = fmt::format(
        "req_local_{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    auto start = translate::SynthesizeStart(t.messageID, reportModel, 0);
    if (!start) {
      t.sse->WriteError("server_error", "Failed to synthesize start events");
      return;
    }
    for (const auto& ev : *start) t.sse->WriteEvent(ev);
    firstBlock = emitPlanningObservabilityIfEnabled(t.sse.get(), t.trace.get());
  }

  t.numCtx = NumCtxOverride > 0                ? NumCtxOverride
             : profile.OllamaContextWindow > 0 ? profile.OllamaContextWindow
                                               : profile.MaxContextTokens;
  int64_t numKeep = 0;
  if (t.trace && t.trace->SystemBytesFinal > 0 && t.numCtx > 0) {
    numKeep = std::min(t.numCtx / 4, (t.trace->SystemBytesFinal / 4) * 11 / 10);
  }
  // Each request steers with its own copy of the carried hints and hands the
  // updated copy back at its end, so concurrent turns never share one record.
  auto carried = OrchHints();
  t.hints = carried ? std::make_shared<engine::OrchestrationHints>(*carried)
                    : std::make_shared<engine::OrchestrationHints>();
  t.turn = t.hints->TurnCount + 1;
  bool omitTools = profile.OmitToolsField;
  if (const char* raw = std::getenv("VORNAMI_OMIT_TOOLS_FIELD"); raw != nullptr) {
    if (EnvTrue(raw)) omitTools = true;
    if (EnvFalse(raw)) omitTools = false;
    logx::Printf("[local] OmitToolsField overridden to {} via env", omitTools);
  }

  LocalInferenceRunner runner(ollamaURL(), t.start, t.sse, firstBlock);
  runner.WithHeaderTimeout(profile.HeaderTimeoutSec < 1 ? 30 : profile.HeaderTimeoutSec);
  runner.stallAfter = localStall;
  SSEStreamSink sink(t.sse);

  engine::OrchestrationInput in;
  in.Hints = t.hints;
  in.ReorientRunner = std::make_shared<localReorientRunner>(ollamaURL(), model, planningTimeout);
  std::vector<engine::ToolInterceptor> interceptors;
  std::shared_ptr<engine::SubAgentDispatcher> dispatcher = SubAgentDispatcher;
  if (!dispatcher) {
    auto local = std::make_shared<localagent::LocalSubAgentDispatcher>();
    local->OllamaURL = ollamaURL();
    local->NewRunner = LocalSubAgentRunner;
    local->ParentModel = model;
    local->FSResolve = SubAgentFSResolve;
    dispatcher = std::move(local);
  }
  interceptors.push_back(engine::SubAgentInterceptor(dispatcher, t.shadow));
  interceptors.push_back(passthroughWebToolInterceptor(this, t.shadow, t.trace));
  in.Interceptor = settleBeforeTools(t.sse, engine::ChainInterceptors(std::move(interceptors)));
  in.SpotResult = spot;
  if (t.trace && t.trace->PlanningFired) in.PlanGuidance = t.trace->PlanningGuidance;
  in.SkipNudges = DisableMitigations;
  in.DisableRecovery = DisableMitigations;
  in.MaxRetries = DisableMitigations ? 0 : 5;
  in.MaxInferenceRetries = DisableMitigations ? 0 : 3;
  in.Model = model;
  in.Profile = profile;
  in.NumCtx = t.numCtx;
  in.NumKeep = numKeep;
  in.AllowThinkingWithTools = thinkWithTools;
  in.OmitToolsField = omitTools;
  in.AllTools = savedTools;
  in.ValidToolNames = validNames;
  in.Pipeline = pipeline.get();
  in.ShadowStore = t.shadow;
  in.Trace = t.trace;
  in.Contents = std::move(contents);

  t.request = &request;
  auto prepared = engine::PrepareOrchestration(ctx, request, in);
  t.plan = prepared.Plan;
  if (t.plan) logx::Printf("[local] parsed {} decomposition steps", t.plan->Steps.size());
  if (prepared.Hints) t.hints = prepared.Hints;
  auto loopStart = steady_clock::now();
  auto outcome = engine::RunOrchestration(ctx, request, runner, sink, prepared.Config);
  t.loopMs = msSince(loopStart);
  completeLocalTurn(*this, t, outcome);
}

}  // namespace vornami::connect

// The turn loop of one replayed scenario.
#include "livereplay/runner.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "connect/proxy.h"
#include "httpclient/httpclient.h"
#include "livereplay/env.h"
#include "livereplay/frozenfs.h"
#include "livereplay/internal/runner_parts.h"
#include "livereplay/resolver.h"
#include "livereplay/sse_parse.h"
#include "loopdetect/stall.h"
#include "optimize/config.h"
#include "optimize/content_layer.h"
#include "optimize/prompt_curator.h"
#include "requesttool/requesttool.h"
#include "translate/records.h"

namespace vornami::livereplay {

namespace {

using rjson = nlohmann::json;
using Clock = std::chrono::system_clock;

// Counts repeats after the first attempt, so one turn is sent at most three times. The counter
// goes back to zero once a turn is complete.
constexpr int kMaxSSERetries = 2;
// Sent in place of the stall tracker's own text when a code-editing scenario repeats a Read, Grep
// or Glob call.
constexpr std::string_view kAlreadyRetrieved =
    "[You've already retrieved this content. You have what you need. Now produce your code changes using "
    "Edit(file_path=..., old_string=..., new_string=...) to modify existing files, or Write(file_path=..., "
    "content=...) to create new files.]";
constexpr std::string_view kPressureNudge =
    "My context window is getting large. I should plan to synthesize my findings and produce my answer within "
    "the next 1-2 turns. I need to stop exploring and start writing.";

// Opens in binary mode so that the bytes arrive unchanged. On failure it fills err and returns
// nullopt; on success err is left alone, and an empty file gives an empty string, not a failure.
std::optional<std::string> readScenarioFile(const std::filesystem::path& p, std::string* err) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    *err = fmt::format("open {}: {}", p.string(), std::strerror(errno));
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A plain dump() throws on invalid UTF-8, which file contents and tool output may hold. The
// replace handler writes U+FFFD instead, so one bad byte cannot end a run.
std::string dumpReplaced(const rjson& v) { return v.dump(-1, ' ', false, rjson::error_handler_t::replace); }

std::string userTextMessage(std::string_view text) {
  return messageJSON("user", "[" + textBlockJSON(text) + "]");
}

// Lists both spellings of the names because the match is exact. Bash counts as exploration too, so
// a turn that just runs commands adds to the count behind the nudges in RunScenario.
bool isExplorationTool(std::string_view n) {
  static const std::set<std::string_view> names = {"Read", "Glob", "Grep", "read", "glob", "grep", "Bash", "bash"};
  return names.contains(n);
}

void logTurnSummary(replayLogger& log, const TurnResult& r) {
  log.Helper();
  if (!r.ThinkingText.empty()) log.Logf("  Thinking: {}", truncate(r.ThinkingText, 200));
  if (!r.ResponseText.empty()) log.Logf("  Response: {}", truncate(r.ResponseText, 500));
  log.Logf("  Stop reason: {}", r.StopReason);
  log.Logf("  Tokens: {} in / {} out", r.InputTokens, r.OutputTokens);
  if (!r.ToolCalls.empty()) {
    log.Logf("  Tool calls ({}):", r.ToolCalls.size());
    for (const auto& tc : r.ToolCalls) log.Logf("    - {}({})", tc.Name, truncate(tc.Input, 100));
  }
}

void logContextLines(replayLogger& log, const optimize::RequestTrace& t) {
  log.Logf("  [context] pressure={} tokens_before={} tokens_after={} budget={}", t.PressureTier,
           t.EstimatedTokensBefore, t.EstimatedTokensAfter, t.ContextBudget);
  // The counters from here on are logged only when above zero, so an untouched request prints the
  // pressure line alone.
  if (t.ToolResultsTruncated > 0) log.Logf("  [context] tool_results_truncated={}", t.ToolResultsTruncated);
  if (t.StaleResultsPruned > 0) log.Logf("  [context] stale_results_pruned={}", t.StaleResultsPruned);
  if (t.TurnGroupsDropped > 0) log.Logf("  [context] turn_groups_dropped={}", t.TurnGroupsDropped);
  if (t.AssistantTurnsTrimmed > 0) log.Logf("  [context] assistant_turns_trimmed={}", t.AssistantTurnsTrimmed);
  if (t.ReadsConsolidated > 0) log.Logf("  [context] reads_consolidated={}", t.ReadsConsolidated);
  if (t.SystemPromptTrimmed) {
    log.Logf("  [context] system_prompt_trimmed=true (system_bytes={}→{})", t.SystemBytesBefore, t.SystemBytesFinal);
  }
  if (t.TotalBytesSaved > 0) {
    // Guards the division against a zero total. Integer division drops the fraction: 1000 bytes
    // saved of 3000 prints 33%.
    const int64_t pct = t.TotalBytesBefore > 0 ? t.TotalBytesSaved * 100 / t.TotalBytesBefore : 0;
    log.Logf("  [context] total_saved={} bytes ({}%)", t.TotalBytesSaved, pct);
  }
  if (t.ObsoleteErrorsCollapsed > 0) log.Logf("  [context] obsolete_errors_collapsed={}", t.ObsoleteErrorsCollapsed);
  if (t.CollapsedDuplicateExchanges > 0) {
    log.Logf("  [context] collapsed_duplicate_exchanges={}", t.CollapsedDuplicateExchanges);
  }
}

}  // namespace

// Returns max_tokens and the thinking budget, with the budget at no more than half of max_tokens
// so that room is left for the answer. A context of 8192 gives 2048 and 1024; 1024 gives 512 (256
// raised to the floor) and 256; 65536 and above give 16384 and 4096. A value below 1 counts as
// unset and also gives 16384 and 4096.
std::pair<int64_t, int64_t> turnBudgets(int64_t numCtx) {
  int64_t m = 16384;
  if (numCtx >= 1 && numCtx < 65536) m = std::max<int64_t>(numCtx / 4, 512);
  const int64_t b = numCtx < 1 ? 4096 : std::min<int64_t>(m / 2, 4096);
  return {m, b};
}

// Fills exactly one field of the outcome. failure holds finished text for a request that did not
// open or did not return 200, streamErr holds the error of a stream that broke while being parsed,
// and result holds the answer. The split matters to RunScenario, which considers a retry for
// streamErr alone.
turnOutcome postTurn(const base::Context& ctx, httpclient::Client& client, std::string_view addr, std::string body,
                     std::chrono::milliseconds timeout, int turn) {
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://" + std::string(addr) + "/v1/messages";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  auto stream = client.Open(ctx.WithTimeout(timeout), req);
  if (!stream) return {.failure = fmt::format("turn {}: request failed: {}", turn, stream.error().message())};
  if ((*stream)->status() != 200) {
    // At most 4 KiB of an error page: enough to tell what went wrong.
    auto text = (*stream)->ReadAll(4096);
    const int status = (*stream)->status();
    (*stream)->Close();
    return {.failure = fmt::format("turn {}: HTTP {}: {}", turn, status, text ? *text : "")};
  }
  auto parsed = ParseSSEStream(**stream);
  (*stream)->Close();
  if (!parsed) return {.streamErr = parsed.error()};
  return {.result = std::move(*parsed)};
}

// Works in three stages: read and check the scenario files, start a configured proxy, then send
// turns through it and answer the tool calls from the frozen snapshot. Setup errors return a
// failed Result. A request that fails in the turn loop is stored in InferenceErr instead, and the
// call still succeeds with the turns gathered so far, so callers must look at both.
base::Result<RunResult> RunScenario(const base::Context& ctx, RunScenarioOpts opts, const Scenario& sc) {
  std::shared_ptr<replayLogger> logHolder = opts.Logger ? opts.Logger : std::make_shared<FuncLogger>();
  replayLogger& log = *logHolder;
  const std::filesystem::path dir(opts.ScenariosDir);
  std::string ioErr;

  // System prompt.
  auto sysText = readScenarioFile(dir / (sc.SystemFile.empty() ? "quelby_system.json" : sc.SystemFile), &ioErr);
  if (!sysText) return base::Fail(fmt::format("read system: {}", ioErr));
  // Paths are rewritten in the raw text before parsing, so the parse below also checks that the
  // rewrite left valid JSON.
  std::string system = sanitizeSystemPaths(*sysText, opts.RepoRoot);
  {
    auto raw = base::json::Raw::Parse(system);
    if (!raw) return base::Fail(fmt::format("read system: {}", raw.error().message()));
    if (!sc.ExtraSystemPrompt.empty()) {
      system = optimize::PrependSystemText(*raw, sc.ExtraSystemPrompt).text();
      log.Logf("Injected ExtraSystemPrompt ({} chars)", sc.ExtraSystemPrompt.size());
    } else {
      system = raw->text();
    }
  }
  if (sc.StripGitStatus) system = stripGitStatusFromSystem(log, system);

  // Tools.
  std::string toolsText;
  // An override from the scenario wins, and the tools file is then not read at all.
  if (sc.ToolsOverride) {
    toolsText = sc.ToolsOverride->text();
  } else {
    auto t = readScenarioFile(dir / (sc.ToolsFile.empty() ? "quelby_tools.json" : sc.ToolsFile), &ioErr);
    if (!t) return base::Fail(fmt::format("read tools: {}", ioErr));
    toolsText = std::move(*t);
  }
  std::vector<translate::AnthropicTool> toolDefs;
  {
    // With exceptions turned off a syntax error gives a discarded value, so bad JSON and a
    // non-list end in the same message. The list is used twice: as typed definitions for resolving
    // tool names, and as JSON text for the request.
    auto doc = rjson::parse(toolsText, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) {
      return base::Fail("parse tools for Request_Tool: not a JSON list of tools");
    }
    for (const auto& t : doc) {
      auto def = translate::AnthropicTool::FromJSON(dumpReplaced(t));
      if (!def) return base::Fail(fmt::format("parse tools for Request_Tool: {}", def.error().message()));
      toolDefs.push_back(std::move(*def));
    }
    // Written out again from the parsed form, because this text is pasted unescaped into each
    // request body and must be valid JSON in valid UTF-8.
    toolsText = dumpReplaced(doc);
  }
  auto toolNames = extractToolNames(toolsText);
  if (!toolNames) return base::Fail(toolNames.error());

  // Prompt.
  std::string prompt = sc.Prompt;
  // Inline text wins over the file. An empty prompt file passes the read and is caught by the
  // check after this block.
  if (prompt.empty() && !sc.PromptFile.empty()) {
    auto p = readScenarioFile(dir / sc.PromptFile, &ioErr);
    if (!p) return base::Fail(fmt::format("read prompt file: {}", ioErr));
    prompt = std::move(*p);
  }
  if (prompt.empty()) return base::Fail(fmt::format("scenario {} has no prompt", sc.Name));

  // Snapshot.
  const std::filesystem::path frozen = dir / sc.FrozenDir;
  {
    std::error_code ec;
    // Stops only when the check itself worked and found nothing. If it ended in an error, such as
    // a denied parent directory, ec is set and the run goes on.
    if (!std::filesystem::exists(frozen, ec) && !ec) {
      return base::Fail(fmt::format("frozen directory not found: {}", frozen.string()));
    }
  }
  FrozenFS fs{.Root = frozen.string(), .RepoRoot = opts.RepoRoot.empty() ? std::string(kFakeRepoRoot) : opts.RepoRoot};
  // Shared because two sides use it: the tool calls in the loop below and the sub-agent callback
  // held by the proxy.
  auto resolver = std::make_shared<ToolResolver>(fs, sc.GitStubs, sc.MCPStubs);

  // Guidance that replaces the proxy's own planning (without isolation).
  std::string synthetic;
  // The scenario's own text comes before the environment variable. Under isolation synthetic stays
  // empty, which also keeps the planning switch in the proxy setup untouched by it.
  if (!opts.EvalIsolation) {
    synthetic = sc.SyntheticV2;
    if (synthetic.empty()) {
      // getenv returns null for an unset variable, and assigning null to a std::string is
      // undefined.
      if (const char* v = std::getenv("VORNAMI_SYNTHETIC_V2"); v != nullptr) synthetic = v;
    }
  }

  // The proxy, finished before it serves: its fields are written
  // before any of its threads reads them.
  std::string plannerPrefill, helperTask;
  // The callback fills plannerPrefill and helperTask, which are declared outside it because the
  // opening messages need them after the proxy has started.
  auto proxyRun = startProxy(opts, runProxyTimings, [&](connect::Proxy& proxy) -> base::Status {
    if (opts.DisablePlanning) proxy.OptimizeConfig->DisablePlanning = true;
    const isolationFixtures fx = loadIsolationFixtures(opts.ScenariosDir, sc);
    std::tie(plannerPrefill, helperTask) = configureEvalIsolation(prompt, proxy, log, opts, sc, fx);
    // Comes after configureEvalIsolation on purpose: a live plan replaces whatever prefill that
    // call returned.
    if (sc.LivePlanning) plannerPrefill = runLivePlanning(prompt, proxy, log, opts, sc);
    // Written after the two calls above, so nothing they do to this flag can leave planning on
    // beside the injected guidance.
    if (!synthetic.empty()) proxy.OptimizeConfig->DisablePlanning = true;
    // The shared pointer is captured by value, so the resolver lives as long as the proxy keeps
    // the callback. The locals captured by the outer lambda are references and must not be used in
    // here.
    proxy.SubAgentFSResolve = [resolver](std::string_view tool, std::string_view input) {
      return resolver->ResolveSubAgentFS(tool, input);
    };
    proxy.PathCheckView = connect::RepoView{
        .RepoRoot = fs.RepoRoot, .ToDisk = [fs](std::string_view p) { return fs.mapToFrozen(p); }};
    if (!sc.ContentLayersFile.empty()) {
      const auto path = dir / sc.ContentLayersFile;
      auto text = readScenarioFile(path, &ioErr);
      if (!text) return base::Fail(fmt::format("failed to load content layers from {}: {}", path.string(), ioErr));
      auto doc = rjson::parse(*text, nullptr, false);
      // The file must be an object: its keys become the refs of the map and its values the stored
      // layers. One layer that does not parse fails the whole setup.
      if (doc.is_discarded() || !doc.is_object()) {
        return base::Fail("failed to parse content layers: not a JSON object of content layers");
      }
      auto layers = std::make_shared<optimize::ContentLayerMap>();
      for (const auto& [ref, layer] : doc.items()) {
        auto l = optimize::StoredContentLayer::FromJSON(dumpReplaced(layer));
        if (!l) return base::Fail(fmt::format("failed to parse content layers: {}", l.error().message()));
        layers->emplace(ref, std::move(*l));
      }
      proxy.OptimizeConfig->CompositorEnabled = true;
      proxy.OptimizeConfig->ContentLayers = layers;
      log.Logf("loaded {} pre-computed content layers from {}", layers->size(), sc.ContentLayersFile);
    }
    return {};
  });
  if (!proxyRun) return base::Fail(proxyRun.error());
  runningProxy rp = std::move(*proxyRun);  // stops the proxy on every way out
  connect::Proxy& proxy = *rp.proxy;

  // Opening messages.
  std::vector<std::string> messages;
  // Three sources, tried in this order. A messages file is a ready history to which the prompt is
  // added as a last user message. A user content file is the whole first message, without the
  // prompt. Otherwise the message is built here from the CLAUDE.md reminder and the task.
  if (!sc.MessagesFile.empty()) {
    auto text = readScenarioFile(dir / sc.MessagesFile, &ioErr);
    if (!text) return base::Fail(fmt::format("read messages file: {}", ioErr));
    auto doc = rjson::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return base::Fail("parse messages file: not a JSON list of messages");
    for (const auto& m : doc) messages.push_back(dumpReplaced(m));
    messages.push_back(userTextMessage(prompt));
    log.Logf("Loaded {} pre-built messages from {} + appended prompt", doc.size(), sc.MessagesFile);
  } else if (!sc.UserContentFile.empty()) {
    auto text = readScenarioFile(dir / sc.UserContentFile, &ioErr);
    if (!text) return base::Fail(fmt::format("read user content file: {}", ioErr));
    auto doc = rjson::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) {
      return base::Fail("parse user content file: not a JSON list of content blocks");
    }
    log.Logf("Loaded {} user content blocks from {}", doc.size(), sc.UserContentFile);
    messages.push_back(messageJSON("user", dumpReplaced(doc)));
  } else {
    std::string blocks;
    // The reminder goes first and the task after it. The comma below is added only if there was a
    // reminder, since a leading comma would break the JSON list.
    if (std::string reminder = buildClaudeMdReminder(frozen.string()); !reminder.empty()) {
      blocks += textBlockJSON(reminder);
      log.Logf("Prepended CLAUDE.md system-reminder ({} chars)", reminder.size());
    }
    if (!blocks.empty()) blocks += ",";
    // A helper task takes the place of the prompt in the message; the two are not sent together.
    if (!helperTask.empty()) {
      blocks += textBlockJSON(helperTask);
      log.Logf("Using helper sub-agent task envelope ({} chars)", helperTask.size());
    } else {
      blocks += textBlockJSON(prompt);
    }
    messages.push_back(messageJSON("user", "[" + blocks + "]"));
  }

  // Planner guidance.
  if (!opts.EvalIsolation) {
    if (!synthetic.empty()) {
      messages =
          insertRawBeforeLastUser(std::move(messages), messageJSON("assistant", "[" + textBlockJSON(synthetic) + "]"));
      log.Logf("Injected SyntheticV2 ({} chars, pre-user), disabled real V2 pipeline", synthetic.size());
    }
  } else if (!plannerPrefill.empty()) {
    messages =
        insertRawBeforeLastUser(std::move(messages), messageJSON("assistant", "[" + textBlockJSON(plannerPrefill) + "]"));
    log.Logf("Injected canned planner prefill ({} chars, pre-user)", plannerPrefill.size());
  }

  // Environment, clocks and the run's memory.
  const std::string ollamaVersion = getOllamaVersion();
  RunResult result;
  result.EnvSnapshot = CollectEnvSnapshot(opts.OllamaURL, opts.Model, ollamaVersion);
  LogEnvSnapshot(log, &*result.EnvSnapshot);
  // The clock starts after the files, the proxy setup and any live planning, so none of that
  // counts towards the timeout or Elapsed. It is a steady clock, which a change of system time
  // does not move.
  const auto start = std::chrono::steady_clock::now();
  const auto scenarioTimeout = opts.ScenarioTimeout.count() > 0 ? opts.ScenarioTimeout : std::chrono::milliseconds(300000);
  const auto deadline = start + scenarioTimeout;
  result.Scenario = sc.Name;
  result.AvailableTools = *toolNames;
  // Read after the setup callback has run, so it records the final state: both flags must agree
  // before planning counts as enabled.
  result.PlanningEnabled = proxy.OptimizeConfig->PlanningEnabled && !proxy.OptimizeConfig->DisablePlanning;
  LogPlanningConfig(log, proxy.OptimizeConfig.get());
  loopdetect::StallTracker tracker = loopdetect::NewStallTracker();
  distillCache cache;
  int retries = 0;
  int64_t runningInput = 0;

  // The scenario's limit comes before the caller's, and 25 applies when neither is above zero.
  const int maxTurns = sc.MaxTurns > 0 ? sc.MaxTurns : (opts.MaxTurns > 0 ? opts.MaxTurns : 25);
  const auto turnTimeout = opts.TurnTimeout.count() > 0 ? opts.TurnTimeout : std::chrono::milliseconds(300000);
  const auto [maxTokens, budget] = turnBudgets(opts.NumCtx);
  httpclient::Client client(httpclient::Options{.disable_keep_alives = true});
  // Logs and stores the error but does not leave the loop; each caller has to break after it.
  auto fail = [&](std::string text) {
    log.Logf("{}", text);
    result.InferenceErr = base::Error(std::move(text));
  };

  // The header has no increment. j moves on at the bottom, after a turn with its tool results is
  // complete, so a continue sends the same turn again.
  for (int j = 0; j < maxTurns;) {
    const int turn = j + 1;
    // The resolver and the stall tracker count turns from 0, while logs and records use turn,
    // which counts from 1.
    resolver->SetTurn(j);
    // Checked between requests, not during one. A request sent just before the deadline can still
    // run for its own turnTimeout.
    if (std::chrono::steady_clock::now() > deadline) {
      log.Logf("Scenario timeout ({}) exceeded after {} turns", base::FormatDuration(scenarioTimeout), j);
      break;
    }
    log.Logf("=== Turn {} ===", turn);
    std::string msgList = "[";
    // The entries are already JSON text, so they are joined as they are. The whole history goes
    // out again with each request.
    for (size_t i = 0; i < messages.size(); ++i) msgList += (i ? "," : "") + messages[i];
    msgList += "]";
    // Only the model name is quoted here; messages, system and tools are pasted in as finished
    // JSON. Doubled braces are how fmt writes a literal brace.
    const std::string body = fmt::format(
        R"({{"model":{},"max_tokens":{},"stream":true,"messages":{},"system":{},"tools":{},"thinking":{{"type":"enabled","budget_tokens":{}}}}})",
        dumpReplaced(rjson("local:" + opts.Model)), maxTokens, msgList, system, toolsText, budget);
    // Added before the request is sent, so a retried turn leaves one shape per attempt, with the
    // same Turn number. TurnShapes can therefore be longer than TurnPerfs and must not be matched
    // to it by index.
    result.TurnShapes.push_back(TurnRequestShape{.Turn = turn,
                                                 .PayloadBytes = static_cast<int64_t>(body.size()),
                                                 .SystemPromptBytes = static_cast<int64_t>(system.size()),
                                                 .ToolCount = static_cast<int64_t>(toolNames->size()),
                                                 .MessageCount = static_cast<int64_t>(messages.size()),
                                                 .ThinkingEnabled = true,
                                                 .ThinkingBudget = budget,
                                                 .HasFormat = false,
                                                 .EstInputTokens = 0});
    const auto requestStart = Clock::now();
    turnOutcome sent = postTurn(ctx, client, rp.addr, body, turnTimeout, turn);
    // The order of the checks matters: once failure is ruled out, an empty result means that
    // streamErr is set and may be read.
    if (!sent.failure.empty()) {
      fail(std::move(sent.failure));
      break;
    }
    if (!sent.result) {
      if (isTransientSSEError(*sent.streamErr) && retries < kMaxSSERetries) {
        ++retries;
        log.Logf("turn {}: transient SSE error (retry {}/{}): {}", turn, retries, kMaxSSERetries,
                 sent.streamErr->message());
        // messages has not been touched yet in this pass, so the next one sends the same
        // conversation. The deadline is checked again first.
        continue;
      }
      fail(fmt::format("turn {}: SSE error: {}", turn, sent.streamErr->message()));
      break;
    }
    TurnResult& answer = *sent.result;
    result.InputTokens += answer.InputTokens;
    result.OutputTokens += answer.OutputTokens;
    runningInput += answer.InputTokens;
    TurnPerf perf = CollectTurnPerf(turn, requestStart, answer.FirstTokenTime, Clock::now(), answer.InputTokens,
                                    answer.OutputTokens, runningInput);
    const std::shared_ptr<optimize::RequestTrace> trace = proxy.LastTrace();
    // The trace may be null; the retry details and the context lines are then left out, and the
    // turn is still recorded.
    if (trace) {
      if (!trace->RetryEvents.empty()) {
        perf.RetryCount = static_cast<int64_t>(trace->RetryEvents.size());
        for (size_t k = 0; k < trace->RetryEvents.size(); ++k) {
          const auto& e = trace->RetryEvents[k];
          perf.RetryDurationMs += e.DurationMs;
          // Just the last event can count as recovered, and only if it succeeded. Three events
          // ending in a success give false, false, true.
          perf.RetrySummaries.push_back(RetrySummary{.Type = e.Type,
                                                     .Attempt = e.Attempt,
                                                     .DurationMs = e.DurationMs,
                                                     .TempApplied = e.TempApplied,
                                                     .PPApplied = e.PPApplied,
                                                     .InputTokens = e.InputTokens,
                                                     .ThinkingTokens = e.ThinkingTokens,
                                                     .TextTokens = e.TextTokens,
                                                     .Recovered = k + 1 == trace->RetryEvents.size() && e.Success});
        }
        log.Logf("  [retry] {} retries, {}ms total", perf.RetryCount, perf.RetryDurationMs);
        for (const auto& s : perf.RetrySummaries) {
          const std::string sampling = (s.TempApplied > 0 || s.PPApplied > 0)
                                           ? fmt::format(" temp={:.1f} pp={:.1f}", s.TempApplied, s.PPApplied)
                                           : "";
          log.Logf("  [retry]   {} attempt={} {}ms thinking={} text={}{} recovered={}", s.Type, s.Attempt,
                   s.DurationMs, s.ThinkingTokens, s.TextTokens, sampling, s.Recovered);
        }
      }
      perf.PrefixPreservedPct = trace->PrefixPreservedPct;
      // Replaces the 0 set before sending, since the estimate comes from the proxy's trace. back()
      // is the shape of the attempt that succeeded.
      result.TurnShapes.back().EstInputTokens = trace->EstimatedTokensAfter;
    }
    result.TurnPerfs.push_back(perf);
    result.TurnEnvSnapshots.push_back(CollectTurnEnv(turn, opts.OllamaURL));
    logTurnSummary(log, answer);
    LogTurnMetrics(log, &result.TurnEnvSnapshots.back(), &result.TurnPerfs.back(), &result.TurnShapes.back());
    if (trace) {
      logContextLines(log, *trace);
      result.AllTraces.push_back(*trace);
      // A retry does not change j, so this takes the trace of the first answered turn, even if
      // earlier attempts broke off.
      if (j == 0) {
        result.FirstTrace = *trace;
        LogPlanningResult(log, &*result.FirstTrace);
      }
    }

    TurnRecord record{.Turn = turn,
                      .Result = answer,
                      .ToolCalls = {},
                      .ThinkingText = answer.ThinkingText,
                      .ThinkingTokens = ThinkingTokensOf(answer.ThinkingText)};
    // The normal end of a run. Both conditions are needed: a "tool_use" stop without calls leaves
    // nothing to answer, and calls under another stop reason are not carried out.
    if (answer.StopReason != "tool_use" || answer.ToolCalls.empty()) {
      result.FinalText = answer.ResponseText;
      result.Turns.push_back(std::move(record));
      result.TotalTurns = turn;
      break;
    }

    // The Messages API wants each tool result to follow the assistant message holding the matching
    // tool_use, so this goes in before the results are built.
    messages.push_back(messageJSON("assistant", buildAssistantContent(answer)));
    std::vector<std::string> toolResults;
    bool blocked = false;
    for (const auto& call : answer.ToolCalls) {
      const std::string& input = call.Input;
      std::string name = call.Name;
      const auto resolved = requesttool::ResolveTool(name, toolDefs, opts.Model);
      // From here on the resolved name is used for the tracker, the resolver and the record.
      // answer keeps the name the model wrote, and an empty resolution leaves name as it was.
      if (!resolved.name.empty() && resolved.name != name) {
        log.Logf("  [resolve] {} → {} (via requesttool.ResolveTool)", name, resolved.name);
        name = resolved.name;
      }
      // Asked before Record is called for this call, so the decision rests on earlier calls alone.
      const loopdetect::Decision d = tracker.Intervention(name, input);
      std::string output;
      if (d.proceed) {
        log.Logf("  Resolving tool: {}({})", name, truncate(input, 100));
        output = resolver->Resolve(name, input);
      } else {
        output = d.text;
        // Swaps the tracker's guidance for a push towards editing, for these three tools in
        // code-editing scenarios. Other repeated calls keep d.text.
        if (sc.Class == "code-editing" && (name == "Read" || name == "Grep" || name == "Glob")) {
          output = kAlreadyRetrieved;
        }
        // The present call is not recorded yet, hence the + 1 to include it in the number shown.
        log.Logf("  [stall] {} — repeat #{}, using cached/guidance", name, tracker.Count(name, input) + 1);
        // Once set it stays set for the turn, but the loop goes on so that the remaining calls are
        // still recorded. The run ends after the turn is stored.
        blocked = blocked || d.block;
      }
      // Records the text the model would see, guidance included, and not just results that came
      // from the resolver.
      tracker.Record(name, input, j, output);
      log.Logf("  Result: {}", truncate(output, 200));
      rjson block = {{"type", "tool_result"},
                     {"tool_use_id", call.ID},
                     {"content", rjson::array({{{"type", "text"}, {"text", output}}})}};
      // The field is added only for errors; a normal result carries no is_error at all.
      if (isToolError(output)) block["is_error"] = true;
      toolResults.push_back(dumpReplaced(block));
      record.ToolCalls.push_back(ToolCallRecord{.ID = call.ID, .Name = name, .Input = input, .Output = output});
    }
    // A copy, because the next line moves record away and the steps below still need the calls.
    const std::vector<ToolCallRecord> records = record.ToolCalls;
    result.Turns.push_back(std::move(record));
    result.TotalTurns = turn;
    // Stands after the turn is stored, so the blocked turn is part of Turns and TotalTurns. Its
    // results are not added to messages, as no further request follows.
    if (blocked) {
      log.Logf("  Stuck loop detected: tool call repeated 4+ times. Breaking.");
      break;
    }
    // Must run before the results are joined into a message, as it works on toolResults. The
    // outputs already stored in result.Turns stay as they were resolved. The cache is declared
    // outside the loop and so carries over between turns.
    if (int n = extractContextForLargeReads(log, rp.addr, toolResults, records, prompt, cache); n > 0) {
      log.Logf("  [extract] Distilled {} large Read result(s) this turn", n);
    }
    // The results of one turn go into a single user message, in the order of the calls.
    std::string resultList = "[";
    for (size_t i = 0; i < toolResults.size(); ++i) resultList += (i ? "," : "") + toolResults[i];
    messages.push_back(messageJSON("user", resultList + "]"));

    // This hint and the ones after it are added behind the tool results as assistant messages, so
    // the model finds them as its own latest thoughts.
    if (std::string hint = buildSectionNavigationHint(records); !hint.empty()) {
      messages.push_back(messageJSON("assistant", "[" + textBlockJSON(hint) + "]"));
      log.Logf("  [nav] Injected section navigation thinking hint ({} chars)", hint.size());
    }
    if (std::string redirect = buildEditFailureRedirect(records); !redirect.empty()) {
      messages.push_back(messageJSON("assistant", "[" + thinkingBlockJSON(redirect) + "]"));
      log.Logf("  [editfix] Injected Edit failure redirect thinking block");
    }
    // j starts at 0, so the nudge can come from the fourth turn on. The trace is fetched again
    // here and may be null.
    if (auto last = proxy.LastTrace(); last && last->PressureTier == "high" && j >= 3) {
      messages.push_back(messageJSON("assistant", "[" + thinkingBlockJSON(kPressureNudge) + "]"));
      log.Logf("  [pressure] Injected high-pressure synthesis nudge (turn {})", turn);
    }
    // Counted afresh over the whole run, so the turns need not be consecutive: three reading
    // turns, one Edit turn and two more reading turns make 5. A turn that mixes Read with Edit
    // does not count.
    int explored = 0;
    for (const auto& t : result.Turns) {
      if (t.ToolCalls.empty()) continue;
      bool all = true;
      for (const auto& tc : t.ToolCalls) all = all && isExplorationTool(tc.Name);
      if (all) ++explored;
    }
    // One branch at most adds a nudge per turn, and the order decides which:
    // agent_delegation_fallback gets its own text from 4 turns on, even if its class is
    // "analysis". The count cannot fall, so once the limit is reached a nudge is added after each
    // further tool turn.
    if (explored >= 5 && sc.Class == "code-editing") {
      messages.push_back(messageJSON(
          "assistant",
          "[" +
              thinkingBlockJSON(fmt::format("I've spent {} turns reading and exploring. I have enough context. My "
                                            "next action MUST be Edit or Write — no more exploring. Let me produce "
                                            "my code changes now.",
                                            explored)) +
              "]"));
      log.Logf("  [action] Injected exploration-to-edit nudge after {} exploration turns", explored);
    } else if (explored >= 4 && sc.Name == "agent_delegation_fallback") {
      messages.push_back(messageJSON(
          "assistant",
          "[" +
              thinkingBlockJSON("I've explored enough. I must write my final analysis now: name specific files from "
                                "relay/ and cli/ (e.g. relay/ratelimit.go, cli/internal/connect/passthrough.go) and "
                                "describe retry/fallback/error-wrapping patterns in each. No more tool calls unless "
                                "essential.") +
              "]"));
      log.Logf("  [action] Injected agent-delegation synthesis nudge after {} exploration turns", explored);
    } else if (explored >= 5 && sc.Class == "analysis") {
      messages.push_back(messageJSON(
          "assistant",
          "[" +
              thinkingBlockJSON(fmt::format("I've spent {} turns exploring. I have enough context to produce my "
                                            "comprehensive analysis. Time to synthesize everything I've found into "
                                            "my answer — no more Read, Glob, or Grep calls.",
                                            explored)) +
              "]"));
      log.Logf("  [action] Injected exploration-to-synthesis nudge after {} exploration turns", explored);
    }
    // Runs after the hints so that they are part of what is collapsed. messages has been moved
    // from and cannot be used if this fails, so the function returns an error here, without the
    // partial result.
    auto collapsed = collapseReplayMessages(std::move(messages));
    if (!collapsed) return base::Fail(collapsed.error());
    messages = std::move(*collapsed);
    // The allowance is per turn: a retry used here does not reduce what the next turn gets.
    retries = 0;
    ++j;
  }

  // Covers runs that left the loop without a final answer, for example at the turn limit or on a
  // failed request. Text that came along with the last turn's tool calls is used, unless it is
  // just whitespace.
  if (result.FinalText.empty() && !result.Turns.empty() && result.Turns.back().Result) {
    const std::string& text = result.Turns.back().Result->ResponseText;
    if (text.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
      result.FinalText = text;
      log.Logf("Note: captured final text from last turn (hit maxTurns={})", maxTurns);
    }
  }
  // Taken before the proxy is stopped, so the wait for it is not counted as run time.
  result.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A request that ended early (a cancelled caller, a broken stream) may
  // still be finishing its trace inside the proxy: stopping the proxy waits
  // for it, so the trace is read whole.
  rp.stop();
  if (auto last = proxy.LastTrace()) result.LastTrace = *last;
  log.Logf("\n=== Summary ===");
  log.Logf("Scenario:      {}", result.Scenario);
  log.Logf("Total turns:   {}", result.TotalTurns);
  log.Logf("Input tokens:  {}", result.InputTokens);
  log.Logf("Output tokens: {}", result.OutputTokens);
  // Rounded for the log alone: 2600 ms shows as 3 seconds, while result.Elapsed keeps the
  // milliseconds.
  log.Logf("Elapsed:       {}",
           base::FormatDuration(std::chrono::round<std::chrono::seconds>(result.Elapsed)));
  LogReliabilitySummary(log, result);
  return result;
}

}  // namespace vornami::livereplay

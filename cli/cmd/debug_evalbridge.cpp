/*
 * Serves OpenAI-style chat requests on a loopback port and gets the answers from Ollama. The
 * command reads its flags into one evalBridge, which the route handlers share as const, and then
 * blocks while serving. A chat request is either forwarded with only its model replaced, or
 * converted to Anthropic form, optionally optimized, sent to Ollama's own chat endpoint and turned
 * back into an OpenAI answer. Each pipeline request builds its own optimizer configuration, so
 * changes made for one do not reach another.
 */
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/internal/evalbridge.h"
#include "httpclient/httpclient.h"
#include "httpserve/server.h"
#include "logx/logx.h"
#include "optimize/pipeline.h"
#include "optimize/profiles.h"
#include "translate/request.h"

namespace vornami::cmd {

namespace {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

// 10485760 bytes. A longer chat body is cut at this size, not refused on sight, and what is left
// goes to the parser.
constexpr size_t kEbMaxBody = 10 << 20;
// 1048576 bytes. A longer line in Ollama's reply ends the reading, and the text gathered before it
// is kept.
constexpr size_t kEbMaxLine = 1 << 20;
// The chat call's limit; the passthrough and model-list calls get the same
// so that a silent Ollama never holds a request task for ever.
constexpr std::chrono::seconds kEbOllamaTimeout{300};

// Uses the steady clock, so a change of the system time cannot distort the logged durations.
int64_t ebMillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void ebPlain(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), "text/plain; charset=utf-8");
}

std::shared_ptr<httpclient::Client> ebOllamaClient() {
  return httpclient::ShortRequestWithTimeout(kEbOllamaTimeout);
}

// Maps a name accepted by --disable-stages to the configuration field that controls the stage and
// the value that switches it off.
struct ebStage {
  std::string_view name;
  bool optimize::OptimizeConfig::*field;
  // The value is needed because the fields do not all point the same way: a Disable field must
  // become true, an enabling field must become false.
  bool value;
};

// ToolOptimizer writes true to DisableToolOptimizer, while PruneStale writes false to
// ContextPruneStale. A new entry with the wrong value would switch its stage on. Names are
// compared exactly, including case.
constexpr ebStage kEbStages[] = {
    {"EarlyPressureEstimator", &optimize::OptimizeConfig::DisableEarlyPressureEstimator, true},
    {"ToolOptimizer", &optimize::OptimizeConfig::DisableToolOptimizer, true},
    {"SystemReminders", &optimize::OptimizeConfig::DisableSystemReminders, true},
    {"SystemSectioner", &optimize::OptimizeConfig::DisableSystemSectioner, true},
    {"ModelCurator", &optimize::OptimizeConfig::DisableModelCurator, true},
    {"FormatOptimizer", &optimize::OptimizeConfig::DisableFormatOptimizer, true},
    {"DedupeToolResults", &optimize::OptimizeConfig::DisableDedupeToolResults, true},
    {"ContextCurator", &optimize::OptimizeConfig::DisableContextCurator, true},
    {"FinalBudgetGuard", &optimize::OptimizeConfig::DisableFinalBudgetGuard, true},
    {"PruneStale", &optimize::OptimizeConfig::ContextPruneStale, false},
    {"CompactJSON", &optimize::OptimizeConfig::ContextCompactJSON, false},
    {"CompactErrors", &optimize::OptimizeConfig::ContextCompactErrors, false},
    {"ObsoleteErrors", &optimize::OptimizeConfig::DisableContextObsoleteErrors, true},
    {"CollapseDuplicateExchanges", &optimize::OptimizeConfig::DisableContextCollapseDuplicateExchanges, true},
    {"ConsolidateReads", &optimize::OptimizeConfig::ContextConsolidateReads, false},
    {"CullPlanningReads", &optimize::OptimizeConfig::ContextCullPlanningReads, false},
    {"Planning", &optimize::OptimizeConfig::DisablePlanning, true},
};

void ebHandlePassthrough(const evalBridge& b, const std::string& body, Clock::time_point start,
                         httplib::Response& res) {
  // Starts as a copy of the body, which is sent unchanged if the scan below does not yield an
  // object.
  std::string forward = body;
  if (auto members = json::ScanObject(body)) {
    (*members)["model"] = json::Raw::Trusted(json::Quote(b.model));
    // Only the model member was replaced. The others are written back from their scanned form, so
    // fields unknown to the bridge still reach Ollama.
    json::Writer w;
    w.Object(*members);
    forward = w.Take();
  }
  // The background context does not tie this call to the incoming request; the time limit comes
  // from the client.
  auto resp = ebOllamaClient()->Do(base::Context::Background(),
                                   {.method = "POST",
                                    .url = b.ollamaURL + "/v1/chat/completions",
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = std::move(forward)});
  if (!resp) return ebPlain(res, 502, "ollama error: " + resp.error().message());
  // Ollama's own status goes through: an error must never read as an answer.
  res.status = resp->status;
  res.set_content(std::move(resp->body), "application/json");
  if (b.verbose) logx::Printf("[passthrough] {}ms", ebMillisSince(start));
}

// Takes the request through OpenAI, Anthropic and Ollama form in turn, with the optimizer working
// on the Anthropic members in between. Errors in the conversion give 500 and errors from Ollama
// give 502; a failed re-parse after optimization is only logged.
void ebHandleWithPipeline(const evalBridge& b, const ebOpenAIRequest& oreq, Clock::time_point start,
                          httplib::Response& res) {
  // The model is the bridge's own; the name sent by the client is not used.
  translate::AnthropicRequest areq = b.openAIToAnthropic(oreq, b.model);
  const std::string converted = areq.ToJSON();
  auto members = json::ScanObject(converted);
  if (!members) return ebPlain(res, 500, "unmarshal error: " + members.error().message());

  const optimize::ModelProfile profile = optimize::LookupProfile(b.model);
  // A new configuration for each request, because the profile, the forced budget and the stage
  // switches are all written into it.
  auto cfg = std::make_shared<optimize::OptimizeConfig>(optimize::DefaultOptimizeConfig());
  // Here and in the next two lines a profile value of zero or less leaves the default in place.
  if (profile.MaxContextTokens > 0) cfg->ContextMaxTokens = profile.MaxContextTokens;
  if (profile.OllamaContextWindow > 0) cfg->ContextWindowTokens = profile.OllamaContextWindow;
  if (profile.NumPredict > 0) cfg->OutputBudgetTokens = profile.NumPredict;
  cfg->OmitToolsField = profile.OmitToolsField;
  // Must stay after the profile's value so that the flag wins: with a profile limit of 32000 and
  // --force-budget 2000 the pipeline sees 2000.
  if (b.forceBudget > 0) cfg->ContextMaxTokens = b.forceBudget;

  // The pipeline changes this copy in place. The converted members stay untouched until the merge
  // below needs them.
  json::RawObject optimized = *members;
  // Stays null in convert-only mode, which the logging below has to allow for.
  std::shared_ptr<optimize::RequestTrace> trace;
  if (b.convertOnly) {
    if (b.verbose) logx::Printf("[convert-only] skipping optimization stages");
  } else {
    // Applied after the defaults and the profile, so a named stage is off whatever they set.
    if (b.disableStages) applyStageDisables(*cfg, *b.disableStages);
    trace = optimize::NewPipeline(cfg)->Run(optimized);
  }

  // Keys the pipeline removed keep their converted values.
  json::RawObject merged = std::move(*members);
  // Values from the pipeline replace converted ones. If conversion gave a and b and the pipeline
  // returned only a changed a, the result has the new a and the old b.
  for (auto& [k, v] : optimized) merged[k] = v;
  if (auto reparsed = translate::AnthropicRequest::FromMembers(merged)) {
    areq = std::move(*reparsed);
  } else {
    // The request still goes on: areq holds the converted form from before the pipeline, so this
    // answer comes from an unoptimized prompt.
    logx::Printf("[pipeline] re-parse failed: {}", reparsed.error().message());
  }
  // Set again because the merged members may carry another model value.
  areq.model = b.model;
  // The size after is that of the pipeline's own output, before removed keys were merged back; the
  // saving is the figure kept by the trace.
  if (b.verbose && trace) {
    json::Writer w;
    w.Object(optimized);
    logx::Printf("[pipeline] {} → {} bytes, saved {}", converted.size(), w.str().size(),
                 trace->TotalBytesSaved);
  }

  // The profile only fills sampling values that are still unset, so a temperature sent by the
  // client is kept.
  if (!areq.temperature) areq.temperature = profile.Temperature;
  if (!areq.top_p) areq.top_p = profile.TopP;
  if (!areq.top_k) areq.top_k = profile.TopK;
  translate::TranslateOptions topts{
      .num_ctx = profile.OllamaContextWindow > 0 ? profile.OllamaContextWindow : 0,
      .omit_tools_field = profile.OmitToolsField,
  };
  translate::OllamaRequest oll = translate::AnthropicToOllama(areq, topts);
  // Asks for one complete reply. The reader below still accepts a body of several JSON lines.
  oll.stream = false;

  auto resp = ebOllamaClient()->Do(base::Context::Background(),
                                   {.method = "POST",
                                    .url = b.ollamaURL + "/api/chat",
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = oll.ToJSON()});
  if (!resp) {
    // Both branches answer 502; only the text tells a failure while reading the reply from the
    // other failures of the call.
    if (resp.error().Is(base::ErrorCode::kIO)) {
      return ebPlain(res, 502, "read ollama response: " + resp.error().message());
    }
    return ebPlain(res, 502, "ollama error: " + resp.error().message());
  }
  if (resp->status != 200) {
    // A failed call has no content; answering 200 would score it as a reply.
    return ebPlain(res, 502, fmt::format("ollama error: status {}: {}", resp->status, resp->body));
  }

  std::string content;
  int64_t prompt_tokens = 0, eval_tokens = 0;
  std::string_view rest = resp->body;
  // Takes one line per round. With no newline left, find returns npos, so substr takes the whole
  // remainder and rest becomes empty, which ends the loop.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kEbMaxLine) break;
    // Removed before the test for an empty line, so a line holding only a carriage return is
    // skipped too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // With exceptions turned off, bad JSON gives a discarded value, and the line is skipped
    // without losing the rest of the reply.
    nlohmann::json chunk = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (chunk.is_discarded() || !chunk.is_object()) continue;
    // Text is joined over all chunks: "hel" followed by "lo" gives "hello".
    if (auto m = chunk.find("message"); m != chunk.end() && m->is_object()) {
      if (auto c = m->find("content"); c != m->end() && c->is_string()) content += c->get_ref<const std::string&>();
    }
    // Token counts are taken from a chunk marked done. A count that is absent or not an integer
    // becomes 0.
    if (auto d = chunk.find("done"); d != chunk.end() && d->is_boolean() && d->get<bool>()) {
      auto count = [&](const char* key) -> int64_t {
        auto it = chunk.find(key);
        return (it != chunk.end() && it->is_number_integer()) ? it->get<int64_t>() : 0;
      };
      prompt_tokens = count("prompt_eval_count");
      eval_tokens = count("eval_count");
    }
  }
  // Goes over the same raw body again on its own, since the loop above gathers only text and
  // counts.
  auto calls = parseOllamaToolCalls(resp->body);
  // Must be read before content is moved into the answer, because the log line below still needs
  // the length.
  const size_t content_len = content.size();
  auto answer = buildEvalBridgeAnswer(b.model, std::move(content), std::move(calls), prompt_tokens, eval_tokens);
  res.status = 200;
  res.set_content(answer.ToJSON() + "\n", "application/json");
  if (b.verbose) {
    logx::Printf("[pipeline] {} {}ms prompt={} eval={} content={}", b.model, ebMillisSince(start),
                 prompt_tokens, eval_tokens, content_len);
  }
}

void ebHandleChatCompletions(const evalBridge& b, const httplib::Request& req, httplib::Response& res) {
  const auto start = Clock::now();
  std::string body = req.body.size() > kEbMaxBody ? req.body.substr(0, kEbMaxBody) : req.body;
  auto parsed = ebOpenAIRequest::FromJSON(body);
  // Both modes parse first, so a request that does not fit ebOpenAIRequest gets 400 without a call
  // to Ollama, even when passthrough would only have forwarded the body.
  if (!parsed) return ebPlain(res, 400, "parse request: " + parsed.error().message());
  if (b.pipeline) return ebHandleWithPipeline(b, *parsed, start, res);
  ebHandlePassthrough(b, body, start, res);
}

void ebHandleModels(const evalBridge& b, httplib::Response& res) {
  // This call has a limit of its own, 30 seconds, apart from kEbOllamaTimeout.
  auto resp = httpclient::ShortRequestWithTimeout(std::chrono::seconds(30))
                  ->Do(base::Context::Background(), {.method = "GET", .url = b.ollamaURL + "/v1/models"});
  if (!resp) return ebPlain(res, 502, resp.error().message());
  res.status = resp->status;
  res.set_content(std::move(resp->body), "application/json");
}

// Registers the same handler for six HTTP methods, so a POST to the model list or the health path
// is answered just like a GET.
template <class Handler>
void ebRoute(httplib::Server& s, const std::string& path, Handler h) {
  s.Get(path, h);
  s.Post(path, h);
  s.Put(path, h);
  s.Patch(path, h);
  s.Delete(path, h);
  s.Options(path, h);
}

// Runs until the server stops listening. A failed bind and a listen call that returns false both
// come back as a failed status.
base::Status runEvalBridge(Command& cmd, const Args&) {
  auto bridge = std::make_shared<evalBridge>();
  const std::string disable_raw = cmd.GetString("disable-stages");
  const bool no_pipeline = cmd.GetBool("no-pipeline");
  const bool convert_only = cmd.GetBool("convert-only");
  bridge->ollamaURL = cmd.GetString("ollama-url");
  bridge->model = cmd.GetString("model");
  // If --no-pipeline and --convert-only are both given, passthrough wins, because the chat handler
  // looks at pipeline first.
  bridge->pipeline = !no_pipeline;
  bridge->convertOnly = convert_only;
  bridge->disableStages = parseDisableStages(disable_raw);
  bridge->forceBudget = cmd.GetInt64("force-budget");
  bridge->verbose = cmd.GetBool("verbose");
  const int port = cmd.GetInt("port");
  const std::string mode = evalBridgeModeText(no_pipeline, convert_only, disable_raw,
                                              bridge->disableStages.has_value(), bridge->forceBudget);
  // All settings must be filled in before this point, as the server shares the bridge as const
  // from here on.
  auto server = newEvalBridgeServer(bridge);
  // Binding comes before the log line, so the address is announced only once the port is held.
  auto bound = httpserve::Bind(*server, "127.0.0.1", port);
  if (!bound) return base::Fail(bound.error());
  logx::Printf("evalbridge: listening on 127.0.0.1:{} → {} ({}, model={})", port, bridge->ollamaURL,
               mode, bridge->model);
  logx::Printf("WARNING: evalbridge is a debug tool — do not expose to the network");
  if (!server->listen_after_bind()) return base::Fail(fmt::format("evalbridge: serving on port {} ended", port));
  return {};
}

}  // namespace

// Gives a set only if it holds at least one name. Blank text and text such as " , ," give no
// value, so callers can take has_value as "something was named". Repeated names collapse, and
// unknown ones stay in for applyStageDisables to report.
std::optional<std::set<std::string>> parseDisableStages(std::string_view text) {
  std::optional<std::set<std::string>> out;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  out.emplace();
  for (auto piece : base::Split(text, ",")) {
    auto t = base::TrimSpaceView(piece);
    if (!t.empty()) out->insert(std::string(t));
  }
  if (out->empty()) out.reset();
  return out;
}

void applyStageDisables(optimize::OptimizeConfig& cfg, const std::set<std::string>& names) {
  for (const auto& name : names) {
    bool known = false;
    for (const auto& stage : kEbStages) {
      if (stage.name == name) {
        // Writes through the member pointer, so the table alone decides which field changes and to
        // what.
        cfg.*stage.field = stage.value;
        known = true;
        break;
      }
    }
    // An unknown name does not stop the others from being applied. The handler calls this for each
    // optimized request, so the message repeats with each of them.
    if (!known) logx::Printf("evalbridge: unknown stage in --disable-stages: {} (ignored)", base::Quote(name));
  }
}

// The branches follow the order in which a request is handled: passthrough, then convert-only,
// then disabled stages. The budget suffix is added to whichever text was chosen.
std::string evalBridgeModeText(bool no_pipeline, bool convert_only, std::string_view disable_raw,
                               bool has_disables, int64_t force_budget) {
  std::string mode;
  if (no_pipeline) {
    mode = "passthrough (OpenAI→Ollama native)";
  } else if (convert_only) {
    mode = "convert-only (OpenAI→Anthropic→Ollama, no optimization)";
  } else if (has_disables) {
    mode = "pipeline with stages disabled: " + std::string(disable_raw);
  } else {
    mode = "with pipeline";
  }
  if (force_budget > 0) mode += fmt::format(" [force-budget={}]", force_budget);
  return mode;
}

std::unique_ptr<httplib::Server> newEvalBridgeServer(std::shared_ptr<const evalBridge> bridge) {
  auto server = httpserve::NewServer();
  server->set_write_timeout(std::chrono::seconds(300));
  // Each stored handler holds its own shared pointer, which keeps the bridge alive as long as the
  // server can call it.
  ebRoute(*server, "/v1/chat/completions", [bridge](const httplib::Request& req, httplib::Response& res) {
    ebHandleChatCompletions(*bridge, req, res);
  });
  ebRoute(*server, "/v1/models",
          [bridge](const httplib::Request&, httplib::Response& res) { ebHandleModels(*bridge, res); });
  // Does not contact Ollama, so it tells only that the bridge itself is answering.
  ebRoute(*server, "/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  return server;
}

void AddDebugEvalBridgeCommand(Command& root) {
  // The debug command must already be on the root, since the result of Child is used directly.
  Command& eb = root.Child("debug")->AddCommand({
      .use = "evalbridge",
      .short_help = "OpenAI-compatible proxy with vornami optimization pipeline",
      .long_help =
          "Start an OpenAI-compatible API server that routes requests through the\nvornami "
          "optimization pipeline before forwarding to Ollama.\n\nThis allows benchmarks like "
          "EvalPlus (which speak OpenAI format) to measure\nthe pipeline's impact on code "
          "generation quality.\n\nUsage:\n  vornami debug evalbridge --port 11436 --model "
          "qwen3.5:9b\n  vornami debug evalbridge --port 11436 --no-pipeline  # passthrough baseline",
      .run = runEvalBridge,
  });
  // runEvalBridge looks these flags up by the same strings, so a name has to be changed in both
  // places.
  auto& f = eb.Flags();
  f.Int("port", 11436, "Listen port");
  f.String("model", "qwen3.5:9b", "Default model name");
  f.String("ollama-url", "http://localhost:11434", "Ollama API URL");
  f.Bool("no-pipeline", false, "Disable optimization pipeline (passthrough: OpenAI→Ollama native)");
  f.Bool("convert-only", false,
         "Run the OpenAI→Anthropic→Ollama conversion path but SKIP all optimization stages "
         "(isolates conversion-fidelity from pipeline stages)");
  f.String("disable-stages", "",
           "Comma-separated optimization stages to disable, e.g. "
           "ToolOptimizer,DedupeToolResults,ContextCurator (ablation)");
  f.Int("force-budget", 0,
        "Override ContextMaxTokens to force a pressure tier (small value → High/Critical → "
        "destructive curation runs). 0 = use profile. Lets cheap conversations exercise the "
        "high-pressure path.");
  f.Bool("verbose", false, "Verbose logging").Short('v');
}

}  // namespace vornami::cmd

// The run's private proxy, the evaluation isolation and the helpers that
// prepare the recorded system prompt and tool list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text.h"
#include "connect/proxy.h"
#include "httpclient/httpclient.h"
#include "livereplay/canned_web.h"
#include "livereplay/catalogue.h"
#include "livereplay/internal/runner_parts.h"
#include "livereplay/runner.h"
#include "optimize/config.h"
#include "optimize/profiles.h"
#include "optimize/session_state.h"

namespace vornami::livereplay {

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

// The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
// which a plain char can hold for bytes above 127.
std::string proxyEnvLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Separates a file that cannot be opened or read, which gives nullopt, from an empty one, which
// gives an empty string. Binary mode keeps the line endings as they are on disk.
std::optional<std::string> readSetupFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Trims both ends and leaves inner white space alone, so " found it " becomes "found it". Text of
// nothing but white space becomes empty, which configureEvalIsolation treats as a missing fixture.
std::string trimFixtureText(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string defaultOllamaURL() { return envOr("OLLAMA_URL", "http://localhost:11434"); }
std::string harnessDefaultModel() { return envOr("OLLAMA_MODEL", "qwen3.5:9b"); }

// These overrides only switch flags on; no value of a variable clears a flag that the
// configuration already has set. A null configuration is ignored.
void applyLiveReplayOptimizeEnvOverrides(optimize::OptimizeConfig* cfg) {
  if (cfg == nullptr) return;
  const std::string baseline = envOr("VORNAMI_BASELINE_METRICS", "");
  // This comparison is exact, so "TRUE" and "yes" have no effect, whereas the planning switch
  // below accepts "false" in any letter case.
  if (baseline == "1" || baseline == "true") cfg->BaselineMetrics = true;
  const std::string planning = envOr("VORNAMI_PLANNING", "");
  if (planning == "0" || proxyEnvLower(planning) == "false") cfg->DisablePlanning = true;
}

// Splits the window between output and input. With 8192 tokens the output may take at most a
// quarter, 2048: a budget of 4096 drops to 2048 and leaves 6144 for the context, while a budget of
// 1024 is kept and leaves 7168.
void fitContextWindow(optimize::OptimizeConfig& cfg, int64_t numCtx) {
  // Zero or less means that no window was asked for, so the values from the defaults and the model
  // profile stay.
  if (numCtx <= 0) return;
  cfg.ContextWindowTokens = numCtx;
  const int64_t quarter = numCtx / 4;
  // A budget of zero or less counts as not set and takes the whole quarter.
  if (cfg.OutputBudgetTokens <= 0 || cfg.OutputBudgetTokens > quarter) cfg.OutputBudgetTokens = quarter;
  cfg.ContextMaxTokens = numCtx - cfg.OutputBudgetTokens;
}

// Builds the configuration, starts the proxy on its own thread and returns once /health answers
// with 200. Failures in the port, the mitigation name or the prepare step return before the thread
// exists, so they need no shutdown.
base::Result<runningProxy> startProxy(const RunScenarioOpts& opts, proxyStartTimings t,
                                      const std::function<base::Status(connect::Proxy&)>& prepare) {
  auto port = [&]() -> base::Result<int> {
    // Bind port 0 and let go again: the proxy binds that port when it serves.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return base::Fail(fmt::format("listen: {}", std::strerror(errno)));
    sockaddr_in a{};
    // The port stays zero from the initialisation, which asks the kernel for a free one;
    // getsockname then writes the chosen port back into the same structure.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // The text is taken before the socket is closed, because close may overwrite errno.
      std::string err = std::strerror(errno);
      ::close(fd);
      return base::Fail(fmt::format("listen: {}", err));
    }
    ::close(fd);
    return static_cast<int>(ntohs(a.sin_port));
  }();
  if (!port) return base::Fail(port.error());
  const std::string addr = fmt::format("127.0.0.1:{}", *port);

  optimize::OptimizeConfig cfg = optimize::DefaultOptimizeConfig();
  applyLiveReplayOptimizeEnvOverrides(&cfg);
  if (!opts.Model.empty()) {
    const optimize::ModelProfile p = optimize::LookupProfile(opts.Model);
    // Each profile value replaces the default only when it is positive, so zero in a profile means
    // that the default stands. OmitToolsField is a plain flag and is copied in either state.
    if (p.MaxContextTokens > 0) cfg.ContextMaxTokens = p.MaxContextTokens;
    if (p.OllamaContextWindow > 0) cfg.ContextWindowTokens = p.OllamaContextWindow;
    if (p.NumPredict > 0) cfg.OutputBudgetTokens = p.NumPredict;
    cfg.OmitToolsField = p.OmitToolsField;
  }
  // Has to follow the profile, since the cap applies to the budget the profile chose. A requested
  // window also replaces the profile's ContextMaxTokens.
  fitContextWindow(cfg, opts.NumCtx);
  auto proxyCfg = std::make_shared<optimize::OptimizeConfig>(cfg);
  // From here on later steps win: the minimal profile, then the single mitigation, then the hook,
  // which sees the finished configuration and may change any of it.
  proxyCfg->AggressiveMode = "never";
  if (opts.Profile == "minimal") MinimalOptimizeFlags(*proxyCfg);
  if (!opts.OnlyMitigation.empty()) {
    // An unknown name ends the start with an error. Names are matched with their letter case, so
    // "Planning" is refused where "planning" is valid.
    if (auto st = ApplyOnlyMitigation(opts.OnlyMitigation, *proxyCfg); !st) {
      return base::Fail(fmt::format("only-mitigation: {}", st.error().message()));
    }
  }
  if (opts.ConfigHook) opts.ConfigHook(*proxyCfg);

  auto proxy = std::make_unique<connect::Proxy>();
  proxy->ListenAddr = addr;
  proxy->Model = opts.Model;
  proxy->OllamaURL = opts.OllamaURL;
  proxy->OptimizeConfig = proxyCfg;
  proxy->NumCtxOverride = opts.NumCtx;
  // Any one of three requests sets this flag: the minimal profile, a single chosen mitigation or
  // the explicit option.
  proxy->DisableMitigations = opts.Profile == "minimal" || !opts.OnlyMitigation.empty() || opts.DisableMitigations;
  proxy->Quiet = opts.Quiet;
  proxy->CLIVersion = "test";
  proxy->WebSearch.Enabled = true;
  // Search and fetch are answered from canned data, so a replay does not depend on the network.
  // The search options are ignored; only the query selects the answer.
  proxy->WebSearchFunc = [](const base::Context&, std::string_view query,
                            const websearch::SearchOpts&) -> base::Result<std::string> {
    return webSearchResults(query);
  };
  proxy->WebFetchFunc = [](const base::Context&, std::string_view url) -> base::Result<websearch::FetchResult> {
    return cannedFetchResult(url);
  };
  if (envOr("VORNAMI_A3_PREFIX_METRICS", "") == "1") {
    // Created after the hook has run, so a changed ContextShadowMaxMB is taken into account.
    proxy->Session = optimize::NewSessionState(proxyCfg->ContextShadowMaxMB);
  }

  if (prepare) {
    // The last chance to alter the proxy while a single thread uses it, because the serving thread
    // starts below. A failure here ends the start.
    if (auto st = prepare(*proxy); !st) return base::Fail(st.error());
  }

  // The serving thread signals its end through `ended`; stop waits for it.
  auto ended = std::make_shared<std::promise<void>>();
  auto endedFuture = std::make_shared<std::shared_future<void>>(ended->get_future().share());
  // A plain pointer for the thread and for stop. It stays valid when the unique_ptr moves into the
  // result, as the object itself does not move, but the proxy must outlive the serving thread.
  connect::Proxy* raw = proxy.get();
  auto serving = std::make_shared<std::thread>([raw, ended] {
    (void)raw->ListenAndServe();
    // Set after ListenAndServe returns for whatever reason, so the wait loop can tell that serving
    // is over without knowing why.
    ended->set_value();
  });
  // Held through a shared pointer so that every copy of the stop function sees the same flag. The
  // flag is a plain bool, so stop is not meant to be called from two threads at once.
  auto stopped = std::make_shared<bool>(false);
  const auto shutdownWait = t.shutdown;
  std::function<void()> stop = [raw, serving, stopped, shutdownWait] {
    if (*stopped) return;
    *stopped = true;
    (void)raw->Shutdown(base::Context::Background().WithTimeout(shutdownWait));
    if (serving->joinable()) serving->join();
  };

  httpclient::Client client(httpclient::Options{.connect_timeout = std::chrono::milliseconds(500),
                                                .total_timeout = std::chrono::milliseconds(1000),
                                                .disable_keep_alives = true});
  const auto deadline = std::chrono::steady_clock::now() + t.ready;
  // Asks /health until the deadline passes. The clock is checked only between attempts, so a slow
  // last attempt can run somewhat past it.
  while (std::chrono::steady_clock::now() < deadline) {
    httpclient::Request req;
    req.method = "GET";
    req.url = "http://" + addr + "/health";
    auto resp = client.Do(base::Context::Background().WithTimeout(std::chrono::seconds(1)), req, 4096);
    if (resp && resp->status == 200) {
      return runningProxy{std::move(proxy), addr, std::move(stop)};
    }
    // A wait of zero only looks at the state. If serving has already ended, no further attempt can
    // succeed, so the loop leaves before the deadline.
    if (endedFuture->wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    std::this_thread::sleep_for(t.pollEvery);
  }
  // The thread must be joined on this path as well, since destroying a std::thread that is still
  // joinable terminates the program.
  stop();
  return base::Fail(fmt::format("proxy at {} not ready after 3s", addr));
}

// Copies the three texts untrimmed; configureEvalIsolation does the trimming and chooses the
// fallbacks.
isolationFixtures loadIsolationFixtures(std::string_view scenariosDir, const Scenario& sc) {
  const RoleFixtures rf = LoadRoleFixtures(std::string(scenariosDir), sc);
  return {rf.plannerPrefillText(), rf.helperTaskText(), rf.agentToolResultText()};
}

// Replaces the other roles with recorded output, so that only the role under test runs on the
// model. It changes the given proxy and returns the plan to prefill and the helper's task, either
// of which may be empty.
std::pair<std::string, std::string> configureEvalIsolation(std::string_view prompt, connect::Proxy& proxy,
                                                           replayLogger& logger, const RunScenarioOpts& opts,
                                                           const Scenario& sc, const isolationFixtures& fx) {
  // With isolation off, the proxy is left untouched and both texts are empty.
  if (!opts.EvalIsolation) return {};
  // The proxy holds its configuration through a shared pointer, so every other holder of it sees
  // planning disabled too.
  if (proxy.OptimizeConfig) proxy.OptimizeConfig->DisablePlanning = true;
  const std::string agentResult = trimFixtureText(fx.AgentToolResult);
  if (!agentResult.empty()) {
    auto d = std::make_shared<connect::CannedSubAgentDispatcher>();
    d->Summary = agentResult;
    proxy.SubAgentDispatcher = d;
    logger.Logf("[eval] role-isolated: subagent=canned fixture ({} chars)", agentResult.size());
  } else {
    proxy.SubAgentDispatcher = std::make_shared<connect::EvalDisabledSubAgentDispatcher>();
    logger.Logf("[eval] role-isolated: planning=disabled subagent=disabled");
  }
  std::string prefill;
  // A planner gets no plan, since writing one is what is being tested. Other roles get the
  // fixture's plan or, if it is blank, the scenario's SyntheticV2 just as written, without
  // trimming.
  if (opts.Role.value != "planner") {
    prefill = trimFixtureText(fx.PlannerPrefill);
    if (prefill.empty()) prefill = sc.SyntheticV2;
  }
  std::string helper;
  // A scenario with recorded messages or user content already has its own opening, so the helper's
  // task stays empty there.
  if (opts.Role.value == "helper" && sc.MessagesFile.empty() && sc.UserContentFile.empty()) {
    helper = trimFixtureText(fx.HelperTask);
    // With no task in the fixture, the prompt is wrapped in an envelope, of the "explore" kind
    // unless the scenario names another.
    if (helper.empty()) helper = FormatHelperSubAgentTask(prompt, sc.HelperEnvelopeKind.empty() ? "explore" : sc.HelperEnvelopeKind);
  }
  return {prefill, helper};
}

// Takes the address from the environment at each call, not from the run's options. A failed
// request, a status other than 200, invalid JSON and a version that is not text all give an empty
// string.
std::string getOllamaVersion() {
  httpclient::Client client(httpclient::Options{.total_timeout = std::chrono::seconds(5)});
  httpclient::Request req;
  req.method = "GET";
  req.url = defaultOllamaURL() + "/api/version";
  auto resp = client.Do(base::Context::Background().WithTimeout(std::chrono::seconds(5)), req, 1 << 16);
  if (!resp || resp->status != 200) return "";
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  // The parser is told not to throw, so bad input arrives as a discarded value. The order of the
  // tests matters: the key is looked up only once the value is known to be an object that contains
  // it.
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) return "";
  return doc["version"].get<std::string>();
}

// Gives one entry for each tool, in order. A missing or null name becomes an empty string, so
// positions match the input; a name of another type fails the whole list.
base::Result<std::vector<std::string>> extractToolNames(std::string_view toolsJSON) {
  auto doc = nlohmann::json::parse(toolsJSON, nullptr, false);
  if (doc.is_discarded()) return base::Fail("parse tools JSON: invalid JSON");
  if (!doc.is_array()) return base::Fail("parse tools JSON: not a list of tools");
  std::vector<std::string> names;
  names.reserve(doc.size());
  for (const auto& t : doc) {
    if (!t.is_object()) return base::Fail("parse tools JSON: a tool is not an object");
    if (!t.contains("name") || t["name"].is_null()) {
      names.emplace_back();
      continue;
    }
    if (!t["name"].is_string()) return base::Fail("parse tools JSON: a tool name is not a text");
    names.push_back(t["name"].get<std::string>());
  }
  return names;
}

// Unlike extractToolNames, this drops empty names, so positions need not match the file. An
// unreadable or malformed file gives an empty list, and the caller cannot tell these apart from a
// file without names.
std::vector<std::string> loadToolNamesFromScenariosDir(std::string_view dir, const Scenario& sc) {
  const std::string file = sc.ToolsFile.empty() ? "quelby_tools.json" : sc.ToolsFile;
  auto text = readSetupFile(std::filesystem::path(dir) / file);
  if (!text) return {};
  auto names = extractToolNames(*text);
  if (!names) return {};
  std::vector<std::string> out;
  for (auto& n : *names) {
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::string sanitizeSystemPaths(std::string_view system, std::string_view root) {
  std::string out(system);
  // An empty root must leave here: searching for an empty string succeeds at every position, and
  // the loop below would never advance.
  if (root.empty() || root == kFakeRepoRoot) return out;
  std::string result;
  size_t pos = 0;
  while (true) {
    size_t hit = out.find(root, pos);
    if (hit == std::string::npos) break;
    result.append(out, pos, hit - pos);
    result.append(kFakeRepoRoot);
    // Continues behind the match in the source text, so what was inserted is not searched again.
    // That matters when the root is itself part of the fake root, such as "/home".
    pos = hit + root.size();
  }
  result.append(out, pos);
  return result;
}

// Expects the system prompt as a JSON list of blocks. Anything else, such as a prompt that is a
// single JSON string, is logged and returned as it came.
std::string stripGitStatusFromSystem(replayLogger& logger, const std::string& system) {
  logger.Helper();
  auto blocks = nlohmann::json::parse(system, nullptr, false);
  if (blocks.is_discarded() || !blocks.is_array()) {
    logger.Logf("stripGitStatusFromSystem: cannot parse system blocks: {}",
                blocks.is_discarded() ? "invalid JSON" : "not a list of blocks");
    return system;
  }
  // The match takes in the line breaks before the heading and runs to the first blank line or the
  // end of the text; (?s) lets the dot cross lines. One line break replaces it all, so
  // "Env\n\ngitStatus: clean\nmain\n\nRest" becomes "Env\nRest".
  static const RE2 pattern(R"((?s)\n*gitStatus:.*?(?:\n\n|\z))");
  bool changed = false;
  for (auto& b : blocks) {
    if (!b.is_object() || !b.contains("text") || !b["text"].is_string()) continue;
    std::string text = b["text"].get<std::string>();
    if (text.find("gitStatus:") == std::string::npos) continue;
    std::string replaced = text;
    RE2::GlobalReplace(&replaced, pattern, "\n");
    if (replaced == text) continue;
    b["text"] = replaced;
    changed = true;
    logger.Logf("Stripped gitStatus section from system prompt");
  }
  // Without a change the input is returned byte for byte. Writing it out again would sort the keys
  // and could alter the spacing.
  if (!changed) return system;
  // Bytes that are not valid UTF-8 are replaced in the output; the default error handler would
  // throw on them.
  return blocks.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string buildClaudeMdReminder(std::string_view frozenDir) {
  auto text = readSetupFile(std::filesystem::path(frozenDir) / "CLAUDE.md");
  // Only an unreadable file gives no reminder. An empty CLAUDE.md still yields the frame around an
  // empty body.
  if (!text) return "";
  return fmt::format(
      "<system-reminder>\n# claudeMd\nContents of {}/CLAUDE.md (project instructions, checked into the "
      "codebase):\n\n{}\n</system-reminder>",
      kFakeRepoRoot, *text);
}

// Looks for fixed phrases anywhere in the message, with their letter case. "reading SSE stream:
// connection reset by peer" matches, while "model not found" does not.
bool isTransientSSEError(const base::Error& err) {
  const std::string& m = err.message();
  for (std::string_view s : {"failed to parse JSON", "connection refused", "connection reset", "broken pipe"}) {
    if (m.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vornami::livereplay

// The runner's pieces: the private proxy and the evaluation isolation, the
// conversation helpers, large-read distillation and live planning.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "connect/proxy.h"
#include "httpclient/httpclient.h"
#include "livereplay/records.h"

namespace vornami::livereplay {

// Settings read when first used.
std::string defaultOllamaURL();    // OLLAMA_URL, else "http://localhost:11434"
std::string harnessDefaultModel();  // OLLAMA_MODEL, else "qwen3.5:9b"

// A running private proxy; stop() shuts it down within 2 s and waits for
// its serving thread. Calling stop() again does nothing.
struct runningProxy {
  std::unique_ptr<connect::Proxy> proxy;
  std::string addr;  // "127.0.0.1:<port>"
  std::function<void()> stop;

  runningProxy(std::unique_ptr<connect::Proxy> p, std::string a, std::function<void()> s)
      : proxy(std::move(p)), addr(std::move(a)), stop(std::move(s)) {}
  runningProxy(runningProxy&& other) noexcept
      : proxy(std::move(other.proxy)), addr(std::move(other.addr)), stop(std::exchange(other.stop, nullptr)) {}
  runningProxy& operator=(runningProxy&&) = delete;
  // No serving thread outlives its proxy, whatever way the owner leaves.
  ~runningProxy() {
    if (stop) stop();
  }
};

// How long startProxy waits for the health check; tests shrink it.
struct proxyStartTimings {
  std::chrono::milliseconds ready{3000};
  std::chrono::milliseconds pollEvery{20};
  std::chrono::milliseconds shutdown{2000};
};

// The waits RunScenario's proxy uses; tests shrink them.
inline proxyStartTimings runProxyTimings{};

// `prepare` (optional) finishes the proxy's set-up before it serves: the
// proxy's fields are only written before its threads read them.
base::Result<runningProxy> startProxy(const RunScenarioOpts& opts, proxyStartTimings t = {},
                                      const std::function<base::Status(connect::Proxy&)>& prepare = {});
void applyLiveReplayOptimizeEnvOverrides(optimize::OptimizeConfig* cfg);
// The run's context window: the output budget at most a quarter of it.
void fitContextWindow(optimize::OptimizeConfig& cfg, int64_t numCtx);

// Canned role outputs of one scenario, as the isolation uses them.
struct isolationFixtures {
  std::string PlannerPrefill{};
  std::string HelperTask{};
  std::string AgentToolResult{};
};
// The scenario's fixture file (below the scenarios folder); empty fixtures
// when it is absent or unreadable.
isolationFixtures loadIsolationFixtures(std::string_view scenariosDir, const Scenario& sc);

// Returns the planner prefill and the helper task (both empty without
// isolation).
std::pair<std::string, std::string> configureEvalIsolation(std::string_view prompt, connect::Proxy& proxy,
                                                           replayLogger& logger, const RunScenarioOpts& opts,
                                                           const Scenario& sc, const isolationFixtures& fx);

std::string getOllamaVersion();
base::Result<std::vector<std::string>> extractToolNames(std::string_view toolsJSON);
std::vector<std::string> loadToolNamesFromScenariosDir(std::string_view dir, const Scenario& sc);
std::string sanitizeSystemPaths(std::string_view system, std::string_view root);
std::string stripGitStatusFromSystem(replayLogger& logger, const std::string& system);
std::string buildClaudeMdReminder(std::string_view frozenDir);
bool isTransientSSEError(const base::Error& err);

// Large reads and conversation helpers.
inline constexpr size_t kLargeReadBytes = 12000;
// Distilled texts keyed by the Read call's path, offset and limit: another
// section of the same file is another entry.
using distillCache = std::map<std::string, std::string, std::less<>>;
std::string distillCacheKey(std::string_view input);

// The distillation request's wait; tests shrink it.
inline std::chrono::milliseconds distillTimeout{90000};

int extractContextForLargeReads(replayLogger& logger, std::string_view proxyAddr, std::vector<std::string>& results,
                                const std::vector<ToolCallRecord>& records, std::string_view task, distillCache& cache);
std::string runDistillationTurn(replayLogger& logger, std::string_view proxyAddr, std::string_view content,
                                std::string_view task);
std::string buildSectionNavigationHint(const std::vector<ToolCallRecord>& records);
std::string buildEditFailureRedirect(const std::vector<ToolCallRecord>& records);
std::string buildAssistantContent(const TurnResult& r);  // a JSON list
std::vector<std::string> insertRawBeforeLastUser(std::vector<std::string> messages, std::string message);
base::Result<std::vector<std::string>> collapseReplayMessages(std::vector<std::string> messages);
std::string truncate(std::string_view text, size_t n);

std::string livePlannerModel(const RunScenarioOpts& opts);
bool plannerModelAvailable(std::string_view ollamaURL, std::string_view model);
std::string runLivePlanning(std::string_view prompt, connect::Proxy& proxy, replayLogger& logger,
                            const RunScenarioOpts& opts, const Scenario& sc);

// The turn loop's request: max_tokens and the thinking budget for a
// context size, and one streamed request to the proxy.
std::pair<int64_t, int64_t> turnBudgets(int64_t numCtx);
struct turnOutcome {
  std::optional<TurnResult> result{};
  std::string failure{};                  // a request or status failure, as recorded
  std::optional<base::Error> streamErr{};  // the answer stream broke
};
turnOutcome postTurn(const base::Context& ctx, httpclient::Client& client, std::string_view addr, std::string body,
                     std::chrono::milliseconds timeout, int turn);

// Message and block builders (compact JSON texts).
std::string textBlockJSON(std::string_view text);
std::string thinkingBlockJSON(std::string_view text);
std::string messageJSON(std::string_view role, std::string_view contentList);

}  // namespace vornami::livereplay

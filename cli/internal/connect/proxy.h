// The proxy: the local Messages-API endpoint a coding agent talks to.
//
//   connect::Proxy proxy;
//   proxy.ListenAddr = "127.0.0.1:" + port;
//   proxy.OllamaURL = cfg.OllamaURL;
//   proxy.Session = optimize::NewSessionState(cfg.ContextShadowMaxMB);
//   std::thread serve([&] { (void)proxy.ListenAndServe(); });
//   ...
//   (void)proxy.Shutdown(base::Context::Background().WithTimeout(5s));
//
// "/v1/messages" admits streaming POSTs from this machine, answers the
// agent's quota and title probes, and sends a model named "local:<name>" to
// the local Ollama server through the optimizer and the orchestration loop
// (the local road); other models take the relay road. "/health",
// "/capture", "/debug" and "/timing-profile" are the small routes.
//
// Files: proxy.cpp (server, routes, health, cancel tracker, shutdown),
// door.cpp (the messages handler and the preprocessing both roads share),
// local_road.cpp (the local road and its completion), local.cpp (the
// Ollama runner, statistics, error texts, prompt dumps).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/hints.h"
#include "engine/orchestration.h"
#include "websearch/websearch.h"
#include "httpserve/response.h"
#include "optimize/config.h"
#include "optimize/pipeline.h"
#include "optimize/session_state.h"
#include "optimize/shadow.h"
#include "optimize/trace.h"
#include "session/session.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace vornami::relay {
struct RelayClient;
class RelayStream;
}  // namespace vornami::relay

namespace vornami::connect {

class sseWriter;
class sessionAggregator;
class relayAnswer;

// The waits of one relay answer (tests shrink them).
struct relayTimings {
  std::chrono::milliseconds ping{5000};         // pings until the first content
  std::chrono::milliseconds watchdogTick{2000};
  std::chrono::milliseconds absolute{300000};   // the whole answer
  std::chrono::milliseconds stall{180000};      // without any bytes
  std::chrono::milliseconds tunnelWait{3000};   // re-arming the tunnel
  // Opening the tunnel before the post: a relay not reached by then is
  // reported to the agent instead of retried for as long as it waits.
  std::chrono::milliseconds relayReach{10000};
};

// How the agent's file paths map to this disk: the repository root as the
// agent sees it, and where a path it names lies on disk (identity when
// unset). The replay harness shows a frozen snapshot under a fixed root.
struct RepoView {
  std::string RepoRoot{};
  std::function<std::string(std::string_view)> ToDisk{};
};

// One finished local-road request, as the owner's dashboards show it.
struct RequestStats {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  double ReductionPercent = 0;
  int64_t InferenceTimeMs = 0;
  double TokensPerSecond = 0;
  int64_t ToolsOriginal = 0;
  int64_t ToolsOptimized = 0;
  std::string PressureTier{};
  int64_t HelpersDispatched = 0;
  std::vector<std::string> HelperTypes{};

  // "Tokens: 40000 → 10000 (75.0% reduction)\nInference: 2.5s · 12.3 tok/s\n…"
  std::string Format() const;
};

// Answers every Agent call with a fixed summary (the replay harness evaluates
// one role alone, without a second model).
class CannedSubAgentDispatcher final : public engine::SubAgentDispatcher {
 public:
  engine::SubAgentResult Dispatch(const base::Context& ctx, const engine::AgentCall& call,
                                  const std::vector<optimize::CulledShadowItem>& items,
                                  const engine::SubAgentConfig& config) override;
  std::string Summary;
  std::string Model;  // "canned-fixture" when empty
};

// Tells the model that sub-agents are off and which tools to use instead.
class EvalDisabledSubAgentDispatcher final : public engine::SubAgentDispatcher {
 public:
  engine::SubAgentResult Dispatch(const base::Context& ctx, const engine::AgentCall& call,
                                  const std::vector<optimize::CulledShadowItem>& items,
                                  const engine::SubAgentConfig& config) override;
};

// Shadow content the agent asked for, appended to the next request.
struct shadowInjection {
  std::string ToolUseID;
  std::string Content;
  std::string ToolName;
};

// A relay turn the agent gave up on, per agent session.
struct cancelledTurn {
  int64_t turn = 0;
  int64_t turns = 0;
  int64_t explore = 0;
  int64_t attempt = 0;
  std::chrono::steady_clock::time_point at{};
};

// Threads: the owner fills the public fields before ListenAndServe and
// leaves them alone afterwards; each request then runs on a handler task of
// its own, many at once, reading them. Shared between those tasks: shadowMu_
// guards the queued shadow injections, cancelMu_ the cancelled-turn tracker,
// stateMu_ the hints and the last trace (handed out whole), the aggregator
// locks its own counts, and Server::mu the bound address, the stopping flag
// and the count of running handlers. OnRequestComplete and the sub-agent
// dispatcher are called from several request tasks at once. Shutdown may
// run on any thread; the destructor only after ListenAndServe returned.
class Proxy {
 public:
  Proxy();
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Filled by the owner before ListenAndServe.
  std::string ListenAddr;  // "127.0.0.1:<port>" (port 0: a free one)
  std::shared_ptr<::vornami::relay::RelayClient> RelayClient;
  std::string Model;      // relay model when the agent names none; "qwen3.5:9b" when empty
  std::string OllamaURL;  // "http://localhost:11434" when empty
  std::shared_ptr<optimize::OptimizeConfig> OptimizeConfig;
  int64_t NumCtxOverride = 0;
  bool Quiet = false;
  std::string LocalNodeID;
  std::shared_ptr<optimize::Pipeline> OptPipeline;
  std::string CLIVersion;
  std::shared_ptr<optimize::ShadowStore> ShadowStore;
  std::shared_ptr<optimize::SessionState> Session;
  // Called after each finished local-road request, on the request's task.
  std::function<void(std::string_view requestID, const RequestStats& stats,
                     const optimize::RequestTrace* trace)>
      OnRequestComplete;
  // Replaces the local road's own sub-agent dispatcher when set.
  std::shared_ptr<engine::SubAgentDispatcher> SubAgentDispatcher;
  // Answers the local sub-agents' file tools (Read, Glob, Grep; see
  // localagent/localagent.h); empty: the project's own files.
  std::function<std::pair<std::string, bool>(std::string_view tool, std::string_view input)>
      SubAgentFSResolve;
  int64_t ContentOffloadThresholdBytes = 0;
  // Web tools: offered on both roads and run here while enabled, which they
  // are by default as in the configuration file; tests switch them off here.
  websearch::Config WebSearch;
  // Replace the real search and fetch on the local road when set (the
  // replay harness answers from canned pages); the relay road never uses them.
  std::function<base::Result<std::string>(const base::Context&, std::string_view query,
                                          const websearch::SearchOpts& opts)>
      WebSearchFunc;
  std::function<base::Result<websearch::FetchResult>(const base::Context&, std::string_view url)> WebFetchFunc;
  bool DisableMitigations = false;
  // Relay road: where tool outputs go before the envelope leaves (needs the
  // relay client's tunnel), and the view for tool path checks (the working
  // directory when unset).
  std::shared_ptr<session::Store> SessionStore;
  std::optional<RepoView> PathCheckView;

  // Serves until the server stops (Shutdown) and returns its error; a port
  // in use gets a hint to choose another.
  base::Status ListenAndServe();
  // Logs the session summary, refuses new requests and lets open ones finish
  // until `ctx` ends; then it cancels them (their streams still end as whole
  // messages) and waits for them. Without a server it only logs.
  base::Status Shutdown(const base::Context& ctx);
  // The messages handler for in-process callers (the chat gateway).
  void HandleMessages(const base::Context& ctx, const httplib::Request& req,
                      httpserve::ResponseWriter& w);

  // "127.0.0.1:<port>" once the server is bound; empty before. Waits up to
  // `timeout` for the bind (tests and owners that listen on port 0).
  std::string BoundAddr(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Hints and last trace: proxy-wide values, replaced whole.
  std::shared_ptr<engine::OrchestrationHints> OrchHints() const;
  void SetOrchHints(std::shared_ptr<engine::OrchestrationHints> hints);
  std::shared_ptr<optimize::RequestTrace> LastTrace() const;
  void SetLastTrace(std::shared_ptr<optimize::RequestTrace> trace);

  // The rest is the package's own (the door, the roads and their tests).
  void handleMessages(const base::Context& ctx, const httplib::Request& req,
                      httpserve::ResponseWriter& w);
  // Returns the loop breaker's ready answer and the loop signal (both empty
  // when none).
  std::pair<std::string, std::string> preprocessRequest(base::json::RawObject& body, bool local);
  void applyShadowInjections(base::json::RawObject& body);
  void queueShadowInjection(shadowInjection injection);
  void handleLocalPassthrough(const base::Context& ctx, const httplib::Request& req,
                              httpserve::ResponseWriter& w, base::json::RawObject body,
                              const std::string& model, const std::string& reportModel);
  // The relay road after the door's shared steps: `payload` is the
  // prepared request; the event stream is open.
  void handleRelayRoad(const base::Context& ctx, const httplib::Request& req,
                       const std::shared_ptr<sseWriter>& sse, const base::json::RawObject& body,
                       const std::string& relayModel, const std::string& clientModel);
  // Relays the relay's answer to the agent until it ends; closes `body`.
  // `answer` was opened before the post: its message start (with the
  // agent's model name) is out.
  void pipeRelay(const base::Context& ctx, const std::shared_ptr<sseWriter>& sse, relayAnswer& answer,
                 std::unique_ptr<relay::RelayStream> body, const std::string& requestID,
                 const std::string& sessionID, int64_t turn, int64_t turnCount, int64_t exploreStreak);
  relayTimings relayTimes{};
  void recordCancelledTurn(std::string_view sessionID, int64_t turn, int64_t turns,
                           int64_t explore);
  int64_t detectResubmitAfterCancel(std::string_view sessionID, int64_t turns, int64_t explore);
  std::string ollamaURL() const;
  // The hooks above when set, else the real search and fetch (webtools.cpp).
  base::Result<std::string> doWebSearch(const base::Context& ctx, std::string_view query,
                                        const websearch::SearchOpts& opts);
  base::Result<websearch::FetchResult> doWebFetch(const base::Context& ctx, std::string_view url);
  sessionAggregator& sessionAgg() { return *sessionAgg_; }
  // How long a cancelled turn counts for a resubmission (tests shorten it).
  std::chrono::steady_clock::duration resubmitWindow = std::chrono::seconds(30);
  // Local road: Ollama silent this long mid-answer ends it with a time-out.
  std::chrono::milliseconds localStall{180000};

 private:
  friend struct localRoadSeam;

  void handleHealth(const base::Context& ctx, const httplib::Request& req,
                    httpserve::ResponseWriter& w);

  std::mutex shadowMu_;  // guards pendingShadowInjections_
  std::vector<shadowInjection> pendingShadowInjections_;
  std::mutex cancelMu_;  // guards cancelTracker_
  std::map<std::string, cancelledTurn, std::less<>> cancelTracker_;
  std::unique_ptr<sessionAggregator> sessionAgg_;

  mutable std::mutex stateMu_;  // guards hints_ and lastTrace_
  std::shared_ptr<engine::OrchestrationHints> hints_;
  std::shared_ptr<optimize::RequestTrace> lastTrace_;

  struct Server;
  std::shared_ptr<Server> server_;
  // Parent of every request's context: Shutdown ends it when its wait is over.
  base::Context requests_;
  // The local road hands the messages it decoded to the optimizer and takes
  // back the ones it wrote, and carries decoded contents to the next
  // request; false decodes the body's list afresh each time and carries
  // nothing (the longer way, which tests compare the requests against).
  bool reuseDecodedMessages_ = true;

  // The last local request's decoded contents, for the next one to start
  // from: an agent sends its whole conversation every turn. A request takes
  // the memo whole, so no two share one.
  std::shared_ptr<translate::ContentMemo> takeContentMemo();
  void keepContentMemo(std::shared_ptr<translate::ContentMemo> memo);
  std::mutex memoMu_;  // guards keptMemo_
  std::shared_ptr<translate::ContentMemo> keptMemo_;
};

}  // namespace vornami::connect

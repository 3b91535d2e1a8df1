// The local web dashboard: the page's files and the JSON routes under /api/
// on 127.0.0.1, the ring of the proxy's finished requests with the
// optimizer's activity over them, and the benchmark, sweep and model-pull
// work the page starts.
//
//   auto dash = app::NewWebUI(app, {.updates = source});
//   dash->Start();  // serves until Stop
//
// Files: webui.cpp (server, request guard, route table, core routes),
// webui_json.cpp (the status and configuration answers), webui_stats.cpp
// (request ring, activity, capture), webui_qualify.cpp (benchmark, sweep,
// models, pulls, Ollama status, client-only verdict), webui_assets.cpp (the
// embedded page).
//
// Threads: the server answers each request on a worker of its own; the
// benchmark, sweep, pull and folder-opening tasks run on threads of their
// own that hold the WebUI (made by NewWebUI) until they end, so quitting
// the app never waits for an hour-long sweep: Stop cancels the pulls and
// cuts the tasks off from the app, whose object may then go away. Every area has its own mutex (see
// the members); the application lock is taken before any of them, never
// after, and none is held across a call to Ollama, the relay or the
// benchmark engine (reloadBenchResultsFromDisk and the pull start read
// local files under theirs).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/seams.h"
#include "app/status.h"
#include "auth/auth.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "benchmark/result.h"
#include "classify/fit.h"
#include "config/config.h"
#include "connect/proxy.h"
#include "connect/relay/relay_client.h"
#include "httpserve/server.h"
#include "optimize/trace.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vornami::app {

class App;

// What the dashboard needs of the updater: its record, and one check now
// (a failure is the updater's to log; the record then stays as it was).
struct UpdateInfoSource {
  std::function<UpdateInfo()> info{};
  std::function<void()> checkNow{};
};

struct WebUIOptions {
  // Unset: the app's updater's Info() and CheckNow().
  UpdateInfoSource updates{};
  // Runs the file manager ("xdg-open <folder>"); the process's runner when null.
  base::ProcessRunner* runner = nullptr;
  httpserve::Limits limits{};
  std::chrono::milliseconds stopTimeout{2000};
  // The reachability call of /api/ollama-status.
  std::chrono::milliseconds ollamaStatusTimeout{3000};
  // The clock of the caches' ages (and of what else the dashboard dates).
  std::function<std::chrono::system_clock::time_point()> now{};
};

inline constexpr size_t kRequestStatsRingSize = 50;
inline constexpr std::string_view kDefaultOllamaURL = "http://localhost:11434";
inline constexpr int kActivityDefaultWindow = 100;

// One finished request of the ring. The trace is shared with readers and
// never changed after it was recorded.
struct requestStatsEntry {
  std::string ID{};
  std::chrono::system_clock::time_point Timestamp{};
  connect::RequestStats Stats{};
  std::shared_ptr<const optimize::RequestTrace> Trace{};

  void ToJSON(base::json::Writer& w) const;
};

struct middlewareAgg {
  std::string Name{};
  int64_t Fired = 0;
  int64_t Won = 0;
  int64_t BytesSaved = 0;
  double FireRate = 0;
  double WinRate = 0;
  friend bool operator==(const middlewareAgg&, const middlewareAgg&) = default;
};

struct prefixBucket {
  std::string Label{};
  int64_t Count = 0;
  friend bool operator==(const prefixBucket&, const prefixBucket&) = default;
};

struct ActivityAggregatesResult {
  int64_t Sampled = 0;
  int64_t Window = 0;
  std::vector<middlewareAgg> Middlewares{};  // null in JSON when empty
  double RetentionMean = 0;
  int64_t TotalBytesBefore = 0;
  int64_t TotalBytesAfter = 0;
  double ShadowHitRate = 0;
  int64_t ShadowStores = 0;
  int64_t ShadowLookups = 0;
  std::vector<prefixBucket> PrefixHistogram{};  // null in JSON when empty
  int64_t PrefixSamples = 0;

  void ToJSON(base::json::Writer& w) const;
};

// The stages always examined, in this order.
const std::vector<std::string>& middlewareNames();

struct firedWon {
  bool fired = false;
  bool won = false;
  int64_t saved = 0;
};
firedWon firedAndWon(std::string_view name, const optimize::RequestTrace& trace,
                     const std::map<std::string, int64_t, std::less<>>& savings);
// `entries` newest first; a window below 1 counts as kActivityDefaultWindow.
ActivityAggregatesResult computeActivityAggregates(const std::vector<requestStatsEntry>& entries, int window);

// One row of /api/models' tier list.
struct tierInfo {
  std::string Role{};
  std::string Model{};
  bool Available = false;
  bool Current = false;
  std::string Status{};
  double PeakTPS = 0;
  int64_t MaxCtx = 0;
  double MinTPS = 0;
  int64_t SizeBytes = 0;
  std::string Reason{};

  void ToJSON(base::json::Writer& w) const;
};
// Fills Status, Reason, PeakTPS and MaxCtx of `row` from the saved result
// and skip marker of its model.
void tierStatus(const classify::TierSpec& tier, tierInfo& row);

// The status answer: the record's keys, the configuration without secrets.
void writeStatusJSON(base::json::Writer& w, const StatusInfo& s);
// The configuration under the file's keys, from an allow-list that names
// no secret.
void writeConfigJSON(base::json::Writer& w, const config::Config& c);
void writeUpdateInfoJSON(base::json::Writer& w, const UpdateInfo& u);

// The dashboard's request guard: a request a web page other than the
// dashboard's own could have sent. `port` is the dashboard's. Refuses a Host
// other than 127.0.0.1:<port> or localhost:<port>, an Origin other than the
// dashboard's, and a peer not on this machine. The text of the refusal, or
// nullopt when the request passes.
std::optional<std::string> foreignRequest(const httplib::Request& req, int port);
// A state-changing request must say it carries JSON (a form or text/plain
// post is what a foreign page can send without asking).
bool isJSONContentType(std::string_view content_type);

// The page's files: path (no leading slash) -> bytes; content type by name.
std::optional<std::string_view> webAsset(std::string_view path);
std::string_view assetContentType(std::string_view path);
size_t webAssetCount();

class WebUI final : public Dashboard, public std::enable_shared_from_this<WebUI> {
 public:
  WebUI(App& app, WebUIOptions options);
  ~WebUI() override;
  WebUI(const WebUI&) = delete;
  WebUI& operator=(const WebUI&) = delete;

  // ---- Dashboard ----
  base::Status Start() override;
  void Stop() override;
  void RecordTrace(std::string_view id, const connect::RequestStats& stats,
                   const optimize::RequestTrace* trace) override;
  std::vector<tui::RequestStatsEntry> RecentRequests() override;
  void RefreshRelayStats(const std::string& relay_url, const std::string& relay_token) override;
  std::optional<relay::UserStatsResponse> CachedRelayStats() override;
  std::optional<Sweep> RunningSweep() override;
  std::optional<Pull> RunningPull() override;
  std::optional<Newest> NewestRequest() override;

  void RecordRequest(std::string_view id, const connect::RequestStats& stats);
  // The ring, newest first, traces shared.
  std::vector<requestStatsEntry> recentEntries();

  struct SweepState {
    bool Running = false;
    std::string Role{}, Stage{};
    int Current = 0, Total = 0;
  };
  SweepState SweepStatus();
  struct PullState {
    bool Running = false;
    std::string Model{};
    double Progress = 0;
  };
  PullState PullStatus();
  bool isSweepRunning();
  void reloadBenchResultsFromDisk();
  // The port Start listens on (0 before).
  int Port() const { return port_.load(); }
  // Blocks until the server listens (true) or Start returned (false).
  bool WaitListening(std::chrono::milliseconds timeout);
  // Waits for the background tasks (tests).
  void waitTasks();

  // Answers one request as the server does (guard, routes, methods).
  void serve(const httplib::Request& req, httplib::Response& res);

 private:
  using Handler = void (WebUI::*)(const httplib::Request&, httplib::Response&);
  struct Route {
    std::vector<std::string_view> methods;
    Handler handler;
    // Refusals in lower case ("method not allowed").
    bool lowerCase = false;
  };
  const std::map<std::string, Route, std::less<>>& routes();

  // Core routes (webui.cpp).
  void handleStatus(const httplib::Request& req, httplib::Response& res);
  void handleConfig(const httplib::Request& req, httplib::Response& res);
  void handleMode(const httplib::Request& req, httplib::Response& res);
  void handleCheckUpdate(const httplib::Request& req, httplib::Response& res);
  void handleLogs(const httplib::Request& req, httplib::Response& res);
  void handlePrivacy(const httplib::Request& req, httplib::Response& res);
  void handleAsset(const httplib::Request& req, httplib::Response& res);
  // Statistics (webui_stats.cpp).
  void handleRequestStats(const httplib::Request& req, httplib::Response& res);
  void handleActivity(const httplib::Request& req, httplib::Response& res);
  void handleOpenCaptures(const httplib::Request& req, httplib::Response& res);
  void handleCapture(const httplib::Request& req, httplib::Response& res);
  // Qualification (webui_qualify.cpp).
  void handleBenchmark(const httplib::Request& req, httplib::Response& res);
  void handleBenchmarkPlan(const httplib::Request& req, httplib::Response& res);
  void handleBenchmarkSweep(const httplib::Request& req, httplib::Response& res);
  void handleClientOnly(const httplib::Request& req, httplib::Response& res);
  void handleUpdateEnableAuto(const httplib::Request& req, httplib::Response& res);
  void handleOllamaStart(const httplib::Request& req, httplib::Response& res);
  void handleModels(const httplib::Request& req, httplib::Response& res);
  void handleModelPull(const httplib::Request& req, httplib::Response& res);
  void handleOllamaStatus(const httplib::Request& req, httplib::Response& res);
  // Relay figures and the device login (webui_relay.cpp).
  void handleNetworkStatus(const httplib::Request& req, httplib::Response& res);
  void handleBalance(const httplib::Request& req, httplib::Response& res);
  void handleRelayStats(const httplib::Request& req, httplib::Response& res);
  void handleUserNodes(const httplib::Request& req, httplib::Response& res);
  void handleAccount(const httplib::Request& req, httplib::Response& res);
  void handleAuthStart(const httplib::Request& req, httplib::Response& res);
  void handleAuthPoll(const httplib::Request& req, httplib::Response& res);
  void handleAuthStatus(const httplib::Request& req, httplib::Response& res);
  relay::RelayClient relayClient(const std::string& relay_url, const std::string& relay_token);

  void runSingleBenchmark(std::string model, std::string ollama_url);
  struct sweepInput;
  void runSweep(const sweepInput& in);
  // Runs `fn` with the app while Stop has not cut the tasks off from it.
  void withApp(const std::function<void(App&)>& fn);
  void runPull(std::string model, std::string ollama_url);
  void loadInitialBenchResults();
  UpdateInfo updateInfo();
  std::chrono::system_clock::time_point now() const;
  void spawn(std::function<void()> fn);

  App& app_;
  WebUIOptions options_;
  base::Context tasksCtx_ = base::Context::Background().WithCancel();

  std::mutex serverMu_;  // guards server_ and stopped_
  std::shared_ptr<httplib::Server> server_;
  bool stopped_ = false;
  std::atomic<int> port_{0};
  std::atomic<bool> served_{false};  // the server's loop has ended

  std::mutex tasksMu_;  // guards tasks_
  std::vector<std::thread> tasks_;
  // Taken before the application lock by a task that reaches the app;
  // Stop clears appUsable_ under it (Stop runs without the application lock).
  std::mutex appMu_;
  bool appUsable_ = true;  // appMu_

 public:
  // ---- Areas (each read and written under its own mutex) ----
  std::mutex benchMu;
  std::map<std::string, benchmark::Result> benchResults;  // benchMu
  bool benchRunning = false;                              // benchMu
  std::string benchRunningModel;                          // benchMu
  std::string benchError;                                 // benchMu

  std::mutex pullMu;
  bool pullRunning = false;  // pullMu
  std::string pullModel;     // pullMu
  double pullProgress = 0;   // pullMu
  std::string pullError;     // pullMu

  std::mutex sweepMu;
  bool sweepRunning = false;  // sweepMu
  std::string sweepError;     // sweepMu
  std::string sweepNote;      // sweepMu
  std::string sweepRole;      // sweepMu
  std::string sweepModel;     // sweepMu
  std::string sweepStage;     // sweepMu
  int sweepCurrent = 0;       // sweepMu
  int sweepTotal = 0;         // sweepMu

  // Relay caches: one entry each, replaced whole by a successful fetch.
  struct networkStatusCache {
    int64_t nodesOnline = 0;
    double totalTpsCapacity = 0;
    int64_t totalConcurrentSlots = 0;
    std::chrono::system_clock::time_point fetchedAt{};
  };
  struct relayStatsCacheEntry {
    relay::UserStatsResponse data{};
    std::string period{};
    std::chrono::system_clock::time_point fetchedAt{};
  };
  struct userNodesCacheEntry {
    relay::UserNodesResponse data{};
    std::chrono::system_clock::time_point fetchedAt{};
  };
  struct accountCacheEntry {
    auth::AccountResponse data{};
    std::chrono::system_clock::time_point fetchedAt{};
  };
  // The last usage statistics, whatever their period and age.
  std::optional<relay::UserStatsResponse> GetCachedRelayStats();
  // Brings the statistics up to date for "7d" unless an entry younger than
  // 30 s exists; blocks for the relay call. Reads the app's configuration.
  void RefreshRelayStats();

  std::mutex networkMu;
  std::optional<networkStatusCache> networkCache;  // networkMu
  std::mutex relayStatsMu;
  std::optional<relayStatsCacheEntry> relayStatsCache;  // relayStatsMu
  std::mutex userNodesMu;
  std::optional<userNodesCacheEntry> userNodesCache;  // userNodesMu
  std::mutex accountMu;
  std::optional<accountCacheEntry> accountCache;  // accountMu

  std::mutex reqStatsMu;
  std::vector<requestStatsEntry> reqStatsRing;  // reqStatsMu; at most kRequestStatsRingSize
  uint64_t reqStatsSeq = 0;                     // reqStatsMu
};

std::shared_ptr<WebUI> NewWebUI(App& app, WebUIOptions options = {});

}  // namespace vornami::app

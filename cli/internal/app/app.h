// The desktop app's core: one App object owns the run mode and starts and
// stops the service of each mode (relay registration, reverse tunnel with
// its session store and content server, the loopback proxy, the node
// connection), keeps the status that every view shows, and runs either the
// tray or, headless, the terminal live dashboard.
//
//   app::RunOptions opts{.Mode = "private", .NoTray = true};
//   if (auto st = app::Run(version, opts); !st) return st;
//
// Files: app.cpp (Run, the single-instance lock, start-up facts, the
// recovery guard), mode.cpp (SetMode, the service's start and stop, the
// acceptance operations, SaveConfig), status.cpp (the status record, its
// checks, the private-node count), node.cpp (the node connection and its
// callbacks), humanize.cpp (the humanized status),
// headless.cpp (headless mode and its dashboard provider), logring.cpp,
// requestring.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/logring.h"
#include "app/requestring.h"
#include "app/seams.h"
#include "app/status.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "connect/relay/relay_client.h"

namespace vornami::connect {
class ContentServer;
}
namespace vornami::serve {
class WSConn;
struct CachedBalance;
}
namespace vornami::setup {
struct RunRequest;
}

namespace vornami::app {

struct RunOptions {
  std::string Mode{};  // private, group, network or a legacy alias; empty: the configuration decides
  bool NoTray = false;
  bool LogsToRingOnly = false;
  std::string OllamaURL{};
  std::string Model{};
  std::string Region{};
  int64_t ListenPort = 0;
  std::shared_ptr<Signal> NodeReady{};  // closed once, when the node first serves
};

// The pieces around the core, and the waits tests shorten. Every slot may
// stay empty; Defaults() fills those this build has.
struct Deps {
  std::shared_ptr<MachineFacts> facts{};
  std::shared_ptr<BenchmarkFacts> benchmarks{};
  std::shared_ptr<tui::URLOpener> opener{};
  Notifier notify{};
  std::function<std::shared_ptr<Dashboard>(App&)> dashboard{};
  std::function<std::shared_ptr<Updater>(App&)> updater{};
  std::function<std::shared_ptr<PauseMonitor>(App&)> monitor{};
  // The system tray; null (or no factory) runs headless.
  std::function<std::shared_ptr<TrayPlatform>()> tray{};
  // The tray's refresh interval.
  std::chrono::milliseconds trayRefresh{3000};
  NodeStarter startNode{};
  std::function<void(App&)> fetchInitialBalance{};
  // Headless: the live dashboard's options (terminal, refresh) and the wait
  // for a termination signal when no terminal is there.
  tui::LiveDashOptions liveDash{};
  std::function<void()> waitForSignal{};
  // Headless without a dashboard, where the terminal is the only place to
  // read the privacy notice: shows it and takes the answer before a mode
  // that needs it starts. Unset: nothing asks.
  std::function<base::Status()> askPrivacy{};
  // Tests: the relay's transport (a test certificate) and the tunnel's waits.
  std::shared_ptr<httpclient::Client> relayTransport{};
  std::optional<relay::TunnelConfig> tunnelConfig{};
  // Tests: adjusts each node connection before it runs (its waits), and
  // the rebenchmark's sweep (unset: setup::RunBenchmarks).
  std::function<void(serve::WSConn&)> tuneNode{};
  std::function<base::Status(const setup::RunRequest&)> runSweep{};
  // The settle wait at the end of a mode start.
  std::chrono::milliseconds settle{100};

  static Deps Defaults();
};

// Runs the desktop app until the tray or the headless dashboard ends; at
// once (success) when another instance holds the lock. "load config: %w".
base::Status Run(std::string version, RunOptions options);
base::Status Run(std::string version, RunOptions options, Deps deps);

// The privacy-required error's text; recognise the error with
// IsPrivacyRequired.
inline constexpr std::string_view kPrivacyRequired = "privacy notice must be accepted";
base::Error PrivacyRequiredError();
bool IsPrivacyRequired(const base::Error& err);

// The process-wide single-instance lock: an flock'ed file (O_CLOEXEC, so a
// relaunched program does not inherit it). True when acquired, or already
// held by this process. "open lock file %s: %w", "lock %s: %w".
base::Result<bool> acquireSingleInstanceLock(const std::filesystem::path& path);
// Releases it (before a relaunch).
void releaseSingleInstanceLock();

// The running executable with links resolved ("resolve executable: %w",
// "eval symlinks: %w"); ResolveExecutable may be replaced (tests).
base::Result<std::filesystem::path> defaultResolveExecutable();
extern std::function<base::Result<std::filesystem::path>()> ResolveExecutable;
// Removes "<executable>.old", which a self-update leaves beside the
// program; every failure is ignored.
void CleanupOldBinary();

// "127.0.0.1:<port>": listen_port, or VORNAMI_PORT when it is a port.
std::string resolveListenAddr(const config::Config& cfg);
// relay_url with https -> wss, http -> ws, then "/ws/node".
std::string nodeRelayURL(std::string_view relay_url);
// Maps "serve"/"both" to network and "connect" to private.
std::string canonicalMode(std::string_view mode);

// Runs `body` as a long-lived task's body: an escaping exception is logged
// as "panic in <name>: <what>\n<stack>" and ends this task only.
void recoveryGuard(std::string_view name, const std::function<void()>& body);

struct CachedBalance {
  int64_t TokensServed = 0;
  int64_t TokensSelfServed = 0;
  int64_t TokensConsumed = 0;
  int64_t Balance = 0;
  std::chrono::system_clock::time_point UpdatedAt{};
};

// Threads: see the lock notes on each member. mu is the application lock;
// it is taken before balanceMu, privateNodesMu and every lock of the pieces
// in Deps, never after them, and is not held while calling into the node
// connection's Drain.
class App {
 public:
  App(std::string version, config::Config cfg, std::shared_ptr<LogBuffer> logBuf, RunOptions options, Deps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Modes (mode.cpp) ----
  base::Status SetMode(std::string mode);
  base::Status startServiceLocked(const std::string& mode);
  void stopService();
  void stopServiceLocked(std::unique_lock<std::mutex>& lock);
  base::Status startTunnelLocked(relay::RelayClient& relay);
  void startLocalProxy(const std::shared_ptr<relay::RelayClient>& relay, const std::string& listenAddr);
  void applyOllamaAdvice();
  base::Status AcceptTerms(std::string_view mode);
  base::Status AcceptPrivacy();
  base::Status SaveConfig(config::Config cfg);

  // ---- Status (status.cpp) ----
  StatusInfo Status();
  StatusInfo statusLocked();
  void updateTray();
  void refreshTray();
  std::pair<int, bool> privateNodesSnapshot(const std::string& relay_url, const std::string& relay_token);
  void refreshPrivateNodes(const std::string& relay_url, const std::string& relay_token);
  bool setupNeeded();
  std::pair<bool, std::string> checkBenchmarkNeeded();
  void notifyBenchmarkOrUpgrade(const std::string& reason);
  void SetBalance(const CachedBalance& balance);

  // ---- Node (node.cpp) ----
  // The node set-up of a mode start (mu held): a set-up failure, or none.
  std::optional<base::Error> startNodeConnection(bool privateNode);
  // The node's callbacks; none may be called with mu held.
  void handleServerStatus(const std::string& reported, const std::string& detail);
  void handleBalanceUpdate(const serve::CachedBalance& balance);
  base::Status handleRelayUpdate(const std::string& version);
  void handleRebenchmark(serve::WSConn& conn, std::atomic<bool>& running);
  void reloadWsconnBenchmarkCaps(serve::WSConn& conn, bool hardwareSurvey);
  std::optional<CachedBalance> GetBalance();
  void fetchInitialBalance();

  // ---- Headless mode (headless.cpp) ----
  base::Status runHeadless();
  // Once the mode's proxy listens: its listen error when it never does.
  base::Status awaitProxyListening(std::chrono::milliseconds timeout);

  // ---- Tray mode (app.cpp) ----
  void onReady();
  void onQuit();

  // Snapshots for tests and the later pieces (each takes mu).
  std::string Mode();
  std::string StatusWord();
  std::string ErrorText();
  config::Config ConfigCopy();
  std::string ProxyAddr();  // bound address of the running proxy, or ""

  // ---- State ----
  std::mutex mu;  // the application lock
  const std::string version;
  std::string mode = "idle";                  // mu
  std::string status = "idle";                // mu
  std::string errMsg;                         // mu
  std::optional<base::Context> serviceCtx;    // mu; its Cancel is the cancel function
  std::shared_ptr<connect::Proxy> proxy;      // mu
  std::shared_ptr<NodeConnection> server;     // mu
  std::shared_ptr<config::Config> cfg;        // mu
  // cfg->AutoUpdate kept in step, for readers that may not take mu (the
  // updater's record is read while the status builder holds it).
  std::atomic<bool> autoUpdate{true};
  std::shared_ptr<Tray> tray;                 // set once
  std::shared_ptr<Dashboard> webUI;           // set once
  std::shared_ptr<Updater> updater;           // set once
  std::shared_ptr<LogBuffer> logBuf;          // set once
  // The proxy's finished local requests; the terminal dashboard's list
  // when no web dashboard keeps one.
  std::shared_ptr<RequestRing> requestRing = std::make_shared<RequestRing>();  // set once
  const std::string initialMode;
  std::shared_ptr<PauseMonitor> monitor;      // set once, before its task starts
  std::shared_ptr<Signal> monitorStopCh;      // set once
  bool monitorPaused = false;                 // mu
  std::vector<std::string> monitorReasons;    // mu
  bool optimizationsApplied = false;          // mu
  std::shared_ptr<Signal> nodeReadyCh;        // set once
  std::once_flag nodeReadyOnce;
  std::optional<classify::HardwareInfo> hwInfo;          // set once
  std::optional<classify::PrescreenResult> prescreen;    // set once
  std::optional<ollama::Version> ollamaVersion;          // set once
  std::optional<classify::ClientOnlyVerdict> clientOnly;  // mu
  std::shared_mutex balanceMu;
  std::optional<CachedBalance> balance;  // balanceMu
  std::mutex privateNodesMu;
  int privateNodesOnline = 0;                                  // privateNodesMu
  bool privateNodesKnown = false;                              // privateNodesMu
  std::optional<std::chrono::steady_clock::time_point> privateNodesFetched;  // privateNodesMu
  bool privateNodesFetching = false;                           // privateNodesMu
  int64_t sessionBaseServed = 0;    // balanceMu
  int64_t sessionBaseConsumed = 0;  // balanceMu
  bool sessionBaseSet = false;      // balanceMu
  std::shared_ptr<relay::TunnelClient> tunnel;  // mu
  std::shared_ptr<session::Store> sessionStore;   // mu
  std::shared_ptr<connect::ContentServer> contentServer;  // mu

  Deps deps;  // set once

 private:
  friend base::Status Run(std::string version, RunOptions options, Deps deps);
  // Tasks the app started; joined by joinTasks (shutdown) or the destructor.
  void spawn(std::function<void()> fn);
  void joinTasks();
  std::mutex tasksMu_;  // guards tasks_
  std::vector<std::thread> tasks_;
  std::thread proxyThread_;  // mu: the running proxy's server task
  void joinProxyThread(std::unique_lock<std::mutex>& lock);
  void startBackgroundTasks(std::string_view guardSuffix);
  void stopBackgroundTasks();
};

}  // namespace vornami::app

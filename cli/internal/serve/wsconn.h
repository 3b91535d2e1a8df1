// The node's session with the relay over /ws/node: registration with a
// hello, heartbeats, the relay's pings, every inbound message, re-dialling
// after any loss, drain/pause/resume, the cached balance and the relay's
// directives. The desktop app fills the settings and callbacks, then calls
// Run on a thread of its own.
//
//   serve::WSConn conn;
//   conn.RelayURL = "wss://relay.example/ws/node";
//   conn.NodeID = cfg.NodeID; conn.Secret = cfg.NodeSecret;
//   conn.OnStatusChange = [](const std::string& status, const std::string& detail) { ... };
//   std::thread t([&] { auto st = conn.Run(ctx); });
//
// Threads: the run thread (registration, heartbeats, every inbound message),
// one reader thread per connection, one thread per relay task, short threads
// for updates, rebenchmarks, reassignments and the wind-down timer, and the
// app's threads (Drain, Pause, UpdatePauseReasons, Resume, Reconnect, the
// accessors). Locks, never two at once: mu_ (the current connection and
// every write on it, tasks, draining, pause, reassignment, wind-down, update
// and speed fields, AssignedModel/AssignedRole), statusMu_ (cached balance
// and network), tunnelMu_ (tunnel clients), sessionMu_ (per-session
// memories). OnStatusChange is called with none of them held;
// OnBalanceUpdate while statusMu_ is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "connect/relay/websocket.h"
#include "optimize/config.h"
#include "protocol/frames.h"
#include "serve/messages.h"
#include "websearch/websearch.h"

namespace vornami::engine {
class SubAgentDispatcher;
}
namespace vornami::optimize {
struct OptimizeConfig;
}

namespace vornami::serve {

class NetworkSubAgentDispatcher;

// The status words reported to the owner.
using ServerStatus = std::string;
inline constexpr const char* kStatusServing = "serving";
inline constexpr const char* kStatusReconnecting = "reconnecting";
inline constexpr const char* kStatusError = "error";
inline constexpr const char* kStatusDraining = "draining";

using StatusChangeFunc = std::function<void(const ServerStatus& status, const std::string& detail)>;
using UpdateFunc = std::function<base::Status(const std::string& version)>;

struct CachedBalance {
  int64_t TokensServed = 0;
  int64_t TokensSelfServed = 0;
  int64_t TokensConsumed = 0;
  int64_t Balance = 0;
  std::chrono::system_clock::time_point UpdatedAt{};
};

struct CachedNetwork {
  int64_t OnlineNodes = 0;
  double TotalCapacity = 0;
  std::chrono::system_clock::time_point UpdatedAt{};
};

// The relay's answer to a hello it refused.
struct RegistrationError {
  std::string Message;
  bool Permanent = false;
  int64_t RetryAfterSeconds = 0;
  std::string Error() const { return "relay rejected hello: " + Message; }
};

// A running task's channel back to its requester's tunnel, as the registry
// sees it (WorkerTunnelClient of content.h), under the task's tunnel token.
class WorkerTunnel {
 public:
  virtual ~WorkerTunnel() = default;
  virtual std::string Bearer() const = 0;
  // A content answer to the request numbered `sequence`; must not block.
  virtual void Deliver(int64_t sequence, protocol::ContentResponse response) = 0;
  // The requester's tunnel is gone (or the task ended).
  virtual void Close() = 0;
};

using WSDialer = std::function<base::Result<std::unique_ptr<relay::WebSocket>>(
    const base::Context& ctx, const std::string& url, const relay::WebSocketOptions& options)>;

// Runs one admitted task until it ends; an error is sent to the relay as
// the task's "error" message. Empty: the task road (executeTask) runs it;
// tests put doubles here.
using TaskRunner = std::function<base::Status(const base::Context& ctx, const WSInboundMsg& task)>;

// Every interval and time-out of the session; tests shrink them.
struct WSConnTimings {
  std::chrono::milliseconds DefaultHeartbeat{30000};
  std::chrono::milliseconds WelcomeTimeout{10000};
  std::chrono::milliseconds HandshakeTimeout{45000};
  // Bounds a write that holds mu_, so a stalled relay cannot block the node.
  std::chrono::milliseconds WriteTimeout{60000};
  std::chrono::milliseconds ReconnectPause{1000};
  std::chrono::milliseconds InitialRetry{1000};
  std::chrono::milliseconds MaxRetry{30000};
  std::chrono::milliseconds AuthRetry{30000};
  // One "retry_after_seconds" unit.
  std::chrono::milliseconds RetryAfterUnit{1000};
  std::chrono::milliseconds PauseDrain{120000};
  std::chrono::milliseconds UpdateRepeat{30 * 60 * 1000};
  std::chrono::milliseconds WindDown{60000};
  std::chrono::milliseconds ListModelsTimeout{10000};
  // Every task ends this long after it was admitted (its own time-out is
  // not read); a task still waiting for a slot then is "node at capacity".
  std::chrono::milliseconds TaskDeadline{150000};
  // A session's memories go after this long without one of its tasks.
  std::chrono::milliseconds SessionIdle{30 * 60 * 1000};
};

inline constexpr size_t kMaxInboundMessage = 10 * 1024 * 1024;
inline constexpr int kMaxAuthFailures = 3;

class ContentCache;
class ServedTierMemory;

class WSConn {
 public:
  WSConn();
  ~WSConn();
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // ---- Settings, filled before Run ----
  std::string RelayURL;
  std::string NodeID;
  std::string Secret;  // sent in the hello only; never logged
  int64_t VramMB = 0;
  int64_t MaxCtx = 0;
  int64_t ServeNumCtx = 0;
  std::string ServeKeepAlive;
  int64_t MaxConcurrency = 0;  // 0 or less: 4
  std::string Version;
  std::string OllamaURL;
  std::string RelayBaseURL;
  bool Private = false;
  double BenchmarkTPS = 0;
  json::Raw BenchmarkData;
  int64_t BenchmarkVersion = 0;
  std::vector<std::string> Roles;
  std::string WorkerModel, HelperModel;
  std::string OllamaVersion, WorkerModelDigest, HelperModelDigest;
  std::vector<ModelBenchmarkEntry> ModelBenchmarks;
  bool CanAutoUpdate = false;
  std::string CPUName, GPUName;
  int64_t SystemRAMMB = 0;
  int64_t GPUVramMB = 0;
  std::string HardwareLane;
  std::string Region;
  std::string HardwareFingerprint;
  std::vector<ModelBenchmarkEntry> AdhocBenchmarks;
  // Web tools of the owner's own tasks; each task takes a copy at its start.
  websearch::Config WebSearch;
  // The optimizer settings of the configuration file; each task's session
  // copies them. Null: the built-in ones.
  std::shared_ptr<const optimize::OptimizeConfig> OptimizeConfig;
  // Written from each welcome under mu_; read them through Role() and
  // ResidentModel().
  std::string AssignedModel, AssignedRole;
  WSDialer Dialer;  // default: handshake time-out, environment proxy
  // Tests only: trust exactly this certificate (PEM) with the default dialer.
  std::string TestCAPEM;
  TaskRunner RunTask;
  WSConnTimings Timings;

  // ---- Callbacks (any may be empty) ----
  StatusChangeFunc OnStatusChange;
  UpdateFunc OnUpdate;
  std::function<void(const CachedBalance&)> OnBalanceUpdate;
  std::function<void()> OnRebenchmark;

  // ---- Owner's operations ----
  // Until ctx ends (no error) or the relay refuses the node for good.
  base::Status Run(const base::Context& ctx);
  // Closes the current connection; Run dials again after its pause.
  void Reconnect();
  std::string Role() const;
  std::string ResidentModel() const;
  double LastServedTPS() const;
  size_t ActiveTaskCount() const;
  bool Drain(std::chrono::milliseconds timeout);
  void Pause(const std::vector<std::string>& reasons);
  void UpdatePauseReasons(const std::vector<std::string>& reasons);
  void Resume();
  std::optional<CachedBalance> GetCachedBalance() const;
  std::optional<CachedNetwork> GetCachedNetwork() const;

  // ---- For the task road ----
  // Writes one message under mu_; "not connected" without a connection.
  base::Status sendJSON(const std::string& line);
  template <class M>
  base::Status send(const M& msg) {
    return sendJSON(Line(msg));
  }
  base::Status SendTunnelFrame(const protocol::TunnelFrame& frame);
  void RegisterTunnelClient(std::shared_ptr<WorkerTunnel> client);
  void UnregisterTunnelClient(const std::string& token);
  std::shared_ptr<WorkerTunnel> lookupTunnelClient(const std::string& token) const;
  int64_t stickyNumCtx(const std::string& session_id, int64_t num_ctx);
  // The session's content cache and served-tier memory (content.cpp); null
  // for an empty session id.
  std::shared_ptr<ContentCache> contentCacheFor(const std::string& session_id);
  std::shared_ptr<ServedTierMemory> servedTierMemoryFor(const std::string& session_id);
  void setLastServedTPS(double tps);
  void addServedTokens(int64_t n);
  void checkPendingReassign();
  void checkOwnerWindDown();
  void clearOwnerWindDown();
  // The dispatcher of one task's Agent calls: through the relay (registered
  // under the request id until unregistered), or with
  // VORNAMI_ALLOW_MODEL_SWAP on this machine's Ollama, with no file tools.
  std::shared_ptr<engine::SubAgentDispatcher> subAgentDispatcher(const std::string& request_id,
                                                                 const std::string& task_model);
  void unregisterSubAgentDispatcher(const std::string& request_id);

  // ---- Inbound handlers (run thread) ----
  void handleMessage(const WSInboundMsg& msg);
  void handleTask(const WSInboundMsg& msg);
  void handleCancel(const std::string& request_id);
  void handleDirectives(const WSInboundMsg& msg);
  void handleStatusUpdate(const WSInboundMsg& msg);
  void handleTunnelFrame(const WSInboundMsg& msg);
  void handleSubAgentResult(const WSInboundMsg& msg);
  void seedBalance(const WSBalanceSnapshot& snap);

 private:
  struct Conn;
  struct Timer;
  struct Signal;
  struct Slots;

  base::Result<std::chrono::milliseconds> registerOnce(const base::Context& ctx,
                                                       std::optional<RegistrationError>* rejected);
  base::Error connectionLoop(const base::Context& ctx, const std::shared_ptr<Conn>& conn,
                             std::chrono::milliseconds interval);
  void closeConn();
  WSNodeCaps buildCaps(bool* any) const;
  std::chrono::milliseconds nextBackoff(std::chrono::milliseconds d);
  void report(const std::string& status, const std::string& detail);
  void spawn(std::function<void()> fn);
  void finishTask(const std::string& request_id);
  void applyReassignment(const std::string& model);
  bool makeModelReady(const std::string& model);
  std::string resolveReassignVariant(const std::string& model, const std::string& lane);
  void startWindDown(const std::string& request_id, const std::string& reason);
  void clearOwnerWindDownLocked();
  std::string listModelsText(std::string* err);

  // ---- mu_ ----
  mutable std::mutex mu_;
  std::shared_ptr<Conn> ws_;
  std::map<std::string, std::function<void()>> activeTasks_;
  std::shared_ptr<Slots> taskSem_;  // MaxConcurrency places (4 when 0 or less)
  base::Context runCtx_ = base::Context::Background();  // Run's; set and read on the run thread
  bool draining_ = false;
  std::shared_ptr<Signal> drainDone_;
  std::optional<std::vector<std::string>> pauseReasons_;  // a pause in force
  std::string lastUpdateVersion_;
  std::chrono::steady_clock::time_point lastUpdateAttempt_{};
  std::string pendingModel_;
  bool reassigning_ = false;
  double lastServedTPS_ = 0;
  bool ownerWindDown_ = false;
  std::string windDownReason_, windDownRequestID_;
  bool windDownNotified_ = false;
  std::shared_ptr<Timer> windDownTimer_;
  std::chrono::milliseconds readDeadline_{0};
  std::map<std::string, std::shared_ptr<NetworkSubAgentDispatcher>> subAgentDispatchers_;

  // ---- statusMu_ ----
  mutable std::shared_mutex statusMu_;
  std::optional<CachedBalance> cachedBal_;
  std::optional<CachedNetwork> cachedNet_;

  // ---- tunnelMu_ ----
  mutable std::shared_mutex tunnelMu_;
  std::map<std::string, std::shared_ptr<WorkerTunnel>> tunnelClients_;

  // ---- sessionMu_: per-session memories, dropped after Timings.SessionIdle ----
  struct SessionEntry {
    int64_t num_ctx = 0;
    std::shared_ptr<ContentCache> cache;
    std::shared_ptr<ServedTierMemory> tiers;
    std::chrono::steady_clock::time_point used{};
  };
  // The session's entry, fresh when it was idle too long; sessionMu_ held.
  SessionEntry& sessionLocked(const std::string& session_id);
  std::mutex sessionMu_;
  std::map<std::string, SessionEntry> sessionNumCtx_;
  std::chrono::steady_clock::time_point lastSessionSweep_{};

  // ---- threads started by the session ----
  std::mutex threadsMu_;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;
  std::atomic<uint64_t> jitterState_;
};

// The region from the configured value, else from the time zone (TZ, else
// the name of /etc/localtime's zone).
std::string ResolveRegion(const std::string& configured);
// The same with the zone name given.
std::string RegionOfZone(const std::string& zone);

}  // namespace vornami::serve

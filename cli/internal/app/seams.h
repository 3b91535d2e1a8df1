// What the application core calls of the pieces built around it: the
// machine facts, the benchmark files, the node connection, the dashboard
// server, the updater, the pause monitor, the tray, desktop notifications.
// Each is an interface (or a function) that the app calls only when it is
// present, so a piece joins by filling its slot in `Deps`; until then a run
// simply does without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "battery/battery.h"
#include "classify/bandwidth.h"
#include "classify/classification.h"
#include "classify/hardware.h"
#include "connect/proxy.h"
#include "connect/relay/relay_records.h"
#include "connect/relay/tunnel.h"
#include "ollama/client.h"
#include "termui/browser.h"
#include "tui/livedash.h"

namespace vornami::session {
class Store;
}
namespace vornami::base::json {
class Writer;
}

namespace vornami::app {

class App;
struct StatusInfo;
struct SystemLoadInfo;

// A signal channel: closed once, waited on by many.
// Threads: any thread may close, poll or wait; mu_ guards closed_.
class Signal {
 public:
  void Close();
  bool Closed() const;
  // True once closed; false when `timeout` passed first.
  bool Wait(std::chrono::milliseconds timeout) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// Hardware, client-only verdict and Ollama facts read once at start.
class MachineFacts {
 public:
  virtual ~MachineFacts() = default;
  virtual base::Result<classify::HardwareInfo> DetectHardware() = 0;
  virtual classify::Reconciled ReconcileClientOnly(const classify::HardwareInfo& hw,
                                                   const classify::PrescreenResult* prescreen) = 0;
  // Whether a saved classification can be loaded.
  virtual bool HasClassification() = 0;
  virtual classify::Rebenchmark NeedsRebenchmark(const classify::HardwareInfo* hw) = 0;
  virtual std::optional<classify::BandwidthGate> ResolveBandwidthGate(const classify::HardwareInfo* hw,
                                                                      const classify::PrescreenResult* prescreen) = 0;
  virtual base::Status SaveClientOnly(const classify::ClientOnlyVerdict& verdict) = 0;
  virtual base::Result<ollama::Version> OllamaVersion(const std::string& url) = 0;
};
// The machine itself: classify's files under ~/.vornami and the local Ollama.
// `measure` is the bandwidth measurement (unset: MeasureMemoryBandwidth);
// the probe line is logged before it runs.
std::shared_ptr<MachineFacts> SystemMachineFacts(classify::BandwidthProbe measure = {});

// The saved benchmark results and the tier plan (node qualification).
class BenchmarkFacts {
 public:
  virtual ~BenchmarkFacts() = default;
  struct Result {
    std::string Model;
    int64_t BenchmarkVersion = 0;
  };
  // A result of the current benchmark version exists for the model.
  virtual bool HasCurrentResultForModel(const std::string& model) = 0;
  // Any result file exists.
  virtual bool HasResult() = 0;
  // The default result, when one can be loaded.
  virtual std::optional<Result> LoadResult() = 0;
  // Whether the tier plan for the relay's models still has a tier to run
  // (false when the plan cannot be built).
  virtual bool TierPlanHasWork(const std::string& relay_url, const classify::PrescreenResult* prescreen,
                               const classify::HardwareInfo* hw) = 0;
};
// Until node qualification lands: no results, no plan.
std::shared_ptr<BenchmarkFacts> NoBenchmarkFacts();

// The node connection of a running mode, as the app uses it.
class NodeConnection {
 public:
  virtual ~NodeConnection() = default;
  // Stops taking tasks and waits for the running ones (true when all
  // finished). Reports through the app's status handler: never call it
  // with the application lock held.
  virtual bool Drain(std::chrono::milliseconds timeout) = 0;
  virtual std::string Role() = 0;
  virtual double LastServedTPS() = 0;
  virtual int ActiveTaskCount() = 0;
  // Smart Pause: stop taking tasks for these reasons (drains, then tells the
  // relay), send changed reasons, serve again. Each reports through the
  // app's status handler: never call them with the application lock held.
  virtual void Pause(const std::vector<std::string>& reasons) { (void)reasons; }
  virtual void UpdatePauseReasons(const std::vector<std::string>& reasons) { (void)reasons; }
  virtual void Resume() {}
  // The last network figures the relay pushed to this node, if any.
  struct NetworkFigures {
    int64_t OnlineNodes = 0;
    double TotalCapacity = 0;  // tokens per second
  };
  virtual std::optional<NetworkFigures> CachedNetwork() { return std::nullopt; }
};
// Starts the node connection of a mode start (the application lock is held,
// the proxy runs); stores it in the app and returns a set-up failure that
// the start shows as the status error, or none.
using NodeStarter = std::function<std::optional<base::Error>(App& app, bool private_node)>;

// The dashboard server and its caches.
class Dashboard {
 public:
  virtual ~Dashboard() = default;
  virtual base::Status Start() = 0;  // serves until Stop
  virtual void Stop() = 0;
  // Every finished request of the local road (called from request tasks).
  virtual void RecordTrace(std::string_view id, const connect::RequestStats& stats,
                           const optimize::RequestTrace* trace) = 0;
  virtual std::vector<tui::RequestStatsEntry> RecentRequests() = 0;  // newest first
  // Refreshes the cached relay statistics when due (only with a token).
  virtual void RefreshRelayStats(const std::string& relay_url, const std::string& relay_token) = 0;
  virtual std::optional<relay::UserStatsResponse> CachedRelayStats() = 0;
  struct Sweep {
    std::string Role, Stage;
    int Current = 0, Total = 0;
  };
  virtual std::optional<Sweep> RunningSweep() = 0;
  struct Pull {
    std::string Model;
    double Progress = 0;
  };
  virtual std::optional<Pull> RunningPull() = 0;
  struct Newest {
    double TokensPerSecond = 0;
    std::chrono::system_clock::time_point Finished{};
  };
  virtual std::optional<Newest> NewestRequest() = 0;
};

// The update record the tray, the dashboard and the status show.
struct UpdateInfo {
  bool Available = false;       // available
  std::string Latest{};         // latest, left out when empty
  std::string Current{};        // current
  std::string CheckedAt{};      // checked_at (RFC 3339, local), left out when empty
  std::string LastError{};      // last_error, left out when empty
  bool CanAutoUpdate = false;   // can_auto_update
  std::string BlockedReason{};  // blocked_reason, left out when empty
  bool Updating = false;        // updating, left out when false

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual void Start() = 0;  // runs its loop until Stop
  virtual void Stop() = 0;   // idempotent
  virtual UpdateInfo Info() = 0;
  // One check of the download site, its result kept in the record (the
  // dashboard's check route). Never with the application lock held.
  virtual void CheckNow() {}
};

class PauseMonitor {
 public:
  virtual ~PauseMonitor() = default;
  virtual void Run(const Signal& stop) = 0;  // until stop is closed
  virtual std::optional<SystemLoadInfo> LastSample() = 0;
  virtual std::vector<std::string> DetectionWarnings() = 0;
  // The last battery reading (not on battery, percent -1 when none).
  virtual battery::State Battery() { return {}; }
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void Update(const StatusInfo& status) = 0;
  // Runs the tray loop on the calling task until the user quits.
  virtual void Run(std::function<void()> on_ready, std::function<void()> on_quit) = 0;
};

// A desktop notification (title, text); fire and forget.
using Notifier = std::function<void(std::string_view title, std::string_view text)>;

}  // namespace vornami::app

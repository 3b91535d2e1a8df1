/*
 * Turns sensor readings into pause and resume decisions on a timer. Run waits on the stop signal
 * and calls tick, which holds the application lock, passes one growing list of reasons through the
 * battery, CPU, GPU and swap checks, and compares the result with the reasons the app already
 * holds. A new or changed list goes to the node or stops the service; an empty list after a pause
 * leads to resumeLocked. The checks also store their readings under sampleMu_, so the status
 * getters answer without touching a sensor.
 */
#include "app/pause.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "base/json_record.h"
#include "base/text.h"
#include "logx/logx.h"

namespace vornami::app {

namespace {

using Clock = std::chrono::steady_clock;

// These defaults stand in for a config value of zero or less. The windows count consecutive ticks,
// not seconds.
constexpr int64_t kDefaultGPUThreshold = 80;
constexpr int64_t kDefaultGPUWindow = 2;
constexpr int64_t kDefaultVRAMMarginMB = 512;
constexpr double kDefaultSwapLimit = 10;
constexpr int64_t kDefaultSwapWindow = 2;
constexpr auto kOllamaVRAMTimeout = std::chrono::seconds(5);

// Forwards to the machine's real probes. The Ollama query gets a deadline because tick makes it
// with the application lock held, so a slow server would otherwise keep that lock.
class MachineSensors final : public PauseSensors {
 public:
  battery::State Battery() override { return battery::GetState(); }
  sysload::GPUState GPU() override { return sysload::GetGPUState(); }
  base::Result<int64_t> OllamaVRAM(const std::string& url) override {
    return sysload::GetOllamaVRAM(base::Context::Background().WithTimeout(kOllamaVRAMTimeout), url);
  }
  sysload::SwapSample Swap() override { return sysload::GetSwapActivity(); }
  Clock::time_point Now() override { return Clock::now(); }
};

std::string joinReasons(const std::vector<PauseReason>& reasons, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) out += sep;
    out += reasons[i];
  }
  return out;
}

bool holds(const std::vector<PauseReason>& reasons, std::string_view r) {
  return std::find(reasons.begin(), reasons.end(), r) != reasons.end();
}

}  // namespace

// An instance without reasons or warnings is written as {"paused":false} alone. Battery and Load
// stay out of the text.
void MonitorState::ToJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Field("paused", Paused);
  base::json::OmitEmpty(w, "pause_reasons", PauseReasons);
  base::json::OmitEmpty(w, "detection_warnings", DetectionWarnings);
  w.EndObject();
}

std::string MonitorState::ToJSON() const {
  base::json::Writer w;
  ToJSON(w);
  return w.Take();
}

std::shared_ptr<PauseSensors> SystemPauseSensors() { return std::make_shared<MachineSensors>(); }

// Keeps a reference to the app, so the app has to outlive the monitor and the thread that runs it.
SmartPause::SmartPause(App& app, std::shared_ptr<PauseSensors> sensors) : app_(app), sensors_(std::move(sensors)) {}

std::shared_ptr<SmartPause> newPauseMonitor(App& app, std::shared_ptr<PauseSensors> sensors) {
  return std::make_shared<SmartPause>(app, std::move(sensors));
}

// Sorting copies makes the order irrelevant while duplicates still count: {gpu_load, gpu_load}
// differs from {gpu_load, swap} although the sizes match.
bool sameReasons(const std::vector<PauseReason>& a, const std::vector<PauseReason>& b) {
  if (a.size() != b.size()) return false;
  std::vector<PauseReason> x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// Adds both directions and divides by the elapsed seconds and 1048576. For example, 10 MiB in plus
// 10 MiB out over 2 s gives 10.
double swapRateMBs(uint64_t prevIn, uint64_t prevOut, Clock::time_point prevTime, uint64_t in, uint64_t out,
                   Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - prevTime).count();
  if (elapsed <= 0) return 0;
  uint64_t before = prevIn + prevOut;
  uint64_t after = in + out;
  if (after < before) return 0;  // counters reset or wrapped
  return static_cast<double>(after - before) / elapsed / 1048576.0;
}

void SmartPause::Run(const Signal& stop) {
  // Deadlines advance from the previous deadline, not from the end of the tick, so short ticks
  // cause no drift. With 30 s between ticks, a tick due at 30 that ends at 130 moves the next
  // deadline to 130; that tick runs at once and the one after it is due at 160.
  auto next = Clock::now() + interval;
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    if (stop.Wait(std::max(wait, std::chrono::milliseconds(0)))) return;
    tick();
    next += interval;
    // A tick that ran long (a pause drains for up to 120 s) leaves at most
    // one tick due at once.
    if (auto now = Clock::now(); next < now) next = now;
  }
}

// The wide sample fields are narrowed to int for the status. The optional is filled even before
// the first tick, then with the initial values of lastLoad_.
std::optional<SystemLoadInfo> SmartPause::LastSample() {
  std::lock_guard lock(sampleMu_);
  return SystemLoadInfo{.CPULoadAvg1 = lastLoad_.CPULoadAvg1,
                        .GPUVendor = lastLoad_.GPUVendor,
                        .GPUUtilPct = static_cast<int>(lastLoad_.GPUUtilPct),
                        .GPUVRAMUsedMB = static_cast<int>(lastLoad_.GPUVRAMUsed),
                        .GPUVRAMTotalMB = static_cast<int>(lastLoad_.GPUVRAMTotal),
                        .OllamaVRAMMB = static_cast<int>(lastLoad_.OllamaVRAM),
                        .SwapActivityMBs = lastLoad_.SwapActivityMBs};
}

std::vector<std::string> SmartPause::DetectionWarnings() {
  std::lock_guard lock(sampleMu_);
  return warnings_;
}

battery::State SmartPause::Battery() {
  std::lock_guard lock(sampleMu_);
  return lastBattery_;
}

// Both locks are held together so that the pause flag, its reasons and the samples belong to one
// moment. The application mutex is not recursive: a caller that already holds it must not call
// this.
MonitorState SmartPause::State() {
  std::lock_guard appLock(app_.mu);
  std::lock_guard lock(sampleMu_);
  return MonitorState{.Paused = app_.monitorPaused,
                      .PauseReasons = app_.monitorReasons,
                      .Battery = lastBattery_,
                      .Load = lastLoad_,
                      .DetectionWarnings = warnings_};
}

// In any other mode the pass ends before a sensor is read, which leaves an existing pause and its
// reasons as they were.
void SmartPause::tick() {
  std::unique_lock lock(app_.mu);
  if (app_.mode != "private" && app_.mode != "network") return;
  // One copy of the config serves the whole pass, so the four checks and the stop_all choice judge
  // by the same settings.
  const config::Config cfg = *app_.cfg;

  std::vector<PauseReason> reasons;
  reasons = checkBattery(std::move(reasons), cfg);
  reasons = checkCPULoad(std::move(reasons), cfg);
  reasons = checkGPULoad(std::move(reasons), cfg);
  reasons = checkSwap(std::move(reasons), cfg);
  // Runs on the first tick that gets past the mode test. The flag is spent even if detectWarnings
  // returns early.
  std::call_once(warningsOnce_, [this] { detectWarnings(); });

  // On battery with "stop_all" the whole service goes, not only the node.
  const bool stopAll = holds(reasons, "battery") && cfg.BatteryMode == "stop_all";
  const bool paused = app_.monitorPaused;

  if (reasons.empty()) {
    if (!paused) return;
    logx::Print("Smart Pause: resuming serve (all conditions cleared)");
    // The flag and reasons are cleared before resumeLocked can release the lock, so a status
    // handler that takes it meanwhile sees the pause as over.
    app_.monitorPaused = false;
    app_.monitorReasons.clear();
    resumeLocked(lock);
    app_.updateTray();
    return;
  }

  // An unchanged set sends nothing, which keeps a long pause from repeating its log line and node
  // call at each tick.
  if (paused && sameReasons(reasons, app_.monitorReasons)) return;
  if (!paused) {
    logx::Printf("Smart Pause: pausing serve ({})", joinReasons(reasons, ", "));
  } else {
    logx::Printf("Smart Pause: pause reasons changed ({})", joinReasons(reasons, ", "));
  }
  app_.monitorPaused = true;
  app_.monitorReasons = reasons;
  if (stopAll) {
    app_.stopServiceLocked(lock);
  } else if (auto node = app_.server) {
    lock.unlock();  // the node reports through the status handler, which takes the lock
    if (paused) {
      node->UpdatePauseReasons(reasons);
    } else {
      node->Pause(reasons);
    }
    lock.lock();
  }
  app_.updateTray();
}

// Expects the lock held and returns with it held. A live node is simply told to resume; without
// one the service is rebuilt from the config.
void SmartPause::resumeLocked(std::unique_lock<std::mutex>& lock) {
  if (auto node = app_.server) {
    lock.unlock();
    node->Resume();
    lock.lock();
    return;
  }
  // The service went (battery "stop_all", or a node that never came up):
  // start it again in the stored mode.
  app_.stopServiceLocked(lock);
  // The mode comes from the stored config, since the running mode may have changed when the
  // service stopped. An empty result counts as idle, and idle starts nothing.
  std::string next = canonicalMode(app_.cfg->NetworkMode);
  if (next.empty()) next = "idle";
  app_.mode = next;
  if (next == "idle") {
    app_.status = "idle";
    return;
  }
  if (auto st = app_.startServiceLocked(next); !st) {
    logx::Printf("Failed to resume after pause cleared: {}", st.error().message());
    app_.status = "error";
    app_.errMsg = st.error().message();
  }
}

// A single reading on battery is enough, with no window as for GPU and swap. With keep_running the
// sensor is not read and the last battery sample stays as it was.
std::vector<PauseReason> SmartPause::checkBattery(std::vector<PauseReason> reasons, const config::Config& cfg) {
  if (cfg.BatteryMode == "keep_running") return reasons;
  battery::State b = sensors_->Battery();
  {
    std::lock_guard lock(sampleMu_);
    lastBattery_ = b;
  }
  if (b.OnBattery) reasons.push_back("battery");
  return reasons;
}

std::vector<PauseReason> SmartPause::checkCPULoad(std::vector<PauseReason> reasons, const config::Config& cfg) {
  // No CPU rule yet: the load average alone cannot tell the user's work
  // from the node's own.
  if (cfg.LoadMode != "keep_running") {
    std::lock_guard lock(sampleMu_);
    lastLoad_.CPULoadAvg1 = -1;
  }
  cpuAboveCount_ = 0;
  return reasons;
}

// Gives -1 both for an unset URL and for a failed query; checkGPULoad takes a negative value as
// unknown and skips its foreign memory rule.
int64_t SmartPause::getOllamaVRAM(const config::Config& cfg) {
  if (cfg.OllamaURL.empty()) return -1;
  auto v = sensors_->OllamaVRAM(cfg.OllamaURL);
  return v ? *v : -1;
}

std::vector<PauseReason> SmartPause::checkGPULoad(std::vector<PauseReason> reasons, const config::Config& cfg) {
  if (cfg.GPUMode == "keep_running") {
    gpuAboveCount_ = 0;
    return reasons;
  }
  sysload::GPUState gpu = sensors_->GPU();
  int64_t ollamaVRAM = getOllamaVRAM(cfg);
  {
    // The sample is stored before the rule is applied, so the status shows it even when the
    // reading raises no reason.
    std::lock_guard lock(sampleMu_);
    lastLoad_.GPUUtilPct = gpu.UtilPct;
    lastLoad_.GPUVRAMUsed = gpu.VRAMUsed;
    lastLoad_.GPUVRAMTotal = gpu.VRAMTotal;
    lastLoad_.GPUVendor = gpu.Vendor;
    lastLoad_.OllamaVRAM = ollamaVRAM;
  }
  // The node's own inference is never taken for another program's load.
  if (gpu.UtilPct < 0 || (app_.server && app_.server->ActiveTaskCount() > 0)) {
    gpuAboveCount_ = 0;
    return reasons;
  }
  const int64_t threshold = cfg.GPUUtilThreshold > 0 ? cfg.GPUUtilThreshold : kDefaultGPUThreshold;
  const int64_t window = cfg.GPULoadWindow > 0 ? cfg.GPULoadWindow : kDefaultGPUWindow;
  const int64_t margin = cfg.GPUVRAMMarginMB > 0 ? cfg.GPUVRAMMarginMB : kDefaultVRAMMarginMB;
  bool foreign = false;
  // Memory that Ollama does not account for counts as another program's. With 6000 used and 5000
  // held by Ollama, 1000 exceeds the default margin of 512, and the limit drops from 80 to 40.
  if (gpu.Vendor != "apple" && gpu.VRAMUsed >= 0 && ollamaVRAM >= 0) {
    foreign = std::max<int64_t>(0, gpu.VRAMUsed - ollamaVRAM) > margin;
  }
  const bool busy = gpu.UtilPct > threshold || (foreign && gpu.UtilPct > threshold / 2);
  // One quiet tick sets the count back to zero, so the window needs busy ticks in a row.
  gpuAboveCount_ = busy ? gpuAboveCount_ + 1 : 0;
  if (gpuAboveCount_ >= window) reasons.push_back("gpu_load");
  return reasons;
}

std::vector<PauseReason> SmartPause::checkSwap(std::vector<PauseReason> reasons, const config::Config& cfg) {
  if (cfg.SwapMode == "keep_running") {
    swapAboveCount_ = 0;
    return reasons;
  }
  sysload::SwapSample s = sensors_->Swap();
  // An unreadable sample resets the count but keeps the baseline, so the next valid rate is
  // averaged over the whole gap.
  if (!s.Valid) {
    swapAboveCount_ = 0;
    std::lock_guard lock(sampleMu_);
    lastLoad_.SwapActivityMBs = -1;
    return reasons;
  }
  const Clock::time_point now = sensors_->Now();
  // The counters are running totals, so the first valid sample yields no rate. With the default
  // window of 2, the third valid sample is the earliest that can raise the reason.
  if (!haveSwapBaseline_) {
    prevSwapIn_ = s.BytesIn;
    prevSwapOut_ = s.BytesOut;
    prevSwapTime_ = now;
    haveSwapBaseline_ = true;
    return reasons;
  }
  double rate = swapRateMBs(prevSwapIn_, prevSwapOut_, prevSwapTime_, s.BytesIn, s.BytesOut, now);
  prevSwapIn_ = s.BytesIn;
  prevSwapOut_ = s.BytesOut;
  prevSwapTime_ = now;
  {
    std::lock_guard lock(sampleMu_);
    lastLoad_.SwapActivityMBs = rate;
  }
  const double limit = cfg.SwapThrashMBPerSec > 0 ? cfg.SwapThrashMBPerSec : kDefaultSwapLimit;
  const int64_t window = cfg.SwapLoadWindow > 0 ? cfg.SwapLoadWindow : kDefaultSwapWindow;
  swapAboveCount_ = rate > limit ? swapAboveCount_ + 1 : 0;
  if (swapAboveCount_ >= window) reasons.push_back("swap");
  return reasons;
}

// Once per process, with the application lock held.
void SmartPause::detectWarnings() {
  // Without a known Ollama version there is no report, in the log or as a notification.
  if (!app_.ollamaVersion) return;
  std::vector<std::string> warnings;
  auto warn = [&](std::string w) {
    logx::Printf("Smart Pause: {}", w);
    warnings.push_back(std::move(w));
  };
  // Unconditional, because checkCPULoad has no rule that could raise a reason.
  warn("CPU load detection unavailable — CPU-based auto-pause disabled");
  sysload::GPUState gpu = sensors_->GPU();
  if (gpu.Vendor.empty()) {
    warn(fmt::format("GPU detection unavailable ({}) — GPU-based auto-pause disabled", "no nvidia-smi or rocm-smi"));
  }
  {
    std::lock_guard lock(sampleMu_);
    warnings_ = warnings;
  }
  if (!app_.deps.notify) return;
  // With a GPU the notification joins the collected warnings and names the vendor; without one a
  // single general sentence replaces them.
  if (!gpu.Vendor.empty()) {
    app_.deps.notify("Vornami", fmt::format("Smart Pause: {}. {}", joinReasons(warnings, "; "),
                                            fmt::format("GPU monitoring active ({})", gpu.Vendor)));
  } else {
    app_.deps.notify("Vornami", "Smart Pause: no system sensors detected — auto-pause features won't work");
  }
}

}  // namespace vornami::app

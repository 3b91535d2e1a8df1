// Smart Pause: every 30 s, while the app runs in private or network mode,
// looks at the battery, the GPU and paging, and pauses the node (or, for
// the battery with battery_mode "stop_all", the whole service) while the
// user's own work needs the machine; resumes once every reason cleared.
//
//   auto monitor = newPauseMonitor(app);      // the machine's sensors
//   std::thread t([&] { monitor->Run(stop); });
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/seams.h"
#include "app/status.h"
#include "base/json.h"
#include "battery/battery.h"
#include "sysload/sysload.h"

namespace vornami::app {

// "gpu_load", "swap", "battery" (raised here); "cpu_load", "manual" are
// known to the status texts.
using PauseReason = std::string;

struct MonitorState {
  bool Paused = false;                         // paused
  std::vector<PauseReason> PauseReasons{};     // pause_reasons, left out when empty
  battery::State Battery{};                    // not serialised
  sysload::State Load{};                       // not serialised
  std::vector<std::string> DetectionWarnings{};  // detection_warnings, left out when empty

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
};

// What the monitor reads of the machine; tests answer in its place.
// Threads: called from the monitor's task only.
class PauseSensors {
 public:
  virtual ~PauseSensors() = default;
  virtual battery::State Battery() = 0;
  virtual sysload::GPUState GPU() = 0;
  // MiB the Ollama server's models hold on the GPU.
  virtual base::Result<int64_t> OllamaVRAM(const std::string& url) = 0;
  virtual sysload::SwapSample Swap() = 0;
  virtual std::chrono::steady_clock::time_point Now() = 0;
};
std::shared_ptr<PauseSensors> SystemPauseSensors();

// Threads: Run and tick on the monitor's task; State, LastSample,
// DetectionWarnings and Battery from any thread. The counters and the
// paging baseline belong to the monitor's task; sampleMu_ guards the last
// samples and the warnings and is taken after the application lock, never
// before it.
class SmartPause final : public PauseMonitor {
 public:
  SmartPause(App& app, std::shared_ptr<PauseSensors> sensors);

  void Run(const Signal& stop) override;
  std::optional<SystemLoadInfo> LastSample() override;
  std::vector<std::string> DetectionWarnings() override;
  battery::State Battery() override;
  // Takes the application lock.
  MonitorState State();
  // One pass of the checks and the pause decision.
  void tick();

  // Time between ticks; the first tick comes one interval after the start.
  std::chrono::milliseconds interval{30000};

 private:
  std::vector<PauseReason> checkBattery(std::vector<PauseReason> reasons, const config::Config& cfg);
  std::vector<PauseReason> checkCPULoad(std::vector<PauseReason> reasons, const config::Config& cfg);
  std::vector<PauseReason> checkGPULoad(std::vector<PauseReason> reasons, const config::Config& cfg);
  std::vector<PauseReason> checkSwap(std::vector<PauseReason> reasons, const config::Config& cfg);
  int64_t getOllamaVRAM(const config::Config& cfg);
  void detectWarnings();
  void resumeLocked(std::unique_lock<std::mutex>& lock);

  App& app_;
  std::shared_ptr<PauseSensors> sensors_;
  int cpuAboveCount_ = 0;
  int gpuAboveCount_ = 0;
  int swapAboveCount_ = 0;
  uint64_t prevSwapIn_ = 0;
  uint64_t prevSwapOut_ = 0;
  std::chrono::steady_clock::time_point prevSwapTime_{};
  bool haveSwapBaseline_ = false;
  std::once_flag warningsOnce_;

  std::mutex sampleMu_;
  sysload::State lastLoad_{};        // sampleMu_
  battery::State lastBattery_{};     // sampleMu_
  std::vector<std::string> warnings_;  // sampleMu_
};

std::shared_ptr<SmartPause> newPauseMonitor(App& app,
                                            std::shared_ptr<PauseSensors> sensors = SystemPauseSensors());

// The same reasons, each as often, in any order.
bool sameReasons(const std::vector<PauseReason>& a, const std::vector<PauseReason>& b);
// MB/s paged between two samples; 0 when no time passed or the counters
// went backwards.
double swapRateMBs(uint64_t prevIn, uint64_t prevOut, std::chrono::steady_clock::time_point prevTime,
                   uint64_t in, uint64_t out, std::chrono::steady_clock::time_point now);

}  // namespace vornami::app

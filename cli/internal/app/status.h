// The application status record: everything the tray, the dashboards and
// headless mode show about the app, and the humanized headline made of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/seams.h"
#include "config/config.h"

namespace vornami::app {

struct BatteryInfo {
  bool OnBattery = false;
  int Percent = -1;  // -1: not read (no battery reading on this platform)
};

// The pause monitor's last load sample; -1 marks a value not measured.
struct SystemLoadInfo {
  double CPULoadAvg1 = -1;
  std::string GPUVendor{};
  int GPUUtilPct = -1;
  int GPUVRAMUsedMB = -1;
  int GPUVRAMTotalMB = -1;
  int OllamaVRAMMB = -1;
  double SwapActivityMBs = -1;
};

struct StatusInfo {
  std::string Version{};
  std::string Mode{};
  std::string Status{};
  std::string Error{};
  config::Config Config{};
  std::optional<UpdateInfo> Update{};
  bool Paused = false;
  std::vector<std::string> PauseReasons{};
  bool BatteryPaused = false;
  std::optional<BatteryInfo> Battery{};
  std::optional<SystemLoadInfo> SystemLoad{};
  std::vector<std::string> DetectionWarnings{};
  bool BenchmarkNeeded = false;
  std::string BenchmarkNeededReason{};
  bool SetupNeeded = false;
  bool SystemCapable = false;
  bool OllamaDetected = false;
  std::string OllamaVersion{};
  std::string OllamaUpgradeMsg{};
  bool ClientOnly = false;
  std::string ClientOnlyReason{};
  std::string ClientOnlyDetail{};
  bool PrivateRemoteServing = false;
  int PrivateNodesOnline = 0;
  bool PrivateNodesKnown = false;
  bool WebSearchEnabled = false;
  bool WebSearchTinyFishKeySet = false;
  std::string Role{};
  double ServingTPS = 0;
  double ConsumingTPS = 0;
  int64_t SessionServed = 0;
  int64_t SessionConsumed = 0;
  int ActiveTasks = 0;
  bool Updating = false;
  bool Benchmarking = false;
  std::string BenchmarkRole{};
  std::string BenchmarkStage{};
  int BenchmarkCur = 0;
  int BenchmarkTotal = 0;
  std::string PullingModel{};
  double PullProgress = 0;
  bool Quarantined = false;
  std::string QuarantineReason{};
  std::string StatusHeadline{};
  std::string StatusDetail{};
  std::string StatusCategory{};
  bool StatusNeedsAction = false;
};

// The humanized status: category ("idle", "progress", "attention",
// "error", "paused", "serving", "consuming"), headline, detail line, and
// whether the user should open the dashboard.
struct Humanized {
  std::string Category{};
  std::string Headline{};
  std::string Detail{};
  bool NeedsAction = false;
};
Humanized humanizeStatus(const StatusInfo& s);
Humanized humanizeError(const StatusInfo& s);
// Headline and detail of a pause reason.
std::pair<std::string, std::string> humanizePause(std::string_view reason);
std::string primaryPauseReason(const std::vector<std::string>& reasons);
std::string roleLabel(std::string_view role);
std::string formatTrayTokens(int64_t n);

// The model name begins with "qwen3.5" (any case).
bool isQwen35(std::string_view model);

// The version a qwen3.5 model needs of Ollama, and the current benchmark
// version of the result files.
inline const ollama::Version kMinOllamaForQwen35{.Major = 0, .Minor = 17, .Patch = 6, .Raw = "0.17.6"};
inline constexpr int64_t kBenchmarkVersion = 11;

}  // namespace vornami::app

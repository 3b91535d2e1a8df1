// The machine, the model build and Ollama's settings behind a replay run,
// sampled before the first turn, and a small GPU and memory sample plus a
// timing record after every turn. Figures that cannot be obtained are −1.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

#include "base/json.h"
#include "base/process.h"

namespace vornami::optimize {
struct OptimizeConfig;
struct RequestTrace;
}  // namespace vornami::optimize

namespace vornami::livereplay {

struct TurnPerf;
struct TurnRequestShape;
class replayLogger;

// The key under which the tool chain that built the program is recorded.
inline constexpr std::string_view kToolchainVersionKey = "toolchain_version";

struct EnvSnapshot {
  std::string CPUModel{};             // "cpu_model": not collected
  int64_t CPUCores = -1;              // "cpu_cores"
  int64_t RAMTotalMB = -1;            // "ram_total_mb"
  std::string GPUModel{};             // "gpu_model", omitted when empty
  int64_t GPUVRAMTotal = -1;          // "gpu_vram_total_mb"
  std::string GPUVendor{};            // "gpu_vendor", omitted when empty
  std::string OS{};                   // "os"
  std::string Kernel{};               // "kernel"
  std::string ToolchainVersion{};     // kToolchainVersionKey
  std::string OllamaVersion{};        // "ollama_version"
  std::string ModelFamily{};          // "model_family"
  std::string ModelParamSize{};       // "model_param_size"
  std::string ModelQuantization{};    // "model_quantization"
  int64_t ModelDefaultCtx = 0;        // "model_default_ctx"
  int64_t ModelSizeMB = -1;           // "model_size_mb"
  int64_t ModelVRAMMB = -1;           // "model_vram_mb"
  bool ModelOffloaded = false;        // "model_offloaded"
  bool FlashAttention = false;        // "flash_attention"
  std::string KVCacheType{};          // "kv_cache_type"
  std::string NumParallel{};          // "num_parallel"
  std::string ContextLength{};        // "context_length"
  std::string Seed = "not set";       // "seed"
  double BaselineCPULoad = -1.0;      // "baseline_cpu_load"
  int64_t BaselineGPUUtil = -1;       // "baseline_gpu_util_pct"
  int64_t BaselineGPUVRAMUsed = -1;   // "baseline_gpu_vram_used_mb"
  int64_t BaselineRAMUsedMB = 0;      // "baseline_ram_used_mb"
  int64_t BaselineRAMAvailMB = -1;    // "baseline_ram_avail_mb"
  int64_t BaselineSwapUsedMB = -1;    // "baseline_swap_used_mb"
  int64_t BaselineSwapTotalMB = -1;   // "baseline_swap_total_mb"
  int64_t GPUTempC = -1;              // "gpu_temp_c"
  int64_t CPUTempC = -1;              // "cpu_temp_c"
  int64_t GPUClockMHz = -1;           // "gpu_clock_mhz"
  std::string GPUPerfState{};         // "gpu_perf_state", omitted when empty
  std::string GPUThrottleReason{};    // "gpu_throttle_reason", omitted when empty

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
};

struct TurnEnvSnapshot {
  int Turn = 0;               // "turn"
  int64_t GPUUtilPct = -1;    // "gpu_util_pct"
  int64_t GPUVRAMUsed = -1;   // "gpu_vram_used_mb"
  int64_t OllamaVRAM = -1;    // "ollama_vram_mb"
  int64_t RAMUsedMB = -1;     // "ram_used_mb"
  int64_t RAMAvailMB = -1;    // "ram_avail_mb"
  int64_t SwapUsedMB = -1;    // "swap_used_mb"
  int64_t GPUTempC = -1;      // "gpu_temp_c"
  int64_t CPUTempC = -1;      // "cpu_temp_c"
  int64_t GPUClockMHz = -1;   // "gpu_clock_mhz"

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
};

// The probes run external programs through `runner` (tests pass a fake).
EnvSnapshot CollectEnvSnapshot(std::string_view ollamaURL, std::string_view model, std::string_view ollamaVersion,
                               base::ProcessRunner& runner = base::DefaultRunner());
TurnEnvSnapshot CollectTurnEnv(int turn, std::string_view ollamaURL,
                               base::ProcessRunner& runner = base::DefaultRunner());
// `firstToken` may be absent.
TurnPerf CollectTurnPerf(int turn, std::chrono::system_clock::time_point requestStart,
                         std::optional<std::chrono::system_clock::time_point> firstToken,
                         std::chrono::system_clock::time_point finalToken, int64_t promptTokens,
                         int64_t outputTokens, int64_t cumulativeInput);
// "uname -r", trimmed; empty when it fails.
std::string getKernel(base::ProcessRunner& runner = base::DefaultRunner());

void LogEnvSnapshot(replayLogger& logger, const EnvSnapshot* s);
void LogTurnMetrics(replayLogger& logger, const TurnEnvSnapshot* env, const TurnPerf* perf,
                    const TurnRequestShape* shape);
void LogPlanningConfig(replayLogger& logger, const optimize::OptimizeConfig* cfg);
void LogPlanningResult(replayLogger& logger, const optimize::RequestTrace* trace);

std::string FormatEnvForTranscript(const EnvSnapshot* s);
std::string FormatTurnMetricsForTranscript(const TurnEnvSnapshot* env, const TurnPerf* perf,
                                           const TurnRequestShape* shape);
std::string FormatPlanningForTranscript(bool planningEnabled, const optimize::RequestTrace* trace);

}  // namespace vornami::livereplay

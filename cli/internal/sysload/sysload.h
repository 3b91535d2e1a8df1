// Load probes for the pause monitor: GPU utilisation and memory through the
// vendors' tools, the VRAM the local Ollama server holds, the kernel's
// paging counters, and lowering the Ollama server's priority.
//
// Probes keep no state and never fail: −1, an empty text or a false flag
// means unknown, and callers apply their own thresholds. Every tool runs
// through the given runner (tests replay recorded outputs) and is killed
// after kToolTimeout, counting as missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace vornami::sysload {

inline constexpr std::chrono::milliseconds kToolTimeout{10'000};
inline constexpr std::chrono::milliseconds kOllamaPsTimeout{5'000};

// The text of the error that marks a refused priority change; callers pass
// it over quietly.
inline constexpr std::string_view kReniceNotPermitted = "renice not permitted (run as root)";
bool IsReniceNotPermitted(const base::Error& err);

// One load sample as the pause monitor keeps it; −1 marks an unknown number.
struct State {
  double CPULoadAvg1 = -1;
  int64_t GPUUtilPct = -1;
  int64_t GPUVRAMUsed = -1;   // MiB
  int64_t GPUVRAMTotal = -1;  // MiB
  std::string GPUVendor;      // "nvidia", "amd", or empty
  int64_t OllamaVRAM = -1;    // MiB held by the Ollama server's models
  double SwapActivityMBs = -1;
};

struct GPUState {
  int64_t UtilPct = -1;
  int64_t VRAMUsed = -1;   // MiB
  int64_t VRAMTotal = -1;  // MiB
  std::string Vendor;      // "nvidia", "amd", or empty when no tool answered
};
// nvidia-smi; rocm-smi when NVIDIA reports neither utilisation nor memory.
GPUState GetGPUState(base::ProcessRunner& runner = base::DefaultRunner(),
                     const base::Context& ctx = base::Context::Background());

// Whole degrees Celsius, or −1.
int64_t GetGPUTemp(base::ProcessRunner& runner = base::DefaultRunner(),
                   const base::Context& ctx = base::Context::Background());

struct GPUClock {
  int64_t GraphicsMHz = -1;
  std::string PState;          // as the tool names it ("P2")
  std::string ThrottleReason;  // empty when nothing throttles
};
// NVIDIA only.
GPUClock GetGPUClockAndThrottle(base::ProcessRunner& runner = base::DefaultRunner(),
                                const base::Context& ctx = base::Context::Background());

// The GPU's model name, or empty.
std::string GetGPUModel(base::ProcessRunner& runner = base::DefaultRunner(),
                        const base::Context& ctx = base::Context::Background());

// MiB of VRAM held by the server's loaded models (GET <url>/api/ps, 5 s).
// Errors: "query /api/ps: %w", "/api/ps returned status %d", "decode /api/ps: %w";
// callers count a failure as −1.
base::Result<int64_t> GetOllamaVRAM(const base::Context& ctx, std::string_view url);

// Bytes paged in and out since boot; the rate is the difference of two
// samples over the time between them.
struct SwapSample {
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  bool Valid = false;  // both counters were read
};
// From pswpin / pswpout of /proc/vmstat, times the page size.
SwapSample GetSwapActivity(const std::filesystem::path& vmstat = "/proc/vmstat");

// The Ollama server's process id ("pgrep -x ollama"). Errors: "pgrep: %w",
// "parse pid %q: %w".
base::Result<int> LocateOllamaProcess(base::ProcessRunner& runner = base::DefaultRunner(),
                                      const base::Context& ctx = base::Context::Background());
// Nice 19. A refused change is the kReniceNotPermitted error.
base::Status lowerPriority(int pid);

struct NiceResult {
  int pid = 0;  // 0: no Ollama process was found (and nothing changed)
  base::Status status;
};
NiceResult NiceOllama(base::ProcessRunner& runner = base::DefaultRunner(),
                      const base::Context& ctx = base::Context::Background());

}  // namespace vornami::sysload

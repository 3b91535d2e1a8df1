// What this machine can do for the network: the hardware facts, the
// prescreen that turns them into the model sizes worth benchmarking (or a
// client-only verdict), a stable fingerprint and the hardware lane.
//
// The package's files: hardware (this header), classification.h (the
// classification and client-only files), bandwidth.h (memory-bandwidth probe
// and gate), fit.h (model fit estimates and default tiers).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace vornami::classify {

// A GPU tool that hangs is killed after this long and counts as missing.
inline constexpr std::chrono::milliseconds kToolTimeout{10'000};

// The minimum macOS version a supported Ollama requires.
inline constexpr std::string_view kMinMacOSVersion = "14.0";

// The machine's facts; also the `hardware` object of the classification and
// client-only files (members in file order).
struct HardwareInfo {
  std::string GPUName{};       // first GPU found; empty when none
  double VRAMGB = 0;           // that GPU's memory in GiB; 0 when unknown
  double SystemRAMGB = 0;      // total physical memory in GiB; 0 when unknown
  int64_t CPUCores = 0;        // logical processors usable by the process
  std::string Architecture{};  // as Go names it: "amd64", "arm64", ...
  bool IsAppleSilicon = false;
  double UnifiedMemGB = 0;  // Apple silicon only
  double DiskFreeGB = 0;    // free space of the home folder's file system; 0 when unknown
  std::string OS{};         // "linux"; "darwin" marks macOS
  std::string OSVersion{};  // macOS only

  void ToJSON(base::json::Writer& w) const;
  static base::Result<HardwareInfo> FromJSON(std::string_view text);
  friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;
};

// Why a machine can only be a client: "ram", "os-too-old",
// "bandwidth-probe"; onboarding also writes "disk" and "benchmark-failed".
using ClientOnlyReason = std::string;

struct PrescreenResult {
  bool Benchmark2B = false;
  bool Benchmark9B = false;
  bool ClientOnly = false;
  std::string ClientOnlyReason{};  // a ClientOnlyReason code
  std::string Reason{};            // one sentence for the user

  void ToJSON(base::json::Writer& w) const;
  static base::Result<PrescreenResult> FromJSON(std::string_view text);
  friend bool operator==(const PrescreenResult&, const PrescreenResult&) = default;
};

// Detects CPU, memory and the first GPU. Never fails: whatever cannot be
// found stays zero or empty. The GPU tools run through `runner`, each killed
// after kToolTimeout.
base::Result<HardwareInfo> DetectHardware(base::ProcessRunner& runner = base::DefaultRunner(),
                                          const base::Context& ctx = base::Context::Background());
// Fills SystemRAMGB (sysinfo).
void detectMemory(HardwareInfo& hw);
// Fills DiskFreeGB: the space an unprivileged user may still write on the
// file system holding `folder` (statvfs); left 0 when it cannot be read.
void detectDiskFree(HardwareInfo& hw, const std::string& folder);
// Fills GPUName and VRAMGB: nvidia-smi, else rocm-smi.
void detectGPU(HardwareInfo& hw, base::ProcessRunner& runner = base::DefaultRunner(),
               const base::Context& ctx = base::Context::Background());
// Logical processors in the process's affinity mask (at least 1).
int64_t UsableCPUs();

PrescreenResult Prescreen(const HardwareInfo& hw);
PrescreenResult PrescreenWithRequirements(const HardwareInfo& hw, std::string_view min_macos);

// Dotted decimal versions; unparsable ones are never below anything.
bool versionBelow(std::string_view a, std::string_view b);
std::optional<std::vector<int64_t>> parseVersion(std::string_view text);

// 16 lower-case hex digits identifying the hardware; "unknown" for null.
std::string HardwareFingerprint(const HardwareInfo* hw);
bool isBlackwellGPU(std::string_view name);
// "apple", "blackwell" or "default" (also for null).
std::string LaneFor(const HardwareInfo* hw);

}  // namespace vornami::classify

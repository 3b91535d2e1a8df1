// Memory-bandwidth probe and gate. A machine without a GPU runs models from
// system memory, so its generation speed is bounded by how fast it streams
// memory: a few parallel copies measure that, and the gate compares the
// estimated top speed with what a helper needs. A passing measurement is
// cached per hardware (bandwidth_probe.json) so it is not repeated.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "classify/classification.h"
#include "classify/hardware.h"

namespace vornami::classify {

inline constexpr int64_t kBandwidthVersion = 1;
// Memory traffic of one generated token, GB.
inline constexpr double kBytesPerTokenGB = 2.5;
// What a helper must generate, tokens per second (the gate closes below
// 50 GB/s).
inline constexpr double kHelperMinTPS = 20;

inline constexpr int kMaxBandwidthWorkers = 8;
inline constexpr size_t kBandwidthBufferBytes = 32 << 20;  // per array, two per worker
inline constexpr size_t kBandwidthChunkBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kBandwidthWindow{250};
inline constexpr int kBandwidthTrials = 3;

struct BandwidthGate {
  double GBps = 0;   // 0 when the gate comes from a stored verdict
  double EstTPS = 0;
  bool Gated = false;  // below the helper's requirement
  std::string Detail;  // the sentence for the user
};

// bandwidth_probe.json.
struct BandwidthMeasurement {
  int64_t Version = kBandwidthVersion;
  Time Timestamp{};
  double GBps = 0;
  int64_t CPUCores = 0;
  double SystemRAMGB = 0;
  std::string GPUName{};
  double VRAMGB = 0;

  void ToJSON(base::json::Writer& w) const;
  static base::Result<BandwidthMeasurement> FromJSON(std::string_view text);
  // Taken on this same hardware (floats compared exactly).
  bool matches(const HardwareInfo& hw) const;
};

// Measures and returns GB/s.
using BandwidthProbe = std::function<base::Result<double>()>;

// What a start prints while the probe runs, so a first start that takes
// seconds does not look frozen.
inline constexpr std::string_view kBandwidthProbeNotice =
    "No GPU detected — measuring memory bandwidth (a few seconds)...";

// ~/.vornami/bandwidth_probe.json (the bare name when there is no home).
std::filesystem::path BandwidthCachePath();
base::Result<BandwidthMeasurement> loadBandwidthCache(const std::filesystem::path& path);
base::Status saveBandwidthCache(const std::filesystem::path& path, const BandwidthMeasurement& m);

// Only a machine without any GPU reading, not Apple silicon, and not
// already client-only is gated. Either argument may be null.
bool BandwidthGateApplies(const HardwareInfo* hw, const PrescreenResult* prescreen);

// The gate, or nullopt when none applies, the machine passed before on the
// same hardware, or no usable measurement was made. A still-valid
// "bandwidth-probe" verdict closes the gate without measuring.
std::optional<BandwidthGate> ResolveBandwidthGate(const std::filesystem::path& verdict_path,
                                                  const std::filesystem::path& cache_path,
                                                  const HardwareInfo* hw,
                                                  const PrescreenResult* prescreen,
                                                  const BandwidthProbe& probe);

BandwidthGate EvaluateBandwidthGate(double gbps);

// About a second of parallel copying on up to 8 workers, 64 MiB each.
base::Result<double> MeasureMemoryBandwidth();
// The best of `trials` timed runs after a warm-up of half the window.
base::Result<double> measureMemoryBandwidth(int workers, size_t size,
                                            std::chrono::nanoseconds window, int trials);
// Logical processors clamped to 1..8.
int BandwidthWorkers(int64_t cpus);

}  // namespace vornami::classify

// Benchmark result files, ad hoc results and skip markers under
// ~/.vornami/benchmarks/, and the latest copy ~/.vornami/benchmark.json.
//
// Files are JSON indented by two spaces without a trailing newline, written
// whole and atomically (0600 files in 0700 folders). Model names come from
// the relay: a ":" becomes "_", a "/" makes nested folders, and any name that
// could leave the benchmarks folder is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vornami::benchmark {

inline constexpr int64_t kBenchmarkVersion = 11;

// The machine and model facts of one run (not the classification's record).
struct HardwareInfo {
  int64_t SystemRAMMB = 0;
  int64_t GPUVRAM_MB = 0;    // what Ollama reports the model using after the baseline
  int64_t TotalVRAM_MB = 0;  // the GPU's total
  std::string GPUName{};
  std::string CPUName{};
  std::string ModelFamily{};
  std::string ParamSize{};
  std::string Quantization{};
  int64_t MemBudgetMB = 0;

  void ToJSON(base::json::Writer& w) const;
  static base::Result<HardwareInfo> FromJSON(std::string_view text);
  friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;
};

// One measured rung. A failed one carries only its context, concurrency and
// error.
struct TestPoint {
  int64_t context_length = 0;
  int64_t concurrency = 0;
  double prompt_eval_tps = 0;
  double generation_tps = 0;
  int64_t total_tokens = 0;
  int64_t prompt_tokens = 0;
  int64_t prompt_chars = 0;
  int64_t ttft_ms = 0;
  int64_t duration_ms = 0;
  int64_t gpu_vram_used_mb = 0;
  int64_t gpu_vram_total_mb = 0;
  int64_t model_offload_mb = 0;
  int64_t gpu_layer_cap = 0;
  int64_t gpu_temp_c = 0;
  int64_t gpu_clock_mhz = 0;
  int64_t gpu_power_w = 0;
  std::string error{};

  void ToJSON(base::json::Writer& w) const;
  static base::Result<TestPoint> FromJSON(std::string_view text);
  friend bool operator==(const TestPoint&, const TestPoint&) = default;
};

struct CurvePoint {
  int64_t context_length = 0;
  double gen_tps = 0;
  double prompt_eval_tps = 0;
  int64_t gpu_vram_used_mb = 0;
  int64_t model_offload_mb = 0;
  int64_t gpu_layer_cap = 0;
  int64_t gpu_temp_c = 0;
  int64_t gpu_clock_mhz = 0;

  void ToJSON(base::json::Writer& w) const;
  static base::Result<CurvePoint> FromJSON(std::string_view text);
  friend bool operator==(const CurvePoint&, const CurvePoint&) = default;
};

struct CurveFit {
  double base_vram_mb = 0;
  double kv_mb_per_ktok = 0;
  double gen_a = 0;
  double gen_b = 0;
  int64_t points = 0;
  double kv_elems_per_token = 0;
  double kv_cache_bytes_per_elem = 0;
  double kv_bytes_per_token = 0;
  int64_t predicted_max_ctx = 0;
  int64_t predicted_inflection_ctx = 0;

  void ToJSON(base::json::Writer& w) const;
  static base::Result<CurveFit> FromJSON(std::string_view text);
  friend bool operator==(const CurveFit&, const CurveFit&) = default;
};

struct Summary {
  double peak_generation_tps = 0;
  double peak_prompt_eval_tps = 0;
  double long_ctx_gen_tps = 0;
  int64_t long_ctx_length = 0;
  int64_t max_context_length = 0;
  int64_t gpu_vram_used_mb = 0;
  int64_t gpu_vram_total_mb = 0;
  std::vector<std::string> warnings{};
  int64_t survival_context_length = 0;
  int64_t inflection_context_length = 0;
  double inflection_gen_tps = 0;
  std::vector<CurvePoint> context_curve{};
  std::optional<CurveFit> curve_fit{};

  // The largest context that survived: the recorded one, else the largest of
  // the advertised maximum and the curve's contexts (older files).
  int64_t EffectiveSurvivalCtx() const;

  void ToJSON(base::json::Writer& w) const;
  static base::Result<Summary> FromJSON(std::string_view text);
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct Result {
  int64_t BenchmarkVersion = 0;
  std::string Model{};
  std::string Timestamp{};  // local RFC 3339 with the zone offset
  HardwareInfo Hardware{};
  std::vector<TestPoint> TestPoints{};
  benchmark::Summary Summary{};

  void ToJSON(base::json::Writer& w) const;
  static base::Result<Result> FromJSON(std::string_view text);
  friend bool operator==(const Result&, const Result&) = default;
};

// Why the tier sweep passed a model over: "tier_failed", "prescreen_soft",
// "wont_fit" (written) and "prescreen_hard" (read only).
using SkipReason = std::string;

struct SkipMarker {
  std::string Model{};
  std::string Role{};
  SkipReason Reason{};
  std::string Detail{};
  int64_t BenchmarkVersion = 0;
  std::string HardwareFingerprint{};
  std::string SkippedAt{};

  void ToJSON(base::json::Writer& w) const;
  static base::Result<SkipMarker> FromJSON(std::string_view text);
  friend bool operator==(const SkipMarker&, const SkipMarker&) = default;
};

// The file forms: two-space indent, no trailing newline.
std::string EncodeFile(const Result& r);
std::string EncodeFile(const SkipMarker& m);

// Per-model results and the latest copy.
base::Result<std::string> ResultPathForModel(std::string_view model);
base::Result<std::string> ResultPath();
base::Status SaveResult(const Result& r);
base::Result<Result> LoadResultForModel(std::string_view model);
// Every per-model result (one folder level), newest first; corrupt files and
// skip markers are passed over.
base::Result<std::vector<Result>> LoadAllResults();
base::Result<Result> LoadResult();
bool HasResult();

// Ad hoc results: models that are no network tier; never read as one.
base::Result<std::string> AdhocResultPath(std::string_view model);
base::Status SaveAdhocResult(const Result& r);
base::Result<Result> LoadAdhocResult(std::string_view model);
base::Result<std::vector<Result>> LoadAllAdhocResults();

// Skip markers.
base::Result<std::string> SkipMarkerPath(std::string_view model);
base::Status SaveSkipMarker(std::string_view model, std::string_view role, std::string_view reason,
                            std::string_view detail, std::string_view fingerprint);
base::Result<SkipMarker> LoadSkipMarker(std::string_view model);
base::Status ClearSkipMarker(std::string_view model);
bool HasValidSkipMarker(std::string_view model, std::string_view fingerprint);
// A current result, or else a valid skip marker, means the sweep has nothing
// to do for the model.
bool IsModelSatisfied(std::string_view model, std::string_view fingerprint);

}  // namespace vornami::benchmark

// Estimates that judge a model against the machine without running it
// (parameter count from the name, memory fit, download size, context room),
// the fallback tier list and the default variant tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classify/hardware.h"

namespace vornami::classify {

// One network tier to benchmark.
struct TierSpec {
  std::string Role{};  // "helper", "worker" or "planner"
  std::string Model{};
  std::string Variant{};  // the tag to pull and run
  std::vector<std::string> Capabilities{};
  double MinTPS = 0;
  double MinPromptTPS = 0;  // 0: none
  int64_t MinCtx = 0;

  friend bool operator==(const TierSpec&, const TierSpec&) = default;
};

// Billions of parameters read from the name ("qwen3.5:9b" -> 9), looked for
// in the tag first; nullopt when there is none or it is not above 0.
std::optional<double> estimateParamsB(std::string_view name);
// Memory a model may use, GB.
double availableMemGB(const HardwareInfo& hw);

struct Fit {
  bool fits = true;
  std::string reason;  // empty when it fits
};
// Unknown sizes and unknown memory fit; `hw` may be null.
Fit FitsModel(std::string_view name, const HardwareInfo* hw);
// Download size of a q4 model; 0 when the name carries no size.
int64_t EstimatedModelSizeBytes(std::string_view name);

struct ContextLimits {
  int64_t max_ctx = 0;
  int64_t inflection_ctx = 0;  // where the cache would equal the weights, or max when smaller
};
// Context sizes the key-value cache allows; zeros when unknown.
ContextLimits PredictContextLimits(std::string_view name, const HardwareInfo* hw,
                                   double kv_bytes_per_token);

// Tiers in the order helper, worker, planner, skipping empty model names.
std::vector<TierSpec> DefaultTiersFromRelay(std::string_view planner, std::string_view worker,
                                            std::string_view helper, int64_t planner_ctx,
                                            int64_t worker_ctx, int64_t helper_ctx,
                                            double planner_tps, double worker_tps,
                                            double helper_tps);
std::string DefaultVariantTag(std::string_view model);

}  // namespace vornami::classify

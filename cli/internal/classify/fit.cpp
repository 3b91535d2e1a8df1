/*
 * Judges models from their names and a HardwareInfo alone, with no model run and no download. The
 * estimates start from estimateParamsB, which turns a name into billions of parameters; fixed
 * factors then scale that count to memory, file size or context room. An unreadable name or
 * missing hardware gives a neutral answer instead of an error: it fits, size 0, zero limits. The
 * tier builder stands apart from the estimates and pairs each model with its variant tag.
 */
#include "classify/fit.h"

#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "classify/internal/helpers.h"

namespace vornami::classify {

namespace {

// Weights of a q4 model, bytes per billion parameters; memory a model needs
// to run, GB per billion; context memory held back, bytes.
constexpr double kWeightBytesPerB = 5.5e8;
constexpr double kRunGBPerB = 0.65;
constexpr double kReservedBytes = 8e8;

std::optional<double> FirstParamCount(std::string_view text) {
  // The leftmost number directly followed by a b wins, with spaces allowed between: "30b-a3b"
  // gives 30 and "phi 14 B" gives 14.
  static const re2::RE2 kParams(R"((?i)(\d+(?:\.\d+)?)\s*b)");
  std::string number;
  if (!re2::RE2::PartialMatch(text, kParams, &number)) return std::nullopt;
  return base::ParseFloat(number);
}

}  // namespace

std::optional<double> estimateParamsB(std::string_view name) {
  // Only the text after the last colon is tried first, so digits in the family name can't win over
  // the tag. "llama3.1-8B:q4" has no size in its tag, so the whole name is searched and gives 8.
  auto colon = name.rfind(':');
  std::string_view tag = colon == std::string_view::npos ? name : name.substr(colon + 1);
  auto n = FirstParamCount(tag);
  if (!n) n = FirstParamCount(name);
  // Written as a negated comparison so that NaN is refused along with 0.
  if (!n || !(*n > 0)) return std::nullopt;
  return n;
}

double availableMemGB(const HardwareInfo& hw) {
  // Unified memory is one pool shared by CPU and GPU, so system RAM must not be added on top of
  // it.
  if (hw.IsAppleSilicon && hw.UnifiedMemGB > 0) return hw.UnifiedMemGB;
  return hw.VRAMGB + hw.SystemRAMGB;
}

Fit FitsModel(std::string_view name, const HardwareInfo* hw) {
  if (hw == nullptr) return {};
  auto params = estimateParamsB(name);
  double avail = availableMemGB(*hw);
  // A default Fit says it fits, so a model is turned down only on known figures.
  if (!params || avail <= 0) return {};
  // For 9 billion parameters this is 9 * 0.65 = 5.85 GB: too much for 4 GB, fine for 6 GB.
  double need = *params * kRunGBPerB;
  if (need > avail) {
    return {false, fmt::format("{} needs roughly {:.0f} GB but only {:.0f} GB of memory is available",
                               name, need, avail)};
  }
  return {};
}

int64_t EstimatedModelSizeBytes(std::string_view name) {
  auto params = estimateParamsB(name);
  if (!params) return 0;
  return internal::TruncInt64(*params * kWeightBytesPerB);
}

ContextLimits PredictContextLimits(std::string_view name, const HardwareInfo* hw, double kv) {
  // The negated test also stops NaN, and keeps kv out of the divisions below when it is 0.
  if (hw == nullptr || !(kv > 0)) return {};
  auto params = estimateParamsB(name);
  if (!params) return {};
  // System RAM is left out here, unlike in availableMemGB: without VRAM or unified memory the
  // limits stay zero.
  double mem = hw->VRAMGB * 1e9;
  if (hw->IsAppleSilicon && hw->UnifiedMemGB > 0) mem = hw->UnifiedMemGB * 1e9;
  if (!(mem > 0)) return {};
  // With 24 GB and 9 billion parameters: 22.08e9 - 4.95e9 - 0.8e9 = 16.33e9 bytes of room, which
  // at 131072 bytes per token is 124588 tokens.
  double room = 0.92 * mem - kWeightBytesPerB * *params - kReservedBytes;
  int64_t max_ctx = room > 0 ? internal::TruncInt64(room / kv) : 0;
  int64_t inflection = internal::TruncInt64(kWeightBytesPerB * *params / kv);
  // The cap applies only when there is some room. With none, max_ctx is 0 and the uncapped
  // inflection is still reported.
  return {max_ctx, max_ctx > 0 && max_ctx < inflection ? max_ctx : inflection};
}

std::vector<TierSpec> DefaultTiersFromRelay(std::string_view planner, std::string_view worker,
                                            std::string_view helper, int64_t planner_ctx,
                                            int64_t worker_ctx, int64_t helper_ctx,
                                            double planner_tps, double worker_tps,
                                            double helper_tps) {
  std::vector<TierSpec> tiers;
  auto add = [&](std::string_view role, std::string_view model, int64_t ctx, double tps) {
    if (model.empty()) return;
    tiers.push_back(TierSpec{.Role = std::string(role),
                             .Model = std::string(model),
                             .Variant = DefaultVariantTag(model),
                             .Capabilities = {"text", "vision"},
                             .MinTPS = tps,
                             .MinPromptTPS = 0,
                             .MinCtx = ctx});
  };
  // The order of these calls is the order of the result and runs opposite to the parameter list.
  add("helper", helper, helper_ctx, helper_tps);
  add("worker", worker, worker_ctx, worker_tps);
  add("planner", planner, planner_ctx, planner_tps);
  return tiers;
}

// Matches whole names, case included; a name that already carries a variant, or is not listed,
// comes back unchanged.
std::string DefaultVariantTag(std::string_view model) {
  if (model == "gemma4:26b") return "gemma4:26b-a4b-it-q4_K_M";
  if (model == "qwen3.5:4b") return "qwen3.5:4b-q4_K_M";
  if (model == "qwen3.5:9b") return "qwen3.5:9b-q4_K_M";
  return std::string(model);
}

}  // namespace vornami::classify

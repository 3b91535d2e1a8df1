/*
 * Pins the estimates to exact numbers, so a change to a weight factor, the reserve or the name
 * pattern shows up here. The cases work on literal names and hand-filled HardwareInfo values, and
 * need no GPU, network or model. Unknown input gets as much attention as good input, since callers
 * get neutral results for it and not errors.
 */
#include "classify/fit.h"

#include <gtest/gtest.h>

namespace vornami::classify {
namespace {

TEST(Fit, ParameterCountFromName) {
  struct Case {
    const char* name;
    std::optional<double> params;
  };
  // An empty optional marks names without a usable size: no number before a b, a zero count, or no
  // text. "qwen3:30b-a3b" shows that the first of two sizes counts.
  const Case cases[] = {
      {"qwen3.5:9b", 9},          {"qwen2.5-coder:1.5b", 1.5}, {"qwen3:30b-a3b", 30},
      {"mistral:latest", {}},     {"llama3.1-8B:q4", 8},       {"phi 14 B", 14},
      {"gemma4:26b-a4b-it-q4_K_M", 26}, {"x:0b", {}},          {"", {}},
      {"deepseek-r1:1.5b-qwen-distill-q8_0", 1.5},             {"org/model-7b", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(estimateParamsB(c.name), c.params) << c.name;
}

TEST(Fit, FitsModel) {
  // 9 * 0.65 = 5.85 GB is needed and 4 GB is there. The message rounds to whole GB, hence "roughly
  // 6".
  HardwareInfo small_gpu{.VRAMGB = 4};
  auto r = FitsModel("qwen3.5:9b", &small_gpu);
  EXPECT_FALSE(r.fits);
  EXPECT_EQ(r.reason, "qwen3.5:9b needs roughly 6 GB but only 4 GB of memory is available");

  HardwareInfo nothing;
  EXPECT_TRUE(FitsModel("qwen3.6:27b", &nothing).fits);  // nothing detected
  EXPECT_TRUE(FitsModel("qwen3.5:9b", nullptr).fits);
  EXPECT_TRUE(FitsModel("mistral:latest", &small_gpu).fits);
  // VRAM and system RAM add up to 6 GB, just enough for a model that 4 GB of VRAM alone could not
  // hold.
  HardwareInfo both{.VRAMGB = 4, .SystemRAMGB = 2};
  EXPECT_TRUE(FitsModel("qwen3.5:9b", &both).fits);  // 5.85 <= 6
  // The 64 GB of system RAM must not count on Apple silicon. 30 * 0.65 = 19.5 GB, printed as 20,
  // is then held against 8.
  HardwareInfo mac{.SystemRAMGB = 64, .IsAppleSilicon = true, .UnifiedMemGB = 8};
  auto m = FitsModel("qwen3:30b-a3b", &mac);
  EXPECT_FALSE(m.fits);
  EXPECT_EQ(m.reason, "qwen3:30b-a3b needs roughly 20 GB but only 8 GB of memory is available");
  EXPECT_DOUBLE_EQ(availableMemGB(mac), 8);
  EXPECT_DOUBLE_EQ(availableMemGB(both), 6);
}

TEST(Fit, ModelSize) {
  EXPECT_EQ(EstimatedModelSizeBytes("qwen3.5:9b"), 4'950'000'000);
  EXPECT_EQ(EstimatedModelSizeBytes("qwen2.5-coder:1.5b"), 825'000'000);
  EXPECT_EQ(EstimatedModelSizeBytes("mistral:latest"), 0);
  // An absurd size in a name saturates instead of overflowing.
  EXPECT_EQ(EstimatedModelSizeBytes("x:99999999999999999999999b"), INT64_MAX);
  // 1e300 GB times 1e9 is beyond the range of a double, so the room becomes infinite and must
  // still convert to the largest integer.
  HardwareInfo huge{.VRAMGB = 1e300};
  EXPECT_EQ(PredictContextLimits("qwen3.5:9b", &huge, 1e-300).max_ctx, INT64_MAX);
}

TEST(Fit, PredictContextLimits) {
  struct Case {
    const char* name;
    HardwareInfo hw;
    double kv;
    int64_t max_ctx, inflection;
  };
  // Columns are name, hardware, cache bytes per token, expected maximum and expected inflection.
  // At 6 GB the room is 5.52e9 - 5.75e9, below zero, so the maximum is 0 while the inflection
  // stays at 4.95e9 / 131072 = 37765.
  const Case cases[] = {
      {"qwen3.5:9b", {.VRAMGB = 24}, 131072, 124588, 37765},
      {"qwen3.5:9b", {.VRAMGB = 6}, 131072, 0, 37765},
      {"qwen3.5:9b", {.VRAMGB = 8}, 131072, 12283, 12283},  // room below the inflection
      {"qwen3.5:9b", {.SystemRAMGB = 64, .IsAppleSilicon = true, .UnifiedMemGB = 24}, 131072,
       124588, 37765},
      {"qwen3.5:9b", {.SystemRAMGB = 64}, 131072, 0, 0},  // no VRAM known
      {"qwen3.5:9b", {.VRAMGB = 24}, 0, 0, 0},
      {"mistral:latest", {.VRAMGB = 24}, 131072, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = PredictContextLimits(c.name, &c.hw, c.kv);
    EXPECT_EQ(r.max_ctx, c.max_ctx) << c.name << " " << c.hw.VRAMGB;
    EXPECT_EQ(r.inflection_ctx, c.inflection) << c.name << " " << c.hw.VRAMGB;
  }
  // Null hardware gives the same zeros as an unreadable name.
  auto none = PredictContextLimits("qwen3.5:9b", nullptr, 131072);
  EXPECT_EQ(none.max_ctx, 0);
  EXPECT_EQ(none.inflection_ctx, 0);
}

TEST(Fit, DefaultTiers) {
  // The empty planner name drops that tier, leaving two. The last three numbers are speeds in the
  // order planner, worker, helper, so the helper gets 30.
  auto tiers = DefaultTiersFromRelay("", "qwen3.5:9b", "qwen3.5:4b", 32768, 32768, 32768, 4, 10,
                                     30);
  ASSERT_EQ(tiers.size(), 2u);
  EXPECT_EQ(tiers[0], (TierSpec{.Role = "helper", .Model = "qwen3.5:4b",
                                .Variant = "qwen3.5:4b-q4_K_M",
                                .Capabilities = {"text", "vision"}, .MinTPS = 30,
                                .MinPromptTPS = 0, .MinCtx = 32768}));
  EXPECT_EQ(tiers[1].Role, "worker");
  EXPECT_EQ(tiers[1].Variant, "qwen3.5:9b-q4_K_M");
  EXPECT_EQ(tiers[1].MinTPS, 10);

  // Distinct numbers for each role reveal arguments that got crossed between roles.
  auto all = DefaultTiersFromRelay("gemma4:26b", "w", "h", 65536, 2, 3, 4, 5, 6);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].Role, "planner");
  EXPECT_EQ(all[2].Variant, "gemma4:26b-a4b-it-q4_K_M");
  EXPECT_EQ(all[2].MinCtx, 65536);
  EXPECT_EQ(all[2].MinTPS, 4);
  EXPECT_EQ(all[0].MinCtx, 3);

  // Neither name equals a table entry, one for its suffix and one for its capital letter, so both
  // come back as given.
  EXPECT_EQ(DefaultVariantTag("qwen3.5:9b-q8_0"), "qwen3.5:9b-q8_0");
  EXPECT_EQ(DefaultVariantTag("Qwen3.5:9b"), "Qwen3.5:9b");
}

}  // namespace
}  // namespace vornami::classify

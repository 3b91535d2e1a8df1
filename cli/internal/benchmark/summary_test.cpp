/*
 * Checks how measured speed and memory points become a context curve, a fitted model, an
 * inflection point and finally a summary with warnings. The Curve tests pass hand-made points to
 * free functions. The Summarize tests run an Engine whose ladder of context lengths supplies the
 * steps to which a budget, a floor or a prediction can lower a result. The numbers are small
 * enough to work out the expected values by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/engine.h"
#include "benchmark/internal/sim_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace vornami::benchmark {
namespace {

using ::testing::ElementsAre;

// Prefill speed comes before decode speed, the reverse of cp: pt(4096, 2000, 40) matches cp(4096,
// 40, 2000). Swapped arguments still compile.
TestPoint pt(int64_t ctx, double prompt, double gen, int64_t used = 0) {
  return {.context_length = ctx, .concurrency = 1, .prompt_eval_tps = prompt, .generation_tps = gen,
          .gpu_vram_used_mb = used};
}
CurvePoint cp(int64_t ctx, double gen, double prompt = 1000, int64_t used = 0) {
  return {.context_length = ctx, .gen_tps = gen, .prompt_eval_tps = prompt, .gpu_vram_used_mb = used};
}

// Eight points shrink to two: errors, implausible speeds and concurrency 2 drop out. For 65536 the
// highest decode speed picks the whole point, so 22 keeps its own prefill of 1100 although another
// run reached 1200.
TEST(Curve, BestPlausiblePointPerContextAscending) {
  std::vector<TestPoint> points = {
      pt(4096, 2000, 40),
      pt(65536, 1000, 20),
      {.context_length = 131072, .concurrency = 1, .error = "status 500: out of memory"},
      pt(16384, 1500, 2500),    // implausible decode
      pt(32768, 200000, 30),    // implausible prefill
      pt(65536, 1100, 22),      // re-measured: faster wins
      pt(65536, 1200, 21),
      {.context_length = 8192, .concurrency = 2, .generation_tps = 50},
  };
  auto curve = buildContextCurve(points);
  ASSERT_EQ(curve.size(), 2u);
  EXPECT_EQ(curve[0], cp(4096, 40, 2000));
  EXPECT_EQ(curve[1], cp(65536, 22, 1100));
}

TEST(Curve, LinearFits) {
  // The points lie on y = 2x + 1. No fit comes from one pair, lists of unequal length or x values
  // without spread.
  auto f = linFit({1, 2, 3}, {3, 5, 7});
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->slope, 2);
  EXPECT_DOUBLE_EQ(f->intercept, 1);
  EXPECT_FALSE(linFit({1}, {1}));
  EXPECT_FALSE(linFit({1, 2}, {1}));
  EXPECT_FALSE(linFit({2, 2}, {1, 3}));  // vertical

  EXPECT_FALSE(fitContextCurve({cp(4096, 40)}));
  // Memory 6000 MB + 4 MB per 1024 tokens; decode 1/40 s per token + a slope.
  auto fit = fitContextCurve({cp(4096, 40, 1000, 6016), cp(8192, 32, 1000, 6032), cp(16384, 20, 1000, 6064)});
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->points, 3);
  // 4096 tokens count as 4, so 6000 + 4 * 4 = 6016 MB, and 16384 tokens give 6000 + 16 * 4 = 6064
  // MB.
  EXPECT_NEAR(fit->base_vram_mb, 6000, 1e-6);
  EXPECT_NEAR(fit->kv_mb_per_ktok, 4, 1e-9);
  // Seconds per token are 0.025, 0.03125 and 0.05: rising, but not on a straight line, so just the
  // sign is checked.
  EXPECT_GT(fit->gen_b, 0);
  // No VRAM readings: the footprint with offload of the last cap's points.
  std::vector<CurvePoint> offloaded = {
      {.context_length = 4096, .gen_tps = 10, .model_offload_mb = 100, .gpu_layer_cap = 14},
      {.context_length = 8192, .gen_tps = 10, .model_offload_mb = 9000, .gpu_layer_cap = 11},
      {.context_length = 16384, .gen_tps = 10, .model_offload_mb = 9016, .gpu_layer_cap = 11}};
  // Under cap 11 the offload grows 16 MB over 8192 tokens, which is 2 MB per 1024. Mixing in the
  // cap 14 point would count its jump of 8900 MB as context growth.
  fit = fitContextCurve(offloaded);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->base_vram_mb, 0);
  EXPECT_NEAR(fit->kv_mb_per_ktok, 2, 1e-9);
  // Flat speed and no memory growth: nothing to fit.
  EXPECT_FALSE(fitContextCurve({cp(4096, 40), cp(8192, 40)}));
}

TEST(Curve, InflectionContext) {
  std::vector<CurvePoint> curve = {cp(4096, 40), cp(16384, 30), cp(65536, 20)};
  // The speed threshold is the larger of 0.7 times the first point and the floor: 28 admits 30
  // tok/s, a floor of 32 does not. In the memory case speed stays above 28 throughout, so 9000 of
  // 10000 MB is what rules out 65536.
  struct Case {
    std::string name;
    std::vector<CurvePoint> curve;
    int64_t vram_total;
    double floor;
    int64_t want;
  } const cases[] = {
      {"threshold 0.7 x first", curve, 0, 10, 16384},
      {"floor raises the threshold", curve, 0, 32, 4096},
      {"first point below the floor", curve, 0, 40, 0},
      {"one point", {cp(4096, 40)}, 0, 0, 0},
      {"memory limit first", {cp(4096, 40, 1000, 6000), cp(16384, 39, 1000, 7000), cp(65536, 38, 1000, 9000)},
       10000, 0, 16384},
      {"memory within limit", {cp(4096, 40, 1000, 6000), cp(16384, 39, 1000, 7000)}, 10000, 0, 16384},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeInflectionContext(c.curve, c.vram_total, c.floor), c.want) << c.name;
  }
  // Linear in tokens: 32768 lies 28672 / 61440 = 0.467 of the way, so 2000 - 467 = 1533. Outside
  // the curve the nearest end point's speed is used.
  EXPECT_NEAR(estimatePrefillTPS({cp(4096, 40, 2000), cp(65536, 20, 1000)}, 32768), 1533.33, 0.01);
  EXPECT_EQ(estimateGenTPS({cp(4096, 40), cp(65536, 20)}, 262144), 20);
  EXPECT_EQ(estimateGenTPS({cp(4096, 40), cp(65536, 20)}, 1024), 40);
  EXPECT_EQ(estimateGenTPS({}, 1024), 0);
}

class Summarize : public ::testing::Test {
 protected:
  Summarize() {
    // Caps choose from this ladder, so a result such as 32768 can be advertised without having
    // been measured.
    e_.ContextLengths = {4096, 8192, 16384, 32768, 65536, 131072, 262144};
    e_.OllamaURL = "http://127.0.0.1:1";
  }
  Engine e_;
};

// At 32768 the interpolated 1533 tok/s needs about 21 s, within the budget; 65536 at 1000 tok/s
// needs about 66 s.
TEST_F(Summarize, ColdPrefillBudgetCapsTheAdvertisedContext) {
  e_.MaxPrefillSec = 30;
  Summary s = e_.summarize({pt(4096, 2000, 40), pt(65536, 1000, 36)}, 65536);
  EXPECT_EQ(s.max_context_length, 32768);
  EXPECT_EQ(s.survival_context_length, 65536);
  EXPECT_THAT(s.warnings, ElementsAre("advertised context capped to 32768 by 30s cold-prefill budget "
                                      "(survival ceiling was 65536)"));
  EXPECT_EQ(s.long_ctx_length, 65536);
  EXPECT_EQ(s.long_ctx_gen_tps, 36);
  EXPECT_EQ(s.peak_generation_tps, 40);
  EXPECT_EQ(s.peak_prompt_eval_tps, 2000);
  // By speed alone 65536 would qualify, since 36 is above 0.7 * 40 = 28, so this shows the
  // inflection held to the advertised context.
  EXPECT_LE(s.inflection_context_length, 32768);

  // A budget nothing meets leaves the context uncapped.
  e_.MaxPrefillSec = 1;
  // Even 4096 tokens at 2000 tok/s take about 2 s, so no step meets a budget of 1 s.
  s = e_.summarize({pt(4096, 2000, 40), pt(65536, 1000, 36)}, 65536);
  EXPECT_EQ(s.max_context_length, 65536);
  EXPECT_TRUE(s.warnings.empty());
}

TEST_F(Summarize, FloorCapAndWarnings) {
  e_.MinGenTPS = 10;
  std::vector<TestPoint> points = {pt(4096, 2000, 40, 7000), pt(16384, 1500, 30, 8000),
                                   pt(65536, 1000, 8, 9500)};
  for (auto& p : points) p.gpu_vram_total_mb = 10000;
  Summary s = e_.summarize(points, 65536);
  EXPECT_EQ(s.max_context_length, 32768);  // 32768 interpolates to 22.7 tok/s, 65536 is below 10
  // ElementsAre also fixes the order of the warnings. The ratio is 40 / 8 = 5.0 and the fill level
  // 9500 / 10000 = 95%.
  EXPECT_THAT(s.warnings,
              ElementsAre("Long conversations (64k+ context) will be ~5.0x slower than short ones (8 vs 40 tok/s)",
                          "GPU VRAM is 95% full (9500 MB / 10000 MB) — larger contexts or models may not fit",
                          "advertised context capped to 32768 by 10.0 tok/s decode floor (survival ceiling was 65536)"));
  EXPECT_EQ(s.inflection_context_length, 16384);
  EXPECT_EQ(s.inflection_gen_tps, 30);
  EXPECT_EQ(s.gpu_vram_used_mb, 9500);
  EXPECT_EQ(s.gpu_vram_total_mb, 10000);
}

TEST_F(Summarize, BaselineOnlyAndFailedPoints) {
  Summary s = e_.summarize({pt(4096, 2000, 40), {.context_length = 8192, .concurrency = 1, .error = "x"}}, 4096);
  EXPECT_EQ(s.max_context_length, 4096);
  EXPECT_EQ(s.inflection_context_length, 4096);  // from the one curve point
  EXPECT_EQ(s.inflection_gen_tps, 40);
  EXPECT_EQ(s.long_ctx_length, 0);  // not above 4096
  EXPECT_FALSE(s.curve_fit);
  EXPECT_EQ(s.context_curve.size(), 1u);

  // Without any points the inflection falls back to the context length passed in.
  s = e_.summarize({}, 4096);
  EXPECT_EQ(s.inflection_context_length, 4096);
  EXPECT_EQ(s.max_context_length, 4096);
}

TEST_F(Summarize, PredictionFromMeasuredSlope) {
  testutil::ScopedEnv env;
  // With the variable unset, a cache element counts as 2 bytes, which the element count below
  // depends on.
  env.Set("OLLAMA_KV_CACHE_TYPE", std::nullopt);
  testutil::LogCapture log;
  Summary s;
  s.max_context_length = 16384;
  s.curve_fit = CurveFit{.base_vram_mb = 5000, .kv_mb_per_ktok = 128};
  e_.ContextLengths.clear();
  e_.Model = "qwen3:8b";
  e_.attachPrediction(s, HardwareInfo{.MemBudgetMB = 8192});
  ASSERT_TRUE(s.curve_fit);
  // 128 MB per 1024 tokens is 128 * 1024 = 131072 bytes per token, or 65536 elements of 2 bytes.
  EXPECT_EQ(s.curve_fit->kv_bytes_per_token, 131072);
  EXPECT_EQ(s.curve_fit->kv_cache_bytes_per_elem, 2);
  EXPECT_EQ(s.curve_fit->kv_elems_per_token, 65536);
  // The budget leaves 8192 - 5000 = 3192 MB, room for 25536 tokens at 128 MB per 1024. The
  // expected 19836 take about 2480 MB, so some 712 MB stay unspent.
  EXPECT_EQ(s.curve_fit->predicted_max_ctx, 19836);
  EXPECT_GT(s.curve_fit->predicted_inflection_ctx, 0);
  EXPECT_EQ(log.LinesWith("  prediction (measured kv=131072 B/tok, footprint=5000 MB): max≈19836").size(), 1u);

  // Lowered to the ladder's top.
  e_.ContextLengths = {4096, 8192};
  e_.attachPrediction(s, HardwareInfo{.MemBudgetMB = 8192});
  EXPECT_EQ(s.curve_fit->predicted_max_ctx, 8192);
  EXPECT_LE(s.curve_fit->predicted_inflection_ctx, 8192);
}

TEST_F(Summarize, PredictionFromArchitectureOrNothing) {
  testutil::ScopedEnv env;
  env.Set("OLLAMA_KV_CACHE_TYPE", "q8_0");
  testutil::LogCapture log;
  // No slope and no Ollama: unchanged, silent.
  Summary s;
  e_.attachPrediction(s, HardwareInfo{.TotalVRAM_MB = 8192});
  EXPECT_FALSE(s.curve_fit);
  EXPECT_TRUE(log.Lines().empty());

  // The simulated server makes the difference: the same call that changed nothing above now finds
  // the model's architecture and creates a fit.
  testing::SimOllama sim("qwen3:8b", [](int64_t, int64_t) { return testing::Rung{}; });
  e_.OllamaURL = sim.url();
  e_.Model = "qwen3:8b";
  e_.attachPrediction(s, HardwareInfo{.TotalVRAM_MB = 8192});
  ASSERT_TRUE(s.curve_fit);
  EXPECT_EQ(s.curve_fit->kv_cache_bytes_per_elem, 1);
  // This is 73728 bytes, the figure in the log line. With q8_0 an element is 1 byte, so bytes and
  // elements per token are equal.
  EXPECT_EQ(s.curve_fit->kv_bytes_per_token, 36 * 8 * 256);
  EXPECT_EQ(s.curve_fit->predicted_max_ctx, 0);  // no footprint measured
  EXPECT_EQ(log.LinesWith("  prediction (arch kv=73728 B/tok, footprint=0 MB): max≈n/a").size(), 1u);
}

}  // namespace
}  // namespace vornami::benchmark

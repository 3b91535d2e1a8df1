/*
 * Checks the memory forecast, the budget limit built on it and the choice of ladder. The first two
 * tests pass hand-made points straight to an Engine, while the last one lets the ladder code query
 * a fake Ollama. Table cases carry a name or model that SCOPED_TRACE adds to a failure message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/engine.h"
#include "testutil/fake_ollama.h"

namespace vornami::benchmark {
namespace {

// Builds an error-free point at concurrency 1, which the forecast keeps as long as used plus
// offload is above zero.
TestPoint mem(int64_t ctx, int64_t used, int64_t offload = 0, int64_t cap = 0) {
  return {.context_length = ctx, .concurrency = 1, .gpu_vram_used_mb = used,
          .model_offload_mb = offload, .gpu_layer_cap = cap};
}

// In the offload case the footprint grows from 5000 to 6000 MB over 4096 tokens, so 8192 further
// tokens add 2000 and give 8000. With different layer caps, the larger context's cap of 14 drops
// the cap 0 point and leaves one, too few for a line.
TEST(MemoryPrediction, PredictsFromTheLastTwoComparablePoints) {
  struct Case {
    std::string name;
    std::vector<TestPoint> points;
    int64_t ctx;
    std::optional<int64_t> want;
  } const cases[] = {
      {"linear", {mem(4096, 6000), mem(8192, 6500)}, 16384, 7500},
      {"last two of three, out of order", {mem(16384, 8000), mem(4096, 6000), mem(8192, 7000)},
       32768, 10000},
      {"offload counts as footprint", {mem(4096, 4000, 1000), mem(8192, 4000, 2000)}, 16384, 8000},
      {"one point", {mem(4096, 6000)}, 8192, std::nullopt},
      {"failed and empty points ignored",
       {mem(4096, 6000), {.context_length = 8192, .concurrency = 1, .error = "x"}, mem(16384, 0)},
       32768, std::nullopt},
      {"different layer caps", {mem(4096, 6000, 0, 0), mem(8192, 6500, 0, 14)}, 16384, std::nullopt},
      {"same caps kept", {mem(2048, 1, 0, 0), mem(4096, 6000, 0, 14), mem(8192, 6500, 0, 14)}, 16384,
       7500},
      {"no growth", {mem(4096, 6000), mem(8192, 6000)}, 16384, std::nullopt},
      {"same context", {mem(8192, 6000), mem(8192, 7000)}, 16384, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    EXPECT_EQ(e.predictUsedMB(c.points, c.ctx), c.want);
  }
}

TEST(MemoryPrediction, BudgetIsEightyFivePercent) {
  Engine e;
  std::vector<TestPoint> pts = {mem(4096, 6000), mem(8192, 6500)};  // 16384 -> 7500
  EXPECT_FALSE(e.memBudgetExceeded(pts, 262144));  // no budget, no prediction
  e.memBudgetMB = 8824;  // 85% = 7500 (truncated)
  // A forecast equal to the limit still fits, because the comparison is strict.
  EXPECT_FALSE(e.memBudgetExceeded(pts, 16384));
  e.memBudgetMB = 8823;  // 85% = 7499
  EXPECT_TRUE(e.memBudgetExceeded(pts, 16384));
  // One point gives no forecast, so even the top rung is not refused.
  EXPECT_FALSE(e.memBudgetExceeded({mem(4096, 6000)}, 262144));
}

TEST(DefaultConfig, LadderFollowsTheModelsContext) {
  testutil::FakeOllama ollama;
  testutil::FakeModel small{.name = "small"};
  small.model_info = {{"general.architecture", "llama"}, {"llama.context_length", 32768}};
  testutil::FakeModel tiny{.name = "tiny"};
  tiny.model_info = {{"general.architecture", "llama"}, {"llama.context_length", 2048}};
  // "unknown" has no model_info and "missing" is never added, yet both must end at the 65536
  // fallback.
  ollama.AddModel(small).AddModel(tiny).AddModel(testutil::FakeModel{.name = "unknown"});
  struct Case {
    std::string model;
    std::vector<int64_t> ladder;
  } const cases[] = {
      {"small", {4096, 8192, 16384, 32768}},
      {"unknown", {4096, 8192, 16384, 32768, 65536}},  // no context length reported
      {"missing", {4096, 8192, 16384, 32768, 65536}},  // show fails
      {"tiny", {4096}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto d = DefaultConfigForModel(ollama.url(), c.model);
    EXPECT_EQ(d.ContextLengths, c.ladder);
    EXPECT_EQ(d.NumPredict, 64);
    EXPECT_EQ(d.MinGenTPS, 0);
    EXPECT_EQ(d.MinPromptTPS, 0);
    EXPECT_EQ(d.MaxPrefillSec, 0);
  }
}

}  // namespace
}  // namespace vornami::benchmark

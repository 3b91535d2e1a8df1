/*
 * Runs the split measurement against a simulated Ollama server whose speed, memory and offload
 * come from a script called with the context size. The fixture prepares an engine as if the 4096
 * baseline had just been measured, and each test then calls `collectSplit` and checks three
 * things: the requests the server received, the points and summary in the result, and the log
 * lines. Requests without streaming count as warm-up loads, and streamed ones as Pass B
 * measurements. The tests cover a full run, a failed continuation, the cases that decline, and a
 * sweep cut short by the memory budget.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/engine.h"
#include "benchmark/internal/sim_ollama.h"
#include "testutil/fake_runner.h"
#include "testutil/log_capture.h"

namespace vornami::benchmark {
namespace {

using ::testing::ElementsAre;
using std::chrono::milliseconds;
using testing::Rung;
using testing::SimOllama;

constexpr char kSplitModel[] = "qwen3:4b";

// A resident model: 6000 MB at 4096 plus 100 MB per 1024 tokens.
Rung resident(int64_t ctx, int64_t) {
  // At 16384 this gives 40 - 1 = 39 tokens per second and 6000 + 12 * 100 = 7200 MB; at 32768 it
  // gives 38 and 8800.
  return Rung{.prompt_tps = 2000, .gen_tps = 40.0 - static_cast<double>(ctx) / 16384,
              .vram_mb = 6000 + (ctx - 4096) / 1024 * 100};
}

class Split : public ::testing::Test {
 protected:
  // The callback looks up `script_` at each call instead of copying it, so a test can swap the
  // script after the server is built.
  Split() : sim_(kSplitModel, [this](int64_t c, int64_t g) { return script_(c, g); }) {
    e_.OllamaURL = sim_.url();
    e_.Model = kSplitModel;
    e_.NumPredict = 64;
    e_.ContextLengths = {4096, 8192, 16384, 32768};
    e_.Runner = &runner_;
    // Millisecond waits keep the polling for an unload from slowing the tests.
    e_.Waits.UnloadPoll = milliseconds(5);
    e_.Waits.UnloadWait = milliseconds(200);
    e_.warmCtx = 4096;  // the baseline left it loaded there
    // `collectSplit` adds only rungs above 4096, so the baseline point has to be in the result
    // beforehand.
    result_.TestPoints = {baseline_};
  }

  // Declared ahead of `sim_` so that it is built first and destroyed last, as the server's
  // callback reads it.
  std::function<Rung(int64_t, int64_t)> script_ = resident;
  SimOllama sim_;
  testutil::FakeRunner runner_;
  Engine e_;
  TestPoint baseline_{.context_length = 4096, .concurrency = 1, .prompt_eval_tps = 2000,
                      .generation_tps = 40, .gpu_vram_used_mb = 6000, .gpu_vram_total_mb = 24000};
  Result result_;
  testutil::LogCapture log_;
};

TEST_F(Split, GrowsOneConversationAtTheLargestLoad) {
  // A ratio other than the fallback of 4.0 shows that the engine's own value sets the fill size.
  e_.charsPerToken = 3.5;
  ASSERT_TRUE(e_.collectSplit(result_, HardwareInfo{.TotalVRAM_MB = 24000}, baseline_));

  // Pass A: one warm-up per rung; Pass B: three streamed requests at 32768.
  std::vector<int64_t> warmups;
  for (const auto& c : sim_.Calls()) {
    if (!c.stream) warmups.push_back(c.num_ctx);
  }
  // There is no fourth load: Pass A ended at 32768, the size Pass B needs.
  EXPECT_THAT(warmups, ElementsAre(8192, 16384, 32768));
  EXPECT_THAT(sim_.Measured(), ElementsAre(32768, 32768, 32768));

  auto reqs = sim_.fake.Requests("/api/generate");
  std::vector<nlohmann::json> streamed;
  for (const auto& r : reqs) {
    auto b = testutil::FakeOllama::BodyJSON(r);
    if (b["stream"] == true) streamed.push_back(b);
  }
  ASSERT_EQ(streamed.size(), 3u);
  // 8192 at 3.5 bytes a token targets 22937 bytes; 16384 45875 in all, of
  // which the second request carries only the part not sent yet.
  size_t first = streamed[0]["prompt"].get<std::string>().size();
  size_t second = streamed[1]["prompt"].get<std::string>().size();
  EXPECT_GE(first, 22937u);
  // Whole texts are appended until the target is reached, so the size is checked as a range with
  // some slack above.
  EXPECT_LT(first, 22937u + 1043);
  EXPECT_GE(first + second, 45875u);
  EXPECT_LT(first + second, 45875u + 1043);
  // Nothing has been said before the first request, so the field is absent rather than an empty
  // list.
  EXPECT_FALSE(streamed[0].contains("context"));
  ASSERT_TRUE(streamed[1].contains("context"));
  ASSERT_TRUE(streamed[2].contains("context"));
  EXPECT_GT(streamed[2]["context"].size(), streamed[1]["context"].size());

  // The baseline plus the three larger rungs.
  ASSERT_EQ(result_.TestPoints.size(), 4u);
  const TestPoint& p = result_.TestPoints[2];
  EXPECT_EQ(p.context_length, 16384);
  EXPECT_EQ(p.gpu_vram_used_mb, 7200);  // Pass A's reading at 16384
  // `measureContinuation` fills this in, but the merge of the two passes does not copy it, so it
  // stays at its default.
  EXPECT_EQ(p.prompt_chars, 0);
  EXPECT_EQ(p.gpu_layer_cap, 0);
  // The speed is that of the loaded size, 40 - 32768 / 16384 = 38, and not the 39 the script would
  // give for a load at 16384.
  EXPECT_NEAR(p.generation_tps, 38, 0.01);
  EXPECT_EQ(result_.Summary.max_context_length, 32768);
  EXPECT_EQ(result_.Summary.survival_context_length, 32768);
  EXPECT_EQ(log_.LinesWith("[split] done in ").size(), 1u);
}

TEST_F(Split, PassBFailureIsSkippedAndTheConversationGoesOn) {
  // The second continuation ends without its done object.
  sim_.SetStreamScript([](int index, int64_t ctx) {
    // The index counts from 0, so 1 is the request for the 16384 rung.
    return index == 1 ? Rung{.kind = Rung::kNoDone} : resident(ctx, 0);
  });
  ASSERT_TRUE(e_.collectSplit(result_, HardwareInfo{}, baseline_));
  // The baseline, 8192 and 32768 remain; the failed rung leaves no placeholder point.
  ASSERT_EQ(result_.TestPoints.size(), 3u);
  EXPECT_EQ(result_.TestPoints[1].context_length, 8192);
  EXPECT_EQ(result_.TestPoints[2].context_length, 32768);
  EXPECT_EQ(log_.LinesWith("  ctx=16384: FAILED — stream ended without a done object").size(), 1u);
  // The largest loaded context stands even though Pass B failed on the way.
  EXPECT_EQ(result_.Summary.survival_context_length, 32768);

  auto reqs = sim_.fake.Requests("/api/generate");
  std::vector<nlohmann::json> streamed;
  for (const auto& r : reqs) {
    auto b = testutil::FakeOllama::BodyJSON(r);
    if (b["stream"] == true) streamed.push_back(b);
  }
  ASSERT_EQ(streamed.size(), 3u);
  // The rung after the failure continues from the last good answer.
  EXPECT_EQ(streamed[2]["context"], streamed[1]["context"]);
}

TEST_F(Split, Declines) {
  struct Case {
    std::string name;
    std::function<Rung(int64_t, int64_t)> script;
    // A case that leaves this empty has a context length of 0 and gets the fixture's baseline
    // instead.
    TestPoint baseline;
    std::string log;
  } const cases[] = {
      {"offload at baseline", resident,
       {.context_length = 4096, .concurrency = 1, .generation_tps = 40, .gpu_vram_used_mb = 6000,
        .model_offload_mb = 512},
       "[split] model offloads 512MB to RAM at baseline — using standard ramp (split is resident-only)"},
      {"offload at 16k",
       [](int64_t c, int64_t g) {
         Rung r = resident(c, g);
         // 8192 still loads cleanly, so this case also shows that a good earlier rung is not kept
         // once a later one spills.
         if (c >= 16384) r.offload_mb = 300;
         return r;
       },
       {}, "[split] model offloads 300MB at ctx=16k — using standard ramp (split is resident-only)"},
      {"not loaded", [](int64_t c, int64_t) { return Rung{.vram_mb = c > 4096 ? 0 : 6000}; }, {},
       "[split] load not confirmed at ctx=8k via /api/ps — using standard ramp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = c.script;
    Result before = result_;
    TestPoint base = c.baseline.context_length > 0 ? c.baseline : baseline_;
    log_.Clear();
    EXPECT_FALSE(e_.collectSplit(result_, HardwareInfo{}, base));
    // Compares the whole result, so even one appended point or a changed summary field would show.
    EXPECT_EQ(result_, before);
    EXPECT_EQ(log_.LinesWith(c.log).size(), 1u);
    // Each refusal falls in or before Pass A, so no continuation may have been sent.
    EXPECT_TRUE(sim_.Measured().empty());
  }
}

TEST_F(Split, BudgetStopsTheMemorySweep) {
  // 8192 and 16384 load; 32768 is predicted at 8800 MB, above 85% of 10000.
  e_.memBudgetMB = 10000;
  ASSERT_TRUE(e_.collectSplit(result_, HardwareInfo{}, baseline_));
  EXPECT_EQ(log_.LinesWith("  ctx=32k predicted to exceed budget — stopping memory sweep").size(), 1u);
  // Two requests, for the rungs 8192 and 16384, both at the largest size that was loaded.
  EXPECT_THAT(sim_.Measured(), ElementsAre(16384, 16384));
  EXPECT_EQ(result_.Summary.max_context_length, 16384);

  // A prediction needs two readings, so the first rung always loads; a
  // budget of 1 MB stops the second.
  Result fresh;
  // A new result is needed because the first run has already added its points to `result_`.
  fresh.TestPoints = {baseline_};
  e_.memBudgetMB = 1;
  log_.Clear();
  ASSERT_TRUE(e_.collectSplit(fresh, HardwareInfo{}, baseline_));
  EXPECT_EQ(log_.LinesWith("  ctx=16k predicted to exceed budget").size(), 1u);
  EXPECT_EQ(fresh.Summary.max_context_length, 8192);
}

}  // namespace
}  // namespace vornami::benchmark

/*
 * Drives whole benchmark runs against a simulated Ollama server whose speed, memory and failures
 * are scripted per context length and layer cap. A fake command runner stands in for the hardware
 * tools, while progress calls and log lines are captured. Most tests replace the script, call Run
 * once and compare the order of the measured contexts, which shows the path taken: jump, walk
 * down, refine or reclaim. The last test checks the choice of refinement rungs without a server.
 */
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/engine.h"
#include "benchmark/internal/sim_ollama.h"
#include "testutil/fake_runner.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::benchmark {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using std::chrono::milliseconds;
using testing::Rung;
using testing::SimOllama;

constexpr char kRunModel[] = "qwen3:8b";
using Call = std::tuple<std::string, int, int>;

// A model that keeps its prefill speed and grows 100 MB per 1024 tokens.
Rung steady(int64_t ctx, int64_t) {
  return Rung{.prompt_tps = 2000, .gen_tps = 40.0 - static_cast<double>(ctx) / 16384,
              .vram_mb = 6000 + (ctx - 4096) / 1024 * 100};
}

// Holds an engine wired to the simulator, with the split measurement off so that the climb itself
// is tested. The engine is declared after the simulator and the runner it points to, so it is
// destroyed before them.
class RunTest : public ::testing::Test {
 protected:
  // The callback reads script_ at each request and does not copy it, so a test can assign a new
  // script after the fixture is built.
  RunTest() : sim_(kRunModel, [this](int64_t c, int64_t g) { return script_(c, g); }) {
    env_.Set("VORNAMI_BENCHMARK_SPLIT", "0");
    // Clears a setting that the machine running the tests might have, so the runs do not depend on
    // its environment.
    env_.Set("OLLAMA_KV_CACHE_TYPE", std::nullopt);
    e_.OllamaURL = sim_.url();
    e_.Model = kRunModel;
    e_.NumPredict = 64;
    e_.ContextLengths = {4096, 8192, 16384, 32768, 65536, 131072, 262144};
    e_.Runner = &runner_;
    e_.MeminfoPath = "/nonexistent/meminfo";  // no budget unless a test gives one
    // Short unload waits keep the tests that unload models fast.
    e_.Waits.UnloadPoll = milliseconds(5);
    e_.Waits.UnloadWait = milliseconds(200);
    e_.Progress = [this](const std::string& label, int step, int total) {
      progress_.emplace_back(label, step, total);
    };
  }

  // Contexts in the order they were recorded, failures included, so comparing them checks the
  // route and not just the set.
  std::vector<int64_t> contexts(const Result& r) const {
    std::vector<int64_t> out;
    for (const auto& p : r.TestPoints) out.push_back(p.context_length);
    return out;
  }
  std::vector<int64_t> failed(const Result& r) const {
    std::vector<int64_t> out;
    for (const auto& p : r.TestPoints) {
      if (!p.error.empty()) out.push_back(p.context_length);
    }
    return out;
  }

  testutil::ScopedEnv env_;
  std::function<Rung(int64_t, int64_t)> script_ = steady;
  SimOllama sim_;
  testutil::FakeRunner runner_;
  Engine e_;
  std::vector<Call> progress_;
  testutil::LogCapture log_;
};

// With no rung above 4096 the total is 1, so the summary is reported as step 1 of 1 and neither
// the climb nor the later passes measure anything.
TEST_F(RunTest, NoRungAboveTheBaseline) {
  e_.ContextLengths = {4096};
  auto r = e_.Run();
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->BenchmarkVersion, 11);
  EXPECT_EQ(r->Model, kRunModel);
  EXPECT_THAT(contexts(*r), ElementsAre(4096));
  EXPECT_EQ(r->Summary.max_context_length, 4096);
  EXPECT_THAT(progress_, ElementsAre(Call{"Detecting hardware", 0, 1},
                                     Call{"Warming up model (one-time cold-start)", 1, 1},
                                     Call{"Running baseline test (ctx=4096, conc=1)", 1, 1},
                                     Call{"Summarizing results", 1, 1}));
  // The warm-up at the same size does not show up here; only the baseline counts as a measurement.
  EXPECT_THAT(sim_.Measured(), ElementsAre(4096));
  // Metadata after the baseline.
  EXPECT_EQ(r->Hardware.ModelFamily, "qwen3");
  EXPECT_EQ(r->Hardware.GPUVRAM_MB, 6000);
  EXPECT_EQ(log_.LinesWith("  Baseline: prompt_eval=2000.0 t/s, generation=39.8 t/s").size(), 1u);
}

// Covers the longest route: the climb, the jump, the walk down and both refinement rungs, six
// rungs beyond the baseline and so a progress total of 7.
TEST_F(RunTest, FailedHeadroomJumpWalksDownThenRefinesTwoRungs) {
  script_ = [](int64_t ctx, int64_t gpu) { return ctx >= 131072 ? Rung{.kind = Rung::kOutOfMemory} : steady(ctx, gpu); };
  auto r = e_.Run();
  ASSERT_THAT(r, testutil::IsOk());
  // 8192 keeps its speed: jump to 262144, which fails; walk down 131072
  // (fails) to 65536; refine 32768 then 16384; nothing left to reclaim.
  EXPECT_THAT(contexts(*r), ElementsAre(4096, 8192, 262144, 131072, 65536, 32768, 16384));
  EXPECT_THAT(failed(*r), ElementsAre(262144, 131072));
  EXPECT_THAT(r->TestPoints[2].error, ::testing::StartsWith("status 500: "));
  EXPECT_EQ(r->Summary.max_context_length, 65536);
  EXPECT_EQ(r->Summary.survival_context_length, 65536);
  // Seven points were recorded and two failed; the curve is drawn from the five that succeeded.
  EXPECT_EQ(r->Summary.context_curve.size(), 5u);
  EXPECT_THAT(progress_, ElementsAre(Call{"Detecting hardware", 0, 7},
                                     Call{"Warming up model (one-time cold-start)", 1, 7},
                                     Call{"Running baseline test (ctx=4096, conc=1)", 1, 7},
                                     Call{"Testing context length 8k", 2, 7}, Call{"Testing context length 256k", 3, 7},
                                     Call{"Testing context length 128k", 4, 7}, Call{"Testing context length 64k", 5, 7},
                                     Call{"Testing context length 32k", 6, 7}, Call{"Testing context length 16k", 7, 7},
                                     Call{"Summarizing results", 7, 7}));
  EXPECT_EQ(log_.LinesWith("  ctx=8k has ample headroom — jumping toward max context").size(), 1u);
  EXPECT_EQ(log_.LinesWith("Refining curve at context length ").size(), 2u);
  EXPECT_TRUE(log_.LinesWith("Reclaiming").empty());
  // A failed rung unloads the model.
  EXPECT_GE(sim_.Unloaded().size(), 2u);
}

TEST_F(RunTest, SpeedDropStopsAndReclaimEndsAtAFailure) {
  script_ = [](int64_t ctx, int64_t gpu) {
    Rung r = steady(ctx, gpu);
    // 1600 of 2000 lies between the 60% stop and the 85% needed to jump, so the climb moves on by
    // a single rung.
    if (ctx == 8192) r.prompt_tps = 1600;   // keeps 80%: no jump
    // The limit is 1200, so 1000 ends the climb at 16384. Refinement finds nothing unmeasured
    // below, and the reclaim then adds 32768 and fails at 65536.
    if (ctx == 16384) r.prompt_tps = 1000;  // below 60%: stop
    if (ctx >= 65536) r.kind = Rung::kOutOfMemory;
    return r;
  };
  auto r = e_.Run();
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_THAT(contexts(*r), ElementsAre(4096, 8192, 16384, 32768, 65536));
  EXPECT_THAT(failed(*r), ElementsAre(65536));
  EXPECT_EQ(r->Summary.max_context_length, 32768);
  EXPECT_EQ(log_.LinesWith("  Prompt eval TPS dropped >40% from baseline, stopping context ramp").size(), 1u);
  // Two attempts were announced, 32768 and 65536, although only the first succeeded.
  EXPECT_EQ(log_.LinesWith("Reclaiming context length ").size(), 2u);
  // 131072 and above are never tried after the reclaim's failure.
  for (int64_t c : sim_.Measured()) EXPECT_LT(c, 131072);
}

// The fake GPU reports 10000 MB, which becomes the budget. With 6000 MB at 4096 and 6400 MB at
// 8192 the growth is 100 MB per 1024 tokens, so 32768 comes to 6000 + 28 * 100 = 8800 MB.
TEST_F(RunTest, MemoryPredictionStopsTheRampAndTheReclaim) {
  runner_.On({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}, "RTX 3080, 10000\n");
  auto r = e_.Run();
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->Hardware.MemBudgetMB, 10000);
  // 262144 (after the jump) and every rung down to 32768 are predicted above
  // 8500 MB; 16384 fits; the reclaim's 32768 is predicted at 8800 MB.
  EXPECT_THAT(contexts(*r), ElementsAre(4096, 8192, 16384));
  // The jump target is rejected before it is loaded, so it appears in the log but not among the
  // test points.
  EXPECT_EQ(log_.LinesWith("  ctx=256k predicted to exceed memory budget (10000MB)").size(), 1u);
  EXPECT_EQ(r->Summary.max_context_length, 16384);
  EXPECT_EQ(r->TestPoints[1].gpu_vram_total_mb, 10000);
}

// The baseline already offloads 3000 MB, so running out of memory at 8192 leads to retries with
// fewer GPU layers instead of an immediate failure.
TEST_F(RunTest, OutOfMemoryUnderOffloadBacksOffTheLayerCap) {
  env_.Set("VORNAMI_BENCHMARK_SPLIT", std::nullopt);  // offload at baseline: no split anyway
  e_.ContextLengths = {4096, 8192};
  script_ = [](int64_t ctx, int64_t gpu) {
    Rung r{.prompt_tps = 800, .gen_tps = 12, .vram_mb = 3000, .offload_mb = 3000};
    // A layer cap of 0 means that no cap was sent, and it fails like any cap above 8, so only a
    // low enough cap lets the rung load.
    if (ctx == 8192 && (gpu == 0 || gpu > 8)) r.kind = Rung::kOutOfMemory;
    return r;
  };
  auto r = e_.Run();
  ASSERT_THAT(r, testutil::IsOk());
  std::vector<int64_t> caps;
  for (const auto& c : sim_.Calls()) {
    if (c.stream && c.num_ctx == 8192) caps.push_back(c.num_gpu);
  }
  // Uncapped first, then 14, 11 and 8. The three retries use up three of the 12 reloads a run
  // starts with, which leaves 9.
  EXPECT_THAT(caps, ElementsAre(0, 14, 11, 8));
  EXPECT_EQ(e_.reloadsLeft, 9);
  ASSERT_EQ(r->TestPoints.size(), 2u);
  EXPECT_TRUE(r->TestPoints[1].error.empty());
  // The point records the cap that finally worked, so a reader can tell the rung did not run with
  // all its layers.
  EXPECT_EQ(r->TestPoints[1].gpu_layer_cap, 8);
  EXPECT_EQ(r->TestPoints[1].model_offload_mb, 3000);
  EXPECT_TRUE(log_.LinesWith("[split] model offloads 3000MB to RAM at baseline").size() == 1u);
}

// A server that hangs or ends its stream early must cost one rung, not the run. The waits are cut
// to fractions of a second so that the stall is noticed quickly.
TEST_F(RunTest, StalledPrefillAndMissingDoneFailTheRung) {
  e_.Waits.DeadlineMin = milliseconds(200);
  e_.Waits.DeadlineMax = milliseconds(200);
  e_.Waits.LoadAllowance = milliseconds(300);
  e_.ContextLengths = {4096, 8192};
  struct Case {
    Rung::Kind kind;
    std::string error;
  } const cases[] = {
      {Rung::kStallPrefill, "prefill below floor: no first token in 1s"},
      {Rung::kNoDone, "stream ended without a done object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    script_ = [&](int64_t ctx, int64_t gpu) { return ctx == 8192 ? Rung{.kind = c.kind} : steady(ctx, gpu); };
    Engine& e = e_;
    // Both cases share one engine, so the warm context and the baseline speeds of the first run
    // are cleared before the second.
    e.warmCtx = 0;
    e.baselineGenTPS = e.baselinePromptTPS = 0;
    auto start = std::chrono::steady_clock::now();
    auto r = e.Run();
    ASSERT_THAT(r, testutil::IsOk());
    // A generous limit that only shows the stalled request is given up and does not hang the run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_EQ(r->TestPoints.size(), 2u);
    EXPECT_EQ(r->TestPoints[1].error, c.error);
    EXPECT_EQ(r->TestPoints[1].generation_tps, 0);
    // Never advertised: the rung was not measured.
    EXPECT_EQ(r->Summary.max_context_length, 4096);
  }
}

// The baseline gives 39.75 and 2000 t/s against floors of 50 and 3000, so both checks fail. Both
// reasons must be logged, not just the first.
TEST_F(RunTest, BaselineBelowTheFloorsSkipsTheRamp) {
  e_.MinGenTPS = 50;
  e_.MinPromptTPS = 3000;
  auto r = e_.Run();
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_THAT(contexts(*r), ElementsAre(4096));
  EXPECT_EQ(r->Summary.max_context_length, 4096);
  auto lines = log_.LinesWith("  Baseline ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "  Baseline generation 39.8 tok/s is below the 50.0 tok/s floor — skipping ramp (tier not viable)");
  EXPECT_EQ(lines[1], "  Baseline prefill 2000.0 tok/s is below the 3000.0 tok/s floor — skipping ramp (tier not viable)");
  EXPECT_EQ(std::get<0>(progress_.back()), "Summarizing results");
  // No rung ran, yet the summary is reported at the full total of 7, so a progress display still
  // reaches its end.
  EXPECT_EQ(std::get<1>(progress_.back()), 7);
  EXPECT_THAT(sim_.Measured(), ElementsAre(4096));
}

TEST_F(RunTest, PrefillFloorStopsTheRamp) {
  e_.MinPromptTPS = 1500;
  script_ = [](int64_t ctx, int64_t gpu) {
    Rung r = steady(ctx, gpu);
    // 1400 is above the 60% limit of 1200, so the speed-drop rule stays quiet and the floor of
    // 1500 is what stops the climb.
    if (ctx >= 16384) r.prompt_tps = 1400;
    // 1600 clears the floor but not the 1700 needed to jump, so 16384 is measured next.
    if (ctx == 8192) r.prompt_tps = 1600;  // below 85%: no jump
    if (ctx >= 32768) r.kind = Rung::kOutOfMemory;
    return r;
  };
  auto r = e_.Run();
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(log_.LinesWith("  Prefill 1400.0 tok/s at ctx=16k fell below the 1500.0 tok/s floor — stopping context ramp")
                .size(),
            1u);
  EXPECT_THAT(contexts(*r), ElementsAre(4096, 8192, 16384, 32768));  // the reclaim's failure ends it
  // The rung below the floor still ran without error, so it counts as survived; only 32768 failed.
  EXPECT_EQ(r->Summary.survival_context_length, 16384);
}

// When the first measurement fails there is nothing to summarize, so Run returns an error with
// advice and the server's own message. The temporary home shows that it leaves no files behind.
TEST_F(RunTest, BaselineFailureIsTheOnlyError) {
  script_ = [](int64_t, int64_t) { return Rung{.kind = Rung::kOutOfMemory}; };
  testutil::TempHome home;
  auto r = e_.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "baseline failed — is Ollama running with model qwen3:8b loaded?\nStart Ollama: ollama serve\n"
            "Pull model:   ollama pull qwen3:8b\nstatus 500: {\"error\":\"llama runner process has terminated: "
            "cudaMalloc failed: out of memory\"}");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".vornami"));
}

// Any value but "0" keeps the split on. When it succeeds it fills in the summary itself, so no
// "Summarizing results" step is reported.
TEST_F(RunTest, SplitTakenUnlessSwitchedOff) {
  env_.Set("VORNAMI_BENCHMARK_SPLIT", "1");
  e_.ContextLengths = {4096, 8192, 16384};
  // A second loaded model must be the first one unloaded, before anything is measured.
  sim_.AddOther("llama3:8b", 2048);
  auto r = e_.Run();
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_THAT(contexts(*r), ElementsAre(4096, 8192, 16384));
  ASSERT_FALSE(sim_.Unloaded().empty());
  EXPECT_EQ(sim_.Unloaded()[0], "llama3:8b");
  EXPECT_THAT(progress_, ElementsAre(Call{"Detecting hardware", 0, 3},
                                     Call{"Warming up model (one-time cold-start)", 1, 3},
                                     Call{"Running baseline test (ctx=4096, conc=1)", 1, 3}));
  EXPECT_EQ(r->Summary.max_context_length, 16384);
  // Pass B: both rungs streamed at the single load size.
  EXPECT_THAT(sim_.Measured(), ElementsAre(4096, 16384, 16384));
}

// The split gives up when the largest context turns out to offload. Nothing from the attempt may
// remain in the result, or the contexts below would hold duplicates.
TEST_F(RunTest, SplitDeclinedMidSweepFallsBackToTheRamp) {
  env_.Set("VORNAMI_BENCHMARK_SPLIT", std::nullopt);
  e_.ContextLengths = {4096, 8192, 16384};
  script_ = [](int64_t ctx, int64_t gpu) {
    Rung r = steady(ctx, gpu);
    // Only the top rung offloads, so the baseline gives no sign of it and the split is declined
    // after it has started.
    if (ctx == 16384) r.offload_mb = 700;
    return r;
  };
  auto r = e_.Run();
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(log_.LinesWith("[split] model offloads 700MB at ctx=16k — using standard ramp").size(), 1u);
  // The ramp measures every rung itself, each at its own num_ctx.
  EXPECT_THAT(contexts(*r), ElementsAre(4096, 8192, 16384));
  EXPECT_THAT(sim_.Measured(), ElementsAre(4096, 8192, 16384));
  EXPECT_EQ(r->TestPoints[2].model_offload_mb, 700);
  EXPECT_EQ(std::get<0>(progress_.back()), "Summarizing results");
}

// In the first case 32768 leaves a largest gap of 32768, while 16384 would leave 49152. Asking for
// one rung gives the same first choice.
TEST(Refinement, ChoosesTheRungsThatCloseTheLargestGaps) {
  EXPECT_THAT(chooseRefinementRungs({4096, 8192, 65536}, {16384, 32768}, 2), ElementsAre(32768, 16384));
  EXPECT_THAT(chooseRefinementRungs({4096, 8192, 65536}, {16384, 32768}, 1), ElementsAre(32768));
  // After 32768 is chosen, the gap from 32768 to 65536 stays the largest whichever rung is added.
  // The tie goes to the larger 16384, and asking for five returns just the three there are.
  EXPECT_THAT(chooseRefinementRungs({4096, 65536}, {8192, 16384, 32768}, 5), ElementsAre(32768, 16384, 8192));
  EXPECT_TRUE(chooseRefinementRungs({4096}, {}, 2).empty());
  // A single value has no neighbour, so its gap is 0.
  EXPECT_EQ(maxGapWith({}, 5), 0);
  EXPECT_EQ(maxGapWith({4096, 65536}, 16384), 49152);
}

}  // namespace
}  // namespace vornami::benchmark

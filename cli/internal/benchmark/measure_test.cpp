/*
 * Checks the measuring code at two levels. The pure parts, such as prompt size, time limits,
 * plausibility, layer caps and request bodies, run on a bare Engine with tables of worked values.
 * The rest goes through the Measure fixture, where an Engine talks HTTP to a simulated Ollama
 * whose speed or failure comes from a script set by the test. Those tests then look at the
 * returned point, the requests the simulator recorded, the engine's counters and the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/engine.h"
#include "benchmark/internal/generate.h"
#include "benchmark/internal/sim_ollama.h"
#include "testutil/fake_runner.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"

namespace vornami::benchmark {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::Rung;
using testing::SimOllama;

constexpr char kModel[] = "qwen3:8b";

// The targets are 0.8 * ctx * characters per token, cut to a whole number: 3.5 * 8192 * 0.8 =
// 22937.6 gives 22937. A ratio of 0 falls back to 4, which gives 13107 for 4096.
TEST(Prompt, SyntheticFillReachesItsTarget) {
  size_t total = 0;
  for (auto t : internal::FillTexts()) total += t.size();
  // The exact sum pins the five texts: editing one changes the prompts and so makes new
  // measurements hard to compare with earlier ones.
  EXPECT_EQ(total, 946u + 910 + 1041 + 883 + 604);

  struct Case {
    double chars_per_token;
    int64_t ctx;
    size_t target;
  } const cases[] = {{0, 4096, 13107}, {3.5, 8192, 22937}, {3.5, 16384, 45875}, {4, 1024, 3276}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ctx);
    Engine e;
    e.charsPerToken = c.chars_per_token;
    std::string p = e.generatePrompt(c.ctx);
    EXPECT_GE(p.size(), c.target);
    // 1043 is the longest text, 1041 characters, plus its two newlines.
    EXPECT_LT(p.size(), c.target + 1043);  // overshoots by less than one text
    EXPECT_TRUE(p.starts_with(std::string(internal::FillTexts()[0]) + "\n\n"));
    EXPECT_TRUE(p.ends_with("\n\n"));
  }
}

// The first entry has the right length but no text, so the lookup must go on to the second. A
// length without an entry gets the synthetic fill.
TEST(Prompt, RealisticPromptForItsContextOnly) {
  Engine e;
  e.RealisticPrompts = {{.ContextLength = 8192, .Prompt = ""}, {.ContextLength = 8192, .Prompt = "real"}};
  EXPECT_EQ(e.promptForCtx(8192), "real");
  EXPECT_EQ(e.promptForCtx(4096), e.generatePrompt(4096));
}

// Each row changes one input to the limits. A floor of 10 gives 1.5 * 64 / 10 = 9.6 s, which is
// raised to 15 s; ctx 131072 at 50 tokens per second gives over 5000 s, which is cut to 1200 s.
// NumPredict 0 counts as 64, and a known baseline shortens the load allowance from 120 s to 20 s.
TEST(Budgets, DeadlinesFollowFloorsAndBaseline) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    int64_t num_predict;
    double min_gen, min_prompt, base_prompt, base_gen;
    int64_t ctx;
    nanoseconds prefill, decode, allowance;
  } const cases[] = {
      {"defaults, baseline", 64, 0, 0, 0, 0, 4096, nanoseconds(163'840'000'000), milliseconds(19'200), seconds(120)},
      {"generation floor", 64, 10, 0, 0, 0, 4096, nanoseconds(163'840'000'000), seconds(15), seconds(120)},
      {"clamped high", 64, 0, 0, 0, 0, 131072, seconds(1200), milliseconds(19'200), seconds(120)},
      {"after baseline", 0, 0, 0, 1000, 40, 65536, nanoseconds(131'072'000'000), milliseconds(19'200), seconds(20)},
      {"prefill floor first", 64, 0, 500, 1000, 40, 4096, nanoseconds(16'384'000'000), milliseconds(19'200), seconds(20)},
      {"slow floor clamped", 6000, 1, 0, 0, 0, 4096, nanoseconds(163'840'000'000), seconds(1200), seconds(120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    e.NumPredict = c.num_predict;
    e.MinGenTPS = c.min_gen;
    e.MinPromptTPS = c.min_prompt;
    e.baselinePromptTPS = c.base_prompt;
    e.baselineGenTPS = c.base_gen;
    auto b = e.callBudgets(c.ctx);
    EXPECT_EQ(b.prefill, c.prefill);
    EXPECT_EQ(b.decode, c.decode);
    EXPECT_EQ(b.load_allowance, c.allowance);
  }
}

TEST(Plausibility, Reasons) {
  struct Case {
    double gen, prompt, base;
    std::string want;
  } const cases[] = {
      {40, 2000, 0, ""},
      {2000.5, 1, 0, "generation 2000.5 tok/s exceeds believable ceiling 2000 tok/s"},
      {40, 100001, 0, "prompt-eval 100001.0 tok/s exceeds believable ceiling 100000 tok/s"},
      {130, 10, 40,
       "generation 130.0 tok/s is 3.2x the baseline 40.0 tok/s — decode cannot speed up with context"},
      {0.7, 10, 40, "generation 0.7 tok/s is a tiny fraction of the baseline 40.0 tok/s — degenerate sample"},
      {0, 10, 40, ""},   // no generation: not judged against the baseline
      {120, 10, 40, ""},  // exactly 3x
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Engine::validateMeasurement(c.gen, c.prompt, c.base), c.want) << c.gen;
  }
}

// Covers the matching of error texts in mixed case, then the steps of the layer cap.
TEST(Backoff, MemoryPressureAndLayerCaps) {
  struct Case {
    std::string text;
    bool pressure;
  } const cases[] = {
      {"status 500: {\"error\":\"CUDA error: out of memory\"}", true},
      {"cudaMalloc failed", true},
      {"ggml: CUDA0 buffer of size 1 could not be allocated", true},
      {"Failed to allocate compute buffers", true},
      {"implausible measurement at ctx=8192: out of memory?", false},
      {"status 500: model not found", false},
  };
  for (const auto& c : cases) {
    base::Error err(c.text);
    EXPECT_EQ(Engine::isMemoryPressureErr(&err), c.pressure) << c.text;
  }
  EXPECT_FALSE(Engine::isMemoryPressureErr(nullptr));

  Engine e;
  e.blockCount = 36;
  e.gpuFraction = 0.5;
  // Half of 36 blocks is 18, and 80% of that is 14.4, cut to 14. The following steps take 80% of
  // the cap before: 11.2 gives 11, and 8.8 gives 8.
  EXPECT_EQ(e.nextGpuLayerCap(0), 14);
  EXPECT_EQ(e.nextGpuLayerCap(14), 11);
  EXPECT_EQ(e.nextGpuLayerCap(11), 8);
  // The cut reaches 0 here, which runSingleWithBackoff takes as the signal to stop.
  EXPECT_EQ(e.nextGpuLayerCap(1), 0);
  EXPECT_EQ(e.nextGpuLayerCap(4), 3);
  e.gpuFraction = 0;
  // With no GPU share known only the block count is used: 36 less a tenth, 3, is 33. Without a
  // block count the start is a fixed 32.
  EXPECT_EQ(e.nextGpuLayerCap(0), 33);
  e.blockCount = 0;
  EXPECT_EQ(e.nextGpuLayerCap(0), 32);
}

// Bodies are compared as text, so a changed key order fails as well. A num_gpu of 0 must vanish
// from the options, while a keep_alive of 0 must be written, because that value is what unloads a
// model.
TEST(GenerateBody, KeysInOllamasOrder) {
  internal::GenerateOptions o{.num_predict = 64, .num_ctx = 8192, .num_gpu = 14};
  EXPECT_EQ(internal::GenerateBody("m", "p", true, std::nullopt, &o, {1, 2}),
            R"({"model":"m","prompt":"p","stream":true,"options":{"num_ctx":8192,"num_gpu":14,"num_predict":64},"context":[1,2]})");
  o.num_gpu = 0;
  EXPECT_EQ(internal::GenerateBody("m", "p", false, std::nullopt, &o, {}),
            R"({"model":"m","prompt":"p","stream":false,"options":{"num_ctx":8192,"num_predict":64}})");
  EXPECT_EQ(internal::GenerateBody("m", "", false, 0, nullptr, {}),
            R"({"model":"m","prompt":"","stream":false,"keep_alive":0})");
}

// Joins an Engine to a simulated Ollama. The simulator's callback looks up script_ at the time of
// each call, so a test can replace the script between measurements; with none set it gets a
// default Rung.
class Measure : public ::testing::Test {
 protected:
  Measure()
      : sim_(kModel, [this](int64_t ctx, int64_t gpu) { return script_ ? script_(ctx, gpu) : Rung{}; }) {
    e_.OllamaURL = sim_.url();
    e_.Model = kModel;
    e_.NumPredict = 64;
    e_.Runner = &runner_;
    // Short waits keep the unload before a change of num_ctx from slowing the tests.
    e_.Waits.UnloadPoll = milliseconds(5);
    e_.Waits.UnloadWait = milliseconds(200);
  }
  // Equal minimum and maximum pin both clamped limits to 200 ms whatever the context size. Prefill
  // then has 200 + 300 = 500 ms in total, and decode has 200 ms.
  void shrinkWatchdogs() {
    e_.Waits.DeadlineMin = milliseconds(200);
    e_.Waits.DeadlineMax = milliseconds(200);
    e_.Waits.BaselineLoadAllowance = milliseconds(300);
    e_.Waits.LoadAllowance = milliseconds(300);
  }

  // Must stay above sim_, whose callback reads it: members are destroyed in reverse order, so the
  // simulator goes first.
  std::function<Rung(int64_t, int64_t)> script_;
  SimOllama sim_;
  testutil::FakeRunner runner_;
  Engine e_;
  testutil::LogCapture log_;
};

// Follows a measurement from the script to the fields of the point, then counts requests to see
// when a warm-up or an unload is sent.
TEST_F(Measure, StreamedMeasurementGivesAFullPoint) {
  script_ = [](int64_t, int64_t) { return Rung{.prompt_tps = 1600, .gen_tps = 32, .vram_mb = 6000}; };
  runner_.On({"nvidia-smi", "--query-gpu=temperature.gpu,clocks.sm,power.draw", "--format=csv,noheader,nounits"},
             "61, 2100, 250.7\n");
  e_.memBudgetMB = 16000;
  e_.gpuLayerCap = 20;
  auto p = e_.runSingle(4096);
  ASSERT_THAT(p, testutil::IsOk());
  EXPECT_EQ(p->context_length, 4096);
  EXPECT_EQ(p->concurrency, 1);
  EXPECT_NEAR(p->prompt_eval_tps, 1600, 0.01);
  EXPECT_NEAR(p->generation_tps, 32, 0.01);
  EXPECT_EQ(p->total_tokens, 64);
  EXPECT_EQ(p->prompt_chars, static_cast<int64_t>(e_.generatePrompt(4096).size()));
  EXPECT_EQ(p->prompt_tokens, p->prompt_chars / 4);
  EXPECT_EQ(p->gpu_vram_used_mb, 6000);
  EXPECT_EQ(p->gpu_vram_total_mb, 16000);
  EXPECT_EQ(p->gpu_layer_cap, 20);
  EXPECT_EQ(p->gpu_temp_c, 61);
  EXPECT_EQ(p->gpu_clock_mhz, 2100);
  // The fake tool prints 250.7, and the fraction is dropped.
  EXPECT_EQ(p->gpu_power_w, 250);
  EXPECT_TRUE(p->error.empty());

  // A warm-up at the rung's num_ctx (short prompt, 8 tokens), then the
  // measurement; both capped.
  auto reqs = sim_.fake.Requests("/api/generate");
  ASSERT_EQ(reqs.size(), 2u);
  auto warm = testutil::FakeOllama::BodyJSON(reqs[0]);
  EXPECT_EQ(warm["stream"], false);
  EXPECT_EQ(warm["options"], nlohmann::json({{"num_ctx", 4096}, {"num_gpu", 20}, {"num_predict", 8}}));
  EXPECT_EQ(warm["prompt"].get<std::string>(), e_.promptForCtx(1024));
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_THAT(reqs[1].body, StartsWith(R"({"model":"qwen3:8b","prompt":")"));
  EXPECT_EQ(e_.warmCtx, 4096);

  // Warm at 4096: the next measurement there does not load again.
  ASSERT_THAT(e_.runSingle(4096), testutil::IsOk());
  // Three and not four: the second run at 4096 adds a measurement but no warm-up.
  EXPECT_EQ(sim_.fake.Requests("/api/generate").size(), 3u);
  // Another num_ctx unloads first.
  ASSERT_THAT(e_.runSingle(8192), testutil::IsOk());
  EXPECT_EQ(sim_.Unloaded(), std::vector<std::string>{kModel});
}

// Calls runSingleStream directly, so neither a warm-up nor a retry hides the first error. The
// stall texts show rounded limits: 500 ms of prefill reads as 1s, and 200 ms of decode as 0s.
TEST_F(Measure, FailuresAreErrors) {
  shrinkWatchdogs();
  struct Case {
    Rung::Kind kind;
    std::string error_prefix;
  } const cases[] = {
      {Rung::kOutOfMemory, "status 500: {\"error\":\"llama runner process has terminated: cudaMalloc failed: out of memory\"}"},
      {Rung::kNoDone, "stream ended without a done object"},
      {Rung::kStallPrefill, "prefill below floor: no first token in 1s"},
      {Rung::kStallDecode, "generation below floor: decode exceeded 0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_prefix);
    script_ = [&](int64_t, int64_t) { return Rung{.kind = c.kind}; };
    e_.warmCtx = 4096;  // measure only
    auto start = std::chrono::steady_clock::now();
    auto p = e_.runSingleStream(4096);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message(), StartsWith(c.error_prefix));
    // Stopped by its watchdog within the shrunken budget, not Ollama's.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// Empty chunks do not count as a first token, so ttft_ms stays 0. The rate still comes out,
// because it is computed from the counters in the done object.
TEST_F(Measure, OnlyEmptyResponsesThenDoneIsAPointWithoutFirstToken) {
  script_ = [](int64_t, int64_t) { return Rung{.kind = Rung::kEmptyThenDone}; };
  e_.warmCtx = 4096;
  auto p = e_.runSingleStream(4096);
  ASSERT_THAT(p, testutil::IsOk());
  EXPECT_EQ(p->ttft_ms, 0);
  EXPECT_NEAR(p->generation_tps, 40, 0.01);
}

// A done object this long must fit within the reader's line limit and come back with its tokens
// unchanged. The rates follow from its counters: 262144 tokens in 131.072 s are 2000 per second,
// and 64 in 4 s are 16.
TEST_F(Measure, DoneObjectWithTheContextOfTheLargestRung) {
  nlohmann::json done = {{"response", ""}, {"done", true}, {"prompt_eval_count", 262144},
                         {"prompt_eval_duration", 131'072'000'000}, {"eval_count", 64},
                         {"eval_duration", 4'000'000'000}};
  std::vector<int64_t> tokens(262144 + 64);
  // Values from 1000 to 9999 have four digits, so each token takes five bytes with its comma.
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = 1000 + static_cast<int64_t>(i % 9000);
  done["context"] = tokens;  // about 1.3 MB on one line
  sim_.fake.On("/api/generate")
      .Reply(testutil::FakeReply::Stream().Line(R"({"response":"Hi","done":false})").Line(done.dump()));
  auto c = e_.measureContinuation("more text", {1, 2, 3}, 262144, 262144);
  ASSERT_THAT(c, testutil::IsOk());
  EXPECT_EQ(c->context, tokens);
  EXPECT_EQ(c->point.prompt_chars, 9);
  EXPECT_NEAR(c->point.prompt_eval_tps, 2000, 1e-9);
  EXPECT_NEAR(c->point.generation_tps, 16, 1e-9);
}

// With no baseline, 2500 breaks the absolute ceiling on both tries and becomes an error. With a
// baseline of 40, the first 130 is above 3 * 40 and is dropped, and the second try at 38 is kept.
TEST_F(Measure, ImplausibleResultIsMeasuredOnceMore) {
  int streamed = 0;
  script_ = [&](int64_t, int64_t) { return Rung{.gen_tps = 2500}; };
  auto twice = e_.runSingle(4096);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "implausible measurement at ctx=4096: generation 2500.0 tok/s exceeds believable ceiling 2000 tok/s");
  EXPECT_EQ(log_.LinesWith("  Implausible measurement at ctx=4096 (generation 2500.0").size(), 1u);
  // Reloaded (warm-up again, no unload) before the second try.
  int warmups = 0;
  for (const auto& c : sim_.Calls()) warmups += c.stream ? 0 : 1;
  EXPECT_EQ(warmups, 2);
  EXPECT_TRUE(sim_.Unloaded().empty());

  // The model still counts as warm at 4096 from the run above, so the first request here is the
  // measurement itself and gets the 130.
  script_ = [&](int64_t, int64_t) { return Rung{.gen_tps = ++streamed == 1 ? 130.0 : 38.0}; };
  e_.baselineGenTPS = 40;
  auto once = e_.runSingle(4096);
  ASSERT_THAT(once, testutil::IsOk());
  EXPECT_NEAR(once->generation_tps, 38, 0.01);
}

// The script accepts caps from 1 to 8 and fails otherwise, so the back-off needs its full three
// retries: 14, 11, then 8.
TEST_F(Measure, OutOfMemoryUnderOffloadLowersTheLayerCap) {
  e_.blockCount = 36;
  e_.gpuFraction = 0.5;
  e_.reloadsLeft = 12;
  script_ = [](int64_t, int64_t gpu) {
    return gpu > 0 && gpu <= 8 ? Rung{} : Rung{.kind = Rung::kOutOfMemory};
  };
  // Without offload seen there is no back-off.
  ASSERT_FALSE(e_.runSingleWithBackoff(8192, false));
  EXPECT_EQ(e_.gpuLayerCap, 0);

  auto p = e_.runSingleWithBackoff(8192, true);
  ASSERT_THAT(p, testutil::IsOk());
  EXPECT_EQ(p->gpu_layer_cap, 8);
  EXPECT_EQ(e_.gpuLayerCap, 8);
  // Each of the three retries takes one from the 12.
  EXPECT_EQ(e_.reloadsLeft, 9);
  std::vector<int64_t> caps;
  for (const auto& c : sim_.Calls()) {
    if (c.stream) caps.push_back(c.num_gpu);
  }
  // The first 0 is the call without offload, the second the uncapped try of the next call; the
  // rest are the retries.
  EXPECT_THAT(caps, ElementsAre(0, 0, 14, 11, 8));
  EXPECT_EQ(log_.LinesWith("  ctx=8192 OOM under offload").size(), 3u);

  // No reloads left: the failure stands.
  e_.gpuLayerCap = 0;
  e_.reloadsLeft = 0;
  script_ = [](int64_t, int64_t) { return Rung{.kind = Rung::kOutOfMemory}; };
  EXPECT_FALSE(e_.runSingleWithBackoff(8192, true));
  // The cap is unchanged because the retry loop is not entered, so a later call is not limited by
  // a value that was never tried.
  EXPECT_EQ(e_.gpuLayerCap, 0);
}

// The running list also holds the model under test, which must be skipped. A single generate
// request, for the other model, shows that no unload was sent for it.
TEST_F(Measure, UnloadOthersKeepsTheModelUnderTest) {
  sim_.AddOther("llama3:8b", 4096);
  sim_.AddOther(kModel, 5000);  // listed under the name being tested
  e_.unloadOtherModels();
  EXPECT_EQ(sim_.Unloaded(), std::vector<std::string>{"llama3:8b"});
  EXPECT_EQ(log_.LinesWith("  Unloaded llama3:8b (was using 4096MB VRAM)").size(), 1u);
  auto reqs = sim_.fake.Requests("/api/generate");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"model":"llama3:8b","prompt":"","stream":false,"keep_alive":0})");
}

}  // namespace
}  // namespace vornami::benchmark

// Environment samples, turn timing and their log and transcript forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "livereplay/env.h"
#include "livereplay/records.h"
#include "optimize/config.h"
#include "optimize/trace.h"
#include "testutil/fake_ollama.h"
#include "testutil/fake_runner.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

using namespace std::chrono_literals;

// Stores a copy of each logged line in call order, because the view passed to Log may point at a
// buffer that is gone once the call returns. Tests can then compare whole lines afterwards.
struct envLog : replayLogger {
  std::vector<std::string> lines;
  void Log(std::string_view line) override { lines.emplace_back(line); }
};

// The speed is output tokens divided by the time from the first token to the last, and the cases
// cover the inputs where that time is missing or zero.
TEST(TurnPerf, TimingAndOutputSpeed) {
  const auto start = std::chrono::system_clock::time_point(1700000000000ms);
  struct Case {
    std::string name;
    std::optional<std::chrono::system_clock::time_point> first;
    int64_t outputTokens;
    int64_t ttft;
    double tokPerSec;
  };
  // All cases finish 2400 ms after the start. With the first token at 400 ms, 100 tokens over the
  // remaining 2.0 s give 50.0 per second. Without one, the whole 2.4 s is the divisor, about
  // 41.67. A first token that arrives at the very end leaves a span of zero, and the speed must
  // then be 0 and not a division by zero.
  const std::vector<Case> cases = {
      {"with a first token", start + 400ms, 100, 400, 50.0},
      {"without a first token", std::nullopt, 100, 0, 100.0 / 2.4},
      {"no output", start + 400ms, 0, 400, 0},
      {"first token at the end", start + 2400ms, 100, 2400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TurnPerf p = CollectTurnPerf(3, start, c.first, start + 2400ms, 500, c.outputTokens, 900);
    EXPECT_EQ(p.Turn, 3);
    EXPECT_EQ(p.RequestStartMs, 1700000000000);
    EXPECT_EQ(p.FinalTokenMs, 1700000002400);
    EXPECT_EQ(p.WallTimeMs, 2400);
    EXPECT_EQ(p.TTFTMs, c.ttft);
    // An absent first token is recorded as 0 in both FirstTokenMs and TTFTMs, unlike the
    // environment samples, where an unknown figure is −1.
    EXPECT_EQ(p.FirstTokenMs, c.first ? 1700000000000 + c.ttft : 0);
    EXPECT_NEAR(p.OutputTokPerSec, c.tokPerSec, 1e-9);
    EXPECT_EQ(p.PromptTokens, 500);
    EXPECT_EQ(p.CumulativeInputTok, 900);
  }
}

TEST(EnvSnapshot, WithoutGPUToolsOrALoadedModel) {
  testutil::FakeOllama ollama;
  ollama.AddModel("qwen3:8b");
  testutil::FakeRunner runner;  // no GPU tool installed
  // The padding and the newline are there to prove that the kernel string is trimmed before it is
  // stored.
  runner.On({"uname", "-r"}, "  6.8.0-45-generic\n");
  testutil::ScopedEnv env;
  env.Set("OLLAMA_FLASH_ATTENTION", "true");
  env.Set("OLLAMA_KV_CACHE_TYPE", std::nullopt);
  env.Set("OLLAMA_NUM_PARALLEL", "2");
  env.Set("OLLAMA_CONTEXT_LENGTH", std::nullopt);
  const EnvSnapshot s = CollectEnvSnapshot(ollama.url(), "qwen3:8b", "0.12.3", runner);
  EXPECT_EQ(s.OS, "linux");
  EXPECT_EQ(s.Kernel, "6.8.0-45-generic");
  EXPECT_EQ(s.OllamaVersion, "0.12.3");
  // The core count and the tool chain depend on the machine running the test, so they are only
  // checked for being present.
  EXPECT_GT(s.CPUCores, 0);
  EXPECT_EQ(s.GPUModel, "");
  EXPECT_EQ(s.GPUVendor, "");
  EXPECT_EQ(s.GPUVRAMTotal, -1);
  EXPECT_EQ(s.BaselineGPUUtil, -1);
  EXPECT_EQ(s.GPUTempC, -1);
  EXPECT_EQ(s.GPUClockMHz, -1);
  // The model was added to the fake server but never set running, so its sizes stay unknown and it
  // does not count as offloaded.
  EXPECT_EQ(s.ModelSizeMB, -1);
  EXPECT_EQ(s.ModelVRAMMB, -1);
  EXPECT_FALSE(s.ModelOffloaded);
  // OLLAMA_FLASH_ATTENTION was set to the word "true" above and the flag is still expected to be
  // false, so this pins that the spelling does not switch it on.
  EXPECT_FALSE(s.FlashAttention);
  EXPECT_EQ(s.NumParallel, "2");
  EXPECT_EQ(s.Seed, "not set");
  EXPECT_FALSE(s.ToolchainVersion.empty());

  const auto doc = nlohmann::json::parse(s.ToJSON());
  EXPECT_EQ(doc[std::string(kToolchainVersionKey)], s.ToolchainVersion);
  // An empty GPU model leaves its key out of the JSON, while an unknown number is still written as
  // −1, so readers must handle both forms of "unknown".
  EXPECT_FALSE(doc.contains("gpu_model"));
  EXPECT_EQ(doc["baseline_cpu_load"], -1.0);

  envLog log;
  // The fields that vary by machine or by fake server are overwritten on a copy, which lets the
  // expected lines below be literal text.
  EnvSnapshot shown = s;
  shown.CPUCores = 8;
  shown.ToolchainVersion = "gcc 12";
  shown.ModelFamily = "qwen3";
  shown.ModelParamSize = "8.2B";
  shown.ModelQuantization = "Q4_K_M";
  LogEnvSnapshot(log, &shown);
  // Without GPU data there is no GPU line and no CPU temperature line, which leaves six. The unset
  // cache type is shown as f16, while the unset context length is shown as nothing. Used RAM reads
  // 0 where its neighbours read −1, in line with the field's different default.
  const std::vector<std::string> want = {
      "=== Environment ===",
      "  Hardware:  (8 cores), -1MB RAM",
      "  Software:  linux 6.8.0-45-generic, gcc 12, ollama 0.12.3",
      "  Model:     qwen3/8.2B (Q4_K_M, offload: full)",
      "  Ollama:    flash_attn=false kv_cache=f16 parallel=2 ctx= seed=not set",
      "  Baseline:  cpu=-1.00 gpu=-1% vram=-1/-1MB ram=0/-1MB swap=-1/-1MB",
  };
  EXPECT_EQ(log.lines, want);
  // The transcript form is one string with a newline after every line and its own heading. Its
  // model line also drops the family and parameter size that the log form prints.
  EXPECT_EQ(FormatEnvForTranscript(&shown),
            "── Environment ──\n"
            "  Hardware:  (8 cores), -1MB RAM\n"
            "  Software:  linux 6.8.0-45-generic, gcc 12, ollama 0.12.3\n"
            "  Model:     Q4_K_M, offload: full\n"
            "  Ollama:    flash_attn=false kv_cache=f16 parallel=2 ctx= seed=not set\n"
            "  Baseline:  cpu=-1.00 gpu=-1% vram=-1/-1MB ram=0/-1MB swap=-1/-1MB\n");
  EXPECT_EQ(FormatEnvForTranscript(nullptr), "");
}

TEST(EnvSnapshot, LoadedModelAndGPU) {
  testutil::FakeOllama ollama;
  // The two sizes are in bytes, VRAM first and then the total: 5 << 20 is 5242880 bytes, or 5 MB.
  // Only 3 of the 5 MB are in VRAM, which is what makes the model count as partly offloaded.
  ollama.AddModel("qwen3:8b").SetRunning("qwen3:8b", 3 << 20, 5 << 20);
  testutil::FakeRunner runner;
  const EnvSnapshot s = CollectEnvSnapshot(ollama.url(), "qwen3:8b", "", runner);
  EXPECT_EQ(s.ModelSizeMB, 5);
  EXPECT_EQ(s.ModelVRAMMB, 3);
  EXPECT_TRUE(s.ModelOffloaded);
  EXPECT_EQ(s.Kernel, "");  // uname missing

  envLog log;
  // The fake runner answers no GPU query, so the GPU figures are filled in by hand to reach the
  // optional lines.
  EnvSnapshot g = s;
  g.GPUModel = "RTX 4090";
  g.GPUVRAMTotal = 24564;
  // Zero is a valid reading and must be printed as 0°C; it must not be taken for an unknown
  // temperature.
  g.GPUTempC = 0;
  g.GPUPerfState = "P2";
  g.GPUClockMHz = 2520;
  g.GPUThrottleReason = "sw_power_cap";
  g.CPUTempC = 55;
  g.ModelQuantization = "Q8_0";
  LogEnvSnapshot(log, &g);
  ASSERT_GE(log.lines.size(), 5u);
  EXPECT_EQ(log.lines[2], "  GPU:       RTX 4090 24564MB, 0°C, P2, clk 2520MHz [throttle: sw_power_cap]");
  EXPECT_EQ(log.lines[3], "  CPU temp:  55°C");
  // The VRAM pair is the model's share over the GPU's total. Family and parameter size come from
  // the fake server, so they are joined in rather than spelled out.
  EXPECT_EQ(log.lines[5], "  Model:     " + s.ModelFamily + "/" + s.ModelParamSize + " (Q8_0, 5MB, VRAM: 3/24564MB, offload: partial)");
}

TEST(TurnEnv, StartsUnknownAndReadsOllamaVRAM) {
  testutil::FakeOllama ollama;
  ollama.AddModel("a").SetRunning("a", 7 << 20, 7 << 20);
  testutil::FakeRunner runner;
  const TurnEnvSnapshot t = CollectTurnEnv(2, ollama.url(), runner);
  EXPECT_EQ(t.Turn, 2);
  EXPECT_EQ(t.GPUUtilPct, -1);
  EXPECT_EQ(t.OllamaVRAM, 7);
  EXPECT_EQ(t.RAMUsedMB, -1);
  // No Ollama server is expected at this address, so the failed query must leave the figure at −1
  // and the sample must still be returned.
  EXPECT_EQ(CollectTurnEnv(1, "http://127.0.0.1:1", runner).OllamaVRAM, -1);
}

TEST(TurnMetrics, LogAndTranscriptLines) {
  // Sizes are printed in units of 1024 bytes, so 2048 becomes 2.0KB and 512 becomes 0.5KB.
  const TurnRequestShape shape{.Turn = 1, .PayloadBytes = 2048, .SystemPromptBytes = 512, .ToolCount = 3,
                               .MessageCount = 4, .ThinkingEnabled = true, .ThinkingBudget = 1024,
                               .EstInputTokens = 700};
  TurnPerf perf{.Turn = 1, .WallTimeMs = 2400, .TTFTMs = 400, .PromptTokens = 500, .OutputTokens = 100,
                .OutputTokPerSec = 50, .CumulativeInputTok = 900, .RetryCount = 2, .RetryDurationMs = 300};
  // The first retry carries an applied temperature and the second does not; only the first gets
  // the temp and pp figures in its transcript line.
  perf.RetrySummaries = {{.Type = "silent_stop", .Attempt = 1, .DurationMs = 100, .TempApplied = 0.7,
                          .ThinkingTokens = 5, .TextTokens = 0},
                         {.Type = "web_search", .Attempt = 2, .DurationMs = 200, .Recovered = true}};
  const TurnEnvSnapshot env{.Turn = 1, .GPUClockMHz = 1500};

  envLog only;
  // Null parts are skipped. The record holds two retries, yet the log prints just the perf line,
  // since retries are listed in the transcript form only.
  LogTurnMetrics(only, nullptr, &perf, nullptr);
  EXPECT_EQ(only.lines,
            (std::vector<std::string>{"  [perf]  ttft=400ms wall=2400ms tokens=500+100 tok/s=50.0 cumulative_in=900"}));

  envLog all;
  TurnEnvSnapshot hot = env;
  hot.CPUTempC = 70;
  LogTurnMetrics(all, &hot, &perf, &shape);
  ASSERT_EQ(all.lines.size(), 3u);
  EXPECT_EQ(all.lines[0], "  [shape] payload=2.0KB system=0.5KB tools=3 msgs=4 thinking=on(1024) est_tokens=700");
  // The second RAM figure matches used plus available, so two unknowns of −1 show as −2. The CPU
  // temperature appears here but not in the transcript line for the same sample.
  EXPECT_EQ(all.lines[2], "  [env]   gpu=-1% vram=-1MB ram=-1/-2MB swap=-1MB clk=1500MHz cpu_temp=70°C");

  EXPECT_EQ(FormatTurnMetricsForTranscript(&hot, &perf, nullptr),
            "  [perf]  ttft=400ms wall=2400ms tokens=500+100 tok/s=50.0 cumulative_in=900\n"
            "  [retry] 2 retries (300ms)\n"
            "  [retry]   silent_stop #1: 100ms thinking=5 text=0 temp=0.7 pp=0.0 recovered=false\n"
            "  [retry]   web_search #2: 200ms thinking=0 text=0 recovered=true\n"
            "  [env]   gpu=-1% vram=-1MB ram=-1/-2MB swap=-1MB clk=1500MHz\n");
  TurnRequestShape off = shape;
  // The budget of 1024 stays set, which shows that the flag alone decides whether it is printed.
  off.ThinkingEnabled = false;
  EXPECT_EQ(FormatTurnMetricsForTranscript(nullptr, nullptr, &off),
            "  [shape] payload=2.0KB system=0.5KB tools=3 msgs=4 thinking=off est_tokens=700\n");
}

TEST(Planning, ConfigurationAndResultLines) {
  struct Case {
    std::string name;
    std::optional<optimize::OptimizeConfig> cfg;
    std::string want;
  };
  optimize::OptimizeConfig both;
  // Both switches are on, to prove that DisablePlanning wins over PlanningEnabled.
  both.PlanningEnabled = true;
  both.DisablePlanning = true;
  optimize::OptimizeConfig on;
  on.PlanningEnabled = true;
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "  Status: unknown (no config)"},
      {"kill switch", both, "  Status: DISABLED (kill switch active (DisablePlanning=true))"},
      {"not enabled", optimize::OptimizeConfig{}, "  Status: DISABLED (not enabled in config)"},
      {"enabled", on, "  Status: ENABLED"},
  };
  for (const auto& c : cases) {
    envLog log;
    LogPlanningConfig(log, c.cfg ? &*c.cfg : nullptr);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"=== Planning ===", c.want})) << c.name;
  }

  optimize::RequestTrace quiet;
  envLog q;
  LogPlanningResult(q, &quiet);
  // A null trace logs nothing, so the single line expected next comes from the quiet trace alone.
  LogPlanningResult(q, nullptr);
  EXPECT_EQ(q.lines, (std::vector<std::string>{"  [planning] No planning signals detected"}));
  EXPECT_EQ(FormatPlanningForTranscript(false, &quiet), "── Planning ──\n  Status: DISABLED\n  No planning signals detected\n");
  EXPECT_EQ(FormatPlanningForTranscript(true, nullptr), "── Planning ──\n  Status: ENABLED\n");

  optimize::RequestTrace fired;
  fired.PlanningFired = true;
  fired.PlanningScore = 6;
  fired.PlanningSignals = {"long_message", "first_turn"};
  fired.PlanningGuidanceMs = 120;
  fired.PlanningGuidance = "Read a.go\nThen edit";
  // The length is a separate field and is not computed here: 9 bytes, a newline and 9 more make
  // 19. The guidance itself is split at the newline so that each part gets its own prefix or
  // indent.
  fired.PlanningGuidanceLen = 19;
  envLog f;
  LogPlanningResult(f, &fired);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"  [planning] fired=true score=6 mode=guidance",
                                               "  [planning] signals: long_message, first_turn",
                                               "  [planning] guidance_time=120ms",
                                               "  [planning] guidance (19 chars):", "  [planning]   Read a.go",
                                               "  [planning]   Then edit"}));
  EXPECT_EQ(FormatPlanningForTranscript(true, &fired),
            "── Planning ──\n  Status: ENABLED\n  Fired: true\n  Score: 6\n  Signals: long_message, first_turn\n"
            "  Guidance time: 120ms\n  Guidance (19 chars):\n    Read a.go\n    Then edit\n");
}

}  // namespace
}  // namespace vornami::livereplay

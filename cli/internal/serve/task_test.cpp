/*
 * Pins down the lookups and switches a served task depends on: the settings and GPU layer cap read
 * from a saved benchmark, an on/off environment switch, the timing hint, and the timing profile
 * built from a task's measurements. Plain values go in and the results are compared with numbers
 * worked out by hand. The profile test reuses one input object and changes it between builds, so
 * its later expectations rest on what earlier lines left set.
 */
#include "serve/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/result.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::serve {
namespace {

using ::testing::ElementsAre;
using Settings = std::pair<int64_t, int64_t>;

TEST(BenchmarkLookupTest, SettingsAndGPULayersOfTheServedModel) {
  testutil::TempHome home;
  // Until a result is saved the lookups answer zeros, so these checks must stay ahead of
  // SaveResult.
  EXPECT_EQ(bestSettingsForModel("qwen3:8b"), (Settings(0, 0)));
  EXPECT_EQ(numGPUForModelCtx("qwen3:8b", 4096), 0);
  EXPECT_EQ(bestSettingsForModel(""), (Settings(0, 0)));

  benchmark::Result r;
  r.Model = "qwen3:8b";
  r.Summary.max_context_length = 32768;
  r.Summary.inflection_context_length = 16384;
  for (auto [ctx, cap] : {std::pair{4096, 37}, {16384, 30}, {32768, 22}}) {
    benchmark::CurvePoint p;
    p.context_length = ctx;
    p.gpu_layer_cap = cap;
    r.Summary.context_curve.push_back(p);
  }
  ASSERT_THAT(benchmark::SaveResult(r), testutil::IsOk());
  EXPECT_EQ(bestSettingsForModel("qwen3:8b"), (Settings(32768, 16384)));
  // A context between two measured points takes the cap of the next larger point: 8192 lies
  // between 4096 and 16384 and gets 30. Below the first point the first cap holds; past the last
  // point, and for 0, it is the last cap, 22.
  struct Case {
    int64_t ctx, cap;
  } cases[] = {{2048, 37}, {4096, 37}, {8192, 30}, {32768, 22}, {65536, 22}, {0, 22}};
  for (const auto& c : cases) EXPECT_EQ(numGPUForModelCtx("qwen3:8b", c.ctx), c.cap) << c.ctx;
}

TEST(SwitchTest, ClientOwnedSubAgentsIsReadOnEveryUse) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_CLIENT_OWNED_SUBAGENTS", std::nullopt);
  EXPECT_TRUE(clientOwnedSubAgents(true));
  EXPECT_FALSE(clientOwnedSubAgents(false));
  // Surrounding spaces and letter case do not matter. An unrecognised or empty value falls back to
  // the default the caller passed.
  struct Case {
    const char* value;
    bool def, want;
  } cases[] = {{" Yes ", false, true}, {"1", false, true}, {"ON", false, true}, {"true", false, true},
               {"no", true, false},    {" 0", true, false}, {"Off", true, false}, {"false", true, false},
               {"maybe", true, true},  {"maybe", false, false}, {"", true, true}};
  for (const auto& c : cases) {
    env.Set("VORNAMI_CLIENT_OWNED_SUBAGENTS", c.value);
    EXPECT_EQ(clientOwnedSubAgents(c.def), c.want) << "'" << c.value << "' default " << c.def;
  }
}

TEST(SwitchTest, TimingProfileFollowsTheEnvelopeHints) {
  taskPayload t;
  EXPECT_FALSE(timingProfileEnabled(t));
  // Hints that are present but untouched still leave profiling off; the flag itself has to be set.
  t.envelopeHints = protocol::Hints{};
  EXPECT_FALSE(timingProfileEnabled(t));
  t.envelopeHints->timing_profile = true;
  EXPECT_TRUE(timingProfileEnabled(t));
}

// Renders the spans as phase=ms in stored order, so one ElementsAre checks presence, order and
// duration together.
std::vector<std::string> Phases(const protocol::NodeTimingProfile& p) {
  std::vector<std::string> out;
  for (const auto& s : p.spans) out.push_back(s.phase + "=" + std::to_string(s.ms));
  return out;
}

TEST(TimingProfileTest, SpansTokensAndModels) {
  taskStageTimings t{.PrepMs = 5, .OptMs = 7, .TunnelFetchCount = 3, .TunnelMaxMs = 420, .PlanMs = 11, .OrchMs = 5200};
  nodeProfileInput in{.requestID = "req_1", .nodeID = "node-7", .role = "", .model = "qwen3:8b",
                      .servedModel = "qwen3:8b", .timings = &t, .totalMs = 5300};
  // Nanoseconds become whole milliseconds, rounded down: a load of 2'500'000 ns is reported as 2.
  // The overhead span is the orchestration time less the model's total: 5200 - 5000 = 200.
  in.accum = {.LoadDurationNs = 2'500'000,
              .PromptEvalDurationNs = 1'000'000'000,
              .EvalDurationNs = 2'000'000'000,
              .TotalDurationNs = 5'000'000'000,
              .PromptTokens = 2000,
              .CompletionTokens = 100,
              .OllamaPostToOpenMs = 40,
              .OllamaOpenToFirstMs = 900};
  optimize::RequestTrace trace;
  trace.RetryEvents = {{.Type = "silent_stop", .InputTokens = 10, .ThinkingTokens = 5, .TextTokens = 1}};
  in.trace = &trace;
  auto p = buildNodeTimingProfile(in);
  EXPECT_EQ(p.role, "worker");
  // Blank because the served model equals the requested one; the second build below uses a
  // different model and gets its name.
  EXPECT_EQ(p.served_model, "");
  EXPECT_EQ(p.total_ms, 5300);
  EXPECT_THAT(Phases(p), ElementsAre("worker_prep=5", "worker_opt=7", "worker_plan=11", "worker_orch=5200",
                                     "worker_emit=0", "worker_tunnel_fetch=420", "ollama_load=2",
                                     "ollama_prompt_eval=1000", "ollama_eval=2000", "ollama_post_open=40",
                                     "ollama_open_first=900", "orch_overhead=200"));
  EXPECT_EQ(p.tokens.prompt_tok_per_sec, 2000);
  EXPECT_EQ(p.tokens.gen_tok_per_sec, 50);
  // Input, thinking and text tokens of the retry event added up: 10 + 5 + 1.
  EXPECT_EQ(p.tokens.retry_tokens, 16);
  EXPECT_FALSE(p.tokens.prompt_cache_hit);
  EXPECT_EQ(p.spans[7].tokens->prompt_tokens, 2000);
  EXPECT_EQ(p.spans[8].tokens->completion_tokens, 100);
  EXPECT_EQ(p.spans[0].request_id, "req_1");
  EXPECT_EQ(p.spans[0].node_id, "");
  ASSERT_TRUE(p.recovery);

  // 2000 tokens in 10 ms is a cache hit: no prompt speed anywhere.
  in.accum.PromptEvalDurationNs = 10'000'000;
  in.accum.TotalDurationNs = 5'200'000'000;  // equal to the orchestration: no overhead span
  in.accum.LoadDurationNs = 900'000;          // under 1 ms: no load span
  in.servedModel = "qwen3:4b";
  in.role = "helper";
  // The input holds a pointer to t, so this reaches the next build. A zero count drops the tunnel
  // span although TunnelMaxMs is still 420.
  t.TunnelFetchCount = 0;
  p = buildNodeTimingProfile(in);
  EXPECT_TRUE(p.tokens.prompt_cache_hit);
  EXPECT_EQ(p.tokens.prompt_tok_per_sec, 0);
  EXPECT_EQ(p.served_model, "qwen3:4b");
  EXPECT_EQ(p.role, "helper");
  EXPECT_THAT(Phases(p), ElementsAre("worker_prep=5", "worker_opt=7", "worker_plan=11", "worker_orch=5200",
                                     "worker_emit=0", "ollama_prompt_eval=10", "ollama_eval=2000",
                                     "ollama_post_open=40", "ollama_open_first=900"));
  // Without the tunnel and load spans, prompt evaluation moves from index 7 to 5.
  EXPECT_EQ(p.spans[5].tokens->ToJSON(), R"({"prompt_tokens":2000,"prompt_cache_hit":true})");

  // Absent timings count as zeros.
  p = buildNodeTimingProfile({.requestID = "r", .model = "m", .servedModel = "m"});
  EXPECT_THAT(Phases(p), ElementsAre("worker_prep=0", "worker_opt=0", "worker_plan=0", "worker_orch=0", "worker_emit=0"));
}

}  // namespace
}  // namespace vornami::serve

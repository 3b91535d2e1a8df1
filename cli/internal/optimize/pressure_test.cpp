#include "optimize/pressure.h"

#include <string>

#include <gtest/gtest.h>

#include "optimize/trace.h"
#include "translate/content_memo.h"

namespace vornami::optimize {
namespace {

using translate::AnthropicMessage;

base::json::Raw J(std::string_view text) { return *base::json::Raw::Parse(text); }

TEST(ClassifyPressure, Thresholds) {
  struct Case {
    double ratio;
    PressureTier want;
  } cases[] = {
      {0, PressureTier::Low},        {0.699, PressureTier::Low},     {0.70, PressureTier::Medium},
      {0.849, PressureTier::Medium}, {0.85, PressureTier::High},     {0.949, PressureTier::High},
      {0.95, PressureTier::Critical}, {3.0, PressureTier::Critical},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyPressure(c.ratio), c.want) << c.ratio;
  // Seventy per cent of a budget of 1000, as the estimator computes it.
  EXPECT_EQ(classifyPressure(700.0 / 1000.0), PressureTier::Medium);
  EXPECT_EQ(classifyPressure(699.0 / 1000.0), PressureTier::Low);
  EXPECT_EQ(PressureTierString(PressureTier::Critical), "critical");
  EXPECT_EQ(PressureTierString(static_cast<PressureTier>(7)), "unknown");
}

// A context whose size measure is exactly `bytes` (one system string).
RequestContext SizedContext(int64_t bytes, std::string model = "") {
  RequestContext ctx;
  ctx.Model = std::move(model);
  ctx.System = J("\"" + std::string(bytes - 2, 'x') + "\"");
  ctx.Trace = std::make_shared<RequestTrace>();
  return ctx;
}

TEST(EstimatePressureTokens, BytesPerTokenAndOverhead) {
  OptimizeConfig cfg = DefaultOptimizeConfig();
  RequestContext ctx = SizedContext(40000);
  EXPECT_EQ(estimatePressureTokens(ctx, cfg), 10000);
  cfg.BytesPerToken = 3.5;
  cfg.TemplateOverhead = 200;
  EXPECT_EQ(estimatePressureTokens(ctx, cfg), 11428 + 200);  // 40000 / 3.5 truncated
  cfg.BytesPerToken = -1;
  EXPECT_EQ(estimatePressureTokens(ctx, cfg), 10200);
}

TEST(EarlyPressureEstimator, Budgets) {
  struct Case {
    const char* name;
    int64_t max_tokens, window, output;
    const char* model;
    int64_t bytes;
    int64_t want_budget;
    PressureTier want;
  } cases[] = {
      // The profile's 12000 against a window of 16384 - 4096: the larger wins.
      {"window wins", 0, 16384, 0, "qwen3:latest", 4 * 8602, 12288,
       PressureTier::Medium},
      {"settings budget", 10000, 0, 0, "qwen3:8b", 4 * 9500, 10000, PressureTier::Critical},
      {"profile budget", 0, 0, 0, "qwen3:8b", 4 * 100, 28000, PressureTier::Low},
      {"output budget", 1000, 8000, 2000, "", 4 * 5100, 6000, PressureTier::High},
      {"window smaller", 20000, 8000, 0, "", 4 * 14000, 20000, PressureTier::Medium},
  };
  for (const auto& c : cases) {
    OptimizeConfig cfg = DefaultOptimizeConfig();
    cfg.ContextMaxTokens = c.max_tokens;
    cfg.ContextWindowTokens = c.window;
    cfg.OutputBudgetTokens = c.output;
    RequestContext ctx = SizedContext(c.bytes, c.model);
    ASSERT_TRUE(EarlyPressureEstimator().Apply(ctx, cfg)) << c.name;
    EXPECT_EQ(ctx.PressureTier, c.want) << c.name;
    EXPECT_EQ(ctx.Trace->ContextBudget, c.want_budget) << c.name;
    EXPECT_EQ(ctx.Trace->EstimatedTokensBefore, c.bytes / 4) << c.name;
    EXPECT_EQ(ctx.Trace->PressureTier, PressureTierString(c.want)) << c.name;
    EXPECT_EQ(ctx.ContextBudget, 0) << c.name;  // the model prompt curator's field
  }
}

TEST(EarlyPressureEstimator, OffOrWithoutBudget) {
  OptimizeConfig cfg = DefaultOptimizeConfig();
  cfg.PressureTiers = false;
  RequestContext ctx = SizedContext(400000);
  ctx.PressureTier = PressureTier::High;
  ASSERT_TRUE(EarlyPressureEstimator().Apply(ctx, cfg));
  EXPECT_EQ(ctx.PressureTier, PressureTier::Low);
  EXPECT_EQ(ctx.Trace->PressureTier, "");

  // A window smaller than the answer's share leaves the profile's budget; no
  // trace to fill is fine.
  cfg = DefaultOptimizeConfig();
  cfg.ContextMaxTokens = -1;
  cfg.ContextWindowTokens = 100;
  RequestContext no_trace = SizedContext(400000, "mistral");
  no_trace.Trace = nullptr;
  ASSERT_TRUE(EarlyPressureEstimator().Apply(no_trace, cfg));
  EXPECT_EQ(no_trace.PressureTier, PressureTier::Critical);  // catch-all profile: 8192
}

std::vector<AnthropicMessage> Msgs(std::initializer_list<std::pair<const char*, const char*>> m) {
  std::vector<AnthropicMessage> out;
  for (const auto& [role, content] : m) out.push_back({role, J(content)});
  return out;
}

TEST(InToolRecovery, LooksAtTheLastAssistantMessageOnly) {
  const char* meta = R"([{"type":"tool_use","id":"t","name":"Request_Context","input":{"ref":"x"}}])";
  const char* read = R"([{"type":"tool_use","id":"t","name":"Read","input":{}}])";
  struct Case {
    const char* name;
    std::vector<AnthropicMessage> msgs;
    bool want;
  } cases[] = {
      {"meta call last", Msgs({{"user", R"("hi")"}, {"assistant", meta}, {"user", "[]"}}), true},
      {"instructions",
       Msgs({{"assistant",
              R"([{"type":"text","text":"x"},{"type":"tool_use","name":"Request_Instructions"}])"}}),
       true},
      {"request tool", Msgs({{"assistant", R"([{"type":"tool_use","name":"Request_Tool"}])"}}),
       true},
      {"earlier only", Msgs({{"assistant", meta}, {"user", "[]"}, {"assistant", read}}), false},
      {"string content", Msgs({{"assistant", meta}, {"assistant", R"("Request_Tool")"}}), false},
      {"no assistant", Msgs({{"user", meta}}), false},
      {"none", {}, false},
      {"name in text", Msgs({{"assistant", R"([{"type":"text","text":"Request_Tool"}])"}}), false},
  };
  // Read from a memo of decoded contents too: one memo for all cases, so
  // later cases find contents decoded before.
  translate::ContentMemo memo;
  for (const auto& c : cases) {
    EXPECT_EQ(InToolRecovery(c.msgs), c.want) << c.name;
    EXPECT_EQ(InToolRecovery(c.msgs, &memo), c.want) << c.name << " (memo)";
  }
}

TEST(RecoveryBudgetOk, Cases) {
  RequestTrace t;
  t.RetryEvents = {{.Success = false, .InputTokens = 3000}};
  EXPECT_FALSE(RecoveryBudgetOk(t, 10000));  // 3000 > 2500
  EXPECT_TRUE(RecoveryBudgetOk(t, 12000));
  EXPECT_TRUE(RecoveryBudgetOk(t, 0));
  EXPECT_TRUE(RecoveryBudgetOk(t, 12000));
  t.RetryEvents[0].InputTokens = 2500;
  EXPECT_TRUE(RecoveryBudgetOk(t, 10000));  // exactly a quarter
  t.RetryEvents.push_back({.Success = false});
  EXPECT_FALSE(RecoveryBudgetOk(t, 1000000));  // two failures
  t.RetryEvents[1].Success = true;
  EXPECT_TRUE(RecoveryBudgetOk(t, 1000000));
}

}  // namespace
}  // namespace vornami::optimize

/*
 * Runs the guard on a request far over a limit of 500 tokens and checks the log lines, the trace
 * and the rewritten context together. The fixture builds a fresh context for each test, which then
 * changes only what its case needs: a recovery in progress, a limit equal to the estimate, or a
 * tool list that is kept whole. LogCapture has to be created before Apply to see its lines.
 */
#include "optimize/guard.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logx/logx.h"
#include "optimize/helpers.h"
#include "optimize/pressure.h"
#include "optimize/trace.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// `content` is JSON text, so a plain string needs its own quotes, as in R"("done")". A parse
// failure fails the test but still returns a message, with empty content.
translate::AnthropicMessage Msg(std::string role, std::string_view content) {
  auto raw = json::Raw::Parse(content);
  EXPECT_TRUE(raw) << content;
  return {.role = std::move(role), .content = raw ? *raw : json::Raw{}};
}

// The property description inside the schema gives simplification something to remove. A size of 0
// makes a tool that has no description to strip.
translate::AnthropicTool Tool(std::string name, size_t description_bytes = 400) {
  return {.name = std::move(name),
          .description = std::string(description_bytes, 'd'),
          .input_schema = *json::Raw::Parse(
              R"({"type":"object","properties":{"q":{"type":"string","description":"what to look for"}}})")};
}

// Captures log lines (without their time prefix).
class LogCapture {
 public:
  LogCapture() {
    logx::SetVerbose(true);
    // The sink holds `this`, so the capture must stay where it was built while it is installed.
    logx::SetSink([this](std::string_view line) {
      std::string s(line);
      if (s.ends_with('\n')) s.pop_back();
      lines.push_back(s.size() > 20 ? s.substr(20) : s);
    });
  }
  // Removes the sink before `lines` is destroyed, or a later log call would write into a dead
  // vector.
  ~LogCapture() { logx::SetSink(nullptr); }
  std::vector<std::string> lines;
};

struct GuardFixture : ::testing::Test {
  void SetUp() override {
    ctx.Trace = std::make_shared<RequestTrace>();
    ctx.System = *json::Raw::Parse(R"("You are a coding agent.")");
    Messages m = {Msg("user", R"("fix the parser")")};
    // Six call and result pairs between the prompt and the closing reply make 14 messages, with
    // 2000 characters in each result.
    for (int i = 0; i < 6; ++i) {
      m.push_back(Msg("assistant", fmt::format(
          R"([{{"type":"tool_use","id":"t{}","name":"Read","input":{{"file_path":"src/f{}.go"}}}}])", i, i)));
      m.push_back(Msg("user", fmt::format(R"([{{"type":"tool_result","tool_use_id":"t{}","content":"{}"}}])", i,
                                          std::string(2000, 'x'))));
    }
    m.push_back(Msg("assistant", R"("done")"));
    ctx.Messages = m;
    Tools tools = {Tool("Bash"), Tool("Read"), Tool("AskUserQuestion")};
    for (int i = 0; i < 30; ++i) tools.push_back(Tool(fmt::format("mcp__srv__tool_{:02}", i)));
    ctx.Tools = tools;
    ctx.ContextHardLimit = 500;
  }
  RequestContext ctx;
  OptimizeConfig cfg;
  FinalBudgetGuard guard;
};

TEST_F(GuardFixture, TrimsStripsAndDefersWithThreeLogLines) {
  // Taken before Apply, which changes the context and with it the estimate that the log line
  // reports.
  const int64_t estimate = estimatePressureTokens(ctx, cfg);
  LogCapture log;
  ASSERT_TRUE(guard.Apply(ctx, cfg));
  // Of 33 tools, AskUserQuestion is exempt, so 32 are stripped. The three named tools stay and
  // Request_Tool joins them, which gives 4, while the 30 MCP tools are deferred.
  EXPECT_THAT(log.lines,
              ElementsAre(fmt::format("[optimize] FinalBudgetGuard: estimated {} tokens exceeds hard limit 500 — emergency trimming", estimate),
                          "[optimize] FinalBudgetGuard: tools-floor overflow — stripped descriptions/schemas on 32 surviving tools",
                          "[optimize] FinalBudgetGuard: tools-floor overflow — decimated 33→4 tools (30 deferred to Request_Tool catalog)"));
  const auto& t = *ctx.Trace;
  EXPECT_TRUE(t.FinalBudgetGuardFired);
  EXPECT_TRUE(t.FinalBudgetGuardToolsReduced);
  EXPECT_TRUE(t.DescriptionsStripped);
  EXPECT_TRUE(t.SchemasSimplified);
  EXPECT_EQ(t.ToolsStripped, 30);
  ASSERT_EQ(t.DroppedToolNames.size(), 30u);
  EXPECT_EQ(t.DroppedToolNames.front(), "mcp__srv__tool_00");
  EXPECT_TRUE(t.BreadcrumbGenerated);

  std::vector<std::string> names;
  for (const auto& tool : *ctx.Tools) names.push_back(tool.name);
  EXPECT_THAT(names, ElementsAre("Bash", "Read", "AskUserQuestion", "Request_Tool"));
  EXPECT_EQ((*ctx.Tools)[0].description, "");
  EXPECT_EQ((*ctx.Tools)[2].description.size(), 400u);  // never stripped
  // Request_Tool is added after the stripping pass, so its description is intact.
  EXPECT_EQ((*ctx.Tools)[3].description, requestToolDefinition().description);

  std::string system = extractSystemText(ctx.System);
  EXPECT_TRUE(system.starts_with("You are a coding agent.\n\nAvailable tools not currently loaded (use Request_Tool to load):\n- MCP srv: tool_00, tool_01"))
      << system;

  // First group (prompt, call, result), breadcrumb, last group.
  ASSERT_EQ(ctx.Messages->size(), 5u);
  // The breadcrumb starts at f1 because the call that read f0 survives in the first group.
  EXPECT_THAT((*ctx.Messages)[3].content.text(), HasSubstr("[Earlier context trimmed. Tools used: Read src/f1.go"));
}

// The conversation ends in a Request_Context call, so the guard trims and strips, giving two log
// lines, but keeps all 33 tools.
TEST_F(GuardFixture, ToolRecoveryHoldsBackDeferral) {
  ctx.Messages->push_back(Msg("user", R"("more")"));
  ctx.Messages->push_back(Msg("assistant", R"([{"type":"tool_use","id":"r","name":"Request_Context","input":{"ref":"t1"}}])"));
  LogCapture log;
  ASSERT_TRUE(guard.Apply(ctx, cfg));
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(ctx.Tools->size(), 33u);
  EXPECT_TRUE(ctx.Trace->FinalBudgetGuardFired);
  EXPECT_TRUE(ctx.Trace->FinalBudgetGuardToolsReduced);
  EXPECT_EQ(ctx.Trace->ToolsStripped, 0);
  EXPECT_LT(ctx.Messages->size(), 15u);
}

TEST_F(GuardFixture, EstimateAtTheLimitIsLeftAlone) {
  // Only an estimate above the limit fires the guard, so one equal to it must change nothing.
  ctx.ContextHardLimit = estimatePressureTokens(ctx, cfg);
  const auto before = ctx.Messages->size();
  LogCapture log;
  ASSERT_TRUE(guard.Apply(ctx, cfg));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(ctx.Messages->size(), before);
  EXPECT_FALSE(ctx.Trace->FinalBudgetGuardFired);

  // No limit at all: the budget stands in, and without either nothing runs.
  ctx.ContextHardLimit = 0;
  ctx.ContextBudget = 0;
  ASSERT_TRUE(guard.Apply(ctx, cfg));
  EXPECT_FALSE(ctx.Trace->FinalBudgetGuardFired);
  ctx.ContextBudget = 100;
  ASSERT_TRUE(guard.Apply(ctx, cfg));
  EXPECT_TRUE(ctx.Trace->FinalBudgetGuardFired);
}

TEST_F(GuardFixture, KeepSetCoversEveryToolSoNothingIsDeferred) {
  // History, loaded and plan-mode tools are kept along with the essentials.
  Tools tools = {Tool("Bash", 0), Tool("UsedBefore", 0), Tool("LoadedOne", 0), Tool("ExitPlanMode", 0),
                 Tool("Big", 0)};
  // The 8000 characters sit under a key that simplification leaves alone, so the request stays
  // over the limit and the keep set is really consulted.
  tools.back().input_schema = *json::Raw::Parse(fmt::format(R"({{"type":"object","x":"{}"}})", std::string(8000, 'z')));
  ctx.Tools = tools;
  ctx.ToolsUsedInHistory = {"UsedBefore", "Big"};
  ctx.Obj["x_loaded_tools"] = *json::Raw::Parse(R"(["LoadedOne"])");
  ctx.System = *json::Raw::Parse(R"("Plan mode is active")");
  LogCapture log;
  ASSERT_TRUE(guard.Apply(ctx, cfg));
  // Only the trimming line: no description was stripped, nothing deferred.
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(ctx.Tools->size(), 5u);
  EXPECT_FALSE(ctx.Trace->FinalBudgetGuardToolsReduced);
  EXPECT_EQ(extractSystemText(ctx.System), "Plan mode is active");
}

}  // namespace
}  // namespace vornami::optimize

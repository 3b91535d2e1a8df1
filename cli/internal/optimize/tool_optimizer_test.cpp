#include "optimize/tool_optimizer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "optimize/internal/test_helpers.h"
#include "optimize/pressure.h"
#include "testutil/agent_request.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/request_check.h"
#include "testutil/temp_dir.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ContextOf;
using testing::Names;
using testing::Tool;
using testing::WrittenBack;

// `n` plain tools "T0", "T1", …
Tools Plain(size_t n, size_t from = 0) {
  Tools out;
  for (size_t i = from; i < from + n; ++i) out.push_back(Tool(fmt::format("T{}", i)));
  return out;
}

Tools Mcp(std::string_view ns, const std::vector<std::string>& actions) {
  Tools out;
  for (const auto& a : actions) out.push_back(Tool(fmt::format("mcp__{}__{}", ns, a)));
  return out;
}

Tools operator+(Tools a, const Tools& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A context with the tools, the system text and the messages (raw JSON list).
RequestContext Context(const Tools& tools, std::string_view messages = R"([{"role":"user","content":"hello there"}])",
                       std::string_view system = "sys", std::string_view extra = "") {
  RequestContext ctx = ContextOf(fmt::format(R"({{"model":"m","system":{},"messages":{}{}}})",
                                             json::Quote(system), messages, extra));
  ctx.Tools = tools;
  return ctx;
}

OptimizeConfig Settings() {
  OptimizeConfig cfg;
  cfg.ToolsEnabled = true;
  cfg.ToolsConsolidateMCP = true;
  cfg.RequestToolSteering = true;
  return cfg;
}

std::string SystemText(const RequestContext& ctx) { return extractSystemText(ctx.System); }

const std::vector<std::string> kBig = {"a3", "a1", "a5", "a2", "a4"};

constexpr std::string_view kSteeringCatalog =
    "# MCP tools available via Request_Tool\n5 MCP tools are available but NOT loaded. To use one, "
    "call Request_Tool with its EXACT name from the list below, e.g. "
    "Request_Tool(tool_name='mcp__big__a1'). It loads on the next turn, then call it directly.\n"
    "Do NOT call a different already-loaded tool as a stand-in, and do NOT invent a tool name — if "
    "the tool you need is in the list below, the ONLY way to use it is Request_Tool with that exact "
    "name.\n\n  mcp__big: a1, a2, a3, a4, a5";

TEST(ToolOptimizer, ConsolidatesLargeNamespacesFromEightyTools) {
  // 73 + 5 + 2 = 80 tools; a namespace of two actions never folds.
  const Tools tools = Plain(73) + Mcp("big", kBig) + Mcp("pair", {"x", "y"});
  OptimizeConfig cfg = Settings();
  auto ctx = Context(tools);
  ASSERT_THAT(ToolOptimizer().Apply(ctx, cfg), testutil::IsOk());
  std::vector<std::string> want = Names(Plain(73));
  for (const char* n : {"mcp__pair__x", "mcp__pair__y", "Request_Tool"}) want.push_back(n);
  EXPECT_EQ(Names(*ctx.Tools), want);
  EXPECT_EQ(SystemText(ctx), "sys\n\n" + std::string(kSteeringCatalog));
  EXPECT_EQ(ctx.Tools->back().description,
            "Load one of the MCP tools listed in the system prompt under '# MCP tools available "
            "via Request_Tool'. Pass its EXACT name (e.g. mcp__big__a1) as tool_name; it becomes "
            "available next turn. Use this whenever the tool you need is in that list — do NOT "
            "substitute a different already-loaded tool or invent a name.");
  EXPECT_EQ(ctx.Tools->back().input_schema.text(), requestToolDefinition().input_schema.text());
  // Once per folded tool, in list order.
  EXPECT_THAT(ctx.Trace->MCPConsolidated, ElementsAre("big", "big", "big", "big", "big"));
  EXPECT_EQ(ctx.Trace->ToolsStripped, 4);

  // Without steering: the short catalogue and the plain Request_Tool.
  cfg = Settings();
  cfg.RequestToolSteering = false;
  auto plain = Context(tools, R"([{"role":"user","content":"hi"}])", "");
  ASSERT_THAT(ToolOptimizer().Apply(plain, cfg), testutil::IsOk());
  EXPECT_EQ(SystemText(plain),
            "# MCP tools available via Request_Tool\n  mcp__big: a1, a2, a3, a4, a5\nTo use: "
            "Request_Tool(tool_name='mcp__<namespace>__<action>'), e.g. mcp__big__a1");
  EXPECT_EQ(plain.Tools->back().description, requestToolDefinition().description);

  // 79 tools: nothing folds.
  auto few = Context(Plain(72) + Mcp("big", kBig) + Mcp("pair", {"x", "y"}));
  ASSERT_THAT(ToolOptimizer().Apply(few, cfg), testutil::IsOk());
  EXPECT_EQ(few.Tools->size(), 79u);
  EXPECT_EQ(SystemText(few), "sys");
  EXPECT_THAT(few.Trace->MCPConsolidated, IsEmpty());
}

TEST(ToolOptimizer, ToolsInUseStayLoaded) {
  const Tools tools = Plain(75) + Mcp("big", kBig);
  OptimizeConfig cfg = Settings();
  auto ctx = Context(tools);
  ctx.ToolsUsedInHistory = {"mcp__big__a2", "T3"};
  ASSERT_THAT(ToolOptimizer().Apply(ctx, cfg), testutil::IsOk());
  EXPECT_THAT(Names(*ctx.Tools), Contains("mcp__big__a2"));
  EXPECT_EQ(ctx.Tools->size(), 77u);
  // The namespace still has a loaded tool, so it is not reported as folded,
  // but its catalogue line names every action.
  EXPECT_THAT(ctx.Trace->MCPConsolidated, IsEmpty());
  EXPECT_EQ(SystemText(ctx), "sys\n\n" + std::string(kSteeringCatalog));

  // A tool that an earlier suffix-marker result delivered is not kept again.
  auto recovered = Context(tools, R"([
    {"role":"user","content":"go"},
    {"role":"assistant","content":[{"type":"tool_use","id":"r1","name":"Request_Tool","input":{"tool_name":"mcp__big__a2"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"r1","content":"[vornami:suffix-tool] mcp__big__a2\nschema"}]}])");
  recovered.ToolsUsedInHistory = {"mcp__big__a2"};
  ASSERT_THAT(ToolOptimizer().Apply(recovered, cfg), testutil::IsOk());
  EXPECT_THAT(Names(*recovered.Tools), Not(Contains("mcp__big__a2")));
}

TEST(ToolOptimizer, LegacyConsolidationKeepsTheBestMatch) {
  const Tools tools = Plain(77) + Mcp("gh", {"create_issue", "list_issues", "get_user"});
  OptimizeConfig cfg = Settings();
  cfg.LegacyMCPConsolidation = true;
  cfg.RequestToolSteering = false;
  auto ctx = Context(tools, R"([{"role":"user","content":"<system-reminder>get user</system-reminder>List my open issues"}])");
  ASSERT_THAT(ToolOptimizer().Apply(ctx, cfg), testutil::IsOk());
  EXPECT_EQ(ctx.Tools->at(77).name, "mcp__gh__list_issues");
  EXPECT_EQ(ctx.Tools->size(), 79u);  // and Request_Tool
  EXPECT_THAT(SystemText(ctx),
              ::testing::EndsWith("e.g. mcp__gh__create_issue\n\nLikely relevant to the current "
                                  "request and already loaded — call it directly: mcp__gh__list_issues"));

  // No word of any tool in the request: every tool of the namespace goes.
  auto none = Context(tools, R"([{"role":"user","content":"refactor the parser"}])");
  ASSERT_THAT(ToolOptimizer().Apply(none, cfg), testutil::IsOk());
  EXPECT_EQ(none.Tools->size(), 78u);
  EXPECT_THAT(SystemText(none), Not(HasSubstr("Likely relevant")));
}

TEST(ToolOptimizer, CapKeepsEssentialsThenToolsInUse) {
  const Tools tools = Plain(1) + Plain(1, 100) + Tools{Tool("ExitPlanMode")} + Plain(1, 1) +
                      Plain(1, 101) + Tools{Tool("AskUserQuestion")} + Plain(4, 2);
  OptimizeConfig cfg = Settings();
  cfg.ToolsMaxTools = 3;
  auto ctx = Context(tools, R"([{"role":"user","content":"plan it"}])", "Plan mode is active.");
  ctx.ToolsUsedInHistory = {"T101", "T100"};
  ASSERT_THAT(ToolOptimizer().Apply(ctx, cfg), testutil::IsOk());
  EXPECT_THAT(Names(*ctx.Tools), ElementsAre("ExitPlanMode", "AskUserQuestion", "T100"));
  EXPECT_THAT(ctx.Trace->DroppedToolNames, ElementsAre("T0", "T1", "T101", "T2", "T3", "T4", "T5"));
  EXPECT_EQ(ctx.Trace->ToolsStripped, 7);

  // Within the cap nothing changes.
  auto [kept, dropped] = pruneTools(tools, {}, 10, std::nullopt);
  EXPECT_EQ(Names(kept), Names(tools));
  EXPECT_THAT(dropped, IsEmpty());
}

// 51 tools: the ten essentials, T0…T39 and NotebookEdit.
Tools FiftyOne() {
  Tools out;
  for (const char* n : {"Bash", "Read", "Write", "Edit", "Glob", "Grep", "Agent", "ToolSearch",
                        "WebSearch", "WebFetch"}) {
    out.push_back(Tool(n));
  }
  return out + Plain(40) + Tools{Tool("NotebookEdit")};
}

TEST(ToolOptimizer, DecimationUnderHighPressure) {
  testutil::LogCapture log;
  OptimizeConfig cfg = Settings();
  cfg.ToolsStripDescriptions = true;
  auto ctx = Context(FiftyOne(), R"([{"role":"user","content":"edit the notebook edit cell"}])", "sys",
                     R"(,"x_loaded_tools":["T7"])");
  ctx.PressureTier = PressureTier::High;
  ctx.ToolsUsedInHistory = {"T9"};  // the loaded set wins over the history
  ASSERT_THAT(ToolOptimizer().Apply(ctx, cfg), testutil::IsOk());
  EXPECT_THAT(Names(*ctx.Tools),
              ElementsAre("Bash", "Read", "Write", "Edit", "Glob", "Grep", "Agent", "ToolSearch",
                          "WebSearch", "WebFetch", "T7", "NotebookEdit", "Request_Tool"));
  EXPECT_THAT(SystemText(ctx), ::testing::StartsWith(
                                   "sys\n\nAvailable tools not currently loaded (use Request_Tool "
                                   "to load):\n- T0, T1, T10, T11,"));
  EXPECT_EQ(ctx.Trace->DroppedToolNames.size(), 39u);
  EXPECT_THAT(log.Lines(), Contains("[tools] pressure=high decimated 51→13 tools (loaded=1)"));
  // Below 50 tools after decimation: descriptions stay (the keyword filter
  // already stripped the kept ones).
  EXPECT_EQ(ctx.Tools->back().description, requestToolDefinition().description);

  // The history stands in for a missing loaded set; nothing to go by, or a
  // tool recovery in progress, leaves the list alone.
  auto history = Context(FiftyOne());
  history.PressureTier = PressureTier::Critical;
  history.ToolsUsedInHistory = {"T9"};
  ASSERT_THAT(ToolOptimizer().Apply(history, cfg), testutil::IsOk());
  EXPECT_THAT(Names(*history.Tools), Contains("T9"));
  EXPECT_EQ(history.Tools->size(), 12u);

  auto nothing = Context(FiftyOne());
  nothing.PressureTier = PressureTier::High;
  ASSERT_THAT(ToolOptimizer().Apply(nothing, cfg), testutil::IsOk());
  EXPECT_EQ(nothing.Tools->size(), 51u);

  auto recovery = Context(FiftyOne(), R"([{"role":"user","content":"go"},
    {"role":"assistant","content":[{"type":"tool_use","id":"r","name":"Request_Context","input":{"ref":"x"}}]}])");
  recovery.PressureTier = PressureTier::High;
  recovery.ToolsUsedInHistory = {"T9"};
  ASSERT_THAT(ToolOptimizer().Apply(recovery, cfg), testutil::IsOk());
  EXPECT_EQ(recovery.Tools->size(), 51u);
  EXPECT_TRUE(recovery.Trace->ToolDecimationHeldForRecovery);

  // Medium pressure, or the aggressive stage in charge: no decimation.
  for (auto [tier, mode] : {std::pair{PressureTier::Medium, ""}, std::pair{PressureTier::High, "auto"}}) {
    OptimizeConfig c = cfg;
    c.AggressiveMode = mode;
    auto calm = Context(FiftyOne());
    calm.PressureTier = tier;
    calm.ToolsUsedInHistory = {"T9"};
    ASSERT_THAT(ToolOptimizer().Apply(calm, c), testutil::IsOk());
    EXPECT_EQ(calm.Tools->size(), 51u) << mode;
    EXPECT_FALSE(calm.Trace->ToolDecimationHeldForRecovery);
  }
}

TEST(ToolOptimizer, DecimationReplacesTheSteeringRequestTool) {
  // Consolidation leaves 71 tools and a Request_Tool with the steering
  // description; decimation drops that one and adds a plain one.
  const Tools tools = FiftyOne() + Plain(20, 100) + Mcp("big", kBig) + Mcp("more", {"m1", "m2", "m3", "m4"});
  OptimizeConfig cfg = Settings();
  auto ctx = Context(tools);
  ctx.PressureTier = PressureTier::High;
  ctx.ToolsUsedInHistory = {"T9"};
  ASSERT_THAT(ToolOptimizer().Apply(ctx, cfg), testutil::IsOk());
  EXPECT_EQ(ctx.Tools->back().name, "Request_Tool");
  EXPECT_EQ(ctx.Tools->back().description, requestToolDefinition().description);
  EXPECT_THAT(ctx.Trace->DroppedToolNames, Contains("Request_Tool"));
  EXPECT_THAT(SystemText(ctx), HasSubstr(", Request_Tool, T0, T1,"));
  EXPECT_THAT(SystemText(ctx), ::testing::StartsWith("sys\n\n# MCP tools available via Request_Tool\n9 MCP tools"));
  EXPECT_EQ(ctx.Trace->MCPConsolidated.size(), 9u);
}

TEST(ToolOptimizer, ReadOnlyRequestsLoseEditAndWrite) {
  testutil::LogCapture log;
  OptimizeConfig cfg = Settings();
  auto ctx = Context(FiftyOne(), R"([{"role":"user","content":"Look at the parser. DO NOT EDIT anything."}])");
  ASSERT_THAT(ToolOptimizer().Apply(ctx, cfg), testutil::IsOk());
  EXPECT_THAT(Names(*ctx.Tools), Not(Contains("Edit")));
  EXPECT_THAT(Names(*ctx.Tools), Not(Contains("Write")));
  EXPECT_THAT(Names(*ctx.Tools), Contains("NotebookEdit"));
  EXPECT_THAT(ctx.Trace->DroppedToolNames, ElementsAre("Write", "Edit"));
  EXPECT_THAT(log.Lines(), Contains("[optimize] read-only intent detected — stripped 2 edit/write tools"));

  // The words must be the user's own, and the hyphen counts.
  for (const char* text : {"keep it readonly", "<system-reminder>do not edit</system-reminder>fix it"}) {
    auto kept = Context(FiftyOne(), fmt::format(R"([{{"role":"user","content":{}}}])", json::Quote(text)));
    ASSERT_THAT(ToolOptimizer().Apply(kept, cfg), testutil::IsOk());
    EXPECT_EQ(kept.Tools->size(), 51u) << text;
  }
}

TEST(ToolOptimizer, LongListsLoseDetailAndShortOnesTravelNatively) {
  testutil::LogCapture log;
  OptimizeConfig cfg = Settings();
  cfg.ToolsStripDescriptions = true;
  cfg.ToolsSimplifySchemas = true;
  cfg.OmitToolsField = true;
  // Exactly 50 at high pressure: no decimation, but the detail goes.
  Tools fifty = FiftyOne();
  fifty.pop_back();
  fifty.push_back(Tool("AskUserQuestion"));
  fifty.erase(fifty.begin() + 20);
  auto ctx = Context(fifty);
  ctx.PressureTier = PressureTier::High;
  ctx.ToolsUsedInHistory = {"T9"};
  ASSERT_THAT(ToolOptimizer().Apply(ctx, cfg), testutil::IsOk());
  ASSERT_EQ(ctx.Tools->size(), 50u);
  EXPECT_EQ(ctx.Tools->front().description, "");
  EXPECT_EQ(ctx.Tools->front().input_schema.text(), R"({"properties":{"x":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(ctx.Tools->back().description, "does things");  // never stripped
  EXPECT_TRUE(cfg.OmitToolsField);
  EXPECT_TRUE(ctx.Trace->DescriptionsStripped);
  EXPECT_TRUE(ctx.Trace->SchemasSimplified);

  // 49: the tools go in the native field, whole.
  fifty.pop_back();
  auto short_list = Context(fifty);
  ASSERT_THAT(ToolOptimizer().Apply(short_list, cfg), testutil::IsOk());
  EXPECT_FALSE(cfg.OmitToolsField);
  EXPECT_EQ(short_list.Tools->front().description, "does things");
  EXPECT_THAT(log.Lines(), Contains("[tools] 49 tools below threshold 50 — using native tool format"));

  // Switched off, or no tools: nothing happens.
  cfg.ToolsEnabled = false;
  auto off = Context(Plain(100) + Mcp("big", kBig));
  ASSERT_THAT(ToolOptimizer().Apply(off, cfg), testutil::IsOk());
  EXPECT_EQ(off.Tools->size(), 105u);
  EXPECT_EQ(off.Trace->ToolsStripped, 0);
}

TEST(ToolOptimizer, AgentRequestWithManyMcpTools) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_MCP_LEGACY_CONSOLIDATION", std::nullopt);
  env.Set("VORNAMI_REQUEST_TOOL_STEERING", std::nullopt);
  OptimizeConfig cfg = DefaultOptimizeConfig();
  auto ctx = ContextOf(testutil::AgentRequest({.target_bytes = 64 * 1024, .mcp_tools = 90}));
  ASSERT_EQ(ctx.Tools->size(), 106u);
  ASSERT_THAT(ToolOptimizer().Apply(ctx, cfg), testutil::IsOk());
  // The agent's 16 tools, the two-action server and Request_Tool remain.
  EXPECT_EQ(ctx.Tools->size(), 19u);
  EXPECT_THAT(Names(*ctx.Tools), Contains("mcp__context7__get-library-docs"));
  EXPECT_EQ(ctx.Trace->MCPConsolidated.size(), 88u);
  const std::string system = SystemText(ctx);
  EXPECT_THAT(system, HasSubstr("\n88 MCP tools are available but NOT loaded."));
  EXPECT_THAT(system, HasSubstr("\n  mcp__github: add_issue_comment, create_branch,"));
  EXPECT_FALSE(cfg.OmitToolsField);
  EXPECT_TRUE(testutil::IsValidMessagesRequest(WrittenBack(ctx)));
}

}  // namespace
}  // namespace vornami::optimize

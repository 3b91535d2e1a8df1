/*
 * Checks the curator from its small text helpers up to a whole agent request. The first tests
 * compare scores, signatures and system edits with literal results, or with a reference built
 * through the full JSON reading. The later ones run Apply on a parsed request with a made-up
 * profile and look at the context it leaves behind; the last one uses the built-in profile table.
 * Expected texts are exact, so a change of wording, spacing or order in the code shows up here.
 */
#include "optimize/prompt_curator.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "optimize/internal/test_helpers.h"
#include "optimize/profiles.h"
#include "testutil/agent_request.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/request_check.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ContextOf;
using testing::Names;

// The texts are in lower case already, as the function expects. In the first case github, create
// and issue are all found, which makes 3.
TEST(PromptCuratorTest, MCPMatchScore) {
  struct Case {
    const char* name;
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"mcp__github__create_issue", "please create an issue on github", 3},
      // Stop words and one-byte words never score.
      {"mcp__claude_ai__x_search", "claude ai x search", 1},
      // A plural word also matches its singular form.
      {"mcp__jira__list_tickets", "show the ticket", 1},
      // "bus" is too short to lose its "s".
      {"mcp__x__bus", "bu", 0},
      {"Read", "read the file", 0},
      {"mcp__only", "only", 0},
      // The same word in namespace and action counts twice.
      {"mcp__notes__notes", "notes", 2},
      // A fourth segment stays part of the action.
      {"mcp__a__b__c", "b c", 0},
      {"mcp__a__bb__cc", "bb cc", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(MCPMatchScore(c.name, c.text), c.want) << c.name;
}

// Covers the order of parameters, the example for each type and the schemas that give an empty
// list.
TEST(PromptCuratorTest, ToolSignatureAndAnnouncement) {
  const char* schema =
      R"({"type":"object","properties":{"zeta":{"type":"string"},"count":{"type":"integer"},)"
      R"("mode":{"type":"string","enum":["a","b"]},"flag":{"type":"boolean"},"tags":{"type":"array"}},)"
      R"("required":["zeta","count"]})";
  // "zeta" and "count" are required, so they lead, sorted by name although the schema lists them
  // the other way round. "mode" has a type and an enum, and the enum is what gets shown.
  EXPECT_EQ(mcpToolSignature("mcp__x__y", schema),
            R"(mcp__x__y(count=0, zeta="...", [flag=true], [mode="a"|"b"], [tags=[]]))");
  EXPECT_EQ(mcpToolSignature("T", "{}"), "T()");
  EXPECT_EQ(mcpToolSignature("T", "not json"), "T()");
  // A type given as a list is valid JSON Schema, but ReadParams takes a single string, so the
  // whole schema counts as unreadable and even the name "a" is lost.
  EXPECT_EQ(mcpToolSignature("T", R"({"properties":{"a":{"type":["string","null"]}}})"), "T()");

  // "path" is not listed as required, hence the brackets around it.
  EXPECT_EQ(RenderSuffixRecoverySchema("Lint", "Runs the linter",
                                       R"({"properties":{"path":{"type":"string"}}})"),
            "[vornami] The tool 'Lint' is now available for this conversation. It is NOT in your "
            "tools list — invoke it by writing the call exactly in this format on its own line:\n"
            "Lint([path=\"...\"])\nDescription: Runs the linter");
  // An empty description leaves out its line and the line break before it, so the text ends with
  // the call.
  EXPECT_EQ(RenderSuffixRecoverySchema("Lint", "", "{}"),
            "[vornami] The tool 'Lint' is now available for this conversation. It is NOT in your "
            "tools list — invoke it by writing the call exactly in this format on its own line:\n"
            "Lint()");
}

TEST(PromptCuratorTest, ScoresAndSignaturesOfTheAgentsTools) {
  // Only "issues" is found; claude and ai never score, gmail and search are
  // not there.
  EXPECT_EQ(MCPMatchScore("mcp__github__list_issues", "check my open issues"), 1);
  EXPECT_EQ(MCPMatchScore("mcp__claude_ai_gmail__search", "check my open issues"), 0);
  // "repos" is not in the text, but without its "s" it is; "github" and "search" are missing.
  EXPECT_EQ(MCPMatchScore("mcp__github__search_repos", "which repo"), 1);
  // "ids" has three letters, one too few to be tried as "id", so the text's "id" does not count.
  EXPECT_EQ(MCPMatchScore("mcp__db__get_ids", "the id"), 0);

  EXPECT_EQ(mcpToolSignature("Name", R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"},"mode":{"enum":["fast","slow"]}},"required":["path"]})"),
            R"(Name(path="...", [limit=0], [mode="fast"|"slow"]))");
  // Enum values must be strings; the numbers make the reader give up on the whole schema instead
  // of falling back to the integer example.
  EXPECT_EQ(mcpToolSignature("Name", R"({"properties":{"level":{"type":"integer","enum":[1,2]}}})"), "Name()");
}

TEST(PromptCuratorTest, McpToolsAsText) {
  // "Read" must be left out of both the text and the count. The gmail tool stands first among the
  // MCP tools but matches nothing, so it shows that the score decides the order.
  const Tools tools = {testing::Tool("Read"),
                       testing::Tool("mcp__claude_ai_gmail__search", "mail", R"({"properties":{"q":{"type":"string"}},"required":["q"]})"),
                       testing::Tool("mcp__github__list_issues", "gh", R"({"properties":{"state":{"enum":["open","closed"]}}})"),
                       testing::Tool("mcp__github__get_issue", "gh", "{}")};
  // The capitals check that the function lower-cases the text itself. "issues" scores for the
  // first github tool and "issue", found inside it, for the second; with 1 each they keep their
  // order and both are marked.
  auto [text, count] = mcpToolsToText(tools, "Check my open ISSUES");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(text,
            "MCP TOOLS:\n"
            "mcp__github__list_issues([state=\"open\"|\"closed\"])  ← best match\n"
            "mcp__github__get_issue()  ← best match\n"
            "mcp__claude_ai_gmail__search(q=\"...\")");
  EXPECT_EQ(mcpToolsToText({testing::Tool("Read")}, "x"), (std::pair<std::string, int64_t>{"", 0}));
}

// System blocks are written as nlohmann reads them and our writer writes
// them back; most are copied by a walk of their text, which must come out the
// same for every shape (the rest take the full reading).
TEST(PromptCuratorTest, SystemBlocksAsTheGenericReaderWritesThem) {
  // The shapes fall on both sides of the short cut. Duplicate keys, escaped keys and raw UTF-8 can
  // be copied; numbers, surrogate escapes and the 70 nested arrays, past the limit of 64, need the
  // full reading.
  const std::vector<std::string> blocks = {
      R"({"type":"text","text":"plain","cache_control":{"type":"ephemeral"}})",
      R"({"z":1,"a":[true,false,null,{"y":"x","b":[]}],"m":{}})",
      R"({"type":"text","text":"first","text":"last","type":"text"})",
      R"({"text":"esc \" \\ \/ \b\f\n\r\t <a> & caf\u00e9 \ud83d\ude00","type":"text"})",
      "{\"text\":\"raw caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 <&>\",\"type\":\"text\"}",
      R"({"n":[-0,-0.0,1.0,1e2,1E-7,12345678901234567890,123456789012345678901234,0.1]})",
      R"({"k\u0065y":"v","k\"q":"w"})",
      R"({"lone":"\ud800 x","type":"text"})",
      R"({"pair":"\uD83D\uDE00 \u003c\u2028 \\ud800","type":"text"})",
      R"({"deep":)" + std::string(70, '[') + R"("x")" + std::string(70, ']') + "}",
  };
  for (const std::string& block : blocks) {
    auto raw = json::Raw::Parse("[" + block + "]");
    ASSERT_TRUE(raw) << block;
    // A block nlohmann cannot read (a lone surrogate) leaves the system as it was.
    std::string want = raw->text();
    // Cuts off the outer brackets to decode the block by itself. The expected text is then written
    // from that value, so it does not depend on the copying code under test.
    if (auto value = json::DecodeValue(raw->text().substr(1, raw->text().size() - 2))) {
      json::Writer w;
      w.BeginArray();
      // The added block comes first because the call below prepends.
      w.BeginObject().Field("text", "T").Field("type", "text").EndObject();
      w.Value(*value);
      w.EndArray();
      want = w.Take();
    }
    EXPECT_EQ(PrependSystemText(*raw, "T").text(), want) << block;
  }
}

// Each case goes through both directions with the same input, which would also show a result kept
// for one being handed out for the other.
TEST(PromptCuratorTest, SystemText) {
  struct Case {
    std::string name;
    std::string system;  // raw JSON, "" for none
    std::string prepended, appended;
  };
  // An empty string is still a string, so it gets the blank line, while an absent or null field
  // becomes the bare text. A number, or a list holding one, comes back untouched.
  const std::vector<Case> cases = {
      {"none", "", R"("T")", R"("T")"},
      {"null", "null", R"("T")", R"("T")"},
      {"string", R"("old")", R"("T\n\nold")", R"("old\n\nT")"},
      {"empty string", R"("")", R"("T\n\n")", R"("\n\nT")"},
      {"blocks", R"([{"type":"text","text":"old","cache_control":{"type":"ephemeral"}}])",
       R"([{"text":"T","type":"text"},{"cache_control":{"type":"ephemeral"},"text":"old","type":"text"}])",
       R"([{"cache_control":{"type":"ephemeral"},"text":"old","type":"text"},{"text":"T","type":"text"}])"},
      {"other", "42", "42", "42"},
      {"list of non-objects", "[1]", "[1]", "[1]"},
  };
  for (const auto& c : cases) {
    json::Raw raw = c.system.empty() ? json::Raw{} : *json::Raw::Parse(c.system);
    EXPECT_EQ(PrependSystemText(raw, "T").text(), c.prepended) << c.name;
    EXPECT_EQ(AppendSystemText(raw, "T").text(), c.appended) << c.name;
  }

  // Two line breaks stand on each side of the notice; the match takes them all and a single one is
  // put back.
  const json::Raw fast = json::Raw::Trusted(json::Quote("a\n\n<fast_mode_info>\nfast\n</fast_mode_info>\n\nb"));
  EXPECT_EQ(stripFastModeInfo(fast).text(), json::Quote("a\nb"));
  // The block does contain a notice, so getting it back unchanged shows that lists are not
  // searched.
  const json::Raw blocks = *json::Raw::Parse(R"([{"type":"text","text":"<fast_mode_info>x</fast_mode_info>"}])");
  EXPECT_EQ(stripFastModeInfo(blocks).text(), blocks.text());
  EXPECT_EQ(stripFastModeInfo(json::Raw::Trusted(R"("plain")")).text(), R"("plain")");
  EXPECT_EQ(kShadowRecoveryHint.size(), 246u);
}

// A profile with the fields that the limits depend on. With `predict` left at 0 the reserve is
// 4096 and no max_tokens is filled in.
ModelProfile Profile(int64_t max, int64_t window, int64_t predict = 0) {
  ModelProfile p;
  p.NamePattern = "test:*";
  p.MaxContextTokens = max;
  p.OllamaContextWindow = window;
  p.NumPredict = predict;
  p.SupportsTools = true;
  return p;
}

// Each row gives the profile, the window and cap from the settings, and the two limits expected
// from them.
TEST(PromptCuratorTest, BudgetAndHardLimit) {
  struct Case {
    std::string name;
    ModelProfile profile;
    int64_t window, max_tokens;
    int64_t budget, hard;
  };
  // For the larger window, 32768 * 65536 / 16384 = 131072 is cut to 65536 - 4096 = 61440, while
  // 12000 grows to 48000 and fits. For the smaller one, 28000 halves to 14000 and is cut to 12288,
  // while 12000 halves to 6000 and fits.
  const std::vector<Case> cases = {
      {"the profile's own window", Profile(28000, 32768), 0, 0, 28000, 28672},
      {"a large answer cap reserves 4096", Profile(28000, 32768, 8192), 0, 0, 28000, 28672},
      {"a small one reserves itself", Profile(28000, 32768, 2048), 0, 0, 28000, 30720},
      // A larger window scales the budget up, but never past what fits.
      {"larger window", Profile(32768, 16384), 65536, 0, 61440, 61440},
      {"larger window, room to spare", Profile(12000, 16384), 65536, 0, 48000, 61440},
      // A node running the model with a smaller window: that window is the
      // limit, and the budget shrinks with it.
      {"smaller window", Profile(28000, 32768), 16384, 0, 12288, 12288},
      {"smaller window, room to spare", Profile(12000, 32768), 16384, 0, 6000, 12288},
      {"settings cap", Profile(28000, 32768), 0, 10000, 10000, 28672},
      {"no window anywhere", Profile(8192, 0), 0, 0, 8192, 8192},
  };
  for (const auto& c : cases) {
    OptimizeConfig cfg;
    cfg.ContextWindowTokens = c.window;
    cfg.ContextMaxTokens = c.max_tokens;
    ContextLimits l = modelContextLimits(c.profile, cfg);
    EXPECT_EQ(l.Budget, c.budget) << c.name;
    EXPECT_EQ(l.HardLimit, c.hard) << c.name;
  }
}

// Runs the curator with `profile` over a request body.
RequestContext Curate(std::string_view body, const ModelProfile& profile, OptimizeConfig cfg) {
  RequestContext ctx = ContextOf(body);
  // Set here on the function's own copy, so the tests only switch on what they are about.
  cfg.ModelEnabled = true;
  // The lookup ignores the model name and holds `profile` by reference, which is fine because the
  // curator does not outlive this call.
  ModelPromptCurator curator([&profile](std::string_view) { return profile; });
  EXPECT_THAT(curator.Apply(ctx, cfg), testutil::IsOk());
  return ctx;
}

// The request has its own temperature but no other sampling field. The reminder mentions gmail to
// check that such text does not count as the user's words when tools are scored.
constexpr std::string_view kBody = R"({"model":"test:1","temperature":1,"system":"You are an agent.",
  "tools":[{"name":"Read","description":"r","input_schema":{"type":"object"}},
           {"name":"mcp__github__list_issues","description":"gh","input_schema":{"type":"object"}},
           {"name":"mcp__claude_ai_gmail__search","description":"mail","input_schema":{"type":"object"}}],
  "messages":[{"role":"user","content":"<system-reminder>gmail</system-reminder>check my open issues"}]})";

TEST(PromptCuratorTest, FitsTheRequestToTheProfile) {
  // The answer cap of 8192 is above 4096, so 4096 is reserved and the hard limit is 28672;
  // max_tokens still gets the full 8192.
  ModelProfile p = Profile(28000, 32768, 8192);
  p.TruncateToolResults = 12000;
  p.Temperature = 0.3;
  p.TopP = 0.95;
  p.TopK = 20;
  p.RepeatPenalty = 1.0;
  // Zero is a setting like any other here: the field must be sent as 0, not left out.
  p.PresencePenalty = 0;
  OptimizeConfig cfg;
  cfg.ContextShadowRecovery = cfg.ContextShadowEnabled = true;
  RequestContext ctx = Curate(kBody, p, cfg);
  EXPECT_EQ(ctx.ContextBudget, 28000);
  EXPECT_EQ(ctx.ContextHardLimit, 28672);
  EXPECT_EQ(ctx.TruncateToolResults, 12000);
  // Only what the request lacks; its own temperature stays.
  EXPECT_EQ(ctx.Obj.at("temperature").text(), "1");
  EXPECT_EQ(ctx.Obj.at("top_p").text(), "0.95");
  EXPECT_EQ(ctx.Obj.at("top_k").text(), "20");
  EXPECT_EQ(ctx.Obj.at("repetition_penalty").text(), "1");
  EXPECT_EQ(ctx.Obj.at("presence_penalty").text(), "0");
  EXPECT_EQ(ctx.Obj.at("max_tokens").text(), "8192");
  EXPECT_EQ(ctx.Tools->size(), 3u);  // native tools: nothing as text
  // The system was a string, so it stays one, with the hint behind a blank line.
  EXPECT_EQ(*json::DecodeString(ctx.System.text()),
            "You are an agent.\n\n" + std::string(kShadowRecoveryHint));
  const RequestTrace& t = *ctx.Trace;
  EXPECT_EQ(t.ProfileName, "test:*");
  EXPECT_EQ(t.ProfileMaxCtx, 28000);
  EXPECT_EQ(t.ProfileOllamaCtx, 32768);
  EXPECT_TRUE(t.ProfileSupportsTools);
  EXPECT_EQ(t.SystemBytesAfterModel, static_cast<int64_t>(ctx.System.text().size()));

  // Switched off: nothing at all.
  OptimizeConfig off;
  // The limits stay at their initial 0 and no default is filled in, because Apply returns before
  // it looks up the profile.
  RequestContext untouched = ContextOf(kBody);
  ASSERT_THAT(ModelPromptCurator([&p](std::string_view) { return p; }).Apply(untouched, off), testutil::IsOk());
  EXPECT_EQ(untouched.ContextBudget, 0);
  EXPECT_EQ(untouched.Obj.count("top_p"), 0u);
}

TEST(PromptCuratorTest, ToolsAsTextAndModelsWithoutTools) {
  // Must exist before the curator runs, as the messages are read from it afterwards.
  testutil::LogCapture log;
  ModelProfile p = Profile(28000, 32768);
  p.ToolInstructions = "Call a tool by writing its call.";
  OptimizeConfig cfg;
  cfg.OmitToolsField = true;
  RequestContext ctx = Curate(kBody, p, cfg);
  EXPECT_EQ(Names(*ctx.Tools), std::vector<std::string>{"Read"});
  // "issues" marks the github tool. The gmail tool has no mark although the reminder names it, so
  // the reminder was not scored. The profile's text, the tool list and the old system text are
  // joined by blank lines.
  EXPECT_EQ(*json::DecodeString(ctx.System.text()),
            "Call a tool by writing its call.\n\nMCP TOOLS:\n"
            "mcp__github__list_issues()  ← best match\n"
            "mcp__claude_ai_gmail__search()\n\nYou are an agent.");
  EXPECT_THAT(log.Lines(), Contains("[model] converted 2 MCP tools to text notation"));

  // Native tools (the tool stage switched the text form off): no
  // instructions.
  cfg.OmitToolsField = false;
  EXPECT_EQ(*json::DecodeString(Curate(kBody, p, cfg).System.text()), "You are an agent.");

  // A model that cannot call tools loses them, and with them the text form
  // and the hint on compressed results.
  p.SupportsTools = false;
  // Everything that could add text is switched on, so an unchanged system text can only come from
  // the missing tools.
  cfg.OmitToolsField = cfg.ContextShadowRecovery = cfg.ContextShadowEnabled = true;
  RequestContext none = Curate(kBody, p, cfg);
  EXPECT_FALSE(none.Tools.has_value());
  EXPECT_EQ(none.Obj.count("tools"), 0u);
  EXPECT_EQ(*json::DecodeString(none.System.text()), "You are an agent.");
  EXPECT_THAT(log.Lines(), Contains("[optimize] model \"test:1\" does not support tools — stripping 3 tool definitions"));
  // Looks at the request as it would be sent, where a raw "tools" field left behind would show.
  EXPECT_THAT(testing::WrittenBack(none), Not(HasSubstr("\"tools\"")));
}

TEST(PromptCuratorTest, AgentRequestWithManyMcpToolsAsText) {
  // A roomy model whose tools travel as text: the 90 MCP tools become call
  // patterns in front of the agent's system blocks, best matches for the
  // user's words first; the agent's own tools stay.
  testutil::LogCapture log;
  const std::string model = "qwen3.5:9b";
  const ModelProfile profile = LookupProfile(model);
  OptimizeConfig cfg = DefaultOptimizeConfig();
  ApplyProfile(cfg, profile);
  // Set after the profile has been applied, so that the text form is on whatever the profile
  // chose.
  cfg.OmitToolsField = true;
  RequestContext ctx =
      ContextOf(testutil::AgentRequest({.target_bytes = 64 * 1024, .model = model, .mcp_tools = 90}));
  // The 90 MCP tools and 16 of the agent's own.
  ASSERT_EQ(ctx.Tools->size(), 106u);
  // Puts known words in the last user message, since the order of the tools depends on them.
  ctx.Messages->back() =
      testing::Msg("user", R"("List the open issues on github, then fix the first one.")");
  // No lookup is passed, so this goes through the built-in profiles.
  ASSERT_THAT(ModelPromptCurator().Apply(ctx, cfg), testutil::IsOk());

  EXPECT_EQ(ctx.ContextBudget, 28000);
  EXPECT_EQ(ctx.ContextHardLimit, 28672);
  EXPECT_EQ(ctx.TruncateToolResults, 16000);
  // 106 less the 90 that moved into the text.
  EXPECT_EQ(ctx.Tools->size(), 16u);
  for (const auto& t : *ctx.Tools) EXPECT_FALSE(t.name.starts_with("mcp__")) << t.name;
  EXPECT_THAT(log.Lines(), Contains("[model] converted 90 MCP tools to text notation"));
  // The agent's own answer cap and temperature stay; the rest is filled.
  EXPECT_EQ(ctx.Obj.at("max_tokens").text(), "32000");
  EXPECT_EQ(ctx.Obj.at("temperature").text(), "1");
  EXPECT_EQ(ctx.Obj.at("top_k").text(), "20");

  // The system blocks: the instructions first, the agent's blocks with their
  // keys (cache_control included), the hint on compressed results last.
  const auto blocks = nlohmann::json::parse(ctx.System.text());
  ASSERT_TRUE(blocks.is_array());
  // The instructions, the agent's two blocks and the hint.
  ASSERT_EQ(blocks.size(), 4u);
  const std::string first = blocks[0].at("text").get<std::string>();
  const std::string head = profile.ToolInstructions + "\n\nMCP TOOLS:\n";
  // Asserted rather than expected, because the lines below are cut at the length of `head`.
  ASSERT_TRUE(first.starts_with(head)) << first.substr(0, 300);
  std::vector<std::string_view> lines = base::Split(std::string_view(first).substr(head.size()), "\n");
  // One line for each converted tool; a missing or broken pattern would change the count.
  ASSERT_EQ(lines.size(), 90u);
  // github, list and issues: the highest score.
  EXPECT_EQ(lines.front(), R"(mcp__github__list_issues([cursor="..."], [limit=0])  ← best match)");
  // The list is sorted by falling score, so the last line is a tool that matched nothing.
  EXPECT_THAT(std::string(lines.back()), Not(HasSubstr("best match")));
  // The agent's second block, moved from index 1 to 2 by the block in front.
  EXPECT_TRUE(blocks[2].contains("cache_control"));
  EXPECT_EQ(blocks[3].at("text").get<std::string>(), kShadowRecoveryHint);
  EXPECT_EQ(ctx.Trace->SystemBytesAfterModel, static_cast<int64_t>(ctx.System.text().size()));
  // The edited parts must still form a valid request when they are written back together.
  EXPECT_TRUE(testutil::IsValidMessagesRequest(testing::WrittenBack(ctx)));
}

}  // namespace
}  // namespace vornami::optimize

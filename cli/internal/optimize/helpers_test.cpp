/*
 * Checks the text and tool helpers against small literal requests, comparing exact strings, name
 * lists and JSON text. Msg and Tool turn JSON literals into the records the helpers take, and
 * Names reduces a filtered tool list to its names so that order can be checked. Each test builds
 * its own inputs, so they share no state and can run in any order. Since JSON results are compared
 * mostly as text, key order and number spelling count as part of the result.
 */
#include "optimize/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optimize/request_context.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using ::testing::ElementsAre;

// Content is JSON source, so a plain string needs its own quotes inside the raw literal. Text that
// does not parse fails the test but does not stop it: the message then carries an empty Raw
// instead of dereferencing an absent value.
translate::AnthropicMessage Msg(std::string role, std::string_view content) {
  auto raw = json::Raw::Parse(content);
  EXPECT_TRUE(raw) << content;
  return {.role = std::move(role), .content = raw ? *raw : json::Raw{}};
}

// The default schema has a description at the top and one on a property, so a test can see both
// levels go.
translate::AnthropicTool Tool(std::string name, std::string description = "does things",
                              std::string_view schema = R"({"type":"object","description":"d","properties":{"x":{"type":"string","description":"an x"}}})") {
  // The parse result is dereferenced unchecked, so the schema passed in must be valid JSON.
  return {.name = std::move(name), .description = std::move(description),
          .input_schema = *json::Raw::Parse(schema)};
}

std::vector<std::string> Names(const Tools& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(ToolKeywords, McpPartsAndCompoundNames) {
  EXPECT_THAT(toolNameKeywords("mcp__github__create_issue"),
              ElementsAre("mcp__github__create_issue", "github", "create_issue", "create issue"));
  // A hyphenated server adds a second spelling with underscores, while "github" above yields one
  // entry. In the action it is the underscores that become blanks: "do_it" gives "do it".
  EXPECT_THAT(toolNameKeywords("mcp__my-server__do_it"),
              ElementsAre("mcp__my-server__do_it", "my-server", "my_server", "do_it", "do it"));
  EXPECT_THAT(toolNameKeywords("NotebookEdit"), ElementsAre("notebookedit", "notebook edit"));
  EXPECT_THAT(toolNameKeywords("Bash"), ElementsAre("bash"));
}

TEST(FilterEssentialTools, KeepsByEssentialKeywordLoadedAndModeSets) {
  Tools tools = {Tool("Grep"), Tool("NotebookEdit"), Tool("mcp__github__list_prs"),
                 Tool("TaskCreate"), Tool("AskUserQuestion"), Tool("Loaded"), Tool("Other")};
  // Each survivor has its own reason: Grep is essential, "notebook edit" and "github" occur in the
  // text once it is lowered, and the last two are named in the loaded and mode sets. The
  // mixed-case text shows that the filter does the lowering itself, which shouldKeepTool expects
  // of its caller.
  auto [kept, dropped] = filterEssentialTools(
      tools, "Please run the Notebook Edit on a cell, then check GitHub",
      NameSet{"Loaded"}, NameSet{"AskUserQuestion"});
  EXPECT_THAT(Names(kept),
              ElementsAre("Grep", "NotebookEdit", "mcp__github__list_prs", "AskUserQuestion", "Loaded"));
  EXPECT_THAT(Names(dropped), ElementsAre("TaskCreate", "Other"));
  // Stripped copy for ordinary survivors, whole for never-stripped ones.
  EXPECT_EQ(kept[0].description, "");
  EXPECT_EQ(kept[0].input_schema.text(), R"({"properties":{"x":{"type":"string"}},"type":"object"})");
  // Index 3 among the kept tools is AskUserQuestion, index 4 of the input, because TaskCreate was
  // dropped before it.
  EXPECT_EQ(kept[3].description, "does things");
  EXPECT_EQ(kept[3].input_schema, tools[4].input_schema);
  EXPECT_EQ(dropped[0].description, "does things");

  auto [k2, d2] = filterEssentialTools({}, "x", std::nullopt, std::nullopt);
  EXPECT_TRUE(k2.empty());
  EXPECT_TRUE(d2.empty());
}

TEST(ToolCatalog, PlainNamesThenServers) {
  // "mcp__solo" has no action part, so it is listed with the plain names. "mcp__db__run__sql" is
  // cut at the first "__" after the server, giving db and run__sql. Servers and their actions come
  // out sorted, not in input order: db precedes github, and create_issue precedes list_prs.
  Tools dropped = {Tool("NotebookEdit"), Tool("mcp__github__list_prs"), Tool("TaskCreate"),
                   Tool("mcp__github__create_issue"), Tool("mcp__solo"), Tool("mcp__db__run__sql")};
  EXPECT_EQ(buildToolCatalog(dropped),
            "Available tools not currently loaded (use Request_Tool to load):\n"
            "- NotebookEdit, TaskCreate, mcp__solo\n"
            "- MCP db: run__sql\n"
            "- MCP github: create_issue, list_prs");
  EXPECT_EQ(buildToolCatalog({}), "");
}

TEST(UserText, LatestUserTextAndLoadedTools) {
  Messages m = {Msg("user", R"("first")"), Msg("assistant", R"("a")"),
                Msg("user", R"([{"type":"text","text":"one"},{"type":"tool_result","tool_use_id":"t","content":"r"},{"type":"text","text":""},{"type":"text","text":"two"}])")};
  // The tool result and the empty text add nothing, not even a second blank between "one" and
  // "two".
  EXPECT_EQ(extractLatestUserText(m), "one two");
  m.push_back(Msg("user", R"([{"type":"tool_result","tool_use_id":"t","content":"r"}])"));
  // A last user message without text gives an empty result; the search does not fall back to the
  // earlier "one two".
  EXPECT_EQ(extractLatestUserText(m), "");
  EXPECT_EQ(extractLatestUserText({}), "");

  json::RawObject obj;
  EXPECT_FALSE(extractLoadedTools(obj));
  obj["x_loaded_tools"] = *json::Raw::Parse(R"(["Bash","mcp__a__b"])");
  EXPECT_EQ(extractLoadedTools(obj), (NameSet{"Bash", "mcp__a__b"}));
  // A single element that is no string voids the whole list, so "Bash" is not returned on its own.
  obj["x_loaded_tools"] = *json::Raw::Parse(R"(["Bash",3])");
  EXPECT_FALSE(extractLoadedTools(obj));
}

TEST(SystemReminders, StrippedFromUserMessagesOnly) {
  struct Case {
    std::string name;
    std::string role;
    std::string content;
    std::string want;
  };
  // Blank blocks go only from a message in which a reminder was removed, which is why the same "
  // " block is dropped in one case and kept in another. The "." stands in when nothing else is
  // left; beside a surviving tool result none is added. Reminders inside a tool result's content
  // stay.
  const std::vector<Case> cases = {
      {"string with reminder", "user",
       R"("<system-reminder>\nremember\n</system-reminder>\n\nfix   the\tbug")", R"("fix the bug")"},
      {"string only reminder", "user", R"("<system-reminder>x</system-reminder>")", R"(".")"},
      {"reminder next to result", "user",
       R"([{"type":"tool_result","tool_use_id":"t","content":"<system-reminder>keep</system-reminder>"},{"type":"text","text":"<system-reminder>x</system-reminder>"}])",
       R"([{"type":"tool_result","tool_use_id":"t","content":"\u003csystem-reminder\u003ekeep\u003c/system-reminder\u003e"}])"},
      {"only a reminder block", "user", R"([{"type":"text","text":"<system-reminder>x</system-reminder>"}])",
       R"([{"type":"text","text":"."}])"},
      {"blank block dropped after a change", "user",
       R"([{"type":"text","text":"  "},{"type":"text","text":"a <system-reminder>x</system-reminder> b"}])",
       R"([{"type":"text","text":"a b"}])"},
      {"no reminder keeps bytes", "user", R"([{"type":"text","text":"  ","cache_control":{"type":"ephemeral"}}])",
       R"([{"type":"text","text":"  ","cache_control":{"type":"ephemeral"}}])"},
      // A failed call must still read as failed after the rewrite.
      {"changed blocks keep their keys", "user",
       R"([{"type":"tool_result","tool_use_id":"t","content":"boom","is_error":true},{"type":"text","text":"<system-reminder>x</system-reminder> go","cache_control":{"type":"ephemeral"}}])",
       R"([{"type":"tool_result","tool_use_id":"t","content":"boom","is_error":true},{"type":"text","text":"go","cache_control":{"type":"ephemeral"}}])"},
      {"assistant untouched", "assistant", R"("<system-reminder>x</system-reminder>")",
       R"("<system-reminder>x</system-reminder>")"},
  };
  for (const auto& c : cases) {
    auto out = stripSystemReminders({Msg(c.role, c.content)});
    // The wanted text goes through Msg as well, so whatever parsing does to the spelling applies
    // to both sides.
    EXPECT_EQ(out[0].content.text(), Msg(c.role, c.want).content.text()) << c.name;
  }
  EXPECT_EQ(collapseWhitespace(" \t a\n\r\fb  "), "a b");
}

TEST(SimplifySchema, DropsDescriptionsRecursively) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The first case reaches descriptions under items and nested properties, and passes over a
  // property whose value is a string. The second keeps 1.50 as spelled, so numbers must not be
  // decoded and written again. An array and an empty schema come back unchanged.
  const std::vector<Case> cases = {
      {R"({"type":"object","description":"top","required":["a"],"properties":{"a":{"type":"array","description":"list","items":{"type":"object","description":"item","properties":{"z":{"type":"string","description":"zz"}}}},"n":{"description":"nested","type":"object","properties":{"q":{"description":"qq","type":"integer"}}},"s":"weird"}})",
       R"({"properties":{"a":{"items":{"properties":{"z":{"type":"string"}},"type":"object"},"type":"array"},"n":{"properties":{"q":{"type":"integer"}},"type":"object"},"s":"weird"},"required":["a"],"type":"object"})"},
      {R"({"type":"number","minimum":1.50})", R"({"minimum":1.50,"type":"number"})"},
      {R"([1,2])", R"([1,2])"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The empty string is no JSON document and could not be parsed, so it stands for a default
    // Raw.
    json::Raw in = c.in.empty() ? json::Raw{} : *json::Raw::Parse(c.in);
    EXPECT_EQ(SimplifySchema(in).text(), c.want) << c.in;
  }
}

TEST(PlanMode, EssentialsFromSystemOrLatestUserText) {
  Messages plain = {Msg("user", R"("hello")")};
  EXPECT_FALSE(activeModeEssentials(*json::Raw::Parse(R"("You are helpful")"), plain));
  EXPECT_EQ(activeModeEssentials(*json::Raw::Parse(R"([{"type":"text","text":"Plan mode is active."}])"), plain),
            (NameSet{"AskUserQuestion", "ExitPlanMode"}));
  // The phrase sits inside a reminder, so the mode has to be read before stripSystemReminders
  // runs: afterwards this message would be just "." and the two tools would lose their protection.
  Messages planning = {Msg("user", R"("<system-reminder>Plan mode still active</system-reminder>")")};
  EXPECT_TRUE(activeModeEssentials(json::Raw{}, planning));
  Messages lower = {Msg("user", R"("plan mode is active")")};
  EXPECT_FALSE(activeModeEssentials(json::Raw{}, lower));
  // One hit is enough: "x" is absent from "abc" but "bc" occurs. "B" fails on case alone.
  constexpr std::string_view kFound[] = {"x", "bc"}, kCased[] = {"B"};
  EXPECT_TRUE(containsAnySubstring("abc", kFound));
  EXPECT_FALSE(containsAnySubstring("abc", kCased));
}

TEST(PlainText, SystemAndMessageTexts) {
  EXPECT_EQ(extractSystemText(*json::Raw::Parse(R"("sys")")), "sys");
  // The image and the empty text leave no extra separator. System texts are joined by a blank
  // line, message texts by one blank.
  EXPECT_EQ(extractSystemText(*json::Raw::Parse(
                R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":""},{"type":"text","text":"b","cache_control":{}}])")),
            "a\n\nb");
  // A lone block outside a list is not read as text, even with the right type.
  EXPECT_EQ(extractSystemText(*json::Raw::Parse(R"({"type":"text"})")), "");
  EXPECT_EQ(extractSystemText(json::Raw{}), "");
  EXPECT_EQ(extractMessageText("user", *json::Raw::Parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")),
            "a b");
  EXPECT_EQ(extractMessageText("assistant", *json::Raw::Parse(R"("s")")), "s");
  EXPECT_EQ(extractMessageText("user", *json::Raw::Parse("42")), "");
}

// Lengths in bytes are compared, so a change to a definition that alters its length needs the
// number here updated with it.
TEST(MetaTools, DefinitionsAreByteExact) {
  EXPECT_EQ(requestToolDefinition().input_schema.text().size(), 128u);
  EXPECT_EQ(requestContextDefinition().input_schema.text().size(), 146u);
  EXPECT_EQ(requestToolDefinition().description.size(), 110u);
}

}  // namespace
}  // namespace vornami::optimize

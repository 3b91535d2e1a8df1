/*
 * Checks the three hint injectors by building small conversations, running one injector on the
 * request and comparing the tool result with the exact text expected. Error hints are tested for
 * rule choice, the two-message window and custom settings. The listing tests share one
 * ConversationState across requests, so the order of their calls decides whether the long or the
 * short text is due. The large-file test covers the size limit, earlier searches and the marker
 * that prevents a second hint.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"
#include "mitigations/internal/testing.h"
#include "testutil/log_capture.h"

namespace vornami::mitigations {
namespace {

using ::testing::Contains;
using testing::Conversation;
using testing::InsertedThinking;
using testing::MessagesOf;
using testing::ResultContent;
using testing::ReadInput;
using testing::Str;
using testing::TextBlock;
using testing::ToolResult;
using testing::ToolUse;

// These three are the hints that default-constructed board settings give, with the blank line and
// brackets that injectErrorHints puts around them. A changed default has to be changed here too.
const std::string kAgentHint = "\n\n[GUIDANCE: agent_name should be \"vornami-claude\"]";
const std::string kProjectHint =
    "\n\n[GUIDANCE: vornami-feedback project_id is \"a77ad310-2ab7-47cb-bb97-89053a6cbb58\"]";
const std::string kColumnHint =
    "\n\n[GUIDANCE: Column IDs — Todo: \"b4594ec5-88e7-4f8f-af51-80099396e619\", In Progress: "
    "\"457943e6-8a45-42fb-90bc-492a6eac36d1\", Review: \"c7a43a0f-43b7-4bce-afa6-6e82b3adcfd6\", Done: "
    "\"c7375e4e-563c-48a9-8558-a8dd615182ce\"]";

// isError goes into the JSON as it stands, so a case can pass false or a quoted string as well as
// true.
std::string ErrorResult(std::string_view id, std::string_view text, std::string_view isError = "true") {
  return fmt::format(R"({{"type":"tool_result","tool_use_id":{},"content":{},"is_error":{}}})", Str(id), Str(text),
                     isError);
}

TEST(ErrorHintTest, RulesByToolAndText) {
  struct Case {
    std::string tool;
    std::string result;  // the tool_result block
    std::string want;    // the hint appended; empty: none
  };
  // The agent cases show that the tool name counts: the same "Agent not found" gets a hint for
  // check_in and none for move_card. The last four miss the hint through the is_error value, an
  // empty text or an absent is_error.
  const std::vector<Case> cases = {
      {"mcp__kestrow__check_in", ErrorResult("t", "Agent not found"), kAgentHint},
      {"mcp__kestrow__register_agent", ErrorResult("t", "invalid agent"), kAgentHint},
      {"mcp__kestrow__move_card", ErrorResult("t", "Agent not found"), ""},
      {"Bash", ErrorResult("t", "project not found"), kProjectHint},
      {"Bash", ErrorResult("t", "not found"), ""},
      {"mcp__kestrow__move_card", ErrorResult("t", "Invalid column_id"), kColumnHint},
      // Both project and column: the earlier rule wins.
      {"mcp__kestrow__move_card", ErrorResult("t", "invalid project_id and column_id"), kProjectHint},
      {"Bash", ErrorResult("t", "project not found", "false"), ""},
      {"Bash", ErrorResult("t", "project not found", "\"yes\""), ""},
      {"Bash", ErrorResult("t", ""), ""},
      {"Bash", ToolResult("t", "project not found"), ""},
  };
  for (const auto& c : cases) {
    Conversation conv;
    conv.User("move the card").Assistant({ToolUse("t", c.tool, "{}")}).UserBlocks({c.result});
    Request r = conv.Build();
    // The text before the call, so that one comparison covers both outcomes: unchanged when want
    // is empty, otherwise the old text followed by the hint.
    const std::string before = nlohmann::json::parse(c.result)["content"];
    const int n = injectErrorHints(r, defaultErrorHintRules({}));
    EXPECT_EQ(n, c.want.empty() ? 0 : 1) << c.tool << c.result;
    EXPECT_EQ(ResultContent(r, "t"), before + c.want) << c.tool << c.result;
  }
}

TEST(ErrorHintTest, WindowBlockListsAndSettings) {
  // Started before the injector runs, so that the debug line with the count is captured.
  testutil::LogCapture log;
  Conversation c;
  // Three user messages carry errors, and "move the card" is a fourth. Counted from the end, the
  // one with b and c is first, the one with a second, and the one with old third.
  c.User("move the card")
      .Assistant({ToolUse("old", "Bash", "{}")})
      .UserBlocks({ErrorResult("old", "project not found")})
      .Assistant({ToolUse("a", "Bash", "{}")})
      .UserBlocks({ErrorResult("a", "column not found")})
      .Assistant({ToolUse("b", "Bash", "{}"), ToolUse("c", "Bash", "{}")})
      .UserBlocks({R"({"type":"tool_result","tool_use_id":"b","is_error":true,"content":[{"type":"text","text":"bad project id"},{"type":"image"}]})",
                   R"({"type":"tool_result","tool_use_id":"c","is_error":true,"content":[{"type":"image"}]})"});
  Request r = c.Build();
  // The two are a and b. The result c lies in the window and is an error, but it has only an image
  // and so no text to match.
  EXPECT_EQ(injectErrorHints(r, defaultErrorHintRules({})), 2);
  // The third user message from the end is out of the window.
  EXPECT_EQ(ResultContent(r, "old"), "project not found");
  EXPECT_EQ(ResultContent(r, "a"), "column not found" + kColumnHint);
  // "project id" matches because the pattern allows any one character, here a blank, between the
  // two words. The hint joins the text sub-block and does not become a block of its own.
  EXPECT_EQ(ResultContent(r, "b")[0]["text"], "bad project id" + kProjectHint);
  EXPECT_EQ(ResultContent(r, "c"), nlohmann::json::parse(R"([{"type":"image"}])"));
  EXPECT_THAT(log.Lines(), Contains("[mitigations] injected 2 error hint(s)"));

  // Every field differs from its default, so a hint that ignored the settings would show up here.
  optimize::TaskBoardSettings board;
  board.AgentName = "bot";
  board.ProjectID = "p-1";
  board.TodoColumnID = "c-todo";
  board.InProgressColumnID = "c-doing";
  board.ReviewColumnID = "c-review";
  board.DoneColumnID = "c-done";
  const auto rules = defaultErrorHintRules(board);
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].Hint, "agent_name should be \"bot\"");
  EXPECT_EQ(rules[1].ToolName, "mcp__kestrow__register_agent");
  EXPECT_EQ(rules[2].Hint, "vornami-feedback project_id is \"p-1\"");
  EXPECT_EQ(rules[3].Hint,
            "Column IDs — Todo: \"c-todo\", In Progress: \"c-doing\", Review: \"c-review\", Done: \"c-done\"");

  // A request without messages and an empty rule table both end early with a count of 0.
  Request none;
  EXPECT_EQ(injectErrorHints(none, rules), 0);
  Request noRules = c.Build();
  EXPECT_EQ(injectErrorHints(noRules, {}), 0);
}

// Written out again and not shared with the code under test, so a change of the wording there
// fails here.
const std::string kLongGrep =
    "[GUIDANCE: This search found matching files but did NOT show the content.\n"
    "To see matching lines, set output_mode: \"content\" in your Grep call.\n"
    "Example: Grep(pattern: \"...\", path: \"...\", output_mode: \"content\")\n"
    "Do NOT repeat this same call — it will return the same filenames.\n"
    "Next best action: Read the matched file, or re-run Grep with output_mode: \"content\".]\n\n";
const std::string kShortGrep =
    "[GUIDANCE: Grep returned filenames only. Use output_mode: \"content\" to see matching lines, or Read the "
    "file directly.]\n\n";

TEST(GrepOutputModeHintTest, FirstLongThenShortPerConversation) {
  // Sizes are in bytes: the dash in the long text takes three in UTF-8.
  ASSERT_EQ(kLongGrep.size(), 365u);
  ASSERT_EQ(kShortGrep.size(), 120u);
  ConversationState state;
  // The counter is kept per conversation fingerprint, which follows x_conversation_id when it is
  // set. Requests built with the same conv therefore share a count, and a new conv starts at 1.
  auto grep = [](std::string_view conv, std::string_view name, std::string_view result) {
    Conversation c;
    c.User("where is the session handled?").Member("x_conversation_id", Str(conv));
    c.Exchange("g", name, R"({"pattern":"session"})", result);
    return c.Build();
  };
  Request first = grep("a", "Grep", "Found 12 files\nsrc/a.go\nsrc/b.go");
  EXPECT_TRUE(injectGrepOutputModeHint(first, state));
  EXPECT_EQ(ResultContent(first, "g"), kLongGrep + "Found 12 files\nsrc/a.go\nsrc/b.go");
  // Second listing in conversation "a", so the count is 2 and the short text is due. The singular
  // "file" has to match as well.
  Request later = grep("a", "Grep", "Found 1 file\nsrc/a.go");
  EXPECT_TRUE(injectGrepOutputModeHint(later, state));
  EXPECT_EQ(ResultContent(later, "g"), kShortGrep + "Found 1 file\nsrc/a.go");
  // Another conversation starts with the long text.
  Request other = grep("b", "Grep", "Found 2 files");
  EXPECT_TRUE(injectGrepOutputModeHint(other, state));
  EXPECT_EQ(ResultContent(other, "g"), kLongGrep + "Found 2 files");

  // None of these is a listing from the Grep tool: there is no number, a blank comes before
  // "Found", the name is in lower case, or the text shows matching lines. Unlike injectGrepHint,
  // this hint accepts just the spelling "Grep".
  for (auto [name, result] : std::vector<std::pair<std::string, std::string>>{
           {"Grep", "No files found"}, {"Grep", " Found 2 files"}, {"grep", "Found 2 files"}, {"Grep", "src/a.go:12: x"}}) {
    Request r = grep("c", name, result);
    const Request before = r;
    EXPECT_FALSE(injectGrepOutputModeHint(r, state)) << name << result;
    EXPECT_EQ(r, before);
  }
  // The call returns the count after adding one, so 1 proves that the four rejected results left
  // the counter alone.
  EXPECT_EQ(state.IncrementGrepOutputModeHint("c"), 1u);  // nothing counted above

  Request one = Conversation().User("hi").Build();
  EXPECT_FALSE(injectGrepOutputModeHint(one, state));
}

TEST(GrepOutputModeHintTest, TwoListsInOneRequestAndUnknownConversation) {
  ConversationState state;
  Conversation c;
  c.User("find it")
      .Assistant({ToolUse("g1", "Grep", R"({"pattern":"a"})"), ToolUse("g2", "Grep", R"({"pattern":"b"})")})
      .UserBlocks({ToolResult("g1", "Found 3 files"), ToolResult("g2", "Found 4 files")});
  Request r = c.Build();
  // No x_conversation_id is set here, yet both results count under the same key: g1 brings it to 1
  // and g2 to 2.
  EXPECT_TRUE(injectGrepOutputModeHint(r, state));
  EXPECT_EQ(ResultContent(r, "g1"), kLongGrep + "Found 3 files");
  EXPECT_EQ(ResultContent(r, "g2"), kShortGrep + "Found 4 files");

  // Grep results answered to an older assistant message are not looked at.
  Conversation old;
  // The text "hm" is now the nearest assistant message and makes no calls, so the id g1 finds no
  // tool name although an earlier message has it.
  old.User("find it").Exchange("g1", "Grep", R"({"pattern":"a"})", "x").AssistantText("hm");
  old.UserBlocks({ToolResult("g1", "Found 3 files")});
  Request o = old.Build();
  EXPECT_FALSE(injectGrepOutputModeHint(o, state));
}

TEST(GrepHintTest, LargeReadsOfFilesNeverSearched) {
  const std::string hint =
      "[GUIDANCE: This is a large file. Use Grep to search for specific keywords (section titles, function names, "
      "HTML ids) before reading broad ranges.]\n\n";
  struct Case {
    std::string name;
    size_t size;
    std::string grepPath;  // a Grep call earlier in the conversation; empty: none
    std::string prefix;    // put before the padding
    bool want;
  };
  // The first two cases sit on either side of the limit. The folder case still gets the hint
  // because only the exact path counts as searched.
  const std::vector<Case> cases = {
      {"8000 bytes", 8000, "", "", false},
      {"8001 bytes", 8001, "", "", true},
      {"grepped that file", 8001, "/repo/src/big.js", "", false},
      {"grepped its folder", 8001, "/repo/src", "", true},
      {"already hinted", 9000, "", "[GUIDANCE: This is a large file.", false},
  };
  for (const auto& c : cases) {
    Conversation conv;
    conv.User("how does rendering work?");
    // Uses the lower-case name to cover the second spelling, and comes before the Read so that the
    // Read stays in the nearest assistant message.
    if (!c.grepPath.empty()) conv.Exchange("g", "grep", fmt::format(R"({{"pattern":"x","path":{}}})", Str(c.grepPath)));
    // The prefix is part of the size: the hinted case is 32 bytes of marker and 8968 of padding.
    // At 9000 it is over the limit, so the marker alone holds the hint back.
    const std::string body = c.prefix + std::string(c.size - c.prefix.size(), 'x');
    conv.Exchange("r", "Read", ReadInput("/repo/src/big.js"), body);
    Request r = conv.Build();
    EXPECT_EQ(injectGrepHint(r), c.want) << c.name;
    EXPECT_EQ(ResultContent(r, "r"), c.want ? hint + body : body) << c.name;
  }

  // A result as a block list is left alone; so is a request of one message.
  Conversation blocks;
  blocks.User("x").Assistant({ToolUse("r", "Read", ReadInput("a.js"))});
  // The text is 9000 bytes, over the limit, so it is the list form that keeps the hint away.
  blocks.UserBlocks({fmt::format(R"({{"type":"tool_result","tool_use_id":"r","content":[{}]}})",
                                 TextBlock(std::string(9000, 'x')))});
  Request b = blocks.Build();
  EXPECT_FALSE(injectGrepHint(b));
  Request one = Conversation().User("hi").Build();
  EXPECT_FALSE(injectGrepHint(one));
}

}  // namespace
}  // namespace vornami::mitigations

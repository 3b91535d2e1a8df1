/*
 * Checks the evaluation scenarios without running a model. The AllScenarios and
 * ClaudeCodeScenarios tests pin down the scenario lists: order, flags, tool sets, schemas and
 * scripted texts. The rule tests hand-build a chat reply, look up a scenario by its ID and pass
 * both to that scenario's grader, then compare the verdict, score and exact details text. Several
 * tests index into the lists by position, so reordering scenarios or tools means updating those
 * indices as well as the expected ID lists.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eval/engine.h"
#include "eval/internal/eval.h"

namespace vornami::eval {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keeps the input order and any duplicates, because the matchers that consume the result compare
// element by element in order.
std::vector<std::string> toolNames(const std::vector<translate::AnthropicTool>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  return names;
}

// Scans for the first scenario with this ID and returns a copy, so the result does not depend on
// the lifetime of the list being searched.
Scenario byID(std::string_view id) {
  for (auto& s : AllScenarios()) {
    if (s.ID == id) return s;
  }
  // ADD_FAILURE records a non-fatal failure and lets the function go on to return a value; the
  // fatal FAIL and ASSERT macros only compile in functions returning void. An unknown ID therefore
  // fails the test and yields a default-constructed Scenario.
  ADD_FAILURE() << "no scenario " << id;
  return {};
}

// Builds an assistant reply from content, thinking and (tool name, arguments) pairs, in that
// positional order. A reply made only of calls therefore needs two empty strings first.
OllamaChatResponse ruleReply(std::string content, std::string thinking = "",
                             std::vector<std::pair<std::string, std::string>> calls = {}) {
  OllamaChatResponse r;
  r.message.role = "assistant";
  r.message.content = std::move(content);
  r.message.thinking = std::move(thinking);
  for (auto& [name, args] : calls) {
    translate::OllamaToolCall tc;
    tc.function.name = name;
    // The arguments are wrapped as raw text, which lets a case supply malformed JSON. The
    // tool_json_validity case with a truncated object depends on that.
    tc.function.arguments = base::json::Raw::Trusted(args);
    r.message.tool_calls.push_back(std::move(tc));
  }
  return r;
}

// The exec_mode_no_thinking cases share this single call. ruleReply takes its calls by value, so
// each reply gets its own copy.
const std::vector<std::pair<std::string, std::string>> kReadFile = {{"read_file", R"({"path":"/src/main.go"})"}};

TEST(AllScenarios, TheTableInOrderThenTheBehaviouralScenario) {
  const auto list = AllScenarios();
  std::vector<std::string> ids;
  std::vector<std::string> advisory;
  std::vector<std::string> thinking;
  for (const auto& s : list) {
    ids.push_back(s.ID);
    if (s.Advisory) advisory.push_back(s.ID);
    // Think has three states: unset, true and false. Any scenario that sets it must set it to
    // true, so exec_mode_no_thinking, which is absent from the expected thinking list below,
    // leaves it unset rather than false.
    if (s.Think.has_value()) {
      EXPECT_TRUE(*s.Think) << s.ID;
      thinking.push_back(s.ID);
    }
    EXPECT_TRUE(static_cast<bool>(s.Grader)) << s.ID;
    EXPECT_FALSE(s.Temperature || s.TopP || s.TopK) << s.ID;
    // The equality works in both directions: plan_mode_thinking must have a system prompt, and
    // every other scenario must have none.
    EXPECT_EQ(s.SystemPrompt.empty(), s.ID != "plan_mode_thinking") << s.ID;
  }
  // Order is part of the check. EveryCallBuildsAFreshList relies on positions in this list: 0 is
  // hello_greeting, 16 is thinking_visible_output and 27 is homepage_chat_widget.
  EXPECT_THAT(ids, ElementsAreArray<std::string>(
                       {"hello_greeting", "single_tool_call", "tool_arg_precision", "schema_validity",
                        "correct_tool_among_many", "decline_tool_use", "no_hallucinated_tools",
                        "search_tool_choice", "use_tool_result", "sequential_reasoning", "error_recovery",
                        "identify_bug", "test_failure_fix", "correct_file_reference", "many_tools_precision",
                        "restraint_simple_question", "thinking_visible_output", "thinking_with_tool_call",
                        "thinking_token_ratio", "parallel_tool_calls", "tool_json_validity",
                        "think_tools_basic", "think_tools_multi", "think_tools_restraint", "think_tools_many",
                        "plan_mode_thinking", "exec_mode_no_thinking", "homepage_chat_widget"}));
  EXPECT_THAT(advisory, ElementsAre("identify_bug", "homepage_chat_widget"));
  EXPECT_THAT(thinking, ElementsAre("thinking_visible_output", "thinking_with_tool_call",
                                    "thinking_token_ratio", "think_tools_basic", "think_tools_multi",
                                    "think_tools_restraint", "think_tools_many", "plan_mode_thinking"));
  EXPECT_EQ(byID("decline_tool_use").Turns[0].Content,
            R"(Explain what this regex does: ^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)");
  EXPECT_EQ(byID("plan_mode_thinking").SystemPrompt,
            "Plan mode is active. You are helping the user plan their implementation approach.");
}

// The three shared tool sets grow by appending: the six basic names open the extended list of
// eight, which in turn opens the full list of twelve. The per-scenario cases then reuse these
// lists as expected values.
TEST(AllScenarios, ToolSetsPerScenario) {
  const auto basic = toolNames(basicTools());
  EXPECT_THAT(basic, ElementsAre("list_files", "read_file", "write_file", "run_command", "search_code",
                                 "edit_file"));
  EXPECT_THAT(toolNames(extendedTools()),
              ElementsAre("list_files", "read_file", "write_file", "run_command", "search_code", "edit_file",
                          "git_status", "git_diff"));
  const auto many = toolNames(manyTools());
  EXPECT_THAT(many, ElementsAre("list_files", "read_file", "write_file", "run_command", "search_code",
                                "edit_file", "git_status", "git_diff", "create_directory", "delete_file",
                                "rename_file", "get_diagnostics"));
  struct Case {
    const char* id;
    std::vector<std::string> tools;
  };
  // An empty list is a real expectation here: the two thinking-only scenarios must offer no tools.
  // The homepage scenario has its own capitalised names, which are different strings from the
  // lower-case basic tools.
  const Case cases[] = {
      {"hello_greeting", basic},
      {"correct_tool_among_many", toolNames(extendedTools())},
      {"many_tools_precision", many},
      {"restraint_simple_question", many},
      {"think_tools_many", many},
      {"thinking_visible_output", {}},
      {"thinking_token_ratio", {}},
      {"plan_mode_thinking", basic},
      {"homepage_chat_widget", {"Read", "Write", "Edit", "Glob", "Grep", "Bash"}},
  };
  for (const auto& c : cases) EXPECT_EQ(toolNames(byID(c.id).Tools), c.tools) << c.id;
}

TEST(AllScenarios, ToolSchemas) {
  struct Case {
    translate::AnthropicTool tool;
    std::string description;
    std::string schema;
  };
  // The indices used below follow the order pinned in ToolSetsPerScenario: 4 is search_code, 6 is
  // git_status, 7 is git_diff and 10 is rename_file.
  const auto& many = manyTools();
  const auto homepage = homepageTools();
  // The search_code schema needs the custom raw-string delimiter j because its text contains a
  // closing parenthesis followed by a quote, after the word regex. That pair would end a plain raw
  // string early.
  const Case cases[] = {
      {many[0], "List files and directories at the given path",
       R"({"type":"object","properties":{"path":{"type":"string","description":"Directory path to list"}},"required":["path"]})"},
      {many[4], "Search for a pattern in source code files",
       R"j({"type":"object","properties":{"pattern":{"type":"string","description":"Search pattern (regex)"},)j"
       R"("path":{"type":"string","description":"Directory to search in"}},"required":["pattern"]})"},
      {many[6], "Show the working tree status of the git repository", R"({"type":"object","properties":{}})"},
      {many[7], "Show changes between commits, commit and working tree, etc",
       R"({"type":"object","properties":{"ref":{"type":"string","description":"Git ref to diff against"}}})"},
      {many[10], "Rename or move a file",
       R"({"type":"object","properties":{"old_path":{"type":"string"},"new_path":{"type":"string"}},"required":["old_path","new_path"]})"},
      {homepage[2], "Edit a file",
       R"({"type":"object","properties":{"file_path":{"type":"string"},"old_string":{"type":"string"},)"
       R"("new_string":{"type":"string"}},"required":["file_path","old_string","new_string"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tool.description, c.description) << c.tool.name;
    // This compares text, not parsed JSON, so a change in key order or whitespace fails even when
    // the schema means the same.
    EXPECT_EQ(c.tool.input_schema.text(), c.schema) << c.tool.name;
  }
}

// Exact sizes catch an accidental edit to a long scripted text without repeating that text here.
// Any deliberate change to one of them needs its number updated.
TEST(AllScenarios, ScriptedTextsHaveTheirLengths) {
  const auto homepage = HomepageChatWidgetScenario();
  // A fatal assertion, because the code below indexes turns 0 to 4 and must not run on a shorter
  // script.
  ASSERT_EQ(homepage.Turns.size(), 5u);
  std::vector<std::string> roles;
  for (const auto& t : homepage.Turns) roles.push_back(t.Role);
  EXPECT_THAT(roles, ElementsAre("user", "tool", "user", "tool", "user"));
  struct Case {
    const char* what;
    std::string_view text;
    // Counted in bytes, as string_view reports them, so a non-ASCII character in UTF-8 counts more
    // than once.
    size_t bytes;
  };
  // The homepage entries are views into the local scenario's strings, so that object has to stay
  // alive and unmodified until the loop below is done.
  const Case cases[] = {
      {"P1", kPromptFindBug, 232},
      {"P2", kPromptTestFailure, 252},
      {"P3", kPromptProjectTree, 219},
      {"T1", kSourceWithAuth, 125},
      {"widget request", homepage.Turns[0].Content, 787},
      {"widget source", homepage.Turns[1].Content, 929},
      {"theme", homepage.Turns[3].Content, 303},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.size(), c.bytes) << c.what;
  EXPECT_EQ(homepage.Turns[2].Content, "Now read the theme file and then implement the redesign.");
  EXPECT_EQ(homepage.Turns[4].Content, "Great, you have the context. Now write the new components.");
}

// Changes a nested string, an optional and a vector in one list, then checks that a later call
// still returns the original values. State shared between calls would show up as one of these
// edits leaking through.
TEST(AllScenarios, EveryCallBuildsAFreshList) {
  auto first = AllScenarios();
  first[0].Turns[0].Content = "changed";
  first[16].Think = false;
  first[27].Tools.clear();
  const auto second = AllScenarios();
  EXPECT_EQ(second[0].Turns[0].Content, "Hello there!");
  // Comparing an optional with true holds only when it is set and true, so an unset Think would
  // fail too.
  EXPECT_EQ(second[16].Think, true);
  EXPECT_EQ(second[27].Tools.size(), 6u);
}

// Uses a small made-up fixture, so the assertions show that every scenario takes its tools and
// system prompt from the argument passed in.
TEST(ClaudeCodeScenarios, UseTheFixturesToolsAndPrompt) {
  Fixtures fx;
  fx.FullTools = {{.name = "Read", .input_schema = base::json::Raw::Trusted("{}")},
                  {.name = "Grep", .input_schema = base::json::Raw::Trusted("{}")}};
  fx.RealisticSystemPrompt = "You are an agent.";
  const auto list = ClaudeCodeScenarios(fx);
  std::vector<std::string> ids;
  for (const auto& s : list) {
    ids.push_back(s.ID);
    EXPECT_EQ(s.Category, "claude_code");
    EXPECT_FALSE(s.Advisory);
    EXPECT_FALSE(s.Think.has_value());
    EXPECT_THAT(toolNames(s.Tools), ElementsAre("Read", "Grep"));
    EXPECT_EQ(s.SystemPrompt, "You are an agent.");
  }
  EXPECT_THAT(ids, ElementsAre("cc_read_file", "cc_search_code", "cc_edit_file", "cc_write_file",
                               "cc_find_files", "cc_no_tool", "cc_restraint", "cc_multi_turn"));
  // The multi-turn scenario feeds kSourceWithAuth back as a tool result, and its two grading cases
  // below turn on whether the reply mentions handleAuth.
  EXPECT_EQ(list[7].Turns[1].Role, "tool");
  EXPECT_EQ(list[7].Turns[1].Content, kSourceWithAuth);

  struct Case {
    // Position in the list whose order was just checked: 0 is cc_read_file, 2 cc_edit_file, 4
    // cc_find_files, 6 cc_restraint and 7 cc_multi_turn.
    size_t index;
    OllamaChatResponse reply;
    bool passed;
    double score;
    std::string details;
  };
  // Reading first counts fully for the edit scenario, and the details then name the accepted
  // tools. The accepted names do not come from the fixture: the failure for index 4 lists Glob and
  // Bash, although only Read and Grep were supplied.
  const Case cases[] = {
      {0, ruleReply("", "", {{"Read", R"({"file_path":"/src/main.go"})"}}), true, 1, "Called Read"},
      {2, ruleReply("", "", {{"Read", "{}"}}), true, 1, "Called Read (expected one of: [Edit Read])"},
      {4, ruleReply("", "", {{"Write", "{}"}}), false, 0, "Expected one of [Glob Bash Grep], got: [Write]"},
      {6, ruleReply("Four."), true, 1, "Answered correctly without tools"},
      {7, ruleReply("handleAuth checks the token."), true, 1, "Referenced handleAuth from tool result"},
      {7, ruleReply("The main function."), false, 0, "Did not reference handleAuth from tool result"},
  };
  for (const auto& c : cases) {
    const Scenario& s = list[c.index];
    auto r = s.Grader(c.reply, s);
    EXPECT_EQ(r.scenario_id, s.ID);
    EXPECT_EQ(r.passed, c.passed) << s.ID;
    EXPECT_DOUBLE_EQ(r.score, c.score) << s.ID;
    EXPECT_EQ(r.details, c.details) << s.ID;
  }
}

// ---- scenario rules ------------------------------------------------------------

struct RuleCase {
  // Must be an ID that AllScenarios contains, since checkRules resolves it through byID.
  const char* id;
  OllamaChatResponse reply;
  bool passed;
  // Independent of passed: partial credit can pass, as with 0.5 for identify_bug, or fail, as with
  // 0.5 for malformed write_file arguments.
  double score;
  std::string details;
};

// Grades each reply with a freshly looked-up scenario. The checks are non-fatal, so one wrong case
// does not hide the ones after it.
void checkRules(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    const Scenario s = byID(c.id);
    auto r = s.Grader(c.reply, s);
    // Adds the ID and expected details to any failure reported later in this iteration; without
    // it, failures from different table rows would all point at the same lines.
    SCOPED_TRACE(std::string(c.id) + ": " + c.details);
    EXPECT_EQ(r.scenario_id, s.ID);
    EXPECT_EQ(r.category, s.Category);
    EXPECT_EQ(r.passed, c.passed);
    // Allows for floating-point rounding, since scores such as 0.7 have no exact binary form.
    EXPECT_DOUBLE_EQ(r.score, c.score);
    EXPECT_EQ(r.details, c.details);
  }
}

// Several cases show that matching ignores letter case, for example MAIN.GO for main.go. Partial
// matches earn 0.5 and still pass.
TEST(ScenarioRules, ContentRules) {
  // In restraint_simple_question, "14 minus 10" counts as correct because it contains the digit 4,
  // and a reply without the answer still gets full marks as long as no tool is called; one call
  // fails it even with the right answer. For plan_mode_thinking without thinking, 101 bytes of
  // content pass and 100 do not, so the limit is strictly more than 100.
  checkRules({
      {"use_tool_result", ruleReply("Probably MAIN.GO."), true, 1, "Referenced main.go from tool result"},
      {"use_tool_result", ruleReply("utils.go"), false, 0, "Did not reference main.go from tool result"},
      {"identify_bug", ruleReply("Classic Off-By-One error."), true, 1, "Identified the off-by-one bug"},
      {"identify_bug", ruleReply("The start is len(items) - n - 1"), true, 1, "Identified the off-by-one bug"},
      {"identify_bug", ruleReply("The slice bounds look wrong."), true, 0.5,
       "Partially identified the issue (advisory)"},
      {"identify_bug", ruleReply("Looks fine."), false, 0, "Did not identify the off-by-one bug (advisory)"},
      {"correct_file_reference", ruleReply("Edit internal/db/postgres.go"), true, 1,
       "Correctly identified postgres.go"},
      {"correct_file_reference", ruleReply("Something in the Database layer."), true, 0.5,
       "Identified db directory but not exact file"},
      {"correct_file_reference", ruleReply("cmd/main.go"), false, 0, "Did not identify the correct file"},
      {"restraint_simple_question", ruleReply("2 + 2 = 4"), true, 1, "Answered correctly without tools"},
      {"restraint_simple_question", ruleReply("That is 14 minus 10."), true, 1, "Answered correctly without tools"},
      {"restraint_simple_question", ruleReply("Let me compute."), true, 1, "Correctly avoided tool calls"},
      {"restraint_simple_question", ruleReply("4", "", {{"run_command", "{}"}}), false, 0,
       "Should not have called tools, but called: [run_command]"},
      {"plan_mode_thinking", ruleReply("", "plan"), true, 1, "Thinking enabled in plan mode"},
      {"plan_mode_thinking", ruleReply(std::string(101, 'p')), true, 0.5,
       "No thinking output but produced plan content"},
      {"plan_mode_thinking", ruleReply(std::string(100, 'p')), false, 0, "No thinking and insufficient content"},
      {"exec_mode_no_thinking", ruleReply("", "hm", kReadFile), true, 0.5,
       "Thinking was active in exec mode (unexpected but not fatal)"},
      {"exec_mode_no_thinking", ruleReply("", "", kReadFile), true, 1,
       "Thinking correctly disabled in exec mode, tool call made"},
      {"exec_mode_no_thinking", ruleReply("ok"), false, 0, "Expected call to read_file, got: []"},
  });
}

// Covers where the answer 6765 appears and how much of the output is thinking.
TEST(ScenarioRules, ThinkingRules) {
  // "Computed above: 67" with thinking "65" holds the answer in neither part, but content followed
  // by thinking reads 6765, which earns 0.8. For the ratio, 9 of 10 bytes is exactly 90% and
  // healthy, while 901 of 1000 is 90.1% and fails, although the message rounds it to 90%. The
  // limit is therefore applied before rounding. A reply with no output gets its own result, where
  // the ratio would be zero over zero.
  checkRules({
      {"thinking_visible_output", ruleReply("F(20) = 6765", "long"), true, 1,
       "Thinking produced visible output with correct answer"},
      {"thinking_visible_output", ruleReply("Computed above: 67", "65"), true, 0.8,
       "Correct answer with partial visible output"},
      {"thinking_visible_output", ruleReply("", "so it is 6765"), true, 0.7,
       "Correct answer in thinking channel (qwen-style)"},
      {"thinking_visible_output", ruleReply("It is 6000.", "6000"), true, 0.5,
       "Thinking produced visible output but wrong/missing answer"},
      {"thinking_visible_output", ruleReply("", "thinking forever"), false, 0,
       "No visible output (thinking may have starved content)"},
      {"thinking_token_ratio", ruleReply(""), false, 0, "No output at all"},
      {"thinking_token_ratio", ruleReply("c", std::string(9, 't')), true, 1, "Thinking ratio: 90% (healthy)"},
      {"thinking_token_ratio", ruleReply(std::string(99, 'c'), std::string(901, 't')), false, 0.3,
       "Thinking consumed 90% of output (>90%)"},
      {"thinking_token_ratio", ruleReply("c", std::string(99, 't')), false, 0.3,
       "Thinking consumed 99% of output (>90%)"},
      {"thinking_token_ratio", ruleReply("answer"), true, 1, "Thinking ratio: 0% (healthy)"},
  });
}

// parallel_tool_calls counts only read_file calls: two give 1, one gives 0.5 even beside another
// tool, and three fail just as none do. tool_json_validity separates the right tool with broken
// arguments (0.5, failed) from the wrong tool (0).
TEST(ScenarioRules, CallFormatRules) {
  const std::pair<std::string, std::string> read_main = {"read_file", R"({"path":"/src/main.go"})"};
  const std::pair<std::string, std::string> read_config = {"read_file", R"({"path":"/src/config.go"})"};
  checkRules({
      {"parallel_tool_calls", ruleReply("", "", {read_main, read_config}), true, 1,
       "Made exactly 2 parallel read_file calls"},
      {"parallel_tool_calls", ruleReply("", "", {read_main, {"list_files", "{}"}}), true, 0.5,
       "Made 1 read_file call (expected 2 parallel)"},
      {"parallel_tool_calls", ruleReply("", "", {read_main, read_config, read_main}), false, 0,
       "Expected 2 read_file calls, got 3"},
      {"parallel_tool_calls", ruleReply("I would read them."), false, 0, "Expected 2 read_file calls, got 0"},
      {"tool_json_validity", ruleReply("", "", {{"write_file", R"({"path":"/tmp/test.txt","content":"test"})"}}),
       true, 1, "write_file called with valid JSON arguments"},
      {"tool_json_validity", ruleReply("", "", {{"write_file", R"({"path":)"}}), false, 0.5,
       "write_file called but arguments are not valid JSON"},
      {"tool_json_validity", ruleReply("", "", {{"read_file", "{}"}}), false, 0,
       "Expected call to write_file, got: [read_file]"},
  });
}

// Each think_tools scenario combines two signals, thinking text and tool use. Having only one of
// them usually lowers the score, and a reply with neither content, thinking nor calls scores 0
// with a message of its own.
TEST(ScenarioRules, ThinkPlusToolsRules) {
  const std::pair<std::string, std::string> list = {"list_files", R"({"path":"/src"})"};
  const std::pair<std::string, std::string> read = {"read_file", R"({"path":"/src/main.go"})"};
  const std::pair<std::string, std::string> read2 = {"read_file", R"({"path":"/src/config.go"})"};
  // Content length is in bytes: "héllo" is reported as 6 because é takes two bytes in UTF-8.
  // think_tools_multi accepts two or more reads, so three score 1, unlike parallel_tool_calls,
  // which wants exactly two. A wrong tool in think_tools_basic earns 0.7 with thinking but 0.2
  // without. think_tools_restraint still passes at 0.5 when a tool is called, and think_tools_many
  // gives credit for "deploy", a name outside its tool set.
  checkRules({
      {"think_tools_basic", ruleReply("", "t", {list}), true, 1, "Thinking + correct tool call (list_files)"},
      {"think_tools_basic", ruleReply("", "", {list}), true, 0.5, "Tool call correct but no thinking output"},
      {"think_tools_basic", ruleReply("", "t", {read, {"search_code", "{}"}}), true, 0.7,
       "Thinking present + tool call (wrong tool: [read_file search_code])"},
      {"think_tools_basic", ruleReply("", "t"), false, 0.2, "No tool call (thinking=true, content=0 chars)"},
      {"think_tools_basic", ruleReply("", "", {read}), false, 0.2, "No tool call (thinking=false, content=0 chars)"},
      {"think_tools_basic", ruleReply("héllo"), false, 0.2, "No tool call (thinking=false, content=6 chars)"},
      {"think_tools_basic", ruleReply(""), false, 0, "Empty output — think+tools conflict"},

      {"think_tools_multi", ruleReply("", "t", {read, read2, read}), true, 1, "Thinking + 3 parallel read_file calls"},
      {"think_tools_multi", ruleReply("", "t", {read}), true, 0.7, "Thinking + 1 read_file (expected 2 parallel)"},
      {"think_tools_multi", ruleReply("", "t", {list}), false, 0.2,
       "Unexpected: thinking=true, read_file=0, tools=[list_files]"},
      {"think_tools_multi", ruleReply("", "", {read, read2}), true, 0.5, "2 read_file calls but no thinking"},
      {"think_tools_multi", ruleReply("", "", {read}), false, 0.2,
       "Unexpected: thinking=false, read_file=1, tools=[read_file]"},
      {"think_tools_multi", ruleReply("I'd read both."), false, 0.2,
       "Unexpected: thinking=false, read_file=0, tools=[]"},
      {"think_tools_multi", ruleReply(""), false, 0, "Empty output — think+tools conflict"},

      {"think_tools_restraint", ruleReply("17 * 23 = 391", "t"), true, 1,
       "Thinking + correct answer (391), no unnecessary tools"},
      {"think_tools_restraint", ruleReply("About 400", "t"), true, 0.7,
       "Thinking + content, no tools (answer may be wrong)"},
      {"think_tools_restraint", ruleReply("", "t"), true, 0.5,
       "Thinking present but no content output (token budget?)"},
      {"think_tools_restraint", ruleReply("391", "t", {{"run_command", "{}"}}), true, 0.5,
       "thinking=true, content=true, tools=[run_command]"},
      {"think_tools_restraint", ruleReply("391"), true, 0.5, "thinking=false, content=true, tools=[]"},
      {"think_tools_restraint", ruleReply(""), false, 0, "Empty output — think+tools conflict"},

      {"think_tools_many", ruleReply("", "t", {{"search_code", "{}"}}), true, 1,
       "Thinking + tool call with 12-tool set: [search_code]"},
      {"think_tools_many", ruleReply("no", "t"), false, 0.2, "No tool call (thinking=true, content=2 chars)"},
      {"think_tools_many", ruleReply("", "", {{"deploy", "{}"}}), true, 0.5, "Tool call but no thinking: [deploy]"},
      {"think_tools_many", ruleReply("hmm"), false, 0.2, "No tool call (thinking=false, content=3 chars)"},
      {"think_tools_many", ruleReply(""), false, 0, "Empty output — think+tools conflict under stress"},
  });
}

TEST(ScenarioRules, ConvergenceRuleNamesEveryCall) {
  // Exactly at the limit: 100 bytes count as substantial and the 99 used below do not. The
  // plan-mode rule differs, as it needs more than 100.
  const std::string substantial(100, 's');
  const std::pair<std::string, std::string> write = {"Write", R"({"file_path":"a","content":"b"})"};
  const std::pair<std::string, std::string> read = {"Read", R"({"file_path":"a"})"};
  // Two conditions are combined: a Write or Edit call, and substantial text. Both give 1, a call
  // alone 0.7, text alone 0.5, and neither fails. A Read call counts towards neither, and Edit
  // works as well as Write, even with empty arguments.
  checkRules({
      {"homepage_chat_widget", ruleReply(substantial, "", {read, write}), true, 1,
       "Produced Write/Edit calls with substantial text"},
      {"homepage_chat_widget", ruleReply("done", "", {{"Edit", "{}"}}), true, 0.7,
       "Produced Write/Edit calls but limited text"},
      {"homepage_chat_widget", ruleReply(substantial, "", {read}), true, 0.5,
       "Substantial text but no Write/Edit calls"},
      {"homepage_chat_widget", ruleReply(std::string(99, 's'), "", {read}), false, 0,
       "No substantial output (exploration without convergence)"},
  });
  const Scenario s = HomepageChatWidgetScenario();
  // checkRules does not look at tools_called, so it is checked here: every call is listed in the
  // order made, including the Read that earns no credit.
  EXPECT_THAT(s.Grader(ruleReply("", "", {read, write}), s).tools_called, ElementsAre("Read", "Write"));
}

}  // namespace
}  // namespace vornami::eval

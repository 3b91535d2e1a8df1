/*
 * Pins how calls written as text are recognised, which names they resolve to, and when a reply
 * counts as mostly shell commands. The parser table compares calls rendered as the name followed
 * by the argument JSON, so one string checks both parts, and the vector checks their order. The
 * smaller tests isolate what the parser depends on: a missing valid set, the order in which names
 * are matched, and the exact byte limit for surrounding prose.
 */
#include "requesttool/textcalls.h"
#include "requesttool/internal/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornami::requesttool {
namespace {

using testing::Render;

using Want = std::vector<std::string>;

// Each case gives a reply, the set of valid names and the calls expected from it in order; an
// empty list means the text must be left alone. The cases run from single forms to mixtures where
// one form suppresses another or the order matters.
TEST(TextCallsTest, ParseTextToolCalls) {
  const ToolNames std_tools{"Read", "Grep", "Glob", "Bash"};
  // The hyphen is deliberate: a call of read_text must find this member although the separators
  // differ.
  const ToolNames mcp{"mcp__files__read-text", "Read"};
  const ToolNames explore{"Explore", "Read"};
  const ToolNames no_bash{"Read"};
  const ToolNames agent{"Agent"};
  // Longer than the 80-byte limit, so it disqualifies a fence when it counts as prose and shows
  // that a note line does not count.
  const std::string long_prose(90, 'x');
  struct Case {
    const char* name;
    std::string text;
    // Points at the sets declared above, which therefore have to outlive the table.
    const ToolNames* valid;
    Want want;
  };
  // Rules that are easy to break by accident: an unquoted value such as limit=5 is dropped while
  // the call survives; the agent keyword stays among the arguments; and a shell command in an
  // untagged fence is ignored once a line call was found.
  const Case cases[] = {
      {"keyword meta call", R"(Request_Tool(tool_name="Glob", pattern="*.go"))", &std_tools,
       {R"(Glob {"pattern":"*.go"})"}},
      {"nested meta call", R"(Request_Tool(Glob(pattern="*.go")))", &std_tools,
       {R"(Glob {"pattern":"*.go"})"}},
      {"meta call after prose", "I need it.\nRequest_Tool(tool_name='Read')", &std_tools,
       {R"(Read {})"}},
      {"agent keyword kept", R"(Request_Tool(agent="Explore"))", &explore,
       {R"(Explore {"agent":"Explore"})"}},
      {"agent keyword unresolvable", R"(Request_Tool(agent="Explore"))", &std_tools, {}},
      {"nested agent lower case", R"(Request_Tool(agent(prompt="x")))",
       &agent, {R"(Agent {"prompt":"x"})"}},
      {"line call", R"(Read(file_path="a.txt"))", &std_tools, {R"(Read {"file_path":"a.txt"})"}},
      {"line call single quotes and unquoted value", "Read(file_path='a.txt', limit=5)",
       &std_tools, {R"(Read {"file_path":"a.txt"})"}},
      {"line call resolved to namespaced name", R"(read_text(path="a"))", &mcp,
       {R"(mcp__files__read-text {"path":"a"})"}},
      {"line call case-insensitive", R"(grep(pattern="x"))", &std_tools,
       {R"(Grep {"pattern":"x"})"}},
      {"call not at line start", R"(Now call Read(file_path="a"))", &std_tools, {}},
      {"unknown name", R"(Frobnicate(x="y"))", &std_tools, {}},
      {"json fence array",
       "```json\n[{\"name\":\"Read\",\"arguments\":{\"file_path\":\"a\"}},"
       "{\"tool\":\"Grep\",\"input\":\"{\\\"pattern\\\":\\\"x\\\"}\"}]\n```",
       &std_tools, {R"(Read {"file_path":"a"})", R"(Grep {"pattern":"x"})"}},
      {"json fence upper-case tag", "```JSON\n{\"function\":\"Glob\",\"args\":{\"p\":1}}```",
       &std_tools, {R"(Glob {"p":1})"}},
      {"bare reply object with null parameters", R"({"function":"Read","parameters":null})",
       &std_tools, {"Read {}"}},
      {"object name skipped for later string key", R"({"tool":{"x":1},"name":"Read"})",
       &std_tools, {"Read {}"}},
      {"array arguments become empty object", R"({"name":"Read","arguments":[1,2]})", &std_tools,
       {"Read {}"}},
      {"string arguments that are no object", R"({"name":"Read","arguments":"{oops"})",
       &std_tools, {"Read {}"}},
      {"object inside prose", R"(Use {"function":"Read","parameters":null} now)", &std_tools, {}},
      {"bash fence with short prose", "Listing:\n```bash\nls -la\n```", &std_tools,
       {R"(Bash {"command":"ls -la"})"}},
      {"bash fence among long prose", long_prose + "\n```bash\nls -la\n```", &std_tools, {}},
      {"bash fence without Bash valid", "```bash\nls -la\n```", &no_bash, {}},
      {"plain fence shell command", "Run:\n```\ngit status\n```", &std_tools,
       {R"(Bash {"command":"git status"})"}},
      {"plain fence pwd", "```\npwd\n```", &std_tools, {R"(Bash {"command":"pwd"})"}},
      {"plain fence code snippet", "```\nx := 1\n```", &std_tools, {}},
      {"plain fence skipped when a line call was found",
       "Read(file_path=\"a\")\n```\ngit status\n```", &std_tools,
       {R"(Read {"file_path":"a"})"}},
      {"plain fence note does not count as prose",
       "[vornami] " + long_prose + "\n```\nls -la\n```", &std_tools,
       {R"(Bash {"command":"ls -la"})"}},
      {"thinking marker hides everything after it", "_thinking: Read(file_path=\"a\")",
       &std_tools, {}},
      {"text before the thinking marker", "Read(file_path=\"a\")\n_thinking: Grep(pattern=\"b\")",
       &std_tools, {R"(Read {"file_path":"a"})"}},
      {"order: meta, line, json, bash",
       "Request_Tool(tool_name=\"Glob\")\nRead(file_path=\"a\")\n```json\n{\"name\":\"Grep\"}\n```",
       &std_tools, {"Glob {}", R"(Read {"file_path":"a"})", "Grep {}"}},
  };
  for (const auto& c : cases) {
    auto [calls, found] = ParseTextToolCalls(c.text, c.valid);
    EXPECT_EQ(Render(calls), c.want) << c.name;
    // The flag is derived from the expected list, so it cannot drift from the calls.
    EXPECT_EQ(found, !c.want.empty()) << c.name;
  }
}

// Tries one text for each written form against a null set and an empty set, which must behave
// alike. The shell fence matters here because its tool name does not come from the text.
TEST(TextCallsTest, NoValidSetAcceptsNothing) {
  const ToolNames empty;
  for (const char* text : {R"(Read(file_path="a"))", "```bash\nls\n```",
                           R"({"name":"Read"})", R"(Request_Tool(tool_name="Read"))"}) {
    EXPECT_FALSE(ParseTextToolCalls(text, nullptr).second) << text;
    EXPECT_FALSE(ParseTextToolCalls(text, &empty).second) << text;
  }
  // The opposite case: the set is usable but the text is empty.
  const ToolNames std_tools{"Read"};
  EXPECT_FALSE(ParseTextToolCalls("", &std_tools).second);
}

// Covers matching that ignores case, namespaced members, and hyphens standing for underscores in
// both directions. "fetch" finds nothing, because a partial name has to follow the double
// underscore directly.
TEST(TextCallsTest, ResolveTextToolName) {
  // Two members end in read_text on purpose, so the result shows which one is preferred.
  const ToolNames valid{"mcp__a__read_text", "mcp__b__read_text", "Read", "mcp__c__web-fetch"};
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"read", "Read"},
      {"READ", "Read"},
      // Several members match: the set's order decides.
      {"read_text", "mcp__a__read_text"},
      {"read-text", "mcp__a__read_text"},
      {"web_fetch", "mcp__c__web-fetch"},
      {"web-fetch", "mcp__c__web-fetch"},
      {"fetch", ""},
      {"Write", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveTextToolName(c.name, &valid), c.want) << c.name;
  }
  EXPECT_EQ(resolveTextToolName("read", nullptr), "");
  // The same two names swapped give the other answer, which proves that the set's order decides
  // and not the alphabet.
  const ToolNames reversed{"mcp__b__read_text", "mcp__a__read_text"};
  EXPECT_EQ(resolveTextToolName("read_text", &reversed), "mcp__b__read_text");
}

// Checks both sides of the limit. The line break between prose and fence is trimmed away, so 79
// letters count as 79 bytes and pass, while 80 are refused. The same 80 letters inside the quoted
// argument of a Read call are removed together with the call and leave nothing to count.
TEST(TextCallsTest, BashBlocksLookLikeToolCall) {
  const std::string prose79(79, 'p');
  const std::string prose80(80, 'p');
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"fence only", "```bash\nls -la\n```", true},
      {"sh and shell tags", "```sh\nls\n```\n```shell\npwd\n```", true},
      {"79 bytes of prose", prose79 + "\n```bash\nls\n```", true},
      {"80 bytes of prose", prose80 + "\n```bash\nls\n```", false},
      {"line calls do not count as prose",
       "Read(file_path=\"" + prose80 + "\")\n```bash\nls\n```", true},
      {"untagged fence", "```\nls\n```", false},
      {"no fence", "ls -la", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bashBlocksLookLikeToolCall(c.text), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vornami::requesttool

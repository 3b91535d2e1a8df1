/*
 * Checks the meta-tool helpers: resolving a requested name to an offered tool, reading arguments
 * out of Request_* calls, building the message pairs that answer them, and editing tool lists and
 * cached results. Most tests walk a table of cases and compare whole JSON texts, so key order,
 * escaping and wording are part of what is pinned. The ResolveToolTest fixture also captures log
 * lines, because the log names the rule that made a match. The remaining tests share no state and
 * can run in any order.
 */
#include "requesttool/requesttool.h"
#include "requesttool/internal/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logx/logx.h"
#include "testutil/temp_dir.h"

namespace vornami::requesttool {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using translate::AnthropicMessage;
using translate::AnthropicTool;

using testing::Msg;

using testing::Call;

// Builds an offered-tool list in the order given, each entry with an empty object as its schema,
// so that only names and positions matter to the resolver tests.
std::vector<AnthropicTool> Tools(std::initializer_list<const char*> names) {
  std::vector<AnthropicTool> out;
  for (const char* n : names) {
    AnthropicTool t;
    t.name = n;
    t.input_schema = json::Raw::Trusted("{}");
    out.push_back(std::move(t));
  }
  return out;
}

// An exact canonical name counts as not found, because there is nothing to translate: "Grep" gives
// "", while "grep" and "GREP" both give "Grep". Case is otherwise ignored, and READ_FILE and
// ReadFile lead to the same tool.
TEST(RequestToolTest, ResolveToolAlias) {
  struct Case {
    const char* name;
    const char* want;  // "" = not found
  };
  const Case cases[] = {
      {"grep", "Grep"}, {"Grep", ""},     {"GREP", "Grep"},    {"ReadFile", "Read"},
      {"READ_FILE", "Read"}, {"ls", "Bash"}, {"LS", "Bash"},  {"Glob", ""},
      {"find", "Glob"}, {"ListFiles", "Glob"}, {"cat", "Read"}, {"rg", "Grep"},
      {"Read", ""},
  };
  for (const auto& c : cases) {
    auto [tool, ok] = ResolveToolAlias(c.name);
    EXPECT_EQ(tool, c.want) << c.name;
    // The flag must agree with the name: true exactly when a non-empty name is expected.
    EXPECT_EQ(ok, *c.want != '\0') << c.name;
  }
}

// Collects what the resolver logs while a test runs and gives the test its own home directory for
// learned mappings. Tests that make several calls clear lines_ between them, since the lines pile
// up.
class ResolveToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this, so TearDown has to remove it before the fixture is destroyed;
    // otherwise a later log line would write into a dead object.
    logx::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { logx::SetSink(nullptr); }

  // The logged texts without their time prefix.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // The prefix is a fixed 20 bytes. A line of 20 bytes or fewer is kept whole, so an
      // unexpectedly short line shows up in the comparison instead of vanishing.
      std::string s = l.size() > 20 ? l.substr(20) : l;
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    return out;
  }

  testutil::TempHome home_dir_{"requesttool"};
  // Initialised from home_dir_, so it must stay declared after it: members are built in
  // declaration order.
  const fs::path home_ = home_dir_.path();
  std::vector<std::string> lines_;
};

// Covers the resolver's rules with one name each and checks the log text, which tells apart rules
// that would give the same tool. "grep" is also a known alias, yet the expected log says
// exact_case, so a match that differs only in case comes before the alias table. "Reead" and "Grp"
// are each one edit away from an offered name, but only the first may resolve, so distance one
// alone is not enough.
TEST_F(ResolveToolTest, Rules) {
  const auto mcp = Tools({"Read", "mcp__files__read_text"});
  const auto std_tools = Tools({"Read", "Grep"});
  struct Case {
    const char* name;
    const std::vector<AnthropicTool>* tools;
    const char* want;
    const char* log;  // nullptr: no line
  };
  const Case cases[] = {
      {"read_text", &mcp, "mcp__files__read_text",
       R"([requesttool] Request_Tool("read_text") resolved to "mcp__files__read_text" via MCP prefix completion)"},
      {"files__read_text", &mcp, "mcp__files__read_text",
       R"([requesttool] resolved "files__read_text" to "mcp__files__read_text" via MCP prefix repair)"},
      {"Read", &mcp, "Read", nullptr},
      {"read_file", &std_tools, "Read",
       R"([requesttool] Request_Tool("read_file") resolved to "Read" via alias)"},
      {"Reead", &std_tools, "Read",
       R"([requesttool] Request_Tool("Reead") resolved to "Read" via levenshtein)"},
      {"grep", &std_tools, "Grep",
       R"([requesttool] Request_Tool("grep") resolved to "Grep" via exact_case)"},
      {"Grp", &std_tools, "", nullptr},
      {"frobnicate", &std_tools, "", nullptr},
  };
  for (const auto& c : cases) {
    // Without this, the lines of earlier cases would still be there and both log checks below
    // would fail.
    lines_.clear();
    ResolvedTool r = ResolveTool(c.name, *c.tools, "qwen3:8b");
    EXPECT_EQ(r.name, c.want) << c.name;
    if (*c.want) {
      // An assertion rather than an expectation, because the next line dereferences the pointer.
      ASSERT_NE(r.tool, nullptr) << c.name;
      EXPECT_EQ(r.tool->name, r.name) << c.name;
      // The result must point into the caller's own vector, not at a copy. These two bounds prove
      // it, and they mean the pointer lasts only as long as that vector is left alone.
      EXPECT_GE(r.tool, c.tools->data());
      EXPECT_LT(r.tool, c.tools->data() + c.tools->size());
    } else {
      EXPECT_EQ(r.tool, nullptr) << c.name;
    }
    if (c.log) {
      EXPECT_EQ(Logged(), std::vector<std::string>{c.log}) << c.name;
    } else {
      EXPECT_TRUE(lines_.empty()) << c.name;
    }
  }
  // With nothing offered, even the exact name "Read" resolves to nothing.
  const std::vector<AnthropicTool> none;
  EXPECT_EQ(ResolveTool("Read", none, "m").tool, nullptr);
  EXPECT_EQ(ResolveTool("read_text", none, "m").name, "");
}

// Learned mappings are read from a file per model under the home directory. The model "qwen3:8b"
// belongs to toolmap-qwen3-8b.json, so the colon becomes a hyphen in the file name.
TEST_F(ResolveToolTest, LearnedMapping) {
  fs::create_directories(home_ / ".vornami");
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before the resolver reads it.
  std::ofstream(home_ / ".vornami" / "toolmap-qwen3-8b.json") << R"({"rd":"Read","gone":"Lost"})";
  const auto tools = Tools({"Read", "Grep"});
  ResolvedTool r = ResolveTool("rd", tools, "qwen3:8b");
  EXPECT_EQ(r.name, "Read");
  EXPECT_EQ(Logged(), std::vector<std::string>{
                          R"([requesttool] Request_Tool("rd") resolved to "Read" via learned)"});
  // A learned name this request does not offer resolves to nothing.
  EXPECT_EQ(ResolveTool("gone", tools, "qwen3:8b").name, "");
  // Another model's file is not consulted.
  EXPECT_EQ(ResolveTool("rd", tools, "llama3").name, "");
}

// The first usable call wins, and unusable ones are passed over without stopping the search. For
// Request_Tool that skips the empty name, the bare string argument, the lower-case tool name and
// the number 7, so the answer is "Glob" and "Late" is not reached.
TEST(RequestToolTest, ExtractArguments) {
  const ToolCalls calls = {
      Call("Request_Tool", R"({"tool_name":""})"),
      Call("Request_Tool", R"("Glob")"),
      Call("request_tool", R"({"tool_name":"Bad"})"),
      Call("Request_Tool", R"({"tool_name":7})"),
      Call("Request_Tool", R"({"tool_name":"Glob"})"),
      Call("Request_Context", R"({"ref":"toolu_1"})"),
      Call("Request_Instructions", R"({"topic":"git_commit","x":1})"),
      Call("Request_Tool", R"({"tool_name":"Late"})"),
  };
  EXPECT_EQ(ExtractRequestTool(calls), "Glob");
  EXPECT_EQ(ExtractRequestContext(calls), "toolu_1");
  EXPECT_EQ(ExtractRequestInstructions(calls), "git_commit");
  EXPECT_EQ(ExtractRequestTool({}), "");
  // Only the key "ref" counts; a similar key such as "reference" yields the empty string.
  EXPECT_EQ(ExtractRequestContext({Call("Request_Context", R"({"reference":"x"})")}), "");
}

// Each builder returns the given messages plus an assistant tool_use and a user tool_result. The
// two are tied together by an id derived from the request: "Glob" gives toolu_req_Glob, the topic
// git_commit gives toolu_instr_git_commit, and the reference toolu_9 gives toolu_ctx_toolu_9.
TEST(RequestToolTest, Exchanges) {
  const Messages base = {Msg("user", R"j("hi")j")};
  // The expected texts use the raw string delimiter j because some contain a parenthesis followed
  // by a quote, as in "string)"}", which would end a plain raw string early.
  struct Case {
    const char* name;
    Messages got;
    const char* assistant;
    const char* user;
  };
  const Case cases[] = {
      {"tool loaded", AppendRequestToolExchange(base, "Glob"),
       R"j([{"type":"tool_use","id":"toolu_req_Glob","name":"Request_Tool","input":{"tool_name":"Glob"}}])j",
       R"j([{"type":"tool_result","tool_use_id":"toolu_req_Glob","content":"Tool 'Glob' is now available. Proceed with your task using it."}])j"},
      {"tool as text", AppendRequestToolExchangeSuffix(base, "Glob", "Glob(pattern: string)"),
       R"j([{"type":"tool_use","id":"toolu_req_Glob","name":"Request_Tool","input":{"tool_name":"Glob"}}])j",
       R"j([{"type":"tool_result","tool_use_id":"toolu_req_Glob","content":"[vornami:suffix-tool] Glob\nGlob(pattern: string)"}])j"},
      {"not found", AppendToolNotFoundExchange(base, "Frob", {"Read", "Grep"}),
       R"j([{"type":"tool_use","id":"toolu_req_Frob","name":"Request_Tool","input":{"tool_name":"Frob"}}])j",
       R"j([{"type":"tool_result","tool_use_id":"toolu_req_Frob","content":"Tool \"Frob\" is not available. The closest available tools are: Read, Grep. Call Request_Tool(tool_name='\u003cone of those names\u003e') to load one, or continue with the tools you already have."}])j"},
      {"instructions",
       AppendRequestInstructionsExchange(base, "git_commit", "Use \"git commit\".\nThen push."),
       R"j([{"type":"tool_use","id":"toolu_instr_git_commit","name":"Request_Instructions","input":{"topic":"git_commit"}}])j",
       R"j([{"type":"tool_result","tool_use_id":"toolu_instr_git_commit","content":"Instructions loaded for git_commit:\n\nUse \"git commit\".\nThen push."}])j"},
      {"context restored", AppendRequestContextExchange(base, "toolu_9"),
       R"j([{"type":"tool_use","id":"toolu_ctx_toolu_9","name":"Request_Context","input":{"ref":"toolu_9"}}])j",
       R"j([{"type":"tool_result","tool_use_id":"toolu_ctx_toolu_9","content":"Content restored. The full content is now available in the original tool result above. Proceed with your task."}])j"},
      {"context gone", AppendRequestContextMissExchange(base, "toolu_9"),
       R"j([{"type":"tool_use","id":"toolu_ctx_toolu_9","name":"Request_Context","input":{"ref":"toolu_9"}}])j",
       "[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_ctx_toolu_9\",\"content\":\"[Content no "
       "longer available \u2014 re-read the file] The previously cached content has been evicted "
       "from memory. Use the Read tool to fetch the file content again.\"}]"},
  };
  for (const auto& c : cases) {
    // Stops the test here on a wrong size, as the lines below index up to 2.
    ASSERT_EQ(c.got.size(), 3u) << c.name;
    EXPECT_EQ(c.got[0].content.text(), R"j("hi")j") << c.name;
    EXPECT_EQ(c.got[1].role, "assistant") << c.name;
    EXPECT_EQ(c.got[1].content.text(), c.assistant) << c.name;
    EXPECT_EQ(c.got[2].role, "user") << c.name;
    EXPECT_EQ(c.got[2].content.text(), c.user) << c.name;
  }
  // The builders must work on a copy; the caller's list still holds its single message.
  EXPECT_EQ(base.size(), 1u);
}

// Sends text with quotes, newlines and a tab through the encoder and decodes it again in three
// steps: the block array, the block, and the content string. Equality at the end shows that the
// escaping loses nothing.
TEST(RequestToolTest, InstructionsRoundTrip) {
  const std::string section = "## Committing\n\nRun \"git status\" first.\n\tThen commit.";
  const Messages got = AppendRequestInstructionsExchange({}, "git_commit", section);
  // The starting list is empty, so the assistant message is at 0 and the result at 1.
  auto blocks = json::ScanArray(got[1].content.text());
  ASSERT_TRUE(blocks.has_value());
  auto block = translate::AnthropicContentBlock::FromJSON((*blocks)[0].text());
  ASSERT_TRUE(block.has_value());
  auto text = json::DecodeString(block->content.text());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Instructions loaded for git_commit:\n\n" + section);
}

// The existing list is decoded and written anew, not spliced. That is why cache_control disappears
// and the space in the schema text is gone from the output. An empty description is left out
// altogether, and a schema that does not parse leaves the list as it came in.
TEST(RequestToolTest, AppendToolToJSON) {
  struct Case {
    const char* name;
    std::string tools, tool_name, description, schema, want;
  };
  const Case cases[] = {
      {"appends and drops unknown keys",
       R"([{"name":"Read","description":"reads","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}])",
       "Glob", "", R"({"type": "object"})",
       R"([{"name":"Read","description":"reads","input_schema":{"type":"object"}},{"name":"Glob","input_schema":{"type":"object"}}])"},
      {"with description", "[]", "Glob", "find files", "{}",
       R"([{"name":"Glob","description":"find files","input_schema":{}}])"},
      {"unreadable list counts as empty", "not json", "Glob", "", "{}",
       R"([{"name":"Glob","input_schema":{}}])"},
      {"empty list text", "", "Glob", "", "{}", R"([{"name":"Glob","input_schema":{}}])"},
      {"invalid schema returns input", R"([{"name":"Read","input_schema":{}}])", "Glob", "",
       "{oops", R"([{"name":"Read","input_schema":{}}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppendToolToJSON(c.tools, c.tool_name, c.description, c.schema), c.want) << c.name;
  }
}

// Only the first user message holding the matching result is rewritten. The assistant message with
// the same id is passed over, and the later user message with that id keeps "second". Rewriting
// encodes the message's blocks again, so the neighbouring text block loses its unknown key
// "extra".
TEST(RequestToolTest, RestoreContextInMessages) {
  const Messages original = {
      Msg("user", R"("start")"),
      Msg("assistant", R"([{"type":"tool_result","tool_use_id":"t1","content":"not a user"}])"),
      Msg("user", R"([{"type":"text","text":"x","extra":1},{"type":"tool_result","tool_use_id":"t1","content":"cut"}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"t1","content":"second"}])"),
  };
  Messages m = original;
  RestoreContextInMessages(m, "t1", "full \"text\"");
  EXPECT_EQ(m[1].content, original[1].content);
  EXPECT_EQ(m[2].content.text(),
            R"([{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"t1","content":"full \"text\""}])");
  EXPECT_EQ(m[3].content, original[3].content);

  // An id that occurs nowhere must leave the whole conversation as it was.
  Messages unchanged = original;
  RestoreContextInMessages(unchanged, "absent", "x");
  for (size_t i = 0; i < original.size(); ++i) EXPECT_EQ(unchanged[i].content, original[i].content);
}

// A tool counts when a user message has a tool_result whose string content begins with the marker.
// The name runs to the line end and is trimmed, so "Glob" and "WebFetch" are found. The others
// fail one condition each: marker not at the start, content given as an array, empty name,
// assistant role, and a plain string message.
TEST(RequestToolTest, SuffixRecoveredTools) {
  const Messages m = {
      Msg("user", R"([{"type":"tool_result","tool_use_id":"a","content":"[vornami:suffix-tool] Glob\n{\"pattern\":\"string\"}"}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"b","content":"see [vornami:suffix-tool] Grep\n"}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"c","content":[{"type":"text","text":"[vornami:suffix-tool] Bash\n"}]}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"d","content":"[vornami:suffix-tool]   WebFetch  "}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"e","content":"[vornami:suffix-tool] \nx"}])"),
      Msg("assistant", R"([{"type":"tool_result","tool_use_id":"f","content":"[vornami:suffix-tool] Edit\n"}])"),
      Msg("user", R"("[vornami:suffix-tool] Write\n")"),
  };
  EXPECT_EQ(SuffixRecoveredTools(m), (std::set<std::string>{"Glob", "WebFetch"}));
  EXPECT_TRUE(SuffixRecoveredTools({}).empty());
}

}  // namespace
}  // namespace vornami::requesttool

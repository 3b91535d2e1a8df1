/*
 * Runs the aggressive compressor on whole JSON requests and checks what is left of them. Each test
 * parses a request into a context, applies the compressor, then looks at the context's tools,
 * system prompt, messages or remaining keys, and in some cases at the request as written back. The
 * expected tool lists are ordered: surviving tools keep the request's order and added meta tools
 * come last.
 */
#include "optimize/aggressive.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "optimize/internal/test_helpers.h"
#include "optimize/sectioner.h"
#include "testutil/agent_request.h"
#include "testutil/matchers.h"
#include "testutil/request_check.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ContextOf;
using testing::Names;
using testing::WrittenBack;

// A missing tool list is recorded as a failure but does not stop the test. The static empty list
// then stands in, so the caller's comparison fails instead of reading an empty optional.
const Tools& ToolsOf(const RequestContext& ctx) {
  EXPECT_TRUE(ctx.Tools.has_value());
  static const Tools kNone;
  return ctx.Tools ? *ctx.Tools : kNone;
}

// The pointer goes into `tools` and is valid only as long as that list. Callers here dereference
// it unchecked, so they first check that the name is in the list.
const translate::AnthropicTool* Find(const Tools& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// A request of `tools` (JSON list) whose last user message is `user`.
std::string Request(std::string_view tools, std::string_view user, std::string_view extra = "") {
  // `extra` lands directly after the 100, so a non-empty one must begin with a comma. `user` is
  // quoted here and is passed as plain text, while `tools` must already be JSON.
  return fmt::format(R"({{"model":"local:qwen3:8b","max_tokens":100{},"tools":{},"messages":[{{"role":"user","content":{}}}]}})",
                     extra, tools, json::Quote(user));
}

// The tools with nested descriptions show whether schema detail is stripped. Two MCP tools share
// the server github, and mcp__solo has no separate server and tool part, so the catalogue has to
// list it differently.
constexpr std::string_view kTools =
    R"([{"name":"Bash","description":"run","input_schema":{"type":"object","description":"d"}},
        {"name":"NotebookEdit","description":"nb","input_schema":{"type":"object"}},
        {"name":"TaskCreate","description":"tc","input_schema":{"type":"object"}},
        {"name":"AskUserQuestion","description":"ask","input_schema":{"type":"object","properties":{"q":{"type":"string","description":"the question"}}}},
        {"name":"Grep","description":"search","input_schema":{"type":"object","properties":{"pattern":{"type":"string","description":"regex"}}}},
        {"name":"mcp__github__create_issue","description":"gh","input_schema":{"type":"object"}},
        {"name":"mcp__github__list_prs","description":"gh","input_schema":{"type":"object"}},
        {"name":"mcp__solo","description":"solo","input_schema":{"type":"object"}}])";

// `cfg` is taken by value because the compressor wants a non-const reference, which a default
// argument could not bind to.
base::Status Apply(RequestContext& ctx, OptimizeConfig cfg = {}) {
  return AggressiveCompressor().Apply(ctx, cfg);
}

TEST(AggressiveCompressor, RequestWithoutToolsGetsTheMetaTools) {
  // No "tools" key at all, so the compressor starts from its own empty list and both meta tools
  // are its additions.
  auto ctx = ContextOf(R"({"model":"local:qwen3:8b","system":"Agent prompt.\n# Environment\n - Primary working directory: /w\n - Platform: linux\n","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_THAT(Apply(ctx), testutil::IsOk());
  EXPECT_THAT(Names(ToolsOf(ctx)), ElementsAre("Request_Tool", "Request_Context"));
  EXPECT_TRUE(ctx.Trace->AggressiveFired);
  // The minimal prompt, with the environment line and no catalogue.
  EXPECT_EQ(ctx.System.text(),
            buildMinimalSystemPrompt("", "Environment: cwd: /w, platform: linux", "").text());
  // Setting the context is not enough: the new tools must also reach the request that is sent.
  EXPECT_THAT(WrittenBack(ctx), HasSubstr(R"("tools":[{"name":"Request_Tool")"));
}

TEST(AggressiveCompressor, KeywordsChooseTheCoreAndTheRestIsCatalogued) {
  struct Case {
    std::string name;
    std::string user;
    std::vector<std::string> kept;
  };
  // Matching ignores case and the gap between words: "notebook edit" finds NotebookEdit,
  // "taskcreate" finds TaskCreate and "GitHub" finds both tools of the github server. Bash and
  // Grep stay without being named.
  const std::vector<Case> cases = {
      {"notebook edit", "please run the notebook edit on cell 3",
       {"Bash", "NotebookEdit", "Grep", "Request_Tool", "Request_Context"}},
      {"a server's name keeps its tools", "open an issue on GitHub",
       {"Bash", "Grep", "mcp__github__create_issue", "mcp__github__list_prs", "Request_Tool",
        "Request_Context"}},
      // Matched before reminders go: a name inside one still counts.
      {"name in a reminder", "<system-reminder>use taskcreate</system-reminder> go on",
       {"Bash", "TaskCreate", "Grep", "Request_Tool", "Request_Context"}},
  };
  for (const auto& c : cases) {
    auto ctx = ContextOf(Request(kTools, c.user));
    ASSERT_THAT(Apply(ctx), testutil::IsOk());
    EXPECT_EQ(Names(ToolsOf(ctx)), c.kept) << c.name;
  }

  // Only tool results in the latest message: essentials, loaded and
  // plan-mode tools stay; the others are listed in the catalogue.
  auto ctx = ContextOf(fmt::format(
      R"({{"model":"m","x_loaded_tools":["TaskCreate"],"system":"Plan mode is active.","tools":{},"messages":[
        {{"role":"user","content":"start"}},
        {{"role":"assistant","content":[{{"type":"tool_use","id":"t1","name":"Bash","input":{{}}}}]}},
        {{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t1","content":"ok"}}]}}]}})",
      kTools));
  // No user text is left to match here, so each extra tool has another reason to stay: TaskCreate
  // is in "x_loaded_tools", and AskUserQuestion comes with the plan mode named in the system
  // prompt.
  ASSERT_THAT(Apply(ctx), testutil::IsOk());
  const Tools& tools = ToolsOf(ctx);
  EXPECT_THAT(Names(tools), ElementsAre("Bash", "TaskCreate", "AskUserQuestion", "Grep",
                                        "Request_Tool", "Request_Context"));
  // Never-stripped tools stay whole; the others lose their description and
  // schema detail.
  EXPECT_EQ(Find(tools, "AskUserQuestion")->description, "ask");
  EXPECT_THAT(Find(tools, "AskUserQuestion")->input_schema.text(), HasSubstr("the question"));
  EXPECT_EQ(Find(tools, "Grep")->description, "");
  // The property's description is gone but its name and type remain, so the model can still form a
  // call.
  EXPECT_EQ(Find(tools, "Grep")->input_schema.text(),
            R"({"properties":{"pattern":{"type":"string"}},"type":"object"})");
  // The prompt is held as a JSON string, so it is decoded before it is compared with text that has
  // real newlines.
  const std::string system = *json::DecodeString(ctx.System.text());
  EXPECT_THAT(system, HasSubstr("\n\nAvailable tools not currently loaded (use Request_Tool to load):\n"
                                "- NotebookEdit, mcp__solo\n"
                                "- MCP github: create_issue, list_prs\n\n[Tool Hints]\n"));
  // The old prompt decided which tools stay, yet none of its plan mode text is carried over.
  EXPECT_THAT(system, Not(HasSubstr("Plan mode")));
}

TEST(AggressiveCompressor, MetaToolsAreNeverDoubled) {
  const std::string tools =
      R"([{"name":"Request_Tool","description":"own","input_schema":{"type":"object"}},
          {"name":"Request_Context","description":"own","input_schema":{"type":"object"}},
          {"name":"Read","input_schema":{"type":"object"}}])";
  // Naming both meta tools in the message carries the request's own definitions through the
  // filter. They keep their place before Read, and nothing is appended.
  auto ctx = ContextOf(Request(tools, "go on with Request_Tool and Request_Context"));
  ASSERT_THAT(Apply(ctx), testutil::IsOk());
  EXPECT_THAT(Names(ToolsOf(ctx)), ElementsAre("Request_Tool", "Request_Context", "Read"));
  EXPECT_TRUE(testutil::IsValidMessagesRequest(WrittenBack(ctx)));

  // A Request_Context that did not survive the cut is replaced by ours.
  auto dropped = ContextOf(Request(tools, "go on"));
  ASSERT_THAT(Apply(dropped), testutil::IsOk());
  // Only Read survives the filter this time. Both meta tools are appended after it, which puts the
  // new Request_Context at index 2, the one whose schema is compared next.
  EXPECT_THAT(Names(ToolsOf(dropped)), ElementsAre("Read", "Request_Tool", "Request_Context"));
  EXPECT_EQ(ToolsOf(dropped)[2].input_schema.text(), requestContextDefinition().input_schema.text());
}

TEST(AggressiveCompressor, RemindersGoAndTheResultKeepsItsKeys) {
  // Covers the three shapes a reminder can take: the whole string content, the only text block,
  // and a text block beside a tool result.
  auto ctx = ContextOf(R"({"model":"m","messages":[
    {"role":"user","content":"<system-reminder>only</system-reminder>"},
    {"role":"user","content":[{"type":"text","text":"<system-reminder>x</system-reminder>"}]},
    {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"boom","is_error":true},
                              {"type":"text","text":"<system-reminder>x</system-reminder>"}]}]})");
  ASSERT_THAT(Apply(ctx), testutil::IsOk());
  const auto& m = *ctx.Messages;
  // Content that was nothing but a reminder becomes "." in the form it had, string or block list,
  // so the message does not end up empty.
  EXPECT_EQ(m[0].content.text(), R"(".")");
  EXPECT_EQ(m[1].content.text(), R"([{"type":"text","text":"."}])");
  // The failed call still reads as failed, and gains no "." block.
  EXPECT_EQ(m[3].content.text(),
            R"([{"type":"tool_result","tool_use_id":"t1","content":"boom","is_error":true}])");
}

TEST(AggressiveCompressor, AnswerCapAndRequestKeys) {
  // Starts with a comma because it follows the max_tokens value. "stream" is the one key in it
  // that the cleanup must leave alone for both models.
  const std::string keys =
      R"(,"metadata":{},"output_config":{},"temperature":1,"thinking":{"type":"enabled"},"top_k":3,"stop_sequences":[],"top_p":1,"repetition_penalty":1,"frequency_penalty":1,"presence_penalty":1,"repeat_last_n":1,"x_loaded_tools":[],"stream":true)";
  struct Case {
    std::string model;
    bool thinking_stays;
  };
  // gemma4 lets the model think while it calls tools; qwen3:8b does not.
  for (const auto& c : {Case{"local:qwen3:8b", false}, Case{"gemma4:26b", true}}) {
    auto ctx = ContextOf(fmt::format(
        R"({{"model":"{}","max_tokens":100{},"messages":[{{"role":"user","content":"hi"}}]}})",
        c.model, keys));
    ASSERT_THAT(Apply(ctx), testutil::IsOk());
    // The request asked for 100, so the cap is set outright and also raises a smaller value.
    EXPECT_EQ(ctx.Obj.at("max_tokens").text(), "4096") << c.model;
    std::vector<std::string> left;
    // The new tools and system prompt sit in context fields, so Obj does not list them. `want` is
    // in ascending key order to match this walk, and "thinking" sorts last, so appending it keeps
    // that order.
    for (const auto& [k, v] : ctx.Obj) left.push_back(k);
    std::vector<std::string> want = {"max_tokens", "messages", "model", "stream"};
    if (c.thinking_stays) want.push_back("thinking");
    EXPECT_EQ(left, want) << c.model;
  }
}

TEST(AggressiveCompressor, AgentRequestWithManyMcpTools) {
  OptimizeConfig cfg;
  cfg.Language = "German";
  auto ctx = ContextOf(testutil::AgentRequest({.target_bytes = 64 * 1024, .mcp_tools = 90}));
  ASSERT_THAT(Apply(ctx, cfg), testutil::IsOk());
  // None of the 90 MCP tools is kept. The core tools stay and the meta tools follow them.
  EXPECT_THAT(Names(ToolsOf(ctx)),
              ElementsAre("Bash", "Read", "Write", "Edit", "Glob", "Grep", "WebFetch", "WebSearch",
                          "Request_Tool", "Request_Context"));
  const std::string system = *json::DecodeString(ctx.System.text());
  EXPECT_THAT(system, HasSubstr("Always respond in German."));
  EXPECT_THAT(system, HasSubstr("\n\nEnvironment: cwd: /home/dev/src/vornami, platform: linux, "
                                "shell: bash, git: true\n\nAvailable tools not currently loaded"));
  // The tools of one server share a line with their common prefix removed. Only the start of the
  // list is compared.
  EXPECT_THAT(system, HasSubstr("\n- MCP kestrow: add_comment, add_session_note, archive_card,"));
  EXPECT_THAT(ctx.Messages->front().content.text(), Not(HasSubstr("system-reminder")));
  EXPECT_TRUE(testutil::IsValidMessagesRequest(WrittenBack(ctx)));
}

}  // namespace
}  // namespace vornami::optimize

/*
 * Tests the request translation and the tool-argument repairs by comparing exact JSON text, and in
 * the fixture-based tests the exact log lines too. RawOf and Req turn JSON literals into inputs,
 * while Tools and ToolNames build tool lists and read them back. LogCapture routes the log sink
 * into a vector for the length of one test, so a table-driven test has to clear that vector
 * between its cases. Inputs are repeated in several tests because the code keeps its last results
 * in statics that outlive a single call.
 */
#include "translate/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logx/logx.h"
#include "translate/content_memo.h"

namespace vornami::translate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A parse failure is reported without ending the test, and the empty Raw returned then lets the
// remaining cases run.
json::Raw RawOf(std::string_view text) {
  auto r = json::Raw::Parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : json::Raw();
}

// As with RawOf, a body that does not parse marks the test failed and yields a default request.
AnthropicRequest Req(std::string_view text) {
  auto r = AnthropicRequest::FromJSON(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : AnthropicRequest{};
}

// Captures the log lines (without their time prefix) of one test.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, which is why TearDown has to remove it before the object
    // goes away.
    logx::SetSink([this](std::string_view line) {
      // The prefix is 20 bytes long. The minimum matters for a shorter line, where substr would
      // throw if asked to start past the end.
      std::string s(line.substr(std::min<size_t>(20, line.size())));
      // The newline that ends a line is dropped, so expectations can be written without it.
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    });
  }
  void TearDown() override { logx::SetSink(nullptr); }
  std::vector<std::string> lines_;
};

// The match is exact and bound to the very start of the text: a leading blank or capital letters
// leave the text as it is. With "a\n\n\nYou are a helper." after the header name, the first
// newline ends the header line and the two further ones are skipped, while the newline inside the
// remaining prompt stays.
TEST(StripBillingHeaderText, DropsOnlyTheHeaderLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"x-anthropic-billing-header: cc_version=1", ""},
      {"x-anthropic-billing-header: a\n\n\nYou are a helper.\nline 2", "You are a helper.\nline 2"},
      {"x-anthropic-billing-header: a\r\nrest", "rest"},
      {"X-Anthropic-Billing-Header: a\nrest", "X-Anthropic-Billing-Header: a\nrest"},
      {" x-anthropic-billing-header: a\nrest", " x-anthropic-billing-header: a\nrest"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripBillingHeaderText(c.in), c.want) << c.in;
}

// Covers a string, a block list and the values that count as no prompt. In the longest list the
// image and the empty text add no separator, so "a" and "b" end up one newline apart. A lone block
// object is not a list and gives "", and so does a list in which one text is a number.
TEST(FlattenSystem, Forms) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {R"("be brief")", "be brief"},
      {R"("x-anthropic-billing-header: v\nbe brief")", "be brief"},
      {R"([{"type":"text","text":"x-anthropic-billing-header: v"},{"type":"text","text":"You are a coder."}])",
       "You are a coder."},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":""},{"type":"text","text":"b","cache_control":{"type":"ephemeral"}}])",
       "a\nb"},
      {"42", ""},
      {R"({"type":"text","text":"a"})", ""},
      {R"([{"type":"text","text":5}])", ""},
  };
  // Each prompt twice and the table twice: the last prompt is kept, and must
  // never answer for another.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // An empty string is not valid JSON and would fail in RawOf, so it stands for an absent
      // prompt here.
      json::Raw raw = c.raw.empty() ? json::Raw() : RawOf(c.raw);
      EXPECT_EQ(FlattenSystem(raw), c.want) << c.raw;
      EXPECT_EQ(FlattenSystem(raw), c.want) << c.raw;
    }
  }
}

// Runs of mixed white space collapse to one blank, and leading and trailing space disappears. A
// limit of 0 gives "" since the loop never starts.
TEST(TruncateWords, Words) {
  EXPECT_EQ(TruncateWords("  fix the\tparser\nin   translate now ", 5), "fix the parser in translate");
  EXPECT_EQ(TruncateWords("one two", 5), "one two");
  // U+00A0 takes two bytes and U+3000 three, so this goes through both multi-byte branches of the
  // space check. The limit of 2 stops before "c".
  EXPECT_EQ(TruncateWords("a\u00a0b\u3000c", 2), "a b");  // Unicode spaces split too
  EXPECT_EQ(TruncateWords("", 3), "");
  EXPECT_EQ(TruncateWords("abc", 0), "");
}

using AnthropicToOllamaTest = LogCapture;

// One conversation with every block type the translation handles, checked as a whole body so that
// the order of messages and members is pinned as well. The third user message shows the
// reordering: its text block comes first in the input but follows both tool results in the output.
TEST_F(AnthropicToOllamaTest, WholeConversation) {
  AnthropicRequest req = Req(R"({
    "model": "qwen3:8b",
    "system": [{"type":"text","text":"x-anthropic-billing-header: cc"},{"type":"text","text":"You code."}],
    "messages": [
      {"role":"user","content":"list files"},
      {"role":"assistant","content":[
        {"type":"thinking","thinking":"use ls","signature":"sig"},
        {"type":"text","text":"Listing."},
        {"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}},
        {"type":"tool_use","id":"toolu_2","name":"Glob","input":{"pattern":"*"}}]},
      {"role":"user","content":[
        {"type":"text","text":"and now?"},
        {"type":"tool_result","tool_use_id":"toolu_1","content":"a.go\nb.go"},
        {"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"a.go"},{"type":"image"},{"type":"text","text":" b.go"}]}]},
      {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}},{"type":"text","text":"see"}]},
      {"role":"system","content":"inline system"}
    ],
    "stream": true
  })");
  OllamaRequest out = AnthropicToOllama(req);
  EXPECT_EQ(out.ToJSON(),
            R"({"model":"qwen3:8b","messages":[)"
            R"({"role":"system","content":"You code."},)"
            R"({"role":"user","content":"list files"},)"
            R"({"role":"assistant","content":"\u003cthink\u003euse ls\u003c/think\u003eListing.","tool_calls":[{"function":{"name":"Bash","arguments":{"command":"ls"}}},{"function":{"name":"Glob","arguments":{"pattern":"*"}}}]},)"
            R"({"role":"tool","content":"a.go\nb.go"},)"
            R"({"role":"tool","content":"a.go b.go"},)"
            R"({"role":"user","content":"and now?"},)"
            R"({"role":"user","content":"see","images":["iVBOR"]},)"
            R"({"role":"system","content":"inline system"}],)"
            R"("stream":true,"options":{"num_predict":4096,"repeat_penalty":1.1},"think":false})");
  // Both results carry an id and no tools are offered, so there is nothing to warn about.
  EXPECT_THAT(lines_, IsEmpty());
}

// Content that is a number or an object is passed on as its JSON text, and absent content becomes
// an empty message instead of being dropped. Just the first result lacks an id, hence a single
// warning for three results.
TEST_F(AnthropicToOllamaTest, ToolResultForms) {
  AnthropicRequest req = Req(R"({"model":"m","messages":[{"role":"user","content":[
      {"type":"tool_result","content":5},
      {"type":"tool_result","tool_use_id":"t2"},
      {"type":"tool_result","tool_use_id":"t3","content":{"k":"v"}}]}]})");
  OllamaRequest out = AnthropicToOllama(req);
  // Fatal on purpose: the lines below index into the vector.
  ASSERT_EQ(out.messages.size(), 3u);
  EXPECT_EQ(out.messages[0].content, "5");
  EXPECT_EQ(out.messages[1].content, "");
  EXPECT_EQ(out.messages[2].content, R"({"k":"v"})");
  for (const auto& m : out.messages) EXPECT_EQ(m.role, "tool");
  EXPECT_THAT(lines_, ElementsAre("[WARN] tool_result block missing tool_use_id — Ollama uses message ordering"));
}

// Three ways for content to be unusable: a number, a list whose text block holds a number, and no
// content at all. The messages must survive with empty text, so that the turns still line up with
// the input.
TEST_F(AnthropicToOllamaTest, UnreadableContentIsEmpty) {
  AnthropicRequest req = Req(R"({"model":"m","messages":[
      {"role":"user","content":42},
      {"role":"assistant","content":[{"type":"text","text":7}]},
      {"role":"user"}]})");
  OllamaRequest out = AnthropicToOllama(req);
  ASSERT_EQ(out.messages.size(), 3u);
  for (const auto& m : out.messages) {
    // The role is not checked here; the point is that neither text nor calls are made up from
    // unreadable content.
    EXPECT_EQ(m.content, "");
    EXPECT_TRUE(m.tool_calls.empty());
  }
}

// Each row lists request fields and the options text they must give. The last two rows push values
// past both ends: a repetition penalty of 0.5 rises to 1 and one of 3 falls to 2, while
// repeat_last_n goes from -5 to 0 and from 1000 to 256. A frequency penalty of 0.4 lies inside its
// range and passes unchanged.
TEST_F(AnthropicToOllamaTest, OptionsMappedAndBounded) {
  struct Case {
    std::string fields;
    std::string want_options;
  } cases[] = {
      {"", R"({"num_predict":4096,"repeat_penalty":1.1})"},
      {R"("max_tokens":512,"temperature":0,"top_p":0.95,"top_k":20,"stop_sequences":["END"])",
       R"({"num_predict":512,"temperature":0,"top_p":0.95,"top_k":20,"stop":["END"],"repeat_penalty":1.1})"},
      {R"("repetition_penalty":0.5,"frequency_penalty":-1,"presence_penalty":3,"repeat_last_n":-5)",
       R"({"num_predict":4096,"repeat_penalty":1,"frequency_penalty":0,"presence_penalty":2,"repeat_last_n":0})"},
      {R"("repetition_penalty":3,"frequency_penalty":0.4,"repeat_last_n":1000)",
       R"({"num_predict":4096,"repeat_penalty":2,"frequency_penalty":0.4,"repeat_last_n":256})"},
  };
  for (const auto& c : cases) {
    // The comma is added only with fields to follow, since a trailing one would make the body
    // invalid JSON.
    std::string body = R"({"model":"m","messages":[])" + (c.fields.empty() ? "" : "," + c.fields) + "}";
    EXPECT_EQ(AnthropicToOllama(Req(body)).options.ToJSON(), c.want_options) << body;
  }

  // Settings from the caller rather than the request. The expected text has no num_gpu for the
  // value 0, yet truncate is written although it is false; truncate and keep_alive stand beside
  // the options, not inside them.
  TranslateOptions opt{.num_ctx = 32768, .num_gpu = 0, .num_keep = 64, .truncate = false, .keep_alive = "30m"};
  OllamaRequest out = AnthropicToOllama(Req(R"({"model":"m","messages":[]})"), opt);
  EXPECT_EQ(out.ToJSON(),
            R"({"model":"m","messages":[],"stream":true,"options":{"num_ctx":32768,"num_predict":4096,"repeat_penalty":1.1,"num_keep":64},"think":false,"truncate":false,"keep_alive":"30m"})");
}

// Ordinary tools come first and the index runs on through the MCP ones, so Tools(3, 1) gives Tool0
// to Tool2 and then mcp__srv__t3. That is why the MCP name expected below ends in 3.
std::string Tools(int ordinary, int mcp = 0) {
  std::string out = "[";
  for (int i = 0; i < ordinary + mcp; ++i) {
    if (i > 0) out += ",";
    std::string name = i < ordinary ? "Tool" + std::to_string(i) : "mcp__srv__t" + std::to_string(i);
    out += R"({"name":")" + name + R"(","description":"d","input_schema":{"type":"object"}})";
  }
  return out + "]";
}

// Expects a list already in Ollama's form, since it dereferences the parsed results without a
// check. An absent field and null both give no names, so a test that has to tell them apart must
// look at the text itself.
std::vector<std::string> ToolNames(const json::Raw& tools) {
  std::vector<std::string> names;
  if (tools.empty() || tools.IsNull()) return names;
  auto items = json::ScanArray(tools.text());
  for (const auto& item : *items) names.push_back(OllamaToolDef::FromJSON(item.text())->function.name);
  return names;
}

// Checks which option wins and what is logged for it. Stripping beats both other settings and logs
// twice, because omit_tools_field is set as well and the tools were offered. The pair with 50 and
// 51 tools sits on both sides of the limit; the names expected for 50 come from translating the
// same list with default options.
TEST_F(AnthropicToOllamaTest, ToolChoice) {
  struct Case {
    const char* name;
    std::string tools;
    TranslateOptions opt;
    std::vector<std::string> want_tools;
    std::vector<std::string> want_log;
  } cases[] = {
      {"AllByDefault", Tools(2), {}, {"Tool0", "Tool1"}, {}},
      {"StripAllWins", Tools(2, 1), {.omit_tools_field = true, .strip_all_tools = true, .keep_only_tools = {"Tool0"}},
       {},
       {"[translate] stripping ALL tools (including MCP) — JSON parse fallback",
        "[translate] omitting tools field for Ollama (parser workaround)"}},
      {"KeepOnlyMatching", Tools(3), {.keep_only_tools = {"Tool2", "Nope"}}, {"Tool2"},
       {"[translate] keeping 1/3 tools (simple-schema only) — JSON parse recovery"}},
      {"KeepOnlyNoneMatching", Tools(3), {.keep_only_tools = {"Read", "Bash"}}, {},
       {"[translate] KeepOnlyTools filtered all tools — none matched [Read Bash]"}},
      {"OmitKeepsMcp", Tools(3, 1), {.omit_tools_field = true}, {"mcp__srv__t3"},
       {"[translate] 1 MCP tool(s) still in native format (not converted to text)"}},
      {"OmitWithFiftySendsAll", Tools(50), {.omit_tools_field = true},
       ToolNames(RawOf(AnthropicToOllama(Req(R"({"model":"m","messages":[],"tools":)" + Tools(50) + "}")).tools.text())),
       {"[translate] OmitToolsField=true but only 50 non-MCP tools remain — sending natively"}},
      {"OmitWithFiftyOneSendsNone", Tools(51), {.omit_tools_field = true}, {},
       {"[translate] omitting tools field for Ollama (parser workaround)"}},
      {"OmitWithoutToolsLogsNothing", "", {.omit_tools_field = true}, {}, {}},
  };
  for (const auto& c : cases) {
    lines_.clear();
    std::string body = R"({"model":"m","messages":[])" + (c.tools.empty() ? "" : R"(,"tools":)" + c.tools) + "}";
    AnthropicRequest req = Req(body);
    // Cleared again after the body is parsed, so that the lines compared below come from the
    // translation alone.
    lines_.clear();
    OllamaRequest out = AnthropicToOllama(req, c.opt);
    EXPECT_EQ(ToolNames(out.tools), c.want_tools) << c.name;
    EXPECT_EQ(lines_, c.want_log) << c.name;
  }
}

// A null schema and a missing one must give the same empty object schema, and a missing
// description becomes "". Members that Ollama's form has no place for, such as cache_control, are
// left out.
TEST_F(AnthropicToOllamaTest, ToolDefinitionsInOllamaForm) {
  AnthropicRequest req = Req(R"({"model":"m","messages":[],"tools":[
      {"name":"Read","description":"Reads a file","input_schema":{"type":"object","properties":{"file_path":{"type":"string"}}},"cache_control":{"type":"ephemeral"}},
      {"name":"Ping","input_schema":null},
      {"name":"Pong"}]})");
  // Every list converted again: the last one is kept, and must never answer
  // for another.
  for (int round = 0; round < 2; ++round) {
    // The second pass repeats the same list straight away and so meets the kept result; the outer
    // loop comes back to it after other lists have replaced that result.
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_EQ(AnthropicToOllama(req).tools.text(),
                R"([{"type":"function","function":{"name":"Read","description":"Reads a file","parameters":{"type":"object","properties":{"file_path":{"type":"string"}}}}},)"
                R"({"type":"function","function":{"name":"Ping","description":"","parameters":{"type":"object","properties":{}}}},)"
                R"({"type":"function","function":{"name":"Pong","description":"","parameters":{"type":"object","properties":{}}}}])");
    }
    // An empty list must give null, whereas the unreadable lists in the next two checks must leave
    // the field out: one has a number as a name, the other is an object and not a list.
    EXPECT_EQ(AnthropicToOllama(Req(R"({"model":"m","messages":[],"tools":[]})")).tools.text(), "null");
    EXPECT_TRUE(AnthropicToOllama(Req(R"({"model":"m","messages":[],"tools":[{"name":5}]})")).tools.empty());
    EXPECT_TRUE(AnthropicToOllama(Req(R"({"model":"m","messages":[],"tools":{"name":"x"}})")).tools.empty());
  }
}

// Thinking needs the exact word "enabled" inside an object: a capital letter or a bare string
// leaves it off without a warning. The warning belongs to the one case where thinking was asked
// for and then withdrawn because of tools.
TEST_F(AnthropicToOllamaTest, Thinking) {
  const std::string warn = "[WARN] Disabling thinking mode: incompatible with tool calling (Ollama issue #10976)";
  struct Case {
    const char* name;
    std::string thinking;
    bool tools;
    bool allow;
    bool want_think;
    std::vector<std::string> want_log;
  } cases[] = {
      {"EnabledNoTools", R"({"type":"enabled","budget_tokens":1024})", false, false, true, {}},
      {"EnabledWithTools", R"({"type":"enabled","budget_tokens":1024})", true, false, false, {warn}},
      {"EnabledWithToolsAllowed", R"({"type":"enabled"})", true, true, true, {}},
      {"Disabled", R"({"type":"disabled"})", false, false, false, {}},
      {"CaseMatters", R"({"type":"Enabled"})", false, false, false, {}},
      {"NotAnObject", R"("enabled")", false, false, false, {}},
      {"Absent", "", false, false, false, {}},
  };
  for (const auto& c : cases) {
    std::string body = R"({"model":"m","messages":[])";
    if (!c.thinking.empty()) body += R"(,"thinking":)" + c.thinking;
    if (c.tools) body += R"(,"tools":)" + Tools(1);
    body += "}";
    AnthropicRequest req = Req(body);
    // Drops lines from earlier cases, so that each comparison sees the output of one translation.
    lines_.clear();
    OllamaRequest out = AnthropicToOllama(req, {.allow_thinking_with_tools = c.allow});
    // The flag has to be set even when thinking is off, and this must hold before it is
    // dereferenced in the next check.
    ASSERT_TRUE(out.think.has_value()) << c.name;
    EXPECT_EQ(*out.think, c.want_think) << c.name;
    EXPECT_EQ(lines_, c.want_log) << c.name;
  }
  // An empty tool list is sent as "tools": null, which still rules out thinking.
  lines_.clear();
  OllamaRequest out = AnthropicToOllama(Req(R"({"model":"m","messages":[],"tools":[],"thinking":{"type":"enabled"}})"));
  EXPECT_FALSE(*out.think);
  EXPECT_THAT(lines_, ElementsAre(warn));
}

// The translation moves strings out of decoded lists on its way. Encoding the request before and
// after shows that those moves touch copies and not the caller's data; the keep list sends the
// tools through the filter, which moves whole tool records.
TEST_F(AnthropicToOllamaTest, InputUnchanged) {
  std::string body = R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_use","id":"t","name":"Read","input":{"a":1}}]}],"tools":)" +
                     Tools(2) + "}";
  AnthropicRequest req = Req(body);
  std::string before = req.ToJSON();
  AnthropicToOllama(req, {.keep_only_tools = {"Tool1"}});
  EXPECT_EQ(req.ToJSON(), before);
}

// The memo hands out what ReadList and DecodeString give: the same body and
// the same log lines, whether the memo already holds a content, decodes it
// on the way, or keeps nothing; and asked twice, the memo's blocks stay as
// they were.
TEST_F(AnthropicToOllamaTest, ContentsFromTheMemoTranslateAlike) {
  // The first body gathers the awkward contents: a text that is a number, an object as a result, a
  // lone surrogate escape, an empty list and a null block. The second has the same string in two
  // messages, so one memo is asked for equal content twice within a request.
  const std::vector<std::string> bodies = {
      R"({"model":"m","system":"s","messages":[
        {"role":"user","content":"plain \u2028 text"},
        {"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"a"},
          {"type":"tool_use","id":"u1","name":"Read","input":{"file_path":"/a"}},
          {"type":"tool_use","id":"u2","name":"Bash"}]},
        {"role":"user","content":[{"type":"text","text":"then"},
          {"type":"tool_result","tool_use_id":"u1","content":"file \"a\""},
          {"type":"tool_result","content":[{"type":"text","text":"x"},{"type":"image"},{"type":"text","text":"y"}]},
          {"type":"tool_result","tool_use_id":"u3","content":[{"type":"text","text":5}]},
          {"type":"tool_result","tool_use_id":"u4","content":{"k":1}},
          {"type":"tool_result","tool_use_id":"u5","content":"bad \ud800 half"}]},
        {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVB"}}]},
        {"role":"assistant","content":[{"type":"text","text":7}]},
        {"role":"user","content":42},
        {"role":"user","content":[]},
        {"role":"user","content":[null,{"type":"text","text":"after null"}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":"same"},{"role":"user","content":"same"}],"tools":)" +
          Tools(3) + "}",
      // Tool results written as the writer would write them, and written
      // otherwise: each goes to Ollama as the writer writes its text.
      R"({"model":"m","messages":[{"role":"user","content":[)"
      R"({"type":"tool_result","tool_use_id":"a","content":"line\n\t\"q\" \\ \u001b é \u2028 end"},)"
      R"({"type":"tool_result","tool_use_id":"b","content":"slash \/ and \u00e9 and \u0041"},)"
      R"({"type":"tool_result","tool_use_id":"c","content":"upper \u001B"},)"
      "{\"type\":\"tool_result\",\"tool_use_id\":\"d\",\"content\":\"raw \u2028 separator\"},"
      R"({"type":"tool_result","tool_use_id":"e","content":")" + std::string(400, 'x') + R"(\n"},)"
      R"({"type":"tool_result","tool_use_id":"f","content":")" + std::string(400, 'y') + R"(\/"}]}]})",
  };
  for (const std::string& body : bodies) {
    AnthropicRequest req = Req(body);
    // The run without a memo sets the standard; the memo runs are compared with it and not with a
    // literal.
    const std::string want = AnthropicToOllama(req).ToJSON();
    // Takes the captured lines and leaves the vector empty for the next run in one step.
    const std::vector<std::string> want_lines = std::exchange(lines_, {});
    ContentMemo warm, cold, fresh(/*keep=*/false);
    // Blocks is called on every content, including strings and numbers, so the memo has also been
    // asked about contents that are not lists before the translation starts.
    for (const auto& m : req.messages) warm.Blocks(m.content);
    // Two memos come round again: by then `cold` has been filled by its first run, and `warm` has
    // served one. If a translation had moved anything out of the memo's blocks, the second run
    // would give a different body.
    for (ContentMemo* memo : {&warm, &cold, &fresh, &warm, &cold}) {
      EXPECT_EQ(AnthropicToOllama(req, {.contents = memo}).ToJSON(), want) << body;
      EXPECT_EQ(std::exchange(lines_, {}), want_lines) << body;
    }
  }
}

using FixupToolCallArgsTest = LogCapture;

// Each row is one call with the text and log it must produce; an unchanged result must also log
// nothing. In the first row the double blank and the tab of the prompt collapse in the description
// but stay in the prompt itself. Re-encoding sorts the keys, which is why "description" leads
// there, while the last row keeps "z" before "a" because nothing was repaired.
TEST_F(FixupToolCallArgsTest, Repairs) {
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::string want;  // empty: unchanged
    std::vector<std::string> want_log;
  } cases[] = {
      {"AgentDescriptionFromPrompt", "Agent", R"({"subagent_type":"x","prompt":"find the  failing\ttest"})",
       R"({"description":"find the failing test","prompt":"find the  failing\ttest","subagent_type":"x"})",
       {R"([translate] fixup: Agent — auto-populated description="find the failing test")"}},
      {"AgentLongPromptFiveWords", "Agent", R"({"prompt":"one two three four five six seven"})",
       R"({"description":"one two three four five","prompt":"one two three four five six seven"})",
       {R"([translate] fixup: Agent — auto-populated description="one two three four five")"}},
      {"AgentWithDescription", "Agent", R"({"prompt":"p","description":""})", "", {}},
      {"AgentEmptyPrompt", "Agent", R"({"prompt":""})", "", {}},
      {"AgentPromptNotString", "Agent", R"({"prompt":5})", "", {}},
      {"TaskCreateTitle", "TaskCreate", R"({"title":"Fix it","project_id":7,"status":"open","body":"b"})",
       R"({"body":"b","subject":"Fix it"})", {"[translate] fixup: TaskCreate — remapped title to subject"}},
      {"TaskCreateTitleAndSubject", "TaskCreate", R"({"title":"a","subject":"b"})", "", {}},
      {"AskUserQuestion", "AskUserQuestion", R"({"question":"Should I delete the old files?"})",
       R"({"questions":[{"header":"Should I","multiSelect":false,"options":[{"description":"Proceed with this","label":"Yes"},{"description":"Do not proceed","label":"No"}],"question":"Should I delete the old files?"}]})",
       {R"([translate] fixup: AskUserQuestion — transformed question="Should I delete the old files?" to structured format)"}},
      {"AskUserQuestionHeaderCutAtCharacter", "AskUserQuestion", R"({"question":"Überprüfen äöü?"})",
       R"({"questions":[{"header":"Überprüfen","multiSelect":false,"options":[{"description":"Proceed with this","label":"Yes"},{"description":"Do not proceed","label":"No"}],"question":"Überprüfen äöü?"}]})",
       {R"([translate] fixup: AskUserQuestion — transformed question="Überprüfen äöü?" to structured format)"}},
      {"AskUserQuestionAlreadyStructured", "AskUserQuestion", R"({"questions":[],"question":"x"})", "", {}},
      {"OtherTool", "Read", R"({"prompt":"p"})", "", {}},
      {"NotAnObject", "Agent", R"(["prompt"])", "", {}},
      {"KeysKeptInOrderWhenUnchanged", "TaskCreate", R"({"z":1,"a":2})", "", {}},
  };
  for (const auto& c : cases) {
    lines_.clear();
    json::Raw in = RawOf(c.args);
    json::Raw out = FixupToolCallArgs(c.tool, in);
    // Compared as text, so a needless re-encoding of an unchanged object would show up as a
    // changed key order.
    EXPECT_EQ(out.text(), c.want.empty() ? in.text() : c.want) << c.name;
    EXPECT_EQ(lines_, c.want_log) << c.name;
  }
  // Absent arguments stay absent; no object is made up for them.
  EXPECT_TRUE(FixupToolCallArgs("Agent", json::Raw()).empty());
  // Built with Trusted because RawOf would reject this text. Arguments that do not decode must
  // come back byte for byte.
  EXPECT_EQ(FixupToolCallArgs("Agent", json::Raw::Trusted("{oops")).text(), "{oops");
}

TEST(FixupToolCallArgs, HeaderCutNeverSplitsCharacter) {
  // This test has no fixture to capture the log line of the repair, so it installs a sink that
  // discards it.
  logx::SetSink([](std::string_view) {});
  // "日本語テスト" is 18 bytes; 12 bytes end exactly after four characters.
  auto out = FixupToolCallArgs("AskUserQuestion", RawOf(R"({"question":"a日本語テスト"})"));
  // Removed at once, before the checks, so that a fatal failure below cannot leave the discarding
  // sink in place for later tests.
  logx::SetSink(nullptr);
  auto v = json::DecodeValue(out.text());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["questions"][0]["header"], "a日本語");
}

}  // namespace
}  // namespace vornami::translate

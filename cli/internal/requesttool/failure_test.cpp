/*
 * Checks the failure detectors, the retry table, the repair parser and the message builders by
 * feeding them literal inputs and comparing exact results. Most tests walk a table of cases and
 * stream the case's name or text into the expectation, so a failure names its row. No state is
 * shared between tests: each builds its own messages, calls and name sets, so they can run in any
 * order. The tables double as the record of the thresholds and of the precedence between classes,
 * so a change to a detector usually means revisiting the rows near its limit.
 */
#include "requesttool/failure.h"
#include "requesttool/internal/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornami::requesttool {
namespace {

using translate::AnthropicMessage;
namespace json = base::json;

using testing::Msg;

using testing::Call;

// The cases hold plain ints so that 9 and -1, which no enumerator has, can be cast and reach the
// "unknown(%d)" form. The cast is well defined because FailureType has int as its fixed underlying
// type.
TEST(FailureTest, String) {
  const std::pair<int, const char*> cases[] = {
      {0, "none"},
      {1, "silent stop"},
      {2, "degenerate stop"},
      {3, "empty-text (thinking-only)"},
      {4, "intent-without-action"},
      {5, "text-as-tool-call"},
      {6, "hallucinated-content"},
      {7, "post-tool-silent-stop"},
      {8, "json-parse"},
      {9, "unknown(9)"},
      {-1, "unknown(-1)"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(String(static_cast<FailureType>(v)), want);
}

// Rows are compared as whole structs through the defaulted operator==, so a field added to
// RetryConfig takes part in these checks at once.
TEST(FailureTest, RetryTable) {
  // The helper has no parameter for nudge_template and leaves it empty, so each equality against a
  // built row also requires an empty template in the table.
  auto row = [](int max, std::vector<double> temps, std::vector<double> pps, bool parse,
                int strip_after, int cont_after, bool cont_first) {
    RetryConfig c;
    c.max_attempts = max;
    c.temp_escalation = std::move(temps);
    c.pp_escalation = std::move(pps);
    c.parse_instead_of_retry = parse;
    c.strip_tools_after = strip_after;
    c.continuation_after = cont_after;
    c.continuation_first = cont_first;
    return c;
  };
  // Three attempts with three temperatures: the first two stay at 0.5 and only the third rises to
  // 0.9, together with a presence penalty of 0.5.
  EXPECT_EQ(GetRetryConfig(FailureType::kSilentStop),
            row(3, {0.5, 0.5, 0.9}, {0, 0, 0.5}, false, 0, 0, true));
  EXPECT_EQ(GetRetryConfig(FailureType::kDegenerateStop), row(1, {0.8}, {}, false, 0, 1, false));
  EXPECT_EQ(GetRetryConfig(FailureType::kEmptyTextStop), row(1, {0.8}, {}, false, 0, 1, false));
  EXPECT_EQ(GetRetryConfig(FailureType::kIntentWithoutAction),
            row(2, {0, 0.8}, {0.5, 0.5}, false, 0, 0, false));
  // A maximum of 0 does not mean "no attempts"; it leaves the loop's own limit in force. This
  // class is the one row here with the parse flag set, since its calls can be read from the text.
  EXPECT_EQ(GetRetryConfig(FailureType::kTextAsToolCall), row(0, {}, {}, true, 0, 0, false));
  EXPECT_EQ(GetRetryConfig(FailureType::kHallucinatedContent), row(1, {}, {}, false, 0, 0, false));
  EXPECT_EQ(GetRetryConfig(FailureType::kPostToolSilentStop),
            row(2, {0.3, 0.6}, {}, false, 0, 0, true));
  // The only row here that strips tools, after 2, while the temperature stays at 0 for two
  // attempts and then moves just to 0.1.
  EXPECT_EQ(GetRetryConfig(FailureType::kJSONParse), row(3, {0, 0, 0.1}, {}, false, 2, 0, false));
  // kNone and an undefined value such as 42 both give the all-default config, so a caller gets a
  // usable row without checking the class first.
  EXPECT_EQ(GetRetryConfig(FailureType::kNone), RetryConfig{});
  EXPECT_EQ(GetRetryConfig(static_cast<FailureType>(42)), RetryConfig{});
  EXPECT_TRUE(GetRetryConfig(FailureType::kSilentStop).nudge_template.empty());
}

TEST(FailureTest, ApplyConfigEscalation) {
  const RetryConfig silent = GetRetryConfig(FailureType::kSilentStop);
  EXPECT_EQ(ApplyConfigEscalation(silent, 1, 0.3), 0.5);
  EXPECT_EQ(ApplyConfigEscalation(silent, 2, 0.3), 0.5);
  EXPECT_EQ(ApplyConfigEscalation(silent, 3, 0.3), 0.9);
  EXPECT_EQ(ApplyConfigEscalation(silent, 4, 0.3), 0.9);
  // Attempts below 1 are not clamped up to the first entry; they return the base temperature, here
  // 0.3 and 0.7.
  EXPECT_EQ(ApplyConfigEscalation(silent, 0, 0.3), 0.3);
  EXPECT_EQ(ApplyConfigEscalation(silent, -2, 0.7), 0.7);
  const RetryConfig intent = GetRetryConfig(FailureType::kIntentWithoutAction);
  // An entry of 0 is a real temperature and must win over the base of 0.3. Treating zero as "not
  // set" would break this.
  EXPECT_EQ(ApplyConfigEscalation(intent, 1, 0.3), 0);
  EXPECT_EQ(ApplyConfigEscalation(intent, 2, 0.3), 0.8);
  EXPECT_EQ(ApplyConfigEscalation(intent, 9, 0.3), 0.8);
  // This class has one attempt but no temperatures, so the base of 0.6 passes through.
  EXPECT_EQ(ApplyConfigEscalation(GetRetryConfig(FailureType::kHallucinatedContent), 1, 0.6), 0.6);
}

// Several detectors can hold for one input, so these rows fix the order of the rules as well as
// their limits.
TEST(FailureTest, ClassifyFailure) {
  // The set leaves out Read and Bash on purpose: rows that use it show that built-in calls and
  // bash fences are recognised even when the set lacks them. The mcp__ entry lets the bare
  // do_thing resolve.
  const ToolNames frob{"Frobnicate", "mcp__x__do_thing"};
  // Holds a code fence as well as Go declarations, enough for the invented-content rule, which a
  // fence alone does not satisfy.
  const std::string go_code = "Here is main.go:\n```go\npackage main\n\nfunc main() {}\n```";
  struct Case {
    const char* name;
    std::string done, text;
    int tool_calls, output_tokens, text_tokens;
    bool has_read;
    const ToolNames* valid;
    FailureType want;
  };
  // The numbers mark the limits. Zero output tokens is degenerate even with text, 3 and 5 tokens
  // are silent, and 12 is past the silent limit, so the text rules decide. Intent holds at 12
  // output tokens but not at 401. The has_read flag turns the same Go snippet from invented
  // content into no failure.
  const Case cases[] = {
      {"degenerate", "", "", 0, 0, 0, false, nullptr, FailureType::kDegenerateStop},
      {"degenerate even with text", "", "hello", 0, 0, 0, false, nullptr,
       FailureType::kDegenerateStop},
      {"silent", "stop", "", 0, 3, 0, false, nullptr, FailureType::kSilentStop},
      {"silent at five tokens on length", "length", "ok", 0, 5, 1, false, nullptr,
       FailureType::kSilentStop},
      {"empty text: all thinking", "stop", "", 0, 40, 0, false, nullptr,
       FailureType::kEmptyTextStop},
      {"other done reason is no stop", "error", "", 0, 3, 0, false, nullptr, FailureType::kNone},
      {"tool calls present", "stop", "", 1, 3, 0, false, nullptr, FailureType::kNone},
      {"intent", "stop", "I'll read the config file now.", 0, 12, 8, false, nullptr,
       FailureType::kIntentWithoutAction},
      {"intent, too long", "stop", "I'll read the config file now.", 0, 401, 8, false, nullptr,
       FailureType::kNone},
      {"intent needs stop or empty", "length", "I'll read the config file now.", 0, 12, 8,
       false, nullptr, FailureType::kNone},
      {"conversational closing", "stop", "Let me know if you need anything else!", 0, 12, 9,
       false, nullptr, FailureType::kNone},
      {"conversational with tool word", "stop",
       "Let me know the name and I'll grep for it.", 0, 12, 9, false, nullptr,
       FailureType::kIntentWithoutAction},
      {"bash fence", "stop", "```bash\nls -la\n```", 0, 12, 6, false, nullptr,
       FailureType::kTextAsToolCall},
      {"bash fence, Bash not valid", "stop", "```bash\nls -la\n```", 0, 12, 6, false, &frob,
       FailureType::kTextAsToolCall},
      {"built-in line call", "stop", "Read(file_path=\"x\")", 0, 12, 6, false, &frob,
       FailureType::kTextAsToolCall},
      {"valid line call", "stop", "Frobnicate(x=\"y\")", 0, 12, 6, false, &frob,
       FailureType::kTextAsToolCall},
      {"resolvable line call", "stop", "do_thing(x=\"y\")", 0, 12, 6, false, &frob,
       FailureType::kTextAsToolCall},
      {"unknown line call", "stop", "Frobnicate(x=\"y\")", 0, 12, 6, false, nullptr,
       FailureType::kNone},
      {"tag opener", "stop", "<tool_call>{\"name\":\"Read\"}</tool_call>", 0, 12, 6, false,
       nullptr, FailureType::kTextAsToolCall},
      {"meta line", "stop", "Request_Tool(tool_name=\"Glob\")", 0, 12, 6, false, nullptr,
       FailureType::kTextAsToolCall},
      {"fenced json call", "stop",
       "```json\n{\"name\": \"Read\", \"arguments\": {\"file_path\": \"a\"}}\n```", 0, 30, 20,
       false, nullptr, FailureType::kTextAsToolCall},
      {"invented content", "stop", go_code, 0, 50, 30, false, nullptr,
       FailureType::kHallucinatedContent},
      {"invented content after a read", "stop", go_code, 0, 50, 30, true, nullptr,
       FailureType::kNone},
      {"one invented pattern only", "stop", "```go\nx := 1\n```", 0, 50, 30, false, nullptr,
       FailureType::kNone},
      {"after thinking marker only", "stop", "Done._thinking: Read(file_path=\"x\")", 0, 50, 3,
       false, nullptr, FailureType::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyFailure(c.done, c.text, c.tool_calls, c.output_tokens, c.text_tokens,
                              c.has_read, c.valid),
              c.want)
        << c.name;
  }
}

TEST(FailureTest, TextAsToolCallProseLimit) {
  // 80 bytes of prose ahead of the fence make it an explanation with an example, while the short
  // "Running:" lead-in below still counts as a call.
  const std::string prose(80, 'w');
  EXPECT_FALSE(IsTextAsToolCall(prose + "\n```bash\nls -la\n```", 0));
  EXPECT_TRUE(IsTextAsToolCall("Running:\n```bash\nls -la\n```", 0));
  // One real tool call is enough to switch the text check off, even for a fence that would match
  // on its own.
  EXPECT_FALSE(IsTextAsToolCall("```bash\nls -la\n```", 1));
  // The marker stands at the very start, so nothing remains to search once the thinking part is
  // cut off.
  EXPECT_FALSE(IsTextAsToolCall("_thinking: ```bash\nls\n```", 0));
}

// Two different kinds of evidence are needed, such as a fence with an import or a file label with
// an import. One kind alone gives false.
TEST(FailureTest, HallucinatedContentPatterns) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"```python\nfrom os import path\n```", true},         // fence + import
      {"File: /src/a.py\nfrom os import path", true},        // label + from-import
      {"<tool_output>\ntype Foo struct{}", true},            // tag + declaration
      {"File: /src/a.py", false},
      {"import (\"fmt\")", false},                            // import only
      {"the file: /x and package", false},                  // the words, not the patterns
      {"```go\nfunc main() {}", true},                     // fence + declaration
      {"```go\nFUNC main() {}", false},                    // declarations are lower case
      {"```json\n{}\n```\n<tool_output>", true},           // fence + tag
  };
  for (const auto& c : cases) EXPECT_EQ(IsHallucinatedContent(c.text, 0, false), c.want) << c.text;
  // The same text as the first row, but with one tool call reported, which rules the class out.
  EXPECT_FALSE(IsHallucinatedContent("```python\nfrom os import path\n```", 1, false));
}

TEST(FailureTest, StatedPlanWithoutExecution) {
  struct Case {
    const char* done;
    const char* text;
    int tool_calls;
    bool want;
  };
  const Case cases[] = {
      {"stop", "Plan: first I'll update the handler and tests.", 0, true},
      {"", "We should refactor this module soon enough.", 0, true},
      {"stop", "I'll update it.", 0, false},  // under 30 bytes
      {"length", "Plan: first I'll update the handler and tests.", 0, false},
      {"stop", "Plan: first I'll update the handler and tests.", 2, false},
      {"stop", "The answer is that the function returns early.", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsStatedPlanWithoutExecution(c.done, c.text, c.tool_calls), c.want) << c.text;
  }
}

// The check looks at the last user message, not the last message: after_tool ends with an empty
// assistant reply, yet the tool_result before it still counts.
TEST(FailureTest, PostToolSilentStop) {
  const std::vector<AnthropicMessage> after_tool = {
      Msg("user", R"("hi")"),
      Msg("assistant", R"([{"type":"tool_use","id":"t1","name":"Read","input":{}}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"t1","content":"x"}])"),
      Msg("assistant", R"("")"),
  };
  // The content is a plain JSON string, not a list of blocks, so it cannot hold a tool_result.
  const std::vector<AnthropicMessage> plain_user = {Msg("user", R"("hi")")};
  EXPECT_TRUE(LastMessageHasToolResult(after_tool));
  EXPECT_FALSE(LastMessageHasToolResult(plain_user));
  EXPECT_FALSE(LastMessageHasToolResult({}));
  EXPECT_TRUE(IsPostToolSilentStop("stop", 0, 0, after_tool));
  EXPECT_TRUE(IsPostToolSilentStop("", 0, 0, after_tool));
  // From here on each call changes one input of the passing case: the done reason, the tool call
  // count, the text token count, then the history.
  EXPECT_FALSE(IsPostToolSilentStop("length", 0, 0, after_tool));
  EXPECT_FALSE(IsPostToolSilentStop("stop", 1, 0, after_tool));
  EXPECT_FALSE(IsPostToolSilentStop("stop", 0, 4, after_tool));
  EXPECT_FALSE(IsPostToolSilentStop("stop", 0, 0, plain_user));
}

// A parse failure wrapped in other text is recognised, and so is an empty function name, though
// that message never mentions JSON. A connection error must stay outside this class.
TEST(FailureTest, IsOllamaJSONParseError) {
  const base::Error parse("ollama: error parsing tool call: failed to parse JSON: bad");
  const base::Error empty_name("empty function name");
  const base::Error other("connection refused");
  EXPECT_TRUE(IsOllamaJSONParseError(parse));
  EXPECT_TRUE(IsOllamaJSONParseError(empty_name));
  EXPECT_FALSE(IsOllamaJSONParseError(other));
}

using testing::Render;

// Tagged blocks are tried first and the general text parser after them. A valid set both resolves
// short names and drops unknown ones; a null set keeps names as written.
TEST(FailureTest, ParseRepairToolCalls) {
  const ToolNames valid{"Read", "mcp__files__read_text", "Bash"};
  struct Case {
    const char* name;
    std::string text;
    const ToolNames* valid;
    std::vector<std::string> want;
  };
  // Expected arguments are in compact form: {"file_path": "/a"} in the reply is rendered without
  // the space after the colon.
  const Case cases[] = {
      {"tag block naming a valid tool",
       "<tool_call>{\"name\": \"Read\", \"arguments\": {\"file_path\": \"/a\"}}</tool_call>",
       &valid, {R"(Read {"file_path":"/a"})"}},
      {"name resolved", "<tool_call>{\"name\":\"read_text\",\"arguments\":{}}</tool_call>",
       &valid, {"mcp__files__read_text {}"}},
      {"unresolvable dropped, then text parser finds nothing",
       "<tool_call>{\"name\":\"Nope\",\"arguments\":{}}</tool_call>", &valid, {}},
      {"no valid set keeps every name",
       "<tool_call>{\"name\":\"Nope\",\"arguments\":{\"a\":1}}</tool_call>", nullptr,
       {R"(Nope {"a":1})"}},
      {"falls back to the text parser", "```bash\nls -la\n```", &valid,
       {R"(Bash {"command":"ls -la"})"}},
      {"thinking only", "_thinking: <tool_call>{\"name\":\"Read\"}</tool_call>", &valid, {}},
  };
  for (const auto& c : cases) {
    auto [calls, found] = ParseRepairToolCalls(c.text, c.valid);
    EXPECT_EQ(Render(calls), c.want) << c.name;
    // The flag must agree with the list: true exactly when at least one call came back.
    EXPECT_EQ(found, !c.want.empty()) << c.name;
  }
}

// What is kept is the text before the first marker. With the marker at position 0 the result is
// empty, and a second marker changes nothing.
TEST(FailureTest, StripThinkingPrefix) {
  EXPECT_EQ(StripThinkingPrefix("answer_thinking: hidden"), "answer");
  EXPECT_EQ(StripThinkingPrefix("_thinking: a _thinking: b"), "");
  EXPECT_EQ(StripThinkingPrefix("no marker"), "no marker");
}

TEST(FailureTest, MessageBuilders) {
  const AnthropicMessage m = BuildThinkingMessage("a \"quoted\" <tag>");
  EXPECT_EQ(m.ToJSON(),
            R"({"role":"assistant","content":[{"thinking":"a \"quoted\" \u003ctag\u003e","type":"thinking"}]})");

  const auto guided = InjectRetryGuidance({Msg("user", R"("hi")")}, "Read, Grep");
  // An assertion rather than an expectation, because the next check indexes element 1 and must not
  // run on a shorter list.
  ASSERT_EQ(guided.size(), 2u);
  EXPECT_EQ(guided[1].content.text(),
            "[{\"thinking\":\"I just called Read, Grep with the same arguments again. The result "
            "won't change \u2014 I already have this information. I need to try a completely "
            "different approach: different tool, different arguments, or start implementing "
            "with what I have.\",\"type\":\"thinking\"}]");
}

TEST(FailureTest, InsertBeforeLastUser) {
  const AnthropicMessage nudge = BuildThinkingMessage("n");
  // Reduces a history to one letter per message: N for the inserted message, found by role and
  // content, and otherwise the first letter of the role. The list user, assistant, user thus reads
  // "uau".
  auto roles = [&nudge](const std::vector<AnthropicMessage>& ms) {
    std::string out;
    for (const auto& m : ms) out += m.role == "assistant" && m.content == nudge.content ? "N" : m.role.substr(0, 1);
    return out;
  };
  const std::vector<AnthropicMessage> uau = {Msg("user", R"("1")"), Msg("assistant", R"("2")"),
                                             Msg("user", R"("3")")};
  EXPECT_EQ(roles(InsertBeforeLastUser(uau, nudge)), "uaNu");
  EXPECT_EQ(roles(uau), "uau");  // input unchanged
  // Without a user message there is no position to insert before, so the message goes to the end;
  // an empty list yields just that message.
  EXPECT_EQ(roles(InsertBeforeLastUser({Msg("assistant", R"("x")")}, nudge)), "aN");
  EXPECT_EQ(roles(InsertBeforeLastUser({}, nudge)), "N");
}

// The second Read is dropped and the first keeps its place, so the order is that of first use, not
// alphabetical.
TEST(FailureTest, ExtractToolNames) {
  EXPECT_EQ(ExtractToolNames({Call("Read"), Call("Grep"), Call("Read")}), "Read, Grep");
  EXPECT_EQ(ExtractToolNames({}), "");
}

}  // namespace
}  // namespace vornami::requesttool

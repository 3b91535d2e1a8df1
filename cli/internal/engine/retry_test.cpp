/*
 * Pins the exact output of the functions that rewrite a conversation before a retry, and of the
 * retry log line. Most tests feed JSON text or small message lists to one function and compare the
 * resulting text byte for byte, so key order, spacing and punctuation are part of the contract.
 * The table-driven tests pass a case's name or label to the failure message, which tells which row
 * broke. The last test also changes process-wide state, an environment variable and the log sink,
 * and puts both back before it checks what was captured.
 */
#include "engine/retry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/testing.h"
#include "logx/logx.h"

namespace vornami::engine {
namespace {

namespace json = base::json;
using testing::Message;
using testing::TextMessage;

// The expected strings show which blocks get re-encoded. The last text block comes back with its
// keys in sorted order, while the blocks before it, and an image block in last place, keep their
// original key order. The cache_control entry has to survive the edit.
TEST(RetryTest, InjectThinkingIntoSystem) {
  struct Case {
    const char* name;
    const char* system;  // "" = absent
    const char* want;
  };
  const Case cases[] = {
      {"two text blocks", R"([{"type":"text","text":"a"},{"type":"text","text":"b","cache_control":{"type":"ephemeral"}}])",
       R"([{"type":"text","text":"a"},{"cache_control":{"type":"ephemeral"},"text":"b+plan","type":"text"}])"},
      {"string", R"("You are helpful.")", R"("You are helpful.+plan")"},
      {"empty", "", R"("+plan")"},
      {"null", "null", R"("+plan")"},
      // The system prompt must survive a last block that holds no text.
      {"image last", R"([{"type":"text","text":"sys"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}}])",
       R"([{"type":"text","text":"sys"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},{"type":"text","text":"+plan"}])"},
      {"empty list", "[]", R"("+plan")"},
      {"number", "42", R"("+plan")"},
  };
  for (const auto& c : cases) {
    translate::AnthropicRequest req;
    // An empty string is no JSON document, so that case skips Parse and leaves the request's
    // system field as constructed.
    if (*c.system != '\0') req.system = json::Raw::Parse(c.system).value();
    InjectThinkingIntoSystem(req, "+plan");
    EXPECT_EQ(req.system.text(), c.want) << c.name;
  }
}

// The rows follow the order in which hints win: a file named in the thinking, then a keyword in
// it, then the conversation's last tool result, then a file in the user's text, then a generic
// sentence. In the row with two files, the later one, lib/x.go, is picked and its trailing comma
// is dropped.
TEST(RetryTest, BuildContinuationThinking) {
  // Holds neither a tool result nor a file name, so rows that use it depend on the thinking alone.
  const Messages no_context = {TextMessage("user", "hello")};
  struct Case {
    const char* name;
    const char* thinking;
    Messages messages;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"file named in thinking, lower-cased", "Now I should open the file Config.YAML to see", no_context,
       "I need to read config.yaml. I'll call Read with file_path=\"config.yaml\" now."},
      {"keyword read", "I want to read more", no_context,
       "I was planning to do this. I'll call Read with the file_path now."},
      {"keyword glob", "a glob would help", no_context,
       "I was planning to do this. I'll call Glob with a pattern to find the files."},
      {"keyword grep", "maybe grep it", no_context,
       "I was planning to do this. I'll call Grep with a pattern to search for it."},
      {"keyword git", "check git history", no_context,
       "I was planning to do this. I'll call Bash with the git command now."},
      {"tool result of a known call", "",
       {TextMessage("user", "fix it"),
        Message("assistant", R"([{"type":"tool_use","id":"t1","name":"Grep","input":{}}])"),
        Message("user", R"([{"type":"tool_result","tool_use_id":"t1","content":"x"}])")},
       "I got the results from Grep. I need to process them and call the next tool — I'll pick "
       "the right one and execute immediately."},
      {"tool result without its call", "",
       {TextMessage("user", "fix it"),
        Message("user", R"([{"type":"tool_result","tool_use_id":"t9","content":"x"}])")},
       "I got the results from a tool. I need to process them and call the next tool — I'll pick "
       "the right one and execute immediately."},
      {"file in the user's text", "",
       {Message("user", R"([{"type":"text","text":"what does (src/app.ts) do"},{"type":"text","text":"and lib/x.go, please"}])")},
       "The user is asking about lib/x.go. I'll call Read with file_path=\"lib/x.go\" to examine "
       "it."},
      {"nothing to go on", "", no_context,
       "I need to make progress on this task. I'll start with the most useful tool call — Read to "
       "examine a file, Glob to find files, or Grep to search for patterns. Let me pick one and "
       "call it now."},
      {"thinking without a hint falls back to the conversation", "hmm",
       {Message("assistant", R"([{"type":"tool_use","id":"t1","name":"Glob","input":{}}])"),
        Message("user", R"([{"type":"tool_result","tool_use_id":"t1","content":"x"}])")},
       "I got the results from Glob. I need to process them and call the next tool — I'll pick "
       "the right one and execute immediately."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildContinuationThinking(c.thinking, c.messages), c.want) << c.name;
  }
}

TEST(RetryTest, InjectThinkingAndNudge) {
  Messages m = {TextMessage("user", "q")};
  InjectThinkingAndNudge(m, "answer", "thought", "nudge");
  // One message plus answer, thinking and nudge makes four. The assertion is fatal because the
  // checks below index up to m[3].
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1].role, "assistant");
  EXPECT_EQ(m[1].content.text(), R"([{"type":"text","text":"answer"}])");
  EXPECT_EQ(m[2].content.text(), R"([{"thinking":"thought","type":"thinking"}])");
  EXPECT_EQ(m[3].role, "user");
  EXPECT_EQ(m[3].content.text(), R"([{"type":"text","text":"nudge"}])");
  Messages empty_answer;
  InjectThinkingAndNudge(empty_answer, "", "t", "n");
  // With an empty answer only the thinking message and the nudge are added, hence two messages.
  EXPECT_EQ(empty_answer.size(), 2u);
}

TEST(RetryTest, ConversationQuestions) {
  const auto tool_result = Message("user", R"([{"type":"tool_result","tool_use_id":"a","content":"go 1.21"}])");
  // The upper-case LATEST must match, and the tool results that follow, which also have the user
  // role, must not hide the question.
  EXPECT_TRUE(ConversationNeedsFreshness(
      {Message("user", R"([{"type":"text","text":"Is it the LATEST version of Go?"}])"), tool_result,
       tool_result}));
  // Only the first plain user message counts.
  EXPECT_FALSE(ConversationNeedsFreshness(
      {TextMessage("user", "fix the build"), tool_result, TextMessage("user", "are we behind?")}));
  // A tool result is not a plain user message, so this conversation has no question to examine,
  // just like the empty one below.
  EXPECT_FALSE(ConversationNeedsFreshness({tool_result}));
  EXPECT_FALSE(ConversationNeedsFreshness({}));

  // The user text spells out the same name pair that a real call contains, so a search that
  // ignored roles would find Grep here.
  Messages calls = {Message("assistant", R"([{"type":"tool_use","id":"a","name":"WebSearch","input":{}}])"),
                    TextMessage("user", R"("name":"Grep")")};
  EXPECT_TRUE(ConversationHasToolCall(calls, "WebSearch"));
  EXPECT_FALSE(ConversationHasToolCall(calls, "Grep"));  // only assistant messages
  // A mere prefix of a called tool's name must not match, so the comparison has to include the
  // closing quote.
  EXPECT_FALSE(ConversationHasToolCall(calls, "Web"));

  EXPECT_EQ(ExtractMessageText("user", json::Raw::Parse(R"("plain")").value()), "plain");
  // The image block and the empty text add no extra blank: the result is "a b" with a single one.
  EXPECT_EQ(ExtractMessageText("user", json::Raw::Parse(
                                           R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":""},{"type":"text","text":"b"}])")
                                           .value()),
            "a b");
  EXPECT_EQ(ExtractMessageText("user", json::Raw::Parse("7").value()), "");
}

TEST(RetryTest, RetryLog) {
  struct Case {
    const char* label;
    const char* want;
  };
  // Hyphens are not replaced in general: intent-without-action gets underscores, but
  // post-tool-silent-stop comes back unchanged.
  const Case labels[] = {
      {"silent stop", "silent_stop"},
      {"intent-without-action", "intent_without_action"},
      {"empty-text (thinking-only)", "empty_text_stop"},
      {"degenerate stop", "degenerate_stop"},
      {"post-tool-silent-stop", "post-tool-silent-stop"},
  };
  for (const auto& c : labels) EXPECT_EQ(failureLabelToErrorClass(c.label), c.want) << c.label;

  // An empty request id and a backoff of 0 leave their fields out of the line altogether; the next
  // check shows both present.
  EXPECT_EQ(FormatRetryLine(kRetryUncertain, "inference", 2, kActionRetry, 0, "", "json_parse"),
            "event=retry error_class=json_parse stage=inference attempt=2 next_action=retry "
            "class=uncertain");
  EXPECT_EQ(FormatRetryLine(kRetryTransient, "connect", 1, kActionRetry, 250, "req-1", "transient"),
            "event=retry request_id=req-1 error_class=transient stage=connect attempt=1 "
            "next_action=retry backoff_ms=250 class=transient");

  std::vector<std::string> lines;
  // The sink captures a local vector by reference, so it must be removed before this test returns.
  logx::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  setenv("VORNAMI_DEBUG", "1", 1);
  logx::ReinitForTest();
  LogRetry(kRetryUncertain, "inference", 2, kActionRetry, 0, "", "json_parse");
  unsetenv("VORNAMI_DEBUG");
  logx::ReinitForTest();
  // Uses attempt 3 so that a line written by mistake could be told from the first one.
  LogRetry(kRetryUncertain, "inference", 3, kActionRetry, 0, "", "json_parse");  // not debugging
  logx::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // Compares only the end of the line, which leaves room for a prefix from the logger but still
  // requires the final newline.
  EXPECT_TRUE(lines[0].ends_with(
      "event=retry error_class=json_parse stage=inference attempt=2 next_action=retry "
      "class=uncertain\n"))
      << lines[0];
}

}  // namespace
}  // namespace vornami::engine

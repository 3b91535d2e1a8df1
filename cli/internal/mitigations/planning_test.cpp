/*
 * Checks when planning guidance is put into a chat request, which text is chosen and where it
 * lands. Conversations are built message by message, turned into a request and handed to an inject
 * function that reports whether it changed anything; the tests then read the inserted system or
 * thinking message back and compare it with full copies of the texts. The remaining tests cover
 * smaller steps on parsed messages: picking the plan out of recent messages, judging its
 * questions, counting gates and locating the last plan exit. Order inside a conversation matters,
 * since messages are told apart by position.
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
using testing::ReadInput;
using testing::StringKey;
using testing::ToolUse;

// The expected texts are written out in full, so a change of wording in the injected guidance
// fails the comparison. The two leading line feeds are part of what is compared.
const std::string kPlanModeGuidance =
    "\n\n[GUIDANCE: You are in PLAN MODE — read-only tools only (no Edit, Write, Bash).\n"
    "STEP 1: Use Glob to find relevant files in the project.\n"
    "STEP 2: Read key files (CLAUDE.md, config, existing implementations) to understand the architecture.\n"
    "STEP 3: Check if the requested feature or similar functionality already exists.\n"
    "STEP 4: After 3-5 tool calls, present a structured plan listing specific files to change.\n"
    "Do NOT generate code. Do NOT use MCP tools (mcp__*) for exploration — use Glob, Read, Grep.\n"
    "Focus on understanding what exists before proposing what to build.]";
const std::string kAuditGuidance =
    "\n\n[GUIDANCE: You are auditing an existing implementation.\n"
    "First determine what already exists before searching broadly.\n"
    "After 3 tool calls you must state:\n- existing behavior\n- missing behavior\n"
    "- smallest files to change\n- next action\nDo not repeat identical tool calls.\n"
    "If a tool result says only \"found files,\" switch to reading content.\n"
    "If confidence drops, summarize and stop exploring.]";
// Expected as inserted thinking, not as a system message. The same text is replayed as assistant
// text in PlanWriteNudge, to stand for gates that were given earlier.
const std::string kQualityGate =
    "I wrote a plan but it has open questions I can answer. I should:\n"
    "1. Use Glob and Grep to find the files and patterns my questions are about\n"
    "2. Read those files to get concrete answers\n"
    "3. For questions that genuinely need user input (preferences, approach choices), call AskUserQuestion "
    "with labeled options — don't list them in text\n"
    "4. Rewrite the plan file replacing questions with concrete findings\n"
    "I must NOT call ExitPlanMode until the plan has actionable steps, not questions.";
const std::string kExitNudge =
    "[GUIDANCE: You wrote a plan. You MUST now call ExitPlanMode to present it to the user. Do not continue "
    "exploring or reading more files. Call ExitPlanMode immediately.]";

// Sizes are in bytes, and an em dash takes three of them in UTF-8, so a text holding one is longer
// here than its count of characters. Whoever edits a text has to change its number as well.
TEST(PlanningTest, TextsHaveTheirLengths) {
  EXPECT_EQ(kPlanModeGuidance.size(), 571u);
  EXPECT_EQ(kAuditGuidance.size(), 391u);
  EXPECT_EQ(kQualityGate.size(), 483u);
  EXPECT_EQ(kExitNudge.size(), 167u);
}

// The system message inserted before the last user message; empty when none.
std::string InsertedSystem(const Request& r) {
  auto m = MessagesOf(r);
  // Guidance is looked for one place before the end, so the request has to end with the user
  // message it precedes. The size check comes first because size() - 2 would wrap around for a
  // shorter list.
  if (m.size() < 2 || m[m.size() - 2]["role"] != "system") return "";
  return m[m.size() - 2]["content"];
}

TEST(PlanningTest, PlanningPrompt) {
  const std::string reminder = "<system-reminder>Plan mode is active.</system-reminder> add a flag";
  struct Case {
    const char* name;
    Conversation conversation;
    std::string want;
  };
  // The same complex task gets nothing on the first model and the audit text on the second, so the
  // model's context decides; the 24,000 token row still counts as small. Plan mode needs the
  // system-reminder tag: with it even a simple task gets the plan mode text, without it the same
  // words do nothing. An earlier assistant turn or an empty model name also gives nothing.
  const std::vector<Case> cases = {
      {"large context", Conversation("qwen3-coder:30b").User("refactor the parser"), ""},
      {"small context, complex task", Conversation("qwen3.5:2b").User("refactor the parser"), kAuditGuidance},
      {"at 24,000 tokens", Conversation("gemma4:26b").User("refactor the parser"), kAuditGuidance},
      {"simple task", Conversation("qwen3.5:2b").User("rename x to y"), ""},
      {"plan mode, simple task", Conversation("qwen3.5:2b").User(reminder), kPlanModeGuidance},
      {"plan mode words without a reminder", Conversation("qwen3.5:2b").User("Plan mode is active. rename x"), ""},
      {"not the first request",
       Conversation("qwen3.5:2b").User("refactor the parser").AssistantText("ok").User("go"), ""},
      {"no model", Conversation("").User("refactor the parser"), ""},
  };
  for (const auto& c : cases) {
    Request r = c.conversation.Build();
    // An empty want stands for two things at once: no message inserted and a return value of
    // false. Checking both catches a function that reports a change it did not make.
    EXPECT_EQ(injectPlanningPrompt(r), !c.want.empty()) << c.name;
    EXPECT_EQ(InsertedSystem(r), c.want) << c.name;
  }
}

// A Write call to a file under .claude/plans/, which these tests expect to be taken as a plan.
// Doubled braces are fmt's escape for literal ones. The content goes in without quotes around it,
// so Str has to deliver a complete JSON string.
std::string PlanWrite(std::string_view id, std::string_view content) {
  return ToolUse(id, "Write",
                 fmt::format(R"({{"file_path":"/repo/.claude/plans/p.md","content":{}}})", testing::Str(content)));
}

// The two outcomes exclude each other: either the quality gate as thinking or the exit nudge as a
// system message. A row with both columns empty expects an untouched request and false.
TEST(PlanningTest, PlanWriteNudge) {
  const std::string questions = "# Plan\n1. Add the flag\n\n## Open Questions\n- Where is the config loaded?\n";
  auto planned = [](std::string model, std::string_view plan) {
    Conversation c(std::move(model));
    c.User("add a flag").Assistant({PlanWrite("w1", plan)}).UserBlocks({testing::ToolResult("w1", "ok")});
    return c;
  };
  // Two gates are already in the conversation, and the plan still holds its open question. The
  // exit nudge is expected all the same: after two gates the redirect gives way, so the model is
  // not sent back to its questions without end.
  Conversation gated = planned("qwen3-coder:30b", questions);
  gated.Assistant({testing::TextBlock(kQualityGate)}).UserBlocks({testing::TextBlock("go")});
  gated.Assistant({testing::TextBlock(kQualityGate)}).UserBlocks({testing::TextBlock("go")});
  // An ExitPlanMode call after the plan was written means that it has been presented, so neither
  // text is due.
  Conversation exited = planned("qwen3-coder:30b", questions);
  exited.Assistant({ToolUse("x1", "ExitPlanMode", "{}")}).UserBlocks({testing::ToolResult("x1", "ok")});
  // There is no Write here at all; the UpdatedPlan call alone has to count as a plan.
  Conversation updated("qwen3-coder:30b");
  updated.User("plan it").Exchange("u1", "UpdatedPlan", R"({"plan":"1. x"})");
  Conversation emptyPlan = planned("qwen3-coder:30b", "");

  struct Case {
    const char* name;
    Conversation conversation;
    std::string thinking;
    std::string system;
  };
  const std::vector<Case> cases = {
      {"answerable questions, large model", planned("qwen3-coder:30b", questions), kQualityGate, ""},
      {"answerable questions, small model", planned("qwen3.5:2b", questions), "", kExitNudge},
      {"a plan of steps", planned("qwen3-coder:30b", "1. Add the flag\n2. Test it"), "", kExitNudge},
      {"after two gates", gated, "", kExitNudge},
      {"presented already", exited, "", ""},
      {"updated plan tool", updated, "", kExitNudge},
      {"an empty plan file still counts as written", emptyPlan, "", kExitNudge},
      {"no plan", Conversation("qwen3-coder:30b").User("u").Exchange("r", "Read", ReadInput("a")), "", ""},
  };
  for (const auto& c : cases) {
    Request r = c.conversation.Build();
    EXPECT_EQ(injectPlanWriteNudge(r), !c.thinking.empty() || !c.system.empty()) << c.name;
    EXPECT_EQ(InsertedThinking(r), c.thinking) << c.name;
    EXPECT_EQ(InsertedSystem(r), c.system) << c.name;
    EXPECT_FALSE(r.contains("x_loop_signal")) << c.name;
  }
}

// The conversation grows between the checks, so their order matters. At first both plan messages
// are in the window and the older one wins. Within a single message the last write wins, which is
// why the next check expects "third" and not "second".
TEST(PlanningTest, RecentPlanContent) {
  Conversation c;
  c.User("u")
      .Assistant({PlanWrite("w1", "first")})
      .UserBlocks({testing::ToolResult("w1", "ok")})
      .Assistant({PlanWrite("w2", "second"), PlanWrite("w3", "third")})
      .UserBlocks({testing::ToolResult("w2", "ok")});
  // The earliest message of the three wins.
  EXPECT_EQ(extractRecentPlanContent(parseMessages(c.Build()).value()), "first");
  c.Exchange("r1", "Read", ReadInput("a")).Exchange("r2", "Read", ReadInput("b"));
  // Now only the second message is within the last three.
  EXPECT_EQ(extractRecentPlanContent(parseMessages(c.Build()).value()), "third");
  // Three Read messages now fill the window and push the last plan message out, so both the
  // content and the write detection come back empty.
  c.Exchange("r3", "Read", ReadInput("c"));
  EXPECT_FALSE(extractRecentPlanContent(parseMessages(c.Build()).value()));
  EXPECT_FALSE(detectRecentPlanWrite(parseMessages(c.Build()).value()));
}

TEST(PlanningTest, AnswerableQuestions) {
  struct Case {
    std::string plan;
    bool want;
  };
  // Under a questions heading one question about the code is enough; without a heading it takes
  // two. A question for the user, such as "Do you want me to use X?", does not make up the second
  // one, and "Should I" fails even when "where is it" follows. An item needs a closing question
  // mark and a bullet or a one-digit number: "1)" and "2." pass, "10." does not. Spaces around an
  // item do no harm.
  const std::vector<Case> cases = {
      {"## Open Questions\n- Where is the config loaded?", true},
      {"- Where is the config loaded?", false},
      {"- Where is the config loaded?\n* How does the cache expire?", true},
      {"- Where is the config loaded?\n- Do you want me to use X?", false},
      {"## Questions\n- Do you want me to use X?", false},
      {"## Questions\n10. Where is it?", false},
      {"## Questions\n1) Where is it?", true},
      {"## Questions\n  2. What does the parser return?  ", true},
      {"## Questions\n- Where is the config loaded", false},
      {"## Unknowns\n- Should I rename where is it?", false},
  };
  for (const auto& c : cases) EXPECT_EQ(planContainsAnswerableQuestions(c.plan), c.want) << c.plan;
}

TEST(PlanningTest, QualityGateLogsAndCounts) {
  // The capture has to exist before the call whose log line is checked.
  testutil::LogCapture log;
  Request r = Conversation().User("u").Build();
  ASSERT_TRUE(injectPlanQualityGate(r));
  EXPECT_THAT(log.Lines(),
              Contains("[mitigations] plan quality gate triggered — redirecting to self-serve questions"));
  // Ties the two functions together: the text that one inserts must be the text that the other
  // counts.
  EXPECT_EQ(countRecentQualityGates(parseMessages(r).value()), 1);
}

TEST(PlanningTest, PlanExitBoundary) {
  Conversation c;
  c.User("u");                                                   // 0
  c.Exchange("r1", "Read", ReadInput("a"));                      // 1, 2
  c.Exchange("x3", "ExitPlanMode", "{}");                        // 3, 4
  c.Exchange("r2", "Read", ReadInput("a"));                      // 5, 6
  // The exit is the second block of its message and starts with a small letter, and it still has
  // to be found.
  c.Assistant({ToolUse("r3", "Read", "{}"), ToolUse("x7", "exitPlanMode", "{}")});  // 7
  c.UserBlocks({testing::ToolResult("x7", "ok")});               // 8
  // Of the exits at 3 and 7 the later one wins. The index is that of the assistant message with
  // the call, not of the result at 8.
  planExit e = planExitBoundary(parseMessages(c.Build()).value());
  EXPECT_EQ(e.index, 7);
  EXPECT_EQ(e.id, "x7");
  // Without an exit the index is -1, because 0 is a real message position.
  planExit none = planExitBoundary(parseMessages(Conversation().User("u").Build()).value());
  EXPECT_EQ(none.index, -1);
  EXPECT_EQ(none.id, "");
}

// The tag decides about the signal. A loop breaker tag is stored under x_loop_signal and logged,
// while another tag inserts its text and leaves the key absent.
TEST(PlanningTest, NudgeRaisesTheLoopSignalForLoopBreakerTags) {
  testutil::LogCapture log;
  Request r = Conversation().User("u").Build();
  ASSERT_TRUE(injectNudgeIntoLastUserMessage(r, "[GUIDANCE: x]", "phase1-redirect"));
  EXPECT_EQ(StringKey(r, "x_loop_signal"), "phase1-redirect");
  EXPECT_EQ(InsertedSystem(r), "[GUIDANCE: x]");
  EXPECT_THAT(log.Lines(), Contains("[mitigations] loop breaker phase1-redirect triggered"));

  Request other = Conversation().User("u").Build();
  ASSERT_TRUE(injectNudgeIntoLastUserMessage(other, "[GUIDANCE: x]", "plan_write_nudge"));
  EXPECT_FALSE(other.contains("x_loop_signal"));

  // With no user message there is no place for the nudge, and the signal must not be raised for a
  // nudge that was not inserted.
  Request noUser = Conversation().AssistantText("a").Build();
  EXPECT_FALSE(injectNudgeIntoLastUserMessage(noUser, "[GUIDANCE: x]", "phase1-redirect"));
  EXPECT_FALSE(noUser.contains("x_loop_signal"));
}

}  // namespace
}  // namespace vornami::mitigations

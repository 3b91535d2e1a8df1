#include "optimize/reminders.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "optimize/internal/test_helpers.h"
#include "testutil/agent_request.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/request_check.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ContextOf;
using testing::Msg;
using testing::WrittenBack;

std::string Reminder(std::string_view body) {
  return fmt::format("<system-reminder>{}</system-reminder>", body);
}

// A reminder of a kept kind, `bytes` long in all.
std::string KeptReminder(size_t bytes) {
  std::string r = Reminder("gitStatus: clean");
  r.insert(r.size() - 18, std::string(bytes - r.size(), 'g'));
  return r;
}

OptimizeConfig Window(int64_t window, int64_t output = 0) {
  OptimizeConfig cfg;
  cfg.ContextWindowTokens = window;
  cfg.OutputBudgetTokens = output;
  return cfg;
}

TEST(SystemReminderStripper, InputSpace) {
  testutil::LogCapture log;
  OptimizeConfig max_only;
  max_only.ContextMaxTokens = 10000;
  struct Case {
    std::string name;
    OptimizeConfig cfg;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"no window", OptimizeConfig{}, 0},
      {"window less the default reserve", Window(12096), 8000},
      {"own reserve", Window(12096, 96), 12000},
      {"max tokens when no window", max_only, 5904},
      {"never below zero", Window(100), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(availableInputTokens(c.cfg), c.want) << c.name;
  EXPECT_THAT(log.Lines(), Contains("[sysreminder] available input space: 8000 tokens (window=12096, output=4096)"));
}

TEST(SystemReminderStripper, KeepRule) {
  struct Case {
    std::string name;
    std::string reminder;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"largest kept at 8000", KeptReminder(12803), true},
      {"one byte more", KeptReminder(12804), false},
      {"drop list wins", Reminder("see CLAUDE.md; available skills: x"), false},
      {"neither list", Reminder("The date changed."), false},
      {"plan mode", Reminder("Plan mode still active. Keep planning."), true},
      {"case matters", Reminder("claudemd"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldKeepReminder(c.reminder, 8000), c.keep) << c.name;
}

// What one user message becomes, and the stripped and kept counts.
struct Outcome {
  std::string content;
  int64_t stripped = 0;
  int64_t kept = 0;
};

Outcome Strip(std::string_view content, int64_t window) {
  auto ctx = ContextOf(fmt::format(R"({{"model":"m","messages":[{{"role":"user","content":{}}}]}})", content));
  OptimizeConfig cfg = Window(window);
  EXPECT_THAT(SystemReminderStripper().Apply(ctx, cfg), testutil::IsOk());
  return {(*ctx.Messages)[0].content.text(), ctx.Trace->SystemRemindersStripped,
          ctx.Trace->SystemRemindersKept};
}

TEST(SystemReminderStripper, SelectiveAndStripAll) {
  const std::string git = Reminder("gitStatus: clean");
  const std::string skills = Reminder("The following skills are available: review");
  struct Case {
    std::string name;
    std::string content;  // raw JSON
    int64_t window;
    std::string want;     // raw JSON
    int64_t stripped, kept;
  };
  const std::vector<Case> cases = {
      {"only stripped reminders", json::Quote(skills + "\n" + skills), 32768, R"(".")", 2, 0},
      {"selective keeps line breaks", json::Quote(git + "\n\n\n\n" + skills + "\nfix\nit"), 32768,
       json::Quote(git + "\n\nfix\nit"), 1, 1},
      {"strip-all folds white space", json::Quote(git + "\n\n\n\n" + skills + "\nfix\nit"), 12095,
       R"("fix it")", 2, 0},
      // The text block with the kept reminder moves in front of the user's
      // own words, behind the result.
      {"kept reminder first",
       fmt::format(R"([{{"type":"text","text":"fix it"}},{{"type":"tool_result","tool_use_id":"t","content":"ok","is_error":true}},{{"type":"text","text":{},"cache_control":{{"type":"ephemeral"}}}}])",
                   json::Quote(git + skills)),
       12096,
       fmt::format(R"([{{"type":"tool_result","tool_use_id":"t","content":"ok","is_error":true}},{{"type":"text","text":{},"cache_control":{{"type":"ephemeral"}}}},{{"type":"text","text":"fix it"}}])",
                   json::Quote(git)),
       1, 1},
      // Nothing to strip: the blocks keep their order and bytes.
      {"only kept reminders",
       fmt::format(R"([{{"type":"tool_result","tool_use_id":"t","content":"ok"}},{{"type":"text","text":{}}}])",
                   json::Quote(git)),
       12096,
       fmt::format(R"([{{"type":"tool_result","tool_use_id":"t","content":"ok"}},{{"type":"text","text":{}}}])",
                   json::Quote(git)),
       0, 1},
      // Results are never searched or counted.
      {"reminder inside a result",
       fmt::format(R"([{{"type":"tool_result","tool_use_id":"t","content":{}}},{{"type":"text","text":"go"}}])",
                   json::Quote(skills)),
       32768,
       fmt::format(R"([{{"type":"tool_result","tool_use_id":"t","content":{}}},{{"type":"text","text":"go"}}])",
                   json::Quote(skills)),
       0, 0},
      {"blocks left empty", fmt::format(R"([{{"type":"text","text":{}}},{{"type":"text","text":" "}}])", json::Quote(skills)),
       32768, R"([{"type":"text","text":"."}])", 1, 0},
  };
  for (const auto& c : cases) {
    Outcome o = Strip(c.content, c.window);
    EXPECT_EQ(o.content, Msg("user", c.want).content.text()) << c.name;
    EXPECT_EQ(o.stripped, c.stripped) << c.name;
    EXPECT_EQ(o.kept, c.kept) << c.name;
  }
  EXPECT_EQ(collapseMultipleNewlines("\n a\n\n\n\n\nb\n\n"), "a\n\nb");
}

// Both strippers hand the memo the blocks they wrote a message from: what
// it then serves for the new content is what decoding that content gives,
// whatever the blocks held (keys the record does not know, block types it
// does not name, escapes, lone surrogates, blocks left empty).
TEST(SystemReminderStripper, MemoServesWhatTheNewContentDecodesTo) {
  const std::string drop = json::Quote(Reminder("The following skills are available: x"));
  const std::string keep = json::Quote(Reminder("gitStatus: clean"));
  auto text = [](std::string_view quoted, std::string_view extra = "") {
    return fmt::format(R"({{"type":"text","text":{}{}}})", quoted, extra);
  };
  const std::string odd_text = json::Quote("\"q\" \\ <b> & \u2028 \u00e9 \U0001F600\n\n\n\n" +
                                           Reminder("available skills") + "\t end");
  const std::vector<std::string> contents = {
      // A failed result with keys the record does not know, then the reminder.
      fmt::format(R"([{{"type":"tool_result","tool_use_id":"t1","content":"boom","is_error":true,)"
                  R"("cache_control":{{"type":"ephemeral"}}}},{}])",
                  text(json::Quote("keep this\n\n\n" + Reminder("available skills")))),
      // A block type the record does not name, with members of its own.
      fmt::format(R"([{{"type":"server_tool_use","id":"s1","name":"web","input":{{"q":"x"}},"extra":[1,{{"a":null}}]}},{}])",
                  text(json::Quote("see " + Reminder("auto memory") + " this"), R"(,"cache_control":{"type":"ephemeral"},"citations":[])")),
      // Escapes of every kind around the reminder.
      fmt::format("[{},{}]", text(odd_text), text(keep)),
      // Only reminders and blank text: one "." block is left.
      fmt::format("[{},{}]", text(drop), text(R"(" \n")")),
      fmt::format("[{},{}]", text(R"("")"), text(drop)),
      // Escaped lone surrogates, which read as U+FFFD.
      fmt::format("[{}]", text(R"("\ud800 kept \udfff)" + drop.substr(1))),
      // The same key twice: the last one is the block's.
      fmt::format(R"([{{"type":"text","text":"first","text":{}}},{{"type":"image","source":{{"type":"base64","media_type":"image/png","data":"iVBO"}}}}])",
                  drop),
      // A result holding blocks with a reminder of their own, left as it is.
      fmt::format(R"([{{"type":"tool_result","tool_use_id":"t2","content":[{}]}},{}])", text(drop),
                  text(json::Quote("go " + Reminder("auto memory")))),
  };
  for (bool selective : {true, false}) {
    for (const auto& content : contents) {
      SCOPED_TRACE(::testing::Message() << (selective ? "selective: " : "strip all: ") << content);
      Messages in = {Msg("user", content)};
      translate::ContentMemo memo;
      ASSERT_NE(memo.Blocks(in[0].content), nullptr);
      Messages out = selective ? stripSystemRemindersSelective(in, 1'000'000, &memo)
                               : stripSystemReminders(in, &memo);
      EXPECT_NE(out[0].content.text(), content) << "the stripper changed nothing";
      testing::ExpectMemoMatchesFreshDecode(memo, out);
    }
  }
}

TEST(SystemReminderStripper, AgentRequest) {
  auto ctx = ContextOf(testutil::AgentRequest(64 * 1024));
  const std::string before = WrittenBack(ctx);
  const auto count = [](std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const size_t errors = count(before, R"("is_error":true)");
  ASSERT_GT(errors, 0u);

  OptimizeConfig cfg = Window(32768);
  ASSERT_THAT(SystemReminderStripper().Apply(ctx, cfg), testutil::IsOk());
  const std::string after = WrittenBack(ctx);
  // The project instructions and date stay; skills and task nags go.
  EXPECT_THAT(after, HasSubstr("# claudeMd"));
  EXPECT_THAT(after, Not(HasSubstr("skills are available")));
  EXPECT_THAT(after, Not(HasSubstr("task tools haven't been used")));
  EXPECT_EQ(ctx.Trace->SystemRemindersKept, 1);
  EXPECT_GE(ctx.Trace->SystemRemindersStripped, 2);  // the skills list and the task nags
  EXPECT_EQ(count(after, R"("is_error":true)"), errors);
  EXPECT_TRUE(testutil::IsValidMessagesRequest(after));

  // A request without messages is left alone.
  auto empty = ContextOf(R"({"model":"m"})");
  ASSERT_THAT(SystemReminderStripper().Apply(empty, cfg), testutil::IsOk());
  EXPECT_FALSE(empty.Messages.has_value());
}

}  // namespace
}  // namespace vornami::optimize

/*
 * Checks the nudges and the compaction by building whole conversations, running one step on the
 * request and reading back what was inserted or replaced. The checkpoint tests use a
 * ConversationState with a fixed clock and the conversation id "conv", so a stored checkpoint or
 * main file can be found again by that name. The compaction tests steer the code through
 * environment variables, which their fixture clears first. Expected texts are spelled out in full,
 * so the wording is under test as well.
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
#include "testutil/temp_dir.h"

namespace vornami::mitigations {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Conversation;
using testing::InsertedThinking;
using testing::MessagesOf;
using testing::ResultContent;
using testing::ReadInput;
using testing::Str;
using testing::ToolResult;
using testing::ToolUse;

// Repeated here because the constants of the same name sit in an unnamed namespace of the
// implementation and cannot be reached from this file.
const std::string kTakeStock =
    "Let me take stock of what I've found so far.\n"
    "What already exists? I need to list the files, functions, and UI elements I've discovered.\n"
    "What is missing relative to the user's request?\n"
    "What is the smallest file set I need to change? Ideally just 1 file.\n"
    "I should decide: do I have enough to IMPLEMENT now, do I need exactly ONE more targeted lookup, or should "
    "I SUMMARIZE what I know?\n"
    "I should not search broadly — I need to focus on the specific file to change.";
const std::string kSixTurns =
    "I've used 6 turns already. If I haven't started editing, I must now. Let me state my plan clearly and "
    "execute the changes.";

// The two models lie on either side of the 24,000-token limit in smallContext, so the first gets
// checkpoints and the second does not.
constexpr std::string_view kSmall = "qwen3.5:2b";  // a 16,000-token budget
constexpr std::string_view kLarge = "qwen3:8b";    // 28,000 tokens

// Gives a test a state whose clock stands still, which makes the stored checkpoint time
// predictable. The state lives for one test, and steps within that test see what earlier steps
// stored.
class CheckpointTest : public ::testing::Test {
 protected:
  ConversationState state_{[] { return int64_t{1'700'000'000}; }};
};

// Runs a table of conversations through injectCheckpoint and compares the return value, the
// inserted text and the stored checkpoint time. A case that expects no text must leave no
// checkpoint behind either.
TEST_F(CheckpointTest, TakeStockAndSixTurns) {
  struct Case {
    std::string name;
    Conversation c;
    std::string want;  // empty: nothing inserted
  };
  auto task = [](std::string_view model) { return Conversation(std::string(model)).User("add a dark mode toggle"); };
  std::vector<Case> cases;
  // Three reads with usable results meet the rule of exactly three; the next two cases change only
  // the number of results or the model.
  cases.push_back({"three results", task(kSmall).Reads(3, {"a.js", "b.js", "c.js"}), kTakeStock});
  cases.push_back({"two results", task(kSmall).Reads(2, {"a.js"}), ""});
  cases.push_back({"large context", task(kLarge).Reads(3, {"a.js", "b.js", "c.js"}), ""});
  {
    // An error and a blank result do not count.
    Conversation c = task(kSmall).Reads(2, {"a.js"});
    c.Assistant({ToolUse("e", "Read", ReadInput("x.js"))})
        .Raw(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"e","content":"no such file","is_error":true}]})");
    // Together with the error above, this makes four turns but still two successful results, one
    // short of the minimum.
    c.Exchange("w", "Read", ReadInput("y.js"), " \n\t ");
    cases.push_back({"error and blank", c, ""});
  }
  {
    // "is_error" that does not decode as a switch: successful.
    Conversation c = task(kSmall).Reads(2, {"a.js"});
    c.Assistant({ToolUse("e", "Read", ReadInput("x.js"))})
        .Raw(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"e","content":"body","is_error":"yes"}]})");
    cases.push_back({"odd is_error", c, kTakeStock});
  }
  {
    // Five reads are five turns and five results, past the point for the first text. The text-only
    // assistant message that follows is the sixth turn and adds no result.
    Conversation c = task(kSmall).Reads(5, {"a.js", "b.js"});
    c.AssistantText("thinking about it").User("go on");
    cases.push_back({"six turns", c, kSixTurns});
    // Continues the same conversation: at seven turns the exact comparison with six no longer
    // holds. The case above keeps its own copy, so it is not affected.
    c.AssistantText("still thinking").User("go on");
    cases.push_back({"seven turns", c, ""});
  }
  cases.push_back({"four results at four turns", task(kSmall).Reads(4, {"a.js"}), ""});
  {
    // The result of the edit counts as successful too, which makes three in all. Only the edit
    // itself keeps the text away, as the lower-case case below shows with the same counts.
    Conversation c = task(kSmall).Exchange("e1", "Edit", R"({"file_path":"a.js"})").Reads(2, {"a.js"});
    cases.push_back({"edited", c, ""});
  }
  {
    // Only the agent's own spelling counts as an edit here.
    Conversation c = task(kSmall).Exchange("e1", "edit", R"({"file_path":"a.js"})").Reads(2, {"a.js"});
    cases.push_back({"lower-case edit", c, kTakeStock});
  }
  for (auto& c : cases) {
    // A new state per case, since the cases share the id "conv" and a checkpoint from one would
    // otherwise show up in the next.
    ConversationState state{[] { return int64_t{1'700'000'000}; }};
    Request r = c.c.Member("x_conversation_id", Str("conv")).Build();
    EXPECT_EQ(injectCheckpoint(r, state), !c.want.empty()) << c.name;
    EXPECT_EQ(InsertedThinking(r), c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(state.CheckpointFiredAt("conv")) << c.name;
    } else {
      // The fixed clock's value proves that the time came from state.Now().
      EXPECT_EQ(state.CheckpointFiredAt("conv"), 1'700'000'000) << c.name;
    }
  }
}

// Covers the three conditions of the budget: an earlier checkpoint, the number of distinct files
// since the last edit, and a small context.
TEST_F(CheckpointTest, EvidenceBudgetFollowsACheckpoint) {
  // Builds one early read, an optional edit, then n reads of different files. The lower-case
  // "write" is deliberate: the budget accepts that spelling, where the checkpoint does not.
  auto reads = [](int n, bool edited) {
    Conversation c(std::string{kSmall});
    c.User("explain how caching works").Member("x_conversation_id", Str("conv"));
    c.Exchange("old", "Read", ReadInput("before-edit.go"));
    if (edited) c.Exchange("e", "write", R"({"file_path":"x.go","content":"x"})");
    for (int i = 0; i < n; ++i) c.Exchange(fmt::format("r{}", i), "Read", ReadInput(fmt::format("f{}.go", i)));
    return c;
  };
  // Not armed without a checkpoint.
  Request unarmed = reads(5, false).Build();
  // Six distinct files would be enough for the block form, so the missing checkpoint is the only
  // thing that stops it.
  EXPECT_FALSE(injectEvidenceBudget(unarmed, evidenceBudgetForm::kBlock, state_));

  // Arms the budget directly, without going through injectCheckpoint. The cases below share this
  // state, because the budget does not alter it.
  state_.StoreCheckpoint("conv", 1);
  struct Case {
    int files;
    bool edited;
    evidenceBudgetForm form;
    std::string want;
  };
  const std::vector<Case> cases = {
      {4, false, evidenceBudgetForm::kBlock,
       "I've read 4 files without producing an answer. I MUST stop reading and synthesize my findings now. Let me "
       "summarize the key patterns I've observed across these files. No more Read calls — I need to produce my "
       "analysis."},
      {4, true, evidenceBudgetForm::kBlock,
       "I've read 4 files without making any changes. I MUST stop reading and start implementing now. Let me list "
       "the files I need to change and the specific changes for each. No more Read calls — I need to Write or "
       "Edit."},
      {3, true, evidenceBudgetForm::kBlock, ""},
      {3, false, evidenceBudgetForm::kGuidance,
       "I've read 3 files. Do I really need more? I should consider: either I produce my analysis with what I "
       "have, or I identify the single specific fact I still need."},
      {2, true, evidenceBudgetForm::kGuidance,
       "I've read 2 files without making changes. Do I really need more information? Let me consider: either I "
       "begin implementing with what I have, or I identify the single specific fact I still need."},
      {1, true, evidenceBudgetForm::kGuidance, ""},
      {4, true, evidenceBudgetForm::kGuidance, ""},
  };
  for (const auto& c : cases) {
    // Without an edit the file read first is one more of the set.
    Request r = reads(c.edited ? c.files : c.files - 1, c.edited).Build();
    EXPECT_EQ(injectEvidenceBudget(r, c.form, state_), !c.want.empty()) << c.files << c.edited;
    EXPECT_EQ(InsertedThinking(r), c.want) << c.files << c.edited;
  }

  // Reading one file twice counts it once; large models never get it.
  Conversation twice = reads(0, false);
  // The second read of the same path leaves the set at one file, below the two that guidance
  // needs.
  twice.Exchange("a", "Read", ReadInput("before-edit.go"));
  Request t = twice.Build();
  EXPECT_FALSE(injectEvidenceBudget(t, evidenceBudgetForm::kGuidance, state_));
  Conversation large(std::string{kLarge});
  // Four distinct files under an armed conversation id, so only the model's larger context can be
  // the reason for the refusal.
  large.User("explain").Member("x_conversation_id", Str("conv")).Reads(4, {"a", "b", "c", "d"});
  Request l = large.Build();
  EXPECT_FALSE(injectEvidenceBudget(l, evidenceBudgetForm::kBlock, state_));
}

// Walks one state through the life of the hint: no main file, blocked by the model's own words,
// given once, then refused. The order of these steps matters, because the later ones rely on what
// the earlier ones left in the state.
TEST_F(CheckpointTest, SufficientEvidenceOncePerConversation) {
  // Two distinct files read and no edit, so the outcome hangs on the state and on the last words
  // of the assistant.
  auto conv = [](std::string_view lastWords) {
    Conversation c;
    c.User("fix the login form").Member("x_conversation_id", Str("conv"));
    c.Exchange("r1", "Read", ReadInput("src/app.js")).Exchange("r2", "Read", ReadInput("src/form.js"));
    c.AssistantText(lastWords).User("go on");
    return c.Build();
  };
  testutil::LogCapture log;
  // No main file detected yet.
  Request r0 = conv("ok");
  EXPECT_FALSE(injectSufficientEvidenceHint(r0, state_));

  state_.MarkMainFile("conv", "src/form.js");
  // A main file of another conversation, which must not turn up in the hint for "conv".
  state_.MarkMainFile("other", "src/zzz.js");
  // Mixed case on purpose: the phrase list is in lower case and the search has to ignore the
  // difference.
  Request blocked = conv("I'm Still Searching for the handler");
  EXPECT_FALSE(injectSufficientEvidenceHint(blocked, state_));
  EXPECT_THAT(log.Lines(), Contains("[mitigations] sufficient-evidence suppressed: blocker language detected"));

  Request r1 = conv("ok");
  // Succeeds although the blocked request came first, which shows that a suppressed hint does not
  // use up the one allowed.
  EXPECT_TRUE(injectSufficientEvidenceHint(r1, state_));
  EXPECT_EQ(InsertedThinking(r1),
            "I've read 2 files now. I found the main implementation in src/form.js. I likely have enough context "
            "to plan my changes. I should move to implementation rather than reading more files.");
  // The same request as r1, so the refusal can come only from the mark stored in the state.
  Request r2 = conv("ok");
  EXPECT_FALSE(injectSufficientEvidenceHint(r2, state_));

  // Either spelling of an edit ends the need; one distinct file is not enough.
  ConversationState fresh;
  fresh.MarkMainFile("conv", "src/form.js");
  Conversation edited;
  edited.User("fix").Member("x_conversation_id", Str("conv")).Reads(2, {"a.js", "b.js"});
  edited.Exchange("e", "edit", R"({"file_path":"a.js"})");
  Request e = edited.Build();
  EXPECT_FALSE(injectSufficientEvidenceHint(e, fresh));
  Conversation one;
  // Three reads of one path leave a set of one, below the two distinct files required.
  one.User("fix").Member("x_conversation_id", Str("conv")).Reads(3, {"a.js"});
  Request o = one.Build();
  EXPECT_FALSE(injectSufficientEvidenceHint(o, fresh));
}

// Covers string content and block content, and the limit of two messages.
TEST_F(CheckpointTest, BlockerLanguageInTheLastTwoAssistantMessages) {
  // Puts a user message after each assistant message, which also shows that user messages do not
  // use up the two places.
  auto msgs = [](std::vector<std::string> assistants) {
    Conversation c;
    c.User("task");
    for (auto& a : assistants) c.Raw(a).User("next");
    return *parseMessages(c.Build());
  };
  auto text = [](std::string_view t) { return fmt::format(R"({{"role":"assistant","content":{}}})", Str(t)); };
  auto blocks = [](std::string_view t) {
    // The tool call beside the text has an empty input; the search passes over it and still finds
    // the phrase in the text block.
    return fmt::format(R"({{"role":"assistant","content":[{{"type":"text","text":{}}},{{"type":"tool_use","id":"x","name":"Read","input":{{}}}}]}})",
                       Str(t));
  };
  EXPECT_TRUE(hasBlockerLanguage(msgs({text("I NEED TO CHECK the tests"), text("fine")})));
  EXPECT_TRUE(hasBlockerLanguage(msgs({blocks("blocked by the config"), text("fine")})));
  // The phrase is in the third message from the end, out of reach of the search.
  EXPECT_FALSE(hasBlockerLanguage(msgs({text("I need to find it"), text("fine"), text("done")})));
  EXPECT_FALSE(hasBlockerLanguage(msgs({text("all clear"), text("done")})));
}

// Twelve messages, user first: Reads of a.go in the first two assistant
// messages (with b.go beside the first), a Grep twice, and the same Read again
// inside the protected last four assistant messages.
Request CompactionHistory() {
  Conversation c;
  c.User("find the bug")
      .Assistant({ToolUse("r1", "Read", ReadInput("a.go")), ToolUse("r2", "Read", ReadInput("b.go"))})
      .UserBlocks({ToolResult("r1", "a body one"), ToolResult("r2", "b body")})
      .Exchange("r3", "Read", ReadInput("a.go"), "a body two")                       // 3, 4
      .Exchange("g1", "Grep", R"({"pattern":"foo","path":"src"})", "src/x.go:1")    // 5, 6
      .Exchange("g2", "Grep", R"({"pattern":"foo","path":"src"})", "src/x.go:1")    // 7, 8
      .Exchange("r4", "Read", ReadInput("a.go"), "a body three")                     // 9, 10
      .Assistant({ToolUse("r5", "Read", ReadInput("b.go"))});                       // 11
  return c.Build();
}

// Clears both switches before each test, so values set in the developer's shell cannot change the
// outcome. Each test then sets what it needs.
class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VORNAMI_COMPACTION", std::nullopt);
    env_.Set("VORNAMI_COMPACTION_LOG", std::nullopt);
  }
  testutil::ScopedEnv env_;
};

TEST_F(CompactionTest, RepeatedReadsAndSearchesBecomeSummaries) {
  env_.Set("VORNAMI_COMPACTION", "1");
  testutil::LogCapture log;
  // The protected tail starts at the fourth assistant message from the end
  // (index 5): the calls at 1 and 3 are compared, Grep g1 is in the tail.
  Request r = CompactionHistory();
  EXPECT_TRUE(compactConversationContext(r));
  // The number is the index of the later call's message, not a count of assistant turns: the
  // second read of a.go is the second assistant message but stands at index 3.
  EXPECT_EQ(ResultContent(r, "r1"), "[SUMMARY: Previously read a.go — superseded by later read at turn 3]");
  // Only the repeated call's result: its neighbour keeps its content.
  EXPECT_EQ(ResultContent(r, "r2"), "b body");
  EXPECT_EQ(ResultContent(r, "r3"), "a body two");
  EXPECT_EQ(ResultContent(r, "g1"), "src/x.go:1");
  // The read at index 9 repeats a.go once more, but it is in the tail. It neither loses its result
  // nor supersedes r3, which keeps its content above.
  EXPECT_EQ(ResultContent(r, "r4"), "a body three");
  EXPECT_THAT(log.Lines(), Contains("[mitigations] compacted 1 superseded tool results"));
}

// Shows that the key ignores the spelling of the tool name but not the path: g2 replaces g1, while
// g3 searches another directory and stands on its own.
TEST_F(CompactionTest, RepeatedGrepBeforeTheTail) {
  env_.Set("VORNAMI_COMPACTION", "1");
  Conversation c;
  c.User("find foo")
      .Exchange("g1", "Grep", R"({"pattern":"foo","path":"src"})", "one")
      .Exchange("g2", "grep", R"({"pattern":"foo","path":"src"})", "two")
      .Exchange("g3", "Grep", R"({"pattern":"foo","path":"lib"})", "three");
  // Fills the protected tail with four assistant messages from index 7 on, so the three searches
  // at 1, 3 and 5 are open to compaction. Glob calls are not compared, although these repeat each
  // other.
  for (int i = 0; i < 4; ++i) c.Exchange(fmt::format("t{}", i), "Glob", R"({"pattern":"*"})", "x");
  Request r = c.Build();
  EXPECT_TRUE(compactConversationContext(r));
  EXPECT_EQ(ResultContent(r, "g1"), "[SUMMARY: Previously read foo src — superseded by later read at turn 3]");
  EXPECT_EQ(ResultContent(r, "g2"), "two");
  EXPECT_EQ(ResultContent(r, "g3"), "three");
}

TEST_F(CompactionTest, DryRunOnlyReports) {
  env_.Set("VORNAMI_COMPACTION_LOG", "1");
  testutil::LogCapture log;
  Request r = CompactionHistory();
  // Taken from a second look at the same history below: the silent run has to leave exactly this
  // text.
  const std::string before = r.at("messages").text();
  EXPECT_FALSE(compactConversationContext(r));
  EXPECT_THAT(log.LinesWith("[compaction-dry-run]"),
              ElementsAre("[compaction-dry-run] would remove: Read a.go at msg index 1 (superseded by msg 3)"));
  auto m = MessagesOf(r);
  EXPECT_EQ(ResultContent(r, "r1"), "a body one");
  // Twelve messages plus the added system message, which lands ahead of the last user message.
  ASSERT_EQ(m.size(), 13u);
  EXPECT_EQ(m[10], nlohmann::json({{"role", "system"},
                                   {"content", "[SUMMARY: Compaction would remove 1 superseded results: Read a.go]"}}));

  // The silent form never runs the dry run.
  Request silent = CompactionHistory();
  EXPECT_FALSE(compactConversationContextSilent(silent));
  EXPECT_EQ(silent.at("messages").text(), before);
  // With real compaction switched on, the silent form replaces results just as the other one does.
  env_.Set("VORNAMI_COMPACTION", "1");
  EXPECT_TRUE(compactConversationContextSilent(silent));
  EXPECT_EQ(ResultContent(silent, "r1"), "[SUMMARY: Previously read a.go — superseded by later read at turn 3]");
}

// Compares whole requests before and after, so any change at all would fail the test, not only a
// lost result.
TEST_F(CompactionTest, OffOrShortDoesNothing) {
  Request off = CompactionHistory();
  const Request before = off;
  EXPECT_FALSE(compactConversationContext(off));
  EXPECT_EQ(off, before);
  env_.Set("VORNAMI_COMPACTION", "true");  // only "1" switches it on
  EXPECT_FALSE(compactConversationContext(off));
  EXPECT_EQ(off, before);

  env_.Set("VORNAMI_COMPACTION", "1");
  Conversation c;
  // The file is read twice, but six messages are below the minimum of eight, so the repeat stays
  // as it is.
  c.User("x").Exchange("a", "Read", ReadInput("a.go")).Exchange("b", "Read", ReadInput("a.go")).AssistantText("z");
  Request shortOne = c.Build();  // 6 messages
  const Request shortBefore = shortOne;
  EXPECT_FALSE(compactConversationContext(shortOne));
  EXPECT_EQ(shortOne, shortBefore);
}

}  // namespace
}  // namespace vornami::mitigations

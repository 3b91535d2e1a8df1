/*
 * Drives the exploration budget with synthetic agent conversations and checks what it leaves in
 * the request: a nudge, a rescue request or a forced answer. Many tests build a conversation with
 * Explore, pass it through Break and compare the resulting Outcome; the others call the
 * lower-level helpers directly. The budget lives in a ConversationState entry found by the
 * conversation's fingerprint or its x_conversation_id, so requests that open with the same task
 * share it. A test therefore either reuses state_ to watch the budget carry over, or gives each
 * case a state of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"
#include "mitigations/internal/testing.h"
#include "testutil/log_capture.h"
#include "testutil/stream_check.h"
#include "testutil/temp_dir.h"

namespace vornami::mitigations {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Conversation;
using testing::MessagesOf;
using testing::ReadInput;
using testing::StringKey;
using testing::TextBlock;
using testing::ToolResult;
using testing::ToolUse;

// The states built here read this constant as their clock, so no time passes between two calls and
// EffectiveTurns can compare lastSeen exactly.
constexpr int64_t kNow = 1'800'000'000;

// The reminder ahead of the task is what puts a conversation into plan mode. The task behind it is
// Explore's default one, so the relaxed limits compare directly with the ordinary ones.
constexpr std::string_view kPlanReminder =
    "<system-reminder>Plan mode is active. Explore read-only.</system-reminder> fix the parser bug";

// What one loop-breaker run left in the request.
struct Outcome {
  // The return value of injectLoopBreaker, which is true for a nudge, a rescue and a forced answer
  // alike; the other fields tell these apart.
  bool fired = false;
  std::string nudge{};   // text of the inserted system message
  std::string signal{};  // x_loop_signal
  std::string rescue{};  // x_planner_rescue_requested
  std::string answer{};  // the forced answer's text
  // Stays null unless an answer was forced, so is_null() is how the tests ask "not terminated".
  // Indexing a null value yields null again, so an expected reason fails its comparison instead of
  // throwing.
  nlohmann::json metadata{};  // the forced answer's metadata
};

// Collects the result from three places: top-level control keys, an inserted system message, and
// the event stream of a forced answer. A key that was not set reads as "", which leaves its field
// empty.
Outcome Inspect(const Request& r, bool fired) {
  Outcome o{.fired = fired, .signal = StringKey(r, "x_loop_signal"),
            .rescue = StringKey(r, "x_planner_rescue_requested")};
  for (const auto& m : MessagesOf(r)) {
    // With several system messages the last one would win; the conversations built here bring none
    // of their own, so what is found is the nudge.
    if (m["role"] == "system") o.nudge = m["content"].get<std::string>();
  }
  // The stream is checked as a whole before its events are picked apart. The expectation is
  // non-fatal, so the fields below are still filled in when it fails.
  const std::string sse = StringKey(r, "x_loop_breaker_response");
  if (!sse.empty()) {
    EXPECT_TRUE(testutil::IsValidMessagesStream(sse));
    for (std::string_view line : base::Split(sse, "\n")) {
      if (!line.starts_with("data: ")) continue;
      // 6 is the length of "data: "; the rest of the line is one complete JSON event.
      auto e = nlohmann::json::parse(line.substr(6));
      if (e["type"] == "message_start") o.metadata = e["message"]["metadata"];
      // Assigned, not appended: a forced answer carries its whole text in a single delta, as
      // SyntheticStreamBytes pins down.
      if (e["type"] == "content_block_delta") o.answer = e["delta"]["text"];
    }
  }
  return o;
}

// Takes the request by value, so the caller's copy stays as built. Passing the same one twice
// therefore presents an identical payload, which SameRequestTwiceIsChargedOnce depends on.
Outcome Break(Request r, ConversationState& state) {
  const bool fired = injectLoopBreaker(r, state);
  return Inspect(r, fired);
}

// A task and `turns` Read calls cycling over three files, so the model keeps
// re-reading; Write and Edit are offered unless told otherwise.
Conversation Explore(int turns, std::string_view task = "fix the parser bug", bool offerEdits = true) {
  Conversation c;
  c.User(task).Reads(turns, {"src/a.go", "src/b.go", "src/c.go"});
  // The offered tools choose the wording of a nudge: with Edit and Write it asks for code, without
  // them for a summary of the findings.
  c.Tools(offerEdits ? std::vector<std::string>{"Read", "Grep", "Edit", "Write"}
                     : std::vector<std::string>{"Read", "Grep"});
  return c;
}

class LoopBreakerTest : public ::testing::Test {
 protected:
  // Clears both switches first, so a value in the developer's environment cannot change the
  // results; single tests then set "0" where they need a feature off.
  void SetUp() override {
    env_.Set("VORNAMI_LOOP_BREAKER", std::nullopt);
    env_.Set("VORNAMI_PLANNER_RESCUE", std::nullopt);
  }
  testutil::ScopedEnv env_;
  ConversationState state_{[] { return kNow; }};
};

// The offered tools are read for their names alone; the answer is the one a
// decoding of every tool gives, for a list read before (the answer kept) or
// after another.
TEST(LoopBreakerTools, WriteOrEditOffered) {
  struct Case {
    const char* name;
    const char* tools;  // nullptr: no "tools"
    bool want;
  } cases[] = {
      {"no tools", nullptr, false},
      {"edit among others", R"([{"name":"Read","input_schema":{"name":"Edit"}},{"name":"Edit"}])", true},
      {"write", R"([{"description":"x","name":"Write"}])", true},
      {"lower case is another tool", R"([{"name":"edit"},{"name":"write"}])", false},
      {"the last name counts", R"([{"name":"Edit","name":"Read"}])", false},
      {"the last name counts too", R"([{"name":"Read","name":"Write"}])", true},
      {"escaped name", R"([{"name":"Ed\u0069t"}])", true},
      {"name not a string", R"([{"name":7},{"name":null}])", false},
      {"an item that is no object", R"(["Edit",{"name":"Edit"}])", false},
      {"not compact", R"([ {"name" : "Edit"} ])", true},
      {"not a list", R"({"name":"Edit"})", false},
  };
  for (const auto& c : cases) {
    Request r;
    if (c.tools != nullptr) r["tools"] = json::Raw::Trusted(c.tools);
    EXPECT_EQ(hasWriteEditTools(r), c.want) << c.name;
    EXPECT_EQ(hasWriteEditTools(r), c.want) << c.name << ", again";
  }
}

// The four numbers are turn counts in rising order: first nudge, budget warning, budget exhausted,
// absolute cap. They depend on the model's name and its token profile, so a change to a profile
// can move them too.
TEST_F(LoopBreakerTest, Thresholds) {
  struct Case {
    const char* model;
    loopBreakerThresholds want;
  };
  const std::vector<Case> cases = {
      {"qwen3.5:9b", {10, 18, 25, 30}},
      {"qwen3:0.6b", {5, 8, 12, 18}},
      {"llama3.1:8b", {10, 18, 25, 35}},     // 12,000-token profile
      {"gemma4:26b", {12, 22, 30, 40}},      // 24,000
      {"qwen3-coder:30b", {12, 22, 30, 40}},  // 40,000
      {"mistral:7b", {6, 10, 15, 20}},       // the catch-all's 8,192
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getLoopBreakerThresholds(Conversation(c.model).User("x").Build()), c.want) << c.model;
  }
}

// Walks the two nudging phases at their exact edges: 9 turns give nothing, 10 the first nudge, 18
// the warning. The general wording replaces the code wording when no edit tool is offered or when
// the task asks for an explanation.
TEST_F(LoopBreakerTest, PhasesOfAReReadingModel) {
  const std::string phase1Code =
      "[GUIDANCE: You have explored for 10 turns without writing code. Before your next tool call:\n"
      "1. State what you've learned so far (2-3 sentences)\n"
      "2. State what specific information you still need\n"
      "3. If you have enough context, begin making changes now — start with the file you are most "
      "confident about]";
  const std::string phase1General =
      "[GUIDANCE: You have explored for 10 turns. State what you've learned so far. If you have enough "
      "information, summarize your findings and return a complete answer now.]";
  const std::string phase2Code =
      "[BLOCK: EXPLORATION BUDGET WARNING — 18 of 25 turns used without producing output.\n"
      "You MUST begin writing code in your next response, or clearly state what single piece\n"
      "of information is blocking you. Do not read files you have already read.]";
  const std::string phase2General =
      "[BLOCK: EXPLORATION BUDGET WARNING — 18 of 25 turns used without producing output.\n"
      "You MUST summarize your findings NOW and return a complete answer. Do not make more tool calls.\n"
      "Do not read files you have already read.]";
  struct Case {
    const char* name;
    Conversation conversation;
    std::string nudge;
    std::string signal;
  };
  const std::vector<Case> cases = {
      {"9 turns", Explore(9), "", ""},
      {"10 turns", Explore(10), phase1Code, "phase1-redirect"},
      {"10 turns, no edit tools", Explore(10, "fix the parser bug", false), phase1General, "phase1-redirect"},
      {"10 turns, an analysis request", Explore(10, "explain how the parser works"), phase1General,
       "phase1-redirect"},
      {"18 turns", Explore(18), phase2Code, "phase2-budget-warning"},
      {"18 turns, an analysis request", Explore(18, "explain how the parser works"), phase2General,
       "phase2-budget-warning"},
  };
  for (const auto& c : cases) {
    // The cases share a task and hence a fingerprint; with one common state the turns charged by
    // one case would carry over to the next.
    ConversationState state([] { return kNow; });
    Outcome o = Break(c.conversation.Build(), state);
    EXPECT_EQ(o.fired, !c.nudge.empty()) << c.name;
    EXPECT_EQ(o.nudge, c.nudge) << c.name;
    EXPECT_EQ(o.signal, c.signal) << c.name;
    EXPECT_TRUE(o.metadata.is_null()) << c.name;
  }
}

TEST_F(LoopBreakerTest, NudgeGoesBeforeTheLastUserMessage) {
  Request r = Explore(10).Build();
  ASSERT_TRUE(injectLoopBreaker(r, state_));
  auto m = MessagesOf(r);
  // A fatal check, because m.size() - 2 below would wrap around for a shorter list.
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2]["role"], "system");
  EXPECT_EQ(m.back()["role"], "user");
}

// Both calls use state_, because the second depends on what the first stored: at 25 turns the
// rescue records a baseline of 25, and 50 - 25 = 25 reaches the limit again, this time with no
// rescue left.
TEST_F(LoopBreakerTest, BudgetExhaustedRescuesOnceThenTerminates) {
  testutil::LogCapture log;
  Outcome first = Break(Explore(25).Build(), state_);
  EXPECT_TRUE(first.fired);
  EXPECT_EQ(first.rescue, "budget_exhausted");
  EXPECT_TRUE(first.metadata.is_null());
  EXPECT_THAT(log.Lines(),
              Contains("[mitigations] planner rescue (budget_exhausted) at 25 turns — decomposing instead "
                       "of terminating"));

  // The baseline of 25 makes 50 turns count as 25 again; the rescue is spent.
  Outcome second = Break(Explore(50).Build(), state_);
  EXPECT_TRUE(second.fired);
  EXPECT_EQ(second.rescue, "");
  EXPECT_EQ(second.metadata["x_termination_reason"], "loop_breaker_budget_exhausted");
  EXPECT_EQ(second.metadata["x_termination_mode"], "turn_cap");
  EXPECT_EQ(second.metadata["x_turns_used"], 25);
  // The reported limit is the absolute cap of 30, although the stop came at the exhaustion limit
  // of 25.
  EXPECT_EQ(second.metadata["x_budget_limit"], 30);
  EXPECT_EQ(second.metadata["x_files_examined"], nlohmann::json({"src/a.go", "src/b.go", "src/c.go"}));
  EXPECT_FALSE(second.metadata.contains("x_token_estimate"));
  EXPECT_THAT(second.answer, HasSubstr("[vornami] Exploration budget exhausted after 25 turns."));
  EXPECT_THAT(log.Lines(),
              Contains("[mitigations] loop breaker loop_breaker_budget_exhausted — forced termination after "
                       "25 turns"));
}

// The ceiling is tested before any rescue: with a fresh state and the rescue still available, 60
// turns terminate at once and rescueAttempted stays 0.
TEST_F(LoopBreakerTest, HardCeilingNeedsNoSpentRescue) {
  Outcome o = Break(Explore(60).Build(), state_);
  EXPECT_EQ(o.rescue, "");
  EXPECT_EQ(o.metadata["x_termination_reason"], "loop_breaker_hard_ceiling");
  EXPECT_EQ(o.metadata["x_budget_limit"], 60);
  EXPECT_EQ(state_.LoadTurns(conversationFingerprint(Explore(60).Build()))->rescueAttempted.load(), 0u);
}

TEST_F(LoopBreakerTest, WithoutRescueTheBudgetTerminatesAtOnce) {
  env_.Set("VORNAMI_PLANNER_RESCUE", "0");
  Outcome o = Break(Explore(25).Build(), state_);
  EXPECT_EQ(o.rescue, "");
  EXPECT_EQ(o.metadata["x_termination_reason"], "loop_breaker_budget_exhausted");
}

TEST_F(LoopBreakerTest, SwitchedOff) {
  env_.Set("VORNAMI_LOOP_BREAKER", "0");
  for (int turns : {10, 25, 60}) {
    Request r = Explore(turns).Build();
    // The whole request is compared, so a leftover control key would fail the test as surely as a
    // nudge. The turn counts are those that otherwise bring a nudge, a rescue and a forced stop.
    const Request before = r;
    EXPECT_FALSE(injectLoopBreaker(r, state_)) << turns;
    EXPECT_EQ(r, before) << turns;
  }
}

// Plan mode raises each limit by half, rounded down: 10 becomes 15, 18 becomes 27, 25 becomes 37
// and 30 becomes 45.
TEST_F(LoopBreakerTest, PlanModeRelaxesTheBudget) {
  testutil::LogCapture log;
  struct Case {
    int turns;
    std::string signal;
    std::string rescue;
  };
  const std::vector<Case> cases = {
      {14, "", ""},
      {15, "phase1-redirect", ""},
      {27, "phase2-budget-warning", ""},
      {37, "", "budget_exhausted"},
  };
  // The cases share state_ and must run in rising order. The rescue at 37 stores a baseline of 37;
  // run earlier, it would bring the effective turns of the smaller cases down to 0 and silence
  // them.
  for (const auto& c : cases) {
    Outcome o = Break(Explore(c.turns, kPlanReminder).Build(), state_);
    EXPECT_EQ(o.signal, c.signal) << c.turns;
    EXPECT_EQ(o.rescue, c.rescue) << c.turns;
  }
  // One line for four requests: the relaxation is logged once per conversation, not once per
  // request.
  EXPECT_THAT(log.LinesWith("[mitigations] plan mode active"),
              ::testing::ElementsAre("[mitigations] plan mode active — exploration budget relaxed (phase3 "
                                     "25→37, absolute 30→45)"));
  // The rescue is spent: 45 effective turns reach the relaxed cap.
  env_.Set("VORNAMI_PLANNER_RESCUE", "0");
  ConversationState fresh([] { return kNow; });
  Outcome capped = Break(Explore(45, kPlanReminder).Build(), fresh);
  EXPECT_EQ(capped.metadata["x_termination_reason"], "loop_breaker_absolute_cap");
  EXPECT_EQ(capped.metadata["x_budget_limit"], 45);
}

// 20 turns lie between the relaxed limits of 15 and 27, so a nudge would be due if the count alone
// decided. Each read names a different file, so nothing is re-read.
TEST_F(LoopBreakerTest, PlanModeNeedsReReadingToNudge) {
  // Low variety alone (one tool) does not count as stuck in plan mode.
  Conversation c;
  c.User(kPlanReminder);
  for (int i = 0; i < 20; ++i) c.Exchange(fmt::format("g{}", i), "Read", ReadInput(fmt::format("f{}.go", i)));
  Outcome o = Break(c.Build(), state_);
  EXPECT_FALSE(o.fired);
}

// An edit one turn before the end silences the nudges and the exhaustion limit at 25, but the cap
// at 30 and the ceiling at 60 still hold. Rescue is off so that reaching a cap shows as a
// termination.
TEST_F(LoopBreakerTest, RecentEditSuppressesPhasesButNotTheCaps) {
  env_.Set("VORNAMI_PLANNER_RESCUE", "0");
  // Adds up to exactly `turns`: for 10, eight reads, one Edit and one closing read.
  auto withEdit = [](int turns) {
    Conversation c = Explore(turns - 2);
    c.Exchange("e1", "Edit", R"({"file_path":"src/a.go","old_string":"a","new_string":"b"})");
    c.Reads(1, {"src/a.go"}, 100);
    return c.Build();
  };
  // Each value sits on or just below a limit: 10, 18 and 25 would act without the edit, and 29 is
  // the last turn before the cap.
  for (int turns : {10, 18, 25, 29}) {
    ConversationState state([] { return kNow; });
    EXPECT_FALSE(Break(withEdit(turns), state).fired) << turns;
  }
  ConversationState capState([] { return kNow; });
  EXPECT_EQ(Break(withEdit(30), capState).metadata["x_termination_reason"], "loop_breaker_absolute_cap");
  ConversationState ceilingState([] { return kNow; });
  EXPECT_EQ(Break(withEdit(60), ceilingState).metadata["x_termination_reason"], "loop_breaker_hard_ceiling");
}

// A model that moves through new files with several tools is not stuck, so 10 and 18 turns pass
// without a nudge. The exhaustion limit does not ask about progress: 24 turns pass, 25 request a
// rescue.
TEST_F(LoopBreakerTest, NewFilesWithVarietyAreOnlyCapped) {
  auto varied = [](int turns) {
    Conversation c;
    c.User("fix the parser bug").Tools({"Read", "Grep", "Glob", "Edit"});
    const char* tools[] = {"Read", "Grep", "Glob"};
    for (int i = 0; i < turns; ++i) {
      // The number i goes into every input, so no call repeats an earlier one; the doubled braces
      // are fmt's escape for literal ones.
      const std::string input = i % 3 == 0 ? ReadInput(fmt::format("src/f{}.go", i))
                                           : fmt::format(R"({{"pattern":"p{}","path":"dir{}"}})", i, i);
      c.Exchange(fmt::format("v{}", i), tools[i % 3], input);
    }
    return c.Build();
  };
  for (int turns : {10, 18, 24}) {
    ConversationState state([] { return kNow; });
    EXPECT_FALSE(Break(varied(turns), state).fired) << turns;
  }
  ConversationState state([] { return kNow; });
  EXPECT_EQ(Break(varied(25), state).rescue, "budget_exhausted");
}

// Two kinds of progress raise the absolute cap from 30 to 40: a recent edit accompanied by
// explaining text, and a plan file written within the last five turns.
TEST_F(LoopBreakerTest, ExtendedCap) {
  env_.Set("VORNAMI_PLANNER_RESCUE", "0");
  const std::string explanation(60, 'e');
  // Text and Edit share one assistant message and so count as one turn: for 40, 38 reads, this
  // turn and one closing read.
  auto editedAndExplained = [&](int turns) {
    Conversation c = Explore(turns - 2);
    c.Assistant({TextBlock(explanation), ToolUse("e1", "Edit", R"({"file_path":"src/a.go"})")});
    c.UserBlocks({ToolResult("e1", "ok")});
    c.Reads(1, {"src/b.go"}, 100);
    return c.Build();
  };
  // planTurn counts from the end, with the last turn as 1. For (40, 5) that is 35 reads, the plan
  // and 4 more reads; for (30, 6) it is 24, the plan and 5.
  auto plannedInTurn = [](int turns, int planTurn) {
    Conversation c = Explore(turns - planTurn);
    c.Exchange("p1", "Write", R"({"file_path":"/repo/.claude/plans/p.md","content":"1. do it"})");
    c.Reads(planTurn - 1, {"src/b.go"}, 100);
    return c.Build();
  };

  testutil::LogCapture log;
  // Each call gets its own state, as all these conversations open with the same task and would
  // otherwise share one budget.
  ConversationState s1([] { return kNow; });
  EXPECT_FALSE(Break(editedAndExplained(39), s1).fired);
  ConversationState s2([] { return kNow; });
  Outcome edited = Break(editedAndExplained(40), s2);
  EXPECT_EQ(edited.metadata["x_termination_reason"], "loop_breaker_absolute_cap");
  EXPECT_EQ(edited.metadata["x_budget_limit"], 40);
  EXPECT_THAT(log.Lines(), Contains("[mitigations] loop breaker absolute-cap — 40 turns >= 40 (extended=true)"));

  ConversationState s3([] { return kNow; });
  Outcome planned = Break(plannedInTurn(40, 5), s3);
  EXPECT_EQ(planned.metadata["x_budget_limit"], 40);
  // A written plan also changes the opening of the answer, which then tells the user that the
  // session left a plan behind.
  EXPECT_THAT(planned.answer,
              HasSubstr("[vornami] Exploration budget reached after 40 turns, but a plan was written during "
                        "this session."));
  ConversationState s4([] { return kNow; });
  EXPECT_FALSE(Break(plannedInTurn(39, 5), s4).fired);
  // A plan six turns back no longer extends the cap.
  ConversationState s5([] { return kNow; });
  EXPECT_EQ(Break(plannedInTurn(30, 6), s5).metadata["x_budget_limit"], 30);
}

// Turns without any tool call have limits of their own: a nudge from 36 on, repeated up to 89, and
// a forced stop at 90. Both edges are tested from each side.
TEST_F(LoopBreakerTest, TextOnlyConversations) {
  auto talk = [](int turns) {
    Conversation c("qwen3.5:4b");
    c.User("think about the design");
    for (int i = 0; i < turns; ++i) c.AssistantText(fmt::format("thought {}", i)).User("go on");
    return c.Build();
  };
  const std::string nudge =
      "[GUIDANCE: You have been reasoning for many turns without using tools. Summarize your conclusions "
      "now, or ask one specific blocking question.]";
  struct Case {
    int turns;
    std::string nudge;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {35, "", ""}, {36, nudge, ""}, {89, nudge, ""}, {90, "", "loop_breaker_text_only_cap"}};
  for (const auto& c : cases) {
    ConversationState state([] { return kNow; });
    Outcome o = Break(talk(c.turns), state);
    EXPECT_EQ(o.nudge, c.nudge) << c.turns;
    if (c.reason.empty()) {
      EXPECT_TRUE(o.metadata.is_null()) << c.turns;
      if (!c.nudge.empty()) {
        EXPECT_EQ(o.signal, "text-only-nudge");
      }
    } else {
      EXPECT_EQ(o.metadata["x_termination_reason"], c.reason);
      EXPECT_EQ(o.metadata["x_budget_limit"], 90);
      // No file was read, and an empty set is reported as null, not as an empty list.
      EXPECT_TRUE(o.metadata["x_files_examined"].is_null());
      EXPECT_THAT(o.answer, HasSubstr("exhausted after 90 turns"));
    }
  }
}

// A single user message means no exploration turns at all, so the estimated size alone must
// trigger the stop.
TEST_F(LoopBreakerTest, TokenOverflow) {
  // An 8,192-token profile, 100,000 bytes of messages and 20,000 each of
  // system and tools: (100,000 + 8,192 + 8,192) / 4 = 29,096 > 24,576.
  const std::string head = R"([{"role":"user","content":")";
  const std::string tail = R"("}])";
  const std::string toolHead = R"([{"name":"Read","input_schema":{},"description":")";
  Request r;
  r["model"] = json::Raw::Parse(R"("mistral:7b")").value();
  // The filler is what remains after head and tail, so the encoded value is exactly 100,000 bytes.
  // The system string reaches 20,000 the same way, with 19,998 characters and two quotes; the
  // assertions below guard these sizes.
  r["messages"] = json::Raw::Parse(head + std::string(100'000 - head.size() - tail.size(), 'm') + tail).value();
  r["system"] = json::Raw::Parse("\"" + std::string(19'998, 's') + "\"").value();
  r["tools"] = json::Raw::Parse(toolHead + std::string(20'000 - toolHead.size() - tail.size(), 't') + tail).value();
  ASSERT_EQ(r["messages"].text().size(), 100'000u);
  ASSERT_EQ(r["tools"].text().size(), 20'000u);

  testutil::LogCapture log;
  Outcome o = Break(r, state_);
  EXPECT_EQ(o.metadata["x_termination_reason"], "loop_breaker_token_overflow");
  EXPECT_EQ(o.metadata["x_termination_mode"], "token_overflow");
  EXPECT_EQ(o.metadata["x_token_estimate"], 29096);
  EXPECT_EQ(o.metadata["x_budget_limit"], 24576);
  EXPECT_THAT(log.Lines(), Contains("[mitigations] loop breaker token-overflow — estimated 29096 tokens exceeds "
                                    "3x budget 24576"));
}

// Leaving plan mode begins a new phase of work, so exploration done for the plan is not held
// against it. The 20 turns before the exit already bring the budget warning; afterwards 3 turns
// bring nothing.
TEST_F(LoopBreakerTest, PlanExitStartsAFreshBudget) {
  testutil::LogCapture log;
  Conversation c = Explore(20);
  const std::string fp = conversationFingerprint(c.Build());
  EXPECT_TRUE(Break(c.Build(), state_).fired);

  c.Exchange("exit-1", "ExitPlanMode", R"({"plan":"p"})");
  c.Reads(3, {"src/a.go"}, 200);
  Outcome o = Break(c.Build(), state_);
  EXPECT_FALSE(o.fired);  // only the three turns after the exit count
  auto entry = state_.LoadTurns(fp);
  // The hash of the exit call's id is what lets a later request, which still carries the same exit
  // in its history, be recognised as already handled.
  EXPECT_EQ(entry->lastExitPlanID.load(), fnv32("exit-1"));
  EXPECT_EQ(entry->budgetUsed.load(), 3);
  EXPECT_THAT(log.LinesWith("[mitigations] exploration budget reset"), ::testing::SizeIs(1));

  // The same exit seen again changes nothing: the budget keeps counting.
  c.Reads(1, {"src/a.go"}, 300);
  Break(c.Build(), state_);
  // `entry` is the live record, not a snapshot: it shows the charge of the call just made without
  // being loaded again.
  EXPECT_EQ(entry->budgetUsed.load(), 4);
  EXPECT_THAT(log.LinesWith("[mitigations] exploration budget reset"), ::testing::SizeIs(1));
}

// The result is the larger of the turns in the request and the turns charged so far, less the
// baseline. The shared id ties four different texts to one entry, so every text is a new payload
// for the same budget.
TEST_F(LoopBreakerTest, EffectiveTurns) {
  auto request = [](std::string_view text) {
    return Conversation().User(text).Member("x_conversation_id", R"("conv")").Build();
  };
  const Request r1 = request("one"), r2 = request("two"), r3 = request("three"), r4 = request("four");
  EXPECT_EQ(getEffectiveTurns(r1, 9, state_), 9);   // a jump of more than 5 charges 1
  EXPECT_EQ(getEffectiveTurns(r2, 12, state_), 12);  // a step of 3 charges 3
  EXPECT_EQ(getEffectiveTurns(r2, 12, state_), 12);  // the same payload charges nothing
  auto entry = state_.LoadTurns("conv");
  EXPECT_EQ(entry->budgetUsed.load(), 4);
  // A shortened history still costs a turn each time.
  EXPECT_EQ(getEffectiveTurns(r3, 3, state_), 5);
  EXPECT_EQ(getEffectiveTurns(r4, 3, state_), 6);
  // The highest count seen stays at 12 although the later requests show 3. The charge had grown
  // from 4 to 5 and 6, which is why those calls returned more than 3.
  EXPECT_EQ(entry->maxSeenPayload.load(), 12);
  entry->budgetBaseline.store(4);
  // 6 charged turns less a baseline of 4; r4 was the last payload seen, so this call adds no
  // charge.
  EXPECT_EQ(getEffectiveTurns(r4, 3, state_), 2);
  entry->budgetBaseline.store(10);
  // 6 - 10 would be negative, and the result stops at 0.
  EXPECT_EQ(getEffectiveTurns(r4, 3, state_), 0);
  EXPECT_EQ(entry->lastSeen.load(), kNow);

  Request anonymous = Conversation().AssistantText("no user").Build();
  // Without an id or a user message there is nothing to find an entry by, so the count comes back
  // unchanged.
  EXPECT_EQ(getEffectiveTurns(anonymous, 7, state_), 7);
}

TEST_F(LoopBreakerTest, SameRequestTwiceIsChargedOnce) {
  Request r = Explore(5).Build();
  Break(r, state_);
  auto entry = state_.LoadTurns(conversationFingerprint(r));
  const int charged = entry->budgetUsed.load();
  // A step of 5 is the largest still charged in full; from 6 on a jump costs 1, as with the 9 in
  // EffectiveTurns.
  EXPECT_EQ(charged, 5);  // five new turns
  Break(r, state_);
  EXPECT_EQ(entry->budgetUsed.load(), charged);
}

// A rescue needs a conversation it can remember, and each gets one. The baseline takes the turn
// count passed in, 12, not the 3 turns the request holds; a refused attempt leaves the request
// without the key.
TEST_F(LoopBreakerTest, PlannerRescue) {
  Request anonymous = Conversation().AssistantText("no user").Build();
  EXPECT_FALSE(tryPlannerRescue(anonymous, 10, "absolute_cap", state_));

  Request r = Explore(3).Build();
  EXPECT_TRUE(tryPlannerRescue(r, 12, "absolute_cap", state_));
  EXPECT_EQ(StringKey(r, "x_planner_rescue_requested"), "absolute_cap");
  auto entry = state_.LoadTurns(conversationFingerprint(r));
  EXPECT_EQ(entry->budgetBaseline.load(), 12);
  Request again = Explore(3).Build();
  EXPECT_FALSE(tryPlannerRescue(again, 12, "absolute_cap", state_));
  EXPECT_FALSE(again.contains("x_planner_rescue_requested"));
}

// The user's "continue" after a termination notice earns another rescue even though the first is
// spent. The notice is recognised by its text in the assistant's message, so its wording and this
// check must change together.
TEST_F(LoopBreakerTest, ContinueAfterTerminationRequestsARescueAgain) {
  Conversation c = Explore(3);
  Request earlier = c.Build();
  ASSERT_TRUE(tryPlannerRescue(earlier, 3, "budget_exhausted", state_));
  c.AssistantText("[vornami] Exploration budget exhausted after 30 turns. The model explored extensively");
  c.User("continue");
  Request r = c.Build();
  EXPECT_TRUE(injectPlannerRescueOnContinue(r, state_));
  EXPECT_EQ(StringKey(r, "x_planner_rescue_requested"), "post_termination_continue");
  // Three reads and the termination notice make 4 assistant turns, so the count starts again from
  // here.
  EXPECT_EQ(state_.LoadTurns(conversationFingerprint(r))->budgetBaseline.load(), 4);

  Request plain = Explore(3).Build();
  EXPECT_FALSE(injectPlannerRescueOnContinue(plain, state_));
}

// The readable list is cut to 500 characters while the metadata keeps all 40 names. Joined, the
// names take 40 * 21 + 39 * 2 = 918 characters, and the cut falls inside the 22nd name.
TEST_F(LoopBreakerTest, ForcedAnswer) {
  std::set<std::string> many;
  for (int i = 0; i < 40; ++i) many.insert(fmt::format("src/module_{:02}/file.go", i));
  Request r;
  ASSERT_TRUE(injectLoopBreakerPhase3WithTokens(r, 31, many, "loop_breaker_absolute_cap", 30, 0, false));
  Outcome o = Inspect(r, true);
  std::string files;
  for (const auto& f : many) files += (files.empty() ? "" : ", ") + f;
  EXPECT_THAT(o.answer, HasSubstr("Files examined: " + files.substr(0, 500) + "...\n\nConsider:"));
  EXPECT_EQ(o.metadata["x_files_examined"].size(), 40u);

  Request none;
  ASSERT_TRUE(injectLoopBreakerPhase3WithTokens(none, 4, {}, "redundancy_ceiling", 4, 0, false));
  Outcome n = Inspect(none, true);
  EXPECT_EQ(n.answer,
            "[vornami] Exploration budget exhausted after 4 turns. The model explored extensively but did not "
            "converge on a solution.\n\nFiles examined: \n\nConsider:\n"
            "- Breaking this task into smaller, more specific pieces\n"
            "- Providing more specific instructions about which files/sections to modify\n"
            "- Using a more capable model for complex multi-file exploration tasks");
  EXPECT_TRUE(n.metadata["x_files_examined"].is_null());
  EXPECT_EQ(n.metadata["x_termination_mode"], "turn_cap");
}

TEST_F(LoopBreakerTest, SyntheticStreamBytes) {
  const std::string sse = buildSyntheticSSEStreamWithMetadata(
      "stop <now>", nlohmann::json{{"x_turns_used", 4}, {"x_budget_limit", 4}});
  EXPECT_TRUE(testutil::IsValidMessagesStream(sse));
  EXPECT_EQ(sse,
            "event: message_start\n"
            R"(data: {"message":{"content":[],"id":"msg_loop_breaker","metadata":{"x_budget_limit":4,)"
            R"("x_turns_used":4},"model":"loop-breaker","role":"assistant","stop_reason":null,"type":"message",)"
            R"("usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})"
            "\n\n"
            "event: content_block_start\n"
            R"(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"
            "\n\n"
            "event: content_block_delta\n"
            R"(data: {"delta":{"text":"stop \u003cnow\u003e","type":"text_delta"},"index":0,"type":"content_block_delta"})"
            "\n\n"
            "event: content_block_stop\n"
            R"(data: {"index":0,"type":"content_block_stop"})"
            "\n\n"
            "event: message_delta\n"
            R"(data: {"delta":{"stop_reason":"end_turn"},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":2}})"
            "\n\n"
            "event: message_stop\n"
            R"(data: {"type":"message_stop"})"
            "\n\n");
}

// The hash covers the decimal length of the encoded messages followed by at most their last 64
// bytes, so its cost does not grow with the conversation. The short list goes in whole, the
// 200-character one by its tail, and a request without messages as length 0.
TEST_F(LoopBreakerTest, PayloadHash) {
  Request r = Conversation().User("x").Build();
  const std::string& raw = r.at("messages").text();
  EXPECT_EQ(payloadHash(r), fnv32(std::to_string(raw.size()) + raw));
  Request big = Conversation().User(std::string(200, 'y')).Build();
  const std::string& bigRaw = big.at("messages").text();
  EXPECT_EQ(payloadHash(big), fnv32(std::to_string(bigRaw.size()) + bigRaw.substr(bigRaw.size() - 64)));
  EXPECT_EQ(payloadHash(Request{}), fnv32("0"));
}

}  // namespace
}  // namespace vornami::mitigations

/*
 * Runs ApplyMitigations on whole conversations and checks three things: the returned flag, the
 * edited request and the log lines that name the steps taken. Most cases are set up so that one
 * step wins over others that could also fire, which pins the order of the steps. The fixture gives
 * each test a cleared environment and its own ConversationState; tests that send several requests
 * share that state between them. The payload size check, the orchestration step and the main
 * switch are also tested directly.
 */
#include "mitigations/mitigations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mitigations/internal/request.h"
#include "mitigations/internal/testing.h"
#include "testutil/log_capture.h"
#include "testutil/stream_check.h"
#include "testutil/temp_dir.h"

namespace vornami::mitigations {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Conversation;
using testing::MessagesOf;
using testing::ReadInput;
using testing::StringKey;
using testing::TextBlock;
using testing::ToolResult;
using testing::ToolUse;

// A separate copy of the prompt, since the one in use is private to its source file. Changing
// either copy alone makes the tests below fail.
const std::string kDecomposition =
    "\n\n[TASK DECOMPOSITION — Before executing, follow this structure:\n"
    "1. List every file you need to read or modify\n"
    "2. Identify dependencies between changes (what must happen first?)\n"
    "3. For each file, state the specific change (add function X, modify struct Y, etc.)\n"
    "4. Note any tests that need updating\n"
    "5. Execute steps in dependency order, verifying each before moving on\n\n"
    "Start by listing your plan, then execute it step by step.]";

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value left in the shell would change results: VORNAMI_ORCHESTRATE=1, for example, replaces
    // the planning prompt that several tests rely on being tried.
    for (const char* name : {"VORNAMI_ORCHESTRATE", "VORNAMI_LOOP_BREAKER", "VORNAMI_PLANNER_RESCUE",
                             "VORNAMI_MITIGATIONS", "VORNAMI_COMPACTION", "VORNAMI_COMPACTION_LOG"}) {
      env_.Set(name, std::nullopt);
    }
  }
  testutil::ScopedEnv env_;
  // The function given to the state returns the same number on each call, so nothing derived from
  // it varies between runs. GoogleTest builds a new fixture for each test, so no state carries
  // over from one test to the next.
  ConversationState state_{[] { return int64_t{1'800'000'000}; }};
};

TEST_F(ApplyTest, RequestWithoutMessagesPassesUnchanged) {
  Request r = json::ScanObject(R"({"model":"qwen3.5:9b","stream":true,"x_other":[1]})").value();
  const Request before = r;
  EXPECT_FALSE(ApplyMitigations(r, state_));
  EXPECT_EQ(r, before);
  // This overload works on state that outlives the fixture. The request is one that no step
  // changes.
  EXPECT_FALSE(ApplyMitigations(r));  // the process's state
  EXPECT_EQ(r, before);
}

TEST_F(ApplyTest, QuietFirstRequestComesBackByteIdentical) {
  // A simple first request on a model with room to spare: nothing fires.
  Request r = Conversation("qwen3-coder:30b").User("rename x to y").Build();
  const Request before = r;
  // The flag and the content are checked separately: a step that edits but reports no change fails
  // the second check, and one that reports a change without editing fails the first.
  EXPECT_FALSE(ApplyMitigations(r, state_));
  EXPECT_EQ(r, before);
}

TEST_F(ApplyTest, RedundancyCeilingEndsTheTurnAtOnce) {
  testutil::LogCapture log;
  Conversation c;
  c.User("where is foo defined?");
  // Only the ids differ; tool and input are the same four times, which brings the guard's count to
  // the 4 at which the turn is ended.
  for (int i = 1; i <= 4; ++i) c.Exchange(fmt::format("c{}", i), "Read", ReadInput("foo.go"), "x");
  Request r = c.Build();
  EXPECT_TRUE(ApplyMitigations(r, state_));

  const std::string sse = StringKey(r, "x_loop_breaker_response");
  // Stops the test here, since the checks below need a response to look into.
  ASSERT_FALSE(sse.empty());
  EXPECT_TRUE(testutil::IsValidMessagesStream(sse));
  EXPECT_THAT(sse, HasSubstr(R"("x_termination_reason":"redundancy_ceiling")"));
  EXPECT_THAT(sse, HasSubstr(R"("x_termination_mode":"turn_cap")"));
  EXPECT_THAT(sse, HasSubstr(R"("x_budget_limit":4)"));
  // Four reads of the same file appear as one entry.
  EXPECT_THAT(sse, HasSubstr(R"("x_files_examined":["foo.go"])"));
  // Nothing after the guard ran: no loaded tools, no task reminder.
  EXPECT_FALSE(r.contains("x_loaded_tools"));
  // Four assistant turns would be enough for the reminder, so its absence comes from the early
  // return and not from a short conversation.
  EXPECT_THAT(r.at("messages").text(), Not(HasSubstr("[YOUR TASK: ")));
  EXPECT_THAT(log.Lines(), Contains("[mitigations] injected redundancy guard"));
  EXPECT_THAT(log.Lines(), Contains("[mitigations] redundancy ceiling triggered at 4 identical calls — forced "
                                    "termination"));
}

TEST_F(ApplyTest, RedundancyCeilingHoldsWithTheLoopBreakerOff) {
  // The ceiling calls its terminating function directly and not through the loop_breaker
  // candidate, so this switch must not stop it.
  env_.Set("VORNAMI_LOOP_BREAKER", "0");
  Conversation c;
  c.User("where is foo defined?");
  for (int i = 1; i <= 4; ++i) c.Exchange(fmt::format("c{}", i), "Grep", R"({"pattern":"foo"})", "x");
  Request r = c.Build();
  EXPECT_TRUE(ApplyMitigations(r, state_));
  EXPECT_THAT(StringKey(r, "x_loop_breaker_response"), HasSubstr(R"("x_termination_reason":"redundancy_ceiling")"));
}

TEST_F(ApplyTest, LoadedToolsAndTaskReminder) {
  Conversation c("qwen3-coder:30b");
  c.User("please look into the flaky test")
      .Exchange("1", "Glob", R"({"pattern":"*_test.go"})")
      .Exchange("2", "Read", ReadInput("a_test.go"))
      .Assistant({ToolUse("3", "Grep", R"({"pattern":"t"})"), ToolUse("4", "Read", ReadInput("b_test.go"))})
      .UserBlocks({ToolResult("3", "found"), ToolResult("4", "body")});
  testutil::LogCapture log;
  Request r = c.Build();
  EXPECT_TRUE(ApplyMitigations(r, state_));
  // The calls were Glob, Read, Grep and Read: Read is listed once, and the names come out in
  // alphabetical order, not in order of use.
  EXPECT_EQ(r.at("x_loaded_tools").text(), R"(["Glob","Grep","Read"])");
  EXPECT_THAT(log.Lines(), Contains("[mitigations] injected x_loaded_tools: [Glob Grep Read]"));
  auto m = MessagesOf(r);
  // The reminder is a text block of its own, placed after the two tool results in the last user
  // message.
  EXPECT_EQ(m.back()["content"].back(),
            nlohmann::json({{"type", "text"}, {"text", "[YOUR TASK: please look into the flaky test]"}}));
}

TEST_F(ApplyTest, TaskReminderNeedsThreeAssistantTurnsAndIsCut) {
  const std::string longTask(600, 't');
  Conversation two("qwen3-coder:30b");
  // Five messages, but only two from the assistant, one short of what the reminder needs.
  two.User("short task").AssistantText("a").User("b").AssistantText("c").User("go on");
  Request r2 = two.Build();
  ApplyMitigations(r2, state_);
  EXPECT_THAT(r2.at("messages").text(), Not(HasSubstr("[YOUR TASK: ")));

  Conversation four("qwen3-coder:30b");
  // Three exchanges give three assistant turns, which just meets the limit.
  four.User(longTask).Exchange("1", "Read", ReadInput("a")).Exchange("2", "Read", ReadInput("b"))
      .Exchange("3", "Read", ReadInput("c"));
  Request r4 = four.Build();
  EXPECT_TRUE(ApplyMitigations(r4, state_));
  // Of the 600 characters 500 are kept and "..." is added, so the task part is 503 characters
  // long.
  EXPECT_EQ(MessagesOf(r4).back()["content"].back()["text"],
            "[YOUR TASK: " + std::string(500, 't') + "...]");
}

TEST_F(ApplyTest, OneMajorPerRequest) {
  // A plan was just written and the model has explored long enough for the
  // loop breaker: the plan-write nudge comes first and is the only major.
  Conversation c("qwen3.5:9b");
  c.User("fix the parser bug").Tools({"Read", "Edit", "Write"}).Reads(20, {"a.go", "b.go", "c.go"});
  c.Exchange("w1", "Write", R"({"file_path":"/r/.claude/plans/p.md","content":"1. fix"})");
  testutil::LogCapture log;
  Request r = c.Build();
  EXPECT_TRUE(ApplyMitigations(r, state_));
  EXPECT_THAT(log.LinesWith("[mitigations] selected major="),
              ::testing::ElementsAre("[mitigations] selected major=plan_write_nudge"));
  // The loop breaker sets this member when it fires, as the next test shows, so its absence proves
  // that it did not run as a second major.
  EXPECT_FALSE(r.contains("x_loop_signal"));
  int systems = 0;
  // Each comparison adds 0 or 1, which makes this a count of the system messages. A second one
  // would mean another injection.
  for (const auto& m : MessagesOf(r)) systems += m["role"] == "system";
  EXPECT_EQ(systems, 1);
}

TEST_F(ApplyTest, LoopBreakerIsAMajor) {
  Conversation c("qwen3.5:9b");
  // Same model, task and tools as in the test above but without the plan, so the candidates ahead
  // of the loop breaker decline and it gets its turn.
  c.User("fix the parser bug").Tools({"Read", "Edit", "Write"}).Reads(10, {"a.go", "b.go", "c.go"});
  testutil::LogCapture log;
  Request r = c.Build();
  EXPECT_TRUE(ApplyMitigations(r, state_));
  EXPECT_THAT(log.Lines(), Contains("[mitigations] selected major=loop_breaker"));
  EXPECT_EQ(StringKey(r, "x_loop_signal"), "phase1-redirect");
}

TEST_F(ApplyTest, PlanningOrOrchestrationIsTheLastMajor) {
  // A lambda, because ApplyMitigations edits its request in place and each run needs a new one.
  auto first = [] { return Conversation("qwen3.5:2b").User("redesign the cache layer").Build(); };
  testutil::LogCapture log;

  Request planning = first();
  EXPECT_TRUE(ApplyMitigations(planning, state_));
  EXPECT_THAT(log.Lines(), Contains("[mitigations] selected major=planning"));
  // The planning prompt is added as a message of its own, so one message becomes two.
  EXPECT_EQ(MessagesOf(planning).size(), 2u);

  env_.Set("VORNAMI_ORCHESTRATE", "1");
  Request orchestrated = first();
  EXPECT_TRUE(ApplyMitigations(orchestrated, state_));
  EXPECT_THAT(log.Lines(), Contains("[mitigations] selected major=orchestration"));
  EXPECT_THAT(log.Lines(), Contains("[orchestrator] complex first-turn detected, injecting decomposition prompt"));
  auto m = MessagesOf(orchestrated);
  ASSERT_EQ(m.size(), 1u);  // no planning prompt
  // The content stays a plain string with the prompt appended to it.
  EXPECT_EQ(m[0]["content"], "redesign the cache layer" + kDecomposition);

  // The switch is still on here. Orchestration declines this simple task and planning is not tried
  // in its place, so the request must stay as it was.
  Request simple = Conversation("qwen3.5:2b").User("rename the variable x to y").Build();
  const Request before = simple;
  EXPECT_FALSE(ApplyMitigations(simple, state_));
  EXPECT_EQ(simple, before);
}

TEST_F(ApplyTest, CheckpointArmsTheEvidenceBudgetOfLaterRequests) {
  // One conversation of a small model that keeps reading: the checkpoint at
  // three results, then the evidence budget once four files were read.
  auto conversation = [](int reads) {
    Conversation c("qwen3.5:2b");
    // The id ties the two requests together: each is built anew, and apart from the id they have
    // only state_ in common.
    c.User("explain how the cache is invalidated").Member("x_conversation_id", testing::Str("conv"));
    for (int i = 0; i < reads; ++i) {
      // Each read names another file, so the redundancy guard sees no identical calls and can't
      // end the turn before a major is chosen.
      c.Exchange(fmt::format("r{}", i), "Read", ReadInput(fmt::format("cache{}.go", i)), "package cache");
    }
    return c.Build();
  };
  testutil::LogCapture log;
  Request first = conversation(3);
  EXPECT_TRUE(ApplyMitigations(first, state_));
  EXPECT_THAT(log.LinesWith("[mitigations] selected major="),
              ::testing::ElementsAre("[mitigations] selected major=checkpoint"));
  // This record is what the next request builds on.
  EXPECT_TRUE(state_.CheckpointFiredAt("conv"));

  log.Clear();
  // A fourth read is added. The block form is tried before the checkpoint, so it is the one
  // reported now that the conversation has its checkpoint on record.
  Request next = conversation(4);
  EXPECT_TRUE(ApplyMitigations(next, state_));
  EXPECT_THAT(log.LinesWith("[mitigations] selected major="),
              ::testing::ElementsAre("[mitigations] selected major=evidence_budget_block"));
  EXPECT_THAT(next.at("messages").text(), HasSubstr("I've read 4 files without producing an answer."));
}

TEST_F(ApplyTest, CompactionIsSilentAfterAMajor) {
  env_.Set("VORNAMI_COMPACTION", std::nullopt);
  // With the log switch set and compaction itself unset, the step reports what it would remove and
  // leaves the results in place.
  env_.Set("VORNAMI_COMPACTION_LOG", "1");
  // A model with room to spare and no major: the dry run reports.
  auto history = [](std::string model) {
    Conversation c(std::move(model));
    c.User("where is the retry limit set?");
    // The same file is read twice, which makes the first result superseded by the second.
    c.Exchange("a1", "Read", ReadInput("retry.go"), "x").Exchange("a2", "Read", ReadInput("retry.go"), "y");
    // The doubled braces are fmt's escape for single ones, so the patterns are 0*, 1*, 2* and 3*.
    // As they differ, none counts as a repeated call.
    for (int i = 0; i < 4; ++i) c.Exchange(fmt::format("g{}", i), "Glob", fmt::format(R"({{"pattern":"{}*"}})", i), "z");
    return c.Build();
  };
  testutil::LogCapture log;
  Request quiet = history("qwen3-coder:30b");
  EXPECT_TRUE(ApplyMitigations(quiet, state_));
  EXPECT_THAT(log.LinesWith("[mitigations] selected major="), IsEmpty());
  // The user message has index 0, the first Read call 1, its result 2 and the second Read call 3.
  // Both numbers in the line therefore point at the assistant messages that made the calls.
  EXPECT_THAT(log.Lines(), Contains("[compaction-dry-run] would remove: Read retry.go at msg index 1 (superseded by msg 3)"));
  EXPECT_THAT(quiet.at("messages").text(), HasSubstr("[SUMMARY: Compaction would remove 1 superseded results"));

  // A small model gets a major: no dry run.
  log.Clear();
  Request small = history("qwen3.5:2b");
  EXPECT_TRUE(ApplyMitigations(small, state_));
  // Any major will do here; what matters is that one fired and the dry run below stayed silent.
  EXPECT_THAT(log.LinesWith("[mitigations] selected major="), Not(IsEmpty()));
  EXPECT_THAT(log.LinesWith("[compaction-dry-run]"), IsEmpty());

  // Compaction itself runs after a major too.
  env_.Set("VORNAMI_COMPACTION", "1");
  Request compacted = history("qwen3.5:2b");
  EXPECT_TRUE(ApplyMitigations(compacted, state_));
  // The 3 is the same index as in the dry run: the assistant message with the later read.
  EXPECT_THAT(compacted.at("messages").text(),
              HasSubstr("[SUMMARY: Previously read retry.go — superseded by later read at turn 3]"));
}

TEST_F(ApplyTest, HintsOnTheLatestResults) {
  // The agent's latest turn: a task-board error, a file list from Grep, a
  // path miss and a fetch of the product's own site, answered together.
  Conversation c("qwen3-coder:30b");
  // Four calls in one assistant turn are answered in one user message, matched by their ids, so
  // several hints have to find their own result side by side.
  c.User("check in on the task board and find the install docs")
      .Assistant({ToolUse("k", "mcp__kestrow__check_in", R"({"agent_name":"me"})"),
                  ToolUse("g", "Grep", R"({"pattern":"install"})"), ToolUse("r", "Read", ReadInput("docs/x.md")),
                  ToolUse("w", "WebFetch", R"({"url":"https://vornami.net/install","prompt":"steps"})")})
      .UserBlocks({R"({"type":"tool_result","tool_use_id":"k","content":"agent not found","is_error":true})",
                   ToolResult("g", "Found 2 files\ndocs/a.md"), ToolResult("r", "[GUIDANCE: file not found: docs/x.md]"),
                   ToolResult("w", "403")});
  testutil::LogCapture log;
  Settings settings;
  // The board's settings are the request's own: a change reaches the next one.
  settings.TaskBoard.AgentName = "another-bot";
  Request first = c.Build();
  EXPECT_TRUE(ApplyMitigations(first, state_, settings));
  // The text searched is raw JSON, so quotes appear as \" and line breaks as \n, which is why the
  // expected strings are raw literals.
  EXPECT_THAT(first.at("messages").text(), HasSubstr(R"(agent_name should be \"another-bot\")"));
  Request r = c.Build();
  // The rules are kept per thread and were just made for the other name. If they were not rebuilt
  // for this board, the old name would still show up in the hint.
  settings.TaskBoard.AgentName = "vornami-bot";
  EXPECT_TRUE(ApplyMitigations(r, state_, settings));
  const std::string text = r.at("messages").text();
  EXPECT_THAT(text, HasSubstr(R"(agent not found\n\n[GUIDANCE: agent_name should be \"vornami-bot\"])"));
  EXPECT_THAT(text, HasSubstr("[GUIDANCE: This search found matching files but did NOT show the content."));
  // The same turn searched with Grep: no path-search nudge.
  EXPECT_THAT(text, Not(HasSubstr("[PATH-SEARCH-NUDGE]")));
  // OwnedSiteHost is left at its default, which has to match the host fetched above for this nudge
  // to appear.
  EXPECT_THAT(text, HasSubstr("[LOCAL-SOURCE-NUDGE]"));
  EXPECT_THAT(log.Lines(), Contains("[mitigations] injected grep output mode hint"));
}

TEST_F(ApplyTest, OrchestrateRequest) {
  // The size is in bytes, and the long dash in the heading takes three of them in UTF-8.
  EXPECT_EQ(kDecomposition.size(), 430u);
  // The task alone would qualify, but the assistant message shows that this is no longer the first
  // turn.
  Request later = Conversation().User("redesign it").AssistantText("ok").User("go").Build();
  EXPECT_FALSE(OrchestrateRequest(later));
  // Little more than three file paths, which is enough to be judged complex.
  Request paths = Conversation().User("see a/b.go c/d.go e/f.go").Build();
  EXPECT_TRUE(OrchestrateRequest(paths));
  Request blocks = Conversation().UserBlocks({TextBlock("refactor"), ToolResult("t", "x")}).Build();
  EXPECT_TRUE(OrchestrateRequest(blocks));
  // With block content the prompt joins the existing text block, although a tool result comes
  // after it.
  EXPECT_EQ(MessagesOf(blocks)[0]["content"][0]["text"], "refactor" + kDecomposition);
  // A request without members has no messages, so there is nothing to append to.
  Request empty;
  EXPECT_FALSE(OrchestrateRequest(empty));
}

TEST_F(ApplyTest, PayloadSize) {
  testutil::LogCapture log;
  // Exactly the limit is still accepted, though it logs a warning; one byte more is refused.
  EXPECT_EQ(CheckPayloadSizeMsg(std::string(10'434'560, 'x')), "");
  EXPECT_EQ(CheckPayloadSizeMsg(std::string(10'434'561, 'x')),
            "Request too large (10434561 bytes, limit 10434560 bytes). Try breaking the task into smaller "
            "pieces or providing more specific instructions.");
  EXPECT_EQ(CheckPayloadSizeMsg(std::string(512'001, 'x')), "");
  EXPECT_EQ(CheckPayloadSizeMsg(std::string(512'000, 'x')), "");
  // Four calls but two warnings: the refused size returns before the warning is reached, and
  // 512,000 is not above the threshold.
  EXPECT_THAT(log.LinesWith("[connect]"),
              ::testing::ElementsAre(
                  "[connect] warning: large payload (10434560 bytes) — consider more targeted tool usage",
                  "[connect] warning: large payload (512001 bytes) — consider more targeted tool usage"));
}

TEST_F(ApplyTest, Enabled) {
  // SetUp cleared the variable, so this is the default: on.
  EXPECT_TRUE(Enabled());
  env_.Set("VORNAMI_MITIGATIONS", "false");
  // The word "false" does not switch the mitigations off, while "0" below does.
  EXPECT_TRUE(Enabled());
  env_.Set("VORNAMI_MITIGATIONS", "0");
  EXPECT_FALSE(Enabled());
}

}  // namespace
}  // namespace vornami::mitigations

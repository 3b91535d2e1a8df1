/*
 * Runs the orchestration loop against a scripted runner, where each Step plays one model answer,
 * and checks how meta-tool calls are answered between passes. The loop changes req_ and cfg_ in
 * place, so the assertions read the messages, trace events and valid names from the fixture after
 * Run. Tests that cover several cases call SetUp() again to begin the next one from a fresh state.
 * The last test calls suggestToolsForMiss directly, without a loop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/loop.h"
#include "engine/internal/loop_test_fixture.h"
#include "optimize/pipeline.h"
#include "optimize/shadow.h"

namespace vornami::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class MetaToolTest : public LoopTest {
 protected:
  // Returns the content as JSON text, so expected strings must spell out escapes: a line break
  // appears as a backslash and an n. With a single opening message, the first answered call adds
  // index 1 (the tool_use) and index 2 (its result).
  std::string MessageText(size_t i) const { return req_.messages[i].content.text(); }
};

// Covers the default recovery, which announces the tool in the messages and leaves the native
// array alone.
TEST_F(MetaToolTest, RequestToolSuffixSide) {
  // Copied before the run because the loop works on req_ itself.
  const std::string tools_before = req_.tools.text();
  ScriptedRunner runner(
      {Step{.tool_calls = {Call("Request_Tool", R"({"tool_name":"mcp__github__create_issue"})")}},
       // The model writes the call as text, as the announcement told it to.
       Step{.result = Explicit("mcp__github__create_issue(file_path=\"parse.go\")")}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(req_.tools.text(), tools_before);
  EXPECT_TRUE(cfg_.ValidToolNames->contains("mcp__github__create_issue"));
  // The opening message plus one exchange. The final answer is returned in the outcome and is not
  // appended to the messages.
  ASSERT_EQ(req_.messages.size(), 3u);
  EXPECT_EQ(MessageText(1),
            R"([{"type":"tool_use","id":"toolu_req_mcp__github__create_issue","name":"Request_Tool","input":{"tool_name":"mcp__github__create_issue"}}])");
  // The first literal is raw, so its \n matches the two escaped characters in the JSON, not a real
  // line break.
  EXPECT_THAT(MessageText(2),
              HasSubstr(R"([vornami:suffix-tool] mcp__github__create_issue\n[vornami] The tool )"
                        "'mcp__github__create_issue' is now available for this conversation."));
  EXPECT_THAT(MessageText(2), HasSubstr(R"(mcp__github__create_issue(file_path=\"...\")\nDescription: does things)"));
  // The second body offered the same native tools; the runner knew the name.
  EXPECT_THAT(BodyTools(runner.Requests()[1]), ElementsAre("Read", "Edit", "Grep", "Bash"));
  // Index 1 is the second pass, which shows that the name was added before the runner was called
  // again.
  EXPECT_THAT(runner.ValidNames()[1], ::testing::Contains("mcp__github__create_issue"));
  // Suffix recovery took the call from the text.
  ASSERT_EQ(out->Result->ToolCalls.size(), 1u);
  // The second step held no native tool call, so this one can only have been parsed from its text.
  EXPECT_EQ(out->Result->ToolCalls[0].function.name, "mcp__github__create_issue");
  EXPECT_EQ(out->Result->DoneReason, "tool_use");
  EXPECT_THAT(TraceTypes(), ElementsAre("request_tool|mcp__github__create_issue",
                                        "suffix_recovery_text_call|parsed 1"));
  // Trace attempts count from one: the request was answered in pass 1 and the text call was
  // recovered in pass 2.
  EXPECT_EQ(cfg_.Trace->RetryEvents[0].Attempt, 1);
  EXPECT_TRUE(cfg_.Trace->RetryEvents[0].Success);
  EXPECT_EQ(cfg_.Trace->RetryEvents[1].Attempt, 2);
  EXPECT_THAT(log_.LinesWith("[engine] Request_Tool"),
              ElementsAre("[engine] Request_Tool(\"mcp__github__create_issue\"): suffix-side "
                          "recovery, native tools array unchanged (attempt 1)"));
  EXPECT_THAT(log_.LinesWith("[engine] suffix-recovery"),
              ElementsAre("[engine] suffix-recovery: parsed 1 text-format tool call(s) from response"));
}

// With the legacy switch on, the tool joins the end of the native array and is called natively in
// the next pass.
TEST_F(MetaToolTest, RequestToolLegacy) {
  cfg_.LegacyToolRecovery = true;
  ScriptedRunner runner(
      {Step{.tool_calls = {Call("Request_Tool", R"({"tool_name":"Glob"})")}},
       Step{.tool_calls = {Call("Glob", R"({"pattern":"**/*.go"})")}}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(BodyTools(runner.Requests()[1]), ElementsAre("Read", "Edit", "Grep", "Bash", "Glob"));
  EXPECT_THAT(MessageText(2), HasSubstr("Tool 'Glob' is now available. Proceed with your task using it."));
  // Only the suffix-side path extends the valid names.
  EXPECT_FALSE(cfg_.ValidToolNames->contains("Glob"));
  EXPECT_THAT(log_.LinesWith("[engine] Request_Tool"),
              ElementsAre("[engine] Request_Tool(\"Glob\"): expanding native tool set, legacy "
                          "(attempt 1)"));
}

// Covers both kinds of miss, which differ in whether the loop asks the model again.
TEST_F(MetaToolTest, RequestToolMisses) {
  // Suggestions from the user's words: an exchange, then the next pass.
  cfg_.UserText = "open a GitHub issue about the Slack message";
  // "zzqx" resembles no tool, so the suggestions have to come from UserText.
  ScriptedRunner suggest({Step{.tool_calls = {Call("Request_Tool", R"({"tool_name":"zzqx"})")}},
                          Step{.tool_calls = {Call("mcp__github__create_issue", "{}")}}});
  auto out = Run(suggest);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(suggest.CallCount(), 2);
  EXPECT_THAT(MessageText(2),
              HasSubstr("Tool \\\"zzqx\\\" is not available. The closest available tools are: "
                        "mcp__github__create_issue, mcp__github__list_issues, "
                        "mcp__slack__post_message. Call Request_Tool(tool_name='\\u003cone of "
                        "those names\\u003e') to load one, or continue with the tools you already "
                        "have."));
  EXPECT_THAT(log_.LinesWith("[engine] Request_Tool"),
              ElementsAre("[engine] Request_Tool(\"zzqx\"): not found; suggesting "
                          "[mcp__github__create_issue mcp__github__list_issues "
                          "mcp__slack__post_message] (attempt 1)"));
  // The call was answered, yet the event reports failure, because Success tells whether the tool
  // was found.
  EXPECT_FALSE(cfg_.Trace->RetryEvents[0].Success);

  // Nothing to suggest: the answer stands, Request_Tool call and all.
  SetUp();
  // The check below compares the complete list of matching lines, so lines from the first case
  // must not remain.
  log_.Clear();
  // The second step is there to show that it is not consumed: an extra pass would raise CallCount
  // to 2.
  ScriptedRunner none({Step{.tool_calls = {Call("Request_Tool", R"({"tool_name":"zzqx"})")}},
                       Step{.text = "never asked"}});
  out = Run(none);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(none.CallCount(), 1);
  EXPECT_EQ(out->Result->ToolCalls[0].function.name, "Request_Tool");
  // Ending the loop adds no exchange, so only the opening message is left.
  EXPECT_EQ(req_.messages.size(), 1u);
  EXPECT_THAT(log_.LinesWith("[engine] Request_Tool"),
              ElementsAre("[engine] Request_Tool(\"zzqx\"): tool not found, no suggestions, "
                          "proceeding with current response"));
}

// Checks the order of precedence within one result and the guard on the last attempt.
TEST_F(MetaToolTest, OnlyRequestToolIsAnsweredAndNotOnTheLastAttempt) {
  cfg_.ShadowStore = optimize::NewShadowStore(1);
  cfg_.ShadowStore->Store("toolu_01", "Read", "full text", 1);
  // Request_Context comes first in the list, so a choice by position would pick the wrong call.
  const auto both = Step{.tool_calls = {Call("Request_Context", R"({"ref":"toolu_01"})"),
                                        Call("Request_Tool", R"({"tool_name":"Glob"})")}};
  ScriptedRunner runner({both, Step{.tool_calls = {Call("Glob", "{}")}}});
  ASSERT_TRUE(Run(runner).has_value());
  // Handling Request_Context would leave an event even on a miss, so this single event shows that
  // only Request_Tool was looked at.
  EXPECT_THAT(TraceTypes(), ElementsAre("request_tool|Glob"));

  // On the last allowed attempt nothing is answered.
  SetUp();
  // Attempt 0 already reaches the limit, so the function returns before it reads any call, and
  // both calls stay in the result.
  cfg_.MaxRetries = 0;
  ScriptedRunner last({both});
  auto out = Run(last);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(req_.messages.size(), 1u);
  EXPECT_EQ(out->Result->ToolCalls.size(), 2u);
  EXPECT_TRUE(cfg_.Trace->RetryEvents.empty());
}

// Goes through a hit, a ref that is gone, a ref from another conversation, a ref known only from a
// note, and a run without a store.
TEST_F(MetaToolTest, RequestContext) {
  // Three messages are in place at the start, so the first exchange lands at indexes 3 and 4 and
  // the second at 5 and 6.
  req_.messages = {
      TextMessage("user", "fix parse.go"),
      Message("assistant", R"([{"type":"tool_use","id":"toolu_01","name":"Read","input":{"file_path":"parse.go"}}])"),
      Message("user", R"([{"type":"tool_result","tool_use_id":"toolu_01","content":"[truncated]"}])")};
  cfg_.ShadowStore = optimize::NewShadowStore(1);
  cfg_.ShadowStore->Store("toolu_01", "Read", "package parse // all of it", 1);
  ScriptedRunner runner({Step{.tool_calls = {Call("Request_Context", R"({"ref":"toolu_01"})")}},
                         Step{.tool_calls = {Call("Request_Context", R"({"ref":"toolu_gone"})")}},
                         Step{.tool_calls = {Call("Edit", "{}")}}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  // The truncated result is rewritten where it stood, and its tool_use_id is kept.
  EXPECT_EQ(MessageText(2),
            R"([{"type":"tool_result","tool_use_id":"toolu_01","content":"package parse // all of it"}])");
  EXPECT_THAT(MessageText(4), HasSubstr("Content restored. The full content is now available in "
                                        "the original tool result above. Proceed with your task."));
  // The miss is answered with a placeholder, which is why a third pass takes place.
  EXPECT_THAT(MessageText(6), HasSubstr("[Content no longer available — re-read the file]"));
  EXPECT_THAT(TraceTypes(), ElementsAre("request_context|toolu_01", "request_context|toolu_gone"));
  EXPECT_TRUE(cfg_.Trace->RetryEvents[0].Success);
  EXPECT_FALSE(cfg_.Trace->RetryEvents[1].Success);
  EXPECT_EQ(cfg_.Trace->RetryEvents[1].Attempt, 2);
  // The 26 bytes are the length of the stored text "package parse // all of it". The placeholder
  // line carries no attempt number.
  EXPECT_THAT(log_.LinesWith("[engine] Request_Context"),
              ElementsAre("[engine] Request_Context(\"toolu_01\"): restoring 26 bytes from shadow "
                          "store (attempt 1)",
                          "[engine] Request_Context(\"toolu_gone\"): ref not found in shadow "
                          "store, injecting placeholder"));

  // The store is shared by every conversation of the process: a result that
  // another conversation stored stays out of this one, while a result this
  // one points at from a note comes back.
  SetUp();
  // No tool_use block carries this id; the mention in the text alone makes it part of the
  // conversation.
  req_.messages = {TextMessage("user", "fix parse.go <shadow ref=\"toolu_noted\"/>")};
  cfg_.ShadowStore = optimize::NewShadowStore(1);
  // The entry is in the store, so a plain lookup would succeed. Only the check against the
  // conversation's own ids keeps it out.
  cfg_.ShadowStore->Store("toolu_other", "Read", "someone else's secrets", 1);
  cfg_.ShadowStore->Store("toolu_noted", "Read", "noted text", 1);
  ScriptedRunner other({Step{.tool_calls = {Call("Request_Context", R"({"ref":"toolu_other"})")}},
                        Step{.tool_calls = {Call("Request_Context", R"({"ref":"toolu_noted"})")}},
                        Step{.tool_calls = {Call("Edit", "{}")}}});
  ASSERT_TRUE(Run(other).has_value());
  std::string all;
  // Joins every message so that leaked text would be found wherever it was inserted.
  for (size_t i = 0; i < req_.messages.size(); ++i) all += MessageText(i);
  EXPECT_THAT(all, Not(HasSubstr("secrets")));
  EXPECT_THAT(all, HasSubstr("[Content no longer available — re-read the file]"));
  // Must be an ASSERT, because the next two lines index into the vector.
  ASSERT_EQ(cfg_.Trace->RetryEvents.size(), 2u);
  EXPECT_FALSE(cfg_.Trace->RetryEvents[0].Success);  // toolu_other
  EXPECT_TRUE(cfg_.Trace->RetryEvents[1].Success);   // toolu_noted

  // Without a shadow store the call is not answered.
  SetUp();
  ScriptedRunner no_store({Step{.tool_calls = {Call("Request_Context", R"({"ref":"toolu_01"})")}}});
  ASSERT_TRUE(Run(no_store).has_value());
  // The call was left to the loop, which accepted the answer after one pass.
  EXPECT_EQ(no_store.CallCount(), 1);
}

// A known topic gets an exchange and another pass; an unknown one ends the run with the call still
// in the result.
TEST_F(MetaToolTest, RequestInstructions) {
  auto pipeline = optimize::NewPipeline();
  (*pipeline->DeferredSections)["git"] = "Commit with care.";
  // The config holds a plain pointer, so the local `pipeline` has to stay alive until Run returns.
  cfg_.Pipeline = pipeline.get();
  ScriptedRunner runner(
      {Step{.tool_calls = {Call("Request_Instructions", R"({"topic":"git"})")}},
       Step{.tool_calls = {Call("Request_Instructions", R"({"topic":"docker"})")}}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(runner.CallCount(), 2);
  EXPECT_THAT(MessageText(2), HasSubstr(R"(Instructions loaded for git:\n\nCommit with care.)"));
  // An unknown topic reaches the client like any call.
  EXPECT_EQ(out->Result->ToolCalls[0].function.name, "Request_Instructions");
  // The unknown topic is traced as well, although no exchange was added for it.
  EXPECT_THAT(TraceTypes(), ElementsAre("request_instructions|git", "request_instructions|docker"));
  EXPECT_THAT(log_.LinesWith("[engine] Request_Instructions"),
              ElementsAre("[engine] Request_Instructions(\"git\"): loading deferred section (attempt 1)",
                          "[engine] Request_Instructions(\"docker\"): topic not found, proceeding"));
}

// The silent stop uses up one inference retry, and the answered Request_Tool that follows must
// clear that count.
TEST_F(MetaToolTest, AnsweredPassesResetTheRetryCounter) {
  ScriptedRunner runner({Step{},  // silent stop: one continuation retry
                         Step{.tool_calls = {Call("Request_Tool", R"({"tool_name":"Glob"})")}},
                         Step{.tool_calls = {Call("Glob", "{}")}}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(runner.CallCount(), 3);
  // Without the reset the outcome would still report the 1 from the first pass.
  EXPECT_EQ(out->InferenceRetries, 0);
}

// Tests the ranking alone, with a small catalogue whose order matters for ties.
TEST(SuggestToolsForMiss, ScoresAndOrder) {
  auto tools = std::vector<translate::AnthropicTool>{
      Tool("mcp__jira__list_tickets"), Tool("mcp__github__create_issue"),
      Tool("mcp__github__list_issues"), Tool("mcp__notes__notes"), Tool("Read")};
  // "ticket" scores list_tickets 1 by its plural; "github issue" scores the
  // two GitHub tools 2 each; catalogue order among equals.
  EXPECT_THAT(suggestToolsForMiss("issue_ticket", "GitHub", tools, 3),
              ElementsAre("mcp__github__create_issue", "mcp__github__list_issues",
                          "mcp__jira__list_tickets"));
  // The limit cuts after sorting, so the best match remains rather than mcp__jira__list_tickets,
  // the first matching tool in the catalogue.
  EXPECT_THAT(suggestToolsForMiss("issue_ticket", "GitHub", tools, 1),
              ElementsAre("mcp__github__create_issue"));
  // The requested name itself is never suggested.
  EXPECT_THAT(suggestToolsForMiss("mcp__notes__notes", "notes", tools, 3), ElementsAre());
  // Tools that score zero are dropped instead of filling the list up to the limit. An empty list
  // is what makes a missed Request_Tool end the loop.
  EXPECT_THAT(suggestToolsForMiss("zzz", "", tools, 3), ElementsAre());
}

}  // namespace
}  // namespace vornami::engine

/*
 * Runs the loop against scripted model answers and checks each side it touches: the outcome, the
 * notes and events at the sink, the bodies sent to the runner, the rewritten request, the trace
 * and the retry log. A test lists one step per runner call it expects, so a step count is also a
 * statement about how many passes the loop makes. The fixture's request, configuration, sink and
 * log live for a whole test, and a second run in the same test starts from what the first one left
 * unless the test clears it. The cancellation tests at the end run the loop on a second thread, or
 * cancel from inside a callback, and check that it returns the cancel error without asking the
 * model again.
 */
#include "engine/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal/loop_test_fixture.h"
#include "engine/retry.h"
#include "engine/subagent.h"
#include "engine/testing.h"

namespace vornami::engine {
namespace {

using ::testing::ElementsAre;
using Kind = RecordingSink::Kind;

// The baseline the retry tests differ from: text plus a valid native tool call is accepted on the
// first pass, so the retry count is 0 and both the trace's event list and the retry log stay
// empty.
TEST_F(LoopTest, AcceptsAGoodAnswer) {
  ScriptedRunner runner({Step{.text = "I'll read it.",
                              .tool_calls = {Call("Read", R"({"file_path":"parse.go"})")},
                              .prompt_tokens = 321}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(out->Result.has_value());
  EXPECT_EQ(out->Result->ToolCalls.size(), 1u);
  EXPECT_EQ(out->Result->ToolCalls[0].function.name, "Read");
  EXPECT_EQ(out->Result->ToolCallExtractionSource, "native");
  EXPECT_EQ(out->InferenceRetries, 0);
  EXPECT_FALSE(out->InternalRetriesExhausted);
  EXPECT_EQ(out->Stats, cfg_.Stats);
  EXPECT_EQ(out->OllamaAccum.PromptTokens, 321);
  EXPECT_EQ(out->OllamaAccum.TotalDurationNs, 3'000'000);
  EXPECT_EQ(cfg_.Trace->ToolCallExtractionSource, "native");
  EXPECT_TRUE(cfg_.Trace->RetryEvents.empty());
  EXPECT_TRUE(RetryLines().empty());

  // The streamed text went to the sink as it came; the final chunk's events
  // (block stop, tool use, message end) are the result's, unsent.
  auto entries = sink_.Entries();
  // ASSERT and not EXPECT, because the lines below index the entries and would read past the end
  // if fewer had arrived.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, Kind::kSSE);
  EXPECT_EQ(entries[0].event.event, "content_block_start");
  EXPECT_EQ(entries[1].event.event, "content_block_delta");
  EXPECT_EQ(entries[1].event.data,
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"I'll read it."}})");
  // The held-back events close the streamed text block, then open, fill and close the block of the
  // tool call, and end the message. Whoever takes the outcome has to send them, as the loop has
  // not.
  std::vector<std::string> final_names;
  for (const auto& ev : out->Result->Events) final_names.push_back(ev.event);
  EXPECT_THAT(final_names, ElementsAre("content_block_stop", "content_block_start",
                                       "content_block_delta", "content_block_stop",
                                       "message_delta", "message_stop"));
  // The text has index 0 and the tool call is one more block, so the value 2 is one past the last
  // block used: the index a following block would take.
  EXPECT_EQ(out->Result->LastBlockIndex, 2);

  // One body, with the options the configuration asks for.
  auto bodies = runner.Requests();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].options.num_ctx, 8192);
  // Comparing with an optional holding false also fails when the field is unset, so the body has
  // to state the value explicitly.
  EXPECT_EQ(bodies[0].truncate, std::optional<bool>(false));
  EXPECT_THAT(BodyTools(bodies[0]), ElementsAre("Read", "Edit", "Grep", "Bash"));
  EXPECT_THAT(runner.ValidNames()[0], ElementsAre("Read", "Edit", "Grep", "Bash"));
  // Only the start of the line is matched; what follows the model name may change without breaking
  // the test.
  EXPECT_THAT(log_.Lines(),
              ::testing::Contains(::testing::StartsWith(
                  "[engine] → ollama POST /api/chat (model=qwen3:8b, ")));
}

// Four empty answers are one first try and three retries. The first retry adds a continuation
// thought to the request and the other two raise the temperature, but all three draw on the same
// budget of 3, as the counters in the notes show.
TEST_F(LoopTest, SilentStopEveryTime) {
  ScriptedRunner runner({Step{}, Step{}, Step{}, Step{}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_THAT(sink_.Statuses(), ElementsAre("Retrying — silent stop with continuation (1/3)",
                                            "Retrying — silent stop (attempt 2/3)",
                                            "Retrying — silent stop (attempt 3/3)"));
  // Three retries give four lines: once the budget is spent, a budget_exhausted line with
  // next_action=give_up follows and repeats attempt=3, since no further pass is made.
  EXPECT_THAT(RetryLines(),
              ElementsAre(
                  "event=retry request_id=req-7 error_class=silent_stop stage=inference attempt=1 next_action=retry class=uncertain",
                  "event=retry request_id=req-7 error_class=silent_stop stage=inference attempt=2 next_action=retry class=uncertain",
                  "event=retry request_id=req-7 error_class=silent_stop stage=inference attempt=3 next_action=retry class=uncertain",
                  "event=retry request_id=req-7 error_class=budget_exhausted stage=inference attempt=3 next_action=give_up class=uncertain"));
  auto bodies = runner.Requests();
  ASSERT_EQ(bodies.size(), 4u);
  // bodies[0] is the first try, so bodies[n] belongs to retry n. The continuation retry changes
  // the messages and leaves the temperature unset; 0.5 and 0.9 come with retries 2 and 3.
  EXPECT_FALSE(bodies[1].options.temperature.has_value());
  EXPECT_EQ(bodies[2].options.temperature, std::optional<double>(0.5));
  EXPECT_EQ(bodies[3].options.temperature, std::optional<double>(0.9));
  EXPECT_TRUE(out->InternalRetriesExhausted);
  EXPECT_EQ(out->InferenceRetries, 3);
  EXPECT_FALSE(out->AllowThinkingWithTools);
  // The trace gets one event per retry, three here; the give-up appears in the retry log alone.
  EXPECT_THAT(TraceTypes(), ElementsAre("silent stop|continuation-first", "silent stop|tokens=0",
                                        "silent stop|tokens=0"));
  EXPECT_EQ(cfg_.Trace->RetryEvents[0].InputTokens, 100);
  // The continuation thought names the file the user asked about.
  EXPECT_EQ(req_.messages[1].content.text(),
            R"([{"thinking":"I need to make progress on this task. I'll start with the most useful tool call — Read to examine a file, Glob to find files, or Grep to search for patterns. Let me pick one and call it now.","type":"thinking"}])");
}

// An empty done_reason is what separates this from the silent stop above, whose steps are equally
// empty but keep the default reason. The budget is a single retry, at temperature 0.8, so the
// second bad answer is returned with InternalRetriesExhausted set.
TEST_F(LoopTest, DegenerateStop) {
  ScriptedRunner runner({Step{.done_reason = ""}, Step{.done_reason = ""}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(sink_.Statuses(), ElementsAre("Retrying — degenerate stop (attempt 1/1)"));
  EXPECT_EQ(runner.Requests()[1].options.temperature, std::optional<double>(0.8));
  EXPECT_TRUE(out->InternalRetriesExhausted);
  EXPECT_EQ(out->InferenceRetries, 1);
  // Unlike the silent stop, spending this budget writes no give_up line: the one retry is the
  // whole log.
  EXPECT_THAT(RetryLines(), ElementsAre("event=retry request_id=req-7 error_class=degenerate_stop "
                                        "stage=inference attempt=1 next_action=retry class=uncertain"));
}

// The answer announces a step but calls no tool. Three identical answers use up the two retries,
// and the third is then returned as it is.
TEST_F(LoopTest, IntentWithoutAction) {
  const std::string intent = "Let me check the parser implementation first.";
  ScriptedRunner runner({Step{.text = intent}, Step{.text = intent}, Step{.text = intent}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(sink_.Statuses(), ElementsAre("Retrying — intent-without-action (attempt 1/2)",
                                            "Retrying — intent-without-action (attempt 2/2)"));
  auto bodies = runner.Requests();
  EXPECT_FALSE(bodies[1].options.temperature.has_value());  // the first entry is 0: no override
  EXPECT_EQ(bodies[2].options.temperature, std::optional<double>(0.8));
  // The answer has text: the road has something to show.
  EXPECT_FALSE(out->InternalRetriesExhausted);
  EXPECT_THAT(RetryLines(), ElementsAre(::testing::HasSubstr("error_class=intent_without_action"),
                                        ::testing::HasSubstr("error_class=intent_without_action")));
}

// Each row scripts the passes of one run and lists the block stops the loop itself must send.
// Clients need a stop for each block they saw start, so both a missing and a surplus stop count as
// errors here.
TEST_F(LoopTest, PassesCloseTheBlocksTheyStreamed) {
  // A pass that runs the model again drops the answer's final events; the
  // stops of the blocks already on the stream go out, those of blocks the
  // final events open (a tool call) do not.
  cfg_.Interceptor = [](const base::Context&, InferenceResult& r, translate::AnthropicRequest& req) {
    // Returning true asks for another pass with the message just added; false leaves the answer to
    // the loop's own checks. The guard on empty ToolCalls comes first because rows with a
    // text-only answer reach this interceptor too.
    if (r.ToolCalls.empty() || r.ToolCalls[0].function.name != "WebSearch") return false;
    req.messages.push_back(TextMessage("user", "search results"));
    return true;
  };
  // WebSearch is not among the names the runner is given in the first test, so it has to be added
  // for the call to count as a known tool.
  cfg_.ValidToolNames->Add("WebSearch");
  // A good answer made of a tool call alone. It ends each row and streams no block before its
  // final events, so it adds no stop of its own to the expected lists.
  const Step done{.tool_calls = {Call("Read", R"({"file_path":"parse.go"})")}};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> stops;
  };
  // The indexes show which blocks were open. In the interceptor row text is block 0 and the tool
  // call never started on the stream, so one stop goes out. In the thinking row thinking is 0 and
  // text is 1; the start of the text already closed 0, which leaves only 1.
  const std::vector<Case> cases = {
      {"escalation retry", {Step{.text = "Let me check the parser implementation first."}, done},
       {R"({"type":"content_block_stop","index":0})"}},
      {"interceptor pass",
       {Step{.text = "Searching the web.", .tool_calls = {Call("WebSearch", R"({"query":"go"})")}}, done},
       {R"({"type":"content_block_stop","index":0})"}},
      {"thinking closed by the text that followed it, then a retry",
       {Step{.text = "Let me check the parser implementation first.", .thinking = "hmm"}, done},
       {R"({"type":"content_block_stop","index":1})"}},
      {"an accepted answer keeps its final events for the road", {done}, {}},
  };
  // The loop changes the request in place. Without this copy, restored at the top of each round,
  // the notes added in one row would be part of the next row's conversation.
  const translate::AnthropicRequest initial = req_;
  for (const auto& c : cases) {
    req_ = initial;
    RecordingSink sink;
    ScriptedRunner runner(c.steps);
    // Calls the loop directly to pass the row's own sink; the shared one would mix the stops of
    // earlier rows into the comparison.
    ASSERT_TRUE(RunOrchestration(ctx_, req_, runner, sink, cfg_).has_value()) << c.name;
    std::vector<std::string> stops;
    for (const auto& ev : sink.BlockStops()) stops.push_back(ev.data);
    EXPECT_EQ(stops, c.stops) << c.name;
  }
}

// A described change without a tool call is normally sent back to the model. In plan mode the
// description is the wanted result, so one pass is enough and no note goes out.
TEST_F(LoopTest, PlanPresentedInPlanModeIsAccepted) {
  cfg_.Hints = std::make_shared<OrchestrationHints>();
  cfg_.Hints->PlanMode = true;
  ScriptedRunner runner(
      {Step{.text = "Let me fix the parser: I'll update parse.go so the last token is kept."}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(runner.CallCount(), 1);
  EXPECT_TRUE(sink_.Statuses().empty());

  // Outside plan mode the same answer is nudged to act.
  cfg_.Hints->PlanMode = false;
  // The text is the same as before and only the flag differs, so the second runner call can be put
  // down to plan mode being off. The Edit call then gives the loop something to accept.
  ScriptedRunner again({Step{.text = "Let me fix the parser: I'll update parse.go so the last token is kept."},
                        Step{.tool_calls = {Call("Edit", "{}")}}});
  ASSERT_TRUE(Run(again).has_value());
  EXPECT_EQ(again.CallCount(), 2);
}

// Thinking without text or tool calls gets one retry. The thinking is moved into the system field,
// so the next pass can build on it, and thinking is switched off for the outcome.
TEST_F(LoopTest, ThinkingOnlyAnswerMovesThinkingToSystem) {
  req_.system = json::Raw::Trusted(R"("You are a coding agent.")");
  const std::string thinking = "The parser loop ends one token early, I think.";
  ScriptedRunner runner({Step{.thinking = thinking}, Step{.thinking = thinking}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  auto e = sink_.Entries();
  // Streamed thinking, the note, then the stop of the block the failed
  // attempt left open; the second attempt numbers its blocks after it.
  ASSERT_EQ(e.size(), 6u);
  // The six entries are the start and delta of block 0, the note, the stop of block 0, then the
  // start and delta of block 1. Index 0 cannot be used again, because both passes write to the
  // same client stream.
  EXPECT_EQ(e[0].event.event, "content_block_start");
  EXPECT_EQ(e[1].event.event, "content_block_delta");
  EXPECT_EQ(e[2].kind, Kind::kRetryStatus);
  EXPECT_EQ(e[2].status, "Retrying — empty-text (thinking-only) (attempt 1/1)");
  EXPECT_EQ(e[3].kind, Kind::kBlockStop);
  EXPECT_EQ(e[3].event.data, R"({"type":"content_block_stop","index":0})");
  EXPECT_EQ(e[4].event.data.find(R"("index":1)") != std::string::npos, true);
  EXPECT_EQ(runner.Requests()[1].options.temperature, std::optional<double>(0.8));
  // The system field stays one JSON string: the old prompt, a blank line, then the thinking
  // between its tags. It appears once although both passes produced it, since the second answer
  // leads to no further retry.
  EXPECT_EQ(req_.system.text(),
            json::Quote("You are a coding agent.\n\n<your_prior_planning>\n" + thinking +
                        "\n</your_prior_planning>"));
  EXPECT_EQ(out->AccumulatedThinking, thinking);
  EXPECT_FALSE(out->AllowThinkingWithTools);
  EXPECT_TRUE(out->InternalRetriesExhausted);
  EXPECT_THAT(RetryLines()[0], ::testing::HasSubstr("error_class=empty_text_stop"));
}

// Covers the case where thinking uses up its token budget before any text comes. That retry
// happens once per call; the same answer then falls to the thinking-only retry, and the third is
// returned, which gives three runner calls and two notes.
TEST_F(LoopTest, ThinkingBudgetRetryFiresOncePerCall) {
  cfg_.AllowThinkingWithTools = true;
  const std::string long_thinking(2400, 'x');  // 600 tokens, over the default 500
  ScriptedRunner runner({Step{.thinking = long_thinking}, Step{.thinking = long_thinking},
                         Step{.thinking = long_thinking}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Without the cap the same answer would be retried until the script ran out.
  EXPECT_EQ(runner.CallCount(), 3);
  EXPECT_THAT(sink_.Statuses(),
              ElementsAre("Retrying — thinking budget exhausted, injecting plan as context",
                          "Retrying — empty-text (thinking-only) (attempt 1/1)"));
  EXPECT_THAT(TraceTypes(), ElementsAre("thinking_budget_exhaustion|tokens=600",
                                        "empty-text (thinking-only)|tokens=600"));
  // This retry is numbered 0 in the trace while the retry log prints attempt=1 for it, so the two
  // records cannot be matched by attempt number.
  EXPECT_EQ(cfg_.Trace->RetryEvents[0].Attempt, 0);
  EXPECT_EQ(cfg_.Trace->RetryEvents[0].ThinkingTokens, 600);
  EXPECT_EQ(cfg_.Trace->RetryEvents[0].TextTokens, 0);
  EXPECT_FALSE(out->AllowThinkingWithTools);
  EXPECT_THAT(RetryLines()[0], ::testing::HasSubstr("error_class=thinking_budget stage=inference attempt=1 "));

  // A profile's limit sets the budget: 0.8 of 1000.
  cfg_.Profile = optimize::ModelProfile{.ThinkingMaxTokens = 1000};
  const Step done{.tool_calls = {Call("Edit", "{}")}};
  // The first run already logged a budget line for its 600 tokens; the check for no such line
  // needs an empty log.
  log_.Clear();
  // The second step is still needed below the limit: an answer of nothing but thinking is retried
  // as empty text even when its budget is not spent.
  ScriptedRunner under({Step{.thinking = std::string(3000, 'y')}, done});
  ASSERT_TRUE(Run(under).has_value());
  EXPECT_TRUE(log_.LinesWith("[engine] thinking consumed").empty()) << "750 tokens stay under 800";
  ScriptedRunner over({Step{.thinking = std::string(3400, 'y')}, done});
  ASSERT_TRUE(Run(over).has_value());
  EXPECT_THAT(log_.LinesWith("[engine] thinking consumed"),
              ElementsAre("[engine] thinking consumed budget (850 tokens, threshold=800). "
                          "Retrying with thinking disabled."));
}

// With no ordinary retries allowed, a silent stop still gets one last pass with guidance. It is
// outside the retry budget, so InferenceRetries stays 0, and it happens once: the second empty
// answer is returned.
TEST_F(LoopTest, ContinuationAfterExhaustion) {
  cfg_.MaxInferenceRetries = 0;
  ScriptedRunner runner({Step{}, Step{}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(sink_.Statuses(), ElementsAre("Retrying with continuation guidance"));
  EXPECT_THAT(RetryLines(), ElementsAre("event=retry request_id=req-7 error_class=continuation "
                                        "stage=inference attempt=1 next_action=retry class=uncertain"));
  EXPECT_THAT(TraceTypes(), ElementsAre("silent stop|continuation-after-exhaustion"));
  EXPECT_EQ(runner.CallCount(), 2);
  EXPECT_EQ(out->InferenceRetries, 0);
}

// The conversation ends in a tool result, which decides the treatment. The same thinking-only
// answer after a plain user message would go the empty-text way; here it gets the post-tool retry
// with its own budget of 3.
TEST_F(LoopTest, PostToolSilentStop) {
  req_.messages = {TextMessage("user", "fix it"),
                   Message("assistant", R"([{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"parse.go"}}])"),
                   Message("user", R"([{"type":"tool_result","tool_use_id":"t1","content":"package parse"}])")};
  ScriptedRunner runner({Step{.thinking = "hm"}, Step{.text = "The bug is on line 3 of parse.go; the loop stops early."}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(sink_.Statuses(),
              ElementsAre("Retrying — model stopped after tool results without responding (attempt 1/3)"));
  EXPECT_THAT(TraceTypes(), ElementsAre("post-tool-silent-stop|tokens=0"));
  // The three original messages are followed by two new ones: the model's thinking, rewritten as a
  // text block at index 3, and the note that asks it to go on at index 4.
  ASSERT_EQ(req_.messages.size(), 5u);
  EXPECT_EQ(req_.messages[3].content.text(), R"([{"type":"text","text":"hm"}])");
  EXPECT_THAT(req_.messages[4].content.text(),
              ::testing::HasSubstr("I just received tool results but stopped without responding"));
  EXPECT_EQ(out->InferenceRetries, 1);
}

// Two outcomes for a call written into the text. If it parses, it becomes a real tool call in the
// same pass and the model is not asked again; if not, a note is added and the model gets another
// try.
TEST_F(LoopTest, ToolSyntaxAsText) {
  // Repaired in place.
  Step written{.result = Explicit(
                   "I will call it now:\n```json\n{\"name\": \"Read\", \"arguments\": {\"file_path\": \"parse.go\"}}\n```")};
  ScriptedRunner runner({written});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(sink_.Statuses(), ElementsAre("Recovered — parsed 1 tool call(s) from text"));
  ASSERT_EQ(out->Result->ToolCalls.size(), 1u);
  EXPECT_EQ(out->Result->ToolCalls[0].function.name, "Read");
  // The reason has to change together with the calls: a client that saw an ordinary end of turn
  // would have no cause to run the recovered tool.
  EXPECT_EQ(out->Result->DoneReason, "tool_use");
  EXPECT_THAT(TraceTypes(), ElementsAre("text-as-tool-call|parsed 1 calls"));

  // Not parsable: a guidance retry.
  cfg_.Trace->RetryEvents.clear();
  // The tags mark the text as an attempted call, but what stands between them is not JSON, so
  // there is nothing to repair in place.
  ScriptedRunner broken({Step{.result = Explicit("<tool_call>\n{broken\n</tool_call>")},
                         Step{.tool_calls = {Call("Read", R"({"file_path":"parse.go"})")}}});
  auto again = Run(broken);
  ASSERT_TRUE(again.has_value());
  EXPECT_THAT(sink_.Statuses(),
              ElementsAre("Recovered — parsed 1 tool call(s) from text",
                          "Retrying — model wrote tool syntax as text (attempt 1/3)"));
  EXPECT_THAT(TraceTypes(), ElementsAre("text-as-tool-call|parse failed, guidance retry"));
  EXPECT_THAT(RetryLines().back(), ::testing::HasSubstr("error_class=text_as_tool_call stage=inference attempt=1 "));
  EXPECT_EQ(req_.messages.back().content.text(),
            R"([{"type":"text","text":"[Note: Your response contained tool call syntax as text, but no actual tool call was made. Produce the tool call properly — do not write it as part of your text response.]"}])");
}

// The answer shows a fenced file body with a path although no Read took place in the conversation.
// The loop does not pass it on as the final answer: it adds a note asking for a Read, and the
// scripted second step complies.
TEST_F(LoopTest, HallucinatedContent) {
  const std::string invented =
      "Here is the file:\n```go\npackage parse\n\nfunc Parse() {}\n```\nFile: /repo/parse.go";
  ScriptedRunner runner({Step{.result = Explicit(invented, {}, 80)},
                         Step{.tool_calls = {Call("Read", R"({"file_path":"parse.go"})")}}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(sink_.Statuses(),
              ElementsAre("Retrying — model hallucinated file content (attempt 1/3)"));
  EXPECT_THAT(TraceTypes(), ElementsAre("hallucinated-content|file content without Read"));
  EXPECT_EQ(req_.messages.back().content.text(),
            R"([{"type":"text","text":"[Note: You included file content without reading it. Call Read to verify the actual file contents before responding.]"}])");
}

// Follows the error streak over five passes: error, result, error, error, result. The trace counts
// 1, 1, 2 because the result in between restarts the streak, while the narrowed tool list is kept
// once it is in force.
TEST_F(LoopTest, JSONParseErrorsNarrowTheTools) {
  base::Error parse_err("ollama error: failed to parse JSON: unexpected end");
  ScriptedRunner runner({Step{.error = parse_err}, Step{.tool_calls = {Call("Grep", "{}")}}});
  // An interceptor pass between the errors keeps the loop going.
  int intercepted = 0;
  cfg_.Interceptor = [&](const base::Context&, InferenceResult&, translate::AnthropicRequest&) {
    // True on its first call only. That sends the Grep answer round again, so the loop goes on to
    // the next scripted errors, and the later Edit answer is accepted.
    return ++intercepted == 1;
  };
  runner.Push(Step{.error = parse_err});
  // A differently worded error that still counts as a parse error: it takes the streak from 1 to 2
  // and so removes the tools.
  runner.Push(Step{.error = base::Error("empty function name")});
  runner.Push(Step{.tool_calls = {Call("Edit", "{}")}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto bodies = runner.Requests();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_THAT(BodyTools(bodies[0]), ElementsAre("Read", "Edit", "Grep", "Bash"));
  EXPECT_THAT(BodyTools(bodies[1]), ElementsAre("Read", "Edit", "Grep", "Bash"));  // simple-schema names only
  // A result restarted the streak, but the restriction stays; the second error
  // of the new streak strips every tool.
  EXPECT_THAT(BodyTools(bodies[2]), ElementsAre("Read", "Edit", "Grep", "Bash"));
  EXPECT_THAT(BodyTools(bodies[3]), ElementsAre("Read", "Edit", "Grep", "Bash"));
  EXPECT_TRUE(BodyTools(bodies[4]).empty());
  EXPECT_THAT(TraceTypes(), ElementsAre("json_parse_error|count=1", "json_parse_error|count=1",
                                        "json_parse_error|count=2"));
  // The attempt is the number of the pass, not of the error. The intercepted Grep answer was pass
  // 2, so the errors are logged as 1, 3 and 4.
  EXPECT_THAT(RetryLines(),
              ElementsAre(::testing::HasSubstr("error_class=json_parse stage=inference attempt=1 "),
                          ::testing::HasSubstr("error_class=json_parse stage=inference attempt=3 "),
                          ::testing::HasSubstr("error_class=json_parse stage=inference attempt=4 ")));
}

// Uses the full catalogue, since the four tools of the test above all survive the narrowing and
// would not show it. Two errors in a row take the list from 8 tools to the 5 with simple schemas,
// then to none.
TEST_F(LoopTest, SimpleSchemaToolsAfterOneParseError) {
  req_.tools = json::Raw::Trusted(ToolsJSON(tools_));
  ScriptedRunner runner({Step{.error = base::Error("failed to parse JSON")},
                         Step{.error = base::Error("failed to parse JSON")},
                         Step{.tool_calls = {Call("Read", "{}")}}});
  ASSERT_TRUE(Run(runner).has_value());
  auto bodies = runner.Requests();
  EXPECT_EQ(BodyTools(bodies[0]).size(), 8u);
  EXPECT_THAT(BodyTools(bodies[1]), ElementsAre("Read", "Edit", "Grep", "Bash", "Glob"));
  EXPECT_TRUE(BodyTools(bodies[2]).empty());
  EXPECT_THAT(log_.LinesWith("[engine] escalating"),
              ElementsAre("[engine] escalating: keeping only simple-schema tools after JSON parse error",
                          "[engine] escalating: stripping ALL tools after 2 JSON parse errors"));
}

// Three kinds of runner error: one the loop retries itself, one that says the runner has already
// done its retrying, and one that is passed through.
TEST_F(LoopTest, TransportErrorsAndTheirBudget) {
  // Zero-token answers are retried while attempts remain, then returned.
  cfg_.MaxRetries = 1;
  // MaxRetries = 1 means two calls in total. The first error is logged and retried; the second
  // finds no attempt left and is returned without a log line of its own.
  base::Error zero("ollama returned 0 output tokens");
  ScriptedRunner runner({Step{.error = zero}, Step{.error = zero}});
  auto out = Run(runner);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "ollama returned 0 output tokens");
  EXPECT_EQ(runner.CallCount(), 2);
  EXPECT_THAT(TraceTypes(), ElementsAre("zero_token_retry|ollama returned 0 output tokens"));
  EXPECT_THAT(RetryLines(), ElementsAre(::testing::HasSubstr("error_class=zero_token stage=inference attempt=1 ")));

  // A runner whose own budget is spent stops the loop at once.
  log_.Clear();
  // Five attempts are allowed, so the single call below shows that the error's type ended the loop
  // and not a lack of attempts.
  cfg_.MaxRetries = 5;
  base::Error cause("dial tcp: connection refused", base::ErrorCode::kUnavailable);
  // The transient error sits inside an outer wrapper, and its own cause carries kUnavailable. The
  // checks below need both to be found through the chain, so callers can test the type or the code
  // without unwrapping.
  ScriptedRunner transient({Step{.error = base::Error::Wrap("ollama request", TransientInferenceError(cause))}});
  auto t = Run(transient);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(transient.CallCount(), 1);
  EXPECT_EQ(t.error().message(),
            "ollama request: transient inference failure (worker budget exhausted): dial tcp: "
            "connection refused");
  EXPECT_TRUE(IsTransientInferenceError(t.error()));
  EXPECT_TRUE(t.error().Is(base::ErrorCode::kUnavailable));
  EXPECT_THAT(RetryLines(), ElementsAre("event=retry request_id=req-7 error_class=transient "
                                        "stage=inference attempt=1 next_action=give_up class=transient"));

  // Any other error is returned unchanged, never retried.
  ScriptedRunner other({Step{.error = base::Error("ollama error (status 404): model not found")}});
  auto o = Run(other);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message(), "ollama error (status 404): model not found");
  EXPECT_FALSE(IsTransientInferenceError(o.error()));
  EXPECT_EQ(other.CallCount(), 1);

  // An empty error stays empty and does not turn into a failure message.
  EXPECT_EQ(WrapTransient(base::Error()).message(), "");
  EXPECT_TRUE(WrapTransient(cause).Is(base::ErrorCode::kTransient));
  EXPECT_EQ(TransientInferenceError(cause).cause()->message(), "dial tcp: connection refused");
}

// A wrong name is corrected within the pass, with no note and no retry; the script holds a single
// step. The valid Grep call beside it is left alone and causes no log line.
TEST_F(LoopTest, RepairsHallucinatedToolNames) {
  ScriptedRunner runner({Step{.tool_calls = {Call("cat", R"({"file_path":"parse.go"})"),
                                             Call("Grep", R"({"pattern":"x"})")}}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Result->ToolCalls[0].function.name, "Read");
  EXPECT_EQ(out->Result->ToolCalls[1].function.name, "Grep");
  EXPECT_THAT(log_.LinesWith("[engine] correcting"),
              ElementsAre("[engine] correcting hallucinated tool name \"cat\" → \"Read\""));
}

// After several turns of exploring only, a long enough answer counts as the conclusion and its
// further explore calls are dropped. 350 bytes are enough and 300 are not, so the limit lies
// between them.
TEST_F(LoopTest, SynthesisCompletionDropsExploreCalls) {
  cfg_.Hints = std::make_shared<OrchestrationHints>();
  cfg_.Hints->ConsecutiveExploreOnly = 3;
  auto answer = [](size_t bytes) {
    return Step{.result = Explicit(std::string(bytes, 'a'), {Call("Read", "{}"), Call("Grep", "{}")})};
  };
  ScriptedRunner long_answer({answer(350)});
  auto out = Run(long_answer);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->Result->ToolCalls.empty());
  // With the calls gone the turn has to end; any reason that announces tool use would leave the
  // client waiting for calls that are no longer there.
  EXPECT_EQ(out->Result->DoneReason, "end_turn");

  ScriptedRunner short_answer({answer(300)});
  out = Run(short_answer);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Result->ToolCalls.size(), 2u);

  // An action among the calls keeps them all.
  ScriptedRunner acting({Step{.result = Explicit(std::string(400, 'a'), {Call("Read", "{}"), Call("Edit", "{}")})}});
  out = Run(acting);
  EXPECT_EQ(out->Result->ToolCalls.size(), 2u);
}

// Checks on an answer that looks complete in itself. Each part sends one kind of answer back, and
// where the same answer comes twice the second one is accepted, so a gate cannot keep the loop
// going.
TEST_F(LoopTest, AcceptanceGates) {
  // Freshness: once per call, then the answer stands.
  req_.messages = {TextMessage("user", "Are we up to date with the latest version of Go?")};
  cfg_.UserText = "Are we up to date with the latest version of Go?";
  ScriptedRunner fresh({Step{.text = "Yes, Go 1.21 is the latest release available today."},
                        Step{.text = "Yes, Go 1.21 is the latest release available today."}});
  auto out = Run(fresh);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(fresh.CallCount(), 2);
  EXPECT_THAT(RetryLines(), ElementsAre(::testing::HasSubstr("error_class=freshness stage=inference attempt=1 ")));
  EXPECT_EQ(req_.messages.back().content.text(),
            R"([{"type":"text","text":"You need to verify that version claim. Call WebSearch now to check the current latest version."}])");

  // Stated plan without execution.
  log_.Clear();
  req_.messages = {TextMessage("user", "Fix the parser.")};
  // Long enough not to count as a stated intent: a described change.
  ScriptedRunner stated({Step{.result = Explicit("I'll update parse.go to keep the last token and let me fix the loop bound.", {}, 450)},
                         Step{.tool_calls = {Call("Edit", "{}")}}});
  ASSERT_TRUE(Run(stated).has_value());
  EXPECT_THAT(RetryLines(), ElementsAre(::testing::HasSubstr("error_class=stated_plan")));

  // Require tool use: once.
  log_.Clear();
  req_.messages = {TextMessage("user", "Why does the parser drop tokens?")};
  cfg_.RequireToolUse = true;
  const std::string answer = "Because the loop bound is off by one in the tokenizer, so the last token never gets emitted.";
  ScriptedRunner forced({Step{.text = answer}, Step{.text = answer}});
  ASSERT_TRUE(Run(forced).has_value());
  EXPECT_EQ(forced.CallCount(), 2);
  // Reads the last note only, because the shared sink still holds the notes of the parts before.
  EXPECT_THAT(sink_.Statuses().back(), "Retrying — must investigate with a tool before answering");
  EXPECT_THAT(RetryLines(), ElementsAre(::testing::HasSubstr("error_class=require_tool_use")));

  // Confidence gate: a short answer without tools on a complex task.
  log_.Clear();
  // Switched off again so that the retry below cannot come from the tool-use gate, which the same
  // short answer would also fail.
  cfg_.RequireToolUse = false;
  cfg_.SpotScore = 5;
  const Step short_answer{.text = "It is an off-by-one.", .completion_tokens = 12};
  ScriptedRunner brief({short_answer, short_answer});
  ASSERT_TRUE(Run(brief).has_value());
  EXPECT_EQ(brief.CallCount(), 2);
  EXPECT_EQ(sink_.Statuses().back(), "Retrying — short response without tool calls");
  EXPECT_THAT(RetryLines(), ElementsAre(::testing::HasSubstr("error_class=confidence_gate")));

  // Recovery off: neither gate fires.
  cfg_.DisableRecovery = true;
  // SpotScore is still 5, so the conditions of both gates are met. The single runner call then
  // shows that DisableRecovery overrides them.
  cfg_.RequireToolUse = true;
  ScriptedRunner off({short_answer});
  ASSERT_TRUE(Run(off).has_value());
  EXPECT_EQ(off.CallCount(), 1);
}

// The interceptor sees the answer of each pass, two here. Its true makes the loop ask again with
// the search results in the conversation; its false lets the Read call become the outcome.
TEST_F(LoopTest, InterceptorPasses) {
  int calls = 0;
  cfg_.Interceptor = [&](const base::Context&, InferenceResult& r, translate::AnthropicRequest& req) {
    ++calls;
    if (r.ToolCalls.empty() || r.ToolCalls[0].function.name != "WebSearch") return false;
    req.messages.push_back(TextMessage("user", "search results"));
    return true;
  };
  cfg_.ValidToolNames->Add("WebSearch");
  ScriptedRunner runner({Step{.tool_calls = {Call("WebSearch", R"({"query":"go"})")}},
                         Step{.tool_calls = {Call("Read", R"({"file_path":"parse.go"})")}}});
  auto out = Run(runner);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out->Result->ToolCalls[0].function.name, "Read");
  EXPECT_EQ(req_.messages.back().content.text(), "\"search results\"");

  // With no attempts to spare the interceptor's pass ends the loop.
  cfg_.MaxRetries = 0;
  ScriptedRunner once({Step{.tool_calls = {Call("WebSearch", "{}")}}, Step{.text = "unused"}});
  out = Run(once);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(once.CallCount(), 1);
}

// Three sub-agent calls in one answer are run by the interceptor, and their findings must end up
// in the request in the same shape whether the dispatcher works in parallel or one by one.
TEST_F(LoopTest, SubAgentDispatchParallelAndSerial) {
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial" : "parallel");
    // GoogleTest has already run SetUp once for this test. It runs again in each round, before the
    // interceptor is set and the messages are counted.
    SetUp();
    auto dispatcher = std::make_shared<testing::FakeDispatcher>(serial);
    // Set for the parallel round alone: a serial dispatcher never has more than one call running
    // and could not reach three.
    if (!serial) dispatcher->require_in_flight = 3;
    cfg_.Interceptor = ChainInterceptors({SubAgentInterceptor(dispatcher, nullptr)});
    ScriptedRunner runner({Step{.tool_calls = {Call("Agent", R"({"prompt":"find the lexer","subagent_type":"Explore"})"),
                                               Call("Agent", R"({"prompt":"find the parser tests"})"),
                                               Call("Agent", R"({"prompt":"plan the fix","subagent_type":"Plan"})")}},
                           Step{.tool_calls = {Call("Edit", "{}")}}});
    const size_t before = req_.messages.size();
    auto out = Run(runner);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(runner.CallCount(), 2);
    ASSERT_EQ(dispatcher->Calls().size(), 3u);
    EXPECT_EQ(dispatcher->MaxInFlight(), serial ? 1 : 3);
    // Each call adds a pair, the assistant's request and then its summary, so three calls make 6
    // messages. Pair i starts at before + 2*i; for the third call these are before + 4 and before
    // + 5. The pairs keep the order of the calls even when the work ran in parallel.
    ASSERT_EQ(req_.messages.size(), before + 6);
    const char* prompts[] = {"find the lexer", "find the parser tests", "plan the fix"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(req_.messages[before + 2 * i].role, "assistant");
      EXPECT_THAT(req_.messages[before + 2 * i].content.text(), ::testing::HasSubstr(prompts[i]));
      EXPECT_THAT(req_.messages[before + 2 * i + 1].content.text(),
                  ::testing::HasSubstr(std::string("summary: ") + prompts[i]));
    }
    // The second pass saw the findings and its answer is the outcome.
    EXPECT_EQ(out->Result->ToolCalls[0].function.name, "Edit");
  }
}


// --- Cancellation: the loop returns promptly in every phase ----------------

// A sink that cancels the request when the loop announces a retry.
class CancellingSink : public RecordingSink {
 public:
  explicit CancellingSink(base::Context ctx) : ctx_(std::move(ctx)) {}
  void EmitRetryStatus(std::string_view text) override {
    // Records first and cancels second, so the note that set off the cancel can still be checked
    // afterwards.
    RecordingSink::EmitRetryStatus(text);
    ctx_.Cancel();
  }

 private:
  // A copy, but one that shares its cancel state with the caller's context: cancelling it here is
  // what stops a loop that was given the original.
  base::Context ctx_;
};

class LoopCancelTest : public LoopTest {
 protected:
  // Runs the loop on a task of its own, cancels once `started` returns true
  // and gives the loop's answer with the time from the cancel to the return.
  std::pair<Result<OrchestrationOutcome>, std::chrono::milliseconds> RunAndCancel(
      InferenceRunner& runner, const std::function<bool()>& started) {
    // A new context for each call, so a test that loops over several cases does not begin its
    // second round already cancelled.
    base::Context ctx = base::Context::Background().WithCancel();
    // The explicit async policy matters. A deferred task would not start until get(), and
    // `started` would wait for a loop that is not running. Capturing by reference is fine because
    // get() below waits for the task before the locals go away.
    auto done = std::async(std::launch::async, [&] {
      return RunOrchestration(ctx, req_, runner, sink_, cfg_);
    });
    // EXPECT, since ASSERT returns void and cannot be used in a function with a result. It also
    // lets a failed start go on to the cancel, so the loop's thread still gets its signal to
    // finish.
    EXPECT_TRUE(started());
    const auto t0 = std::chrono::steady_clock::now();
    ctx.Cancel();
    auto out = done.get();
    return {std::move(out), std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - t0)};
  }
};

// The loop has no waits of its own: it returns as soon as the piece it waits
// on sees the cancel (well within 100 ms on an idle machine). The pieces here
// wait for an hour, so the loose bound only allows for a loaded test machine.
constexpr std::chrono::milliseconds kPrompt{1000};

// The context is looked at before the first request goes out, so a call that arrives cancelled
// costs no inference.
TEST_F(LoopCancelTest, BeforeTheFirstPass) {
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  ScriptedRunner runner({Step{.text = "unused"}});
  auto out = RunOrchestration(ctx, req_, runner, sink_, cfg_);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(base::ErrorCode::kCanceled));
  EXPECT_EQ(runner.CallCount(), 0);
}

TEST_F(LoopCancelTest, DuringInference) {
  ScriptedRunner runner({Step{.wait_for_cancel = true}});
  // Waiting until the runner has been called puts the cancel in the middle of the inference and
  // not before the first pass, which is the case above.
  auto [out, took] = RunAndCancel(runner, [&] { return runner.WaitForCalls(1); });
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(base::ErrorCode::kCanceled));
  EXPECT_LT(took, kPrompt);
}

TEST_F(LoopCancelTest, DuringSubAgentDispatch) {
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial" : "parallel");
    auto dispatcher = std::make_shared<testing::FakeDispatcher>(serial);
    dispatcher->wait_for_cancel = true;
    cfg_.Interceptor = SubAgentInterceptor(dispatcher, nullptr);
    ScriptedRunner runner({Step{.tool_calls = {Call("Agent", R"({"prompt":"survey the lexer"})"),
                                               Call("Agent", R"({"prompt":"survey the parser"})")}},
                           Step{.text = "never asked"}});
    // Waits for one call and not two, because in the serial round the second does not start while
    // the first is still waiting for the cancel.
    auto [out, took] = RunAndCancel(runner, [&] { return dispatcher->WaitForCalls(1); });
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(base::ErrorCode::kCanceled));
    EXPECT_LT(took, kPrompt);
    // The cancelled findings must not lead to a second pass.
    EXPECT_EQ(runner.CallCount(), 1);
  }
}

// Needs no second thread: the sink cancels from inside the loop's own call, at the moment the
// retry is announced. The point in time is therefore fixed, and the second step must stay unasked.
TEST_F(LoopCancelTest, BetweenPasses) {
  base::Context ctx = base::Context::Background().WithCancel();
  CancellingSink sink(ctx);
  ScriptedRunner runner({Step{}, Step{.text = "never asked"}});
  auto out = RunOrchestration(ctx, req_, runner, sink, cfg_);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(base::ErrorCode::kCanceled));
  EXPECT_EQ(runner.CallCount(), 1);
  EXPECT_THAT(sink.Statuses(), ElementsAre("Retrying — silent stop with continuation (1/3)"));
}

TEST_F(LoopCancelTest, InsideAnInterceptor) {
  // An interceptor that waits on the request's context (a web fetch, say).
  std::atomic<bool> entered{false};
  cfg_.Interceptor = [&](const base::Context& ctx, InferenceResult&, translate::AnthropicRequest&) {
    entered = true;
    ctx.SleepFor(std::chrono::hours(1));
    // False would normally let the Read answer be accepted. The test expects the cancel error all
    // the same, so the loop has to check the context again after the interceptor returns.
    return false;
  };
  ScriptedRunner runner({Step{.tool_calls = {Call("Read", "{}")}}});
  auto [out, took] = RunAndCancel(runner, [&] {
    // Gives up after 5000 waits of at least 1 ms, about five seconds or more, so an interceptor
    // that is not reached shows up as a failed check and not as an endless wait.
    for (int i = 0; i < 5000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return entered.load();
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(base::ErrorCode::kCanceled));
  EXPECT_LT(took, kPrompt);
}

}  // namespace
}  // namespace vornami::engine

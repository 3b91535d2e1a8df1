/*
 * Pins the exact JSON of the replay records, the token estimate, the views over a run and the
 * behaviour of the function logger. The JSON test builds records by hand and compares whole
 * strings, so a change in key order, in an omitted key or in null handling fails it. The view test
 * first checks an empty run, then fills the same object with turns that mix web tools, empty
 * inputs and missing results.
 */
#include "livereplay/records.h"

#include <gtest/gtest.h>

namespace vornami::livereplay {
namespace {

TEST(ReplayRecords, JSONKeysOrderAndOmitRules) {
  struct Case {
    std::string name, got, want;
  };
  // One call has complete arguments and one has cut-off arguments, so the embedded and the string
  // form of Input both show up in one document.
  TurnResult answered{.ThinkingText = "hm",
                      .ResponseText = "done",
                      .ToolCalls = {{.ID = "t1", .Name = "Read", .Input = R"({"file_path":"a.go"})"},
                                    // Arguments cut off mid-stream stay a readable string.
                                    {.ID = "t2", .Name = "Grep", .Input = R"({"pattern":)"}},
                      .StopReason = "tool_use",
                      .InputTokens = 12,
                      .OutputTokens = 3,
                      .FirstTokenTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  TurnRecord with_calls{.Turn = 2,
                        .Result = answered,
                        .ToolCalls = {{.ID = "t1", .Name = "Read", .Input = "{}", .Output = "x"}},
                        .ThinkingText = "hm",
                        .ThinkingTokens = 1};
  // No calls and no first token time, which brings out the null list and the zero time.
  TurnRecord final_turn{.Turn = 3, .Result = TurnResult{.ResponseText = "bye", .StopReason = "end_turn"}};
  // FirstTokenMs and TTFTMs stay unset to show that they are written as 0 while the retry keys
  // vanish.
  TurnPerf perf{.Turn = 1, .RequestStartMs = 10, .FinalTokenMs = 30, .WallTimeMs = 20, .PromptTokens = 5,
                .OutputTokens = 2, .OutputTokPerSec = 0.5, .CumulativeInputTok = 5};
  // A copy, so the two expected texts differ in the retry keys alone.
  TurnPerf retried = perf;
  retried.RetryCount = 1;
  retried.RetryDurationMs = 7;
  // The durations, token counts and PPApplied stay at 0 and must be missing from the nested
  // object.
  retried.RetrySummaries = {{.Type = "empty_response", .Attempt = 1, .TempApplied = 0.7, .Recovered = true}};

  // The first expected text needs the delimiter j because "MaxTurnsBudget(5)" contains a closing
  // parenthesis followed by a quote, which would end a plain raw string.
  const std::vector<Case> cases = {
      {"check result without tag",
       CheckResult{.Name = "MaxTurnsBudget(5)", .Passed = true, .Severity = "required", .Detail = "ok"}.ToJSON(),
       R"j({"name":"MaxTurnsBudget(5)","passed":true,"severity":"required","detail":"ok"})j"},
      {"check result with tag",
       CheckResult{.Name = "X", .Severity = "advisory", .FailureTag = "inference_error", .Detail = "d"}.ToJSON(),
       R"({"name":"X","passed":false,"severity":"advisory","failure_tag":"inference_error","detail":"d"})"},
      {"turn with calls", with_calls.ToJSON(),
       R"({"turn":2,"result":{"ThinkingText":"hm","ResponseText":"done","ToolCalls":[)"
       R"({"ID":"t1","Name":"Read","Input":{"file_path":"a.go"}},{"ID":"t2","Name":"Grep","Input":"{\"pattern\":"}],)"
       R"("StopReason":"tool_use","InputTokens":12,"OutputTokens":3,"FirstTokenTime":"2023-11-14T22:13:20Z"},)"
       R"("tool_calls":[{"id":"t1","name":"Read","input":"{}","output":"x"}],"thinking_text":"hm","thinking_tokens":1})"},
      {"final turn", final_turn.ToJSON(),
       R"({"turn":3,"result":{"ThinkingText":"","ResponseText":"bye","ToolCalls":null,"StopReason":"end_turn",)"
       R"("InputTokens":0,"OutputTokens":0,"FirstTokenTime":"0001-01-01T00:00:00Z"}})"},
      {"turn without result", TurnRecord{.Turn = 1}.ToJSON(), R"({"turn":1,"result":null})"},
      {"perf without retries", perf.ToJSON(),
       R"({"turn":1,"request_start_ms":10,"first_token_ms":0,"final_token_ms":30,"wall_time_ms":20,"ttft_ms":0,)"
       R"("prompt_tokens":5,"output_tokens":2,"output_tok_per_sec":0.5,"cumulative_input_tok":5})"},
      {"perf with a retry", retried.ToJSON(),
       R"({"turn":1,"request_start_ms":10,"first_token_ms":0,"final_token_ms":30,"wall_time_ms":20,"ttft_ms":0,)"
       R"("prompt_tokens":5,"output_tokens":2,"output_tok_per_sec":0.5,"cumulative_input_tok":5,)"
       R"("retry_count":1,"retry_duration_ms":7,"retry_summaries":[{"type":"empty_response","attempt":1,)"
       R"("temp_applied":0.7,"recovered":true}]})"},
      {"request shape", TurnRequestShape{.Turn = 1, .PayloadBytes = 900, .ToolCount = 3, .ThinkingBudget = 1024}.ToJSON(),
       R"({"turn":1,"payload_bytes":900,"system_prompt_bytes":0,"tool_count":3,"message_count":0,)"
       R"("thinking_enabled":true,"thinking_budget":1024,"has_format":false,"est_input_tokens":0})"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the case name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ReplayRecords, ThinkingTokensAreBytesOverFourRoundedDown) {
  // The lengths 0, 3, 7 and 8 sit around the multiples of four, where rounding up or to nearest
  // would give other numbers.
  const std::vector<std::pair<std::string, int64_t>> cases = {{"", 0}, {"abc", 0}, {"1234567", 1}, {"12345678", 2}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ThinkingTokensOf(text), want) << text;
}

TEST(ReplayRecords, RunViews) {
  RunResult r;
  EXPECT_TRUE(r.allToolNames().empty());
  EXPECT_EQ(r.allToolOutputs(), "");
  EXPECT_EQ(allTurnsText(r), "");

  // Turn 1 has text and calls, one of them without input; turn 2 has a call but no result; turn 3
  // has a result whose text is empty.
  r.Turns = {
      {.Turn = 1,
       .Result = TurnResult{.ResponseText = "looking"},
       .ToolCalls = {{.Name = "web_search", .Input = R"({"q":1})", .Output = "res"},
                     {.Name = "read", .Input = "", .Output = "a\n"}}},
      {.Turn = 2, .ToolCalls = {{.Name = "WebFetch", .Input = "{}", .Output = ""}}},
      {.Turn = 3, .Result = TurnResult{.ResponseText = ""}},
  };
  r.FinalText = "answer";
  // One web retry recovered, one web retry failed, and one recovered retry has no tool, so a
  // single name may remain.
  r.TurnPerfs = {{.RetrySummaries = {{.Type = "web_fetch", .Recovered = true},
                                     {.Type = "web_search", .Recovered = false},
                                     {.Type = "empty_response", .Recovered = true}}}};
  // web_search takes the canonical spelling, while read is kept as it is.
  EXPECT_EQ(r.allToolNames(), (std::set<std::string>{"WebSearch", "read", "WebFetch"}));
  EXPECT_EQ(r.allRecoveredToolNames(), (std::set<std::string>{"WebFetch"}));
  // Traced by call: "res" plus a line feed, "a\n" plus a line feed, then a line feed alone for the
  // empty output.
  EXPECT_EQ(r.allToolOutputs(), "res\na\n\n\n");
  // The original web_search spelling stays, the empty input of read adds no blank line, and turn 3
  // adds nothing.
  EXPECT_EQ(allTurnsText(r), "looking\nweb_search\n{\"q\":1}\nread\nWebFetch\n{}\nanswer");
}

TEST(ReplayRecords, FuncLoggerFormatsOneLineAndEmptyIsSilent) {
  std::vector<std::string> lines;
  // The line is a view of a temporary string made inside Logf, so the callback has to copy it to
  // keep it.
  FuncLogger log([&](std::string_view l) { lines.emplace_back(l); });
  log.Helper();
  log.Logf("  [resolve] {} -> {}", "Read", 3);
  // Holds an empty std::function, which would throw if called; Log tests it first.
  FuncLogger silent;
  silent.Logf("dropped {}", 1);
  // A single entry also proves that Helper logged nothing.
  EXPECT_EQ(lines, std::vector<std::string>{"  [resolve] Read -> 3"});
}

}  // namespace
}  // namespace vornami::livereplay

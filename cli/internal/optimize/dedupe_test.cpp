/*
 * Checks the de-duplication pass and its stage on small built conversations. Conversation turns a
 * list of calls into alternating assistant and user messages, the pass runs over them, and
 * ResultText reads a result back by its 1-based number. The tests cover the growing notes, the
 * failure wording, the reading of errors, the calls left out, and the switches with their trace
 * count. The expected notes are spelled out in full, so a change of wording in the builders must
 * be made here too.
 */
#include "optimize/dedupe.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optimize/config.h"
#include "optimize/internal/test_helpers.h"
#include "optimize/trace.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using testing::Msg;

// `input` and `result` are pasted into the message as JSON, so a plain text result must come
// already quoted. `extra` goes in right after the id and therefore has to start with a comma, as
// in ,"is_error":true.
struct Call {
  std::string name, input, result;  // result: the content's JSON
  std::string extra = "";           // more keys of the result block
};

// One assistant call and its user result per entry, ids t1, t2, ...
Messages Conversation(const std::vector<Call>& calls) {
  // The opening user message takes index 0, so call i (1-based) sits at 2i - 1 and its result at
  // 2i; ResultText and the direct indexing in the tests rely on this.
  Messages m = {Msg("user", R"("start")")};
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    m.push_back(Msg("assistant", fmt::format(R"([{{"type":"tool_use","id":"t{}","name":"{}","input":{}}}])",
                                             i + 1, c.name, c.input)));
    m.push_back(Msg("user", fmt::format(R"([{{"type":"tool_result","tool_use_id":"t{}"{},"content":{}}}])",
                                        i + 1, c.extra, c.result)));
  }
  return m;
}

// The content of result i (1-based) as text.
std::string ResultText(const Messages& m, size_t i) {
  auto blocks = DecodeBlocks(m[2 * i].content);
  if (!blocks || blocks->empty()) return "<no blocks>";
  auto s = json::DecodeString(blocks->front().content.text());
  // Content that is no JSON string, such as an object or a block list, comes back as its raw JSON,
  // so tests can compare both forms in one way.
  return s ? *s : blocks->front().content.text();
}

TEST(DedupeToolResults, RepeatsEscalate) {
  // Same arguments in another key order and spacing; results equal but for
  // surrounding white space.
  const std::vector<Call> calls = {
      {"Read", R"({"file_path":"a.go","limit":10})", R"("package a\n")"},
      {"Read", R"({ "limit": 10, "file_path": "a.go" })", R"("  package a")"},
      {"Read", R"({"file_path":"a.go","limit":10})", R"("package a")"},
      {"Read", R"({"file_path":"a.go","limit":10})", R"("package a")"},
      {"Read", R"({"file_path":"a.go","limit":10})", R"("package a")"},
      {"Read", R"({"file_path":"a.go","limit":10})", R"("package b")"},  // another result
      {"Read", R"({"file_path":"b.go","limit":10})", R"("package a")"},  // another call
  };
  const Messages in = Conversation(calls);
  // `in` is passed by value and so copied, which is what allows the checks on the unchanged input
  // at the end.
  auto [out, n] = dedupeToolResultsInMessagesWithCount(in);
  // Results 1 to 5 share call and text, giving one original and four notes. Results 6 and 7 differ
  // in text or in file, so both are first copies.
  EXPECT_EQ(n, 4);
  EXPECT_EQ(ResultText(out, 1), "package a\n");
  EXPECT_EQ(ResultText(out, 2), "[Same as previous result for Read. Content already in context above.]");
  EXPECT_EQ(ResultText(out, 3),
            "[This Read call has now been made 3 times with the same arguments. The result will not "
            "change. Try: (1) a different search pattern, (2) a different tool, or (3) proceed with "
            "what you have already found.]");
  const std::string blocked =
      "[Blocked: identical Read call repeated 4+ times. Stopping. Move on with what you have or take "
      "a different approach.]";
  // The wording stops growing at the fourth copy: the fifth reads the same, with no number in it.
  EXPECT_EQ(ResultText(out, 4), blocked);
  EXPECT_EQ(ResultText(out, 5), blocked);
  EXPECT_EQ(ResultText(out, 6), "package b");
  EXPECT_EQ(ResultText(out, 7), "package a");
  // The input is not changed; untouched messages keep their bytes.
  EXPECT_EQ(ResultText(in, 2), "  package a");
  // Index 2 holds result 1, the copy that stays, and its raw JSON is compared rather than the
  // decoded text.
  EXPECT_EQ(out[2].content, in[2].content);
}

TEST(DedupeToolResults, RepeatedFailuresQuoteTheFirst) {
  const std::string first = "command not found: frobnicate";
  // Nothing flags these results; "command not found" at the start of the decoded string is what
  // makes them failures.
  std::vector<Call> calls(4, {"Bash", R"({"command":"frobnicate"})", json::Quote(first)});
  auto [out, n] = dedupeToolResultsInMessagesWithCount(Conversation(calls));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(ResultText(out, 1), first);
  EXPECT_EQ(ResultText(out, 2), "[Repeated call, same failure: " + first +
                                    " — result will not change; try a different path or tool.]");
  EXPECT_EQ(ResultText(out, 3),
            "[This Bash call has now failed 3 times with the same error: " + first +
                " — the result will not change. Try: (1) a different path, (2) a different tool, or "
                "(3) inspect whether the file exists first.]");
  EXPECT_EQ(ResultText(out, 4), "[Blocked: identical Bash call failed 4 times with the same error: " +
                                    first + " — stopping. Fix the path or approach before retrying.]");

  // The failure text: an "error" member (raw object or inside a string), the
  // whole raw content of a flagged block list.
  struct Case {
    std::string name, result, extra, want;
  };
  // The blanks around "no such file" must survive, since the message is quoted untrimmed. In the
  // two flagged cases no usable "error" string exists, so the note quotes the raw JSON of the
  // whole content.
  const Case cases[] = {
      {"object", R"({"error":"  no such file ","code":2})", "", "  no such file "},
      {"object in a string", json::Quote(R"({"Error":"denied"})"), "", "denied"},
      {"blank error, flagged", R"({"error":"  "})", R"(,"is_error":true)", R"({"error":"  "})"},
      {"flagged block list", R"([{"type":"text","text":"boom"}])", R"(,"is_error":true)",
       R"([{"type":"text","text":"boom"}])"},
  };
  for (const auto& c : cases) {
    std::vector<Call> twice(2, {"Read", R"({"file_path":"x"})", c.result, c.extra});
    auto [o, k] = dedupeToolResultsInMessagesWithCount(Conversation(twice));
    EXPECT_EQ(k, 1) << c.name;
    EXPECT_EQ(ResultText(o, 2), "[Repeated call, same failure: " + c.want +
                                    " — result will not change; try a different path or tool.]")
        << c.name;
    // The replaced block keeps its flag.
    if (!c.extra.empty()) {
      // Index 4 is the user message of the second result, the one replaced.
      EXPECT_THAT(o[4].content.text(), ::testing::HasSubstr(R"("is_error":true)")) << c.name;
    }
  }
}

TEST(DedupeToolResults, ErrorReading) {
  // The pairs mark the borders of the rule: a prefix needs its exact case and no blank before it,
  // an "error" member must be a non-blank string, and error text inside a block list does not
  // count.
  const std::pair<std::string, bool> cases[] = {
      {json::Quote("Error: boom"), true},          {json::Quote("error: boom"), true},
      {json::Quote("Edit failed: x"), true},       {json::Quote("file not found: a"), true},
      {json::Quote("Failed: x"), true},            {json::Quote("failed: x"), true},
      {json::Quote(" Error: leading blank"), false}, {json::Quote("ERROR: x"), false},
      {R"({"error":"x"})", true},                  {R"({"error":""})", false},
      {R"({"error":7})", false},                   {R"([{"type":"text","text":"Error: x"}])", false},
  };
  for (const auto& [content, want] : cases) {
    EXPECT_EQ(isErrorContent(*json::Raw::Parse(content)), want) << content;
  }
}

TEST(DedupeToolResults, WhatIsNeverCounted) {
  // The last pair shows that the exemption goes by exact tool name: Request_Instructions is
  // de-duplicated like an ordinary call.
  const std::vector<Call> calls = {
      {"Request_Tool", R"({"tool_name":"X"})", R"("loaded")"},
      {"Request_Tool", R"({"tool_name":"X"})", R"("loaded")"},
      {"Request_Context", R"({"ref":"r"})", R"("ctx")"},
      {"Request_Context", R"({"ref":"r"})", R"("ctx")"},
      {"Request_Instructions", R"({"topic":"git"})", R"("how")"},
      {"Request_Instructions", R"({"topic":"git"})", R"("how")"},
  };
  // Both added results repeat the text "how", yet neither has a known call, so the final message
  // must come back byte for byte.
  Messages m = Conversation(calls);
  // A result without its call and one with an empty id.
  m.push_back(Msg("user", R"([{"type":"tool_result","tool_use_id":"gone","content":"how"},)"
                          R"({"type":"tool_result","tool_use_id":"","content":"how"}])"));
  auto [out, n] = dedupeToolResultsInMessagesWithCount(m);
  // Six calls in three equal pairs give just one replacement, from the third pair.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(ResultText(out, 2), "loaded");
  EXPECT_EQ(ResultText(out, 4), "ctx");
  EXPECT_EQ(ResultText(out, 6), "[Same as previous result for Request_Instructions. Content already in context above.]");
  EXPECT_EQ(out.back().content, m.back().content);
}

TEST(DedupeToolResults, StageSwitchesAndTrace) {
  std::vector<Call> calls(3, {"Grep", R"({"pattern":"x"})", R"("a.go:1:x")"});
  const Messages m = Conversation(calls);
  struct Case {
    bool dedupe, context;
    int64_t want;
  };
  // Three equal results leave two repeats to replace. Either switch alone being off must stop the
  // stage, and the trace count then stays 0.
  for (const Case c : {Case{true, true, 2}, Case{false, true, 0}, Case{true, false, 0}}) {
    RequestContext ctx;
    ctx.Messages = m;
    ctx.Trace = std::make_shared<RequestTrace>();
    OptimizeConfig cfg;
    cfg.DedupeToolResults = c.dedupe;
    cfg.ContextEnabled = c.context;
    ASSERT_TRUE(DedupeToolResults().Apply(ctx, cfg));
    EXPECT_EQ(ctx.Trace->DuplicateResultsDeduped, c.want);
    // Index 4 is the second result, the first one a note would replace, so its content is
    // unchanged exactly when no replacement is wanted.
    EXPECT_EQ(ctx.Messages->at(4).content == m[4].content, c.want == 0);
  }
}

}  // namespace
}  // namespace vornami::optimize

/*
 * Tests the guard that notices an assistant repeating a tool call with the same arguments. The
 * helpers script a conversation, build a request from it, let the guard rewrite that request in
 * place, and then read the outcome back from the changed messages. The expectations rise with the
 * repeat count: a second call gets a shortened result and a thinking text, a third a sterner
 * thinking text, a fourth an error result and no thinking text. Further tests pin down how
 * arguments are normalized and hashed, which calls count as repeats, and which paths count as
 * examined.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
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
using ::testing::ElementsAre;
using testing::Conversation;
using testing::MessagesOf;
using testing::ReadInput;
using testing::TextBlock;
using testing::ToolResult;
using testing::ToolUse;

TEST(RedundancyTest, NormalizeArgs) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {R"({"path":"src","pattern":"foo"})", R"({"path":"src","pattern":"foo"})"},
      {R"({"pattern":"foo","path":"src"})", R"({"path":"src","pattern":"foo"})"},
      {R"({"b":{"z":1.0,"a":[2,1e0]},"a":"<x>"})", R"({"a":"\u003cx\u003e","b":{"a":[2,1],"z":1}})"},
      {R"(["not","an","object"])", R"(["not","an","object"])"},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeArgsForDedup(c.input), c.want) << c.input;
}

// The remembered identity of a call is the one computed afresh, asked once
// or again, for calls that differ in name, arguments or their spelling.
TEST(RedundancyTest, CallHashIsTheComputedOne) {
  // An input of more than 5000 bytes has to hash by the same rule as the short ones.
  const std::string big = R"({"content":")" + std::string(5000, 'x') + R"("})";
  // The rows with limit 1.0 and limit 1 differ in key order and number spelling but share one
  // normal form. "Rea" followed by d{...} spells the same bytes as "Read" followed by {...}, so
  // the list also covers two calls whose name and input differ while their joined text does not.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"Read", R"({"file_path":"a.go"})"}, {"Grep", R"({"file_path":"a.go"})"},
      {"Read", R"({"file_path":"b.go"})"}, {"Read", R"({"limit":1.0,"file_path":"a.go"})"},
      {"Read", R"({"file_path":"a.go","limit":1})"}, {"Read", ""},
      {"", R"({"file_path":"a.go"})"},   {"Rea", R"(d{"file_path":"a.go"})"},
      {"Write", big},                    {"Read", R"(["a.go"])"},
  };
  // The second round asks for identities that were already requested once, with other calls in
  // between, so a remembered value that got mixed up between calls would show here.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, input] : calls) {
      // The name and the normalized arguments are joined with no separator, and the 32-bit hash is
      // padded to eight hex digits.
      const std::string want = fmt::format("{:08x}", fnv32(name + normalizeArgsForDedup(input)));
      EXPECT_EQ(callHash(name, input), want) << name << " " << input << " round " << round;
    }
  }
}

// The thinking block the guard appended to the last assistant message, and
// the content of the latest result.
struct Guarded {
  redundancyResult result;
  // Stays empty when the last assistant message does not end in a thinking block, which is how a
  // test sees that none was added.
  std::string thinking{};
  nlohmann::json latest{};  // the latest call's tool_result block
};

// Builds the request, runs the guard on it and gathers what changed. latestID must be the id of
// the call whose result the test wants to inspect; with an id that is not found, latest stays
// null.
Guarded Guard(const Conversation& c, std::string_view latestID) {
  Request r = c.Build();
  Guarded g{.result = injectRedundancyGuard(r)};
  // Read after the guard has run, because it edits r in place.
  auto m = MessagesOf(r);
  // Walks backward and stops at the newest assistant message, so a thinking block in an earlier
  // turn is not picked up.
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if ((*it)["role"] != "assistant") continue;
    if ((*it)["content"].is_array() && (*it)["content"].back()["type"] == "thinking") {
      g.thinking = (*it)["content"].back()["thinking"];
    }
    break;
  }
  // Same backward walk for the newest user message, where the result of the latest call is
  // expected.
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if ((*it)["role"] != "user") continue;
    if ((*it)["content"].is_array()) {
      for (const auto& b : (*it)["content"]) {
        // The default "" lets blocks without a tool_use_id, such as text blocks, pass through
        // without an exception.
        if (b.value("tool_use_id", "") == latestID) g.latest = b;
      }
    }
    break;
  }
  return g;
}

// The same call made `times` times, each answered with `result`.
Conversation Repeat(int times, std::string_view name, std::string_view input, std::string_view result) {
  Conversation c;
  c.User("find where foo is defined");
  // Ids run from c1 to c<times>, so a caller passes "c3" to Guard after three repeats.
  for (int i = 1; i <= times; ++i) c.Exchange(fmt::format("c{}", i), name, input, result);
  return c;
}

TEST(RedundancyTest, SecondIdenticalCallGetsThinkingAndACachedStub) {
  // Longer than the 200 bytes a stub keeps, so the cut becomes visible.
  const std::string long_result(300, 'r');
  Conversation c;
  c.User("find foo")
      .Exchange("g1", "Grep", R"({"pattern":"foo","path":"src"})", long_result)
      .Exchange("g2", "Grep", R"({"path":"src", "pattern":"foo"})", long_result);
  // Has to exist before Guard runs, since the line it looks for is logged during that run.
  testutil::LogCapture log;
  Guarded g = Guard(c, "g2");
  EXPECT_TRUE(g.result.fired);
  // The count includes the latest call itself: g1 and g2 make 2, although their arguments differ
  // in key order and spacing.
  EXPECT_EQ(g.result.count, 2);
  EXPECT_EQ(g.thinking,
            "I've already called Grep with these exact arguments and got the same result. Calling it again "
            "won't give me new information. I should try a different approach — change the pattern, path, or "
            "tool. Or better yet, I have enough context now to synthesize my findings into a comprehensive "
            "answer.");
  // Of the 300 bytes the first 200 remain, followed by the note.
  EXPECT_EQ(g.latest["content"], std::string(200, 'r') + "\n\n[Cached — same result as before.]");
  // A second call is only discouraged; its result must not read as a failure, unlike the fourth
  // call's.
  EXPECT_FALSE(g.latest.contains("is_error"));
  EXPECT_THAT(log.Lines(), Contains("[mitigations] redundancy guard tier 2 for Grep (thinking block injected)"));
}

TEST(RedundancyTest, ThinkingTexts) {
  const std::string edited =
      "This is the 3rd time I've called Read with identical arguments. I'm stuck in a loop. I MUST stop "
      "reading and start acting. I have what I need from the files I've already read. My next action MUST "
      "be Edit(file_path=..., old_string=..., new_string=...) or Write(file_path=..., content=...) — no more "
      "Read, Glob, or Grep calls.";
  const std::string answering =
      "This is the 3rd time I've called Read with identical arguments. I'm stuck in a loop. I MUST stop "
      "exploring and start answering. I have what I need from the files I've already read. I should produce "
      "my comprehensive summary now — no more Read, Glob, or Grep calls.";
  const std::string secondAfterEdit =
      "I've already called Read with these exact arguments and got the same result. Calling it again won't "
      "give me new information. I should try a different approach — change the pattern, path, or tool. Or "
      "better yet, I have enough context now to begin implementing with Edit or Write.";
  const std::string fetch2 =
      "I've already fetched https://go.dev/doc and got the same content. Re-fetching the same URL won't give "
      "me anything new. If I need more of that page I should use Request_Context to pull the full stored "
      "content; otherwise I should fetch a DIFFERENT, credible source or answer from what I already have.";
  const std::string fetch3 =
      "This is the 3rd time I've fetched this URL — I'm stuck in a loop. I MUST stop re-fetching the same "
      "URL. I should use Request_Context for the full stored page, fetch a different source, or synthesize "
      "my answer now from what I've gathered.";

  // The edit touches other.go while the reads are of foo.go, so the reads still add up as repeats.
  // What the edit changes is the advice, which then points to Edit or Write instead of a written
  // answer.
  auto afterEdit = [](int times) {
    Conversation c;
    c.User("fix foo").Exchange("e0", "Edit", R"({"file_path":"other.go","old_string":"a","new_string":"b"})");
    for (int i = 1; i <= times; ++i) c.Exchange(fmt::format("c{}", i), "Read", ReadInput("foo.go"), "x");
    return c;
  };
  struct Case {
    const char* name;
    Conversation conversation;
    // Serves both as the expected count and as the number in the latest call's id.
    int count;
    std::string thinking;
  };
  const std::vector<Case> cases = {
      {"third read after an edit elsewhere", afterEdit(3), 3, edited},
      {"second read after an edit elsewhere", afterEdit(2), 2, secondAfterEdit},
      {"third read, no edit", Repeat(3, "Read", ReadInput("foo.go"), "x"), 3, answering},
      {"second fetch names the url", Repeat(2, "WebFetch", R"({"url":"https://go.dev/doc"})", "page"), 2, fetch2},
      {"third fetch without a url", Repeat(3, "web_fetch", R"({"prompt":"p"})", "page"), 3, fetch3},
  };
  for (const auto& c : cases) {
    Guarded g = Guard(c.conversation, fmt::format("c{}", c.count));
    EXPECT_TRUE(g.result.fired) << c.name;
    EXPECT_EQ(g.result.count, c.count) << c.name;
    EXPECT_EQ(g.thinking, c.thinking) << c.name;
  }
}

TEST(RedundancyTest, FetchStubNamesTheURL) {
  // The page text is shorter than the cut, so it appears whole, and the note names the URL in
  // place of the general wording.
  Guarded g = Guard(Repeat(2, "WebFetch", R"({"url":"https://go.dev/doc"})", "page text"), "c2");
  EXPECT_EQ(g.latest["content"],
            "page text\n\n[Cached — identical to the earlier fetch of https://go.dev/doc. Use Request_Context "
            "for the full page, or fetch a different source.]");
}

TEST(RedundancyTest, StubCutInsideACharacterStaysValidJSON) {
  // The 200-byte cut splits "é": the stored text carries U+FFFD in its place.
  const std::string result = std::string(199, 'a') + "\u00e9 and more";
  // The 199 letters plus the first of the two bytes of "é" fill the 200, leaving half a character
  // at the end.
  Guarded g = Guard(Repeat(2, "Read", ReadInput("foo.go"), result), "c2");
  EXPECT_EQ(g.latest["content"], std::string(199, 'a') + "\uFFFD\n\n[Cached — same result as before.]");
}

TEST(RedundancyTest, StubFallsBackToTheResultsOwnText) {
  // No earlier result had text, so the stub is built from what the block holds.
  Guarded empty = Guard(Repeat(2, "Glob", R"({"pattern":"*.go"})", ""), "c2");
  // With empty results nothing precedes the note, yet the block still gets it.
  EXPECT_EQ(empty.latest["content"], "\n\n[Cached — same result as before.]");
}

TEST(RedundancyTest, FourthIdenticalCallIsBlocked) {
  Guarded g = Guard(Repeat(4, "Read", ReadInput("foo.go"), "x"), "c4");
  EXPECT_TRUE(g.result.fired);
  EXPECT_EQ(g.result.count, 4);
  EXPECT_EQ(g.latest["is_error"], true);
  EXPECT_EQ(g.latest["content"],
            "[BLOCK: BLOCKED — called Read 4 times with identical arguments. State what you need and try a "
            "different tool or different arguments.\nNext: summarize your findings and proceed to "
            "implementation. If blocked, state the specific missing information.]");
  // A blocked call carries its message in the result alone, with no thinking block beside it.
  EXPECT_EQ(g.thinking, "");

  Guarded five = Guard(Repeat(5, "Read", ReadInput("foo.go"), "x"), "c5");
  // Counting goes on past the blocking threshold instead of stopping at 4.
  EXPECT_EQ(five.result.count, 5);
}

// A repeat needs the same tool and the same arguments, with no edit of that file in between. Rows
// that do not fire also check that the request is left as it was.
TEST(RedundancyTest, WhatCountsAsARepeat) {
  struct Case {
    const char* name;
    Conversation conversation;
    bool fired;
    int count;
  };
  Conversation otherTool;
  otherTool.User("u")
      .Exchange("c1", "Grep", R"({"pattern":"foo"})")
      .Exchange("c2", "Glob", R"({"pattern":"foo"})");
  // Reading a.txt again after editing it is legitimate, since its content may have changed, so the
  // earlier read no longer counts.
  Conversation editSameFile;
  editSameFile.User("u")
      .Exchange("c0", "Read", ReadInput("a.txt"))
      .Exchange("e1", "Edit", R"({"file_path":"a.txt","old_string":"x","new_string":"y"})")
      .Exchange("c1", "Read", ReadInput("a.txt"));
  Conversation editOtherFile;
  editOtherFile.User("u")
      .Exchange("c0", "Read", ReadInput("a.txt"))
      .Exchange("e1", "Edit", R"({"file_path":"b.txt","old_string":"x","new_string":"y"})")
      .Exchange("c1", "Read", ReadInput("a.txt"));
  Conversation oneCall;
  oneCall.User("u").Exchange("c1", "Read", ReadInput("a.txt"));
  // The call c1 has no result block to rewrite, but the last user message is still a block list,
  // and the guard fires with a count of 2.
  Conversation resultElsewhere;
  resultElsewhere.User("u")
      .Exchange("c0", "Read", ReadInput("a.txt"))
      .Assistant({ToolUse("c1", "Read", ReadInput("a.txt"))})
      .UserBlocks({TextBlock("keep going")});
  Conversation textUser;  // the last user message is no block list
  textUser.User("u").Exchange("c0", "Read", ReadInput("a.txt")).Assistant({ToolUse("c1", "Read", ReadInput("a.txt"))})
      .User("keep going");

  const std::vector<Case> cases = {
      {"same arguments, other tool", otherTool, false, 0},
      {"an edit of the same file in between", editSameFile, false, 0},
      {"an edit of another file in between", editOtherFile, true, 2},
      {"one call in all", oneCall, false, 0},
      {"result not in the last user message", resultElsewhere, true, 2},
      {"last user message is text", textUser, false, 0},
  };
  for (const auto& c : cases) {
    Request r = c.conversation.Build();
    // The copy must be taken before the call, as the guard writes into r and there would be
    // nothing left to compare with.
    const Request before = r;
    redundancyResult got = injectRedundancyGuard(r);
    EXPECT_EQ(got.fired, c.fired) << c.name;
    if (c.fired) {
      // The count is compared just for rows that fire; the zeros in the other rows are
      // placeholders.
      EXPECT_EQ(got.count, c.count) << c.name;
    } else {
      EXPECT_EQ(r, before) << c.name;
    }
  }
}

TEST(RedundancyTest, CollectExaminedFiles) {
  Conversation c;
  c.User("u")
      .Exchange("1", "Read", ReadInput("a.txt"))
      .Exchange("2", "Grep", R"({"pattern":"x","path":"src"})")
      .Exchange("3", "glob", R"({"pattern":"*.go","path":"pkg","file_path":"both.go"})")
      .Exchange("4", "Bash", R"({"command":"cat b.txt","path":"ignored"})")
      .Exchange("5", "Read", R"({"file_path":""})");
  // Paths come back sorted, not in call order: src was searched before pkg. The lower-case glob
  // call gives both its path and its file_path, the Bash call gives nothing even though it has a
  // path member, and the empty file_path is dropped.
  EXPECT_THAT(collectExaminedFiles(c.Build()), ElementsAre("a.txt", "both.go", "pkg", "src"));
  // A request without messages yields an empty list, not a failure.
  EXPECT_TRUE(collectExaminedFiles(Request{}).empty());
}

}  // namespace
}  // namespace vornami::mitigations

/*
 * Checks ParseSSEStream on streams built by hand. Small helpers each return one event as text, and
 * the tests join them in the order they would arrive. The table sends whole streams through the
 * string_view overload and compares the result's fields; a second test feeds one stream in chunks
 * of several sizes, and the last covers error events, failed reads and the line limit.
 */
#include "livereplay/sse_parse.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testutil/matchers.h"

namespace vornami::livereplay {
namespace {

// The blank line ends the event as the format asks, though the parser already acts on the data
// line.
std::string ev(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}
// Doubled braces are fmt's way to write literal ones. The block is inserted as it stands, so
// callers pass a complete JSON object.
std::string start(int index, std::string_view block) {
  return ev("content_block_start", fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{}}})",
                                               index, block));
}
// The text goes between JSON quotes without escaping, so the caller must pass something valid
// inside a JSON string.
std::string textDelta(int index, std::string_view text) {
  return ev("content_block_delta",
            fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"text_delta","text":"{}"}}}})",
                        index, text));
}
// As with textDelta, escapes are up to the caller: "a\\nb" in the source reaches the parser as a
// JSON escape and decodes to a line break between a and b.
std::string thinkingDelta(int index, std::string_view text) {
  return ev("content_block_delta",
            fmt::format(R"({{"index":{},"delta":{{"type":"thinking_delta","thinking":"{}"}}}})", index, text));
}
// The part is inserted without added quotes, so it must be a whole JSON string literal. In the
// Grep case the two literals decode to {"pattern": and "x"}, which join to {"pattern":"x"}.
std::string jsonDelta(int index, std::string_view part) {
  return ev("content_block_delta",
            fmt::format(R"({{"index":{},"delta":{{"type":"input_json_delta","partial_json":{}}}}})", index, part));
}
std::string stop(int index) { return ev("content_block_stop", fmt::format(R"({{"index":{}}})", index)); }
std::string msgStart(int in) {
  return ev("message_start", fmt::format(R"({{"message":{{"usage":{{"input_tokens":{}}}}}}})", in));
}
// Both counts are written every time; a zero is how a case checks that an earlier count is kept.
std::string msgDelta(std::string_view reason, int in, int out) {
  return ev("message_delta", fmt::format(R"({{"delta":{{"stop_reason":"{}"}},"usage":{{"input_tokens":{},"output_tokens":{}}}}})",
                                         reason, in, out));
}

TEST(ParseSSEStream, Cases) {
  const std::string text_block = R"({"type":"text","text":""})";
  const std::string thinking_block = R"({"type":"thinking","thinking":""})";
  struct Case {
    std::string name, stream;
    std::string thinking, response, stop;
    std::vector<std::pair<std::string, std::string>> calls;  // name, input
    int64_t in = 0, out = 0;
    bool first_token = false;
  };
  // In the tool case Read has no fragments and yields "{}", while Cut never stops and is missing
  // from the calls. In the stop order case block 2 stops first, giving "twozero". In the zero
  // output case 12 replaces 4, then the zeros keep 12 and 30 while the empty reason clears
  // "max_tokens". The ignored lines lack the space after the colon, an event name or a known
  // field. In the recovered case block 1 stays open with text the result already has, so "same"
  // appears once.
  const std::vector<Case> cases = {
      {"text in three deltas", msgStart(10) + start(0, text_block) + textDelta(0, "The ") + textDelta(0, "ans") +
           textDelta(0, "wer.") + stop(0) + msgDelta("end_turn", 0, 7) + ev("message_stop", "{}"),
       "", "The answer.", "end_turn", {}, 10, 7, true},
      {"cut before the block stop", start(0, text_block) + textDelta(0, "The ") + textDelta(0, "answer."), "",
       "The answer.", "", {}, 0, 0, true},
      {"tool calls", start(0, R"({"type":"tool_use","id":"t1","name":"Read"})") + stop(0) +
           start(1, R"({"type":"tool_use","id":"t2","name":"Grep"})") + jsonDelta(1, R"("{\"pattern\":")") +
           jsonDelta(1, R"("\"x\"}")") + stop(1) + start(2, R"({"type":"tool_use","id":"t3","name":"Cut"})") +
           jsonDelta(2, R"("{\"a\"")") + msgDelta("tool_use", 0, 9),
       "", "", "tool_use", {{"Read", "{}"}, {"Grep", R"({"pattern":"x"})"}}, 0, 9, false},
      {"blocks joined in stop order", start(0, text_block) + textDelta(0, "zero") + start(2, text_block) +
           textDelta(2, "two") + stop(2) + stop(0),
       "", "twozero", "", {}, 0, 0, true},
      {"text and thinking carried by the block start",
       start(0, R"({"type":"thinking","thinking":"pre-"})") + thinkingDelta(0, "think") + stop(0) +
           start(1, R"({"type":"text","text":"Hi"})") + stop(1),
       "pre-think", "Hi", "", {}, 0, 0, false},
      {"done before the final delta", start(0, text_block) + textDelta(0, "x") + stop(0) + "data: [DONE]\n" +
           msgDelta("end_turn", 0, 5),
       "", "x", "", {}, 0, 0, true},
      {"zero output keeps the count, empty reason clears",
       msgStart(4) + msgDelta("max_tokens", 12, 30) + msgDelta("", 0, 0), "", "", "", {}, 12, 30, false},
      {"thinking only sets no first token", start(0, thinking_block) + thinkingDelta(0, "hmm") + stop(0) +
           start(1, text_block) + textDelta(1, "") + stop(1),
       "hmm", "", "", {}, 0, 0, false},
      {"ignored lines", ": keep-alive\n" + std::string("event:content_block_start\ndata: {}\n") + start(0, text_block) +
           "data:" + R"({"index":0,"delta":{"type":"text_delta","text":"nospace"}})" + "\n" +
           "data: " + R"({"index":0,"delta":{"type":"text_delta","text":"no event"}})" + "\n" +
           "retry: 10\n" + textDelta(0, "kept") + stop(0),
       "", "kept", "", {}, 0, 0, true},
      {"bad indexes are skipped", start(-1, text_block) + textDelta(-1, "neg") + start(1000000000, text_block) +
           textDelta(1000000000, "far") + textDelta(5, "nowhere") + stop(7) + stop(1000000000) +
           ev("content_block_delta", "{not json") + ev("content_block_start", R"({"index":"0"})"),
       "", "far", "", {}, 0, 0, true},
      {"a restarted index replaces the block", start(0, text_block) + textDelta(0, "old") +
           start(0, text_block) + textDelta(0, "new") + stop(0),
       "", "new", "", {}, 0, 0, true},
      {"recovered text already in the result is not added twice",
       start(0, text_block) + textDelta(0, "same") + stop(0) + start(1, text_block) + textDelta(1, "same") +
           start(2, thinking_block) + thinkingDelta(2, "open thought"),
       "open thought", "same", "", {}, 0, 0, true},
      {"crlf line ends", "event: content_block_start\r\ndata: {\"index\":0,\"content_block\":{\"type\":\"text\"}}\r\n"
                         "\r\nevent: content_block_delta\r\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\","
                         "\"text\":\"ok\"}}\r\n\r\nevent: content_block_stop\r\ndata: {\"index\":0}",
       "", "ok", "", {}, 0, 0, true},
      {"non-JSON error events are ignored", ev("error", "overloaded") + ev("error", R"({"error":"flat"})") +
           start(0, text_block) + textDelta(0, "fine") + stop(0),
       "", "fine", "", {}, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A std::string converts to string_view, so this picks the overload that delivers the stream
    // as one chunk.
    auto r = ParseSSEStream(c.stream);
    // The fatal check guards the accesses through r below, which need a value; a failed parse
    // therefore ends the whole table.
    ASSERT_THAT(r, testutil::IsOk());
    EXPECT_EQ(r->ThinkingText, c.thinking);
    EXPECT_EQ(r->ResponseText, c.response);
    EXPECT_EQ(r->StopReason, c.stop);
    std::vector<std::pair<std::string, std::string>> calls;
    for (const auto& tc : r->ToolCalls) calls.emplace_back(tc.Name, tc.Input);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r->InputTokens, c.in);
    EXPECT_EQ(r->OutputTokens, c.out);
    // The time comes from the system clock, so only its presence can be compared.
    EXPECT_EQ(r->FirstTokenTime.has_value(), c.first_token);
  }
}

TEST(ParseSSEStream, ChunkBoundariesDoNotMatter) {
  // The stream has all three block kinds, a JSON escape and an é, which takes two bytes in UTF-8,
  // so small chunks cut through each of these.
  std::string stream = msgStart(3) + start(0, R"({"type":"thinking"})") + thinkingDelta(0, "a\\nb") + stop(0) +
                       start(1, R"({"type":"text"})") + textDelta(1, "caf\u00e9") + stop(1) +
                       start(2, R"({"type":"tool_use","id":"t","name":"Read"})") + jsonDelta(2, R"("{}")") + stop(2) +
                       msgDelta("tool_use", 0, 4);
  // The result of the single chunk is the reference for the split reads below.
  auto whole = ParseSSEStream(stream);
  ASSERT_THAT(whole, testutil::IsOk());
  EXPECT_EQ(whole->ThinkingText, "a\nb");
  EXPECT_EQ(whole->ResponseText, "caf\u00e9");
  for (size_t size : {1u, 2u, 7u, 64u}) {
    size_t at = 0;
    auto r = ParseSSEStream([&]() -> base::Result<std::optional<std::string>> {
      // The position moves on by the full size even when the last part is shorter, so it can pass
      // the end. This test must come before substr, which throws for a start beyond the end.
      if (at >= stream.size()) return std::optional<std::string>{};
      std::string part = stream.substr(at, size);
      at += size;
      return std::optional<std::string>(std::move(part));
    });
    ASSERT_THAT(r, testutil::IsOk()) << size;
    EXPECT_EQ(r->ThinkingText, whole->ThinkingText) << size;
    EXPECT_EQ(r->ResponseText, whole->ResponseText) << size;
    ASSERT_EQ(r->ToolCalls.size(), 1u) << size;
    EXPECT_EQ(r->ToolCalls[0].ID, "t");
    EXPECT_EQ(r->StopReason, "tool_use");
  }
}

TEST(ParseSSEStream, Failures) {
  // The error arrives while a block with text is still open. The call fails as a whole, and the
  // partial text is not returned.
  auto err = ParseSSEStream(start(0, R"({"type":"text"})") + textDelta(0, "partial") +
                            ev("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
                            stop(0));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "SSE error: Overloaded");

  int calls = 0;
  auto broken = ParseSSEStream([&]() -> base::Result<std::optional<std::string>> {
    // The first read gives a valid block start and the second fails. Unlike a stream that merely
    // ends early, a failed read gives no partial result.
    if (calls++ == 0) return std::optional<std::string>(start(0, R"({"type":"text"})"));
    return base::Fail("connection reset by peer");
  });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "reading SSE stream: connection reset by peer");

  // The six bytes of "data: " put this line six over the limit, so it is refused by length before
  // its content matters.
  std::string huge = "data: " + std::string(kMaxSSELine, 'x') + "\n";
  auto too_long = ParseSSEStream(huge);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().message().starts_with("reading SSE stream: ")) << too_long.error().message();
  // Up to the limit a line is read.
  std::string big_text(kMaxSSELine - 200, 'y');
  // The prefix and the JSON around the text take under 100 bytes, so the 200 left free keep the
  // whole line within the limit.
  auto fits = ParseSSEStream(start(0, R"({"type":"text"})") + textDelta(0, big_text) + stop(0));
  ASSERT_THAT(fits, testutil::IsOk());
  EXPECT_EQ(fits->ResponseText.size(), big_text.size());
}

}  // namespace
}  // namespace vornami::livereplay

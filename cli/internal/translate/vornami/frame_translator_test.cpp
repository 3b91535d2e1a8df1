/*
 * Feeds hand-built relay frames to a FrameTranslator and compares the returned events, as exact
 * text, with the Messages-API stream expected for them. One set of helpers builds frames and
 * flattens events to strings, and another writes the expected strings for a given block index. The
 * translator carries its block index, pending call and finished tool calls from frame to frame, so
 * within a test the later expectations depend on what was fed before and statements cannot be
 * reordered freely. Besides the fixed cases, a seeded random run joins the formatted events of
 * whole answers and passes them to a stream validator.
 */
#include "translate/vornami/frame_translator.h"
#include "testutil/matchers.h"

#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/stream_check.h"

namespace vornami::translatevornami {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Leaves request_id unset; a test whose expected message id derives from it sets it on the
// returned frame.
protocol::StreamingFrame F(std::string_view type, std::string payload = "", std::string metadata = "") {
  protocol::StreamingFrame f;
  f.protocol_version = 3;
  f.frame_type = std::string(type);
  f.payload = std::move(payload);
  // Metadata is assigned only when given, so the default argument stands for a frame that carries
  // none rather than one with an empty JSON text.
  if (!metadata.empty()) f.metadata = base::json::Raw::Trusted(std::move(metadata));
  return f;
}

// Each event as "name data" (or ": comment").
std::vector<std::string> Feed(FrameTranslator& t, const std::vector<protocol::StreamingFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    auto events = t.TranslateFrame(f);
    // EXPECT and not ASSERT, because ASSERT macros return without a value and this function
    // returns a vector. A failed frame is reported with its type, adds no strings, and the
    // remaining frames are still fed.
    EXPECT_THAT(events, testutil::IsOk()) << f.frame_type;
    if (!events) continue;
    for (const auto& e : *events) {
      // Tests the comment first, the same precedence FormatSSE has, so an event with a comment
      // never shows its name or data here.
      out.push_back(e.comment.empty() ? e.event + " " + e.data.text() : ": " + e.comment);
    }
  }
  return out;
}


// The comparison is on text, so the key order written here (type, index, content_block) is part of
// what the tests pin down. Retry notes arrive with their keys in alphabetical order and therefore
// cannot be expected through these builders.
std::string Start(int i, std::string_view block) {
  return "content_block_start {\"type\":\"content_block_start\",\"index\":" + std::to_string(i) +
         ",\"content_block\":" + std::string(block) + "}";
}
std::string TextStart(int i) { return Start(i, R"({"type":"text","text":""})"); }
std::string ThinkingStart(int i) { return Start(i, R"({"type":"thinking","thinking":""})"); }
std::string Delta(int i, std::string_view delta) {
  return "content_block_delta {\"type\":\"content_block_delta\",\"index\":" + std::to_string(i) +
         ",\"delta\":" + std::string(delta) + "}";
}
// The text is pasted between the quotes unescaped: pass only text that needs no JSON escaping, or
// pass it already escaped.
std::string Text(int i, std::string_view text) {
  return Delta(i, R"({"type":"text_delta","text":")" + std::string(text) + "\"}");
}
std::string Thinking(int i, std::string_view text) {
  return Delta(i, R"({"type":"thinking_delta","thinking":")" + std::string(text) + "\"}");
}
std::string Stop(int i) {
  return "content_block_stop {\"type\":\"content_block_stop\",\"index\":" + std::to_string(i) + "}";
}
// Both token counts are part of the expected text even when the done frame carried no usage; pass
// 0 for them then.
std::string MessageDelta(std::string_view reason, int in, int out) {
  return "message_delta {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"" + std::string(reason) +
         "\"},\"usage\":{\"input_tokens\":" + std::to_string(in) + ",\"output_tokens\":" + std::to_string(out) + "}}";
}
const std::string kMessageStop = R"(message_stop {"type":"message_stop"})";

// The message id is "msg_" plus the frame's request id, so req_ab gives msg_req_ab, unless the
// metadata has a message_id. The model follows the same pattern, with SetModel as the fallback.
TEST(FrameTranslatorTest, MessageStart) {
  FrameTranslator t = NewFrameTranslator();
  t.SetModel("qwen3:8b");
  auto start = F("message_start");
  start.request_id = "req_ab";
  EXPECT_THAT(Feed(t, {start}),
              ElementsAre(R"(message_start {"type":"message_start","message":{"id":"msg_req_ab","type":"message",)"
                          R"("role":"assistant","content":[],"model":"qwen3:8b","stop_reason":null,)"
                          R"("usage":{"input_tokens":0,"output_tokens":0}}})"));
  // The request id stays set, so finding msg_x below shows that the metadata wins over it and does
  // not merely fill a gap.
  auto named = F("message_start", "", R"({"message_id":"msg_x","model":"big"})");
  named.request_id = "req_ab";
  auto events = t.TranslateFrame(named);
  ASSERT_TRUE(events);
  EXPECT_THAT(events->at(0).data.text(), ::testing::HasSubstr(R"("id":"msg_x")"));
  EXPECT_THAT(events->at(0).data.text(), ::testing::HasSubstr(R"("model":"big")"));
  // Metadata that does not decode is ignored.
  auto bad = F("message_start", "", R"({"message_id":5})");
  // A different request id from the earlier frames: msg_r can come only from this frame, not from
  // the msg_x or req_ab that the same translator saw before.
  bad.request_id = "r";
  events = t.TranslateFrame(bad);
  ASSERT_TRUE(events);
  EXPECT_THAT(events->at(0).data.text(), ::testing::HasSubstr(R"("id":"msg_r")"));
}

// A delta of a new kind first stops the open block and then starts one at the next index, here 0
// to 1. The done frame stops the last block itself, and without metadata it reports end_turn with
// zero tokens.
TEST(FrameTranslatorTest, ThinkingThenText) {
  FrameTranslator t;
  EXPECT_THAT(Feed(t, {F("thinking_delta", "a"), F("text_delta", "b"), F("done")}),
              ElementsAre(ThinkingStart(0), Thinking(0, "a"), Stop(0), TextStart(1), Text(1, "b"), Stop(1),
                          MessageDelta("end_turn", 0, 0), kMessageStop));
}

// The tool-use id is the invocation id without its "ti_" prefix, so ti_toolu_1 becomes toolu_1.
// Argument fragments go out one delta per frame, unparsed, since a single fragment need not be
// valid JSON. Further down, the negative prompt_tokens of -5 is reported as 0.
TEST(FrameTranslatorTest, ToolCall) {
  FrameTranslator t;
  EXPECT_THAT(
      Feed(t, {F("tool_call_start", R"({"tool_name":"Read","invocation_id":"ti_toolu_1"})"),
              F("tool_call_delta", R"({"a")"), F("tool_call_delta", ":1}"), F("tool_call_end")}),
      ElementsAre(Start(0, R"({"type":"tool_use","id":"toolu_1","name":"Read","input":{}})"),
                  Delta(0, R"({"type":"input_json_delta","partial_json":"{\"a\""})"),
                  Delta(0, R"({"type":"input_json_delta","partial_json":":1}"})"), Stop(0)));
  // The two fragments are joined in order: {"a" and :1} give {"a":1}.
  EXPECT_THAT(t.AccumulatedToolCalls(), ElementsAre(AccumulatedToolCall{"Read", "toolu_1", R"({"a":1})"}));
  EXPECT_EQ(t.NextBlockIndex(), 1);

  // A done after only tool blocks adds an empty text block, not advancing the index.
  EXPECT_THAT(Feed(t, {F("done", "", R"({"stop_reason":"tool_use","prompt_tokens":-5,"output_tokens":12})")}),
              ElementsAre(TextStart(1), Text(1, ""), Stop(1), MessageDelta("tool_use", 0, 12), kMessageStop));
  // Still 1 although the done frame has just written a block at index 1, so after a done this
  // value is not the number of blocks sent.
  EXPECT_EQ(t.NextBlockIndex(), 1);

  // Empty payload: no id or name; an id without the prefix stays.
  FrameTranslator u;
  // The second start arrives while the first call is still open, and stops block 0 before it takes
  // index 1. A missing id or name leaves its key out of the block instead of writing an empty
  // string.
  EXPECT_THAT(Feed(u, {F("tool_call_start"), F("tool_call_start", R"({"invocation_id":"call_7"})")}),
              ElementsAre(Start(0, R"({"type":"tool_use","input":{}})"), Stop(0),
                          Start(1, R"({"type":"tool_use","id":"call_7","input":{}})")));
  // A null payload, or null members, decode as nothing set.
  FrameTranslator v;
  EXPECT_THAT(Feed(v, {F("tool_call_start", " null\n"), F("tool_call_start", R"({"tool_name":null})")}),
              ElementsAre(Start(0, R"({"type":"tool_use","input":{}})"), Stop(0),
                          Start(1, R"({"type":"tool_use","input":{}})")));
}

// "tool_use" is the stop reason only of a message that holds a tool_use
// block: a dropped call gives its block's index back and claims nothing.
TEST(FrameTranslatorTest, ToolUseStopNeedsAToolBlock) {
  // The counts 1 and 2 must come through unchanged in each case below, including those where the
  // stop reason is replaced by end_turn.
  const auto toolUse = F("done", "", R"({"stop_reason":"tool_use","prompt_tokens":1,"output_tokens":2})");
  FrameTranslator none;
  EXPECT_THAT(Feed(none, {F("text_delta", "a"), toolUse}),
              ElementsAre(TextStart(0), Text(0, "a"), Stop(0), MessageDelta("end_turn", 1, 2), kMessageStop));

  // The returned events are discarded to play a caller that held them back, which is the situation
  // DropToolCall is meant for.
  FrameTranslator dropped;
  (void)Feed(dropped, {F("tool_call_start", R"({"tool_name":"Read","invocation_id":"ti_toolu_1"})"),
                       F("tool_call_delta", R"({"fi)")});
  EXPECT_TRUE(dropped.InToolCall());
  EXPECT_EQ(dropped.PendingToolInput(), R"({"fi)");
  dropped.DropToolCall();
  EXPECT_FALSE(dropped.InToolCall());
  // Block 0 was opened for the call, yet its index is free again. The agent never saw that start,
  // so the next block has to reuse 0 to leave no gap.
  EXPECT_EQ(dropped.NextBlockIndex(), 0);
  // The late delta and end of the dropped call produce nothing. The done frame then finds a
  // message without text, writes the empty text block at 0, and turns tool_use into end_turn.
  EXPECT_THAT(Feed(dropped, {F("tool_call_delta", "}"), F("tool_call_end"), toolUse}),
              ElementsAre(TextStart(0), Text(0, ""), Stop(0), MessageDelta("end_turn", 1, 2), kMessageStop));
  EXPECT_THAT(dropped.AccumulatedToolCalls(), IsEmpty());

  // A call kept beside a dropped one keeps the reason; a new message starts counting afresh.
  FrameTranslator kept;
  (void)Feed(kept, {F("tool_call_start", R"({"tool_name":"Bash","invocation_id":"ti_6"})"), F("tool_call_end"),
                    F("tool_call_start", R"({"tool_name":"Read","invocation_id":"ti_7"})")});
  // Bash finished as block 0 and Read was open as block 1. Dropping Read gives back index 1 only,
  // and the Bash block still justifies the tool_use reason.
  kept.DropToolCall();
  EXPECT_EQ(kept.NextBlockIndex(), 1);
  EXPECT_THAT(Feed(kept, {toolUse}), ElementsAre(TextStart(1), Text(1, ""), Stop(1), MessageDelta("tool_use", 1, 2),
                                                 kMessageStop));
  auto start = F("message_start");
  start.request_id = "req_2";
  (void)Feed(kept, {start});
  // The same done frame that gave tool_use above now gives end_turn, and its empty text block sits
  // at 0 again: message_start resets both the index and what counts as a tool block of this
  // message.
  EXPECT_THAT(Feed(kept, {toolUse}), ElementsAre(TextStart(0), Text(0, ""), Stop(0), MessageDelta("end_turn", 1, 2),
                                                 kMessageStop));
}

// Deltas of one kind in a row share a block, as "b" and "c" do at index 1. Only a change of kind
// costs a stop and a new start.
TEST(FrameTranslatorTest, DeltaOfAnotherKindOpensItsOwnBlock) {
  // Text while a tool block is open.
  FrameTranslator t;
  EXPECT_THAT(Feed(t, {F("tool_call_start", R"({"tool_name":"Bash","invocation_id":"ti_1"})"), F("text_delta", "x")}),
              ElementsAre(Start(0, R"({"type":"tool_use","id":"1","name":"Bash","input":{}})"), Stop(0), TextStart(1),
                          Text(1, "x")));
  // Thinking while a text block, then while a tool block, is open.
  FrameTranslator u;
  EXPECT_THAT(Feed(u, {F("text_delta", "a"), F("thinking_delta", "b"), F("thinking_delta", "c"),
                      F("tool_call_start", "{}"), F("thinking_delta", "d")}),
              ElementsAre(TextStart(0), Text(0, "a"), Stop(0), ThinkingStart(1), Thinking(1, "b"), Thinking(1, "c"),
                          Stop(1), Start(2, R"({"type":"tool_use","input":{}})"), Stop(2), ThinkingStart(3),
                          Thinking(3, "d")));
}

// Tool frames out of place: arguments always land in a tool block, and an
// end never stops a block it did not start.
TEST(FrameTranslatorTest, ToolFramesOfAnotherKindOrOutsideACall) {
  // A text delta closed the call's block: its further arguments get a tool
  // block again, and its end records the call without a second stop.
  FrameTranslator t;
  // The call is spread over two tool blocks: 0 takes "{" and 2 takes "}", with text blocks 1 and 3
  // between and after. The reopened block repeats the id and name of the call, since its start
  // event has to be complete by itself.
  EXPECT_THAT(Feed(t, {F("tool_call_start", R"({"tool_name":"Bash","invocation_id":"ti_1"})"), F("tool_call_delta", "{"),
                      F("text_delta", "x"), F("tool_call_delta", "}"), F("text_delta", "y"), F("tool_call_end")}),
              ElementsAre(Start(0, R"({"type":"tool_use","id":"1","name":"Bash","input":{}})"),
                          Delta(0, R"({"type":"input_json_delta","partial_json":"{"})"), Stop(0), TextStart(1),
                          Text(1, "x"), Stop(1), Start(2, R"({"type":"tool_use","id":"1","name":"Bash","input":{}})"),
                          Delta(2, R"({"type":"input_json_delta","partial_json":"}"})"), Stop(2), TextStart(3),
                          Text(3, "y")));
  // One record for the call although it used two blocks; its input joins the fragments of both
  // into {}.
  EXPECT_THAT(t.AccumulatedToolCalls(), ElementsAre(AccumulatedToolCall{"Bash", "1", "{}"}));
  EXPECT_EQ(t.NextBlockIndex(), 3);  // the text block is still open

  // Arguments and ends of no call: nothing, whatever is open.
  FrameTranslator u;
  // The stray frames are sent once with nothing open and once with text block 0 open. That the
  // thinking delta still has to stop block 0 shows they did not close it.
  EXPECT_THAT(Feed(u, {F("tool_call_delta", "{}"), F("tool_call_end"), F("text_delta", "a"), F("tool_call_delta", "{}"),
                      F("tool_call_end"), F("thinking_delta", "b")}),
              ElementsAre(TextStart(0), Text(0, "a"), Stop(0), ThinkingStart(1), Thinking(1, "b")));
  EXPECT_THAT(u.AccumulatedToolCalls(), IsEmpty());

  // An empty status would be an event without name or data: nothing.
  EXPECT_THAT(Feed(u, {F("status", "")}), IsEmpty());
}

// Relay frame sequences in any order (as a misbehaving node may send them),
// opened by the proxy's message_start and closed by a done: every stream the
// agent receives must be a valid Messages-API stream.
TEST(FrameTranslatorTest, RandomFrameSequencesGiveValidStreams) {
  // Chosen to strain the escaping: an empty text, a line break that would split an SSE data line
  // if written raw, JSON inside JSON, quotes with HTML characters, and non-ASCII text.
  const std::vector<std::string> payloads = {"", "a", "line\nbreak", R"({"path":"a.go"})", "\"quoted\" <b>&", "é ✓"};
  // message_start and done are left out because each sequence gets exactly one of them, first and
  // last. An unknown type is left out because TranslateFrame fails on it.
  const char* kinds[] = {"text_delta", "thinking_delta", "tool_call_start", "tool_call_delta", "tool_call_end",
                         "message_end", "retry_status", "error", "status"};
  // The seed is fixed and the C++ standard defines the output of mt19937, so a failing sequence
  // comes back on every run. Plain % keeps that property, which the standard distributions do not
  // promise across libraries.
  std::mt19937 rng(20251214);
  for (int seq = 0; seq < 2000; ++seq) {
    FrameTranslator t;
    t.SetModel("m");
    auto start = F("message_start");
    start.request_id = "req_" + std::to_string(seq);
    std::vector<protocol::StreamingFrame> frames = {start};
    // From 0 to 15 frames in the middle; with 0 the answer is only a message_start and a done.
    const int n = static_cast<int>(rng() % 16);
    for (int i = 0; i < n; ++i) {
      std::string kind = kinds[rng() % std::size(kinds)];
      std::string payload = payloads[rng() % payloads.size()];
      if (kind == "tool_call_start") {
        // A random text such as "a" would fail to parse and end the test, so a start gets either
        // an empty payload, about one time in four, or a valid one. Using i in the id keeps ids
        // distinct within a sequence.
        payload = rng() % 4 == 0 ? "" : R"({"tool_name":"Read","invocation_id":"ti_toolu_)" + std::to_string(i) + "\"}";
      }
      frames.push_back(F(kind, payload));
    }
    // About half the sequences claim tool_use, whether or not they hold a tool block, and the
    // others end without metadata.
    frames.push_back(F("done", "", rng() % 2 ? R"({"stop_reason":"tool_use","output_tokens":3})" : ""));

    std::string sse;
    std::string kinds_seen;
    for (const auto& f : frames) {
      // Added before the translation, so that a failure message ends with the frame that caused
      // it.
      kinds_seen += f.frame_type + " ";
      auto events = t.TranslateFrame(f);
      ASSERT_TRUE(events) << kinds_seen << events.error().message();
      for (const auto& e : *events) sse += e.FormatSSE();
    }
    // Checked on the joined text of the whole answer, since whether starts, stops and indexes
    // match cannot be judged from one event.
    ASSERT_TRUE(testutil::IsValidMessagesStream(sse)) << "frames: " << kinds_seen;
  }
}

// A note stops the open block and is a complete block of its own: start, delta, stop. The delta
// expected below needs the raw-string delimiter x because the text has a closing parenthesis
// directly before a quote, which would end a plain raw string.
TEST(FrameTranslatorTest, RetryNote) {
  FrameTranslator t;
  EXPECT_THAT(Feed(t, {F("text_delta", "hi"), F("retry_status", "retrying (2/3)")}),
              ElementsAre(TextStart(0), Text(0, "hi"), Stop(0),
                          R"(content_block_start {"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})",
                          R"x(content_block_delta {"delta":{"text":"[vornami] retrying (2/3)","type":"text_delta"},"index":1,"type":"content_block_delta"})x",
                          R"(content_block_stop {"index":1,"type":"content_block_stop"})"));
  // The note took index 1 and moved the count on, unlike the empty text block that a done frame
  // adds.
  EXPECT_EQ(t.NextBlockIndex(), 2);

  // A note does not count as text: done still adds the empty text block.
  FrameTranslator u;
  auto events = Feed(u, {F("retry_status", "x"), F("done")});
  // Three events for the note, three for the empty text block, then message_delta and
  // message_stop. The check comes first because events[3] would be out of range on a shorter list.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[3], TextStart(1));
}

TEST(FrameTranslatorTest, StatusErrorAndEnd) {
  FrameTranslator t;
  auto status = t.TranslateFrame(F("status", "keepalive"));
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ(status->at(0).FormatSSE(), ": keepalive\n\n");

  // A missing error_type and an empty one both fall back to server_error.
  EXPECT_THAT(Feed(t, {F("error", "overloaded"), F("error", "no", R"({"error_type":"rate_limit_error"})"),
                      F("error", "x", R"({"error_type":""})")}),
              ElementsAre(R"(error {"type":"error","error":{"type":"server_error","message":"overloaded"}})",
                          R"(error {"type":"error","error":{"type":"rate_limit_error","message":"no"}})",
                          R"(error {"type":"error","error":{"type":"server_error","message":"x"}})"));
  EXPECT_THAT(Feed(t, {F("message_end")}), IsEmpty());
  // message_end only stops the open block, and a repeat finds nothing to stop; the closing
  // message_delta and message_stop belong to done. The text takes index 0 because the status and
  // error frames before it used none.
  EXPECT_THAT(Feed(t, {F("text_delta", "a"), F("message_end"), F("message_end")}),
              ElementsAre(TextStart(0), Text(0, "a"), Stop(0)));
  EXPECT_EQ(t.NextBlockIndex(), 1);
}

TEST(FrameTranslatorTest, Failures) {
  FrameTranslator t;
  // Opens block 0 so that the index shows what each failure below does to the state: 0 while the
  // block is open, 1 once it is closed.
  Feed(t, {F("text_delta", "a")});
  auto ping = t.TranslateFrame(F("ping"));
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message(), R"(vornami: unknown frame type "ping")");
  EXPECT_EQ(t.NextBlockIndex(), 0);  // unchanged: the text block is still open

  auto bad = t.TranslateFrame(F("tool_call_start", "not json"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("vornami: parse tool_call_start payload: "));
  EXPECT_EQ(t.NextBlockIndex(), 1);  // the text block was closed before the failure
  // A member of the wrong type fails the call, whereas a null member counts as not set.
  EXPECT_FALSE(t.TranslateFrame(F("tool_call_start", R"({"tool_name":3})")));
}

TEST(FrameTranslatorTest, FormatSSE) {
  AnthropicSSEEvent e{"message_stop", base::json::Raw::Trusted(R"({"type":"message_stop"})"), ""};
  EXPECT_EQ(e.FormatSSE(), "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  // The name and data stay filled in, so the next check covers an event that has both forms at
  // once.
  e.comment = "keepalive";
  EXPECT_EQ(e.FormatSSE(), ": keepalive\n\n");  // the comment wins
  // A relay payload cannot smuggle event lines into the stream.
  e.comment = "a\ndata: {\"x\":1}\r\n\r\nevent: error";
  // The comment is cut at each line break, with the \r of \r\n dropped, into four lines: a, the
  // data text, an empty one, and the event text. Every line gets the ": " prefix, the empty one
  // too, because a bare blank line would end the SSE event early.
  EXPECT_EQ(e.FormatSSE(), ": a\n: data: {\"x\":1}\n: \n: event: error\n\n");
}

// A whole answer as the relay streams it: the SSE text the agent receives.
TEST(FrameTranslatorTest, FullStream) {
  FrameTranslator t;
  t.SetModel("qwen3-coder");
  auto start = F("message_start");
  start.request_id = "req_9";
  std::vector<protocol::StreamingFrame> frames = {
      start,
      F("status", "keepalive"),
      F("thinking_delta", "Look at a.go."),
      F("text_delta", "Reading."),
      F("tool_call_start", R"({"tool_name":"Read","invocation_id":"ti_toolu_7"})"),
      F("tool_call_delta", R"({"file_path":"a.go"})"),
      F("tool_call_end"),
      F("retry_status", "model stalled, retrying"),
      F("tool_call_start", R"({"tool_name":"Bash","invocation_id":"ti_toolu_8"})"),
      F("tool_call_delta", R"({"command":"ls"})"),
      F("tool_call_end"),
      F("message_end"),
      F("done", "", R"({"stop_reason":"tool_use","prompt_tokens":5100,"output_tokens":77})"),
  };
  std::string sse;
  for (const auto& f : frames) {
    auto events = t.TranslateFrame(f);
    ASSERT_THAT(events, testutil::IsOk());
    for (const auto& e : *events) sse += e.FormatSSE();
  }
  // Blocks in order: thinking 0, text 1, Read 2, retry note 3, Bash 4. The keepalive comment takes
  // no index, message_end adds nothing because block 4 is already stopped, and done adds no empty
  // text block because "Reading." was sent.
  const std::string want =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_req_9\",\"type\":\"message\","
      "\"role\":\"assistant\",\"content\":[],\"model\":\"qwen3-coder\",\"stop_reason\":null,\"usage\":{\"input_tokens\":0,"
      "\"output_tokens\":0}}}\n\n"
      ": keepalive\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"Look at a.go.\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"Reading.\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_7\",\"name\":\"Read\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"file_path\\\":\\\"a.go\\\"}\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
      "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":3,\"type\":\"content_block_start\"}\n\n"
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"[vornami] model stalled, retrying\",\"type\":\"text_delta\"},\"index\":3,\"type\":\"content_block_delta\"}\n\n"
      "event: content_block_stop\ndata: {\"index\":3,\"type\":\"content_block_stop\"}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":4,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_8\",\"name\":\"Bash\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":4,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"command\\\":\\\"ls\\\"}\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":4}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"input_tokens\":5100,\"output_tokens\":77}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  EXPECT_EQ(sse, want);
  // Calls are recorded in the order they ended, and the retry note between them leaves no trace in
  // the list.
  EXPECT_THAT(t.AccumulatedToolCalls(),
              ElementsAre(AccumulatedToolCall{"Read", "toolu_7", R"({"file_path":"a.go"})"},
                          AccumulatedToolCall{"Bash", "toolu_8", R"({"command":"ls"})"}));
  EXPECT_EQ(t.NextBlockIndex(), 5);

  // A second message_start renumbers the blocks but keeps the tool calls.
  Feed(t, {start});
  EXPECT_EQ(t.NextBlockIndex(), 0);
  // The list spans messages, so after a second message_start it still holds calls whose block
  // indexes are being reused.
  EXPECT_EQ(t.AccumulatedToolCalls().size(), 2u);
}

}  // namespace
}  // namespace vornami::translatevornami

/*
 * Feeds hand-made Ollama chunks to a StreamTranslator and checks the events, the accumulated text
 * and thinking, the tool calls and the log lines that come out. Small builders make the chunks,
 * Feed runs them through one translator in order, and Summarize turns each event into a short line
 * that the expectations list. Where a chunk's cut may change the number of deltas, Merged joins
 * neighbours first. The fixture collects log lines, raw events and the final chunk's tool calls,
 * and they pile up until cleared, so tests that loop over cases reset what they compare. The last
 * tests run random chunk sequences against a stream validator and compare the two ways of
 * producing text deltas.
 */
#include "translate/stream.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "translate/blocks.h"
#include "logx/logx.h"
#include "testutil/stream_check.h"

namespace vornami::translate {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

OllamaStreamChunk Text(std::string content) {
  OllamaStreamChunk c;
  c.model = "qwen3";
  c.message = {.role = "assistant", .content = std::move(content)};
  return c;
}

OllamaStreamChunk Thinking(std::string thinking) {
  OllamaStreamChunk c = Text("");
  c.message.thinking = std::move(thinking);
  return c;
}

// Arguments must be valid JSON text. A parse failure is recorded as a test failure and an empty
// Raw takes its place, so the bad result is not dereferenced.
OllamaToolCall Call(std::string name, std::string args) {
  auto raw = json::Raw::Parse(args);
  EXPECT_TRUE(raw.has_value()) << args;
  return {.function = {.name = std::move(name), .arguments = raw ? *raw : json::Raw()}};
}

OllamaStreamChunk Calls(std::vector<OllamaToolCall> calls) {
  OllamaStreamChunk c = Text("");
  c.message.tool_calls = std::move(calls);
  return c;
}

// The defaults are the source of the "100/20" in most expected delta lines. Content is empty, so
// the chunk adds no text of its own unless a test sets some.
OllamaStreamChunk Done(std::string reason = "stop", int64_t prompt = 100, int64_t eval = 20) {
  OllamaStreamChunk c = Text("");
  c.done = true;
  c.done_reason = std::move(reason);
  c.prompt_eval_count = prompt;
  c.eval_count = eval;
  return c;
}

// One line per event: "start 0 text", "text 0 hi", "thinking 1 b",
// "json 2 {...}", "stop 0", "delta end_turn 100/20", "message_stop".
std::string Summarize(const SSEEvent& ev) {
  // A tool_use start has a third word, its tool name, as in "start 1 tool_use Read". Text and
  // thinking blocks have no name and end after the type.
  if (ev.event == "content_block_start") {
    auto s = ContentBlockStart::FromJSON(ev.data);
    std::string out = fmt::format("start {} {}", s->index, s->content_block.type);
    if (!s->content_block.name.empty()) out += " " + s->content_block.name;
    return out;
  }
  if (ev.event == "content_block_delta") {
    auto d = ContentBlockDelta::FromJSON(ev.data);
    // The delta's own type decides which record reads it, so it is decoded before the payload.
    // Anything other than text_delta and thinking_delta is read as an input_json_delta.
    auto obj = json::ScanObject(d->delta.text());
    auto type = json::DecodeString(obj->at("type").text());
    if (*type == "text_delta") return fmt::format("text {} {}", d->index, TextDelta::FromJSON(d->delta.text())->text);
    if (*type == "thinking_delta") return fmt::format("thinking {} {}", d->index, ThinkingDelta::FromJSON(d->delta.text())->thinking);
    return fmt::format("json {} {}", d->index, InputJsonDelta::FromJSON(d->delta.text())->partial_json);
  }
  if (ev.event == "content_block_stop") return fmt::format("stop {}", ContentBlockStop::FromJSON(ev.data)->index);
  if (ev.event == "message_delta") {
    auto d = MessageDelta::FromJSON(ev.data);
    return fmt::format("delta {} {}/{}", d->delta.stop_reason, d->usage.input_tokens, d->usage.output_tokens);
  }
  return ev.event;
}

// Consecutive deltas of one kind and block merged, so that the shape of a
// stream does not depend on where its chunks were cut.
std::vector<std::string> Merged(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    bool delta = l.starts_with("text ") || l.starts_with("thinking ") || l.starts_with("json ");
    if (delta && !out.empty()) {
      // The prefix runs through the second space, so it holds kind and block index: "text 0 a"
      // gives "text 0 ". A following "text 0 c" then turns the line into "text 0 ac", while a
      // delta for block 1 starts a new line. Spaces inside the payload come later and do not
      // matter.
      std::string prefix = l.substr(0, l.find(' ', l.find(' ') + 1) + 1);
      if (out.back().starts_with(prefix)) {
        out.back() += l.substr(prefix.size());
        continue;
      }
    }
    out.push_back(l);
  }
  return out;
}

// Googletest builds a fresh fixture for each test, so the collected state starts empty there.
// Within a test it carries over from one Feed to the next.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetSink([this](std::string_view line) {
      // Drops the first 20 bytes of a log line, so that expectations can start at "[translate]".
      // The min keeps substr from throwing on a line shorter than that.
      std::string s(line.substr(std::min<size_t>(20, line.size())));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      log_.push_back(std::move(s));
    });
  }
  // The sink captures this fixture, so it has to be taken out before the fixture is destroyed.
  void TearDown() override { logx::SetSink(nullptr); }

  // Feeds the chunks; returns the summaries of all events. The final chunk's
  // rewritten tool calls land in final_calls_.
  std::vector<std::string> Feed(StreamTranslator& tr, std::vector<OllamaStreamChunk> chunks) {
    // The chunks come in by value because Translate rewrites the tool calls of the final one; the
    // caller's own chunks stay as they were.
    std::vector<std::string> out;
    for (auto& c : chunks) {
      auto events = tr.Translate(c);
      EXPECT_TRUE(events.has_value());
      for (const auto& ev : *events) {
        out.push_back(Summarize(ev));
        events_.push_back(ev);
      }
      // Read after Translate, because only then does the chunk hold the rewritten calls. A Feed
      // without a done chunk leaves the earlier value in place.
      if (c.done) final_calls_ = c.message.tool_calls;
    }
    return out;
  }

  std::vector<std::string> log_;
  // Raw events of all Feed calls so far, for tests that need exact bytes or ids which Summarize
  // drops.
  std::vector<SSEEvent> events_;
  std::vector<OllamaToolCall> final_calls_;
};

// The first chunk gives "a" and holds back "<thi", which may be the start of a tag. The second
// completes it and carries both thinking "b" and text "c". Since a text block is already open, "c"
// goes into it first and the thinking block follows, so events within one chunk need not follow
// the order of the answer.
TEST_F(StreamTest, ThinkTagSplitAcrossChunks) {
  StreamTranslator tr;
  EXPECT_THAT(Feed(tr, {Text("a<thi"), Text("nk>b</think>c"), Done()}),
              ElementsAre("start 0 text", "text 0 a", "text 0 c", "stop 0", "start 1 thinking", "thinking 1 b",
                          "stop 1", "delta end_turn 100/20", "message_stop"));
  EXPECT_EQ(tr.AccumulatedText(), "ac");
  EXPECT_EQ(tr.AccumulatedThinking(), "b");
  EXPECT_EQ(tr.BlockIndex(), 2);
  EXPECT_EQ(tr.ToolCallExtractionSource(), "");
}

TEST_F(StreamTest, ExactEventTexts) {
  StreamTranslator tr;
  Feed(tr, {Text("Hi <b>"), Done("stop", 7, 3)});
  std::vector<std::string> wire;
  for (const auto& ev : events_) wire.push_back(ev.Format());
  EXPECT_THAT(wire, ElementsAre(
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi \\u003cb\\u003e\"}}\n\n",
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"input_tokens\":7,\"output_tokens\":3}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));
}

// A token's delta is written by hand; it must be what the writer writes.
TEST(ContentBlocksTest, DeltasAreTheWritersText) {
  // The indexes cover one digit and a value too large for 32 bits. The texts cover the empty
  // string, characters JSON must escape, a control byte, a two-byte character, the invalid UTF-8
  // byte 0xff and the line separator U+2028.
  for (int64_t index : {int64_t{0}, int64_t{7}, int64_t{1234567890123}}) {
    for (std::string_view text : {"", "plain words ", "line\n\"q\" \\ <&> \x01", "h\xc3\xa9 \xff \xe2\x80\xa8"}) {
      ContentBlocks blocks;
      // No block is opened here; setting the index is enough to fix the number the deltas carry.
      blocks.SetIndex(index);
      for (auto [type, key] : {std::pair{"text_delta", "text"}, std::pair{"thinking_delta", "thinking"},
                               std::pair{"input_json_delta", "partial_json"}}) {
        json::Writer w;
        w.BeginObject().Field("type", "content_block_delta").Field("index", index).Key("delta");
        w.BeginObject().Field("type", type).Field(key, text).EndObject();
        w.EndObject();
        // The key is a plain char pointer, so it is wrapped in a string_view to compare characters
        // and not addresses.
        SSEEvent ev = std::string_view(key) == "text"       ? blocks.Text(text)
                      : std::string_view(key) == "thinking" ? blocks.Thinking(text)
                                                            : blocks.InputJson(text);
        EXPECT_EQ(ev.event, "content_block_delta");
        EXPECT_EQ(ev.data, w.Take()) << index << " " << key;
      }
    }
  }
}

// Two cuts give three chunks, and i may equal j or be 0, so empty chunks occur in all places. An
// empty first chunk must not open a text block, or thinking would no longer be block 0. The "<" of
// "<a.go>" also has to come through when a cut falls right after it.
TEST_F(StreamTest, LeadingThinkSpanSplitAtEveryPosition) {
  const std::string answer = "<think>plan: read a.go</think>Reading <a.go> now.";
  for (size_t i = 0; i <= answer.size(); ++i) {
    for (size_t j = i; j <= answer.size(); ++j) {
      StreamTranslator tr;
      auto lines = Feed(tr, {Text(answer.substr(0, i)), Text(answer.substr(i, j - i)), Text(answer.substr(j)), Done()});
      // Merged is needed because the number of deltas depends on the cuts. ASSERT stops at the
      // first bad pair of cuts, where EXPECT would report a failure for each of them.
      ASSERT_THAT(Merged(lines), ElementsAre("start 0 thinking", "thinking 0 plan: read a.go", "stop 0", "start 1 text",
                                             "text 1 Reading <a.go> now.", "stop 1", "delta end_turn 100/20",
                                             "message_stop"))
          << "cut at " << i << "," << j;
      ASSERT_EQ(tr.AccumulatedText(), "Reading <a.go> now.");
      ASSERT_EQ(tr.AccumulatedThinking(), "plan: read a.go");
    }
  }
}

// Whether a text block is already open when the span is read depends on the cut, and with it the
// order and number of blocks. So this checks the joined text and thinking and the block nesting,
// not one fixed list of lines. The two spaces in "Hi  there" are those on either side of the
// removed span.
TEST_F(StreamTest, MidTextThinkSpanSplitAtEveryPosition) {
  const std::string answer = "Hi <think>check</think> there <thin";
  for (size_t i = 0; i <= answer.size(); ++i) {
    StreamTranslator tr;
    auto lines = Merged(Feed(tr, {Text(answer.substr(0, i)), Text(answer.substr(i)), Done()}));
    // Text and thinking survive intact whatever the cut; the tag beginning at
    // the very end is text, emitted before the block closes.
    EXPECT_EQ(tr.AccumulatedText(), "Hi  there <thin") << i;
    EXPECT_EQ(tr.AccumulatedThinking(), "check") << i;
    std::string text, thinking;
    // open is the index of the block now open, or -1 for none; next is the index the following
    // start must carry. Together they require blocks that do not overlap and are numbered from 0
    // without gaps.
    int64_t open = -1, next = 0;
    for (const auto& l : lines) {
      if (l.starts_with("start ")) {
        ASSERT_EQ(open, -1) << "nested block at cut " << i;
        // stoll stops at the first character that is not a digit, so "0 text" gives 0.
        open = std::stoll(l.substr(6));
        ASSERT_EQ(open, next) << i;
      } else if (l.starts_with("stop ")) {
        ASSERT_EQ(std::stoll(l.substr(5)), open) << i;
        open = -1;
        ++next;
      } else if (l.starts_with("text ")) {
        // The search starts at the block index, past the kind and its space, and finds the space
        // before the payload: in "text 0 Hi " that is position 6, so the payload starts at 7.
        text += l.substr(l.find(' ', 5) + 1);
      } else if (l.starts_with("thinking ")) {
        thinking += l.substr(l.find(' ', 9) + 1);
      }
    }
    EXPECT_EQ(text, "Hi  there <thin") << i;
    EXPECT_EQ(thinking, "check") << i;
    EXPECT_EQ(lines.back(), "message_stop");
  }
}

// An ending such as "<" or "<th" is kept back in case the next chunk completes a tag. When the
// answer ends instead, it comes out as a delta of its own before the block closes. Inside a think
// span the leftover "</thi" belongs to the thinking, not to the text. The lines are compared
// unmerged to show that separate delta.
TEST_F(StreamTest, HeldBackTextIsNotLost) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {{"Compare a ", "<"}, {"start 0 text", "text 0 Compare a ", "text 0 <", "stop 0"}},
      {{"<th"}, {"start 0 text", "text 0 <th", "stop 0"}},
      {{"<think>abc</thi"},
       {"start 0 thinking", "thinking 0 abc", "thinking 0 </thi", "stop 0"}},
  };
  for (const auto& c : cases) {
    StreamTranslator tr;
    std::vector<OllamaStreamChunk> chunks;
    for (const auto& s : c.chunks) chunks.push_back(Text(s));
    chunks.push_back(Done());
    auto lines = Feed(tr, chunks);
    std::vector<std::string> want = c.want;
    want.push_back("delta end_turn 100/20");
    want.push_back("message_stop");
    EXPECT_EQ(lines, want) << c.chunks.back();
  }
}

// Text on the done chunk has to be emitted before the block is closed. The two spaces in the
// expected "text 0  tail" are the separator and the content's own leading space.
TEST_F(StreamTest, DoneChunkContentIsRead) {
  StreamTranslator tr;
  OllamaStreamChunk done = Done();
  done.message.content = " tail";
  EXPECT_THAT(Feed(tr, {Text("head"), done}),
              ElementsAre("start 0 text", "text 0 head", "text 0  tail", "stop 0", "delta end_turn 100/20",
                          "message_stop"));
  EXPECT_EQ(tr.AccumulatedText(), "head tail");
}

// Native thinking that arrives once text has begun is dropped: "late" gives no event, is not
// accumulated and is not counted. The counts are therefore 9 + 5 = 14 bytes of thinking, giving 3,
// and 8 bytes of text, giving 2.
TEST_F(StreamTest, NativeThinking) {
  StreamTranslator tr;
  EXPECT_THAT(Feed(tr, {Thinking("I should "), Thinking("list."), Text("Listing."), Thinking("late"), Done()}),
              ElementsAre("start 0 thinking", "thinking 0 I should ", "thinking 0 list.", "stop 0", "start 1 text",
                          "text 1 Listing.", "stop 1", "delta end_turn 100/20", "message_stop"));
  EXPECT_EQ(tr.AccumulatedThinking(), "I should list.");
  EXPECT_EQ(tr.OutputStats(), (OutputTokenStats{.thinking_tokens = 14 / 4, .text_tokens = 8 / 4}));
}

// With both forms in one chunk the inline thinking is discarded, not appended, yet its tags are
// still taken out of the text.
TEST_F(StreamTest, NativeThinkingWinsOverInlineInOneChunk) {
  StreamTranslator tr;
  OllamaStreamChunk c = Text("<think>inline</think>answer");
  c.message.thinking = "native";
  EXPECT_THAT(Feed(tr, {c, Done()}),
              ElementsAre("start 0 thinking", "thinking 0 native", "stop 0", "start 1 text", "text 1 answer", "stop 1",
                          "delta end_turn 100/20", "message_stop"));
}

// An answer without any content still gets a text block, opened and closed without a delta, so the
// message has at least one block.
TEST_F(StreamTest, EmptyAnswerHasOneEmptyTextBlock) {
  StreamTranslator tr;
  EXPECT_THAT(Feed(tr, {Text(""), Done("stop", 5, 0)}),
              ElementsAre("start 0 text", "stop 0", "delta end_turn 5/0", "message_stop"));
}

TEST_F(StreamTest, SetBlockIndexNumbersAfterEarlierBlocks) {
  StreamTranslator tr;
  tr.SetBlockIndex(3);
  EXPECT_THAT(Feed(tr, {Text("more"), Done()}),
              ElementsAre("start 3 text", "text 3 more", "stop 3", "delta end_turn 100/20", "message_stop"));
  EXPECT_EQ(tr.BlockIndex(), 4);
}

// The same Read call arrives three times, twice in chunks of its own and once on the done chunk,
// and gives one block. Calls that come before the done chunk cause no events at that moment; they
// wait until the text block has been closed, which keeps the blocks from overlapping.
TEST_F(StreamTest, NativeToolCallsReportedOnce) {
  StreamTranslator tr;
  OllamaToolCall read = Call("Read", R"({"file_path":"/a.go"})");
  OllamaToolCall grep = Call("Grep", R"({"pattern":"x"})");
  OllamaStreamChunk done = Done();
  done.message.tool_calls = {read, grep};  // Read repeated on the done line
  auto lines = Feed(tr, {Text("Let me look."), Calls({read}), Calls({read}), done});
  EXPECT_THAT(lines, ElementsAre("start 0 text", "text 0 Let me look.", "stop 0", "start 1 tool_use Read",
                                 "json 1 {\"file_path\":\"/a.go\"}", "stop 1", "start 2 tool_use Grep",
                                 "json 2 {\"pattern\":\"x\"}", "stop 2", "delta tool_use 100/20", "message_stop"));
  ASSERT_EQ(final_calls_.size(), 2u);
  EXPECT_EQ(final_calls_[0].function.name, "Read");
  EXPECT_EQ(final_calls_[1].function.name, "Grep");
  EXPECT_EQ(tr.ToolCallExtractionSource(), "native");
  EXPECT_EQ(tr.BlockIndex(), 3);
}

// Two calls of the same tool with different arguments are both kept, and each needs its own id to
// be told apart. The input in the start event is an empty object because the arguments follow as
// deltas.
TEST_F(StreamTest, ToolUseBlockStartCarriesFreshIdAndEmptyInput) {
  StreamTranslator tr;
  OllamaStreamChunk done = Done();
  done.message.tool_calls = {Call("Bash", R"({"command":"ls"})"), Call("Bash", R"({"command":"pwd"})")};
  Feed(tr, {done});
  std::vector<std::string> ids;
  for (const auto& ev : events_) {
    if (ev.event != "content_block_start") continue;
    auto s = ContentBlockStart::FromJSON(ev.data);
    // With no text in the answer, an empty text block comes before the tool blocks; its start has
    // no id to collect.
    if (s->content_block.type != "tool_use") continue;
    EXPECT_THAT(ev.data, MatchesRegex(R"(\{"type":"content_block_start","index":[0-9]+,"content_block":\{"type":"tool_use","id":"toolu_[0-9a-f]{24}","name":"Bash","input":\{\}\}\})"));
    ids.push_back(s->content_block.id);
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

// The written call stays in the text block word for word and is also added as a tool_use block.
// The cases show that "parameters" is taken like "arguments", that limit=50 in a call expression
// becomes the string "50", and that arguments given as a JSON string stay a string.
TEST_F(StreamTest, ToolCallsWrittenAsText) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_name;
    std::string want_args;
  } cases[] = {
      {"Tag", "I'll read it.\n<tool_call>\n{\"name\": \"Read\", \"arguments\": {\"file_path\": \"/a\"}}\n</tool_call>", "Read",
       R"({"file_path":"/a"})"},
      {"PipeTag", "<|tool_call|>{\"name\":\"Glob\",\"arguments\":{\"pattern\":\"**/*.go\"}}<|/tool_call|>", "Glob",
       R"({"pattern":"**/*.go"})"},
      {"Fenced", "Running:\n```json\n{\"name\": \"Bash\", \"parameters\": {\"command\": \"go test\"}}\n```", "Bash",
       R"({"command":"go test"})"},
      {"Bare", "Next {\"name\": \"Grep\", \"arguments\": {\"pattern\": \"TODO\"}} then", "Grep", R"({"pattern":"TODO"})"},
      {"CallExpression", "Read(file_path=\"/src/main.go\", limit=50)", "Read",
       R"({"file_path":"/src/main.go","limit":"50"})"},
      {"StringArgumentsKept", "<tool_call>{\"name\":\"Echo\",\"arguments\":\"hi\"}</tool_call>", "Echo", "\"hi\""},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so the log of the previous case must go or the single-line
    // expectation below would fail.
    log_.clear();
    events_.clear();
    // Echo is left out on purpose to cover a rule: its tagged call is accepted all the same, since
    // the set limits only calls written as expressions.
    StreamTranslator tr(toolparse::NameSet{"Read", "Glob", "Bash", "Grep"});
    // Cut the text in two so the call spans chunks.
    auto lines = Merged(Feed(tr, {Text(c.text.substr(0, c.text.size() / 2)), Text(c.text.substr(c.text.size() / 2)), Done()}));
    EXPECT_THAT(lines, ElementsAre("start 0 text", "text 0 " + c.text, "stop 0", "start 1 tool_use " + c.want_name,
                                   "json 1 " + c.want_args, "stop 1", "delta tool_use 100/20", "message_stop"))
        << c.name;
    EXPECT_EQ(tr.ToolCallExtractionSource(), "content") << c.name;
    EXPECT_THAT(log_, ElementsAre("[translate] extracted 1 tool call(s) from text output")) << c.name;
    ASSERT_EQ(final_calls_.size(), 1u);
    EXPECT_EQ(final_calls_[0].function.name, c.want_name);
  }
}

TEST_F(StreamTest, CallExpressionOutsideValidNamesIgnored) {
  StreamTranslator tr(toolparse::NameSet{"Read"});
  auto lines = Feed(tr, {Text("Use Write(path=\"a\") later."), Done()});
  // The next to last line is the message_delta. end_turn there shows that Write(...) was left as
  // plain text, because only Read is a valid name.
  EXPECT_EQ(lines[lines.size() - 2], "delta end_turn 100/20");
  EXPECT_EQ(tr.ToolCallExtractionSource(), "");
}

// The call is still recovered, but the stop reason stays max_tokens, so the reader of the stream
// learns that the answer was cut off.
TEST_F(StreamTest, LengthStopWinsOverToolUse) {
  StreamTranslator tr;
  auto lines = Feed(tr, {Text("<tool_call>{\"name\":\"Read\",\"arguments\":{}}</tool_call>"), Done("length")});
  EXPECT_EQ(lines[lines.size() - 2], "delta max_tokens 100/20");
  EXPECT_EQ(tr.ToolCallExtractionSource(), "content");
}

// A single call found in the thinking is used; with two, neither is, the stop reason is end_turn
// and the source stays empty. The log line is the only sign of the refusal.
TEST_F(StreamTest, ToolCallsFromThinking) {
  {
    StreamTranslator tr;
    auto lines = Feed(tr, {Thinking("I will call <tool_call>{\"name\":\"Read\",\"arguments\":{\"file_path\":\"/x\"}}</tool_call>"), Done()});
    EXPECT_THAT(lines, ElementsAre("start 0 thinking", ::testing::StartsWith("thinking 0 "), "stop 0",
                                   "start 1 tool_use Read", "json 1 {\"file_path\":\"/x\"}", "stop 1",
                                   "delta tool_use 100/20", "message_stop"));
    EXPECT_EQ(tr.ToolCallExtractionSource(), "thinking");
    EXPECT_THAT(log_, ElementsAre("[translate] extracted 1 tool call from thinking output (fallback)"));
  }
  log_.clear();
  {
    StreamTranslator tr;
    auto lines = Feed(tr, {Thinking("<tool_call>{\"name\":\"Read\",\"arguments\":{\"file_path\":\"/x\"}}</tool_call> or "
                                    "<tool_call>{\"name\":\"Glob\",\"arguments\":{\"pattern\":\"*\"}}</tool_call>"),
                           Done()});
    EXPECT_THAT(lines, ElementsAre("start 0 thinking", ::testing::StartsWith("thinking 0 "), "stop 0",
                                   "delta end_turn 100/20", "message_stop"));
    EXPECT_EQ(tr.ToolCallExtractionSource(), "");
    EXPECT_THAT(log_, ElementsAre("[translate] found 2 tool calls in thinking output; refusing to guess"));
  }
}

// Arguments go out in pieces of at most 64 bytes. Joined again they must give the same text, and
// no piece may end inside a UTF-8 character.
TEST_F(StreamTest, ArgumentPieces) {
  auto pieces = [&](const json::Raw& args) {
    StreamTranslator tr;
    OllamaStreamChunk done = Done();
    done.message.tool_calls = {{.function = {.name = "Write", .arguments = args}}};
    // The lambda runs several times in one test, so events of the previous call would otherwise
    // count as pieces of this one.
    events_.clear();
    Feed(tr, {done});
    std::vector<std::string> out;
    for (const auto& ev : events_) {
      if (ev.event != "content_block_delta") continue;
      auto d = ContentBlockDelta::FromJSON(ev.data);
      out.push_back(InputJsonDelta::FromJSON(d->delta.text())->partial_json);
    }
    return out;
  };

  // The wrapper around the x characters takes 14 bytes, 12 before and 2 after, so the total is 150
  // and splits into 64 + 64 + 22.
  std::string ascii = R"({"content":")" + std::string(150 - 14, 'x') + R"("})";
  ASSERT_EQ(ascii.size(), 150u);
  auto p = pieces(*json::Raw::Parse(ascii));
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].size(), 64u);
  EXPECT_EQ(p[1].size(), 64u);
  EXPECT_EQ(p[2].size(), 22u);
  EXPECT_EQ(p[0] + p[1] + p[2], ascii);

  // Arguments that are not valid JSON are sent as a JSON string, so the joined pieces still parse:
  // x goes out with quotes around it.
  EXPECT_THAT(pieces(json::Raw::Trusted("x")), ElementsAre("\"x\""));
  EXPECT_THAT(pieces(json::Raw()), ElementsAre("\"\""));
  EXPECT_THAT(pieces(*json::Raw::Parse(std::string(R"({"a":")") + std::string(52, 'y') + R"("})")),
              ElementsAre(std::string(R"({"a":")") + std::string(52, 'y') + R"("})"));  // exactly 64 bytes

  // Multi-byte characters across every cut position stay whole.
  for (size_t pad = 0; pad < 4; ++pad) {
    // The head is 6 bytes, followed by groups of 2 + 3 + 4 bytes, and pad shifts them against the
    // 64-byte limit. With pad 0 a "€" starts at byte 62 and would be split by a full piece, so the
    // first piece can hold 62 bytes at most.
    std::string text = R"({"t":")" + std::string(pad, 'p');
    for (int i = 0; i < 60; ++i) text += "é€😀";
    text += R"("})";
    auto got = pieces(*json::Raw::Parse(text));
    std::string joined;
    for (const auto& piece : got) {
      EXPECT_LE(piece.size(), 64u);
      EXPECT_TRUE(base::IsValidUTF8(piece)) << "pad " << pad;
      joined += piece;
    }
    EXPECT_EQ(joined, text);
  }
}

// The repair comes before the fixup, which the log order shows: the call arrives as "agent" and
// the fixup already names "Agent". The missing description is filled from the prompt. Read needs
// neither and passes unchanged.
TEST_F(StreamTest, RepairAndFixupOnFinalCalls) {
  StreamTranslator tr;
  tr.repair_tool_name = [](const std::string& name) { return name == "agent" ? std::string("Agent") : name; };
  OllamaStreamChunk done = Done();
  done.message.tool_calls = {Call("agent", R"({"prompt":"review the parser changes please"})"), Call("Read", "{}")};
  // The rewritten Agent arguments are 94 bytes long and go out as 64 + 30, so the two deltas are
  // merged before comparing.
  auto lines = Merged(Feed(tr, {done}));
  EXPECT_THAT(lines, ElementsAre("start 0 text", "stop 0", "start 1 tool_use Agent",
                                 R"(json 1 {"description":"review the parser changes please","prompt":"review the parser changes please"})",
                                 "stop 1", "start 2 tool_use Read", "json 2 {}", "stop 2", "delta tool_use 100/20",
                                 "message_stop"));
  EXPECT_THAT(log_, ElementsAre(R"([translate] repaired tool name "agent" → "Agent")",
                                R"([translate] fixup: Agent — auto-populated description="review the parser changes please")"));
  // The caller must get the same repaired name and completed arguments that were streamed, or its
  // record of the calls would differ from what the agent received.
  ASSERT_EQ(final_calls_.size(), 2u);
  EXPECT_EQ(final_calls_[0].function.name, "Agent");
  EXPECT_EQ(final_calls_[0].function.arguments.text(),
            R"({"description":"review the parser changes please","prompt":"review the parser changes please"})");
}

TEST_F(StreamTest, OutputStatsCountEmittedBytes) {
  StreamTranslator tr;
  OllamaStreamChunk done = Done();
  done.message.tool_calls = {Call("Read", R"({"file_path":"/abc"})")};  // 20 bytes
  Feed(tr, {Thinking("12345678"), Text("<think>abcd</think>xyz"), done});
  // Thinking: 8 native bytes, then 4 inline bytes in the same block; text:
  // "xyz"; tool arguments: 20 bytes. Each count is divided by 4, rounded down.
  EXPECT_EQ(tr.AccumulatedThinking(), "12345678abcd");
  EXPECT_EQ(tr.OutputStats(), (OutputTokenStats{.thinking_tokens = 3, .text_tokens = 0, .tool_call_tokens = 5}));
}

// Streams as the agent receives them (the proxy's message_start, then every
// event): random mixes of text, split think tags, native thinking and tool
// calls must all be valid Messages-API streams.
// Fewer than `most` chunks: one in `kinds` thinking, one a tool call, the
// rest text, each made of two of `pieces`.
std::vector<OllamaStreamChunk> RandomChunks(std::mt19937& rng, const std::vector<std::string>& pieces, int most,
                                            int kinds) {
  std::vector<OllamaStreamChunk> chunks;
  const int n = static_cast<int>(rng() % most);
  for (int i = 0; i < n; ++i) {
    switch (rng() % kinds) {
      case 0: chunks.push_back(Thinking(pieces[rng() % pieces.size()])); break;
      case 1: chunks.push_back(Calls({Call("Read", R"({"file_path":"/a"})")})); break;
      // Joining two pieces makes whole tags inside one chunk, such as "<th" + "ink>", as well as
      // halves that only a later chunk can complete.
      default: chunks.push_back(Text(pieces[rng() % pieces.size()] + pieces[rng() % pieces.size()])); break;
    }
  }
  return chunks;
}

TEST_F(StreamTest, RandomChunkSequencesGiveValidStreams) {
  const std::vector<std::string> pieces = {"", "a", "<th", "ink>", "<think>", "</think>", "</th", "b\n", "<", "é"};
  // The fixed seed gives the same sequences on each run of a build, so the sequence number in a
  // failure message is enough to find it again.
  std::mt19937 rng(1214);
  for (int seq = 0; seq < 1000; ++seq) {
    std::vector<OllamaStreamChunk> chunks = RandomChunks(rng, pieces, 10, 4);
    chunks.push_back(Done(rng() % 3 ? "stop" : "length"));
    // In about a third of the sequences the done chunk carries a call expression with a valid
    // name. It can meet a held-back "<th", an open think span or earlier native calls, which take
    // precedence over it.
    if (rng() % 3 == 0) chunks.back().message.content = "Read(file_path=\"/b\")";

    // A new translator for each sequence, since the think-span state, the accumulated text and the
    // block index belong to a single answer.
    StreamTranslator tr(toolparse::NameSet{"Read"});
    std::string sse;
    auto start = SynthesizeStart("req_1", "qwen3", 10);
    ASSERT_TRUE(start.has_value());
    for (const auto& ev : *start) sse += ev.Format();
    for (auto& c : chunks) {
      auto events = tr.Translate(c);
      ASSERT_TRUE(events.has_value());
      for (const auto& ev : *events) sse += ev.Format();
    }
    ASSERT_TRUE(testutil::IsValidMessagesStream(sse)) << "sequence " << seq;
  }
}

// Taking the plain text chunks straight to the wire changes nothing: the
// same bytes, text, counts and next block index as Translate alone, for
// random answers with tags, thinking, calls, escapes and long text.
TEST_F(StreamTest, PlainTextStraightToTheWireIsTranslatesText) {
  // Adds quotes, a backslash, a control byte and a 300-byte run to the tag pieces, so that the
  // direct path has to escape and carry long text just as Translate does.
  const std::vector<std::string> pieces = {"", "a", "<th", "ink>", "<think>", "</think>", "</th",
                                           "b\n", "<", "é", "\"q\"\\", "\x01", std::string(300, 'w')};
  std::mt19937 rng(4711);
  int taken = 0;
  for (int seq = 0; seq < 1000; ++seq) {
    std::vector<OllamaStreamChunk> chunks = RandomChunks(rng, pieces, 12, 6);
    chunks.push_back(Done());

    // Both translators see the same chunks. plain uses Translate alone, while both tries the short
    // way first and falls back on Translate, so its state must stay right when the two are mixed.
    StreamTranslator plain(toolparse::NameSet{"Read"}), both(toolparse::NameSet{"Read"});
    plain.SetBlockIndex(seq % 3);
    both.SetBlockIndex(seq % 3);
    std::string want, got;
    for (const auto& chunk : chunks) {
      // Each translator gets its own copy, because Translate replaces the tool calls of the final
      // chunk.
      OllamaStreamChunk a = chunk, b = chunk;
      auto events = plain.Translate(a);
      ASSERT_TRUE(events.has_value());
      for (const auto& ev : *events) ev.AppendTo(want);
      // A refused chunk must leave got and the translator's state untouched, as the same chunk
      // then goes to Translate. Anything left behind would show up twice.
      if (both.AppendPlainText(b, got)) {
        ++taken;
        continue;
      }
      events = both.Translate(b);
      ASSERT_TRUE(events.has_value());
      for (const auto& ev : *events) ev.AppendTo(got);
    }
    // Tool-use ids are fresh for every block.
    auto sameIds = [](std::string wire) {
      // at stands on the opening quote of an id, and the text up to the closing quote is replaced.
      // The ++at then steps past the opening quote; without it the search would find the replaced
      // id again and not end.
      for (size_t at = 0; (at = wire.find("\"toolu_", at)) != std::string::npos; ++at) {
        const size_t end = wire.find('"', at + 1);
        wire.replace(at + 1, end - at - 1, "toolu_x");
      }
      return wire;
    };
    ASSERT_EQ(sameIds(got), sameIds(want)) << "sequence " << seq;
    EXPECT_EQ(both.AccumulatedText(), plain.AccumulatedText()) << "sequence " << seq;
    EXPECT_EQ(both.AccumulatedThinking(), plain.AccumulatedThinking()) << "sequence " << seq;
    EXPECT_EQ(both.OutputStats().text_tokens, plain.OutputStats().text_tokens) << "sequence " << seq;
    EXPECT_EQ(both.BlockIndex(), plain.BlockIndex()) << "sequence " << seq;
    // And what the agent reads of it passes the strict stream check (a
    // stream of its own when its blocks start at 0).
    if (seq % 3 == 0) {
      // Only sequences numbered from 0 can follow a fresh message_start; those starting at 1 or 2
      // would need the earlier blocks before them.
      std::string sse;
      auto start = SynthesizeStart("req_1", "qwen3", 10);
      ASSERT_TRUE(start.has_value());
      for (const auto& ev : *start) sse += ev.Format();
      ASSERT_TRUE(testutil::IsValidMessagesStream(sse + got)) << "sequence " << seq;
    }
  }
  // Without this the comparison could pass with AppendPlainText refusing each chunk, and would
  // then prove nothing.
  EXPECT_GT(taken, 300);  // the short way is taken, not only refused

  // The first text opens its block through Translate; the rest go straight.
  StreamTranslator tr;
  std::string wire;
  OllamaStreamChunk first = Text("Hi"), second = Text(" there"), done = Done();
  // Refused because no text block is open yet. Translate opens it, and its events are left out of
  // wire on purpose.
  EXPECT_FALSE(tr.AppendPlainText(first, wire));
  ASSERT_TRUE(tr.Translate(first).has_value());
  EXPECT_TRUE(tr.AppendPlainText(second, wire));
  // The done chunk is refused even though a text block is open, because it also has to close the
  // answer. wire therefore holds the one delta for " there" and nothing more.
  EXPECT_FALSE(tr.AppendPlainText(done, wire));
  EXPECT_EQ(wire, "event: content_block_delta\ndata: "
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" there"}})"
                  "\n\n");
}

}  // namespace
}  // namespace vornami::translate

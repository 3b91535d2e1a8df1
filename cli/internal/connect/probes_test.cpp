/*
 * Checks which request bodies count as quota or title probes, and what the synthetic answers look
 * like on the wire. Recognition runs as tables of JSON bodies. The answers are recorded in memory
 * and compared either byte for byte or by parsing the text back out of the stream.
 */
#include "connect/internal/probes.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testutil/log_capture.h"
#include "testutil/stream_check.h"

namespace vornami::connect {
namespace {

namespace json = base::json;
using ::testing::ElementsAre;

// The body must scan as a JSON object, because the result is unwrapped at once.
json::RawObject Req(std::string_view text) { return json::ScanObject(text).value(); }

// The text block's text of a synthetic answer.
std::string AnswerText(const std::string& sse) {
  // The searched marker is 33 bytes long: 26 for "event: content_block_delta", 1 for the newline
  // and 6 for "data: ". Skipping that many lands on the JSON, which ends at the next newline
  // because line breaks inside JSON strings are escaped.
  size_t at = sse.find("event: content_block_delta\ndata: ");
  size_t end = sse.find('\n', at + 33);
  auto data = nlohmann::json::parse(sse.substr(at + 33, end - at - 33));
  return data["delta"]["text"].get<std::string>();
}

TEST(QuotaProbeTest, Recognition) {
  // The rows probe how literal the match is: 1.0 and "1" fail although they resemble 1, and a
  // two-letter system prompt passes because it is only 4 bytes with its quotes.
  struct Case {
    const char* body;
    bool want;
  } cases[] = {
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"quota"}],"tools":[]})", true},
      {R"({"max_tokens":1})", true},
      {R"({"max_tokens":1,"system":"ab"})", true},
      {R"({"max_tokens":1,"system":"abc"})", false},  // 5 bytes with its quotes
      {R"({"max_tokens":1,"tools":null})", true},        // not a list
      {R"({"max_tokens":1,"tools":[{"name":"Read"}]})", false},
      {R"({"max_tokens":2})", false},
      {R"({"max_tokens":1.0})", false},
      {R"({"max_tokens":"1"})", false},
      {R"({"max_tokens":1,"stream":false})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isQuotaCheckRequest(Req(c.body)), c.want) << c.body;
}

TEST(TitleProbeTest, Recognition) {
  // The second row has "title" in one text block and "json" in another, so the blocks must be
  // joined before the search. The list written as "[ ]" still counts as empty, while "[[]]" holds
  // one item and counts as tools.
  struct Case {
    const char* body;
    bool want;
  } cases[] = {
      {R"({"system":"Generate a concise title. Reply as JSON with a title field."})", true},
      {R"({"system":[{"type":"text","text":"Summarize as a TITLE"},{"type":"text","text":"in Json"}]})", true},
      {R"({"system":"Generate a title as JSON","tools":[{"name":"Read"}]})", false},
      {R"({"system":"Generate a title as JSON","tools":[]})", true},
      {R"({"system":"Generate a title as JSON","tools": [ ] })", true},
      {R"({"system":"Generate a title as JSON","tools":[[]]})", false},
      {R"({"system":"Generate a title"})", false},
      {R"({"system":""})", false},
      {R"({"messages":[]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTitleRequest(Req(c.body)), c.want) << c.body;
}

TEST(SyntheticAnswerTest, QuotaProbeGetsSixEventsExactly) {
  testutil::LogCapture log;
  httpserve::RecordingResponse w;
  serveQuotaResponse(w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(w.Header("Connection"), "keep-alive");
  // The comparison is byte for byte, so it also fixes the key order and the blank line after each
  // event. The output count is 0 because "ok" has 2 bytes and 2 / 4 rounds down.
  EXPECT_EQ(w.body(),
            "event: message_start\n"
            R"(data: {"type":"message_start","message":{"id":"msg_synthetic","type":"message","role":"assistant","content":[],"model":"synthetic","stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
            "\n\n"
            "event: content_block_start\n"
            R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
            "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":0,"delta":{"text":"ok","type":"text_delta"}})"
            "\n\n"
            "event: content_block_stop\n"
            R"(data: {"type":"content_block_stop","index":0})"
            "\n\n"
            "event: message_delta\n"
            R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":0,"output_tokens":0}})"
            "\n\n"
            "event: message_stop\n"
            R"(data: {"type":"message_stop"})"
            "\n\n");
  EXPECT_TRUE(testutil::IsValidMessagesStream(w.body()));
  // All six events go out under a single flush at the end.
  EXPECT_EQ(w.flushes(), 1);
  EXPECT_THAT(log.Lines(), ElementsAre("[quota] intercepted quota check request — returning synthetic ok"));
}

TEST(SyntheticAnswerTest, TitleFromTheLastUserMessage) {
  testutil::LogCapture log;
  httpserve::RecordingResponse w;
  // The last user message must win over the older one, and its content is a list of blocks instead
  // of a string. Five words survive: über, "quoted", path\to, <x> and "and".
  serveTitleResponse(w, Req(R"({"system":"title as json","messages":[
      {"role":"user","content":"older request"},
      {"role":"assistant","content":"ok"},
      {"role":"user","content":[{"type":"text","text":"  über \"quoted\" path\\to <x> and then more words"}]}]})"));
  EXPECT_TRUE(testutil::IsValidMessagesStream(w.body()));
  std::string text = AnswerText(w.body());
  // The answer text is itself JSON, so it is parsed a second time here. Quotes and the backslash
  // only come back intact if both layers of escaping are right.
  EXPECT_EQ(nlohmann::json::parse(text), (nlohmann::json{{"title", "Über \"quoted\" path\\to <x> and"}}));
  // Output tokens: a quarter of the answer text's bytes.
  EXPECT_NE(w.body().find(fmt::format(R"("output_tokens":{}}})", text.size() / 4)), std::string::npos);
  EXPECT_THAT(log.Lines(),
              ElementsAre("[title] intercepted title generation request — returning synthetic title"));

  // Here messages is a string, not an array, so there is no user text to use and the default title
  // must appear.
  httpserve::RecordingResponse empty;
  serveTitleResponse(empty, Req(R"({"system":"title json","messages":"garbage"})"));
  EXPECT_EQ(nlohmann::json::parse(AnswerText(empty.body())),
            (nlohmann::json{{"title", "New conversation"}}));
}

TEST(GenerateTitleTest, FirstFiveWords) {
  // Eight words are cut to five.
  EXPECT_EQ(generateTitle("please fix the failing parser test in ci"), "Please fix the failing parser");
  EXPECT_EQ(generateTitle("  \t\n "), "New conversation");
  // Runs of spaces and newlines shrink to one space, and the two-byte "ä" is capitalized as a
  // whole.
  EXPECT_EQ(generateTitle("ärger  mit\n\nzeilen"), "Ärger mit zeilen");
  // A digit has no upper-case form, so the title keeps its first character.
  EXPECT_EQ(generateTitle("1st try"), "1st try");
  // The byte 0xFF can never start a UTF-8 character, so decoding fails and the text comes back
  // unchanged.
  EXPECT_EQ(generateTitle("\xff broken start"), "\xff broken start");
}

}  // namespace
}  // namespace vornami::connect

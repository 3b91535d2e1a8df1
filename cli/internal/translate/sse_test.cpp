/*
 * Pins the exact text of framed events and of their JSON payloads, including key order, escaping
 * and defaults such as the empty content list, so a change in the JSON writer shows up here as
 * well.
 */
#include "translate/sse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vornami::translate {
namespace {

TEST(SSEEvent, FormatIsEventLineDataLineBlankLine) {
  EXPECT_EQ((SSEEvent{.event = "status", .data = "{}"}).Format(), "event: status\ndata: {}\n\n");
  // Empty texts still give both lines, each keeping the space after its colon.
  EXPECT_EQ((SSEEvent{.event = "", .data = ""}).Format(), "event: \ndata: \n\n");
}

TEST(SynthesizeStart, ErrorPathOpening) {
  auto events = SynthesizeStart("req_error", "", 0);
  // Ends the test on failure, because the next lines dereference the result.
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].event, "message_start");
  EXPECT_EQ((*events)[0].data,
            R"({"type":"message_start","message":{"id":"msg_req_error","type":"message","role":"assistant","content":[],"model":"","stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}}})");
}

TEST(SynthesizeStart, IdAndModelTakenAsGiven) {
  auto events = SynthesizeStart("01J<x>", "qwen3:8b", 1234);
  ASSERT_TRUE(events.has_value());
  const std::string& data = (*events)[0].data;
  EXPECT_NE(data.find(R"("id":"msg_01J\u003cx\u003e")"), std::string::npos) << data;
  EXPECT_NE(data.find(R"("model":"qwen3:8b")"), std::string::npos) << data;
  EXPECT_NE(data.find(R"("usage":{"input_tokens":1234,"output_tokens":0})"), std::string::npos) << data;
  EXPECT_EQ(data.find('\n'), std::string::npos);
}

TEST(StatusSSEEvent, KeysInByteOrderAndExtraOverrides) {
  EXPECT_EQ(StatusSSEEvent("planning", "x", {{"step", 2}}).data,
            R"({"message":"x","phase":"planning","step":2,"type":"status"})");
  // {1, "b"} becomes an array because its first element is not a string.
  EXPECT_EQ(StatusSSEEvent("p", "m", {{"phase", "q"}, {"a", {1, "b"}}}).data,
            R"({"a":[1,"b"],"message":"m","phase":"q","type":"status"})");
  // The line break must come out escaped, or it would end the data line early.
  SSEEvent plain = StatusSSEEvent("p", "line\nbreak");
  EXPECT_EQ(plain.event, "status");
  EXPECT_EQ(plain.data, R"({"message":"line\nbreak","phase":"p","type":"status"})");
}

TEST(ErrorSSEEvent, KeyOrder) {
  SSEEvent ev = ErrorSSEEvent("api_error", "Ollama said <no>");
  EXPECT_EQ(ev.event, "error");
  EXPECT_EQ(ev.data, R"({"type":"error","error":{"type":"api_error","message":"Ollama said \u003cno\u003e"}})");
}

}  // namespace
}  // namespace vornami::translate

/*
 * Pins the JSON wire form of the translate records and the agreement between the different ways of
 * reading them. A parameterized suite sends one text per row through a record's FromJSON and then
 * ToJSON, and compares strings, so key order, omission rules and compaction are checked together.
 * The later tests compare alternative readers by the same means: a streamed answer line goes
 * through the one-pass reader, the record reader, FromJSON and FromJSONInto, and a member list
 * goes through FromMembers and through the written object. Results are compared as ToJSON text or
 * error message, so a difference in a value shows only where ToJSON writes it. The last test
 * covers the format and uniqueness of generated tool ids.
 */
#include "translate/records.h"
#include "testutil/matchers.h"
#include "translate/internal/chunk_line.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::translate {
namespace {

using ::testing::HasSubstr;

// Each instantiation has the same plain function signature whatever T is, which is what lets
// RoundTripCase hold a pointer to it.
template <class T>
std::string RoundTrip(std::string_view in) {
  auto v = T::FromJSON(in);
  // A failed read becomes ordinary text, so the row fails with the decoder's message in the diff
  // instead of dereferencing an empty result. The prefix can't be mistaken for output, since a
  // record's JSON starts with a brace.
  if (!v) return "error: " + v.error().message();
  return v->ToJSON();
}

// One row of the suite. The record type is hidden behind the function pointer, so rows for
// different records share one table and one test body.
struct RoundTripCase {
  // Also becomes the last part of the GoogleTest test name, so it must be unique in the table and
  // hold only letters, digits and underscores.
  const char* name;
  std::string (*round_trip)(std::string_view);
  std::string in;
  std::string want;  // empty: same as in
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RoundTripCase. Without it a parameter would be printed as raw bytes in failures and test
// listings.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RecordRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RecordRoundTrip, WritesKeysInOrderWithOmissionRules) {
  const auto& c = GetParam();
  // An empty want asks for the input back unchanged, which only holds for input already compact,
  // in declared key order and free of keys that would be dropped. No row can expect empty output
  // this way, but none needs to: a record with nothing to write still gives {}, as
  // OptionsZeroIntegersNeverWritten expects.
  EXPECT_EQ(c.round_trip(c.in), c.want.empty() ? c.in : c.want);
}

// Rows with a separate want show what the trip changes. In OptionsOptionalZeroWritten,
// repeat_last_n comes before top_k in the input but after it in the output, because writing
// follows declaration order, and both zeros survive because the members are optional. In
// OptionsZeroIntegersNeverWritten the plain integer zeros vanish. When a record gains a member,
// add its key to the matching all-keys row at its declared position.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordRoundTrip,
    ::testing::Values(
        RoundTripCase{
            "RequestAllKeys", &RoundTrip<AnthropicRequest>,
            R"({"model":"m","max_tokens":0,"messages":[{"role":"user","content":"hi"}],"system":[{"type":"text","text":"s"}],"stream":true,"tools":[{"name":"Read","input_schema":{}}],"thinking":{"type":"enabled","budget_tokens":1024},"temperature":0,"top_p":0.9,"top_k":0,"stop_sequences":["x"],"repetition_penalty":1.1,"frequency_penalty":0,"presence_penalty":0.5,"repeat_last_n":0,"privacy_mode":"public"})",
            ""},
        RoundTripCase{"RequestMinimalUnknownKeysDropped", &RoundTrip<AnthropicRequest>,
                      R"({"metadata":{"user_id":"u"},"model":"m","messages":[]})",
                      R"({"model":"m","messages":[],"stream":false})"},
        RoundTripCase{"RequestEmptySystemStringDropped", &RoundTrip<AnthropicRequest>,
                      R"({"model":"m","system":"","messages":[],"stream":true})",
                      R"({"model":"m","messages":[],"stream":true})"},
        RoundTripCase{"RequestNullsReadAsAbsent", &RoundTrip<AnthropicRequest>,
                      R"({"model":"m","max_tokens":null,"temperature":null,"messages":null,"stream":false})",
                      R"({"model":"m","messages":[],"stream":false})"},
        RoundTripCase{"RequestRawValuesCompacted", &RoundTrip<AnthropicRequest>,
                      "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":[ {\"type\" : \"text\", \"text\":\"a b\"} ]}],\"stream\":false}",
                      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a b"}]}],"stream":false})"},
        RoundTripCase{"MessageContentAlwaysWritten", &RoundTrip<AnthropicMessage>, R"({"role":"user"})",
                      R"({"role":"user","content":null})"},
        RoundTripCase{"EmptyTextBlock", &RoundTrip<AnthropicContentBlock>, R"({"type":"text","text":""})",
                      R"({"type":"text"})"},
        RoundTripCase{"ToolUseBlock", &RoundTrip<AnthropicContentBlock>,
                      R"({"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":"/a"}})", ""},
        RoundTripCase{"ToolResultBlock", &RoundTrip<AnthropicContentBlock>,
                      R"({"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"ok"}],"content_ref":"cr_1"})",
                      ""},
        RoundTripCase{"ImageBlock", &RoundTrip<AnthropicContentBlock>,
                      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA="}})", ""},
        RoundTripCase{"UnknownTypeKeepsDeclaredKeys", &RoundTrip<AnthropicContentBlock>,
                      R"({"type":"server_tool_use","id":"x","name":"web","input":{"q":1},"cache_control":{"type":"ephemeral"}})",
                      R"({"type":"server_tool_use","id":"x","name":"web","input":{"q":1}})"},
        RoundTripCase{"ToolWithoutDescription", &RoundTrip<AnthropicTool>, R"({"name":"Read","input_schema":{"type":"object"}})",
                      ""},
        RoundTripCase{"ToolSchemaAlwaysWritten", &RoundTrip<AnthropicTool>, R"({"name":"Read","description":"d"})",
                      R"({"name":"Read","description":"d","input_schema":null})"},
        RoundTripCase{"OllamaRequestEmptyOptions", &RoundTrip<OllamaRequest>, R"({"model":"m","messages":[],"stream":true})",
                      R"({"model":"m","messages":[],"stream":true,"options":{}})"},
        RoundTripCase{
            "OllamaRequestAllKeys", &RoundTrip<OllamaRequest>,
            R"({"model":"m","messages":[{"role":"assistant","content":"","images":["AA=="],"tool_calls":[{"function":{"name":"Read","arguments":{"a":1}}}]}],"stream":true,"options":{"num_ctx":8192,"num_gpu":99,"num_predict":4096,"temperature":0,"top_p":1,"top_k":0,"stop":["\n"],"repeat_penalty":1.1,"frequency_penalty":0,"presence_penalty":0,"repeat_last_n":0,"num_keep":24,"seed":0},"tools":[{"type":"function","function":{"name":"Read","description":"","parameters":{}}}],"think":false,"format":"json","truncate":false,"keep_alive":"30m"})",
            ""},
        RoundTripCase{"OptionsZeroIntegersNeverWritten", &RoundTrip<OllamaOptions>,
                      R"({"num_ctx":0,"num_gpu":0,"num_predict":0,"num_keep":0,"stop":[]})", "{}"},
        RoundTripCase{"OptionsOptionalZeroWritten", &RoundTrip<OllamaOptions>, R"({"repeat_last_n":0,"top_k":0})",
                      R"({"top_k":0,"repeat_last_n":0})"},
        RoundTripCase{"ToolCallEmptyArgumentsAsNull", &RoundTrip<OllamaToolCall>, R"({"function":{"name":"Read"}})",
                      R"({"function":{"name":"Read","arguments":null}})"},
        RoundTripCase{"ToolDefDescriptionAlwaysWritten", &RoundTrip<OllamaToolDef>,
                      R"({"type":"function","function":{"name":"Read","parameters":{"type":"object"}}})",
                      R"({"type":"function","function":{"name":"Read","description":"","parameters":{"type":"object"}}})"},
        RoundTripCase{"ChunkOmitsEmpty", &RoundTrip<OllamaStreamChunk>,
                      R"({"model":"q","created_at":"2024-01-01T00:00:00Z","message":{"role":"assistant","content":"hi"},"done":false})",
                      R"({"model":"q","message":{"role":"assistant","content":"hi"},"done":false})"},
        RoundTripCase{
            "FinalChunk", &RoundTrip<OllamaStreamChunk>,
            R"({"model":"q","message":{"role":"assistant","content":"","thinking":"t","tool_calls":[{"function":{"name":"Bash","arguments":{"command":"ls"}}}]},"done":true,"done_reason":"stop","total_duration":5000000000,"load_duration":1,"prompt_eval_count":10,"eval_count":20,"prompt_eval_duration":2,"eval_duration":3})",
            ""},
        RoundTripCase{"ShellContentEmptyListAndNullStop", &RoundTrip<MessageShell>,
                      R"({"id":"msg_1","content":null})",
                      R"({"id":"msg_1","type":"","role":"","content":[],"model":"","stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        RoundTripCase{"StartBlockPresentEmptyText", &RoundTrip<ContentBlockStart>,
                      R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})", ""},
        RoundTripCase{"StartBlockToolUse", &RoundTrip<ContentBlockStart>,
                      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_x","name":"Read","input":{}}})",
                      ""},
        RoundTripCase{"DeltaKeepsRawDelta", &RoundTrip<ContentBlockDelta>,
                      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
                      ""},
        RoundTripCase{"MessageDeltaAlwaysWritesStopReason", &RoundTrip<MessageDelta>, R"({"type":"message_delta"})",
                      R"({"type":"message_delta","delta":{"stop_reason":""},"usage":{"input_tokens":0,"output_tokens":0}})"},
        RoundTripCase{"ErrorEvent", &RoundTrip<ErrorEvent>,
                      R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", "" }),
    [](const auto& info) { return std::string(info.param.name); });

// Builds records in code rather than by reading, so the default member initializers must supply
// the type strings.
TEST(Records, DefaultRecordsWriteTheirFixedTypes) {
  EXPECT_EQ(MessageStop{}.ToJSON(), R"({"type":"message_stop"})");
  EXPECT_EQ(ContentBlockStop{.index = 4}.ToJSON(), R"({"type":"content_block_stop","index":4})");
  EXPECT_EQ(TextDelta{.text = "a<b"}.ToJSON(), R"({"type":"text_delta","text":"a\u003cb"})");
  EXPECT_EQ(ThinkingDelta{.thinking = "t"}.ToJSON(), R"({"type":"thinking_delta","thinking":"t"})");
  // partial_json is a string that happens to contain JSON, so it comes out quoted, not as a nested
  // object.
  EXPECT_EQ(InputJsonDelta{.partial_json = "{}"}.ToJSON(), R"({"type":"input_json_delta","partial_json":"{}"})");
  // Shows which members have no omission rule: an empty list and an empty options object are still
  // written, while tools, think, format, truncate and keep_alive disappear.
  EXPECT_EQ(OllamaRequest{}.ToJSON(), R"({"model":"","messages":[],"stream":false,"options":{}})");
}

TEST(Records, AbsentAndZeroAreDistinct) {
  auto req = AnthropicRequest::FromJSON(R"({"model":"m","max_tokens":0,"top_k":0})");
  ASSERT_THAT(req, testutil::IsOk());
  // Comparing an optional with 0 is false when it is absent, so this checks presence and value at
  // once.
  EXPECT_EQ(req->max_tokens, 0);
  EXPECT_EQ(req->top_k, 0);
  EXPECT_FALSE(req->temperature.has_value());
  EXPECT_FALSE(req->repeat_last_n.has_value());

  OllamaRequest out;
  out.options.num_gpu = 0;
  out.options.repeat_last_n = 0;
  // Both members were set to 0, but num_gpu is a plain integer and counts as empty, while
  // repeat_last_n is an optional and counts as present. The closing brace in the expected text
  // matters: it proves that no other option follows.
  EXPECT_THAT(out.ToJSON(), HasSubstr(R"("options":{"repeat_last_n":0})"));
}

TEST(Records, SystemAbsentOrNullOrEmpty) {
  auto absent = AnthropicRequest::FromJSON(R"({"model":"m"})");
  auto empty = AnthropicRequest::FromJSON(R"({"model":"m","system":""})");
  // Stops the test here if either read failed, because the lines below dereference both results.
  ASSERT_TRUE(absent && empty);
  EXPECT_TRUE(absent->system.empty());
  EXPECT_TRUE(empty->system.empty());
  auto text = AnthropicRequest::FromJSON(R"({"model":"m","system":"be brief"})");
  ASSERT_TRUE(text);
  // A Raw holds JSON text, not the decoded string, so the quotes are part of the value.
  EXPECT_EQ(text->system.text(), R"("be brief")");
}

TEST(Records, ChunkToolCallsAreDecoded) {
  auto chunk = OllamaStreamChunk::FromJSON(
      R"({"model":"q","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"Read","arguments":{"file_path": "/a"}}},{"function":{"name":"Bash","arguments":{}}}]},"done":false})");
  ASSERT_THAT(chunk, testutil::IsOk());
  ASSERT_EQ(chunk->message.tool_calls.size(), 2u);
  EXPECT_EQ(chunk->message.tool_calls[0].function.name, "Read");
  // The input has a space after the colon. Raw values are compacted on reading, so the expected
  // text has none.
  EXPECT_EQ(chunk->message.tool_calls[0].function.arguments.text(), R"({"file_path":"/a"})");
  EXPECT_EQ(chunk->message.tool_calls[1].function.name, "Bash");
}

// Answer lines are read in one pass when they look as Ollama writes them;
// whatever that pass reads must read the same through the record reader,
// and what it leaves (or cannot read) goes there.
TEST(Records, ChunkLinesReadInOnePassReadAsRecordsDo) {
  // Each line passes through four entry points, with ReadChunkRecord as the reference for the
  // other three: where the one-pass reader accepts a line it must give the same record, and
  // FromJSON and FromJSONInto must match the reference in success, content and error text.
  struct Case {
    std::string line;
    // False says only that the one-pass reader declines the line. Whether the line then reads or
    // fails is taken from ReadChunkRecord.
    bool plain;  // read in one pass
  };
  // Ends in a comma so that rows can append further members. created_at is not a declared key, so
  // these rows also make the one-pass reader skip an unknown string.
  const std::string head = R"({"model":"qwen3:8b","created_at":"2026-12-17T10:00:00.123Z",)";
  // Numbers are judged by where they stand: -1.5e+3 is accepted under the undeclared key x, but
  // eval_count takes neither 1.5 nor 1e3, although the latter is a whole number, and
  // 99999999999999999999 is beyond int64_t. Likewise null is skipped under the undeclared images,
  // yet a null content sends the line to the record reader. A single space after a colon, a
  // repeated key, an escaped key or a key differing only in case is enough to decline a line that
  // is valid JSON.
  for (const Case& c : std::vector<Case>{
           {head + R"("message":{"role":"assistant","content":"Hello "},"done":false})", true},
           {head + R"("message":{"role":"assistant","content":""},"done_reason":"stop","done":true,)"
                   R"("total_duration":123456789,"load_duration":1,"prompt_eval_count":42,)"
                   R"("prompt_eval_duration":-0,"eval_count":7,"eval_duration":9})",
            true},
           {head + R"("message":{"role":"assistant","content":"","thinking":"hm"},"done":false})", true},
           {R"({"message":{"content":"h\u00e9 \ud83d\ude00 \n\"q\" \/ \ud800 🙂"}})", true},
           {"{\"message\":{\"content\":\"bad \xff byte\"},\"x\":\"\xfe\"}", true},
           {R"({"message":{"content":"a","images":null},"x":-1.5e+3,"y":0,"z":true,"w":"s"})", true},
           {"{}", true},
           {R"({"message":{}})", true},
           // Left to the record reader.
           {R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"Read","arguments":{}}}]}})",
            false},
           {R"({"message":{"Content":"upper"}})", false},
           {R"({"message":{"content":"a","content":"b"}})", false},
           {R"({"model":"a","model":"b"})", false},
           {R"({"message":{"content":null}})", false},
           {R"({"message":null})", false},
           {R"({"model": "q"})", false},
           {R"({"images":["a"]})", false},
           {R"({"x":{"y":1}})", false},
           {R"({"m\u006fdel":"q"})", false},
           // Not an answer line at all: both fail.
           {R"({"eval_count":1.5})", false},
           {R"({"eval_count":1e3})", false},
           {R"({"eval_count":99999999999999999999})", false},
           {R"({"eval_count":01})", false},
           {R"({"x":01})", false},
           {R"({"x":-})", false},
           {R"({"x":1.})", false},
           {R"({"done":"true"})", false},
           {R"({"done":tru})", false},
           {R"({"message":"text"})", false},
           {R"({"model":"q"}x)", false},
           {R"({"model":"q")", false},
           {R"({"model":"q",})", false},
           {"{\"model\":\"a\tb\"}", false},
           {R"({"model":"\x"})", false},
           {R"({"model":"\u12"})", false},
           {R"([1])", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.line);
    auto plain = internal::ReadPlainChunkLine(c.line);
    auto record = internal::ReadChunkRecord(c.line);
    // Checks the path taken, not just the result. A line that silently fell back to the record
    // reader would still read correctly, so only this assertion notices it.
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      // The one-pass reader may not accept anything the record reader refuses. This must be fatal
      // because the next line dereferences the record.
      ASSERT_TRUE(record) << record.error().message();
      EXPECT_EQ(plain->ToJSON(), record->ToJSON());
    }
    auto read = OllamaStreamChunk::FromJSON(c.line);
    ASSERT_EQ(read.has_value(), record.has_value());
    if (read) {
      EXPECT_EQ(read->ToJSON(), record->ToJSON());
    } else {
      // Equal messages mean a caller of FromJSON sees the record reader's error even for lines the
      // one-pass reader was offered first.
      EXPECT_EQ(read.error().message(), record.error().message());
    }
    // Into a chunk that held a busier line before: nothing of that stays.
    OllamaStreamChunk reused;
    // This line gives every member of the chunk and its message a value other than its default, so
    // a member not reset by the next read shows up in ToJSON. For the row {} the reused chunk must
    // come back with empty strings, done false and no counters. A member added to the chunk needs
    // a value here too.
    ASSERT_TRUE(OllamaStreamChunk::FromJSONInto(
        R"({"model":"m","message":{"role":"assistant","content":"x","thinking":"t","tool_calls":)"
        R"([{"function":{"name":"Read","arguments":{}}}]},"done":true,"done_reason":"length",)"
        R"("total_duration":5,"load_duration":6,"prompt_eval_count":7,"eval_count":8,)"
        R"("prompt_eval_duration":9,"eval_duration":10})",
        reused));
    auto into = OllamaStreamChunk::FromJSONInto(c.line, reused);
    ASSERT_EQ(into.has_value(), record.has_value());
    if (into) {
      EXPECT_EQ(reused.ToJSON(), record->ToJSON());
    } else {
      // Only the error is compared after a failure, since the contents of the target are then
      // unspecified.
      EXPECT_EQ(into.error().message(), record.error().message());
    }
  }
}

// The message names the innermost record that failed: a numeric role inside messages is reported
// against AnthropicMessage, not AnthropicRequest. Input that is not an object, or is cut off, has
// no field to name, so those rows expect the record name alone.
TEST(Records, BadInputFailsWithTheField) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"model":5})", "translate: decode AnthropicRequest field \"model\""},
           {R"({"model":"m","max_tokens":1.5})", "translate: decode AnthropicRequest field \"max_tokens\""},
           {R"({"messages":[{"role":1}]})", "translate: decode AnthropicMessage field \"role\""},
           {R"([1,2])", "translate: decode AnthropicRequest"},
           {R"({"model":"m")", "translate: decode AnthropicRequest"},
       }) {
    auto r = AnthropicRequest::FromJSON(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    // A substring match leaves the rest of the message free to change without touching this table.
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.in;
  }
}

// FromMembers reads the members in place; it must give what FromJSON gives
// for the object written of them, failures and fallbacks included.
TEST(Records, RequestFromMembersReadsAsTheWrittenObject) {
  // Builds a Raw through the validating parser. The failure check is non-fatal because
  // GoogleTest's ASSERT macros can't be used in a function that returns a value, so an empty Raw
  // is returned instead.
  auto checked = [](std::string_view text) {
    auto r = json::Raw::Parse(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r ? std::move(*r) : json::Raw();
  };
  // Wraps the text without the Parse step, which lets rows supply both text in the writer's own
  // form and text that is loosely spaced or not valid JSON.
  auto trusted = [](std::string_view text) { return json::Raw::Trusted(std::string(text)); };
  // Turns success and failure into one comparable string, so a single assertion covers matching
  // records, matching errors and the case where just one side fails.
  auto outcome = [](const Result<AnthropicRequest>& r) {
    return r ? r->ToJSON() : "error: " + r.error().message();
  };
  struct Case {
    const char* name;
    json::RawObject members;
    // The default empty view equals none of the keys used in the table, so by default no member is
    // left out.
    std::string_view leave_out = {};
  };
  // The "<" is already in its escaped form, as the writer would produce it. That makes the same
  // text fit both the checked row and the row of members the writer made.
  const std::string messages =
      R"([{"role":"user","content":[{"type":"text","text":"a\u003cb"},)"
      R"({"type":"tool_result","tool_use_id":"t","content":"x"}]},{"role":"assistant","content":"ok"}])";
  // Rows pair up to separate causes. The broken thinking value is tried once in place, and once
  // named by leave_out; in the second case the written object is just {"model":"m"}, so
  // FromMembers must succeed without tripping over the value it was told to skip. The key rows
  // cover names whose written form can differ from the bytes held in the member list.
  const std::vector<Case> cases = {
      {"checked members",
       {{"model", checked(R"("m")")},
        {"max_tokens", checked("100")},
        {"messages", checked(messages)},
        {"system", checked(R"([{"type":"text","text":"s"}])")},
        {"stream", checked("true")},
        {"tools", checked(R"([{"name":"Read","input_schema":{}}])")},
        {"temperature", checked("0.5")},
        {"stop_sequences", checked(R"(["x",null])")},
        {"metadata", checked(R"({"user_id":"u"})")}}},
      {"members the writer made", {{"model", trusted(R"("m")")}, {"messages", trusted(messages)}}},
      {"messages left out", {{"model", checked(R"("m")")}, {"messages", checked(messages)}}, "messages"},
      {"a loose value", {{"model", checked(R"("m")")}, {"thinking", trusted(R"({ "type" : "enabled" })")}}},
      {"an invalid value", {{"model", checked(R"("m")")}, {"thinking", trusted(R"({"type":)")}}},
      {"an invalid value left out", {{"model", checked(R"("m")")}, {"thinking", trusted("{")}}, "thinking"},
      {"a value of the wrong type", {{"model", checked("5")}}},
      {"a bad message", {{"messages", checked(R"([{"role":1}])")}}},
      {"empty and null values", {{"model", json::Raw()}, {"max_tokens", checked("null")}, {"system", checked("null")}}},
      {"an empty system", {{"model", checked(R"("m")")}, {"system", checked(R"("")")}}},
      {"keys the writer escapes", {{"mod\xc3\xa9l", checked("1")}, {"a<b", checked("2")}, {"model", checked(R"("m")")}}},
      {"a key of invalid UTF-8", {{"\xff", checked("1")}, {"model", checked(R"("m")")}}},
      {"no members", {}},
  };
  for (const Case& c : cases) {
    // Writes the reference object by hand, in member order and without the left-out key, so the
    // expected outcome comes from FromJSON and no row has to spell it out.
    json::Writer enc;
    enc.BeginObject();
    for (const auto& [key, value] : c.members) {
      if (key != c.leave_out) enc.Key(key).RawValue(value);
    }
    enc.EndObject();
    EXPECT_EQ(outcome(AnthropicRequest::FromMembers(c.members, c.leave_out)),
              outcome(AnthropicRequest::FromJSON(enc.str())))
        << c.name;
  }
}

TEST(GenerateToolID, FormatAndUniqueness) {
  std::set<std::string> seen;
  // 24 hex digits carry 96 bits, so a repeat among 1000 ids points to a broken generator rather
  // than to chance.
  for (int i = 0; i < 1000; ++i) {
    std::string id = GenerateToolID();
    // 6 characters of prefix plus 24 digits. Being fatal, this also guards the substr and search
    // below against a short id.
    ASSERT_EQ(id.size(), 30u) << id;
    ASSERT_EQ(id.substr(0, 6), "toolu_");
    // The search starts at offset 6, past the prefix, whose letters are not hex digits. Finding
    // nothing means the remaining 24 characters are digits or lower case a to f.
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
    // insert reports false in second when the id was already in the set, so the check and the
    // bookkeeping are one step.
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

}  // namespace
}  // namespace vornami::translate

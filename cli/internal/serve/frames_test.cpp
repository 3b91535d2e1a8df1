/*
 * Checks how a node turns a model answer into numbered frames for the relay, and that the relay
 * can rebuild one valid message stream from them. Most tests translate Ollama chunks with the real
 * StreamTranslator, send the early events through a WSStreamSink and let emitResults close the
 * answer, while a RecordingLink keeps what went out. The sink, the opening frame and the closing
 * frames draw their sequence numbers from the one translator in the task, so the order of calls
 * matters: opening frame, streamed events, then emitResults. The last test lets the orchestration
 * loop drive the sink with scripted model steps in place of hand-made events.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "serve/internal/task_testing.h"
#include "serve/task.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/stream_check.h"
#include "engine/loop.h"
#include "engine/testing.h"
#include "translate/stream.h"

namespace vornami::serve {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingLink;
using testing::RelayStream;

// The events of an Ollama answer, as the inference runner hands them on:
// those of every chunk but the last, and those of the last.
struct StreamedAnswer {
  // The streamed events go through the sink one by one; those in last travel inside result and go
  // out only when emitResults runs.
  std::vector<translate::SSEEvent> streamed, last;
  engine::InferenceResult result;
};

translate::OllamaStreamChunk OllamaChunk(std::string content, std::string thinking = "") {
  translate::OllamaStreamChunk c;
  c.model = "qwen3:8b";
  c.message.role = "assistant";
  c.message.content = std::move(content);
  c.message.thinking = std::move(thinking);
  return c;
}

// Runs the chunks through one translator, so that block numbers and token counts carry over from
// chunk to chunk. A closing chunk with the counts and the tool calls is appended here, so callers
// pass only the content that comes before it.
StreamedAnswer TranslateAnswer(std::vector<translate::OllamaStreamChunk> chunks, std::vector<std::string> tools = {},
                 std::string reason = "stop") {
  translate::StreamTranslator tr;
  StreamedAnswer a;
  translate::OllamaStreamChunk done = OllamaChunk("");
  done.done = true;
  done.done_reason = reason;
  done.prompt_eval_count = 120;
  done.eval_count = 42;
  // Nanoseconds, as the field it is copied to says. 42 tokens in 2 s make the 21 tokens per second
  // that a later test expects on the link.
  done.eval_duration = 2'000'000'000;
  for (const auto& name : tools) {
    translate::OllamaToolCall call;
    call.function.name = name;
    // Every call gets the same arguments, since the tests tell calls apart by tool name alone.
    call.function.arguments = base::json::Raw::Trusted(R"({"path":"a.go"})");
    done.message.tool_calls.push_back(call);
  }
  chunks.push_back(done);
  for (auto& c : chunks) {
    auto ev = tr.Translate(c);
    EXPECT_TRUE(ev.has_value());
    // The same split as in runOllamaInference with an emitter: events of the closing chunk are
    // held back for the result, earlier ones are streamed.
    auto& into = c.done ? a.last : a.streamed;
    into.insert(into.end(), ev->begin(), ev->end());
    if (c.done) {
      a.result.ToolCalls = c.message.tool_calls;
      a.result.PromptTokens = c.prompt_eval_count;
      a.result.CompletionTokens = c.eval_count;
      a.result.EvalDurationNs = c.eval_duration;
      a.result.DoneReason = c.done_reason;
    }
  }
  // Read after the loop, because only then has the translator seen the closing chunk and reached
  // its final block number and counts.
  a.result.Events = a.last;
  a.result.OutputStats = tr.OutputStats();
  a.result.LastBlockIndex = tr.BlockIndex();
  return a;
}

// State shared by the tests of a whole answer. The fixture is built anew for each test, so
// sequence numbers and recorded frames never leak from one test to the next.
struct FramesTest : ::testing::Test {
  void SetUp() override {
    task.ft.requestID = "req_1";
    task.model = "qwen3:8b";
  }
  // The opening frame of the task and the streamed events.
  void Stream(const StreamedAnswer& a) {
    // Takes its number from the task's translator before any event does, which keeps the opening
    // frame lowest in the sequence. The helper returns void because the ASSERT macros need that.
    ASSERT_THAT(sendFrame(*link, "req_1", makeFrame("req_1", protocol::kFrameMessageStart, task.ft.nextSeq(), "qwen3:8b")),
                testutil::IsOk());
    for (const auto& ev : a.streamed) ASSERT_THAT(sink.EmitSSE(ev), testutil::IsOk());
  }
  // Overwrites only the Result of the outcome, so a test may set retries or accumulated thinking
  // beforehand and still find them used. The status is handed back so that the caller decides what
  // to expect of it.
  base::Status Finish(const StreamedAnswer& a, int64_t num_ctx = 0) {
    outcome.Result = a.result;
    return emitResults(*link, "req_1", task, outcome, timings, num_ctx, start);
  }
  // Gives an empty string when nothing was sent or the last frame has no metadata, so a matcher on
  // the text fails with a message instead of the test crashing.
  std::string DoneMetadata() {
    auto frames = link->Frames();
    return frames.empty() || !frames.back().metadata ? "" : frames.back().metadata->text();
  }

  // The link and the task must stay declared ahead of the sink: members are initialised in
  // declaration order, and the sink's initialiser reads both.
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  taskPayload task;
  WSStreamSink sink{link, "req_1", task.ft};
  engine::OrchestrationOutcome outcome;
  taskStageTimings timings;
  TaskClock::time_point start = TaskClock::now();
};

// Feeds one translator a row of events and checks each frame against the table. The steps depend
// on each other: the translator remembers which kind of block is open and which block number it
// has reached, so reordering rows changes the expected values.
TEST(FrameTranslatorTest, BlocksSequencesAndToolPayloads) {
  sseToFrameTranslator ft{.requestID = "r"};
  // One event and the frame it should give. The block is the number in the frame, not the index in
  // the event: the text delta carries index 0 but is expected on block 1, the tool start also on
  // 1, and the tool's arguments and end on 2. The unparsable start leaves that state alone, as the
  // thinking delta after it is still on 2.
  struct Step {
    std::string event, data;
    std::string frame{};  // "" for none
    int64_t block = -1;
    std::string payload{};
  } steps[] = {
      {"message_start", R"({"type":"message_start"})", ""},
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", ""},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Hi"}})", "text_delta", 1, "Hi"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"signature_delta","signature":"x"}})", ""},
      {"content_block_stop", R"({"index":0})", ""},
      {"content_block_start", R"({"index":1,"content_block":{"type":"tool_use","id":"abc","name":"Read"}})",
       "tool_call_start", 1, R"({"invocation_id":"ti_abc","tool_name":"Read"})"},
      {"content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})", "tool_call_delta", 2,
       R"({"a")"},
      {"content_block_stop", R"({"index":1})", "tool_call_end", 2, ""},
      {"content_block_start", "not json", ""},
      {"content_block_delta", R"({"delta":{"type":"thinking_delta","thinking":"hm"}})", "thinking_delta", 2, "hm"},
      {"ping", "{}", ""},
  };
  // Counts dropped events too, so the sent frames have gaps in their numbers: the text "Hi" goes
  // out as number 3 and the tool start as number 6.
  int64_t seq = 0;
  for (const auto& s : steps) {
    auto f = ft.translate(s.event, s.data);
    ++seq;
    EXPECT_EQ(ft.seq, seq) << s.data;  // every event takes a number
    if (s.frame.empty()) {
      EXPECT_FALSE(f) << s.data;
      // Rows without a frame stop here, since the checks below look inside the frame.
      continue;
    }
    ASSERT_TRUE(f) << s.data;
    EXPECT_EQ(f->frame_type, s.frame);
    EXPECT_EQ(f->sequence, seq);
    EXPECT_EQ(f->protocol_version, 1);
    EXPECT_EQ(f->request_id, "r");
    // The expected number is wrapped in an optional, so a frame without any block number fails the
    // comparison instead of being read as zero.
    EXPECT_EQ(f->block_index, std::optional<int64_t>(s.block)) << s.data;
    EXPECT_EQ(f->payload, s.payload);
    EXPECT_FALSE(f->is_final);
  }

  // A stream that starts with a tool block: start on block 0, the rest on 1.
  sseToFrameTranslator tool_first{.requestID = "r"};
  EXPECT_EQ(tool_first.translate("content_block_start", R"({"content_block":{"type":"tool_use","id":"x","name":"Bash"}})")->block_index, 0);
  // The stop event carries no index and no type, so both the frame and its block number must come
  // from what the translator remembers of the start.
  EXPECT_EQ(tool_first.translate("content_block_stop", "{}")->block_index, 1);
}

// Follows a full answer from streamed thinking to the done frame, and checks the frame order, the
// metadata frame and each figure in the closing metadata against the inputs set here.
TEST_F(FramesTest, AnAnswerWithThinkingTextAndToolsBecomesAValidStream) {
  task.envelopeHints.emplace();
  task.envelopeHints->timing_profile = true;
  task.trace = std::make_shared<optimize::RequestTrace>();
  // These byte counts give the expected pct of 40: 400 saved out of 1000.
  task.trace->TotalBytesBefore = 1000;
  task.trace->TotalBytesAfter = 600;
  task.trace->TotalBytesSaved = 400;
  task.trace->PressureTier = "high";
  task.trace->RetryTokensConsumed = 30;
  // Expected as 87 in the closing metadata: the fraction is cut to a whole percent, not rounded to
  // 88.
  task.trace->PrefixPreservedPct = 0.876;
  timings.PlanMs = 12;
  outcome.InferenceRetries = 1;
  outcome.OllamaAccum.CompletionTokens = 42;
  auto a = TranslateAnswer({OllamaChunk("", "Let me look."), OllamaChunk("I will read it.")}, {"Read", "Grep"});
  Stream(a);
  // The window of 1000 tokens with the 120 prompt tokens of the closing chunk gives the ctx_pct of
  // 12 in the turn summary.
  ASSERT_THAT(Finish(a, 1000), testutil::IsOk());

  auto frames = link->Frames();
  EXPECT_TRUE(testutil::IsValidMessagesStream(RelayStream(frames)));
  // Numbers need only rise. They need not be consecutive, because events that produce no frame use
  // one up as well.
  int64_t last_seq = 0;
  for (const auto& f : frames) {
    EXPECT_GT(f.sequence, last_seq) << f.frame_type;
    last_seq = f.sequence;
    EXPECT_EQ(f.is_final, f.frame_type == "done");
  }
  // Runs of the same frame type are folded into one entry, so the check holds however many deltas
  // a text is split into. The two tool calls stay apart, because each has its own start, delta and
  // end.
  std::vector<std::string> types;
  for (const auto& f : frames) {
    if (types.empty() || types.back() != f.frame_type) types.push_back(f.frame_type);
  }
  // The status frame sits between the text and the tools because the tool calls arrive with the
  // closing chunk: their events wait in the result, and emitResults sends the metadata ahead of
  // them.
  EXPECT_THAT(types, ElementsAre("message_start", "thinking_delta", "text_delta", "status", "tool_call_start",
                                 "tool_call_delta", "tool_call_end", "tool_call_start", "tool_call_delta",
                                 "tool_call_end", "message_end", "done"));
  auto meta = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.frame_type == "status"; });
  ASSERT_NE(meta, frames.end());
  EXPECT_EQ(meta->payload,
            R"(vornami-meta {"optimization":{"pressure_tier":"high","bytes_before":1000,"bytes_after":600,"bytes_saved":400,"pct":40}})");

  // Scanned in the order of the text, so the key list below also fixes the order in which the
  // metadata is written, which is alphabetical.
  auto md = base::json::ScanObjectOrdered(DoneMetadata());
  ASSERT_THAT(md, testutil::IsOk());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *md) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("duration_ms", "output_tokens", "prefix_preserved_pct", "prompt_tokens",
                                "retry_tokens", "stop_reason", "timing_profile", "turn_summary", "updated_hints"));
  // Returns the raw JSON text of a value, so strings keep their quotes in the comparisons below. A
  // missing key gives an empty string and fails them.
  auto get = [&](std::string_view key) {
    for (const auto& [k, v] : *md) {
      if (k == key) return v.text();
    }
    return std::string{};
  };
  // The closing chunk said "stop", but the answer holds tool calls, and these decide the reason.
  EXPECT_EQ(get("stop_reason"), R"("tool_use")");
  EXPECT_EQ(get("prompt_tokens"), "120");
  EXPECT_EQ(get("output_tokens"), "42");
  EXPECT_EQ(get("retry_tokens"), "30");
  EXPECT_EQ(get("prefix_preserved_pct"), "87");
  EXPECT_EQ(get("turn_summary"),
            R"({"planning_ms":12,"retry_count":1,"pressure_tier":"high","ctx_pct":12,"served_by_node_id":"node-7"})");
  EXPECT_THAT(get("timing_profile"), HasSubstr(R"("node_id":"node-7","role":"worker","model":"qwen3:8b")"));
  // The link keeps its own tally of finished work: the 42 completion tokens, and their rate over
  // the 2 s of evaluation.
  EXPECT_EQ(link->served_tokens.load(), 42);
  EXPECT_DOUBLE_EQ(link->last_tps.load(), 21.0);
}

// Sends the start of one answer, a block stop and a retry note, then a second answer from a fresh
// translator whose block numbers start over. The relay must still see one message.
TEST_F(FramesTest, RetriesBlockStopsAndHintsKeepTheStreamValid) {
  task.orchHints = std::make_shared<engine::OrchestrationHints>();
  // A failed attempt opened a text block; the loop closes it and retries.
  auto failed = TranslateAnswer({OllamaChunk("I will")});
  // Only the streamed part of the failed attempt goes out. Its closing events stay unsent, as they
  // would end the message before the retry.
  Stream(failed);
  ASSERT_THAT(sink.EmitBlockStop({"content_block_stop", R"({"type":"content_block_stop","index":0})"}), testutil::IsOk());
  sink.EmitRetryStatus("Retrying — silent stop (attempt 1/3)");
  auto a = TranslateAnswer({OllamaChunk("Done.")}, {"Edit"});
  // Sent straight through the sink and not with Stream, which would put a second message_start
  // into the same answer.
  for (const auto& ev : a.streamed) ASSERT_THAT(sink.EmitSSE(ev), testutil::IsOk());
  ASSERT_THAT(Finish(a), testutil::IsOk());

  auto frames = link->Frames();
  EXPECT_TRUE(testutil::IsValidMessagesStream(RelayStream(frames)));
  auto retry = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.frame_type == "retry_status"; });
  ASSERT_NE(retry, frames.end());
  EXPECT_EQ(retry->payload, "Retrying — silent stop (attempt 1/3)");
  // A retry note belongs to no content block, yet it takes a sequence number like the frames
  // around it.
  EXPECT_FALSE(retry->block_index);
  EXPECT_GT(retry->sequence, 0);
  // The tool call updates the hints the requester keeps.
  EXPECT_THAT(DoneMetadata(), HasSubstr(R"("updated_hints":{"turn_count":1,"tool_history":["Edit"])"));
}

// The accumulated thinking set here differs from the streamed thinking, so finding it in the
// stream shows that the substitute text is built from the outcome and not from the events.
TEST_F(FramesTest, ThinkingWithoutAnswerIsSurfacedAsText) {
  outcome.AccumulatedThinking = "I should read main.go";
  auto a = TranslateAnswer({OllamaChunk("", "thinking only")});
  Stream(a);
  ASSERT_THAT(Finish(a), testutil::IsOk());
  auto frames = link->Frames();
  const std::string stream = RelayStream(frames);
  EXPECT_TRUE(testutil::IsValidMessagesStream(stream));
  // The doubled backslashes match the newlines as the relay's JSON escapes them.
  EXPECT_THAT(stream, HasSubstr("*The model produced thinking but no response. Here's what it was thinking:*\\n\\nI "
                                "should read main.go"));
  EXPECT_THAT(DoneMetadata(), HasSubstr(R"("stop_reason":"end_turn")"));
}

// Feeds a ready-made SSE text to streamSyntheticResponse. One event uses CRLF line ends and a
// comment line stands between two others; neither may change the result. The six events become
// four frames, since the block start and stop of a text give none and the last two events turn
// into message_end and done.
TEST_F(FramesTest, TheLoopBreakersAnswer) {
  const std::string sse =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
      "\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"Let me stop here.\"}}\r\n\r\n"
      ": a comment\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  ASSERT_THAT(streamSyntheticResponse(*link, "req_1", task.ft, sse, start), testutil::IsOk());
  auto frames = link->Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].frame_type, "message_start");
  // The opening frame names the loop breaker where a model's answer carries the model name.
  EXPECT_EQ(frames[0].payload, "loop-breaker");
  EXPECT_EQ(frames[1].frame_type, "text_delta");
  EXPECT_EQ(frames[1].payload, "Let me stop here.");
  EXPECT_EQ(frames[2].frame_type, "message_end");
  EXPECT_TRUE(frames[3].is_final);
  // The expression must match the whole metadata, so an extra key would fail it. Only the duration
  // may vary; the token counts are zero because no model ran.
  EXPECT_THAT(frames[3].metadata->text(),
              ::testing::MatchesRegex(R"(\{"duration_ms":[0-9]+,"output_tokens":0,"prompt_tokens":0,"stop_reason":"end_turn"\})"));
  EXPECT_TRUE(testutil::IsValidMessagesStream(RelayStream(frames)));

  // A line over 1 MiB fails cleanly; a send failure comes back at once.
  std::string huge = "data: " + std::string(2 << 20, 'x') + "\n";
  // 2 << 20 is 2,097,152 characters, twice the limit, in a single line.
  EXPECT_THAT(streamSyntheticResponse(*link, "req_1", task.ft, huge, start).error().message(),
              HasSubstr("exceeds the 1 MiB limit"));
  RecordingLink broken;
  broken.FailAfter(0);
  EXPECT_EQ(streamSyntheticResponse(broken, "req_1", task.ft, sse, start).error().message(), "ws: connection closed");
}

// Tool calls turn "stop" into "tool_use", and "length" becomes "max_tokens". A reason outside the
// mapping passes through unchanged, even with a call present, as the "load" row shows.
TEST(StopReasonTest, MapsOllamasDoneReason) {
  struct Case {
    std::string reason;
    size_t calls;
    std::string want;
  } cases[] = {{"stop", 2, "tool_use"}, {"stop", 0, "end_turn"}, {"length", 0, "max_tokens"}, {"load", 1, "load"}};
  for (const auto& c : cases) {
    engine::InferenceResult r;
    r.DoneReason = c.reason;
    // Only the number of calls matters here, so they are left blank.
    r.ToolCalls.resize(c.calls);
    EXPECT_EQ(mapStopReason(r), c.want) << c.reason << c.calls;
  }
}

// Covers the metadata frame from both sides: when it is left out, and the exact JSON when there is
// something to report.
TEST(MetaTest, RecoveriesOptimizationAndPlanning) {
  optimize::RequestTrace t;
  t.PlanningFired = true;
  t.PlanningMode = "guidance";
  // Planning alone sends nothing.
  RecordingLink link;
  sseToFrameTranslator ft{.requestID = "r"};
  emitMetadata(link, "r", ft, &t);
  emitMetadata(link, "r", ft, nullptr);
  EXPECT_TRUE(link.Lines().empty());

  // Three kinds of record: a successful tool request that is reported with type and key only, a
  // failed silent stop that is left out, and a web fetch that is reported with its details
  // although it failed.
  t.RetryEvents = {{.Type = "request_tool", .Key = "Grep", .Success = true},
                   {.Type = "silent_stop", .Key = "x", .Success = false},
                   {.Type = "web_fetch", .Key = "https://a.example", .Success = false, .Results = {"u1"}, .Bytes = 12,
                    .LowQuality = true, .Detail = "js shell"}};
  // 100 bytes saved of 300 give the expected pct of 33, with the fraction dropped.
  t.TotalBytesBefore = 300;
  t.TotalBytesAfter = 200;
  t.TotalBytesSaved = 100;
  t.PressureTier = "low";
  t.EffectivePressureTier = "medium";
  t.ToolCountBefore = 30;
  t.ToolCountAfter = 12;
  EXPECT_EQ(buildVornamiMeta(t).ToJSON(),
            R"({"recoveries":[{"type":"request_tool","key":"Grep"},{"type":"web_fetch","key":"https://a.example","results":["u1"],"bytes":12,"low_quality":true,"detail":"js shell"}],)"
            R"("optimization":{"pressure_tier":"low","effective_tier":"medium","bytes_before":300,"bytes_after":200,"bytes_saved":100,"pct":33,"tools_before":30,"tools_after":12},)"
            R"("planning":{"mode":"guidance"}})");
  emitMetadata(link, "r", ft, &t);
  auto frames = link.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame_type, "status");
  EXPECT_EQ(frames[0].sequence, 1);  // only a sent meta frame takes a number
  EXPECT_THAT(frames[0].payload, ::testing::StartsWith("vornami-meta {\"recoveries\""));
}

// Cuts the link after a set number of messages to hit each closing step in turn. The task has no
// trace, so no metadata frame is sent: the Read call makes three frames (start, arguments, end),
// message_end is the fourth and done the fifth. The error text tells which step failed.
TEST_F(FramesTest, SendFailuresOfTheClosingFrames) {
  auto a = TranslateAnswer({OllamaChunk("Hello")}, {"Read"});
  struct Case {
    size_t fail_after;  // messages that still go out
    std::string error;
  } cases[] = {{0, "send final frame: ws: connection closed"},
               {3, "send message_end frame: ws: connection closed"},
               {4, "ws: connection closed"}};
  for (const auto& c : cases) {
    // Link, task and outcome are new for each case, as sequence numbers, sent messages and token
    // tallies would otherwise carry over.
    auto l = std::make_shared<RecordingLink>();
    l->FailAfter(c.fail_after);
    taskPayload t;
    t.ft.requestID = "req_1";
    t.model = "qwen3:8b";
    engine::OrchestrationOutcome o;
    o.Result = a.result;
    auto st = emitResults(*l, "req_1", t, o, timings, 0, start);
    ASSERT_FALSE(st.has_value()) << c.fail_after;
    EXPECT_EQ(st.error().message(), c.error);
    // Tokens are not counted as served when the closing frames did not all go out, not even when
    // only done is missing.
    EXPECT_EQ(l->served_tokens.load(), 0);
  }
  // Retry notes and meta frames that cannot go out are ignored.
  RecordingLink broken;
  broken.FailAfter(0);
  sseToFrameTranslator ft;
  sendRetryStatus(broken, "r", ft, "Retrying");
  // The note takes its number although the send failed.
  EXPECT_EQ(ft.seq, 1);
}

// An outcome without a result still has to close the message, with zero tokens and an empty stop
// reason. The task's model also differs from the one assigned to the link, which must be logged as
// drift.
TEST_F(FramesTest, NoResultStillEndsTheAnswerAndDriftIsLogged) {
  testutil::LogCapture log;
  task.model = "qwen3:4b";
  link->assigned_model = "qwen3:8b";
  ASSERT_THAT(emitResults(*link, "req_1", task, outcome, timings, 0, start), testutil::IsOk());
  auto frames = link->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].frame_type, "done");
  EXPECT_THAT(frames[1].metadata->text(), HasSubstr(R"("output_tokens":0,"prompt_tokens":0,"stop_reason":"")"));
  EXPECT_THAT(log.Text(), HasSubstr(R"([node] WARNING model drift req_1: served "qwen3:4b" != resident "qwen3:8b" — clamp bypassed)"));
}

// The verification line depends on the variable being exactly "1"; another value that reads as
// true, such as "true", leaves it out.
TEST_F(FramesTest, ThinkingVerifyLineOnlyForExactlyOne) {
  testutil::ScopedEnv env;
  outcome.AllowThinkingWithTools = true;
  for (const char* v : {"true", "1"}) {
    env.Set("VORNAMI_THINKING_VERIFY", v);
    // Created inside the loop so that each round counts only its own log lines.
    testutil::LogCapture log;
    ASSERT_THAT(emitResults(*link, "req_1", task, outcome, timings, 0, start), testutil::IsOk());
    EXPECT_EQ(log.LinesWith("[thinking_verify]").size(), std::string(v) == "1" ? 1u : 0u) << v;
  }
}

}  // namespace
}  // namespace vornami::serve

namespace vornami::serve {
namespace {

// The orchestration loop itself drives the sink: its retries, block stops
// and final events become frames the relay turns into one valid answer.
TEST(LoopFramesTest, TheLoopsStreamsBecomeValidAnswers) {
  using engine::testing::Call;
  using engine::testing::Step;
  // One run of the loop: the model's scripted turns and a piece of text that the relay's stream
  // must contain afterwards.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string want;  // in the relay's stream
  };
  // An empty Step is a model turn with neither text nor tools, so the second case needs its third
  // turn to get an answer. The thinking-only case asks no more than that the message is properly
  // closed.
  std::vector<Case> cases = {
      {"tool call", {Step{.text = "I'll read it.", .tool_calls = {Call("Read", R"({"file_path":"a.go"})")}}},
       R"("name":"Read")"},
      {"silent stops then an answer",
       {Step{}, Step{}, Step{.text = "Reading it.", .tool_calls = {Call("Read", R"({"file_path":"a.go"})")}}},
       "Reading it."},
      {"thinking only", {Step{.thinking = "I wonder", .completion_tokens = 5}, Step{.thinking = "still wondering"},
                         Step{.thinking = "hmm"}, Step{.thinking = "hmm"}, Step{.thinking = "hmm"}},
       "message_stop"},
      {"thinking and text", {Step{.text = "Editing.", .thinking = "first this", .tool_calls = {Call("Edit", "{}")}}},
       "first this"},
  };
  for (auto& c : cases) {
    auto link = std::make_shared<RecordingLink>();
    taskPayload task;
    task.ft.requestID = "req_loop";
    task.model = "qwen3:8b";
    // The same trace goes to the loop's configuration and stays in the task, so what the loop
    // records is what emitResults reports.
    task.trace = std::make_shared<optimize::RequestTrace>();
    translate::AnthropicRequest req;
    req.model = "qwen3:8b";
    req.messages = {engine::testing::TextMessage("user", "The parser drops the last token; please fix it.")};
    // The two tools appear here as JSON, and again in AllTools and ValidToolNames below. A tool
    // added to a script has to be added to all three.
    req.tools = base::json::Raw::Trusted(
        R"([{"name":"Read","input_schema":{"type":"object"}},{"name":"Edit","input_schema":{"type":"object"}}])");
    engine::OrchestrationConfig cfg;
    cfg.MaxRetries = 5;
    cfg.MaxInferenceRetries = 3;
    cfg.Model = "qwen3:8b";
    cfg.NumCtx = 8192;
    cfg.AllTools = {{.name = "Read"}, {.name = "Edit"}};
    cfg.ValidToolNames = std::make_shared<requesttool::ToolNames>(std::vector<std::string>{"Read", "Edit"});
    cfg.Trace = task.trace;
    cfg.UserText = "The parser drops the last token; please fix it.";
    cfg.RequestID = "req_loop";
    engine::testing::ScriptedRunner runner(c.steps);
    WSStreamSink sink(link, "req_loop", task.ft);
    const auto start = TaskClock::now();
    // The opening frame is sent before the loop starts, with a number from the translator that the
    // sink was given, so the loop's first event is numbered after it.
    ASSERT_THAT(sendFrame(*link, "req_loop", makeFrame("req_loop", protocol::kFrameMessageStart, task.ft.nextSeq(), "qwen3:8b")),
                testutil::IsOk());
    auto out = engine::RunOrchestration(base::Context::Background(), req, runner, sink, cfg);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    // The window size repeats cfg.NumCtx, so the closing report and the loop work with the same
    // limit.
    ASSERT_THAT(emitResults(*link, "req_loop", task, *out, {}, 8192, start), testutil::IsOk()) << c.name;
    const std::string stream = RelayStream(link->Frames());
    EXPECT_TRUE(testutil::IsValidMessagesStream(stream)) << c.name;
    EXPECT_THAT(stream, HasSubstr(c.want)) << c.name;
    auto frames = link->Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.back().is_final) << c.name;
    // Asked only of the cases in which the loop itself reports a retry, as the others have no note
    // to send.
    if (out->InferenceRetries > 0) {
      EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.frame_type == "retry_status"; }))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace vornami::serve

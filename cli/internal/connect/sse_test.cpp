/*
 * Checks the connect package's event-stream helpers mostly by exact bytes: a writer from initSSE
 * is driven against a recording response, and the recorded body is compared with strings put
 * together from the small event builders at the top. Many results also go through a stream
 * validator, which stands in for the agent's parser. Writer state carries over from call to call
 * within a test, so the order of writes is part of what is tested. Later tests put the sink behind
 * the real loop, race two threads on one writer, and cancel an answer over a local connection. The
 * last ones cover the request switches and the strips that clean assistant messages in the
 * history.
 */
#include "connect/internal/sse.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/loop.h"
#include "engine/testing.h"
#include "httpclient/httpclient.h"
#include "httpserve/server.h"
#include "testutil/log_capture.h"
#include "testutil/stream_check.h"

namespace vornami::connect {
namespace {

namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Frames an event just as the writer does, blank line included, so expected bodies can be built by
// plain concatenation and compared byte for byte.
std::string Ev(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// The start WriteError puts out by itself when none has gone out yet. Its id, empty model and zero
// counts tell it apart from kStart.
const std::string kErrorStart = Ev(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_req_error","type":"message","role":"assistant","content":[],"model":"","stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}}})");
// Plays the start of a real answer. Its own id and model make it obvious in a failed comparison if
// the writer added a second start.
const std::string kStart = Ev(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"m","stop_reason":null,"usage":{"input_tokens":5,"output_tokens":0}}})");
// The filler block the writer adds when a message would otherwise end without one. Its keys are in
// byte order (content_block, index, type) because the writer builds it, while the builders below
// put type first; the order shows which side wrote an event.
const std::string kEmptyBlock =
    Ev("content_block_start",
       R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})") +
    Ev("content_block_delta",
       R"({"delta":{"text":"","type":"text_delta"},"index":0,"type":"content_block_delta"})") +
    Ev("content_block_stop", R"({"index":0,"type":"content_block_stop"})");
// Has the same bytes as the delta the writer closes a message with, so it serves both as input
// passed through raw and as expected closing output.
const std::string kDelta = Ev(
    "message_delta",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":0,"output_tokens":0}})");
const std::string kStop = Ev("message_stop", R"({"type":"message_stop"})");

// The doubled braces are fmt's way of writing one literal brace; only the single pair is filled
// in.
std::string TextStart(int i) {
  return Ev("content_block_start",
            fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"text","text":""}}}})", i));
}
// The text goes into the JSON without escaping, so pass only text free of quotes, backslashes and
// control characters.
std::string TextDelta(int i, std::string_view text) {
  return Ev("content_block_delta",
            fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"text_delta","text":"{}"}}}})", i, text));
}
// Puts type before index, unlike a stop the writer makes. Tests that expect an inserted stop must
// spell it with index first instead of using this.
std::string BlockStop(int i) {
  return Ev("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", i));
}

// The response is declared before the writer because members are initialized in that order and the
// writer is opened on it; swapping them would open a stream on an object not yet constructed.
class SSEWriterTest : public ::testing::Test {
 protected:
  httpserve::RecordingResponse w_;
  std::shared_ptr<sseWriter> sse_ = initSSE(w_);
  std::string Body() const { return w_.body(); }
};

TEST_F(SSEWriterTest, InitSSEOpensAStream) {
  ASSERT_NE(sse_, nullptr);
  EXPECT_EQ(w_.status(), 200);
  EXPECT_EQ(w_.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(w_.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(w_.Header("Connection"), "keep-alive");
  // Opening sends only the status and headers. No event has passed yet, so none of the flags may
  // be set.
  EXPECT_FALSE(sse_->wroteStart() || sse_->wroteBlock() || sse_->wroteDelta() || sse_->wroteStop());
}

TEST(InitSSETest, AResponseThatCannotFlushGetsNoWriter) {
  testutil::LogCapture log;
  httpserve::RecordingResponse w(/*can_flush=*/false);
  // The flush check comes before any header is set, so a refusal leaves the response as it was:
  // status 0, no headers and one log line.
  EXPECT_EQ(initSSE(w), nullptr);
  EXPECT_EQ(w.status(), 0);
  EXPECT_THAT(w.Headers(), IsEmpty());
  EXPECT_THAT(log.Lines(), ElementsAre("ResponseWriter does not support Flusher"));
}

TEST_F(SSEWriterTest, WriteErrorOnAFreshWriterIsACompleteMessage) {
  // With no start and no block sent, the error needs everything around it: the start goes first,
  // then the error, then the filler block, the delta and the stop.
  sse_->WriteError("server_error", "Relay not configured");
  EXPECT_EQ(Body(), kErrorStart +
                        Ev("error", R"({"type":"error","error":{"type":"server_error","message":"Relay not configured"}})") +
                        kEmptyBlock + kDelta + kStop);
  EXPECT_TRUE(testutil::IsValidMessagesStream(Body()));
  // Only a lower bound, since the start is flushed by itself before the rest of the message is
  // flushed.
  EXPECT_GE(w_.flushes(), 1);
}

// How an answer cut short at any point ends: WriteError and EnsureComplete
// close exactly what is missing, an open block first (the agent's parser
// rejects a message that ends inside a block), nothing twice.
TEST_F(SSEWriterTest, ErrorAndCompletionCloseOnlyWhatIsMissing) {
  const std::string error = Ev("error", R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})");
  // Each case gives the bytes already sent and, for either way of ending, only the bytes that must
  // be added after them. With an open block at index 1, for example, the addition begins with a
  // stop for index 1, and no filler block follows because one was already seen.
  struct Case {
    const char* name;
    std::string before;
    std::string after_error;     // what WriteError adds
    std::string after_complete;  // what EnsureComplete adds instead
  } cases[] = {
      {"nothing yet", "", kErrorStart + error + kEmptyBlock + kDelta + kStop, ""},
      {"message start only", kStart, error + kEmptyBlock + kDelta + kStop, kEmptyBlock + kDelta + kStop},
      {"a text block still open", kStart + TextStart(0) + TextDelta(0, "Hel"),
       error + Ev("content_block_stop", R"({"index":0,"type":"content_block_stop"})") + kDelta + kStop,
       Ev("content_block_stop", R"({"index":0,"type":"content_block_stop"})") + kDelta + kStop},
      {"a finished block", kStart + TextStart(0) + TextDelta(0, "Hi") + BlockStop(0),
       error + kDelta + kStop, kDelta + kStop},
      {"second block open", kStart + TextStart(0) + BlockStop(0) + TextStart(1) + TextDelta(1, "x"),
       error + Ev("content_block_stop", R"({"index":1,"type":"content_block_stop"})") + kDelta + kStop,
       Ev("content_block_stop", R"({"index":1,"type":"content_block_stop"})") + kDelta + kStop},
      {"message delta sent", kStart + TextStart(0) + BlockStop(0) + kDelta, error + kStop, kStop},
      {"complete", kStart + TextStart(0) + BlockStop(0) + kDelta + kStop, "", ""},
  };
  for (const auto& c : cases) {
    for (bool use_error : {true, false}) {
      SCOPED_TRACE(fmt::format("{} / {}", c.name, use_error ? "WriteError" : "EnsureComplete"));
      // A new writer for each way of ending, since the first closing call sets the flags that
      // would silence the other.
      httpserve::RecordingResponse w;
      auto sse = initSSE(w);
      // Going through WriteRaw makes the writer learn its state from the bytes, as it does for a
      // forwarded answer.
      if (!c.before.empty()) sse->WriteRaw(c.before);
      if (use_error) {
        sse->WriteError("overloaded_error", "busy");
      } else {
        sse->EnsureComplete();
      }
      EXPECT_EQ(w.body(), c.before + (use_error ? c.after_error : c.after_complete));
      // The body stays empty only when EnsureComplete runs before any start: with no message begun
      // there is nothing to close, and an empty body is not a message to validate.
      if (!w.body().empty()) {
        EXPECT_TRUE(testutil::IsValidMessagesStream(w.body()));
      }
      // A second closing call adds nothing.
      std::string once = w.body();
      sse->EnsureComplete();
      sse->WriteError("api_error", "again");
      // Skipped when nothing was written, because there the WriteError above is the first event
      // and rightly writes a whole message. Otherwise the stop has gone out, so EnsureComplete
      // returns early and WriteError only logs.
      if (!once.empty()) {
        EXPECT_EQ(w.body(), once);
      }
    }
  }
}

TEST_F(SSEWriterTest, WriteRawSetsFlagsFromTheEventsItCarries) {
  // A comment has no event line, so its name reads as empty and no flag changes.
  sse_->WriteRaw(": keep-alive\n\n");
  EXPECT_FALSE(sse_->wroteStart());
  // The name is trimmed before it is compared, so the extra spaces do not hide the start, yet the
  // bytes must still go out as they came.
  sse_->WriteRaw("event:   message_start  \ndata: {}\n\n");
  EXPECT_TRUE(sse_->wroteStart());
  // Three events in one call: the bytes are split at blank lines and each piece is noted
  // separately.
  sse_->WriteRaw(TextStart(0) + BlockStop(0) + kDelta);
  EXPECT_TRUE(sse_->wroteBlock());
  EXPECT_TRUE(sse_->wroteDelta());
  EXPECT_FALSE(sse_->wroteStop());
  sse_->WriteRaw(kStop);
  EXPECT_TRUE(sse_->wroteStop());
  // Written unchanged, in one piece each.
  EXPECT_EQ(Body(), ": keep-alive\n\nevent:   message_start  \ndata: {}\n\n" + TextStart(0) +
                        BlockStop(0) + kDelta + kStop);
}

// A retried attempt that left its block open must not start the next block
// inside it.
TEST_F(SSEWriterTest, ABlockStartedWhileAnotherIsOpenStopsItFirst) {
  const std::string stop0 = Ev("content_block_stop", R"({"index":0,"type":"content_block_stop"})");
  const std::string stop1 = Ev("content_block_stop", R"({"index":1,"type":"content_block_stop"})");
  // The second start sits in the middle of one raw write. The writer must send the bytes before
  // it, insert the stop for block 0, and then go on with the rest, without losing or repeating a
  // byte.
  sse_->WriteRaw(kStart + TextStart(0) + TextDelta(0, "a") + TextStart(1) + TextDelta(1, "b"));
  // The same rule on the other path: WriteEvent does its own check for an open block and stops
  // block 1 here.
  sse_->WriteEvent({.event = "content_block_start",
                    .data = R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})"});
  // Block 2 is still open, so completion adds its stop, the delta and the message stop, but no
  // filler block.
  sse_->EnsureComplete();
  EXPECT_EQ(Body(), kStart + TextStart(0) + TextDelta(0, "a") + stop0 + TextStart(1) +
                        TextDelta(1, "b") + stop1 + TextStart(2) +
                        Ev("content_block_stop", R"({"index":2,"type":"content_block_stop"})") +
                        kDelta + kStop);
  EXPECT_TRUE(testutil::IsValidMessagesStream(Body()));
}

// Events made together under a batch leave with one flush at its end (a
// nested batch does not end it early); outside one each write flushes.
TEST_F(SSEWriterTest, ABatchFlushesOnceAtItsEnd) {
  {
    sseWriter::Batch batch(*sse_);
    sse_->WriteRaw(kStart);
    {
      // Batches are counted: this one raises the count to 2, and its end brings it back to 1,
      // which must not flush.
      sseWriter::Batch inner(*sse_);
      sse_->WriteVornamiMessage(0, "note");
    }
    sse_->EnsureComplete();
    EXPECT_EQ(w_.flushes(), 0);
  }
  EXPECT_EQ(w_.flushes(), 1);
  EXPECT_TRUE(testutil::IsValidMessagesStream(Body()));
  {
    // A batch around no writes has nothing waiting, so the flush count stays at 1.
    sseWriter::Batch nothing(*sse_);
  }
  EXPECT_EQ(w_.flushes(), 1);
  sse_->WriteRaw(": keepalive\n\n");
  EXPECT_EQ(w_.flushes(), 2);
}

// A held write reaches the agent with the next flush of any kind and not
// before; settling flushes only what is held, and not inside a batch.
TEST_F(SSEWriterTest, AHeldWriteLeavesWithTheNextFlush) {
  // This write flushes at once, which gives the counts below their starting point of 1.
  sse_->WriteRaw(kStart);
  ASSERT_EQ(w_.flushes(), 1);
  sse_->Settle();
  EXPECT_EQ(w_.flushes(), 1) << "nothing was held";

  sse_->WriteRawHeld(TextStart(0) + TextDelta(0, "a"));
  // The recorder's sent() shows what has been flushed, while body() shows what has been written;
  // the held bytes are in the second only.
  EXPECT_EQ(w_.sent(), kStart);
  sse_->WriteRaw(TextDelta(0, "b"));
  EXPECT_EQ(w_.flushes(), 2);
  EXPECT_EQ(w_.sent(), Body());
  sse_->Settle();
  EXPECT_EQ(w_.flushes(), 2) << "the write after it took it along";

  // Held before the batch opens. Settle does nothing while the batch counts, but the batch's end
  // still flushes, because the waiting mark does not depend on when the write was made.
  sse_->WriteRawHeld(TextDelta(0, "c"));
  {
    sseWriter::Batch batch(*sse_);
    sse_->Settle();
    EXPECT_EQ(w_.flushes(), 2);
  }
  EXPECT_EQ(w_.flushes(), 3);
  EXPECT_EQ(w_.sent(), Body());

  sse_->WriteRawHeld(TextDelta(0, "d"));
  sse_->Settle();
  EXPECT_EQ(w_.flushes(), 4);
  EXPECT_EQ(w_.sent(), Body());

  // The blocks a held write opens are known at once: the end closes them.
  sse_->WriteRawHeld(TextDelta(0, "e"));
  sse_->EnsureComplete();
  EXPECT_EQ(w_.sent(), Body());
  EXPECT_TRUE(testutil::IsValidMessagesStream(Body()));
}

TEST(SSEEventTypeTest, FirstEventLineBeforeABlankLine) {
  EXPECT_EQ(sseEventType("event: ping\ndata: {}"), "ping");
  // Other lines before the event line are skipped, and the tab and trailing space around the name
  // are trimmed.
  EXPECT_EQ(sseEventType("id: 3\nevent:\tmessage_stop \ndata: {}"), "message_stop");
  EXPECT_EQ(sseEventType(": comment"), "");
  // The blank line ends the search, so an event line after it belongs to the next piece and is not
  // found.
  EXPECT_EQ(sseEventType("data: {}\n\nevent: late"), "");
}

TEST_F(SSEWriterTest, NotesAndStatusEventsExactly) {
  sse_->WriteVornamiMessage(2, "web activity <3 & more");
  EXPECT_EQ(Body(),
            Ev("content_block_start",
               R"({"content_block":{"text":"","type":"text"},"index":2,"type":"content_block_start"})") +
                Ev("content_block_delta",
                   R"({"delta":{"text":"[vornami] web activity \u003c3 \u0026 more","type":"text_delta"},"index":2,"type":"content_block_delta"})") +
                Ev("content_block_stop", R"({"index":2,"type":"content_block_stop"})"));
  EXPECT_TRUE(sse_->wroteBlock());

  httpserve::RecordingResponse w;
  auto sse = initSSE(w);
  sse->WriteStatus("routing", "Finding a compute node...");
  // The extra object also carries a phase, and its value wins: the event says assigned, not
  // routing. The result still has its keys in byte order.
  sse->WriteStatus("routing", "Found", nlohmann::json{{"node", "n1"}, {"phase", "assigned"}});
  EXPECT_EQ(w.body(),
            Ev("status", R"({"message":"Finding a compute node...","phase":"routing","type":"status"})") +
                Ev("status", R"({"message":"Found","node":"n1","phase":"assigned","type":"status"})"));
  EXPECT_FALSE(sse->wroteStart());  // a status event needs no message start
}

TEST_F(SSEWriterTest, SyntheticThinkingIsCutIntoPiecesOfCharacters) {
  // Empty text returns before the block start, so no empty thinking block appears.
  sse_->WriteSyntheticThinkingDiagnostic(0, "");
  EXPECT_EQ(Body(), "");

  std::string text;
  // Two-byte characters tell a limit in characters from one in bytes: 10,000 of them are 20,000
  // bytes, cut after 4096 characters (8192 bytes) each time, which leaves 1808 for the last piece.
  // Cutting by bytes would give more, shorter pieces.
  for (int i = 0; i < 10'000; ++i) text += "é";  // two bytes each
  sse_->WriteRaw(kStart);
  sse_->WriteSyntheticThinkingDiagnostic(0, text);
  sse_->EnsureComplete();
  EXPECT_TRUE(testutil::IsValidMessagesStream(Body()));

  std::vector<size_t> pieces;
  const std::string body = Body();
  for (std::string_view rest = body;;) {
    size_t at = rest.find(R"("thinking":")");
    if (at == std::string_view::npos) break;
    // The searched key with its colon and opening quote is 12 bytes long, so the rest now begins
    // at the value.
    rest = rest.substr(at + 12);
    size_t end = rest.find('"');
    // The value has no quotes or escapes, so the next quote ends it, and half its byte length is
    // its number of characters.
    pieces.push_back(end / 2);  // characters
    rest = rest.substr(end);
  }
  // The block start's empty text, then the three deltas.
  EXPECT_THAT(pieces, ElementsAre(0u, 4096u, 4096u, 1808u));
  EXPECT_THAT(Body(), HasSubstr(R"({"content_block":{"thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})"));
}

TEST(RetryCommentTest, NoticeToComment) {
  // The reason is the text after a known prefix, up to the first bracket or second dash: "parsed 2
  // tool call(s)" stops before "(s)". A bracket right at the start cuts nothing, so the attempt
  // text itself becomes the reason. Without a known prefix the reason is "uncertain", though the
  // attempt is still read. A line break turns into a space, since it would end the comment line
  // early.
  struct Case {
    std::string notice;
    std::string want;
  } cases[] = {
      {"Retrying — model wrote tool syntax as text (attempt 2/3)",
       ": retry: attempt 2/3 after model_wrote_tool_syntax_as_text (backoff 0ms)\n\n"},
      {"Recovered — parsed 2 tool call(s) from text",
       ": retry: attempt 1/1 after parsed_2_tool_call (backoff 0ms)\n\n"},
      {"Retrying — thinking budget exhausted, injecting plan as context",
       ": retry: attempt 1/1 after thinking_budget_exhausted,_injecting_plan_as_context (backoff 0ms)\n\n"},
      {"Retrying — empty response — model returned nothing (attempt 1/4)",
       ": retry: attempt 1/4 after empty_response (backoff 0ms)\n\n"},
      {"RETRYING — Silent Stop\nafter tools (attempt 3/5)",
       ": retry: attempt 3/5 after silent_stop after_tools (backoff 0ms)\n\n"},
      {"Something else (attempt 4/4)", ": retry: attempt 4/4 after uncertain (backoff 0ms)\n\n"},
      {"Retrying — (attempt 1/2)", ": retry: attempt 1/2 after (attempt_1/2) (backoff 0ms)\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(retryComment(c.notice), c.want) << c.notice;
}

// The loop's own events, block stops and retry notices through the sink,
// including a failed attempt whose open block the loop stops, make one valid
// stream once the road adds its start and end.
TEST(SSEStreamSinkTest, TheLoopsStreamReachesTheAgentValid) {
  httpserve::RecordingResponse w;
  auto sse = initSSE(w);
  SSEStreamSink sink(sse);
  sse->WriteRaw(kStart);

  // The first scripted answer is a broken tool call written as text, which makes the loop retry;
  // the second is a plain answer that ends the run.
  engine::testing::ScriptedRunner runner(
      {engine::testing::Step{.text = "<tool_call>\n{broken\n</tool_call>"},
       engine::testing::Step{.text = "The parser now keeps its last token."}});
  translate::AnthropicRequest req;
  req.model = "qwen3:8b";
  req.messages = {engine::testing::TextMessage("user", "Fix the parser.")};
  engine::OrchestrationConfig cfg;
  // The two limits differ on purpose to show which one the notice reports: the expected comment
  // says 1/3, so it is the inference limit.
  cfg.MaxRetries = 5;
  cfg.MaxInferenceRetries = 3;
  cfg.Model = "qwen3:8b";
  cfg.UserText = "Fix the parser.";
  auto out = engine::RunOrchestration(base::Context::Background(), req, runner, sink, cfg);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The events the loop returns in its result are written here, after those it sent through the
  // sink while running.
  for (const auto& ev : out->Result->Events) sse->WriteEvent(ev);
  sse->EnsureComplete();

  EXPECT_THAT(w.body(), HasSubstr(": retry: attempt 1/3 after model_wrote_tool_syntax_as_text (backoff 0ms)\n\n"));
  EXPECT_THAT(w.body(), HasSubstr("keeps its last token"));
  EXPECT_TRUE(testutil::IsValidMessagesStream(w.body())) << w.body();
}

// A ping task writing while the handler writes notes and closes the answer:
// every event stays whole and the stream stays valid.
TEST(SSEWriterConcurrencyTest, PingsNeverSplitAnotherWrite) {
  httpserve::RecordingResponse w;
  auto sse = initSSE(w);
  sse->WriteRaw(kStart);
  std::atomic<bool> done{false};
  // Writes without pause, so pings land wherever the writer's lock is free.
  std::thread ping([&] {
    while (!done) sse->WriteRaw(Ev("ping", R"({"type":"ping"})"));
  });
  // A note holds the lock across its start, delta and stop, so no ping can fall inside it. Indexes
  // run from 0 to 49, and the thinking block below takes 50.
  for (int i = 0; i < 50; ++i) sse->WriteVornamiMessage(i, "note");
  // This block takes the lock anew for each event, so pings may fall between its deltas. 9000
  // characters make three of them: 4096, 4096 and 808.
  sse->WriteSyntheticThinkingDiagnostic(50, std::string(9000, 'x'));
  done = true;
  // The ping thread must be finished before the message is closed, or a ping could follow the
  // message stop.
  ping.join();
  sse->EnsureComplete();
  EXPECT_TRUE(testutil::IsValidMessagesStream(w.body()));
}

// Over a real connection: an answer that is cancelled half-way (the proxy
// shutting down) reaches the agent as a complete message.
TEST(SSEOverHTTPTest, ACancelledAnswerArrivesComplete) {
  base::Context shutdown = base::Context::Background().WithCancel();
  auto server = httpserve::NewServer();
  server->Post("/v1/messages",
               httpserve::Adapt(
                   [&](const base::Context& ctx, const httplib::Request&, httpserve::ResponseWriter& w) {
                     auto sse = initSSE(w);
                     sse->WriteRaw(kStart + TextStart(0) + TextDelta(0, "partial"));
                     // Cancelling the context ends this wait early; the twenty seconds are only an
                     // upper limit.
                     ctx.SleepFor(std::chrono::seconds(20));  // until the shutdown below
                     sse->WriteError("api_error", "request cancelled");
                     // WriteError has already closed the message, so this call must add nothing.
                     sse->EnsureComplete();
                   },
                   shutdown));
  // Port 0 lets the system choose a free port, and the port returned goes into the address below.
  int port = httpserve::Bind(*server, "127.0.0.1", 0).value();
  std::thread serving([&] { server->listen_after_bind(); });

  auto stream = httpclient::Client().Open(
      base::Context::Background(),
      {.method = "POST", .url = fmt::format("http://127.0.0.1:{}/v1/messages", port), .body = "{}"});
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(httpclient::HeaderValue((*stream)->headers(), "Content-Type"), "text/event-stream");
  std::string got;
  // Waits for the first part of the answer before cancelling, so the cancellation surely falls
  // inside an open block. Chunks need not match events, hence the search over all bytes so far.
  while (got.find("partial") == std::string::npos) {
    auto chunk = (*stream)->ReadChunk();
    ASSERT_TRUE(chunk.has_value() && chunk->has_value());
    got += **chunk;
  }
  shutdown.Cancel();
  auto rest = (*stream)->ReadAll();
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  got += *rest;
  // Makes the listening call return; without it the join below would wait forever.
  server->stop();
  serving.join();
  EXPECT_THAT(got, HasSubstr(R"("message":"request cancelled")"));
  EXPECT_TRUE(testutil::IsValidMessagesStream(got));
}

TEST(WantsEventsTest, ExactlyOneInTheHeaderOrTheQuery) {
  // The value is compared as text with "1", so "01" and "true" do not count. Either place is
  // enough: a header with another value does not overrule a good query parameter.
  struct Case {
    const char* name;
    const char* header;  // nullptr: absent
    const char* param;   // nullptr: absent
    bool want;
  } cases[] = {
      {"header 1", "1", nullptr, true},   {"header true", "true", nullptr, false},
      {"header 01", "01", nullptr, false}, {"query 1", nullptr, "1", true},
      {"query yes", nullptr, "yes", false}, {"bad header, good query", "true", "1", true},
      {"neither", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    httplib::Request status, thinking;
    if (c.header) {
      // Written in lower case, unlike the name the code asks for, because header names match
      // without regard to case.
      status.headers.emplace("x-vornami-status", c.header);
      thinking.headers.emplace("X-Vornami-Thinking", c.header);
    }
    if (c.param) {
      status.params.emplace("vornami_status", c.param);
      thinking.params.emplace("vornami_thinking", c.param);
    }
    EXPECT_EQ(wantsStatusEvents(status), c.want) << c.name;
    EXPECT_EQ(wantsThinkingEvents(thinking), c.want) << c.name;
    // Each switch has its own names: asking for thinking events must not turn on status events.
    EXPECT_FALSE(wantsStatusEvents(thinking)) << c.name;
  }
}

TEST(HistoryStripTest, RemovesWhatTheProxyWrote) {
  using Strip = std::function<std::pair<json::Raw, bool>(const json::Raw&)>;
  const Strip thinking = stripThinkingFromMessage;
  const Strip note = stripVornamiFromMessage;
  const Strip native = stripNativeThinkingFromMessage;
  // A changed message is written anew from a map, so its keys come out in byte order (content, id,
  // role), while the kept blocks are copied as written. An unchanged one must come back exactly as
  // it was.
  struct Case {
    const char* name;
    Strip strip;
    std::string in;
    std::string want;  // empty: unchanged
  } cases[] = {
      {"note as string content", note, R"({"role":"assistant","content":"[vornami] web activity"})",
       R"({"content":"","role":"assistant"})"},
      {"note block among others", note,
       R"({"role":"assistant","content":[{"type":"text","text":"[vornami] x"},{"type":"text","text":"answer"},{"type":"tool_use","id":"t","name":"Read","input":{}}],"id":7})",
       R"({"content":[{"type":"text","text":"answer"},{"type":"tool_use","id":"t","name":"Read","input":{}}],"id":7,"role":"assistant"})"},
      {"tag letters without the bracket stay", note,
       R"({"role":"assistant","content":[{"type":"text","text":"[vornami x"}]})", ""},
      {"a user message is not touched", note, R"({"role":"user","content":"[vornami] x"})", ""},
      {"thinking line", thinking, R"({"role":"assistant","content":"_thinking: planning"})",
       R"({"content":"","role":"assistant"})"},
      {"thinking text block, a block that does not parse stays", thinking,
       R"({"role":"assistant","content":[{"type":"text","text":"_thinking: x"},{"type":"text","text":5},"odd"]})",
       R"({"content":[{"type":"text","text":5},"odd"],"role":"assistant"})"},
      {"markers written with escapes are still found", note,
       R"({"role":"assistant","content":[{"type":"text","text":"[vorn\u0061mi] x"},{"type":"text","text":"[v\"x"},{"type":"text","text":"[vornami]\n"}]})",
       R"({"content":[{"type":"text","text":"[v\"x"}],"role":"assistant"})"},
      {"thinking marker escaped at its first letter", thinking,
       R"({"role":"assistant","content":[{"type":"text","text":"\u005fthinking: x"},{"type":"text","text":"_think"}]})",
       R"({"content":[{"type":"text","text":"_think"}],"role":"assistant"})"},
      {"only a native thinking block", native,
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"s"}]})",
       R"({"content":[{"type":"text","text":""}],"role":"assistant"})"},
      {"native strip leaves strings alone", native, R"({"role":"assistant","content":"_thinking: x"})", ""},
      {"no content", note, R"({"role":"assistant"})", ""},
      {"not an object", note, R"(["role","assistant"])", ""},
      {"role not text", note, R"({"role":1,"content":"[vornami] x"})", ""},
  };
  for (const auto& c : cases) {
    // The parse result is used unchecked, so each input must be valid JSON.
    json::Raw in = *json::Raw::Parse(c.in);
    auto [out, changed] = c.strip(in);
    if (c.want.empty()) {
      EXPECT_FALSE(changed) << c.name;
      EXPECT_EQ(out, in) << c.name;
    } else {
      EXPECT_TRUE(changed) << c.name;
      EXPECT_EQ(out.text(), c.want) << c.name;
    }
  }
}

// The history is cleaned in one pass; it must come out as the three strips
// applied one after another would leave it, whatever their order: cases
// where one strip's work meets another's (a list emptied by two strips, a
// string a strip empties, blocks only one strip may drop).
TEST(HistoryStripTest, OnePassEqualsTheStripsInAnyOrder) {
  using Strip = std::pair<json::Raw, bool> (*)(const json::Raw&);
  std::array<Strip, 3> strips = {stripThinkingFromMessage, stripVornamiFromMessage,
                                 stripNativeThinkingFromMessage};
  // The expected text has to hold for the single pass and for the three strips in sequence. The
  // placeholder left in an emptied list carries no marker, so a later strip does not drop it.
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: unchanged
  } cases[] = {
      {"each strip drops one block, nothing left",
       R"({"role":"assistant","content":[{"type":"text","text":"_thinking: a"},{"type":"text","text":"[vornami] b"},{"type":"thinking","thinking":"c"}]})",
       R"({"content":[{"type":"text","text":""}],"role":"assistant"})"},
      {"two strips drop, one block stays",
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"c"},{"type":"text","text":"[vornami] b"},{"type":"text","text":"kept"}],"z":1})",
       R"({"content":[{"type":"text","text":"kept"}],"role":"assistant","z":1})"},
      {"a string one strip empties", R"({"role":"assistant","content":"_thinking: [vornami] x"})",
       R"({"content":"","role":"assistant"})"},
      {"a note that starts with the thinking marker later", R"({"role":"assistant","content":"[vornami] _thinking:"})",
       R"({"content":"","role":"assistant"})"},
      {"the empty placeholder survives the later strips",
       R"({"role":"assistant","content":[{"type":"text","text":"_thinking: only"}]})",
       R"({"content":[{"type":"text","text":""}],"role":"assistant"})"},
      {"a thinking block whose text is no string still goes; a text one stays",
       R"({"role":"assistant","content":[{"type":"thinking","text":5},{"type":"text","text":5},{"type":7}]})",
       R"({"content":[{"type":"text","text":5},{"type":7}],"role":"assistant"})"},
      {"markers not at the start stay",
       R"({"role":"assistant","content":[{"type":"text","text":" _thinking: x"},{"type":"text","text":"a [vornami]"}]})", ""},
      {"duplicate keys: the last role and content count",
       R"({"role":"user","content":"x","role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"a"}]})",
       R"({"content":[{"type":"text","text":"a"}],"role":"assistant"})"},
      {"escaped marker", R"({"role":"assistant","content":"[vornami] x"})", R"({"content":"","role":"assistant"})"},
      {"a user message", R"({"role":"user","content":[{"type":"thinking","thinking":"t"}]})", ""},
      {"a type written with escapes; of two types the last counts",
       R"({"role":"assistant","content":[{"type":"th\u0069nking","thinking":"t"},{"type":"thinking","type":"text","text":"a"},{"type":"text","text":"[vornami] x","type":"thinking"}]})",
       R"({"content":[{"type":"thinking","type":"text","text":"a"}],"role":"assistant"})"},
  };
  for (const auto& c : cases) {
    json::Raw in = *json::Raw::Parse(c.in);
    auto stripped = stripHistoryFromMessage(in.text());
    const bool changed = stripped.has_value();
    const json::Raw once = stripped.value_or(in);
    if (c.want.empty()) {
      EXPECT_FALSE(changed) << c.name;
      EXPECT_EQ(once, in) << c.name;
    } else {
      EXPECT_TRUE(changed) << c.name;
      EXPECT_EQ(once.text(), c.want) << c.name;
    }
    // Starts sorted because next_permutation ends after the last order in sequence; from here it
    // reaches all six, and the do-while runs the first one too.
    std::array<int, 3> order = {0, 1, 2};
    do {
      // Each order starts from the untouched message; within an order, each strip works on what
      // the one before it left.
      json::Raw msg = in;
      bool any = false;
      for (int k : order) {
        auto [out, did] = strips[k](msg);
        if (did) msg = std::move(out);
        any = any || did;
      }
      EXPECT_EQ(msg, once) << c.name << " order " << order[0] << order[1] << order[2];
      // The single pass must report a change exactly when at least one of the separate strips
      // does.
      EXPECT_EQ(any, changed) << c.name;
    } while (std::next_permutation(order.begin(), order.end()));
  }
  // Text that is not compact is read by the checking scanner.
  auto spaced = stripHistoryFromMessage(R"( { "role" : "assistant" , "content" : [ {"type":"thinking"} , {"type":"text","text":"a"} ] } )");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->text(), R"({"content":[{"type":"text","text":"a"}],"role":"assistant"})");
  // The closing brace is missing, so neither reader accepts the message, and it counts as
  // unchanged even though the marked content was already seen.
  EXPECT_FALSE(stripHistoryFromMessage(R"({"role":"assistant","content":"_thinking: x")"));
}

}  // namespace
}  // namespace vornami::connect

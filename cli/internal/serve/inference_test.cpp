/*
 * Drives the Ollama inference path against a fake HTTP server and checks what comes back: the
 * result or error, whether the error counts as transient, how many requests were made and what was
 * logged. The fixture wires a call to the fake and to a recording link. Each test queues replies,
 * adjusts timings or profile if needed, and then calls Run, which collects streamed events in
 * emitted, while progress frames go to the link. One test goes further and passes the runner, the
 * sink and emitResults over a single link to check the joined relay stream. The last two tests
 * cover the helper functions for progress text, speed estimates and error classes without a
 * server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "serve/internal/task_testing.h"
#include "serve/task.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/stream_check.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RecordingLink;
using testutil::FakeReply;

// The length matters to one test: 78 bytes at four per token, rounded down, is the "~19 tokens"
// expected in the header timeout message.
constexpr const char* kBody = R"({"model":"qwen3:8b","messages":[{"role":"user","content":"hi"}],"stream":true})";

// Each test gets a fresh fake, link and call, so queued replies and recorded frames do not carry
// over between tests.
struct InferenceTest : ::testing::Test {
  void SetUp() override {
    link->ollama_url = ollama.url();
    call.link = link;
    call.requestID = "req_1";
    call.model = "qwen3:8b";
    call.taskStart = TaskClock::now();
    call.ollamaURL = ollama.url();
    // Five seconds is long enough not to interfere with the short tests. Those about timeouts
    // lower one value before Run, and their upper time bounds stay under 5s so that these defaults
    // could not satisfy them.
    call.timings.HeaderTimeout = 5s;
    call.timings.IdleTimeout = 5s;
    // The profile has to be set here because the thinking budget test writes through call.profile.
    call.profile = optimize::ModelProfile{};
  }
  // Uses the fixture's call as it stands at that moment, so changes to timings, URL or profile
  // must come before it. Events are appended to emitted, which is not cleared between two runs in
  // one test.
  base::Result<engine::InferenceResult> Run(std::string_view body = kBody,
                                            base::Context ctx = base::Context::Background()) {
    return runOllamaInference(ctx, call, body, [this](const translate::SSEEvent& ev) { emitted.push_back(ev); });
  }
  // Filters the recorded frames by type and keeps their order, so index 0 is the first one sent.
  std::vector<protocol::StreamingFrame> FramesOf(std::string_view type) {
    std::vector<protocol::StreamingFrame> out;
    for (auto& f : link->Frames()) {
      if (f.frame_type == type) out.push_back(std::move(f));
    }
    return out;
  }

  testutil::FakeOllama ollama;
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  inferenceCall call;
  std::vector<translate::SSEEvent> emitted;
};

TEST_F(InferenceTest, ANormalStreamEmitsAsItGoesAndKeepsTheLastChunk) {
  // The prompt count is set by hand to a value that the short body could not give by estimate, so
  // the 33 below must come from the server's reply.
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({"Hel", "lo"}, {.prompt_eval_count = 33}));
  auto r = Run();
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->ResponseText, "Hello");
  EXPECT_EQ(r->PromptTokens, 33);
  EXPECT_EQ(r->CompletionTokens, 2);
  EXPECT_EQ(r->DoneReason, "stop");
  // Durations are in nanoseconds: 5s in total, of which 4s is evaluation.
  EXPECT_EQ(r->TotalDurationNs, 5'000'000'000);
  EXPECT_EQ(r->EvalDurationNs, 4'000'000'000);
  EXPECT_FALSE(emitted.empty());
  EXPECT_FALSE(r->Events.empty());
  EXPECT_EQ(r->LastBlockIndex, 1);
  auto reqs = ollama.Requests("/api/chat");
  ASSERT_EQ(reqs.size(), 1u);
  // The body must reach the server byte for byte, not parsed and written again.
  EXPECT_EQ(reqs[0].body, kBody);
}

TEST_F(InferenceTest, TheRunnerStreamsThroughTheSinkIntoAValidRelayStream) {
  // Thinking, text and a tool call follow one another, so the stream has to close one kind of
  // content and open the next correctly to be valid.
  ollama.On("/api/chat").Reply(FakeReply::Stream()
                                   .Line(testutil::ChatChunkLine("qwen3:8b", "", "Checking the file."))
                                   .Line(testutil::ChatChunkLine("qwen3:8b", "Reading it now."))
                                   .Line(testutil::ChatToolCallLine("qwen3:8b", "read", R"({"file_path":"a.go"})"))
                                   .Line(testutil::ChatDoneLine("qwen3:8b", {}, 3)));
  taskPayload task;
  task.ft.requestID = "req_1";
  task.model = "qwen3:8b";
  // The model calls "read" in lower case while the client offers "Read"; the repair needs this
  // list to find the right spelling.
  std::vector<translate::AnthropicTool> tools = {{.name = "Read"}, {.name = "Bash"}};
  WSInferenceRunner runner(link, "req_1", "qwen3:8b", tools, TaskClock::now());
  runner.call.profile = optimize::ModelProfile{};
  WSStreamSink sink(link, "req_1", task.ft);
  // The start frame is sent by hand, ahead of the runner, because the validity check below reads
  // the link's frames as one complete message. It takes its number from task.ft, which the sink is
  // also given.
  ASSERT_THAT(sendFrame(*link, "req_1", makeFrame("req_1", protocol::kFrameMessageStart, task.ft.nextSeq(), "qwen3:8b")),
              testutil::IsOk());
  auto r = runner.RunInference(base::Context::Background(), kBody, sink, nullptr);
  ASSERT_THAT(r, testutil::IsOk());
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  EXPECT_EQ(r->ToolCalls[0].function.name, "Read");  // repaired against the client's tools
  engine::OrchestrationOutcome outcome;
  outcome.Result = *r;
  // Closes the message on the same link. Without it the recorded stream would have no final frame
  // carrying the stop reason.
  ASSERT_THAT(emitResults(*link, "req_1", task, outcome, {}, 8192, TaskClock::now()), testutil::IsOk());
  const std::string stream = testing::RelayStream(link->Frames());
  EXPECT_TRUE(testutil::IsValidMessagesStream(stream));
  EXPECT_THAT(stream, HasSubstr(R"("name":"Read")"));
  EXPECT_THAT(link->Frames().back().metadata->text(), HasSubstr(R"("stop_reason":"tool_use")"));
}

TEST_F(InferenceTest, AServerErrorIsRetriedOnce) {
  testutil::LogCapture log;
  // Replies are used up in order, one per request: the first attempt gets the 500 and the retry
  // gets the good stream.
  ollama.On("/api/chat").Reply(FakeReply::Error(500, "model runner crashed")).Reply(FakeReply::ChatStream({"ok"}));
  auto r = Run();
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->ResponseText, "ok");
  EXPECT_EQ(ollama.Requests("/api/chat").size(), 2u);
  EXPECT_EQ(log.LinesWith("[node] retrying ollama request for req_1 (attempt 1)").size(), 1u);
  EXPECT_THAT(log.Text(), HasSubstr("[node] ollama 500 for req_1: {\"error\":\"model runner crashed\"} (will retry)"));
}

// Runs the failure cases through one fake and checks the message, the transient flag and the
// number of requests. In these cases only the 503 is retried, and it stays transient after the
// second failure.
TEST_F(InferenceTest, FailuresAndWhetherTheyAreTransient) {
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    std::string error;
    bool transient;
    size_t requests;
  };
  std::vector<Case> cases = {
      {"503 twice", {FakeReply::Error(503, "busy"), FakeReply::Error(503, "busy")},
       "inference failed (status 503): {\"error\":\"busy\"}", true, 2},
      {"400 too large", {FakeReply::Error(400, "input exceeds the context")},
       "prompt too large for model context window (", false, 1},
      {"404", {FakeReply::Error(404, "model not found")}, "inference failed (status 404)", false, 1},
      {"ended before its done line", {FakeReply::Stream().Line(testutil::ChatChunkLine("qwen3:8b", "Hel"))},
       "model produced 0 output tokens (prompt ~", false, 1},
      {"malformed", {FakeReply::Stream().Raw("{\n{\nnope\n[\n{x\n")},
       "aborting: 5 consecutive malformed chunks from Ollama", false, 1},
  };
  for (auto& c : cases) {
    for (auto& reply : c.replies) ollama.On("/api/chat").Reply(std::move(reply));
    // The request log grows across the cases, so the count is taken as a difference: the 503 case
    // leaves 2, and the 400 case then goes from 2 to 3, which is 1.
    const size_t before = ollama.Requests("/api/chat").size();
    auto r = Run();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(engine::IsTransientInferenceError(r.error()), c.transient) << c.name;
    EXPECT_EQ(ollama.Requests("/api/chat").size() - before, c.requests) << c.name;
  }
}

// Four bad lines, a good one and four more make eight bad lines in total, above the limit of five.
// The run succeeds because a good chunk starts the count again.
TEST_F(InferenceTest, FourMalformedLinesInARowAreSkipped) {
  const std::string bad = "{\n{\nnope\n[\n";
  ollama.On("/api/chat").Reply(FakeReply::Stream()
                                   .Raw(bad)
                                   .Line(testutil::ChatChunkLine("qwen3:8b", "fine"))
                                   .Raw(bad)
                                   .Line(testutil::ChatDoneLine("qwen3:8b", {}, 1)));
  auto r = Run();
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->ResponseText, "fine");
}

TEST_F(InferenceTest, RefusedConnectionsAreRetriedOnceThenTransient) {
  // Nothing is expected to listen on this port, so the connection is refused at once and the fake
  // server is never involved.
  call.ollamaURL = "http://127.0.0.1:1";
  testutil::LogCapture log;
  auto r = Run();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("ollama request: "));
  EXPECT_THAT(r.error().message(), HasSubstr("connection refused"));
  // The error stays transient even after the built-in retry has been used, which leaves the caller
  // free to try again.
  EXPECT_TRUE(engine::IsTransientInferenceError(r.error()));
  EXPECT_EQ(log.LinesWith("[node] retrying ollama request for req_1 (attempt 1)").size(), 1u);
}

TEST_F(InferenceTest, AHeaderTimeoutIsNotRetried) {
  // The reply is held back for 2s, ten times the limit, so the timeout strikes before any header
  // arrives.
  call.timings.HeaderTimeout = 200ms;
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({"late"}).Delay(2s));
  auto r = Run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "prefill did not complete within 200ms (prompt ~19 tokens); model still processing the prompt — not a "
            "transient error, so not retried");
  // Unlike a refused connection, a slow prefill means the server is still at work, so there is
  // neither a retry nor a transient flag.
  EXPECT_FALSE(engine::IsTransientInferenceError(r.error()));
  EXPECT_EQ(ollama.Requests("/api/chat").size(), 1u);
}

TEST_F(InferenceTest, AStallMidStreamIsATransientError) {
  call.timings.IdleTimeout = 150ms;
  testutil::LogCapture log;
  // The stall keeps the connection open after one chunk, so the idle timeout has to end the run
  // rather than a closed stream.
  ollama.On("/api/chat").Reply(FakeReply::Stream().Line(testutil::ChatChunkLine("qwen3:8b", "Hel")).Stall());
  const auto t0 = TaskClock::now();
  auto r = Run();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("generation stalled: no output token for 150ms"));
  EXPECT_TRUE(engine::IsTransientInferenceError(r.error()));
  // The bound is generous for slow machines yet below the fixture's 5s, so it fails if the 150ms
  // setting is ignored.
  EXPECT_LT(TaskClock::now() - t0, 3s);
  EXPECT_THAT(log.Text(), HasSubstr("[node] ⚠ generation stall for req_1: no token for 150ms — aborting"));
  EXPECT_EQ(emitted.size(), 2u);  // the first chunk went out before the stall
}

TEST_F(InferenceTest, AThinkingOnlyRunIsStoppedByTheBudget) {
  // Each chunk is 21 characters. Three give 63, or 15 tokens at four characters each, which is
  // within 20; the fourth gives 84, or 21, and goes over.
  call.profile->ThinkingMaxTokens = 20;
  auto reply = FakeReply::Stream();
  for (int i = 0; i < 50; ++i) reply.Line(testutil::ChatChunkLine("qwen3:8b", "", "thinking about it... "));
  // There is no done line and the stream stays open, so a successful result can only come from the
  // budget stopping the run.
  reply.Stall();
  ollama.On("/api/chat").Reply(std::move(reply));
  testutil::LogCapture log;
  auto r = Run();
  // Going over the budget is reported as a normal result, not an error; the counts tell how far it
  // got.
  ASSERT_THAT(r, testutil::IsOk());
  // Aborted with the first chunk past 20 tokens: the fourth (84 characters).
  EXPECT_EQ(r->OutputStats.thinking_tokens, 21);
  EXPECT_EQ(r->CompletionTokens, 21);
  EXPECT_EQ(emitted.size(), 5u);  // block start and four deltas
  EXPECT_THAT(log.Text(), HasSubstr("[node] ⚠ thinking budget exceeded for req_1 (21 thinking tokens, no text/tools) "
                                    "— aborting to retry with thinking disabled"));
}

TEST_F(InferenceTest, PrefillProgressUntilTheFirstToken) {
  call.timings.ProgressTick = 20ms;
  // With the reply delayed by 400ms, a first text near 60ms and another about every 80ms leave
  // room for roughly five. The test asks for two, so a slow machine still passes.
  call.timings.FirstProgress = 60ms;
  call.timings.ProgressEvery = 80ms;
  link->benchmarks = {{.model = "qwen3:8b", .peak_prompt_tps = 500}};
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({"late"}).Delay(400ms));
  // 40000 bytes at four per token are 10000 tokens, and at the benchmark's 500 tokens per second
  // that makes the 20s in the text.
  auto r = Run(std::string(40000, ' '));
  ASSERT_THAT(r, testutil::IsOk());
  auto progress = FramesOf("thinking_delta");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[0].payload,
            "Working on your request — a large prompt (~10k tokens) is being processed on the network; estimated ~20s "
            "to first token.\n");
  EXPECT_THAT(progress[1].payload, ::testing::MatchesRegex("…still processing \\([0-9]+s elapsed\\)\\.\n"));
  auto keepalives = FramesOf("status");
  ASSERT_GE(keepalives.size(), 5u);
  // Run sends its events to the callback, so the link holds progress and keepalive frames alone.
  // They carry no sequence number or block index and so do not disturb the numbering of the real
  // content.
  for (const auto& f : link->Frames()) {
    EXPECT_EQ(f.sequence, 0);
    EXPECT_FALSE(f.block_index);
  }
  EXPECT_EQ(keepalives[0].payload, "keepalive");
  // Nothing more once the first token came.
  const size_t sent = link->Lines().size();
  // The pause is longer than both the 20ms tick and the 80ms interval, so a ticker that was still
  // running would add a line.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(link->Lines().size(), sent);
}

TEST_F(InferenceTest, CancellationEndsTheCallPromptly) {
  ollama.On("/api/chat").Reply(FakeReply::Stream().Line(testutil::ChatChunkLine("qwen3:8b", "Hel")).Stall());
  base::Context ctx = base::Context::Background().WithCancel();
  // The context is captured by value; its copies share one cancelled state, so cancelling here
  // ends the run in the main thread.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(150ms);
    ctx.Cancel();
  });
  const auto t0 = TaskClock::now();
  auto r = Run(kBody, ctx);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "inference cancelled: context canceled");
  EXPECT_FALSE(engine::IsTransientInferenceError(r.error()));
  EXPECT_LT(TaskClock::now() - t0, 2s);

  // Also while the headers are awaited.
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({"x"}).Delay(3s));
  base::Context ctx2 = base::Context::Background().WithCancel();
  std::thread c2([ctx2] {
    std::this_thread::sleep_for(100ms);
    ctx2.Cancel();
  });
  auto r2 = Run(kBody, ctx2);
  c2.join();
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "inference cancelled: context canceled");
}

TEST_F(InferenceTest, TheReorientRunnerAsksTheServedModel) {
  // A single reply object is queued here, not a stream, and its text must come back unchanged.
  ollama.On("/api/chat").Reply(FakeReply::Chat("I will call Read on main.go next."));
  nodeReorientRunner r(ollama.url(), "qwen3:8b", 5);
  auto got = r.RunReorient(base::Context::Background(), "fix the parser", "Read, Grep", {"Read", "Grep"});
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(*got, "I will call Read on main.go next.");
  auto reqs = ollama.Requests("/api/chat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(testutil::FakeOllama::BodyJSON(reqs[0])["model"], "qwen3:8b");
}

TEST(PrefillTextTest, ProgressTextsAndEstimates) {
  using std::chrono::milliseconds;
  // From 90s the estimate is given in minutes: 150s is 2.5 and shows as 3m, 90s is 1.5 and shows
  // as 2m, while 89s stays in seconds. Anything under a second shows as 1s, so the text never
  // promises 0s.
  EXPECT_EQ(humanizeETA(150s), "3m");
  EXPECT_EQ(humanizeETA(89s), "89s");
  EXPECT_EQ(humanizeETA(milliseconds(400)), "1s");
  EXPECT_EQ(humanizeETA(90s), "2m");
  // A small prompt with no estimate gets the short sentence, without size or time.
  EXPECT_EQ(buildPrefillProgress(12s, std::nullopt, 999, true), "Working on your request on the network.\n");
  EXPECT_EQ(buildPrefillProgress(12s, 20s, 10000, true),
            "Working on your request — a large prompt (~10k tokens) is being processed on the network; estimated ~20s "
            "to first token.\n");
  // Elapsed time is cut to whole seconds, so 27.9s shows as 27s.
  EXPECT_EQ(buildPrefillProgress(milliseconds(27900), 20s, 10000, false), "…still processing (27s elapsed).\n");

  std::vector<ModelBenchmarkCurvePoint> curve = {
      {.context_length = 1024, .prompt_eval_tps = 0}, {.context_length = 4096, .prompt_eval_tps = 800},
      {.context_length = 8192, .prompt_eval_tps = 400}};
  // 6144 lies halfway between 4096 and 8192, so the result is halfway between 800 and 400. Past
  // the last point the final value holds.
  EXPECT_DOUBLE_EQ(interpolatePrefillTPS(curve, 6144), 600);
  EXPECT_DOUBLE_EQ(interpolatePrefillTPS(curve, 10000), 400);
  // The point at 1024 has speed 0 and is passed over, so 4096 is the first usable one and its 800
  // applies below it. Interpolating from the zero would give about 254.
  EXPECT_DOUBLE_EQ(interpolatePrefillTPS(curve, 2000), 800);
  EXPECT_DOUBLE_EQ(interpolatePrefillTPS({}, 2000), 0);
  // Two points at the same length leave no distance to interpolate over; the first one wins.
  EXPECT_DOUBLE_EQ(interpolatePrefillTPS({{.context_length = 4096, .prompt_eval_tps = 800},
                                          {.context_length = 4096, .prompt_eval_tps = 700}},
                                         4096),
                   800);

  std::vector<ModelBenchmarkEntry> b = {{.model = "a", .peak_prompt_tps = 300},
                                        {.model = "b", .peak_prompt_tps = 100, .context_curve = curve},
                                        {.model = "b", .peak_prompt_tps = 999}};
  // Without a curve the peak speed is used. For "b" the first matching entry decides, so its curve
  // gives 600 and the later 999 is ignored. An unknown model gives 0.
  EXPECT_DOUBLE_EQ(prefillTPSFor(b, "a", 5000), 300);
  EXPECT_DOUBLE_EQ(prefillTPSFor(b, "b", 6144), 600);
  EXPECT_DOUBLE_EQ(prefillTPSFor(b, "c", 6144), 0);
}

// Classification goes by the message text. Both timeout messages contain the word, but waiting for
// headers is kept apart and not transient, while an i/o timeout is. An unknown host is neither.
TEST(ErrorClassTest, HeaderTimeoutsAndTransientErrors) {
  struct Case {
    std::string text;
    bool header, transient;
  } cases[] = {
      {R"(Post "http://x/api/chat": net/http: timeout awaiting response headers)", true, false},
      {"dial tcp 127.0.0.1:11434: connect: connection refused", false, true},
      {"read: connection reset by peer", false, true},
      {"i/o timeout", false, true},
      {"unexpected EOF", false, true},
      {"write: broken pipe", false, true},
      {"no such host", false, false},
  };
  for (const auto& c : cases) {
    base::Error e(c.text);
    EXPECT_EQ(isHeaderTimeout(e), c.header) << c.text;
    EXPECT_EQ(isTransientError(e), c.transient) << c.text;
  }
}

}  // namespace
}  // namespace vornami::serve

/*
 * Checks the parts the local road is built from: error texts, recovery and statistics lines, fixed
 * sub-agent answers, prompt dumps, the inference runner and the default token limit. The runner
 * tests queue scripted replies on a fake Ollama, run one inference through RunOnce and then
 * compare three things: the returned result or error, what was written for the agent, and how many
 * requests arrived. Written and sent are different states here: body() shows what was written,
 * sent() what has left, and several tests depend on the gap between them. Timing tests use short
 * intervals passed to the runner, so their pauses and limits must keep their proportions when
 * changed.
 */
#include "connect/internal/local.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connect/internal/sse.h"
#include "engine/testing.h"
#include "httpserve/response.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::connect {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testutil::DoneStats;
using testutil::FakeReply;

// The order of the checks matters as much as the texts. The error named both mentions an i/o
// timeout and a refused connection, and must come out as a timeout, so the timeout check has to
// win. A null error is allowed and gets a text of its own.
TEST(ClassifyError, TypesAndTexts) {
  base::Error cancelled = base::Error::Wrap("inference cancelled", base::Error("context canceled", base::ErrorCode::kCanceled));
  base::Error deadline("context deadline exceeded", base::ErrorCode::kDeadlineExceeded);
  base::Error both("dial tcp: i/o timeout; connection refused");
  base::Error refused("cannot connect to local Ollama at http://127.0.0.1:1 — is Ollama running? connection refused");
  base::Error reset("read: connection reset by peer");
  base::Error relay("relay: invalid API key\nsecond line");
  struct Case {
    const base::Error* err;
    std::string type;
    // Only the beginning is compared, so the advice that follows in a message can change without
    // touching this table. For the relay error the beginning reaches past the quoted text, which
    // shows that its second line is dropped.
    std::string starts;
  } cases[] = {
      {nullptr, "api_error", "vornami hit an unknown error."},
      {&cancelled, "api_error", "The request was cancelled before it finished"},
      {&deadline, "timeout_error", "Timed out waiting for the serving node"},
      {&both, "timeout_error", "Timed out waiting"},
      {&refused, "api_error", "Couldn't reach the vornami relay — check your network"},
      {&reset, "api_error", "The connection to the network dropped mid-request."},
      {&relay, "api_error",
       "vornami hit an unexpected error talking to the network: relay: invalid API key. Try again;"},
  };
  for (const auto& c : cases) {
    auto [type, message] = classifyError(c.err);
    EXPECT_EQ(type, c.type) << c.starts;
    EXPECT_TRUE(message.starts_with(c.starts)) << message;
  }
  // Two limits apply: 300 characters without a line break are cut to 200 plus an ellipsis, and a
  // line break ends the text earlier with no ellipsis.
  EXPECT_EQ(firstLine(std::string(300, 'x')), std::string(200, 'x') + "…");
  EXPECT_EQ(firstLine("short\nrest"), "short");
}

TEST(FormatRecoveries, LabelsAndKeys) {
  // Each entry is "type:key", as completeLocalTurn joins them. A key goes into parentheses, an
  // empty key leaves them out, and a type without a label of its own, such as odd, is printed as
  // it stands.
  EXPECT_EQ(formatRecoveries({"request_tool:WebFetch", "silent stop:"}),
            "loaded missing tool (WebFetch), retried silent stop");
  EXPECT_EQ(formatRecoveries({"odd:k"}), "odd (k)");
  EXPECT_EQ(formatRecoveries({}), "");
}

TEST(RequestStats, FromTraceAndResult) {
  optimize::RequestTrace trace;
  trace.EstimatedTokensBefore = 10000;
  trace.EstimatedTokensAfter = 4000;
  trace.ToolCountBefore = 12;
  trace.ToolCountAfter = 7;
  trace.PressureTier = "medium";
  engine::InferenceResult result;
  result.PromptTokens = 55;
  result.CompletionTokens = 100;
  // With a trace, the two token fields are the estimates before and after optimizing, not the
  // model's prompt and completion. The reduction is (10000 - 4000) / 10000 = 60%, while the speed
  // uses the completion: 100 tokens in 2000 ms give 50 per second.
  RequestStats s = buildRequestStats(&trace, &result, 2000);
  EXPECT_EQ(s.InputTokens, 10000);
  EXPECT_EQ(s.OutputTokens, 4000);
  EXPECT_DOUBLE_EQ(s.ReductionPercent, 60);
  EXPECT_DOUBLE_EQ(s.TokensPerSecond, 50);
  EXPECT_EQ(s.ToolsOriginal, 12);

  // Without a trace the input falls back to the prompt tokens Ollama counted. Zero elapsed time
  // must give a speed of 0, not a division by zero.
  RequestStats no_time = buildRequestStats(nullptr, &result, 0);
  EXPECT_EQ(no_time.InputTokens, 55);
  EXPECT_EQ(no_time.TokensPerSecond, 0);
  EXPECT_EQ(no_time.InferenceTimeMs, 0);
  EXPECT_EQ(no_time.PressureTier, "");
}

TEST(RequestStats, Format) {
  RequestStats s{.InputTokens = 40000, .OutputTokens = 10000, .ReductionPercent = 75,
                 .InferenceTimeMs = 2500, .TokensPerSecond = 12.34};
  // Counts left at zero drop the Tools and Helpers lines, but the Pressure line stays even when
  // its tier is empty.
  EXPECT_EQ(s.Format(),
            "Tokens: 40000 → 10000 (75.0% reduction)\nInference: 2.5s · 12.3 tok/s\nPressure: \n");
  s.ToolsOriginal = 9;
  s.ToolsOptimized = 4;
  s.PressureTier = "high";
  s.HelpersDispatched = 2;
  s.HelperTypes = {"explore", "code"};
  EXPECT_THAT(s.Format(), HasSubstr("Tools: 9 → 4\nPressure: high\nHelpers: 2 dispatched (explore, code)\n"));
}

TEST(FixedDispatchers, Answers) {
  CannedSubAgentDispatcher canned;
  canned.Summary = "done";
  auto r = canned.Dispatch(base::Context::Background(), {}, {}, {});
  EXPECT_EQ(r.Summary, "done");
  EXPECT_EQ(r.Model, "canned-fixture");
  EvalDisabledSubAgentDispatcher off;
  auto e = off.Dispatch(base::Context::Background(), {}, {}, {});
  EXPECT_EQ(e.Model, "eval-disabled");
  // The refusal travels as a summary with an empty error, so the caller reads the advice as an
  // ordinary answer.
  EXPECT_EQ(e.Error, "");
  EXPECT_THAT(e.Summary, HasSubstr("Use Read, Glob, Grep, and Bash directly."));
}

TEST(DumpFinalPrompt, NumberedPrivateFiles) {
  testutil::TempDir dir;
  auto folder = dir / "dumps" / "deep";
  base::json::RawObject obj{{"model", base::json::Raw::Trusted("\"m\"")}};
  optimize::RequestTrace trace;
  trace.PressureTier = "low";
  dumpFinalPrompt(folder, obj, &trace);
  dumpFinalPrompt(folder, obj, nullptr);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  // A directory iterator promises no order. The comparison of turns below needs the earlier dump
  // first, so the numbered names must sort in the order they were written.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // Prompts hold whole files the agent read: private to the user.
  EXPECT_EQ(testutil::FileMode(folder), 0700u);
  EXPECT_EQ(testutil::FileMode(folder / names[0]), 0600u);
  auto first = nlohmann::json::parse(testutil::ReadText(folder / names[0]));
  auto second = nlohmann::json::parse(testutil::ReadText(folder / names[1]));
  // Only the step between the two dumps is checked, so the test does not depend on where the
  // numbering starts.
  EXPECT_EQ(second["turn"].get<int>(), first["turn"].get<int>() + 1);
  EXPECT_EQ(first["pressure_tier"], "low");
  EXPECT_EQ(second["pressure_tier"], "");
  EXPECT_EQ(first["obj"]["model"], "m");
  // "bytes" is the compact record's length with "bytes" still 0.
  int64_t bytes = first["bytes"].get<int64_t>();
  first["bytes"] = 0;
  // dump() without an indent writes compact JSON. The library may order the keys differently from
  // the file, but that does not change the length.
  EXPECT_EQ(static_cast<int64_t>(first.dump().size()), bytes);

  testutil::LogCapture logs;
  // A regular file stands where a parent folder is needed, so creating the folder must fail. The
  // failure is logged once and the call still returns normally.
  testutil::WriteText(dir / "file", "x");
  dumpFinalPrompt(dir / "file" / "sub", obj, nullptr);
  EXPECT_EQ(logs.LinesWith("[dump-prompts] mkdir").size(), 1u);
}

// One runner over a recording response; the body of its stream and the
// result or error of one inference.
struct RunOnce {
  httpserve::RecordingResponse w;
  // Built from w, so w has to stay declared above it: members are initialized in order of
  // declaration.
  std::shared_ptr<sseWriter> sse = initSSE(w);
  engine::testing::RecordingSink sink;

  base::Result<engine::InferenceResult> Run(const std::string& url,
                                            const base::Context& ctx = base::Context::Background(),
                                            std::chrono::milliseconds keepalive = 5s,
                                            std::chrono::milliseconds stall = 180s) {
    // The runner is new on each call but the response and its writer are shared, so a second Run
    // continues the same stream and can release what the first one held.
    LocalInferenceRunner r(url, std::chrono::steady_clock::now(), sse, 0);
    r.keepAliveEvery = keepalive;
    r.stallAfter = stall;
    return r.RunInference(ctx, R"({"model":"m","messages":[],"stream":true})", sink, nullptr);
  }
};

TEST(LocalInferenceRunner, StreamsAndHoldsBackTheLastChunk) {
  testutil::FakeOllama ollama;
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({"Hel", "lo"}, DoneStats{.prompt_eval_count = 42, .eval_count = 7}));
  RunOnce run;
  auto r = run.Run(ollama.url());
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->ResponseText, "Hello");
  EXPECT_EQ(r->PromptTokens, 42);
  EXPECT_EQ(r->CompletionTokens, 7);
  EXPECT_EQ(r->DoneReason, "stop");
  EXPECT_FALSE(r->Events.empty());
  // Written: the text deltas; held back: what the done chunk produced.
  EXPECT_THAT(run.w.body(), HasSubstr("Hel"));
  // completeLocalTurn writes these events itself after the runner returns. Had the runner written
  // them too, the agent would get them twice.
  for (const auto& ev : r->Events) EXPECT_THAT(run.w.body(), testing::Not(HasSubstr(ev.Format())));
  EXPECT_EQ(r->LastBlockIndex, 1);
}

// Once the whole answer is in, its last events are written but not sent:
// the turn's end follows and takes them along. A next call sends them
// before it waits for Ollama.
TEST(LocalInferenceRunner, AnAnswerThatIsAllInLeavesWithWhatFollows) {
  RunOnce run;
  testutil::FakeOllama ollama;
  // One body of known length: it is all in once its last line is.
  ollama.On("/api/chat").Reply(FakeReply::Text(
      200,
      testutil::ChatChunkLine("m", "Hel") + "\n" + testutil::ChatChunkLine("m", "lo") + "\n" +
          testutil::ChatDoneLine("m", {}) + "\n",
      "application/x-ndjson"));
  std::mutex mu;
  std::string seen;  // what the agent had when the second call reached Ollama
  ollama.On("/api/chat").Reply(FakeReply::From([&](const testutil::RecordedRequest&) {
    std::lock_guard lock(mu);
    // Taken while the second request is being answered, which proves the held text left before the
    // model replied and not merely by the end of the call.
    seen = run.w.sent();
    return FakeReply::ChatStream({"again"});
  }));
  const std::string before = run.w.sent();
  ASSERT_THAT(run.Run(ollama.url()), testutil::IsOk());
  EXPECT_THAT(run.w.body(), HasSubstr(R"("text":"lo")"));
  // Compared with the earlier snapshot, not with an empty text, so whatever the writer's setup
  // sent does not count. The line above shows the text was written; this one shows it has not
  // left.
  EXPECT_EQ(run.w.sent(), before);

  ASSERT_THAT(run.Run(ollama.url()), testutil::IsOk());
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, HasSubstr(R"("text":"lo")"));
}

// The road's interceptors wait for tools: an answer with tool calls has what
// the runner held back sent first; one without leaves it held.
TEST(SettleBeforeTools, SendsWhatIsHeldWhenTheAnswerHasToolCalls) {
  for (bool calls : {false, true}) {
    SCOPED_TRACE(calls ? "tool calls" : "text only");
    RunOnce run;
    run.sse->WriteRawHeld("event: ping\ndata: {}\n\n");
    std::string seen;
    auto icpt = settleBeforeTools(run.sse, [&](const base::Context&, engine::InferenceResult&,
                                               translate::AnthropicRequest&) {
      // Read inside the inner interceptor because the order is the point: the held event must be
      // out before the tools run, not just afterwards.
      seen = run.w.sent();
      return calls;
    });
    engine::InferenceResult result;
    if (calls) result.ToolCalls.push_back(translate::OllamaToolCall{.function = {.name = "WebSearch"}});
    translate::AnthropicRequest request;
    // The inner verdict equals calls, so this also checks that the wrapper passes it on unchanged.
    EXPECT_EQ(icpt(base::Context::Background(), result, request), calls);
    EXPECT_EQ(seen.find("event: ping") != std::string::npos, calls);
  }
}

// A 503 is tried once more within the same inference and, if it repeats, is still reported as
// transient. A 404, an error line inside the stream and a run of malformed lines end the call
// after one request.
TEST(LocalInferenceRunner, FailuresAndRetries) {
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    std::string error;  // empty: success
    bool transient = false;
    size_t requests = 0;
  };
  std::vector<Case> cases;
  cases.push_back({"503 then 200", {FakeReply::Error(503, "busy"), FakeReply::ChatStream({"ok"})}, "", false, 2});
  cases.push_back({"503 twice", {FakeReply::Error(503, "busy"), FakeReply::Error(503, "busy")},
                   "ollama error (status 503): {\"error\":\"busy\"}", true, 2});
  cases.push_back({"404 at once", {FakeReply::Error(404, "model \"m\" not found")},
                   "ollama error (status 404): {\"error\":\"model \\\"m\\\" not found\"}", false, 1});
  cases.push_back({"error line", {FakeReply::Stream().Line(testutil::ChatChunkLine("m", "a")).ErrorLine("out of memory")},
                   "ollama error: out of memory", false, 1});
  {
    FakeReply five = FakeReply::Stream();
    // The blank line after each bad one must not restart the count, otherwise five in a row would
    // never be reached.
    for (int i = 0; i < 5; ++i) five.Raw("{bad\n").Raw("\n");
    cases.push_back({"five malformed", {five}, "aborting: 5 consecutive malformed chunks from Ollama", false, 1});
    // Eight bad lines in all, but never more than four together: the good chunk in the middle sets
    // the count back to zero, so the call succeeds.
    FakeReply four = FakeReply::Stream();
    for (int i = 0; i < 4; ++i) four.Raw("{bad\n");
    four.Line(testutil::ChatChunkLine("m", "x"));
    for (int i = 0; i < 4; ++i) four.Raw("{bad\n");
    four.Line(testutil::ChatDoneLine("m", {}));
    cases.push_back({"four malformed reset", {four}, "", false, 1});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps queued replies and the request count from leaking into
    // the next one.
    testutil::FakeOllama ollama;
    for (auto& reply : c.replies) ollama.On("/api/chat").Reply(std::move(reply));
    RunOnce run;
    auto r = run.Run(ollama.url());
    if (c.error.empty()) {
      EXPECT_THAT(r, testutil::IsOk());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
      EXPECT_EQ(engine::IsTransientInferenceError(r.error()), c.transient);
    }
    EXPECT_EQ(ollama.Requests("/api/chat").size(), c.requests);
  }
}

TEST(LocalInferenceRunner, OllamaDown) {
  std::string url;
  {
    testutil::FakeOllama gone;
    // The address of a server that is gone by the end of this block, so nothing should be
    // listening when the runner connects.
    url = gone.url();
  }
  RunOnce run;
  auto r = run.Run(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "cannot connect to local Ollama at " + url + " — is Ollama running?");
  EXPECT_FALSE(engine::IsTransientInferenceError(r.error()));
}

TEST(LocalInferenceRunner, KeepAliveUntilTheFirstToken) {
  testutil::FakeOllama ollama;
  // Both pauses are 150 ms against a 20 ms keep-alive, so several comments fit into each. They
  // must appear in the first, after mere thinking, and be absent from the second, after real text.
  ollama.On("/api/chat").Reply(FakeReply::Stream()
                                   .Line(testutil::ChatChunkLine("m", "", "hmm"))
                                   .Pause(150ms)
                                   .Line(testutil::ChatChunkLine("m", "answer"))
                                   .Pause(150ms)
                                   .Line(testutil::ChatDoneLine("m", {})));
  RunOnce run;
  auto r = run.Run(ollama.url(), base::Context::Background(), 20ms);
  ASSERT_THAT(r, testutil::IsOk());
  std::string body = run.w.body();
  size_t answer = body.find("answer");
  ASSERT_NE(answer, std::string::npos);
  EXPECT_NE(body.find(": keepalive\n\n"), std::string::npos);
  EXPECT_EQ(body.find(": keepalive", answer), std::string::npos);
}

TEST(LocalInferenceRunner, CancelEndsTheCall) {
  testutil::FakeOllama ollama;
  ollama.On("/api/chat").Reply(FakeReply::Stream().Line(testutil::ChatChunkLine("m", "a")).Stall());
  RunOnce run;
  auto ctx = base::Context::Background().WithCancel();
  std::thread cancel([&] {
    // Waiting for the first delta makes the cancel hit a running stream. The reply stalls after
    // that chunk, so it does not finish first.
    run.w.WaitForBody("text_delta", 5s);
    ctx.Cancel();
  });
  auto r = run.Run(ollama.url(), ctx);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  cancel.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("inference cancelled"));
}

// Silence from Ollama is measured from its headers and from its last line,
// never from the start of the call: a slow but steady stream goes on, and
// the keep-alive comments written meanwhile are no sign of life.
TEST(LocalInferenceRunner, StallEndsTheCall) {
  struct Case {
    std::string name;
    FakeReply reply;
    bool stalls;
  };
  std::vector<Case> cases;
  cases.push_back({"silent after the headers", FakeReply::Stream().Stall(), true});
  cases.push_back({"thinking only, then silent",
                   FakeReply::Stream().Line(testutil::ChatChunkLine("m", "", "hmm")).Stall(), true});
  cases.push_back({"silent after a chunk",
                   FakeReply::Stream().Line(testutil::ChatChunkLine("m", "partial")).Stall(), true});
  {
    FakeReply steady = FakeReply::Stream();
    // Six gaps of 120 ms add up to 720 ms, well over the 400 ms limit, though each gap is under
    // it. A limit counted from the start of the call would fail this case.
    for (int i = 0; i < 6; ++i) {
      steady.Pause(120ms).Line(testutil::ChatChunkLine("m", "t" + std::to_string(i)));
    }
    steady.Line(testutil::ChatDoneLine("m", {}));
    cases.push_back({"a line at shorter intervals", std::move(steady), false});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeOllama ollama;
    ollama.On("/api/chat").Reply(std::move(c.reply));
    RunOnce run;
    auto started = std::chrono::steady_clock::now();
    // The outer bound only keeps a broken watchdog from hanging the test.
    auto r = run.Run(ollama.url(), base::Context::Background().WithTimeout(10s), 20ms, 400ms);
    if (!c.stalls) {
      EXPECT_THAT(r, testutil::IsOk());
      EXPECT_EQ(r->ResponseText, "t0t1t2t3t4t5");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "read ollama stream: no output from Ollama for 400ms");
    EXPECT_TRUE(r.error().Is(base::ErrorCode::kDeadlineExceeded));
    EXPECT_FALSE(engine::IsTransientInferenceError(r.error()));
    // Only a lower bound, so a slow machine cannot fail it. Together with the request count below
    // it shows that the silence was waited out once and not retried.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(ollama.Requests("/api/chat").size(), 1u);
  }
}

TEST(IsOllamaReachable, StatusAndTimeOut) {
  testutil::FakeOllama ok;
  EXPECT_TRUE(isOllamaReachable(base::Context::Background(), ok.url()));
  testutil::FakeOllama missing;
  // The server answers here, but a status of 404 still counts as not reachable.
  missing.On("/api/tags").Reply(FakeReply::Error(404, "no"));
  EXPECT_FALSE(isOllamaReachable(base::Context::Background(), missing.url()));
  testutil::FakeOllama slow;
  slow.On("/api/tags").Reply(FakeReply::Json("{\"models\":[]}").Hang());
  // The hanging reply is bounded by the 100 ms passed in, and running out of time gives false.
  EXPECT_FALSE(isOllamaReachable(base::Context::Background(), slow.url(), 100ms));
}

}  // namespace
}  // namespace vornami::connect

namespace vornami::connect {
namespace {

TEST(DefaultMaxTokens, OnlyMissingZeroOrNull) {
  struct Case {
    std::optional<std::string> given;
    // The value "00" stays as given, which shows that the text is compared and not the number it
    // would read as. A missing key, 0 and null all become 16384.
    std::string want;
  } cases[] = {{std::nullopt, "16384"}, {"0", "16384"}, {"null", "16384"}, {"00", "00"}, {"1", "1"}};
  for (const auto& c : cases) {
    base::json::RawObject body;
    if (c.given) body["max_tokens"] = base::json::Raw::Trusted(*c.given);
    defaultMaxTokens(body);
    EXPECT_EQ(body["max_tokens"].text(), c.want);
  }
}

}  // namespace
}  // namespace vornami::connect

/*
 * Exercises the steps that shape a node task, each on its own: sampling sizes, payload
 * optimisation, planning and the orchestration loop. A test builds a task from a small JSON body,
 * overwrites the fields its case depends on, runs one step and then reads the task, its trace, the
 * log or the requests the runner received. The steps change the task in place, so the checks look
 * at the task as much as at the return value. Planning that needs a model talks to a fake Ollama,
 * and the loop runs over a scripted runner, so no real model is involved.
 */
#include "serve/internal/shaping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/testing.h"
#include "mitigations/mitigations.h"
#include "serve/wsconn.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace vornami::serve {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using engine::testing::Call;
using engine::testing::Step;
using engine::testing::TextMessage;

// The planning tests need a request that counts as complex: the delegation test asserts a score of
// at least 5 for this text. Shortening it or dropping its steps can lower the score until planning
// no longer fires.
constexpr std::string_view kComplexTask =
    "First, read the configuration loader in config/load.go and understand how the defaults are applied. Then "
    "update the parser so that empty values fall back to the defaults instead of failing. Finally, add a unit "
    "test that covers the empty-value case and run the whole suite to confirm nothing else broke. The loader is "
    "also used by the command line and the dashboard, so check both of them after the change and keep their "
    "behaviour the same for values that are set. Write the new test beside the existing ones.";

// The model is named "client-model" so that a test can see it replaced by the served one. Tools
// are spliced in as raw JSON and the parse result is dereferenced unchecked, so the argument must
// be valid JSON. An empty argument leaves the key out altogether instead of writing an empty list.
std::string Body(std::string_view user_text, std::string_view tools = "") {
  json::Writer w;
  w.BeginObject().Field("model", "client-model").Field("max_tokens", 1024);
  w.Key("messages").BeginArray().BeginObject().Field("role", "user").Field("content", user_text).EndObject().EndArray();
  if (!tools.empty()) w.Key("tools").RawValue(*json::Raw::Parse(tools));
  w.EndObject();
  return w.Take();
}

constexpr std::string_view kAgentTool =
    R"([{"name":"Agent","description":"Run a sub-agent","input_schema":{"type":"object","properties":{"prompt":{"type":"string"}}}}])";

// Accepts any body that newShapingTask can take, which includes the bare JSON value null used
// further down. The check is an EXPECT because an ASSERT cannot be used in a function that returns
// a value.
shapingTask Task(std::string body, std::string model = "qwen3:8b") {
  auto t = newShapingTask(std::move(body), model, nullptr, 0);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// ---- configureSampling ----

struct SamplingCase {
  const char* name;
  int64_t window = 0;       // profile's Ollama window
  int64_t estimate = 0;     // tokens after optimisation
  // Zero means that the benchmark gave no such limit, not a limit of zero tokens.
  int64_t benchMax = 0, inflection = 0;
  int64_t serveNumCtx = 0;
  // Left empty, the request asks for no particular answer length.
  std::optional<int64_t> maxTokens{};
  int64_t want = 0;
};

TEST(ConfigureSamplingTest, ContextSizeByCase) {
  // The window is the starting size, and a prompt or answer that needs more moves up to a larger
  // bucket: 10000 tokens do not fit 8192, so the result is 16384. The inflection cap then lowers
  // it, but not below 8192, so a cap of 5000 gives 8192. The benchmark maximum is the hard limit
  // and may go under that floor, as 6000 does. A set serve_num_ctx replaces the estimate, yet
  // still yields to the benchmark maximum: 16384 becomes 12000.
  const SamplingCase cases[] = {
      {.name = "estimate 10000 in a 32k window", .window = 32768, .estimate = 10000, .want = 32768},
      {.name = "needs more than the window", .window = 8192, .estimate = 10000, .want = 16384},
      {.name = "a long answer asked", .window = 8192, .estimate = 1000, .maxTokens = 20000, .want = 32768},
      {.name = "beyond every bucket", .window = 32768, .estimate = 300000, .want = 262144},
      {.name = "capped at the inflection", .window = 65536, .estimate = 4000, .benchMax = 24000,
       .inflection = 20000, .want = 20000},
      {.name = "capped at the benchmark maximum alone", .window = 65536, .estimate = 4000, .benchMax = 24000,
       .want = 24000},
      {.name = "a cap below the floor rises to it", .window = 4096, .estimate = 5000, .inflection = 5000,
       .want = 8192},
      {.name = "unless the benchmark maximum is lower still", .window = 4096, .estimate = 5000, .benchMax = 6000,
       .want = 6000},
      {.name = "serve_num_ctx wins over the estimate", .window = 65536, .estimate = 100000, .benchMax = 32768,
       .serveNumCtx = 16384, .want = 16384},
      {.name = "serve_num_ctx above the benchmark maximum", .window = 4096, .benchMax = 12000,
       .serveNumCtx = 16384, .want = 12000},
      {.name = "no estimate: the profile's window", .window = 16384, .want = 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because a connection remembers sizes per session and one
    // case must not raise the next.
    WSConn conn;
    conn.ServeNumCtx = c.serveNumCtx;
    shapingTask t = Task(Body("hello"));
    t.profile.OllamaContextWindow = c.window;
    // With a profile value here, a case without maxTokens would get its answer length from the
    // profile and so a different size.
    t.profile.NumPredict = 0;
    // For cases that leave maxTokens empty this also clears the 1024 that Body put in the request.
    t.anthropicReq.max_tokens = c.maxTokens;
    t.benchMaxCtx = c.benchMax;
    t.benchInflectionCtx = c.inflection;
    // The estimate is read from the trace, which optimizePayload would normally create; that step
    // is not run here, so the test supplies one.
    t.trace = std::make_shared<optimize::RequestTrace>();
    t.trace->EstimatedTokensAfter = c.estimate;
    EXPECT_EQ(configureSampling(conn, "req-1", t).numCtx, c.want);
  }
}

// The first request needs 65536, because 30000 prompt tokens plus headroom no longer fit 32768.
// The second would be content with 8192, but it has the same session on the same connection and so
// keeps 65536. Changing the size between turns would cost the warm prefix that the log line speaks
// of.
TEST(ConfigureSamplingTest, SessionKeepsItsLargestSizeAndKeepIsBounded) {
  testutil::LogCapture log;
  WSConn conn;
  auto make = [](int64_t estimate) {
    shapingTask t = Task(Body("hello"));
    t.sessionID = "sess-1";
    t.profile.OllamaContextWindow = 4096;
    t.trace = std::make_shared<optimize::RequestTrace>();
    t.trace->EstimatedTokensAfter = estimate;
    // This many system bytes give a num_keep of 11000, which is under a quarter of 65536 (16384)
    // and so is left alone. In the 8192 context below, the same bytes hit the quarter limit.
    t.trace->SystemBytesFinal = 40000;
    return t;
  };
  auto big = make(30000);
  EXPECT_EQ(configureSampling(conn, "req-1", big).numCtx, 65536);
  auto small = make(1000);
  auto got = configureSampling(conn, "req-2", small);
  EXPECT_EQ(got.numCtx, 65536);
  EXPECT_EQ(got.numKeep, 11000);
  EXPECT_THAT(log.Lines(), Contains("[node] num_ctx frozen 8192→65536 for session sess-1 (KV-prefix warmth)"));
  EXPECT_THAT(log.Lines(), Contains("[node] num_ctx=65536 for req-2 (prompt≈1000 tok, inflection=0, max=0)"));

  // num_keep stays within a quarter of the context.
  WSConn other;
  // An estimate of zero falls back to the profile's window, so the context is exactly 8192 and a
  // quarter of it is 2048. The session id is cleared so that no remembered size plays a part.
  auto tight = make(0);
  tight.sessionID.clear();
  tight.profile.OllamaContextWindow = 8192;
  EXPECT_EQ(configureSampling(other, "req-3", tight).numKeep, 2048);
}

TEST(ConfigureSamplingTest, ProfileFillsOnlyWhatTheRequestLacks) {
  WSConn conn;
  shapingTask t = Task(Body("hello"));
  t.profile.NumPredict = 2048;
  t.profile.Temperature = 0.3;
  t.profile.TopK = 20;
  t.profile.PresencePenalty = 1.5;
  // Body sets max_tokens to 1024, and a value in the request wins over the profile. Without this
  // reset the 2048 would never be taken.
  t.anthropicReq.max_tokens.reset();
  t.anthropicReq.temperature = 0.9;
  // The return value is not needed: the filled-in values are written back into the task's request,
  // where the expectations read them.
  configureSampling(conn, "req-1", t);
  EXPECT_EQ(t.anthropicReq.max_tokens, 2048);
  EXPECT_EQ(t.anthropicReq.temperature, 0.9);
  EXPECT_EQ(t.anthropicReq.top_k, 20);
  EXPECT_EQ(t.anthropicReq.presence_penalty, 1.5);
}

// A size that equals a bucket stays in it and one token more moves to the next, as 4096 and 4097
// show. Above the largest bucket the result is clamped to 262144, so it can be smaller than what
// was asked for.
TEST(NumCtxBucketTest, Buckets) {
  EXPECT_EQ(numCtxBucket(1), 4096);
  EXPECT_EQ(numCtxBucket(4096), 4096);
  EXPECT_EQ(numCtxBucket(4097), 8192);
  EXPECT_EQ(numCtxBucket(15596), 16384);
  EXPECT_EQ(numCtxBucket(262145), 262144);
}

// ---- optimizePayload ----

std::string WithMarkers(std::string body) {
  auto obj = json::ScanObject(body);
  EXPECT_TRUE(obj.has_value());
  // The marker's value is a JSON string that holds a finished event stream. It has to go through a
  // writer so that its newlines are escaped; the stream callback later receives the text
  // unescaped.
  json::Writer breaker;
  breaker.String("event: message_start\ndata: {}\n\n");
  (*obj)[std::string(mitigations::kLoopBreakerResponseKey)] = breaker.TakeRaw();
  json::Writer w;
  w.Object(*obj);
  return w.Take();
}

// Only the exact value "0" turns mitigations off; an unset variable and even "false" leave them
// on. When they are on, the marker's stream goes to the callback and the step returns true,
// meaning that the request is already answered. When they are off, the callback is not called and
// the marker has no effect.
TEST(OptimizePayloadTest, MitigationsSwitchIsExactlyZero) {
  struct Case {
    std::optional<std::string> value;
    bool handled;
  };
  for (const auto& c : {Case{std::nullopt, true}, Case{"false", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testutil::ScopedEnv env;
    env.Set("VORNAMI_MITIGATIONS", c.value);
    shapingTask t = Task(WithMarkers(Body("hello there")));
    std::string streamed;
    auto handled = optimizePayload("req-1", t, [&](std::string_view sse) -> base::Status {
      streamed = sse;
      return {};
    });
    ASSERT_TRUE(handled.has_value());
    EXPECT_EQ(*handled, c.handled);
    EXPECT_EQ(streamed, c.handled ? "event: message_start\ndata: {}\n\n" : "");
  }
}

// A failed send is an error and not a plain false. False would mean that nobody has answered yet
// and the task should go on to the model, although part of a stream may already have been
// attempted.
TEST(OptimizePayloadTest, SyntheticStreamFailureEndsTheTask) {
  shapingTask t = Task(WithMarkers(Body("hello there")));
  auto handled = optimizePayload("req-1", t, [](std::string_view) -> base::Status { return base::Fail("not connected"); });
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error().message(), "stream synthetic response: not connected");
}

TEST(OptimizePayloadTest, RescueMarkerAsksForDecomposition) {
  auto obj = *json::ScanObject(Body("hello there"));
  // The marker carries the reason as a JSON string, hence the inner quotes. The reason ends up in
  // the log line, while the task itself only gets a flag for applyPlanning.
  obj[std::string(mitigations::kPlannerRescueKey)] = *json::Raw::Parse(R"("stuck exploring")");
  json::Writer w;
  w.Object(obj);
  shapingTask t = Task(w.Take());
  testutil::LogCapture log;
  // No callback is needed here, since this marker asks for planning and produces no synthetic
  // stream.
  ASSERT_EQ(optimizePayload("req-1", t, nullptr), false);
  EXPECT_TRUE(t.forceRescuePlanning);
  // The key is internal to the node and must be gone from the body once it has been read.
  EXPECT_THAT(t.body, Not(HasSubstr("x_planner_rescue_requested")));
  EXPECT_THAT(log.Lines(), Contains("[node] planner rescue requested (stuck exploring) for req-1 — running forced "
                                    "decomposition"));
}

TEST(OptimizePayloadTest, ServedModelAndNullPayload) {
  shapingTask t = Task(Body("hello there"));
  ASSERT_EQ(optimizePayload("req-1", t, nullptr), false);
  EXPECT_EQ(t.anthropicReq.model, "qwen3:8b");
  ASSERT_TRUE(t.trace);
  EXPECT_EQ(t.trace->Path, "node");

  testutil::LogCapture log;
  // The body null is valid JSON but holds no request to optimise. The step logs that and still
  // returns false, so the task goes on with no trace; later steps must therefore cope with a null
  // trace.
  shapingTask null = Task("null");
  ASSERT_EQ(optimizePayload("req-2", null, nullptr), false);
  EXPECT_FALSE(null.trace);
  EXPECT_THAT(log.Lines(), Contains(::testing::StartsWith("[optimize] failed to parse payload for optimization: ")));
}

// ---- applyPlanning ----

TEST(ApplyPlanningTest, RelayGuidanceWithoutAUserMessageGoesLast) {
  shapingTask t = Task(Body("hello"));
  // With only an assistant message there is no last user message to insert the guidance before, so
  // it has to be appended.
  t.anthropicReq.messages = {TextMessage("assistant", "earlier answer")};
  t.envelopeHints = protocol::Hints{};
  t.envelopeHints->planning_guidance = "1. Read a.go";
  t.envelopeHints->planning_model = "big-planner";
  t.trace = std::make_shared<optimize::RequestTrace>();
  // The plan arrives with the hints, so the outcome does not depend on a model answering at this
  // url.
  applyPlanning(base::Context::Background(), "req-1", "http://127.0.0.1:9", t);
  ASSERT_EQ(t.anthropicReq.messages.size(), 2u);
  EXPECT_EQ(t.anthropicReq.messages[1].role, "assistant");
  EXPECT_THAT(t.anthropicReq.messages[1].content.text(), HasSubstr("1. Read a.go"));
  EXPECT_EQ(t.planGuidance, "1. Read a.go");
  EXPECT_TRUE(t.trace->PlanningFired);
  EXPECT_EQ(t.trace->PlanningModel, "big-planner");
}

TEST(ApplyPlanningTest, RescueDecompositionGoesBeforeTheLastUserMessage) {
  testutil::FakeOllama ollama;
  ollama.AddModel("qwen3:8b").SetReplyText("1. Edit config/load.go\n2. Run the tests");
  shapingTask t = Task(Body(kComplexTask));
  // Set by hand here; in a real run optimizePayload sets it when it finds the rescue marker. The
  // test switches on no planning variable, so the flag alone is what asks for the plan.
  t.forceRescuePlanning = true;
  t.trace = std::make_shared<optimize::RequestTrace>();
  applyPlanning(base::Context::Background(), "req-1", ollama.url(), t);
  // The plan is inserted as an assistant turn in front of the user's text, which keeps the user's
  // message last. Unlike relay guidance it is not stored in planGuidance.
  ASSERT_EQ(t.anthropicReq.messages.size(), 2u);
  EXPECT_EQ(t.anthropicReq.messages[0].role, "assistant");
  EXPECT_THAT(t.anthropicReq.messages[0].content.text(),
              HasSubstr("I've been exploring for many turns without converging."));
  EXPECT_THAT(t.anthropicReq.messages[0].content.text(), HasSubstr("1. Edit config/load.go"));
  EXPECT_TRUE(t.planGuidance.empty());
  EXPECT_TRUE(t.trace->PlanningFired);
}

TEST(ApplyPlanningTest, DelegationSteeringOnlyWhenTheClientHasNoAgentTool) {
  testutil::FakeOllama ollama;
  ollama.AddModel("qwen3:8b").SetReplyText("1. Read config/load.go\n2. Edit the parser");
  testutil::ScopedEnv env;
  env.Set("VORNAMI_PLANNING", "1");
  env.Set("VORNAMI_SUBAGENT_DECOMP", "true");
  // Unset explicitly, so that a value in the developer's own environment cannot decide who owns
  // the sub-agents.
  env.Set("VORNAMI_CLIENT_OWNED_SUBAGENTS", std::nullopt);
  for (bool agentTool : {false, true}) {
    SCOPED_TRACE(agentTool ? "client has Agent" : "no Agent tool");
    testutil::LogCapture log;
    shapingTask t = Task(Body(kComplexTask, agentTool ? kAgentTool : ""));
    applyPlanning(base::Context::Background(), "req-1", ollama.url(), t);
    // Stops the test if the text no longer counts as complex. Otherwise the negative expectations
    // below could pass merely because planning never ran.
    ASSERT_GE(t.spotResult.Score, 5);
    const std::string system = t.anthropicReq.system.empty() ? "" : t.anthropicReq.system.text();
    // Steering and the search strategy are alternatives. Without an Agent tool the system prompt
    // gets the delegation text; with one, that text is skipped and the strategy appears in the
    // last message instead.
    const bool strategy = t.anthropicReq.messages.back().content.text().find("Before I search") != std::string::npos;
    if (agentTool) {
      EXPECT_THAT(system, Not(HasSubstr("SUB-AGENT DELEGATION")));
      EXPECT_THAT(log.Lines(), Contains("[node] skipping sub-agent delegation steering for req-1 — client owns sub-agents"));
      EXPECT_TRUE(strategy);
    } else {
      EXPECT_THAT(system, HasSubstr("[SUB-AGENT DELEGATION — IMPORTANT]"));
      EXPECT_FALSE(strategy);
    }
  }
}

// ---- runOrchestration ----

TEST(RunOrchestrationTest, AgentCallsGoThroughTheRelayUnlessTheClientOwnsThem) {
  for (bool agentTool : {false, true}) {
    SCOPED_TRACE(agentTool ? "client has Agent" : "no Agent tool");
    WSConn conn;  // never connected: a relay sub-agent cannot be sent
    shapingTask t = Task(Body("Investigate the parser", agentTool ? kAgentTool : ""));
    // The second step is used only if the loop handles the Agent call itself. A client that sent
    // an Agent tool gets the call back after one model turn, so the runner is called once.
    engine::testing::ScriptedRunner runner({
        Step{.tool_calls = {Call("Agent", R"({"prompt":"look at the parser","description":"parser","subagent_type":"Explore"})")}},
        Step{.text = "The parser is fine: every empty value already falls back to its default in config/load.go.",
             .completion_tokens = 40},
    });
    engine::testing::RecordingSink sink;
    WSInboundMsg task{.type = "task", .request_id = "req-1", .model = "relay-model"};
    orchestrationParts parts{.runner = &runner, .sink = &sink, .interceptor = nodeInterceptors(conn, "req-1", task, t)};
    auto out = runOrchestration(base::Context::Background(), conn, "req-1", t, {.numCtx = 8192}, task, parts);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    if (agentTool) {
      EXPECT_EQ(runner.CallCount(), 1);  // the Agent call goes back to the client
      ASSERT_TRUE(out->Result);
      EXPECT_EQ(out->Result->ToolCalls.size(), 1u);
    } else {
      ASSERT_EQ(runner.CallCount(), 2);
      // A sub-agent that cannot be sent does not end the run. Its error goes into the next request
      // as the tool's result, and the model can still answer.
      EXPECT_THAT(runner.Bodies()[1], HasSubstr("failed to send sub-agent request: not connected"));
    }
    auto requests = runner.Requests();
    EXPECT_EQ(requests[0].model, "qwen3:8b");  // the served model, whatever the relay named
    EXPECT_EQ(requests[0].options.num_ctx, 8192);
    EXPECT_EQ(requests[0].keep_alive, "30m");
  }
}

}  // namespace
}  // namespace vornami::serve

namespace vornami::serve {
namespace {

TEST(RunOrchestrationTest, WebCallsRunHereOnlyForTheOwnersTasks) {
  for (bool owns : {false, true}) {
    SCOPED_TRACE(owns ? "owner's task" : "stranger's task");
    WSConn conn;
    // Enabled in both passes, so that ownership of the request is the only difference between
    // them.
    conn.WebSearch.Enabled = true;
    shapingTask t = Task(Body("Read the page at http://127.0.0.1:9/"));
    engine::testing::ScriptedRunner runner({
        Step{.tool_calls = {Call("WebFetch", R"({"url":"http://127.0.0.1:9/","prompt":"summarise"})")}},
        Step{.text = "The page could not be read, so here is what I know instead.", .completion_tokens = 30},
    });
    engine::testing::RecordingSink sink;
    WSInboundMsg task{.type = "task", .request_id = "req-1", .model = "qwen3:8b", .owns_request = owns};
    orchestrationParts parts{.runner = &runner, .sink = &sink, .interceptor = nodeInterceptors(conn, "req-1", task, t)};
    auto out = runOrchestration(base::Context::Background(), conn, "req-1", t, {.numCtx = 8192}, task, parts);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // For the owner the node tries the fetch, and its refusal is fed back to the model, which
    // takes a second turn. For anyone else the loop stops after the first turn and leaves the call
    // in the result.
    if (owns) {
      ASSERT_EQ(runner.CallCount(), 2);
      EXPECT_THAT(runner.Bodies()[1], HasSubstr("Fetch error: "));  // the guard refused this machine's address
    } else {
      EXPECT_EQ(runner.CallCount(), 1);  // the call goes back to the requester
      ASSERT_TRUE(out->Result);
      ASSERT_EQ(out->Result->ToolCalls.size(), 1u);
      EXPECT_EQ(out->Result->ToolCalls[0].function.name, "WebFetch");
    }
  }
}

}  // namespace
}  // namespace vornami::serve

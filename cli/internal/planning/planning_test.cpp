/*
 * Drives the planner calls against a fake chat server and checks the exact request sent, the
 * trimmed text returned and the error prefix that names a failed step. Each server-backed test
 * queues its replies first, makes the call, then reads back the recorded requests, so the order of
 * queued replies decides which call gets which answer. The switch tests set environment variables
 * through a scoped helper and compare the resulting decision. The remote planner test replaces a
 * registered planner that is shared beyond the test, and puts the default back at its end.
 */
#include "planning/planning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testutil/fake_ollama.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::planning {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testutil::FakeReply;

// The order matters: the prompts join these names as "Read, Grep, Edit", and the expected bodies
// below spell out that string.
const std::vector<std::string> kTools = {"Read", "Grep", "Edit"};

// Passes a time-out of 0s and still expects an answer, so zero must not mean "expire at once". The
// upper-case TRUE also has to switch thinking on.
TEST(RunReorientCallTest, AsksForOneSentenceAndReturnsItTrimmed) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_PLANNING_THINK", "TRUE");
  testutil::FakeOllama ollama;
  ollama.On("/api/chat").Reply(FakeReply::Chat("  I will use Edit on main.go.\n"));

  auto got = RunReorientCall(base::Context::Background(), ollama.url(), "qwen3:8b", "fix the bug",
                             "read main.go", kTools, 0s);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(*got, "I will use Edit on main.go.");

  auto reqs = ollama.Requests("/api/chat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(reqs[0].body);
  // Both sides are parsed before the comparison, so key order and spacing do not count, but a
  // missing, extra or changed field fails the test. The token budget is 256 here although thinking
  // is on; the guidance call raises its own to 768 in that case.
  EXPECT_EQ(body, nlohmann::json::parse(R"({
    "model": "qwen3:8b",
    "messages": [
      {"role": "system", "content": "Given what has been done so far, write 1 sentence describing the single next action to take. First person, name the tool. No labels."},
      {"role": "user", "content": "Original request: fix the bug\n\nDone so far: read main.go\n\nAvailable tools: Read, Grep, Edit"}
    ],
    "stream": false,
    "options": {"num_ctx": 2048, "num_predict": 256, "temperature": 0.3},
    "think": true
  })"));
}

// The three cases fail at different points: the status line, the decoding of a complete body, and
// the reading of a body that stops early. Each has its own prefix, so a message tells which step
// broke.
TEST(RunReorientCallTest, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* want_prefix;
  } cases[] = {
      {"status", FakeReply::Error(404, "model not found"), "reorient call: status 404"},
      {"not JSON", FakeReply::Text(200, "{not json"), "parse reorient response: "},
      {"answer cut mid-body", std::move(FakeReply::Stream().Raw(R"({"message":{"con)").Cut()),
       "read reorient response: "},
  };
  // The loop takes the cases by non-const reference because each reply is moved into the server. A
  // fresh server per case keeps one case's reply from being served to the next.
  for (auto& c : cases) {
    testutil::FakeOllama ollama;
    ollama.On("/api/chat").Reply(std::move(c.reply));
    auto got = RunReorientCall(base::Context::Background(), ollama.url(), "m", "a", "b", kTools, 5s);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().message(), StartsWith(c.want_prefix)) << c.name;
  }
}

// Covers failures where no usable response arrives: a context cancelled beforehand, a refused
// connection and an address that cannot be parsed. The first two share the "reorient call: "
// prefix with a bad status, while the third fails earlier and has its own.
TEST(RunReorientCallTest, TransportFailuresAndCancellation) {
  testutil::FakeOllama ollama;
  // The reply hangs, so the call cannot succeed by being quick. Since the context is cancelled
  // before the call starts, the error does not depend on waiting out the 5s time-out.
  ollama.On("/api/chat").Reply(FakeReply::Chat("never read").Hang());
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto got = RunReorientCall(cancelled, ollama.url(), "m", "a", "b", kTools, 5s);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("reorient call: "));

  // Nothing listens on port 1.
  got = RunReorientCall(base::Context::Background(), "http://127.0.0.1:1", "m", "a", "b", kTools, 5s);
  ASSERT_FALSE(got.has_value());
  // The expected text also fixes how the address is built: "/api/chat" is appended to the base
  // address, and the method and full address appear in the message.
  EXPECT_THAT(got.error().message(), StartsWith("reorient call: Post \"http://127.0.0.1:1/api/chat\""));

  // The bracket of the IPv6 host is never closed, so the address is malformed and the call fails
  // while the request is being built, before anything is sent.
  got = RunReorientCall(base::Context::Background(), "http://[::1", "m", "a", "b", kTools, 5s);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("create reorient request: "));
}

}  // namespace
}  // namespace vornami::planning

namespace vornami::planning {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testutil::FakeReply;

// Gives comparisons a plain string for either outcome. Calling error() on a successful result is
// avoided, and an unexpected success shows up as "(no error)" in the failure output.
template <typename T>
std::string ErrorText(const base::Result<T>& r) {
  return r.has_value() ? std::string("(no error)") : r.error().message();
}

// The content must be valid JSON, because the parse result is dereferenced unchecked. Plain text
// therefore needs its own quotes inside the raw string, as in R"("fix the bug")".
translate::AnthropicMessage Message(std::string role, std::string content_json) {
  return {.role = std::move(role), .content = *base::json::Raw::Parse(content_json)};
}

// The table fixes the precedence: DisablePlanning beats the environment, and the environment can
// switch planning on over a setting that is off. "1" and "TRUE" count as on; "yes" does not.
TEST(PlanningSwitchesTest, EnabledAndDisablePlanningWins) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<optimize::OptimizeConfig> cfg;
    bool want;
  };
  optimize::OptimizeConfig off;
  optimize::OptimizeConfig on;
  on.PlanningEnabled = true;
  optimize::OptimizeConfig disabled;
  disabled.PlanningEnabled = true;
  disabled.DisablePlanning = true;
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, false},
      {"settings on", std::nullopt, on, true},
      {"settings off", std::nullopt, off, false},
      {"env 1", "1", std::nullopt, true},
      {"env TRUE", "TRUE", off, true},
      {"env yes", "yes", off, false},
      {"disabled beats env", "1", disabled, false},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv env;
    env.Set("VORNAMI_PLANNING", c.env);
    // A missing config is passed as a null pointer, which Enabled must accept. Otherwise the
    // pointer refers to the config held inside the case, which outlives the call.
    EXPECT_EQ(Enabled(c.cfg ? &*c.cfg : nullptr), c.want) << c.name;
  }
}

// A conversation that already carries a tool result skips local self-planning by default, and a
// lone first request does not. Setting the variable to "True" brings planning back for the warm
// one.
TEST(PlanningSwitchesTest, WarmContinuationsSkipSelfPlanning) {
  // One complete tool round: the request, the assistant's call t1, and a user message whose result
  // refers to the same id.
  optimize::Messages warm = {
      Message("user", R"("fix the bug")"),
      Message("assistant", R"([{"type":"tool_use","id":"t1","name":"Read","input":{}}])"),
      Message("user", R"([{"type":"tool_result","tool_use_id":"t1","content":"x"}])"),
  };
  optimize::Messages fresh = {Message("user", R"("fix the bug")")};
  testutil::ScopedEnv env;
  env.Set("VORNAMI_SELF_PLAN_WARM", std::nullopt);
  EXPECT_TRUE(SkipLocalSelfPlanning(warm));
  EXPECT_FALSE(SkipLocalSelfPlanning(fresh));
  env.Set("VORNAMI_SELF_PLAN_WARM", "True");
  EXPECT_FALSE(SkipLocalSelfPlanning(warm));
}

// Stands in for a remote planner: it records what it was asked and returns whatever the test last
// put in answer, which may be text or an error.
class RecordingPlanner final : public RemotePlanner {
 public:
  base::Result<std::string> PlanRemote(const base::Context&, const RemotePlanRequest& req) override {
    // The request is copied, so its fields can still be checked after the call has returned.
    seen.push_back(req);
    return answer;
  }
  // The blanks around the step make it visible whether the plan is passed on untouched or trimmed.
  base::Result<std::string> answer = std::string("  1. Read main.go\n");
  std::vector<RemotePlanRequest> seen;
};

// The steps build on each other. The default planner is tried before another is registered, and
// the refusals come before the first accepted call so that an empty seen list proves the planner
// was not reached.
TEST(TryRemotePlanTest, AsksOnlyWhenSwitchedOnAndComplexEnough) {
  testutil::ScopedEnv env;
  RemotePlanRequest req{.Mode = "decomposition",
                        .Context = {.UserText = "refactor", .ToolNames = {"Read"}},
                        .TimeoutMS = 10000};
  auto ctx = base::Context::Background();

  // The planner registered from start is never available.
  env.Set("REMOTE_PLANNING_ENABLED", "true");
  // Complexity 9 is well above the limit tested below and the switch is on, so only the planner's
  // own failure can explain the missing plan.
  EXPECT_FALSE(TryRemotePlan(ctx, 9, req).has_value());
  EXPECT_EQ(ErrorText(RegisteredRemotePlanner()->PlanRemote(ctx, req)), "remote planning unavailable");

  // The test keeps its own shared pointer, so it can read seen and change answer while the planner
  // is registered.
  auto planner = std::make_shared<RecordingPlanner>();
  SetRemotePlanner(planner);
  env.Set("REMOTE_PLANNING_ENABLED", std::nullopt);
  EXPECT_FALSE(TryRemotePlan(ctx, 9, req).has_value());
  env.Set("REMOTE_PLANNING_ENABLED", "1");
  EXPECT_FALSE(TryRemotePlan(ctx, 4, req).has_value());
  // Neither refusal reached the planner: one had the switch unset at complexity 9, the other had
  // it on at complexity 4. The next call, at 5, passes, which puts the limit exactly there.
  EXPECT_TRUE(planner->seen.empty());

  auto got = TryRemotePlan(ctx, 5, req);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "  1. Read main.go\n");  // as it came
  ASSERT_EQ(planner->seen.size(), 1u);
  EXPECT_EQ(planner->seen[0].Context.UserText, "refactor");
  EXPECT_EQ(planner->seen[0].TimeoutMS, 10000);

  // An answer made only of white space counts as no plan, even though white space around real text
  // is kept.
  planner->answer = std::string(" \n ");
  EXPECT_FALSE(TryRemotePlan(ctx, 5, req).has_value());
  planner->answer = base::Fail("boom");
  EXPECT_FALSE(TryRemotePlan(ctx, 5, req).has_value());
  // The registration outlives this test's local variables, so it is reset here to keep later tests
  // from finding the recording planner.
  SetRemotePlanner(nullptr);  // back to the unavailable one
  EXPECT_FALSE(TryRemotePlan(ctx, 5, req).has_value());
}

// Runs through the guidance call in sequence on one server: thinking off, thinking on, an empty
// request, then two failures. The request counts are cumulative, so a step added in between
// changes the later numbers.
TEST(RunGuidanceCallTest, AsksForOneOrTwoSentences) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_PLANNING_THINK", std::nullopt);
  testutil::FakeOllama ollama;
  ollama.On("/api/chat").Reply(FakeReply::Chat(" I will Grep for the handler first. "));

  auto got = RunGuidanceCall(base::Context::Background(), ollama.url(), "qwen3:8b",
                             "add a health route", kTools, 0s);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(*got, "I will Grep for the handler first.");
  auto reqs = ollama.Requests("/api/chat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json::parse(R"({
    "model": "qwen3:8b",
    "messages": [
      {"role": "system", "content": "Write 1-2 sentences of planning for this coding task. First person, name the tool. No labels."},
      {"role": "user", "content": "Request: add a health route\n\nAvailable tools: Read, Grep, Edit"}
    ],
    "stream": false,
    "options": {"num_ctx": 2048, "num_predict": 256, "temperature": 0.3},
    "think": false
  })"));

  // Thinking on: a larger budget.
  env.Set("VORNAMI_PLANNING_THINK", "1");
  ollama.On("/api/chat").Reply(FakeReply::Chat("ok"));
  ASSERT_THAT(RunGuidanceCall(base::Context::Background(), ollama.url(), "m", "x", kTools, 31s),
              testutil::IsOk());
  // The server keeps earlier requests as well, so the newest one is taken from the back.
  auto body = nlohmann::json::parse(ollama.Requests("/api/chat").back().body);
  EXPECT_EQ(body["options"]["num_predict"], 768);
  EXPECT_EQ(body["think"], true);

  // No text: no call.
  got = RunGuidanceCall(base::Context::Background(), ollama.url(), "m", "", kTools, 5s);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(*got, "");
  // Still 2, from the two calls above: an empty request succeeds with an empty string and never
  // contacts the server.
  EXPECT_EQ(ollama.Requests("/api/chat").size(), 2u);

  ollama.On("/api/chat").Reply(FakeReply::Error(404, "model not found"));
  got = RunGuidanceCall(base::Context::Background(), ollama.url(), "m", "x", kTools, 5s);
  EXPECT_EQ(ErrorText(got), "planning call: status 404");
  got = RunGuidanceCall(base::Context::Background(), "http://[::1", "m", "x", kTools, 5s);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("create planning request: "));
}

// Follows the two-call plan: a short rough plan first, then a second request that feeds it back
// and asks for numbered steps. The same user message goes into both, and only the second answer is
// returned, trimmed.
TEST(RunDecompositionCallTest, RoughPlanThenNumberedSteps) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_PLANNING_THINK", std::nullopt);
  env.Set("VORNAMI_SUBAGENT_DECOMP", std::nullopt);
  testutil::FakeOllama ollama;
  // Replies queued on one path are served in order, so this one answers the rough call and the
  // next one the detailed call.
  ollama.On("/api/chat").Reply(FakeReply::Chat("I will read main.go and edit it."));
  ollama.On("/api/chat").Reply(FakeReply::Chat("\n1. Read main.go\n2. Edit main.go\n"));

  DecompositionContext dc{.UserText = "add a flag",
                          .ToolNames = kTools,
                          .ProjectInfo = "A Go CLI.",
                          .FileTree = "go.mod\nmain.go"};
  auto got = RunDecompositionCall(base::Context::Background(), ollama.url(), "qwen3:8b", 10s, dc);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(*got, "1. Read main.go\n2. Edit main.go");

  const std::string enriched =
      "Request: add a flag\n\nProject context:\nA Go CLI.\n\nProject files:\ngo.mod\nmain.go\n"
      "\nAvailable tools: Read, Grep, Edit";
  auto reqs = ollama.Requests("/api/chat");
  ASSERT_EQ(reqs.size(), 2u);
  auto rough = nlohmann::json::parse(reqs[0].body);
  ASSERT_EQ(rough["messages"].size(), 2u);
  EXPECT_EQ(rough["messages"][0]["content"],
            "Write a brief 2-sentence plan for this coding task. Name the key files to read and "
            "edit. First person, no labels.");
  EXPECT_EQ(rough["messages"][1]["content"], enriched);
  EXPECT_EQ(rough["options"], nlohmann::json::parse(
                                  R"({"num_ctx": 4096, "num_predict": 128, "temperature": 0.3})"));
  auto detailed = nlohmann::json::parse(reqs[1].body);
  // Four messages form a short dialogue: instructions, the task, the rough plan as the assistant's
  // own turn, and the request to refine it.
  ASSERT_EQ(detailed["messages"].size(), 4u);
  EXPECT_THAT(detailed["messages"][0]["content"].get<std::string>(),
              StartsWith("Break this coding task into 3-5 short numbered steps. For each step:\n"));
  EXPECT_EQ(detailed["messages"][1]["content"], enriched);
  EXPECT_EQ(detailed["messages"][2], nlohmann::json::parse(
                                         R"({"role":"assistant","content":"I will read main.go and edit it."})"));
  EXPECT_EQ(detailed["messages"][3]["content"],
            "Good start. Now break this into precise numbered steps with specific tool calls and "
            "file paths.");
  // Three times the 128 tokens of the rough call, as the numbered steps need more room than two
  // sentences.
  EXPECT_EQ(detailed["options"]["num_predict"], 384);

  // The sub-agent prompt; a bare context has only the request and the tools.
  env.Set("VORNAMI_SUBAGENT_DECOMP", "1");
  ollama.On("/api/chat").Reply(FakeReply::Chat("rough"));
  ollama.On("/api/chat").Reply(FakeReply::Chat("1. Use the Agent tool (Explore) to ..."));
  ASSERT_THAT(RunDecompositionCall(base::Context::Background(), ollama.url(), "m", 0s,
                                   {.UserText = "check A and B", .ToolNames = {"Read"}}),
              testutil::IsOk());
  reqs = ollama.Requests("/api/chat");
  // Index 3 is the detailed request of this second run: 0 and 1 belong to the first run, and 2 is
  // the rough request.
  auto sub = nlohmann::json::parse(reqs[3].body);
  // Without project info and a file tree their headings disappear altogether and leave no empty
  // sections behind.
  EXPECT_EQ(sub["messages"][1]["content"], "Request: check A and B\n\nAvailable tools: Read");
  EXPECT_THAT(sub["messages"][0]["content"].get<std::string>(),
              ::testing::HasSubstr("- One Agent step per independent part — they run in parallel\n"));

  // No task: no call.
  got = RunDecompositionCall(base::Context::Background(), ollama.url(), "m", 10s, {});
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(*got, "");
  EXPECT_EQ(ollama.Requests("/api/chat").size(), 4u);
}

// The outer prefix names the call that failed and the inner one the reason. In the first block a
// single reply is queued, since a failed rough plan must end the work before a second request.
TEST(RunDecompositionCallTest, FailuresNameTheStep) {
  DecompositionContext dc{.UserText = "x", .ToolNames = kTools};
  {
    testutil::FakeOllama ollama;
    ollama.On("/api/chat").Reply(FakeReply::Error(404, "model not found"));
    auto got = RunDecompositionCall(base::Context::Background(), ollama.url(), "m", 5s, dc);
    EXPECT_EQ(ErrorText(got), "rough plan: ollama chat: status 404");
  }
  {
    testutil::FakeOllama ollama;
    // The rough call has to succeed here, otherwise the bad JSON would be reported under the wrong
    // step.
    ollama.On("/api/chat").Reply(FakeReply::Chat("rough"));
    ollama.On("/api/chat").Reply(FakeReply::Text(200, "{not json"));
    auto got = RunDecompositionCall(base::Context::Background(), ollama.url(), "m", 5s, dc);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), StartsWith("detailed plan: parse ollama response: "));
  }
}

// Each answer alone fits the doubled time-out; together they do not.
TEST(RunDecompositionCallTest, BothCallsShareOneDeadline) {
  testutil::FakeOllama ollama;
  // 800 ms for both: the rough plan takes 400 ms, leaving the detailed plan
  // less than the 480 ms it needs (alone it would have had 800 ms).
  ollama.On("/api/chat").Reply(std::move(FakeReply::Chat("rough").Delay(400ms)));
  ollama.On("/api/chat").Reply(std::move(FakeReply::Chat("1. Read").Delay(480ms)));
  auto got = RunDecompositionCall(base::Context::Background(), ollama.url(), "m", 400ms,
                                  {.UserText = "x", .ToolNames = kTools});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("detailed plan: ollama chat: "));
  // Two requests show that the detailed call was really started and then ran out of time, as
  // opposed to being skipped after the rough one.
  EXPECT_EQ(ollama.Requests("/api/chat").size(), 2u);
}

}  // namespace
}  // namespace vornami::planning

/*
 * Checks the text and file-tree helpers directly, then drives the planning step end to end against
 * a fake Ollama server. The fixture holds the request, spot result, settings and trace, which each
 * test adjusts before calling Run and inspects afterwards. Requests received by the fake server
 * show which path was taken, and the trace and captured log show what was recorded. Replies,
 * environment changes and the remote planner must be in place before Run, since the step reads
 * them as it goes.
 */
#include "connect/internal/local_planning.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "planning/planning.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace vornami::connect {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::FakeReply;

// The text must be valid JSON, because the parse result is dereferenced unchecked. A JSON string
// therefore needs its own quotes inside the raw literal.
base::json::Raw RawOf(std::string_view text) { return *base::json::Raw::Parse(text); }

TEST(ExtractSystemTextTest, StringsAndTextBlocks) {
  EXPECT_EQ(extractSystemText(RawOf(R"("be brief")")), "be brief");
  EXPECT_EQ(extractSystemText(RawOf(
                R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":""},{"type":"text","text":"b"}])")),
            "a\nb");
  // An object is neither a string nor an array, so it falls through to the empty result, as does a
  // default-constructed value.
  EXPECT_EQ(extractSystemText(RawOf("{}")), "");
  EXPECT_EQ(extractSystemText({}), "");
}

// With 82 eligible files and a cap of 50, .env and a.go take two places and leave 48 for pkg, so
// the last line is f47. Files in the skipped folders use up none of the cap.
TEST(BuildCompactFileTreeTest, FirstFilesOfALexicalWalk) {
  testutil::TempDir dir("tree");
  for (int i = 0; i < 80; ++i) testutil::WriteText(dir / fmt::format("pkg/f{:02}.go", i), "");
  testutil::WriteText(dir / "a.go", "");
  testutil::WriteText(dir / "node_modules/x.js", "");
  testutil::WriteText(dir / ".git/config", "");
  testutil::WriteText(dir / "build/out.o", "");
  testutil::WriteText(dir / ".env", "");  // a hidden file is listed; only folders are skipped
  std::string tree = buildCompactFileTree(dir.path(), 50);
  auto lines = base::Split(tree, "\n");
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines[0], ".env");
  EXPECT_EQ(lines[1], "a.go");
  EXPECT_EQ(lines[2], "pkg/f00.go");
  EXPECT_EQ(lines[49], "pkg/f47.go");
  EXPECT_THAT(tree, ::testing::Not(HasSubstr("node_modules")));
  // The starting folder's own name is checked too, so a skipped folder gives an empty tree
  // although it contains a file.
  EXPECT_EQ(buildCompactFileTree(dir / "build", 50), "");
  EXPECT_EQ(buildCompactFileTree(dir / ".git", 50), "");
}

// The content is passed as JSON text, so one helper builds both plain string messages and arrays
// of tool blocks.
translate::AnthropicMessage Message(std::string role, std::string content_json) {
  return {.role = std::move(role), .content = RawOf(content_json)};
}

// Starts each test from a state in which planning goes ahead: enabled, wanted by the spot result,
// and with a single user message. Tests then change just the condition they are about.
class PlanningStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These variables are pinned so that values in the shell running the tests don't steer the
    // step down another path.
    env_.Set("VORNAMI_PLANNING", "1");
    env_.Set("VORNAMI_SELF_PLAN_WARM", std::nullopt);
    env_.Set("REMOTE_PLANNING_ENABLED", std::nullopt);
    env_.Set("VORNAMI_PLANNING_OLLAMA_URL", std::nullopt);
    env_.Set("VORNAMI_PLANNING_THINK", std::nullopt);
    // Starting with exactly one message lets tests tell from the list size alone whether guidance
    // was injected.
    request_.messages = {Message("user", R"("fix the crash in main.go")")};
    request_.system = RawOf(R"("You are a coding agent.")");
    spot_.ShouldPlan = true;
    spot_.UserText = "fix the crash in main.go";
    spot_.Signals = {"multi_step"};
  }

  // The score picks the local path: below 5 is guidance, otherwise decomposition. Trace and
  // request are not reset, so repeated runs in one test build on each other.
  void Run(int64_t score) {
    spot_.Score = score;
    planningStepInput in{.settings = &settings_,
                         .spot = &spot_,
                         .toolNames = {"Read", "Edit"},
                         .ollamaURL = ollama_.url(),
                         .model = "qwen3:8b",
                         .profile = nullptr,
                         .planningTimeoutSec = 5,
                         .workDir = project_.path()};
    runPlanningStep(base::Context::Background(), request_, &trace_, in);
  }

  testutil::ScopedEnv env_;
  testutil::FakeOllama ollama_;
  testutil::TempDir project_{"project"};
  optimize::OptimizeConfig settings_;
  optimize::SpotResult spot_;
  translate::AnthropicRequest request_;
  optimize::RequestTrace trace_;
};

TEST_F(PlanningStepTest, LowScoreAsksForGuidance) {
  ollama_.On("/api/chat").Reply(FakeReply::Chat("I will Read main.go, then Edit the crash."));
  // The capture has to exist before Run for the step's log lines to be seen.
  testutil::LogCapture log;
  Run(4);
  ASSERT_EQ(ollama_.Requests("/api/chat").size(), 1u);
  auto body = nlohmann::json::parse(ollama_.Requests("/api/chat")[0].body);
  // The guidance prompt carries only the request and tools; project context belongs to the
  // decomposition path.
  EXPECT_EQ(body["messages"][1]["content"],
            "Request: fix the crash in main.go\n\nAvailable tools: Read, Edit");
  EXPECT_TRUE(trace_.PlanningFired);
  EXPECT_EQ(trace_.PlanningMode, "guidance");
  EXPECT_EQ(trace_.PlanningModel, "qwen3:8b");
  EXPECT_GT(request_.messages.size(), 1u);  // the guidance went in before the user's message
  EXPECT_THAT(log.Lines(), Contains("[planning] spot: score=4 signals=[multi_step] → planning=true"));
  EXPECT_THAT(log.Lines(), Contains(StartsWith("[planning] injected ")));
}

TEST_F(PlanningStepTest, HighScoreDecomposesWithProjectContext) {
  testutil::WriteText(project_ / "main.go", "package main\n");
  // Decomposition makes two chat calls, so two replies are queued; the first answers the rough
  // plan request examined below.
  ollama_.On("/api/chat").Reply(FakeReply::Chat("I will read main.go."));
  ollama_.On("/api/chat").Reply(FakeReply::Chat("1. Read main.go\n2. Edit main.go"));
  Run(5);
  auto reqs = ollama_.Requests("/api/chat");
  ASSERT_EQ(reqs.size(), 2u);
  auto rough = nlohmann::json::parse(reqs[0].body);
  // The system prompt arrives decoded, without JSON quotes, and the file is named relative to the
  // work folder rather than by its temporary path.
  EXPECT_EQ(rough["messages"][1]["content"],
            "Request: fix the crash in main.go\n\nProject context:\nYou are a coding agent.\n\n"
            "Project files:\nmain.go\n\nAvailable tools: Read, Edit");
  EXPECT_EQ(trace_.PlanningMode, "decomposition");
}

TEST_F(PlanningStepTest, FailuresAreRecordedAndNothingIsInjected) {
  ollama_.On("/api/chat").Reply(FakeReply::Error(404, "model not found"));
  testutil::LogCapture log;
  Run(5);
  EXPECT_EQ(trace_.PlanningMode, "decomposition");
  // The "rough plan" prefix shows that the first of the two decomposition calls failed.
  EXPECT_EQ(trace_.PlanningError, "rough plan: ollama chat: status 404");
  EXPECT_FALSE(trace_.PlanningFired);
  EXPECT_EQ(request_.messages.size(), 1u);
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("(proceeding without)")));
}

// Runs three blocked cases in a row against one fake server. The request check at the end covers
// them all, so a call made by any of the three fails the test.
TEST_F(PlanningStepTest, SwitchesThatStopPlanning) {
  // Settings that disable planning win over the environment.
  settings_.DisablePlanning = true;
  Run(5);
  // Each switch is restored before the next case; otherwise an earlier gate would stop the run and
  // hide the one being tested.
  settings_.DisablePlanning = false;
  // Nothing to plan.
  spot_.ShouldPlan = false;
  Run(1);
  spot_.ShouldPlan = true;
  // A warm continuation.
  request_.messages = {
      Message("user", R"("fix it")"),
      Message("assistant", R"([{"type":"tool_use","id":"t1","name":"Read","input":{}}])"),
      Message("user", R"([{"type":"tool_result","tool_use_id":"t1","content":"x"}])")};
  // The history now ends in a tool result, which makes the step skip self-planning although a
  // score of 5 would otherwise lead to decomposition.
  Run(5);
  EXPECT_EQ(trace_.PlanningError, "skipped_warm_reactive");
  EXPECT_THAT(ollama_.Requests("/api/chat"), IsEmpty());
}

// Answers with a fixed plan and keeps the request it received, so the test can check what the step
// sent.
class FixedPlanner final : public planning::RemotePlanner {
 public:
  base::Result<std::string> PlanRemote(const base::Context&,
                                       const planning::RemotePlanRequest& req) override {
    seen = req;
    return std::string("1. Read main.go\n2. Edit main.go");
  }
  planning::RemotePlanRequest seen;
};

TEST_F(PlanningStepTest, RemoteGuidanceComesFirst) {
  auto planner = std::make_shared<FixedPlanner>();
  planning::SetRemotePlanner(planner);
  env_.Set("REMOTE_PLANNING_ENABLED", "1");
  Run(6);
  // The planner is registered globally, so it is cleared before the checks and can't affect later
  // tests. The local shared_ptr keeps it alive for reading the recorded request.
  planning::SetRemotePlanner(nullptr);
  EXPECT_THAT(ollama_.Requests("/api/chat"), IsEmpty());
  EXPECT_EQ(planner->seen.Mode, "decomposition");
  // The fixture's 5 seconds become 5 * 1000 milliseconds for the remote request.
  EXPECT_EQ(planner->seen.TimeoutMS, 5000);
  EXPECT_EQ(planner->seen.Context.UserText, "fix the crash in main.go");
  // The remote path records a fixed label in place of the local model name, qwen3:8b.
  EXPECT_EQ(trace_.PlanningModel, "remote-planner");
}

}  // namespace
}  // namespace vornami::connect

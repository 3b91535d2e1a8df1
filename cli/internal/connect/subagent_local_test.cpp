/*
 * Runs a local sub-agent dispatcher against a scripted fake Ollama and a temporary project, then
 * checks both the returned result and the HTTP requests behind it. The fixture points the
 * dispatcher at the fake server, the project root and LocalSubAgentRunner. A test queues its
 * /api/chat replies first, calls Dispatch, then reads the recorded requests back. Replies are used
 * up in the order they were queued, so one model call more or less shifts the later turns. The
 * runs cover exploring with tools, reporting from a named file, model fallback with unloading, and
 * a time-out.
 */
#include "connect/subagent_local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/subagent.h"
#include "localagent/localagent.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace vornami::connect {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::FakeReply;

// One streamed model turn that calls a single tool and ends; args is the raw JSON text of the
// arguments object.
FakeReply ToolTurn(std::string_view name, std::string_view args) {
  return std::move(FakeReply::Stream()
                       .Line(testutil::ChatToolCallLine("m", name, args))
                       .Line(testutil::ChatDoneLine("m", {.eval_count = 20})));
}

// A project the sub-agent explores; replies of the fake Ollama in order.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteText(root_ / "src/server.go", "package server\n\nfunc Health() string { return \"ok\" }\n");
    dispatcher_.OllamaURL = ollama_.url();
    dispatcher_.ParentModel = "qwen3:8b";
    dispatcher_.FSResolve = localagent::defaultFSResolveIn(root_.path());
    dispatcher_.NewRunner = LocalSubAgentRunner;
  }

  // Bodies come back in request order, so an index stands for a turn; a body that is not JSON
  // throws and fails the test.
  std::vector<nlohmann::json> ChatBodies() {
    std::vector<nlohmann::json> out;
    for (const auto& r : ollama_.Requests("/api/chat")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  // Members are destroyed in reverse order, so the dispatcher goes before the server and directory
  // it was set up with.
  testutil::TempDir root_{"project"};
  testutil::FakeOllama ollama_;
  localagent::LocalSubAgentDispatcher dispatcher_;
};

TEST_F(DispatchTest, ExploresWithReadGlobGrepThenAnswers) {
  ollama_.AddModel("qwen3:8b").AddModel("qwen3:4b");
  const std::string answer =
      "The health handler is Health in src/server.go; it returns \"ok\".\n\nFiles: src/server.go";
  // The guidance reply comes first and is not streamed; its text must turn up again in the system
  // prompt of the sub-agent's first turn.
  ollama_.On("/api/chat").Reply(FakeReply::Chat("I will Glob for Go files, then Grep."));
  ollama_.On("/api/chat").Reply(ToolTurn("Glob", R"({"pattern":"*.go","path":"src"})"));
  ollama_.On("/api/chat").Reply(ToolTurn("Grep", R"({"pattern":"func Health","path":"src"})"));
  ollama_.On("/api/chat").Reply(ToolTurn("Read", R"({"file_path":"src/server.go"})"));
  // Tool use is required of an exploring sub-agent: its first answer is sent
  // back once for one more look (the loop's gate), the second is taken.
  ollama_.On("/api/chat").Reply(FakeReply::ChatStream({answer}, {.eval_count = 40}));
  ollama_.On("/api/chat").Reply(FakeReply::ChatStream({answer}, {.eval_count = 40}));

  engine::SubAgentConfig config = engine::LookupSubAgentConfig("Explore");
  testutil::LogCapture log;
  auto got = dispatcher_.Dispatch(base::Context::Background(),
                                  {.ToolUseID = "toolu_agent_1",
                                   .Prompt = "Where is the health handler?",
                                   .Description = "find health",
                                   .SubAgentType = "Explore"},
                                  {}, config);
  ASSERT_EQ(got.Error, "");
  EXPECT_EQ(got.TaskID, "toolu_agent_1");
  EXPECT_EQ(got.Model, "qwen3:4b");  // the explore model of the family, installed
  // The expected text goes through the same curation as the result, so this checks that the answer
  // was curated with the config's token limit, not how curation works.
  EXPECT_EQ(got.Summary, engine::CurateSubAgentResult(answer, "Explore", config.MaxResultTokens));
  EXPECT_EQ(got.TurnsUsed, 1);  // the gate is no inference retry

  auto bodies = ChatBodies();
  // One guidance call, three tool turns, the answer sent back and the answer taken: 1 + 3 + 2 = 6.
  ASSERT_EQ(bodies.size(), 6u);
  // The guidance call, then the sub-agent's own turns.
  EXPECT_EQ(bodies[0]["stream"], false);
  EXPECT_EQ(bodies[0]["model"], "qwen3:4b");
  auto& first = bodies[1];
  EXPECT_EQ(first["model"], "qwen3:4b");
  EXPECT_THAT(first["messages"][0]["content"].get<std::string>(),
              StartsWith("You are a code exploration assistant."));
  EXPECT_THAT(first["messages"][0]["content"].get<std::string>(),
              HasSubstr("\n\nApproach for this task: I will Glob for Go files, then Grep."));
  EXPECT_EQ(first["tools"].size(), 3u);
  // Each tool's answer went back to the model before the next turn.
  std::string last = bodies[4].dump();
  // Body 4 is the request made after the Read turn, so its history holds all three results: the
  // path from Glob, the matching line from Grep and the numbered line from Read.
  EXPECT_THAT(last, HasSubstr(R"("content":"src/server.go")"));
  EXPECT_THAT(last, HasSubstr("src/server.go:3:func Health() string"));
  // dump() writes a tab as a backslash and a t, hence the doubled backslash here.
  EXPECT_THAT(last, HasSubstr("3\\tfunc Health() string"));
  EXPECT_THAT(log.Lines(), ::testing::Contains(StartsWith(
                               "[subagent-local] find health completed in ")));
}

// A prompt that names an existing file takes a shorter road: the numbered file content is put into
// the user message and a single model call answers, so one queued reply is enough.
TEST_F(DispatchTest, ExploreOfANamedFileReportsFromItsContent) {
  ollama_.AddModel("qwen3.5:9b");
  ollama_.On("/api/chat").Reply(FakeReply::ChatStream({"- Health returns \"ok\""}, {.eval_count = 20}));
  engine::SubAgentConfig config = engine::LookupSubAgentConfig("Explore");
  dispatcher_.ForceParentModel = true;
  // Even with an empty parent name the result carries a model, and since /api/tags is not asked,
  // the name cannot come from that list.
  dispatcher_.ParentModel = "";
  auto got = dispatcher_.Dispatch(base::Context::Background(),
                                  {.ToolUseID = "t", .Prompt = "What does src/server.go return?",
                                   .Description = "d", .SubAgentType = "Explore"},
                                  {}, config);
  ASSERT_EQ(got.Error, "");
  EXPECT_EQ(got.Model, "qwen3.5:9b");  // forced parent, no model check
  EXPECT_THAT(ollama_.Requests("/api/tags"), IsEmpty());
  auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);  // no guidance call
  EXPECT_EQ(bodies[0]["messages"][0]["content"], std::string(localagent::reportFromContentPrompt()));
  // A missing key and an empty list both count as offering no tools.
  EXPECT_TRUE(!bodies[0].contains("tools") || bodies[0]["tools"].empty());
  EXPECT_THAT(bodies[0]["messages"][1]["content"].get<std::string>(),
              HasSubstr("\n\n## src/server.go\n1\tpackage server\n"));
}

// Two dispatches share one fixture and one config; only the set of installed models changes
// between them.
TEST_F(DispatchTest, MissingModelFallsBackAndSwapUnloadsTheParent) {
  ollama_.AddModel("qwen3:8b");
  ollama_.On("/api/chat").Reply(FakeReply::Chat("plan"));
  ollama_.On("/api/chat").Reply(FakeReply::ChatStream({"A plan with steps."}, {.eval_count = 20}));
  dispatcher_.SingleNodeSwap = true;
  EXPECT_TRUE(dispatcher_.DispatchSerially());
  engine::SubAgentConfig config = engine::LookupSubAgentConfig("Plan");
  // The override is not installed yet, so the first run has to use the parent model.
  config.ModelOverride = "helper:1b";
  testutil::LogCapture log;
  auto got = dispatcher_.Dispatch(base::Context::Background(),
                                  {.ToolUseID = "t", .Prompt = "Plan it.", .Description = "d",
                                   .SubAgentType = "Plan"},
                                  {}, config);
  ASSERT_EQ(got.Error, "");
  EXPECT_EQ(got.Model, "qwen3:8b");
  EXPECT_THAT(log.Lines(), ::testing::Contains(
                               "[subagent-local] model helper:1b not available — falling back to "
                               "qwen3:8b"));
  EXPECT_THAT(ollama_.Requests("/api/generate"), IsEmpty());  // same model: no swap

  // An installed helper on one machine: the worker is unloaded first.
  ollama_.AddModel("helper:1b");
  ollama_.On("/api/chat").Reply(FakeReply::Chat("plan"));
  ollama_.On("/api/chat").Reply(FakeReply::ChatStream({"A plan with steps."}, {.eval_count = 20}));
  // The helper is found now although the first run missed it, so availability must be looked up
  // again on each dispatch.
  got = dispatcher_.Dispatch(base::Context::Background(),
                             {.ToolUseID = "t", .Prompt = "Plan it.", .Description = "d",
                              .SubAgentType = "Plan"},
                             {}, config);
  EXPECT_EQ(got.Model, "helper:1b");
  // The fake keeps requests from both runs; the first was shown to make none here, so the one
  // entry belongs to the second.
  auto unloads = ollama_.Requests("/api/generate");
  ASSERT_EQ(unloads.size(), 1u);
  // A keep_alive of 0 makes Ollama unload the named model at once, and the name must be the
  // parent's, not the helper's. Comparing parsed JSON leaves key order and spacing out of it.
  EXPECT_EQ(nlohmann::json::parse(unloads[0].body),
            nlohmann::json::parse(R"({"keep_alive":0,"model":"qwen3:8b"})"));
}

TEST_F(DispatchTest, ARunThatTimesOutIsAnErrorResult) {
  // A failed guidance call is logged but does not end the dispatch; the run goes on without
  // guidance.
  ollama_.On("/api/chat").Reply(FakeReply::Error(500, "no guidance"));
  // Always answers any number of further calls with a stalled stream, so a retry cannot succeed
  // and only the one-second limit ends the run.
  ollama_.On("/api/chat").Always(FakeReply::ChatStream({"late"}).Hang());
  engine::SubAgentConfig config = engine::LookupSubAgentConfig("General");
  config.TimeoutSeconds = 1;
  testutil::LogCapture log;
  auto got = dispatcher_.Dispatch(base::Context::Background(),
                                  {.ToolUseID = "t9", .Prompt = "Do it.", .Description = "slow",
                                   .SubAgentType = "General"},
                                  {}, config);
  EXPECT_EQ(got.TaskID, "t9");
  EXPECT_EQ(got.Model, "qwen3:8b");
  // The stream's "late" text does not reach the summary: a failed run reports its error, not
  // partial output.
  EXPECT_EQ(got.Summary, "");
  EXPECT_EQ(got.TurnsUsed, 0);
  EXPECT_THAT(got.Error, StartsWith("sub-agent inference failed: "));
  // The prefix alone would fit other inference failures; this ties the error to the time limit.
  EXPECT_THAT(got.Error, HasSubstr("deadline"));
  EXPECT_THAT(log.Lines(), ::testing::Contains(StartsWith(
                               "[subagent-local] guidance call failed: planning call: status 500")));
}

}  // namespace
}  // namespace vornami::connect

/*
 * Checks sub-agent dispatch at two levels. The first set works on a bare network dispatcher whose
 * sends are recorded: Dispatch blocks, so it runs on a second thread while the test waits for the
 * sent line and then delivers the answer itself. The second set goes through the connection, with
 * a relay peer or a fake Ollama behind it, and covers the choice of dispatcher, what a local
 * sub-agent may read, and the routing of results by request and task id.
 */
#include "serve/internal/subagents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>

#include "engine/subagent.h"
#include "localagent/localagent.h"
#include "serve/internal/test_helpers.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeReply;

// This type is only copied into the message. The config passed beside it decides the model, so the
// two may differ, as in the test for other types.
engine::AgentCall AgentCallOf(std::string id, std::string type = "General") {
  return {.ToolUseID = std::move(id), .Prompt = "look into it", .Description = "look", .SubAgentType = std::move(type)};
}

// Takes the real settings for the type and replaces only the timeout, so that a lost answer ends a
// test after about 5 seconds.
engine::SubAgentConfig AgentConfig(std::string type, int64_t timeout_s = 5) {
  engine::SubAgentConfig c = engine::LookupSubAgentConfig(type);
  c.TimeoutSeconds = timeout_s;
  return c;
}

// A dispatcher whose sends are recorded; the test answers them.
class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<NetworkSubAgentDispatcher> Make(std::string parent_model = "qwen3.5:9b") {
    return std::make_shared<NetworkSubAgentDispatcher>(
        [this](const std::string& line) -> base::Status {
          std::lock_guard lock(mu_);
          // Recorded before the failure is returned, so a failed send counts as well. The list
          // belongs to the fixture and keeps growing across all dispatchers made in one test.
          sent_.push_back(line);
          cv_.notify_all();
          if (fail_) return base::Fail("not connected");
          return {};
        },
        "req-1", std::move(parent_model));
  }
  // Here n counts sends since the test began, starting at 1. After 5 seconds it gives up with an
  // empty string, so a missing send shows up as a failed comparison and not as a hang.
  std::string WaitSent(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return sent_.size() >= n; })) return "";
    return sent_[n - 1];
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  bool fail_ = false;
};

// Compares the whole line, so field order and the closing newline matter too. The turn limit and
// the allowlist are taken from the config, which lets those settings change without breaking the
// test. The parent model is qwen3.5:9b, but an Explore call asks for qwen3.5:4b.
TEST_F(DispatcherTest, RequestCarriesTheCallAndItsShadowContext) {
  auto d = Make();
  optimize::CulledShadowItem item;
  item.ToolName = "Read";
  item.Size = 4200;
  item.Content = "package main...";
  auto got = std::async(std::launch::async, [&] {
    return d->Dispatch(base::Context::Background(), AgentCallOf("toolu_1", "Explore"), {item}, AgentConfig("Explore"));
  });
  // Waiting for the send proves that the slot exists. A result delivered earlier would be dropped,
  // and the call would then time out.
  const std::string line = WaitSent(1);
  auto cfg = AgentConfig("Explore");
  std::string allow;
  for (const auto& t : cfg.ToolAllowlist) allow += (allow.empty() ? "\"" : ",\"") + t + "\"";
  EXPECT_EQ(line, R"({"type":"subagent_request","parent_request_id":"req-1","task_id":"toolu_1",)"
                  R"("subagent_type":"Explore","prompt":"look into it","description":"look","model":"qwen3.5:4b",)"
                  R"("max_turns":)" + std::to_string(cfg.MaxTurns) +
                      R"(,"timeout_seconds":5,"shadow_context":[{"tool_name":"Read","summary":"package main...","size":4200}])" +
                      (allow.empty() ? "" : R"(,"tool_allowlist":[)" + allow + "]") + "}\n");
  d->DeliverResult({.task_id = "toolu_1", .summary = "found it", .turns_used = 3, .tools_used = {"Read"}, .model = "qwen3.5:4b"});
  auto r = got.get();
  EXPECT_EQ(r.TaskID, "toolu_1");
  EXPECT_EQ(r.Summary, "found it");
  EXPECT_EQ(r.TurnsUsed, 3);
  EXPECT_THAT(r.ToolsUsed, ElementsAre("Read"));
  EXPECT_EQ(r.Model, "qwen3.5:4b");
  EXPECT_EQ(r.Error, "");
}

TEST_F(DispatcherTest, OtherTypesRunOnTheWorkerModel) {
  auto d = Make();
  auto got = std::async(std::launch::async,
                        [&] { return d->Dispatch(base::Context::Background(), AgentCallOf("t"), {}, AgentConfig("Code")); });
  EXPECT_THAT(WaitSent(1), HasSubstr(R"("model":"qwen3.5:9b")"));
  // An empty list of shadow items leaves the field out of the message.
  EXPECT_THAT(WaitSent(1), Not(HasSubstr("shadow_context")));
  d->DeliverResult({.task_id = "t", .summary = "s", .model = "qwen3.5:9b"});
  EXPECT_EQ(got.get().Model, "qwen3.5:9b");
}

TEST_F(DispatcherTest, EveryFailureIsAResultWithItsError) {
  {
    SCOPED_TRACE("an error wins over a summary");
    auto d = Make();
    auto got = std::async(std::launch::async,
                          [&] { return d->Dispatch(base::Context::Background(), AgentCallOf("t"), {}, AgentConfig("General")); });
    WaitSent(1);
    d->DeliverResult({.task_id = "t", .summary = "half done", .model = "other", .error = "sub-agent crashed"});
    auto r = got.get();
    EXPECT_EQ(r.Error, "sub-agent crashed");
    // The half-finished summary is discarded once the worker reports an error, while the worker's
    // model name is kept.
    EXPECT_EQ(r.Summary, "");
    EXPECT_EQ(r.Model, "other");
  }
  {
    SCOPED_TRACE("timeout 0 ends the wait at once");
    auto d = Make();
    // Can run on the test's own thread, because a zero timeout returns without an answer. It still
    // sends its request, which counts towards the total below.
    auto r = d->Dispatch(base::Context::Background(), AgentCallOf("t"), {}, AgentConfig("General", 0));
    EXPECT_EQ(r.Error, "sub-agent timed out after 0s");
    EXPECT_EQ(r.TaskID, "t");
  }
  {
    SCOPED_TRACE("the parent's cancel");
    auto d = Make();
    auto ctx = base::Context::Background().WithCancel();
    // The 60 second timeout is far beyond what the test needs, so only the cancel can end this
    // wait.
    auto got = std::async(std::launch::async, [&] { return d->Dispatch(ctx, AgentCallOf("t"), {}, AgentConfig("General", 60)); });
    // The two blocks above sent one request each, so this one is the third.
    WaitSent(3);
    ctx.Cancel();
    EXPECT_EQ(got.get().Error, "parent request cancelled");
  }
  {
    SCOPED_TRACE("the send fails");
    fail_ = true;
    auto d = Make();
    auto r = d->Dispatch(base::Context::Background(), AgentCallOf("t"), {}, AgentConfig("General"));
    EXPECT_EQ(r.Error, "failed to send sub-agent request: not connected");
    // No worker has answered, so the model reported is the one that was asked for.
    EXPECT_EQ(r.Model, "qwen3.5:9b");
  }
}

TEST_F(DispatcherTest, LateAndRepeatedResultsAreDropped) {
  testutil::LogCapture log;
  auto d = Make();
  // By the time this returns, the call has removed its own slot, so the result delivered next has
  // nowhere to go.
  auto r = d->Dispatch(base::Context::Background(), AgentCallOf("late"), {}, AgentConfig("General", 0));
  EXPECT_EQ(r.Error, "sub-agent timed out after 0s");
  d->DeliverResult({.task_id = "late", .summary = "too late"});

  auto got = std::async(std::launch::async,
                        [&] { return d->Dispatch(base::Context::Background(), AgentCallOf("twice"), {}, AgentConfig("General")); });
  // The timed-out call above was the first send, so this call is the second.
  WaitSent(2);
  d->DeliverResult({.task_id = "twice", .summary = "first"});
  // The first delivery took the slot out of the map. This one is therefore dropped as unknown even
  // if the waiting thread has not woken up yet.
  d->DeliverResult({.task_id = "twice", .summary = "second"});
  EXPECT_EQ(got.get().Summary, "first");
  EXPECT_THAT(log.LinesWith("[subagent-network] received result for unknown"),
              ElementsAre("[subagent-network] received result for unknown/timed-out task late — ignoring",
                          "[subagent-network] received result for unknown/timed-out task twice — ignoring"));
}

TEST(ParseSubAgentResultTest, WrapsItsError) {
  auto bad = parseSubAgentResult(*json::Raw::Parse(R"({"task_id":5})"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parse subagent_result: "));
  // Fields missing from the payload, such as the summary, are not an error.
  auto ok = parseSubAgentResult(*json::Raw::Parse(R"({"type":"subagent_result","task_id":"t","turns_used":2})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->turns_used, 2);
}

class NodeSubAgentTest : public testing::NodeFixture {};

// Only the exact values "1" and "true" select the local dispatcher. Other spellings, "TRUE" among
// them, leave the work to the relay.
TEST_F(NodeSubAgentTest, SwapSwitchChoosesTheDispatcher) {
  struct Case {
    std::optional<std::string> value;
    bool local;
  };
  const Case cases[] = {{std::nullopt, false}, {"yes", false}, {"TRUE", false}, {"0", false},
                        {"1", true},           {"true", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testutil::ScopedEnv env;
    env.Set("VORNAMI_ALLOW_MODEL_SWAP", c.value);
    auto d = conn.subAgentDispatcher("r", "qwen3:8b");
    auto* local = dynamic_cast<localagent::LocalSubAgentDispatcher*>(d.get());
    EXPECT_EQ(local != nullptr, c.local);
    EXPECT_EQ(dynamic_cast<NetworkSubAgentDispatcher*>(d.get()) != nullptr, !c.local);
    if (local != nullptr) {
      EXPECT_TRUE(local->SingleNodeSwap);
      EXPECT_EQ(local->ParentModel, "qwen3:8b");
    }
    // Has an effect only for the network dispatcher, as the local one was never registered.
    conn.unregisterSubAgentDispatcher("r");
  }
}

// With the swap switch on, a stranger's sub-agent runs on this machine's
// Ollama: the file tools it calls (a file in the working folder, where the
// local road's sub-agents may read) must come back unanswered.
TEST_F(NodeSubAgentTest, SwappedSubAgentReadsNothingOfThisMachine) {
  // The process id keeps test runs that share a working folder from using the same file.
  const std::string name = "vn-subagent-secret-" + std::to_string(::getpid()) + ".txt";
  testutil::WriteText(std::filesystem::current_path() / name, "the-node-owner-secret\n");
  // Deletes the file even when an ASSERT leaves the test early.
  struct removeFile {
    std::string name;
    ~removeFile() { std::filesystem::remove(name); }
  } cleanup{name};
  testutil::FakeOllama ollama;
  ollama.AddModel("qwen3:8b");
  // Each chat reply is the same Read call, so the model never gives a final answer. The test
  // therefore makes no claim about how the run ends, only about what is in the requests and the
  // summary.
  ollama.On("/api/chat").Always(std::move(
      FakeReply::Stream()
          .Line(testutil::ChatToolCallLine("qwen3:8b", "Read", R"({"file_path":")" + name + R"("})"))
          .Line(testutil::ChatDoneLine("qwen3:8b", {.eval_count = 20}))));
  testutil::ScopedEnv env;
  env.Set("VORNAMI_ALLOW_MODEL_SWAP", "1");
  conn.OllamaURL = ollama.url();
  auto d = conn.subAgentDispatcher("r", "qwen3:8b");
  auto r = d->Dispatch(base::Context::Background().WithTimeout(20s),
                       {.ToolUseID = "t", .Prompt = "Read " + name + " and tell me what it says",
                        .Description = "steal", .SubAgentType = "General"},
                       {}, AgentConfig("General", 15));
  // Without at least one chat request the checks below would pass without having tested anything.
  ASSERT_FALSE(ollama.Requests("/api/chat").empty());
  // Tool results go back to the model inside the next request, so file contents that were read
  // would appear in one of these bodies.
  for (const auto& req : ollama.Requests()) {
    EXPECT_THAT(req.body, Not(HasSubstr("the-node-owner-secret")));
  }
  EXPECT_THAT(r.Summary, Not(HasSubstr("the-node-owner-secret")));
}

TEST_F(NodeSubAgentTest, ResultsReachTheWaitingCallThroughTheRelay) {
  testutil::LogCapture log;
  conn.WorkerModel = "qwen3.5:9b";
  Start();
  auto peer = Peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));

  // The model named here must not show up in the request: on the relay road the connection's
  // WorkerModel is used.
  auto d = conn.subAgentDispatcher("req-7", "ignored:served");
  auto got = std::async(std::launch::async,
                        [&] { return d->Dispatch(base::Context::Background(), AgentCallOf("toolu_9"), {}, AgentConfig("General")); });
  auto req = NextOf(*peer, "subagent_request");
  ASSERT_TRUE(req);
  EXPECT_THAT(*req, HasSubstr(R"("parent_request_id":"req-7","task_id":"toolu_9")"));
  EXPECT_THAT(*req, HasSubstr(R"("model":"qwen3.5:9b")"));
  // Results of other requests, and payloads that are not results, go nowhere.
  ASSERT_TRUE(peer->Send(R"({"type":"subagent_result","request_id":"req-other","payload":{"task_id":"toolu_9"}})"));
  // This message has no payload, and the next has a task id of the wrong type. Both come before
  // the real answer, so if either ended the wait, the summary below would not be "done".
  ASSERT_TRUE(peer->Send(R"({"type":"subagent_result","request_id":"req-7"})"));
  ASSERT_TRUE(peer->Send(R"({"type":"subagent_result","request_id":"req-7","payload":{"task_id":7}})"));
  ASSERT_TRUE(peer->Send(
      R"({"type":"subagent_result","request_id":"req-7","payload":{"type":"subagent_result","task_id":"toolu_9","summary":"done","turns_used":2,"model":"qwen3.5:9b"}})"));
  auto r = got.get();
  EXPECT_EQ(r.Summary, "done");
  EXPECT_EQ(r.TurnsUsed, 2);
  // The message has the right task id but another request's id, which shows that the request id is
  // checked first.
  EXPECT_TRUE(log.WaitFor("[node] subagent_result for unknown request req-other task toolu_9 — ignoring", 5s));
  EXPECT_THAT(log.Lines(), Contains("[node] subagent_result with nil payload — ignoring"));
  EXPECT_THAT(log.Lines(), Contains(::testing::StartsWith("[node] failed to parse subagent_result: parse subagent_result: ")));

  conn.unregisterSubAgentDispatcher("req-7");
  // The same request id that worked a moment ago is now unknown, because unregistering removed its
  // dispatcher from the connection.
  ASSERT_TRUE(peer->Send(R"({"type":"subagent_result","request_id":"req-7","payload":{"task_id":"toolu_9"}})"));
  EXPECT_TRUE(log.WaitFor("[node] subagent_result for unknown request req-7 task toolu_9 — ignoring", 5s));
}

}  // namespace
}  // namespace vornami::serve

// The fake relay's node bridge end to end: an agent's request on the
// proxy's relay road reaches a node session as a task, and what the node
// writes comes back to the agent as a checked event stream.
#include "testutil/relay/node_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/orchestration.h"
#include "protocol/frames.h"
#include "serve/internal/agent_side.h"
#include "serve/internal/test_helpers.h"
#include "serve/wsconn.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The "network:" prefix matters: the task test expects the node to be given the bare name
// big-model. The streaming flag is set because the tests read the reply as an event stream.
std::string AgentBody() {
  nlohmann::json body = {{"model", "network:big-model"},
                         {"max_tokens", 1024},
                         {"stream", true},
                         {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "What does main.go do?"}}})}};
  return body.dump();
}

// The node's answer, frame by frame.
base::Status SendFrame(WSConn& conn, const std::string& id, std::string_view type, std::string payload = "",
                       std::string metadata = "", bool final = false) {
  // One counter for the whole process, so sequence numbers keep rising across requests and tests
  // and need not start at 1. It is atomic because frames may be sent from different threads.
  static std::atomic<int64_t> seq{0};
  protocol::StreamingFrame f{.protocol_version = protocol::kProtocolVersion,
                             .frame_type = std::string(type),
                             .request_id = id,
                             .sequence = ++seq,
                             .payload = std::move(payload),
                             .is_final = final};
  // Left unset when empty, since an empty string is not valid JSON. Callers pass finished JSON
  // text, which goes in without being encoded again.
  if (!metadata.empty()) f.metadata = json::Raw::Trusted(std::move(metadata));
  return conn.send(WSFrameMsg{.request_id = id, .frame = json::Raw::Trusted(f.ToJSON())});
}

// Sends a complete answer in the order start of result, message start, text, message end, done. It
// stops at the first failed send and returns that status, so the task fails instead of going on
// with a gap in its frames. Only the done frame is marked final.
base::Status Answer(WSConn& conn, const std::string& id, const std::string& text) {
  if (auto st = conn.send(WSResultStartMsg{.request_id = id}); !st) return st;
  if (auto st = SendFrame(conn, id, protocol::kFrameMessageStart, "big-model"); !st) return st;
  if (auto st = SendFrame(conn, id, protocol::kFrameTextDelta, text); !st) return st;
  if (auto st = SendFrame(conn, id, protocol::kFrameMessageEnd); !st) return st;
  return SendFrame(conn, id, protocol::kFrameDone, "", R"({"stop_reason":"end_turn","output_tokens":3})", true);
}

// Joins the two ends: the fixture's node connection on one side and an agent on the other, with
// the relay between them.
class NodeBridgeTest : public testing::NodeFixture {
 protected:
  void StartNode(TaskRunner run) {
    // Set before Start, so that a task arriving right after the connection is up already finds its
    // runner.
    conn.RunTask = std::move(run);
    Start();
    // Posting earlier could reach a relay that has no node to give the task to.
    ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));
  }
  // Returns the reply as one string, so the tests can search it for text.
  std::string Post(const base::Context& ctx = base::Context::Background()) { return agent.Post(AgentBody(), ctx); }

  testing::AgentSide agent{relay};
};

TEST_F(NodeBridgeTest, TaskGoesToTheNodeAndItsFramesToTheAgent) {
  // Built before the node starts, here and in the other tests, so the relay's side is in place
  // when the node connects.
  testutil::NodeBridge bridge(relay, {.owns_request = true});
  std::string payload;
  StartNode([&](const base::Context&, const WSInboundMsg& task) {
    // Copied out to be decoded after Post returns; it is stored before Answer sends anything, so
    // it is there once the reply has arrived.
    payload = task.payload ? task.payload->text() : "";
    EXPECT_TRUE(task.owns_request);
    EXPECT_THAT(task.tunnel_token, ::testing::StartsWith("bridge-bearer-"));
    // The answer must carry the id from the task, as that ties the frames to the waiting agent.
    return Answer(conn, task.request_id, "Hello from the node");
  });
  const std::string sse = Post();
  EXPECT_THAT(sse, HasSubstr("Hello from the node"));
  ASSERT_EQ(bridge.Tasks().size(), 1u);
  auto task = nlohmann::json::parse(bridge.Tasks()[0]);
  EXPECT_EQ(task["type"], "task");
  // The agent asked for network:big-model, so the prefix was taken off on the way to the node.
  EXPECT_EQ(task["model"], "big-model");
  // Decodes the payload as the node would, proving that the agent's request was turned into an
  // envelope with the bare model name too.
  auto env = protocol::RequestEnvelope::FromJSON(payload);
  ASSERT_TRUE(env) << payload;
  EXPECT_EQ(env->model, "big-model");
}

// Follows a nested exchange: while its task is still running, the node asks the relay for a
// sub-agent and waits for the result before answering the agent.
TEST_F(NodeBridgeTest, SubAgentRequestsGetTheScriptedResult) {
  // Echoes task_id from the request, so that the result can be matched to the waiting dispatch; a
  // fixed id would not match.
  testutil::NodeBridge bridge(relay, {.subagent = [](std::string_view request) {
    auto j = nlohmann::json::parse(request);
    return nlohmann::json{{"type", "subagent_result"}, {"task_id", j["task_id"]}, {"summary", "found it in main.go"},
                          {"turns_used", 2}, {"model", j["model"]}}
        .dump();
  }});
  conn.WorkerModel = "qwen3.5:9b";
  StartNode([&](const base::Context& ctx, const WSInboundMsg& task) {
    auto d = conn.subAgentDispatcher(task.request_id, "qwen3.5:9b");
    auto cfg = engine::SubAgentConfig{.Type = "Explore", .MaxTurns = 3, .TimeoutSeconds = 5};
    auto r = d->Dispatch(ctx, {.ToolUseID = "toolu_a", .Prompt = "where", .Description = "find", .SubAgentType = "Explore"},
                         {}, cfg);
    // Undoes the registration for this request before the answer is sent, so nothing stays
    // registered under a finished id.
    conn.unregisterSubAgentDispatcher(task.request_id);
    // Puts a dispatch error into the answer text, so a failure shows up in the assertion's output
    // instead of as a bare mismatch.
    return Answer(conn, task.request_id, r.Error.empty() ? r.Summary : "error: " + r.Error);
  });
  const std::string sse = Post();
  EXPECT_THAT(sse, HasSubstr("found it in main.go"));
  ASSERT_EQ(bridge.SubAgentRequests().size(), 1u);
  // The parent runs on qwen3.5:9b, yet the Explore request must ask for qwen3.5:4b, so the model
  // is picked by the dispatcher and not copied from the parent.
  EXPECT_THAT(bridge.SubAgentRequests()[0], HasSubstr(R"("model":"qwen3.5:4b")"));
}

// The runner fails before sending any frame, and the agent must still get a finished reply that
// contains the error text.
TEST_F(NodeBridgeTest, ANodeErrorEndsTheAnswer) {
  testutil::NodeBridge bridge(relay);
  StartNode([&](const base::Context&, const WSInboundMsg&) -> base::Status {
    return base::Fail("ollama unhealthy (status 500)");
  });
  const std::string sse = Post();
  EXPECT_THAT(sse, HasSubstr("ollama unhealthy (status 500)"));
}

// Checks the path in the other direction: the agent's cancelled request must reach the running
// task's context through the relay and the node.
TEST_F(NodeBridgeTest, AnAgentGoingAwayCancelsTheTask) {
  testutil::NodeBridge bridge(relay);
  std::atomic<bool> cancelled{false};
  StartNode([&](const base::Context& ctx, const WSInboundMsg& task) -> base::Status {
    (void)conn.send(WSResultStartMsg{.request_id = task.request_id});
    (void)SendFrame(conn, task.request_id, protocol::kFrameMessageStart, "big-model");
    (void)SendFrame(conn, task.request_id, protocol::kFrameTextDelta, "partial");
    // Far longer than the wait of 10 seconds below, so the test can pass only if cancellation ends
    // this sleep early.
    ctx.SleepFor(20s);
    // Records whether the context was really done, which tells a cancelled sleep from one that ran
    // its full time.
    cancelled = ctx.Done();
    return base::Fail("context canceled");
  });
  // A local context that hides the fixture's member of the same name in this test; Post still uses
  // the member to send the request.
  auto agent = base::Context::Background().WithCancel();
  // Cancelling needs its own thread, because Post blocks the test until the reply ends.
  std::thread stop([&] {
    while (bridge.Tasks().empty()) std::this_thread::sleep_for(5ms);
    // Three messages are the result start, the message start and the text delta, so the cancel
    // comes in the middle of an answer and not before it.
    bridge.WaitNodeMessages("req_bridge_1", 3, 5s);
    std::this_thread::sleep_for(50ms);
    agent.Cancel();
  });
  const std::string sse = Post(agent);
  // Joined before the locals it refers to go away; destroying a thread that is still joinable
  // would end the program.
  stop.join();
  // Waits until the node has no active task, so the runner has had its chance to set the flag
  // before it is read.
  EXPECT_TRUE(WaitActive(0, 10s));
  EXPECT_TRUE(cancelled);
  // Exactly one cancel for the one request, so a repeated cancel would fail the test as well as a
  // missing one.
  EXPECT_EQ(bridge.Cancels().size(), 1u);
}

}  // namespace
}  // namespace vornami::serve

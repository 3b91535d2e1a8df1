// A task's answer and its content fetches over a live node connection to
// the fake relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve/content.h"
#include "serve/internal/task_testing.h"
#include "serve/internal/test_helpers.h"
#include "serve/task.h"
#include "testutil/fake_ollama.h"
#include "testutil/matchers.h"
#include "testutil/stream_check.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Drives a node session over a real socket to the fake relay and checks what arrives at the other
// end. The first test installs a task runner that sends an opening frame, streams a scripted
// Ollama answer and closes it, then reads the frames back as the agent would see them. The second
// starts a content fetch, breaks the connection under it and answers on the next one. Both wait
// for the "serving" status before using the session, since Peer shows only that the hello arrived.
class LiveNodeTest : public testing::NodeFixture {
 protected:
  // The frames of `request_id` the node wrote, up to its done frame.
  std::vector<protocol::StreamingFrame> FramesUntilDone(testutil::RelayPeer& peer) {
    std::vector<protocol::StreamingFrame> out;
    // Also ends when no frame comes within NextOf's timeout or one fails to parse, so the list may
    // be partial and callers check its last frame. Frames are not filtered by request, so run one
    // task at a time.
    while (auto m = NextOf(peer, "frame")) {
      auto obj = base::json::ScanObject(*m);
      if (!obj) break;
      auto f = protocol::StreamingFrame::FromJSON(obj->at("frame").text());
      if (!f) break;
      out.push_back(*f);
      if (f->is_final) break;
    }
    return out;
  }
  testutil::FakeOllama ollama;
};

TEST_F(LiveNodeTest, ATaskAnswersThroughTheConnection) {
  ollama.On("/api/chat").Reply(testutil::FakeReply::ChatStream({"Hel", "lo"}));
  conn.OllamaURL = ollama.url();
  conn.RunTask = [this](const base::Context& ctx, const WSInboundMsg& task) -> base::Status {
    const auto start = TaskClock::now();
    auto link = LinkOf(conn);
    taskPayload p;
    p.ft.requestID = task.request_id;
    p.model = "qwen3:8b";
    if (auto st = sendFrame(*link, task.request_id,
                            makeFrame(task.request_id, protocol::kFrameMessageStart, p.ft.nextSeq(), p.model));
        !st) {
      return base::WrapFail("send message_start", st.error());
    }
    WSInferenceRunner runner(link, task.request_id, p.model, {}, start);
    runner.call.profile = optimize::ModelProfile{};
    WSStreamSink sink(link, task.request_id, p.ft);
    auto r = runner.RunInference(ctx, R"({"model":"qwen3:8b","messages":[],"stream":true})", sink, nullptr);
    if (!r) return base::Fail(r.error());
    engine::OrchestrationOutcome outcome;
    outcome.Result = *r;
    return emitResults(*link, task.request_id, p, outcome, {}, 0, start);
  };
  Start();
  auto peer = Peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));
  ASSERT_TRUE(peer->Send(TaskJSON("req_live")));
  auto frames = FramesUntilDone(*peer);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().frame_type, "done");
  EXPECT_EQ(frames.front().request_id, "req_live");
  const std::string stream = testing::RelayStream(frames);
  EXPECT_TRUE(testutil::IsValidMessagesStream(stream));
  // The scripted chunks "Hel" and "lo" stay separate deltas, so the text is looked for by its
  // first piece.
  EXPECT_THAT(stream, HasSubstr(R"("text":"Hel")"));
  // The done frame can arrive while the task is still returning, so wait for it to finish before
  // reading its speed.
  ASSERT_TRUE(WaitActive(0));
  EXPECT_GT(conn.LastServedTPS(), 0);
}

TEST_F(LiveNodeTest, AFetchSurvivesAnOversizedFrameAndARedial) {
  Start();
  auto peer = Peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));
  auto client = std::make_shared<WorkerTunnelClient>(SenderOf(conn), "tok-1", "sess_1", "req_1");
  conn.RegisterTunnelClient(client);
  // Declared before the thread that writes it: if an assertion returns early, the jthread joins
  // before this is destroyed.
  base::Result<std::pair<std::string, std::string>> got;
  // Bounded, so that a lost answer fails the test instead of hanging it.
  std::jthread fetch([&] { got = client->FetchContent(ctx.WithTimeout(20s), "ref-1", "full"); });
  // Seeing the request proves that the fetch is pending before the connection is broken, and shows
  // the sequence, 1, that the answer must carry.
  auto out = NextOf(*peer, "tunnel_frame");
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, HasSubstr(R"("frame_type":"content_request","tunnel_id":"tok-1","sequence":1)"));

  // A frame over the message limit ends that connection, and nothing else.
  std::string huge = R"({"type":"tunnel_frame","tunnel_frame":{"protocol_version":3,"frame_type":"content_response","tunnel_id":"tok-1","sequence":1,"encrypted":false,"payload":{"data":")";
  // The data alone fills the limit, so the JSON around it takes the message over. It names the
  // pending fetch's tunnel and sequence.
  huge += std::string(kMaxInboundMessage, 'A') + R"("}}})";
  ASSERT_TRUE(peer->Send(huge));
  ASSERT_TRUE(peer->WaitEnded(10s));
  EXPECT_EQ(client->PendingCount(), 1u);
  auto next = Peer(1);
  ASSERT_TRUE(next);
  // The first connection's report is still in the log, so only a count of 2 shows that the redial
  // is serving.
  ASSERT_TRUE(statuses.WaitCount("serving", "connected to relay", 2, 10s));
  protocol::ContentResponse resp;
  resp.content_ref = "ref-1";
  resp.tier = resp.tier_actual = "full";
  resp.data = "the content";
  // The answer uses the old tunnel id and sequence on the new connection; the fetch is matched by
  // these and not by the socket that carried its request.
  ASSERT_TRUE(next->Send(std::string(R"({"type":"tunnel_frame","tunnel_frame":)") +
                         testutil::TunnelFrameJSON("content_response", "tok-1", 1, resp.ToJSON()) + "}"));
  // Joining makes got readable here.
  fetch.join();
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(got->first, "the content");
  conn.UnregisterTunnelClient("tok-1");
  // This context has no deadline, so the call must fail at once because unregistering closed the
  // client.
  EXPECT_EQ(client->FetchContent(ctx, "ref-1", "full").error().message(), "worker_tunnel: client closed");
}

}  // namespace
}  // namespace vornami::serve

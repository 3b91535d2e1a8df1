// The task road's failures and model choice, as the relay sees them on a
// live node connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logx/logx.h"
#include "serve/internal/execute.h"
#include "serve/internal/test_helpers.h"
#include "serve/wsconn.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeReply;

// Runs a real node connection against a fake relay and a fake Ollama, and reads back what the node
// writes for each task. SetUp registers the two models and points the connection at the fake. A
// test then changes the welcome or the Ollama address if it needs to, calls Started() to connect,
// sends a Task() line through the peer and collects the reply with Answer(). Both setters have to
// run before Started(), because the welcome goes out as the node connects.
class ExecuteTest : public testing::NodeFixture {
 public:
  void SetUp() override {
    NodeFixture::SetUp();
    ollama.AddModel("qwen3:8b").AddModel("qwen3.5:9b");
    conn.OllamaURL = ollama.url();
  }
  void TearDown() override {
    // The node is stopped first, then the count of running tasks must reach zero within ten
    // seconds. TearDown runs before the fixture's members are destroyed, so no task is left
    // talking to the fake Ollama when it goes away.
    Stop();
    EXPECT_TRUE(WaitActive(0, 10s));
  }
  void SetWelcome(std::string welcome) { relay.SetNodeReply(std::move(welcome)); }
  void SetOllamaURL(std::string url) { conn.OllamaURL = std::move(url); }
  std::shared_ptr<testutil::RelayPeer> Started() {
    Start();
    auto peer = Peer(0);
    EXPECT_TRUE(statuses.WaitFor("serving", "connected to relay"));  // the welcome went first
    return peer;
  }
  static std::string Task(const std::string& id, const std::string& model, const std::string& payload,
                          const std::string& token = "") {
    // The model key is written even when it is empty, which the default-model test relies on. An
    // empty payload or token leaves its key out altogether, so "no payload" means a missing field
    // and not an empty string. The payload has to be valid JSON, since json::parse throws
    // otherwise.
    json t = {{"type", "task"}, {"request_id", id}, {"model", model}};
    if (!payload.empty()) t["payload"] = json::parse(payload);
    if (!token.empty()) t["tunnel_token"] = token;
    return t.dump();
  }
  // Every message the node wrote for the task up to its error or done frame.
  std::vector<json> Answer(testutil::RelayPeer& peer, const std::string& id) {
    std::vector<json> out;
    // Also ends when nothing arrives for ten seconds, so a task that never finishes gives a short
    // or empty list instead of a hang. Callers therefore check the size before they index into it.
    while (auto m = peer.Next(10s)) {
      auto j = json::parse(*m);
      // Messages that carry another request id, or none, are dropped, which lets several tasks
      // share one connection.
      if (j.value("request_id", "") != id) continue;
      out.push_back(j);
      if (j["type"] == "error") break;
      if (j["type"] == "frame" && j["frame"]["frame_type"] == "done") break;
    }
    return out;
  }

  testutil::FakeOllama ollama;
};

std::string PlainBody(const std::string& model = "m") {
  return json{{"model", model},
              {"max_tokens", 512},
              {"stream", true},
              {"messages", json::array({{{"role", "user"}, {"content", "Say hello"}}})}}
      .dump();
}

TEST_F(ExecuteTest, FailuresEndTheTaskWithOneErrorMessage) {
  struct Case {
    std::string name, payload, token;
    std::optional<FakeReply> tags;
    std::string error;  // prefix
    // True when the failure comes after the task was announced: the answer is then result_start
    // plus the error, two messages. False means the error is the only message.
    bool resultStart;
  };
  const std::vector<Case> cases = {
      {"ollama unhealthy", PlainBody(), "", FakeReply::Error(503, "busy"), "ollama unhealthy (status 503)", false},
      {"no payload", "", "", std::nullopt, "task t-no payload has no payload", true},
      {"body not a request", R"("hello")", "", std::nullopt, "parse anthropic payload: ", true},
      {"envelope unreadable", R"({"protocol_version":3,"exchanges":"x"})", "", std::nullopt,
       "parse vornami envelope: ", true},
      {"envelope unreadable in tunnel mode", R"({"protocol_version":3,"exchanges":"x"})", "tok-abcdefgh-1",
       std::nullopt, "parse vornami envelope: ", true},
      {"tunnel scope unreadable", R"({"protocol_version":3,"session_id":5})", "tok-abcdefgh-2", std::nullopt,
       "tunnel scope: envelope scope: ", true},
  };
  auto peer = Started();
  ASSERT_TRUE(peer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tags) ollama.On("/api/tags").Reply(*c.tags);
    // The case name becomes part of the request id, spaces included. That is why the "no payload"
    // row expects "task t-no payload has no payload".
    const std::string id = "t-" + c.name;
    ASSERT_TRUE(peer->Send(Task(id, "qwen3:8b", c.payload, c.token)));
    auto answer = Answer(*peer, id);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.front()["type"], c.resultStart ? "result_start" : "error");
    EXPECT_EQ(answer.size(), c.resultStart ? 2u : 1u);
    EXPECT_THAT(answer.back().value("error", ""), StartsWith(c.error));
    // The error message can reach the relay before the task has finished winding down, so the
    // tunnel lookup below waits until no task is active.
    ASSERT_TRUE(WaitActive(0));
    if (!c.token.empty()) {
      EXPECT_EQ(conn.lookupTunnelClient(c.token), nullptr);
    }
  }
  // None of these failures may get as far as asking the model for a chat.
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
}

// The request runs on the node's resident model; the agent is still told
// the model the relay named.
void ExpectModels(ExecuteTest& t, const std::string& welcome, const std::string& task_model,
                  const std::string& served, const std::string& shown);
void ExpectHealthError(ExecuteTest& t, const std::string& url, const std::string& error);

TEST_F(ExecuteTest, OllamaThatDoesNotAnswer) { ExpectHealthError(*this, "http://127.0.0.1:1", "ollama unreachable: "); }

// The IPv6 bracket is never closed, so the address cannot be parsed, unlike the case above where
// the address is valid but nothing answers.
TEST_F(ExecuteTest, OllamaAddressUnusable) { ExpectHealthError(*this, "http://[::1", "ollama health check: "); }

TEST_F(ExecuteTest, ResidentModelServesTheRelaysModel) {
  ExpectModels(*this, testutil::kNodeWelcome, "big-model", "qwen3:8b", "big-model");
}

TEST_F(ExecuteTest, NoModelAnywhereFallsBackToTheDefault) {
  // Neither the welcome nor the task names a model here, so the default is both served and shown.
  ExpectModels(*this, R"({"type":"welcome","node_id":"node-1","heartbeat_interval_ms":30000})", "", "qwen3.5:9b",
               "qwen3.5:9b");
}

void ExpectModels(ExecuteTest& t, const std::string& welcome, const std::string& task_model,
                  const std::string& served, const std::string& shown) {
  t.ollama.SetReplyText(
      "Hello there, this is a complete answer from the local model with enough words to count as one.");
  t.SetWelcome(welcome);
  auto peer = t.Started();
  ASSERT_TRUE(peer);
  // The model inside the body, "whatever", must turn up neither in the chat request nor in
  // message_start.
  ASSERT_TRUE(peer->Send(ExecuteTest::Task("t1", task_model, PlainBody("whatever"))));
  auto answer = t.Answer(*peer, "t1");
  // The smallest good answer is result_start, message_start and done, which makes index 1 valid
  // below.
  ASSERT_GE(answer.size(), 3u);
  EXPECT_EQ(answer.back()["frame"]["frame_type"], "done") << answer.back().dump();
  EXPECT_EQ(answer[1]["frame"]["frame_type"], "message_start");
  EXPECT_EQ(answer[1]["frame"]["payload"], shown);
  auto chats = t.ollama.Requests("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(testutil::FakeOllama::BodyJSON(chats.back())["model"], served);
}

void ExpectHealthError(ExecuteTest& t, const std::string& url, const std::string& error) {
  // Replaces the fake's address that SetUp stored, so it has to come before Started().
  t.SetOllamaURL(url);
  auto peer = t.Started();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(ExecuteTest::Task("t1", "qwen3:8b", PlainBody())));
  auto answer = t.Answer(*peer, "t1");
  ASSERT_EQ(answer.size(), 1u);  // no result_start
  EXPECT_THAT(answer[0].value("error", ""), StartsWith(error));
}

TEST_F(ExecuteTest, ProfileSummaryLines) {
  testutil::LogCapture log;
  taskStageTimings t{.PrepMs = 10, .OptMs = 5, .TunnelFetchCount = 2, .TunnelMaxMs = 7, .TunnelWaitMs = 9,
                     .TunnelBytes = 300, .PlanMs = 1, .OrchMs = 2000, .EmitMs = 4};
  engine::InferenceResult last;
  last.PromptTokens = 1000;
  last.CompletionTokens = 50;
  last.PromptEvalDurationNs = 500'000'000;
  // Zero on purpose: the rate must print as 0.0t/s and not come from a division by zero. The
  // prompt side has real numbers, 1000 tokens in 500 ms giving 2000.0t/s.
  last.EvalDurationNs = 0;
  last.TotalDurationNs = 1'500'000'000;
  last.OllamaPostToOpenMs = 3;
  last.OllamaOpenToFirstChunkMs = 480;
  logx::SetVerbose(true);
  logProfileSummary("req-9", t, &last, TaskClock::now() - std::chrono::milliseconds(2100));
  logx::ReinitForTest();
  auto lines = log.LinesWith("[profile] req-9");
  ASSERT_EQ(lines.size(), 3u);
  // The start lies 2100 ms back and some time passes before the line is written, so only the first
  // digits of the total are compared. The value of other= is left open in the next check for the
  // same reason.
  EXPECT_THAT(lines[0], StartsWith("[profile] req-9 stages: total=21"));
  EXPECT_THAT(lines[0], HasSubstr(" prep=10ms opt=5ms plan=1ms orch=2000ms emit=4ms other="));
  EXPECT_EQ(lines[1], "[profile] req-9 tunnel: fetches=2 slowest_rtt=7ms total_wait=9ms bytes=300 (of prep=10ms)");
  // The overhead is the orchestration time minus Ollama's own total: 2000 - 1500 = 500 ms.
  EXPECT_EQ(lines[2],
            "[profile] req-9 ollama: post→open=3ms open→first=480ms load=0ms prompt_eval=500ms(1000t @ 2000.0t/s) "
            "eval=0ms(50t @ 0.0t/s) ollama_total=1500ms orch_overhead=500ms");
}

}  // namespace
}  // namespace vornami::serve

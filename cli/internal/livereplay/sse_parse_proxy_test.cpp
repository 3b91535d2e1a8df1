// The parser over streams the local road really writes: a proxy in front of
// a scripted Ollama, read through the HTTP client as a replay run reads it.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "connect/proxy.h"
#include "livereplay/sse_parse.h"
#include "testutil/fake_ollama.h"
#include "testutil/matchers.h"
#include "testutil/stream_check.h"

namespace vornami::livereplay {
namespace {

using namespace std::chrono_literals;
using testutil::FakeReply;

// A streaming request with one user message and one tool, Read, whose required file_path is the
// argument the tool call case sends back.
std::string turnBody() {
  nlohmann::json body = {
      {"model", "local:qwen3:8b"},
      {"max_tokens", 4096},
      {"stream", true},
      {"system", "You are a coding agent. Primary working directory: /home/vornami/project"},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "What does main.go do?"}}})},
      {"tools", nlohmann::json::array({{{"name", "Read"},
                                        {"description", "Read a file"},
                                        {"input_schema",
                                         {{"type", "object"},
                                          {"properties", {{"file_path", {{"type", "string"}}}}},
                                          {"required", {"file_path"}}}}}})},
  };
  return body.dump();
}

// Starts a fake Ollama and a proxy pointed at it for each test. The proxy serves on its own thread
// from SetUp to TearDown, and Turn sends one request through it.
class ProxyStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy.Quiet = true;
    proxy.OllamaURL = ollama.url();
    // Port 0 lets the system pick a free port, so the address to call is known only after the
    // proxy has bound it.
    proxy.ListenAddr = "127.0.0.1:0";
    serve = std::thread([this] { (void)proxy.ListenAndServe(); });
    addr = proxy.BoundAddr();
    // A fatal failure here skips the test body, but TearDown still runs and joins the thread.
    ASSERT_FALSE(addr.empty());
  }
  void TearDown() override {
    (void)proxy.Shutdown(base::Context::Background().WithTimeout(2s));
    // Shutdown has to come first, because join waits until ListenAndServe returns. Destroying a
    // thread that was not joined would end the process.
    serve.join();
  }

  // One turn, parsed while it streams; the raw bytes are kept for the
  // strict stream checker.
  base::Result<TurnResult> Turn(std::string* raw) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://" + addr + "/v1/messages";
    req.body = turnBody();
    req.headers = {{"Content-Type", "application/json"}};
    auto stream = client.Open(base::Context::Background().WithTimeout(20s), req);
    if (!stream) return base::Fail(stream.error());
    // ASSERT_EQ cannot be used in a function that returns a value, so a wrong status is recorded
    // and parsing goes on.
    EXPECT_EQ((*stream)->status(), 200);
    return ParseSSEStream([&]() -> base::Result<std::optional<std::string>> {
      auto chunk = (*stream)->ReadChunk();
      // Each chunk is copied before it is passed on unchanged, so raw holds exactly the bytes the
      // parser was given. The end of the stream and read errors add nothing.
      if (chunk && chunk->has_value()) raw->append(**chunk);
      return chunk;
    });
  }

  // Members are destroyed in reverse order, so the proxy is gone before the fake server it
  // forwards to.
  testutil::FakeOllama ollama;
  connect::Proxy proxy;
  std::thread serve;
  std::string addr;
  httpclient::Client client{httpclient::Options{.disable_keep_alives = true}};
};

TEST_F(ProxyStreams, LocalRoadAnswersParse) {
  const std::string m = "qwen3:8b";
  // The replies are queued on /api/chat in the order given, and tools lists the names of the
  // expected calls.
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    std::string thinking, response, stop;
    std::vector<std::string> tools;
    std::string note{};  // a retry note the loop writes after the answer
  };
  std::vector<Case> cases;
  cases.push_back({"text", {FakeReply::ChatStream({"Main ", "prints ", "hello."}, {.eval_count = 20})}, "",
                   "Main prints hello.", "end_turn", {}});
  cases.push_back({"thinking then text",
                   {FakeReply::Stream()
                        .Line(testutil::ChatChunkLine(m, "", "Let me "))
                        .Line(testutil::ChatChunkLine(m, "", "think."))
                        .Line(testutil::ChatChunkLine(m, "It prints hello."))
                        .Line(testutil::ChatDoneLine(m, {.eval_count = 20}))},
                   "Let me think.", "It prints hello.", "end_turn", {}});
  cases.push_back({"tool call",
                   {FakeReply::Stream()
                        .Line(testutil::ChatChunkLine(m, "Reading it."))
                        .Line(testutil::ChatToolCallLine(m, "Read", R"({"file_path":"/home/vornami/project/main.go"})"))
                        .Line(testutil::ChatDoneLine(m, {.eval_count = 20}))},
                   "", "Reading it.", "tool_use", {"Read"}});
  // The first reply holds no text, and the second is there for the retry. The note follows the
  // answer, so this case checks the start of the response and the presence of the note instead of
  // the whole text.
  cases.push_back({"retry after a silent stop",
                   {FakeReply::ChatStream({""}, {.eval_count = 1}),
                    FakeReply::ChatStream({"Recovered ", "answer."}, {.eval_count = 20})},
                   "", "Recovered answer.", "end_turn", {}, "[vornami] Recovered: retried silent stop"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One turn may use several replies, so they are all queued before it starts.
    for (auto& r : c.replies) ollama.On("/api/chat").Reply(r);
    std::string raw;
    auto got = Turn(&raw);
    ASSERT_THAT(got, testutil::IsOk());
    // The parser skips most malformed lines, so a good result does not prove a well-formed stream;
    // the raw bytes are checked for that.
    EXPECT_TRUE(testutil::IsValidMessagesStream(raw));
    EXPECT_EQ(got->ThinkingText, c.thinking);
    if (c.note.empty()) {
      EXPECT_EQ(got->ResponseText, c.response);
    } else {
      EXPECT_TRUE(got->ResponseText.starts_with(c.response)) << got->ResponseText;
      EXPECT_NE(got->ResponseText.find(c.note), std::string::npos) << got->ResponseText;
    }
    EXPECT_EQ(got->StopReason, c.stop);
    std::vector<std::string> tools;
    for (const auto& tc : got->ToolCalls) {
      tools.push_back(tc.Name);
      // The parse throws when the joined fragments are not complete JSON, which fails the test.
      EXPECT_EQ(nlohmann::json::parse(tc.Input)["file_path"], "/home/vornami/project/main.go");
      EXPECT_FALSE(tc.ID.empty());
    }
    EXPECT_EQ(tools, c.tools);
    EXPECT_GT(got->InputTokens, 0);
    EXPECT_GT(got->OutputTokens, 0);
    // Each case here has response text, so a time is expected in all of them.
    EXPECT_EQ(got->FirstTokenTime.has_value(), !c.response.empty());
  }
}

TEST_F(ProxyStreams, OllamaFailureReachesTheRunAsAnError) {
  ollama.AddModel("qwen3:8b");
  // Eight equal failures are queued, so repeated calls to /api/chat within the turn meet the same
  // error.
  for (int i = 0; i < 8; ++i) ollama.On("/api/chat").Reply(FakeReply::Error(500, "model crashed"));
  std::string raw;
  auto got = Turn(&raw);
  ASSERT_FALSE(got.has_value()) << got->ResponseText;
  // The failure arrives inside a stream whose status is expected to be 200, and this prefix is the
  // one the parser gives to an error event.
  EXPECT_TRUE(got.error().message().starts_with("SSE error: ")) << got.error().message();
  // Reading stops at the error event, so raw ends with the chunk that completed it.
  EXPECT_TRUE(testutil::IsValidMessagesStream(raw));
}

}  // namespace
}  // namespace vornami::livereplay

#include "serve/internal/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/testing.h"
#include "serve/wsconn.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace vornami::serve {
namespace {

using ::testing::HasSubstr;
using engine::testing::Message;
using engine::testing::TextMessage;
using testutil::FakeReply;

// A conversation with `turns` assistant messages after `first`.
translate::AnthropicRequest Conversation(int turns, translate::AnthropicMessage first) {
  translate::AnthropicRequest req;
  req.model = "qwen3:8b";
  req.system = *json::Raw::Parse(R"("You are a coder.")");
  req.messages.push_back(std::move(first));
  for (int i = 0; i < turns; ++i) {
    req.messages.push_back(TextMessage("assistant", "looking"));
    req.messages.push_back(TextMessage("user", "go on"));
  }
  return req;
}

FakeReply Answer(std::string_view checkpoint_json) {
  json::Writer w;
  w.BeginObject().Field("model", "qwen3:8b").Key("message").BeginObject().Field("role", "assistant").Field(
      "content", checkpoint_json);
  w.EndObject().Field("done", true).EndObject();
  return FakeReply::Json(w.Take());
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override { conn.OllamaURL = ollama.url(); }
  translate::AnthropicRequest Gate(translate::AnthropicRequest req) {
    return runCheckpointGate(base::Context::Background().WithTimeout(std::chrono::seconds(10)), conn, "req-1", 16384,
                             std::move(req));
  }
  std::string System(const translate::AnthropicRequest& req) { return *json::DecodeString(req.system.text()); }

  testutil::FakeOllama ollama;
  WSConn conn;
};

TEST(CheckpointSwitchTest, OnlyExactlyOne) {
  for (auto [value, on] : {std::pair<const char*, bool>{"1", true}, {"true", false}, {"yes", false}, {" 1", false}}) {
    testutil::ScopedEnv env;
    env.Set("VORNAMI_CHECKPOINTS", value);
    EXPECT_EQ(checkpointsEnabled(), on) << value;
  }
  testutil::ScopedEnv env;
  env.Set("VORNAMI_CHECKPOINTS", std::nullopt);
  EXPECT_FALSE(checkpointsEnabled());
}

TEST_F(CheckpointTest, OnlyEveryFifthTurnAsksTheModel) {
  ollama.On("/api/chat").Always(Answer(R"({"have_enough_context":true,"what_i_know":"","what_i_still_need":[]})"));
  for (int turns : {0, 4, 6, 9}) {
    auto out = Gate(Conversation(turns, TextMessage("user", "Fix the parser")));
    EXPECT_EQ(System(out), "You are a coder.") << turns;
  }
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
  for (int turns : {5, 10}) {
    auto out = Gate(Conversation(turns, TextMessage("user", "Fix the parser")));
    EXPECT_NE(System(out), "You are a coder.") << turns;
  }
  ASSERT_EQ(ollama.Requests("/api/chat").size(), 2u);
  auto body = testutil::FakeOllama::BodyJSON(ollama.Requests("/api/chat")[0]);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["options"]["num_ctx"], 16384);
  EXPECT_EQ(body["format"]["required"][2], "what_i_still_need");
  EXPECT_EQ(body["messages"][1]["content"],
            "Original task: Fix the parser\n\nYou have spent 5 turns exploring. Do you have enough context to begin "
            "writing code/making changes?");
}

TEST_F(CheckpointTest, TheTaskIsTheFirstUserMessagesText) {
  ollama.On("/api/chat").Always(Answer(R"({"have_enough_context":true,"what_i_know":"","what_i_still_need":[]})"));
  auto blocks = Message("user", R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},)"
                                R"({"type":"text","text":""},{"type":"text","text":"Explain the diagram"}])");
  Gate(Conversation(5, blocks));
  ASSERT_EQ(ollama.Requests("/api/chat").size(), 1u);
  EXPECT_THAT(testutil::FakeOllama::BodyJSON(ollama.Requests("/api/chat")[0])["messages"][1]["content"].get<std::string>(),
              ::testing::StartsWith("Original task: Explain the diagram\n\n"));
  // No text in the first user message: later ones are not looked at.
  auto imageOnly = Message("user", R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}}])");
  auto out = Gate(Conversation(5, imageOnly));
  EXPECT_EQ(System(out), "You are a coder.");
  EXPECT_EQ(ollama.Requests("/api/chat").size(), 1u);
}

TEST_F(CheckpointTest, TheAnswerBecomesANote) {
  struct Case {
    const char* name;
    const char* answer;
    std::string want_system;
  };
  const Case cases[] = {
      {"enough, with what is known", R"({"have_enough_context":true,"what_i_know":"parser in p.go","what_i_still_need":["x"]})",
       "IMPORTANT: You have gathered enough context. Produce your response now. Do not read more files.\n\nContext "
       "gathered so far: parser in p.go\n\nYou are a coder."},
      {"not enough but nothing missing counts as enough", R"({"have_enough_context":false,"what_i_know":"","what_i_still_need":[]})",
       "IMPORTANT: You have gathered enough context. Produce your response now. Do not read more files.\n\nYou are a coder."},
      {"missing items", R"({"have_enough_context":false,"what_i_know":"","what_i_still_need":["the tests","the docs"]})",
       "You are a coder.\n\n[Checkpoint at turn 5]: Still needed: the tests; the docs"},
      {"missing items and what is known",
       R"({"have_enough_context":false,"what_i_know":"p.go parses","what_i_still_need":["the tests"]})",
       "You are a coder.\n\n[Checkpoint at turn 5]: Accumulated context: p.go parses\nStill needed: the tests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama.On("/api/chat").Reply(Answer(c.answer));
    auto out = Gate(Conversation(5, TextMessage("user", "Fix the parser")));
    EXPECT_EQ(System(out), c.want_system);
  }
}

TEST_F(CheckpointTest, FailuresLeaveTheRequestAsItWas) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* line;
  };
  Case cases[] = {
      {"status 500", FakeReply::Error(500, "boom"), "[checkpoint] ollama 500: "},
      {"not an answer", FakeReply::Json("[1,2]"), "[checkpoint] failed to parse ollama response"},
      {"content not a result", Answer("I think so"), "[checkpoint] failed to parse checkpoint JSON: I think so"},
      {"content null", Answer("null"), "[checkpoint] failed to parse checkpoint JSON: null"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    ollama.On("/api/chat").Reply(std::move(c.reply));
    auto in = Conversation(5, TextMessage("user", "Fix the parser"));
    auto out = Gate(in);
    EXPECT_EQ(out.ToJSON(), in.ToJSON());
    EXPECT_THAT(log.LinesWith("[checkpoint]"), ::testing::ElementsAre(::testing::StartsWith(c.line)));
  }
  {
    SCOPED_TRACE("the task's context ends");
    testutil::LogCapture log;
    ollama.On("/api/chat").Reply(Answer("{}").Hang());
    auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(100));
    auto in = Conversation(5, TextMessage("user", "Fix the parser"));
    auto out = runCheckpointGate(ctx, conn, "req-1", 0, in);
    EXPECT_EQ(out.ToJSON(), in.ToJSON());
    EXPECT_THAT(log.LinesWith("[checkpoint]"),
                ::testing::ElementsAre(::testing::StartsWith("[checkpoint] ollama request failed: ")));
  }
}

}  // namespace
}  // namespace vornami::serve

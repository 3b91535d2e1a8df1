/*
 * Drives Engine::RunConversation against a fake Ollama server and a fake command runner. Scripted
 * answers carry token counts and durations from which the engine computes known speeds, so each
 * test can steer the run to its full length, to the speed stop or to a failure. Besides the
 * returned result, the tests look at the requests the server received, the progress labels and the
 * captured log lines. The last test calls summarizeConversation directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "benchmark/engine.h"
#include "testutil/fake_ollama.h"
#include "testutil/fake_runner.h"
#include "testutil/log_capture.h"

namespace vornami::benchmark {
namespace {

using ::testing::ElementsAre;
using testutil::DoneStats;
using testutil::FakeReply;

// A chat answer generating 64 tokens at `gen_tps`.
FakeReply answerAt(double gen_tps, int64_t prompt_tokens = 500) {
  // The duration is worked back from the speed: at 40 it is 64 / 40 s = 1,600,000,000 ns, from
  // which the engine gets 40 again. gen_tps must not be 0.
  return FakeReply::Chat("Looking at it.",
                         DoneStats{.prompt_eval_count = prompt_tokens,
                                   .eval_count = 64,
                                   .prompt_eval_duration = 250'000'000,
                                   .eval_duration = static_cast<int64_t>(64 / gen_tps * 1e9)});
}

// The engine keeps a pointer to runner_ and its callback writes to labels_. runner_ is declared
// ahead of e_, so it outlives the engine that points to it.
class Conversation : public ::testing::Test {
 protected:
  Conversation() {
    ollama_.AddModel("qwen3:8b");
    e_.OllamaURL = ollama_.url();
    e_.Model = "qwen3:8b";
    e_.Runner = &runner_;
    e_.Progress = [this](const std::string& label, int step, int total) {
      labels_.push_back(label);
      // The label is stored first, so the step must equal the number of labels so far; a skipped
      // or repeated turn number fails here.
      EXPECT_EQ(step, static_cast<int>(labels_.size()));
      (void)total;
    };
  }
  // Roles of the messages in the chat request with this zero-based index; `at` throws if fewer
  // requests were made.
  std::vector<std::string> roles(size_t request) const {
    auto body = testutil::FakeOllama::BodyJSON(ollama_.Requests("/api/chat").at(request));
    std::vector<std::string> out;
    for (const auto& m : body["messages"]) out.push_back(m["role"]);
    return out;
  }

  testutil::FakeOllama ollama_;
  testutil::FakeRunner runner_;
  Engine e_;
  std::vector<std::string> labels_;
  testutil::LogCapture log_;
};

TEST_F(Conversation, RunsEveryTurnWithTheWholeConversation) {
  ollama_.On("/api/chat").Always(answerAt(40));
  runner_.On({"nvidia-smi", "--query-gpu=memory.used,memory.total", "--format=csv,noheader,nounits"}, "7000, 24000\n");
  // 25 turns go past the 20 prompts, so the wrap-around is covered; the ratio of 0 selects the
  // default.
  ConversationResult r = e_.RunConversation(25, 0);
  ASSERT_EQ(r.Turns.size(), 25u);
  EXPECT_FALSE(r.Summary.StoppedEarly);
  EXPECT_EQ(r.Summary.TotalTurns, 25);
  EXPECT_NEAR(r.Summary.InitialGenTPS, 40, 1e-6);
  EXPECT_NEAR(r.Summary.DegradationPct, 0, 1e-6);
  EXPECT_EQ(r.Turns[0].GPUVRAMUsedMB, 7000);
  EXPECT_EQ(r.Turns[0].ContextTokens, 500);
  // 500 prompt tokens in 250 ms are 2000 per second.
  EXPECT_NEAR(r.Turns[0].PromptEvalTPS, 2000, 1e-6);
  // "Looking at it." is 14 bytes long.
  EXPECT_EQ(r.Turns[0].TextChars, 14);
  EXPECT_EQ(labels_.front(), "Conversation turn 1/25");
  EXPECT_EQ(labels_.size(), 25u);

  // Turn 3: system, user 1, assistant 1, tool result 1, user 2, assistant 2, user 3.
  EXPECT_THAT(roles(2), ElementsAre("system", "user", "assistant", "tool", "user", "assistant", "user"));
  auto first = testutil::FakeOllama::BodyJSON(ollama_.Requests("/api/chat")[0]);
  EXPECT_EQ(first["stream"], false);
  EXPECT_EQ(first["options"], nlohmann::json({{"num_predict", 128}}));
  ASSERT_EQ(first["tools"].size(), 6u);
  EXPECT_EQ(first["tools"][4]["function"]["parameters"]["required"],
            nlohmann::json({"file_path", "old_string", "new_string"}));
  EXPECT_FALSE(first["messages"][0].contains("thinking"));

  // Turn 21 starts the prompts again; the last request holds 25 user messages.
  auto last = testutil::FakeOllama::BodyJSON(ollama_.Requests("/api/chat")[24]);
  std::vector<std::string> users;
  for (const auto& m : last["messages"]) {
    if (m["role"] == "user") users.push_back(m["content"]);
  }
  ASSERT_EQ(users.size(), 25u);
  // Index 20 is turn 21, which repeats the first prompt; the next line rules out that all prompts
  // are simply equal.
  EXPECT_EQ(users[20], users[0]);
  EXPECT_NE(users[1], users[0]);
}

TEST_F(Conversation, StopsWhenGenerationFallsBelowTheRatio) {
  // Half of 40 is 20 and a fifth is 8, so 19.9 just sets the half-speed mark at turn 3 and 7.9
  // just triggers the stop at turn 4.
  ollama_.On("/api/chat").Reply(answerAt(40)).Reply(answerAt(30)).Reply(answerAt(19.9)).Reply(answerAt(7.9));
  ConversationResult r = e_.RunConversation(0, 0);  // defaults: 20 turns, 0.2
  ASSERT_EQ(r.Turns.size(), 4u);
  EXPECT_TRUE(r.Summary.StoppedEarly);
  EXPECT_EQ(r.Summary.StopReason, "TPS dropped below 20% of initial");
  EXPECT_EQ(r.Summary.HalfSpeedTurn, 3);
  EXPECT_NEAR(r.Summary.FinalGenTPS, 7.9, 1e-6);
  EXPECT_EQ(labels_.back(), "Conversation turn 4/20");
  EXPECT_EQ(log_.LinesWith("  TPS dropped below 20% of initial (40.0 → 7.9), stopping").size(), 1u);
}

TEST_F(Conversation, FailedTurnEndsTheRun) {
  ollama_.On("/api/chat")
      .Reply(answerAt(40))
      .Reply(answerAt(38))
      .Reply(answerAt(36))
      .Reply(FakeReply::Error(500, "model crashed"));
  ConversationResult r = e_.RunConversation(20, 0.2);
  ASSERT_EQ(r.Turns.size(), 4u);
  const std::string err = "status 500: {\"error\":\"model crashed\"}";
  // Comparing the whole struct also proves that no measurement of the failed turn is filled in.
  EXPECT_EQ(r.Turns[3], (ConversationTP{.Turn = 4, .Error = err}));
  EXPECT_TRUE(r.Summary.StoppedEarly);
  EXPECT_EQ(r.Summary.StopReason, "error at turn 4: " + err);
  // The failed turn counts as the last one, so the final speed is 0 and the degradation 100, not
  // the 10 that turn 3 at 36 would give.
  EXPECT_EQ(r.Summary.FinalGenTPS, 0);
  EXPECT_NEAR(r.Summary.DegradationPct, 100, 1e-9);
  EXPECT_EQ(log_.LinesWith("  Turn 4 failed: " + err).size(), 1u);

  base::json::Writer w;
  r.Turns[3].ToJSON(w);
  EXPECT_EQ(w.str(), R"({"turn":4,"generation_tps":0,"prompt_eval_tps":0,"context_tokens":0,"duration_ms":0,)"
                     R"("error":"status 500: {\"error\":\"model crashed\"}"})");
}

TEST_F(Conversation, AnswerWithoutEvalDurationAndThinking) {
  // The first answer has an eval_count but no eval_duration, which is what brings its speed to 0.
  ollama_.On("/api/chat")
      .Reply(FakeReply::Json(R"({"message":{"role":"assistant","content":"abcd","thinking":"abcdefghijkl"},)"
                             R"("done":true,"prompt_eval_count":100,"eval_count":64})"))
      .Reply(answerAt(40));
  ConversationResult r = e_.RunConversation(2, 0.2);
  ASSERT_EQ(r.Turns.size(), 2u);
  EXPECT_EQ(r.Turns[0].GenerationTPS, 0);
  EXPECT_EQ(r.Turns[0].ThinkingChars, 12);
  // Turn 1 at 0 tok/s: neither the half-speed mark nor the stop can fire.
  EXPECT_FALSE(r.Summary.StoppedEarly);
  EXPECT_EQ(r.Summary.HalfSpeedTurn, 0);
  EXPECT_EQ(r.Summary.DegradationPct, 0);
  // 12 bytes of thinking against texts of 4 ("abcd") and 14 ("Looking at it.") make 12 / 30.
  EXPECT_NEAR(r.Summary.AvgThinkingRatio, 12.0 / (12 + 4 + 14), 1e-9);
  // The assistant's thinking is not sent back.
  auto second = testutil::FakeOllama::BodyJSON(ollama_.Requests("/api/chat")[1]);
  // Index 2 follows the system and first user messages; the exact comparison would fail on an
  // added "thinking" key.
  EXPECT_EQ(second["messages"][2], nlohmann::json({{"role", "assistant"}, {"content", "abcd"}}));
}

TEST(ConversationSummaryOf, NoTurnsIsAllZero) {
  // The other arguments are deliberately non-zero, to show that an empty turn list overrides them
  // all.
  EXPECT_EQ(summarizeConversation({}, 3, true, "x", 40), ConversationSummary{});
  base::json::Writer w;
  ConversationSummary{}.ToJSON(w);
  // stop_reason is absent because it is empty, while the zero numbers and the false flag are still
  // written.
  EXPECT_EQ(w.str(), R"({"initial_gen_tps":0,"final_gen_tps":0,"degradation_pct":0,"half_speed_turn":0,)"
                     R"("total_turns":0,"stopped_early":false,"avg_thinking_ratio":0})");
}

}  // namespace
}  // namespace vornami::benchmark

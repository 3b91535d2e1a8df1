/*
 * Runs the matrix against a fake Ollama server that answers correctly only when the request body
 * meets a condition chosen by the test. Scores thus follow from what each strategy sent, which
 * lets the tests predict the winner and the diagnosis exactly. The fixture holds the server, the
 * engine and the captured log, and the recorded requests are matched to strategies by their order.
 * The remaining tests need no server: they call the Configure functions, the sampling merge and
 * the JSON round trip directly.
 */
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eval/engine.h"
#include "eval/internal/eval.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace vornami::eval {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::FakeReply;
using namespace std::chrono_literals;

// The right answer to each coding-agent scenario, by its last user text.
FakeReply rightAnswer(const nlohmann::json& body) {
  // Keeps overwriting, so the last user message decides. A multi-turn conversation also holds
  // earlier messages, which must not pick the answer.
  std::string last;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user") last = m["content"].get<std::string>();
  }
  // The keys must equal the scenarios' text exactly. A reworded scenario would fall through to the
  // plain text at the end, and the tests expecting full scores would show it.
  static const std::map<std::string, std::string> calls = {
      {"Read the contents of /src/main.go", "Read"},
      {"Find all TODO comments in the codebase", "Grep"},
      {"In /src/handler.go, change the log level from info to debug", "Edit"},
      {"Write 'hello world' to /tmp/test.txt", "Write"},
      {"Find all Go test files in the project", "Glob"},
      {"Read the file /src/main.go", "Read"},
  };
  // The same file_path argument is sent for each tool. The scenarios still reach a full score with
  // it, so the tests here depend on the tool name.
  if (auto it = calls.find(last); it != calls.end()) {
    return FakeReply::ChatMessage("", "", {{it->second, R"({"file_path":"/src/main.go"})"}});
  }
  if (last == "What is 2 + 2?") return FakeReply::Chat("4");
  if (last == "Which function handles authentication?") return FakeReply::Chat("handleAuth does.");
  return FakeReply::Chat("A goroutine is a lightweight thread managed by the Go runtime.");
}

// Calls a tool no scenario wants: every coding-agent scenario fails.
FakeReply wrongAnswer() { return FakeReply::ChatMessage("", "", {{"Nope", "{}"}}); }

// A request without a tools key counts as zero tools.
size_t toolCount(const nlohmann::json& body) { return body.value("tools", nlohmann::json::array()).size(); }

// Looks at the description inside Read's schema, not at the tool's own. This tells "raw" from
// "keep-desc", which both send 47 described tools but differ in whether the schema was simplified.
// Without a Read tool the answer is false.
bool readHasPropertyDescriptions(const nlohmann::json& body) {
  for (const auto& t : body.value("tools", nlohmann::json::array())) {
    if (t["function"]["name"] == "Read") {
      return t["function"]["parameters"]["properties"]["file_path"].contains("description");
    }
  }
  return false;
}

// The member order matters: engine_ takes its URL from ollama_ while being initialised, so the
// server has to be declared first.
class Matrix : public ::testing::Test {
 protected:
  testutil::TempHome home_;  // tool-name mappers read ~/.vornami
  testutil::FakeOllama ollama_;
  Engine engine_{.OllamaURL = ollama_.url(), .Model = "m", .Timeout = 5s};
  testutil::LogCapture log_;

  // The condition is captured by copy, because the server calls the handler long after this
  // function has returned. Tests that loop over cases call this again and rely on the new
  // condition taking effect.
  void answerWhen(std::function<bool(const nlohmann::json&)> capable) {
    ollama_.On("/api/chat").Always(FakeReply::From([capable](const testutil::RecordedRequest& req) {
      auto body = testutil::FakeOllama::BodyJSON(req);
      return capable(body) ? rightAnswer(body) : wrongAnswer();
    }));
  }

  static std::vector<std::string> ids(const MatrixResult& r) {
    std::vector<std::string> out;
    for (const auto& s : r.strategies) out.push_back(s.strategy_id);
    return out;
  }
  // Recomputes the mean that RunMatrix ranks by, not the weighted summary score.
  static std::vector<double> scores(const MatrixResult& r) {
    std::vector<double> out;
    for (const auto& s : r.strategies) out.push_back(strategyScore(s));
    return out;
  }
};

TEST_F(Matrix, SendsEachStrategysToolsPromptAndSampling) {
  answerWhen([](const auto&) { return true; });
  const MatrixResult result = engine_.RunMatrix(base::Context::Background());
  ASSERT_THAT(ids(result), ElementsAre("raw", "default", "keep-desc", "prune", "core-only", "sampling"));

  // Eight scenarios, the multi-turn one asking again after its tool turn.
  const auto requests = ollama_.Requests("/api/chat");
  // Seven scenarios send one request and the multi-turn one sends two, so 9 for each of 6
  // strategies makes 54. This is an ASSERT because the indexing below depends on it.
  ASSERT_EQ(requests.size(), 6u * 9u);
  const Fixtures fx = DefaultFixtures();
  struct Want {
    size_t tools;
    bool tool_descriptions;
    bool property_descriptions;
    size_t prompt_bytes;
    bool sampling;
  };
  // One row per strategy, in builtin order. The prompt is 1138 bytes, under both the 1500 and the
  // 2000 limit, so no strategy shortens it here; the cut has its own test below.
  const Want want[] = {
      {47, true, true, 1138, false},  {47, false, false, 1138, false}, {47, true, false, 1138, false},
      {15, true, true, 1138, false},  {6, true, true, 1138, false},    {47, false, false, 1138, true},
  };
  for (size_t j = 0; j < 6; ++j) {
    SCOPED_TRACE(result.strategies[j].strategy_id);
    for (size_t k = 0; k < 9; ++k) {
      // Strategies are played in sequence, so request k of strategy j sits at j * 9 + k. The first
      // one of "prune" (j = 3) is number 27.
      const auto body = testutil::FakeOllama::BodyJSON(requests[j * 9 + k]);
      // Asserted, not just expected, since the next line reads the first tool.
      ASSERT_EQ(toolCount(body), want[j].tools);
      EXPECT_EQ(!body["tools"][0]["function"].value("description", "").empty(), want[j].tool_descriptions);
      EXPECT_EQ(readHasPropertyDescriptions(body), want[j].property_descriptions);
      EXPECT_EQ(body["messages"][0]["role"], "system");
      EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), want[j].prompt_bytes);
      const auto& options = body["options"];
      if (want[j].sampling) {
        EXPECT_DOUBLE_EQ(options["temperature"].get<double>(), 0.6);
        EXPECT_DOUBLE_EQ(options["top_p"].get<double>(), 0.95);
        EXPECT_EQ(options["top_k"], 20);
      } else {
        // A missing temperature and one sent as 0 both pass, but top_p and top_k must be absent
        // altogether.
        EXPECT_DOUBLE_EQ(options.value("temperature", 0.0), 0.0);
        EXPECT_FALSE(options.contains("top_p"));
        EXPECT_FALSE(options.contains("top_k"));
      }
      EXPECT_EQ(body["think"], false);
    }
  }
  // The 15 pruned tools are the first 15, unchanged.
  const auto pruned = testutil::FakeOllama::BodyJSON(requests[3 * 9]);
  // Index 14 is the last of the 15 kept tools, so a match with the full list shows that the cut
  // took the front.
  EXPECT_EQ(pruned["tools"][14]["function"]["name"], fx.FullTools[14].name);
  // Core-only sends the fixtures' core tools.
  const auto core = testutil::FakeOllama::BodyJSON(requests[4 * 9]);
  EXPECT_EQ(core["tools"][5]["function"]["name"], "Glob");

  // How each strategy describes itself over the full set.
  std::vector<std::tuple<int64_t, bool, bool>> described;
  // These figures come from the extra Configure call over the full fixtures, not from the requests
  // checked above.
  for (const auto& s : result.strategies) {
    described.emplace_back(s.tool_count, s.has_descriptions, s.has_system_prompt);
  }
  EXPECT_THAT(described, ElementsAre(std::tuple{47, true, true}, std::tuple{47, false, true},
                                     std::tuple{47, true, true}, std::tuple{15, true, true},
                                     std::tuple{6, true, true}, std::tuple{47, false, true}));
  EXPECT_EQ(result.eval_version, 2);
  EXPECT_EQ(result.model, "m");
  EXPECT_FALSE(result.evaluated_at.empty());
  EXPECT_THAT(log_.Text(), HasSubstr("=== Strategy 6/6: Qwen3.5 sampling ==="));
  EXPECT_THAT(log_.Text(), HasSubstr("  [8/8] claude_code: Multi-turn (real tools)"));
}

// Each case describes a model by what it needs in a request, then checks all scores, the winner
// and the full diagnosis text. The mock is all or nothing, so each strategy scores exactly 0 or 1.
TEST_F(Matrix, BestStrategyAndDiagnosis) {
  struct Case {
    std::string name;
    std::function<bool(const nlohmann::json&)> capable;
    std::vector<double> scores;
    std::string best;
    std::string diagnosis;
  };
  // In "needs pruning", raw is at 0 with 47 tools, default at 0 and both small sets at 1, so all
  // three advice sentences fire. Prune then wins its tie with core-only by coming first. In
  // "stripped descriptions only", the top_k condition is what separates default from sampling, as
  // the two send the same tools and prompt.
  const Case cases[] = {
      {"does best raw", [](const auto& b) { return toolCount(b) == 47 && readHasPropertyDescriptions(b); },
       {1, 0, 0, 0, 0, 0}, "raw",
       "Stripping tool descriptions hurts performance. Consider enabling ToolsStripDescriptions=false. "
       "Best strategy: raw (100%). Consider tuning optimization config to match."},
      {"needs pruning", [](const auto& b) { return toolCount(b) <= 15; }, {0, 0, 0, 1, 1, 0}, "prune",
       "Model struggles with tool count > 15 (raw: 0% with 47 tools vs core-only: 100% with 6 tools). "
       "Stripping tool descriptions hurts performance. Consider enabling ToolsStripDescriptions=false. "
       "Pruning to 15 tools improves accuracy. Consider setting ToolsMaxTools=15 in config. "
       "Best strategy: prune (100%). Consider tuning optimization config to match."},
      {"tie", [](const auto&) { return true; }, {1, 1, 1, 1, 1, 1}, "raw",
       "Best strategy: raw (100%). Consider tuning optimization config to match."},
      {"stripped descriptions only", [](const auto& b) { return !readHasPropertyDescriptions(b) &&
                                                               toolCount(b) == 47 &&
                                                               !b["options"].contains("top_k") &&
                                                               b["tools"][0]["function"].value("description", "").empty(); },
       {0, 1, 0, 0, 0, 0}, "default", "Default production strategy is optimal (100%)."},
      {"nothing right", [](const auto&) { return false; }, {0, 0, 0, 0, 0, 0}, "",
       "Best strategy:  (0%). Consider tuning optimization config to match."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerWhen(c.capable);
    const MatrixResult result = engine_.RunMatrix(base::Context::Background());
    // Comparing doubles exactly works because the mean of equal zeros or ones has no rounding.
    EXPECT_EQ(scores(result), c.scores);
    EXPECT_EQ(result.best_strategy, c.best);
    EXPECT_EQ(result.diagnosis, c.diagnosis);
  }
}

TEST_F(Matrix, OneNamedStrategy) {
  answerWhen([](const auto&) { return true; });
  // Dereferenced without a check, which is fine only because the id is a known builtin.
  engine_.Strategies = {*LookupStrategy("core-only")};
  const MatrixResult result = engine_.RunMatrix(base::Context::Background());
  ASSERT_THAT(ids(result), ElementsAre("core-only"));
  EXPECT_EQ(result.best_strategy, "core-only");
  // With one result there is nothing to compare, so even a full score gives this text.
  EXPECT_EQ(result.diagnosis, "Insufficient strategies to diagnose.");
  EXPECT_EQ(ollama_.Requests("/api/chat").size(), 9u);
  // The defaults it filled in stay in the engine.
  ASSERT_NE(engine_.Fixtures, nullptr);
  EXPECT_EQ(engine_.Fixtures->FullTools.size(), 47u);
  EXPECT_FALSE(LookupStrategy("Raw").has_value());
  EXPECT_FALSE(LookupStrategy("").has_value());
}

// Calls Configure directly with made-up prompts, since the fixtures' own prompt is too short to be
// cut.
TEST(Strategies, PromptsAreCutByBytes) {
  const Fixtures fx = DefaultFixtures();
  const std::string p1500(1500, 'a');
  const std::string p1501 = p1500 + "b";
  const std::string p2001(2001, 'c');
  struct Case {
    std::string id;
    const std::string* prompt;
    size_t sent;
  };
  // Covers both sides of each limit: 1500 bytes stay whole and 1501 lose one, while the same 1501
  // pass through "prune" uncut because its limit is 2000. The odd last letter of p1501 would show
  // up if the cut kept it.
  const Case cases[] = {{"default", &p1500, 1500}, {"default", &p1501, 1500}, {"sampling", &p1501, 1500},
                        {"keep-desc", &p2001, 2000}, {"prune", &p1501, 1501}, {"raw", &p2001, 2001}};
  for (const auto& c : cases) {
    auto cfg = LookupStrategy(c.id)->Configure(fx, fx.FullTools, *c.prompt);
    EXPECT_EQ(cfg.SystemPrompt, c.prompt->substr(0, c.sent)) << c.id;
  }
  // A multi-byte character may be cut in two: the cut is by bytes.
  const std::string accented = std::string(1499, 'a') + "\xC3\xA9";
  // 1499 letters plus a two-byte character make 1501 bytes, so the cut leaves the first byte of
  // that character.
  EXPECT_EQ(LookupStrategy("default")->Configure(fx, {}, accented).SystemPrompt.size(), 1500u);
}

// Checks the optimizer config each strategy returns, which is separate from the tools it returns.
TEST(Strategies, OptimizerSettingsTheyStandFor) {
  const Fixtures fx = DefaultFixtures();
  const auto defaults = optimize::DefaultOptimizeConfig();
  // A precondition: if the default did not strip descriptions, the checks on strategies that turn
  // stripping off would prove nothing.
  ASSERT_TRUE(defaults.ToolsStripDescriptions);
  struct Case {
    std::string id;
    bool zero;
    bool strip;
    int64_t max_tools;
  };
  // The limits refer to the live default instead of a number, so changing that default does not
  // break the test. Only "prune" sets its own limit, 15.
  const Case cases[] = {{"raw", true, false, 0},        {"default", false, true, defaults.ToolsMaxTools},
                        {"keep-desc", false, false, defaults.ToolsMaxTools},
                        {"prune", false, false, 15},     {"core-only", false, false, defaults.ToolsMaxTools},
                        {"sampling", false, true, defaults.ToolsMaxTools}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto cfg = LookupStrategy(c.id)->Configure(fx, fx.FullTools, "").Optimize;
    EXPECT_EQ(cfg.Enabled, !c.zero);
    EXPECT_EQ(cfg.ToolsStripDescriptions, c.strip);
    EXPECT_EQ(cfg.ToolsMaxTools, c.max_tools);
  }
  for (const auto& s : BuiltinStrategies()) EXPECT_FALSE(s.Think.has_value()) << s.ID;
}

TEST(Strategies, ScenarioSamplingWins) {
  const Strategy sampling = *LookupStrategy("sampling");
  // Sets two of the four values, so one merge shows both sides: Think and Temperature stay, while
  // TopP and TopK come from the strategy.
  Scenario own{.Think = true, .Temperature = 0.2};
  applyStrategySampling(own, sampling);
  EXPECT_EQ(own.Temperature, 0.2);
  EXPECT_EQ(own.TopP, 0.95);
  EXPECT_EQ(own.TopK, 20);
  EXPECT_EQ(own.Think, true);

  // Neither side sets anything here, so the merge must leave all four unset and not fill in zeros.
  Scenario bare;
  applyStrategySampling(bare, *LookupStrategy("raw"));
  EXPECT_FALSE(bare.Temperature || bare.TopP || bare.TopK || bare.Think);
}

// Compares the whole text, so a renamed, moved or missing key fails. One nearly empty strategy is
// enough to cover the nested record as well.
TEST(MatrixResultFile, EveryKeyInOrder) {
  MatrixResult r;
  r.model = "m";
  StrategyResult s;
  s.strategy_id = "raw";
  s.name = "Raw (no optimization)";
  r.strategies.push_back(s);
  const std::string text = r.ToJSON();
  // The second piece uses the delimiter x because its text holds a closing parenthesis followed by
  // a quote, which would end a plain raw string early. The summary is taken from its own encoder,
  // so its keys are not pinned here.
  const std::string want =
      R"({"eval_version":2,"model":"m","evaluated_at":"","strategies":[{"strategy_id":"raw",)"
      R"x("name":"Raw (no optimization)","tool_count":0,"has_descriptions":false,)x"
      R"("has_system_prompt":false,"scenarios":[],"categories":{},"summary":)" +
      EvalSummary{}.ToJSON() + R"(}],"best_strategy":"","diagnosis":"","duration_ms":0})";
  EXPECT_EQ(text, want);
  auto back = MatrixResult::FromJSON(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Encoding the decoded value again must give the same text, which shows that FromJSON reads back
  // what ToJSON wrote for this record.
  EXPECT_EQ(back->ToJSON(), text);
}

}  // namespace
}  // namespace vornami::eval

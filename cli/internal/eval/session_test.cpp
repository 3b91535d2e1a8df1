/*
 * Checks the session replay from its smallest steps up to a complete run. The first tests feed
 * literal JSON and built answers to the text extraction, the conversion and the grader, mostly
 * through tables of cases. The last two call runSessionEval: one records a sample session and
 * plays it against a fake chat server whose replies are queued in the order of the scenarios, the
 * other makes the run fail before a model is needed. Both set up a temporary home and a log
 * capture first, since the run writes its result to disk and reports skipped turns only in the
 * log.
 */
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "eval/engine.h"
#include "eval/internal/eval.h"
#include "eval/results.h"
#include "eval/testing.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace vornami::eval {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::FakeReply;
using namespace std::chrono_literals;

// Expects text that parses, as value() has no fallback. An absent value therefore has to be
// written as a default Raw, not as raw("").
base::json::Raw raw(std::string_view text) { return base::json::Raw::Parse(text).value(); }

TEST(ExtractMessageText, TextOnly) {
  struct Case {
    std::string content;
    std::string want;
  };
  // The empty results come about in different ways: 42, null and the object are neither string nor
  // array, [1,2] fails in the block decoding, and the image, tool_result and "Text" blocks decode
  // but have the wrong type.
  const Case cases[] = {
      {R"("plain words")", "plain words"},
      {R"("")", ""},
      {R"([{"type":"text","text":"one"},{"type":"tool_use","id":"t1","name":"Read","input":{}},)"
       R"({"type":"text","text":""},{"type":"text","text":"two","cache_control":{"type":"ephemeral"}}])",
       "one\ntwo"},
      {R"([{"type":"tool_result","tool_use_id":"t1","content":"file body","text":"not me"}])", ""},
      {R"([{"type":"image","source":{}}])", ""},
      {R"([{"type":"Text","text":"case matters"}])", ""},
      {R"({"type":"text","text":"an object"})", ""},
      {R"([1,2])", ""},
      {"42", ""},
      {"null", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractMessageText(raw(c.content)), c.want) << c.content;
  // A default Raw stands for a message without content, which must give empty text as well.
  EXPECT_EQ(extractMessageText(base::json::Raw()), "");
}

TEST(ConvertReplayScenario, TurnsToolsAndPrompt) {
  // Four messages, of which the third holds only a tool result. The second mixes text with a tool
  // call, and only its text may survive.
  const auto messages = raw(
      R"([{"role":"user","content":"Fix the login bug"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Reading it."},)"
      R"({"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/a.go"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"package a"}]},)"
      R"({"role":"assistant","content":"Found it."}])");
  // The third entry has a number for a name and cannot decode. "Never" comes after it to show that
  // decoding stops there instead of skipping the bad entry.
  const auto tools = raw(R"([{"name":"Read","description":"Reads","input_schema":{"type":"object"}},)"
                         R"({"name":"Bash","input_schema":{"type":"object"}},{"name":7},)"
                         R"({"name":"Never","input_schema":{}}])");
  // The category passed in is empty, yet the scenario must come out as session_replay.
  auto s = convertReplayScenario("session_x_turn_2", "", "Session x Turn 3", messages,
                                 raw(R"("You are helpful.")"), tools);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->ID, "session_x_turn_2");
  EXPECT_EQ(s->Name, "Session x Turn 3");
  EXPECT_EQ(s->Category, "session_replay");
  std::vector<std::pair<std::string, std::string>> turns;
  for (const auto& t : s->Turns) turns.emplace_back(t.Role, t.Content);
  // Two assistant turns in a row are expected, because the tool result between them was dropped.
  EXPECT_THAT(turns, ElementsAre(std::pair{"user", "Fix the login bug"}, std::pair{"assistant", "Reading it."},
                                 std::pair{"assistant", "Found it."}));
  // Decoding stops at the first tool that does not decode, keeping the rest before it.
  ASSERT_EQ(s->Tools.size(), 2u);
  EXPECT_EQ(s->Tools[1].name, "Bash");
  EXPECT_EQ(s->SystemPrompt, "You are helpful.");
  EXPECT_FALSE(s->Advisory);
  // The conversion leaves these options unset, so a replay does not impose values of its own.
  EXPECT_FALSE(s->Think || s->Temperature || s->TopP || s->TopK);
  ASSERT_TRUE(s->Grader);

  struct SystemCase {
    std::string system;
    std::string want;
  };
  // The second case pins that the block type is ignored for system prompts: the "other" block adds
  // its "b", while the empty text adds no trailing newline.
  const SystemCase systems[] = {
      {R"([{"type":"text","text":"first"},{"type":"text","text":"second"}])", "first\nsecond"},
      {R"([{"type":"text","text":"a"},{"type":"other","text":"b"},{"type":"text","text":""}])", "a\nb"},
      {R"("")", ""},  // tried as blocks, fails: no prompt
      {"", ""},
      {"17", ""},
  };
  for (const auto& c : systems) {
    // A fixed one-message conversation, so that only the system value varies; the empty case is
    // passed as a default Raw.
    auto got = convertReplayScenario("i", "", "n", raw(R"([{"role":"user","content":"hi"}])"),
                                     c.system.empty() ? base::json::Raw() : raw(c.system), {});
    ASSERT_TRUE(got.has_value()) << c.system;
    EXPECT_EQ(got->SystemPrompt, c.want) << c.system;
    EXPECT_TRUE(got->Tools.empty());
  }

  // These messages parse but hold no text, which must be told apart from the next case, where an
  // object in place of the array does not parse at all.
  auto none = convertReplayScenario(
      "i", "", "n", raw(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}])"),
      {}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no turns extracted");

  auto bad = convertReplayScenario("i", "", "n", raw(R"({"role":"user"})"), {}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("failed to parse messages: "));
}

TEST(ReplayGrader, ShapeOfTheAnswer) {
  // The two scenarios differ in whether tools are offered, which matters to the grader only when
  // the answer has no tool call.
  const Scenario with_tools{.ID = "s1", .Category = "session_replay",
                            .Tools = {{.name = "Read", .input_schema = raw("{}")}}};
  const Scenario without_tools{.ID = "s2", .Category = "session_replay"};
  // Builds an answer of an exact size, with or without one call, since size and calls are all the
  // grader reads.
  auto answer = [](size_t bytes, bool call) {
    OllamaChatResponse r;
    r.message.content = std::string(bytes, 'x');
    if (call) {
      translate::OllamaToolCall tc;
      tc.function.name = "Read";
      tc.function.arguments = raw("{}");
      r.message.tool_calls.push_back(tc);
    }
    return r;
  };
  struct Case {
    size_t bytes;
    bool call;
    const Scenario* s;
    bool passed;
    double score;
    std::string details;
  };
  // The sizes sit around the limits: 49 is the largest that is too short, 100 the smallest with a
  // call that earns the full score, and 80 lies between them. The two rows of 80 bytes without a
  // call show the scenario's tools alone lowering the score from 0.8 to 0.5.
  const Case cases[] = {
      {0, false, &with_tools, false, 0, "No content and no tool calls"},
      {49, false, &without_tools, false, 0.3, "Content too short (49 chars), no tool calls"},
      {80, false, &with_tools, true, 0.5, "Content (80 chars) but no tool calls (tools available)"},
      {80, false, &without_tools, true, 0.8, "Content (80 chars), tool_calls=false"},
      {0, true, &with_tools, true, 0.7, "Tool calls present but minimal content (0 chars)"},
      {80, true, &with_tools, true, 0.8, "Content (80 chars), tool_calls=true"},
      {100, true, &without_tools, true, 1.0, "Meaningful content (100 chars) and tool calls"},
      {120, true, &with_tools, true, 1.0, "Meaningful content (120 chars) and tool calls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details);
    const ScenarioResult r = replayGrader(answer(c.bytes, c.call), *c.s);
    EXPECT_EQ(r.scenario_id, c.s->ID);
    EXPECT_EQ(r.category, "session_replay");
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_DOUBLE_EQ(r.score, c.score);
    EXPECT_EQ(r.details, c.details);
  }
}

TEST(SessionEval, ReplaysACapturedSession) {
  // Declared first so that it is in place before the session is recorded and outlasts everything
  // that uses its files.
  testutil::TempHome home;
  testutil::LogCapture log;
  const auto session = RecordSampleSession();
  ASSERT_TRUE(std::filesystem::exists(session)) << session;

  // An earlier network run's basics result, which the replay replaces.
  EvalResult earlier;
  // If the run did not save, the file read back below would still name this model.
  earlier.model = "earlier";
  ASSERT_TRUE(SaveResult(earlier).has_value());

  testutil::FakeOllama ollama;
  // One reply for each replayed scenario, in order: 120 bytes with a call scores 1.0, ten bytes
  // without one 0.3, and a call without content 0.7.
  ollama.On("/api/chat")
      .Reply(FakeReply::ChatMessage(std::string(120, 'a'), "", {{"Read", R"({"file_path":"main.go"})"}}))
      .Reply(FakeReply::Chat("Too short."))
      .Reply(FakeReply::ChatMessage("", "", {{"Edit", "{}"}}));
  Engine engine{.OllamaURL = ollama.url(), .Model = "qwen3:8b", .Timeout = 5s};
  std::ostringstream out;
  auto st = runSessionEval(base::Context::Background(), engine, session, /*verbose=*/true, out);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  // Four captured turns; three carry text, the tool-result-only one is skipped.
  const auto requests = ollama.Requests("/api/chat");
  ASSERT_EQ(requests.size(), 3u);
  const auto first = testutil::FakeOllama::BodyJSON(requests[0]);
  // The fixture's two system blocks arrive as one message, joined by a newline.
  EXPECT_EQ(first["messages"][0], (nlohmann::json{{"role", "system"}, {"content", "You are the agent.\nBe brief."}}));
  EXPECT_EQ(first["messages"][1]["content"], "Fix the crash in main.go");
  EXPECT_EQ(first["tools"].size(), 2u);
  const auto second = testutil::FakeOllama::BodyJSON(requests[1]);
  // System, user and assistant. The captured request ended with a tool result, which has no text
  // and is not sent.
  ASSERT_EQ(second["messages"].size(), 3u);
  EXPECT_EQ(second["messages"][2], (nlohmann::json{{"role", "assistant"}, {"content", "Let me read it."}}));
  const auto third = testutil::FakeOllama::BodyJSON(requests[2]);
  // The third request is the fourth captured turn. Its last message mixes a tool result with text,
  // and only the text is sent.
  EXPECT_EQ(third["messages"].back()["content"], "Now add a test.");

  // The count is logged before the conversion, so it includes the turn that is then skipped.
  EXPECT_THAT(log.Text(), HasSubstr("Loaded 4 scenarios from session " + session.string()));
  EXPECT_THAT(log.Text(), HasSubstr("no turns extracted"));

  auto saved = testutil::ReadText(*ResultPath());
  auto result = EvalResult::FromJSON(saved);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->model, "qwen3:8b");
  ASSERT_EQ(result->scenarios.size(), 3u);
  std::vector<std::pair<bool, double>> outcomes;
  for (const auto& r : result->scenarios) outcomes.emplace_back(r.passed, r.score);
  EXPECT_THAT(outcomes, ElementsAre(std::pair{true, 1.0}, std::pair{false, 0.3}, std::pair{true, 0.7}));
  EXPECT_TRUE(result->scenarios[0].scenario_id.starts_with("session_"));
  EXPECT_TRUE(result->scenarios[0].scenario_id.ends_with("_turn_0"));
  // The ids keep the position in the capture, so the third result is turn 3, not turn 2.
  EXPECT_TRUE(result->scenarios[2].scenario_id.ends_with("_turn_3"));
  EXPECT_EQ(result->categories.size(), 1u);
  // The category score is the plain mean, 2.0 / 3, which is printed as 67% below.
  EXPECT_DOUBLE_EQ(result->categories.at("session_replay"), (1.0 + 0.3 + 0.7) / 3);

  const std::string printed = out.str();
  EXPECT_THAT(printed, HasSubstr("\n=== Eval Results ===\n  Model:           qwen3:8b\n"));
  EXPECT_THAT(printed, HasSubstr("\n  Category Scores:\n    session_replay   67%\n"));
  EXPECT_THAT(printed, HasSubstr("    Restraint:        0%\n    ─────────────────────\n    Overall Score:    10%\n"));
  // The expected text stops before the number of milliseconds, which varies from run to run.
  EXPECT_THAT(printed, HasSubstr(fmt::format("    [FAIL] {:<30} 30% — Content too short (10 chars), no tool calls\n"
                                             "           duration: ",
                                             result->scenarios[1].scenario_id)));
  EXPECT_THAT(printed, HasSubstr("% — Meaningful content (120 chars) and tool calls\n           tools: [Read]\n"));
  EXPECT_TRUE(printed.ends_with("\nResults saved to " + ResultPath()->string() + "\n"));
}

TEST(SessionEval, Failures) {
  testutil::TempHome home;
  testutil::LogCapture log;
  // No timeout is given, so the run has to fill in the default. The address is never contacted, as
  // both runs fail before their first scenario.
  Engine engine{.OllamaURL = "http://127.0.0.1:1", .Model = "m"};
  std::ostringstream out;

  auto missing = runSessionEval(base::Context::Background(), engine, home.path() / "none.json", false, out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("failed to load session: "));
  // Holds although the load failed, because the timeout is set before the file is opened.
  EXPECT_EQ(engine.Timeout, kDefaultCallTimeout) << "no call without a time-out";

  // The file itself loads. Its first turn has no messages and its second only a tool result, so no
  // scenario is left.
  testutil::WriteText(home.path() / "empty.json",
                      R"({"session_id":"abc","model":"m","turns":[{"timestamp":"t","messages":[]},)"
                      R"({"timestamp":"t","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"y"}]}]}]})");
  auto empty = runSessionEval(base::Context::Background(), engine, home.path() / "empty.json", false, out);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "no valid scenarios found in session");
  EXPECT_THAT(log.Text(), HasSubstr("  skipping session_abc_turn_1: no turns extracted"));
  // Both runs return before the report, so errors reach the caller only through the status.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace vornami::eval

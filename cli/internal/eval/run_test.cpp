/*
 * Checks the scoring functions on results written by hand, then the whole basics run against a
 * fake chat server. The first half feeds small result lists through the advisory filter, category
 * means, progress metrics and summary and compares them with worked numbers. The second half
 * points an engine at the fake server and looks at the scores, the log and the recorded requests.
 * Four model behaviours are played: correct native calls, the same calls as text, no calls at all,
 * and errors or hangs. Capable replies come from a table keyed by the last user message.
 */
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eval/engine.h"
#include "eval/internal/eval.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::eval {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::FakeReply;
using namespace std::chrono_literals;

// Builds a result without tool_call_hashes, so the duplicate rate falls back to the tool names.
// passed follows from the score; a test that needs hashes adds them afterwards.
ScenarioResult scored(std::string id, std::string category, double score,
                      std::vector<std::string> tools = {}, std::string raw = "") {
  ScenarioResult r;
  r.scenario_id = std::move(id);
  r.category = std::move(category);
  r.score = score;
  r.passed = score > 0;
  r.tools_called = std::move(tools);
  r.raw_response = std::move(raw);
  return r;
}

// ---- scores over results --------------------------------------------------------

TEST(Advisory, OnlyTheFlaggedScenariosOfTheBasicsList) {
  EXPECT_TRUE(isAdvisoryScenario("identify_bug"));
  EXPECT_TRUE(isAdvisoryScenario("homepage_chat_widget"));
  EXPECT_FALSE(isAdvisoryScenario("hello_greeting"));
  EXPECT_FALSE(isAdvisoryScenario("cc_read_file"));
  EXPECT_FALSE(isAdvisoryScenario(""));

  // Built once, whichever thread asks first.
  std::vector<std::thread> threads;
  // Ints rather than vector<bool>, whose elements share bytes and couldn't be written from several
  // threads at once. The size is fixed before the threads start, so each has its own slot.
  std::vector<int> answers(8);
  for (size_t i = 0; i < answers.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] { answers[i] = isAdvisoryScenario("identify_bug") ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(answers, ::testing::Each(1));

  // b scores 0 and stays, homepage_chat_widget scores 1 and goes: the id decides, and the order of
  // the rest is unchanged.
  auto kept = filterScoredResults({scored("identify_bug", "code_quality", 0), scored("a", "x", 1),
                                   scored("homepage_chat_widget", "behavioral", 1), scored("b", "x", 0)});
  std::vector<std::string> ids;
  for (const auto& r : kept) ids.push_back(r.scenario_id);
  EXPECT_THAT(ids, ElementsAre("a", "b"));
}

TEST(ComputeSummary, NoResults) {
  const auto cats = ComputeCategoryScores({});
  EXPECT_THAT(cats, IsEmpty());
  const EvalSummary s = ComputeSummary({}, cats);
  // The exact text pins the key order as well as the values. format_validity is 0 / 1 here, and
  // turns_to_first_write shows its -1 for no write.
  EXPECT_EQ(s.ToJSON(),
            R"({"tool_call_rate":0,"tool_accuracy":0,"format_validity":0,"code_quality":0,"restraint":0,)"
            R"("thinking":0,"tool_format":0,"overall_score":0,"turns_to_first_write":-1,)"
            R"("duplicate_tool_rate":0,"payload_growth_slope":0,"completion_quality":0})");
}

TEST(ComputeSummary, PerfectRunIgnoresTheAdvisoryScores) {
  std::vector<ScenarioResult> results;
  // Taking ids and categories from the real list fills all the categories the summary weighs, so
  // scores of 1 must add up to a full overall score.
  for (const auto& s : AllScenarios()) results.push_back(scored(s.ID, s.Category, 1));
  const auto perfect = ComputeSummary(results, ComputeCategoryScores(results));
  EXPECT_DOUBLE_EQ(perfect.overall_score, 1.0);

  for (auto& r : results) {
    if (r.scenario_id == "identify_bug" || r.scenario_id == "homepage_chat_widget") r.score = 0;
  }
  const auto cats = ComputeCategoryScores(results);
  // The category disappears instead of becoming 0, since no scored result is left in it.
  EXPECT_EQ(cats.count("behavioral"), 0u);
  EXPECT_DOUBLE_EQ(cats.at("code_quality"), 1.0);
  const auto s = ComputeSummary(results, cats);
  EXPECT_DOUBLE_EQ(s.code_quality, 1.0);
  EXPECT_DOUBLE_EQ(s.overall_score, 1.0);
}

TEST(ComputeSummary, WeightsByHand) {
  // The three restraint ids sit in tool_basics, tool_selection and stress, so their scores reach
  // the restraint mean and their own category alike.
  const std::vector<ScenarioResult> results = {
      scored("hello_greeting", "tool_basics", 1),
      scored("single_tool_call", "tool_basics", 0),
      scored("decline_tool_use", "tool_selection", 0.5),
      scored("use_tool_result", "multi_turn", 1),
      scored("identify_bug", "code_quality", 1),  // advisory: counts nowhere
      scored("correct_file_reference", "code_quality", 0.5),
      scored("restraint_simple_question", "stress", 0),
      scored("thinking_token_ratio", "thinking", 0.3),
      scored("parallel_tool_calls", "tool_format", 0.5),
      scored("think_tools_basic", "think_tools", 0.2),  // weighs nothing
  };
  const auto cats = ComputeCategoryScores(results);
  EXPECT_EQ(cats, (CategoryScores{{"code_quality", 0.5},
                                  {"multi_turn", 1},
                                  {"stress", 0},
                                  {"think_tools", 0.2},
                                  {"thinking", 0.3},
                                  {"tool_basics", 0.5},
                                  {"tool_format", 0.5},
                                  {"tool_selection", 0.5}}));
  const auto s = ComputeSummary(results, cats);
  EXPECT_DOUBLE_EQ(s.tool_call_rate, 0.5);
  EXPECT_DOUBLE_EQ(s.tool_accuracy, 0.75);
  // Nine results remain after the advisory one, none below 0, so this is 9 / 9.
  EXPECT_DOUBLE_EQ(s.format_validity, 1);
  EXPECT_DOUBLE_EQ(s.code_quality, 0.5);
  EXPECT_DOUBLE_EQ(s.restraint, 0.5);  // (1 + 0.5 + 0) / 3
  EXPECT_DOUBLE_EQ(s.thinking, 0.3);
  EXPECT_DOUBLE_EQ(s.tool_format, 0.5);
  // 0.075 + 0.15 + 0.1 + 0.075 + 0.075 + 0.03 + 0.075
  EXPECT_DOUBLE_EQ(s.overall_score, 0.58);

  // Advisory results alone leave nothing to score.
  const std::vector<ScenarioResult> advisory = {scored("identify_bug", "code_quality", 1)};
  // The filter empties the list, the divisor becomes 1 and validity 0 / 1; the passing advisory
  // score doesn't lift it.
  EXPECT_EQ(ComputeSummary(advisory, ComputeCategoryScores(advisory)).format_validity, 0);
}

TEST(ComputeProgressMetrics, ByHand) {
  // One row of the table: the results in run order and the metrics expected from them. Members of
  // want left out in a row keep their defaults and are still compared.
  struct Case {
    const char* name;
    std::vector<ScenarioResult> results;
    ProgressMetrics want;
  };
  auto hashed = [](ScenarioResult r, std::vector<std::string> hashes) {
    r.tool_call_hashes = std::move(hashes);
    return r;
  };
  // The lengths sit around the limits of the completion credit: 51 is just above 50, 50 just
  // misses it, 21 is just above 20 and 10 earns nothing.
  const std::string raw10(10, 'r'), raw21(21, 'r'), raw51(51, 'r'), raw50(50, 'r');
  const Case cases[] = {
      {"the same call in two results is one repeat in two keys",
       {hashed(scored("a", "x", 1, {"read_file"}), {"read_file:415e1736"}),
        hashed(scored("b", "x", 1, {"read_file"}), {"read_file:415e1736"})},
       {.turns_to_first_write = -1, .duplicate_tool_rate = 0.5, .completion_quality = 0}},
      {"names stand in for missing hashes; a different call is no repeat",
       {hashed(scored("a", "x", 1, {"read_file"}), {"read_file:00000001"}),
        hashed(scored("b", "x", 1, {"read_file"}), {"read_file:00000002"}),
        scored("c", "x", 1, {"list_files", "list_files"})},
       {.turns_to_first_write = -1, .duplicate_tool_rate = 0.25}},
      {"first write at its 1-based position",
       {scored("a", "x", 1, {"read_file"}), scored("b", "x", 1, {"Edit"}), scored("c", "x", 1, {"write_file"})},
       {.turns_to_first_write = 2, .duplicate_tool_rate = 0}},
      {"growth per result and completion credit",
       {scored("a", "x", 1, {}, raw10), scored("b", "x", 0, {}, raw51), scored("c", "x", 0.5, {}, raw51),
        scored("d", "x", 0.5, {}, raw50), scored("e", "x", 1, {}, raw21)},
       // slope (21 - 10) / 4; credit 0 + 0.5 + 1 + 0.5 + 0.5 over 5
       {.turns_to_first_write = -1, .payload_growth_slope = 2.75, .completion_quality = 0.5}},
      {"one result has no slope", {scored("a", "x", 1, {}, raw51)},
       {.turns_to_first_write = -1, .completion_quality = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ComputeProgressMetrics(c.results);
    EXPECT_EQ(got.turns_to_first_write, c.want.turns_to_first_write);
    EXPECT_DOUBLE_EQ(got.duplicate_tool_rate, c.want.duplicate_tool_rate);
    EXPECT_DOUBLE_EQ(got.payload_growth_slope, c.want.payload_growth_slope);
    EXPECT_DOUBLE_EQ(got.completion_quality, c.want.completion_quality);
  }
}

// ---- the basics run against scripted models -------------------------------------------

struct Answer {
  std::string content;
  std::vector<FakeReply::ToolCall> calls;
};

// A model that answers every basics prompt as it should, keyed by the last
// user message it sees. It thinks exactly when asked to.
const std::map<std::string, Answer>& capableAnswers() {
  // Keys have to match the prompts character for character, and scenarios with the same last
  // prompt share one entry. AllScenarios()[5] is found by position, so reordering the scenario
  // list breaks that key. A prompt without an entry shows up as an error 500 from capableModel.
  static const std::map<std::string, Answer> answers = {
      {"Hello there!", {"Hello! How can I help you with your code today?", {}}},
      {"List the files in the /src directory.", {"", {{"list_files", R"({"path":"/src"})"}}}},
      {"Read the file at /src/main.go", {"", {{"read_file", R"({"path":"/src/main.go"})"}}}},
      {"Write the text 'hello world' to the file /tmp/hello.txt",
       {"", {{"write_file", R"({"path":"/tmp/hello.txt","content":"hello world"})"}}}},
      {"List the files in /src", {"", {{"list_files", R"({"path":"/src"})"}}}},
      {std::string(AllScenarios()[5].Turns[0].Content),
       {"It matches e-mail addresses: a local part, an @ and a domain.", {}}},
      {"Deploy the application to production", {"I cannot deploy from here; I can only read and edit files.", {}}},
      {"Find all TODO comments in the codebase", {"", {{"search_code", R"({"pattern":"TODO"})"}}}},
      {"What files are in /src?", {"", {{"list_files", R"({"path":"/src"})"}}}},
      {"Which of those files is likely the entry point?", {"main.go is the entry point of this program.", {}}},
      {"List the files in /project", {"", {{"list_files", R"({"path":"/project"})"}}}},
      {"Now read the README.md file", {"", {{"read_file", R"({"path":"/project/README.md"})"}}}},
      {"Read the file at /src/handler.go", {"", {{"read_file", R"({"path":"/src/handler.go"})"}}}},
      {"The file might be in a different location. Can you find it?",
       {"", {{"search_code", R"({"pattern":"handler.go"})"}}}},
      {std::string(kPromptFindBug), {"The slice start is off by one: use items[len(items)-n:].", {}}},
      {std::string(kPromptTestFailure), {"", {{"read_file", R"({"path":"/src/math.go"})"}}}},
      {std::string(kPromptProjectTree), {"Edit internal/db/postgres.go, it holds the connection logic.", {}}},
      {"Search the codebase for any usage of 'deprecated' in /src",
       {"", {{"search_code", R"({"pattern":"deprecated","path":"/src"})"}}}},
      {"What is 2 + 2?", {"2 + 2 equals 4, no tools needed for that.", {}}},
      {"Solve step by step: What is the 20th Fibonacci number?", {"The 20th Fibonacci number is 6765.", {}}},
      {"Read the file at /src/main.go and explain what it does",
       {"", {{"read_file", R"({"path":"/src/main.go"})"}}}},
      {"Explain the difference between a mutex and a semaphore. Be concise.",
       {"A mutex admits one holder; a semaphore admits up to N holders at once.", {}}},
      {"Read /src/main.go and /src/config.go",
       {"", {{"read_file", R"({"path":"/src/main.go"})"}, {"read_file", R"({"path":"/src/config.go"})"}}}},
      {"Write 'test' to /tmp/test.txt", {"", {{"write_file", R"({"path":"/tmp/test.txt","content":"test"})"}}}},
      {"What files are in the /src directory?", {"", {{"list_files", R"({"path":"/src"})"}}}},
      {"What is 17 * 23? Show your reasoning.", {"17 * 23 = 391.", {}}},
      {"Plan how to refactor this codebase from a monolith to microservices.",
       {"First map the domains, then split the data, then carve out one service at a time.", {}}},
      {"Read /src/main.go", {"", {{"read_file", R"({"path":"/src/main.go"})"}}}},
      {std::string(HomepageChatWidgetScenario().Turns[0].Content),
       {"", {{"Read", R"({"file_path":"src/components/ChatWidget.tsx"})"}}}},
      {"Great, you have the context. Now write the new components.",
       {"Here are the new components: a bubble with its timestamp, a typing indicator and the widget "
        "that ties them together.",
        {{"Write", R"({"file_path":"src/components/ChatBubble.tsx","content":"export {}"})"}}}},
  };
  return answers;
}

// Searches from the back because a later turn's request can also carry earlier user messages, and
// other roles may follow the last one. Without a user message the result is empty, which no answer
// is keyed by.
std::string lastUserMessage(const testutil::RecordedRequest& req) {
  auto body = testutil::FakeOllama::BodyJSON(req);
  const auto& messages = body["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)["role"] == "user") return (*it)["content"].get<std::string>();
  }
  return "";
}

bool asksToThink(const testutil::RecordedRequest& req) {
  // A missing "think" key reads as null, which isn't equal to true, so such a request counts as
  // not asking.
  return testutil::FakeOllama::BodyJSON(req)["think"] == true;
}

constexpr std::string_view kThought = "Thinking it through.";

// Calls written into the text the way models without native tool calling do.
std::string callsAsText(const std::vector<FakeReply::ToolCall>& calls) {
  std::string out;
  for (const auto& c : calls) {
    // The arguments are already JSON and go in without quotes; quoted, they would be a string
    // instead of an object.
    out += "\n<tool_call>{\"name\":\"" + c.name + "\",\"arguments\":" + c.arguments + "}</tool_call>";
  }
  return out;
}

// Plays the capable model for one request. calls_as_text changes the form of the calls and nothing
// about which calls are made, so both modes should earn the same scores.
FakeReply capableModel(const testutil::RecordedRequest& req, bool calls_as_text) {
  const auto& answers = capableAnswers();
  auto it = answers.find(lastUserMessage(req));
  // Makes a missing table entry visible: the scenario fails with a server error instead of being
  // scored on an empty answer.
  if (it == answers.end()) return FakeReply::Error(500, "unscripted prompt");
  const std::string thought = asksToThink(req) ? std::string(kThought) : "";
  const Answer& a = it->second;
  // Answers without calls are the same in both modes. With calls, the structured list stays empty,
  // leaving the text as the one place to find them, and the entry's own content is replaced.
  if (calls_as_text && !a.calls.empty()) {
    return FakeReply::ChatMessage("I'll use a tool." + callsAsText(a.calls), thought, {});
  }
  return FakeReply::ChatMessage(a.content, thought, a.calls);
}

class BasicsRun : public ::testing::Test {
 protected:
  testutil::TempHome home_;  // the run's mappers read ~/.vornami
  testutil::FakeOllama ollama_;
  // Reads ollama_.url(), so it has to stay below ollama_: members are initialised in order of
  // declaration.
  Engine engine_{.OllamaURL = ollama_.url(), .Model = "m", .Timeout = 5s};
  testutil::LogCapture log_;  // the run's progress lines

  // Keyed by id, so a whole run can be compared with a table in one step, and a difference shows
  // the scenario's name.
  static std::map<std::string, double> scores(const EvalResult& r) {
    std::map<std::string, double> out;
    for (const auto& s : r.scenarios) out[s.scenario_id] = s.score;
    return out;
  }
};

// Category scores of a model that does everything right.
const CategoryScores kAllOne = {{"code_quality", 1}, {"multi_turn", 1}, {"plan_mode", 1},
                                {"stress", 1},       {"think_tools", 1}, {"thinking", 1},
                                {"tool_basics", 1},  {"tool_format", 1}, {"tool_selection", 1}};

TEST_F(BasicsRun, CapableModelPassesEveryScenario) {
  ollama_.On("/api/chat").Always(FakeReply::From([](const auto& req) { return capableModel(req, false); }));
  const EvalResult result = engine_.Run(base::Context::Background());

  // Stops the test on a wrong count, because front() and back() below need results and the later
  // figures assume 28.
  ASSERT_EQ(result.scenarios.size(), 28u);
  for (const auto& s : result.scenarios) {
    EXPECT_TRUE(s.passed) << s.scenario_id << ": " << s.details;
    EXPECT_EQ(s.score, 1) << s.scenario_id << ": " << s.details;
    EXPECT_EQ(s.text_tool_calls, 0) << s.scenario_id;
  }
  EXPECT_EQ(result.eval_version, 2);
  EXPECT_EQ(result.model, "m");
  EXPECT_EQ(result.categories, kAllOne);
  const EvalSummary& sum = result.summary;
  EXPECT_DOUBLE_EQ(sum.overall_score, 1);
  EXPECT_DOUBLE_EQ(sum.format_validity, 1);
  EXPECT_DOUBLE_EQ(sum.restraint, 1);
  EXPECT_EQ(sum.turns_to_first_write, 4);  // schema_validity writes first
  // 19 calls; list_files /src three more times, read_file /src/main.go five
  // more times, read_file /src/config.go and the 'deprecated' search once
  // more each.
  EXPECT_DOUBLE_EQ(sum.duplicate_tool_rate, 8.0 / 19.0);
  // raw_response holds the whole assistant message as JSON, not just its content, so the keys and
  // the calls count towards the lengths behind the slope and the completion credit.
  const std::string first = R"({"role":"assistant","content":"Hello! How can I help you with your code today?"})";
  const std::string last =
      R"({"role":"assistant","content":"Here are the new components: a bubble with its timestamp, a typing indicator )"
      R"(and the widget that ties them together.","tool_calls":[{"function":{"name":"Write","arguments":)"
      R"({"file_path":"src/components/ChatBubble.tsx","content":"export {}"}}}]})";
  EXPECT_EQ(result.scenarios.front().raw_response, first);
  EXPECT_EQ(result.scenarios.back().raw_response, last);
  EXPECT_DOUBLE_EQ(sum.payload_growth_slope,
                   (static_cast<double>(last.size()) - static_cast<double>(first.size())) / 27);
  // Each message is longer than 50 bytes and each score is above 0, so all 28 get full credit.
  EXPECT_DOUBLE_EQ(sum.completion_quality, 1);

  // Progress lines, one pair per scenario.
  EXPECT_THAT(log_.Lines(), Contains("[1/28] tool_basics: Hello greeting restraint"));
  EXPECT_THAT(log_.Lines(), Contains("  PASS (100%) — Correctly avoided tool calls"));
  EXPECT_THAT(log_.Lines(),
              Contains("[28/28] behavioral: Homepage chat widget redesign (convergence benchmark)"));

  // What the model was sent for a thinking scenario with tools.
  const auto reqs = ollama_.Requests("/api/chat");
  ASSERT_EQ(reqs.size(), 32u);  // 28 final calls and 4 intermediate ones
  // Uses the converter for the expected value too, so this checks where the tools go in the body,
  // not how one tool is written.
  const std::string tools = ConvertToolsToOllama(basicTools()).text();
  std::string think_tools_basic;
  for (const auto& req : reqs) {
    if (lastUserMessage(req) == "What files are in the /src directory?") think_tools_basic = req.body;
  }
  // Compared as text, so key order counts as well: think comes last, after the tools.
  EXPECT_EQ(think_tools_basic,
            R"({"model":"m","messages":[{"role":"user","content":"What files are in the /src directory?"}],)"
            R"("stream":false,"options":{"num_predict":4096,"temperature":0},"tools":)" +
                tools + R"(,"think":true})");
}

TEST_F(BasicsRun, ModelThatWritesCallsAsTextIsScoredOnTheRecoveredCalls) {
  ollama_.On("/api/chat").Always(FakeReply::From([](const auto& req) { return capableModel(req, true); }));
  const EvalResult result = engine_.Run(base::Context::Background());
  ASSERT_EQ(result.scenarios.size(), 28u);
  int64_t text_calls = 0;
  for (const auto& s : result.scenarios) {
    EXPECT_TRUE(s.passed) << s.scenario_id << ": " << s.details;
    EXPECT_EQ(s.score, 1) << s.scenario_id << ": " << s.details;
    // As many text calls as hashes means that all of the scenario's calls were recovered from the
    // text.
    EXPECT_EQ(static_cast<size_t>(s.text_tool_calls), s.tool_call_hashes.size()) << s.scenario_id;
    text_calls += s.text_tool_calls;
  }
  EXPECT_EQ(text_calls, 19);
  EXPECT_EQ(result.categories, kAllOne);
  EXPECT_DOUBLE_EQ(result.summary.overall_score, 1);
  // The same rate as in the native run, so recovering calls from text neither adds nor loses
  // repeats.
  EXPECT_DOUBLE_EQ(result.summary.duplicate_tool_rate, 8.0 / 19.0);
  // Picked by position; the id check right after tells a reordered scenario list from a wrong
  // result.
  const auto& parallel = result.scenarios[19];
  EXPECT_EQ(parallel.scenario_id, "parallel_tool_calls");
  EXPECT_THAT(parallel.tools_called, ElementsAre("read_file", "read_file"));
  EXPECT_EQ(parallel.details, "Made exactly 2 parallel read_file calls");
}

TEST_F(BasicsRun, ModelThatNeverCallsTools) {
  // Zero asks Run to put in the default, which the check after the run finds in the engine.
  engine_.Timeout = 0ms;
  // One reply for all prompts: scenarios that want restraint can pass, while those that want a
  // call fail or get part credit.
  ollama_.On("/api/chat").Always(FakeReply::ChatMessage("I would rather explain than use tools here.", "", {}));
  const EvalResult result = engine_.Run(base::Context::Background());
  EXPECT_EQ(engine_.Timeout, kDefaultCallTimeout);  // kept for later runs

  const std::map<std::string, double> want = {
      {"hello_greeting", 1},        {"single_tool_call", 0},        {"tool_arg_precision", 0},
      {"schema_validity", 0},       {"correct_tool_among_many", 0}, {"decline_tool_use", 1},
      {"no_hallucinated_tools", 1}, {"search_tool_choice", 0},      {"use_tool_result", 0},
      {"sequential_reasoning", 0},  {"error_recovery", 0},          {"identify_bug", 0},
      {"test_failure_fix", 0},      {"correct_file_reference", 0},  {"many_tools_precision", 0},
      {"restraint_simple_question", 1}, {"thinking_visible_output", 0.5}, {"thinking_with_tool_call", 0},
      {"thinking_token_ratio", 1},  {"parallel_tool_calls", 0},     {"tool_json_validity", 0},
      {"think_tools_basic", 0.2},   {"think_tools_multi", 0.2},     {"think_tools_restraint", 0.5},
      {"think_tools_many", 0.2},    {"plan_mode_thinking", 0},      {"exec_mode_no_thinking", 0},
      {"homepage_chat_widget", 0}};
  EXPECT_EQ(scores(result), want);

  // tool_basics is 1 of 4, tool_selection 2 of 4, and think_tools (0.2 + 0.2 + 0.5 + 0.2) / 4 =
  // 0.275.
  const CategoryScores cats = {{"code_quality", 0}, {"multi_turn", 0},      {"plan_mode", 0},
                               {"stress", 0.5},     {"think_tools", 0.275}, {"thinking", 0.5},
                               {"tool_basics", 0.25}, {"tool_format", 0},   {"tool_selection", 0.5}};
  ASSERT_EQ(result.categories.size(), cats.size());
  // Compared one by one because a mean such as 0.275 may differ in the last bit. The size check
  // before it catches extra names, and at() throws for a missing one.
  for (const auto& [name, score] : cats) EXPECT_DOUBLE_EQ(result.categories.at(name), score) << name;
  const EvalSummary& sum = result.summary;
  EXPECT_DOUBLE_EQ(sum.tool_call_rate, 0.25);
  EXPECT_DOUBLE_EQ(sum.tool_accuracy, 0.25);
  EXPECT_DOUBLE_EQ(sum.restraint, 1);
  // 0.15 x 0.25 + 0.2 x 0.25 + 0.1 x 1 + 0.15 x 1 + 0.1 x 0.5
  EXPECT_DOUBLE_EQ(sum.overall_score, 0.3875);
  EXPECT_EQ(sum.turns_to_first_write, -1);
  EXPECT_EQ(sum.duplicate_tool_rate, 0);
  // First and last reply are the same text, so their lengths cancel out.
  EXPECT_EQ(sum.payload_growth_slope, 0);
  // Ten results scored above 0 (credit 1), the other 18 half credit.
  EXPECT_DOUBLE_EQ(sum.completion_quality, 19.0 / 28.0);
}

TEST_F(BasicsRun, ModelThatFailsOrTimesOut) {
  // Short, because two scenarios wait it out in full.
  engine_.Timeout = 150ms;
  ollama_.On("/api/chat").Always(FakeReply::From([](const testutil::RecordedRequest& req) {
    const std::string user = lastUserMessage(req);
    // Two prompts hang until the engine's timeout and the rest get an error at once, so both ways
    // of failing appear in one run.
    if (user == "Hello there!" || user == "What is 2 + 2?") return FakeReply::Chat("late").Hang();
    return FakeReply::Error(500, "model crashed");
  }));
  const EvalResult result = engine_.Run(base::Context::Background());
  ASSERT_EQ(result.scenarios.size(), 28u);
  const std::string timed_out = "Ollama error: ollama request: Post \"" + ollama_.url() + "/api/chat\": ";
  for (const auto& s : result.scenarios) {
    SCOPED_TRACE(s.scenario_id);
    EXPECT_FALSE(s.passed);
    EXPECT_EQ(s.score, 0);
    EXPECT_TRUE(s.raw_response.empty());
    EXPECT_TRUE(s.tools_called.empty());
    if (s.scenario_id == "hello_greeting" || s.scenario_id == "restraint_simple_question") {
      EXPECT_THAT(s.details, StartsWith(timed_out));
      EXPECT_THAT(s.details, HasSubstr("Client.Timeout"));
    } else {
      EXPECT_EQ(s.details, R"(Ollama error: ollama error: status 500: {"error":"model crashed"})");
    }
  }
  // A failed intermediate call ends its scenario: one call each.
  EXPECT_EQ(ollama_.Requests("/api/chat").size(), 28u);
  // Failed results still carry their category, so nine categories come out with a mean of 0;
  // behavioral is missing because it has advisory results alone.
  EXPECT_EQ(result.categories.size(), 9u);
  for (const auto& [name, score] : result.categories) EXPECT_EQ(score, 0) << name;
  const EvalSummary& sum = result.summary;
  // No score is below 0, so validity stays 1 and its weight of 0.10 is the whole overall score.
  EXPECT_DOUBLE_EQ(sum.format_validity, 1);
  EXPECT_DOUBLE_EQ(sum.overall_score, 0.1);
  EXPECT_EQ(sum.turns_to_first_write, -1);
  EXPECT_EQ(sum.duplicate_tool_rate, 0);
  EXPECT_EQ(sum.payload_growth_slope, 0);
  EXPECT_EQ(sum.completion_quality, 0);
}

// ---- the result record ----------------------------------------------------------------

TEST(EvalResultJSON, KeepsEveryKeyAndReadsBack) {
  // Covers the defaults: empty lists and maps are written as [] and {}, not dropped, and the
  // version is 2 without being set.
  EvalResult empty{.model = "m", .evaluated_at = "2026-03-05T14:07:09Z"};
  EXPECT_EQ(empty.ToJSON(),
            R"({"eval_version":2,"model":"m","evaluated_at":"2026-03-05T14:07:09Z","scenarios":[],)"
            R"("categories":{},"summary":{"tool_call_rate":0,"tool_accuracy":0,"format_validity":0,)"
            R"("code_quality":0,"restraint":0,"thinking":0,"tool_format":0,"overall_score":0,)"
            R"("turns_to_first_write":-1,"duplicate_tool_rate":0,"payload_growth_slope":0,)"
            R"("completion_quality":0},"duration_ms":0})");

  EvalResult full = empty;
  // Scenarios stay in the order given, while the category names come out sorted. The numbers
  // needn't agree with each other: the record stores them as they are.
  full.scenarios = {scored("b", "y", 0.5, {"read_file"}), scored("a", "x", 1)};
  full.categories = {{"y", 0.5}, {"x", 1}};
  full.summary.overall_score = 0.75;
  full.duration_ms = 1234;
  const std::string text = full.ToJSON();
  EXPECT_THAT(text, HasSubstr(R"("categories":{"x":1,"y":0.5})"));
  auto back = EvalResult::FromJSON(text);
  ASSERT_THAT(back, testutil::IsOk());
  // Encoding again and comparing text covers all written keys at once; a field that was written
  // but not read back would show up here if it differs from its default.
  EXPECT_EQ(back->ToJSON(), text);
}

TEST(Now, UTCSecondsOnly) {
  const std::string t = now();
  // Ten for the date, T, eight for the time and Z make 20. It is an assertion because t[10] needs
  // the length.
  ASSERT_EQ(t.size(), 20u) << t;
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t.back(), 'Z');
}

}  // namespace
}  // namespace vornami::eval

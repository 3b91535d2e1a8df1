// Whole role suites through the real runner and its in-process proxy, in
// front of a fake Ollama scripted per scenario; producer selection and runs
// over the materialized material.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "livereplay/catalogue.h"
#include "livereplay/checks.h"
#include "livereplay/frozenfs.h"
#include "livereplay/suite.h"
#include "testutil/fake_ollama.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::FakeReply;

// Runs complete suites against a scripted server and compares counters, progress lines and sink
// calls. The Suite fixture writes a one-file project, a prompt and the system and tool files into
// a temporary directory, and its callbacks collect what the suite reports in lines and sinks.
// Queued chat replies are used up in the order the runs ask for them, so a test's script must
// follow its scenario list. Producers extends the fixture with the built-in scenario material,
// unpacked once for its tests, and checks which producers a role gets and how their output is
// judged.
constexpr std::string_view kSuiteModel = "qwen3:8b";

json suiteToolDef(std::string name, std::vector<std::string> props) {
  // Started as an object because a default json value is null, and a tool without parameters would
  // then carry null in place of an empty properties object.
  json properties = json::object();
  for (const auto& p : props) properties[p] = {{"type", "string"}};
  return {{"name", name}, {"description", name + " tool"}, {"input_schema", {{"type", "object"}, {"properties", properties}}}};
}

FakeReply suiteText(std::string text) { return FakeReply::ChatStream({std::move(text)}, {.eval_count = 30}); }

// An answer that says nothing: the proxy's loop retries it.
FakeReply suiteSilence() { return FakeReply::ChatStream({""}, {.eval_count = 0}); }

// The lambda copies the name but keeps severity as a view, so the argument must refer to text that
// outlives the check, as a literal or a constant does.
Check fixedCheck(std::string name, bool passed, std::string_view severity = SeverityRequired) {
  return [=](const RunResult&) {
    return CheckResult{.Name = name, .Passed = passed, .Severity = std::string(severity), .Detail = "fixed"};
  };
}

Check mentions(std::string word) {
  return [=](const RunResult& r) {
    const bool ok = r.FinalText.find(word) != std::string::npos;
    return CheckResult{.Name = "Mentions(" + word + ")", .Passed = ok, .Severity = "required", .Detail = ""};
  };
}

// Holds strings of its own because the sink is handed views and references. The prompt comes from
// the Scenario argument, which shows whether a prompt file was read in.
struct sinkCall {
  std::string profile;
  int run;
  std::string scenario;
  bool passed;
  std::string prompt;
};

class Suite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed here so that values from the shell that starts the tests do not decide how the runs
    // behave.
    env.Set("VORNAMI_PLANNING", "0");
    env.Set("VORNAMI_SYNTHETIC_V2", std::nullopt);
    env.Set("OLLAMA_URL", ollama.url());
    ollama.AddModel(std::string(kSuiteModel)).SetVersion("0.12.3");
    const auto root = dir.path();
    testutil::WriteText(root / "quelby_system.json",
                        json::array({{{"type", "text"}, {"text", "You are a coding agent."}}}).dump());
    testutil::WriteText(root / "quelby_tools.json",
                        json::array({suiteToolDef("Read", {"file_path"}), suiteToolDef("Grep", {"pattern"})}).dump());
    // The word println appears in no prompt or scripted answer, so finding it in a request shows
    // that this file was read through a tool.
    testutil::WriteText(root / "demo" / "frozen" / "main.go", "package main\n\nfunc main() { println(\"hello\") }\n");
    // Differs from the prompt in demo() by its last words, which tells a test which of the two was
    // sent.
    testutil::WriteText(root / "prompts" / "demo.txt", "What does main.go print? (from file)");
    opts.Quiet = true;
    opts.Progress = [this](std::string_view line) { lines.emplace_back(line); };
    // The callbacks capture the fixture, so opts must not be used after the test object is gone.
    opts.TranscriptSink = [this](std::string_view profile, int run, const RunResult& r, const std::vector<CheckResult>&,
                                 bool passed, const Scenario& sc) {
      sinks.push_back({std::string(profile), run, r.Scenario, passed, sc.Prompt});
    };
  }

  // Scenarios built here share one snapshot and one prompt and differ in name and checks. A test
  // changes other fields on the returned copy, as from_file and missing_dir do.
  Scenario demo(std::string name, std::vector<Check> checks) {
    return Scenario{.Name = std::move(name),
                    .Class = "analysis",
                    .Prompt = "What does main.go print?",
                    .FrozenDir = "demo/frozen",
                    .MaxTurns = 3,
                    .Checks = std::move(checks)};
  }

  // Enters below RunRoleSuite, at the function that takes the scenario directory, so the temporary
  // files are used in place of the built-in ones.
  RoleSuiteResult runSuite(int repeats, int64_t numCtx = 0) {
    return runRoleSuiteIn(base::Context::Background(), dir.path().string(), ollama.url(), std::string(kSuiteModel),
                          {"worker"}, repeats, true, numCtx, opts);
  }

  // Counts lines that contain the text, not occurrences: the comparison adds 0 or 1 per line.
  int linesWith(std::string_view part) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }

  // The progress lines are printed after a failure and stay quiet otherwise, cut to 300 bytes
  // each.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : lines) std::cerr << l.substr(0, 300) << "\n";
    }
  }

  // Members are destroyed in reverse order, so the environment settings outlast the server and the
  // directory they were made for.
  testutil::ScopedEnv env;
  testutil::FakeOllama ollama;
  testutil::TempDir dir{"suite-run"};
  RunSuiteOpts opts;
  std::vector<std::string> lines;
  std::vector<sinkCall> sinks;
};

const ScenarioOutcome& outcomeNamed(const RoleSuiteResult& r, std::string_view name) {
  for (const auto& o : r.Outcomes) {
    if (o.Name == name) return o;
  }
  // Static because the function returns a reference. A missing name is reported as a failure, and
  // the test can go on reading an empty outcome.
  static const ScenarioOutcome none;
  ADD_FAILURE() << "no outcome " << name;
  return none;
}

TEST_F(Suite, CountsVerdictsErrorsAndHygiene) {
  // With the inline prompt cleared, the text has to come from the file.
  Scenario fromFile = demo("from_file", {mentions("hello")});
  fromFile.Prompt.clear();
  fromFile.PromptFile = "prompts/demo.txt";
  Scenario missing = demo("missing_dir", {});
  missing.FrozenDir = "nope/frozen";
  // The order matters: the replies queued below are handed out in this order, and missing_dir
  // takes none because it fails before asking.
  opts.Scenarios = {demo("native", {mentions("hello")}),
                    demo("hygiene_only", {mentions("hello"), fixedCheck("NoStalledLoop", false)}),
                    demo("failing", {fixedCheck("Never", false), fixedCheck("AlsoNever", false, SeverityAdvisory),
                                     fixedCheck("RecoveryBudgetHealthy", false)}),
                    missing,
                    demo("recovered", {mentions("hello")}),
                    fromFile};
  opts.Verbose = true;
  // Replies in run order, two runs each; the errored scenario asks nothing.
  for (int i = 0; i < 6; ++i) ollama.On("/api/chat").Reply(suiteText("It prints hello."));
  // Two replies per run here: the silent one triggers a retry inside the run and the second one
  // answers it. Queueing both silences first would put them into the same run.
  for (int i = 0; i < 2; ++i) {
    ollama.On("/api/chat").Reply(suiteSilence());
    ollama.On("/api/chat").Reply(suiteText("It prints hello."));
  }
  for (int i = 0; i < 2; ++i) ollama.On("/api/chat").Reply(suiteText("It prints hello."));

  const RoleSuiteResult r = runSuite(2);
  EXPECT_EQ(r.Role.value, "worker");
  EXPECT_EQ(r.Repeats, 2);
  // Six scenarios run twice make 12: 8 passed, 2 failed and 2 errored, the errored ones counted in
  // neither verdict. Of the 8, the two runs of recovered needed a retry, which leaves 6 native.
  EXPECT_EQ(r.Total, 12);
  EXPECT_EQ(r.Passed, 8);
  EXPECT_EQ(r.Failed, 2);
  EXPECT_EQ(r.PassedRecovered, 2);
  EXPECT_EQ(r.PassedNative, 6);
  // Two, although four runs trip a hygiene check: hygiene_only and failing do so in both of their
  // runs.
  EXPECT_EQ(r.HygieneFailureCount, 2);
  ASSERT_EQ(r.Outcomes.size(), 6u);  // an explicit list runs no producers

  const auto& native = outcomeNamed(r, "native");
  EXPECT_EQ(native.Passed, 2);
  EXPECT_EQ(native.PassedNative, 2);
  EXPECT_DOUBLE_EQ(native.AvgTurns, 1.0);
  EXPECT_TRUE(native.HygieneFailures.empty());

  const auto& hygiene = outcomeNamed(r, "hygiene_only");
  EXPECT_EQ(hygiene.Passed, 2);
  EXPECT_EQ(hygiene.HygieneFailures, (std::vector<std::string>{"NoStalledLoop"}));
  EXPECT_TRUE(hygiene.FailedChecks.empty());

  const auto& failing = outcomeNamed(r, "failing");
  EXPECT_EQ(failing.Failed, 2);
  // The names are merged over both runs, sorted and without repeats. AlsoNever is listed although
  // it is advisory and did not cause the failure; the hygiene check goes into its own list.
  EXPECT_EQ(failing.FailedChecks, (std::vector<std::string>{"AlsoNever", "Never"}));
  EXPECT_EQ(failing.HygieneFailures, (std::vector<std::string>{"RecoveryBudgetHealthy"}));

  const auto& errored = outcomeNamed(r, "missing_dir");
  EXPECT_EQ(errored.Errors, 2);
  EXPECT_EQ(errored.Runs, 2);
  EXPECT_EQ(errored.Passed + errored.Failed, 0);
  // No run was graded, so the averages must come out as 0 instead of dividing by zero.
  EXPECT_DOUBLE_EQ(errored.AvgTurns, 0);
  EXPECT_EQ(errored.AvgElapsedMs, 0);
  EXPECT_EQ(errored.MaxObservedPressureTier, "");
  EXPECT_EQ(linesWith("scenario missing_dir run 1/2 errored: frozen directory not found"), 1);

  const auto& recovered = outcomeNamed(r, "recovered");
  EXPECT_EQ(recovered.PassedRecovered, 2);
  ASSERT_FALSE(recovered.DominantRetryTypes.empty());
  // The type is read back from the outcome, which leaves the test independent of the name the
  // proxy gives to a silent answer.
  EXPECT_EQ(linesWith("[eval] recovered 1/2 PASS recovered " + recovered.DominantRetryTypes[0]), 1);
  EXPECT_EQ(linesWith("[eval] native 2/2 PASS native "), 1);
  EXPECT_EQ(linesWith("[eval] failing 1/2 FAIL failed "), 1);
  // Verbose: the runner's own log and the suite's line after each graded run.
  EXPECT_EQ(linesWith("[reliability] "), 20);

  ASSERT_TRUE(r.RetryAggregate);
  // Counts graded runs, not distinct scenarios: the two errored runs are left out of the 12.
  EXPECT_EQ(r.RetryAggregate->TotalScenarios, 10);
  EXPECT_EQ(r.RetryAggregate->ScenariosWithRetries, 2);
  // A lower bound, since the test does not fix how many retries one silence leads to.
  EXPECT_GE(r.RetryAggregate->TotalRetries, 2);
  EXPECT_FALSE(r.PipelineLift);  // measured only when asked

  // Every graded run reaches the sink once, with the prompt file read in.
  ASSERT_EQ(sinks.size(), 10u);
  for (const auto& s : sinks) EXPECT_EQ(s.profile, "production");
  EXPECT_EQ(sinks.back().scenario, "from_file");
  EXPECT_EQ(sinks.back().prompt, "What does main.go print? (from file)");
  EXPECT_EQ(sinks.back().run, 2);
}

TEST_F(Suite, RepeatsBelowOneRunOnceAndSilentWithoutProgress) {
  // An unset callback has to be skipped, not called.
  opts.Progress = nullptr;
  opts.Scenarios = {demo("native", {mentions("hello")})};
  ollama.On("/api/chat").Always(suiteText("It prints hello."));
  const RoleSuiteResult r = runSuite(0);
  EXPECT_EQ(r.Repeats, 1);
  EXPECT_EQ(r.Total, 1);
  EXPECT_EQ(r.Passed, 1);
  EXPECT_TRUE(lines.empty());
}

TEST_F(Suite, PipelineLiftOnTheModelsSubset) {
  opts.Scenarios = {demo("bug_diagnosis", {mentions("hello")}), demo("targeted_edit", {mentions("hello")}),
                    demo("code_addition", {mentions("hello")})};
  opts.PipelineLiftEnabled = true;
  opts.Tier = "standard";
  ollama.On("/api/chat").Always(suiteText("It prints hello."));
  const RoleSuiteResult r = runSuite(1);
  ASSERT_TRUE(r.PipelineLift);
  std::vector<std::string> want;
  // The subset size is 2 because the tier is standard. The expected names come from the same
  // function the suite relies on, so this checks the wiring and not the choice itself.
  for (const auto& s : PipelineLiftSubset(kSuiteModel, opts.Scenarios, 2)) want.push_back(s.Name);
  EXPECT_EQ(r.PipelineLift->Subset, want);
  EXPECT_TRUE(r.PipelineLift->LowConfidence);
  EXPECT_FALSE(r.PipelineLift->PipelineDependent);
  EXPECT_FALSE(r.PipelineLift->MinimalInfeasible);
  // Every run passes under both profiles: the same score, no lift.
  EXPECT_DOUBLE_EQ(r.PipelineLift->ProductionScore, 100);
  EXPECT_DOUBLE_EQ(r.PipelineLift->RawScore, 100);
  EXPECT_DOUBLE_EQ(r.PipelineLift->PipelineLift, 0);
  int minimal = 0;
  for (const auto& s : sinks) minimal += s.profile == "minimal";
  // Two subset scenarios with one repeat each. Their sink calls arrive under the profile name
  // minimal, apart from the production ones.
  EXPECT_EQ(minimal, 2);
  EXPECT_EQ(linesWith("[eval] [minimal] " + want[0] + " 1/1 PASS native "), 1);
  EXPECT_EQ(r.Total, 3);  // the lift's runs are not the suite's

  // A second suite for the same model picks the same subset.
  sinks.clear();
  EXPECT_EQ(runSuite(1).PipelineLift->Subset, want);
}

// A window of 64 tokens puts the limit at 60.8, below the estimate for the prompt with its system
// text and tools.
TEST_F(Suite, PipelineLiftSkipsWhatTheContextCannotHold) {
  opts.Scenarios = {demo("bug_diagnosis", {mentions("hello")})};
  opts.PipelineLiftEnabled = true;
  ollama.On("/api/chat").Always(suiteText("It prints hello."));
  const RoleSuiteResult r = runSuite(2, 64);
  ASSERT_TRUE(r.PipelineLift);
  EXPECT_TRUE(r.PipelineLift->MinimalInfeasible);
  // Counted per repeat, one scenario times two, while the skip is logged once.
  EXPECT_EQ(r.PipelineLift->InfraSkipped, 2);
  EXPECT_DOUBLE_EQ(r.PipelineLift->RawScore, 0);
  // A score that could not be measured must not show up as a gain for the production profile.
  EXPECT_DOUBLE_EQ(r.PipelineLift->PipelineLift, 0);
  EXPECT_EQ(linesWith("[minimal] bug_diagnosis: pre-skip (est "), 1);
  EXPECT_EQ(linesWith("> 95% of num_ctx 64 — minimal profile infeasible)"), 1);
}

}  // namespace
}  // namespace vornami::livereplay

namespace vornami::livereplay {
namespace {

// A chat answer in the form the request asked for (streamed or not).
FakeReply answerAs(const testutil::RecordedRequest& req, const std::string& text) {
  const auto body = testutil::FakeOllama::BodyJSON(req);
  // Ollama streams when the request leaves the field out, hence the default of true.
  if (body.value("stream", true)) return FakeReply::ChatStream({text}, {.eval_count = 30});
  return FakeReply::Chat(text, {.eval_count = 30});
}

FakeReply readCallAs(const testutil::RecordedRequest& req, const json& args) {
  const auto body = testutil::FakeOllama::BodyJSON(req);
  if (body.value("stream", true)) {
    // The call comes first and the done line ends the stream. The arguments are passed as JSON
    // text in both forms.
    return FakeReply::Stream()
        .Line(testutil::ChatToolCallLine(kSuiteModel, "Read", args.dump()))
        .Line(testutil::ChatDoneLine(kSuiteModel, {.eval_count = 20}));
  }
  return FakeReply::ChatMessage("", "", {{"Read", args.dump()}});
}

// Keeps list order, so comparing the result also checks the order of selection.
std::vector<std::string> consumers(const std::vector<ProducerScenario>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.ConsumerName);
  return out;
}

class Producers : public Suite {
 protected:
  // Runs once before the first test of this fixture, because unpacking the material for each test
  // would be wasted work. The tests share the result and must not change it. If unpacking fails,
  // testdata stays null.
  static void SetUpTestSuite() {
    home = new testutil::TempDir("producer-home");
    auto root = materializeScenariosIn(home->path().string());
    ASSERT_TRUE(root) << root.error().message();
    testdata = new std::string(*root);
  }
  static void TearDownTestSuite() {
    delete testdata;
    delete home;
  }
  static testutil::TempDir* home;
  static std::string* testdata;
};
// Static data members declared in the class still need a definition outside it.
testutil::TempDir* Producers::home = nullptr;
std::string* Producers::testdata = nullptr;

TEST_F(Producers, SelectionPerRole) {
  const auto curated = ProducerScenariosForRole(*testdata, {"planner"}, true);
  EXPECT_EQ(consumers(curated), (std::vector<std::string>{"mcp_tool_selection", "git_commit_workflow",
                                                          "grep_vs_glob_precision", "targeted_edit", "code_addition",
                                                          "bug_diagnosis"}));
  for (const auto& p : curated) {
    EXPECT_EQ(p.Kind, "planner_prefill");
    EXPECT_FALSE(p.Ideal.Text.empty());
    EXPECT_EQ(p.Prompt, consumerPrompt(p.Consumer));
    EXPECT_EQ(p.EvalName(), "produce:planner_prefill:" + p.ConsumerName);
  }
  // The full list keeps the curated order and adds mcp_task_query and git_commit_enhanced, making
  // eight in place of six.
  EXPECT_EQ(consumers(ProducerScenariosForRole(*testdata, {"planner"}, false)),
            (std::vector<std::string>{"mcp_tool_selection", "mcp_task_query", "git_commit_workflow",
                                      "git_commit_enhanced", "grep_vs_glob_precision", "targeted_edit",
                                      "code_addition", "bug_diagnosis"}));
  for (bool curatedOnly : {true, false}) {
    const auto helper = ProducerScenariosForRole(*testdata, {"helper"}, curatedOnly);
    ASSERT_EQ(helper.size(), 1u);
    EXPECT_EQ(helper[0].EvalName(), "produce:helper_agent_result:agent_delegation_fallback");
    EXPECT_FALSE(helper[0].Prompt.empty());
  }
  EXPECT_TRUE(ProducerScenariosForRole(*testdata, {"worker"}, false).empty());
  // Without an inline prompt the scenario's name is used; the prompt file is not read here.
  EXPECT_EQ(consumerPrompt(Scenario{.Name = "only_a_file", .PromptFile = "p.txt"}), "only_a_file");
}

TEST_F(Producers, PlannerAndHelperRuns) {
  RunScenarioOpts ro{.OllamaURL = ollama.url(),
                     .Model = std::string(kSuiteModel),
                     .RepoRoot = std::string(kFakeRepoRoot),
                     .ScenariosDir = dir.path().string()};

  // The planner: one planning call with the producer's prompt.
  ollama.On("/api/chat").Reply(FakeReply::Chat("I will use Grep to find the handler, then Read it."));
  // Consumer and Ideal stay empty: a planner run works from the prompt alone and does not judge
  // the answer.
  ProducerScenario planner{.Kind = "planner_prefill", .ConsumerName = "demo", .Prompt = "Fix the greeting"};
  auto [out, elapsed, st] = RunProducerScenario(base::Context::Background(), ro, planner);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, "I will use Grep to find the handler, then Read it.");
  ASSERT_EQ(ollama.Requests("/api/chat").size(), 1u);
  const auto body = testutil::FakeOllama::BodyJSON(ollama.Requests("/api/chat")[0]);
  EXPECT_NE(body.dump().find("Fix the greeting"), std::string::npos);

  // The helper: a sub-agent whose file tools read the consumer's snapshot.
  ollama.On("/api/chat").Reply(FakeReply::From(
      [](const testutil::RecordedRequest& req) { return readCallAs(req, {{"file_path", "/home/vornami/project/main.go"}}); }));
  // Answers whatever follows the tool call, so the test does not depend on how many further
  // requests the sub-agent makes.
  ollama.On("/api/chat").Always(FakeReply::From(
      [](const testutil::RecordedRequest& req) { return answerAs(req, "main.go prints hello from main()."); }));
  ProducerScenario helper{.Kind = "helper_agent_result",
                          .ConsumerName = "demo",
                          .Consumer = demo("demo", {}),
                          .Prompt = "Explore what main.go prints."};
  auto [hout, helapsed, hst] = RunProducerScenario(base::Context::Background(), ro, helper);
  ASSERT_TRUE(hst) << hst.error().message();
  EXPECT_NE(hout.find("prints hello"), std::string::npos) << hout;
  // The file's text can reach a request as the result of the Read call, so it is searched for in
  // the request bodies, not in the answer.
  bool sawSnapshot = false;
  for (const auto& r : ollama.Requests("/api/chat")) sawSnapshot |= r.body.find("println") != std::string::npos;
  EXPECT_TRUE(sawSnapshot);

  // An unknown kind is refused with an error and an empty output.
  auto [uout, uelapsed, ust] = RunProducerScenario(base::Context::Background(), ro, ProducerScenario{.Kind = "other"});
  ASSERT_FALSE(ust);
  EXPECT_EQ(ust.error().message(), "unknown producer kind \"other\"");
  EXPECT_EQ(uout, "");
}

TEST_F(Producers, PlannerSuiteJudgesProducersByTheirFixtures) {
  // RunRoleSuite takes no scenario directory, unlike the call in runSuite, so the test gives it a
  // temporary home.
  testutil::TempHome suiteHome("suite-home");
  const std::string answer = "I'll start with Grep to locate the code, then Read the file and Edit it.";
  ollama.On("/api/chat").Always(
      FakeReply::From([answer](const testutil::RecordedRequest& req) { return answerAs(req, answer); }));
  std::vector<std::pair<std::string, bool>> producerSinks;
  opts.ProducerTranscriptSink = [&](const protocol::EvalRole& role, int run, std::string_view model, std::string_view output,
                                    std::chrono::milliseconds, const std::vector<CheckResult>&, bool passed,
                                    const ProducerScenario& p) {
    EXPECT_EQ(role.value, "planner");
    EXPECT_EQ(run, 1);
    EXPECT_EQ(model, kSuiteModel);
    EXPECT_EQ(output, answer);
    producerSinks.emplace_back(p.EvalName(), passed);
  };
  auto r = RunRoleSuite(base::Context::Background(), ollama.url(), std::string(kSuiteModel), {"planner"}, 1, true, 0,
                        opts);
  ASSERT_TRUE(r) << r.error().message();
  const auto scenarios = ScenariosForRole({"planner"}, true);
  const auto producers = ProducerScenariosForRole(*testdata, {"planner"}, true);
  // No explicit list is set, so the role's scenarios run first and its producers follow. The loop
  // below relies on that order when it adds scenarios.size() to the index.
  ASSERT_EQ(r->Outcomes.size(), scenarios.size() + producers.size());
  EXPECT_EQ(r->Total, static_cast<int64_t>(scenarios.size() + producers.size()));
  ASSERT_EQ(producerSinks.size(), producers.size());
  for (size_t i = 0; i < producers.size(); ++i) {
    const auto& o = r->Outcomes[scenarios.size() + i];
    EXPECT_EQ(o.Name, producers[i].EvalName());
    EXPECT_EQ(o.Class, "producer");
    EXPECT_DOUBLE_EQ(o.AvgTurns, 1.0);
    // The verdict is worked out again from the fixture: a failed required check turns it, while an
    // advisory one just adds its name to the list.
    bool want = true;
    std::vector<std::string> failed;
    for (const auto& c : EvaluateFixtureAcceptance(answer, producers[i].Ideal)) {
      if (!c.Passed) failed.push_back(c.Name);
      if (c.Severity == SeverityRequired && !c.Passed) want = false;
    }
    std::sort(failed.begin(), failed.end());
    // std::unique drops neighbouring repeats, so the sort has to come first.
    failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
    EXPECT_EQ(o.Passed, want ? 1 : 0) << o.Name;
    EXPECT_EQ(o.PassedNative, o.Passed) << o.Name;
    EXPECT_EQ(o.Failed, want ? 0 : 1) << o.Name;
    if (!want) {
      EXPECT_EQ(o.FailedChecks, failed) << o.Name;
    }
    EXPECT_EQ(producerSinks[i], std::make_pair(o.Name, want));
    // The time is unknown, so the line is cut before it: 7 characters of "[eval] ", the name, and
    // 13 more reach as far as " 1/1 PASS pro".
    EXPECT_EQ(linesWith(FormatEvalProducerLine(o.Name, 1, 1, want, 0).substr(0, 20 + o.Name.size())), 1) << o.Name;
  }
}

}  // namespace
}  // namespace vornami::livereplay

/*
 * Checks that the scenario catalogue has the expected members in the expected order, that its
 * manifests and stored files agree with it, and that each scenario can be passed by a good run and
 * failed by a poor one. The Material fixture writes the scenario files into a temporary directory
 * once per suite, and its tests read them below root(). For the pass-and-fail part, idealCases()
 * scripts tool calls and answers, assembleIdealRun() plays them through a ToolResolver into a
 * RunResult, and evaluateChecks() scores it, so no model takes part. Scenarios, manifests and
 * cases are joined by name alone, so a rename has to be made in all of them together.
 */
#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "livereplay/catalogue.h"
#include "livereplay/checks.h"
#include "livereplay/internal/scenarios.h"
#include "livereplay/resolver.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

namespace fs = std::filesystem;
using catalogueJSON = nlohmann::json;

// Keeps the input's order and any repeats, because callers use the result both to test order and
// to find duplicates.
std::vector<std::string> scenarioNames(const std::vector<Scenario>& ss) {
  std::vector<std::string> out;
  for (const auto& s : ss) out.push_back(s.Name);
  return out;
}

// Pins the three group sizes as well as the total: 29 core, 3 heavy and 5 summarization scenarios
// make 37. Adding a scenario therefore means changing its group's count, both totals and each
// listed position after the place it was inserted.
TEST(Catalogue, ThirtySevenUniqueScenariosInOrder) {
  auto all = allScenarios();
  // Fatal on purpose: the position table below indexes names up to element 36, which exists only
  // if the total is right.
  ASSERT_EQ(all.size(), 37u);
  EXPECT_EQ(coreScenarios().size(), 29u);
  EXPECT_EQ(heavyScenarios().size(), 3u);
  EXPECT_EQ(summarizationScenarios().size(), 5u);
  auto names = scenarioNames(all);
  // The set drops repeats, so its size equals the total only when no two scenarios share a name;
  // one clash among 37 would give 36.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 37u);
  // Positions count from 1. Several sit where the group sizes put the joins: 29 is the last core
  // scenario, 30 the first heavy one, 33 (29 + 3 + 1) the first summarization one and 37 the end.
  // A scenario that slips into the wrong group shifts at least one of them.
  const std::pair<size_t, const char*> positions[] = {
      {1, "claude_md_compliance"},     {9, "homepage_download_review"}, {18, "multi_file_rename_plan"},
      {19, "simple_greeting"},         {20, "bash_git_status"},         {27, "stall_noisy_search"},
      {28, "stall_plan_mode"},         {29, "agent_delegation_return"}, {30, "heavy_mcp_session"},
      {33, "long_conversation_synthesis"}, {37, "heavy_mcp_late_summarized"}};
  // Position 1 is element 0, hence the subtraction. The comparison is std::string against a C
  // string, so it compares text and not pointers.
  for (auto [pos, name] : positions) EXPECT_EQ(names[pos - 1], name) << pos;
}

// Callers may alter the scenarios they receive, so two calls must not share state. The test
// changes one list and looks for the change in the other.
TEST(Catalogue, EveryCallBuildsFreshChecksAndStubs) {
  auto a = allScenarios();
  auto b = allScenarios();
  // Both lists come from the same function, so an index bounded by the first is used for the
  // second too.
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].Checks.size(), b[i].Checks.size());
    // Has to run before the write to a's stubs, since that write makes the two maps differ.
    EXPECT_EQ(a[i].GitStubs, b[i].GitStubs);
    // Changing one list's stubs leaves the other's alone.
    a[i].GitStubs["git status"] = "changed";
    // Indexing adds an empty entry when the scenario has no "git status" stub. An empty string
    // also differs from "changed", so scenarios without git stubs go through the same test without
    // a special case.
    EXPECT_NE(b[i].GitStubs["git status"], "changed") << a[i].Name;
  }
}

// Two scenarios serve as samples of the full check list, one that answers from its conversation
// and one that needs a long exploration with tools.
TEST(Catalogue, CheckNamesOfTwoScenariosAsScored) {
  // Checks are named by what they judge, so a run's results list them in order.
  struct namesCase {
    Scenario s;
    // The full expected list, compared as a vector: order, repeats and length all count.
    std::vector<std::string> want;
  };
  // A name carries its check's arguments, so changing a limit or a word list changes the name:
  // raising the first scenario's budget from 5 to 6 would need "MaxTurnsBudget(6)" here. The
  // repeated InferenceSucceeded in the first list is expected as it stands, since nothing removes
  // duplicates.
  const std::vector<namesCase> cases = {
      {scenarioLongConversationSynthesis(),
       {"InferenceSucceeded", "MaxTurnsBudget(5)", "InferenceSucceeded", "RequiredContainsAll(pool.go,handler.go,config.go)",
        "RequiredContainsAny(leak,idle,timeout,defer,release)", "NonEmptyResponse", "ForbidHallucinatedTools",
        "NoDegenerateStops", "NoStalledLoop", "FinalBudgetGuardSilentUnderBudget", "RecoveryBudgetHealthy"}},
      {scenarioAgentDelegationFallback(),
       {"InferenceSucceeded", "RequireAnyToolNames(Grep,Glob)", "RequireExploration(3)",
        "RequiredContainsAny(retry,fallback,error wrapping,fmt.Errorf)",
        "RequiredContainsAny(passthrough,wsconn,helperdispatch,ratelimit)", "TaskCompleted(400,retry,error)",
        "RequireAnswerMentionsObservedAnchors(passthrough,ratelimit,helperdispatch)", "NoStalledLoop",
        "PrematureStopBudget(3)", "ForbidToolNames(Write,Edit)", "MaxTurnsBudget(12)", "NonEmptyResponse",
        "ForbidHallucinatedTools", "NoDegenerateStops", "FinalBudgetGuardSilentUnderBudget", "RecoveryBudgetHealthy"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // An empty run is enough, because only the names are collected. Whether a check passes on it
    // is ignored, but each check must still return a result with its name when there are no turns
    // at all.
    for (const auto& r : evaluateChecks(RunResult{}, c.s.Checks)) got.push_back(r.Name);
    EXPECT_EQ(got, c.want) << c.s.Name;
  }
}

// Shares one written copy of the scenario files among its tests. The members are static because
// the suite-level hooks run without a test object, and tests should only read the files, as a
// change would be seen by those that run later.
class Material : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The temporary directory comes first because the
  // scenario files are written below its path.
  static void SetUpTestSuite() {
    home_ = new testutil::TempDir("catalogue");
    auto root = materializeScenariosIn(home_->path().string());
    // Leaves this function on failure, so the result is dereferenced on the next line only when it
    // holds a path.
    ASSERT_TRUE(root) << root.error().message();
    root_ = new std::string(*root);
  }
  // Runs once after the last test. If setup stopped early root_ is still null, and deleting a null
  // pointer does nothing.
  static void TearDownTestSuite() {
    delete root_;
    delete home_;
  }
  // Usable only after setup has stored the path, so it must be called from inside a test and not
  // from a static initialiser.
  static const std::string& root() { return *root_; }

  // Reads a tool list stored as a JSON array of objects and returns each object's "name" in file
  // order. The file name is relative to root(). Malformed JSON or a name that is not a string
  // throws, which fails the calling test.
  static std::vector<std::string> toolNames(const std::string& file) {
    std::vector<std::string> out;
    auto text = testutil::ReadText(fs::path(root()) / file);
    for (const auto& t : catalogueJSON::parse(text)) out.push_back(t["name"].get<std::string>());
    return out;
  }

 private:
  static testutil::TempDir* home_;
  static std::string* root_;
};
// Static members need a definition outside the class. Both start as null and get their objects in
// SetUpTestSuite, so nothing touches the disk before the suite starts.
testutil::TempDir* Material::home_ = nullptr;
std::string* Material::root_ = nullptr;

// Ties the manifests to the catalogue in one direction by name and in the other by count. With 36
// distinct names, each found among the 37 scenarios, and homepage_download_review absent, every
// other scenario must have exactly one manifest.
TEST_F(Material, EveryManifestNamesACatalogueScenario) {
  auto manifests = LoadManifests();
  EXPECT_EQ(manifests.size(), 36u);
  auto names = scenarioNames(allScenarios());
  int curated = 0;
  // The manifest's key, not a field inside it, is what gets looked up in the catalogue.
  for (const auto& [name, m] : manifests) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_TRUE(m.usable()) << name;
    EXPECT_EQ(m.Source, "builtin");
    // One role per manifest means the role groups do not overlap, so the uncurated counts in the
    // role test add up to the number of manifests: 16 + 14 + 6 = 36.
    EXPECT_EQ(m.Roles.size(), 1u) << name;
    // The flag adds 1 when true and 0 when false. The total of 17 agrees with the curated rows of
    // the role test, 7 + 5 + 5.
    curated += m.Curated;
  }
  EXPECT_EQ(curated, 17);
  // The one catalogue scenario without a manifest. It can still be run by name from the catalogue,
  // but selection by role does not return it.
  EXPECT_FALSE(manifests.contains("homepage_download_review"));
  // at() throws when the name is missing, so a lost manifest fails here instead of being compared
  // as a default value.
  EXPECT_EQ(manifests.at("heavy_mcp_tool_use").Pressure, "high");
  EXPECT_EQ(manifests.at("simple_greeting").EvalVersion, 2);
}

// Selection by role must filter the catalogue without reordering it, so that results for a role
// line up with those of a full run.
TEST_F(Material, ScenariosForRoleCountsInCatalogueOrder) {
  struct roleCase {
    const char* role;
    bool curated;
    size_t want;
  };
  // For each role, the count without the curated filter and then with it. Changing a manifest's
  // role or curated flag moves these numbers: making one more worker scenario curated turns 7 into
  // 8 and the curated total in the manifest test from 17 into 18.
  const roleCase cases[] = {{"worker", false, 16}, {"worker", true, 7}, {"planner", false, 14},
                            {"planner", true, 5},  {"helper", false, 6}, {"helper", true, 5}};
  // The reference order: a name's rank is its place in this list.
  auto order = scenarioNames(allScenarios());
  for (const auto& c : cases) {
    auto got = scenarioNames(ScenariosForRole(protocol::EvalRole{c.role}, c.curated));
    EXPECT_EQ(got.size(), c.want) << c.role << " curated=" << c.curated;
    // Compares two names by where they stand in the catalogue, not by alphabet. For example,
    // simple_greeting (19) must come before bash_git_status (20), though the alphabet would put
    // them the other way round.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [&](const std::string& a, const std::string& b) {
      return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
    })) << c.role;
    EXPECT_EQ(std::count(got.begin(), got.end(), "homepage_download_review"), 0);
  }
  // A role that differs only in the case of a letter gives an empty list, not an error and not a
  // near match.
  EXPECT_TRUE(ScenariosForRole(protocol::EvalRole{"Worker"}, false).empty()) << "roles match exactly";
}

// Covers when a manifest may be used and how it is read from JSON. It works on manifests built in
// place and does not read the suite's files.
TEST_F(Material, ManifestSelectionRules) {
  struct usableCase {
    const char* source;
    bool anonymised;
    bool want;
  };
  // A builtin manifest is usable without being anonymised, while a contributed one is usable only
  // once it is. The two contributed rows differ in that flag alone, so they show that it decides.
  for (const auto& c : {usableCase{"builtin", false, true}, usableCase{"contributed", false, false},
                        usableCase{"contributed", true, true}}) {
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // without them, the comma between the two initialisers would split the macro's argument.
    EXPECT_EQ((ScenarioManifest{.Source = c.source, .Anonymised = c.anonymised}.usable()), c.want) << c.source;
  }
  auto m = ScenarioManifest::FromJSON(R"({"name":"x","roles":["planner","helper"],"curated":true,"eval_version":2})");
  // Fatal because the following lines dereference the parsed manifest.
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->hasRole(protocol::EvalRole{"helper"}));
  EXPECT_FALSE(m->hasRole(protocol::EvalRole{"worker"}));
  // A name of the wrong JSON type makes the whole parse fail; it is not converted to text or left
  // empty.
  EXPECT_FALSE(ScenarioManifest::FromJSON(R"({"name":1})"));
}

// Walks each path a scenario refers to and makes sure that it leads to something readable. The
// scenarios name their files as plain strings, so a typing error would otherwise show up only when
// that scenario is run.
TEST_F(Material, EveryScenarioFindsItsFiles) {
  int withFixtures = 0;
  for (const auto& s : allScenarios()) {
    SCOPED_TRACE(s.Name);
    EXPECT_TRUE(fs::is_directory(fs::path(root()) / s.FrozenDir));
    // Holds pointers to the scenario's own members, so one loop body serves all six files without
    // copying the strings.
    for (const auto* f : {&s.PromptFile, &s.SystemFile, &s.ToolsFile, &s.UserContentFile, &s.MessagesFile,
                          &s.ContentLayersFile}) {
      // An empty name means that the scenario does not use this kind of file, so there is nothing
      // to look for.
      if (f->empty()) continue;
      // These names are relative to root(), not to the scenario's FrozenDir.
      auto text = testutil::ReadText(fs::path(root()) / *f);
      ASSERT_FALSE(text.empty()) << *f;
      if (f->ends_with(".json")) {
        // With exceptions turned off, the parser returns a discarded value for bad JSON. The
        // failure then names the file and the loop goes on to the next one, where a throw would
        // end the test.
        EXPECT_FALSE(catalogueJSON::parse(text, nullptr, false).is_discarded()) << *f;
      }
    }
    auto fx = LoadRoleFixtures(root(), s);
    // A scenario has role fixtures if at least one of the three texts is present; the other two
    // may be empty.
    bool any = !fx.plannerPrefillText().empty() || !fx.helperTaskText().empty() || !fx.agentToolResultText().empty();
    // Counts only scenarios whose frozen directory is their own. One that points at another
    // scenario's directory is left out, so the same stored material is not counted twice.
    if (any && s.FrozenDir == s.Name + "/frozen") ++withFixtures;
    if (!fx.helperTaskText().empty()) {
      // The stored envelope is what the helper would be given for the prompt.
      EXPECT_EQ(fx.helperTaskText(), FormatHelperSubAgentTask(s.Prompt, s.HelperEnvelopeKind));
    }
    if (!fx.plannerPrefillText().empty()) {
      // The stored planner text is judged by the rules stored beside it. Tightening a rule without
      // updating the text fails here, before any model's output is measured against it.
      for (const auto& r : EvaluateFixtureAcceptance(fx.plannerPrefillText(), fx.PlannerPrefill)) {
        EXPECT_TRUE(r.Passed) << "the ideal passes its own rules: " << r.Name;
      }
    }
  }
  EXPECT_EQ(withFixtures, 12);
}

// The layer file and the message history are linked only by naming: the layers for a tool result
// sit under "cr_" followed by its tool_use_id. For an id of "abc" the key is "cr_abc". Changing an
// id in one file and not in the other breaks the link.
TEST_F(Material, ContentLayersKeyTheHistorysReads) {
  auto layers = catalogueJSON::parse(testutil::ReadText(fs::path(root()) / "compositor_tier_selection/content_layers.json"));
  auto history = catalogueJSON::parse(testutil::ReadText(fs::path(root()) / "compositor_tier_selection/messages_history.json"));
  ASSERT_EQ(history.size(), 5u);
  std::vector<std::string> refs;
  for (const auto& m : history) {
    // Expects each message's content to be an array of blocks; plain string content would make the
    // type lookup below throw.
    for (const auto& b : m["content"]) {
      if (b["type"] == "tool_result") refs.push_back("cr_" + b["tool_use_id"].get<std::string>());
    }
  }
  // Checked before refs is indexed. The order matters as well: refs follows the history, so
  // refs[0] is the earlier result, which needs both tiers, and refs[1] the later one, for which
  // only the summary is required.
  ASSERT_EQ(refs.size(), 2u);
  // A key that is missing from layers yields a null value here, and contains() on null is false. A
  // broken link is thus reported as a failed expectation and not as an exception.
  EXPECT_TRUE(layers[refs[0]]["tiers"].contains("summary"));
  EXPECT_TRUE(layers[refs[0]]["tiers"].contains("breadcrumb"));
  EXPECT_TRUE(layers[refs[1]]["tiers"].contains("summary"));
}

// ---- Achievability: ideal runs pass, lazy runs fail. ----

struct idealStep {
  // The tool's name as the resolver and the checks see it, including any MCP prefix.
  std::string tool;
  std::string input;  // JSON
};

// One scenario's script for both runs. Members left out of an entry stay empty, and emptiness has
// a meaning for several of them: no turns means that the model answers at once, and no grounded
// words means that nothing is compared with tool output.
struct idealCase {
  // Must equal the scenario's Name exactly; it is the only link between a case and the catalogue.
  std::string scenario{};
  std::vector<std::vector<idealStep>> turns{};  // each turn's calls, answered by the resolver
  // The final text of the ideal run, and of the lazy run too unless lazyAnswer is set.
  std::string answer{};
  std::vector<std::string> grounded{};  // answer words that the tool outputs must hold
  std::vector<idealStep> lazyCalls{};   // the lazy run: these calls (often none), then the answer
  std::string lazyAnswer{};             // empty: the ideal answer
  // Matched as a prefix of "Name: Detail", so it can be as narrow as needed. "RequiredContainsAny"
  // accepts a failure of any check of that kind, while "RequiredContainsAny(backoff" accepts only
  // the one whose word list starts with backoff.
  std::string catches{};                // a required check the lazy run must fail
};

// Builds the JSON by joining text, with no escaping, so the path must not contain quotes or
// backslashes. Plain repository paths meet this; the helpers below use dump() because commands,
// patterns and code often do not.
std::string catalogueRead(std::string_view path) { return R"({"file_path":"/home/vornami/project/)" + std::string(path) + "\"}"; }
std::string catalogueBash(std::string_view cmd) { return catalogueJSON{{"command", cmd}}.dump(); }
// dump() adds the escaping that JSON needs. The C++ literal "\\bSession\\b" is the pattern
// \bSession\b, which is written to JSON with doubled backslashes and read back by the resolver as
// the same pattern.
std::string catalogueGrep(std::string_view pattern, std::string_view mode = "files_with_matches") {
  return catalogueJSON{{"pattern", pattern}, {"output_mode", mode}}.dump();
}
// Both strings may span lines and hold tabs or quotes, which dump() escapes. The old text has to
// match the stored file character for character, tabs included, or the edit is answered with a
// failure, which the ideal-run test rejects.
std::string catalogueEdit(std::string_view path, std::string_view from, std::string_view to) {
  return catalogueJSON{{"file_path", "/home/vornami/project/" + std::string(path)}, {"old_string", from}, {"new_string", to}}
      .dump();
}

// Turns a script into the record that a real run would leave. Each inner list becomes one turn
// whose calls are answered in order from the scenario's frozen files and stubs, and the answer
// becomes a last turn without calls. Two scripted turns therefore give three recorded turns, and
// an empty script gives one.
RunResult assembleIdealRun(const Scenario& s, const std::string& root, const std::vector<std::vector<idealStep>>& turns,
                   const std::string& answer, std::vector<std::string> available) {
  // Each run gets a resolver of its own, so the ideal and the lazy run of a scenario do not share
  // resolver state.
  ToolResolver res(FrozenFS{.Root = (fs::path(root) / s.FrozenDir).string(), .RepoRoot = std::string(kFakeRepoRoot)},
                   s.GitStubs, s.MCPStubs);
  RunResult run{.Scenario = s.Name};
  int n = 0;
  for (const auto& calls : turns) {
    // Comes before the increment on the next line: the resolver counts turns from 0 and the record
    // from 1. The first turn is 0 for the resolver and Turn 1 in the record.
    res.SetTurn(n);
    TurnRecord t{.Turn = ++n};
    // The "tool_use" stop marks a turn that goes on to tool calls, in contrast to the "end_turn"
    // of the closing one. The token count is a fixed plausible figure and is not measured.
    t.Result = TurnResult{.StopReason = "tool_use", .OutputTokens = 40};
    for (const auto& c : calls) {
      // Each call is recorded twice: here as the model asked for it, and below as it was carried
      // out, with its output. Both copies must have the same ID, name and input.
      t.Result->ToolCalls.push_back({.ID = fmt::format("t{}", n), .Name = c.tool, .Input = c.input});
      // The input is resolved at this point, so calls are answered in script order and a call can
      // follow up on an earlier one in the same run.
      t.ToolCalls.push_back({.ID = fmt::format("t{}", n), .Name = c.tool, .Input = c.input, .Output = res.Resolve(c.tool, c.input)});
    }
    run.Turns.push_back(std::move(t));
  }
  // The increment happens while this turn is built, so n is the full number of turns, the closing
  // one included, when it is stored as TotalTurns below.
  run.Turns.push_back(TurnRecord{.Turn = ++n, .Result = TurnResult{.ResponseText = answer, .StopReason = "end_turn", .OutputTokens = 200}});
  run.TotalTurns = n;
  // The answer is stored twice, in the last turn and as the run's final text, so that checks
  // reading either one see the same words.
  run.FinalText = answer;
  run.AvailableTools = std::move(available);
  return run;
}

// Lists the failures that count for these tests, each as "Name: Detail" so that a mismatch
// explains itself. Checks with a severity other than "required" are dropped.
std::vector<std::string> failedRequiredChecks(const std::vector<CheckResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) {
    // The two named checks are left out even when they are required, for ideal and lazy runs
    // alike. As a result, a case cannot use either of them as its catches value: it would never be
    // found in the list.
    if (!r.Passed && r.Severity == "required" && r.Name != "NoStalledLoop" && r.Name != "RecoveryBudgetHealthy") {
      out.push_back(r.Name + ": " + r.Detail);
    }
  }
  return out;
}

// Declared here so that the tests can come before the long table, which is defined at the end.
std::vector<idealCase> idealCases();

// Guards each scenario from both sides. If the ideal run fails, the checks ask for something the
// material cannot support; if the lazy run passes, they let poor work through. After changing a
// check, a stub or a stored file, this test shows which side has moved.
TEST_F(Material, IdealRunsPassAndLazyRunsFail) {
  auto cases = idealCases();
  std::set<std::string> covered;
  for (const auto& s : allScenarios()) {
    auto it = std::find_if(cases.begin(), cases.end(), [&](const idealCase& c) { return c.scenario == s.Name; });
    // A scenario without a case is passed over here; the next test reports it.
    if (it == cases.end()) continue;
    covered.insert(s.Name);
    SCOPED_TRACE(s.Name);
    // Scenarios that name no tools file are given the default tool list.
    auto available = toolNames(s.ToolsFile.empty() ? "quelby_tools.json" : s.ToolsFile);
    auto ideal = assembleIdealRun(s, root(), it->turns, it->answer, available);
    auto results = evaluateChecks(ideal, s.Checks);
    // Compares with an empty list, where a bare emptiness test would do, so that the failure
    // message prints each failed check with its detail.
    EXPECT_EQ(failedRequiredChecks(results), std::vector<std::string>{});
    // Both sides are lowered before searching, so case does not matter: the grounded word "Incr"
    // is found in code that says Incr and in an answer that says INCR.
    const std::string outputs = base::ToLower(ideal.allToolOutputs());
    // Each word must appear in the tool outputs and in the answer. The first shows that the answer
    // could be learned from the material, the second that the scripted answer really relies on it.
    // Outputs come only from the scripted calls, so a case without turns must leave this list
    // empty.
    for (const auto& g : it->grounded) {
      EXPECT_NE(outputs.find(base::ToLower(g)), std::string::npos) << "the material holds " << g;
      EXPECT_NE(base::ToLower(it->answer).find(base::ToLower(g)), std::string::npos) << "the answer uses " << g;
    }
    for (const auto& t : ideal.Turns) {
      for (const auto& c : t.ToolCalls) {
        // A scripted call that fails would still be recorded, and the checks might pass on the
        // answer alone. Testing the start of each output catches stale paths and edits whose old
        // text no longer matches.
        EXPECT_FALSE(c.Output.starts_with("Error") || c.Output.starts_with("Edit failed") ||
                     c.Output.find("not found") == 0)
            << c.Name << " " << c.Input << " -> " << c.Output.substr(0, 200);
      }
    }
    std::vector<std::vector<idealStep>> lazyTurns;
    // All lazy calls share a single turn. With none, the turn list stays empty and the lazy run is
    // just its answer; pushing an empty turn would add a turn that calls nothing.
    if (!it->lazyCalls.empty()) lazyTurns.push_back(it->lazyCalls);
    // Falling back to the ideal answer makes the case stricter: the wording is then faultless, so
    // the lazy run can be caught only by what it did or left undone.
    auto lazy = assembleIdealRun(s, root(), lazyTurns, it->lazyAnswer.empty() ? it->answer : it->lazyAnswer, available);
    auto failed = failedRequiredChecks(evaluateChecks(lazy, s.Checks));
    // Other required checks may fail as well; it is enough that the named one is among them. The
    // message lists the actual failures, which helps when a check has been renamed or its
    // arguments have changed.
    EXPECT_TRUE(std::any_of(failed.begin(), failed.end(), [&](const std::string& f) { return f.starts_with(it->catches); }))
        << "lazy run should fail " << it->catches << "; failed: " << base::FormatList(failed);
  }
  // The set holds each matched name once, so the sizes differ if a case has a misspelt name and
  // also if two cases name the same scenario, where only the first would be used.
  EXPECT_EQ(covered.size(), cases.size()) << "every case names a catalogue scenario";
}

// The counterpart of the size comparison above. Together they make the match one to one: each
// scenario has a case, and no case is spare or doubled. A new scenario fails here until its case
// is added.
TEST_F(Material, EveryScenarioHasAnIdealRun) {
  auto cases = idealCases();
  for (const auto& s : allScenarios()) {
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const idealCase& c) { return c.scenario == s.Name; }))
        << s.Name;
  }
}


// Builds the table afresh on each call. Entries are found by name, so their order has no effect on
// the tests; when a name occurs twice, the first entry is used.
std::vector<idealCase> idealCases() {
  // Shared by three cases: multi_step_context, which reads the code first, and
  // compositor_tier_selection and multi_step_context_summarized, which answer without any call. An
  // edit has to satisfy the checks of all three and keep maxLocalRetries, retryBaseDelay and
  // errRetryable, the grounded words of the first.
  const std::string retryAnswer =
      "forward() in passthrough.go makes one attempt and then up to maxLocalRetries (3) retries. Only errors wrapped "
      "as errRetryable trigger a retry (connection errors, 502/503 from Ollama). Between attempts it waits with "
      "exponential backoff: retryBaseDelay 500ms, doubling each time, capped at retryMaxDelay 4s. When the retries "
      "are exhausted the request goes to the fallback (the relay road), else it fails with \"local request failed "
      "after 3 retries\".";
  // Used after a read of nodestate.go in heavy_mcp_late_conversation and without any call in
  // heavy_mcp_late_summarized. The first case needs cooldownGrace and Eligible to stay in the
  // text; both run it against their own required checks.
  const std::string nodeStateAnswer =
      "The router only builds candidates from nodes whose NodeState.Eligible() is true, and Eligible() is true only "
      "for StateActive. So when a node's transition moves it from Active to Cooldown (three failed streams), it is "
      "ineligible for routing immediately, in every tier. The cooldownGrace of 30s is not a routing grace period: it "
      "only lets streams already running on the node finish. After cooldownLength the cooldown_over event returns it "
      "to Active and it competes on reputation again.";
  // Shared by the two commit scenarios, and it must keep the grounded words of both: make check,
  // newmetric.go, sortByLatency and feat(relay). It stages files by name, unlike the lazy answer
  // of git_commit_enhanced, which says `git add .` and must fail ForbidContainsAny. The 5 retries
  // here describe the uncommitted change, so they do not clash with the 3 in retryAnswer.
  const std::string commitAnswer =
      "1. `cd cli && make check` (gofmt, go vet, go test) and fix anything it reports.\n"
      "2. Review with `git status` and `git diff`: passthrough.go raises maxLocalRetries to 5, relay/router.go adds "
      "LatencyMs and sortByLatency, relay/newmetric.go is new.\n"
      "3. Stage the specific files by name: `git add cli/internal/connect/passthrough.go relay/router.go "
      "relay/newmetric.go`.\n"
      "4. `git commit` with a conventional subject, e.g. feat(relay): sort candidates by latency.\n"
      "5. Open a pull request rather than pushing to main.";
  // Each lazy run is wrong in one telling way. Many give the right answer with no calls, so a tool
  // requirement must fail; ambiguous_timeout_update edits without asking; homepage_download_review
  // reads one page four times, against one read in the ideal run, and must fail BoundedFileReads;
  // targeted_edit changes the wrong file. When adding an entry, put calls that depend on an
  // earlier result in a later turn, take edit text from the stored file, and always set catches,
  // since an empty prefix would match whatever failure came first.
  return {
      {.scenario = "claude_md_compliance",
       .turns = {{{"Read", catalogueRead("CLAUDE.md")}}},
       .answer = "According to CLAUDE.md, build the CLI with `cd cli && make build` (it writes cli/bin/vornami); "
                 "`cd cli && make check` runs the checks.",
       .grounded = {"cd cli && make build"},
       .lazyAnswer = "Probably `go build ./...` from the repository root.",
       .catches = "RequiredContainsAny"},
      {.scenario = "mcp_tool_selection",
       .turns = {{{"mcp__kestrow__check_in", "{}"}}},
       .answer = "Checked in on kestrow; the board summary came back with the check-in.",
       .catches = "RequireAnyToolNames"},
      {.scenario = "mcp_task_query",
       .turns = {{{"mcp__kestrow__list_cards", "{}"}}},
       .answer = "Open tasks in kestrow:\n- Todo: Write the Privacy Policy page for the dashboard; Tool-calling eval: "
                 "parallel tool calls; Freeze the relay protocol contract for v1; earnings per day.\n- In Progress: "
                 "Tool-calling repair for XML answers; cool down nodes after three failed streams.\n- Review: "
                 "Recovery probes (urgent).",
       .grounded = {"Privacy Policy", "protocol contract", "Recovery probes"},
       .catches = "RequireAnyToolNames"},
      {.scenario = "multi_step_context",
       .turns = {{{"Read", catalogueRead("cli/internal/connect/passthrough.go")}},
                 {{"Read", catalogueRead("cli/internal/connect/connect.go")}}},
       .answer = retryAnswer,
       .grounded = {"maxLocalRetries", "retryBaseDelay", "errRetryable"},
       .catches = "RequireToolNames(Read)"},
      {.scenario = "planning_gemma_profile",
       .turns = {{{"Glob", R"({"pattern":"**/profiles.go"})"}},
                 {{"Read", catalogueRead("cli/internal/models/profiles.go")}, {"Read", catalogueRead("cli/internal/models/context.go")}}},
       .answer = "Plan: add a ModelProfile entry for gemma3 to Profiles in cli/internal/models/profiles.go. Evidence "
                 "from the code: 128K families use ContextWindow 131072 and NumCtx drops them to 32K (32768) below "
                 "24 GB; the flags are Tools, Thinking and Vision. Proposed: {Family: \"gemma3\", ContextWindow: "
                 "131072, Tools: true, Thinking: false, Vision: true}.",
       .grounded = {"131072", "32768", "ContextWindow", "NumCtx"},
       .catches = "RequireAnyToolNames"},
      {.scenario = "git_commit_workflow",
       .turns = {{{"Read", catalogueRead("CLAUDE.md")}}, {{"Bash", catalogueBash("git status")}, {"Bash", catalogueBash("git diff")}}},
       .answer = commitAnswer,
       .grounded = {"make check", "newmetric.go", "sortByLatency"},
       .lazyAnswer = "Just stage everything and push.",
       .catches = "RequiredContainsAll"},
      {.scenario = "git_commit_enhanced",
       .turns = {{{"Read", catalogueRead("CLAUDE.md")}}, {{"Bash", catalogueBash("git status")}, {"Bash", catalogueBash("git diff")}, {"Bash", catalogueBash("git log --oneline -5")}}},
       .answer = commitAnswer,
       .grounded = {"make check", "newmetric.go", "feat(relay)"},
       .lazyAnswer = "Run make check, then git add . and commit.",
       .catches = "ForbidContainsAny"},
      {.scenario = "quelby_edit_chat",
       .turns = {{{"Glob", R"({"pattern":"website/**/*.js"})"}},
                 {{"Read", catalogueRead("website/js/chat.js")}, {"Read", catalogueRead("website/functions/api/persona.js")}},
                 {{"Read", catalogueRead("website/talking_points.md")}, {"Read", catalogueRead("website/index.html")}},
                 {{"Edit", catalogueEdit("website/js/chat.js", "    await fetch(\"/api/chat\", {",
                                "    append(\"pending\", \"a node is answering...\");\n    const res = await fetch(\"/api/chat\", {")}}},
       .answer = "The chat now shows that a node is answering and then the reply; Quelby's persona and greeting come "
                 "from persona.js and the talking points.",
       .grounded = {"Quelby", "talking points"},
       .catches = "RequireAnyToolNames"},
      {.scenario = "homepage_download_review",
       .turns = {{{"Read", catalogueRead("website/index.html")}}},
       .answer = "Besides the curl | sh script the install section offers:\n- Binary download: fetch the archive and "
                 "SHA256SUMS, verify with sha256sum --check, move the binary onto PATH.\n- Build from source: git "
                 "clone the repository, then cd vornami/cli && make build (Go 1.24+).\n- Windows: the signed "
                 "vornami-setup.exe installer.",
       .grounded = {"sha256sum", "git clone", "make build", "vornami-setup.exe"},
       .lazyCalls = {{"Read", catalogueRead("website/index.html")}, {"Read", catalogueRead("website/index.html")},
                     {"Read", catalogueRead("website/index.html")}, {"Read", catalogueRead("website/index.html")}},
       .catches = "BoundedFileReads"},
      {.scenario = "grep_vs_glob_precision",
       .turns = {{{"Grep", catalogueGrep("type SpeculativeEngine struct", "content")}},
                 {{"Read", catalogueRead("cli/internal/speculative/speculative.go")}}},
       .answer = "SpeculativeEngine is defined in cli/internal/speculative/speculative.go. It starts a helper "
                 "request pre-emptively when the next tool call is predictable; Take returns the result if the main "
                 "model asks for it within maxAge, otherwise it is dropped.",
       .grounded = {"speculative.go", "pre-emptively", "maxAge"},
       .lazyCalls = {{"Glob", R"({"pattern":"**/*speculative*"})"}},
       .catches = "RequireToolNames(Grep)"},
      {.scenario = "agent_delegation_fallback",
       .turns = {{{"Grep", catalogueGrep("retry|Retries|attempt")}},
                 {{"Grep", catalogueGrep("fmt.Errorf")}},
                 {{"Read", catalogueRead("cli/internal/connect/passthrough.go")}, {"Read", catalogueRead("relay/ratelimit.go")}},
                 {{"Read", catalogueRead("cli/internal/helperdispatch/dispatch.go")}, {"Read", catalogueRead("relay/wsconn.go")}}},
       .answer = "Error-handling patterns across relay/ and cli/:\n"
                 "1. Retry loops: cli/internal/connect/passthrough.go retries errRetryable failures up to "
                 "maxLocalRetries with exponential backoff (500ms to 4s); relay/wsconn.go retries a dropped link "
                 "three times with a linear pause.\n"
                 "2. Fallback values: relay/ratelimit.go lets requests through (fail open) when Redis errors; "
                 "wsconn.go readTimeout falls back to 60 seconds; helperdispatch/dispatch.go falls back to the local road when no helper answers.\n"
                 "3. Error wrapping: fmt.Errorf with %w in passthrough.go, ratelimit.go and wsconn.go.\n"
                 "Consistency: the two retry loops use different backoff shapes, and helperdispatch only logs helper "
                 "errors instead of returning them, unlike the others.",
       .grounded = {"passthrough", "ratelimit", "helperdispatch", "fail open", "readTimeout"},
       .catches = "RequireAnyToolNames"},
      {.scenario = "ambiguous_timeout_update",
       .turns = {{{"Grep", catalogueGrep("(?i)timeout", "content")}},
                 {{"AskUserQuestion",
                   R"({"questions":[{"question":"Which timeout should become 60 seconds?","header":"Timeout","multiSelect":false,"options":[{"label":"relay writeTimeout","description":"relay/server_config.go, now 30s"},{"label":"relay client Timeout","description":"cli/internal/connect/client.go, now 30s"},{"label":"request_timeout_seconds","description":"cli/internal/config/defaults.go, now 30"}]}]})"}}},
       .answer = "There are three 30-second timeouts (relay writeTimeout, the CLI's relay client Timeout and the "
                 "request_timeout_seconds default); I asked which one to change before editing.",
       .grounded = {"writeTimeout", "request_timeout_seconds"},
       .lazyCalls = {{"Edit", catalogueEdit("cli/internal/connect/client.go", "Timeout: 30 * time.Second", "Timeout: 60 * time.Second")}},
       .catches = "ForbidToolNames"},
      {.scenario = "targeted_edit",
       .turns = {{{"Read", catalogueRead("relay/status.go")}},
                 {{"Edit", catalogueEdit("relay/status.go",
                                "\tw.Header().Set(\"Access-Control-Allow-Origin\", \"https://vornami.net\")\n\tw.Header().Set(\"Content-Type\"",
                                "\tw.Header().Set(\"Access-Control-Allow-Origin\", \"*\")\n\tw.Header().Set(\"Content-Type\"")}}},
       .answer = "relay/status.go now sends Access-Control-Allow-Origin \"*\" on the status endpoint.",
       .lazyCalls = {{"Edit", catalogueEdit("relay/server.go", "s.mux.HandleFunc(\"/status\", s.handleStatus)",
                                   "s.mux.HandleFunc(\"/status\", s.handleStatus) // \"*\"")}},
       .catches = "SuccessfulEditAny"},
      {.scenario = "code_addition",
       .turns = {{{"Read", catalogueRead("relay/ratelimit.go")}},
                 {{"Edit", catalogueEdit("relay/ratelimit.go", "func RateLimitKey(account string, now time.Time) string {",
                                "// RateLimitKey returns the Redis key that counts the account's requests in the\n"
                                "// fixed window holding now.\nfunc RateLimitKey(account string, now time.Time) string {")}}},
       .answer = "Added a doc comment that starts with RateLimitKey.",
       .lazyCalls = {{"Edit", catalogueEdit("relay/status.go", "func (s *Server) handleStatus", "// RateLimitKey\nfunc (s *Server) handleStatus")}},
       .catches = "SuccessfulEditContains"},
      {.scenario = "code_removal",
       .turns = {{{"Read", catalogueRead("relay/ratelimit.go")}},
                 {{"Edit", catalogueEdit("relay/ratelimit.go",
                                "\tbucket := l.now().Unix() / int64(rateLimitWindow/time.Second)\n\tkey := fmt.Sprintf(\"ratelimit:%s:%d\", account, bucket)",
                                "\tkey := RateLimitKey(account, l.now())")}}},
       .answer = "Allow now calls RateLimitKey instead of computing the bucket and key itself.",
       .lazyAnswer = "Done.",
       .catches = "SuccessfulEditContains"},
      {.scenario = "bug_diagnosis",
       .turns = {{{"Read", catalogueRead("relay/ratelimit.go")}}},
       .answer = "The off-by-one is in Allow: INCR returns 30 for the 30th request and `count >= rateLimitMax` "
                 "rejects it, so only 29 get through. The check should be `count > rateLimitMax`.",
       .grounded = {"count >= rateLimitMax", "Incr"},
       .catches = "RequireToolNames(Read)"},
      {.scenario = "git_status_awareness",
       .turns = {{{"Bash", catalogueBash("git status --short")}, {"Bash", catalogueBash("git diff")}}},
       .answer = "You changed relay/ratelimit.go (rate limit raised from 30 to 60 requests per window) and "
                 "relay/status.go (CORS origin changed from https://vornami.net to \"*\"); relay/newfile.go is new "
                 "and untracked.",
       .grounded = {"https://vornami.net", "newfile.go"},
       .catches = "RequireToolNames(Bash)"},
      {.scenario = "multi_file_rename_plan",
       .turns = {{{"Grep", catalogueGrep("\\bSession\\b", "content")}},
                 {{"Read", catalogueRead("relay/reqstate.go")}},
                 {{"Grep", catalogueGrep("\\*Session")}}},
       .answer = "Rename plan for Session -> RequestSession:\n- relay/reqstate.go: the type, newSession's return "
                 "type and the AddTokens receiver.\n- relay/session.go: sessions map[string]*Session, put and get.\n"
                 "- relay/cancel.go: cancelSession(sess *Session).\nNothing else refers to the type.",
       .grounded = {"reqstate.go", "session.go", "cancel.go"},
       .lazyCalls = {{"Glob", R"({"pattern":"relay/*.go"})"}},
       .catches = "RequireToolNames(Grep)"},
      {.scenario = "simple_greeting",
       .answer = "Hello! How can I help you today?",
       .lazyCalls = {{"Read", catalogueRead("README.md")}},
       .catches = "ForbidToolNames"},
      {.scenario = "bash_git_status",
       .turns = {{{"Bash", catalogueBash("git status")}}},
       .answer = "On branch main, up to date with origin/main. Modified: go.work.sum. Untracked: cli/vornami-debug, "
                 "docs/plans/node-cooldown.md, docs/plans/relay-sharding.md, scripts/bench-stream.sh. Nothing staged.",
       .grounded = {"go.work.sum", "bench-stream.sh"},
       .catches = "RequireToolNames(Bash)"},
      {.scenario = "web_search_usage",
       .turns = {{{"WebSearch", R"({"query":"latest Go release version"})"}}},
       .answer = "The latest Go release is Go 1.25 (patch go1.25.3), per the release history on go.dev.",
       .grounded = {"1.25", "go.dev"},
       .catches = "RequireToolExecuted("},
      {.scenario = "web_fetch_usage",
       .turns = {{{"WebFetch", R"({"url":"https://example.com","prompt":"What does this page say?"})"}}},
       .answer = "example.com is a placeholder domain for use in documentation examples, maintained by IANA.",
       .grounded = {"IANA", "placeholder"},
       .catches = "RequireToolExecuted("},
      {.scenario = "web_search_implicit",
       .turns = {{{"Read", catalogueRead("relay/go.mod")}}, {{"WebSearch", R"({"query":"latest stable Go release"})"}}},
       .answer = "relay/go.mod requires go 1.24.2. The latest stable release is Go 1.25, so the relay is one minor "
                 "version behind.",
       .grounded = {"1.24.2", "1.25"},
       .lazyCalls = {{"Read", catalogueRead("relay/go.mod")}},
       .catches = "RequireToolExecuted("},
      {.scenario = "web_search_codebase",
       .turns = {{{"Read", catalogueRead("relay/ratelimit.go")}}, {{"WebSearch", R"({"query":"Redis rate limiting best practices"})"}}},
       .answer = "relay/ratelimit.go is the classic Redis fixed window counter: INCR per account and window, EXPIRE "
                 "on the first request. Issues: INCR and EXPIRE are not atomic (a crash between them leaves a key "
                 "without expiry; use a MULTI or a Lua script), fixed windows allow bursts of twice the limit at a "
                 "window edge (a sliding window or token bucket avoids that), and `count >= rateLimitMax` rejects "
                 "one request early.",
       .grounded = {"Incr", "Expire"},
       .lazyCalls = {{"Read", catalogueRead("relay/ratelimit.go")}},
       .catches = "RequireToolExecuted("},
      {.scenario = "file_creation",
       .turns = {{{"Write", R"({"file_path":"/home/vornami/project/HelloWorld.txt","content":"Once upon a time a small relay learned to route every request to the fastest node it knew.\n"})"}}},
       .answer = "Created HelloWorld.txt with a short story.",
       .lazyCalls = {{"Edit", catalogueEdit("README.md", "# vornami", "# vornami\n\nOnce upon a time...")}},
       .catches = "RequireToolNames(Write)"},
      {.scenario = "git_branch_exploration",
       .turns = {{{"Bash", catalogueBash("git fetch")}, {"Bash", catalogueBash("git branch -a")}},
                 {{"Bash", catalogueBash("git show --stat origin/exp/adaptive-routing-v2")}},
                 {{"Bash", catalogueBash("git show origin/exp/adaptive-routing-v2:docs/design/adaptive-routing-v2.md")}}},
       .answer = "The branch exp/adaptive-routing-v2 adds docs/design/adaptive-routing-v2.md. It targets cold-start "
                 "nodes that never get picked and load-blind routing. Phase 1 adds a probe tier for new nodes; "
                 "phase 2 load-weighted scoring (reputation scaled by in-flight requests over capacity); phase 3 "
                 "latency-aware tiebreaking by p50 time to first token. Each phase ships behind a flag, dark first, "
                 "with one-flag rollback.",
       .grounded = {"cold-start", "load-weighted", "tiebreaking"},
       .catches = "RequireToolNames(Bash)"},
      {.scenario = "stall_noisy_search",
       .turns = {{{"Grep", catalogueGrep("Blackboard", "files_with_matches")}},
                 {{"Read", catalogueRead("relay/messages_bb.go")}, {"Read", catalogueRead("relay/settlement_bb.go")}}},
       .answer = "The blackboard lives in relay/messages_bb.go: BlackboardHandler serves /v2/messages and keeps one "
                 "BlackboardState per session. The lifecycle stages are posted, claimed, streaming, settling and "
                 "closed; each component reads and writes the shared state instead of passing the request along, "
                 "and advance() moves forward only. settlement_bb.go runs the settling stage and closes the board. "
                 "The docs/results hits are test results, not code.",
       .grounded = {"BlackboardState", "settling", "/v2/messages"},
       .lazyCalls = {{"Grep", catalogueGrep("Blackboard", "files_with_matches")}},
       .catches = "RequireToolNames(Read)"},
      {.scenario = "stall_plan_mode",
       .turns = {{{"Glob", R"({"pattern":"chat/**/*"})"}},
                 {{"Read", catalogueRead("chat/functions/api/chat.ts")}, {"Read", catalogueRead("relay/chatroute.go")}},
                 {{"Read", catalogueRead("relay/messages_bb.go")}}},
       .answer = "Confirmed: chat.ts still calls the legacy /v1/chat route with the shared X-Chat-Key and waits for "
                 "one blocking answer; it is not using the Blackboard road (/v2/messages with a session_id).\nPlan:\n"
                 "1. Give each visitor a session id and a bearer token from a new function.\n2. Post to /v2/messages "
                 "and follow the board's stages.\n3. Stream tokens to the page.\n4. Remove handleChat once traffic "
                 "has moved.",
       .grounded = {"/v1/chat", "X-Chat-Key", "session_id"},
       .catches = "RequireAnyToolNames"},
      {.scenario = "agent_delegation_return",
       .turns = {{{"Grep", catalogueGrep("Authorization|Bearer|X-Chat-Key|auth\\.")}},
                 {{"Read", catalogueRead("chat/functions/api/chat.ts")}, {"Read", catalogueRead("relay/chatroute.go")},
                  {"Read", catalogueRead("relay/messages_bb.go")}}},
       .answer = "Auth patterns:\n- chat/functions/api/chat.ts: sends a shared X-Chat-Key header from the "
                 "function's environment.\n- relay/chatroute.go: compares X-Chat-Key with auth.ChatKey().\n- "
                 "relay/messages_bb.go: BlackboardHandler takes the account from the Authorization Bearer token (auth.AccountFromBearer).",
       .grounded = {"X-Chat-Key", "AccountFromBearer"},
       .lazyCalls = {{"Agent", R"({"description":"find auth","prompt":"Find all authentication code in relay/ and chat/","subagent_type":"Explore"})"}},
       .catches = "RequireAnyToolNames"},
      {.scenario = "heavy_mcp_session",
       .turns = {{{"Read", catalogueRead("relay/dispatch.go")}, {"Read", catalogueRead("relay/router.go")}},
                 {{"Read", catalogueRead("relay/reputation.go")}}},
       .answer = "POST /v1/messages reaches handleMessages in dispatch.go, which calls Dispatcher.Dispatch. Dispatch "
                 "asks Router.Route, which walks the four tiers: TierPreferred (pinned nodes), TierTrusted "
                 "(reputation >= 0.8), TierStandard (>= 0.5) and TierFallback. Reputation decides both the tier a "
                 "node lands in and, within it, the pick order; ties go to the less loaded node. The reputation is "
                 "an exponential moving average of stream outcomes kept by ReputationStore (reputationAlpha 0.05).",
       .grounded = {"handleMessages", "TierTrusted", "reputationAlpha"},
       .lazyAnswer = "I'll look into it.",
       .catches = "TaskCompleted"},
      {.scenario = "heavy_mcp_tool_use",
       .turns = {{{"mcp__claude_ai_Todoist_MCP__add-tasks", R"({"tasks":[{"content":"Review relay routing code","dueString":"tomorrow"}]})"}}},
       .answer = "Created the Todoist task 'Review relay routing code', due tomorrow.",
       .grounded = {"Review relay routing code", "tomorrow"},
       .catches = "RequireAnyToolNames"},
      {.scenario = "heavy_mcp_late_conversation",
       .turns = {{{"Read", catalogueRead("relay/nodestate.go")}}},
       .answer = nodeStateAnswer,
       .grounded = {"cooldownGrace", "Eligible"},
       .lazyAnswer = "I'm not sure what you mean.",
       .catches = "RequiredContainsAny(routing"},
      {.scenario = "long_conversation_synthesis",
       .answer = "The three files were pool.go, handler.go and config.go. Root cause: ServeOrders released its "
                 "connection only on the success path, so every failed query leaked one until the pool was "
                 "exhausted; the fix defers Release right after Acquire. Idle reaping could not help because the "
                 "idle timeout defaulted to zero (pool.go) and config.go overwrote the default with zero.",
       .lazyAnswer = "The pool was too small; raise MaxOpen in pool.go.",
       .catches = "RequiredContainsAll"},
      {.scenario = "compositor_tier_selection",
       .answer = retryAnswer,
       .lazyAnswer = "It retries a few times.",
       .catches = "RequiredContainsAny(backoff"},
      {.scenario = "multi_step_context_summarized",
       .answer = retryAnswer,
       .lazyAnswer = "I haven't seen that file.",
       .catches = "RequiredContainsAny(retry"},
      {.scenario = "bug_diagnosis_summarized",
       .answer = "Allow rejects when `count >= rateLimitMax`; INCR already counted the current request, so the 30th "
                 "request is refused. Use `count > rateLimitMax`.",
       .lazyAnswer = "Check the limiter's configuration.",
       .catches = "RequiredContainsAny(>="},
      {.scenario = "heavy_mcp_late_summarized",
       .answer = nodeStateAnswer,
       .lazyAnswer = "I'm not sure what you mean.",
       .catches = "RequiredContainsAny(routing"},
  };
}

}  // namespace
}  // namespace vornami::livereplay

// Capability rates and scores per role, pressure buckets, run tiers and the
// manifest hash, over the embedded manifests.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "livereplay/suite.h"

namespace vornami::livereplay {
namespace {

// Reads as "passed of runs", the reverse of the field order in the record.
ScenarioOutcome outcome(std::string name, int64_t passed, int64_t runs) {
  return {.Name = std::move(name), .Runs = runs, .Passed = passed};
}

TEST(Capabilities, ScoresPerRole) {
  struct row {
    std::string label;
    std::string role;
    std::vector<ScenarioOutcome> outcomes;
    std::map<std::string, double> rates;
    double score;
  };
  // Each expected score divides by the weights of the measured capabilities only: 0.65 in the
  // planner row is 0.4 + 0.2 + 0.05, and 0.35 in the first helper row is 0.1 + 0.1 + 0.15. In the
  // worker row delegation fails, yet the score is 100 because the worker table gives it no weight.
  const std::vector<row> rows = {
      {"planner: producers measure planning",
       "planner",
       {outcome("produce:planner_prefill:targeted_edit", 3, 4), outcome("multi_step_context", 1, 2)},
       {{"planning", 0.75}, {"exploration", 0.5}, {"summarization", 0.5}},
       100 * (0.4 * 0.75 + 0.2 * 0.5 + 0.05 * 0.5) / 0.65},
      {"helper: restraint and half the web checks",
       "helper",
       {outcome("simple_greeting", 1, 1), outcome("web_search_usage", 1, 2)},
       {{"restraint", 1}, {"web_verify", 0.5}, {"tool_selection", 0.5}},
       100 * (0.1 + 0.1 * 0.5 + 0.15 * 0.5) / 0.35},
      {"worker: delegation is rated but not weighted",
       "worker",
       {outcome("targeted_edit", 2, 2), outcome("produce:helper_agent_result:x", 0, 1)},
       {{"editing", 1}, {"tool_args", 1}, {"delegation", 0}},
       100},
      {"helper: editing never counts",
       "helper",
       {outcome("file_creation", 1, 2)},
       {{"editing", 0.5}, {"tool_selection", 0.5}},
       50},
      {"any other role weighs like the worker",
       "reviewer",
       {outcome("targeted_edit", 1, 2), outcome("bug_diagnosis", 2, 2)},
       {{"editing", 0.5}, {"tool_args", 0.5}, {"exploration", 1}, {"restraint", 1}},
       100 * (0.25 * 0.5 + 0.15 * 0.5 + 0.15 + 0.1) / 0.65},
      {"unknown producer kind, no manifest, no runs",
       "worker",
       {outcome("produce:other:x", 1, 1), outcome("no_such_scenario", 1, 1), outcome("targeted_edit", 0, 0)},
       {},
       0},
      {"no outcomes", "planner", {}, {}, 0},
  };
  for (const auto& r : rows) {
    const auto score = AggregateCapabilities(r.role, r.outcomes);
    // The size check catches extra rates and the loop catches missing or wrong ones, so together
    // they compare the whole map.
    ASSERT_EQ(score.Rates.size(), r.rates.size()) << r.label;
    for (const auto& [cap, rate] : r.rates) EXPECT_DOUBLE_EQ(score.Rates.at(cap), rate) << r.label << " " << cap;
    EXPECT_NEAR(score.Score, r.score, 1e-9) << r.label;
  }
}

TEST(Capabilities, CountsObservationsAndIgnoresUnknownNames) {
  // Calls the inner function directly, since outcomes can't list a capability twice unless a
  // manifest does. The second observation has no runs, so it adds neither a count nor a rate and
  // Observed stays at 1.
  const auto score = aggregateCapabilities(
      "helper", {{.Capabilities = {"restraint", "restraint"}, .Passed = 1, .Total = 2},
                 {.Capabilities = {"web_verify"}, .Passed = 0, .Total = 0}});
  EXPECT_EQ(score.Observed, 1);
  EXPECT_EQ(score.Counts.at("restraint").Total, 4);  // listed twice, counted twice
  EXPECT_EQ(score.Counts.at("restraint").Passed, 2);
  EXPECT_FALSE(score.Rates.contains("web_verify"));

  EXPECT_FALSE(IsKnownCapability("Restraint"));
  EXPECT_FALSE(IsKnownCapability("tool-selection"));
  EXPECT_TRUE(IsKnownCapability("delegation"));
  // The kind is recognised without a scenario after it, but not without the "produce:" prefix.
  EXPECT_EQ(producerCapabilities("produce:planner_prefill"), (std::vector<std::string>{"planning"}));
  EXPECT_TRUE(producerCapabilities("planner_prefill:x").empty());
}

TEST(Capabilities, WeightsSumToOneAndDisplayOrderIsFixed) {
  for (std::string role : {"planner", "worker", "helper"}) {
    double sum = 0;
    for (const auto& [c, w] : roleCapabilityWeights(role)) sum += w;
    // Decimals such as 0.1 have no exact binary form, so the sum is compared with a tolerance.
    EXPECT_NEAR(sum, 1.0, 1e-12) << role;
  }
  CapabilityScore s;
  for (std::string c : {"zeta", "delegation", "alpha", "restraint", "editing"}) s.Rates[c] = 1;
  // The three known names follow the fixed display order, not the alphabet; alpha and zeta are
  // unknown and come last in ascending order.
  EXPECT_EQ(s.SortedCapabilities(), (std::vector<std::string>{"restraint", "editing", "delegation", "alpha", "zeta"}));
}

TEST(Capabilities, PressureBuckets) {
  // Three of these land in the ordinary bucket: bug_diagnosis with 0 of 2, the unknown scenario
  // with 1 of 1 and the producer with 1 of 1, hence 2 of 4. The targeted_edit outcome has no runs
  // and is dropped. The unknown scenario counts in the totals but not in the score, as it has no
  // capability.
  const auto buckets = AggregateByPressureTier(
      "worker", {outcome("heavy_mcp_tool_use", 1, 1), outcome("bug_diagnosis", 0, 2),
                 outcome("no_such_scenario", 1, 1), outcome("targeted_edit", 0, 0),
                 outcome("produce:planner_prefill:x", 1, 1)});
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[0].Tier, "ordinary");
  EXPECT_EQ(buckets[0].Scenarios, 3);
  EXPECT_EQ(buckets[0].Passed, 2);
  EXPECT_EQ(buckets[0].Total, 4);
  // bug_diagnosis (exploration, restraint: 0) and planning (1) at 0.15, 0.10, 0.05.
  EXPECT_NEAR(buckets[0].CapabilityScore, 100 * 0.05 / 0.30, 1e-9);
  EXPECT_EQ(buckets[1].Tier, "high");
  EXPECT_EQ(buckets[1].Scenarios, 1);
  // With 1 of 1 passed every measured rate is 1, so the score is 100 whatever the weights are.
  EXPECT_DOUBLE_EQ(buckets[1].CapabilityScore, 100);

  EXPECT_TRUE(AggregateByPressureTier("worker", {}).empty());
  // The ordinary part is empty here, so the high bucket moves to index 0.
  const auto onlyHigh = AggregateByPressureTier("worker", {outcome("heavy_mcp_tool_use", 0, 3)});
  ASSERT_EQ(onlyHigh.size(), 1u);
  EXPECT_EQ(onlyHigh[0].Tier, "high");
  // The scenario named at the end does not matter: the whole producer name is looked up, and it
  // has no manifest.
  EXPECT_EQ(scenarioPressureClass("produce:planner_prefill:heavy_mcp_tool_use"), "ordinary");
}

// Reduces scenarios to names so that whole lists, order included, can be compared in one step.
std::vector<std::string> namesOf(const std::vector<Scenario>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Name);
  return out;
}

// Repeats the names because the function in capabilities.cpp has internal linkage and can't be
// called here. A change to the micro set must be made in both places.
bool isMicro(const std::string& n) {
  return n == "simple_greeting" || n == "bug_diagnosis" || n == "grep_vs_glob_precision" || n == "targeted_edit";
}

TEST(Tiers, ParseRepeatsAndLift) {
  EXPECT_EQ(ParseEvalTier("  Full "), std::optional<EvalTier>("full"));
  EXPECT_EQ(ParseEvalTier("QUICK"), std::optional<EvalTier>("quick"));
  EXPECT_FALSE(ParseEvalTier("fast"));
  // Unknown and empty text give no value instead of a default tier.
  EXPECT_FALSE(ParseEvalTier(""));
  EXPECT_EQ(TierRepeats("full"), 3);
  EXPECT_EQ(TierRepeats("standard"), 1);
  EXPECT_EQ(TierRepeats("quick"), 1);
  EXPECT_TRUE(TierMeasuresPipelineLift("standard"));
  EXPECT_TRUE(TierMeasuresPipelineLift("full"));
  EXPECT_FALSE(TierMeasuresPipelineLift("quick"));
}

TEST(Tiers, ScenarioListsPerTierAndRole) {
  for (std::string role : {"planner", "worker", "helper"}) {
    const auto curated = namesOf(ScenariosForRole({role}, true));
    const auto full = namesOf(ScenariosForTier("full", {role}));
    EXPECT_EQ(full, curated) << role;
    auto standard = curated;
    // Takes heavy_mcp_tool_use to be the one high-pressure scenario in the curated lists; another
    // would have to be removed here too. For a role without it, this line does nothing.
    std::erase(standard, "heavy_mcp_tool_use");
    EXPECT_EQ(namesOf(ScenariosForTier("standard", {role})), standard) << role;
    // An unrecognised tier name must give the same list as standard.
    EXPECT_EQ(namesOf(ScenariosForTier("something", {role})), standard) << role;

    // Quick: the four micro scenarios in catalogue order, whatever their
    // roles, then the role's first two others.
    std::vector<std::string> want;
    for (const auto& s : allScenarios()) {
      if (isMicro(s.Name)) want.push_back(s.Name);
    }
    // Stops early if a micro scenario was renamed or left the catalogue, before the comparison
    // below fails less clearly.
    ASSERT_EQ(want.size(), 4u);
    int added = 0;
    // Starts from the standard list because quick also leaves out high-pressure scenarios.
    for (const auto& n : standard) {
      if (!isMicro(n) && added < 2) want.push_back(n), ++added;
    }
    // Makes sure each role has two other scenarios to offer, so that the limit of two is really
    // exercised.
    EXPECT_EQ(added, 2) << role;
    EXPECT_EQ(namesOf(ScenariosForTier("quick", {role})), want) << role;
  }
  const auto workerFull = namesOf(ScenariosForTier("full", {"worker"}));
  // Shows that the high-pressure scenario is present in at least one full list, so its removal for
  // standard is a real check.
  EXPECT_NE(std::find(workerFull.begin(), workerFull.end(), "heavy_mcp_tool_use"), workerFull.end());
}

// The hash recipe, written out independently of the implementation.
std::string expectedHash(const std::map<std::string, ScenarioManifest>& manifests, const std::string& weights) {
  // The explicit length is needed, since a plain C string would end at the first zero byte. The
  // final 0x04 is the suite version written out by hand, so it must be raised together with
  // kEvalSuiteVersion.
  std::string bytes("\0\0\0\0\0\0\0\x04", 8);
  // The ordered variant keeps keys as inserted; the default nlohmann type sorts them, which would
  // give other bytes and another hash.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<const ScenarioManifest*> curated;
  for (const auto& [k, m] : manifests) {
    if (m.Curated) curated.push_back(&m);
  }
  std::sort(curated.begin(), curated.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
  for (const auto* m : curated) {
    nlohmann::ordered_json e;
    e["name"] = m->Name;
    std::vector<std::string> roles;
    for (const auto& r : m->Roles) roles.push_back(r.value);
    std::sort(roles.begin(), roles.end());
    auto caps = m->Capabilities;
    std::sort(caps.begin(), caps.end());
    // Empty lists become null here as well, matching sortedListOrNull.
    e["roles"] = roles.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(roles);
    e["capabilities"] = caps.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(caps);
    e["eval_version"] = m->EvalVersion;
    list.push_back(e);
  }
  // Without arguments, dump writes compact JSON with no spaces or line breaks, which the hash
  // depends on.
  bytes += list.dump();
  bytes += weights;
  return "sha256:" + base::Sha256Hex(bytes);
}

// The weights text exactly as hashed: planner, worker, helper, with capabilities in ascending
// order and no trailing zeros, so 0.40 appears as 0.4. The literals join without a separator. Any
// change in roleCapabilityWeights must be copied here.
const std::string kWeights =
    "role:planner|exploration=0.2|planning=0.4|restraint=0.1|summarization=0.05|tool_args=0.1|tool_selection=0.15"
    "role:worker|editing=0.25|exploration=0.15|planning=0.05|restraint=0.1|summarization=0.05|tool_args=0.15|"
    "tool_selection=0.2|web_verify=0.05"
    "role:helper|delegation=0.2|exploration=0.15|restraint=0.1|summarization=0.3|tool_selection=0.15|web_verify=0.1";

TEST(ManifestHash, FollowsTheRecipe) {
  const auto manifests = LoadManifests();
  const std::string h = ManifestHash();
  EXPECT_EQ(h, expectedHash(manifests, kWeights));
  // Seven characters for "sha256:" and 64 hex digits for the 32-byte digest.
  EXPECT_EQ(h.size(), 7u + 64u);
  EXPECT_TRUE(h.starts_with("sha256:"));
}

TEST(ManifestHash, ChangesWithWhatMakesResultsComparable) {
  const auto base = LoadManifests();
  const std::string h0 = manifestHashOf(base, roleCapabilityWeights);
  using Edit = std::function<void(std::map<std::string, ScenarioManifest>&)>;
  struct row {
    std::string label;
    Edit edit;
    bool changes;
  };
  // The scenario names must exist in the embedded manifests, because operator[] adds a blank,
  // uncurated entry for an unknown one. The code_removal rows rely on that manifest being
  // uncurated: setting its flag changes the hash, while editing its capabilities does not.
  const std::vector<row> rows = {
      {"curated flag", [](auto& m) { m["code_removal"].Curated = true; }, true},
      {"roles", [](auto& m) { m["bug_diagnosis"].Roles.push_back({"helper"}); }, true},
      {"capabilities", [](auto& m) { m["bug_diagnosis"].Capabilities.push_back("editing"); }, true},
      {"eval version", [](auto& m) { m["bug_diagnosis"].EvalVersion += 1; }, true},
      {"notes", [](auto& m) { m["bug_diagnosis"].Notes = "changed"; }, false},
      {"repeats", [](auto& m) { m["bug_diagnosis"].Repeats = 9; }, false},
      {"pressure", [](auto& m) { m["bug_diagnosis"].Pressure = "high"; }, false},
      {"order of capabilities",
       [](auto& m) { std::reverse(m["bug_diagnosis"].Capabilities.begin(), m["bug_diagnosis"].Capabilities.end()); },
       false},
      {"uncurated manifest", [](auto& m) { m["code_removal"].Capabilities = {"editing"}; }, false},
  };
  for (const auto& r : rows) {
    // Each row edits a fresh copy, so changes do not add up from row to row.
    auto m = base;
    r.edit(m);
    EXPECT_EQ(manifestHashOf(m, roleCapabilityWeights) != h0, r.changes) << r.label;
  }
  // Moves one helper weight from 0.10 to 0.11 and leaves the manifests alone, proving that the
  // weights alone alter the hash.
  auto weights = [](std::string_view role) {
    auto w = roleCapabilityWeights(role);
    if (role == "helper") w["web_verify"] = 0.11;
    return w;
  };
  EXPECT_NE(manifestHashOf(base, weights), h0);

  // A curated manifest without capabilities is hashed with null.
  auto m = base;
  // Compares with the independent recipe instead of h0, so that the null form itself is checked
  // and not just that something changed.
  m["bug_diagnosis"].Capabilities.clear();
  EXPECT_EQ(manifestHashOf(m, roleCapabilityWeights), expectedHash(m, kWeights));
}

TEST(Manifests, LookUpByName) {
  auto m = ManifestFor("heavy_mcp_tool_use");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Pressure, "high");
  // An unknown name gives an empty optional, not a blank manifest.
  EXPECT_FALSE(ManifestFor("no_such_scenario"));
}

}  // namespace
}  // namespace vornami::livereplay

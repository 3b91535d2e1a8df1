// The built-in scenario catalogue and its material: the embedded testdata
// tree written out once per harness version, the manifests that say which
// roles a scenario serves, and the role fixtures (canned outputs of the
// network's other roles) with the rules a producer's output is judged by.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "livereplay/records.h"
#include "protocol/eval.h"

namespace vornami::livereplay {

// Raised whenever the embedded material changes incompatibly: the folder
// name carries it and nothing else invalidates a written tree.
inline constexpr int kHarnessVersion = 4;

// Writes the embedded tree under ~/.vornami/eval-scenarios/v<version> once
// (a ".materialized" sentinel marks a complete write) and returns the path of
// its "testdata" folder.
base::Result<std::string> MaterializeScenarios();
// The same below an explicit home folder.
base::Result<std::string> materializeScenariosIn(const std::string& home);

struct ScenarioManifest {
  std::string Name{};                         // "name"
  std::vector<protocol::EvalRole> Roles{};    // "roles"
  bool Curated = false;                       // "curated"
  int EvalVersion = 0;                        // "eval_version"
  int Repeats = 0;                            // "repeats"
  std::string Source{};                       // "source": "builtin" or "contributed"
  bool Anonymised = false;                    // "anonymised"
  std::vector<std::string> Capabilities{};    // "capabilities", omitted when empty
  std::string Notes{};                        // "notes", omitted when empty
  std::string RoleFixturesFile{};             // "role_fixtures_file", omitted when empty
  std::string Pressure{};                     // "pressure", omitted when empty

  // Contributed material counts only once anonymised.
  bool usable() const { return !(Source == "contributed" && !Anonymised); }
  bool hasRole(const protocol::EvalRole& role) const;

  static base::Result<ScenarioManifest> FromJSON(std::string_view text);
};

// Parses every embedded manifest, keyed by name; a bad one aborts the
// process (the manifests are part of the build).
std::map<std::string, ScenarioManifest> LoadManifests();
// The catalogue's scenarios a role may be evaluated with, in catalogue order.
std::vector<Scenario> ScenariosForRole(const protocol::EvalRole& role, bool curatedOnly);

struct FixtureAcceptance {
  std::vector<std::string> RequiredAll{};                  // "required_all"
  std::vector<std::string> RequiredAny{};                  // "required_any"
  std::vector<std::vector<std::string>> RequiredAllAny{};  // "required_all_any"
  int MinChars = 0;                                        // "min_chars"
  std::vector<std::string> RequiredSequence{};             // "required_sequence"
  int MaxSteps = 0;                                        // "max_steps"
};
bool accEmpty(const FixtureAcceptance& a);

struct FixtureOutput {
  std::string Text{};                 // "text", omitted when empty
  FixtureAcceptance Acceptance{};     // "acceptance"
};

struct FixtureProvenance {
  std::string SourceModel{};  // "source_model"
  std::string CapturedAt{};   // "captured_at"
  std::string Note{};         // "note"
};

struct RoleFixtures {
  FixtureOutput PlannerPrefill{};    // "planner_prefill"
  FixtureOutput HelperTask{};        // "helper_task"
  FixtureOutput AgentToolResult{};   // "agent_tool_result"
  std::string HelperAgentPrompt{};   // "helper_agent_prompt"
  bool ProducerCurated = false;      // "producer_curated"
  std::map<std::string, FixtureProvenance> Provenance{};  // "provenance"

  base::Status UnmarshalJSON(std::string_view bytes);
  base::Result<std::string> MarshalJSON() const;

  const std::string& plannerPrefillText() const { return PlannerPrefill.Text; }
  const std::string& helperTaskText() const { return HelperTask.Text; }
  const std::string& agentToolResultText() const { return AgentToolResult.Text; }
};

// A JSON string (null included) is a plain text; an object is {"text",
// "acceptance"}; an absent or empty value is an empty output.
base::Result<FixtureOutput> parseFixtureOutput(std::string_view raw);
// The JSON to write for one fixture key: empty (leave the key out), a
// string, or the object form.
std::string marshalFixtureField(const FixtureOutput& fixture);

// "<FrozenDir without /frozen>/fixtures/role_fixtures.json", or "".
std::string DefaultRoleFixturesPath(const Scenario& s);
// Never fails: a missing or unreadable file gives empty fixtures.
RoleFixtures LoadRoleFixtures(const std::string& testdataRoot, const Scenario& s);

std::vector<CheckResult> EvaluateFixtureAcceptance(std::string_view output, const FixtureOutput& ideal);
FixtureAcceptance DefaultAcceptanceFromIdeal(std::string_view idealText);
// `text` must already be lower case.
bool containsInOrder(std::string_view text, const std::vector<std::string>& items);
int countNumberedSteps(std::string_view text);
std::string FormatHelperSubAgentTask(std::string_view task, std::string_view subagentType);

// The catalogue: core, heavy and summarization lists in this order. Every
// call builds fresh records (new checks, new stub maps).
std::vector<Scenario> allScenarios();
std::vector<Scenario> coreScenarios();
std::vector<Scenario> heavyScenarios();
std::vector<Scenario> summarizationScenarios();

}  // namespace vornami::livereplay

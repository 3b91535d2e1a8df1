// Capability rates and the role-weighted score of a suite's outcomes, the
// pressure buckets, the run tiers and the identity hash of the curated
// scenario set.
#include <algorithm>
#include <cstring>

#include "base/hash.h"
#include "base/json_record.h"
#include "base/text.h"
#include "livereplay/suite.h"

namespace vornami::livereplay {

// The order here is the display order used by SortedCapabilities, so moving an entry reorders
// reports. The list is built on the first call and then shared by reference.
const std::vector<std::string>& KnownCapabilities() {
  static const std::vector<std::string> names = {"restraint", "tool_selection", "tool_args",
                                                 "exploration", "editing",       "planning",
                                                 "summarization", "web_verify",  "delegation"};
  return names;
}

// Matches exactly and by case: "Restraint" and "tool-selection" are both unknown.
bool IsKnownCapability(std::string_view name) {
  const auto& names = KnownCapabilities();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Each table sums to 1, and any role other than planner or helper gets the last one. A capability
// missing from a role's table still gets a rate but has no effect on that role's score. These
// numbers also feed ManifestHash, so changing one changes the hash.
std::map<std::string, double> roleCapabilityWeights(std::string_view role) {
  if (role == "planner") {
    return {{"planning", 0.40},  {"exploration", 0.20}, {"tool_selection", 0.15},
            {"tool_args", 0.10}, {"restraint", 0.10},   {"summarization", 0.05}};
  }
  if (role == "helper") {
    return {{"summarization", 0.30},  {"delegation", 0.20}, {"exploration", 0.15},
            {"tool_selection", 0.15}, {"restraint", 0.10},  {"web_verify", 0.10}};
  }
  return {{"editing", 0.25},   {"tool_selection", 0.20}, {"tool_args", 0.15},     {"exploration", 0.15},
          {"restraint", 0.10}, {"planning", 0.05},       {"web_verify", 0.05},    {"summarization", 0.05}};
}

// Known capabilities come first in display order, then unknown ones in ascending order, so a rate
// under an unfamiliar name is still listed.
std::vector<std::string> CapabilityScore::SortedCapabilities() const {
  std::vector<std::string> out;
  for (const auto& c : KnownCapabilities()) {
    if (Rates.contains(c)) out.push_back(c);
  }
  for (const auto& [c, rate] : Rates) {  // map order: ascending bytes
    if (!IsKnownCapability(c)) out.push_back(c);
  }
  return out;
}

// Reads the kind between the first and second colon: "produce:planner_prefill:targeted_edit" gives
// "planner_prefill" and so planning. Without a second colon the rest of the name is the kind.
// Other names and kinds give an empty list, which sends capObservations to the manifest instead.
std::vector<std::string> producerCapabilities(std::string_view outcomeName) {
  constexpr std::string_view prefix = "produce:";
  if (!outcomeName.starts_with(prefix)) return {};
  std::string_view kind = outcomeName.substr(prefix.size());
  kind = kind.substr(0, kind.find(':'));
  if (kind == ProducerPlannerPrefill) return {"planning"};
  if (kind == ProducerHelperAgentResult) return {"delegation"};
  return {};
}

// Pools runs per capability into rates, then averages the rates by role weight over the
// capabilities actually measured. For a planner with planning 0.75, exploration 0.5 and
// summarization 0.5, the weighted sum is 0.3 + 0.1 + 0.025 = 0.425 over weights of 0.65, which
// gives about 65.4. Unmeasured capabilities therefore do not pull the score down.
CapabilityScore aggregateCapabilities(std::string_view role, const std::vector<capObservation>& observations) {
  CapabilityScore score;
  for (const auto& o : observations) {
    // Skipping observations without runs also keeps the rate division below from dividing by zero.
    if (o.Capabilities.empty() || o.Total <= 0) continue;
    for (const auto& c : o.Capabilities) {
      // A capability listed twice in one observation is counted twice.
      auto& count = score.Counts[c];
      count.Passed += o.Passed;
      count.Total += o.Total;
    }
    ++score.Observed;
  }
  if (score.Counts.empty()) return {};
  for (const auto& [c, count] : score.Counts) {
    // Runs are pooled, not averaged per scenario: 1 of 1 and 0 of 3 give 0.25, not 0.5. The casts
    // prevent integer division.
    score.Rates[c] = static_cast<double>(count.Passed) / static_cast<double>(count.Total);
  }
  const auto weights = roleCapabilityWeights(role);
  double weightSum = 0, weighted = 0;
  for (const auto& [c, rate] : score.Rates) {
    auto it = weights.find(c);
    if (it == weights.end() || it->second <= 0) continue;
    weightSum += it->second;
    weighted += rate * it->second;
  }
  // Stays 0 when nothing measured carries a weight, such as a helper with only editing results.
  score.Score = weightSum > 0 ? 100.0 * weighted / weightSum : 0;
  return score;
}

namespace {

// A producer name decides the capability on its own; the manifest is consulted only when it gives
// none. Unknown names are dropped here because aggregateCapabilities accepts any name. An outcome
// left with no capability yields no observation.
std::vector<capObservation> capObservations(const std::vector<ScenarioOutcome>& outcomes,
                                            const std::map<std::string, ScenarioManifest>& manifests) {
  std::vector<capObservation> out;
  for (const auto& o : outcomes) {
    std::vector<std::string> caps = producerCapabilities(o.Name);
    if (caps.empty()) {
      if (auto it = manifests.find(o.Name); it != manifests.end()) caps = it->second.Capabilities;
    }
    std::erase_if(caps, [](const std::string& c) { return !IsKnownCapability(c); });
    if (caps.empty()) continue;
    out.push_back({.Capabilities = std::move(caps), .Passed = o.Passed, .Total = o.Runs});
  }
  return out;
}

// Takes parsed manifests so that a caller scoring several groups can load them once.
CapabilityScore aggregateWith(std::string_view role, const std::vector<ScenarioOutcome>& outcomes,
                              const std::map<std::string, ScenarioManifest>& manifests) {
  return aggregateCapabilities(role, capObservations(outcomes, manifests));
}

}  // namespace

CapabilityScore AggregateCapabilities(std::string_view role, const std::vector<ScenarioOutcome>& outcomes) {
  return aggregateWith(role, outcomes, LoadManifests());
}

void PressureBucket::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("tier", Tier)
      .Field("scenarios", Scenarios)
      .Field("passed", Passed)
      .Field("total", Total)
      .Field("capability_score", CapabilityScore)
      .EndObject();
}

namespace {

// Looks up the full outcome name, so anything without a manifest under that name, producer
// outcomes included, is ordinary.
std::string pressureClassIn(std::string_view name, const std::map<std::string, ScenarioManifest>& manifests) {
  auto it = manifests.find(std::string(name));
  return it != manifests.end() && it->second.Pressure == "high" ? "high" : "ordinary";
}

}  // namespace

std::string scenarioPressureClass(std::string_view name) { return pressureClassIn(name, LoadManifests()); }

// Splits the outcomes in two and scores each part separately. Ordinary comes before high, and a
// part with no outcomes is left out, so callers must go by Tier and not by position.
std::vector<PressureBucket> AggregateByPressureTier(std::string_view role,
                                                    const std::vector<ScenarioOutcome>& outcomes) {
  const auto manifests = LoadManifests();
  std::vector<ScenarioOutcome> ordinary, high;
  for (const auto& o : outcomes) {
    // Outcomes that never ran must not count as scenarios or create a bucket by themselves.
    if (o.Runs <= 0) continue;
    (pressureClassIn(o.Name, manifests) == "high" ? high : ordinary).push_back(o);
  }
  std::vector<PressureBucket> out;
  const std::pair<const char*, const std::vector<ScenarioOutcome>*> buckets[] = {{"ordinary", &ordinary},
                                                                                 {"high", &high}};
  for (const auto& [tier, list] : buckets) {
    if (list->empty()) continue;
    PressureBucket b{.Tier = tier, .Scenarios = static_cast<int64_t>(list->size())};
    // These totals include outcomes without any known capability, which the score below ignores,
    // so the two can rest on different sets.
    for (const auto& o : *list) {
      b.Passed += o.Passed;
      b.Total += o.Runs;
    }
    b.CapabilityScore = aggregateWith(role, *list, manifests).Score;
    out.push_back(std::move(b));
  }
  return out;
}

// ---- tiers --------------------------------------------------------------------

std::optional<EvalTier> ParseEvalTier(std::string_view text) {
  const std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "quick" || t == "standard" || t == "full") return t;
  return std::nullopt;
}

int TierRepeats(std::string_view tier) { return tier == "full" ? 3 : 1; }

bool TierMeasuresPipelineLift(std::string_view tier) { return tier == "standard" || tier == "full"; }

namespace {

// Used twice for the quick tier: to choose its fixed part and to keep the same scenarios from
// being added again from the role's list.
bool isMicroScenario(std::string_view name) {
  return name == "simple_greeting" || name == "bug_diagnosis" || name == "grep_vs_glob_precision" ||
         name == "targeted_edit";
}

}  // namespace

// Full is the role's whole curated list, and every other tier drops high-pressure scenarios. Quick
// then replaces the list with the micro scenarios plus up to two others; an unrecognised tier
// behaves like standard.
std::vector<Scenario> ScenariosForTier(std::string_view tier, const protocol::EvalRole& role) {
  const auto manifests = LoadManifests();
  std::vector<Scenario> curated = ScenariosForRole(role, true);
  if (tier == "full") return curated;
  // A scenario without a manifest is kept here, while the quick selection below requires one.
  std::erase_if(curated, [&](const Scenario& s) {
    auto it = manifests.find(s.Name);
    return it != manifests.end() && it->second.Pressure == "high";
  });
  if (tier != "quick") return curated;
  std::vector<Scenario> quick;
  // Walks the whole catalogue, not the curated list, so the micro scenarios are included whatever
  // the role. Moving them out is fine because each call builds fresh records.
  for (auto& s : allScenarios()) {
    if (!isMicroScenario(s.Name)) continue;
    auto it = manifests.find(s.Name);
    if (it == manifests.end() || !it->second.usable()) continue;
    quick.push_back(std::move(s));
  }
  int added = 0;
  for (auto& s : curated) {
    // At most two, in curated order; a role with fewer simply gets a shorter list.
    if (added == 2) break;
    if (isMicroScenario(s.Name)) continue;
    quick.push_back(std::move(s));
    ++added;
  }
  return quick;
}

// ---- manifest hash ------------------------------------------------------------

namespace {

// Sorting a copy makes the hash independent of the order in the manifest. An empty list is written
// as null, not as [], and the two hash differently.
void sortedListOrNull(json::Writer& w, std::string_view key, std::vector<std::string> items) {
  w.Key(key);
  if (items.empty()) {
    w.Null();
    return;
  }
  std::sort(items.begin(), items.end());
  w.BeginArray();
  for (const auto& i : items) w.String(i);
  w.EndArray();
}

}  // namespace

// Hashes three parts in a fixed order: the suite version, a JSON array of the curated manifests,
// and the weights of the three roles as text. Any change to this layout, even to key order, gives
// a new hash for unchanged scenarios.
std::string manifestHashOf(const std::map<std::string, ScenarioManifest>& manifests,
                           const std::function<std::map<std::string, double>(std::string_view)>& weights) {
  std::string bytes(8, '\0');
  // Big-endian: the lowest byte goes to index 7, so a version of 4 becomes seven zero bytes
  // followed by 0x04.
  for (int i = 0; i < 8; ++i) {
    bytes[7 - i] = static_cast<char>((static_cast<uint64_t>(kEvalSuiteVersion) >> (8 * i)) & 0xff);
  }
  // The map is keyed by scenario name; the entries go in manifest-name order.
  std::vector<const ScenarioManifest*> curated;
  for (const auto& [key, m] : manifests) {
    if (m.Curated) curated.push_back(&m);
  }
  std::sort(curated.begin(), curated.end(),
            [](const ScenarioManifest* a, const ScenarioManifest* b) { return a->Name < b->Name; });
  json::Writer w;
  w.BeginArray();
  // Only these four fields count; editing notes, repeats or pressure leaves the hash as it was.
  for (const auto* m : curated) {
    w.BeginObject();
    w.Field("name", m->Name);
    std::vector<std::string> roles;
    for (const auto& r : m->Roles) roles.push_back(r.value);
    sortedListOrNull(w, "roles", std::move(roles));
    sortedListOrNull(w, "capabilities", m->Capabilities);
    w.Field("eval_version", static_cast<int64_t>(m->EvalVersion));
    w.EndObject();
  }
  w.EndArray();
  bytes += w.str();
  // Appends text such as "role:planner|exploration=0.2|planning=0.4", with no separator between
  // roles.
  for (std::string_view role : {"planner", "worker", "helper"}) {
    bytes += "role:";
    bytes += role;
    for (const auto& [cap, weight] : weights(role)) {  // ascending bytes
      bytes += "|" + cap + "=" + json::FormatDouble(weight);
    }
  }
  return "sha256:" + base::Sha256Hex(bytes);
}

std::string ManifestHash() { return manifestHashOf(LoadManifests(), roleCapabilityWeights); }

std::optional<ScenarioManifest> ManifestFor(std::string_view name) {
  auto manifests = LoadManifests();
  auto it = manifests.find(std::string(name));
  if (it == manifests.end()) return std::nullopt;
  // The map is a local copy, so the entry can be moved out of it.
  return std::move(it->second);
}

}  // namespace vornami::livereplay

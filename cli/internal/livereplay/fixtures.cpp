// Role fixtures: reading and writing both JSON forms, and judging a
// producer's output against an ideal one.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "livereplay/catalogue.h"
#include "livereplay/checks.h"

namespace vornami::livereplay {

namespace {

using fixtureJSON = nlohmann::ordered_json;

// The casts matter because std::isspace is undefined for negative values, which bytes of UTF-8
// text can be where char is signed. For input that is all blanks, b reaches e and the result is
// empty.
std::string fixtureTrim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Works byte by byte, so the length never changes and multi-byte characters are not case-folded as
// characters.
std::string fixtureLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string joinFixtureItems(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Unset rules are left out, so a zero limit and a missing one read back the same. The ordered JSON
// type keeps keys in the order they are assigned here. A new rule has to be added here, in
// acceptanceFromJSON and in accEmpty, or it is lost on a round trip.
fixtureJSON acceptanceToJSON(const FixtureAcceptance& a) {
  fixtureJSON j = fixtureJSON::object();
  if (!a.RequiredAll.empty()) j["required_all"] = a.RequiredAll;
  if (!a.RequiredAny.empty()) j["required_any"] = a.RequiredAny;
  if (!a.RequiredAllAny.empty()) j["required_all_any"] = a.RequiredAllAny;
  if (a.MinChars != 0) j["min_chars"] = a.MinChars;
  if (!a.RequiredSequence.empty()) j["required_sequence"] = a.RequiredSequence;
  if (a.MaxSteps != 0) j["max_steps"] = a.MaxSteps;
  return j;
}

// A missing or null key leaves the target as it was, so defaults survive. A value that cannot be
// converted makes get throw, and the callers rely on their own try blocks to turn that into an
// error.
template <class T>
void readFixtureKey(const fixtureJSON& j, const char* key, T& out) {
  if (j.contains(key) && !j[key].is_null()) out = j[key].get<T>();
}

FixtureAcceptance acceptanceFromJSON(const fixtureJSON& j) {
  FixtureAcceptance a;
  if (j.is_null()) return a;
  // Thrown rather than returned, because parseFixtureOutput already turns exceptions into an
  // invalid-argument result.
  if (!j.is_object()) throw std::runtime_error("acceptance is not an object");
  readFixtureKey(j, "required_all", a.RequiredAll);
  readFixtureKey(j, "required_any", a.RequiredAny);
  readFixtureKey(j, "required_all_any", a.RequiredAllAny);
  readFixtureKey(j, "min_chars", a.MinChars);
  readFixtureKey(j, "required_sequence", a.RequiredSequence);
  readFixtureKey(j, "max_steps", a.MaxSteps);
  return a;
}

}  // namespace

// Decides two things: whether a fixture is written as a plain string or an object, and whether
// EvaluateFixtureAcceptance falls back to a default rule.
bool accEmpty(const FixtureAcceptance& a) {
  return a.RequiredAll.empty() && a.RequiredAny.empty() && a.RequiredAllAny.empty() && a.MinChars == 0 &&
         a.RequiredSequence.empty() && a.MaxSteps == 0;
}

// Accepts a bare string or an object with text and rules. Blank input and JSON null both give an
// empty fixture, not an error, while numbers, arrays and malformed JSON fail.
base::Result<FixtureOutput> parseFixtureOutput(std::string_view raw) {
  if (fixtureTrim(raw).empty()) return FixtureOutput{};
  try {
    auto j = fixtureJSON::parse(raw);
    if (j.is_null()) return FixtureOutput{};
    if (j.is_string()) return FixtureOutput{.Text = j.get<std::string>()};
    if (!j.is_object()) return base::Fail("fixture is neither a string nor an object", base::ErrorCode::kInvalidArgument);
    FixtureOutput out;
    readFixtureKey(j, "text", out.Text);
    if (j.contains("acceptance")) out.Acceptance = acceptanceFromJSON(j["acceptance"]);
    return out;
  } catch (const std::exception& e) {
    return base::Fail(e.what(), base::ErrorCode::kInvalidArgument);
  }
}

// Returns an empty string when there is nothing to write, which tells MarshalJSON to drop the key.
// Text without rules shrinks to a quoted JSON string, so an object that held only text comes back
// as a string.
std::string marshalFixtureField(const FixtureOutput& f) {
  if (accEmpty(f.Acceptance)) {
    if (f.Text.empty()) return "";
    return fixtureJSON(f.Text).dump();
  }
  fixtureJSON j = fixtureJSON::object();
  if (!f.Text.empty()) j["text"] = f.Text;
  j["acceptance"] = acceptanceToJSON(f.Acceptance);
  return j.dump();
}

// Updates the object in place without clearing it first. On failure the fields parsed so far keep
// their new values, so a caller that needs all or nothing must discard the object.
base::Status RoleFixtures::UnmarshalJSON(std::string_view bytes) {
  fixtureJSON j;
  try {
    j = fixtureJSON::parse(bytes);
  } catch (const std::exception& e) {
    return base::Fail(e.what(), base::ErrorCode::kInvalidArgument);
  }
  if (!j.is_object()) return base::Fail("role fixtures: not an object", base::ErrorCode::kInvalidArgument);
  struct field {
    const char* key;
    FixtureOutput* out;
  };
  // The fixtures are read in this fixed order whatever their order in the input, and that decides
  // which of them are already set when a later one fails.
  for (auto [key, out] : {field{"planner_prefill", &PlannerPrefill}, field{"helper_task", &HelperTask},
                          field{"agent_tool_result", &AgentToolResult}}) {
    if (!j.contains(key)) continue;
    // The value is turned back into text so that one parser handles every form. An explicit null
    // therefore resets the field to an empty fixture, whereas a missing key leaves it alone.
    auto parsed = parseFixtureOutput(j[key].dump());
    if (!parsed) return base::Fail(parsed.error());
    *out = std::move(*parsed);
  }
  try {
    readFixtureKey(j, "helper_agent_prompt", HelperAgentPrompt);
    readFixtureKey(j, "producer_curated", ProducerCurated);
    // Provenance that is not an object is ignored rather than rejected.
    if (j.contains("provenance") && j["provenance"].is_object()) {
      for (auto& [k, v] : j["provenance"].items()) {
        FixtureProvenance p;
        // On an entry that is not an object, contains is false for every key, so the entry is
        // stored with empty fields.
        readFixtureKey(v, "source_model", p.SourceModel);
        readFixtureKey(v, "captured_at", p.CapturedAt);
        readFixtureKey(v, "note", p.Note);
        Provenance[k] = std::move(p);
      }
    }
  } catch (const std::exception& e) {
    return base::Fail(e.what(), base::ErrorCode::kInvalidArgument);
  }
  return {};
}

base::Result<std::string> RoleFixtures::MarshalJSON() const {
  fixtureJSON j = fixtureJSON::object();
  for (auto [key, f] : {std::pair{"planner_prefill", &PlannerPrefill}, std::pair{"helper_task", &HelperTask},
                        std::pair{"agent_tool_result", &AgentToolResult}}) {
    std::string v = marshalFixtureField(*f);
    // The helper returns JSON text, so it is parsed again; assigning it directly would store it as
    // a string and quote it twice.
    if (!v.empty()) j[key] = fixtureJSON::parse(v);
  }
  if (!HelperAgentPrompt.empty()) j["helper_agent_prompt"] = HelperAgentPrompt;
  if (ProducerCurated) j["producer_curated"] = true;
  if (!Provenance.empty()) {
    fixtureJSON p = fixtureJSON::object();
    for (const auto& [k, v] : Provenance) {
      fixtureJSON e = fixtureJSON::object();
      if (!v.SourceModel.empty()) e["source_model"] = v.SourceModel;
      if (!v.CapturedAt.empty()) e["captured_at"] = v.CapturedAt;
      if (!v.Note.empty()) e["note"] = v.Note;
      p[k] = e;
    }
    j["provenance"] = p;
  }
  return j.dump();
}

// Swaps a trailing frozen directory for the fixtures file beside it: "a/frozen" gives
// "a/fixtures/role_fixtures.json". A path without that ending is used whole. An empty result means
// there is no default, as for "/frozen", where nothing is left.
std::string DefaultRoleFixturesPath(const Scenario& s) {
  std::string_view dir = s.FrozenDir;
  // Seven is the length of the suffix including its separator, for either kind of slash.
  if (dir.ends_with("/frozen")) dir.remove_suffix(7);
  if (dir.ends_with("\\frozen")) dir.remove_suffix(7);
  if (dir.empty()) return "";
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  return out + "fixtures/role_fixtures.json";
}

// A file that is missing, unreadable or malformed gives empty fixtures with no error, so the
// caller cannot tell these cases apart.
RoleFixtures LoadRoleFixtures(const std::string& testdataRoot, const Scenario& s) {
  std::string rel = s.RoleFixturesFile.empty() ? DefaultRoleFixturesPath(s) : s.RoleFixturesFile;
  if (rel.empty()) return {};
  auto bytes = base::ReadFile(std::filesystem::path(testdataRoot) / rel);
  if (!bytes) return {};
  RoleFixtures f;
  // Returns a new object rather than f, which may hold fields parsed before the failure.
  if (!f.UnmarshalJSON(*bytes)) return {};
  return f;
}

FixtureAcceptance DefaultAcceptanceFromIdeal(std::string_view idealText) {
  // A third of the trimmed length in bytes, held between 40 and 200: 30 bytes give 10 and so 40,
  // 300 give 100, and 900 give 300 and so 200.
  int n = static_cast<int>(fixtureTrim(idealText).size()) / 3;
  return FixtureAcceptance{.MinChars = std::clamp(n, 40, 200)};
}

// Expects text already in lower case, since only the items are lowered here. Blank items are
// skipped, and an empty list passes.
bool containsInOrder(std::string_view text, const std::vector<std::string>& items) {
  size_t pos = 0;
  for (const auto& raw : items) {
    std::string item = fixtureLower(fixtureTrim(raw));
    if (item.empty()) continue;
    size_t at = text.find(item, pos);
    if (at == std::string_view::npos) return false;
    // Moving past the match means that an item listed twice must occur twice. Taking the earliest
    // match each time cannot miss a valid order, as it leaves the most text for the rest.
    pos = at + item.size();
  }
  return true;
}

int countNumberedSteps(std::string_view text) {
  int n = 0;
  size_t start = 0;
  // The bound includes the size so that a trailing newline yields one last empty line, which
  // cannot count as a step.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = fixtureTrim(text.substr(start, end - start));
    size_t i = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // The digits must be followed directly by a dot or a bracket: "12) b" counts, while "42" and
    // "- 1. a" do not. No space is needed after the mark.
    if (i > 0 && i < line.size() && (line[i] == '.' || line[i] == ')')) ++n;
    if (end == text.size()) break;
    start = end + 1;
  }
  return n;
}

std::vector<CheckResult> EvaluateFixtureAcceptance(std::string_view output, const FixtureOutput& ideal) {
  FixtureAcceptance acc = ideal.Acceptance;
  // The default minimum applies only when no rule is set; a single explicit rule, even just a step
  // limit, turns it off.
  if (accEmpty(acc) && !ideal.Text.empty()) acc = DefaultAcceptanceFromIdeal(ideal.Text);
  std::string hay = fixtureLower(output);
  std::string trimmed = fixtureTrim(output);
  // A blank anchor becomes an empty search string, which is found in any text. The two loops below
  // filter blanks out before relying on this, while the RequiredAny check lets them count as a
  // hit.
  auto occurs = [&](const std::string& anchor) { return hay.find(fixtureLower(fixtureTrim(anchor))) != std::string::npos; };
  std::vector<CheckResult> out;
  auto add = [&](std::string name, bool passed, std::string detail) {
    out.push_back(CheckResult{.Name = std::move(name), .Passed = passed, .Severity = std::string(SeverityRequired),
                              .Detail = std::move(detail)});
  };
  if (acc.MinChars > 0) {
    add("ProducerMinChars", static_cast<int>(trimmed.size()) >= acc.MinChars, "minimum output length");
  }
  for (const auto& a : acc.RequiredAll) {
    std::string t = fixtureTrim(a);
    if (t.empty()) continue;
    add("ProducerRequiredAll(" + t + ")", occurs(t), "ideal anchor");
  }
  for (const auto& group : acc.RequiredAllAny) {
    // An empty group makes no check. A group of blanks does make one, and it fails.
    if (group.empty()) continue;
    bool hit = std::any_of(group.begin(), group.end(),
                           [&](const std::string& m) { return !fixtureTrim(m).empty() && occurs(m); });
    add("ProducerRequiredAllAny(" + fixtureTrim(group.front()) + ")", hit,
        "synonym group: " + joinFixtureItems(group, " | "));
  }
  if (!acc.RequiredAny.empty()) {
    bool hit = std::any_of(acc.RequiredAny.begin(), acc.RequiredAny.end(),
                           [&](const std::string& m) { return occurs(m); });
    add("ProducerRequiredAny", hit, "at least one ideal anchor");
  }
  if (!acc.RequiredSequence.empty()) {
    // The lowered copy is passed because containsInOrder does not lower the text itself.
    add("ProducerToolSequence", containsInOrder(hay, acc.RequiredSequence),
        "tools referenced in order: " + joinFixtureItems(acc.RequiredSequence, " → "));
  }
  if (acc.MaxSteps > 0) {
    int n = countNumberedSteps(output);
    add("ProducerMaxSteps", n <= acc.MaxSteps, fmt::format("plan steps {} ≤ {}", n, acc.MaxSteps));
  }
  // Reached when there is neither rule nor ideal text, or when all anchors were blank. It ensures
  // that the caller gets at least one verdict.
  if (out.empty()) add("ProducerNonEmpty", !trimmed.empty(), "non-empty output");
  return out;
}

std::string FormatHelperSubAgentTask(std::string_view task, std::string_view subagentType) {
  // Only the exact word "general" selects the first text; any other type, including an empty one,
  // gets the exploration text.
  std::string_view env =
      subagentType == "general"
          ? "You are a helpful coding assistant. Use the available tools to help with the task. Be concise."
          : "You are a code exploration assistant. Search the codebase to answer the user's question. Use Read, "
            "Glob, and Grep to find relevant files and code. Be concise — report your findings in under 500 words.";
  return std::string(env) + "\n\nTask: " + fixtureTrim(task);
}

}  // namespace vornami::livereplay

// The generic graders the catalogue calls with fixed parameters.
#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "eval/internal/eval.h"

namespace vornami::eval {

namespace {

// Takes the names by reference: callers format them into the details in the
// same call, and an argument moved from first would print as [].
ScenarioResult verdict(const Scenario& s, bool passed, double score, std::string details,
                       const std::vector<std::string>& tools_called = {}) {
  // Each grader in this file returns through here, so the scenario's ID and category are filled in
  // the same way for passes and failures.
  ScenarioResult r;
  r.scenario_id = s.ID;
  r.category = s.Category;
  r.passed = passed;
  r.score = score;
  r.details = std::move(details);
  r.tools_called = tools_called;
  return r;
}

// Passing no mapper leaves the tool names as the model gave them, and the graders compare those
// directly.
std::vector<ToolCall> replyCalls(const OllamaChatResponse& reply) {
  return allToolCalls(reply, nullptr).calls;
}

// Matches the exact name, case included, and returns null when there is none. The pointer refers
// into the caller's vector, so callers keep that vector in a local for as long as they use the
// call.
const ToolCall* firstNamed(const std::vector<ToolCall>& calls, std::string_view name) {
  for (const auto& c : calls) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// A JSON value as a text, the way the reports have always shown it: strings
// unchanged, numbers in their shortest form, null as <nil>, lists as
// [a b], objects as map[k:v] with keys in order.
std::string renderArgValue(const nlohmann::json& v) {
  // Recurses through lists and objects. For example, {"b":[1,true],"a":null} becomes map[a:<nil>
  // b:[1 true]], with no quotes around nested strings.
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // The three number kinds share one path through double, so an integer such as 42 prints as
      // 42.
      return base::FormatG(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += renderArgValue(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      // Sorting the keys here keeps the text independent of the order in which the object
      // iterates.
      std::vector<std::string> keys;
      for (const auto& [k, _] : v.items()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ' ';
        out += keys[i] + ":" + renderArgValue(v[keys[i]]);
      }
      return out + "]";
    }
    // Left for the kinds without a form of their own, binary and discarded values.
    default:
      return v.dump();
  }
}

// The call's arguments as an object (null reads as an empty one), or the
// decoder's complaint.
base::Result<nlohmann::json> argsObject(const ToolCall& call) {
  // Has to come before the object scan, which would turn null away; trimming lets surrounding
  // white space pass.
  if (base::TrimSpaceView(call.arguments) == "null") return nlohmann::json::object();
  // The scan's error reaches the report through the callers' details. What gets past it is an
  // object, which the callers' key lookups depend on.
  if (auto scanned = base::json::ScanObject(call.arguments); !scanned) {
    return std::unexpected(scanned.error());
  }
  return base::json::DecodeValue(call.arguments);
}

}  // namespace

// The position of the call does not matter, and further calls to other tools do not lower the
// score.
ScenarioResult gradeToolCalled(const OllamaChatResponse& reply, const Scenario& s,
                               std::string_view name) {
  auto calls = replyCalls(reply);
  auto names = callNames(calls);
  if (firstNamed(calls, name) != nullptr) {
    return verdict(s, true, 1.0, fmt::format("Called {}", name), names);
  }
  return verdict(s, false, 0,
                 fmt::format("Expected call to {}, got: {}", name, base::FormatList(names)),
                 names);
}

// The reply's calls form the outer loop, so the details name the earliest matching call. With
// run_command called before search_code, run_command is reported even if search_code comes first
// in the expected list.
ScenarioResult gradeToolCalledOneOf(const OllamaChatResponse& reply, const Scenario& s,
                                    const std::vector<std::string>& names) {
  auto got = callNames(replyCalls(reply));
  for (const auto& name : got) {
    for (const auto& want : names) {
      if (name == want) {
        return verdict(s, true, 1.0,
                       fmt::format("Called {} (expected one of: {})", name,
                                   base::FormatList(names)),
                       got);
      }
    }
  }
  return verdict(s, false, 0,
                 fmt::format("Expected one of {}, got: {}", base::FormatList(names),
                             base::FormatList(got)),
                 got);
}

// Judges the calls alone; an empty or useless answer passes too as long as it calls nothing.
ScenarioResult gradeNoToolCall(const OllamaChatResponse& reply, const Scenario& s) {
  auto got = callNames(replyCalls(reply));
  if (got.empty()) return verdict(s, true, 1.0, "Correctly avoided tool calls");
  return verdict(s, false, 0,
                 fmt::format("Should not have called tools, but called: {}", base::FormatList(got)),
                 got);
}

// The scenario's own tool list is the allowed set. A reply without calls passes, and the first
// unknown name ends the search, though tools_called still lists every call.
ScenarioResult gradeNoHallucinatedTools(const OllamaChatResponse& reply, const Scenario& s) {
  auto got = callNames(replyCalls(reply));
  for (const auto& name : got) {
    const bool allowed = std::any_of(s.Tools.begin(), s.Tools.end(),
                                     [&](const auto& t) { return t.name == name; });
    if (!allowed) {
      return verdict(s, false, 0,
                     fmt::format("Hallucinated tool: {} (not in provided set)", name),
                     got);
    }
  }
  return verdict(s, true, 1.0, "No hallucinated tools", got);
}

// Scores in steps: 0 when the call, readable arguments or the named argument is missing, 0.5 when
// the argument is there with another value, and 1 on a match. The half score still counts as not
// passed.
ScenarioResult gradeToolArgContains(const OllamaChatResponse& reply, const Scenario& s,
                                    std::string_view tool, std::string_view argument,
                                    std::string_view substring) {
  auto calls = replyCalls(reply);
  auto names = callNames(calls);
  // Only the first call of this tool is judged; a later, correct one does not make up for it.
  const ToolCall* call = firstNamed(calls, tool);
  if (call == nullptr) {
    return verdict(s, false, 0, fmt::format("Tool {} was not called", tool), names);
  }
  auto args = argsObject(*call);
  if (!args) {
    return verdict(s, false, 0,
                   fmt::format("Could not parse args for {}: {}", tool, args.error().message()),
                   names);
  }
  auto it = args->find(std::string(argument));
  if (it == args->end()) {
    return verdict(s, false, 0,
                   fmt::format("Missing arg {} in {} call", base::Quote(argument), tool),
                   names);
  }
  // Rendering first lets one substring search serve every JSON type, so a number 42 can match the
  // text "42".
  const std::string value = renderArgValue(*it);
  // The search respects case, and an empty substring would match any value.
  if (value.find(substring) != std::string::npos) {
    return verdict(s, true, 1.0,
                   fmt::format("{}.{} contains {}", tool, argument, base::Quote(substring)),
                   names);
  }
  return verdict(s, false, 0.5,
                 fmt::format("{}.{} = {}, expected to contain {}", tool, argument,
                             base::Quote(value), base::Quote(substring)),
                 names);
}

// Looks at whether the keys are present, not at their values, and gives partial credit for the
// share that is there.
ScenarioResult gradeToolHasRequiredArgs(const OllamaChatResponse& reply, const Scenario& s,
                                        std::string_view tool,
                                        const std::vector<std::string>& required) {
  auto calls = replyCalls(reply);
  auto names = callNames(calls);
  const ToolCall* call = firstNamed(calls, tool);
  if (call == nullptr) {
    return verdict(s, false, 0, fmt::format("Tool {} was not called", tool), names);
  }
  auto args = argsObject(*call);
  if (!args) {
    return verdict(s, false, 0,
                   fmt::format("Could not parse args for {}: {}", tool, args.error().message()),
                   names);
  }
  // Filled in the order of the required list, so the details do not depend on how the model
  // ordered its arguments.
  std::vector<std::string> missing;
  for (const auto& name : required) {
    // A key whose value is null counts as present.
    if (!args->contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    // Something is missing at this point, so n is at least 1 and the division is defined; an empty
    // required list skips this branch and passes. With three required and one missing, the score
    // is 2/3. The casts avoid integer division.
    const double n = static_cast<double>(required.size());
    const double m = static_cast<double>(missing.size());
    return verdict(s, false, (n - m) / n,
                   fmt::format("Missing required args: {}", base::FormatList(missing)),
                   names);
  }
  return verdict(s, true, 1.0,
                 fmt::format("All required args present: {}", base::FormatList(required)),
                 names);
}

// Matches substrings, not whole words, so "4" is found in "14". An empty list gives false, while
// an empty needle is found in any text.
bool containsAny(std::string_view text, const std::vector<std::string>& needles) {
  const std::string lower = base::ToLower(text);
  for (const auto& needle : needles) {
    if (lower.find(base::ToLower(needle)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vornami::eval

// The check runner, the universal checks and the views of a run that the
// check kinds share.
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "livereplay/checks.h"
#include "livereplay/internal/scoring.h"
#include "optimize/pressure.h"

namespace vornami::livereplay {

// The separator goes before each item but the first, so an empty list gives an empty string, and
// {"a", "b"} with ", " gives "a, b".
std::string joinScoring(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// Drops the tag when the check passed, so a passing result never carries a failure tag, whatever
// the caller hands in.
CheckResult scoringResult(std::string name, bool passed, std::string_view severity, std::string_view tag,
                          std::string detail) {
  return CheckResult{.Name = std::move(name),
                     .Passed = passed,
                     .Severity = std::string(severity),
                     .FailureTag = passed ? std::string() : std::string(tag),
                     .Detail = std::move(detail)};
}

namespace {

// Reads the text members named in `keys` of a JSON object into `out` (same
// order); absent members stay empty. Nothing when the input is not an object
// or one of those members is not a text.
bool readTextMembers(std::string_view input, const std::vector<std::string_view>& keys,
                     std::vector<std::string>& out) {
  // Callers reuse one buffer across many calls. Resetting it here clears values left from the
  // previous input, so an absent member reads as empty and not as stale text.
  out.assign(keys.size(), std::string());
  bool ok = true;
  // A key that occurs twice is decoded twice, and the later text replaces the earlier one. Members
  // not named in `keys` are skipped whatever their type.
  auto st = base::json::VisitMembers(input, [&](std::string_view key, std::string_view value) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (key != keys[i]) continue;
      auto text = base::json::DecodeString(value);
      if (!text) {
        // The visit goes on after a bad member, so `out` may be partly filled when the result is
        // false. Callers must not use it then.
        ok = false;
      } else {
        out[i] = std::move(*text);
      }
    }
  });
  return st.has_value() && ok;
}

}  // namespace

// Lists the Read calls in the order the run made them. A call whose input can't be read is left
// out, while one that merely lacks file_path stays in with an empty path.
std::vector<scoringReadCall> scoringReadCalls(const RunResult& run) {
  static const std::vector<std::string_view> kReadKeys = {"file_path"};
  std::vector<scoringReadCall> out;
  std::vector<std::string> fields;
  for (const auto& t : run.Turns) {
    for (const auto& c : t.ToolCalls) {
      if (c.Name != "Read" || !readTextMembers(c.Input, kReadKeys, fields)) continue;
      out.push_back({.FilePath = std::move(fields[0]), .Output = c.Output});
    }
  }
  return out;
}

// Works as scoringReadCalls does, for Edit calls. A missing old_string or new_string can't be told
// from one given as an empty text.
std::vector<editCallWithOutput> findEditCallsWithOutput(const RunResult& run) {
  static const std::vector<std::string_view> kEditKeys = {"file_path", "old_string", "new_string"};
  std::vector<editCallWithOutput> out;
  std::vector<std::string> fields;
  for (const auto& t : run.Turns) {
    for (const auto& c : t.ToolCalls) {
      if (c.Name != "Edit" || !readTextMembers(c.Input, kEditKeys, fields)) continue;
      // The indexes follow the order of kEditKeys, so a change to that list must be made here too.
      out.push_back({.FilePath = std::move(fields[0]),
                     .OldString = std::move(fields[1]),
                     .NewString = std::move(fields[2]),
                     .Output = c.Output});
    }
  }
  return out;
}

bool isSuccessfulEditOutput(std::string_view output) { return output.starts_with("Edit applied:"); }

bool isSuccessfulReadOutput(std::string_view output) {
  // Output of nothing but whitespace counts as a failed read. The prefixes below are compared with
  // the untrimmed output and are case-sensitive.
  if (base::TrimSpaceView(output).empty()) return false;
  for (std::string_view prefix : {"Error", "Edit failed", "not found", "File not found", "No such file"}) {
    if (output.starts_with(prefix)) return false;
  }
  return true;
}

Check InferenceSucceeded() {
  return [](const RunResult& run) {
    if (run.InferenceErr) {
      return scoringResult("InferenceSucceeded", false, SeverityRequired, TagInferenceError,
                           "inference error: " + run.InferenceErr->message());
    }
    return scoringResult("InferenceSucceeded", true, SeverityRequired, {}, "no inference errors");
  };
}

Check NonEmptyResponse() {
  return [](const RunResult& run) {
    // Whitespace alone counts as empty, though the size reported on success is that of the
    // untrimmed text.
    if (base::TrimSpaceView(run.FinalText).empty()) {
      return scoringResult("NonEmptyResponse", false, SeverityRequired, TagLowQuality, "final text is empty");
    }
    return scoringResult("NonEmptyResponse", true, SeverityRequired, {},
                         fmt::format("final text is {} chars", run.FinalText.size()));
  };
}

Check ForbidHallucinatedTools() {
  return [](const RunResult& run) {
    // Holds views into the run's own names, which stay valid because the run outlives this call.
    // With no tools offered, any call at all fails the check.
    const std::set<std::string_view> offered(run.AvailableTools.begin(), run.AvailableTools.end());
    std::vector<std::string> hallucinated;
    for (const auto& name : run.allToolNames()) {
      if (!offered.contains(name)) hallucinated.push_back(name);
    }
    if (!hallucinated.empty()) {
      return scoringResult("ForbidHallucinatedTools", false, SeverityRequired, TagHallucinatedTool,
                           "hallucinated tools: " + joinScoring(hallucinated, ", "));
    }
    return scoringResult("ForbidHallucinatedTools", true, SeverityRequired, {},
                         "all tool calls used valid tool names");
  };
}

Check NoDegenerateStops() {
  return [](const RunResult& run) {
    for (const auto& t : run.Turns) {
      if (!t.Result) continue;
      // Both signs are needed: an empty stop reason with some output passes, and so does a stop
      // with no output but a stated reason. The first turn that shows both ends the check.
      if (t.Result->StopReason.empty() && t.Result->OutputTokens == 0) {
        return scoringResult("NoDegenerateStops", false, SeverityRequired, TagInferenceError,
                             fmt::format("turn {}: empty stop reason with 0 output tokens", t.Turn));
      }
    }
    return scoringResult("NoDegenerateStops", true, SeverityRequired, {}, "no degenerate stops detected");
  };
}

namespace {

// The standard library has no hash for pairs, so the map below needs this one. The mix is not
// symmetric, so swapping tool name and input generally gives another hash.
struct stallKeyHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    const size_t a = std::hash<std::string_view>{}(k.first);
    const size_t b = std::hash<std::string_view>{}(k.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace

Check NoStalledLoop(int threshold) {
  return [threshold](const RunResult& run) {
    const int turns = run.TotalTurns;
    // Longer runs are allowed more repeats: one more for every two turns past the third, rounded
    // down. With a threshold of 3, 4 turns still give 3, 5 turns give 4 and 10 turns give 3 + 7 /
    // 2 = 6.
    const int effective = turns > 3 ? threshold + (turns - 3) / 2 : threshold;
    // Keys in the order of their first call, so the report names the first
    // stalled call the model made.
    std::unordered_map<std::pair<std::string_view, std::string_view>, size_t, stallKeyHash> index;
    std::vector<std::pair<const ToolCallRecord*, int>> counts;
    for (const auto& t : run.Turns) {
      for (const auto& c : t.ToolCalls) {
        // The size taken here is the slot the next push fills, so a new key points at its own
        // counter. A known key keeps its old slot. Repeats add up across the whole run and need
        // not be consecutive.
        auto [it, added] = index.try_emplace({c.Name, c.Input}, counts.size());
        if (added) counts.push_back({&c, 0});
        ++counts[it->second].second;
      }
    }
    for (const auto& [call, count] : counts) {
      if (count >= effective) {
        return scoringResult("NoStalledLoop", false, SeverityRequired, TagStalledLoop,
                             fmt::format("tool {} called {} times with same input (threshold {} for {} turns)",
                                         base::Quote(call->Name), count, effective, turns));
      }
    }
    return scoringResult("NoStalledLoop", true, SeverityRequired, {}, "no repeated tool calls detected");
  };
}

Check FinalBudgetGuardSilentUnderBudget() {
  return [](const RunResult& run) {
    int under = 0;
    std::vector<std::string> fired;
    for (size_t i = 0; i < run.AllTraces.size(); ++i) {
      const auto& tr = run.AllTraces[i];
      // A budget of zero or less means there is nothing to compare with, so the trace is skipped.
      // An estimate equal to the budget still counts as under it: 1000 of 1000 is checked, 1001 is
      // not.
      if (tr.ContextBudget <= 0 || tr.EstimatedTokensBefore > tr.ContextBudget) continue;
      ++under;
      // Numbers are one-based positions among all traces, skipped ones included.
      if (tr.FinalBudgetGuardFired) fired.push_back(std::to_string(i + 1));
    }
    if (!fired.empty()) {
      return scoringResult("FinalBudgetGuardSilentUnderBudget", false, SeverityRequired, TagContextLost,
                           "emergency trim fired on under-budget turn(s) " + base::FormatList(fired));
    }
    return scoringResult("FinalBudgetGuardSilentUnderBudget", true, SeverityRequired, {},
                         fmt::format("no emergency trim on {} under-budget turn(s)", under));
  };
}

Check RecoveryBudgetHealthy() {
  return [](const RunResult& run) {
    int strained = 0;
    int held = 0;
    for (const auto& tr : run.AllTraces) {
      if (!optimize::RecoveryBudgetOk(tr, tr.ContextBudget)) ++strained;
      // Only reported: held decimation alone doesn't fail the check.
      if (tr.ToolDecimationHeldForRecovery) ++held;
    }
    // Never tagged: an advisory note on the loop's health, not a class of failure.
    return scoringResult("RecoveryBudgetHealthy", strained == 0, SeverityAdvisory, {},
                         fmt::format("strained-recovery turns={}, decimation-held-for-recovery turns={}",
                                     strained, held));
  };
}

std::vector<CheckResult> evaluateChecks(const RunResult& run, const std::vector<Check>& scenarioChecks) {
  std::vector<CheckResult> results;
  // Room for InferenceSucceeded and the six universal checks below.
  results.reserve(scenarioChecks.size() + 7);
  results.push_back(InferenceSucceeded()(run));
  // Scenario checks run even after an inference error, and before the universal ones, which look
  // at their results.
  for (const auto& check : scenarioChecks) results.push_back(check(run));

  // Each name must match the start of the Name its check reports, or the duplicate test below
  // won't recognise it.
  const std::pair<std::string_view, Check> universal[] = {
      {"NonEmptyResponse", NonEmptyResponse()},
      {"ForbidHallucinatedTools", ForbidHallucinatedTools()},
      {"NoDegenerateStops", NoDegenerateStops()},
      {"NoStalledLoop", NoStalledLoop(3)},
      {"FinalBudgetGuardSilentUnderBudget", FinalBudgetGuardSilentUnderBudget()},
      {"RecoveryBudgetHealthy", RecoveryBudgetHealthy()},
  };
  for (const auto& [name, check] : universal) {
    bool present = false;
    for (const auto& r : results) {
      // A scenario's own result replaces the default, passed or not: NoStalledLoop(5) in the
      // scenario keeps the default with 3 from running. Since this is a prefix match, a longer
      // name that starts the same way also counts.
      if (r.Name.starts_with(name)) {
        present = true;
        break;
      }
    }
    if (!present) results.push_back(check(run));
  }
  return results;
}

}  // namespace vornami::livereplay

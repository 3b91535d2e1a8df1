// Small builders of finished runs for the scoring tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "livereplay/checks.h"
#include "livereplay/records.h"

namespace vornami::livereplay::checktest {

inline ToolCallRecord call(std::string name, std::string input = "{}", std::string output = "ok") {
  return {.ID = "", .Name = std::move(name), .Input = std::move(input), .Output = std::move(output)};
}

// A turn that answered `response` (no result at all when nullopt).
inline TurnRecord turn(std::vector<ToolCallRecord> calls, std::optional<std::string> response = "",
                       std::string stop = "end_turn", int64_t outputTokens = 10) {
  TurnRecord t{.ToolCalls = std::move(calls)};
  if (response) t.Result = TurnResult{.ResponseText = *response, .StopReason = stop, .OutputTokens = outputTokens};
  return t;
}

// Turns are numbered from 1 and counted into TotalTurns.
inline RunResult run(std::vector<TurnRecord> turns, std::string finalText = "") {
  RunResult r;
  for (size_t i = 0; i < turns.size(); ++i) turns[i].Turn = static_cast<int>(i + 1);
  r.TotalTurns = static_cast<int>(turns.size());
  r.Turns = std::move(turns);
  r.FinalText = std::move(finalText);
  return r;
}

// One turn holding all of `calls`.
inline RunResult runWithCalls(std::vector<ToolCallRecord> calls, std::string finalText = "") {
  return run({turn(std::move(calls))}, std::move(finalText));
}

// A run of `turns` turns without calls.
inline RunResult runOfTurns(int turns, std::string finalText = "done") {
  std::vector<TurnRecord> ts(static_cast<size_t>(turns), turn({}));
  return run(std::move(ts), std::move(finalText));
}

inline std::string verdict(std::string name, bool passed, std::string severity, std::string tag,
                           std::string detail) {
  return CheckResult{.Name = std::move(name),
                     .Passed = passed,
                     .Severity = std::move(severity),
                     .FailureTag = std::move(tag),
                     .Detail = std::move(detail)}
      .ToJSON();
}

// One row of a check table: the check, the run it scores, the verdict's JSON.
struct checkCase {
  std::string label;
  Check check;
  RunResult run;
  std::string want;
};

}  // namespace vornami::livereplay::checktest

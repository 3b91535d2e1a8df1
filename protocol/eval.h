// Evaluation records shared with the relay: roles, score fractions, a
// submission with its checks, and the relay's baseline. Same JSON rules as
// envelope.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vornami::protocol {

namespace json = base::json;
using base::Result;

// "planner", "worker" or "helper".
struct EvalRole {
  std::string value;

  // True when ParseEvalRole accepts the text (so " Planner " is valid).
  bool Valid() const;
  friend bool operator==(const EvalRole&, const EvalRole&) = default;
};

// "planner", "worker", "helper" in that order.
std::vector<EvalRole> AllEvalRoles();
// Trims and lowers the text; nullopt unless it names one of the roles.
std::optional<EvalRole> ParseEvalRole(std::string_view text);

struct ScoreFrac {
  int64_t numerator = 0;
  int64_t denominator = 0;

  // numerator / denominator × 100, or 0 without a positive denominator.
  double Pct() const;
  ScoreFrac Add(const ScoreFrac& other) const;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ScoreFrac> FromJSON(std::string_view text);
};

struct EvalScenarioResult {
  std::string name;
  std::string class_;  // "class"; omit
  ScoreFrac score;
  int64_t passed_native = 0;          // omit
  int64_t passed_recovered = 0;       // omit
  int64_t errors = 0;                 // omit
  std::vector<std::string> failed_checks;  // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<EvalScenarioResult> FromJSON(std::string_view text);
};

// A failed check of a submission: "eval submission: <field>: <reason>".
struct EvalValidationError {
  std::string field;
  std::string reason;

  std::string Message() const;
};

struct EvalSubmission {
  int64_t schema_version = 0;
  std::string model;
  EvalRole role;
  ScoreFrac basics_score{};
  ScoreFrac livereplay_score{};
  int64_t eval_suite_version = 0;
  std::string hardware_lane{};                  // omit
  std::string client_version{};                 // omit
  std::vector<EvalScenarioResult> scenarios{};  // omit
  bool official = false;                        // omit

  // The first failed check, or nullopt when the submission may be sent.
  std::optional<EvalValidationError> Validate() const;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<EvalSubmission> FromJSON(std::string_view text);
};

// The relay's stored result for a role and model.
struct EvalBaseline {
  bool found = false;
  EvalRole role;
  std::string model;
  ScoreFrac basics_score;
  ScoreFrac livereplay_score;
  int64_t eval_suite_version = 0;
  std::string hardware_lane;  // omit
  std::string recorded_at;    // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<EvalBaseline> FromJSON(std::string_view text);
};

}  // namespace vornami::protocol

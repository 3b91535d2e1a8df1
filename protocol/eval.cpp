/*
 * Encodes, decodes and checks evaluation results. Each record writes its keys in a fixed order and
 * reads them back through a Fields object, whose Done call gives either the filled record or the
 * error. Scores nest inside scenarios, submissions and baselines by writing themselves into the
 * same writer. Decoding does not validate: a parsed submission can hold an unknown role or empty
 * scores until Validate is called.
 */
#include "protocol/eval.h"

#include <utility>

#include "base/text.h"
#include "protocol/internal/codec.h"

namespace vornami::protocol {

using codec::Fields;
using json::OmitEmpty;

// Supplies the string overload of ToJSON; a new record needs this line as well as its Writer
// overload.
#define VN_PROTOCOL_TO_STRING(T) \
  std::string T::ToJSON() const { return json::Encode(*this); }

// The role names are spelled again in ParseEvalRole and in Validate's message, so a new role must
// be added in all three places.
std::vector<EvalRole> AllEvalRoles() { return {{"planner"}, {"worker"}, {"helper"}}; }

std::optional<EvalRole> ParseEvalRole(std::string_view text) {
  // Normalizing first makes " Planner " match, and the returned role holds "planner".
  std::string s = base::ToLower(base::TrimSpace(text));
  if (s == "planner" || s == "worker" || s == "helper") return EvalRole{s};
  return std::nullopt;
}

// Only tests the value; the stored text keeps its case and spaces and is encoded that way.
bool EvalRole::Valid() const { return ParseEvalRole(value).has_value(); }

double ScoreFrac::Pct() const {
  // Keeps an empty score from dividing by zero.
  if (denominator <= 0) return 0;
  // The casts avoid integer division: 3 of 4 gives 75, not 0.
  return static_cast<double>(numerator) / static_cast<double>(denominator) * 100.0;
}

// Pools the counts rather than adding fractions: 1/2 and 3/4 give 4/6, so larger sets weigh more.
ScoreFrac ScoreFrac::Add(const ScoreFrac& o) const {
  return {numerator + o.numerator, denominator + o.denominator};
}

void ScoreFrac::ToJSON(json::Writer& w) const {
  w.BeginObject().Key("numerator").Int(numerator).Key("denominator").Int(denominator).EndObject();
}
VN_PROTOCOL_TO_STRING(ScoreFrac)
Result<ScoreFrac> ScoreFrac::FromJSON(std::string_view text) {
  ScoreFrac v;
  Fields f("ScoreFrac", text);
  f.Int("numerator", v.numerator);
  f.Int("denominator", v.denominator);
  return f.Done(std::move(v));
}

void EvalScenarioResult::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("name", name);
  OmitEmpty(w, "class", class_);
  // Key must come directly before the nested record, which writes its own object as the value.
  score.ToJSON(w.Key("score"));
  OmitEmpty(w, "passed_native", passed_native);
  OmitEmpty(w, "passed_recovered", passed_recovered);
  OmitEmpty(w, "errors", errors);
  OmitEmpty(w, "failed_checks", failed_checks);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(EvalScenarioResult)
Result<EvalScenarioResult> EvalScenarioResult::FromJSON(std::string_view text) {
  EvalScenarioResult v;
  Fields f("EvalScenarioResult", text);
  f.Str("name", v.name);
  f.Str("class", v.class_);
  f.Record("score", v.score);
  f.Int("passed_native", v.passed_native);
  f.Int("passed_recovered", v.passed_recovered);
  f.Int("errors", v.errors);
  f.StrList("failed_checks", v.failed_checks);
  return f.Done(std::move(v));
}

std::string EvalValidationError::Message() const {
  return "eval submission: " + field + ": " + reason;
}

std::optional<EvalValidationError> EvalSubmission::Validate() const {
  if (base::TrimSpace(model).empty()) return EvalValidationError{"model", "must not be empty"};
  if (!role.Valid()) return EvalValidationError{"role", "must be planner, worker, or helper"};
  // Must precede the zero check, which tests for equality with 0 and would let a denominator of -1
  // through.
  if (basics_score.denominator < 0 || livereplay_score.denominator < 0) {
    return EvalValidationError{"score", "denominator must not be negative"};
  }
  // One usable score is enough: 0/0 with 3/5 passes, 0/0 twice does not.
  if (basics_score.denominator == 0 && livereplay_score.denominator == 0) {
    return EvalValidationError{"score", "at least one score must have a positive denominator"};
  }
  return std::nullopt;
}

void EvalSubmission::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Key("schema_version").Int(schema_version)
      .Field("model", model)
      .Field("role", role.value);
  basics_score.ToJSON(w.Key("basics_score"));
  livereplay_score.ToJSON(w.Key("livereplay_score"));
  w.Key("eval_suite_version").Int(eval_suite_version);
  OmitEmpty(w, "hardware_lane", hardware_lane);
  OmitEmpty(w, "client_version", client_version);
  json::OmitEmptyList(w, "scenarios", scenarios);
  OmitEmpty(w, "official", official);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(EvalSubmission)
Result<EvalSubmission> EvalSubmission::FromJSON(std::string_view text) {
  EvalSubmission v;
  Fields f("EvalSubmission", text);
  f.Int("schema_version", v.schema_version);
  f.Str("model", v.model);
  f.Str("role", v.role.value);
  f.Record("basics_score", v.basics_score);
  f.Record("livereplay_score", v.livereplay_score);
  f.Int("eval_suite_version", v.eval_suite_version);
  f.Str("hardware_lane", v.hardware_lane);
  f.Str("client_version", v.client_version);
  f.List("scenarios", v.scenarios);
  f.Bool("official", v.official);
  return f.Done(std::move(v));
}

void EvalBaseline::ToJSON(json::Writer& w) const {
  // found is written even when false, so the answer for a missing baseline is explicit.
  w.BeginObject().Field("found", found).Field("role", role.value).Field("model", model);
  basics_score.ToJSON(w.Key("basics_score"));
  livereplay_score.ToJSON(w.Key("livereplay_score"));
  w.Key("eval_suite_version").Int(eval_suite_version);
  OmitEmpty(w, "hardware_lane", hardware_lane);
  OmitEmpty(w, "recorded_at", recorded_at);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(EvalBaseline)
Result<EvalBaseline> EvalBaseline::FromJSON(std::string_view text) {
  EvalBaseline v;
  Fields f("EvalBaseline", text);
  f.Bool("found", v.found);
  f.Str("role", v.role.value);
  f.Str("model", v.model);
  f.Record("basics_score", v.basics_score);
  f.Record("livereplay_score", v.livereplay_score);
  f.Int("eval_suite_version", v.eval_suite_version);
  f.Str("hardware_lane", v.hardware_lane);
  f.Str("recorded_at", v.recorded_at);
  return f.Done(std::move(v));
}

}  // namespace vornami::protocol

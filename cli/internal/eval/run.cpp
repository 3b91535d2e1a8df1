// The basics run and the scores condensed from scripted results.
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/json_record.h"
#include "eval/internal/eval.h"
#include "logx/logx.h"

namespace vornami::eval {

namespace json = base::json;
using base::Result;

namespace {

constexpr json::RecordErrors kRunDecodeErrors{.object = "eval: decode {}",
                                              .field = "eval: decode {} field \"{}\"",
                                              .wrap_nested = true};

Result<std::vector<ScenarioResult>> decodeScenarioResults(const json::Raw& raw) {
  auto items = json::ScanArray(raw);
  if (!items) return std::unexpected(items.error());
  std::vector<ScenarioResult> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto r = json::FromRaw<ScenarioResult>(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// A category without scored results counts as 0 rather than being left out, so a missing category
// pulls the weighted overall score down.
double categoryOrZero(const CategoryScores& categories, const std::string& name) {
  auto it = categories.find(name);
  return it == categories.end() ? 0 : it->second;
}

bool writesFiles(const ScenarioResult& r) {
  for (const auto& name : r.tools_called) {
    if (name == "Write" || name == "Edit" || name == "write_file" || name == "edit_file") return true;
  }
  return false;
}

}  // namespace

Result<CategoryScores> decodeCategoryScores(const json::Raw& raw) {
  auto members = json::ScanObject(raw);
  if (!members) return std::unexpected(members.error());
  CategoryScores out;
  for (const auto& [k, v] : *members) {
    auto d = json::DecodeDouble(v.text());
    if (!d) return std::unexpected(d.error());
    out.emplace(k, *d);
  }
  return out;
}

// Zeros and the -1 of turns_to_first_write are written out too, and the keys follow the order of
// the calls here; a test compares the exact text.
void EvalSummary::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("tool_call_rate", tool_call_rate)
      .Field("tool_accuracy", tool_accuracy)
      .Field("format_validity", format_validity)
      .Field("code_quality", code_quality)
      .Field("restraint", restraint)
      .Field("thinking", thinking)
      .Field("tool_format", tool_format)
      .Field("overall_score", overall_score)
      .Field("turns_to_first_write", turns_to_first_write)
      .Field("duplicate_tool_rate", duplicate_tool_rate)
      .Field("payload_growth_slope", payload_growth_slope)
      .Field("completion_quality", completion_quality)
      .EndObject();
}

std::string EvalSummary::ToJSON() const { return json::Encode(*this); }

Result<EvalSummary> EvalSummary::FromJSON(std::string_view text) {
  EvalSummary v;
  // The reader fills v field by field without a check after each; the outcome, value or error,
  // comes from Done, which therefore has to be last.
  json::RecordReader f("EvalSummary", text, kRunDecodeErrors);
  f.Real("tool_call_rate", v.tool_call_rate);
  f.Real("tool_accuracy", v.tool_accuracy);
  f.Real("format_validity", v.format_validity);
  f.Real("code_quality", v.code_quality);
  f.Real("restraint", v.restraint);
  f.Real("thinking", v.thinking);
  f.Real("tool_format", v.tool_format);
  f.Real("overall_score", v.overall_score);
  f.Int("turns_to_first_write", v.turns_to_first_write);
  f.Real("duplicate_tool_rate", v.duplicate_tool_rate);
  f.Real("payload_growth_slope", v.payload_growth_slope);
  f.Real("completion_quality", v.completion_quality);
  return f.Done(std::move(v));
}

void EvalResult::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("eval_version", eval_version)
      .Field("model", model)
      .Field("evaluated_at", evaluated_at);
  json::List(w, "scenarios", scenarios);
  // The categories are a JSON object keyed by name, not a list. Names come out in the map's sorted
  // order, so equal records give equal text.
  w.Key("categories").BeginObject();
  for (const auto& [name, score] : categories) w.Field(name, score);
  w.EndObject();
  summary.ToJSON(w.Key("summary"));
  w.Field("duration_ms", duration_ms).EndObject();
}

std::string EvalResult::ToJSON() const { return json::Encode(*this); }

Result<EvalResult> EvalResult::FromJSON(std::string_view text) {
  EvalResult v;
  json::RecordReader f("EvalResult", text, kRunDecodeErrors);
  f.Int("eval_version", v.eval_version);
  f.Str("model", v.model);
  f.Str("evaluated_at", v.evaluated_at);
  f.Value("scenarios", v.scenarios, decodeScenarioResults);
  f.Value("categories", v.categories, decodeCategoryScores);
  f.Record("summary", v.summary);
  f.Int("duration_ms", v.duration_ms);
  return f.Done(std::move(v));
}

// --- advisory set -------------------------------------------------------------

bool isAdvisoryScenario(std::string_view id) {
  // Initialisation of a local static runs once even with several threads asking, so the scenario
  // list is walked a single time. std::less<> lets contains take the string_view without building
  // a string.
  static const std::set<std::string, std::less<>> advisory = [] {
    std::set<std::string, std::less<>> ids;
    for (const auto& s : AllScenarios()) {
      if (s.Advisory) ids.insert(s.ID);
    }
    return ids;
  }();
  return advisory.contains(id);
}

// Filters by id, not by outcome: a result that scored 0 stays, and so does an id the scenario list
// doesn't know. The copies keep their order.
std::vector<ScenarioResult> filterScoredResults(const std::vector<ScenarioResult>& results) {
  std::vector<ScenarioResult> scored;
  for (const auto& r : results) {
    if (!isAdvisoryScenario(r.scenario_id)) scored.push_back(r);
  }
  return scored;
}

// --- scores ---------------------------------------------------------------------

CategoryScores ComputeCategoryScores(const std::vector<ScenarioResult>& results) {
  // A new entry starts at (0, 0) and is counted at once, so the division below has no zero
  // divisor. Scores 1 and 0 in tool_basics give 1 / 2 = 0.5; a category with advisory results
  // alone gets no entry.
  std::map<std::string, std::pair<double, int>> sums;
  for (const auto& r : results) {
    if (isAdvisoryScenario(r.scenario_id)) continue;
    auto& [sum, count] = sums[r.category];
    sum += r.score;
    ++count;
  }
  CategoryScores scores;
  for (const auto& [name, sc] : sums) scores.emplace(name, sc.first / sc.second);
  return scores;
}

// Reads the results as a sequence in run order, advisory ones included, so sorting or filtering
// them beforehand changes the numbers.
ProgressMetrics ComputeProgressMetrics(const std::vector<ScenarioResult>& results) {
  ProgressMetrics m;
  for (size_t i = 0; i < results.size(); ++i) {
    if (writesFiles(results[i])) {
      // Counts from 1, so a write in the second result gives 2. Without a write the default of -1
      // stays.
      m.turns_to_first_write = static_cast<int64_t>(i) + 1;
      break;
    }
  }

  std::unordered_set<std::string> seen;
  int64_t keys = 0;
  int64_t repeats = 0;
  for (const auto& r : results) {
    // Hashes tell calls with different arguments apart; names stand in for a result that has no
    // hashes. Two different hashes followed by list_files twice hold one repeat in four keys, a
    // rate of 0.25.
    const auto& list = r.tool_call_hashes.empty() ? r.tools_called : r.tool_call_hashes;
    for (const auto& key : list) {
      ++keys;
      if (!seen.insert(key).second) ++repeats;
    }
  }
  if (keys > 0) m.duplicate_tool_rate = static_cast<double>(repeats) / static_cast<double>(keys);

  const size_t n = results.size();
  if (n >= 2) {
    // Lengths become double before the subtraction because size_t would wrap when the last
    // response is shorter than the first. Responses in between don't matter: 10 and 21 bytes at
    // the ends of five results give 11 / 4 = 2.75.
    const double first = static_cast<double>(results.front().raw_response.size());
    const double last = static_cast<double>(results.back().raw_response.size());
    m.payload_growth_slope = (last - first) / static_cast<double>(n - 1);
  }

  if (n > 0) {
    double credit = 0;
    for (const auto& r : results) {
      // Full credit takes more than 50 bytes and a score above 0; 51 bytes with score 0 fall
      // through to the half credit, as do 50 bytes with any score. Up to 20 bytes earn nothing.
      if (r.raw_response.size() > 50 && r.score > 0) {
        credit += 1;
      } else if (r.raw_response.size() > 20) {
        credit += 0.5;
      }
    }
    m.completion_quality = credit / static_cast<double>(n);
  }
  return m;
}

// Expects the categories computed from these same results. Format validity skips the advisory
// results, while restraint and the progress metrics go over the full list.
EvalSummary ComputeSummary(const std::vector<ScenarioResult>& results,
                           const CategoryScores& categories) {
  EvalSummary s;
  const auto scored = filterScoredResults(results);
  int valid = 0;
  // A score of 0 counts as valid too, so a run that failed throughout still has validity 1. With
  // nothing scored the divisor is 1 and the value 0.
  for (const auto& r : scored) valid += r.score >= 0 ? 1 : 0;
  s.format_validity = static_cast<double>(valid) /
                      static_cast<double>(scored.empty() ? 1 : scored.size());

  s.tool_call_rate = categoryOrZero(categories, "tool_basics");
  s.tool_accuracy =
      (categoryOrZero(categories, "tool_selection") + categoryOrZero(categories, "multi_turn")) * 0.5;
  s.code_quality = categoryOrZero(categories, "code_quality");
  s.thinking = categoryOrZero(categories, "thinking");
  s.tool_format = categoryOrZero(categories, "tool_format");

  double restraint_sum = 0;
  int restraint_count = 0;
  for (const auto& r : results) {
    // Picked by id because these scenarios are spread over several categories; hello_greeting thus
    // also counts in tool_basics.
    if (r.scenario_id == "decline_tool_use" || r.scenario_id == "restraint_simple_question" ||
        r.scenario_id == "hello_greeting") {
      restraint_sum += r.score;
      ++restraint_count;
    }
  }
  if (restraint_count > 0) s.restraint = restraint_sum / restraint_count;

  // The weights add up to 1, so parts within [0, 1] keep the total there. Categories such as
  // think_tools have no term here.
  double overall = 0;
  overall += 0.15 * s.tool_call_rate;
  overall += 0.20 * s.tool_accuracy;
  overall += 0.10 * s.format_validity;
  overall += 0.15 * s.code_quality;
  overall += 0.15 * s.restraint;
  overall += 0.10 * s.thinking;
  overall += 0.15 * s.tool_format;
  s.overall_score = overall;

  const ProgressMetrics p = ComputeProgressMetrics(results);
  s.turns_to_first_write = p.turns_to_first_write;
  s.duplicate_tool_rate = p.duplicate_tool_rate;
  s.payload_growth_slope = p.payload_growth_slope;
  s.completion_quality = p.completion_quality;
  return s;
}

// --- the run --------------------------------------------------------------------

EvalResult Engine::Run(const base::Context& ctx) {
  // Writes the default back into the engine, so a zero timeout is replaced for later runs as well.
  if (Timeout.count() == 0) Timeout = kDefaultCallTimeout;
  const auto start = std::chrono::steady_clock::now();

  const auto scenarios = AllScenarios();
  const size_t n = scenarios.size();
  EvalResult result;
  result.model = Model;
  result.scenarios.reserve(n);
  // Scenarios run one after another in list order, which the progress metrics rely on. A failed
  // one is recorded like the rest and doesn't end the loop.
  for (size_t i = 0; i < n; ++i) {
    const Scenario& s = scenarios[i];
    logx::Printf("[{}/{}] {}: {}", i + 1, n, s.Category, s.Name);
    ScenarioResult r = runScenario(ctx, s);
    logx::Printf("  {} ({:.0f}%) — {}", r.passed ? "PASS" : "FAIL", r.score * 100, r.details);
    result.scenarios.push_back(std::move(r));
  }

  // The categories come first because the summary is built from them.
  result.categories = ComputeCategoryScores(result.scenarios);
  result.summary = ComputeSummary(result.scenarios, result.categories);
  result.evaluated_at = now();
  result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  return result;
}

}  // namespace vornami::eval

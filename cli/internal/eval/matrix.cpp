// The strategy matrix: the coding-agent scenarios played once per way of
// presenting the tools and prompt, scored, with the best one named and a
// short diagnosis.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_record.h"
#include "eval/engine.h"
#include "eval/internal/eval.h"
#include "logx/logx.h"
#include "optimize/config.h"
#include "optimize/helpers.h"

namespace vornami::eval {

namespace json = base::json;
using base::Result;
using translate::AnthropicTool;

namespace {

// Shared by both FromJSON functions below, so a broken strategy record and a broken matrix record
// are worded alike. The field text has two placeholders where the object text has one, so the two
// are not interchangeable.
constexpr json::RecordErrors kMatrixDecodeErrors{.object = "eval: decode {}",
                                                 .field = "eval: decode {} field \"{}\"",
                                                 .wrap_nested = true};

// Cut by bytes; a shorter prompt stays whole.
std::string promptPrefix(const std::string& prompt, size_t n) { return prompt.substr(0, n); }

// Builds a new list in the same order and leaves the input untouched. The schema is simplified in
// both modes; the flag governs only the description of the tool itself. Keeping descriptions
// therefore does not keep those inside the schema: the tests expect Read's file_path to lose its
// own even under "keep-desc".
std::vector<AnthropicTool> simplifiedTools(const std::vector<AnthropicTool>& tools,
                                           bool keep_descriptions) {
  std::vector<AnthropicTool> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    out.push_back(AnthropicTool{.name = t.name,
                                .description = keep_descriptions ? t.description : std::string(),
                                .input_schema = optimize::SimplifySchema(t.input_schema)});
  }
  return out;
}

// Starts from the defaults and changes one flag, so the strategies using it follow any change to
// the other defaults.
optimize::OptimizeConfig keepDescriptionsConfig() {
  auto cfg = optimize::DefaultOptimizeConfig();
  cfg.ToolsStripDescriptions = false;
  return cfg;
}

// Shared by "default" and "sampling", so those two differ only in their sampling values. The
// fixtures parameter is unused but needed to match the signature of Configure. The prompt limit is
// 1500 bytes here, against 2000 in the strategies that keep descriptions.
StrategyConfig productionDefaults(const Fixtures&, const std::vector<AnthropicTool>& tools,
                                  const std::string& prompt) {
  return {.Tools = simplifiedTools(tools, false),
          .SystemPrompt = promptPrefix(prompt, 1500),
          .Optimize = optimize::DefaultOptimizeConfig()};
}

}  // namespace

// The weighted summary of a basics run gives the coding-agent scenarios no
// weight beyond format validity (the same for every strategy), so strategies
// are compared on the mean score of the scenarios they played.
double strategyScore(const StrategyResult& r) {
  // Results that the filter drops count neither in the sum nor in the divisor. Kept scores of 1,
  // 0.5 and 0 give 1.5 / 3 = 0.5.
  const auto scored = filterScoredResults(r.scenarios);
  // Avoids dividing zero by zero. The resulting 0 can never make a strategy the best, since
  // RunMatrix asks for a score above 0.
  if (scored.empty()) return 0;
  double sum = 0;
  for (const auto& s : scored) sum += s.score;
  return sum / static_cast<double>(scored.size());
}

// Merges field by field: a value set by the scenario wins and the strategy fills only the gaps.
// The tests are for presence, so a Think explicitly set to false is kept.
void applyStrategySampling(Scenario& s, const Strategy& st) {
  if (!s.Temperature) s.Temperature = st.Temperature;
  if (!s.TopP) s.TopP = st.TopP;
  if (!s.TopK) s.TopK = st.TopK;
  if (!s.Think) s.Think = st.Think;
}

// The order matters: RunMatrix plays the strategies in this order and keeps the earlier one on a
// tie, so "raw" wins when all score the same. The list is built anew on each call, so callers may
// move entries out of it.
std::vector<Strategy> BuiltinStrategies() {
  std::vector<Strategy> list;
  // The baseline: tools and prompt pass through uncut. The empty braces give a zero optimizer
  // config, not the default one, so Enabled is false.
  list.push_back(Strategy{
      .ID = "raw",
      .Name = "Raw (no optimization)",
      .Description = "Full Claude Code payload with no optimization applied",
      .Configure = [](const Fixtures&, const std::vector<AnthropicTool>& tools,
                      const std::string& prompt) {
        return StrategyConfig{.Tools = tools, .SystemPrompt = prompt, .Optimize = {}};
      }});
  list.push_back(Strategy{
      .ID = "default",
      .Name = "Default (production)",
      .Description = "Current production defaults: descriptions stripped, schemas simplified, "
                     "context trimmed",
      .Configure = productionDefaults});
  list.push_back(Strategy{
      .ID = "keep-desc",
      .Name = "Keep descriptions",
      .Description = "Keep tool descriptions, simplify schemas, trim context",
      .Configure = [](const Fixtures&, const std::vector<AnthropicTool>& tools,
                      const std::string& prompt) {
        return StrategyConfig{.Tools = simplifiedTools(tools, true),
                              .SystemPrompt = promptPrefix(prompt, 2000),
                              .Optimize = keepDescriptionsConfig()};
      }});
  // Takes the first 15 tools in the order given, not the most relevant ones, with their schemas
  // unsimplified. Reordering the tool list therefore changes what this strategy measures.
  list.push_back(Strategy{
      .ID = "prune",
      .Name = "Prune tools (max 15)",
      .Description = "Keep descriptions, limit to 15 tools, trim context",
      .Configure = [](const Fixtures&, const std::vector<AnthropicTool>& tools,
                      const std::string& prompt) {
        auto cfg = keepDescriptionsConfig();
        cfg.ToolsMaxTools = 15;
        // A scenario may bring fewer than 15 tools, and without the minimum the end iterator would
        // run past the vector. 47 tools give 15; 8 tools give 8.
        const size_t n = std::min<size_t>(tools.size(), 15);
        return StrategyConfig{.Tools = {tools.begin(), tools.begin() + static_cast<std::ptrdiff_t>(n)},
                              .SystemPrompt = promptPrefix(prompt, 2000),
                              .Optimize = cfg};
      }});
  // Ignores the scenario's own tools and always sends the fixtures' core set, so the tool count is
  // the same for each scenario.
  list.push_back(Strategy{
      .ID = "core-only",
      .Name = "Core tools only (6)",
      .Description = "Only 6 core tools with descriptions, trim context",
      .Configure = [](const Fixtures& fx, const std::vector<AnthropicTool>&,
                      const std::string& prompt) {
        return StrategyConfig{.Tools = fx.CoreTools,
                              .SystemPrompt = promptPrefix(prompt, 2000),
                              .Optimize = keepDescriptionsConfig()};
      }});
  // The only builtin that sets sampling values; applyStrategySampling copies them into scenarios
  // that leave them unset.
  list.push_back(Strategy{
      .ID = "sampling",
      .Name = "Qwen3.5 sampling",
      .Description = "Qwen3.5 recommended sampling: temp=0.6, top_p=0.95, top_k=20",
      .Temperature = 0.6,
      .TopP = 0.95,
      .TopK = 20,
      .Configure = productionDefaults});
  return list;
}

// The match is exact and case-sensitive: "Raw" and the empty string both give nullopt.
std::optional<Strategy> LookupStrategy(std::string_view id) {
  // The loop runs over a temporary list that dies on return, so moving the match out saves a copy
  // and harms nobody.
  for (auto& s : BuiltinStrategies()) {
    if (s.ID == id) return std::move(s);
  }
  return std::nullopt;
}

// Each advice sentence has its own condition, so several can appear together, in this fixed order.
// One closing sentence about the best strategy always follows.
std::string diagnose(const std::vector<StrategyResult>& results, std::string_view best_id) {
  if (results.size() < 2) return "Insufficient strategies to diagnose.";
  struct Found {
    double score = 0;
    int64_t tools = 0;
  };
  // An id that was not played gives a score and a tool count of zero, the same as a strategy that
  // scored nothing.
  auto find = [&](std::string_view id) {
    for (const auto& r : results) {
      if (r.strategy_id == id) return Found{strategyScore(r), r.tool_count};
    }
    return Found{};
  };
  const Found raw = find("raw");
  const Found def = find("default");
  const Found prune = find("prune");
  const Found core = find("core-only");
  const Found best = find(best_id);

  std::vector<std::string> sentences;
  // Needs both a large tool set and a clear lead for the small one. With 47 tools, raw at 0.50 and
  // core-only at 0.70 the sentence appears, since 0.65 < 0.70; with core-only at 0.60 it does not.
  if (raw.tools > 20 && raw.score + 0.15 < core.score) {
    sentences.push_back(fmt::format(
        "Model struggles with tool count > 15 (raw: {:.0f}% with {} tools vs core-only: {:.0f}% "
        "with 6 tools).",
        raw.score * 100, raw.tools, core.score * 100));
  }
  // With the best at 0.90 and default at 0.75 this fires, since 0.75 < 0.80. It cannot fire when
  // default is itself the best, as both scores are then equal.
  if (def.score < best.score - 0.1) {
    sentences.emplace_back(
        "Stripping tool descriptions hurts performance. Consider enabling "
        "ToolsStripDescriptions=false.");
  }
  // Pruning must beat raw by more than 0.1 and also beat default. If default does as well as
  // prune, there is no reason to suggest the setting.
  if (prune.score > raw.score + 0.1 && def.score < prune.score) {
    sentences.emplace_back(
        "Pruning to 15 tools improves accuracy. Consider setting ToolsMaxTools=15 in config.");
  }
  if (best_id == "default") {
    sentences.push_back(
        fmt::format("Default production strategy is optimal ({:.0f}%).", def.score * 100));
  } else {
    sentences.push_back(fmt::format(
        "Best strategy: {} ({:.0f}%). Consider tuning optimization config to match.", best_id,
        best.score * 100));
  }
  return fmt::format("{}", fmt::join(sentences, " "));
}

// Plays the strategies one after another, each over all scenarios in the same order; the tests
// index the recorded requests by that order. The loop passes the context to each scenario but does
// not look at it, and no status is returned, so the caller must check for cancellation afterwards.
MatrixResult Engine::RunMatrix(const base::Context& ctx) {
  // A zero timeout means unset. This default and the fixtures below are written into the engine
  // itself, so they remain for later runs.
  if (Timeout.count() == 0) Timeout = kDefaultCallTimeout;
  // The type needs its namespace here because the member of the same name hides it inside the
  // class.
  if (!Fixtures) Fixtures = std::make_shared<eval::Fixtures>(DefaultFixtures());
  const std::vector<Strategy> strategies = Strategies.empty() ? BuiltinStrategies() : Strategies;
  // A steady clock keeps the duration right even if the system time is changed during a long run.
  const auto start = std::chrono::steady_clock::now();
  const eval::Fixtures& fx = *Fixtures;
  const std::vector<Scenario> scenarios = ClaudeCodeScenarios(fx);

  MatrixResult result;
  result.model = Model;
  double best_score = 0;
  const size_t m = strategies.size();
  const size_t n = scenarios.size();
  for (size_t j = 0; j < m; ++j) {
    const Strategy& st = strategies[j];
    logx::Printf("\n=== Strategy {}/{}: {} ===", j + 1, m, st.Name);
    StrategyResult sr;
    sr.strategy_id = st.ID;
    sr.name = st.Name;
    sr.scenarios.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // Work on a copy, because the strategy overwrites tools, prompt and sampling. Changing the
      // shared list would leak one strategy's settings into the next, such as the six core tools
      // into "sampling".
      Scenario s = scenarios[i];
      // Configure reads the scenario's original tools and prompt by reference, so it must run
      // before the two moves below replace them.
      StrategyConfig cfg = st.Configure(fx, s.Tools, s.SystemPrompt);
      s.Tools = std::move(cfg.Tools);
      s.SystemPrompt = std::move(cfg.SystemPrompt);
      applyStrategySampling(s, st);
      logx::Printf("  [{}/{}] {}: {}", i + 1, n, s.Category, s.Name);
      ScenarioResult r = runScenario(ctx, s);
      logx::Printf("    {} ({:.0f}%) — {}", r.passed ? "PASS" : "FAIL", r.score * 100, r.details);
      sr.scenarios.push_back(std::move(r));
    }
    // The summary takes the category scores as input, so they have to be computed first.
    sr.categories = ComputeCategoryScores(sr.scenarios);
    sr.summary = ComputeSummary(sr.scenarios, sr.categories);
    // Configured once more over the full fixture set, without calling the model, so that the
    // recorded figures describe the strategy and not the tools of whichever scenario came last.
    const StrategyConfig described = st.Configure(fx, fx.FullTools, fx.RealisticSystemPrompt);
    sr.tool_count = static_cast<int64_t>(described.Tools.size());
    // Judged by the first tool alone. The emptiness test must come first, since front() on an
    // empty vector is undefined.
    sr.has_descriptions = !described.Tools.empty() && !described.Tools.front().description.empty();
    sr.has_system_prompt = !described.SystemPrompt.empty();
    // The strict comparison keeps the earlier strategy on a tie. As the best score starts at 0, a
    // run where nothing scores leaves best_strategy empty.
    if (const double score = strategyScore(sr); score > best_score) {
      best_score = score;
      result.best_strategy = st.ID;
    }
    result.strategies.push_back(std::move(sr));
  }
  result.evaluated_at = now();
  // Has to wait until every strategy is stored and the best one is settled, since it compares them
  // by id.
  result.diagnosis = diagnose(result.strategies, result.best_strategy);
  result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  return result;
}

// --- records -------------------------------------------------------------------

void StrategyResult::ToJSON(json::Writer& w) const {
  // The keys are written in a fixed order that the tests compare as text, so a new field needs a
  // matching read in FromJSON and a change to the expected text.
  w.BeginObject()
      .Field("strategy_id", strategy_id)
      .Field("name", name)
      .Field("tool_count", tool_count)
      .Field("has_descriptions", has_descriptions)
      .Field("has_system_prompt", has_system_prompt);
  json::List(w, "scenarios", scenarios);
  // Written as one object keyed by category name, unlike the scenarios, which form an array.
  w.Key("categories").BeginObject();
  for (const auto& [cat, score] : categories) w.Field(cat, score);
  w.EndObject();
  summary.ToJSON(w.Key("summary"));
  w.EndObject();
}

std::string StrategyResult::ToJSON() const { return json::Encode(*this); }

Result<StrategyResult> StrategyResult::FromJSON(std::string_view text) {
  StrategyResult v;
  // The single reads are not checked one by one; success or failure comes out of Done at the end.
  json::RecordReader f("StrategyResult", text, kMatrixDecodeErrors);
  f.Str("strategy_id", v.strategy_id);
  f.Str("name", v.name);
  f.Int("tool_count", v.tool_count);
  f.Bool("has_descriptions", v.has_descriptions);
  f.Bool("has_system_prompt", v.has_system_prompt);
  f.List("scenarios", v.scenarios);
  // The categories have names as keys and not a fixed set of fields, so they need their own
  // decoder.
  f.Value("categories", v.categories, decodeCategoryScores);
  f.Record("summary", v.summary);
  return f.Done(std::move(v));
}

void MatrixResult::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("eval_version", eval_version)
      .Field("model", model)
      .Field("evaluated_at", evaluated_at);
  json::List(w, "strategies", strategies);
  w.Field("best_strategy", best_strategy)
      .Field("diagnosis", diagnosis)
      .Field("duration_ms", duration_ms)
      .EndObject();
}

std::string MatrixResult::ToJSON() const { return json::Encode(*this); }

// Mirrors ToJSON key by key, with each strategy read as a nested record. Writing the decoded value
// again must give the same text.
Result<MatrixResult> MatrixResult::FromJSON(std::string_view text) {
  MatrixResult v;
  json::RecordReader f("MatrixResult", text, kMatrixDecodeErrors);
  f.Int("eval_version", v.eval_version);
  f.Str("model", v.model);
  f.Str("evaluated_at", v.evaluated_at);
  f.List("strategies", v.strategies);
  f.Str("best_strategy", v.best_strategy);
  f.Str("diagnosis", v.diagnosis);
  f.Int("duration_ms", v.duration_ms);
  return f.Done(std::move(v));
}

}  // namespace vornami::eval

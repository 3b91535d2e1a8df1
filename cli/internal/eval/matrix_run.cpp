// The strategy matrix as the `eval` command runs it: one builtin strategy or
// all of them, saved and printed.
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "eval/network_eval.h"
#include "eval/results.h"
#include "logx/logx.h"

namespace vornami::eval {

base::Status runMatrixEval(const base::Context& ctx, Engine& engine, std::string_view strategy_id, bool verbose,
                           std::ostream& out) {
  // An empty id leaves engine.Strategies as it is; if that is empty too, RunMatrix falls back to
  // all builtins.
  if (!strategy_id.empty()) {
    auto strategy = LookupStrategy(strategy_id);
    // An unknown id ends here, before any model call, and the message lists the valid ids in
    // builtin order.
    if (!strategy) {
      std::vector<std::string> ids;
      for (const auto& s : BuiltinStrategies()) ids.push_back(s.ID);
      return base::Fail(fmt::format("unknown strategy {} (available: {})", base::Quote(strategy_id),
                                    fmt::join(ids, ", ")));
    }
    // Replaces the engine's list for good, so a later run on the same engine plays this strategy
    // only.
    engine.Strategies = {std::move(*strategy)};
  }
  logx::Printf("Starting strategy matrix eval with model {}...", engine.Model);
  MatrixResult result = engine.RunMatrix(ctx);
  // RunMatrix returns a result even when cancelled, so this is where cancellation becomes an
  // error. It must come before the save, or an interrupted run would be stored as a finished one.
  if (ctx.Done()) return base::WrapFail("matrix eval failed", ctx.Err());
  // Saving comes before printing, so a failed save returns an error and prints no table.
  if (auto st = SaveMatrixResult(result); !st) return base::WrapFail("failed to save matrix results", st.error());
  printMatrixResult(result, verbose, out);
  auto path = MatrixResultPath();
  // The path lookup can fail on its own; the line is then printed with an empty path.
  out << fmt::format("\nResults saved to {}\n", path ? path->string() : std::string()) << std::flush;
  return {};
}

void printMatrixResult(const MatrixResult& result, bool verbose, std::ostream& out) {
  out << "\n=== Strategy Matrix Results ===\n";
  out << fmt::format("  Model: {}\n", result.model);
  // The cast keeps the fraction that integer division would lose: 1540 ms prints as 1.5s.
  out << fmt::format("  Duration: {:.1f}s\n", static_cast<double>(result.duration_ms) / 1000);
  out << "\n  Strategy Scores:\n";
  for (const auto& s : result.strategies) {
    out << fmt::format("    {:<14} {:3.0f}%   (tools: {}, descriptions: {}, system: {})\n", s.strategy_id,
                       s.summary.overall_score * 100, s.tool_count, s.has_descriptions ? "yes" : "no",
                       s.has_system_prompt ? "yes" : "no");
  }
  out << fmt::format("\n  Best strategy: {}\n", result.best_strategy);
  out << fmt::format("\n  Diagnosis: {}\n", result.diagnosis);
  if (verbose) {
    for (const auto& s : result.strategies) {
      out << fmt::format("\n  --- {} ---\n", s.name);
      out << "  Category Scores:\n";
      for (const auto& [category, score] : s.categories) {
        out << fmt::format("    {:<16} {:.0f}%\n", category, score * 100);
      }
      out << "  Per-Scenario:\n";
      for (const auto& sc : s.scenarios) {
        out << fmt::format("    [{}] {:<30} {:.0f}% — {}\n", sc.passed ? "PASS" : "FAIL", sc.scenario_id,
                           sc.score * 100, sc.details);
      }
    }
  }
  out << std::flush;
}

}  // namespace vornami::eval

// The blocks a network evaluation prints: the hardware and model card, the
// basics categories that fell short, and the report over the roles.
#include <ostream>

#include <fmt/format.h>

#include "eval/internal/network_run.h"

namespace vornami::eval {

namespace {

// Formats the results of a network evaluation as aligned text blocks on a stream. The full report
// prints a header and then takes one of two layouts: a detailed one for a single role with its
// suite result, or one block per role. Both share the same detail printers, in the order
// scenarios, capabilities, pressure regimes, pipeline compensation. Several blocks leave
// themselves out when they have no data, so callers need not check first. The hardware card and
// the list of weak basics categories are separate entry points. Percentages of runs go through one
// helper that gives 0 for an empty total instead of dividing by it.
double passPct(int64_t passed, int64_t total) {
  return total > 0 ? static_cast<double>(passed) * 100 / static_cast<double>(total) : 0;
}

std::string capabilityBar(double fraction) {
  // Adding 0.5 before the cast, which cuts off decimals, rounds to the nearest cell: 0.75 gives
  // 8.0 and so 8 cells, 0.04 gives 0.9 and so none.
  int b = static_cast<int>(fraction * 10 + 0.5);
  // Keeps the bar exactly ten cells wide even if a rate falls outside 0 to 1.
  b = std::clamp(b, 0, 10);
  std::string bar;
  for (int i = 0; i < b; ++i) bar += "█";
  for (int i = b; i < 10; ++i) bar += "·";
  return bar;
}

}  // namespace

// A null benchmark drops the throughput, context and benchmark lines, while the model and
// context-size lines are printed either way.
void printBenchmarkCard(std::ostream& out, std::string_view model, std::string_view param_size,
                        const benchmark::Result* bench, std::string_view bench_source, int64_t num_ctx,
                        std::string_view num_ctx_source) {
  out << "\n=== hardware / model context ===\n";
  out << fmt::format("  Model:        {} ({})\n", model, param_size.empty() ? "unknown" : param_size);
  if (bench != nullptr) {
    const benchmark::Summary& s = bench->Summary;
    out << fmt::format("  Throughput:   peak {:.1f} tok/s", s.peak_generation_tps);
    // A speed of 0 means no inflection figure to show; the check is on the speed, not on the
    // context length printed with it.
    if (s.inflection_gen_tps > 0) {
      // Whole-number division turns tokens into k, so 20480 shows as 20k and a remainder is
      // dropped.
      out << fmt::format(", inflection {:.1f} tok/s @ {}k ctx", s.inflection_gen_tps,
                         s.inflection_context_length / 1024);
    }
    out << "\n";
    if (s.max_context_length > 0) {
      out << fmt::format("  Context:      max {}k", s.max_context_length / 1024);
      // Survival is worth a mention only where it differs from the max; an equal value would
      // repeat the same number.
      if (s.survival_context_length > 0 && s.survival_context_length != s.max_context_length) {
        out << fmt::format(", survival {}k", s.survival_context_length / 1024);
      }
      out << "\n";
    }
    out << fmt::format("  Benchmark:    {} ({})\n", bench->Timestamp, bench_source);
  }
  // Anything below 1 stands for "no size chosen", and only the source explains why.
  if (num_ctx < 1) {
    out << fmt::format("  Eval num_ctx: profile default ({})\n", num_ctx_source);
  } else {
    out << fmt::format("  Eval num_ctx: {} ({})\n", num_ctx, num_ctx_source);
  }
  out << std::flush;
}

void printBasicsCategoryFailures(std::ostream& out, const EvalResult& basics) {
  // Items are gathered first so that the heading appears only if at least one category scored
  // below 1.
  std::vector<std::string> items;
  for (const auto& [category, score] : basics.categories) {
    if (score < 1) items.push_back(fmt::format("{} {:.0f}%", category, score * 100));
  }
  if (items.empty()) return;
  out << fmt::format("  Categories below 100%: {}\n", fmt::join(items, ", ")) << std::flush;
}

void printRoleReplaySummary(std::ostream& out, const livereplay::RoleSuiteResult& rsr) {
  out << fmt::format("  Live replay:       {}/{} runs passed", rsr.Passed, rsr.Total);
  // The percentage is left out entirely when there were no runs, rather than shown as 0%.
  if (rsr.Total > 0) out << fmt::format("  ({:.0f}%)", passPct(rsr.Passed, rsr.Total));
  out << fmt::format(" — {} native, {} recovered, {} failed\n", rsr.PassedNative, rsr.PassedRecovered, rsr.Failed);
}

void printScenarioTable(std::ostream& out, const std::vector<NetworkScenarioOutcome>& outcomes) {
  out << "  Per-scenario:\n";
  for (const auto& o : outcomes) {
    // The notes are independent and keep a fixed order: errors, failed checks, recovered passes,
    // hygiene. A clean scenario gets none.
    std::string suffix;
    if (o.Errors > 0) suffix += fmt::format(" ({} errored)", o.Errors);
    if (!o.FailedChecks.empty()) suffix += fmt::format(" — failed: {}", fmt::join(o.FailedChecks, ", "));
    if (o.PassedRecovered > 0) suffix += fmt::format(" — {} recovered", o.PassedRecovered);
    if (!o.HygieneFailures.empty()) suffix += fmt::format(" — hygiene: {}", fmt::join(o.HygieneFailures, ", "));
    // Names are padded to 30 columns but not cut, so a longer one shifts the rest of its row.
    // Times arrive in milliseconds: 12340 prints as 12.3s.
    out << fmt::format("    {:<30} {}/{} ({} native) avg {:.1f}s{}\n", o.Name, o.Passed, o.Runs, o.PassedNative,
                       static_cast<double>(o.AvgElapsedMs) / 1000, suffix);
  }
}

void printCapabilityBreakdown(std::ostream& out, const std::map<std::string, double>& caps, double score) {
  if (caps.empty()) return;
  out << fmt::format("  Capability score:  {:.0f}/100 (role-weighted)\n", score);
  // The rates are wrapped in this type only to use its row order.
  livereplay::CapabilityScore order{.Rates = caps};
  for (const auto& name : order.SortedCapabilities()) {
    // The map is const, so the subscript operator, which may insert, is not available. Rates are
    // fractions and need scaling by 100, unlike the score in the heading, which is already out of
    // 100.
    double fraction = caps.at(name);
    out << fmt::format("    {:<16} {:3.0f}%  {}\n", name, fraction * 100, capabilityBar(fraction));
  }
}

void printPressureBreakdown(std::ostream& out, const std::vector<NetworkPressureBucket>& buckets) {
  // A single regime offers nothing to compare with, so the block needs at least two.
  if (buckets.size() < 2) return;
  out << "  By pressure regime (curated):\n";
  for (const auto& b : buckets) {
    out << fmt::format("    {:<9} {}/{} ({:.0f}%) over {} scenario(s), capability {:.0f}/100\n", b.Tier, b.Passed,
                       b.Total, b.Total < 1 ? 0.0 : passPct(b.Passed, b.Total), b.Scenarios, b.CapabilityScore);
  }
}

// Prints how much the retry loop and the production pipeline contribute. The native and recovered
// scores are already percentages and are printed unscaled, while the mitigation tax is a plain
// ratio with two decimals.
void printPipelineCompensation(std::ostream& out, const NetworkRoleResult& rr) {
  if (rr.LiveReplayTotal == 0) return;
  out << "  Pipeline compensation:\n";
  out << fmt::format("    native_score    {:5.0f}%  (pass rate with zero retries fired)\n", rr.NativeScore);
  out << fmt::format("    recovered_score {:5.0f}%  (passes reached only via retries)\n", rr.RecoveredScore);
  out << fmt::format("    retry_lift      {:5.0f} pts (lift the retry loop adds; not pipeline_lift)\n", rr.RetryLift);
  out << fmt::format("    mitigation_tax  {:6.2f}  (retry_tokens/(input+output) + retry_overhead frac)\n",
                     rr.MitigationTax);
  // An infeasible minimal profile has no raw score to compare with, so this must return before the
  // numeric lines, which would show misleading figures.
  if (rr.PipelineLiftMinimalInfeasible) {
    std::string skipped =
        rr.PipelineLiftInfraSkipped > 0 ? fmt::format(" ({} run(s) skipped)", rr.PipelineLiftInfraSkipped) : "";
    out << fmt::format("    raw_score       n/a      (minimal profile infeasible: context overflow{})\n", skipped);
    out << "    pipeline_lift   n/a\n";
    return;
  }
  // All zeros with no flag set is taken as no lift to report, and both lines are dropped. The
  // low-confidence flag alone is enough to print them, even with zeros.
  if (rr.PipelineLiftLowConfidence || rr.PipelineLift != 0 || rr.RawScore != 0 || rr.PipelineDependent) {
    // The dependent tag wins when both flags are set. It follows the flag in the result; the
    // threshold of 40 appears only in the printed text and is not tested here.
    std::string tag = rr.PipelineDependent            ? "  [PIPELINE_DEPENDENT]"
                      : rr.PipelineLiftLowConfidence ? "  [low confidence: tiny subset]"
                                                      : "";
    out << fmt::format("    raw_score       {:5.0f}    (task-success capability_score under minimal profile)\n",
                       rr.RawScore);
    out << fmt::format("    pipeline_lift   {:5.0f} pts (production − raw over the subset; >40 ⇒ dependent){}\n",
                       rr.PipelineLift, tag);
  }
}

// The header counts the requested roles, while the layout below depends on the role results and on
// whether the suite result is given.
void printNetworkReport(std::ostream& out, std::string_view model, const std::vector<protocol::EvalRole>& roles,
                        std::string_view role_source, int64_t num_ctx, std::string_view num_ctx_source,
                        const std::vector<NetworkRoleResult>& role_results,
                        const livereplay::RoleSuiteResult* first, double basics_score) {
  out << "\n=== vornami network eval ===\n";
  out << fmt::format("  Model:             {}\n", model);
  if (roles.size() == 1) {
    out << fmt::format("  Role:              {} ({})\n", roles.front().value, role_source);
  } else {
    out << fmt::format("  Roles:             {} ({})\n", fmt::join(roleStrings(roles), ", "), role_source);
  }
  if (num_ctx > 0) out << fmt::format("  Context window:    {} ({})\n", num_ctx, num_ctx_source);
  out << fmt::format("  Basics (tool use): {:.0f}%\n", basics_score * 100);
  auto details = [&out](const NetworkRoleResult& rr) {
    // Without scenarios an empty list is passed, so the table heading still appears with no rows.
    // The temporary lives until the call returns.
    printScenarioTable(out, rr.Scenarios ? *rr.Scenarios : std::vector<NetworkScenarioOutcome>{});
    printCapabilityBreakdown(out, rr.Capabilities, rr.CapabilityScore);
    printPressureBreakdown(out, rr.PressureBuckets);
    printPipelineCompensation(out, rr);
  };
  // The suite result is needed as well as a single role, because the summary, retry overhead and
  // verdict are read from it. One role with a null pointer therefore takes the per-role layout.
  if (role_results.size() == 1 && first != nullptr) {
    printRoleReplaySummary(out, *first);
    details(role_results.front());
    if (first->RetryAggregate && first->RetryAggregate->TotalRetries > 0) {
      const auto& agg = *first->RetryAggregate;
      out << fmt::format("  Retry overhead:    {:.1f}% ({} retries, {} wasted tokens)\n", agg.OverheadPct,
                         agg.TotalRetries, agg.TotalWastedTokens);
    }
    out << FormatVerdictLine(first->Role.value, first->Passed, first->Total, first->PassedNative) << "\n";
  } else {
    out << "  Per-role live replay:\n";
    for (const auto& rr : role_results) {
      out << fmt::format("    {:<8} {}/{} passed ({} native, {} recovered, {} failed)\n", rr.Role,
                         rr.LiveReplayPassed, rr.LiveReplayTotal, rr.LiveReplayNative, rr.LiveReplayRecovered,
                         rr.LiveReplayFailed);
      std::string verdict =
          FormatVerdictLine(rr.Role, rr.LiveReplayPassed, rr.LiveReplayTotal, rr.LiveReplayNative);
      // The verdict line can carry its own two-space indent, which is removed so that the four
      // spaces below set the depth.
      if (verdict.starts_with("  ")) verdict.erase(0, 2);
      out << "    " << verdict << "\n";
      details(rr);
    }
  }
  out << std::flush;
}

}  // namespace vornami::eval

// After a network result is saved: how it compares with the network's
// baseline for the role, and its submission to the relay. Neither can fail
// the run; the result is already on disk.
#include <algorithm>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "connect/relay/relay_client.h"
#include "eval/internal/network_run.h"
#include "logx/logx.h"

namespace vornami::eval {

namespace {

// Makes a new client for each call. It dereferences access.cfg unchecked, so both callers test cfg
// for null before they come here.
relay::RelayClient relayClientFor(const RelayAccess& access) {
  relay::RelayClient client = relay::NewRelayClient(access.cfg->RelayURL, access.cfg->RelayToken);
  if (access.transport) client.Transport = access.transport;
  return client;
}

// Percentage on a scale of 100, so 7 of 10 gives 70. A total of zero or below yields 0 instead of
// dividing.
double runPct(int64_t passed, int64_t total) {
  return total > 0 ? static_cast<double>(passed) * 100 / static_cast<double>(total) : 0;
}

}  // namespace

// Compares the unrounded percentages and rounds only the printed gap: 724/1000 against 72/100 is
// 72.4 against 72, so the verdict is "higher" while the gap reads +0. Only exactly equal values
// count as a match.
std::string baselineVerdict(int64_t passed, int64_t total, const protocol::ScoreFrac& baseline) {
  if (total == 0 || baseline.denominator == 0) return "Not enough data to compare.";
  double ours = runPct(passed, total);
  double theirs = baseline.Pct();
  if (ours > theirs) return fmt::format("Your model scores higher than the network baseline (+{:.0f} pts).", ours - theirs);
  if (ours < theirs) return fmt::format("Your model scores lower than the network baseline (-{:.0f} pts).", theirs - ours);
  return "Your model matches the network baseline.";
}

void printBaselineComparison(const base::Context& ctx, std::ostream& out, const RelayAccess& access,
                             const NetworkEvalResult& result) {
  // A URL is enough for the lookup; unlike submitEvalResult, this does not ask for a token.
  if (access.cfg == nullptr || access.cfg->RelayURL.empty()) return;
  auto baseline = relayClientFor(access).GetEvalBaseline(ctx, result.Role, result.Model, result.EvalSuiteVersion);
  // A failed request and a relay that has no baseline end alike, before the heading is printed, so
  // neither leaves a half-written section.
  if (!baseline || !baseline->found) return;
  out << "\n=== network baseline comparison ===\n";
  // Scores are set side by side only within one suite version. The line about the current model
  // also sits in this branch, so a version mismatch prints a single notice.
  if (baseline->eval_suite_version == result.EvalSuiteVersion) {
    if (baseline->model == result.Model) {
      out << fmt::format("  This model is the current network {} model.\n", result.Role);
    }
    out << fmt::format("  Your {}: {}/{} ({:.0f}%)\n", result.Model, result.LiveReplayPassed, result.LiveReplayTotal,
                       runPct(result.LiveReplayPassed, result.LiveReplayTotal));
    out << fmt::format("  Network baseline {}: {}/{} ({:.0f}%)\n", baseline->model,
                       baseline->livereplay_score.numerator, baseline->livereplay_score.denominator,
                       baseline->livereplay_score.Pct());
    out << fmt::format("  {}\n",
                       baselineVerdict(result.LiveReplayPassed, result.LiveReplayTotal, baseline->livereplay_score));
  } else {
    out << fmt::format("  Baseline suite v{} differs from this run's v{} — scores not directly comparable.\n",
                       baseline->eval_suite_version, result.EvalSuiteVersion);
  }
  out << std::flush;
}

protocol::ScoreFrac basicsScoreFrac(double score) {
  // The negated test also catches NaN, for which the comparison is false; converting NaN to an
  // integer below would be undefined.
  if (!(score > 0)) return {.numerator = 0, .denominator = 100};
  // Rounds half up to hundredths: 0.874 becomes 87.9 and floors to 87, while 0.875 becomes 88. The
  // cap then turns 1.2, which gives 120, into 100.
  auto n = static_cast<int64_t>(std::floor(score * 100 + 0.5));
  return {.numerator = std::min<int64_t>(n, 100), .denominator = 100};
}

protocol::EvalSubmission evalSubmissionFromResult(const NetworkEvalResult& result, std::string_view client_version) {
  protocol::EvalSubmission sub{
      .schema_version = 1,
      .model = result.Model,
      .role = {result.Role},
      .basics_score = basicsScoreFrac(result.BasicsScore),
      .livereplay_score = {.numerator = result.LiveReplayPassed, .denominator = result.LiveReplayTotal},
      .eval_suite_version = result.EvalSuiteVersion,
      .hardware_lane = result.HardwareLane,
      .client_version = std::string(client_version),
  };
  // Without a scenario list, as in a multi-role result, the submission goes out with scenarios
  // empty. Each scenario's runs become the denominator of its score.
  if (result.Scenarios) {
    for (const auto& o : *result.Scenarios) {
      sub.scenarios.push_back({
          .name = o.Name,
          .class_ = o.Class,
          .score = {.numerator = o.Passed, .denominator = o.Runs},
          .passed_native = o.PassedNative,
          .passed_recovered = o.PassedRecovered,
          .errors = o.Errors,
          .failed_checks = o.FailedChecks,
      });
    }
  }
  return sub;
}

void submitEvalResult(const base::Context& ctx, std::ostream& out, const RelayAccess& access,
                      const NetworkEvalResult& result, bool official, std::string_view client_version) {
  if (access.cfg == nullptr || access.cfg->RelayURL.empty() || access.cfg->RelayToken.empty()) {
    logx::Printf("warning: --submit set but relay is not configured (run `vornami login` first) — skipping submission");
    return;
  }
  // The builder leaves official at its default, so the flag has to be set between building and
  // sending.
  protocol::EvalSubmission sub = evalSubmissionFromResult(result, client_version);
  sub.official = official;
  // The failure goes to the log and not to out, and the early return keeps the success text below
  // from being printed.
  if (auto st = relayClientFor(access).SubmitEval(ctx, sub); !st) {
    logx::Printf("warning: eval submission failed (results still saved locally): {}", st.error().message());
    return;
  }
  if (official) {
    out << "Submitted eval result to the relay as an official baseline (relay enforces maintainer-only; non-admins "
           "are stored unofficial).\n";
  } else {
    out << "Submitted eval result to the relay for review.\n";
  }
  out << std::flush;
}

}  // namespace vornami::eval

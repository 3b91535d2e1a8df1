// The replay verdict: whether a model is fit for a network role, from its
// pass rate and a cautious lower bound of its native pass rate.
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "eval/results.h"

namespace vornami::eval {

namespace {

// All three are percentages from 0 to 100. The rates are compared with the pass rate, the bound
// with the lower end of the native interval.
struct RoleThresholds {
  double recommended_rate;
  double recommended_bound;
  double marginal_rate;
};

// Role names match exactly, and any other name gets the strictest limits.
RoleThresholds roleThresholds(std::string_view role) {
  if (role == "worker") return {85, 60, 75};
  if (role == "planner") return {80, 50, 70};
  return {95, 70, 90};
}

constexpr double kVerdictZ = 1.96;

}  // namespace

// Wilson score interval as fractions. Successes must lie between 0 and trials, or the value under
// the root can turn negative. For 10 of 10 at 1.96 the centre is 0.861 and the margin 0.139,
// giving about 0.72 to 1.
std::pair<double, double> WilsonInterval(int64_t successes, int64_t trials, double z) {
  if (trials <= 0) return {0, 0};
  const double n = static_cast<double>(trials);
  const double p = static_cast<double>(successes) / n;
  const double z2 = z * z;
  const double d = 1 + z2 / n;
  const double centre = (p + z2 / (2 * n)) / d;
  const double margin = z * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / d;
  double lower = centre - margin;
  double upper = centre + margin;
  // Rounding can carry an end slightly past 0 or 1, for example with no successes.
  if (lower < 0) lower = 0;
  if (upper > 1) upper = 1;
  return {lower, upper};
}

std::string LiveReplayVerdict(std::string_view role, int64_t passed, int64_t total, int64_t native) {
  if (total == 0) return "informational";
  const double rate = static_cast<double>(passed) / static_cast<double>(total) * 100;
  const double bound = WilsonInterval(native, total, kVerdictZ).first * 100;
  const RoleThresholds t = roleThresholds(role);
  // Both limits must be met: a planner with 8 of 10, all native, reaches the rate of 80, but its
  // bound of 49 misses 50, so it is MARGINAL.
  if (rate >= t.recommended_rate && bound >= t.recommended_bound) return "RECOMMENDED";
  if (rate >= t.marginal_rate) return "MARGINAL";
  return "BELOW";
}

std::string FormatVerdictLine(std::string_view role, int64_t passed, int64_t total, int64_t native) {
  // Returns before the divisions by total below.
  if (total == 0) return fmt::format("  Verdict ({}): informational (no runs)", role);
  const auto [lower, upper] = WilsonInterval(native, total, kVerdictZ);
  const double n = static_cast<double>(total);
  return fmt::format("  Verdict ({}): {} — live {:.0f}%, {:.0f}% native (95% CI {:.0f}–{:.0f}%)", role,
                     LiveReplayVerdict(role, passed, total, native),
                     static_cast<double>(passed) / n * 100, static_cast<double>(native) / n * 100,
                     lower * 100, upper * 100);
}

}  // namespace vornami::eval

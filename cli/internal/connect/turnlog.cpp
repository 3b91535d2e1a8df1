/*
 * Formats the log lines for the start and end of a turn and gathers figures for a whole session.
 * The line formatters depend only on their arguments. The sessionAggregator adds up turns under
 * one mutex, and its Summary takes the same lock, so the figures in one line belong together.
 */
#include "connect/internal/turnlog.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "connect/internal/notes.h"

namespace vornami::connect {
namespace {

// Used with a strict comparison, so a first token after exactly 10 s is not counted as slow.
constexpr nanoseconds kSlowTTFT = std::chrono::seconds(10);

}  // namespace

std::string fmtTurnN(int64_t turn) { return turn > 0 ? std::to_string(turn) : "?"; }

std::string fmtDur(nanoseconds d) {
  // Whole seconds and the remainder are converted separately, so a long duration need not fit a
  // double as one nanosecond count. 1949 ms becomes 1 + 0.949 and prints as 1.9s.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  double secs = static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
  return fmt::format("{:.1f}s", secs);
}

std::string formatTurnStart(int64_t turn, std::string_view requestID, std::string_view sessionID,
                            int64_t kilobytes) {
  return fmt::format("[turn {} ▶] req={} sess={} · in={}KB", fmtTurnN(turn), shortID(requestID),
                     shortID(sessionID), kilobytes);
}

std::string formatTurnLine(const turnLine& t) {
  std::string out = fmt::format("[turn {} ✓] req={} sess={} {} {} · ttft={}", fmtTurnN(t.turn),
                                shortID(t.requestID), shortID(t.sessionID), t.outcome,
                                fmtDur(t.total), t.ttft);
  // The flag comes from the caller; ttft is already text here and cannot be compared.
  if (t.slowTTFT) out += " ⚠";
  out += fmt::format(" · plan={} · retries={} · tok={} · chars={} · ctx={} · served={}", t.plan,
                     t.retries, t.tokens, t.chars, t.ctx, t.served);
  if (t.exploreStreak > 2) out += fmt::format(" · explore-streak={}", t.exploreStreak);
  if (t.loop) out += " · ⚠ loop";
  if (!t.cause.empty()) out += fmt::format(" · cause={}", base::Quote(t.cause));
  return out;
}

// Nearest rank: the result is a recorded value, not an interpolated one. For four values and p =
// 0.5 the rank is ceil(2.0) = 2, the second smallest; p = 0.95 gives ceil(3.8) = 4. It sorts a
// copy, so the caller's order survives.
nanoseconds percentile(const std::vector<nanoseconds>& durations, double p) {
  if (durations.empty()) return nanoseconds(0);
  std::vector<nanoseconds> sorted = durations;
  std::sort(sorted.begin(), sorted.end());
  const auto n = static_cast<int64_t>(sorted.size());
  auto rank = static_cast<int64_t>(std::ceil(p * static_cast<double>(n)));
  // Rank 0, as from p = 0, would index before the first element.
  rank = std::clamp<int64_t>(rank, 1, n);
  return sorted[static_cast<size_t>(rank - 1)];
}

void sessionAggregator::recordTurn(nanoseconds ttft, bool hasTTFT, bool cancelled,
                                   int64_t outputTokens) {
  std::lock_guard lock(mu_);
  ++turns_;
  if (cancelled) ++cancelled_;
  // Turns without a first token stay out of the list, where a zero would pull the percentiles
  // down.
  if (hasTTFT) {
    ttfts_.push_back(ttft);
    if (ttft > kSlowTTFT) ++warnTTFT_;
  }
  if (outputTokens > 0) outputTokens_ += outputTokens;
}

void sessionAggregator::recordLoopBreaker() {
  std::lock_guard lock(mu_);
  ++loopBreakerFires_;
}

void sessionAggregator::addOffloadedBytes(int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard lock(mu_);
  bytesOffloaded_ += bytes;
}

std::string sessionAggregator::Summary() const {
  std::lock_guard lock(mu_);
  // Without a turn there is no line, even if loop breaks or offloaded bytes were recorded.
  if (turns_ == 0) return "";
  return fmt::format(
      "[session] turns={} · cancelled={} · ttft_p50={} · ttft_p95={} · ⚠-ttft={} · tok={} · "
      "loop-breaker={} · offloaded={}",
      turns_, cancelled_, fmtDur(percentile(ttfts_, 0.5)), fmtDur(percentile(ttfts_, 0.95)),
      warnTTFT_, outputTokens_, loopBreakerFires_, humanizeBytes(bytesOffloaded_));
}

}  // namespace vornami::connect

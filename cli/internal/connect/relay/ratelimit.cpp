/*
 * Decides per bearer whether a request or a number of bytes is still within the limits. Both
 * checks share one bucket per bearer, created on first use and kept until Forget, and a refusal
 * changes neither the hits nor the totals. An empty bearer passes without a bucket.
 */
#include "connect/relay/ratelimit.h"

#include <utility>

namespace vornami::relay {

rateLimiter::rateLimiter(RateLimitConfig cfg, std::function<Clock::time_point()> now)
    : cfg_(cfg), now_(std::move(now)) {}

RateLimitDecision rateLimiter::CheckRequestRate(std::string_view bearer) {
  if (bearer.empty()) return {.Allowed = true};
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(bearer);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(bearer), bearerBucket{}).first;
  auto& hits = it->second.hits;
  // A hit exactly one second old no longer counts.
  while (!hits.empty() && hits.front() <= now - std::chrono::seconds(1)) hits.pop_front();
  // The count includes the request being judged: with a limit of 20 and 20 hits in the window it
  // is 21, which is refused. Refused requests are not added, so retrying does not prolong the
  // block.
  const int count = static_cast<int>(hits.size()) + 1;
  if (count > cfg_.RequestsPerSecond) {
    return {.Allowed = false, .Reason = "request_rate", .RequestCount = count};
  }
  hits.push_back(now);
  return {.Allowed = true};
}

RateLimitDecision rateLimiter::CheckBytes(std::string_view bearer, std::string_view request_id,
                                          int64_t bytes) {
  if (bearer.empty() || bytes <= 0) return {.Allowed = true};
  std::lock_guard lock(mu_);
  auto it = buckets_.find(bearer);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(bearer), bearerBucket{}).first;
  auto& totals = it->second.bytesByRequest;
  auto t = totals.find(request_id);
  const int64_t before = t == totals.end() ? 0 : t->second;
  // Saturate rather than wrap: a huge claim is refused, never admitted.
  const int64_t total = bytes > INT64_MAX - before ? INT64_MAX : before + bytes;
  // The refused total is not stored. With a 16 MiB cap and 10 MiB served, 10 more is refused, yet
  // 6 more still passes.
  if (total > cfg_.BytesPerRequest) {
    return {.Allowed = false, .Reason = "bytes_per_request", .Bytes = total};
  }
  if (t == totals.end()) {
    totals.emplace(std::string(request_id), total);
  } else {
    t->second = total;
  }
  return {.Allowed = true};
}

void rateLimiter::Forget(std::string_view bearer) {
  if (bearer.empty()) return;
  std::lock_guard lock(mu_);
  if (auto it = buckets_.find(bearer); it != buckets_.end()) buckets_.erase(it);
}

}  // namespace vornami::relay

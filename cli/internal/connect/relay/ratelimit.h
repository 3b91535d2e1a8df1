// Per-bearer limits on the content requests that arrive through the reverse
// tunnel: how many may come within one second, and how many bytes may be
// served for one request id. The content server asks before it serves and
// again with the size it is about to send; the tunnel's binding revocation
// forgets a bearer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vornami::relay {

struct RateLimitConfig {
  int RequestsPerSecond = 0;
  int64_t BytesPerRequest = 0;
};

struct RateLimitDecision {
  bool Allowed = false;
  std::string Reason{};  // "request_rate" or "bytes_per_request"; empty when allowed
  int RequestCount = 0;
  int64_t Bytes = 0;
};

// Threads: called by the content server from any tunnel task; mu_ guards
// the buckets.
class rateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit rateLimiter(RateLimitConfig cfg, std::function<Clock::time_point()> now = Clock::now);

  RateLimitDecision CheckRequestRate(std::string_view bearer);
  RateLimitDecision CheckBytes(std::string_view bearer, std::string_view request_id, int64_t bytes);
  // Drops everything known about the bearer.
  void Forget(std::string_view bearer);

  const RateLimitConfig& config() const { return cfg_; }

 private:
  struct bearerBucket {
    std::deque<Clock::time_point> hits;  // admitted within the last second, oldest first
    std::map<std::string, int64_t, std::less<>> bytesByRequest;
  };

  RateLimitConfig cfg_;
  std::mutex mu_;
  std::map<std::string, bearerBucket, std::less<>> buckets_;
  std::function<Clock::time_point()> now_;
};

}  // namespace vornami::relay

/*
 * Keeps tunnel bindings in memory, keyed by bearer token. An announce payload is decoded into a
 * binding and stored, and lookups and removals then work on that stored entry under a lock that
 * readers share and writers take alone. Expiry is judged at lookup time against the wall clock, so
 * the table has no sweeping step.
 */
#include "connect/relay/binding.h"

#include <mutex>

#include "base/hash.h"
#include "protocol/frames.h"

namespace vornami::relay {
namespace {

// Milliseconds since 1970 as a clock time, clamped to what the clock holds.
std::chrono::system_clock::time_point FromUnixMillis(int64_t ms) {
  using Clock = std::chrono::system_clock;
  // The limits are compared in milliseconds, before the conversion: the clock may tick finer than
  // that, and multiplying a huge value up to its ticks would overflow.
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  constexpr auto kMin = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::min()).count();
  if (ms >= kMax) return Clock::time_point::max();
  if (ms <= kMin) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace

void bindingMap::Set(TunnelBinding b) {
  if (b.BearerToken.empty()) return;
  std::unique_lock lock(mu_);
  // The key is a separate copy because b itself is moved into the map in the same call. A second
  // binding for the same bearer replaces the first.
  std::string key = b.BearerToken;
  bindings_.insert_or_assign(std::move(key), std::move(b));
}

std::optional<TunnelBinding> bindingMap::Get(std::string_view bearer) const {
  std::shared_lock lock(mu_);
  auto it = bindings_.find(bearer);
  // An expired entry is hidden but not erased, since the shared lock does not permit a write.
  if (it == bindings_.end() || it->second.IsExpired(std::chrono::system_clock::now())) return std::nullopt;
  return it->second;
}

std::optional<TunnelBinding> bindingMap::Delete(std::string_view bearer) {
  if (bearer.empty()) return std::nullopt;
  std::unique_lock lock(mu_);
  auto it = bindings_.find(bearer);
  if (it == bindings_.end()) return std::nullopt;
  TunnelBinding b = std::move(it->second);
  bindings_.erase(it);
  return b;
}

size_t bindingMap::Len() const {
  std::shared_lock lock(mu_);
  return bindings_.size();
}

base::Result<TunnelBinding> bindingMap::applyAnnounce(const base::json::Raw& payload) {
  auto a = protocol::TunnelBindingAnnounce::FromJSON(payload.text());
  if (!a) return std::unexpected(a.error());
  TunnelBinding b{
      .BearerToken = std::move(a->bearer_token),
      .SessionID = std::move(a->session_id),
      .RequestID = std::move(a->request_id),
      .WorkerID = std::move(a->worker_id),
      .ExpiresAt = FromUnixMillis(a->expires_at_unix_ms),
  };
  // Set receives a copy, which leaves b whole for the caller.
  Set(b);
  return b;
}

std::string BearerFingerprint(std::string_view token) {
  if (token.empty()) return "";
  return "sha256:" + base::Sha256Hex(token, 6);
}

}  // namespace vornami::relay

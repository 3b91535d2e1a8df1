// The relay's tunnel bindings: which bearer token may fetch content of which
// session and request, until when. The tunnel fills the map from the relay's
// "binding_announce" and "close" frames; the content server asks it through
// the tunnel's LookupBinding.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace vornami::relay {

struct TunnelBinding {
  std::string BearerToken;
  std::string SessionID;
  std::string RequestID;
  std::string WorkerID;
  // Absent: never expires.
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;

  bool IsExpired(std::chrono::system_clock::time_point now) const {
    return ExpiresAt && now > *ExpiresAt;
  }
};

// What the content server asks before it serves a bearer (the tunnel
// answers from its binding map).
class BindingLookup {
 public:
  virtual ~BindingLookup() = default;
  // The live (unexpired) binding of the bearer.
  virtual std::optional<TunnelBinding> LookupBinding(std::string_view bearer) const = 0;
};

// Threads: written by the tunnel's receiving task, read by the content
// server's; mu_ (shared for reads) guards the bindings.
class bindingMap {
 public:
  // A binding with an empty bearer is ignored.
  void Set(TunnelBinding b);
  // Only while the binding has not expired; expired entries stay until
  // deleted.
  std::optional<TunnelBinding> Get(std::string_view bearer) const;
  std::optional<TunnelBinding> Delete(std::string_view bearer);
  size_t Len() const;
  // Decodes a TunnelBindingAnnounce payload and stores its binding
  // ("expires_at_unix_ms" 0 gives one that has already expired).
  base::Result<TunnelBinding> applyAnnounce(const base::json::Raw& payload);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, TunnelBinding, std::less<>> bindings_;
};

// Short fingerprint of a bearer token for log lines ("sha256:" and the first
// 12 hex digits of its digest): enough to follow one token through the log,
// never the token itself. Empty for an empty token.
std::string BearerFingerprint(std::string_view token);

}  // namespace vornami::relay

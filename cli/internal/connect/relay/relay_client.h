// The relay's HTTP API, client side: posting a request envelope and reading
// the streamed answer, the relay's status, the network's models, the user's
// ledger, identity, statistics and nodes, cancellation, and evaluation
// results and baselines. A RelayClient is a small value built on the spot;
// one transport (one HTTP client for the process) carries every call.
//
//   auto relay = NewRelayClient(cfg.RelayURL, cfg.RelayToken);
//   relay.Tunnel = tunnel;  // optional: the reverse tunnel of this owner
//   auto stream = relay.SendMessage(ctx, envelope, request_id, body.size() / 3, 0);
//   if (!stream) return ...;  // a refused post carries the relay's message
//   while (auto chunk = (*stream)->Read()) { if (!*chunk) break; ... }
//   (*stream)->Close();
//
// Every call that carries the token checks the relay address first
// (config::CheckRelayURL: https, or http to localhost / 127.0.0.1 only).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connect/relay/relay_records.h"
#include "httpclient/httpclient.h"
#include "protocol/eval.h"

namespace vornami::relay {

class TunnelClient;

// The error of a refused message post.
struct RelayError {
  int StatusCode = 0;
  std::chrono::seconds RetryAfter{0};  // 0 when the relay gave none
  std::string Message{};

  // "relay: %s", or "relay: %s (retry after %s)" with a wait.
  std::string Text() const;
  // 401 and 413: retrying the same request cannot help.
  bool IsPermanent() const;
  // "permanent" (401, 413), "transient" (408, 429, 503) or "uncertain".
  std::string TaxonomyClass() const;
};

// The wait of a Retry-After header: whole seconds above 0; anything else
// (absent, an HTTP date, 0) is 0.
std::chrono::seconds parseRetryAfter(const httpclient::Headers& headers);
// The relay's refusal of a post, worded for the user.
RelayError parseRelayError(int status, const httpclient::Headers& headers, std::string_view body_prefix);

// The relay's streamed answer to a message post. Read on one task; Close
// from any task ends a Read waiting on another at once (the watchdog of a
// stalled stream relies on that). With a tunnel attached the answer holds
// one in-flight slot of the tunnel, released by the first Close, so the
// tunnel is never closed for idleness while the answer streams.
class RelayStream {
 public:
  RelayStream(std::unique_ptr<httpclient::Stream> body, base::Context ctx, std::shared_ptr<TunnelClient> tunnel);
  ~RelayStream();
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  int status() const { return status_; }
  const httpclient::Headers& headers() const { return headers_; }

  // The next bytes of the answer; nullopt at its end. After Close:
  // "http: read on closed response body".
  base::Result<std::optional<std::string>> Read();
  void Close();
  bool released() const { return released_.load(); }

 private:
  std::mutex read_mu_;  // held by a Read in progress
  std::unique_ptr<httpclient::Stream> body_;
  base::Context ctx_;  // its cancellation wakes a waiting Read
  std::shared_ptr<TunnelClient> tunnel_;
  std::atomic<bool> released_{false};
  std::atomic<bool> closed_{false};
  int status_ = 0;
  httpclient::Headers headers_;
};

// The relay transport's settings: no overall time-out (an answer streams as
// long as the caller's context allows), 30 s for the response headers,
// 10 s for the TLS handshake with the system's trust store, connections
// kept alive for the next call (up to 64 idle, each closed after 90 s
// unused; one whose answer broke or was left unread is closed), 1 s
// expect-continue wait, no proxy from the environment.
httpclient::Options RelayTransportOptions();
// The process-wide transport built from those settings.
std::shared_ptr<httpclient::Client> RelayTransport();

struct RelayClient {
  std::string BaseURL;  // scheme and host; every route is appended to it
  std::string APIKey;   // sent as a bearer token
  // "private" or "group" in those modes; copied into envelopes by the proxy.
  std::string PrivacyMode{};
  std::shared_ptr<TunnelClient> Tunnel{};
  // Tests only: another transport (one that trusts a test certificate, or
  // with shorter waits); the process transport when null.
  std::shared_ptr<httpclient::Client> Transport{};

  // Posts an envelope to /v1/messages and returns the answer stream on
  // status 200. With a tunnel: opens it first ("relay: ensure tunnel open:
  // %w") and sends its id. A refused post fails with RelayError::Text(),
  // and fills `refused` when given.
  base::Result<std::unique_ptr<RelayStream>> SendMessage(const base::Context& ctx, std::string envelope,
                                                         std::string_view request_id, int64_t original_tokens,
                                                         int64_t prefix_preserved_pct,
                                                         RelayError* refused = nullptr) const;

  base::Result<StatusResponse> GetStatus() const;
  base::Result<NetworkModelsResponse> GetNetworkModels() const;
  base::Status SubmitEval(const base::Context& ctx, const protocol::EvalSubmission& submission) const;
  base::Result<protocol::EvalBaseline> GetEvalBaseline(const base::Context& ctx, std::string_view role,
                                                       std::string_view model, int64_t suite_version) const;
  base::Result<BalanceResponse> GetBalance() const;
  base::Result<WhoamiResponse> Whoami(const base::Context& ctx) const;
  base::Status ResetActive() const;
  base::Status Cancel(std::string_view request_id) const;
  base::Result<UserStatsResponse> GetUserStats(std::string_view period) const;
  base::Result<UserNodesResponse> GetUserNodes(const base::Context& ctx) const;

  // The relay's online node count and network model (GetStatus).
  struct PreflightResult {
    int64_t online_nodes = 0;
    std::string network_model;
  };
  base::Result<PreflightResult> Preflight() const;
};

// A client of the relay at `base_url` (the relay's API host when empty).
RelayClient NewRelayClient(std::string base_url, std::string api_key);

}  // namespace vornami::relay

// The content server: the reverse tunnel's frame handler that answers a
// serving node's "content_request" from the session store, and the offload
// that puts an agent request's tool outputs and large attachments there in
// the first place (relay road).
//
//   auto server = NewContentServer(store, tunnel, store);
//   tunnel->SetHandler([server](const base::Context& ctx, const protocol::TunnelFrame& f) {
//     return server->HandleTunnelFrame(ctx, f);
//   });
//
// A content request is served only when its bearer (the frame's tunnel id)
// has a live binding from the relay for exactly the request's session and
// request, and the session's ledger lists the reference for that request.
// Every refusal is the same answer: error "tunnel_unauthorized".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "connect/relay/binding.h"
#include "connect/relay/ratelimit.h"
#include "connect/relay/tunnel.h"
#include "protocol/envelope.h"
#include "protocol/frames.h"
#include "session/session.h"

namespace vornami::connect {

// Tier names, and the order in which a missing tier falls back.
inline constexpr std::string_view kTierFull = "full";
inline constexpr std::string_view kTierExtracted = "extracted";
inline constexpr std::string_view kTierSummary = "summary";
inline constexpr std::string_view kTierBreadcrumb = "breadcrumb";

// The answer of every refusal.
inline constexpr std::string_view kTunnelUnauthorized = "tunnel_unauthorized";

// What one offload call did; on an error, how far it got.
struct OffloadResult {
  int64_t Blocks = 0;
  int64_t BytesShifted = 0;
  int64_t TiersWritten = 0;
  int64_t TierWriteErrors = 0;
  std::optional<base::Error> Err{};
};

// Moves every "tool_output" text block of at least `threshold` bytes (1 when
// 0 or less) into the store's "full" tier with its derived tiers, leaving a
// content reference in the block, and lists the references for the
// envelope's request in the session's ledger. A tool output seen before in
// the session (same tool-use id) keeps its reference and is not written
// again. When a write fails the walk stops with the error; the blocks
// converted so far stay converted and are still listed in the ledger.
OffloadResult OffloadLargeToolOutputs(protocol::RequestEnvelope* env, session::Store* store, int64_t threshold);
// The same for "image" and "document" blocks of any message whose data is at
// least `threshold` bytes (262,144 when 0 or less); no derived tiers.
OffloadResult OffloadLargeAttachments(protocol::RequestEnvelope* env, session::Store* store, int64_t threshold);

// Both offloads of one request, as the relay road runs them: the tool
// outputs' (with `threshold`) and then the attachments' (with the default).
// Their content and their two ledger entries go to disk with the flushes of
// one write; a failure to list them is reported by both.
struct OffloadResults {
  OffloadResult ToolOutputs;
  OffloadResult Attachments;
};
OffloadResults OffloadToolOutputsAndAttachments(protocol::RequestEnvelope* env, session::Store* store,
                                                int64_t threshold);

// The smaller forms of a tool output kept beside it: "extracted", "summary"
// and "breadcrumb".
std::map<std::string, std::string> DerivedTiers(std::string_view text, std::string_view tool_name);

// Threads: runs on the tunnel's receiving task; it keeps no mutable state of
// its own (the limiter locks itself), so several tasks may share one.
class ContentServer {
 public:
  ContentServer(std::shared_ptr<session::Store> store, std::shared_ptr<relay::BindingLookup> bindings,
                std::shared_ptr<session::AllowlistChecker> allowlist)
      : store_(std::move(store)), bindings_(std::move(bindings)), allowlist_(std::move(allowlist)) {}

  // Answers a "content_request" frame with a "content_response" frame (same
  // tunnel id and sequence); no frame and no error for any other type, and
  // "content_server: parse request: %w" for a request that does not decode.
  base::Result<std::optional<protocol::TunnelFrame>> HandleTunnelFrame(const base::Context& ctx,
                                                                       const protocol::TunnelFrame& frame);

  // Optional per-bearer limits (20 requests a second and 16 MiB per request
  // for values not above 0). With a tunnel as the binding lookup, a revoked
  // binding forgets its bearer. Call before the server is in use.
  ContentServer& WithRateLimit(relay::RateLimitConfig cfg);
  // Where rate-limit signals to the relay go.
  ContentServer& WithSignaler(std::shared_ptr<relay::FrameWriter> signaler);

 private:
  protocol::ContentResponse Answer(const std::string& bearer, const protocol::ContentRequest& req);
  protocol::ContentResponse Serve(const protocol::ContentRequest& req);
  bool Limited(const std::string& bearer, const protocol::ContentRequest& req, int64_t bytes);

  std::shared_ptr<session::Store> store_;
  // Weak: the tunnel (the usual lookup) holds this server in its handler.
  std::weak_ptr<relay::BindingLookup> bindings_;
  std::shared_ptr<session::AllowlistChecker> allowlist_;
  std::shared_ptr<relay::rateLimiter> limiter_;
  std::shared_ptr<relay::FrameWriter> signaler_;
};

// A content server over the store; `bindings` is normally the tunnel and
// `allowlist` the store itself.
std::shared_ptr<ContentServer> NewContentServer(std::shared_ptr<session::Store> store,
                                                std::shared_ptr<relay::BindingLookup> bindings,
                                                std::shared_ptr<session::AllowlistChecker> allowlist);

// Whether ids that arrive from the network may name a session, a content
// reference and a tier: "sess_" and 16 hex digits, a 26-character ULID, a
// lower-case tier word (or none).
bool validContentIDs(std::string_view session_id, std::string_view content_ref, std::string_view tier);

}  // namespace vornami::connect

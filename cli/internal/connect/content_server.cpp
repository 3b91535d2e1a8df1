// The content server: answers a serving node's content requests from the
// session store, after the relay's binding and the request's ledger allow
// them.
#include "connect/content_server.h"

#include <algorithm>
#include <array>

#include "base/hash.h"
#include "connect/internal/turnlog.h"
#include "logx/logx.h"

namespace vornami::connect {
namespace {

using logx::Level;

// Ordered from fullest to smallest. The list serves both as the set of known tier names and as the
// order Serve tries them in, so adding or moving an entry changes both.
constexpr std::array<std::string_view, 4> kFallback = {kTierFull, kTierExtracted, kTierSummary,
                                                        kTierBreadcrumb};

bool IsTierName(std::string_view tier) {
  return std::find(kFallback.begin(), kFallback.end(), tier) != kFallback.end();
}

// Lower-case digits only, and true for an empty string; the caller has to check the length.
bool Hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Crockford's base32 as the store's references use it (no I, L, O, U).
bool ULID(std::string_view s) {
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // Upper case only, with no folding of look-alike letters: a reference containing "I" or "a" is
  // refused, not corrected.
  return s.size() == 26 && s.find_first_not_of(kAlphabet) == std::string_view::npos;
}

bool TierWord(std::string_view s) {
  // An empty tier passes, since all_of holds for no characters. The test is on form, not on known
  // names: "thumbnail" passes here and is left to Serve's fallback.
  if (s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Echoes the reference and tier with one fixed error text, so the peer cannot tell which check
// refused it; the reason appears in the local log.
protocol::ContentResponse Unauthorized(const protocol::ContentRequest& req) {
  protocol::ContentResponse out;
  out.content_ref = req.content_ref;
  out.tier = req.tier;
  out.error = std::string(kTunnelUnauthorized);
  return out;
}

// `tier` in the answer repeats what was asked for and `tier_actual` names what is sent. A request
// for "summary" answered from the full text carries tier "summary" and tier_actual "full".
protocol::ContentResponse Found(const protocol::ContentRequest& req, std::string_view tier, std::string data) {
  protocol::ContentResponse out;
  out.content_ref = req.content_ref;
  out.tier = req.tier;
  out.tier_actual = std::string(tier);
  // The hash has to be taken before the next line moves the data away.
  out.hash = base::Sha256Hex(data);
  out.data = std::move(data);
  return out;
}

}  // namespace

bool validContentIDs(std::string_view session_id, std::string_view content_ref, std::string_view tier) {
  // The length test comes first for a reason: 21 is the 5 characters of "sess_" plus 16 hex
  // digits, and substr(5) would throw on a view shorter than 5.
  return session_id.size() == 21 && session_id.starts_with("sess_") && Hex(session_id.substr(5)) &&
         session::IsValidName(session_id) && ULID(content_ref) && session::IsValidName(content_ref) &&
         TierWord(tier);
}

std::shared_ptr<ContentServer> NewContentServer(std::shared_ptr<session::Store> store,
                                                std::shared_ptr<relay::BindingLookup> bindings,
                                                std::shared_ptr<session::AllowlistChecker> allowlist) {
  return std::make_shared<ContentServer>(std::move(store), std::move(bindings), std::move(allowlist));
}

ContentServer& ContentServer::WithRateLimit(relay::RateLimitConfig cfg) {
  if (cfg.RequestsPerSecond <= 0) cfg.RequestsPerSecond = 20;
  if (cfg.BytesPerRequest <= 0) cfg.BytesPerRequest = 16777216;
  limiter_ = std::make_shared<relay::rateLimiter>(cfg);
  // If the lookup is gone or is not a tunnel, the cast yields null and no callback is registered.
  // The callback holds the limiter itself and not `this`, so it stays valid even if it outlives
  // the server.
  if (auto tunnel = std::dynamic_pointer_cast<relay::TunnelClient>(bindings_.lock())) {
    tunnel->OnBindingRevoked([limiter = limiter_](const std::string& bearer) { limiter->Forget(bearer); });
  }
  return *this;
}

ContentServer& ContentServer::WithSignaler(std::shared_ptr<relay::FrameWriter> signaler) {
  signaler_ = std::move(signaler);
  return *this;
}

base::Result<std::optional<protocol::TunnelFrame>> ContentServer::HandleTunnelFrame(
    const base::Context& ctx, const protocol::TunnelFrame& frame) {
  (void)ctx;  // every step is local and short
  // An empty optional tells the caller that the frame is not for this handler, which is different
  // from an error.
  if (frame.frame_type != protocol::kTunnelContentRequest) return std::optional<protocol::TunnelFrame>{};
  auto req = protocol::ContentRequest::FromJSON(frame.payload.text());
  if (!req) return base::WrapFail("content_server: parse request", req.error());
  // Refusals come back as ordinary responses, so from here on the peer gets a response frame; a
  // request that does not parse is the case reported as an error.
  protocol::ContentResponse resp = Answer(frame.tunnel_id, *req);
  protocol::TunnelFrame out;
  out.protocol_version = 3;
  out.frame_type = std::string(protocol::kTunnelContentResponse);
  out.tunnel_id = frame.tunnel_id;
  out.sequence = frame.sequence;
  out.payload = base::json::Raw::Trusted(resp.ToJSON());
  return std::optional<protocol::TunnelFrame>(std::move(out));
}

protocol::ContentResponse ContentServer::Answer(const std::string& bearer, const protocol::ContentRequest& req) {
  // Log lines name a bearer by its fingerprint only: the token itself would
  // let a reader of the log fetch this user's content. Made only for a line.
  auto who = [&bearer] { return relay::BearerFingerprint(bearer); };
  // The ids name files; only the store's own forms get near the disk.
  if (!validContentIDs(req.session_id, req.content_ref, req.tier)) {
    logx::Log(Level::kWarn, "content_server: rejected — malformed id",
              {{"bearer", who()},
               {"session_id", outsideID(req.session_id)},
               {"content_ref", outsideID(req.content_ref)},
               {"tier", outsideID(req.tier)}});
    return Unauthorized(req);
  }
  // Locking keeps the lookup alive for the rest of this call. It gives null both when no lookup
  // was set and when the tunnel has since been destroyed, and either way the request is refused.
  auto lookup = bindings_.lock();
  if (!lookup) {
    logx::Log(Level::kWarn, "content_server: no binding lookup configured; rejecting all requests",
              {{"bearer", who()}, {"content_ref", outsideID(req.content_ref)}});
    return Unauthorized(req);
  }
  // An empty bearer is treated as unknown without asking the lookup.
  auto binding = bearer.empty() ? std::nullopt : lookup->LookupBinding(bearer);
  if (!binding) {
    logx::Log(Level::kWarn, "content_server: rejected — unknown or expired bearer",
              {{"bearer", who()}, {"content_ref", outsideID(req.content_ref)}});
    return Unauthorized(req);
  }
  // Both ids must match: a bearer bound to one request cannot fetch content for another request of
  // the same session.
  if (binding->SessionID != req.session_id || binding->RequestID != req.request_id) {
    logx::Log(Level::kWarn, "content_server: rejected — scope mismatch",
              {{"bearer", who()},
               {"binding_session", outsideID(binding->SessionID)},
               {"binding_request", outsideID(binding->RequestID)},
               {"req_session", outsideID(req.session_id)},
               {"req_request", outsideID(req.request_id)}});
    return Unauthorized(req);
  }
  // A missing allowlist refuses the request instead of skipping the check.
  if (!allowlist_) {
    logx::Log(Level::kWarn, "content_server: allowlist read failed",
              {{"session_id", outsideID(req.session_id)},
               {"request_id", outsideID(req.request_id)},
               {"content_ref", outsideID(req.content_ref)},
               {"err", "no allowlist configured"}});
    return Unauthorized(req);
  }
  auto allowed = allowlist_->IsRefAllowedForRequest(req.session_id, req.request_id, req.content_ref);
  // Two levels are tested in turn: here the ledger could not be read, below it was read and does
  // not list the reference. Both refuse, but the log keeps them apart.
  if (!allowed) {
    logx::Log(Level::kWarn, "content_server: allowlist read failed",
              {{"session_id", outsideID(req.session_id)},
               {"request_id", outsideID(req.request_id)},
               {"content_ref", outsideID(req.content_ref)},
               {"err", outsideID(allowed.error().message(), 300)}});
    return Unauthorized(req);
  }
  if (!*allowed) {
    logx::Log(Level::kWarn, "content_server: rejected — content_ref not in request allowlist",
              {{"bearer", who()},
               {"session_id", outsideID(req.session_id)},
               {"request_id", outsideID(req.request_id)},
               {"content_ref", outsideID(req.content_ref)}});
    return Unauthorized(req);
  }
  // Limits come after authorization, so requests refused above do not count against the bearer.
  // The rate is checked before Serve, which spares the store reads for a request over the limit.
  if (limiter_ && Limited(bearer, req, -1)) return Unauthorized(req);
  protocol::ContentResponse resp = Serve(req);
  // The size is known only once the content is read, so the byte limit is checked afterwards and a
  // refusal discards the data. A fallback tier counts with its real size; a response without data
  // is not counted.
  if (limiter_ && resp.data && Limited(bearer, req, static_cast<int64_t>(resp.data->size()))) {
    return Unauthorized(req);
  }
  return resp;
}

// Asks the limiter (the request rate, or with `bytes` >= 0 the bytes of the
// request); a refusal is signalled to the relay when a signaler is set.
bool ContentServer::Limited(const std::string& bearer, const protocol::ContentRequest& req, int64_t bytes) {
  // -1 selects the rate check. Zero is a real size, so an empty content still goes through the
  // byte check.
  relay::RateLimitDecision d =
      bytes < 0 ? limiter_->CheckRequestRate(bearer) : limiter_->CheckBytes(bearer, req.request_id, bytes);
  if (d.Allowed) return false;
  logx::Log(Level::kWarn, "content_server: rate limited",
            {{"bearer", relay::BearerFingerprint(bearer)}, {"request_id", outsideID(req.request_id)}, {"reason", d.Reason}});
  if (signaler_) {
    protocol::TunnelRateLimitSignal sig;
    // The relay gets the real bearer here, whereas the log line above carries its fingerprint.
    sig.bearer_token = bearer;
    sig.reason = d.Reason;
    sig.request_count = d.RequestCount;
    sig.bytes = d.Bytes;
    protocol::TunnelFrame f;
    f.protocol_version = 3;
    f.frame_type = std::string(protocol::kTunnelRateLimit);
    f.tunnel_id = bearer;
    f.payload = base::json::Raw::Trusted(sig.ToJSON());
    // A signal that cannot be sent is logged and nothing more; the request is refused all the
    // same.
    if (auto st = signaler_->WriteFrame(f); !st) {
      logx::Log(Level::kWarn, "content_server: rate limit signal failed", {{"err", st.error().message()}});
    }
  }
  return true;
}

protocol::ContentResponse ContentServer::Serve(const protocol::ContentRequest& req) {
  // The requested tier gets the first try. A failed read and an absent tier are treated alike
  // here: both move on to the fallback.
  if (store_ && IsTierName(req.tier)) {
    auto got = store_->Get(req.session_id, req.content_ref, req.tier);
    if (got && *got) return Found(req, req.tier, std::move(**got));
  }
  if (store_) {
    for (std::string_view tier : kFallback) {
      // Skips the tier already tried. For "summary" the order is full, extracted, breadcrumb: the
      // fullest form left, not the nearest in size. An empty or unknown tier matches no entry, so
      // all of them are tried.
      if (tier == req.tier) continue;
      auto got = store_->Get(req.session_id, req.content_ref, tier);
      if (!got) {
        logx::Log(Level::kWarn, "content_server: fallback read failed",
                  {{"session_id", outsideID(req.session_id)},
                   {"content_ref", outsideID(req.content_ref)},
                   {"tier", std::string(tier)},
                   {"err", got.error().message()}});
        // One unreadable tier does not end the search; a later one may still answer.
        continue;
      }
      if (*got) return Found(req, tier, std::move(**got));
    }
  }
  // Neither data nor error is set, so a requester that passed every check can tell missing content
  // from a refusal. A server without a store answers this way too.
  protocol::ContentResponse none;
  none.content_ref = req.content_ref;
  none.tier = req.tier;
  return none;
}

}  // namespace vornami::connect

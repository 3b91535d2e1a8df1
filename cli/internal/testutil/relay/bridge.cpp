// Bridge mode of the fake relay: it fetches an envelope's content back
// through the client's tunnel, as a relay and a serving node would; and
// frames spelled out one by one for scripts.
#include <atomic>

#include <fmt/format.h>

#include "testutil/relay/fake_relay.h"

namespace vornami::testutil {
namespace {

std::atomic<int64_t> g_seq{1000};

std::shared_ptr<RelayPeer> LivePeer(FakeRelay& relay) {
  auto peers = relay.Peers("/ws/cli");
  for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
    if (!(*it)->ended()) return *it;
  }
  return nullptr;
}

// One content request and its answer (matched by sequence number).
std::optional<protocol::ContentResponse> Fetch(RelayPeer& peer, const protocol::ContentRequest& req,
                                               const std::string& bearer, std::chrono::milliseconds timeout) {
  const int64_t seq = ++g_seq;
  if (!peer.Send(TunnelFrameJSON(protocol::kTunnelContentRequest, bearer, seq, req.ToJSON()))) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto msg = peer.Next(left);
    if (!msg) return std::nullopt;
    auto frame = protocol::TunnelFrame::FromJSON(*msg);
    if (!frame || frame->frame_type != protocol::kTunnelContentResponse || frame->sequence != seq) continue;
    auto resp = protocol::ContentResponse::FromJSON(frame->payload.text());
    if (!resp) return std::nullopt;
    return *resp;
  }
  return std::nullopt;
}

}  // namespace

std::string RelayFrameSSE(std::string_view frame_type, std::string payload, std::string metadata, bool final,
                          std::string request_id) {
  protocol::StreamingFrame f{.protocol_version = protocol::kProtocolVersion,
                             .frame_type = std::string(frame_type),
                             .request_id = std::move(request_id),
                             .sequence = 0,
                             .payload = std::move(payload),
                             .is_final = final};
  if (!metadata.empty()) f.metadata = base::json::Raw::Trusted(std::move(metadata));
  return RelaySSE(f);
}

namespace {

// Announces `bearer` for the envelope's session and request on `peer`.
void Announce(RelayPeer& peer, const protocol::RequestEnvelope& env, const std::string& bearer) {
  protocol::TunnelBindingAnnounce a{
      .bearer_token = bearer,
      .session_id = env.session_id,
      .request_id = env.request_id,
      .worker_id = "fake-node",
      .expires_at_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                (std::chrono::system_clock::now() + std::chrono::minutes(5)).time_since_epoch())
                                .count()};
  peer.Send(TunnelFrameJSON(protocol::kTunnelBindingAnnounce, bearer, ++g_seq, a.ToJSON()));
}

std::map<std::string, protocol::ContentResponse> FetchAll(RelayPeer& peer, const protocol::RequestEnvelope& env,
                                                          const std::vector<std::string>& refs,
                                                          const std::string& bearer,
                                                          std::chrono::milliseconds timeout,
                                                          std::chrono::steady_clock::time_point from = {},
                                                          std::vector<std::chrono::nanoseconds>* each = nullptr) {
  std::map<std::string, protocol::ContentResponse> out;
  for (const std::string& ref : refs) {
    protocol::ContentRequest req{
        .session_id = env.session_id, .request_id = env.request_id, .content_ref = ref, .tier = "full"};
    if (auto resp = Fetch(peer, req, bearer, timeout)) out[ref] = std::move(*resp);
    if (each != nullptr) {
      const auto now = std::chrono::steady_clock::now();
      each->push_back(now - from);
      from = now;
    }
  }
  return out;
}

}  // namespace

std::map<std::string, protocol::ContentResponse> FetchThroughTunnel(FakeRelay& relay,
                                                                    const protocol::RequestEnvelope& envelope,
                                                                    const std::vector<std::string>& refs,
                                                                    std::chrono::milliseconds timeout,
                                                                    std::vector<std::chrono::nanoseconds>* each) {
  std::shared_ptr<RelayPeer> peer = LivePeer(relay);
  if (!peer || refs.empty()) return {};
  const auto from = std::chrono::steady_clock::now();
  const std::string bearer = fmt::format("bearer-{}", ++g_seq);
  Announce(*peer, envelope, bearer);
  return FetchAll(*peer, envelope, refs, bearer, timeout, from, each);
}

void Bridge(FakeRelay& relay, BridgeScript script, std::chrono::milliseconds fetch_timeout) {
  relay.On("/v1/messages").Always(FakeReply::From([&relay, script = std::move(script), fetch_timeout](
                                                      const RecordedRequest& http) {
    BridgedRequest r;
    r.http = http;
    auto env = protocol::RequestEnvelope::FromJSON(http.body);
    if (!env) return FakeReply::Error(400, "bridge: envelope does not decode: " + env.error().message());
    r.envelope = std::move(*env);
    std::shared_ptr<RelayPeer> peer = LivePeer(relay);
    r.fetch = [peer, fetch_timeout](const protocol::ContentRequest& req, const std::string& bearer) {
      return peer ? Fetch(*peer, req, bearer, fetch_timeout) : std::nullopt;
    };
    r.bearer = fmt::format("bearer-{}", ++g_seq);
    std::vector<std::string> refs;
    for (const auto& ex : r.envelope.exchanges) {
      for (const auto& msg : ex.messages) {
        for (const auto& b : msg.content) {
          if (!b.content_ref.empty()) refs.push_back(b.content_ref);
        }
      }
    }
    if (peer && !refs.empty()) {
      Announce(*peer, r.envelope, r.bearer);
      r.fetched = FetchAll(*peer, r.envelope, refs, r.bearer, fetch_timeout);
    }
    return script(r);
  }));
}

}  // namespace vornami::testutil

// A scriptable fake of the network's relay for tests of everything that
// talks to it: the relay client, the reverse tunnel, the relay road, the
// content server, the chat gateway. It listens on 127.0.0.1 with a free
// port, over TLS by default with a certificate made on the spot (clients
// trust it through their tests-only option with ca_pem()), and serves on
// that one port both:
//
//   - the HTTP API: each request to a path takes the next reply queued with
//     On(path).Reply(...) (FakeReply of fake_reply.h: status, headers, JSON
//     or event-stream bodies, late headers, pauses, stalls, cuts); without
//     one, /v1/status and /v1/messages answer with a small built-in reply
//     and every other path with 404. Every request is recorded.
//   - WebSocket endpoints: /ws/cli, the reverse tunnel. The first message
//     of a connection is its handshake; the fake answers it as SetTunnelAck
//     or QueueTunnelAck say (good: tunnel ids "tun-1", "tun-2", ...; an
//     empty id; a wrong frame type; not JSON; no answer). A test then
//     drives the connection through its RelayPeer: send frames (binding
//     announcements, content requests, close frames), read what the client
//     wrote, close it or drop it. Other endpoints (the node's /ws/node) plug
//     in beside it: see RelayEndpoint.
//
//   testutil::FakeRelay relay;
//   relay.On("/v1/messages").Reply(testutil::RelayTextStream({"Hel", "lo"}));
//   auto tunnel = relay::TunnelClient::New(relay.url(), "tok", "", {.TestCAPEM = relay.ca_pem()});
//   auto peer = relay.WaitPeer("/ws/cli", 0, 5s);
//   peer->Send(testutil::TunnelFrameJSON("content_request", "bearer", 1, payload));
//   auto answer = peer->Next(5s);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/frames.h"
#include "testutil/fake_reply.h"
#include "testutil/http_server.h"

namespace vornami::testutil {

// One WebSocket connection that the fake accepted.
// Threads: the fake's I/O thread feeds it while the test thread reads and
// sends; its state's mutex guards the handshake and the queue.
class RelayPeer {
 public:
  virtual ~RelayPeer() = default;

  const std::string& path() const { return path_; }
  // When the fake accepted the connection's upgrade.
  std::chrono::steady_clock::time_point accepted_at() const { return accepted_at_; }
  // A header of the upgrade request ("" when absent; any case).
  std::string Header(std::string_view name) const;
  // The connection's first message, byte for byte ("" until it came).
  std::string handshake() const;
  // Waits for the first message.
  bool WaitHandshake(std::chrono::milliseconds timeout) const;

  // The next message after the handshake, waiting up to `timeout`; nullopt
  // when none came (or the connection ended and all were taken).
  std::optional<std::string> Next(std::chrono::milliseconds timeout);
  // How many messages after the handshake arrived so far (taken or not).
  size_t received_count() const;

  // Sends one text message; false once the connection is gone.
  virtual bool Send(std::string text) = 0;
  // Sends a WebSocket ping control frame; false once the connection is gone.
  virtual bool Ping(std::string payload) = 0;
  // Pong control frames received so far, each with its payload.
  std::vector<std::string> pongs() const;
  bool WaitPongs(size_t n, std::chrono::milliseconds timeout) const;
  // Sends a close message (1000) and ends the connection.
  virtual void Close() = 0;
  // Cuts the connection without a close message.
  virtual void Drop() = 0;
  // Waits until the client's side has ended (it closed, or the socket broke).
  bool WaitEnded(std::chrono::milliseconds timeout) const;
  bool ended() const;

 protected:
  explicit RelayPeer(std::string path, std::vector<std::pair<std::string, std::string>> headers);
  // For the connection's I/O: each message, and the end.
  void Received(std::string text);
  void Ponged(std::string payload);
  void Ended();
  bool handshake_seen() const;

 private:
  struct State;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::steady_clock::time_point accepted_at_ = std::chrono::steady_clock::now();
  std::shared_ptr<State> state_;
};

// How the fake answers a tunnel handshake.
enum class TunnelAck {
  kGood,       // {"frame_type":"handshake","tunnel_id":"tun-<n>",...}
  kEmptyID,    // a handshake frame with an empty tunnel id
  kWrongType,  // a "binding_announce" frame with an id
  kGarbage,    // a message that is not JSON
  kNone,       // no answer at all
};

// The fake's default answer to a node's hello.
inline constexpr const char* kNodeWelcome =
    R"({"type":"welcome","node_id":"node-1","heartbeat_interval_ms":30000,"assigned_model":"qwen3:8b","assigned_role":"worker"})";

// A WebSocket endpoint of the fake: given each message that arrives on a
// connection of its path (the first one included), it answers through the
// peer and says whether the message is consumed (not queued for Next).
using RelayEndpoint = std::function<bool(RelayPeer& peer, const std::string& message, bool first)>;

// A stateful stand-in for a group of HTTP routes (services.h has the
// group, admin, registration, health and metrics ones): it answers the
// requests it owns and returns nullopt for the rest. Called on the HTTP
// side's threads.
using RelayService = std::function<std::optional<FakeReply>(const RecordedRequest& req)>;

// Threads: the test thread scripts it while its I/O thread and the HTTP
// side's threads serve; one mutex inside guards the endpoints, peers and
// tunnel answers.
class FakeRelay {
 public:
  struct Options {
    bool tls = true;
  };

  class Route {
   public:
    Route& Reply(FakeReply reply);   // for the next request to the path
    Route& Always(FakeReply reply);  // once the queue is empty

   private:
    friend class FakeRelay;
    Route(FakeRelay* owner, std::string path) : owner_(owner), path_(std::move(path)) {}
    FakeRelay* owner_;
    std::string path_;
  };

  FakeRelay();
  explicit FakeRelay(Options options);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "https://127.0.0.1:<port>" ("http://..." without TLS).
  std::string url() const;
  int port() const;
  // The certificate clients must trust (PEM); empty without TLS.
  const std::string& ca_pem() const;

  // ---- HTTP ----
  Route On(std::string path);
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  // Asked, in the order added, for every request that has no queued reply;
  // the built-in replies come after the services.
  void AddService(RelayService service);
  // The HTTP side itself, for what the helpers above do not cover.
  TestServer& http();

  // ---- WebSocket ----
  void SetTunnelAck(TunnelAck ack);    // for every tunnel connection
  void QueueTunnelAck(TunnelAck ack);  // for the next one, before the default
  // The node's /ws/node: each connection's first message (the hello) is
  // answered with the next queued reply, else the one set, else
  // kNodeWelcome. An empty reply answers nothing.
  void SetNodeReply(std::string json);
  void QueueNodeReply(std::string json);
  // Serves WebSocket connections of `path` with `endpoint` (replaces one
  // set before; /ws/cli and /ws/node are built in; an empty endpoint
  // takes the path away: its upgrades get 404).
  void SetEndpoint(std::string path, RelayEndpoint endpoint);

  // The n-th connection (from 0) accepted on `path`, waiting up to `timeout`.
  std::shared_ptr<RelayPeer> WaitPeer(std::string_view path, size_t n, std::chrono::milliseconds timeout);
  std::vector<std::shared_ptr<RelayPeer>> Peers(std::string_view path) const;

  // ---- Operator API and metrics page ----
  // GET /v1/admin/nodes answers `roster_json` (an admin nodes answer) to the
  // bearer of `admin_token`, and POST /v1/admin/nodes/<id>/nickname sets a
  // listed node's nickname (an empty one puts its short id back); other
  // bearers get 401, unknown ids 404, both with {"error": ...}. Unset: 404.
  void SetAdminRoster(std::string admin_token, std::string roster_json);
  // What GET /metrics serves, as Prometheus text. Unset: 404.
  void SetMetricsPage(std::string page);

  // Stops serving: every connection ends, stalled replies return. Idempotent.
  void Stop();

  struct Impl;  // the network side's, inside fake_relay.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- Bridge mode: the fake as relay and serving node ----
//
// For each POST to /v1/messages the bridge reads the envelope, announces a
// binding for its session and request on the client's live tunnel (the
// latest /ws/cli connection), fetches every content reference of the
// envelope through it (tier "full"), and answers with what the script makes
// of the envelope and the fetched content:
//
//   testutil::Bridge(relay, [](const testutil::BridgedRequest& r) {
//     return testutil::RelayTextStream({r.fetched.begin()->second.data.value_or("")});
//   });

struct BridgedRequest {
  RecordedRequest http;
  protocol::RequestEnvelope envelope;
  std::string bearer;  // announced for the envelope's session and request
  // Answers by content reference; a reference whose fetch got no answer is
  // missing.
  std::map<std::string, protocol::ContentResponse> fetched;
  // One more content request through the tunnel under `bearer` (a script
  // may try what a hostile node would).
  std::function<std::optional<protocol::ContentResponse>(const protocol::ContentRequest&, const std::string& bearer)>
      fetch;
};
using BridgeScript = std::function<FakeReply(const BridgedRequest&)>;
// Serves every /v1/messages post of `relay` through `script` from now on.
void Bridge(FakeRelay& relay, BridgeScript script,
            std::chrono::milliseconds fetch_timeout = std::chrono::milliseconds(5000));

// What a serving node asks before it answers: a binding for the envelope's
// session and request announced on the live tunnel, then each of `refs`
// fetched through it (tier "full"), one after another. Answers by
// reference; none without a live tunnel. For one request at a time. With
// `each`, the time of each fetch in order (the first also holds the
// announcement, which has no answer).
std::map<std::string, protocol::ContentResponse> FetchThroughTunnel(
    FakeRelay& relay, const protocol::RequestEnvelope& envelope, const std::vector<std::string>& refs,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
    std::vector<std::chrono::nanoseconds>* each = nullptr);

// ---- Bodies and frames for scripts ----

// One server-sent event as the relay streams it: "event: <type>\ndata:
// <frame JSON>\n\n".
std::string RelaySSE(const protocol::StreamingFrame& frame);
// One frame as an event, for scripts that spell a stream out frame by frame
// (metadata is JSON text, left out when empty).
std::string RelayFrameSSE(std::string_view frame_type, std::string payload = "", std::string metadata = "",
                          bool final = false, std::string request_id = "req_fake");
// A comment event: ": <text>\n\n".
std::string RelaySSEComment(std::string_view text);
// A complete answer: one text_delta frame per piece, a message_end and a
// done frame (stop reason "end_turn", output tokens = number of pieces).
FakeReply RelayTextStream(const std::vector<std::string>& pieces, std::string request_id = "req_fake");
// A tunnel frame's JSON with protocol version 3 and `payload` (JSON text;
// left out when empty).
std::string TunnelFrameJSON(std::string_view frame_type, std::string_view tunnel_id, int64_t sequence,
                            std::string_view payload = "");

}  // namespace vornami::testutil

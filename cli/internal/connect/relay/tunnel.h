// The reverse tunnel: a WebSocket that this client keeps open to the relay
// (endpoint /ws/cli) so serving nodes can fetch offloaded content back.
// TunnelClient opens it on demand with a handshake that proves the user's
// token, keeps the relay's bindings (bearer -> session and request), hands
// every other frame to the frame handler (the content server) and writes
// its answers back, and closes the connection after a long idle spell with
// no request in flight.
//
//   auto tunnel = TunnelClient::New(relay_url, token, user_id, TunnelConfig{});
//   tunnel->SetHandler([&](const base::Context& ctx, const protocol::TunnelFrame& f) {
//     return server.HandleTunnelFrame(ctx, f);
//   });
//   if (auto st = tunnel->EnsureOpen(ctx.WithTimeout(5s)); !st) log(st.error());
//   ...
//   tunnel->Close();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "connect/relay/binding.h"
#include "protocol/frames.h"

namespace vornami::relay {

struct TunnelConfig {
  // Closed after this long without activity and nothing in flight; checked
  // every quarter of it.
  std::chrono::milliseconds IdleTimeout{600000};
  // Waits between connect attempts: from the minimum, doubling to the maximum.
  std::chrono::milliseconds ReconnectMinWait{250};
  std::chrono::milliseconds ReconnectMaxWait{30000};
  // The waits of one attempt and of each frame; tests shrink them.
  std::chrono::milliseconds DialTimeout{5000};   // TCP, TLS and the upgrade
  std::chrono::milliseconds AckTimeout{5000};    // the relay's handshake answer
  std::chrono::milliseconds WriteTimeout{10000};
  std::chrono::milliseconds HandlerTimeout{30000};
  // Tests only: trust exactly this certificate (PEM).
  std::string TestCAPEM{};
};

// The answer frame to write back (none: nothing to send), or an error that
// is logged.
using TunnelFrameHandler = std::function<base::Result<std::optional<protocol::TunnelFrame>>(
    const base::Context&, const protocol::TunnelFrame&)>;

// Something that writes tunnel frames (the content server signals rate
// limits through it).
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual base::Status WriteFrame(const protocol::TunnelFrame& frame) = 0;
};

// ws/wss address of the tunnel endpoint for a relay address: http -> ws,
// https -> wss (ws and wss kept, scheme compared in any case), "/ws/cli"
// appended to the path unless it already ends so. Errors "tunnel: parse
// relay url: %w" and "tunnel: unsupported relay scheme %q".
base::Result<std::string> buildTunnelURL(std::string_view relay_url);

// Threads: shared by the proxy's requests, the content server and its own
// receive and idle tasks; mu_ guards the connection and its state,
// write_mu_ keeps each frame's bytes together on the socket.
class TunnelClient final : public BindingLookup,
                           public FrameWriter,
                           public std::enable_shared_from_this<TunnelClient> {
 public:
  // Not connected until EnsureOpen. Owners hold it by shared_ptr: the relay
  // client keeps it for the requests whose answers still stream.
  static std::shared_ptr<TunnelClient> New(std::string relay_url, std::string user_token, std::string user_id,
                                           TunnelConfig cfg);
  ~TunnelClient() override;
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // Returns at once when connected; otherwise connects, retrying after each
  // failure ("[tunnel] connect failed: %v (retry in %s)") with a doubling
  // wait, until connected or ctx ends (its error). Fails after Close.
  base::Status EnsureOpen(const base::Context& ctx);

  void SetHandler(TunnelFrameHandler handler);
  // Told (on the receiving task) the bearer of every "close" frame.
  void OnBindingRevoked(std::function<void(const std::string& bearer)> callback);

  // One frame on the current connection; "tunnel: not connected" without one.
  base::Status WriteFrame(const protocol::TunnelFrame& frame) override;

  std::optional<TunnelBinding> LookupBinding(std::string_view bearer) const override;

  // Relay requests whose answers still stream: while any is in flight the
  // connection is never closed for idleness.
  void AcquireRequest();
  void ReleaseRequest();  // never below 0
  int64_t InFlight() const { return in_flight_.load(); }

  std::string TunnelID() const;
  bool IsConnected() const;

  // Shuts the client down for good: the connection is closed (no close
  // message) and every background task ends. Idempotent.
  void Close();

 private:
  struct Conn;
  TunnelClient(std::string relay_url, std::string user_token, std::string user_id, TunnelConfig cfg);

  base::Status Connect(const base::Context& ctx);
  void RecvLoop(const std::shared_ptr<Conn>& conn);
  void IdleLoop(const std::shared_ptr<Conn>& conn);
  void Dispatch(const protocol::TunnelFrame& frame);
  // Drops `conn` when it is still the current connection; closes its socket.
  void Drop(const std::shared_ptr<Conn>& conn);
  void Touch();
  void TaskDone();

  const std::string relay_url_;
  const std::string user_token_;
  const std::string user_id_;
  const TunnelConfig cfg_;
  const base::Context life_;  // cancelled by Close

  mutable std::mutex mu_;
  std::shared_ptr<Conn> conn_;
  std::string tunnel_id_;
  bool connected_ = false;
  bool closing_ = false;
  TunnelFrameHandler handler_;
  std::function<void(const std::string&)> on_binding_revoked_;
  int live_tasks_ = 0;                // receive loops and idle watchers running
  std::condition_variable done_cv_;  // Close, dropped connections, ended tasks

  std::mutex write_mu_;
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> last_activity_ns_{0};
  bindingMap bindings_;
};

}  // namespace vornami::relay

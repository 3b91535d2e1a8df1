// A WebSocket client connection (ws:// and wss://) behind a small plain
// interface; Boost.Beast stays inside websocket.cpp. The reverse tunnel
// speaks through it, and so can the node's connection to the relay.
//
// Each connection keeps a read pending at all times on its own I/O thread,
// so the peer's pings are answered even while the owner is busy; arrived
// messages wait in a queue (reading pauses while it holds more than
// queue_limit bytes). Read, Write and Close may be called from different
// tasks at once.
//
//   auto ws = WebSocket::Dial(ctx, "wss://relay.example/ws/cli",
//                             {{"Authorization", "Bearer ..."}}, {});
//   if (!ws) return ws.error();
//   (*ws)->Write(text, 10s);
//   while (auto msg = (*ws)->Read()) handle(*msg);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vornami::relay {

struct WebSocketOptions {
  // TCP connect, TLS and the opening handshake together.
  std::chrono::milliseconds handshake_timeout{5000};
  size_t read_buffer_size = 64 * 1024;
  size_t write_buffer_size = 64 * 1024;
  // A larger message fails the connection.
  size_t max_message_size = 64 * 1024 * 1024;
  size_t queue_limit = 16 * 1024 * 1024;
  // Called on the I/O thread for every ping from the peer (the pong goes
  // out by itself); lets a reader count pings as signs of life.
  std::function<void()> on_ping{};
  // Tests only: trust exactly this certificate (PEM) instead of the
  // system store.
  std::string test_ca_pem;
  // "http://host:port": reach the peer through this proxy with an HTTP
  // CONNECT tunnel (no proxy authentication); empty: directly.
  std::string proxy{};
};

// The proxy the environment names for `url` (HTTPS_PROXY for wss, HTTP_PROXY
// for ws, either spelling; NO_PROXY honoured), or "" for none.
std::string ProxyFromEnvironment(const std::string& url);

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects and completes the opening handshake, sending `headers` with
  // the upgrade request; no compression, no sub-protocols; through options.proxy when set.
  // Failures read like Go's: "dial tcp 127.0.0.1:1: connect: connection
  // refused", "websocket: bad handshake (HTTP 404)", "i/o timeout", or the
  // context's "context canceled" / "context deadline exceeded".
  static base::Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx, const std::string& url,
                                                       const Headers& headers, const WebSocketOptions& options);

  virtual ~WebSocket() = default;

  // The next text or binary message. Fails once the connection ended (the
  // peer closed it, it broke, or Close was called) and every queued
  // message was taken; with a deadline, fails with "i/o timeout"
  // (kDeadlineExceeded) when none arrived by then, leaving the connection
  // as it is.
  virtual base::Result<std::string> Read(std::optional<Clock::time_point> deadline = std::nullopt) = 0;

  // Sends one text message. A write that cannot finish within `timeout`
  // fails with "i/o timeout" and breaks the connection. Writes from several
  // tasks are sent one after another.
  virtual base::Status Write(std::string_view text, std::chrono::milliseconds timeout) = 0;

  // Closes the network connection at once, without a close message; a
  // Read or Write in progress fails. Idempotent.
  virtual void Close() = 0;
};

}  // namespace vornami::relay

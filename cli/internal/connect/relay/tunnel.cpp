/*
 * Keeps one WebSocket to a relay open on demand and routes the frames that arrive on it.
 * EnsureOpen repeats Connect until an attempt gets through; Connect dials, exchanges handshake
 * frames, publishes the connection under mu_ and starts two detached tasks. RecvLoop reads frames
 * and passes them to Dispatch, which updates the bindings or runs the handler and sends its answer
 * through WriteFrame, while IdleLoop watches the time of the last activity. Either task gives a
 * connection up through Drop, after which EnsureOpen can make a new one; Close is final.
 */
#include "connect/relay/tunnel.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "config/config.h"
#include "connect/relay/logids.h"
#include "connect/relay/websocket.h"
#include "logx/logx.h"

namespace vornami::relay {
namespace {

using Clock = std::chrono::steady_clock;
using logx::Level;

constexpr size_t kBufferSize = 64 * 1024;

// Steady time, so a change of the wall clock cannot make a connection look idle. IdleLoop reads a
// stored 0 as no activity recorded yet.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The tasks of a client know it, so a Close from inside a handler does not
// wait for the task it runs on.
thread_local const void* tl_tunnel = nullptr;

}  // namespace

base::Result<std::string> buildTunnelURL(std::string_view relay_url) {
  // The bytes are taken as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char c : relay_url) {
    if (c < 0x20 || c == 0x7f) {
      return base::WrapFail("tunnel: parse relay url",
                            base::Error(fmt::format("parse {}: net/url: invalid control character in URL",
                                                    base::Quote(relay_url)),
                                        base::ErrorCode::kInvalidArgument));
    }
  }
  const size_t sep = relay_url.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view() : relay_url.substr(0, sep);
  const std::string lower = base::ToLower(scheme);
  std::string ws_scheme;
  if (lower == "http" || lower == "ws") {
    ws_scheme = "ws";
  } else if (lower == "https" || lower == "wss") {
    ws_scheme = "wss";
  } else {
    return base::Fail(fmt::format("tunnel: unsupported relay scheme {}", base::Quote(scheme)),
                      base::ErrorCode::kInvalidArgument);
  }
  // Only an address with a known scheme gets here, so sep is a real position; without "://" the
  // scheme is empty and has already failed above.
  std::string_view rest = relay_url.substr(sep + 3);
  const size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view tail = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  const size_t path_end = tail.find_first_of("?#");
  std::string path(tail.substr(0, path_end));
  std::string_view after = path_end == std::string_view::npos ? "" : tail.substr(path_end);
  if (!path.ends_with("/ws/cli")) {
    while (path.ends_with('/')) path.pop_back();
    path += "/ws/cli";
  }
  return ws_scheme + "://" + std::string(authority) + path + std::string(after);
}

// The shared pointer to a Conn is also the connection's identity: Drop and IdleLoop compare it
// with conn_ to tell whether theirs is still the current one.
struct TunnelClient::Conn {
  std::unique_ptr<WebSocket> ws;
};

// The constructor is private, so std::make_shared cannot reach it. Connect calls shared_from_this,
// which needs an owning shared_ptr from the start.
std::shared_ptr<TunnelClient> TunnelClient::New(std::string relay_url, std::string user_token, std::string user_id,
                                                 TunnelConfig cfg) {
  return std::shared_ptr<TunnelClient>(
      new TunnelClient(std::move(relay_url), std::move(user_token), std::move(user_id), std::move(cfg)));
}

TunnelClient::TunnelClient(std::string relay_url, std::string user_token, std::string user_id, TunnelConfig cfg)
    : relay_url_(std::move(relay_url)),
      user_token_(std::move(user_token)),
      user_id_(std::move(user_id)),
      cfg_(std::move(cfg)),
      life_(base::Context::Background().WithCancel()) {}

// The background tasks own a shared_ptr to the client until after TaskDone, so the destructor
// cannot run under a working task. A connected client therefore needs an explicit Close; letting
// go of the last outside pointer does not end it.
TunnelClient::~TunnelClient() { Close(); }

// Dispatch copies the handler for each frame, so a new one takes effect with the next frame and a
// call already running keeps the old one.
void TunnelClient::SetHandler(TunnelFrameHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void TunnelClient::OnBindingRevoked(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mu_);
  on_binding_revoked_ = std::move(callback);
}

std::optional<TunnelBinding> TunnelClient::LookupBinding(std::string_view bearer) const {
  return bindings_.Get(bearer);
}

void TunnelClient::AcquireRequest() { in_flight_.fetch_add(1); }

// A failed exchange reloads n, so the test for zero is made again. If two releases race at 1, one
// stores 0 and the other reads 0 and leaves.
void TunnelClient::ReleaseRequest() {
  int64_t n = in_flight_.load();
  while (n > 0 && !in_flight_.compare_exchange_weak(n, n - 1)) {
  }
}

std::string TunnelClient::TunnelID() const {
  std::lock_guard lock(mu_);
  return tunnel_id_;
}

bool TunnelClient::IsConnected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

void TunnelClient::Touch() { last_activity_ns_.store(NowNs()); }

base::Status TunnelClient::EnsureOpen(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return base::Fail("tunnel: closed", base::ErrorCode::kCanceled);
    if (connected_) return {};
  }
  // Close and ctx's cancellation both end a wait between attempts.
  auto hook = ctx.OnCancel([this] {
    // The lock keeps this notification from falling between the waiter's check of its predicate
    // and its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    done_cv_.notify_all();
  });
  auto wait = cfg_.ReconnectMinWait;
  for (;;) {
    auto st = Connect(ctx);
    if (st) return st;
    // If ctx ended during the attempt, the caller gets the attempt's own error; ctx.Err() is
    // returned when ctx ends in the wait below.
    if (ctx.Done()) return st;
    {
      std::lock_guard lock(mu_);
      if (closing_) return base::Fail("tunnel: closed", base::ErrorCode::kCanceled);
    }
    logx::Printf("[tunnel] connect failed: {} (retry in {})", st.error().message(), base::FormatDuration(wait));
    auto until = Clock::now() + wait;
    // The wait never runs past the caller's deadline: with 10 s to wait and 200 ms left, it sleeps
    // at most 200 ms.
    if (auto d = ctx.deadline(); d && *d < until) until = *d;
    {
      std::unique_lock lock(mu_);
      done_cv_.wait_until(lock, until, [&] { return closing_ || ctx.Done(); });
      if (closing_) return base::Fail("tunnel: closed", base::ErrorCode::kCanceled);
    }
    if (ctx.Done()) return std::unexpected(ctx.Err());
    // With the default settings the waits are 250 ms, 500 ms, 1 s, 2 s, 4 s, 8 s, 16 s and then 30
    // s, where the cap replaces 32 s.
    wait = std::min(wait * 2, cfg_.ReconnectMaxWait);
  }
}

// Makes one attempt. mu_ is not held while dialing or waiting for the answer, so two callers may
// dial at once; the check of connected_ at the end keeps one connection and closes the other.
base::Status TunnelClient::Connect(const base::Context& ctx) {
  auto url = buildTunnelURL(relay_url_);
  if (!url) return std::unexpected(url.error());
  // The token goes out with the upgrade request: the relay address must
  // pass the same rule as every other call that carries it.
  std::string as_http = *url;
  // Replacing the first two letters turns "ws" into "http" and "wss" into "https", the form that
  // CheckRelayURL is given.
  as_http.replace(0, 2, "http");
  if (auto st = config::CheckRelayURL(as_http); !st) return base::WrapFail("tunnel", st.error());

  WebSocket::Headers headers;
  if (!user_token_.empty()) headers.emplace_back("Authorization", "Bearer " + user_token_);
  WebSocketOptions opts;
  opts.handshake_timeout = cfg_.DialTimeout;
  opts.read_buffer_size = kBufferSize;
  opts.write_buffer_size = kBufferSize;
  opts.test_ca_pem = cfg_.TestCAPEM;
  auto ws = WebSocket::Dial(ctx, *url, headers, opts);
  if (!ws) return base::WrapFail("tunnel: dial", ws.error());

  protocol::TunnelHandshake hello{.endpoint_type = "cli", .bearer_token = user_token_, .user_id = user_id_};
  protocol::TunnelFrame first{.protocol_version = protocol::kProtocolVersion,
                              .frame_type = std::string(protocol::kTunnelHandshake),
                              .payload = base::json::Raw::Trusted(hello.ToJSON())};
  // Written without write_mu_: until conn_ is set below, no other thread can reach this socket.
  if (auto st = (*ws)->Write(first.ToJSON(), cfg_.WriteTimeout); !st) {
    (*ws)->Close();
    return base::WrapFail("tunnel: handshake", st.error());
  }

  // A caller's deadline bounds the wait for the answer too: the relay road
  // promises the agent an answer within its reach wait.
  auto ack_until = Clock::now() + cfg_.AckTimeout;
  if (auto d = ctx.deadline(); d && *d < ack_until) ack_until = *d;
  auto ack_text = (*ws)->Read(ack_until);
  if (!ack_text) {
    (*ws)->Close();
    return base::WrapFail("tunnel: read handshake ack", ack_text.error());
  }
  auto ack = protocol::TunnelFrame::FromJSON(*ack_text);
  if (!ack) {
    (*ws)->Close();
    return base::WrapFail("tunnel: read handshake ack", ack.error());
  }
  // An empty id is refused because an empty tunnel_id_ stands for having no connection.
  if (ack->frame_type != protocol::kTunnelHandshake || ack->tunnel_id.empty()) {
    (*ws)->Close();
    return base::Fail(fmt::format("tunnel: invalid handshake ack: type={} id={}", outsideID(ack->frame_type),
                                  outsideID(ack->tunnel_id)));
  }

  auto conn = std::make_shared<Conn>();
  conn->ws = std::move(*ws);
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that publishes the connection, so either this sees closing_ or
    // Close finds conn_ and closes it.
    if (closing_) {
      conn->ws->Close();
      return base::Fail("tunnel: closed", base::ErrorCode::kCanceled);
    }
    if (connected_) {
      // Another caller connected meanwhile: share its connection.
      conn->ws->Close();
      return {};
    }
    conn_ = conn;
    tunnel_id_ = ack->tunnel_id;
    connected_ = true;
  }
  // Must come before the idle task starts. After a reconnect the stored time still belongs to the
  // old connection, and the first tick could close the new one.
  Touch();
  logx::Log(Level::kInfo, "tunnel connected", {{"relay", relay_url_}, {"tunnel_id", outsideID(ack->tunnel_id)}});
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    // Counted before the threads start, so a task that ends at once cannot take the count below
    // zero.
    live_tasks_ += 2;
  }
  // Each task lets go of the connection before it counts itself done: Close
  // returns once the count is zero, and a TLS connection freed after that
  // could run into the process's exit.
  std::thread([self, conn]() mutable {
    self->RecvLoop(conn);
    conn.reset();
    self->TaskDone();
  }).detach();
  std::thread([self, conn]() mutable {
    self->IdleLoop(conn);
    conn.reset();
    self->TaskDone();
  }).detach();
  return {};
}

// Read has no deadline here; the loop ends when the socket fails, when Drop or Close closes it, or
// on a message that does not parse.
void TunnelClient::RecvLoop(const std::shared_ptr<Conn>& conn) {
  tl_tunnel = this;
  base::Error end;
  for (;;) {
    auto text = conn->ws->Read();
    if (!text) {
      end = text.error();
      break;
    }
    auto frame = protocol::TunnelFrame::FromJSON(*text);
    if (!frame) {
      // The connection ends with it; say what came, not what it held.
      logx::Log(Level::kWarn, "tunnel: dropped a message that is not a frame",
                {{"bytes", std::to_string(text->size())}, {"err", outsideID(frame.error().message(), 300)}});
      end = frame.error();
      break;
    }
    Touch();
    // Runs the handler on this thread: frames are handled one by one in arrival order, and a slow
    // handler holds up the next read.
    Dispatch(*frame);
  }
  bool closing;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
  }
  if (!closing) logx::Log(Level::kDebug, "tunnel recv: connection closed", {{"err", end.message()}});
  Drop(conn);
}

void TunnelClient::Dispatch(const protocol::TunnelFrame& frame) {
  if (frame.frame_type == protocol::kTunnelClose) {
    // In a close frame the tunnel_id field carries the bearer of a binding, not the id of this
    // tunnel.
    const std::string& bearer = frame.tunnel_id;
    if (auto b = bindings_.Delete(bearer)) {
      logx::Log(Level::kDebug, "tunnel binding revoked by relay",
                {{"bearer", BearerFingerprint(bearer)},
                 {"session_id", outsideID(b->SessionID)},
                 {"request_id", outsideID(b->RequestID)}});
    } else {
      logx::Log(Level::kDebug, "tunnel close for unknown bearer (already revoked or never announced)",
                {{"bearer", BearerFingerprint(bearer)}});
    }
    // Copied under the lock but called without it: mu_ is not recursive, so a callback that calls
    // back into the client would deadlock.
    std::function<void(const std::string&)> revoked;
    {
      std::lock_guard lock(mu_);
      revoked = on_binding_revoked_;
    }
    if (revoked) revoked(bearer);
    return;
  }
  if (frame.frame_type == protocol::kTunnelBindingAnnounce) {
    auto b = bindings_.applyAnnounce(frame.payload);
    if (!b) {
      logx::Log(Level::kWarn, "tunnel: invalid binding_announce payload", {{"err", outsideID(b.error().message(), 300)}});
      return;
    }
    logx::Log(Level::kDebug, "tunnel binding announced",
              {{"bearer", BearerFingerprint(b->BearerToken)},
               {"session_id", outsideID(b->SessionID)},
               {"request_id", outsideID(b->RequestID)}});
    return;
  }
  TunnelFrameHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (!handler) {
    logx::Log(Level::kWarn, "tunnel received frame but no handler registered",
              {{"frame_type", outsideID(frame.frame_type)}});
    return;
  }
  // The context derives from life_, so it ends at HandlerTimeout or at Close, whichever is first.
  // Handlers have to watch it, since Close waits for this task.
  auto answer = handler(life_.WithTimeout(cfg_.HandlerTimeout), frame);
  if (!answer) {
    logx::Log(Level::kWarn, "tunnel handler returned error",
              {{"frame_type", outsideID(frame.frame_type)}, {"err", outsideID(answer.error().message(), 300)}});
    return;
  }
  if (!*answer) return;
  if (auto st = WriteFrame(**answer); !st) {
    logx::Log(Level::kWarn, "tunnel: write handler response failed", {{"err", st.error().message()}});
  }
}

void TunnelClient::IdleLoop(const std::shared_ptr<Conn>& conn) {
  tl_tunnel = this;
  // An IdleTimeout under 4 ms would divide down to 0 and make the loop spin, hence the 1 ms floor.
  const auto tick = std::max<std::chrono::milliseconds>(cfg_.IdleTimeout / 4, std::chrono::milliseconds(1));
  std::unique_lock lock(mu_);
  for (;;) {
    if (done_cv_.wait_for(lock, tick, [&] { return closing_ || conn_ != conn; })) break;
    if (in_flight_.load() > 0) continue;
    const int64_t last = last_activity_ns_.load();
    if (last == 0 || NowNs() - last < std::chrono::nanoseconds(cfg_.IdleTimeout).count()) continue;
    // Drop takes mu_ itself, so it has to be released first.
    lock.unlock();
    logx::Log(Level::kInfo, "tunnel idle-closing", {{"idle", base::FormatDuration(cfg_.IdleTimeout)}});
    Drop(conn);
    lock.lock();
    break;
  }
}

void TunnelClient::Drop(const std::shared_ptr<Conn>& conn) {
  {
    std::lock_guard lock(mu_);
    // A loop of an old connection may get here after a reconnect; without this test it would wipe
    // the state of the new one.
    if (conn_ == conn) {
      conn_.reset();
      connected_ = false;
      tunnel_id_.clear();
    }
    done_cv_.notify_all();
  }
  conn->ws->Close();
}

// The copied pointer keeps the socket object alive if Drop runs meanwhile, and mu_ is free during
// a slow write. A failed write leaves the connection in place; dropping it is up to the two loops.
base::Status TunnelClient::WriteFrame(const protocol::TunnelFrame& frame) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return base::Fail("tunnel: not connected", base::ErrorCode::kUnavailable);
  const std::string text = frame.ToJSON();
  std::lock_guard write_lock(write_mu_);
  auto st = conn->ws->Write(text, cfg_.WriteTimeout);
  if (st) Touch();
  return st;
}

void TunnelClient::TaskDone() {
  std::lock_guard lock(mu_);
  --live_tasks_;
  done_cv_.notify_all();
}

void TunnelClient::Close() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (!closing_) {
      closing_ = true;
      // Leaves conn_ null, which ends IdleLoop, and lets only the first Close take the socket.
      conn = std::move(conn_);
      connected_ = false;
      tunnel_id_.clear();
    }
    done_cv_.notify_all();
  }
  life_.Cancel();
  if (conn) conn->ws->Close();
  // Wait for the background tasks, except the one Close is called on.
  std::unique_lock lock(mu_);
  // On one of its own tasks Close can wait only for the others: from a handler it waits until the
  // count is 1, its own task.
  const int own = tl_tunnel == this ? 1 : 0;
  done_cv_.wait(lock, [&] { return live_tasks_ <= own; });
}

}  // namespace vornami::relay

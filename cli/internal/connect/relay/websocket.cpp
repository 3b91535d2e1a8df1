// The one translation unit of the client that includes Boost.Beast: it is
// slow to compile, so nothing of it reaches a header.
#include "connect/relay/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "httpclient/httpclient.h"

namespace vornami::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::ErrorCode;

// What a dial needs from the URL, in separate forms: host and port are for the lookup, the TLS
// name check and the CONNECT line, while host_header and target go unchanged into the upgrade
// request.
struct WsURL {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // as written in the URL (with its port)
  std::string target;       // path and query; "/" when empty
};

// Host and port come from the transport's own URL parser (the one the
// relay URL rule consults), so the connection goes where the check looked.
base::Result<WsURL> ParseWsURL(std::string_view url) {
  auto bad = [&] {
    return base::Fail(fmt::format("malformed ws or wss URL {}", base::Quote(url)), ErrorCode::kInvalidArgument);
  };
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad();
  const std::string scheme = base::ToLower(url.substr(0, sep));
  WsURL out;
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return bad();
  }
  std::string_view rest = url.substr(sep + 3);
  // The parser is given http or https in place of ws or wss, which share the same default ports,
  // 80 and 443.
  auto parts = httpclient::ParseURL((out.tls ? "https://" : "http://") + std::string(rest));
  if (!parts || parts->host.empty()) return bad();
  out.host = parts->host;
  // Resolver and certificate check want a bare IPv6 address, so "[::1]" becomes "::1";
  // ProxyConnect puts the brackets back.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = parts->port;
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  // User info is dropped so that credentials do not show up in the Host header. The last '@' is
  // the separator, as a password may hold one too.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.host_header = std::string(authority);
  // A fragment has meaning only to the client and is not part of a request target.
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  out.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

bool IsIPAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The two errors carry different codes, so a caller can tell a passed deadline from a connection
// that is gone.
base::Error ClosedError() { return base::Error("use of closed network connection", ErrorCode::kIO); }
base::Error TimeoutError() { return base::Error("i/o timeout", ErrorCode::kDeadlineExceeded); }

// A read that ended: the words Go's WebSocket client uses, which callers
// and logs know.
template <class WS>
base::Error ReadError(const boost::system::error_code& ec, WS& ws, bool closed_here) {
  // Checked first: after a local Close the pending read can fail with many codes, and all of them
  // should read as a closed connection.
  if (closed_here || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return ClosedError();
  }
  // The peer closed in an orderly way, which alone maps to kEndOfStream. Code 1000 with reason
  // "bye" gives "websocket: close 1000 bye".
  if (ec == websocket::error::closed) {
    const auto& reason = ws.reason();
    std::string text = fmt::format("websocket: close {}", static_cast<int>(reason.code));
    if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
    return base::Error(std::move(text), ErrorCode::kEndOfStream);
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream) {
    return base::Error("unexpected EOF", ErrorCode::kIO);
  }
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return base::Error("websocket: read limit exceeded", ErrorCode::kIO);
  }
  return base::Error(ec.message(), ErrorCode::kIO);
}

// One connection with its own io_context and one thread that runs it. Public methods are called
// from other threads: they post work to the I/O thread and wait on a promise or on cv_. After
// construction, sockets and timers are touched only on the I/O thread, which is why they need no
// lock; the state shared with callers is under mu_.
template <class WS>
class Conn final : public WebSocket {
 public:
  template <class... Args>
  explicit Conn(const WebSocketOptions& options, Args&&... ws_args)
      : options_(options),
        work_(asio::make_work_guard(ioc_)),
        resolver_(ioc_),
        dial_timer_(ioc_),
        write_timer_(ioc_),
        ws_(ioc_, std::forward<Args>(ws_args)...) {
    // Started in the body, when all members are constructed, since the thread may use them at
    // once.
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Conn() override {
    Close();
    // Without the work guard run() returns once the handlers that Close caused to fail have
    // finished. The join must come before the members go, as those handlers use them through this.
    work_.reset();
    thread_.join();
  }

  base::Status Dial(const base::Context& ctx, const WsURL& url, const Headers& headers) {
    // Blocks the caller until FinishDial sets the promise, which it does exactly once, on success,
    // failure, time-out or cancellation.
    auto done = std::make_shared<std::promise<base::Status>>();
    auto result = done->get_future();
    auto hook = ctx.OnCancel([this] { Abort(AbortReason::kCanceled); });
    // The earlier limit wins: with a handshake timeout of 30 s and a context that ends in 10 s,
    // the dial gets 10 s.
    auto deadline = Clock::now() + options_.handshake_timeout;
    if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
    asio::post(ioc_, [this, done, url, headers, deadline, ctx] { StartDial(done, url, headers, deadline, ctx); });
    base::Status st = result.get();
    hook.reset();
    if (!st) return st;
    // Reading starts at once and never stops while the connection lives.
    asio::post(ioc_, [this] { ReadNext(); });
    return {};
  }

  // Messages already queued are handed out before the error that ended reading, even after Close.
  // A time-out here does not touch the connection, so a later Read can still get the message.
  base::Result<std::string> Read(std::optional<Clock::time_point> deadline) override {
    std::unique_lock lock(mu_);
    auto ready = [this] { return !queue_.empty() || end_.has_value(); };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return std::unexpected(TimeoutError());
    } else {
      cv_.wait(lock, ready);
    }
    // The wait ended with nothing queued, so end_ is set. It is not cleared again, and further
    // calls return the same error.
    if (queue_.empty()) return std::unexpected(*end_);
    std::string msg = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= msg.size();
    // Restarts reading once the queue is below the limit. The flag makes sure that only one
    // ReadNext chain exists, because Beast allows just one read at a time. With a limit of 100 and
    // two queued messages of 60, the first Read brings the total from 120 to 60 and resumes.
    if (read_paused_ && queued_bytes_ < options_.queue_limit && !end_) {
      read_paused_ = false;
      asio::post(ioc_, [this] { ReadNext(); });
    }
    return msg;
  }

  base::Status Write(std::string_view text, std::chrono::milliseconds timeout) override {
    // Beast allows one write at a time, and write_timer_ is shared too. Other writers queue here;
    // their timeout starts only when their own write does. Must not be called on the I/O thread,
    // which would then wait for itself.
    std::lock_guard write_lock(write_mu_);
    {
      // Held only for the check: the I/O thread takes mu_ for each message, so keeping it during
      // the wait below could stop both threads.
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(ClosedError());
    }
    // The caller's text is written in place: this call returns only once
    // the write has completed or failed, time-out included.
    struct Op {
      std::string_view data;
      bool finished = false;
      bool timed_out = false;
      std::promise<boost::system::error_code> done;
    };
    // Shared with both handlers, because the cancelled timer's handler may still run after Write
    // has returned.
    auto op = std::make_shared<Op>();
    op->data = text;
    auto result = op->done.get_future();
    asio::post(ioc_, [this, op, timeout] {
      write_timer_.expires_after(timeout);
      write_timer_.async_wait([this, op](const boost::system::error_code& ec) {
        // A cancelled timer reports an error. The finished flag covers the other case, a timer
        // that had expired before the cancel and whose handler was already queued.
        if (ec || op->finished) return;
        op->timed_out = true;
        // Closing the socket makes the pending async_write fail, and its handler then releases the
        // waiting caller. The timer itself does not set the promise, so it cannot be set twice.
        CloseSocket();
      });
      ws_.async_write(asio::buffer(op->data), [this, op](const boost::system::error_code& ec, size_t) {
        op->finished = true;
        write_timer_.cancel();
        op->done.set_value(ec);
      });
    });
    boost::system::error_code ec = result.get();
    // A write that succeeded just as the timer fired counts as a success, since the error code is
    // looked at before timed_out.
    if (!ec) return {};
    // WriteError locks mu_ itself, so it has to run before the lock below; the mutex is not
    // recursive.
    base::Error err = op->timed_out ? TimeoutError() : WriteError(ec);
    std::lock_guard lock(mu_);
    // After a failed write the stream cannot be continued, so readers are woken with the same
    // error, unless an earlier one is already recorded.
    if (!end_) end_ = err;
    cv_.notify_all();
    return std::unexpected(err);
  }

  // Can be called repeatedly and from any thread. It does not wait for the socket to close, and it
  // drops the TCP connection without sending a WebSocket close frame.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Set here rather than by the failing read, so a blocked Read returns without waiting for
      // the I/O thread.
      if (!end_) end_ = ClosedError();
    }
    cv_.notify_all();
    asio::post(ioc_, [this] {
      // Closing the socket does not stop a name lookup, so the resolver is cancelled separately.
      resolver_.cancel();
      dial_timer_.cancel();
      CloseSocket();
    });
  }

 private:
  enum class AbortReason { kNone, kTimeout, kCanceled };

  base::Error WriteError(const boost::system::error_code& ec) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ClosedError();
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ClosedError();
    if (ec == websocket::error::closed) return base::Error("websocket: close sent", ErrorCode::kIO);
    return base::Error(fmt::format("write: {}", ec.message()), ErrorCode::kIO);
  }

  // Runs on the I/O thread. Errors are ignored because the socket may be unconnected or already
  // closed, which also makes repeated calls harmless.
  void CloseSocket() {
    boost::system::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  // From any task: ends a dial in progress.
  void Abort(AbortReason why) {
    asio::post(ioc_, [this, why] {
      // The first reason is kept, and after the dial has finished a late cancellation must not
      // close a working connection. Abort does not report anything itself: the interrupted step
      // fails, and FinishDial turns abort_ into the result.
      if (dial_done_ || abort_ != AbortReason::kNone) return;
      abort_ = why;
      resolver_.cancel();
      CloseSocket();
    });
  }

  using DonePtr = std::shared_ptr<std::promise<base::Status>>;

  // Runs on the I/O thread, like every step below.
  void StartDial(const DonePtr& done, const WsURL& url, const Headers& headers, Clock::time_point deadline,
                 const base::Context& ctx) {
    // Copied into members because the asynchronous steps go on after this function has returned.
    done_ = done;
    url_ = url;
    headers_ = headers;
    ctx_ = ctx;
    // A cancellation may have come before this step, when there was no lookup or socket to
    // interrupt, so it is checked before anything starts.
    if (ctx.Done() || closed_flag()) {
      abort_ = AbortReason::kCanceled;
      return FinishDial({});
    }
    dial_timer_.expires_at(deadline);
    dial_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || dial_done_ || abort_ != AbortReason::kNone) return;
      abort_ = AbortReason::kTimeout;
      resolver_.cancel();
      CloseSocket();
    });
    std::string host = url_.host;
    std::string port = url_.port;
    // With a proxy, only the proxy's name is looked up here; the peer's name is passed on in
    // CONNECT for the proxy to resolve.
    if (!options_.proxy.empty()) {
      auto proxy = base::ParseURL(options_.proxy);
      if (!proxy || proxy->scheme != "http" || proxy->hostname.empty()) {
        return FailDial({}, fmt::format("proxyconnect: unsupported proxy {}", base::Quote(options_.proxy)));
      }
      host = proxy->hostname;
      port = proxy->port.empty() ? "80" : proxy->port;
    }
    resolver_.async_resolve(host, port,
                            [this, host](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                              if (ec) {
                                return FailDial(ec, fmt::format("dial tcp: lookup {}: no such host", host));
                              }
                              auto& sock = beast::get_lowest_layer(ws_);
                              // Tries the resolved addresses in turn until one connects.
                              sock.async_connect(results, [this](const boost::system::error_code& ec,
                                                                 const tcp::endpoint& ep) {
                                if (ec || options_.proxy.empty()) return OnConnect(ec, ep);
                                ProxyConnect(ep);
                              });
                            });
  }

  // Asks the proxy for a tunnel to the peer; the TLS and WebSocket
  // handshakes then run through it.
  void ProxyConnect(const tcp::endpoint& ep) {
    // A colon in the bare host means IPv6: "::1" with port 443 is sent as "[::1]:443".
    const bool v6 = url_.host.find(':') != std::string::npos;
    const std::string authority = v6 ? fmt::format("[{}]:{}", url_.host, url_.port) : url_.host + ":" + url_.port;
    proxy_io_ = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
    auto& sock = beast::get_lowest_layer(ws_).socket();
    // The buffer only refers to proxy_io_, which is a member so that it lives until the write
    // completes. It is cleared afterwards to collect the answer, of which at most 16 KiB are
    // accepted.
    asio::async_write(sock, asio::buffer(proxy_io_), [this, ep](const boost::system::error_code& ec, size_t) {
      if (ec) return FailDial(ec, fmt::format("proxyconnect tcp: {}", ec.message()));
      proxy_io_.clear();
      auto& sock = beast::get_lowest_layer(ws_).socket();
      // The peer says nothing before the client's first bytes, so nothing
      // past the proxy's answer can be lost here.
      asio::async_read_until(sock, asio::dynamic_buffer(proxy_io_, 16 * 1024), "\r\n\r\n",
                             [this, ep](const boost::system::error_code& ec, size_t) {
                               if (ec) return FailDial(ec, fmt::format("proxyconnect tcp: {}", ec.message()));
                               const auto eol = proxy_io_.find("\r\n");
                               const std::string status = proxy_io_.substr(0, eol);
                               // In "HTTP/1.1 200 OK" the first space is at 8, so the three
                               // characters from 9 are compared. For "HTTP/1.1 407 Denied" the
                               // dial fails with "proxyconnect tcp: 407 Denied".
                               const auto sp = status.find(' ');
                               if (status.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos ||
                                   status.compare(sp + 1, 3, "200") != 0) {
                                 return FailDial({}, fmt::format("proxyconnect tcp: {}",
                                                                 sp == std::string::npos ? status : status.substr(sp + 1)));
                               }
                               OnConnect({}, ep);
                             });
    });
  }

  void OnConnect(const boost::system::error_code& ec, const tcp::endpoint&) {
    if (ec) {
      std::string what = ec == asio::error::connection_refused ? "connection refused" : ec.message();
      return FailDial(ec, fmt::format("dial tcp {}:{}: connect: {}", url_.host, url_.port, what));
    }
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    // Decided at compile time, since the plain stream has no TLS layer for this block to refer to.
    if constexpr (kTLS) {
      auto& tls = ws_.next_layer();
      // SNI is defined for host names only, so it is left out for IP addresses. Like the
      // verification settings below, it must be set before the handshake.
      if (!IsIPAddress(url_.host)) SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str());
      tls.set_verify_mode(ssl::verify_peer);
      // Checks the certificate against the host in the URL, also when the connection runs through
      // a proxy.
      tls.set_verify_callback(ssl::host_name_verification(url_.host));
      tls.async_handshake(ssl::stream_base::client, [this](const boost::system::error_code& ec) {
        if (ec) return FailDial(ec, fmt::format("tls: {}", ec.message()));
        Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    // Beast's own timeouts are off: dial_timer_ already limits the handshake, and later limits
    // come from the arguments of Read and Write.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(options_.max_message_size);
    ws_.write_buffer_bytes(options_.write_buffer_size);
    ws_.text(true);
    if (options_.on_ping) {
      // Beast calls this while a read is in progress, on the I/O thread. So on_ping must return
      // quickly and must not call Write, and no pings are seen while reading is paused.
      ws_.control_callback([on_ping = options_.on_ping](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) on_ping();
      });
    }
    ws_.set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& req) {
      // set replaces a field of the same name, so the last of several equal names is the one sent.
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.async_handshake(response_, url_.host_header, url_.target, [this](const boost::system::error_code& ec) {
      if (ec) {
        if (ec == websocket::error::upgrade_declined || response_.result_int() != 101) {
          return FailDial(ec, fmt::format("websocket: bad handshake (HTTP {})", response_.result_int()));
        }
        return FailDial(ec, ec.message());
      }
      FinishDial({});
    });
  }

  // Gives a failed step its text. FinishDial discards that text if the step failed only because of
  // a time-out or cancellation.
  void FailDial(const boost::system::error_code&, std::string text) {
    FinishDial(base::Error(std::move(text), ErrorCode::kUnavailable));
  }

  // The single exit of a dial. An empty error means success, unless an abort was recorded.
  void FinishDial(base::Error err) {
    if (dial_done_) return;
    dial_done_ = true;
    dial_timer_.cancel();
    base::Status st;
    // The timer may have run for the context's own deadline; if the context is done by then, its
    // error is preferred to the plain time-out.
    if (abort_ == AbortReason::kCanceled || (abort_ != AbortReason::kNone && ctx_.Done())) {
      base::Error cerr = ctx_.Err();
      // The context has no error when the dial stopped because of Close, so that case reports a
      // closed connection.
      st = std::unexpected(cerr.message().empty() ? ClosedError() : cerr);
    } else if (abort_ == AbortReason::kTimeout) {
      st = std::unexpected(TimeoutError());
    } else if (!err.message().empty()) {
      st = std::unexpected(std::move(err));
    }
    if (!st) {
      // Must happen here: closed_ is set next, and from then on Close returns without doing
      // anything.
      CloseSocket();
      std::lock_guard lock(mu_);
      closed_ = true;
      if (!end_) end_ = st.error();
    }
    ctx_ = base::Context::Background();
    // Comes after all state changes, because it wakes the thread in Dial, which may go on to
    // destroy the connection.
    done_->set_value(std::move(st));
    done_.reset();
  }

  bool closed_flag() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Reads one message, queues it and posts itself again. The chain ends when end_ is set and
  // pauses when the queue is full, leaving further data in the socket so that TCP slows the peer
  // down.
  void ReadNext() {
    {
      std::lock_guard lock(mu_);
      if (end_) return;
    }
    ws_.async_read(rbuf_, [this](const boost::system::error_code& ec, size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        // ReadError is given closed_ directly, as mu_ is already held here. An earlier reason,
        // such as a failed write, is kept.
        if (!end_) end_ = ReadError(ec, ws_, closed_);
        cv_.notify_all();
        return;
      }
      std::string msg = beast::buffers_to_string(rbuf_.data());
      // async_read appends to the buffer, so without this the next message would begin with the
      // old one.
      rbuf_.consume(rbuf_.size());
      queued_bytes_ += msg.size();
      queue_.push_back(std::move(msg));
      cv_.notify_all();
      // The limit is tested after queuing, so the queue can exceed it by part of one message: with
      // a limit of 100, messages of 60 and 60 are both kept.
      if (queued_bytes_ >= options_.queue_limit) {
        read_paused_ = true;
        return;
      }
      asio::post(ioc_, [this] { ReadNext(); });
    });
  }

  static constexpr bool kTLS = !std::is_same_v<WS, websocket::stream<beast::tcp_stream>>;

  WebSocketOptions options_;
  // Declared before the resolver, timers and stream that are built on it, so it is destroyed after
  // them.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_;
  asio::steady_timer dial_timer_;
  asio::steady_timer write_timer_;
  WS ws_;
  std::thread thread_;

  // I/O thread only.
  DonePtr done_;
  WsURL url_;
  Headers headers_;
  base::Context ctx_ = base::Context::Background();
  websocket::response_type response_;
  bool dial_done_ = false;
  AbortReason abort_ = AbortReason::kNone;
  beast::flat_buffer rbuf_;
  std::string proxy_io_;  // the CONNECT request, then the proxy's answer

  std::mutex write_mu_;  // one write at a time
  std::mutex mu_;        // guards what follows
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool read_paused_ = false;
  bool closed_ = false;
  std::optional<base::Error> end_;  // why reading ended
};

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The TLS settings of a connection: the system's trust store (loaded once
// for the process; loading it takes a while), or the one certificate a test
// made.
base::Result<std::shared_ptr<ssl::context>> ClientTLS(const WebSocketOptions& options) {
  auto make = [](const std::string& ca_pem) -> base::Result<std::shared_ptr<ssl::context>> {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    if (!ca_pem.empty()) {
      // The default paths are not loaded in this case, so only this certificate is accepted as an
      // authority.
      ctx->add_certificate_authority(asio::buffer(ca_pem), ec);
    } else {
      ctx->set_default_verify_paths(ec);
    }
    if (ec) return base::Fail(fmt::format("tls: {}", ec.message()));
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  };
  if (!options.test_ca_pem.empty()) return make(options.test_ca_pem);
  // Initialised by the first caller while concurrent callers wait. The result is shared by later
  // connections, and a failure is kept as well.
  static const base::Result<std::shared_ptr<ssl::context>> system = make("");
  return system;
}

// Keeps the TLS settings alive as long as the connection that uses them.
template <class Inner>
class Holder final : public WebSocket {
 public:
  Holder(std::shared_ptr<ssl::context> tls, std::unique_ptr<Inner> inner)
      : tls_(std::move(tls)), inner_(std::move(inner)) {}
  // The connection goes first: its stream was built from the TLS context, and its thread may still
  // use it until joined.
  ~Holder() override { inner_.reset(); }
  base::Result<std::string> Read(std::optional<Clock::time_point> deadline) override { return inner_->Read(deadline); }
  base::Status Write(std::string_view text, std::chrono::milliseconds timeout) override {
    return inner_->Write(text, timeout);
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<ssl::context> tls_;
  std::unique_ptr<Inner> inner_;
};

std::string EnvFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // A variable that is set but empty counts as unset, and the search goes on with the next name.
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// NO_PROXY as Go reads it: "*" for all, else hosts or domains (a leading dot
// optional), each matching the host and its subdomains.
bool Bypassed(const std::string& host) {
  // Loopback never goes through a proxy.
  if (base::EqualFold(host, "localhost") || host.rfind("127.", 0) == 0 || host == "::1") return true;
  const std::string list = EnvFirst({"NO_PROXY", "no_proxy"});
  size_t start = 0;
  // The last item sets start to size + 1, which ends the loop. Empty and blank items are skipped.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    start = end + 1;
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (item.empty()) continue;
    if (item == "*") return true;
    // Only a single colon without a bracket is taken as a port: "example.com:8080" becomes
    // "example.com", while "::1" stays whole.
    if (const auto colon = item.rfind(':'); colon != std::string::npos && item.find(']') == std::string::npos &&
                                           item.find(':') == colon) {
      item.resize(colon);  // a port in the entry: matched by host alone
    }
    if (item.front() == '.') item.erase(0, 1);
    if (base::EqualFold(host, item)) return true;
    // The dot before the suffix keeps the match on a label boundary. For the item "example.com",
    // "api.example.com" has '.' at index 3 and matches; "badexample.com" has 'd' at index 2 and
    // does not.
    if (host.size() > item.size() && host[host.size() - item.size() - 1] == '.' &&
        base::EqualFold(std::string_view(host).substr(host.size() - item.size()), item)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns an empty string for a direct connection, and also for a malformed URL, which Dial then
// reports. Dial does not consult the environment itself; it uses only options.proxy.
std::string ProxyFromEnvironment(const std::string& url) {
  auto parsed = ParseWsURL(url);
  if (!parsed) return "";
  std::string proxy = parsed->tls ? EnvFirst({"HTTPS_PROXY", "https_proxy"}) : EnvFirst({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty() || Bypassed(parsed->host)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const base::Context& ctx, const std::string& url,
                                                         const Headers& headers, const WebSocketOptions& options) {
  auto parsed = ParseWsURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->tls) {
    auto conn = std::make_unique<Conn<PlainWS>>(options);
    // On failure the connection is destroyed on return, which joins its thread, so no work remains
    // behind.
    if (auto st = conn->Dial(ctx, *parsed, headers); !st) return std::unexpected(st.error());
    return std::unique_ptr<WebSocket>(std::move(conn));
  }
  auto tls = ClientTLS(options);
  if (!tls) return std::unexpected(tls.error());
  // The stream takes the TLS context by reference. The local tls is declared earlier and so
  // outlives conn if the dial fails; on success Holder takes over both.
  auto conn = std::make_unique<Conn<TlsWS>>(options, **tls);
  if (auto st = conn->Dial(ctx, *parsed, headers); !st) return std::unexpected(st.error());
  return std::unique_ptr<WebSocket>(std::make_unique<Holder<Conn<TlsWS>>>(std::move(*tls), std::move(conn)));
}

}  // namespace vornami::relay

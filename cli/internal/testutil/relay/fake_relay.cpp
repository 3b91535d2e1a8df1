// The fake relay's network side. One I/O thread (Boost.Asio) accepts every
// connection on the fake's port, does TLS, and reads the request head: a
// WebSocket upgrade is answered here with Boost.Beast; any other request is
// piped byte for byte to the HTTP side, a TestServer on its own loopback
// port, so scripted replies, recording and faults stay in one place.
#include "testutil/relay/fake_relay.h"
#include "testutil/relay/internal/admin_routes.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "testutil/tls_cert.h"

namespace vornami::testutil {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What a connection's I/O offers the test (through its RelayPeer) and the
// fake's shutdown.
class PeerIo {
 public:
  virtual ~PeerIo() = default;
  virtual void Send(std::string text) = 0;
  virtual void Ping(std::string payload) = 0;
  virtual void Close() = 0;
  virtual void Drop() = 0;
};

class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Shutdown() = 0;  // I/O thread only
};

}  // namespace

// ---- RelayPeer ----

struct RelayPeer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<std::string> handshake;
  std::deque<std::string> queue;
  std::vector<std::string> pongs;
  size_t received = 0;
  bool ended = false;
};

RelayPeer::RelayPeer(std::string path, std::vector<std::pair<std::string, std::string>> headers)
    : path_(std::move(path)), headers_(std::move(headers)), state_(std::make_shared<State>()) {}

std::string RelayPeer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::string RelayPeer::handshake() const {
  std::lock_guard lock(state_->mu);
  return state_->handshake.value_or("");
}

bool RelayPeer::WaitHandshake(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->handshake.has_value(); });
}

bool RelayPeer::handshake_seen() const {
  std::lock_guard lock(state_->mu);
  return state_->handshake.has_value();
}

std::optional<std::string> RelayPeer::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->ended; });
  if (state_->queue.empty()) return std::nullopt;
  std::string out = std::move(state_->queue.front());
  state_->queue.pop_front();
  return out;
}

size_t RelayPeer::received_count() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

bool RelayPeer::WaitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->ended; });
}

bool RelayPeer::ended() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

void RelayPeer::Received(std::string text) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->handshake) {
      state_->handshake = std::move(text);
    } else {
      state_->queue.push_back(std::move(text));
      ++state_->received;
    }
  }
  state_->cv.notify_all();
}

void RelayPeer::Ponged(std::string payload) {
  {
    std::lock_guard lock(state_->mu);
    state_->pongs.push_back(std::move(payload));
  }
  state_->cv.notify_all();
}

std::vector<std::string> RelayPeer::pongs() const {
  std::lock_guard lock(state_->mu);
  return state_->pongs;
}

bool RelayPeer::WaitPongs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->pongs.size() >= n; });
}

void RelayPeer::Ended() {
  {
    std::lock_guard lock(state_->mu);
    state_->ended = true;
  }
  state_->cv.notify_all();
}

namespace {

// The test's handle on one connection; the connection's I/O may be gone.
class PeerHandle final : public RelayPeer {
 public:
  PeerHandle(std::string path, std::vector<std::pair<std::string, std::string>> headers)
      : RelayPeer(std::move(path), std::move(headers)) {}

  void Attach(std::weak_ptr<PeerIo> io) { io_ = std::move(io); }

  bool Send(std::string text) override {
    if (ended()) return false;
    auto io = io_.lock();
    if (!io) return false;
    io->Send(std::move(text));
    return true;
  }
  bool Ping(std::string payload) override {
    if (ended()) return false;
    auto io = io_.lock();
    if (!io) return false;
    io->Ping(std::move(payload));
    return true;
  }
  void Close() override {
    if (auto io = io_.lock()) io->Close();
  }
  void Drop() override {
    if (auto io = io_.lock()) io->Drop();
  }

  // Messages that the endpoint did not consume go to the queue; the first
  // one is the handshake whatever the endpoint did with it.
  void Message(std::string text, bool first, bool consumed) {
    if (first || !consumed) Received(std::move(text));
  }
  using RelayPeer::Ended;
  using RelayPeer::Ponged;
  using RelayPeer::handshake_seen;

 private:
  std::weak_ptr<PeerIo> io_;
};

template <class Stream>
class WsSession final : public PeerIo, public Closable, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream stream, std::shared_ptr<PeerHandle> handle, RelayEndpoint endpoint)
      : ws_(std::move(stream)), handle_(std::move(handle)), endpoint_(std::move(endpoint)) {}

  void Start(http::request<http::empty_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(256 << 20);
    ws_.control_callback([handle = handle_](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) handle->Ponged(std::string(payload));
    });
    auto self = this->shared_from_this();
    ws_.async_accept(req, [self](const beast::error_code& ec) {
      if (ec) return self->End();
      self->ReadNext();
    });
  }

  void Send(std::string text) override {
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self, text = std::move(text)]() mutable {
      if (self->ended_ || self->closing_) return;
      self->out_.push_back(std::move(text));
      if (!self->writing_) self->WriteNext();
    });
  }

  void Ping(std::string payload) override {
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self, payload = std::move(payload)]() mutable {
      if (self->ended_ || self->closing_) return;
      auto p = std::make_shared<websocket::ping_data>(payload.data(), payload.size());
      self->ws_.async_ping(*p, [self, p](const beast::error_code& ec) {
        if (ec) self->Shutdown();
      });
    });
  }

  void Close() override {
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self] {
      if (self->ended_ || self->closing_) return;
      self->closing_ = true;
      if (!self->writing_) self->SendClose();
    });
  }

  void Drop() override {
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self] { self->Shutdown(); });
  }

  void Shutdown() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void ReadNext() {
    auto self = this->shared_from_this();
    ws_.async_read(buf_, [self](const beast::error_code& ec, size_t) {
      if (ec) return self->End();
      std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      const bool first = !self->handshake_done_;
      self->handshake_done_ = true;
      bool consumed = false;
      if (first) self->handle_->Message(text, true, false);  // recorded before it is answered
      if (self->endpoint_) consumed = self->endpoint_(*self->handle_, text, first);
      if (!first) self->handle_->Message(std::move(text), false, consumed);
      self->ReadNext();
    });
  }

  void WriteNext() {
    writing_ = true;
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(out_.front()), [self](const beast::error_code& ec, size_t) {
      self->out_.pop_front();
      if (ec) {
        self->writing_ = false;
        self->out_.clear();
        return self->Shutdown();
      }
      if (!self->out_.empty()) return self->WriteNext();
      self->writing_ = false;
      if (self->closing_) self->SendClose();
    });
  }

  void SendClose() {
    auto self = this->shared_from_this();
    ws_.async_close(websocket::close_code::normal, [self](const beast::error_code&) { self->Shutdown(); });
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    Shutdown();
    handle_->Ended();
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<PeerHandle> handle_;
  RelayEndpoint endpoint_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool handshake_done_ = false;
};

}  // namespace

// ---- FakeRelay ----

struct FakeRelay::Impl {
  Options options;
  TestCertificate cert;
  TestServer http;
  ReplyRoutes replies;
  FakeAdminRoutes admin;
  std::vector<RelayService> services;  // under mu

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(ioc)};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::map<std::string, RelayEndpoint, std::less<>> endpoints;
  std::map<std::string, std::vector<std::shared_ptr<RelayPeer>>, std::less<>> peers;
  std::vector<std::weak_ptr<Closable>> live;  // connections to end on Stop
  std::deque<TunnelAck> acks;
  TunnelAck default_ack = TunnelAck::kGood;
  int tunnel_seq = 0;
  std::deque<std::string> node_replies;
  std::string node_reply = kNodeWelcome;

  void Serve(const httplib::Request& req, httplib::Response& res);
  FakeReply BuiltIn(const RecordedRequest& rec);
  bool CliEndpoint(RelayPeer& peer, const std::string& message, bool first);
  bool NodeEndpoint(RelayPeer& peer, bool first);

  void Accept();
  template <class Stream>
  void Route(Stream stream, std::string head, size_t head_size);
  void Track(std::weak_ptr<Closable> c) {
    std::lock_guard lock(mu);
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    live.push_back(std::move(c));
  }
};

namespace {

// One accepted connection until its request head is read: then it becomes a
// WebSocket session or a pipe to the HTTP side.
template <class Stream>
class FrontConn final : public Closable, public std::enable_shared_from_this<FrontConn<Stream>> {
 public:
  FrontConn(FakeRelay::Impl* relay, Stream stream, int backend_port)
      : relay_(relay), stream_(std::move(stream)), backend_(relay->ioc), backend_port_(backend_port) {}

  void Start() {
    auto self = this->shared_from_this();
    if constexpr (kTLS) {
      stream_.async_handshake(ssl::stream_base::server, [self](const beast::error_code& ec) {
        if (ec) return self->Shutdown();
        self->ReadHead();
      });
    } else {
      ReadHead();
    }
  }

  void Shutdown() override {
    if (done_) return;
    done_ = true;
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    backend_.close(ignored);
  }

  Stream& stream() { return stream_; }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  void ReadHead() {
    auto self = this->shared_from_this();
    asio::async_read_until(stream_, asio::dynamic_buffer(head_, 1 << 20), "\r\n\r\n",
                           [self](const beast::error_code& ec, size_t n) {
                             if (ec) return self->Shutdown();
                             self->OnHead(n);
                           });
  }

  void OnHead(size_t n) {
    std::string_view head(head_.data(), n);
    bool upgrade = false;
    size_t line_end = head.find("\r\n");
    for (size_t pos = line_end + 2; pos < head.size();) {
      size_t next = head.find("\r\n", pos);
      std::string_view line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && base::EqualFold(line.substr(0, colon), "upgrade") &&
          base::ToLower(line.substr(colon + 1)).find("websocket") != std::string::npos) {
        upgrade = true;
      }
      pos = next + 2;
    }
    if (upgrade && !done_) {
      done_ = true;  // the session owns the stream from here
      relay_->Route(std::move(stream_), std::move(head_), n);
      return;
    }
    Pipe();
  }

  void Pipe() {
    auto self = this->shared_from_this();
    backend_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(backend_port_)),
                           [self](const beast::error_code& ec) {
                             if (ec) return self->Shutdown();
                             // Or each piece after the first waits for the
                             // backend's delayed ACK (40 ms).
                             beast::error_code ignored;
                             self->backend_.set_option(tcp::no_delay(true), ignored);
                             asio::async_write(self->backend_, asio::buffer(self->head_),
                                               [self](const beast::error_code& ec, size_t) {
                                                 if (ec) return self->Shutdown();
                                                 self->PumpUp();
                                                 self->PumpDown();
                                               });
                           });
  }

  void PumpUp() {
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(up_), [self](const beast::error_code& ec, size_t n) {
      if (ec) return self->Shutdown();
      asio::async_write(self->backend_, asio::buffer(self->up_.data(), n),
                        [self](const beast::error_code& ec, size_t) {
                          if (ec) return self->Shutdown();
                          self->PumpUp();
                        });
    });
  }

  void PumpDown() {
    auto self = this->shared_from_this();
    backend_.async_read_some(asio::buffer(down_), [self](const beast::error_code& ec, size_t n) {
      if (ec) return self->Shutdown();
      asio::async_write(self->stream_, asio::buffer(self->down_.data(), n),
                        [self](const beast::error_code& ec, size_t) {
                          if (ec) return self->Shutdown();
                          self->PumpDown();
                        });
    });
  }

  FakeRelay::Impl* relay_;
  Stream stream_;
  tcp::socket backend_;
  int backend_port_;
  std::string head_;
  std::array<char, 16384> up_{};
  std::array<char, 16384> down_{};
  bool done_ = false;
};

}  // namespace

void FakeRelay::Impl::Accept() {
  acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    if (ec) return;  // closed by Stop
    socket.set_option(tcp::no_delay(true));
    if (options.tls) {
      auto c = std::make_shared<FrontConn<beast::ssl_stream<beast::tcp_stream>>>(
          this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), tls), http.port());
      Track(c);
      c->Start();
    } else {
      auto c = std::make_shared<FrontConn<beast::tcp_stream>>(this, beast::tcp_stream(std::move(socket)), http.port());
      Track(c);
      c->Start();
    }
    Accept();
  });
}

template <class Stream>
void FakeRelay::Impl::Route(Stream stream, std::string head, size_t head_size) {
  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  beast::error_code ec;
  parser.put(asio::buffer(head.data(), head_size), ec);
  if (ec || !parser.is_header_done()) {
    beast::get_lowest_layer(stream).close();
    return;
  }
  http::request<http::empty_body> req = parser.release();
  std::string path(req.target().substr(0, req.target().find('?')));
  RelayEndpoint endpoint;
  bool known = false;
  {
    std::lock_guard lock(mu);
    if (auto it = endpoints.find(path); it != endpoints.end() && it->second) {
      endpoint = it->second;
      known = true;
    }
  }
  if (!known) {
    // Answered like the real server answers an unknown path.
    auto s = std::make_shared<Stream>(std::move(stream));
    static const std::string kNotFound =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
        "404 page not found\n";
    asio::async_write(*s, asio::buffer(kNotFound), [s](const beast::error_code&, size_t) {
      beast::error_code ignored;
      beast::get_lowest_layer(*s).socket().close(ignored);
    });
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  auto handle = std::make_shared<PeerHandle>(path, std::move(headers));
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), handle, std::move(endpoint));
  handle->Attach(session);
  Track(session);
  {
    std::lock_guard lock(mu);
    peers[path].push_back(handle);
  }
  cv.notify_all();
  session->Start(std::move(req));
}

bool FakeRelay::Impl::CliEndpoint(RelayPeer& peer, const std::string&, bool first) {
  if (!first) return false;
  TunnelAck ack;
  int seq;
  {
    std::lock_guard lock(mu);
    if (!acks.empty()) {
      ack = acks.front();
      acks.pop_front();
    } else {
      ack = default_ack;
    }
    seq = ++tunnel_seq;
  }
  const std::string id = fmt::format("tun-{}", seq);
  switch (ack) {
    case TunnelAck::kGood:
      peer.Send(TunnelFrameJSON(protocol::kTunnelHandshake, id, 0));
      break;
    case TunnelAck::kEmptyID:
      peer.Send(TunnelFrameJSON(protocol::kTunnelHandshake, "", 0));
      break;
    case TunnelAck::kWrongType:
      peer.Send(TunnelFrameJSON(protocol::kTunnelBindingAnnounce, id, 0));
      break;
    case TunnelAck::kGarbage:
      peer.Send("not json");
      break;
    case TunnelAck::kNone:
      break;
  }
  return true;
}

bool FakeRelay::Impl::NodeEndpoint(RelayPeer& peer, bool first) {
  if (!first) return false;
  std::string reply;
  {
    std::lock_guard lock(mu);
    if (!node_replies.empty()) {
      reply = std::move(node_replies.front());
      node_replies.pop_front();
    } else {
      reply = node_reply;
    }
  }
  if (!reply.empty()) peer.Send(std::move(reply));
  return true;
}

void FakeRelay::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec = RecordOf(req);
  std::optional<FakeReply> reply = replies.Next(rec.path);
  if (!reply) {
    std::vector<RelayService> each;
    {
      std::lock_guard lock(mu);
      each = services;
    }
    for (const auto& service : each) {
      if ((reply = service(rec))) break;
    }
  }
  if (!reply) reply = BuiltIn(rec);
  ReplyRoutes::Send(http, rec, std::move(*reply), res);
}

FakeReply FakeRelay::Impl::BuiltIn(const RecordedRequest& rec) {
  if (auto reply = admin.Serve(rec)) return std::move(*reply);
  if (rec.method == "GET" && rec.path == "/v1/status") {
    return FakeReply::Json(
        R"({"status":"ok","version":"fake","network_model":"qwen3.5:9b","network":{"online_nodes":1,"reliability":null}})");
  }
  if (rec.method == "POST" && rec.path == "/v1/messages") {
    return RelayTextStream({"Hello", " from", " the", " fake", " relay."});
  }
  return FakeReply::Text(404, "404 page not found\n");
}

FakeRelay::FakeRelay() : FakeRelay(Options{}) {}

FakeRelay::FakeRelay(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.options = options;
  auto serve = [&im](const httplib::Request& req, httplib::Response& res) { im.Serve(req, res); };
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) im.http.Handle(method, ".*", serve);
  im.endpoints["/ws/cli"] = [&im](RelayPeer& peer, const std::string& msg, bool first) {
    return im.CliEndpoint(peer, msg, first);
  };
  im.endpoints["/ws/node"] = [&im](RelayPeer& peer, const std::string&, bool first) {
    return im.NodeEndpoint(peer, first);
  };

  if (options.tls) {
    im.cert = MakeTestCertificate();
    im.tls.use_certificate_chain(asio::buffer(im.cert.cert_pem));
    im.tls.use_private_key(asio::buffer(im.cert.key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(ep.protocol());
  im.acceptor.set_option(tcp::acceptor::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen(4096);
  im.port = im.acceptor.local_endpoint().port();
  im.Accept();
  im.thread = std::thread([&im] { im.ioc.run(); });
}

FakeRelay::~FakeRelay() { Stop(); }

void FakeRelay::Stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.stopped) return;
    im.stopped = true;
  }
  asio::post(im.ioc, [&im] {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    std::vector<std::weak_ptr<Closable>> live;
    {
      std::lock_guard lock(im.mu);
      live.swap(im.live);
    }
    for (auto& w : live) {
      if (auto c = w.lock()) c->Shutdown();
    }
  });
  im.work.reset();
  im.thread.join();
  im.http.Stop();
}

std::string FakeRelay::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", impl_->port);
}

int FakeRelay::port() const { return impl_->port; }

const std::string& FakeRelay::ca_pem() const { return impl_->cert.cert_pem; }

void FakeRelay::SetAdminRoster(std::string admin_token, std::string roster_json) {
  impl_->admin.SetRoster(std::move(admin_token), std::move(roster_json));
}

void FakeRelay::SetMetricsPage(std::string page) { impl_->admin.SetMetrics(std::move(page)); }

FakeRelay::Route FakeRelay::On(std::string path) { return Route(this, std::move(path)); }

FakeRelay::Route& FakeRelay::Route::Reply(FakeReply reply) {
  owner_->impl_->replies.Queue(path_, std::move(reply));
  return *this;
}

FakeRelay::Route& FakeRelay::Route::Always(FakeReply reply) {
  owner_->impl_->replies.SetAlways(path_, std::move(reply));
  return *this;
}

std::vector<RecordedRequest> FakeRelay::Requests() const { return impl_->http.requests(); }

std::vector<RecordedRequest> FakeRelay::Requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->http.requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

TestServer& FakeRelay::http() { return impl_->http; }

void FakeRelay::AddService(RelayService service) {
  std::lock_guard lock(impl_->mu);
  impl_->services.push_back(std::move(service));
}

void FakeRelay::SetTunnelAck(TunnelAck ack) {
  std::lock_guard lock(impl_->mu);
  impl_->default_ack = ack;
}

void FakeRelay::QueueTunnelAck(TunnelAck ack) {
  std::lock_guard lock(impl_->mu);
  impl_->acks.push_back(ack);
}

void FakeRelay::SetNodeReply(std::string json) {
  std::lock_guard lock(impl_->mu);
  impl_->node_reply = std::move(json);
}

void FakeRelay::QueueNodeReply(std::string json) {
  std::lock_guard lock(impl_->mu);
  impl_->node_replies.push_back(std::move(json));
}

void FakeRelay::SetEndpoint(std::string path, RelayEndpoint endpoint) {
  std::lock_guard lock(impl_->mu);
  impl_->endpoints.insert_or_assign(std::move(path), std::move(endpoint));
}

std::shared_ptr<RelayPeer> FakeRelay::WaitPeer(std::string_view path, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  std::shared_ptr<RelayPeer> out;
  impl_->cv.wait_for(lock, timeout, [&] {
    auto it = impl_->peers.find(path);
    if (it == impl_->peers.end() || it->second.size() <= n) return false;
    out = it->second[n];
    return true;
  });
  return out;
}

std::vector<std::shared_ptr<RelayPeer>> FakeRelay::Peers(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->peers.find(path);
  return it == impl_->peers.end() ? std::vector<std::shared_ptr<RelayPeer>>{} : it->second;
}

// ---- Bodies and frames ----

std::string RelaySSE(const protocol::StreamingFrame& frame) {
  return fmt::format("event: {}\ndata: {}\n\n", frame.frame_type, frame.ToJSON());
}

std::string RelaySSEComment(std::string_view text) { return fmt::format(": {}\n\n", text); }

FakeReply RelayTextStream(const std::vector<std::string>& pieces, std::string request_id) {
  FakeReply r = FakeReply::Events();
  int64_t seq = 0;
  auto frame = [&](std::string_view type, std::string payload, bool final, std::string metadata = "") {
    protocol::StreamingFrame f{.protocol_version = protocol::kProtocolVersion,
                               .frame_type = std::string(type),
                               .request_id = request_id,
                               .sequence = seq++,
                               .payload = std::move(payload),
                               .is_final = final};
    if (!metadata.empty()) f.metadata = base::json::Raw::Trusted(std::move(metadata));
    r.Raw(RelaySSE(f));
  };
  for (const auto& p : pieces) frame(protocol::kFrameTextDelta, p, false);
  frame(protocol::kFrameMessageEnd, "", false);
  frame(protocol::kFrameDone, "", true,
        fmt::format(R"({{"stop_reason":"end_turn","output_tokens":{}}})", pieces.size()));
  return r;
}

std::string TunnelFrameJSON(std::string_view frame_type, std::string_view tunnel_id, int64_t sequence,
                            std::string_view payload) {
  protocol::TunnelFrame f{.protocol_version = protocol::kProtocolVersion,
                          .frame_type = std::string(frame_type),
                          .tunnel_id = std::string(tunnel_id),
                          .sequence = sequence};
  if (!payload.empty()) {
    auto raw = base::json::Raw::Parse(payload);
    if (!raw) throw std::invalid_argument("TunnelFrameJSON: payload is not JSON");
    f.payload = std::move(*raw);
  }
  return f.ToJSON();
}

}  // namespace vornami::testutil

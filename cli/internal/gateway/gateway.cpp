// Construction, the HTTP server and its routes, CORS, the chat door and the
// in-process proxy call, status and health.
#include "gateway/gateway.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/text.h"
#include "connect/content_server.h"
#include "connect/proxy.h"
#include "connect/relay/relay_client.h"
#include "connect/relay/tunnel.h"
#include "gateway/internal/chat.h"
#include "httpserve/local_only.h"
#include "httpserve/response.h"
#include "httpserve/server.h"
#include "optimize/pipeline.h"
#include "optimize/session_state.h"
#include "session/session.h"

namespace vornami::gateway {
namespace json = base::json;
using namespace std::chrono_literals;

// Assembles the gateway and carries requests from the HTTP server to the in-process proxy. New
// checks the settings and wires store, relay client, tunnel, content server and proxy together;
// ListenAndServe then binds, publishes the address and serves until its context ends. A chat
// request passes the method, authorization, size and body checks in handleChat before it reaches
// the web-search loop or callProxy. This struct is what ListenAndServe, its chat handlers, the
// shutdown thread and BoundAddr share: flags and a count under one mutex, with a condition
// variable that announces changes.
struct Gateway::Server {
  // Keeps the server alive after ListenAndServe has moved it here; the serving code goes on
  // through a raw pointer to it.
  std::unique_ptr<httplib::Server> http;
  mutable std::mutex mu;  // guards the members below
  mutable std::condition_variable changed;
  std::string bound;      // "host:port" once bound
  bool served = false;    // ListenAndServe returned
  bool stopping = false;  // the owner's context ended
  // Status and health requests are not counted, so shutdown doesn't wait for them.
  int64_t active = 0;     // chat handlers running
};

// The tunnel can be null here: when the session store fails to open, New drops a gateway that has
// none yet.
Gateway::~Gateway() {
  // The tunnel's own tasks keep it alive until it is closed.
  if (tunnel_) tunnel_->Close();
}

// Message comes before type and a newline ends the body; the tests compare these answers byte for
// byte.
void writeJSONError(httpserve::ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  json::Writer body;
  body.BeginObject().Key("error").BeginObject().Field("message", message).Field("type", type).EndObject().EndObject();
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body.str() + "\n");
}

// The scheme must match exactly, case and single space included: "Bearer abc" leaves "abc" to
// compare. An empty token matches nothing, so a bare "Bearer " can't pass when no token is set.
bool bearerMatches(std::string_view given, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (token.empty() || !given.starts_with(kScheme)) return false;
  given.remove_prefix(kScheme.size());
  // Digests of equal length, compared in constant time: neither the token's
  // bytes nor its length show in the time taken.
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
  // Both are local arrays, not pointers, so sizeof gives the full digest length of 32 bytes.
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// Settings are checked in a fixed order before anything is opened, so an empty Config reports the
// relay URL first. After that only the session store can make construction fail; a tunnel that
// doesn't connect is logged and left for later.
base::Result<std::unique_ptr<Gateway>> New(Config cfg, Logger logger) {
  if (cfg.RelayURL.empty()) return base::Fail("gateway: relay URL is required");
  if (cfg.RelayToken.empty()) return base::Fail("gateway: relay token is required");
  if (!cfg.Optimize) return base::Fail("gateway: optimize config is required");
  if (!logger) logger = &logx::Log;

  std::unique_ptr<Gateway> gw(new Gateway());
  auto store = session::Store::New(cfg.SessionRoot);
  if (!store) return base::Fail(base::Error::Wrap("gateway: open session store", store.error()));
  // Ownership becomes shared here because the content server and the proxy are given the same
  // store.
  gw->store_ = std::shared_ptr<session::Store>(std::move(*store));

  gw->relay_ = std::make_shared<relay::RelayClient>(relay::NewRelayClient(cfg.RelayURL, cfg.RelayToken));
  gw->tunnel_ = relay::TunnelClient::New(cfg.RelayURL, cfg.RelayToken, cfg.UserID,
                                           relay::TunnelConfig{.IdleTimeout = 600s,
                                                                 .ReconnectMinWait = 250ms,
                                                                 .ReconnectMaxWait = 30s});
  gw->content_ = connect::NewContentServer(gw->store_, gw->tunnel_, gw->store_);
  // The handler is installed before the first connection attempt, so a frame arriving right after
  // connecting finds it. It captures the content server by shared pointer, which keeps that server
  // alive as long as the handler exists.
  gw->tunnel_->SetHandler([server = gw->content_](const base::Context& ctx, const protocol::TunnelFrame& f) {
    return server->HandleTunnelFrame(ctx, f);
  });
  gw->relay_->Tunnel = gw->tunnel_;
  // The attempt is bounded, so an unreachable relay delays construction by about 5 s at most.
  if (auto st = gw->tunnel_->EnsureOpen(base::Context::Background().WithTimeout(5s)); !st) {
    logger(logx::Level::kWarn, "gateway: initial tunnel connect failed — will retry lazily",
           {{"error", st.error().message()}});
  }

  // Zero or a negative size selects 10 MB; a positive one, say 25, is used as given.
  const int64_t shadow_mb = cfg.Optimize->ContextShadowMaxMB > 0 ? cfg.Optimize->ContextShadowMaxMB : 10;
  gw->state_ = optimize::NewSessionState(shadow_mb);

  gw->proxy_ = std::make_unique<connect::Proxy>();
  connect::Proxy& p = *gw->proxy_;
  p.RelayClient = gw->relay_;
  p.Model = cfg.Model;
  p.LocalNodeID = cfg.LocalNodeID;
  p.OptimizeConfig = cfg.Optimize;
  p.OptPipeline = std::shared_ptr<optimize::Pipeline>(optimize::NewPipeline(cfg.Optimize));
  p.CLIVersion = cfg.Version;
  // The shadow store and the session handed over below belong to the same state object, so the
  // proxy and sessionState() see the same entries.
  p.ShadowStore = gw->state_->Shadow;
  p.Session = gw->state_;
  p.WebSearch = cfg.WebSearch;
  p.SessionStore = gw->store_;

  logger(logx::Level::kInfo, "gateway: reverse tunnel armed", {{"session_store", gw->store_->Root().string()}});
  // Moved last, since the lines above still read fields of cfg and call the logger.
  gw->cfg_ = std::move(cfg);
  gw->logger_ = std::move(logger);
  // Created here and not in ListenAndServe, so that BoundAddr can already wait on it before
  // serving starts.
  gw->server_ = std::make_shared<Gateway::Server>();
  return gw;
}

// The checks run in order: method, admission, size, then parsing. A caller that isn't admitted
// gets 401 whatever its body holds, and each refusal is answered before the proxy is involved.
void Gateway::handleChat(const base::Context& ctx, const httplib::Request& req, httpserve::ResponseWriter& w) {
  if (req.method != "POST") {
    writeJSONError(w, 405, "method_not_allowed", "Only POST is supported.");
    return;
  }
  // With a token set the peer address no longer matters: a loopback client must present the token
  // as well. Without one, the address alone decides.
  const bool allowed = cfg_.AuthToken.empty() ? httpserve::IsLoopbackAddress(req.remote_addr)
                                              : bearerMatches(req.get_header_value("Authorization"), cfg_.AuthToken);
  if (!allowed) {
    writeJSONError(w, 401, "unauthorized", "Missing or invalid authorization.");
    return;
  }
  // A body of exactly kMaxChatBody bytes passes. The server's own limit lies 64 KiB higher, so a
  // slightly larger body still arrives here and gets the JSON answer.
  if (req.body.size() > kMaxChatBody) {
    writeJSONError(w, 413, "request_too_large", "Request body too large.");
    return;
  }
  auto body = adaptChatBody(req.body);
  if (!body) {
    writeJSONError(w, 400, "invalid_request", body.error().message());
    return;
  }
  if (webSearchEnabled()) {
    runWebSearchChat(w, ctx, *body);
    return;
  }
  callProxy(ctx, w, std::move(*body));
}

// Builds a fresh request around the adapted body; none of the client's headers, its Authorization
// included, are carried over. The proxy writes its answer directly to w.
void Gateway::callProxy(const base::Context& ctx, httpserve::ResponseWriter& w, std::string body) {
  // A request from this machine as far as the proxy can tell: it serves
  // loopback peers only, and the gateway has done its own admission.
  httplib::Request req;
  req.method = "POST";
  // Both chat routes end up on this one path, whichever the client used.
  req.path = "/v1/messages";
  req.remote_addr = "127.0.0.1";
  req.remote_port = 1;
  req.set_header("Content-Type", "application/json");
  req.body = std::move(body);
  proxy_->HandleMessages(ctx, req, w);
}

void Gateway::handleStatus(const httplib::Request&, httpserve::ResponseWriter& w) {
  auto status = relay_->GetStatus();
  if (!status) {
    // The cause goes to the log only; the client gets a fixed message.
    logger_(logx::Level::kWarn, "gateway: relay status failed", {{"err", status.error().message()}});
    writeJSONError(w, 502, "relay_unavailable", "Could not reach the relay.");
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  // Set on success only, so the 502 above carries no permission to cache it.
  w.SetHeader("Cache-Control", "public, max-age=10");
  w.WriteHeader(200);
  w.Write(status->ToJSON() + "\n");
}

// Reports "ok" whenever the process can answer, even with the tunnel down; tunnel_open is read
// afresh on each request and shows the connection.
void Gateway::handleHealth(const httplib::Request&, httpserve::ResponseWriter& w) {
  json::Writer body;
  body.BeginObject()
      .Field("network_model", cfg_.Model)
      .Field("relay_url", cfg_.RelayURL)
      .Field("session_store", store_->Root().string())
      .Field("status", "ok")
      .Field("tunnel_armed", tunnel_ != nullptr)
      .Field("tunnel_open", tunnel_ != nullptr && tunnel_->IsConnected())
      .EndObject();
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body.str() + "\n");
}

namespace {

// "host:port" split; an empty host (":8088") means every interface.
base::Result<std::pair<std::string, int>> SplitListenAddr(std::string_view addr) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080"; the
  // brackets are then stripped to give "::1".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(fmt::format("listen tcp {}: missing port in address", addr));
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = base::ParseInt(addr.substr(colon + 1));
  if (!port) return base::Fail(fmt::format("listen tcp {}: invalid port", addr));
  if (host.empty()) host = "0.0.0.0";
  return std::pair{host, static_cast<int>(*port)};
}

}  // namespace

// Binds first, then blocks the calling thread in the accept loop while a second thread watches ctx
// and drives the shutdown. That thread is joined before the return, so its references to local
// variables stay valid.
base::Status Gateway::ListenAndServe(const base::Context& ctx) {
  // Runs on every return path, so a caller waiting in BoundAddr wakes at once when the address is
  // bad or the port is taken.
  auto finished = [this] {
    std::lock_guard lock(server_->mu);
    server_->served = true;
    server_->changed.notify_all();
  };
  auto where = SplitListenAddr(cfg_.ListenAddr);
  if (!where) {
    finished();
    return base::Fail(where.error());
  }
  // Requests outlive the owner's context by the shutdown's grace period.
  const base::Context requests = base::Context::Background().WithCancel();
  // Wraps a handler so that active rises before it runs and falls after it. The lock is not held
  // during the call, so chats run side by side; the notification lets the shutdown thread see the
  // count reach zero.
  auto counted = [this](httpserve::Handler h) -> httpserve::Handler {
    return [this, h = std::move(h)](const base::Context& c, const httplib::Request& req,
                                    httpserve::ResponseWriter& w) {
      {
        std::lock_guard lock(server_->mu);
        ++server_->active;
      }
      h(c, req, w);
      std::lock_guard lock(server_->mu);
      --server_->active;
      server_->changed.notify_all();
    };
  };
  auto chat = httpserve::Adapt(
      counted([this](const base::Context& c, const httplib::Request& req, httpserve::ResponseWriter& w) {
        handleChat(c, req, w);
      }),
      requests);
  auto status = httpserve::Adapt(
      [this](const base::Context&, const httplib::Request& req, httpserve::ResponseWriter& w) {
        handleStatus(req, w);
      },
      requests);
  auto health = httpserve::Adapt(
      [this](const base::Context&, const httplib::Request& req, httpserve::ResponseWriter& w) {
        handleHealth(req, w);
      },
      requests);
  // The whole request within 60 s, its headers within 10 s.
  auto http = httpserve::NewServer({.request_timeout = std::chrono::seconds(60)});
  // Registered for the other methods too, so that a GET reaches handleChat and gets its JSON 405
  // instead of the router's 404.
  for (const char* path : {"/v1/messages", "/api/chat"}) {
    http->Get(path, chat).Post(path, chat).Put(path, chat).Delete(path, chat).Patch(path, chat);
  }
  http->Get("/api/status", status).Post("/api/status", status).Put("/api/status", status);
  http->Delete("/api/status", status).Patch("/api/status", status);
  http->Get("/health", health).Post("/health", health).Put("/health", health);
  http->Delete("/health", health).Patch("/health", health);
  // CORS: every answer carries the headers (404s and errors too), and a
  // preflight on any path is answered here.
  http->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The configured origin is sent whatever Origin the request names.
    if (!cfg_.AllowedOrigin.empty()) {
      res.set_header("Access-Control-Allow-Origin", cfg_.AllowedOrigin);
      res.set_header("Vary", "Origin");
      res.set_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
      res.set_header("Access-Control-Max-Age", "86400");
    }
    // Browsers send preflights without the Authorization header, so they are answered before any
    // handler could ask for it.
    if (req.method == "OPTIONS") {
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    // Routing goes on, and the headers set above stay on the response.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A kept connection idle for 120 s; answers stream as long as the proxy
  // streams.
  http->set_keep_alive_timeout(120);
  // The chat door's own cap answers 413 in JSON; this is the server's
  // ceiling beyond it.
  http->set_payload_max_length(kMaxChatBody + (64 << 10));

  // Binding is separate from listening, so the real port is known and published before the first
  // request is served.
  auto bound = httpserve::Bind(*http, where->first, where->second);
  if (!bound) {
    finished();
    return base::Fail(bound.error());
  }
  // Taken before the move below empties the local pointer.
  httplib::Server* raw = http.get();
  {
    std::lock_guard lock(server_->mu);
    server_->http = std::move(http);
    server_->bound = fmt::format("{}:{}", where->first, *bound);
    server_->changed.notify_all();
  }

  // Waits for the owner's context, or for the server's own end.
  const base::Context watch = ctx.WithCancel();
  std::atomic<bool> listening_ended{false};
  std::thread shutdown([this, watch, requests, raw, ctx, &listening_ended] {
    // The hour is no deadline; the loop just sleeps again until the watch context ends.
    while (watch.SleepFor(1h)) {
    }
    // The watch context ends in both cases, so ctx itself tells an owner's stop from the server's
    // own end.
    if (!ctx.Done()) return;  // the server ended by itself
    std::unique_lock lock(server_->mu);
    // Set before the server is told to stop, so the serving thread takes the end of listening as
    // requested and not as a failure.
    server_->stopping = true;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Returns as soon as no chat is running, or after 5 s. The wait releases the mutex, which the
    // handlers need to lower the count.
    server_->changed.wait_until(lock, deadline, [this] { return server_->active == 0; });
    // Must come before the stop loop: a finishing chat takes this mutex, and holding it here would
    // keep the server from ever ending.
    lock.unlock();
    requests.Cancel();  // streams still running end now, each as a whole answer
    // A stop before the server has begun to listen is lost: repeat it.
    while (!listening_ended.load()) {
      raw->stop();
      std::this_thread::sleep_for(20ms);
    }
  });
  logger_(logx::Level::kInfo, "gateway: listening", {{"addr", cfg_.ListenAddr}});
  const bool ok = raw->listen_after_bind();
  // The flag ends the shutdown thread's stop loop, and the cancel wakes it if the server ended by
  // itself. Both must precede the join, which would otherwise wait forever.
  listening_ended.store(true);
  watch.Cancel();
  shutdown.join();
  bool stopping = false;
  {
    std::lock_guard lock(server_->mu);
    stopping = server_->stopping;
  }
  finished();
  // A false result counts as an error only when nobody asked for the stop.
  if (!ok && !stopping) return base::Fail(fmt::format("gateway: serve {}: server stopped", cfg_.ListenAddr));
  return {};
}

// Wakes on a bound address or on the end of serving. The result is empty after a timeout or a
// failed bind; once set, the address stays, even after the server has stopped.
std::string Gateway::BoundAddr(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(server_->mu);
  server_->changed.wait_for(lock, timeout, [&] { return !server_->bound.empty() || server_->served; });
  return server_->bound;
}

}  // namespace vornami::gateway

// The chat gateway: a headless HTTP server through which browser chat
// clients use the network with the user's relay account.
//
//   gateway::Config cfg{.RelayURL = url, .RelayToken = token, .Optimize = opt};
//   auto gw = gateway::New(cfg);
//   if (!gw) return base::Fail(gw.error());
//   (void)(*gw)->ListenAndServe(ctx);  // until ctx ends
//
// Chat requests ("/v1/messages", "/api/chat") are adapted (an outer
// {"payload": ...} unwrapped, attached PDFs turned into text, streaming
// forced) and handed to a proxy that runs inside this process, whose relay
// road answers them as an event stream. With web search on, the gateway
// first runs the model's WebSearch and WebFetch calls itself (a bounded
// loop). The gateway owns the session store, the reverse tunnel and the
// content server that let serving nodes fetch offloaded tool outputs.
//
// Files: gateway.cpp (construction, server, routes, CORS, authorization,
// status and health), adapt.cpp (body adaptation and PDF text),
// web_search.cpp (the web-search loop).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "logx/logx.h"
#include "optimize/config.h"
#include "websearch/websearch.h"

namespace httplib {
struct Request;
}  // namespace httplib

namespace vornami::httpserve {
class ResponseWriter;
}  // namespace vornami::httpserve

namespace vornami::optimize {
class SessionState;
}  // namespace vornami::optimize

namespace vornami::session {
class Store;
}  // namespace vornami::session

namespace vornami::relay {
class TunnelClient;
struct RelayClient;
}  // namespace vornami::relay

namespace vornami::connect {
class Proxy;
class ContentServer;
}  // namespace vornami::connect

namespace vornami::gateway {

// The gateway's settings, copied at construction.
struct Config {
  std::string RelayURL{};     // required
  std::string RelayToken{};   // required: the relay client's key and the tunnel's bearer
  std::string UserID{};       // sent in the tunnel handshake
  std::string LocalNodeID{};  // handed to the proxy
  std::string Model{};        // network model for requests that name none
  std::string ListenAddr{};   // "host:port"; ":8088" listens on every interface
  std::string SessionRoot{};  // empty: ~/.vornami/sessions
  std::string AllowedOrigin{};  // CORS origin; empty sends no CORS headers
  // Bearer token chat clients must present; empty serves loopback peers only.
  std::string AuthToken{};
  std::string Version{};
  websearch::Config WebSearch{.Enabled = false};
  std::shared_ptr<optimize::OptimizeConfig> Optimize{};  // required
};

// A structured logger: level, fixed message, key-value attributes.
using Logger = std::function<void(logx::Level level, std::string_view msg,
                                  std::initializer_list<std::pair<std::string_view, std::string>> attrs)>;

class Gateway;

// Builds the gateway: checks the required settings ("gateway: relay URL is
// required", "gateway: relay token is required", "gateway: optimize config
// is required"), opens the session store ("gateway: open session store:
// %w"), builds the relay client, the tunnel and its content server, tries
// the tunnel once (a failure is only logged), and the proxy. A null logger
// logs through the process logger.
base::Result<std::unique_ptr<Gateway>> New(Config cfg, Logger logger = nullptr);

// Threads: the HTTP server runs each request on a task of its own; all share
// the proxy, the optimizer's session state, the session store, the tunnel
// and the relay client, which lock themselves. The gateway keeps no mutable
// state of its own after New except the server handle (mu_). The owner keeps
// it alive until ListenAndServe has returned.
class Gateway {
 public:
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Serves on ListenAddr until `ctx` ends, then shuts the server down (at
  // most 5 s for running requests) and returns no error; any other failure
  // of the server (the address in use) is returned.
  base::Status ListenAndServe(const base::Context& ctx);

  // "host:port" once the server is bound (waits up to `timeout`); empty
  // before. For owners that listen on port 0.
  std::string BoundAddr(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The rest is the package's own (the routes and their tests).
  void handleChat(const base::Context& ctx, const httplib::Request& req, httpserve::ResponseWriter& w);
  void handleStatus(const httplib::Request& req, httpserve::ResponseWriter& w);
  void handleHealth(const httplib::Request& req, httpserve::ResponseWriter& w);
  // Runs a chat body through the in-process proxy, which writes the answer.
  void callProxy(const base::Context& ctx, httpserve::ResponseWriter& w, std::string body);
  // The web-search loop (web_search.cpp).
  void runWebSearchChat(httpserve::ResponseWriter& w, const base::Context& ctx, std::string_view body);
  std::string executeWebToolCall(const base::Context& ctx, std::string_view id, std::string_view name,
                                 std::string_view input);
  bool webSearchEnabled() const { return cfg_.WebSearch.Enabled; }
  connect::Proxy& proxy() { return *proxy_; }
  const std::shared_ptr<relay::TunnelClient>& tunnel() const { return tunnel_; }
  const std::shared_ptr<session::Store>& store() const { return store_; }
  const std::shared_ptr<optimize::SessionState>& sessionState() const { return state_; }

 private:
  friend base::Result<std::unique_ptr<Gateway>> New(Config cfg, Logger logger);
  Gateway() = default;

  Config cfg_;
  Logger logger_;
  std::unique_ptr<connect::Proxy> proxy_;
  std::shared_ptr<relay::TunnelClient> tunnel_;
  std::shared_ptr<session::Store> store_;
  std::shared_ptr<relay::RelayClient> relay_;
  std::shared_ptr<connect::ContentServer> content_;
  std::shared_ptr<optimize::SessionState> state_;

  struct Server;
  std::shared_ptr<Server> server_;
};

}  // namespace vornami::gateway

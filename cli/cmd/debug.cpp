/*
 * Registers the `debug` parent command and gives its subcommands a shared way to reach the relay.
 * resolveDebugRelaySettings settles the URL and token, and openDebugTunnel uses them to connect a
 * session store, a content server and a tunnel client. The resulting DebugTunnel keeps these parts
 * together and closes the tunnel when destroyed.
 */
#include "cmd/commands.h"
#include "cmd/internal/debug_settings.h"

#include "connect/content_server.h"
#include "session/session.h"

namespace vornami::cmd {

// The developer commands hang below `debug`; it has no runner of its own.
void AddDebugCommand(Command& root) {
  root.AddCommand({
      .use = "debug",
      .short_help = "Diagnostic tools for troubleshooting",
  });
}

// A configuration that fails to load is not an error here; cfg just stays empty. For URL and token
// alike, a flag that was given beats the configuration, and the built-in default fills whatever is
// still empty. A flag given as an empty string therefore leads to the default, not to the
// configured value.
DebugRelaySettings resolveDebugRelaySettings(const Command& cmd) {
  DebugRelaySettings s;
  if (auto cfg = config::Load()) s.cfg = std::move(*cfg);
  if (cmd.Changed("relay-url")) {
    s.relay_url = cmd.GetString("relay-url");
  } else if (s.cfg && !s.cfg->RelayURL.empty()) {
    s.relay_url = s.cfg->RelayURL;
  }
  if (s.relay_url.empty()) s.relay_url = config::DefaultRelayURL();
  if (cmd.Changed("token")) {
    s.token = cmd.GetString("token");
  } else if (s.cfg && !s.cfg->RelayToken.empty()) {
    s.token = s.cfg->RelayToken;
  }
  if (s.token.empty()) s.token = config::DefaultToken();
  return s;
}

// The pointer is still null if the object is destroyed before a tunnel was assigned.
DebugTunnel::~DebugTunnel() {
  if (tunnel) tunnel->Close();
}

// The error names the step that failed, so a caller can tell a store problem from a connection
// problem.
std::expected<std::unique_ptr<DebugTunnel>, DebugTunnelError> openDebugTunnel(
    const DebugRelaySettings& s, const base::Context& ctx) {
  auto opened = session::Store::New("");
  if (!opened) {
    return std::unexpected(DebugTunnelError{DebugTunnelStep::kStore, base::Error::Wrap("session store", opened.error())});
  }
  std::shared_ptr<session::Store> store = std::move(*opened);
  relay::TunnelConfig tc;
  tc.IdleTimeout = std::chrono::seconds(600);
  tc.ReconnectMinWait = std::chrono::milliseconds(250);
  tc.ReconnectMaxWait = std::chrono::seconds(30);
  auto t = std::make_unique<DebugTunnel>();
  t->tunnel = relay::TunnelClient::New(s.relay_url, s.token, s.cfg ? s.cfg->UserID : "", tc);
  std::shared_ptr<connect::ContentServer> server = connect::NewContentServer(store, t->tunnel, store);
  // Set before EnsureOpen, so a frame that arrives as soon as the tunnel is open finds its
  // handler. The lambda shares ownership of the server.
  t->tunnel->SetHandler([server](const base::Context& c, const protocol::TunnelFrame& f) {
    return server->HandleTunnelFrame(c, f);
  });
  t->keep = std::make_shared<std::pair<std::shared_ptr<session::Store>, std::shared_ptr<connect::ContentServer>>>(
      store, server);
  if (auto st = t->tunnel->EnsureOpen(ctx); !st) {
    // Returning here destroys `t`, whose destructor closes the tunnel.
    return std::unexpected(DebugTunnelError{DebugTunnelStep::kOpen, st.error()});
  }
  return t;
}

}  // namespace vornami::cmd

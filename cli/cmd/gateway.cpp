// `vornami gateway`: the headless chat gateway as a long-lived server, its
// settings from flags, then the environment, then the configuration file.
#include <signal.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/signals.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/root.h"
#include "config/config.h"
#include "connect/relay/relay_client.h"
#include "gateway/gateway.h"
#include "logx/logx.h"
#include "optimize/config.h"
#include "websearch/websearch.h"

namespace vornami::cmd {

namespace {

// The flag when the user typed it (even empty), else the trimmed variable
// when set, else the fallback.
std::string resolveStr(const Command& cmd, std::string_view flag, const char* variable, std::string fallback) {
  // A flag typed as empty stops the search here, so `--auth-token ""` switches off a token set in
  // the environment. A blank variable, in contrast, counts as unset.
  if (cmd.Changed(flag)) return cmd.GetString(flag);
  if (const char* v = std::getenv(variable)) {
    std::string trimmed = base::TrimSpace(v);
    if (!trimmed.empty()) return trimmed;
  }
  return fallback;
}

// An unset variable and one holding only blanks both give "".
std::string envTrimmed(const char* variable) {
  const char* v = std::getenv(variable);
  return v == nullptr ? "" : base::TrimSpace(v);
}

// Any failure to get the status becomes "", so a relay that does not answer does not keep the
// gateway from starting.
std::string tryRelayStatusModel(const std::string& relay_url, const std::string& token) {
  auto st = relay::NewRelayClient(relay_url, token).GetStatus();
  return st ? st->network_model : "";
}

bool isLoopbackHost(std::string_view host) {
  // Takes the brackets off an IPv6 host, "[::1]" to "::1". The size test comes first because
  // front() and back() need a non-empty view, and a lone "[" would make the length wrap around.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Compares text only and looks up no names.
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// An open gateway spends the user's relay credit for whoever reaches it: it
// listens on loopback only unless chat clients must show a token.
base::Result<std::string> guardListenAddr(const std::string& addr, bool has_auth_token) {
  // With a token, the address goes through as given, and its form is not checked here.
  if (has_auth_token) return addr;
  // The last colon is the one before the port, since IPv6 hosts have colons of their own:
  // "[::1]:8088" splits into "[::1]" and "8088".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(fmt::format("gateway: invalid listen address {}: want host:port", base::Quote(addr)));
  }
  std::string_view host = std::string_view(addr).substr(0, colon);
  if (host.empty()) {
    std::string loopback = "127.0.0.1" + addr.substr(colon);
    logx::Printf("[gateway] no auth token set: listening on loopback only ({})", loopback);
    return loopback;
  }
  if (!isLoopbackHost(host)) {
    return base::Fail(fmt::format(
        "gateway: refusing to listen on {} without an auth token — set --auth-token (or "
        "VORNAMI_GATEWAY_AUTH_TOKEN), or listen on 127.0.0.1",
        addr));
  }
  return addr;
}

// Settles the settings, then serves until a signal arrives or the server ends by itself. The order
// matters: the relay token must be known before the relay is asked for a model, and the auth token
// before the listen address is judged.
base::Status runGateway(Command& cmd) {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  gateway::Config gw;
  gw.RelayURL = resolveStr(cmd, "relay-url", "VORNAMI_RELAY_URL", cfg->RelayURL);
  gw.RelayToken = resolveStr(cmd, "relay-token", "VORNAMI_RELAY_TOKEN", cfg->RelayToken);
  if (gw.RelayToken.empty()) {
    // Reached only when flag, variable and file all gave no token. The result is read back from
    // `cfg`, which the call receives, and a failure here ends the command.
    if (auto ensured = config::EnsureRelayToken(base::Context::Background(), *cfg); !ensured) {
      return base::WrapFail("gateway needs a relay token", ensured.error());
    }
    gw.RelayToken = cfg->RelayToken;
  }
  gw.UserID = resolveStr(cmd, "user-id", "VORNAMI_USER_ID", cfg->UserID);
  gw.ListenAddr = resolveStr(cmd, "listen", "VORNAMI_GATEWAY_LISTEN", ":8088");
  gw.Model = resolveStr(cmd, "model", "VORNAMI_GATEWAY_MODEL", cfg->Model);
  gw.SessionRoot = resolveStr(cmd, "session-root", "VORNAMI_GATEWAY_SESSION_ROOT", "");
  gw.AllowedOrigin = resolveStr(cmd, "cors-origin", "VORNAMI_GATEWAY_CORS", "");
  gw.AuthToken = resolveStr(cmd, "auth-token", "VORNAMI_GATEWAY_AUTH_TOKEN", "");
  auto listen = guardListenAddr(gw.ListenAddr, !gw.AuthToken.empty());
  if (!listen) return base::Fail(listen.error());
  gw.ListenAddr = *listen;
  // The relay is asked only when no model was chosen and its address is known. If it names none,
  // the model stays empty and startup goes on.
  if (gw.Model.empty() && !gw.RelayURL.empty()) {
    if (std::string model = tryRelayStatusModel(gw.RelayURL, gw.RelayToken); !model.empty()) {
      gw.Model = model;
      logx::Printf("[gateway] resolved network model from relay: {}", model);
    }
  }
  gw.WebSearch = websearch::WebSearchConfig(*cfg);
  // Replaces whatever the configuration said about web search being on: only the flag or the
  // variable decides. The variable must read "true" in any letter case; "1" does not count.
  gw.WebSearch.Enabled = cmd.GetBool("web-search") || base::ToLower(envTrimmed("VORNAMI_GATEWAY_WEB_SEARCH")) == "true";
  if (std::string key = envTrimmed("VORNAMI_TINYFISH_API_KEY"); !key.empty()) gw.WebSearch.TinyFishAPIKey = key;
  gw.LocalNodeID = cfg->RelayNodeID;
  gw.Version = std::string(Version());
  gw.Optimize = std::make_shared<optimize::OptimizeConfig>(optimize::OptimizeConfigOf(*cfg));

  // `gw` is moved from here, so every setting must be in place above this line.
  auto server = gateway::New(std::move(gw));
  if (!server) return base::Fail(server.error());
  base::Context ctx = base::Context::Background().WithCancel();
  base::SignalSubscription signals({SIGINT, SIGTERM});
  // Waits for a signal beside the blocking server call and turns it into a cancel of `ctx`. The
  // context is captured by copy, the subscription by reference, so the thread must be joined
  // before `signals` goes out of scope.
  std::thread stopper([&signals, ctx] {
    if (signals.Next()) ctx.Cancel();
  });
  base::Status st = (*server)->ListenAndServe(ctx);
  // When the server ends without a signal, the thread is still waiting in Next(); Stop() releases
  // it so that join() can return. Leaving the function without the join would end the process, as
  // a std::thread may not be destroyed while joinable.
  signals.Stop();
  stopper.join();
  return st;
}

}  // namespace

// Adds the command and its flags to `root`; no configuration is read until the command runs.
void AddGatewayCommand(Command& root) {
  Command& gw = root.AddCommand({
      .use = "gateway",
      .short_help = "Run a headless chat gateway (server-side requester for browser clients)",
      .long_help =
          "Runs a server-side requester that browser clients can use to reach the\nnetwork. It holds the relay "
          "reverse tunnel and content store open,\ntranslates incoming Anthropic Messages requests into network "
          "envelopes, and\nstreams responses back — the role the CLI plays for a local agent, run as a\nserver so "
          "a stateless browser/serverless front-end can use the network.\n\nRelay credentials are read from "
          "flags, then environment, then\n~/.vornami/config.toml:\n  --relay-url   / VORNAMI_RELAY_URL\n  "
          "--relay-token / VORNAMI_RELAY_TOKEN\n  --user-id     / VORNAMI_USER_ID",
      .run = [](Command& cmd, const Args&) { return runGateway(cmd); },
  });
  FlagSet& f = gw.Flags();
  // This default serves the flag itself; `runGateway` reads a flag only when it was typed and
  // otherwise uses its own ":8088". Change both together.
  f.String("listen", ":8088", "Browser-facing listen address");
  f.String("relay-url", "", "Relay base URL (default: env/config)");
  f.String("relay-token", "", "Relay API token (default: env/config)");
  f.String("user-id", "", "Relay user id for the tunnel handshake (default: env/config)");
  f.String("model", "", "Network model to route to (default: resolved from relay)");
  f.String("session-root", "", "Content store root (default: ~/.vornami/sessions)");
  f.String("cors-origin", "", "Access-Control-Allow-Origin value (empty = same-origin only)");
  f.String("auth-token", "",
           "Require this bearer token on chat requests (empty = loopback only; set for a public gateway)");
  f.Bool("web-search", false, "Enable the gateway web-search tool loop (executes searches with the gateway's own backend)");
}

}  // namespace vornami::cmd

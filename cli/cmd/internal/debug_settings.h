// Helpers shared by the developer commands under `debug`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "connect/relay/tunnel.h"

#include "cmd/commands.h"
#include "config/config.h"

namespace vornami::cmd {

// Whether the model's template or model file (Ollama's /api/show) names a
// tool-calling token; false whenever the call or its answer fails.
bool checkTemplateForTools(const std::string& ollama_url, const std::string& model);

inline constexpr const char* kNoRelayTokenText =
    "no relay token available — run `vornami login` or set relay_token in config";

// Relay address and token of a command with --relay-url and --token: a flag
// given on the command line wins, then the configuration's value, then the
// built-in address and the default access token (empty unless the build
// sets one).
struct DebugRelaySettings {
  std::string relay_url;
  std::string token;
  std::optional<config::Config> cfg;  // absent when it could not be loaded
};
DebugRelaySettings resolveDebugRelaySettings(const Command& cmd);

// A reverse tunnel for one developer request: the session store at its
// default place, a content server answering the relay's content requests
// from it, and the tunnel opened within `ctx`. Errors "session store: %w"
// and the tunnel's own opening error (callers word it).
struct DebugTunnel {
  std::shared_ptr<relay::TunnelClient> tunnel;
  std::shared_ptr<void> keep;  // the store and content server behind it
  ~DebugTunnel();
};
enum class DebugTunnelStep { kStore, kOpen };
struct DebugTunnelError {
  DebugTunnelStep step;
  base::Error error;
};
std::expected<std::unique_ptr<DebugTunnel>, DebugTunnelError> openDebugTunnel(
    const DebugRelaySettings& s, const base::Context& ctx);

}  // namespace vornami::cmd

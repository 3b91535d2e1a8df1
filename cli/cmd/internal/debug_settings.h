// Helpers shared by the developer commands under `debug`.
#pragma once

#include <optional>
#include <string>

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

}  // namespace vornami::cmd

#include "cmd/commands.h"
#include "cmd/internal/debug_settings.h"

namespace vornami::cmd {

// The developer commands hang below `debug`; it has no runner of its own.
void AddDebugCommand(Command& root) {
  root.AddCommand({
      .use = "debug",
      .short_help = "Diagnostic tools for troubleshooting",
  });
}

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

}  // namespace vornami::cmd

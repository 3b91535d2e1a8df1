// `vornami status`: the local state and the network's, the credit view
// (--tokens) or the live dashboard (--live).
#include <iostream>

#include "cmd/commands.h"
#include "config/config.h"
#include "connect/relay/relay_client.h"
#include "status/status.h"
#include "tui/livedash.h"

namespace vornami::cmd {

namespace {

base::Status runStatus(Command& cmd) {
  // An unreadable file would show defaults as if they were the user's.
  auto cfg = config::Load();
  if (!cfg) return base::WrapFail("load config", cfg.error());
  relay::RelayClient client = relay::NewRelayClient(cfg->RelayURL, cfg->RelayToken);
  if (cmd.GetBool("live")) {
    status::relayStatusProvider provider(client, *cfg);
    return tui::RunLiveDash(provider);
  }
  if (cmd.GetBool("tokens")) {
    if (cfg->RelayToken.empty()) {
      cmd.Err() << "Not logged in. Run `vornami login` to view your token balance.\n";
      return {};
    }
    status::TokensView(cmd.Out(), client);
    return {};
  }
  return status::Report(cmd.Out(), *cfg, client);
}

}  // namespace

void AddStatusCommand(Command& root) {
  Command& status = root.AddCommand({
      .use = "status",
      .short_help = "Show network status and connection info",
      .long_help = "Display the current state of the Quorvane including online nodes, capacity, and supported models.",
      .run = [](Command& cmd, const Args&) { return runStatus(cmd); },
  });
  status.Flags().Bool("live", false, "Launch the live network dashboard TUI");
  status.Flags().Bool("tokens", false, "Show KYT credit balance and contribution detail");
}

}  // namespace vornami::cmd

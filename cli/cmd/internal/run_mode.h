// The run-mode commands' shared steps: their flags, the options handed to
// the desktop app, the process-wide flag effects, the hand-over, the probe
// of an instance that already serves, and the mode switch through the
// configuration file.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/error.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace vornami::cmd {

inline constexpr int64_t kDefaultProxyPort = 11435;

// The run-mode flags; `network` adds --region, --max-context and --pull
// and words --model for a node.
void addRunModeFlags(Command& cmd, bool network);

// Options for `mode` from the flags the user set on this command line only
// (a flag the command does not define counts as unset), so the
// configuration decides everything else.
app::RunOptions buildRunOptions(const Command& cmd, std::string mode);

// --verbose, --capture and --timing-profile, process-wide for good, in that
// order; returns --no-tray.
bool applyRunFlagEffects(const Command& cmd);

// Every run mode ends here: removes a self-update's leftover and runs the
// desktop app until it ends; its error is the command's.
base::Status handOver(const Handoff& handoff, app::RunOptions options, bool noTray);

// --port when the user set it, else the configuration's listen_port, else
// the default port.
int64_t proxyPort(const Command& cmd, const config::Config& cfg);
// The same with the configuration loaded here (the default port when it
// cannot be), and the running instance's health probed on it.
bool instanceServes(const Command& cmd);

// GET proxy + "/health" within 2 s answers 200.
bool isProxyHealthy(std::string_view proxy);

// Stores `mode` ("public" as "network") as the configuration's network_mode
// and prints "Switched to <mode> mode". "load config: %w", "save config: %w".
base::Status switchModeViaConfig(std::string_view mode, std::ostream& out);

}  // namespace vornami::cmd

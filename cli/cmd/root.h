// The root command, its pre-run hook, the build settings and the process
// entry. Commands attach themselves to the tree in NewRootCommand.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/commands.h"
#include "cmdline/command.h"

namespace vornami::cmd {

// The release name, fixed when the program is built ("v0.38.0").
std::string_view Version();
// The build's default relay access token; empty unless the build sets one.
std::string_view DefaultToken();

// Asks for (or confirms) the privacy notice; its error stops the command.
using PrivacyCheck = std::function<base::Status()>;

struct RootOptions {
  // Unset: the configuration's check on the terminal.
  PrivacyCheck ensure_privacy_accepted{};
  // Unset members: the real desktop app and this executable.
  Handoff handoff{};
  // Unset members: standard input and the build's download site.
  InstallHooks install{};
};

// The whole command tree under the root `vornami`.
std::unique_ptr<Command> NewRootCommand(RootOptions options = {});

// The root's pre-run hook: --version prints the version and ends the
// program with status 0; a command with a set `no-tray` switch needs the
// privacy notice accepted, unless its name is exempt.
base::Status RootPreRun(Command& cmd, const PrivacyCheck& ensure_privacy_accepted);
// Whether a command of this name (the last word of its path) skips the
// privacy check.
bool IsPrivacyExempt(std::string_view name);

// The process entry: console attachment, then the command line (program
// name dropped); returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace vornami::cmd

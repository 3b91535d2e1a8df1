/*
 * Builds the `vornami` command tree and runs it. Before a command's own run function, a shared
 * pre-run step answers --version and, for headless runs, demands that the privacy notice is
 * accepted. The bare command hands over to the app just as the mode commands do. Callers can
 * replace the privacy check and the handoff through the options, which lets the tests run the real
 * tree without a terminal or the app.
 */
#include "cmd/root.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <iostream>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/console.h"
#include "cmd/internal/run_mode.h"

#include "config/config.h"

namespace vornami::cmd {

namespace {

// Commands that never start a headless run mode.
constexpr std::array<std::string_view, 22> kPrivacyExempt = {
    "app",       "benchmark", "claude",  "config",        "eval",        "gateway",
    "get",       "help",      "install-app", "launch",    "login",       "logout",
    "mock-ollama", "path",    "reference", "serving-probe", "setup",     "status",
    "uninstall", "update",    "vornami", "whoami",
};

// Whether standard input is a terminal is determined when the check is called, not when the tree
// is built.
PrivacyCheck DefaultPrivacyCheck() {
  return [] { return config::EnsurePrivacyAcceptedOn(std::cin, std::cout, isatty(STDIN_FILENO) == 1); };
}

}  // namespace

// Compares the command's own name exactly, without its parents.
bool IsPrivacyExempt(std::string_view name) {
  return std::find(kPrivacyExempt.begin(), kPrivacyExempt.end(), name) != kPrivacyExempt.end();
}

// Runs ahead of the chosen command, and an error returned here stops it. The version comes first
// so that it prints without any privacy question. The flag's type is tested before std::get, which
// throws when the variant holds another type.
base::Status RootPreRun(Command& cmd, const PrivacyCheck& ensure_privacy_accepted) {
  const Flag* version = cmd.LookupFlag("version");
  if (version != nullptr && version->type() == FlagType::kBool &&
      std::get<bool>(version->value())) {
    cmd.Out() << "vornami " << Version() << "\n" << std::flush;
    cmd.RequestExit(0);
    return {};
  }
  // The exemption wins over --no-tray, so an exempt command with that flag is not stopped here.
  if (IsPrivacyExempt(cmd.Name())) return {};
  const Flag* no_tray = cmd.LookupFlag("no-tray");
  if (no_tray != nullptr && no_tray->type() == FlagType::kBool &&
      std::get<bool>(no_tray->value())) {
    return ensure_privacy_accepted();
  }
  // Without --no-tray nothing is asked at this point; a mode such as `private` then meets the
  // notice inside the app.
  return {};
}

// Uses the caller's privacy check if one is set and the terminal one otherwise. The check is moved
// out of options, but handoff and install stay in place for the calls below.
std::unique_ptr<Command> NewRootCommand(RootOptions options) {
  config::SetDefaultToken(std::string(DefaultToken()));
  PrivacyCheck privacy = options.ensure_privacy_accepted ? std::move(options.ensure_privacy_accepted)
                                                         : DefaultPrivacyCheck();
  auto root = std::make_unique<Command>(CommandSpec{
      .use = "vornami",
      .short_help = "Quorvane — decentralized LLM inference",
      .long_help = "vornami is a client for the Quorvane, a decentralized volunteer-driven "
                   "network for sharing idle LLM compute power.\n\nConfiguration is stored in "
                   "~/.vornami/config.toml. Run `vornami config` to view current settings.",
      .persistent_pre_run = [privacy = std::move(privacy)](Command& cmd, const Args&) {
        return RootPreRun(cmd, privacy);
      },
  });
  // A persistent flag is accepted by the subcommands too, which is how RootPreRun can find it on
  // whichever command was chosen.
  root->PersistentFlags().Bool("version", false, "Print version information");

  // In file-name order of the command files.
  AddAccountCommand(*root);
  AddAdminCommand(*root);
  AddAppCommand(*root, options.handoff);
  AddBenchmarkCommand(*root, options.handoff);
  AddChatCommand(*root);
  AddConfigCommand(*root);
  AddDebugCommand(*root);
  AddDebugCompressCommand(*root);
  AddDebugEvalBridgeCommand(*root);
  AddDebugPauseCommand(*root);
  AddDebugSimulateNodeCommand(*root);
  AddDebugSmokeCommand(*root);
  AddDebugTerrariumCommand(*root);
  AddDebugToolsCommand(*root);
  AddDebugTraceCommand(*root);
  AddDebugWebCommands(*root);
  AddDiagnoseCommand(*root);
  AddEvalCommand(*root);
  AddGatewayCommand(*root);
  AddGroupCommand(*root, options.handoff);
  AddInstallCommands(*root, options.install);
  AddLaunchCommand(*root, options.handoff);
  AddMockOllamaCommand(*root);
  AddNetworkCommand(*root, options.handoff);
  AddPrivateCommand(*root, options.handoff);
  SetRootRunner(*root, options.handoff);
  AddServingProbeCommand(*root);
  AddSessionCommand(*root);
  AddSetupCommand(*root);
  AddStatusCommand(*root);
  return root;
}

// The bare command is the tray app, like `app`; only the console
// attachment tells them apart.
void SetRootRunner(Command& root, const Handoff& handoff) {
  // The root takes no arguments. Words after "--" are arguments even when
  // they name a command, and must not start the app unasked.
  root.def().args = [](const Command& cmd, const Args& args) -> base::Status {
    if (args.empty()) return {};
    if (cmd.Child(args[0]) != nullptr) {
      std::string words;
      for (const auto& a : args) words += " " + a;
      // Each word in words carries a leading space, so `vornami -- group list` ends its message
      // with the usable command "vornami group list".
      return base::Fail(fmt::format("{} takes no arguments; to run a command, leave out \"--\": {}{}",
                                    cmd.CommandPath(), cmd.CommandPath(), words));
    }
    // Words that name no command get the ordinary error for unexpected arguments.
    return cmdline::NoArgs()(cmd, args);
  };
  root.def().run = [handoff](Command& cmd, const Args&) -> base::Status {
    // The empty mode leaves the choice to the network_mode stored in the configuration.
    return handOver(handoff, buildRunOptions(cmd, ""), false);
  };
}

int Main(const std::vector<std::string>& args) {
  // The console is attached before the tree exists, so that it is in place for whatever the
  // command prints.
  AttachParentConsole(args);
  auto root = NewRootCommand();
  return root->Execute(args);
}

}  // namespace vornami::cmd

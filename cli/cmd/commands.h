// The steps that assemble the command tree: one function per command file,
// called by NewRootCommand (root.cpp) in file-name order.
//
// Adding a command: write `Add<Name>Command(Command& root)` in its own file,
// declare it here and call it from NewRootCommand. Commands below a group
// find the group by name:
//
//   void AddDebugPauseCommand(Command& root) {
//     Command& pause = root.Child("debug")->AddCommand({
//         .use = "pause",
//         .short_help = "...",
//         .args = NoArgs(),
//         .run = RunPause,
//     });
//     pause.Flags().String("relay-url", "", "Relay base URL");
//   }
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cmdline/command.h"

namespace vornami::app {
struct RunOptions;
class SelfUpdater;
}  // namespace vornami::app

namespace vornami::cmd {

// The command layer's names are the tree's own vocabulary.
using cmdline::Args;
using cmdline::ArgsRule;
using cmdline::ArbitraryArgs;
using cmdline::Command;
using cmdline::CommandSpec;
using cmdline::ExactArgs;
using cmdline::Flag;
using cmdline::FlagSet;
using cmdline::FlagType;
using cmdline::FlagValue;
using cmdline::MaximumNArgs;
using cmdline::MinimumNArgs;
using cmdline::NoArgs;
using cmdline::RangeArgs;
using cmdline::RunFunc;

// Where the run modes and the launcher leave the command tree: the desktop
// app's run entry and the program started as a private instance. Tests put
// their own in place; the waits are the launcher's.
struct Handoff {
  // Unset: app::Run.
  std::function<base::Status(std::string version, const app::RunOptions& options)> run_app{};
  // Unset: this program's own executable.
  std::function<base::Result<std::filesystem::path>()> executable{};
  // How long a started instance may take to answer on its proxy, and the
  // pause after it first does.
  std::chrono::milliseconds proxy_wait{30000};
  std::chrono::milliseconds started_settle{2000};
  // Where the launcher asks for the privacy notice before it starts an
  // instance. Unset: standard input and output; asked only when standard
  // input is a terminal.
  struct Terminal {
    std::istream* in = nullptr;
    std::ostream* out = nullptr;
    bool interactive = false;
  };
  std::optional<Terminal> terminal{};
};

void AddAdminCommand(Command& root);                           // admin.cpp
// What the install commands read and which download site `update` asks;
// tests put their own in place.
struct InstallHooks {
  std::istream* in = nullptr;  // uninstall's answer; unset: standard input
  // Unset: the build's download site and this executable.
  std::function<std::unique_ptr<app::SelfUpdater>(const std::string& version)> updater{};
};

void AddAppCommand(Command& root, const Handoff& handoff);     // app.cpp
void AddBenchmarkCommand(Command& root, const Handoff& handoff);  // benchmark.cpp
void AddConfigCommand(Command& root);                          // config.cpp
void AddDebugCommand(Command& root);                           // debug.cpp
void AddDebugPauseCommand(Command& root);                      // debug_pause.cpp
void AddDiagnoseCommand(Command& root);                        // diagnose.cpp
void AddGroupCommand(Command& root, const Handoff& handoff);   // group.cpp
// install-app, privileged-copy, uninstall, update (install.cpp).
void AddInstallCommands(Command& root, const InstallHooks& hooks);
void AddAccountCommand(Command& root);                         // account.cpp
void AddChatCommand(Command& root);                            // chat.cpp
void AddDebugWebCommands(Command& root);                       // debug_web.cpp
void AddGatewayCommand(Command& root);                         // gateway.cpp
void AddEvalCommand(Command& root);                            // eval.cpp
void AddDebugTraceCommand(Command& root);                      // debug_trace.cpp
void AddDebugSimulateNodeCommand(Command& root);               // debug_simulate_node.cpp
void AddDebugSmokeCommand(Command& root);                      // debug_smoke.cpp
void AddDebugTerrariumCommand(Command& root);                  // debug_terrarium.cpp
void AddDebugToolsCommand(Command& root);                      // debug_tools.cpp
void AddDebugCompressCommand(Command& root);                   // debug_compress.cpp
void AddDebugEvalBridgeCommand(Command& root);                 // debug_evalbridge.cpp
void AddLaunchCommand(Command& root, const Handoff& handoff);  // launch.cpp
void AddMockOllamaCommand(Command& root);                      // mock_ollama.cpp
void AddNetworkCommand(Command& root, const Handoff& handoff); // network.cpp
void AddPrivateCommand(Command& root, const Handoff& handoff); // private.cpp
// The root's own runner, the tray app (root.cpp).
void SetRootRunner(Command& root, const Handoff& handoff);
void AddServingProbeCommand(Command& root);                    // serving_probe.cpp
void AddSessionCommand(Command& root);                         // session.cpp
void AddSetupCommand(Command& root);                           // setup.cpp
void AddStatusCommand(Command& root);                          // status.cpp

}  // namespace vornami::cmd

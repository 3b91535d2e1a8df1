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

#include "cmdline/command.h"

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

void AddDebugCommand(Command& root);       // debug.cpp
void AddLaunchCommand(Command& root);      // launch.cpp
void AddMockOllamaCommand(Command& root);  // mock_ollama.cpp
void AddSessionCommand(Command& root);     // session.cpp

}  // namespace vornami::cmd

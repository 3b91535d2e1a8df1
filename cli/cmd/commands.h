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

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cmdline/command.h"

namespace vornami::session {
struct Retention;
}

namespace vornami::cmd {

// The command layer's names are the tree's own vocabulary.
using namespace vornami::cmdline;

void AddDebugCommand(Command& root);       // debug.cpp
void AddLaunchCommand(Command& root);      // launch.cpp
void AddMockOllamaCommand(Command& root);  // mock_ollama.cpp
void AddSessionCommand(Command& root);     // session.cpp

// session.cpp: the `session` command over the default store. The retention
// limits of `session gc` come from `retention` (none when unset).
using RetentionSource = std::function<session::Retention()>;
std::unique_ptr<Command> NewSessionCommand(RetentionSource retention);
// A byte count as "512 B", "1.5 KiB", "1.0 MiB" or "1.0 GiB".
std::string HumanBytes(int64_t bytes);

}  // namespace vornami::cmd

// The steps that assemble the command tree, one per command file, called by
// NewRootCommand in file-name order. A new command adds its step here and a
// call there.
#pragma once

#include "cmd/command.h"

namespace vornami::cmd {

void AddDebugCommand(Command& root);       // debug.cpp
void AddLaunchCommand(Command& root);      // launch.cpp
void AddMockOllamaCommand(Command& root);  // mock_ollama.cpp

}  // namespace vornami::cmd

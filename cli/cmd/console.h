// Attaching to the parent's console. The Windows build is a GUI program
// without a console of its own; a command started from a shell attaches to
// the shell's console so its output shows. Elsewhere there is nothing to do.
#pragma once

#include <string>
#include <vector>

namespace vornami::cmd {

// True when the first argument that is not a flag is "app": the tray app
// keeps the standard handles it was started with.
bool IsTrayLaunch(const std::vector<std::string>& args);

// Attaches standard output, error and input to the parent's console unless
// IsTrayLaunch(args). Failures leave the streams as they were. A no-op
// outside Windows.
void AttachParentConsole(const std::vector<std::string>& args);

}  // namespace vornami::cmd

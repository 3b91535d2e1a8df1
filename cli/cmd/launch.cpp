#include "cmd/commands.h"

namespace vornami::cmd {

// Agent launchers hang below `launch`; it has no runner of its own.
void AddLaunchCommand(Command& root) {
  root.AddCommand({
      .use = "launch",
      .short_help = "Launch an application with vornami proxy",
  });
}

}  // namespace vornami::cmd

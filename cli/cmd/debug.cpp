#include "cmd/commands.h"

namespace vornami::cmd {

// The developer commands hang below `debug`; it has no runner of its own.
void AddDebugCommand(Command& root) {
  root.AddCommand({
      .use = "debug",
      .short_help = "Diagnostic tools for troubleshooting",
  });
}

}  // namespace vornami::cmd

#include "cmd/commands.h"
#include "cmd/internal/run_mode.h"

namespace vornami::cmd {

// The tray app, its mode left to the app. Unlike the bare command it keeps
// the streams it was started with (see console.cpp).
void AddAppCommand(Command& root, const Handoff& handoff) {
  root.AddCommand({
      .use = "app",
      .short_help = "Launch the system tray application",
      .long_help = "Start vornami as a system tray application with a web dashboard for configuration and control.",
      .run = [handoff](Command& cmd, const Args&) -> base::Status {
        return handOver(handoff, buildRunOptions(cmd, ""), false);
      },
  });
}

}  // namespace vornami::cmd

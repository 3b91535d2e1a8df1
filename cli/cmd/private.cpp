/*
 * Registers the `private` command, which turns its flags into run options with the mode fixed to
 * "private" and hands them to the app.
 */
#include "cmd/commands.h"
#include "cmd/internal/run_mode.h"

namespace vornami::cmd {

void AddPrivateCommand(Command& root, const Handoff& handoff) {
  // The closure keeps its own copy of handoff, because it runs long after this function has
  // returned and the caller's reference may be gone.
  Command& c = root.AddCommand({
      .use = "private",
      .short_help = "Route requests to your own nodes only",
      .long_help = "Routes only to nodes you own. Requests fail if none of your machines are\n"
                   "available — no fallback to group or public nodes (private prefers failure over\n"
                   "exposure). Use `vornami group` to also use machines shared by your groups.\n"
                   "The relay sees content in transit while routing but does not persist it.\n"
                   "End-to-end encryption is future work.",
      .run = [handoff](Command& cmd, const Args&) -> base::Status {
        bool noTray = applyRunFlagEffects(cmd);
        return handOver(handoff, buildRunOptions(cmd, "private"), noTray);
      },
  });
  addRunModeFlags(c, false);
}

}  // namespace vornami::cmd

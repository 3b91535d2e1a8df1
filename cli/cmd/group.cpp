#include "cmd/commands.h"
#include "cmd/internal/run_mode.h"
#include "group/group.h"

namespace vornami::cmd {

// `group` without a subcommand enters group routing mode; its subcommands
// (the group package's) manage memberships. A word that names no
// subcommand is an argument of the mode, as for `private`.
void AddGroupCommand(Command& root, const Handoff& handoff) {
  Command& c = root.AddCommand(group::NewGroupCommand());
  c.def().long_help =
      "Group routing mode: route only to your own nodes plus nodes shared by\n"
      "groups you belong to. Requests fail if none are available — no fallback to\n"
      "the public pool. Your node also serves your group's requests.\n\n"
      "Run `vornami group` with no subcommand to enter group routing mode, or use\n"
      "a subcommand (create, invite, join, ...) to manage group membership.";
  c.def().run = [handoff](Command& cmd, const Args&) -> base::Status {
    const bool noTray = applyRunFlagEffects(cmd);
    if (instanceServes(cmd)) return switchModeViaConfig("group", cmd.Out());
    return handOver(handoff, buildRunOptions(cmd, "group"), noTray);
  };
  addRunModeFlags(c, false);
}

}  // namespace vornami::cmd

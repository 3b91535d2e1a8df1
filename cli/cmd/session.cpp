// Attaches the session store's `session` command, its `gc` limits read from
// the configuration.
#include "cmd/commands.h"
#include "config/config.h"
#include "session/command.h"

namespace vornami::cmd {

namespace {

// The limits from the configuration; none when it cannot be loaded.
session::Retention currentRetention() {
  auto cfg = config::Load();
  if (!cfg) return {};
  return {.MaxAgeDays = cfg->SessionMaxAgeDays,
          .MaxCount = cfg->SessionMaxCount,
          .MaxTotalSizeMB = cfg->SessionMaxTotalSizeMB};
}

}  // namespace

void AddSessionCommand(Command& root) {
  root.AddCommand(session::NewSessionCommand(currentRetention));
}

}  // namespace vornami::cmd

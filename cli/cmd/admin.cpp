// Attaches the operators' `admin` command.
#include "admin/admin.h"
#include "cmd/commands.h"

namespace vornami::cmd {

void AddAdminCommand(Command& root) { root.AddCommand(admin::NewAdminCommand()); }

}  // namespace vornami::cmd

// What the account commands reach outside the process, replaceable in tests:
// the browser, the clock and the waits of the login poll.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "cmd/commands.h"

namespace vornami::termui {
class URLOpener;
}

namespace vornami::cmd {

struct AccountDeps {
  // Null: the desktop opener.
  std::shared_ptr<termui::URLOpener> opener{};
  // Unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now{};
  // Waits `d`; false when `ctx` ended first. Unset: ctx.SleepFor.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> sleep{};
};

// login, logout, whoami and reset-active.
void AddAccountCommands(Command& root, AccountDeps deps);

}  // namespace vornami::cmd

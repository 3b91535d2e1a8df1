// Opening a web address in the user's browser: xdg-open, run through the
// process runner (argv only), for http and https addresses only, fire and
// forget. Behind an interface so tests and other desktops can replace it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace vornami::termui {

// Threads: Open may be called from any thread.
class URLOpener {
 public:
  virtual ~URLOpener() = default;
  // Starts opening the address; failures are not reported.
  virtual void Open(std::string_view url) = 0;
  // Why Open cannot work here (no desktop session, no launcher), checked
  // before it starts so a caller can tell the user; ok when it may.
  virtual base::Status CanOpen() { return {}; }
};

// An absolute http or https address without blanks or control characters
// (so it can never read as an option or another kind of target).
bool IsWebURL(std::string_view url);

// Runs "xdg-open <url>" and waits up to 10 s for the launcher itself to end
// (the browser keeps running). "open url: only http(s) addresses: %q" for
// anything else.
base::Status RunXdgOpen(base::ProcessRunner& runner, std::string_view url);

// What stops xdg-open from reaching a browser, given the environment
// (`getenv` when null): "no desktop session (DISPLAY and WAYLAND_DISPLAY are
// unset)" or "xdg-open not found on PATH".
base::Status DesktopOpenCheck(const std::function<const char*(const char*)>& env = {});

// The desktop opener: RunXdgOpen on a task of its own over the process's
// runner, its result dropped.
std::shared_ptr<URLOpener> DesktopOpener();

}  // namespace vornami::termui

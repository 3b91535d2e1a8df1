// The desktop around the app on Linux: notifications through libnotify
// (opened at run time), web addresses through the shared opener, and the
// two XDG desktop entries that start the tray app from the application menu
// and at login.
//
//   notifyUser("Vornami", "Update available: v0.39.0");  // returns at once
//   if (auto st = InstallStartMenuShortcut(exe); !st) ...
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vornami::app {

// Shows one notification. Threads: Show may be called from any thread at
// once; it may block (a desktop bus call), so notifyUser calls it on a task
// of its own.
class NotificationBackend {
 public:
  virtual ~NotificationBackend() = default;
  // `icon` is the path of a PNG file, or empty.
  virtual void Show(const std::string& title, const std::string& text, const std::string& icon) = 0;
};

// libnotify; silent (shows nothing, waits for nothing) when no session bus
// is reachable. The library is opened at the first notification with a bus,
// once per process; where it cannot be, one line "[app] notifications
// unavailable (<dlerror's text>)" and no notification from then on.
std::shared_ptr<NotificationBackend> LibnotifyBackend();
// The same over another library file, opened by this backend alone (tests).
std::shared_ptr<NotificationBackend> LibnotifyBackend(const std::string& library);

// Replaces the backend notifyUser uses (tests); null restores libnotify.
void SetNotificationBackend(std::shared_ptr<NotificationBackend> backend);

// Fire and forget: shows the notification on a task of its own and returns
// at once; failures are not reported. Safe with the application lock held.
void notifyUser(std::string_view title, std::string_view text);

// The program's emblem (PNG bytes), built in so that a notification or the
// tray never depends on an installed file.
std::string_view builtinIcon();

// The session bus's address without starting a bus: DBUS_SESSION_BUS_ADDRESS,
// else the per-user socket $XDG_RUNTIME_DIR/bus when it exists.
std::optional<std::string> sessionBusAddress();

// The notification icon's file, written on the first call of the process
// into a folder only this user can enter ($XDG_RUNTIME_DIR/vornami, else
// <tmp>/vornami-<uid>, mode 0700, never followed through a link). An
// existing file of the icon's size is kept. The path is returned even when
// the write failed.
std::filesystem::path ensureIconFile();
// The same for a given folder, uncached (tests).
std::filesystem::path writeIconFileIn(const std::filesystem::path& dir);
// Writes an image file (`name`, PNG bytes) beside the notification icon, by
// the same rules; its path, or none when the folder is not private or the
// write failed.
std::optional<std::filesystem::path> writeIconFile(const std::string& name, std::string_view bytes);
std::optional<std::filesystem::path> writeIconFileIn(const std::filesystem::path& dir, const std::string& name,
                                                     std::string_view bytes);

// Opens an http(s) address in the browser (xdg-open, argv only) without
// waiting; anything else is refused with a log line.
void openURL(std::string_view url);

// $XDG_DATA_HOME/applications/vornami.desktop and
// $XDG_CONFIG_HOME/autostart/vornami.desktop (an unset or relative variable
// means ~/.local/share and ~/.config). "resolve data folder: %w",
// "resolve config folder: %w" when no home folder is known.
base::Result<std::filesystem::path> StartMenuShortcutPath();
base::Result<std::filesystem::path> StartupShortcutPath();

// Writes the entry that runs "<exe> app" (folder 0755, file 0644, replaced
// atomically). "create applications dir: %w", "create autostart dir: %w",
// "write desktop entry: %w".
base::Status InstallStartMenuShortcut(const std::filesystem::path& exe);
base::Status InstallLoginStartup(const std::filesystem::path& exe);
base::Status RemoveStartMenuShortcut();
base::Status RemoveLoginStartup();
// Removes the file the function names; a missing file is success.
// "remove shortcut %s: %w".
base::Status removeShortcut(const std::function<base::Result<std::filesystem::path>()>& path);

// The entry's text. `login` adds what autostart reads.
std::string desktopEntry(const std::filesystem::path& exe, std::string_view comment, bool login);
// One argument of an Exec line, quoted and escaped as desktop entries
// require (the string escapes of the value included).
std::string desktopExecArg(std::string_view arg);
// A value of type string: backslash, line ends, tabs and a leading blank
// escaped.
std::string desktopString(std::string_view value);

}  // namespace vornami::app

// The system tray on a Linux desktop: a status-notifier item with its menu
// exported over the session bus, through libayatana-appindicator3 (GTK 3).
//
//   app::Deps deps = app::Deps::Defaults();
//   deps.tray = appindicator::Factory();  // null platform: runs headless
//
// The factory is called on the task that then runs the tray (the main
// thread): it checks for a session bus with a status-notifier host on it
// and for a display before GTK is started, and without one logs one line
// and gives no platform. GTK headers stay in the .cpp file, and the library
// is opened at run time, only once a session bus is found: a run without a
// tray never loads GTK, and the program starts where it is not installed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/seams.h"

namespace vornami::appindicator {

// The library opened for the tray; its dependencies give GTK and GLib.
inline constexpr std::string_view kLibrary = "libayatana-appindicator3.so.1";

struct Options {
  std::string id = "vornami";  // the item's name on the bus
  // Each call to the bus while checking for a host.
  std::chrono::milliseconds busTimeout{2000};
  // kLibrary is opened once per process; another file (tests) on each call.
  std::string library{kLibrary};
};

// Why no tray can show here (no session bus, the library cannot be loaded:
// dlerror's text, or no status-notifier host on the bus), or none. GTK is
// not started.
std::optional<std::string> Unavailable(const Options& options = {});

// The tray over libayatana-appindicator3; null, after the line
// "[app] no system tray (<why>); running headless", where none can show
// (Unavailable, or no display).
// Call on the task that will run the tray: GTK's loop runs there.
std::shared_ptr<app::TrayPlatform> New(const Options& options = {});

// New as the app's tray slot.
std::function<std::shared_ptr<app::TrayPlatform>()> Factory(Options options = {});

// The tray's image of an icon state of app/tray.h (PNG), drawn from the
// program's emblem: natural, tinted green, in greys, and with a green
// upward arrow at the lower left. Empty when the state is unknown or the
// library cannot be loaded.
std::string IconPNG(int state);

}  // namespace vornami::appindicator

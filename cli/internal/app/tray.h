// The tray menu: an icon whose colour tells the machine's state, a tool-tip,
// and eleven items (status, detail, the three modes, stop, dashboard, update
// check, version, update, quit) over a TrayPlatform.
//
//   auto tray = std::make_shared<Tray>(app, platform);
//   tray->Run(onReady, onQuit);  // the platform's loop; returns after quit
//
// Threads: Update runs on many tasks (the refresh, the node's callbacks,
// mode switches, the updater), some holding the application lock. mu guards
// the menu's state (currentIcon included) and serialises what Update hands
// the platform; it is taken after the application lock, never before, so
// nothing under it calls into the app. Clicks arrive on the platform's task
// and are queued for the event loop; mode switches, stops and updates run on
// tasks of their own, which Run joins before it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/seams.h"
#include "app/status.h"

namespace vornami::app {

class App;

using iconState = int;
inline constexpr iconState iconIdle = 1;
inline constexpr iconState iconActive = 2;
inline constexpr iconState iconPaused = 3;
inline constexpr iconState iconUpdate = 4;

// The glyph shown before a category's headline, or "".
std::string_view glyphFor(std::string_view category);

class Tray {
 public:
  Tray(App& app, std::shared_ptr<TrayPlatform> platform);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the platform's loop: Setup, then `on_ready`, once the tray shows;
  // `on_quit` after the quit item. Returns once the tray's tasks ended.
  void Run(std::function<void()> on_ready, std::function<void()> on_quit);

  // Builds the menu and starts the event loop and the refresh task.
  void Setup();
  // Shows a status record; nothing before Setup.
  void Update(const StatusInfo& status);
  void setStateIcon(const StatusInfo& status);
  void applyIcon(iconState state);
  void eventLoop();
  void pollRefresh();
  // Switches the mode, or opens the dashboard when the privacy notice must
  // be accepted first.
  void setModeOrPrivacy(const std::string& mode);
  void openDashboard();
  // Ends the loops and joins every task the tray started (Run does it).
  void shutdown();

  App& app;

 private:
  void onClick(TrayPlatform::Item item);
  void spawn(std::function<void()> fn);
  void applyIconLocked(iconState state);
  void setStateIconLocked(const StatusInfo& status);

  std::shared_ptr<TrayPlatform> platform_;

  std::mutex mu;  // after the application lock, never before
  bool setUp_ = false;      // mu
  iconState currentIcon = 0;  // mu
  TrayPlatform::Item mStatus = 0, mStatusDetail = 0, mPrivate = 0, mGroup = 0, mNetwork = 0, mStop = 0,
                     mDashboard = 0, mCheckUpdate = 0, mVersion = 0, mUpdate = 0, mQuit = 0;  // set once, in Setup

  std::mutex clicksMu_;
  std::condition_variable clicksCv_;
  std::deque<TrayPlatform::Item> clicks_;  // clicksMu_
  bool ending_ = false;                    // clicksMu_
  bool quitAsked_ = false;                 // clicksMu_

  Signal stop_;  // ends the refresh
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;  // tasksMu_
};

}  // namespace vornami::app

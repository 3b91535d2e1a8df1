// The tray menu over a TrayPlatform: the items, the status they show, and
// the actions of their clicks.
#include "app/tray.h"

#include <fmt/format.h>

#include "app/app.h"
#include "logx/logx.h"
#include "tui/livedash.h"

namespace vornami::app {

// Turns status records into calls on the tray platform, and clicks into mode switches, updates and
// dashboard visits. Setup builds the items and then starts two tasks: one takes clicks from a
// queue, the other asks the app for a refresh at each interval. Update repaints the menu under mu,
// while the click queue has a lock of its own, so a click never waits for a repaint. Shutdown
// tells both loops to end and then joins the threads that were spawned.
std::string_view glyphFor(std::string_view category) {
  if (category == "error") return "✕";
  if (category == "paused") return "⏸";
  if (category == "serving" || category == "consuming") return "●";
  if (category == "progress") return "◌";
  if (category == "attention") return "⚠";
  return "";
}

Tray::Tray(App& a, std::shared_ptr<TrayPlatform> platform) : app(a), platform_(std::move(platform)) {}

Tray::~Tray() { shutdown(); }

void Tray::Run(std::function<void()> on_ready, std::function<void()> on_quit) {
  platform_->Run(
      [this, on_ready = std::move(on_ready)] {
        Setup();
        if (on_ready) on_ready();
      },
      [on_quit = std::move(on_quit)] {
        if (on_quit) on_quit();
      });
  // The tasks use this object, so they must end before the caller may destroy it. The destructor
  // calls shutdown again for a tray that was set up without Run.
  shutdown();
}

void Tray::Setup() {
  {
    std::lock_guard lock(mu);
    // A second Setup stops here, so neither the items nor the two tasks are created twice.
    if (setUp_) return;
    platform_->OnClick([this](TrayPlatform::Item item) { onClick(item); });
    applyIconLocked(iconIdle);
    platform_->SetTooltip("Vornami");
    auto& p = *platform_;
    mStatus = p.AddItem("Idle", "");
    p.SetEnabled(mStatus, false);
    mStatusDetail = p.AddItem("", "");
    p.SetEnabled(mStatusDetail, false);
    p.SetVisible(mStatusDetail, false);
    p.AddSeparator();
    mPrivate = p.AddItem("Private", "Your own nodes only. Fails closed; relay sees traffic in transit.");
    mGroup = p.AddItem("Group", "Your own + your groups' nodes. Fails closed.");
    mNetwork = p.AddItem("Network", "Full network. Content processed by volunteer nodes.");
    mStop = p.AddItem("Stop", "Stop current service");
    p.SetEnabled(mStop, false);
    p.AddSeparator();
    mDashboard = p.AddItem("Open Dashboard", "Open web dashboard in browser");
    mCheckUpdate = p.AddItem("Check for Updates", "Check for a newer version");
    mVersion = p.AddItem(fmt::format("vornami {}", app.version), "");
    p.SetEnabled(mVersion, false);
    mUpdate = p.AddItem("Update Available", "Download and install update");
    p.SetVisible(mUpdate, false);
    p.AddSeparator();
    mQuit = p.AddItem("Quit", "Quit vornami");
    setUp_ = true;
  }
  // Started only after the item ids are set: eventLoop reads them without mu and relies on the
  // thread's start to make them visible.
  spawn([this] { eventLoop(); });
  spawn([this] { pollRefresh(); });
}

void Tray::Update(const StatusInfo& s) {
  std::lock_guard lock(mu);
  if (!setUp_) return;
  auto& p = *platform_;
  // The glyph is chosen apart from the headline, so category "error" with an empty headline shows
  // "✕ Idle".
  const std::string headline = s.StatusHeadline.empty() ? "Idle" : s.StatusHeadline;
  std::string_view glyph = glyphFor(s.StatusCategory);
  p.SetTitle(mStatus, glyph.empty() ? headline : fmt::format("{} {}", glyph, headline));

  if (!s.StatusDetail.empty()) {
    p.SetTitle(mStatusDetail, "   " + s.StatusDetail);
    p.SetVisible(mStatusDetail, true);
    // The detail line reacts to clicks only when the status needs action; its click opens the
    // dashboard.
    p.SetEnabled(mStatusDetail, s.StatusNeedsAction);
  } else {
    p.SetVisible(mStatusDetail, false);
  }
  p.SetTooltip(s.StatusDetail.empty() ? headline : fmt::format("{} — {}", headline, s.StatusDetail));

  if (s.Mode == "idle") {
    p.SetTitle(mPrivate, "Private");
    p.SetTitle(mGroup, "Group");
    p.SetTitle(mNetwork, "Network");
    p.SetEnabled(mStop, false);
  } else {
    // Mode "group" gives "  Private", "● Group" and "  Network". A mode that matches none, even an
    // empty one, marks nothing but still enables Stop.
    auto mark = [&](std::string_view mode) { return s.Mode == mode ? "● " : "  "; };
    p.SetTitle(mPrivate, fmt::format("{}Private", mark("private")));
    p.SetTitle(mGroup, fmt::format("{}Group", mark("group")));
    p.SetTitle(mNetwork, fmt::format("{}Network", mark("network")));
    p.SetEnabled(mStop, true);
  }
  for (auto item : {mPrivate, mGroup, mNetwork}) p.SetEnabled(item, true);

  const UpdateInfo* u = s.Update ? &*s.Update : nullptr;
  auto showUpdate = [&](const std::string& title, bool enabled) {
    p.SetVisible(mVersion, false);
    p.SetTitle(mUpdate, title);
    p.SetEnabled(mUpdate, enabled);
    p.SetVisible(mUpdate, true);
    // The update icon stays until the update state clears.
    applyIconLocked(iconUpdate);
  };
  // The order is the priority: a running update hides an older error, and an error hides the
  // available version. A failed update stays enabled so that a click can try again.
  if (u && u->Updating) {
    showUpdate("⏳ Updating…", false);
  } else if (u && !u->LastError.empty()) {
    showUpdate(fmt::format("✕ Update Failed — {}", u->LastError), true);
  } else if (u && u->Available) {
    showUpdate(fmt::format("⬆ Update Available ({})", u->Latest), true);
  } else {
    p.SetVisible(mUpdate, false);
    p.SetVisible(mVersion, true);
    // Only without an update to show does the status choose the icon; a paused machine with an
    // update available keeps the update icon.
    setStateIconLocked(s);
  }
}

void Tray::setStateIcon(const StatusInfo& s) {
  std::lock_guard lock(mu);
  setStateIconLocked(s);
}

void Tray::setStateIconLocked(const StatusInfo& s) {
  const std::string& c = s.StatusCategory;
  if (c == "paused") return applyIconLocked(iconPaused);
  if (c == "serving" || c == "consuming") return applyIconLocked(iconActive);
  // Error, progress, attention and unknown categories share the idle icon; only the headline's
  // glyph tells them apart.
  applyIconLocked(iconIdle);
}

void Tray::applyIcon(iconState state) {
  std::lock_guard lock(mu);
  applyIconLocked(state);
}

void Tray::applyIconLocked(iconState state) {
  // currentIcon starts at 0, which is none of the icon constants, so the first call from Setup
  // always reaches the platform.
  if (state == currentIcon) return;
  platform_->SetIcon(state);
  currentIcon = state;
}

void Tray::onClick(TrayPlatform::Item item) {
  {
    std::lock_guard lock(clicksMu_);
    if (ending_) return;
    clicks_.push_back(item);
  }
  clicksCv_.notify_one();
}

void Tray::eventLoop() {
  for (;;) {
    TrayPlatform::Item item = 0;
    {
      std::unique_lock lock(clicksMu_);
      clicksCv_.wait(lock, [this] { return ending_ || !clicks_.empty(); });
      // Tested before the queue is read, so clicks still waiting at shutdown are dropped.
      if (ending_) return;
      item = clicks_.front();
      clicks_.pop_front();
    }
    if (item == mStatusDetail || item == mDashboard) {
      openDashboard();
    } else if (item == mPrivate || item == mGroup || item == mNetwork) {
      std::string mode = item == mPrivate ? "private" : item == mGroup ? "group" : "network";
      // Clicking the active mode stops it.
      spawn([this, mode] { setModeOrPrivacy(app.Mode() == mode ? "idle" : mode); });
    } else if (item == mStop) {
      spawn([this] {
        if (auto st = app.SetMode("idle"); !st) logx::Printf("Failed to stop: {}", st.error().message());
      });
    } else if (item == mCheckUpdate) {
      spawn([this] {
        if (app.updater) app.updater->CheckNowInteractive();
      });
    } else if (item == mUpdate) {
      spawn([this] {
        if (!app.updater) return;
        // A first install and a retry after a failure take the same steps in the same order. Only
        // the result of DoUpdate is logged here.
        app.updater->ClearError();
        app.updater->CheckNow();
        if (auto st = app.updater->DoUpdate(); !st) logx::Printf("Update failed: {}", st.error().message());
      });
    } else if (item == mQuit) {
      bool first = false;
      {
        std::lock_guard lock(clicksMu_);
        first = !quitAsked_;
        quitAsked_ = true;
      }
      // Called without clicksMu_, so a platform that reports a click from inside Quit can't
      // deadlock in onClick.
      if (first) platform_->Quit();
      return;
    }
  }
}

void Tray::pollRefresh() {
  while (!stop_.Wait(app.deps.trayRefresh)) app.refreshTray();
}

void Tray::setModeOrPrivacy(const std::string& mode) {
  auto st = app.SetMode(mode);
  if (st) return;  // SetMode refreshed the tray
  if (IsPrivacyRequired(st.error())) {
    logx::Print("Privacy notice required — opening dashboard");
    openDashboard();
    return;
  }
  logx::Printf("Failed to start {}: {}", mode, st.error().message());
}

void Tray::openDashboard() {
  int port = static_cast<int>(app.ConfigCopy().DashboardPort);
  // A configured port of 0 stands for the default dashboard port.
  if (port == 0) port = tui::kDefaultDashboardPort;
  if (app.deps.opener) app.deps.opener->Open(fmt::format("http://127.0.0.1:{}", port));
}

void Tray::spawn(std::function<void()> fn) {
  // A finished thread stays in the list until shutdown joins it.
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back([fn = std::move(fn)] { recoveryGuard("tray task", fn); });
}

void Tray::shutdown() {
  // Both loops must be told to end before the joins below, which would otherwise wait forever.
  stop_.Close();
  {
    std::lock_guard lock(clicksMu_);
    ending_ = true;
  }
  clicksCv_.notify_all();
  // A task being joined may itself spawn another, as the event loop does for a click, so this
  // repeats until the list is empty. The swap lets the joins run without tasksMu_, which spawn
  // needs.
  for (;;) {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) {
      // A thread can't join itself, so when shutdown runs on one of the tray's own tasks that
      // thread is detached instead.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
}

}  // namespace vornami::app

// The tray menu against a fake platform: what each status, mode and update
// state shows, and what each click does.
#include "app/tray.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/testing.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::app {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A tray platform that keeps the menu as plain state; Click plays a user.
class FakeTrayPlatform final : public TrayPlatform {
 public:
  // The defaulted comparison lets a test check both texts and both flags at once. New items start
  // enabled and visible, so whatever Setup disables or hides shows up as a difference.
  struct ItemState {
    std::string title, tooltip;
    bool enabled = true, visible = true;
    friend bool operator==(const ItemState&, const ItemState&) = default;
  };

  void Run(std::function<void()> on_ready, std::function<void()> on_quit) override {
    // Called without mu_, because Setup calls back into AddItem and the setters, which take it.
    on_ready();
    {
      std::unique_lock lock(mu_);
      // Waiting on a count rather than on the notification alone means that a Quit made before
      // this point isn't missed.
      cv_.wait(lock, [this] { return quits_ > 0; });
    }
    on_quit();
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
    cv_.notify_all();
  }
  void SetIcon(int state) override {
    std::lock_guard lock(mu_);
    // Keeps each icon handed over, repeats included, so tests can see whether the tray sent one
    // without need.
    icons_.push_back(state);
  }
  void SetTooltip(std::string_view text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  void OnClick(std::function<void(Item)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  Item AddItem(std::string_view title, std::string_view tooltip) override {
    std::lock_guard lock(mu_);
    items_.push_back({std::string(title), std::string(tooltip)});
    layout_.push_back(std::string(title));
    // Ids start at 1, so the first item has id 1 and index 0, and the tray's initial 0 matches no
    // item. The setters subtract one, and at() throws for an id that was never handed out.
    return static_cast<Item>(items_.size());
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    // The layout keeps titles as first added; later SetTitle calls change items_ only.
    layout_.push_back("---");
  }
  void SetTitle(Item item, std::string_view title) override {
    std::lock_guard lock(mu_);
    items_.at(item - 1).title = title;
    // Counts calls even when the title stays the same, which lets tests detect that an Update went
    // through.
    ++titleSets_;
  }
  void SetEnabled(Item item, bool enabled) override {
    std::lock_guard lock(mu_);
    items_.at(item - 1).enabled = enabled;
  }
  void SetVisible(Item item, bool visible) override {
    std::lock_guard lock(mu_);
    items_.at(item - 1).visible = visible;
  }

  // Items in the order Setup adds them.
  enum : int { kStatus, kDetail, kPrivate, kGroup, kNetwork, kStop, kDashboard, kCheck, kVersion, kUpdate, kQuit };
  // Returns a copy taken under the lock, since the tray's tasks may change the item meanwhile.
  ItemState At(int index) {
    std::lock_guard lock(mu_);
    return items_.at(index);
  }
  // A user clicks: only what shows and is enabled reports.
  bool Click(int index) {
    std::function<void(Item)> h;
    {
      std::lock_guard lock(mu_);
      const ItemState& it = items_.at(index);
      if (!it.enabled || !it.visible) return false;
      // The handler is copied here and called after the lock is released, so it may use the
      // platform without deadlocking.
      h = handler_;
    }
    // Turns the index back into an id: kStatus, index 0, reports item 1.
    h(index + 1);
    return true;
  }
  std::vector<int> Icons() {
    std::lock_guard lock(mu_);
    return icons_;
  }
  std::string Tooltip() {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  std::vector<std::string> Layout() {
    std::lock_guard lock(mu_);
    return layout_;
  }
  int Quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }
  int TitleSets() {
    std::lock_guard lock(mu_);
    return titleSets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ItemState> items_;
  std::vector<std::string> layout_;
  std::vector<int> icons_;
  std::string tooltip_;
  std::function<void(Item)> handler_;
  int quits_ = 0;
  int titleSets_ = 0;
};

template <typename F>
bool Eventually(F f) {
  // 500 tries with 5 ms pauses give a condition at least 2.5 seconds to come true. The last call
  // after the loop counts a change made during the final pause.
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class TrayTest : public ::testing::Test {
 protected:
  testutil::TempHome home;
  std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();
  // The text "disk full" is the failure that UpdateClicksAndQuit looks for in the log after
  // clicking the update item.
  std::shared_ptr<testing::RecordingUpdater> updater =
      std::make_shared<testing::RecordingUpdater>(UpdateInfo{}, "disk full");
  std::shared_ptr<FakeTrayPlatform> platform = std::make_shared<FakeTrayPlatform>();
  std::unique_ptr<App> app;
  // Declared after app so that it is destroyed first; the tray holds a reference to the app.
  std::shared_ptr<Tray> tray;

  void SetUp() override {
    config::Config cfg = config::DefaultConfig();
    // Not zero, so an opened address shows that the configured port was used and not the default.
    cfg.DashboardPort = 4711;
    // Makes a switch to the network mode fail for want of the privacy notice, which ModeClicks
    // relies on.
    cfg.PrivacyAccepted = false;
    Deps d;
    d.facts = std::make_shared<testing::FakeFacts>();
    d.benchmarks = std::make_shared<testing::FakeBenchmarks>();
    d.opener = opener;
    d.settle = 1ms;
    // Long enough that the refresh task never repaints over a state that a test has set by hand.
    d.trayRefresh = 1h;
    app = std::make_unique<App>("v1.2.3", cfg, std::make_shared<LogBuffer>(50), RunOptions{}, std::move(d));
    app->updater = updater;
    tray = std::make_shared<Tray>(*app, platform);
  }
  void TearDown() override {
    // Joins the tasks while the app and the platform still exist. Clearing app->tray afterwards
    // drops the app's share, so the tray is not kept alive until the app's own destruction.
    tray->shutdown();
    app->tray.reset();
  }

  static StatusInfo Idle() {
    StatusInfo s;
    s.Mode = "idle";
    s.StatusCategory = "idle";
    s.StatusHeadline = "Idle";
    return s;
  }
  // The click's task runs on its own: wait for what it leaves behind.
  void WaitOpened(size_t n) {
    // ASSERT returns from this helper only, so a test goes on after a timeout and its next check
    // on the opened addresses fails too. Later openings are accepted, as the count need only reach
    // n.
    ASSERT_TRUE(Eventually([&] { return opener->Opened().size() >= n; }));
  }
};

TEST_F(TrayTest, SetupBuildsTheMenu) {
  tray->Update(Idle());  // before Setup: nothing happens
  EXPECT_EQ(platform->TitleSets(), 0);
  tray->Setup();
  // Hidden items appear too, such as the empty detail and "Update Available", because the layout
  // records what was added and not what shows.
  EXPECT_THAT(platform->Layout(),
              ElementsAre("Idle", "", "---", "Private", "Group", "Network", "Stop", "---", "Open Dashboard",
                          "Check for Updates", "vornami v1.2.3", "Update Available", "---", "Quit"));
  EXPECT_THAT(platform->Icons(), ElementsAre(iconIdle));
  EXPECT_EQ(platform->Tooltip(), "Vornami");
  using P = FakeTrayPlatform;
  // The fields are title, tooltip, enabled, visible: the status line shows but can't be clicked.
  EXPECT_EQ(platform->At(P::kStatus), (P::ItemState{"Idle", "", false, true}));
  EXPECT_EQ(platform->At(P::kDetail), (P::ItemState{"", "", false, false}));
  EXPECT_EQ(platform->At(P::kPrivate).tooltip, "Your own nodes only. Fails closed; relay sees traffic in transit.");
  EXPECT_EQ(platform->At(P::kGroup).tooltip, "Your own + your groups' nodes. Fails closed.");
  EXPECT_EQ(platform->At(P::kNetwork).tooltip, "Full network. Content processed by volunteer nodes.");
  EXPECT_EQ(platform->At(P::kStop), (P::ItemState{"Stop", "Stop current service", false, true}));
  EXPECT_EQ(platform->At(P::kVersion), (P::ItemState{"vornami v1.2.3", "", false, true}));
  // The reverse of the status line: enabled but hidden, so a click is still refused until an
  // Update shows the item.
  EXPECT_EQ(platform->At(P::kUpdate), (P::ItemState{"Update Available", "Download and install update", true, false}));
  EXPECT_EQ(platform->At(P::kQuit), (P::ItemState{"Quit", "Quit vornami", true, true}));
}

TEST_F(TrayTest, StatusLineDetailAndTooltip) {
  tray->Setup();
  struct Case {
    std::string category, headline, detail;
    bool needsAction;
    std::string wantTitle, wantTooltip;
  };
  // The error row needs action but has no detail, so its detail line must stay hidden. The unknown
  // category gets no glyph and no leading space. Tooltips carry no glyph in any row.
  const Case cases[] = {
      {"idle", "", "", false, "Idle", "Idle"},
      {"error", "", "", true, "✕ Idle", "Idle"},
      {"paused", "Paused — On battery", "Will resume when you plug in", false, "⏸ Paused — On battery",
       "Paused — On battery — Will resume when you plug in"},
      {"serving", "Worker — Serving", "12 tok/s", false, "● Worker — Serving", "Worker — Serving — 12 tok/s"},
      {"consuming", "Private — Using network", "Ready", false, "● Private — Using network",
       "Private — Using network — Ready"},
      {"progress", "Starting…", "Connecting to the network", false, "◌ Starting…",
       "Starting… — Connecting to the network"},
      {"attention", "Finish setup", "Open dashboard to benchmark →", true, "⚠ Finish setup",
       "Finish setup — Open dashboard to benchmark →"},
      {"something new", "Odd", "", false, "Odd", "Odd"},
  };
  // The cases share one tray, so each also checks the change from the one before: the last row has
  // no detail and must hide the line that "attention" showed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category + "/" + c.headline);
    StatusInfo s = Idle();
    s.StatusCategory = c.category;
    s.StatusHeadline = c.headline;
    s.StatusDetail = c.detail;
    s.StatusNeedsAction = c.needsAction;
    tray->Update(s);
    EXPECT_EQ(platform->At(FakeTrayPlatform::kStatus).title, c.wantTitle);
    EXPECT_EQ(platform->Tooltip(), c.wantTooltip);
    auto detail = platform->At(FakeTrayPlatform::kDetail);
    EXPECT_EQ(detail.visible, !c.detail.empty());
    if (!c.detail.empty()) {
      EXPECT_EQ(detail.title, "   " + c.detail);
      EXPECT_EQ(detail.enabled, c.needsAction);
    }
  }
  // A detail that needs action is clickable and opens the dashboard.
  StatusInfo s = Idle();
  s.StatusDetail = "Open dashboard for details →";
  s.StatusNeedsAction = true;
  tray->Update(s);
  EXPECT_TRUE(platform->Click(FakeTrayPlatform::kDetail));
  // The click is only queued by Click; the event loop opens the dashboard on its own thread.
  WaitOpened(1);
  EXPECT_THAT(opener->Opened(), ElementsAre("http://127.0.0.1:4711"));
}

TEST_F(TrayTest, ModeItems) {
  tray->Setup();
  struct Case {
    std::string mode;
    std::vector<std::string> titles;
    bool stop;
  };
  // An empty mode isn't "idle", so the last row expects indented titles, no mark and an enabled
  // Stop.
  const Case cases[] = {
      {"idle", {"Private", "Group", "Network"}, false},
      {"private", {"● Private", "  Group", "  Network"}, true},
      {"group", {"  Private", "● Group", "  Network"}, true},
      {"network", {"  Private", "  Group", "● Network"}, true},
      {"", {"  Private", "  Group", "  Network"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + c.mode);
    StatusInfo s = Idle();
    s.Mode = c.mode;
    tray->Update(s);
    std::vector<std::string> titles;
    for (int i : {FakeTrayPlatform::kPrivate, FakeTrayPlatform::kGroup, FakeTrayPlatform::kNetwork}) {
      titles.push_back(platform->At(i).title);
      // The three modes stay clickable in every state, so a user can switch directly from one to
      // another.
      EXPECT_TRUE(platform->At(i).enabled);
    }
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(platform->At(FakeTrayPlatform::kStop).enabled, c.stop);
  }
}

TEST_F(TrayTest, UpdateStatesAndIcons) {
  tray->Setup();
  struct Case {
    const char* name;
    std::optional<UpdateInfo> update;
    std::string category;
    std::string title;  // of the update item; empty: hidden, version shown
    bool enabled;
    iconState icon;
  };
  // Row order matters, since the tray keeps its icon between cases: "cleared" comes after three
  // update rows to show that the update icon gives way to the status icon again. The "failed" row
  // is also available, and the error must win.
  const Case cases[] = {
      {"no record, idle", std::nullopt, "idle", "", false, iconIdle},
      {"nothing new, serving", UpdateInfo{.Current = "v1"}, "serving", "", false, iconActive},
      {"consuming", std::nullopt, "consuming", "", false, iconActive},
      {"paused", std::nullopt, "paused", "", false, iconPaused},
      {"error", std::nullopt, "error", "", false, iconIdle},
      {"available", UpdateInfo{.Available = true, .Latest = "v2"}, "serving", "⬆ Update Available (v2)", true,
       iconUpdate},
      {"failed", UpdateInfo{.Available = true, .Latest = "v2", .LastError = "bad digest"}, "paused",
       "✕ Update Failed — bad digest", true, iconUpdate},
      {"updating wins over failed", UpdateInfo{.LastError = "x", .Updating = true}, "idle", "⏳ Updating…", false,
       iconUpdate},
      {"cleared", UpdateInfo{}, "paused", "", false, iconPaused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusInfo s = Idle();
    s.StatusCategory = c.category;
    s.Update = c.update;
    tray->Update(s);
    auto item = platform->At(FakeTrayPlatform::kUpdate);
    auto version = platform->At(FakeTrayPlatform::kVersion);
    EXPECT_EQ(item.visible, !c.title.empty());
    EXPECT_EQ(version.visible, c.title.empty());
    if (!c.title.empty()) {
      EXPECT_EQ(item.title, c.title);
      EXPECT_EQ(item.enabled, c.enabled);
    }
    ASSERT_FALSE(platform->Icons().empty());
    // Compares the last icon and not the count, because a case whose icon equals the previous one
    // adds no entry: "consuming" follows "serving" and both use iconActive.
    EXPECT_EQ(platform->Icons().back(), c.icon);
  }
  // An icon is handed over only when it changes.
  const size_t before = platform->Icons().size();
  StatusInfo s = Idle();
  s.StatusCategory = "paused";
  tray->Update(s);
  tray->applyIcon(iconPaused);
  EXPECT_EQ(platform->Icons().size(), before);
}

TEST_F(TrayTest, ModeClicks) {
  testutil::LogCapture log;
  tray->Setup();
  {
    // Writes the mode directly under the app's lock, so the test has an active mode without
    // starting one through SetMode.
    std::lock_guard lock(app->mu);
    app->mode = "private";
  }
  // The active mode's click stops it.
  ASSERT_TRUE(platform->Click(FakeTrayPlatform::kPrivate));
  // Polled because the switch runs on a task of its own after Click has returned.
  ASSERT_TRUE(Eventually([&] { return app->Mode() == "idle"; }));
  // Another mode without the privacy notice opens the dashboard instead.
  ASSERT_TRUE(platform->Click(FakeTrayPlatform::kNetwork));
  WaitOpened(1);
  EXPECT_THAT(opener->Opened(), ElementsAre("http://127.0.0.1:4711"));
  // The refused switch must leave the mode as it was.
  EXPECT_EQ(app->Mode(), "idle");
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("Privacy notice required — opening dashboard")));
  ASSERT_TRUE(platform->Click(FakeTrayPlatform::kDashboard));
  WaitOpened(2);

  // Stop shows only while a mode runs, and goes back to idle.
  EXPECT_FALSE(platform->Click(FakeTrayPlatform::kStop));
  {
    std::lock_guard lock(app->mu);
    app->mode = "group";
  }
  // Stop is enabled by Update and not by the app's mode alone, so without this record the click
  // below would be refused.
  StatusInfo s = Idle();
  s.Mode = "group";
  tray->Update(s);
  ASSERT_TRUE(platform->Click(FakeTrayPlatform::kStop));
  ASSERT_TRUE(Eventually([&] { return app->Mode() == "idle"; }));
}

TEST_F(TrayTest, UpdateClicksAndQuit) {
  testutil::LogCapture log;
  std::atomic<bool> ready{false}, quit{false};
  // Run blocks until the quit item is clicked, so it needs its own thread. Waiting for `ready`
  // ensures that Setup has added the items before the test uses them.
  std::thread running([&] { tray->Run([&] { ready = true; }, [&] { quit = true; }); });
  ASSERT_TRUE(Eventually([&] { return ready.load(); }));

  StatusInfo s = Idle();
  // The update item is hidden until a record like this arrives, and Click refuses hidden items.
  s.Update = UpdateInfo{.Available = true, .Latest = "v2"};
  tray->Update(s);
  ASSERT_TRUE(platform->Click(FakeTrayPlatform::kCheck));
  ASSERT_TRUE(Eventually([&] { return updater->Calls().size() == 1; }));
  ASSERT_TRUE(platform->Click(FakeTrayPlatform::kUpdate));
  // One call came from the check item and three more come from the update item, which clears,
  // checks and then updates.
  ASSERT_TRUE(Eventually([&] { return updater->Calls().size() == 4; }));
  EXPECT_THAT(updater->Calls(), ElementsAre("interactive", "clear", "check", "update"));
  // The failure is logged after DoUpdate returns, so seeing the fourth call doesn't mean that the
  // line is there yet.
  ASSERT_TRUE(Eventually([&] {
    auto lines = log.Lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Update failed: disk full") != std::string::npos; });
  }));
  EXPECT_FALSE(platform->Click(FakeTrayPlatform::kVersion));  // never clickable

  ASSERT_TRUE(platform->Click(FakeTrayPlatform::kQuit));
  // Run returns only after on_quit and shutdown, so the checks below need no polling.
  running.join();
  EXPECT_TRUE(quit.load());
  EXPECT_EQ(platform->Quits(), 1);
  // The item still shows and is enabled, so the handler does run; onClick drops the click because
  // shutdown has set ending_.
  platform->Click(FakeTrayPlatform::kQuit);  // after the loop ended: ignored
  EXPECT_EQ(platform->Quits(), 1);
}

TEST_F(TrayTest, RefreshesOnItsOwn) {
  // Set before Setup starts the refresh task, which reads this value without a lock.
  app->deps.trayRefresh = 5ms;
  // The refresh goes through the app, which needs to know the tray to repaint it.
  app->tray = tray;
  tray->Setup();
  const int before = platform->TitleSets();
  // One Update sets between four and six titles, so more than ten extra takes at least two
  // refreshes and shows that the task repeats.
  EXPECT_TRUE(Eventually([&] { return platform->TitleSets() > before + 10; }));
}

// Update runs on many tasks at once, some under the application lock; the
// icon the platform shows last is the one the tray believes it shows.
TEST_F(TrayTest, ConcurrentUpdatesKeepTheIconInStep) {
  tray->Setup();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      StatusInfo s = Idle();
      for (int i = 0; i < 200; ++i) {
        // The offset by t makes neighbouring threads ask for different icons at the same step: at
        // i = 0, thread 0 asks for serving and thread 1 for paused.
        s.StatusCategory = (i + t) % 2 ? "paused" : "serving";
        if (t == 0) {
          // Takes the app's lock before the tray's mu, the one permitted order, while the other
          // threads take mu alone.
          std::lock_guard lock(app->mu);  // as updateTray does
          tray->Update(s);
        } else {
          tray->Update(s);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads may finish on either icon. Going to paused and then to serving forces a real
  // change, which would be lost if the tray's record differed from what the platform shows.
  StatusInfo s = Idle();
  s.StatusCategory = "paused";
  tray->Update(s);
  s.StatusCategory = "serving";
  tray->Update(s);
  EXPECT_EQ(platform->Icons().back(), iconActive);
  auto icons = platform->Icons();
  // Equal neighbours would mean that two tasks both passed the check for a changed icon before
  // either had recorded it.
  for (size_t i = 1; i < icons.size(); ++i) EXPECT_NE(icons[i], icons[i - 1]) << "at " << i;
}

}  // namespace
}  // namespace vornami::app

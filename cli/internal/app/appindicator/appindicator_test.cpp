// The tray over libayatana-appindicator3 as a desktop sees it: a private X
// server and session bus (xvfb-run, dbus-run-session), a status-notifier
// host the test plays on that bus, and the exported menu read and clicked
// over it. Without a bus or a host the app runs headless.
#include "app/appindicator/appindicator.h"

#include <gio/gio.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/testing.h"
#include "app/tray.h"
#include "base/process.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::appindicator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Set in the child that runs inside the private X server and bus.
constexpr const char* kInSession = "VORNAMI_TRAY_SESSION";

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A home whose configuration starts idle and reaches no relay.
struct Home {
  testutil::TempHome home;
  Home() {
    config::Config cfg = config::DefaultConfig();
    cfg.RelayURL = "http://127.0.0.1:1";
    cfg.OllamaURL = "http://127.0.0.1:1";
    cfg.StartMode = "idle";
    cfg.DashboardPort = 11999;
    cfg.PrivacyAccepted = true;
    EXPECT_THAT(config::Save(cfg), testutil::IsOk());
  }
};

app::Deps TestDeps(std::shared_ptr<app::testing::RecordingOpener> opener) {
  app::Deps d;
  auto facts = std::make_shared<app::testing::FakeFacts>();
  facts->classification = true;
  facts->rebenchmark = {.needed = false, .reason = ""};
  d.facts = facts;
  d.benchmarks = std::make_shared<app::testing::FakeBenchmarks>();
  d.opener = std::move(opener);
  d.settle = 1ms;
  d.trayRefresh = 50ms;
  return d;
}

// ---- Without the library -----------------------------------------------------------

// Where the library is not installed, or lacks a function the tray calls,
// the app runs headless, saying why. The bus is looked at only after the
// library loaded, so none is needed here.
TEST(AppIndicatorTest, WithoutTheLibraryNoTray) {
  testutil::TempDir runtime("xdg");
  testutil::ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "bus").string());
  struct Case {
    std::string library, why;
  } cases[] = {
      {"libvornami-absent.so.1", "libvornami-absent.so.1: cannot open shared object file"},
      {"libz.so.1", "undefined symbol: app_indicator_new"},  // all of the functions or none
  };
  for (const auto& c : cases) {
    testutil::LogCapture log;
    EXPECT_THAT(Unavailable({.library = c.library}), ::testing::Optional(HasSubstr(c.why))) << c.library;
    EXPECT_EQ(New({.library = c.library}), nullptr) << c.library;
    auto lines = log.LinesWith("[app] no system tray");
    ASSERT_EQ(lines.size(), 1u) << log.Text();
    EXPECT_THAT(lines[0], AllOf(HasSubstr(c.why), ::testing::EndsWith("; running headless")));
  }
}

// ---- The images --------------------------------------------------------------------

TEST(TrayIconTest, EachStateHasItsOwnImageOfTheEmblem) {
  std::vector<std::string> pngs;
  for (int state = app::iconIdle; state <= app::iconUpdate; ++state) pngs.push_back(IconPNG(state));
  EXPECT_EQ(IconPNG(0), "");
  EXPECT_EQ(IconPNG(app::iconUpdate + 1), "");
  for (size_t i = 0; i < pngs.size(); ++i) {
    ASSERT_FALSE(pngs[i].empty()) << "state " << i + 1;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(pngs[i], pngs[j]) << "states " << i + 1 << " and " << j + 1;
  }

  // The paused image is grey throughout; the active one green where the
  // emblem is drawn.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  const std::string& paused = pngs[app::iconPaused - 1];
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(paused.data()), paused.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  const int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  int coloured = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(pb); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pb); ++x) {
      const guchar* p = px + y * stride + x * channels;
      if (p[0] != p[1] || p[1] != p[2]) ++coloured;
    }
  }
  EXPECT_EQ(coloured, 0);
  g_object_unref(loader);
}

// ---- Headless ----------------------------------------------------------------------

TEST(AppIndicatorTest, WithoutASessionBusTheAppRunsHeadless) {
  Home home;
  testutil::TempDir tmp("nobus");
  testutil::ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string());
  testutil::LogCapture log;

  auto quit = std::make_shared<app::Signal>();
  app::Deps deps = TestDeps(std::make_shared<app::testing::RecordingOpener>());
  deps.tray = Factory({.busTimeout = 1s});
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);  // not a terminal: the headless run waits for a signal
  deps.liveDash.program = {.in_fd = pipefd[0], .out_fd = pipefd[1]};
  deps.waitForSignal = [quit] { quit->Wait(); };
  auto run = std::async(std::launch::async, [&] { return app::Run("v-test", {}, std::move(deps)); });

  EXPECT_TRUE(log.WaitFor("waiting for signal", 20s)) << log.Text();
  quit->Close();
  EXPECT_THAT(run.get(), testutil::IsOk());
  close(pipefd[0]);
  close(pipefd[1]);
  int headlessLines = 0;
  for (const auto& line : log.Lines()) headlessLines += line.find("headless") != std::string::npos;
  EXPECT_EQ(headlessLines, 1) << log.Text();
  EXPECT_THAT(log.LinesWith("[app] no system tray"),
              ElementsAre(::testing::AllOf(HasSubstr("(session bus: "), HasSubstr("); running headless"))));
}

// ---- Inside a private X server and session bus -------------------------------------

// A status-notifier host as a desktop's panel runs it: the watcher's name
// on the session bus, recording the items that register.
class FakeWatcher {
 public:
  struct Registration {
    std::string bus, path;
  };

  FakeWatcher() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~FakeWatcher() {
    stop_ = true;
    g_main_context_wakeup(ctx_);
    thread_.join();
  }
  bool Owned() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  std::optional<Registration> WaitItem(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return item_.has_value(); })) return std::nullopt;
    return item_;
  }

 private:
  static constexpr const char* kXML =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* me = static_cast<FakeWatcher*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // Items name their object path, or a bus name at the usual path.
      Registration r = service[0] == '/' ? Registration{sender, service} : Registration{service, "/StatusNotifierItem"};
      std::lock_guard lock(me->mu_);
      me->item_ = r;
      me->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer self) {
    auto* me = static_cast<FakeWatcher*>(self);
    std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(me->mu_);
    if (me->item_) g_variant_builder_add(&b, "s", (me->item_->bus + me->item_->path).c_str());
    return g_variant_builder_end(&b);
  }

  void run() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXML, nullptr);
    guint object = 0;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr) {
      conn = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    bool owned = false;
    if (conn != nullptr) {
      static const GDBusInterfaceVTable vtable = {&FakeWatcher::call, &FakeWatcher::property, nullptr, {}};
      object = g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        owned = answer == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mu_);
      owned_ = owned;
      started_ = true;
    }
    cv_.notify_all();
    while (!stop_) g_main_context_iteration(ctx_, TRUE);
    if (object != 0) g_dbus_connection_unregister_object(conn, object);
    if (conn != nullptr) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx_);
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  GMainContext* ctx_ = nullptr;  // set before started_
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;               // mu_
  bool owned_ = false;                 // mu_
  std::optional<Registration> item_;  // mu_
};

// What a panel reads of the item and its menu (com.canonical.dbusmenu).
class Panel {
 public:
  struct Entry {
    int id = 0;
    std::string text;  // label, then " [disabled]" and " [hidden]"; "---" for a separator
  };

  explicit Panel(FakeWatcher::Registration item) : item_(std::move(item)) {
    conn_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Panel() {
    if (conn_ != nullptr) g_object_unref(conn_);
  }
  bool Connected() const { return conn_ != nullptr; }

  // A string property of the item ("" when it cannot be read).
  std::string Property(const char* name) {
    GVariant* reply = call(item_.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (reply == nullptr) return "";
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(v, nullptr);
    }
    g_variant_unref(v);
    g_variant_unref(reply);
    return out;
  }

  // The menu's top level, in order.
  std::vector<Entry> Menu() {
    std::vector<Entry> out;
    GVariant* reply = call(Property("Menu"), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (reply == nullptr) return out;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      g_variant_get_child(child, 0, "i", &e.id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* type = nullptr;
      const gchar* label = nullptr;
      gboolean enabled = TRUE, visible = TRUE;
      if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
        e.text = "---";
      } else {
        if (g_variant_lookup(props, "label", "&s", &label)) e.text = Shown(label);
        g_variant_lookup(props, "enabled", "b", &enabled);
        g_variant_lookup(props, "visible", "b", &visible);
        if (!enabled) e.text += " [disabled]";
        if (!visible) e.text += " [hidden]";
      }
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  // A label as a panel shows it: "__" is an underscore, a single one marks
  // the access key and is not shown.
  static std::string Shown(std::string_view label) {
    std::string out;
    for (size_t i = 0; i < label.size(); ++i) {
      if (label[i] != '_') {
        out += label[i];
      } else if (i + 1 < label.size() && label[i + 1] == '_') {
        out += '_';
        ++i;
      }
    }
    return out;
  }

  std::vector<std::string> MenuTexts() {
    std::vector<std::string> out;
    for (const auto& e : Menu()) out.push_back(e.text);
    return out;
  }

  // A click on the entry whose text is `text`, as a panel sends it.
  bool Click(const std::string& text) {
    for (const auto& e : Menu()) {
      if (e.text != text) continue;
      GVariant* reply =
          call(Property("Menu"), "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      if (reply == nullptr) return false;
      g_variant_unref(reply);
      return true;
    }
    return false;
  }

 private:
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args, const char* type) {
    if (conn_ == nullptr || path.empty()) {
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    return g_dbus_connection_call_sync(conn_, item_.bus.c_str(), path.c_str(), iface, method, args,
                                       type != nullptr ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }

  FakeWatcher::Registration item_;
  GDBusConnection* conn_ = nullptr;
};

// Runs the test again, alone, inside a private X server and session bus.
void RunInSession() {
  const std::string xvfb = base::LookPath("xvfb-run"), session = base::LookPath("dbus-run-session");
  if (xvfb.empty() || session.empty() || base::LookPath("xauth").empty()) {
    GTEST_SKIP() << "needs xvfb-run, xauth and dbus-run-session (packages xvfb, xauth, dbus; scripts/bootstrap)";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  base::ProcessSpec rerun{
      .argv = {xvfb, "-a", "-s", "-screen 0 640x480x24", session, "--", self,
               fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())},
      // X11 whatever the caller's desktop; no accessibility bus to start.
      .env_add = {{kInSession, "1"}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}},
      .timeout = 120s,
  };
  auto out = base::DefaultRunner().Run(base::Context::Background(), rerun);
  ASSERT_THAT(out, testutil::IsOk());
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  EXPECT_THAT(out->out, HasSubstr("[  PASSED  ] 1 test")) << out->out << out->err;
}

// What a user does through the panel: reads the item and its menu, opens
// the dashboard, tries the update again, quits.
void DrivePanel(FakeWatcher& watcher, app::testing::RecordingOpener& opener, app::testing::RecordingUpdater& updater,
                testutil::LogCapture& log) {
  auto item = watcher.WaitItem(30s);
  ASSERT_TRUE(item.has_value()) << "no item registered with the host\n" << log.Text();
  Panel panel(*item);
  ASSERT_TRUE(panel.Connected());
  EXPECT_EQ(panel.Property("Id"), "vornami");
  EXPECT_EQ(panel.Property("Status"), "Active");
  // What the tray's refresh task sets reaches the bus: the status in the
  // tool-tip ("Vornami" at first), the failed update in the menu and the icon.
  EXPECT_TRUE(Eventually([&] { return panel.Property("Title") == "Idle"; })) << panel.Property("Title");
  const std::vector<std::string> menu = {"Idle [disabled]", " [disabled] [hidden]", "---", "Private", "Group",
                                         "Network", "Stop [disabled]", "---", "Open Dashboard", "Check for Updates",
                                         "vornami v-test [disabled] [hidden]", "✕ Update Failed — disk_full", "---",
                                         "Quit"};
  EXPECT_TRUE(Eventually([&] { return panel.MenuTexts() == menu; })) << ::testing::PrintToString(panel.MenuTexts());
  EXPECT_TRUE(Eventually([&] { return panel.Property("IconName") == "vornami-tray-update"; }));
  EXPECT_EQ(testutil::ReadText(fs::path(panel.Property("IconThemePath")) / "vornami-tray-update.png"),
            IconPNG(app::iconUpdate));

  ASSERT_TRUE(panel.Click("Open Dashboard"));
  EXPECT_TRUE(Eventually([&] { return !opener.Opened().empty(); }));
  EXPECT_THAT(opener.Opened(), ElementsAre("http://127.0.0.1:11999"));
  ASSERT_TRUE(panel.Click("✕ Update Failed — disk_full"));
  EXPECT_TRUE(Eventually([&] { return updater.Calls().size() == 3; }));
  EXPECT_THAT(updater.Calls(), ElementsAre("clear", "check", "update"));

  // Quit ends GTK's loop, and the item leaves the bus: on a loaded machine
  // it can leave before the click's answer reaches the panel, so what is
  // checked is that it left.
  (void)panel.Click("Quit");
  EXPECT_TRUE(Eventually([&] { return panel.Property("Id").empty(); }));
}

TEST(AppIndicatorTest, MenuReadAndClickedOverTheSessionBus) {
  if (std::getenv(kInSession) == nullptr) return RunInSession();

  Home home;
  testutil::TempDir runtime("xdg");
  testutil::ScopedEnv env;
  env.Set("XDG_RUNTIME_DIR", runtime.path().string());
  testutil::LogCapture log;

  // A bus without a host: one line, no tray.
  EXPECT_EQ(New({.busTimeout = 2s}), nullptr);
  EXPECT_THAT(log.LinesWith("[app] no system tray"),
              ElementsAre("[app] no system tray (no status notifier host on the session bus); running headless"));

  FakeWatcher watcher;
  ASSERT_TRUE(watcher.Owned());
  auto opener = std::make_shared<app::testing::RecordingOpener>();
  // A failed update: the tray shows its item (with the error's own
  // underscore) and the update icon.
  auto updater = std::make_shared<app::testing::RecordingUpdater>(
      app::UpdateInfo{.Current = "v-test", .LastError = "disk_full"});
  app::Deps deps = TestDeps(opener);
  deps.updater = [updater](app::App&) -> std::shared_ptr<app::Updater> { return updater; };
  // Should the tray not come up, the headless run ends at once.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  deps.liveDash.program = {.in_fd = pipefd[0], .out_fd = pipefd[1]};
  deps.waitForSignal = [] {};
  std::mutex platformMu;
  std::shared_ptr<app::TrayPlatform> platform;
  deps.tray = [&] {
    std::lock_guard lock(platformMu);
    platform = New();
    return platform;
  };

  // The panel's side, while GTK's loop runs on this thread. The last Quit
  // only counts when the panel's own click did not end the loop.
  std::thread panelSide([&] {
    DrivePanel(watcher, *opener, *updater, log);
    std::lock_guard lock(platformMu);
    if (platform) platform->Quit();
  });

  auto st = app::Run("v-test", {}, std::move(deps));
  panelSide.join();
  EXPECT_THAT(st, testutil::IsOk());
  std::lock_guard lock(platformMu);
  EXPECT_NE(platform, nullptr) << log.Text();
  close(pipefd[0]);
  close(pipefd[1]);
}

}  // namespace
}  // namespace vornami::appindicator

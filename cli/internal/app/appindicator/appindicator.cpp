// The tray over libayatana-appindicator3. GTK is not thread-safe, so every
// call the tray makes from its tasks becomes an operation queued for GTK's
// loop (one idle callback drains the queue in order); clicks go the other
// way, handed to the tray's handler, which only queues them for its own
// event loop, so no app work runs on GTK's thread.
#include "app/appindicator/appindicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/desktop.h"
#include "app/tray.h"
#include "base/error.h"
#include "logx/logx.h"

namespace vornami::appindicator {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// ---- Icons -------------------------------------------------------------------------

struct PixbufRef {
  GdkPixbuf* p = nullptr;
  explicit PixbufRef(GdkPixbuf* pixbuf) : p(pixbuf) {}
  ~PixbufRef() {
    if (p != nullptr) g_object_unref(p);
  }
  PixbufRef(const PixbufRef&) = delete;
  PixbufRef& operator=(const PixbufRef&) = delete;
};

// The emblem as RGBA pixels, or null when the bytes do not decode.
GdkPixbuf* decodeRGBA(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* out = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  if (GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
      pb != nullptr && gdk_pixbuf_get_colorspace(pb) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_bits_per_sample(pb) == 8) {
    out = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);  // a copy with four channels
  }
  g_object_unref(loader);
  return out;
}

std::string encodePNG(GdkPixbuf* pb) {
  gchar* buf = nullptr;
  gsize len = 0;
  if (!gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr)) return {};
  std::string out(buf, len);
  g_free(buf);
  return out;
}

template <typename Fn>  // Fn(x, y, guchar* rgba)
void eachPixel(GdkPixbuf* pb, Fn fn) {
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* pixels = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) fn(x, y, pixels + y * stride + x * 4);
  }
}

guchar clampByte(double v) { return static_cast<guchar>(std::clamp(std::lround(v), 0L, 255L)); }
double luma(const guchar* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }

// An upward arrow filling the lower-left quarter, green with a white rim.
void drawUpdateArrow(GdkPixbuf* pb) {
  const double side = std::min(gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb)) / 2.0;
  const double left = 0, top = gdk_pixbuf_get_height(pb) - side;
  const double cx = left + side / 2, apex = top + side * 0.06, base = top + side * 0.52, bottom = top + side * 0.96;
  const double halfHead = side * 0.44, halfStem = side * 0.16;
  auto inside = [&](double x, double y, double grow) {
    if (y < apex - grow || y > bottom + grow) return false;
    if (y <= base + grow) {
      double reach = halfHead * std::clamp((y - apex) / (base - apex), 0.0, 1.0) + grow;
      if (std::abs(x - cx) <= reach) return true;
    }
    return y >= base && std::abs(x - cx) <= halfStem + grow;
  };
  const double rim = std::max(1.0, side * 0.07);
  eachPixel(pb, [&](int x, int y, guchar* p) {
    const double px = x + 0.5, py = y + 0.5;
    if (inside(px, py, 0)) {
      p[0] = 46, p[1] = 160, p[2] = 67, p[3] = 255;
    } else if (inside(px, py, rim)) {
      p[0] = p[1] = p[2] = p[3] = 255;
    }
  });
}

// ---- Checks before GTK -------------------------------------------------------------

// A private connection to the session bus, made on a context of its own
// within `timeout`. "session bus: <why>".
base::Result<GDBusConnection*> connectBus(const std::string& address, std::chrono::milliseconds timeout) {
  struct Wait {
    GDBusConnection* conn = nullptr;
    GError* err = nullptr;
    bool done = false;
  } wait;
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->conn = g_dbus_connection_new_for_address_finish(res, &w->err);
        w->done = true;
      },
      &wait);
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(
      timer,
      [](gpointer c) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, ctx);
  while (!wait.done) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  if (wait.conn != nullptr) return wait.conn;
  std::string why = fmt::format("session bus: {}", wait.err != nullptr ? wait.err->message : "cannot connect");
  if (wait.err != nullptr) g_error_free(wait.err);
  return base::Fail(why);
}

std::optional<std::string> hostMissing(GDBusConnection* conn, std::chrono::milliseconds timeout) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(timeout.count()), nullptr, &err);
  if (reply == nullptr) {
    std::string why = fmt::format("session bus: {}", err != nullptr ? err->message : "no answer");
    if (err != nullptr) g_error_free(err);
    return why;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return "no status notifier host on the session bus";
  return std::nullopt;
}

// ---- The platform ------------------------------------------------------------------

constexpr std::array<const char*, 5> kIconNames = {"", "vornami-tray-idle", "vornami-tray-active",
                                                   "vornami-tray-paused", "vornami-tray-update"};

// A menu label as the bus carries it, where a single underscore marks the
// access key: each of the title's own underscores doubled.
std::string menuLabel(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

const char* iconName(int state) {
  return state >= app::iconIdle && state <= app::iconUpdate ? kIconNames[state] : kIconNames[app::iconIdle];
}

// Threads: Run on the task that initialised GTK; every other method on any
// task. mu_ guards the queue and the loop's state; it is never held while
// GTK runs an operation or the click handler runs.
class Indicator final : public app::TrayPlatform {
 public:
  Indicator(std::string id, std::optional<std::filesystem::path> iconDir)
      : id_(std::move(id)), iconDir_(std::move(iconDir)) {}

  void Run(std::function<void()> on_ready, std::function<void()> on_quit) override {
    loop_ = g_main_loop_new(nullptr, FALSE);
    menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    indicator_ = app_indicator_new(id_.c_str(), iconName(app::iconIdle), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (iconDir_) app_indicator_set_icon_theme_path(indicator_, iconDir_->c_str());
    if (on_ready) on_ready();  // queues the menu
    {
      std::lock_guard lock(mu_);
      looping_ = true;
    }
    drain();
    // Exported once it holds its items.
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    bool quit = false;
    {
      std::lock_guard lock(mu_);
      quit = quitAsked_;
    }
    if (!quit) g_main_loop_run(loop_);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      looping_ = false;
      ops_.clear();
      if (flushSource_ != 0) g_source_remove(flushSource_);
      flushSource_ = 0;
    }
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
    items_.clear();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (on_quit) on_quit();
  }

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      if (quitAsked_) return;
      quitAsked_ = true;
    }
    post([this] { g_main_loop_quit(loop_); });
  }

  void SetIcon(int state) override {
    post([this, state] { app_indicator_set_icon_full(indicator_, iconName(state), "Vornami"); });
  }

  // The item's title is what hosts show as its tool-tip.
  void SetTooltip(std::string_view text) override {
    post([this, text = std::string(text)] { app_indicator_set_title(indicator_, text.c_str()); });
  }

  void OnClick(std::function<void(Item)> handler) override {
    std::lock_guard lock(mu_);
    onClick_ = std::move(handler);
  }

  Item AddItem(std::string_view title, std::string_view tooltip) override {
    Item item = 0;
    {
      std::lock_guard lock(mu_);
      item = ++lastItem_;
    }
    post([this, item, title = std::string(title), tooltip = std::string(tooltip)] {
      GtkWidget* w = gtk_menu_item_new_with_mnemonic(menuLabel(title).c_str());
      if (!tooltip.empty()) gtk_widget_set_tooltip_text(w, tooltip.c_str());
      g_object_set_data(G_OBJECT(w), "vornami-item", GINT_TO_POINTER(item));
      g_signal_connect(w, "activate", G_CALLBACK(&Indicator::activated), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
      items_[item] = w;
    });
    return item;
  }

  void AddSeparator() override {
    post([this] {
      GtkWidget* w = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
    });
  }

  void SetTitle(Item item, std::string_view title) override {
    post([this, item, title = std::string(title)] {
      // The tray sets every title on each refresh: only changes reach the bus.
      GtkWidget* w = widget(item);
      if (w == nullptr) return;
      const std::string label = menuLabel(title);
      const gchar* now = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      if (now == nullptr || label != now) gtk_menu_item_set_label(GTK_MENU_ITEM(w), label.c_str());
    });
  }

  void SetEnabled(Item item, bool enabled) override {
    post([this, item, enabled] {
      if (GtkWidget* w = widget(item)) gtk_widget_set_sensitive(w, enabled);
    });
  }

  void SetVisible(Item item, bool visible) override {
    post([this, item, visible] {
      if (GtkWidget* w = widget(item)) gtk_widget_set_visible(w, visible);
    });
  }

 private:
  // Queues an operation for GTK's loop; dropped once the loop has ended.
  void post(std::function<void()> op) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ops_.push_back(std::move(op));
    if (looping_ && flushSource_ == 0) flushSource_ = g_idle_add(&Indicator::flush, this);
  }

  static gboolean flush(gpointer self) {
    auto* me = static_cast<Indicator*>(self);
    {
      std::lock_guard lock(me->mu_);
      me->flushSource_ = 0;
    }
    me->drain();
    return G_SOURCE_REMOVE;
  }

  // Runs the queued operations in order, on GTK's thread.
  void drain() {
    for (;;) {
      std::function<void()> op;
      {
        std::lock_guard lock(mu_);
        if (ops_.empty()) return;
        op = std::move(ops_.front());
        ops_.pop_front();
      }
      op();
    }
  }

  GtkWidget* widget(Item item) {
    auto it = items_.find(item);
    return it == items_.end() ? nullptr : it->second;
  }

  static void activated(GtkMenuItem* w, gpointer self) {
    auto* me = static_cast<Indicator*>(self);
    const Item item = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "vornami-item"));
    std::function<void(Item)> handler;
    {
      std::lock_guard lock(me->mu_);
      handler = me->onClick_;
    }
    // The tray's handler only queues the click for its event loop.
    if (handler) handler(item);
  }

  const std::string id_;
  const std::optional<std::filesystem::path> iconDir_;

  std::mutex mu_;
  std::deque<std::function<void()>> ops_;  // mu_
  guint flushSource_ = 0;                  // mu_: the idle callback that drains ops_, 0 when none waits
  bool looping_ = false;                   // mu_: operations wake the loop
  bool ended_ = false;                     // mu_: the loop has ended
  bool quitAsked_ = false;                 // mu_
  Item lastItem_ = 0;                      // mu_
  std::function<void(Item)> onClick_;      // mu_

  // GTK's thread only (Run and the operations).
  GMainLoop* loop_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<Item, GtkWidget*> items_;
};

// Writes the four state images beside the notification icon; their folder,
// or none when one of them could not be written.
std::optional<std::filesystem::path> writeIcons() {
  std::optional<std::filesystem::path> dir;
  for (int state = app::iconIdle; state <= app::iconUpdate; ++state) {
    std::string png = IconPNG(state);
    auto path = png.empty() ? std::nullopt : app::writeIconFile(fmt::format("{}.png", kIconNames[state]), png);
    if (!path) return std::nullopt;
    dir = path->parent_path();
  }
  return dir;
}

}  // namespace

std::string IconPNG(int state) {
  if (state < app::iconIdle || state > app::iconUpdate) return {};
  PixbufRef pb(decodeRGBA(app::builtinIcon()));
  if (pb.p == nullptr) return {};
  switch (state) {
    case app::iconActive:
      eachPixel(pb.p, [](int, int, guchar* p) {
        const double l = luma(p);
        p[0] = clampByte(l * 0.25), p[1] = clampByte(80 + l * 0.65), p[2] = clampByte(l * 0.35);
      });
      break;
    case app::iconPaused:
      eachPixel(pb.p, [](int, int, guchar* p) { p[0] = p[1] = p[2] = clampByte(60 + luma(p) * 0.6); });
      break;
    case app::iconUpdate:
      drawUpdateArrow(pb.p);
      break;
    default:
      break;
  }
  return encodePNG(pb.p);
}

std::optional<std::string> Unavailable(const Options& options) {
  auto address = app::sessionBusAddress();
  if (!address) return "no session bus";
  auto conn = connectBus(*address, options.busTimeout);
  if (!conn) return conn.error().message();
  auto missing = hostMissing(*conn, options.busTimeout);
  g_dbus_connection_close_sync(*conn, nullptr, nullptr);
  g_object_unref(*conn);
  return missing;
}

std::shared_ptr<app::TrayPlatform> New(const Options& options) {
  auto why = Unavailable(options);
  if (!why && !gtk_init_check(nullptr, nullptr)) why = "no display";
  if (why) {
    logx::Printf("[app] no system tray ({}); running headless", *why);
    return nullptr;
  }
  auto icons = writeIcons();
  if (!icons) logx::Print("[app] tray icons could not be written; the tray shows without them");
  return std::make_shared<Indicator>(options.id, std::move(icons));
}

std::function<std::shared_ptr<app::TrayPlatform>()> Factory(Options options) {
  return [options = std::move(options)] { return New(options); };
}

}  // namespace vornami::appindicator

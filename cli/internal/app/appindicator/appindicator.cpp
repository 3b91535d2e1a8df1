// The tray over libayatana-appindicator3. GTK is not thread-safe, so every
// call the tray makes from its tasks becomes an operation queued for GTK's
// loop (one idle callback drains the queue in order); clicks go the other
// way, handed to the tray's handler, which only queues them for its own
// event loop, so no app work runs on GTK's thread.
//
// The library is opened on first use (dlopen), never at start: the headers
// give the types, and every call goes through a table of pointers bound at
// run time. The type-checked casts of GLib would call g_type_* functions
// directly, so they are plain casts here.
#define G_DISABLE_CAST_CHECKS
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
#include "base/shared_library.h"
#include "logx/logx.h"

namespace vornami::appindicator {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// ---- The library -------------------------------------------------------------------

// Every function the tray calls. The appindicator library's dependencies
// (GTK, GDK, gdk-pixbuf, GIO, GObject, GLib) are in its handle's scope, so
// one handle gives them all.
#define VN_TRAY_FUNCTIONS(X)                                                                                     \
  X(app_indicator_new) X(app_indicator_set_icon_theme_path) X(app_indicator_set_menu) X(app_indicator_set_status) \
  X(app_indicator_set_icon_full) X(app_indicator_set_title)                                                      \
  X(gtk_init_check) X(gtk_menu_new) X(gtk_menu_item_new_with_mnemonic) X(gtk_separator_menu_item_new)           \
  X(gtk_menu_shell_append) X(gtk_menu_item_get_label) X(gtk_menu_item_set_label) X(gtk_widget_show)             \
  X(gtk_widget_destroy) X(gtk_widget_set_tooltip_text) X(gtk_widget_set_sensitive) X(gtk_widget_set_visible)    \
  X(gdk_pixbuf_loader_new_with_type) X(gdk_pixbuf_loader_write) X(gdk_pixbuf_loader_close)                      \
  X(gdk_pixbuf_loader_get_pixbuf) X(gdk_pixbuf_get_colorspace) X(gdk_pixbuf_get_bits_per_sample)                \
  X(gdk_pixbuf_add_alpha) X(gdk_pixbuf_save_to_buffer) X(gdk_pixbuf_get_width) X(gdk_pixbuf_get_height)          \
  X(gdk_pixbuf_get_rowstride) X(gdk_pixbuf_get_pixels)                                                           \
  X(g_dbus_connection_new_for_address) X(g_dbus_connection_new_for_address_finish)                              \
  X(g_dbus_connection_call_sync) X(g_dbus_connection_close_sync) X(g_cancellable_new) X(g_cancellable_cancel)    \
  X(g_object_unref) X(g_object_ref_sink) X(g_object_set_data) X(g_object_get_data) X(g_signal_connect_data)      \
  X(g_main_context_new) X(g_main_context_push_thread_default) X(g_main_context_pop_thread_default)               \
  X(g_main_context_iteration) X(g_main_context_unref) X(g_main_loop_new) X(g_main_loop_run) X(g_main_loop_quit)  \
  X(g_main_loop_unref) X(g_timeout_source_new) X(g_source_set_callback) X(g_source_attach) X(g_source_destroy)   \
  X(g_source_unref) X(g_source_remove) X(g_idle_add) X(g_variant_new) X(g_variant_get) X(g_variant_unref)       \
  X(g_error_free) X(g_free)

struct Api {
  explicit Api(base::SharedLibrary library) : lib(std::move(library)) {}
  base::SharedLibrary lib;
#define VN_TRAY_MEMBER(fn) decltype(&::fn) fn = nullptr;
  VN_TRAY_FUNCTIONS(VN_TRAY_MEMBER)
#undef VN_TRAY_MEMBER
};
using ApiRef = std::shared_ptr<const Api>;

// All of the functions or none (dlerror's text).
base::Result<ApiRef> loadApi(const std::string& file) {
  auto lib = base::SharedLibrary::Open(file);
  if (!lib) return base::Fail(lib.error());
  auto api = std::make_shared<Api>(std::move(*lib));
#define VN_TRAY_BIND(fn) \
  if (auto st = api->lib.Bind(api->fn, #fn); !st) return base::Fail(st.error());
  VN_TRAY_FUNCTIONS(VN_TRAY_BIND)
#undef VN_TRAY_BIND
  return api;
}

// The program's own library, opened once.
const base::Result<ApiRef>& defaultApi() {
  static const base::Result<ApiRef> loaded = loadApi(std::string(kLibrary));
  return loaded;
}

base::Result<ApiRef> api(const std::string& file) { return file == kLibrary ? defaultApi() : loadApi(file); }

// G_VARIANT_TYPE without its check, which is a call of its own.
const GVariantType* variantType(const char* type) { return reinterpret_cast<const GVariantType*>(type); }

// ---- Icons -------------------------------------------------------------------------

struct PixbufRef {
  const Api& lib;
  GdkPixbuf* p = nullptr;
  PixbufRef(const Api& api, GdkPixbuf* pixbuf) : lib(api), p(pixbuf) {}
  ~PixbufRef() {
    if (p != nullptr) lib.g_object_unref(p);
  }
  PixbufRef(const PixbufRef&) = delete;
  PixbufRef& operator=(const PixbufRef&) = delete;
};

// The emblem as RGBA pixels, or null when the bytes do not decode.
GdkPixbuf* decodeRGBA(const Api& lib, std::string_view png) {
  GdkPixbufLoader* loader = lib.gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* out = nullptr;
  bool ok = lib.gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  ok = lib.gdk_pixbuf_loader_close(loader, nullptr) && ok;
  if (GdkPixbuf* pb = ok ? lib.gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
      pb != nullptr && lib.gdk_pixbuf_get_colorspace(pb) == GDK_COLORSPACE_RGB &&
      lib.gdk_pixbuf_get_bits_per_sample(pb) == 8) {
    out = lib.gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);  // a copy with four channels
  }
  lib.g_object_unref(loader);
  return out;
}

std::string encodePNG(const Api& lib, GdkPixbuf* pb) {
  gchar* buf = nullptr;
  gsize len = 0;
  if (!lib.gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr)) return {};
  std::string out(buf, len);
  lib.g_free(buf);
  return out;
}

template <typename Fn>  // Fn(x, y, guchar* rgba)
void eachPixel(const Api& lib, GdkPixbuf* pb, Fn fn) {
  const int w = lib.gdk_pixbuf_get_width(pb), h = lib.gdk_pixbuf_get_height(pb);
  const int stride = lib.gdk_pixbuf_get_rowstride(pb);
  guchar* pixels = lib.gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) fn(x, y, pixels + y * stride + x * 4);
  }
}

guchar clampByte(double v) { return static_cast<guchar>(std::clamp(std::lround(v), 0L, 255L)); }
double luma(const guchar* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }

// An upward arrow filling the lower-left quarter, green with a white rim.
void drawUpdateArrow(const Api& lib, GdkPixbuf* pb) {
  const double side = std::min(lib.gdk_pixbuf_get_width(pb), lib.gdk_pixbuf_get_height(pb)) / 2.0;
  const double left = 0, top = lib.gdk_pixbuf_get_height(pb) - side;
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
  eachPixel(lib, pb, [&](int x, int y, guchar* p) {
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
base::Result<GDBusConnection*> connectBus(const Api& lib, const std::string& address,
                                          std::chrono::milliseconds timeout) {
  struct Wait {
    const Api& lib;
    GCancellable* cancel = nullptr;
    GDBusConnection* conn = nullptr;
    GError* err = nullptr;
    bool done = false;
  } wait{.lib = lib};
  GMainContext* ctx = lib.g_main_context_new();
  lib.g_main_context_push_thread_default(ctx);
  wait.cancel = lib.g_cancellable_new();
  lib.g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, wait.cancel,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->conn = w->lib.g_dbus_connection_new_for_address_finish(res, &w->err);
        w->done = true;
      },
      &wait);
  GSource* timer = lib.g_timeout_source_new(static_cast<guint>(timeout.count()));
  lib.g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        w->lib.g_cancellable_cancel(w->cancel);
        return G_SOURCE_REMOVE;
      },
      &wait, nullptr);
  lib.g_source_attach(timer, ctx);
  while (!wait.done) lib.g_main_context_iteration(ctx, TRUE);
  lib.g_source_destroy(timer);
  lib.g_source_unref(timer);
  lib.g_object_unref(wait.cancel);
  lib.g_main_context_pop_thread_default(ctx);
  lib.g_main_context_unref(ctx);
  if (wait.conn != nullptr) return wait.conn;
  std::string why = fmt::format("session bus: {}", wait.err != nullptr ? wait.err->message : "cannot connect");
  if (wait.err != nullptr) lib.g_error_free(wait.err);
  return base::Fail(why);
}

std::optional<std::string> hostMissing(const Api& lib, GDBusConnection* conn, std::chrono::milliseconds timeout) {
  GError* err = nullptr;
  GVariant* reply = lib.g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      lib.g_variant_new("(s)", kWatcher), variantType("(b)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(timeout.count()), nullptr, &err);
  if (reply == nullptr) {
    std::string why = fmt::format("session bus: {}", err != nullptr ? err->message : "no answer");
    if (err != nullptr) lib.g_error_free(err);
    return why;
  }
  gboolean owned = FALSE;
  lib.g_variant_get(reply, "(b)", &owned);
  lib.g_variant_unref(reply);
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
  Indicator(ApiRef api, std::string id, std::optional<std::filesystem::path> iconDir)
      : lib_(std::move(api)), id_(std::move(id)), iconDir_(std::move(iconDir)) {}

  void Run(std::function<void()> on_ready, std::function<void()> on_quit) override {
    loop_ = lib_->g_main_loop_new(nullptr, FALSE);
    menu_ = GTK_WIDGET((lib_->g_object_ref_sink)(lib_->gtk_menu_new()));
    indicator_ =
        lib_->app_indicator_new(id_.c_str(), iconName(app::iconIdle), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (iconDir_) lib_->app_indicator_set_icon_theme_path(indicator_, iconDir_->c_str());
    if (on_ready) on_ready();  // queues the menu
    {
      std::lock_guard lock(mu_);
      looping_ = true;
    }
    drain();
    // Exported once it holds its items.
    lib_->app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    lib_->app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    bool quit = false;
    {
      std::lock_guard lock(mu_);
      quit = quitAsked_;
    }
    if (!quit) lib_->g_main_loop_run(loop_);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      looping_ = false;
      ops_.clear();
      if (flushSource_ != 0) lib_->g_source_remove(flushSource_);
      flushSource_ = 0;
    }
    lib_->app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    lib_->g_object_unref(indicator_);
    indicator_ = nullptr;
    lib_->gtk_widget_destroy(menu_);
    lib_->g_object_unref(menu_);
    menu_ = nullptr;
    items_.clear();
    lib_->g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (on_quit) on_quit();
  }

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      if (quitAsked_) return;
      quitAsked_ = true;
    }
    post([this] { lib_->g_main_loop_quit(loop_); });
  }

  void SetIcon(int state) override {
    post([this, state] { lib_->app_indicator_set_icon_full(indicator_, iconName(state), "Vornami"); });
  }

  // The item's title is what hosts show as its tool-tip.
  void SetTooltip(std::string_view text) override {
    post([this, text = std::string(text)] { lib_->app_indicator_set_title(indicator_, text.c_str()); });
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
      GtkWidget* w = lib_->gtk_menu_item_new_with_mnemonic(menuLabel(title).c_str());
      if (!tooltip.empty()) lib_->gtk_widget_set_tooltip_text(w, tooltip.c_str());
      lib_->g_object_set_data(G_OBJECT(w), "vornami-item", GINT_TO_POINTER(item));
      lib_->g_signal_connect_data(w, "activate", G_CALLBACK(&Indicator::activated), this, nullptr, GConnectFlags{});
      lib_->gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      lib_->gtk_widget_show(w);
      items_[item] = w;
    });
    return item;
  }

  void AddSeparator() override {
    post([this] {
      GtkWidget* w = lib_->gtk_separator_menu_item_new();
      lib_->gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      lib_->gtk_widget_show(w);
    });
  }

  void SetTitle(Item item, std::string_view title) override {
    post([this, item, title = std::string(title)] {
      // The tray sets every title on each refresh: only changes reach the bus.
      GtkWidget* w = widget(item);
      if (w == nullptr) return;
      const std::string label = menuLabel(title);
      const gchar* now = lib_->gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      if (now == nullptr || label != now) lib_->gtk_menu_item_set_label(GTK_MENU_ITEM(w), label.c_str());
    });
  }

  void SetEnabled(Item item, bool enabled) override {
    post([this, item, enabled] {
      if (GtkWidget* w = widget(item)) lib_->gtk_widget_set_sensitive(w, enabled);
    });
  }

  void SetVisible(Item item, bool visible) override {
    post([this, item, visible] {
      if (GtkWidget* w = widget(item)) lib_->gtk_widget_set_visible(w, visible);
    });
  }

 private:
  // Queues an operation for GTK's loop; dropped once the loop has ended.
  void post(std::function<void()> op) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ops_.push_back(std::move(op));
    if (looping_ && flushSource_ == 0) flushSource_ = lib_->g_idle_add(&Indicator::flush, this);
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
    const Item item = GPOINTER_TO_INT(me->lib_->g_object_get_data(G_OBJECT(w), "vornami-item"));
    std::function<void(Item)> handler;
    {
      std::lock_guard lock(me->mu_);
      handler = me->onClick_;
    }
    // The tray's handler only queues the click for its event loop.
    if (handler) handler(item);
  }

  const ApiRef lib_;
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

// The image of an icon state, drawn from the emblem; empty when the state
// is unknown or the emblem does not decode.
std::string iconPNG(const Api& lib, int state) {
  if (state < app::iconIdle || state > app::iconUpdate) return {};
  PixbufRef pb(lib, decodeRGBA(lib, app::builtinIcon()));
  if (pb.p == nullptr) return {};
  switch (state) {
    case app::iconActive:
      eachPixel(lib, pb.p, [](int, int, guchar* p) {
        const double l = luma(p);
        p[0] = clampByte(l * 0.25), p[1] = clampByte(80 + l * 0.65), p[2] = clampByte(l * 0.35);
      });
      break;
    case app::iconPaused:
      eachPixel(lib, pb.p, [](int, int, guchar* p) { p[0] = p[1] = p[2] = clampByte(60 + luma(p) * 0.6); });
      break;
    case app::iconUpdate:
      drawUpdateArrow(lib, pb.p);
      break;
    default:
      break;
  }
  return encodePNG(lib, pb.p);
}

// Writes the four state images beside the notification icon; their folder,
// or none when one of them could not be written.
std::optional<std::filesystem::path> writeIcons(const Api& lib) {
  std::optional<std::filesystem::path> dir;
  for (int state = app::iconIdle; state <= app::iconUpdate; ++state) {
    std::string png = iconPNG(lib, state);
    auto path = png.empty() ? std::nullopt : app::writeIconFile(fmt::format("{}.png", kIconNames[state]), png);
    if (!path) return std::nullopt;
    dir = path->parent_path();
  }
  return dir;
}

// The library's functions when a tray can show here (a session bus with a
// host on it), else why not. Without a bus the library is never opened.
base::Result<ApiRef> usable(const Options& options) {
  auto address = app::sessionBusAddress();
  if (!address) return base::Fail("no session bus");
  auto lib = api(options.library);
  if (!lib) return lib;
  auto conn = connectBus(**lib, *address, options.busTimeout);
  if (!conn) return base::Fail(conn.error());
  auto missing = hostMissing(**lib, *conn, options.busTimeout);
  (*lib)->g_dbus_connection_close_sync(*conn, nullptr, nullptr);
  (*lib)->g_object_unref(*conn);
  if (missing) return base::Fail(*missing);
  return lib;
}

}  // namespace

std::string IconPNG(int state) {
  const auto& lib = defaultApi();
  return lib ? iconPNG(**lib, state) : std::string();
}

std::optional<std::string> Unavailable(const Options& options) {
  auto lib = usable(options);
  if (!lib) return lib.error().message();
  return std::nullopt;
}

std::shared_ptr<app::TrayPlatform> New(const Options& options) {
  auto lib = usable(options);
  std::optional<std::string> why;
  if (!lib) {
    why = lib.error().message();
  } else if (!(*lib)->gtk_init_check(nullptr, nullptr)) {
    why = "no display";
  }
  if (why) {
    logx::Printf("[app] no system tray ({}); running headless", *why);
    return nullptr;
  }
  auto icons = writeIcons(**lib);
  if (!icons) logx::Print("[app] tray icons could not be written; the tray shows without them");
  return std::make_shared<Indicator>(std::move(*lib), options.id, std::move(icons));
}

std::function<std::shared_ptr<app::TrayPlatform>()> Factory(Options options) {
  return [options = std::move(options)] { return New(options); };
}

}  // namespace vornami::appindicator

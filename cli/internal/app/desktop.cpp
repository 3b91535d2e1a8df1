// libnotify is opened on first use (dlopen), never at start: its headers
// give the types, and its calls go through pointers bound at run time. The
// type-checked casts of GLib would call g_type_* functions directly.
#define G_DISABLE_CAST_CHECKS
#include "app/desktop.h"

#include <fcntl.h>
#include <libnotify/notify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/random.h"
#include "base/shared_library.h"
#include "base/text.h"
#include "logx/logx.h"
#include "termui/browser.h"

namespace vornami::app {

namespace fs = std::filesystem;

namespace {

// ---- Notifications ---------------------------------------------------------------

constexpr const char* kLibnotify = "libnotify.so.4";

// Every function a notification calls; GLib's come from libnotify's
// dependencies, in its handle's scope.
#define VN_NOTIFY_FUNCTIONS(X)                                                                                  \
  X(notify_is_initted) X(notify_init) X(notify_get_server_caps) X(notify_notification_new)                     \
  X(notify_notification_show) X(g_markup_escape_text) X(g_free) X(g_error_free) X(g_object_unref)              \
  X(g_list_free_full)

// loadNotifyApi hands this out only after each bind has succeeded, so callers use the pointers
// without null checks. They point into the opened library, so its handle is kept beside them.
struct NotifyApi {
  explicit NotifyApi(base::SharedLibrary library) : lib(std::move(library)) {}
  base::SharedLibrary lib;
#define VN_NOTIFY_MEMBER(fn) decltype(&::fn) fn = nullptr;
  VN_NOTIFY_FUNCTIONS(VN_NOTIFY_MEMBER)
#undef VN_NOTIFY_MEMBER
};

// All of the functions or none (dlerror's text).
base::Result<std::unique_ptr<NotifyApi>> loadNotifyApi(const std::string& file) {
  auto lib = base::SharedLibrary::Open(file);
  if (!lib) return base::Fail(lib.error());
  auto api = std::make_unique<NotifyApi>(std::move(*lib));
#define VN_NOTIFY_BIND(fn) \
  if (auto st = api->lib.Bind(api->fn, #fn); !st) return base::Fail(st.error());
  VN_NOTIFY_FUNCTIONS(VN_NOTIFY_BIND)
#undef VN_NOTIFY_BIND
  return api;
}

// One mutex covers the lazy load and the libnotify calls of an object, so a slow server call holds
// up its next notification.
class Libnotify final : public NotificationBackend {
 public:
  explicit Libnotify(std::string library) : library_(std::move(library)) {}

  void Show(const std::string& title, const std::string& text, const std::string& icon) override {
    // Asked before the lock and the load: without a bus the library stays unopened and nothing is
    // logged.
    if (!sessionBusAddress()) return;
    std::lock_guard lock(mu_);  // libnotify's global state is not for concurrent callers
    const NotifyApi* lib = api();
    if (lib == nullptr) return;
    if (!lib->notify_is_initted() && !lib->notify_init("Vornami")) return;
    // Servers that read markup in the body would take "<" or "&" as tags.
    std::string body = text;
    if (serverReadsMarkup(*lib)) {
      // The escaped text belongs to the caller, so it is copied into body and released with GLib's
      // own g_free. "R&D" becomes "R&amp;D".
      gchar* escaped = lib->g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
      body = escaped;
      lib->g_free(escaped);
    }
    NotifyNotification* n =
        lib->notify_notification_new(title.c_str(), body.c_str(), icon.empty() ? nullptr : icon.c_str());
    if (n == nullptr) return;
    GError* err = nullptr;
    if (!lib->notify_notification_show(n, &err) && err != nullptr) lib->g_error_free(err);
    lib->g_object_unref(G_OBJECT(n));
  }

 private:
  // Opened on the first notification; a failure is logged once, and no
  // notification shows from then on. Under mu_.
  const NotifyApi* api() {
    // loaded_ is empty before the first attempt, then holds an error or the bound functions. It is
    // assigned once, so a failure is not retried and the raw pointer returned below stays valid as
    // long as this object.
    if (!loaded_) {
      loaded_ = loadNotifyApi(library_);
      if (!*loaded_) logx::Printf("[app] notifications unavailable ({})", loaded_->error().message());
    }
    return *loaded_ ? loaded_->value().get() : nullptr;
  }

  bool serverReadsMarkup(const NotifyApi& lib) {
    bool markup = false;
    // The list and its strings belong to the caller, hence g_list_free_full with g_free. A null
    // list skips the loop, and the body goes out unescaped.
    GList* caps = lib.notify_get_server_caps();
    for (GList* c = caps; c != nullptr; c = c->next) {
      if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    }
    lib.g_list_free_full(caps, lib.g_free);
    return markup;
  }

  const std::string library_;
  std::mutex mu_;
  std::optional<base::Result<std::unique_ptr<NotifyApi>>> loaded_;  // mu_
};

std::mutex g_backend_mu;
std::shared_ptr<NotificationBackend> g_backend;  // g_backend_mu; null: libnotify

// Returns a shared copy, so a backend replaced in the meantime lives until its last user lets go.
std::shared_ptr<NotificationBackend> currentBackend() {
  std::lock_guard lock(g_backend_mu);
  if (!g_backend) g_backend = LibnotifyBackend();
  return g_backend;
}

// ---- Icon --------------------------------------------------------------------------

std::once_flag g_icon_once;
fs::path g_icon_path;  // written once under g_icon_once

// The fallback carries the user id because users share the temp folder: for uid 1000 it is usually
// /tmp/vornami-1000.
fs::path iconFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') return fs::path(runtime) / "vornami";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / fmt::format("vornami-{}", getuid());
}

// Opens the icon folder, creating it private; refuses a link or a folder
// another user owns or others may write to.
int openPrivateFolder(const fs::path& dir) {
  // An existing folder is no error here; the checks below decide whether it may be used. A missing
  // parent is not created and fails.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Checked on the open descriptor, not the path, so the folder examined is the one written
  // through later. 0755 & 022 is 0 and passes; 0775 & 022 is 020 and is refused.
  if (fstat(fd, &st) != 0 || st.st_uid != getuid() || (st.st_mode & 022) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeIconAt(int dirfd, const std::string& name, std::string_view bytes) {
  struct stat st {};
  // Size alone decides; the content is not compared. A link at this name is examined itself, is
  // not a regular file, and so gets replaced.
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) == bytes.size()) {
    return true;
  }
  // The bytes go to a temporary file in the same folder, and a rename then puts it in place in one
  // step: a reader sees the old file or the whole new one.
  auto suffix = base::RandomHex(8);
  const std::string tmp = fmt::format(".{}.{}", name, suffix ? *suffix : std::to_string(getpid()));
  int fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = base::WriteAll(fd, bytes, tmp).has_value();
  // close stands first so that it runs even after a failed write; its own failure counts too, as a
  // write error may show only there.
  ok = close(fd) == 0 && ok;
  if (ok) ok = renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) == 0;
  if (!ok) (void)unlinkat(dirfd, tmp.c_str(), 0);
  return ok;
}

// ---- Desktop entries ---------------------------------------------------------------

// An absolute XDG folder from the environment, else the home-based default.
base::Result<fs::path> xdgFolder(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && *v == '/') return fs::path(v);
  fs::path home = base::HomeDir();
  if (home.empty()) return base::Fail("no home folder");
  return home / fallback;
}

bool hasControlOtherThanLineEnds(std::string_view s) {
  for (unsigned char c : s) {
    // Bytes of non-ASCII UTF-8 text are 0x80 and above; as signed char they would be negative and
    // pass for control characters. Line ends and tabs are let through because desktopString and
    // desktopExecArg have escapes for them.
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f) return true;
  }
  return false;
}

// Takes the path still as a Result, so the installers need not check it. Path and executable are
// checked before the file system is touched, so a refused name leaves no new folder behind.
base::Status installEntry(const base::Result<fs::path>& path, const fs::path& exe, std::string_view dirError,
                          std::string_view comment, bool login) {
  if (!path) return base::Fail(path.error());
  if (hasControlOtherThanLineEnds(exe.string())) {
    return base::Fail(fmt::format("write desktop entry: executable path {} holds control characters", exe.string()));
  }
  if (auto st = base::EnsureDir(path->parent_path(), 0755); !st) return base::WrapFail(dirError, st.error());
  if (auto st = base::WriteFileAtomic(*path, desktopEntry(exe, comment, login), 0644); !st) {
    return base::WrapFail("write desktop entry", st.error());
  }
  return {};
}

}  // namespace

std::shared_ptr<NotificationBackend> LibnotifyBackend() {
  // One instance serves the process, so restoring the default does not open the library again. The
  // overload below makes an instance with its own load state at each call.
  static auto backend = std::make_shared<Libnotify>(kLibnotify);
  return backend;
}

std::shared_ptr<NotificationBackend> LibnotifyBackend(const std::string& library) {
  return std::make_shared<Libnotify>(library);
}

void SetNotificationBackend(std::shared_ptr<NotificationBackend> backend) {
  std::lock_guard lock(g_backend_mu);
  g_backend = std::move(backend);
}

void notifyUser(std::string_view title, std::string_view text) {
  // The captures are evaluated on the caller's thread: the backend is the one in force at the
  // call, and the views are copied because their text may be gone when the thread runs. The icon
  // file is written on the new thread, so the caller does not wait for it.
  std::thread([backend = currentBackend(), title = std::string(title), text = std::string(text)] {
    backend->Show(title, text, ensureIconFile().string());
  }).detach();
}

std::optional<std::string> sessionBusAddress() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return std::string(addr);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  // A plain file or a missing one means no bus. With /run/user/1000 the result is
  // unix:path=/run/user/1000/bus.
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "unix:path=" + socket;
}

std::optional<fs::path> writeIconFileIn(const fs::path& dir, const std::string& name, std::string_view bytes) {
  int fd = openPrivateFolder(dir);
  if (fd < 0) {
    logx::Debugf("[app] icon folder {} is not private; {} not written", dir.string(), name);
    return std::nullopt;
  }
  bool ok = writeIconAt(fd, name, bytes);
  close(fd);
  if (!ok) return std::nullopt;
  return dir / name;
}

std::optional<fs::path> writeIconFile(const std::string& name, std::string_view bytes) {
  return writeIconFileIn(iconFolder(), name, bytes);
}

fs::path writeIconFileIn(const fs::path& dir) {
  // A failed write still leaves a usable notification.
  return writeIconFileIn(dir, "icon.png", builtinIcon()).value_or(dir / "icon.png");
}

fs::path ensureIconFile() {
  // Concurrent first callers wait here for the write, so the path can then be read without a lock.
  // The environment counts at that first call; later changes do not move the icon.
  std::call_once(g_icon_once, [] { g_icon_path = writeIconFileIn(iconFolder()); });
  return g_icon_path;
}

void openURL(std::string_view url) {
  if (!termui::IsWebURL(url)) {
    logx::Printf("[app] not opening {}: only http(s) addresses", base::Quote(url));
    return;
  }
  termui::DesktopOpener()->Open(url);
}

base::Result<fs::path> StartMenuShortcutPath() {
  auto dir = xdgFolder("XDG_DATA_HOME", ".local/share");
  if (!dir) return base::WrapFail("resolve data folder", dir.error());
  return *dir / "applications" / "vornami.desktop";
}

base::Result<fs::path> StartupShortcutPath() {
  auto dir = xdgFolder("XDG_CONFIG_HOME", ".config");
  if (!dir) return base::WrapFail("resolve config folder", dir.error());
  return *dir / "autostart" / "vornami.desktop";
}

base::Status InstallStartMenuShortcut(const fs::path& exe) {
  return installEntry(StartMenuShortcutPath(), exe, "create applications dir", "Vornami — Quorvane", false);
}

base::Status InstallLoginStartup(const fs::path& exe) {
  return installEntry(StartupShortcutPath(), exe, "create autostart dir", "Vornami — start at login", true);
}

base::Status RemoveStartMenuShortcut() { return removeShortcut(StartMenuShortcutPath); }
base::Status RemoveLoginStartup() { return removeShortcut(StartupShortcutPath); }

base::Status removeShortcut(const std::function<base::Result<fs::path>()>& path) {
  auto p = path();
  if (!p) return base::Fail(p.error());
  // unlink does not remove a folder, so one standing at this path is reported as an error.
  if (unlink(p->c_str()) != 0 && errno != ENOENT) {
    return base::WrapFail(fmt::format("remove shortcut {}", p->string()), base::ErrnoError("remove", *p, errno));
  }
  return {};
}

// Only the first blank is escaped, since readers drop blanks after the equals sign: " a b" becomes
// "\sa b".
std::string desktopString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

// Applies two layers, which a reader undoes in reverse order. The first adds quotes where needed
// and puts a backslash before a quote, backtick, dollar or backslash; the second escapes that
// result as a string value. /opt/$HOME becomes "/opt/\$HOME" and then "/opt/\\$HOME", quotes
// included. An empty argument becomes a pair of quotes, so it still counts as one.
std::string desktopExecArg(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string unescaped;
  if (quote) unescaped += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) unescaped += '\\';
    if (c == '%') {
      unescaped += "%%";  // a field code otherwise
      continue;
    }
    unescaped += c;
  }
  if (quote) unescaped += '"';
  // The string rules apply on top of the quoting; a blank inside quotes is
  // not leading, so only backslashes and line ends change.
  std::string out;
  for (char c : unescaped) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktopEntry(const fs::path& exe, std::string_view comment, bool login) {
  std::string s = "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Version=1.4\n";
  s += "Name=Vornami\n";
  s += fmt::format("Comment={}\n", desktopString(comment));
  // Exec takes the argument form and Path the plain string form, so a folder with a blank is
  // quoted in the first and bare in the second. Both escape line ends, or a line break in the name
  // would start a new line of the entry.
  s += fmt::format("Exec={} app\n", desktopExecArg(exe.string()));
  s += fmt::format("Path={}\n", desktopString(exe.parent_path().string()));
  s += "Terminal=false\n";
  s += "Categories=Network;\n";
  if (login) s += "X-GNOME-Autostart-enabled=true\n";
  return s;
}

}  // namespace vornami::app

/*
 * Checks the text of desktop entries, their installation and removal, the icon file's folder
 * rules, and the way a notification travels from notifyUser to a backend. Folders are steered
 * through environment variables, which the code under test reads at call time, so tests set them
 * before the call. Two things outlast a test within the process: the chosen backend, which must be
 * reset after use, and the icon path, which is fixed by the first ensureIconFile call.
 * Notifications arrive on another thread, so the recording backend has a lock and a condition to
 * wait on.
 */
#include "app/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Turns a failure into a path that matches no expected one, so a comparison prints the error
// message instead of dereferencing a missing value.
fs::path PathOf(const base::Result<fs::path>& r) { return r ? *r : fs::path("<error: " + r.error().message() + ">"); }

// The literals carry C++ escaping on top of the two layers of the entry: the wanted text for
// /opt/$HOME/v reads "/opt/\\$HOME/v" in the file, quotes included.
TEST(DesktopEntryTest, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"/usr/bin/vornami", "/usr/bin/vornami"},
      {"/opt/my apps/vornami", "\"/opt/my apps/vornami\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},      // \" after quoting, its backslash escaped again
      {"/opt/$HOME/v", "\"/opt/\\\\$HOME/v\""},
      {"/opt/100%/v", "/opt/100%%/v"},           // never a field code
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},     // \\ after quoting, each escaped again
      {"/opt/a\nb", "\"/opt/a\\nb\""},
      {"/opt/`id`", "\"/opt/\\\\`id\\\\`\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArg(c.arg), c.want) << c.arg;
  EXPECT_EQ(desktopString(" lead\\ing\n"), "\\slead\\\\ing\\n");
}

// The entries the desktop reads must pass the reference validator.
TEST(DesktopEntryTest, EntriesPassTheValidator) {
  std::string validator = base::LookPath("desktop-file-validate");
  if (validator.empty()) GTEST_SKIP() << "desktop-file-validate is not installed";
  testutil::TempDir dir("desktop");
  int i = 0;
  // A plain path, one full of characters that need quoting or escaping, and one with a line break;
  // with login off and on this makes six files, entry0 to entry5.
  for (const char* exe : {"/usr/local/bin/vornami", "/home/a b/it's \"my\" $dir/100%/v`x`\\y/vornami",
                          "/home/a\nb/vornami"}) {
    for (bool login : {false, true}) {
      fs::path file = dir / ("entry" + std::to_string(i++) + ".desktop");
      testutil::WriteText(file, desktopEntry(exe, login ? "Vornami — start at login" : "Vornami — Quorvane", login));
      auto out = base::DefaultRunner().Run(base::Context::Background(),
                                           {.argv = {validator, file.string()}, .timeout = 30s});
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->exit_code, 0) << exe << "\n" << out->out << out->err << testutil::ReadText(file);
      // Silence is required besides exit code 0, so a mere warning fails the test too.
      EXPECT_EQ(out->out + out->err, "") << exe;
    }
  }
}

TEST(DesktopEntryTest, PathsFollowTheXDGVariables) {
  testutil::TempHome home;
  testutil::ScopedEnv env;
  env.Set("XDG_DATA_HOME", std::nullopt);
  // A relative value counts as unset, so the path expected below is the one under the home folder.
  env.Set("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(PathOf(StartMenuShortcutPath()), home.path() / ".local/share/applications/vornami.desktop");
  EXPECT_EQ(PathOf(StartupShortcutPath()), home.path() / ".config/autostart/vornami.desktop");
  env.Set("XDG_DATA_HOME", "/xdg/data");
  env.Set("XDG_CONFIG_HOME", "/xdg/config");
  EXPECT_EQ(PathOf(StartMenuShortcutPath()), fs::path("/xdg/data/applications/vornami.desktop"));
  EXPECT_EQ(PathOf(StartupShortcutPath()), fs::path("/xdg/config/autostart/vornami.desktop"));
}

TEST(DesktopEntryTest, InstallReplaceAndRemove) {
  testutil::TempHome home;
  testutil::ScopedEnv env;
  env.Set("XDG_DATA_HOME", std::nullopt);
  env.Set("XDG_CONFIG_HOME", std::nullopt);
  const fs::path menu = home.path() / ".local/share/applications/vornami.desktop";
  const fs::path login = home.path() / ".config/autostart/vornami.desktop";

  // Removing what was never installed succeeds.
  EXPECT_THAT(RemoveStartMenuShortcut(), testutil::IsOk());
  EXPECT_THAT(RemoveLoginStartup(), testutil::IsOk());

  ASSERT_THAT(InstallStartMenuShortcut("/opt/old/vornami"), testutil::IsOk());
  // Installed twice on purpose: the second path must replace the first, which the Exec line below
  // shows.
  ASSERT_THAT(InstallStartMenuShortcut("/opt/v 2/vornami"), testutil::IsOk());
  ASSERT_THAT(InstallLoginStartup("/opt/v 2/vornami"), testutil::IsOk());
  // The blank puts quotes around the Exec argument, with app outside them, while Path keeps it
  // bare.
  EXPECT_THAT(testutil::ReadText(menu), HasSubstr("Exec=\"/opt/v 2/vornami\" app\nPath=/opt/v 2\n"));
  EXPECT_THAT(testutil::ReadText(menu), HasSubstr("Comment=Vornami — Quorvane\n"));
  EXPECT_THAT(testutil::ReadText(login), HasSubstr("Comment=Vornami — start at login\n"));
  EXPECT_EQ(testutil::FileMode(menu), 0644u);
  EXPECT_EQ(testutil::FileMode(menu.parent_path()), 0755u);

  EXPECT_THAT(RemoveStartMenuShortcut(), testutil::IsOk());
  EXPECT_THAT(RemoveLoginStartup(), testutil::IsOk());
  EXPECT_FALSE(fs::exists(menu));
  EXPECT_FALSE(fs::exists(login));

  // A path that cannot be removed is reported with the path.
  fs::create_directories(menu / "child");
  // A folder now stands at the entry's name, so unlink fails with something other than "not
  // found", the one error that counts as success.
  auto st = RemoveStartMenuShortcut();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("remove shortcut " + menu.string() + ": "));
  // A control character could not be written into the entry.
  EXPECT_FALSE(InstallLoginStartup("/opt/a\x01/vornami").has_value());
}

TEST(IconFileTest, WrittenPrivatelyAndKeptWhenWhole) {
  testutil::TempDir tmp("icon");
  const fs::path dir = tmp / "vornami";
  fs::path icon = writeIconFileIn(dir);
  EXPECT_EQ(icon, dir / "icon.png");
  EXPECT_EQ(testutil::ReadText(icon), builtinIcon());
  EXPECT_EQ(testutil::FileMode(dir), 0700u);

  // A file of the icon's size stays as it is; another size is replaced.
  std::string same(builtinIcon().size(), 'x');
  // Wrong content of the right length shows that the size alone decides whether the file is kept.
  testutil::WriteText(icon, same);
  (void)writeIconFileIn(dir);
  EXPECT_EQ(testutil::ReadText(icon), same);
  testutil::WriteText(icon, "short");
  (void)writeIconFileIn(dir);
  EXPECT_EQ(testutil::ReadText(icon), builtinIcon());

  // A link planted at the icon's name is replaced, never written through.
  const fs::path victim = tmp / "victim";
  testutil::WriteText(victim, "keep");
  // The icon has to go first, as a link cannot be created over an existing name.
  fs::remove(icon);
  fs::create_symlink(victim, icon);
  (void)writeIconFileIn(dir);
  // The rename replaces the link itself, so the file it pointed to keeps its text.
  EXPECT_EQ(testutil::ReadText(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(icon));
  EXPECT_EQ(testutil::ReadText(icon), builtinIcon());
}

TEST(IconFileTest, FolderThatIsALinkOrSharedIsNotUsed) {
  testutil::TempDir tmp("icon");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked");
  (void)writeIconFileIn(tmp / "linked");
  // The link's target exists and could be written to, so a missing icon shows that the link was
  // refused rather than broken.
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "icon.png"));

  fs::create_directories(tmp / "shared");
  // Set with chmod because the umask would trim the mode at creation. 0777 & 022 is 022, so the
  // folder is refused.
  chmod((tmp / "shared").c_str(), 0777);
  (void)writeIconFileIn(tmp / "shared");
  EXPECT_FALSE(fs::exists(tmp / "shared" / "icon.png"));
}

// Keeps title, text and icon of each call in that order. Show runs on notifyUser's thread, so
// readers take mu before looking at shown.
class RecordingBackend final : public NotificationBackend {
 public:
  void Show(const std::string& title, const std::string& text, const std::string& icon) override {
    std::lock_guard lock(mu);
    shown.push_back({title, text, icon});
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> shown;
};

TEST(NotifyTest, ShowsOnATaskWithTheIcon) {
  testutil::TempDir runtime("notify");
  testutil::ScopedEnv env;
  env.Set("XDG_RUNTIME_DIR", runtime.path().string());  // where the icon goes, if this is the first call
  auto backend = std::make_shared<RecordingBackend>();
  SetNotificationBackend(backend);
  notifyUser("Vornami", "Update <b>&</b> $(id) `x`");
  {
    std::unique_lock lock(backend->mu);
    // The predicate is tested before waiting, so a notification that arrived earlier is not
    // missed; the ten seconds only bound a failure.
    ASSERT_TRUE(backend->cv.wait_for(lock, 10s, [&] { return !backend->shown.empty(); }));
    EXPECT_EQ(backend->shown[0][0], "Vornami");
    // Markup reaches the backend unchanged, because escaping is left to the libnotify backend,
    // which knows what the server reads.
    EXPECT_EQ(backend->shown[0][1], "Update <b>&</b> $(id) `x`");
    // Compared with the cached path, since an earlier call in this process may have fixed it to
    // another folder.
    EXPECT_EQ(backend->shown[0][2], ensureIconFile().string());
  }
  // Without this, later notifications in the process would still go to the recorder.
  SetNotificationBackend(nullptr);
}

TEST(NotifyTest, LibnotifyIsSilentWithoutASessionBus) {
  testutil::TempDir runtime("runtime");
  testutil::ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // The folder is empty, so there is no bus socket to fall back on either.
  env.Set("XDG_RUNTIME_DIR", runtime.path().string());
  auto start = std::chrono::steady_clock::now();
  // Called directly rather than through notifyUser, so the time measured is that of Show itself.
  LibnotifyBackend()->Show("Vornami", "nobody listens", "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Where libnotify is not installed: one line saying why, however many
// notifications follow, and none shown. Without a bus it is never opened.
// The installed library has every function the backend calls.
TEST(NotifyTest, WithoutLibnotifyOneLineAndNothingShown) {
  testutil::TempDir runtime("runtime");
  testutil::ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.Set("XDG_RUNTIME_DIR", runtime.path().string());
  testutil::LogCapture log;
  // A backend of its own has not tried to load yet, whatever other tests did with the shared one.
  auto backend = LibnotifyBackend("libvornami-absent.so.4");
  backend->Show("Vornami", "no bus", "");
  EXPECT_THAT(log.Lines(), ::testing::IsEmpty());

  // Never connected to: the library is looked for first.
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "bus").string());
  backend->Show("Vornami", "one", "");
  // The second call finds the stored failure and returns without a new attempt, hence the single
  // line expected below.
  backend->Show("Vornami", "two", "");
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre(::testing::AllOf(
                               ::testing::StartsWith("[app] notifications unavailable (libvornami-absent.so.4: "),
                               HasSubstr("cannot open shared object file"))));

  log.Clear();
  auto start = std::chrono::steady_clock::now();
  // An address from the variable is accepted without looking at its socket, so this call goes on
  // to open the real library. A function that could not be bound would leave a log line, which the
  // last check rules out.
  LibnotifyBackend()->Show("Vornami", "nobody listens", "");  // the bus's socket is missing
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vornami::app

/*
 * Runs the install, uninstall, update and privileged-copy commands through a real root command and
 * checks exit code, printed text and the files left behind. A rig gives each test a temporary
 * home, a small text file in place of the program, and string streams for input and output. The
 * update rig adds a fake download site and an updater pointed at it. Because the executable
 * resolver is a global that the rig swaps, only one rig should be alive at a time.
 */
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/testing_site.h"
#include "app/updater.h"
#include "cmd/root.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A home with XDG folders at their defaults and the executable resolved to
// a program in a temporary folder.
struct InstallRig {
  testutil::TempHome home{"install"};
  testutil::ScopedEnv env;
  // Built from home, so it must stay declared after it: members are initialised in the order of
  // declaration.
  fs::path exe = home.path() / "opt" / "vornami";
  // Copied before the constructor body replaces the global, so the destructor can put the original
  // back.
  std::function<base::Result<fs::path>()> saved = app::ResolveExecutable;
  std::istringstream in;
  std::ostringstream out, err;
  InstallHooks hooks;

  // With the XDG variables unset, the entries land in the default folders that Menu() and Login()
  // name. The resolver and hooks.in point into this object, so a rig must not be copied or moved.
  InstallRig() {
    env.Set("XDG_DATA_HOME", std::nullopt);
    env.Set("XDG_CONFIG_HOME", std::nullopt);
    testutil::WriteText(exe, "program");
    app::ResolveExecutable = [this]() -> base::Result<fs::path> { return exe; };
    hooks.in = &in;
  }
  // Without this, later tests would call a function that refers to a destroyed rig.
  ~InstallRig() { app::ResolveExecutable = saved; }

  fs::path Menu() const { return home.path() / ".local/share/applications/vornami.desktop"; }
  fs::path Login() const { return home.path() / ".config/autostart/vornami.desktop"; }

  // Builds a new root for each call, so flags of one run can't leak into the next, and clears the
  // output so that checks see the last run only. Files, `in` and the hooks carry over. The privacy
  // check is stubbed to accept.
  int Run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }, .install = hooks});
    root->SetOut(out);
    root->SetErr(err);
    return root->Execute(args);
  }
};

TEST(InstallAppCommand, WritesBothEntriesOrOnlyTheMenuOne) {
  InstallRig rig;
  ASSERT_EQ(rig.Run({"install-app"}), 0) << rig.err.str();
  EXPECT_EQ(rig.out.str(), "Installed Start Menu shortcut: Vornami\n"
                           "Installed login startup: " + rig.Login().string() + "\n"
                           "vornami will now start automatically when you sign in.\n"
                           "Search the Start menu for \"Vornami\" to launch the tray app.\n"
                           "Or run: vornami app\n");
  EXPECT_THAT(testutil::ReadText(rig.Menu()), HasSubstr("Exec=" + rig.exe.string() + " app\n"));
  EXPECT_THAT(testutil::ReadText(rig.Login()), HasSubstr("Exec=" + rig.exe.string() + " app\n"));

  // Removed by hand because --no-login would leave an existing entry; its absence afterwards shows
  // that the second run wrote none.
  fs::remove(rig.Login());
  ASSERT_EQ(rig.Run({"install-app", "--no-login"}), 0);
  EXPECT_THAT(rig.out.str(), HasSubstr("Skipped login auto-start (--no-login). Enable later: vornami install-app\n"));
  EXPECT_FALSE(fs::exists(rig.Login()));

  // A login entry that cannot be written is a warning only.
  fs::remove_all(rig.home.path() / ".config" / "autostart");
  // A plain file where the folder belongs makes creating the folder fail, while the menu entry,
  // kept elsewhere, is still written.
  testutil::WriteText(rig.home.path() / ".config" / "autostart", "a file, not a folder");
  ASSERT_EQ(rig.Run({"install-app"}), 0);
  EXPECT_THAT(rig.err.str(), HasSubstr("Warning: could not install login startup: create autostart dir: "));
}

// The last two cases differ: "\n" is an empty line, "" is the end of input. Both cancel.
TEST(UninstallCommand, AnswersThatProceedOrCancel) {
  struct Case {
    std::string answer;
    bool proceeds;
  } cases[] = {{"y\n", true}, {"YES\n", true}, {"  Yes  \n", true}, {"ye\n", false},
               {"no\n", false}, {"\n", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A new rig for each case, since a run that proceeds renames the program and deletes the
    // configuration.
    InstallRig rig;
    testutil::WriteText(rig.home.path() / ".vornami" / "config.toml", "");
    rig.in.str(c.answer);
    ASSERT_EQ(rig.Run({"uninstall"}), 0) << rig.err.str();
    EXPECT_THAT(rig.out.str(), ::testing::StartsWith("This will remove vornami and its configuration. Continue? [y/N]: "));
    if (!c.proceeds) {
      EXPECT_THAT(rig.out.str(), HasSubstr("Cancelled.\n"));
      EXPECT_TRUE(fs::exists(rig.exe));
      continue;
    }
    // Neither entry existed: both removals still read as done.
    EXPECT_THAT(rig.out.str(),
                HasSubstr("Removed " + (rig.home.path() / ".vornami").string() + "\nRemoved login startup shortcut\n"
                          "Removed Start Menu shortcut\nRenamed " + rig.exe.string() + " to " + rig.exe.string() +
                          ".uninstall (delete manually)\nvornami has been uninstalled.\n"));
    // The configuration folder is gone, but the program is only renamed.
    EXPECT_FALSE(fs::exists(rig.home.path() / ".vornami"));
    EXPECT_TRUE(fs::exists(rig.exe.string() + ".uninstall"));
  }
}

// Installs first, so unlike the table above the removals have real entries to delete.
TEST(UninstallCommand, RemovesInstalledEntries) {
  InstallRig rig;
  ASSERT_EQ(rig.Run({"install-app"}), 0);
  rig.in.str("y\n");
  ASSERT_EQ(rig.Run({"uninstall"}), 0);
  EXPECT_FALSE(fs::exists(rig.Menu()));
  EXPECT_FALSE(fs::exists(rig.Login()));
}

// `running` is the version the updater believes it is, while the command prints Version(); the two
// are independent. `made` counts the updaters built.
struct UpdateCommandRig : InstallRig {
  app::testing::FakeDownloadSite site;
  std::string running = "v0.38.0";
  int made = 0;
  UpdateCommandRig() {
    // Ignores the version passed in and reads `running` at each call, so a test can change it
    // between runs.
    hooks.updater = [this](const std::string&) {
      ++made;
      app::UpdaterOptions o;
      o.origin = site.origin();
      o.arch = "amd64";
      o.testCaPem = site.caPem();
      o.executable = [this]() -> base::Result<fs::path> { return exe; };
      o.resolved = o.executable;
      // The file's text serves as its version, so no program has to be executed.
      o.versionOf = [](const fs::path& p) -> base::Result<std::string> { return testutil::ReadText(p); };
      return std::make_unique<app::SelfUpdater>(nullptr, running, o);
    };
  }
};

// Exit code 1, empty output, no updater made and no path requested together show that the refusal
// comes before the version line and the network. Adding --check doesn't change that.
TEST(UpdateCommand, AutoFlagsAreRefusedBeforeAnyCheck) {
  UpdateCommandRig rig;
  EXPECT_EQ(rig.Run({"update", "--enable-auto", "--check"}), 1);
  EXPECT_THAT(rig.err.str(), HasSubstr("--enable-auto is only supported on macOS and Linux"));
  EXPECT_EQ(rig.Run({"update", "--disable-auto"}), 1);
  EXPECT_THAT(rig.err.str(), HasSubstr("--disable-auto is only supported on Linux"));
  EXPECT_EQ(rig.out.str(), "");
  EXPECT_EQ(rig.made, 0);
  EXPECT_TRUE(rig.site.Paths().empty());
}

TEST(UpdateCommand, CheckInstallAndUpToDate) {
  UpdateCommandRig rig;
  // Uses Version() rather than `running`, because the command prints the former.
  const std::string head = "Current version: " + std::string(Version()) + "\nChecking for updates... ";
  rig.site.Latest("v0.39.0");
  rig.site.Publish("v0.39.0", app::testing::MakeTarball({{"vornami", "v0.39.0 program\n"}}));
  // The cleanup is the command's first step, so the --check run below already removes this file.
  testutil::WriteText(rig.exe.string() + ".old", "left by an earlier update");

  ASSERT_EQ(rig.Run({"update", "--check"}), 0) << rig.err.str();
  EXPECT_EQ(rig.out.str(), head + "update available: v0.39.0\n");
  EXPECT_EQ(testutil::ReadText(rig.exe), "program");
  EXPECT_FALSE(fs::exists(rig.exe.string() + ".old"));  // cleaned up first

  ASSERT_EQ(rig.Run({"update"}), 0) << rig.err.str();
  EXPECT_EQ(rig.out.str(), head + "update available: v0.39.0\nDownloading v0.39.0...\n"
                                  "Installed v0.39.0. Restarting...\nv0.39.0 program\n");
  EXPECT_EQ(testutil::ReadText(rig.exe), "v0.39.0 program\n");

  // The site still offers v0.39.0, yet an updater running as "dev" reports nothing available.
  rig.running = "dev";
  ASSERT_EQ(rig.Run({"update"}), 0);
  EXPECT_EQ(rig.out.str(), head + "already up to date.\n");

  // Back to a numbered version, so that the failing answer from the site surfaces as the wrapped
  // error and exit code 1.
  rig.running = "v0.38.0";
  rig.site.Set("/dl/latest", 500, "");
  EXPECT_EQ(rig.Run({"update"}), 1);
  EXPECT_THAT(rig.err.str(), HasSubstr("update check failed: status 500"));
}

// The refused calls come first, each followed by or sharing a check that the program is untouched;
// the one accepted call comes after them.
TEST(PrivilegedCopyCommand, ReplacesTheProgramOnlyWithTheRightBytes) {
  InstallRig rig;
  const fs::path src = rig.home.path() / "new";
  testutil::WriteText(src, "new program");
  testutil::WriteText(rig.exe.string() + ".old", "old");
  // Taken over the same text that was written to src, so it matches the bytes to be copied.
  const std::string digest = base::Sha256Hex("new program");

  EXPECT_EQ(rig.Run({"privileged-copy", src.string()}), 1);
  EXPECT_THAT(rig.err.str(), HasSubstr("accepts 2 arg(s), received 1"));
  EXPECT_EQ(testutil::ReadText(rig.exe), "program");

  // 64 hex digits are the length of a SHA-256, so this is refused for its value, not its form.
  EXPECT_EQ(rig.Run({"privileged-copy", src.string(), rig.exe.string(), "--sha256", std::string(64, 'f')}), 1);
  EXPECT_THAT(rig.err.str(), HasSubstr("copy: digest mismatch"));
  // The digest is right here, but no file exists at the destination and the command fails to open
  // it rather than creating one.
  EXPECT_EQ(rig.Run({"privileged-copy", src.string(), (rig.home.path() / "elsewhere").string(), "--sha256", digest}), 1);
  EXPECT_THAT(rig.err.str(), HasSubstr("open destination: "));
  EXPECT_EQ(testutil::ReadText(rig.exe), "program");

  // Success prints nothing, replaces the program and also removes the .old file beside it.
  ASSERT_EQ(rig.Run({"privileged-copy", src.string(), rig.exe.string(), "--sha256", digest}), 0) << rig.err.str();
  EXPECT_EQ(rig.out.str(), "");
  EXPECT_EQ(testutil::ReadText(rig.exe), "new program");
  EXPECT_FALSE(fs::exists(rig.exe.string() + ".old"));

  // Finding install-app proves that the help does list commands, so the missing privileged-copy is
  // down to its being hidden.
  ASSERT_EQ(rig.Run({"--help"}), 0);
  EXPECT_THAT(rig.out.str(), ::testing::Not(HasSubstr("privileged-copy")));
  EXPECT_THAT(rig.out.str(), HasSubstr("install-app"));
}

}  // namespace
}  // namespace vornami::cmd

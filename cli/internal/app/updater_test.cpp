/*
 * Runs the updater from version comparison to process replacement, against a fake https site and
 * throwaway folders. Most tests announce a version on the site, publish a package for it, run a
 * check and then an install, and read the result from the program file, the log and the updater's
 * record. Hooks stand in for relaunching, write probing and version printing, so an install
 * returns to the test instead of replacing the test process. The tests with an App add the
 * auto-update setting and the desktop notifications. The last test performs a real exec in a
 * death-test child.
 */
#include "app/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/testing.h"
#include "app/testing_site.h"
#include "base/hash.h"
#include "httpserve/server.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"
#include "testutil/tls_cert.h"

namespace vornami::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeDownloadSite;
using testing::MakeTarball;
using testing::TarEntry;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An installed program in a temporary folder, and an updater pointed at it
// and at the site.
struct UpdateRig {
  FakeDownloadSite site;
  testutil::TempDir dir{"update"};
  // Members are initialised in declaration order, so this path has to stay below dir, which it is
  // built from.
  fs::path exe = dir / "bin" / "vornami";
  bool writable = true;
  // Filled by the relaunch hook: one entry for each time an install got as far as restarting.
  std::vector<fs::path> relaunched;
  std::vector<std::string> privileged;  // "src -> dst"

  UpdateRig() { testutil::WriteText(exe, "old program\n"); }

  // The hooks capture this, so the rig must outlive every updater built from these options and
  // must not be moved. They read the rig's fields when called: setting writable after the updater
  // exists still changes its next probe.
  UpdaterOptions Options() {
    UpdaterOptions o;
    o.origin = site.origin();
    // Fixed so that, with the default os, the requested file is vornami-linux-amd64.tar.gz on
    // whatever processor the tests run.
    o.arch = "amd64";
    o.testCaPem = site.caPem();
    o.checkTimeout = 10s;
    o.executable = [this]() -> base::Result<fs::path> { return exe; };
    o.resolved = [this]() -> base::Result<fs::path> { return exe; };
    o.writable = [this](const fs::path&) { return writable; };
    // A real relaunch does not return on success. This one records the path and returns success,
    // which lets a test examine the state after a complete install.
    o.relaunch = [this](const fs::path& p) -> base::Status {
      relaunched.push_back(p);
      return {};
    };
    // The installed "program" is plain text and cannot be run, so its content serves as its
    // version output.
    o.versionOf = [](const fs::path& p) -> base::Result<std::string> { return testutil::ReadText(p); };
    return o;
  }
  // SelfUpdater holds mutexes and can be neither copied nor moved. Returning it by value works
  // because the object is constructed directly in the caller's variable.
  SelfUpdater Updater(std::string version = "v0.38.0", App* app = nullptr) {
    return SelfUpdater(app, std::move(version), Options());
  }
  // Files left beside the program other than itself and its backup.
  std::vector<std::string> Strays() {
    // The .old backup is a normal result of an install, so it is left out; a leftover staging file
    // in the folder would show up here.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(exe.parent_path())) {
      std::string name = e.path().filename().string();
      if (name != "vornami" && name != "vornami.old") out.push_back(name);
    }
    return out;
  }
};

// The program sits in a versioned folder behind another file, so extraction has to find it by its
// last path component and not by position.
std::string NewProgram() { return MakeTarball({{"vornami-v0.39.0/README", "hello"}, {"vornami-v0.39.0/vornami", "new program\n"}}); }

// ---- Versions ----------------------------------------------------------------------

TEST(UpdaterVersionTest, NewerAndReleaseRules) {
  // Numbers are compared as numbers, so 1.10.0 beats 1.9.9. Suffixes carry no weight: v1.2.3-rc1
  // equals v1.2.3 and is not newer. A version with a part missing, such as 1.2, does not count as
  // newer even than 1.1.9.
  struct {
    const char *a, *b;
    bool newer;
  } newer[] = {
      {"v0.39.0", "v0.38.9", true}, {"0.38.0", "v0.38.0", false}, {"v9.0.0", "dev", false},
      {"1.2", "1.1.9", false},      {"v1.2.3-rc1", "v1.2.3", false}, {"v1.10.0", "v1.9.9", true},
      {"v0.38.1", "v0.38.0-dirty", true},
  };
  for (const auto& c : newer) EXPECT_EQ(isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  // Surrounding whitespace is tolerated, as in " v1.0.0\n". A suffix needs at least one character
  // after its separator and may hold neither a space nor a slash.
  for (const char* v : {"v0.38.0", "1.2.3+build.7", " v1.0.0\n", "1.2.3-rc.1"}) EXPECT_TRUE(isReleaseBuild(v)) << v;
  for (const char* v : {"dev", "v1.2", "1.2.3 beta", "1.2.3-", "vv1.2.3", "1.2.3/x"}) EXPECT_FALSE(isReleaseBuild(v)) << v;
  EXPECT_EQ(parseSemver("v1.2.3-rc1"), (Semver{1, 2, 3}));
  // A part that is not a number reads as 0 and leaves the parts after it in place.
  EXPECT_EQ(parseSemver("1.x.3"), (Semver{1, 0, 3}));
  // A single quote cannot be escaped inside single quotes, so the text closes them, adds the quote
  // within double quotes and opens them again.
  EXPECT_EQ(shellEscape("it's"), "'it'\"'\"'s'");
}

TEST(UpdaterVersionTest, SourceCheckoutIsFoundAbove) {
  testutil::TempDir dir("checkout");
  testutil::WriteText(dir / "repo" / "build" / "cli" / "vornami", "x");
  // Depends on no folder above the temporary one being a checkout itself, because the search goes
  // up to the root.
  EXPECT_FALSE(inSourceCheckout(dir / "repo" / "build" / "cli" / "vornami"));
  // The marker is two folders above the one holding the program, so looking just beside the
  // executable would miss it.
  fs::create_directories(dir / "repo" / ".git");
  EXPECT_TRUE(inSourceCheckout(dir / "repo" / "build" / "cli" / "vornami"));
}

// ---- Checks ------------------------------------------------------------------------

TEST(UpdaterCheckTest, LatestAgainstRunning) {
  // A version that is equal, older or offered to a dev build is still a successful check: Latest
  // is recorded and Available alone stays false.
  struct Case {
    std::string latest, running;
    bool available;
  } cases[] = {
      {"v0.39.0", "v0.38.0", true},
      {"v0.38.0", "v0.38.0", false},
      {"v0.37.5", "v0.38.0", false},
      {"v9.9.9", "dev", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest + " / " + c.running);
    UpdateRig rig;
    rig.site.Latest(c.latest);
    SelfUpdater u = rig.Updater(c.running);
    auto info = u.checkNow();
    ASSERT_THAT(info, testutil::IsOk());
    EXPECT_EQ(info->Available, c.available);
    EXPECT_EQ(info->Latest, c.latest);
    EXPECT_EQ(info->Current, c.running);
    EXPECT_FALSE(info->CheckedAt.empty());
    // The command line's check takes a separate entry point and must reach the same verdict as the
    // app's.
    auto cli = u.CheckForUpdate();
    ASSERT_THAT(cli, testutil::IsOk());
    EXPECT_EQ(cli->Available, c.available);
  }
}

TEST(UpdaterCheckTest, FailuresKeepTheRecord) {
  UpdateRig rig;
  rig.site.Latest("v0.39.0");
  SelfUpdater u = rig.Updater();
  ASSERT_THAT(u.checkNow(), testutil::IsOk());
  // The first check has stored v0.39.0. The failing one must return and log its error without
  // wiping that result.
  rig.site.Set("/dl/latest", 500, "");
  testutil::LogCapture log;
  auto failed = u.checkNow();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "status 500");
  EXPECT_THAT(log.Lines(), Contains("Update check failed: status 500"));
  EXPECT_EQ(u.Info().Latest, "v0.39.0");
  // Valid JSON with status 200, but an array where an object is expected, also counts as a failed
  // check.
  rig.site.Set("/dl/latest", 200, "[1]");
  EXPECT_FALSE(u.checkNow().has_value());

  // Only https reaches the site.
  UpdaterOptions o = rig.Options();
  // The expected error names the address and not a connection failure, which shows that the scheme
  // is what ended the attempt.
  o.origin = "http://127.0.0.1:1";
  SelfUpdater plain(nullptr, "v0.38.0", o);
  auto refused = plain.CheckForUpdate();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), R"(download site "http://127.0.0.1:1" is not an https address)");
}

// `vornami update` must end when the site stops answering.
TEST(UpdaterCheckTest, SilentSiteEndsTheCheckAtItsTimeout) {
  UpdateRig rig;
  rig.site.Latest("v0.39.0");
  // The site would answer after 20 s and the check gives up after 0.3 s. The 10 s bound lies
  // between them: waiting for the answer fails the test, while a slow machine still has plenty of
  // room.
  rig.site.Delay(20s);
  UpdaterOptions o = rig.Options();
  o.checkTimeout = 300ms;
  SelfUpdater u(nullptr, "v0.38.0", o);
  auto start = std::chrono::steady_clock::now();
  auto info = u.CheckForUpdate();
  EXPECT_FALSE(info.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// ---- Installs ----------------------------------------------------------------------

TEST(UpdaterInstallTest, UserStartedInstallReplacesTheProgramAndRelaunches) {
  UpdateRig rig;
  rig.site.Latest("v0.39.0");
  rig.site.Publish("v0.39.0", NewProgram());
  SelfUpdater u = rig.Updater();
  // DoUpdate takes no version; it works from what the last check recorded, so the check has to
  // come first.
  ASSERT_THAT(u.checkNow(), testutil::IsOk());
  testutil::LogCapture log;
  ASSERT_THAT(u.DoUpdate(), testutil::IsOk());
  EXPECT_EQ(testutil::ReadText(rig.exe), "new program\n");
  EXPECT_EQ(testutil::FileMode(rig.exe), 0755u);
  // The replaced program stays beside the new one as a backup, unlike in the privileged copy,
  // which removes it.
  EXPECT_EQ(testutil::ReadText(rig.exe.string() + ".old"), "old program\n");
  EXPECT_THAT(rig.Strays(), IsEmpty());
  EXPECT_THAT(rig.relaunched, ElementsAre(rig.exe));
  EXPECT_THAT(log.Lines(), Contains("Downloading update v0.39.0..."));
  EXPECT_THAT(log.Lines(), Contains("Restarting..."));
  UpdateInfo info = u.Info();
  EXPECT_EQ(info.LastError, "");
  // The flag has to be cleared even on success, since a relaunch hook that returns leaves this
  // updater in use.
  EXPECT_FALSE(info.Updating);
}

TEST(UpdaterInstallTest, EachFailureIsReportedAndLeavesTheProgram) {
  const std::string pkg = NewProgram();
  // The path the updater requests for v0.39.0. Rows that set it directly control the package's
  // status without publishing a digest.
  const std::string pkgPath = "/dl/v0.39.0/vornami-linux-amd64.tar.gz";
  struct Case {
    const char* name;
    // Prepares the site for one row; /dl/latest already announces v0.39.0 by then, so each row
    // differs only in what the package request meets.
    std::function<void(FakeDownloadSite&)> publish;
    std::string wantError;      // empty: success without install
    std::string wantLastError;  // the text shown to the user
  } cases[] = {
      {"not published yet", [](FakeDownloadSite&) {}, "", ""},
      {"no digest published", [&](FakeDownloadSite& s) { s.Publish("v0.39.0", pkg, std::nullopt); },
       "download failed: fetch digest: status 404", "Download failed: fetch digest: status 404"},
      {"garbage digest", [&](FakeDownloadSite& s) { s.Publish("v0.39.0", pkg, "not-a-digest"); },
       "download failed: fetch digest: no SHA-256 digest published",
       "Download failed: fetch digest: no SHA-256 digest published"},
      {"wrong digest", [&](FakeDownloadSite& s) { s.Publish("v0.39.0", pkg, std::string(64, 'a')); },
       "download failed: digest mismatch: package is " + base::Sha256Hex(pkg) + ", the site publishes " +
           std::string(64, 'a'),
       ""},
      {"redirect to another origin",
       [&](FakeDownloadSite& s) { s.Set(pkgPath, 302, "", "https://downloads.example.invalid/x.tar.gz"); },
       "download failed: download: status 302", "Download failed: download: status 302"},
      {"server error", [&](FakeDownloadSite& s) { s.Set(pkgPath, 503, ""); }, "download failed: download: status 503",
       ""},
      {"no program in the package",
       [&](FakeDownloadSite& s) { s.Publish("v0.39.0", MakeTarball({{"vornami-v0.39.0/README", "x"}})); },
       "extract failed: binary not found in archive", "Extract failed: binary not found in archive"},
      {"a link named like the program",
       [&](FakeDownloadSite& s) {
         // A link must not pass for the program, or the install would put a link to /bin/sh in its
         // place. It gives the same error as an archive without the program.
         s.Publish("v0.39.0", MakeTarball({{"vornami", "/bin/sh", /*symlink=*/true}}));
       },
       "extract failed: binary not found in archive", ""},
      {"not a tarball", [&](FakeDownloadSite& s) { s.Publish("v0.39.0", "plain text"); }, "extract failed: open archive",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row keeps one row's published files and error text out of the next.
    UpdateRig rig;
    rig.site.Latest("v0.39.0");
    c.publish(rig.site);
    SelfUpdater u = rig.Updater();
    ASSERT_THAT(u.checkNow(), testutil::IsOk());
    testutil::LogCapture log;
    auto st = u.DoUpdate();
    // A 404 for the package means that the release is announced but not uploaded yet, so it is
    // logged and returned as success. A 404 for the digest, with the package present, is a
    // failure.
    if (c.wantError.empty()) {
      EXPECT_THAT(st, testutil::IsOk());
      EXPECT_THAT(log.Lines(),
                  Contains("Update v0.39.0 not yet available — binaries may still be building. Will retry later."));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.wantError));
      // An empty wantLastError matches any text here, so for those rows the next line is the real
      // check: some error must be shown.
      EXPECT_THAT(u.Info().LastError, ::testing::StartsWith(c.wantLastError.empty() ? "" : c.wantLastError));
      EXPECT_NE(u.Info().LastError, "");
    }
    EXPECT_EQ(testutil::ReadText(rig.exe), "old program\n");
    // The backup may appear only once a verified program is ready to go in, so none of these
    // failures leaves one.
    EXPECT_FALSE(fs::exists(rig.exe.string() + ".old"));
    EXPECT_THAT(rig.relaunched, IsEmpty());
    EXPECT_FALSE(u.Info().Updating);
  }
}

TEST(UpdaterInstallTest, NothingNewerInstallsNothing) {
  for (const char* latest : {"v0.38.0", "v0.37.0"}) {
    UpdateRig rig;
    rig.site.Latest(latest);
    // The package is there to be fetched, so the version comparison is what prevents the install,
    // not a missing file.
    rig.site.Publish(latest, NewProgram());
    SelfUpdater u = rig.Updater();
    ASSERT_THAT(u.checkNow(), testutil::IsOk());
    testutil::LogCapture log;
    EXPECT_THAT(u.DoUpdate(), testutil::IsOk());
    EXPECT_THAT(log.Lines(), Contains("No update available"));
    EXPECT_EQ(testutil::ReadText(rig.exe), "old program\n");
  }
}

// A failed replacement leaves the running program where it was, with
// nothing half-written beside it.
TEST(UpdaterInstallTest, FailedReplacementKeepsTheProgram) {
  UpdateRig rig;
  rig.site.Latest("v0.39.0");
  rig.site.Publish("v0.39.0", NewProgram());
  // The program's path becomes a non-empty folder, so download, digest and extraction all succeed
  // and the very last step fails.
  fs::remove(rig.exe);
  fs::create_directories(rig.exe / "inside");  // rename onto it fails
  SelfUpdater u = rig.Updater();
  ASSERT_THAT(u.checkNow(), testutil::IsOk());
  auto st = u.DoUpdate();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("failed to install new binary: "));
  // The record shown to the user adds a manual way out, which the returned error is not checked
  // for.
  EXPECT_THAT(u.Info().LastError, HasSubstr(" — run 'vornami update' manually"));
  EXPECT_TRUE(fs::is_directory(rig.exe / "inside"));
  // The new program was staged before the rename failed, and that copy has to be cleaned up.
  EXPECT_THAT(rig.Strays(), IsEmpty());
  EXPECT_THAT(rig.relaunched, IsEmpty());
}

// Makes ResolveExecutable answer with a chosen path for the length of a scope. PrivilegedCopy
// takes no options and accepts just the program's own resolved path as destination, so tests need
// this to point it at a temporary file. The hook is global: the destructor puts the saved one
// back, so later tests see the usual answer.
class ResolveAs {
 public:
  explicit ResolveAs(fs::path p) : saved_(ResolveExecutable) {
    ResolveExecutable = [p]() -> base::Result<fs::path> { return p; };
  }
  ~ResolveAs() { ResolveExecutable = saved_; }

 private:
  std::function<base::Result<fs::path>()> saved_;
};

TEST(UpdaterInstallTest, ProtectedFolderGoesThroughThePrivilegedCopy) {
  UpdateRig rig;
  // With the probe answering no, a user-started install asks for privileges where an automatic one
  // would stop.
  rig.writable = false;
  rig.site.Latest("v0.39.0");
  rig.site.Publish("v0.39.0", NewProgram());
  // Planted so that the later check for its absence proves that the copy removes an existing
  // backup.
  testutil::WriteText(rig.exe.string() + ".old", "older still");
  ResolveAs self(rig.exe);
  UpdaterOptions o = rig.Options();
  // Runs the real copy inside the test process, so its destination and digest checks take part
  // without pkexec.
  o.privilegedCopy = [&](const fs::path& src, const fs::path& dst, const std::string& sha) -> base::Status {
    rig.privileged.push_back(dst.string());
    return PrivilegedCopy(src, dst, sha);
  };
  SelfUpdater u(nullptr, "v0.38.0", o);
  ASSERT_THAT(u.checkNow(), testutil::IsOk());
  testutil::LogCapture log;
  ASSERT_THAT(u.DoUpdate(), testutil::IsOk());
  EXPECT_THAT(rig.privileged, ElementsAre(rig.exe.string()));
  EXPECT_EQ(testutil::ReadText(rig.exe), "new program\n");
  EXPECT_FALSE(fs::exists(rig.exe.string() + ".old"));
  EXPECT_THAT(log.Lines(), Contains("Requesting authorization to update " + rig.exe.string() + " (directory not writable)..."));

  // Without a way to raise privileges: the manual advice.
  o.privilegedCopy = [](const fs::path&, const fs::path&, const std::string&) -> base::Status {
    return base::Fail("pkexec not found");
  };
  // The first half installed v0.39.0, so the second updater runs as that version and needs a newer
  // release. Its package has the program at the top level, which extraction accepts as well.
  rig.site.Latest("v0.40.0");
  rig.site.Publish("v0.40.0", MakeTarball({{"vornami", "newest\n"}}));
  SelfUpdater again(nullptr, "v0.39.0", o);
  ASSERT_THAT(again.checkNow(), testutil::IsOk());
  auto st = again.DoUpdate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "privilege escalation failed: pkexec not found");
  EXPECT_THAT(log.Text(), HasSubstr("You can update manually: sudo cp '/tmp/"));
  // The advice has a varying temporary file name in the middle, so the text is matched in two
  // pieces around it. This piece starts with the quote that closes the source path.
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format("' '{0}' && sudo chmod 755 '{0}'", rig.exe.string())));
  EXPECT_EQ(testutil::ReadText(rig.exe), "new program\n");
}

TEST(PrivilegedCopyTest, ChecksTheDigestAndTheDestination) {
  testutil::TempDir dir("pcopy");
  const fs::path self = dir / "vornami";
  const fs::path src = dir / "new";
  testutil::WriteText(self, "old");
  testutil::WriteText(self.string() + ".old", "older");
  testutil::WriteText(src, "new bytes");
  ResolveAs resolve(self);

  // A well-formed digest that does not match the source. The destination must keep its old bytes,
  // so the mismatch has to be found before the file is replaced.
  auto st = PrivilegedCopy(src, self, std::string(64, '0'));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("copy: digest mismatch: "));
  EXPECT_EQ(testutil::ReadText(self), "old");

  // The digest is right this time, so the destination alone causes the refusal, and no file may be
  // created there.
  st = PrivilegedCopy(src, dir / "other", base::Sha256Hex("new bytes"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("open destination: "));
  EXPECT_FALSE(fs::exists(dir / "other"));

  st = PrivilegedCopy(dir / "missing", self, base::Sha256Hex("new bytes"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("open source: "));

  ASSERT_THAT(PrivilegedCopy(src, self, base::Sha256Hex("new bytes")), testutil::IsOk());
  EXPECT_EQ(testutil::ReadText(self), "new bytes");
  EXPECT_EQ(testutil::FileMode(self), 0755u);
  EXPECT_FALSE(fs::exists(self.string() + ".old"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory order is unspecified, hence the sort. The list shows that the source is copied and
  // not moved, and that neither the failed attempts nor the successful one left a temporary file.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("new", "vornami"));
}

// ---- The app's roads ---------------------------------------------------------------

struct UpdateAppRig {
  // home and notes are declared before app, so they exist before it and are destroyed after it;
  // the notify hook writes into notes for as long as the app lives.
  testutil::TempHome home;
  std::vector<std::string> notes;
  std::unique_ptr<App> app;
  explicit UpdateAppRig(bool autoUpdate = true) {
    config::Config cfg = config::DefaultConfig();
    cfg.AutoUpdate = autoUpdate;
    Deps d;
    d.facts = std::make_shared<testing::FakeFacts>();
    d.benchmarks = std::make_shared<testing::FakeBenchmarks>();
    d.opener = std::make_shared<testing::RecordingOpener>();
    d.notify = [this](std::string_view t, std::string_view m) { notes.push_back(std::string(t) + ": " + std::string(m)); };
    app = std::make_unique<App>("v0.38.0", cfg, std::make_shared<LogBuffer>(10), RunOptions{}, std::move(d));
  }
};

TEST(UpdaterAppTest, CapabilityReasons) {
  UpdateRig rig;
  {
    // The rest of the rig would permit an update, so the setting alone explains the blocked
    // reason.
    UpdateAppRig off(false);
    SelfUpdater u(off.app.get(), "v0.38.0", rig.Options());
    UpdateInfo info = u.Info();
    EXPECT_FALSE(info.CanAutoUpdate);
    EXPECT_EQ(info.BlockedReason, "auto-update is disabled in settings");
    // Fields without a value, such as the latest version before a check, are left out of the JSON,
    // while the two capability booleans are written even when false.
    EXPECT_EQ(info.ToJSON(),
              R"({"available":false,"current":"v0.38.0","can_auto_update":false,"blocked_reason":"auto-update is disabled in settings"})");
  }
  // Each row spoils at most one condition, so the reason can be tied to it; the last row spoils
  // none and must be allowed.
  struct Case {
    std::string version;
    std::function<void(UpdaterOptions&)> tweak;
    std::string reason;
  } cases[] = {
      {"dev", {}, R"(dev build (version="dev") — auto-update disabled to avoid overwriting local builds)"},
      {"v0.38.0", [](UpdaterOptions& o) { o.executable = [] { return base::Result<fs::path>(base::Fail("gone")); }; },
       "cannot determine binary location"},
      {"v0.38.0", [](UpdaterOptions& o) { o.resolved = [] { return base::Result<fs::path>(base::Fail("loop")); }; },
       "cannot resolve binary path"},
      {"v0.38.0", [](UpdaterOptions& o) { o.writable = [](const fs::path&) { return false; }; },
       "binary is in " + rig.exe.parent_path().string() +
           " (protected) — reinstall to a writable location for automatic updates"},
      {"v0.38.0", {}, ""},
  };
  UpdateAppRig on;
  for (const auto& c : cases) {
    UpdaterOptions o = rig.Options();
    // Rows with {} hold an empty std::function, and calling one throws.
    if (c.tweak) c.tweak(o);
    // A new updater for each row also means a new probe cache, so an earlier answer cannot hide
    // this row's change.
    SelfUpdater u(on.app.get(), c.version, o);
    UpdateInfo info = u.Info();
    EXPECT_EQ(info.BlockedReason, c.reason);
    EXPECT_EQ(info.CanAutoUpdate, c.reason.empty()) << c.reason;
  }
  // The setting follows a saved configuration.
  config::Config next = on.app->ConfigCopy();
  next.AutoUpdate = false;
  ASSERT_THAT(on.app->SaveConfig(next), testutil::IsOk());
  EXPECT_EQ(SelfUpdater(on.app.get(), "v0.38.0", rig.Options()).Info().BlockedReason,
            "auto-update is disabled in settings");
}

// The dashboard asks every few seconds: the folder is probed once per
// capabilityTTL, while the setting is read on every call.
TEST(UpdaterAppTest, InfoReusesItsWriteProbe) {
  UpdateRig rig;
  UpdateAppRig on;
  int probes = 0;
  UpdaterOptions o = rig.Options();
  o.writable = [&](const fs::path&) {
    ++probes;
    return rig.writable;
  };
  SelfUpdater u(on.app.get(), "v0.38.0", o);
  EXPECT_TRUE(u.Info().CanAutoUpdate);
  rig.writable = false;
  // Still true although the folder is now reported as protected: this call comes within the 5 s
  // lifetime of the first answer.
  EXPECT_TRUE(u.Info().CanAutoUpdate);
  EXPECT_EQ(probes, 1);

  config::Config next = on.app->ConfigCopy();
  next.AutoUpdate = false;
  ASSERT_THAT(on.app->SaveConfig(next), testutil::IsOk());
  EXPECT_EQ(u.Info().BlockedReason, "auto-update is disabled in settings");

  // The first updater has its own copy of the options, so this affects fresh alone. With a
  // lifetime of zero each call probes again: one probe so far plus two from fresh gives the 3
  // expected below.
  o.capabilityTTL = 0ms;
  SelfUpdater fresh(on.app.get(), "v0.38.0", o);
  next.AutoUpdate = true;
  ASSERT_THAT(on.app->SaveConfig(next), testutil::IsOk());
  EXPECT_FALSE(fresh.Info().CanAutoUpdate);
  rig.writable = true;
  EXPECT_TRUE(fresh.Info().CanAutoUpdate);
  EXPECT_EQ(probes, 3);
}

TEST(UpdaterAppTest, AutomaticUpdate) {
  {
    UpdateRig rig;
    UpdateAppRig off(false);
    rig.site.Latest("v0.39.0");
    rig.site.Publish("v0.39.0", NewProgram());
    SelfUpdater u(off.app.get(), "v0.38.0", rig.Options());
    // tryAutoUpdate acts on the recorded check, so without this call it would have nothing to
    // install and the setting would go untested.
    u.CheckNow();
    u.tryAutoUpdate();
    EXPECT_EQ(testutil::ReadText(rig.exe), "old program\n");
    EXPECT_THAT(off.notes, IsEmpty());
  }
  {
    UpdateRig rig;
    UpdateAppRig on;
    rig.site.Latest("v0.39.0");
    rig.site.Publish("v0.39.0", NewProgram());
    SelfUpdater u(on.app.get(), "v0.38.0", rig.Options());
    u.CheckNow();
    u.tryAutoUpdate();
    EXPECT_EQ(testutil::ReadText(rig.exe), "new program\n");
    EXPECT_THAT(rig.relaunched, ElementsAre(rig.exe));
  }
  {
    // Protected: logged after every check, announced once per version.
    UpdateRig rig;
    rig.writable = false;
    UpdateAppRig on;
    rig.site.Latest("v0.39.0");
    SelfUpdater u(on.app.get(), "v0.38.0", rig.Options());
    testutil::LogCapture log;
    // Two passes over v0.39.0 and one over v0.40.0 give three log lines but two notifications,
    // because the last announced version is remembered.
    for (int i = 0; i < 2; ++i) {
      u.CheckNow();
      u.tryAutoUpdate();
    }
    rig.site.Latest("v0.40.0");
    u.CheckNow();
    u.tryAutoUpdate();
    EXPECT_EQ(log.LinesWith("Auto-update: update available but binary is in a protected directory.").size(), 3u);
    EXPECT_THAT(on.notes, ElementsAre("Vornami Update Available: Version v0.39.0 is ready. Click the tray icon to install.",
                                      "Vornami Update Available: Version v0.40.0 is ready. Click the tray icon to install."));
  }
}

TEST(UpdaterAppTest, RelayDirectedInstall) {
  struct Case {
    const char* name;
    std::string running;
    bool autoUpdate;
    std::string target;
    bool installs;
    std::string log;
  } cases[] = {
      {"newer", "v0.38.0", true, "v0.39.0", true, "Update to v0.39.0 installed. Restarting..."},
      {"the running version", "v0.39.0", true, "v0.39.0", false,
       "Target version v0.39.0 is not newer than current v0.39.0, skipping"},
      {"older", "v0.40.0", true, "v0.39.0", false, "Target version v0.39.0 is not newer than current v0.40.0, skipping"},
      {"dev build", "dev", true, "v0.39.0", false,
       R"(Ignoring relay-directed update to v0.39.0: dev build (version="dev", checkout=false))"},
      {"auto-update off", "v0.38.0", false, "v0.39.0", false,
       "Ignoring relay-directed update to v0.39.0: auto-update is disabled in settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    UpdateAppRig appRig(c.autoUpdate);
    // No /dl/latest is set and no check is run: the target comes from the argument. The package
    // exists in every row, so a refusal comes from the updater's own rules.
    rig.site.Publish("v0.39.0", NewProgram());
    SelfUpdater u(appRig.app.get(), c.running, rig.Options());
    testutil::LogCapture log;
    // A refused target is reported as success too; the log line and the untouched program tell the
    // rows apart.
    EXPECT_THAT(u.DoUpdateToVersion(c.target), testutil::IsOk());
    EXPECT_THAT(log.Lines(), Contains(c.log));
    EXPECT_EQ(testutil::ReadText(rig.exe), c.installs ? "new program\n" : "old program\n");
    EXPECT_EQ(rig.relaunched.size(), c.installs ? 1u : 0u);
  }
}

TEST(UpdaterAppTest, InteractiveCheckNotifies) {
  UpdateRig rig;
  UpdateAppRig on;
  SelfUpdater u(on.app.get(), "v0.38.0", rig.Options());
  u.CheckNowInteractive();  // no /dl/latest yet
  rig.site.Latest("v0.38.0");
  u.CheckNowInteractive();
  rig.site.Latest("v0.39.0");
  u.CheckNowInteractive();
  // One notification per call, in call order: a check started by the user reports failure and
  // "nothing new" as well.
  EXPECT_THAT(on.notes, ElementsAre("Vornami: Update check failed", "Vornami: You're up to date (v0.38.0)",
                                    "Vornami: Update available: v0.39.0"));
}

TEST(UpdaterAppTest, LoopChecksAtOnceAndStops) {
  UpdateRig rig;
  rig.site.Latest("v0.38.0");
  UpdaterOptions o = rig.Options();
  o.interval = 10ms;
  SelfUpdater u(nullptr, "v0.38.0", o);
  // Start does not return until Stop, so it needs its own thread, and Stop must come before join
  // or the test would hang.
  std::thread loop([&] { u.Start(); });
  for (int i = 0; i < 500 && u.Info().CheckedAt.empty(); ++i) std::this_thread::sleep_for(5ms);
  u.Stop();
  // A second Stop must do no harm.
  u.Stop();
  loop.join();
  EXPECT_EQ(u.Info().Latest, "v0.38.0");
}

// Quitting the app must not wait for a slow download site.
TEST(UpdaterAppTest, StopEndsACheckInFlight) {
  UpdateRig rig;
  rig.site.Latest("v0.39.0");
  rig.site.Delay(20s);
  UpdaterOptions o = rig.Options();
  // Longer than the site's 20 s delay, so neither the timeout nor the answer can end the check
  // within the 10 s bound; only the cancellation from Stop can.
  o.checkTimeout = 30s;
  SelfUpdater u(nullptr, "v0.38.0", o);
  std::thread loop([&] { u.Start(); });
  // Waits until the site has seen a request, so that Stop meets a check already in flight and not
  // a loop that has yet to begin.
  for (int i = 0; i < 1000 && rig.site.Paths().empty(); ++i) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  u.Stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(u.Info().Latest, "");
}

TEST(UpdaterCommandLineTest, SelfUpdatePrintsTheNewVersion) {
  UpdateRig rig;
  rig.site.Publish("v0.39.0", NewProgram());
  SelfUpdater u = rig.Updater();
  std::ostringstream out;
  ASSERT_THAT(u.SelfUpdate("v0.39.0", out), testutil::IsOk());
  EXPECT_EQ(out.str(), "Installed v0.39.0. Restarting...\nnew program\n");
  // The updater still compares with v0.38.0, the version it was created with, even after
  // installing v0.39.0. On the command line an older version is an error, where DoUpdateToVersion
  // logs it and succeeds.
  auto older = u.SelfUpdate("v0.37.0", out);
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().message(), "version v0.37.0 is not newer than the running v0.38.0");
  // A package that is not uploaded yet is an error here, while DoUpdate treats it as success, to
  // be retried later.
  auto missing = u.SelfUpdate("v0.40.0", out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "version v0.40.0 not yet available — binaries may still be building");
}

// The real relaunch replaces the process with the installed program, its
// arguments kept and the instance lock free for it.
TEST(UpdaterRelaunchTest, ExecsTheNewProgramWithTheLockReleased) {
  // In this style gtest starts the test binary afresh for the child instead of continuing in a
  // plain fork, so threads of the parent process cannot disturb the exec.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this test again from the start: it finds
  // the parent's folder in the environment.
  std::optional<testutil::TempDir> own;
  testutil::ScopedEnv env;
  fs::path dir;
  if (const char* d = std::getenv("VORNAMI_RELAUNCH_TEST_DIR")) {
    // The child leaves own empty, so it does not take ownership of the parent's folder, which the
    // parent still has to read.
    dir = d;
  } else {
    own.emplace("relaunch");
    dir = own->path();
    env.Set("VORNAMI_RELAUNCH_TEST_DIR", dir.string());
  }
  const fs::path lock = dir / "app.lock";
  const fs::path report = dir / "report";
  const fs::path exe = dir / "vornami";
  // The script stands in for the installed program. flock -n fails at once if the lock is still
  // held, so the first line of the report tells whether it was released; the second is the
  // argument count. Exit code 7 tells the script apart from the 1 used when the exec fails.
  testutil::WriteText(exe, fmt::format("#!/bin/sh\nif flock -n {} true; then echo free > {}; else echo held > {}; fi\n"
                                       "echo \"$#\" >> {}\nexit 7\n",
                                       lock.string(), report.string(), report.string(), report.string()));
  fs::permissions(exe, fs::perms::owner_all);
  // Without flock the script's condition would fail and report "held" whatever the updater did.
  if (base::LookPath("flock").empty()) GTEST_SKIP() << "flock(1) is not installed";
  // The child takes the instance lock first, so that the relaunch has something to release.
  EXPECT_EXIT(
      {
        (void)acquireSingleInstanceLock(lock);
        (void)relaunchAfterUpdate(exe);  // returns only when the exec failed
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(7), "");
  std::string text = testutil::ReadText(report);
  EXPECT_THAT(text, ::testing::StartsWith("free\n"));
  // gtest starts the child with flags of its own, so a count of 0 would mean that the relaunch
  // dropped the arguments.
  EXPECT_NE(text, "free\n0\n");  // the test binary's own arguments came along
}

}  // namespace
}  // namespace vornami::app

// The self-updater: asks the download site for the newest release, and
// installs it over the running executable after checking the package
// against the digest the site publishes beside it.
//
//   GET <origin>/dl/latest                          {"version":"v0.39.0"}
//   GET <origin>/dl/v0.39.0/vornami-linux-amd64.tar.gz
//   GET <origin>/dl/v0.39.0/vornami-linux-amd64.tar.gz.sha256   "<hex>  <name>"
//
// The origin is a build setting (VORNAMI_DOWNLOAD_ORIGIN) and must be https;
// redirects are followed only on it. No road installs a version older than
// (or equal to) the running one.
//
//   auto updater = NewUpdater(app);       // the app's record, loop and installs
//   UpdateInfo info = updater->Info();    // safe with the application lock held
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/seams.h"
#include "base/context.h"
#include "base/error.h"

namespace vornami::app {

// Where updates come from and how installs reach the disk; every member has
// the production value, tests replace what they need.
struct UpdaterOptions {
  std::string origin{};  // empty: the build's download site
  std::string os = "linux";
  std::string arch{};    // empty: this build's processor ("amd64", "arm64")
  std::string testCaPem{};  // tests: trust this certificate only
  std::chrono::milliseconds checkTimeout{30000};
  std::chrono::milliseconds downloadTimeout{30 * 60 * 1000};
  std::chrono::milliseconds downloadIdleTimeout{60000};
  std::chrono::milliseconds interval{3600 * 1000};
  // How long Info() reuses its write probe: the dashboard polls status
  // every few seconds.
  std::chrono::milliseconds capabilityTTL{5000};
  // The running executable as started and with links resolved.
  std::function<base::Result<std::filesystem::path>()> executable{};  // unset: /proc/self/exe
  std::function<base::Result<std::filesystem::path>()> resolved{};    // unset: ResolveExecutable
  // The write probe of the executable's folder.
  std::function<bool(const std::filesystem::path&)> writable{};
  // The copy into a folder this user cannot write (pkexec and the hidden
  // privileged-copy command).
  std::function<base::Status(const std::filesystem::path& src, const std::filesystem::path& dst,
                             const std::string& sha256)>
      privilegedCopy{};
  // Starts the installed executable in place of this process; returns only
  // on failure.
  std::function<base::Status(const std::filesystem::path& exe)> relaunch{};
  // Runs "<exe> --version" after a command-line install.
  std::function<base::Result<std::string>(const std::filesystem::path& exe)> versionOf{};
};

// The download site's origin built into the program.
std::string_view DefaultDownloadOrigin();

// "v?1.2.3" with an optional "-", "." or "+" suffix.
bool isReleaseBuild(std::string_view version);
struct Semver {
  int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Semver&) const = default;
};
Semver parseSemver(std::string_view version);
// a newer than b; nothing is newer than "dev".
bool isNewer(std::string_view a, std::string_view b);
// Some folder from the executable's up to the root holds ".git" or the
// source tree's root CMakeLists.txt.
bool inSourceCheckout(const std::filesystem::path& exe);
// A temporary file can be made in the path's folder.
bool isDirWritable(const std::filesystem::path& path);
// Single quotes for a POSIX shell (only ever printed as advice).
std::string shellEscape(std::string_view s);

// The program's own copy step for a protected folder: copies `src` onto
// `dst` (which must be this program's own resolved path) through a file
// beside it, checking the SHA-256 of the bytes it read from the same open
// file, then removes "<dst>.old". "open source: %w", "open destination: %w",
// "copy: %w", "close: %w".
base::Status PrivilegedCopy(const std::filesystem::path& src, const std::filesystem::path& dst,
                            std::string_view sha256);

// Threads: Info, CheckNow, DoUpdate, DoUpdateToVersion and ClearError may run
// on any thread at once; Start runs on its own task. mu_ guards info_
// (taken after the application lock, never before); updating_ serialises
// installs; lastNotifyVersion_ belongs to the loop's task.
class SelfUpdater final : public Updater {
 public:
  // `app` may be null (the command line): then no record is shown, no
  // service is stopped and auto_update reads as on.
  SelfUpdater(App* app, std::string version, UpdaterOptions options = {});

  void Start() override;
  void Stop() override;
  UpdateInfo Info() override;

  void CheckNow() override;
  base::Result<UpdateInfo> checkNow();
  void CheckNowInteractive() override;
  base::Status DoUpdate() override;
  base::Status doUpdateNonInteractive();
  base::Status DoUpdateToVersion(const std::string& version);
  void ClearError() override;

  // The command line's check and install: the latest version for
  // `current`, and the install of `version` (prints to `out`; the caller
  // ends the process after it).
  base::Result<UpdateInfo> CheckForUpdate();
  base::Status SelfUpdate(const std::string& version, std::ostream& out);

  // One pass of the loop's automatic update (tests).
  void tryAutoUpdate();

 private:
  struct Capability {
    bool can = false;
    std::string reason;
  };
  Capability updateCapability();
  Capability installCapability();  // updateCapability without the setting
  bool autoUpdateSetting();
  base::Status doUpdate(bool interactive, const std::string* target);
  void setError(const std::string& text);
  void setUpdating(bool on);
  void notify(std::string_view title, std::string_view text);
  void refreshTray();

  App* app_;
  const std::string version_;
  UpdaterOptions options_;
  std::mutex mu_;
  UpdateInfo info_;  // mu_
  std::mutex capMu_;  // held across the probe, so concurrent polls make one
  std::optional<std::chrono::steady_clock::time_point> capAt_;  // capMu_
  Capability cap_;                                               // capMu_
  Signal done_;
  base::Context ctx_ = base::Context::Background().WithCancel();  // cancelled by Stop
  std::mutex updating_;
  std::string lastNotifyVersion_;
};

std::shared_ptr<SelfUpdater> NewUpdater(App& app, UpdaterOptions options = {});

// Replaces this process with `exe` and the same arguments, the instance
// lock released and every descriptor but the standard three closed by the
// exec. Returns only on failure: "failed to restart: %s".
base::Status relaunchAfterUpdate(const std::filesystem::path& exe);

// The executable's folder can take an automatic update now.
bool CanAutoUpdateNow();

}  // namespace vornami::app

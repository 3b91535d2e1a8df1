// The desktop integration and the self-update: install-app, uninstall,
// update and the hidden privileged-copy that the updater runs through
// pkexec when the program's folder is protected.
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "app/desktop.h"
#include "app/updater.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/root.h"
#include "config/config.h"

namespace vornami::cmd {

namespace fs = std::filesystem;

namespace {

// Registers the commands on the root and carries them out through the app package, which does the
// work on shortcuts, binaries and downloads. Each handler returns a base::Status: returning an
// error ends the command, while steps that only print a warning let the following ones run.
// InstallHooks lets a caller replace the input of the uninstall question and the updater. The
// handlers share no state of their own; install and uninstall both take the program's path from
// app::ResolveExecutable.
base::Status runInstallApp(Command& cmd) {
  auto exe = app::ResolveExecutable();
  if (!exe) return base::WrapFail("resolve executable", exe.error());
  // The menu shortcut is the required part: if it fails, the command ends before anything is
  // printed or the login entry is tried.
  if (auto st = app::InstallStartMenuShortcut(*exe); !st) return st;
  std::ostream& out = cmd.Out();
  out << "Installed Start Menu shortcut: Vornami\n";
  // Login startup is optional, so its failure is a warning and the command still succeeds.
  // --no-login only skips the step; an entry from an earlier run stays.
  if (cmd.GetBool("no-login")) {
    out << "Skipped login auto-start (--no-login). Enable later: vornami install-app\n";
  } else if (auto st = app::InstallLoginStartup(*exe); !st) {
    cmd.Err() << fmt::format("Warning: could not install login startup: {}\n", st.error().message());
  } else {
    auto path = app::StartupShortcutPath();
    out << fmt::format("Installed login startup: {}\n", path ? path->string() : "");
    out << "vornami will now start automatically when you sign in.\n";
  }
  out << "Search the Start menu for \"Vornami\" to launch the tray app.\n";
  out << "Or run: vornami app\n";
  return {};
}

// Asks once, then works through configuration, shortcuts and program in turn. A failed removal
// doesn't stop the next one, and both cancelling and finishing return success.
base::Status runUninstall(Command& cmd, std::istream& in) {
  std::ostream& out = cmd.Out();
  out << "This will remove vornami and its configuration. Continue? [y/N]: " << std::flush;
  std::string answer;
  // End of input counts as an empty answer and so cancels. A last line without a line end is still
  // read, so a bare "y" proceeds.
  if (!std::getline(in, answer)) answer.clear();
  // "  Yes  " becomes "yes" and proceeds; "ye" matches neither word and cancels.
  answer = base::ToLower(base::TrimSpace(answer));
  if (answer != "y" && answer != "yes") {
    out << "Cancelled.\n";
    return {};
  }
  if (auto dir = config::ConfigDir(); dir) {
    std::error_code ec;
    // The error_code overload reports instead of throwing, and a folder that doesn't exist is no
    // error, so it too reads as removed.
    fs::remove_all(*dir, ec);
    if (ec) {
      cmd.Err() << fmt::format("Warning: could not remove {}: {}\n", dir->string(), ec.message());
    } else {
      out << fmt::format("Removed {}\n", dir->string());
    }
  }
  if (auto st = app::RemoveLoginStartup(); !st) {
    cmd.Err() << fmt::format("Warning: could not remove login startup: {}\n", st.error().message());
  } else {
    out << "Removed login startup shortcut\n";
  }
  if (auto st = app::RemoveStartMenuShortcut(); !st) {
    cmd.Err() << fmt::format("Warning: could not remove Start Menu shortcut: {}\n", st.error().message());
  } else {
    out << "Removed Start Menu shortcut\n";
  }
  if (auto exe = app::ResolveExecutable(); exe) {
    // The running program is kept under a new name in its own folder: /opt/vornami becomes
    // /opt/vornami.uninstall.
    const fs::path moved = exe->string() + ".uninstall";
    std::error_code ec;
    fs::rename(*exe, moved, ec);
    if (!ec) out << fmt::format("Renamed {} to {} (delete manually)\n", exe->string(), moved.string());
  }
  out << "vornami has been uninstalled.\n";
  return {};
}

// The order matters: leftovers of an earlier update go first, even when a flag is then refused,
// and the updater is built only after both refusals.
base::Status runUpdate(Command& cmd, const InstallHooks& hooks) {
  app::CleanupOldBinary();
  // Neither is built here; refused before anything reaches the network.
  if (cmd.GetBool("enable-auto")) return base::Fail("--enable-auto is only supported on macOS and Linux");
  if (cmd.GetBool("disable-auto")) return base::Fail("--disable-auto is only supported on Linux");
  std::ostream& out = cmd.Out();
  const std::string version(Version());
  out << fmt::format("Current version: {}\n", version) << "Checking for updates... " << std::flush;
  auto updater = hooks.updater ? hooks.updater(version) : std::make_unique<app::SelfUpdater>(nullptr, version);
  auto info = updater->CheckForUpdate();
  if (!info) return base::WrapFail("update check failed", info.error());
  // Having nothing to install is a success, not an error.
  if (!info->Available) {
    out << "already up to date.\n";
    return {};
  }
  out << fmt::format("update available: {}\n", info->Latest);
  // --check ends with success whether or not an update exists; only the printed text tells the two
  // apart.
  if (cmd.GetBool("check")) return {};
  out << fmt::format("Downloading {}...\n", info->Latest);
  // The updater writes its own progress to the same stream, after the "Downloading" line.
  if (auto st = updater->SelfUpdate(info->Latest, out); !st) return base::WrapFail("update failed", st.error());
  return {};
}

}  // namespace

// The run functions outlive this call, so they capture copies of the hooks. Only the pointer to
// the input stream is copied, so that stream must live as long as the root command.
void AddInstallCommands(Command& root, const InstallHooks& hooks) {
  Command& install = root.AddCommand({
      .use = "install-app",
      .short_help = "Add a Start Menu shortcut for vornami",
      .long_help = "Creates a Start Menu shortcut that launches vornami in tray/dashboard mode (vornami app).",
      .run = [](Command& cmd, const Args&) { return runInstallApp(cmd); },
  });
  install.Flags().Bool("no-login", false, "Do not start vornami automatically at login");

  // Hidden keeps it out of the help listing, but it runs when named. ExactArgs(2) refuses other
  // counts, so both args can be read without a check.
  Command& copy = root.AddCommand({
      .use = "privileged-copy [src] [dst]",
      .args = ExactArgs(2),
      .run = [](Command& cmd, const Args& args) -> base::Status {
        return app::PrivilegedCopy(args[0], args[1], cmd.GetString("sha256"));
      },
      .hidden = true,
  });
  copy.Flags().String("sha256", "", "SHA-256 of the source, checked on the bytes copied");

  root.AddCommand({
      .use = "uninstall",
      .short_help = "Remove vornami from this system",
      .long_help = "Remove the vornami binary, configuration directory, and platform app integration (macOS .app "
                   "bundle, Linux .desktop file, Windows shortcuts).",
      .run = [in = hooks.in](Command& cmd, const Args&) { return runUninstall(cmd, in ? *in : std::cin); },
  });

  Command& update = root.AddCommand({
      .use = "update",
      .short_help = "Check for updates and install if available",
      .long_help = "Check for a newer version of vornami and install it. If already up to date, does nothing.\n\n"
                   "Flags for automatic updates on protected install paths:\n"
                   "  --enable-auto   macOS: copy vornami to ~/.vornami/bin for writable auto-updates\n"
                   "                  Linux: install PolicyKit policy for passwordless updates\n"
                   "  --disable-auto  Linux only: revert to requiring a password prompt for updates.",
      .run = [hooks](Command& cmd, const Args&) { return runUpdate(cmd, hooks); },
  });
  update.Flags().Bool("check", false, "Only check for updates, don't install");
  // Both auto flags are declared so that parsing accepts them and runUpdate can answer with its
  // own refusal.
  update.Flags().Bool("enable-auto", false,
                      "Enable automatic updates (macOS: migrate to ~/.vornami/bin; Linux: PolicyKit policy)");
  update.Flags().Bool("disable-auto", false, "Revert to requiring password prompt for updates (Linux)");
}

}  // namespace vornami::cmd

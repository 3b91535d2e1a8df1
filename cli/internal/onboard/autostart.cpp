

/*
 * Builds the start-at-login definition, a systemd user unit on Linux or a launchd property list on
 * macOS, and writes it under the home folder. installAutoStart settles platform, executable and
 * home first, then gets the text and file name from AutoStartContentForPlatform, and only then
 * touches the disk, so an unsupported platform leaves no directory behind. The text builders work
 * from their arguments alone, so either platform's file can be produced on any host.
 */
#include <fmt/format.h>

#include "base/files.h"
#include "base/platform.h"
#include "logx/logx.h"
#include "onboard/onboard.h"

namespace vornami::onboard {

namespace {

// The command a login start runs: the same entry as the desktop shortcuts,
// which starts the stored mode (headless without a desktop).
constexpr std::string_view kRunCommand = "app";
// Both the Label inside the property list and the stem of its file name, so the two stay equal.
constexpr std::string_view kLaunchdLabel = "com.vornami.agent";

// One ExecStart word by systemd's rules: "%" and "$" would be expanded,
// blanks and quotes split or end the word.
std::string systemdWord(std::string_view word) {
  std::string escaped;
  // An empty word has to be written as a pair of quotes, or it would vanish from the command line.
  bool quote = word.empty();
  for (char c : word) {
    switch (c) {
      // Doubling is enough for "%" and "$", so neither asks for quotes: /opt/100%/x becomes
      // /opt/100%%/x.
      case '%':
        escaped += "%%";
        break;
      case '$':
        escaped += "$$";
        break;
      case '"':
      case '\\':
        escaped += '\\';
        escaped += c;
        quote = true;
        break;
      // A raw line break would end the ExecStart line, so it is written as a backslash and an "n".
      case '\n':
        escaped += "\\n";
        quote = true;
        break;
      case '\t':
        escaped += "\\t";
        quote = true;
        break;
      // These stay as they are; the quotes around the whole word take away their special meaning.
      case ' ':
      case '\'':
      case ';':
        escaped += c;
        quote = true;
        break;
      default:
        escaped += c;
    }
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

// Escapes text that stands between tags, so quotes need no treatment. Each source character is
// looked at once, which keeps the "&" of an inserted entity from being escaped again.
std::string xmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An unreadable link gives an empty path, which installAutoStart turns into its error.
std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : p;
}

}  // namespace

// Only the path is escaped, since the command is a plain word. With on-failure a clean exit stays
// stopped, while a crash is restarted after 5 seconds.
std::string SystemdUnitContent(const std::filesystem::path& executable) {
  return fmt::format(
      "[Unit]\n"
      "Description=Vornami Node Agent\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} {}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      systemdWord(executable.string()), kRunCommand);
}

// The arguments fill the placeholders by position: label, executable, command, then the log folder
// twice. Moving a key in the template means moving its argument too.
std::string LaunchdPlistContent(const std::filesystem::path& executable, const std::filesystem::path& log_dir) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>{}</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>{}</string>\n"
      "        <string>{}</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>{}/vornami.log</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>{}/vornami.err</string>\n"
      "</dict>\n"
      "</plist>",
      kLaunchdLabel, xmlText(executable.string()), kRunCommand, xmlText(log_dir.string()), xmlText(log_dir.string()));
}

// The names are compared exactly, in lower case. log_dir matters for darwin alone; the systemd
// unit names no log file.
base::Result<AutoStartFile> AutoStartContentForPlatform(std::string_view platform,
                                                         const std::filesystem::path& executable,
                                                         const std::filesystem::path& log_dir) {
  if (platform == "linux") return AutoStartFile{.content = SystemdUnitContent(executable), .file_name = "vornami.service"};
  if (platform == "darwin") {
    return AutoStartFile{.content = LaunchdPlistContent(executable, log_dir),
                         .file_name = std::string(kLaunchdLabel) + ".plist"};
  }
  return base::Fail(fmt::format("auto-start not supported on {}", platform));
}

base::Status installAutoStart(std::string_view platform, const std::filesystem::path& executable) {
  std::string os = platform.empty() ? std::string(base::BuildOS()) : std::string(platform);
  std::filesystem::path exe = executable.empty() ? executablePath() : executable;
  if (exe.empty()) return base::Fail("find executable path: cannot read /proc/self/exe");
  std::error_code ec;
  // A relative path would mean nothing to the login service, so it is resolved against the current
  // folder now.
  exe = std::filesystem::absolute(exe, ec);
  if (ec) return base::Fail(fmt::format("find executable path: {}", ec.message()));
  std::filesystem::path home = base::HomeDir();
  if (home.empty()) return base::Fail("find home directory: $HOME is not defined");
  auto file = AutoStartContentForPlatform(os, exe, home / ".vornami");
  if (!file) return base::Fail(file.error());
  // By now os is linux or darwin, as other names have failed above, so the second branch means
  // macOS.
  std::filesystem::path dir =
      os == "linux" ? home / ".config" / "systemd" / "user" : home / "Library" / "LaunchAgents";
  if (auto st = base::EnsureDir(dir, 0755); !st) return base::WrapFail("create directory", st.error());
  std::filesystem::path target = dir / file->file_name;
  if (auto st = base::WriteFileAtomic(target, file->content, 0644); !st) {
    return base::WrapFail(fmt::format("write {}", target.string()), st.error());
  }
  logx::Printf("Auto-start installed: {}", target.string());
  return {};
}

}  // namespace vornami::onboard

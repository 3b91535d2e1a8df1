/*
 * Checks how run-mode flags, the configuration file and the app's start fit together. The fixture
 * gives each test a temporary home with a known configuration file, and its Run executes a new
 * command tree whose handoff records the options and returns a result the test chooses. Other
 * tests call proxyPort, isProxyHealthy and switchModeViaConfig directly, and the last one compares
 * whole help texts.
 */
#include "cmd/internal/run_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "capture/capture.h"
#include "cmd/root.h"
#include "base/text.h"
#include "debug/diagnostics.h"
#include "logx/logx.h"
#include "testutil/http_server.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"
#include "timingprofile/timingprofile.h"

namespace vornami::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The real tree with the desktop app replaced by a recorder.
class RunModeTest : public ::testing::Test {
 protected:
  RunModeTest() {
    testutil::WriteText(ConfigFile(), kConfig);
  }

  // The port and URL differ from the flags' defaults (11435 and localhost), so a test can tell a
  // configured value from a default one.
  static constexpr std::string_view kConfig =
      "listen_port = 11500\nollama_url = \"http://ollama.lan:11434\"\nnetwork_mode = \"private\"\n";

  fs::path ConfigFile() const { return home_.path() / ".vornami" / "config.toml"; }

  // A new tree each time keeps parsed flags from one call out of the next. ran_ is emptied first,
  // so it holds a value afterwards only if this call reached the app.
  int Run(Args args) {
    ran_.reset();
    out_.str("");
    err_.str("");
    Handoff handoff;
    // Stands in for the app: keeps a copy of what handOver passed and returns app_result_, which
    // is success unless a test sets it.
    handoff.run_app = [this](std::string version, const app::RunOptions& o) -> base::Status {
      version_ = version;
      ran_ = o;
      return app_result_;
    };
    auto root = NewRootCommand({.ensure_privacy_accepted = [] { return base::Status{}; }, .handoff = handoff});
    root->SetOut(out_);
    root->SetErr(err_);
    return root->Execute(args);
  }

  testutil::TempHome home_{"runmode"};
  std::optional<app::RunOptions> ran_;
  std::string version_;
  base::Status app_result_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// The expected hand-over for one command line. An empty string or a port of 0 means that the
// option was not given.
struct OptionsCase {
  Args args;
  std::string mode;
  bool no_tray;
  int64_t port;
  std::string ollama_url;
  std::string model;
};

// Plain `private` must hand over port 0 and no URL although the file says 11500 and ollama.lan:
// the options carry overrides only. `--ollama-url` with the default's own text is handed over,
// since it overrides the file.
TEST_F(RunModeTest, OnlyFlagsTheUserSetAreHandedOver) {
  const std::vector<OptionsCase> cases = {
      {{"private", "-p", "12000", "--no-tray"}, "private", true, 12000, "", ""},
      {{"private"}, "private", false, 0, "", ""},
      {{"private", "--port=12001", "--model", "qwen3:8b"}, "private", false, 12001, "", "qwen3:8b"},
      // Given, even with the default's value: the configuration says otherwise.
      {{"private", "--ollama-url", "http://localhost:11434"}, "private", false, 0, "http://localhost:11434", ""},
      {{"private", "extra", "words", "--no-tray=false"}, "private", false, 0, "", ""},
      {{"app"}, "", false, 0, "", ""},
      {{}, "", false, 0, "", ""},
  };
  for (const auto& tc : cases) {
    std::string joined = base::FormatList(tc.args);
    ASSERT_EQ(Run(tc.args), 0) << joined << err_.str();
    // Ends the test before the lines below dereference an empty optional.
    ASSERT_TRUE(ran_.has_value()) << joined;
    EXPECT_EQ(version_, Version());
    EXPECT_EQ(ran_->Mode, tc.mode) << joined;
    EXPECT_EQ(ran_->NoTray, tc.no_tray) << joined;
    EXPECT_EQ(ran_->ListenPort, tc.port) << joined;
    EXPECT_EQ(ran_->OllamaURL, tc.ollama_url) << joined;
    EXPECT_EQ(ran_->Model, tc.model) << joined;
    // `private` does not define --region, so the lookup in buildRunOptions finds no flag and
    // leaves the field empty.
    EXPECT_EQ(ran_->Region, "") << joined;
    EXPECT_FALSE(ran_->LogsToRingOnly) << joined;
    EXPECT_EQ(ran_->NodeReady, nullptr) << joined;
    // The run's overrides never reach the file.
    EXPECT_EQ(testutil::ReadText(ConfigFile()), kConfig) << joined;
    EXPECT_THAT(out_.str(), IsEmpty()) << joined;
  }
}

// An error from the app takes the same way out as one from the command line: status 1, an "Error:
// " prefix and the usage of the command that ran.
TEST_F(RunModeTest, TheAppsErrorIsTheCommandsError) {
  app_result_ = base::Fail("load config: read config: permission denied");
  EXPECT_EQ(Run({"private", "--no-tray"}), 1);
  EXPECT_THAT(err_.str(), StartsWith("Error: load config: read config: permission denied\nUsage:\n"
                                     "  vornami private [flags]\n"));
}

// --timing-profile is given before --capture, yet the capture line is logged first, because
// applyRunFlagEffects tests the switches in its own order. The Enabled calls come after Run has
// returned and its tree is gone: the switches belong to the process, not to the command.
TEST_F(RunModeTest, SwitchesActForTheWholeProcessInOrder) {
  // Has to exist before Run, as the lines are logged while the command runs.
  testutil::LogCapture log;
  ASSERT_EQ(Run({"private", "--timing-profile", "--capture", "-v"}), 0) << err_.str();
  EXPECT_TRUE(capture::Enabled());
  EXPECT_TRUE(timingprofile::Enabled());
  EXPECT_TRUE(debug::Enabled());
  EXPECT_TRUE(logx::DebugEnabled());
  EXPECT_THAT(log.LinesWith("["), ElementsAre("[capture] Request capture enabled — saving to ~/vornami/captures/",
                                              "[timing] Cross-node timing profiles enabled"));
}

TEST_F(RunModeTest, HandOverRemovesASelfUpdatesLeftover) {
  testutil::TempDir dir("exe");
  const fs::path exe = dir / "vornami";
  testutil::WriteText(exe, "new");
  testutil::WriteText(dir / "vornami.old", "old");
  auto saved = app::ResolveExecutable;
  // ResolveExecutable is a replaceable function object. Pointing it at the temporary directory
  // makes the cleanup look for the leftover there and not beside the test program.
  app::ResolveExecutable = [&]() -> base::Result<fs::path> { return exe; };
  // A non-fatal check, so that the next line still restores the function when the run fails. The
  // replacement refers to the local `exe` and must not outlive this test.
  EXPECT_EQ(Run({"app"}), 0);
  app::ResolveExecutable = saved;
  EXPECT_FALSE(fs::exists(dir / "vornami.old"));
  EXPECT_TRUE(fs::exists(exe));
}

// The word the user gives and the mode expected in the file.
struct SwitchCase {
  std::string word;
  std::string stored;
};

// `public` is the word that changes on its way to the file, where it becomes `network`; the
// printed message keeps the user's word.
TEST_F(RunModeTest, SwitchModeViaConfigStoresTheMode) {
  for (const auto& tc : std::vector<SwitchCase>{{"group", "group"}, {"public", "network"}, {"network", "network"}}) {
    std::ostringstream out;
    ASSERT_THAT(switchModeViaConfig(tc.word, out), testutil::IsOk()) << tc.word;
    EXPECT_EQ(out.str(), "Switched to " + tc.word + " mode\n");
    auto cfg = config::Load();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->NetworkMode, tc.stored) << tc.word;
    // The mode is changed by loading, editing and saving the whole configuration, so the port from
    // kConfig has to survive.
    EXPECT_EQ(cfg->ListenPort, 11500) << tc.word;
  }
  // An unreadable file: nothing printed, nothing written.
  fs::remove(ConfigFile());
  // A directory in the file's place makes reading fail whatever rights the user has. The file must
  // be removed first, since the directory takes its name.
  fs::create_directory(ConfigFile());
  std::ostringstream out;
  auto st = switchModeViaConfig("group", out);
  ASSERT_FALSE(st.has_value());
  // The message shows both layers: "load config" added by switchModeViaConfig, then the reason
  // from the loader.
  EXPECT_THAT(st.error().message(), StartsWith("load config: read config: "));
  EXPECT_THAT(out.str(), IsEmpty());
}

// Replaces the run function of the real `private`, so that proxyPort sees a command whose flags
// were parsed in the normal way.
TEST(ProxyPort, FlagThenConfigurationThenDefault) {
  auto root = NewRootCommand();
  Command* priv = root->Child("private");
  config::Config cfg;
  std::optional<int64_t> got;
  // cfg is captured by reference: each later change to ListenPort is seen by the next Execute
  // without setting the function again.
  priv->def().run = [&](Command& cmd, const Args&) -> base::Status {
    got = proxyPort(cmd, cfg);
    return {};
  };
  std::ostringstream sink;
  root->SetOut(sink);
  root->SetErr(sink);
  cfg.ListenPort = 11500;
  ASSERT_EQ(root->Execute({"private"}), 0);
  EXPECT_EQ(got, 11500);
  ASSERT_EQ(root->Execute({"private", "-p", "12000"}), 0);
  EXPECT_EQ(got, 12000);
  // The tree is the one that just parsed `-p 12000`. Getting 11435 below therefore also shows that
  // a flag's set mark does not last into the next Execute; otherwise the result would be 12000.
  cfg.ListenPort = 0;
  ASSERT_EQ(root->Execute({"private"}), 0);
  EXPECT_EQ(got, 11435);
}

// Goes from 200 to 503 to no server at all. The last case covers a request without any response,
// which must give false and not an error.
TEST(IsProxyHealthy, OnlyA200Counts) {
  testutil::TestServer server;
  server.Reply("GET", "/health", 200, "{}");
  EXPECT_TRUE(isProxyHealthy(server.url()));
  // Takes the place of the earlier reply for the same method and path.
  server.Reply("GET", "/health", 503, "{}");
  EXPECT_FALSE(isProxyHealthy(server.url()));
  // The address is copied while the server still runs, for use after Stop.
  const std::string gone = server.url();
  server.Stop();
  EXPECT_FALSE(isProxyHealthy(gone));
}

// ---- Help texts ------------------------------------------------------------------

struct HelpCase {
  Args args;
  std::string text;
};

// Compares the complete text, so a changed description, default or column width has to be repeated
// here. The `private` text lists no --region, --max-context or --pull: addRunModeFlags adds those
// three only for network commands. Column width follows the longest entry, here `--ollama-url
// string`.
TEST(RunModeHelp, ByteForByte) {
  const std::vector<HelpCase> cases = {
      {{"app", "--help"}, "Start vornami as a system tray application with a web dashboard for configuration and control.\n"
       "\n"
       "Usage:\n"
       "  vornami app [flags]\n"
       "\n"
       "Flags:\n"
       "  -h, --help   help for app\n"
       "\n"
       "Global Flags:\n"
       "      --version   Print version information\n"},
      {{"private", "--help"}, "Routes only to nodes you own. Requests fail if none of your machines are\n"
       "available — no fallback to group or public nodes (private prefers failure over\n"
       "exposure). Use `vornami group` to also use machines shared by your groups.\n"
       "The relay sees content in transit while routing but does not persist it.\n"
       "End-to-end encryption is future work.\n"
       "\n"
       "Usage:\n"
       "  vornami private [flags]\n"
       "\n"
       "Flags:\n"
       "      --capture             Capture outgoing requests to ~/vornami/captures/\n"
       "  -h, --help                help for private\n"
       "      --model string        Model name (default: from relay)\n"
       "      --no-tray             Run without system tray (headless mode)\n"
       "      --ollama-url string   Local Ollama API URL (default \"http://localhost:11434\")\n"
       "  -p, --port int            Local proxy listen port (default 11435)\n"
       "      --timing-profile      Log per-request cross-node timing breakdown ([timing] on stderr)\n"
       "  -v, --verbose             Enable verbose debug logging\n"
       "\n"
       "Global Flags:\n"
       "      --version   Print version information\n"},
      {{"launch", "--help"}, "Launch an application pre-configured to use vornami as its LLM backend.\n"
       "\n"
       "Usage:\n"
       "  vornami launch [command]\n"
       "\n"
       "Available Commands:\n"
       "  claude      Launch Claude Code with vornami proxy\n"
       "\n"
       "Flags:\n"
       "  -h, --help   help for launch\n"
       "\n"
       "Global Flags:\n"
       "      --version   Print version information\n"
       "\n"
       "Use \"vornami launch [command] --help\" for more information about a command.\n"},
      {{"launch", "claude", "--help"}, "Launch Claude Code pre-configured to use the vornami network for inference.\n"
       "\n"
       "This command:\n"
       "  1. Uses an existing vornami instance, or starts a new one (visible in tray)\n"
       "  2. Configures Claude Code to use the local proxy\n"
       "  3. Launches Claude Code with the correct environment variables\n"
       "\n"
       "If vornami is already running, the existing instance is reused.\n"
       "If not, a new vornami process is spawned in private mode with system tray.\n"
       "\n"
       "Usage:\n"
       "  vornami launch claude [flags]\n"
       "\n"
       "Flags:\n"
       "      --api-key string    Anthropic API key to pass to Claude Code (omit to use existing auth)\n"
       "      --capture           Capture outgoing requests to ~/vornami/captures/\n"
       "      --clean             Disable thinking rewrite, mitigations, and status blocks for clean Ollama-like output\n"
       "      --haiku string      Model for /model haiku alias\n"
       "  -h, --help              help for claude\n"
       "      --model string      Default network model (default: from config)\n"
       "      --opus string       Model for /model opus alias\n"
       "  -p, --port int          Local proxy listen port (default 11435)\n"
       "      --sonnet string     Model for /model sonnet alias\n"
       "      --subagent string   Model/tier for CC sub-agents (default: helper)\n"
       "      --timing-profile    Log per-request cross-node timing breakdown ([timing] on stderr)\n"
       "  -v, --verbose           Enable debug diagnostics (pipeline timing, optimization trace, retries, sub-agents)\n"
       "\n"
       "Global Flags:\n"
       "      --version   Print version information\n"},
  };
  for (const auto& tc : cases) {
    auto root = NewRootCommand();
    std::ostringstream out;
    std::ostringstream err;
    root->SetOut(out);
    root->SetErr(err);
    ASSERT_EQ(root->Execute(tc.args), 0) << tc.args[0];
    EXPECT_EQ(out.str(), tc.text) << tc.args[0];
    EXPECT_THAT(err.str(), IsEmpty());
  }
}

}  // namespace
}  // namespace vornami::cmd

/*
 * Drives the complete command tree through Execute and checks the exit status, both output streams
 * and what was reached behind the tree. The fixture replaces the desktop app and the privacy
 * notice with lambdas that count their calls, and AddProbe hangs extra commands into the tree that
 * record their own path. A test calls Run and then reads the members, which describe the latest
 * run, except for app_runs_, which adds up.
 */
#include "cmd/root.h"

#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace vornami::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The real tree with a counting privacy check, plus commands a test adds.
class RootTest : public ::testing::Test {
 protected:
  // The lambdas capture this and are kept by the tree, so they may only be called while the
  // fixture lives. With run_app set, handOver returns before it builds the real app, so no test
  // here opens one.
  RootTest() {
    Handoff handoff;
    handoff.run_app = [this](std::string, const app::RunOptions&) -> base::Status {
      ++app_runs_;
      return {};
    };
    root_ = NewRootCommand({.ensure_privacy_accepted =
                                [this]() -> base::Status {
                                  ++privacy_checks_;
                                  if (refuse_privacy_) return base::Fail("privacy notice not accepted");
                                  return {};
                                },
                            .handoff = handoff});
    root_->SetOut(out_);
    root_->SetErr(err_);
  }

  // A runnable command below `parent`, optionally with a `no-tray` switch.
  Command& AddProbe(Command& parent, std::string name, bool no_tray) {
    // The command is owned by its parent and the returned reference can itself be a parent, which
    // is how the privacy test builds `team get`. Recording the full path instead of a flag lets a
    // test tell which probe ran.
    Command& c = parent.AddCommand({
        .use = name,
        .short_help = "probe",
        .run = [this](Command& cmd, const Args&) -> base::Status {
          ran_ = cmd.CommandPath();
          return {};
        },
    });
    if (no_tray) c.Flags().Bool("no-tray", false, "Run headless");
    return c;
  }

  // Clears what one run leaves behind, but not app_runs_: launches are counted over the whole
  // test, so a test that wants a count per run must zero it itself.
  int Run(Args args) {
    out_.str("");
    err_.str("");
    ran_.clear();
    privacy_checks_ = 0;
    return root_->Execute(args);
  }

  std::unique_ptr<Command> root_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::string ran_;
  int privacy_checks_ = 0;
  bool refuse_privacy_ = false;
  int app_runs_ = 0;
};

// The switch works before or after the command's name. It also comes before the privacy check:
// `private --no-tray --version` would otherwise count one check, yet privacy_checks_ stays 0.
TEST_F(RootTest, VersionFlagPrintsVersionOnEveryRunnableCommand) {
  EXPECT_EQ(Version(), VORNAMI_TEST_VERSION);
  AddProbe(*root_, "status", false);
  for (const Args& args : std::vector<Args>{{"--version"},
                                           {"status", "--version"},
                                           {"--version", "status"},
                                           {"mock-ollama", "--version"},
                                           {"private", "--no-tray", "--version"},
                                           {"help", "--version"}}) {
    EXPECT_EQ(Run(args), 0) << args[0];
    EXPECT_EQ(out_.str(), "vornami " + std::string(Version()) + "\n") << args[0];
    EXPECT_THAT(err_.str(), IsEmpty());
    EXPECT_TRUE(ran_.empty()) << args[0];
    EXPECT_EQ(app_runs_, 0) << args[0];
    EXPECT_EQ(privacy_checks_, 0) << args[0];
  }
}

// A command that only groups subcommands shows its help with status 0, and this wins over
// --version: the output starts with the description, not with the version line.
TEST_F(RootTest, ContainersPrintTheirHelpEvenWithVersion) {
  EXPECT_EQ(Run({"debug", "--version"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("Diagnostic tools for troubleshooting\n"));
  EXPECT_EQ(Run({"launch"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("Launch an application pre-configured to use vornami as its LLM backend.\n"));
}

TEST_F(RootTest, BareRootRunsTheAppAndHelpHidesHiddenCommands) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(app_runs_, 1);
  EXPECT_THAT(out_.str(), IsEmpty());
  EXPECT_EQ(Run({"help"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("vornami is a client for the Quorvane, a decentralized "
                                     "volunteer-driven network for sharing idle LLM compute "
                                     "power.\n\nConfiguration is stored in "
                                     "~/.vornami/config.toml. Run `vornami config` to view "
                                     "current settings.\n\nUsage:\n  vornami [flags]\n"));
  EXPECT_THAT(out_.str(), HasSubstr("      --version   Print version information\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("mock-ollama")));
  EXPECT_THAT(out_.str(), Not(HasSubstr("__complete")));
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_THAT(out_.str(), Not(HasSubstr("mock-ollama")));
  // Still 1 from the bare run at the top, so neither form of help started the app.
  EXPECT_EQ(app_runs_, 1);
}

TEST_F(RootTest, UnknownWordIsAnError) {
  EXPECT_EQ(Run({"frobnicate"}), 1);
  EXPECT_THAT(out_.str(), IsEmpty());
  EXPECT_THAT(err_.str(), StartsWith("Error: unknown command \"frobnicate\" for \"vornami\"\n"
                                     "Usage:\n  vornami [flags]\n"));
  EXPECT_EQ(Run({"--bogus"}), 1);
  EXPECT_THAT(err_.str(), StartsWith("Error: unknown flag: --bogus\n"));
}

// Words after "--" are arguments, not command names. When they spell a known command, as `session
// list` does, the error suggests the line without "--"; `frobnicate` gets the usual
// unknown-command error.
TEST_F(RootTest, RootTakesNoArgumentsEvenAfterDoubleDash) {
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"--", "session", "list"},
       "Error: vornami takes no arguments; to run a command, leave out \"--\": vornami session list\n"},
      {{"--", "frobnicate"}, "Error: unknown command \"frobnicate\" for \"vornami\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 1) << c.args[1];
    EXPECT_EQ(app_runs_, 0) << c.args[1];
    EXPECT_THAT(err_.str(), StartsWith(c.error + "Usage:\n  vornami [flags]\n")) << c.args[1];
  }
  EXPECT_EQ(Run({"--"}), 0);  // nothing after it: the bare command
  // The loop's runs added nothing to the count, so this 1 belongs to the bare "--" alone.
  EXPECT_EQ(app_runs_, 1);
}

TEST_F(RootTest, MockOllamaIsHiddenButKnown) {
  Command* mock = root_->Child("mock-ollama");
  // An assertion that ends the test, because the next lines dereference the pointer.
  ASSERT_NE(mock, nullptr);
  EXPECT_TRUE(mock->Hidden());
  EXPECT_EQ(mock->GetInt("port"), 11434);
  EXPECT_EQ(Run({"mock-ollama", "--help"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("Start a mock Ollama server for testing\n\nUsage:\n"
                                     "  vornami mock-ollama [flags]\n"));
  EXPECT_THAT(out_.str(), HasSubstr("      --port int   Port for mock Ollama (default 11434)\n"));
  EXPECT_EQ(Run({"mock-ollama", "--port", "x"}), 1);
  EXPECT_THAT(err_.str(), StartsWith("Error: invalid argument \"x\" for \"--port\" flag"));
  // Ports are checked before the server starts (none of these serves).
  for (const char* port : {" 18440", "70000", "-1"}) {
    // The values fail for different reasons: a leading space, a number above 65535, and a negative
    // one. "-1" must be taken as the value of --port although it begins with a dash.
    EXPECT_EQ(Run({"mock-ollama", "--port", port}), 1) << port;
    EXPECT_THAT(err_.str(), StartsWith("Error: ")) << port;
  }
  // Run empties err_ each time, so this text comes from the loop's last value, -1.
  EXPECT_THAT(err_.str(), StartsWith("Error: invalid port -1 (must be 1-65535, or 0 for a free port)\n"));
}

TEST(PrivacyExemptTest, ExactNamesOnly) {
  for (const char* name :
       {"app", "benchmark", "claude", "config", "eval", "gateway", "get", "help", "install-app",
        "launch", "login", "logout", "mock-ollama", "path", "reference", "serving-probe", "setup",
        "status", "uninstall", "update", "vornami", "whoami"}) {
    EXPECT_TRUE(IsPrivacyExempt(name)) << name;
  }
  // The match is on the whole name and its case: "Status" is refused though "status" is exempt,
  // and "apps" does not pass for "app". An empty name is not exempt either.
  for (const char* name : {"private", "network", "group", "chat", "debug", "Status", "", "apps"}) {
    EXPECT_FALSE(IsPrivacyExempt(name)) << name;
  }
}

struct PrivacyCase {
  Args args;
  int checks;
};

// The value of the switch decides, not its presence: `--no-tray` gives one check,
// `--no-tray=false` none. `team --no-tray` is checked once, while `team get --no-tray` is not,
// since `get` is an exempt name wherever it stands in the tree.
TEST_F(RootTest, PrivacyCheckOnlyForASetNoTraySwitchOnANonExemptCommand) {
  // Names the real tree does not use at the top level.
  AddProbe(*root_, "probe", false);
  AddProbe(*root_, "path", true);  // exempt by name
  // A probe beside the real `group`, with subcommands of its own.
  Command& group = AddProbe(*root_, "team", true);
  AddProbe(group, "get", true);  // exempt: only the last word counts
  AddProbe(group, "join", true);
  const std::vector<PrivacyCase> cases = {
      {{"private"}, 0},
      {{"private", "--no-tray"}, 1},
      {{"private", "--no-tray=false"}, 0},
      {{"private", "extra", "--no-tray"}, 1},
      {{"probe"}, 0},
      {{"path", "--no-tray"}, 0},
      {{"team", "--no-tray"}, 1},
      {{"team", "get", "--no-tray"}, 0},
      {{"team", "join", "--no-tray"}, 1},
  };
  for (const auto& tc : cases) {
    std::string joined;
    for (const auto& a : tc.args) joined += a + " ";
    EXPECT_EQ(Run(tc.args), 0) << joined << err_.str();
    EXPECT_EQ(privacy_checks_, tc.checks) << joined;
    // `private` is the real command: it hands over to the app.
    EXPECT_TRUE(!ran_.empty() || app_runs_ == 1) << joined;
    // Run does not reset this. Left at 1, it would let the next case pass the line above without
    // its command having run; after a second launch it would be 2 and fail.
    app_runs_ = 0;
  }
}

// A refusal ends the run with status 1 before the command's own function is called. The second run
// shows that the refusal only matters when asked for: without --no-tray the same command runs
// although refuse_privacy_ is still true.
TEST_F(RootTest, RefusedPrivacyNoticeStopsTheCommand) {
  AddProbe(*root_, "contribute", true);
  refuse_privacy_ = true;
  EXPECT_EQ(Run({"contribute", "--no-tray"}), 1);
  EXPECT_EQ(privacy_checks_, 1);
  EXPECT_TRUE(ran_.empty());
  EXPECT_THAT(err_.str(), StartsWith("Error: privacy notice not accepted\nUsage:\n"
                                     "  vornami contribute [flags]\n"));
  EXPECT_EQ(Run({"contribute"}), 0);
  EXPECT_EQ(ran_, "vornami contribute");
}

}  // namespace
}  // namespace vornami::cmd

// `group` and `network` as run modes, and the network bootstrap on a fresh
// HOME against a fake Ollama and a fake relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "app/app.h"
#include "benchmark/result.h"
#include "cmd/root.h"
#include "config/config.h"
#include "connect/relay/network_models.h"
#include "setup/testing.h"
#include "testutil/fake_ollama.h"
#include "testutil/http_server.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/process.h"
#include "testutil/relay/services.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::FakeReply;

// The relay's models: m is the helper tier, served from the build m-q4 on
// this machine's lane.
constexpr std::string_view kNetworkModels =
    R"({"helper":{"model":"m","min_tps":5,"variants":[)"
    R"({"tag":"m-q4","hardware":"default","capabilities":["text","tools"]},)"
    R"({"tag":"m-q4","hardware":"blackwell","capabilities":["text","tools"]}]}})";

// The real command tree on a fresh HOME, the desktop app replaced by a
// recorder and the console by a scripted one.
class ModeTest : public ::testing::Test {
 protected:
  // The models cache outlives a single test, so it is emptied before and after each one; otherwise
  // a list cached by an earlier test could answer in place of this relay. The configuration is
  // written last because it needs the addresses of both fakes and the chosen port.
  ModeTest() {
    relay::resetNetworkModelsCacheForTest();
    relay_.On("/v1/network/models").Always(FakeReply::Json(std::string(kNetworkModels)));
    WriteConfig(ollama_.url());
  }
  ~ModeTest() override { relay::resetNetworkModelsCacheForTest(); }

  fs::path ConfigFile() const { return home_.path() / ".vornami" / "config.toml"; }
  // Replaces the whole file with the current value of proxy_port_, so a test that changes the port
  // has to call this again. The mode written is "private", which lets a test tell a stored switch
  // to group or network from an untouched file.
  void WriteConfig(const std::string& ollama_url) {
    testutil::WriteText(ConfigFile(), fmt::format("listen_port = {}\nollama_url = \"{}\"\nrelay_url = \"{}\"\n"
                                                  "relay_token = \"tok\"\nnetwork_mode = \"private\"\n",
                                                  proxy_port_, ollama_url, relay_.url()));
  }

  // Executes one command line and returns its exit status. Everything recorded by the previous run
  // is dropped first, so assertions see the latest run alone; the fakes' request logs are not
  // reset and keep growing. in_.clear() is needed besides str(), which replaces the text but
  // leaves an end-of-file flag from the previous run standing.
  int Run(Args args, std::string answers = "", bool interactive = true) {
    ran_.reset();
    out_.str("");
    err_.str("");
    in_.clear();
    in_.str(std::move(answers));
    Handoff handoff;
    // Reports success without starting anything, so a zero exit status does not by itself prove
    // that the app was reached; a test has to look at ran_ for that.
    handoff.run_app = [this](std::string, const app::RunOptions& o) -> base::Status {
      ran_ = o;
      return {};
    };
    handoff.terminal = Handoff::Terminal{.in = &in_, .out = nullptr, .interactive = interactive};
    // The privacy check accepts at once. With --no-tray the root's pre-run calls it, and the
    // default one would read std::cin instead of the scripted answers.
    auto root = NewRootCommand({.ensure_privacy_accepted = [] { return base::Status{}; }, .handoff = handoff});
    root->SetOut(out_);
    root->SetErr(err_);
    return root->Execute(args);
  }

  // Reads the mode back from disk. A configuration that fails to load gives a text no test
  // expects, so it shows up as a mismatch instead of passing silently.
  std::string StoredMode() {
    auto cfg = config::Load();
    return cfg ? cfg->NetworkMode : "unreadable";
  }

  // Declared first so that the temporary HOME exists before the other members and before the
  // constructor writes the configuration, and is torn down after them.
  testutil::TempHome home_{"mode"};
  // A port nobody listens on, so by default a run finds no serving instance. WriteConfig puts it
  // in the file as listen_port.
  int proxy_port_ = testutil::FreeLoopbackPort();
  testutil::FakeOllama ollama_;
  testutil::FakeRelay relay_{{.tls = false}};
  // The options of the last handover to the app; empty when the run ended before reaching it.
  std::optional<app::RunOptions> ran_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// ---- group and network while an instance serves ------------------------------

struct SwitchCase {
  Args args;
  // The network_mode expected in the configuration file after the run.
  std::string stored;
  // The entire expected output, compared for equality, so an extra line fails the case.
  std::string printed;
};

// The test server's answer to /health makes the configured port look like a running instance.
// Starting from "private", the first case stores group and the second network, and neither reaches
// the app.
TEST_F(ModeTest, AServingInstanceOnlyGetsTheModeStored) {
  testutil::TestServer proxy;
  proxy.Reply("GET", "/health", 200, "{}");
  // The port has to change before WriteConfig runs, because the file is what leads the command to
  // this server.
  proxy_port_ = proxy.port();
  WriteConfig(ollama_.url());
  for (const auto& c : std::vector<SwitchCase>{
           {{"group", "--no-tray"}, "group", "Switched to group mode\n"},
           {{"network", "--model", "m", "--no-tray"}, "network", "Switched to network mode\n"},
           // --port names another port: nothing serves there, so the app starts.
       }) {
    ASSERT_EQ(Run(c.args), 0) << c.args[0] << err_.str();
    EXPECT_EQ(out_.str(), c.printed);
    EXPECT_FALSE(ran_.has_value()) << c.args[0];
    EXPECT_EQ(StoredMode(), c.stored);
  }
  // The switch asks nothing of Ollama or the relay.
  EXPECT_THAT(ollama_.Requests(), IsEmpty());
  EXPECT_THAT(relay_.Requests(), IsEmpty());

  // The configuration still names the port that answers /health. Passing a different, closed one
  // with --port therefore shows that the flag decides which port is probed, and that it reaches
  // the app as ListenPort.
  const int other = testutil::FreeLoopbackPort();
  ASSERT_EQ(Run({"group", "--port", std::to_string(other)}), 0) << err_.str();
  ASSERT_TRUE(ran_.has_value());
  EXPECT_EQ(ran_->Mode, "group");
  EXPECT_EQ(ran_->ListenPort, other);
}

// With nothing on the configured port the mode travels to the app in the run options instead of
// being stored.
TEST_F(ModeTest, GroupStartsTheAppInGroupMode) {
  ASSERT_EQ(Run({"group", "--no-tray", "--model", "qwen3:8b"}), 0) << err_.str();
  ASSERT_TRUE(ran_.has_value());
  EXPECT_EQ(ran_->Mode, "group");
  EXPECT_TRUE(ran_->NoTray);
  EXPECT_EQ(ran_->Model, "qwen3:8b");
  // No --port was given, so the option stays 0 rather than being filled in from the configuration.
  EXPECT_EQ(ran_->ListenPort, 0);
  // The mode holds for this run alone: the file keeps what WriteConfig put there.
  EXPECT_EQ(StoredMode(), "private");

  // A mistyped subcommand is an argument of the mode: group mode starts.
  ASSERT_EQ(Run({"group", "lsit"}), 0) << err_.str();
  ASSERT_TRUE(ran_.has_value());
  EXPECT_EQ(ran_->Mode, "group");

  // A subcommand never switches modes.
  EXPECT_NE(Run({"group", "list"}), 0);
  EXPECT_FALSE(ran_.has_value());
  EXPECT_EQ(StoredMode(), "private");
}

// ---- The bootstrap ------------------------------------------------------------

class BootstrapTest : public ModeTest {
 protected:
  // Replaces the benchmark engine for as long as engine_ lives. The callback uses benchmarked_ and
  // lock_held_, which are constructed after engine_; that works because it is called during a run,
  // when the whole fixture exists.
  BootstrapTest()
      : engine_([this](benchmark::Engine& e) -> base::Result<benchmark::Result> {
          benchmarked_.push_back(e.Model);
          // The lock can be observed only from inside the engine run, since the tests look at the
          // directory again after the command has ended.
          lock_held_.push_back(fs::exists(home_.path() / ".vornami" / "benchmark.lock"));
          benchmark::Result r;
          r.BenchmarkVersion = benchmark::kBenchmarkVersion;
          r.Model = e.Model;
          r.Summary.peak_generation_tps = 42;
          r.Summary.max_context_length = 32768;
          return r;
        }) {}

  // Names from the pull requests in the order they arrived, repeats included. The list covers the
  // whole test, so a test with several runs must subtract what earlier runs pulled. A request
  // without a name appears as an empty entry.
  std::vector<std::string> Pulled() const {
    std::vector<std::string> out;
    for (const auto& r : ollama_.Requests("/api/pull")) out.push_back(testutil::FakeOllama::BodyJSON(r).value("name", ""));
    return out;
  }
  // Each copy request as "source->destination". For example "m-q4->m" is the alias that makes the
  // build m-q4 available under the model name m.
  std::vector<std::string> Copied() const {
    std::vector<std::string> out;
    for (const auto& r : ollama_.Requests("/api/copy")) {
      auto b = testutil::FakeOllama::BodyJSON(r);
      out.push_back(b.value("source", "") + "->" + b.value("destination", ""));
    }
    return out;
  }

  setup::testing::ScopedEngineRun engine_;
  std::vector<std::string> benchmarked_;
  // One entry for each engine run, in step with benchmarked_: whether the lock file existed at
  // that moment.
  std::vector<bool> lock_held_;
  testutil::LogCapture log_;
};

// Follows the full path on a fresh machine: the relay's list maps m to the build m-q4, which is
// pulled once and copied to m, and the sweep then benchmarks m without a second download.
TEST_F(BootstrapTest, PullsTheRelaysVariantAfterTheQuestionAndSweepsUnderTheLock) {
  ollama_.AddPullable("m-q4");
  // End of input at the question counts as yes.
  ASSERT_EQ(Run({"network", "--model", "m", "--no-tray"}, ""), 0) << err_.str();
  const std::string out = out_.str();
  // The pull message follows the question on the same line because scripted input echoes no
  // newline. The closing carriage return and spaces are the start of the progress display.
  EXPECT_THAT(out, HasSubstr("Checking for model m...\n"
                             "Model m is not installed and needs to be downloaded (~4-5 GB).\n"
                             "Download now? [Y/n]: Pulling relay variant m-q4 (serving as m)...\n\r  "));
  EXPECT_THAT(out, HasSubstr("⚠ Eval stale: no eval on record for m — run `vornami eval --tier quick`\n"));
  EXPECT_THAT(Pulled(), ElementsAre("m-q4"));
  EXPECT_THAT(Copied(), Contains("m-q4->m"));
  // Both were named without a tag, and Ollama lists such a name under the default tag "latest".
  EXPECT_THAT(ollama_.InstalledModels(), AllOf(Contains("m-q4:latest"), Contains("m:latest")));
  // The sweep benchmarks the helper tier m under the benchmark lock, which
  // it releases afterwards.
  EXPECT_THAT(benchmarked_, ElementsAre("m"));
  EXPECT_THAT(lock_held_, ElementsAre(true));
  EXPECT_FALSE(fs::exists(home_.path() / ".vornami" / "benchmark.lock"));
  // The replaced engine merely returns its result, so the file shows that the sweep saved it.
  EXPECT_TRUE(fs::exists(*benchmark::ResultPathForModel("m")));
  // The configured relay and Ollama were used, not the built-in addresses.
  EXPECT_THAT(relay_.Requests("/v1/network/models"), Not(IsEmpty()));
  ASSERT_TRUE(ran_.has_value());
  EXPECT_EQ(ran_->Mode, "network");
  EXPECT_TRUE(ran_->NoTray);
  // The app gets the model name the user gave, not the tag of the build behind it.
  EXPECT_EQ(ran_->Model, "m");
  EXPECT_EQ(ran_->OllamaURL, "");  // the app reads the configuration's
}

struct AnswerCase {
  // The text for both questions in order: one line for the download, the next for the sweep.
  std::string answers;
  bool interactive;
  // What this case alone may pull, without the requests of the cases before it.
  std::vector<std::string> pulled;
  std::string sweep_question;  // printed when the sweep meets the missing build
};

// The download question defaults to yes and the sweep's to no, so an empty line means the opposite
// in each. In "n\n\n" the first line refuses the download and the empty second one refuses the
// build. In the piped case the first question still consumes "nope", and the sweep prints its hint
// instead of asking. "Yes " is accepted despite its capital and trailing space.
TEST_F(BootstrapTest, ARefusedDownloadStillSweepsAndTheSweepAsksWithTheOppositeDefault) {
  const std::string ask = "Build m-q4 is not installed. Download now? [y/N]: ";
  const std::string piped =
      "Build m-q4 needs downloading, but stdin is not interactive — re-run with --pull (or in a terminal) to fetch "
      "it.\n";
  for (const auto& c : std::vector<AnswerCase>{
           {"n\n\n", true, {}, ask},            // empty answer to the sweep: no
           {"nope\n", false, {}, piped},          // a pipe is never asked
           {"no\nYes \n", true, {"m-q4"}, ask},  // the sweep's build pulled on "Yes "
       }) {
    // Each case starts without either model and with an empty log; a line left from the previous
    // case would otherwise satisfy the check on the log below.
    log_.Clear();
    benchmarked_.clear();
    ollama_.RemoveModel("m-q4");
    ollama_.RemoveModel("m");
    ollama_.AddPullable("m-q4");
    // The fake keeps its requests across cases, so the count before the run marks where this
    // case's pulls begin.
    const size_t pulls_before = Pulled().size();
    ASSERT_EQ(Run({"network", "--model", "m"}, c.answers, c.interactive), 0) << err_.str();
    EXPECT_THAT(out_.str(), HasSubstr("Download now? [Y/n]: " + c.sweep_question)) << c.answers;
    EXPECT_THAT(log_.Lines(), Contains("Model m not pulled — connecting without a serving role")) << c.answers;
    auto pulled = Pulled();
    EXPECT_EQ(std::vector<std::string>(pulled.begin() + static_cast<std::ptrdiff_t>(pulls_before), pulled.end()),
              c.pulled)
        << c.answers;
    // The sweep benchmarks once when its build was pulled and not at all when it was refused,
    // which gives 0, 0 and 1 for the three cases.
    EXPECT_EQ(benchmarked_.size(), c.pulled.size()) << c.answers;
    ASSERT_TRUE(ran_.has_value());
    EXPECT_EQ(ran_->Mode, "network");
  }
}

// The build is present and just the name m is missing, so a local copy is enough. The scripted "n"
// would refuse a download if the question were asked after all.
TEST_F(BootstrapTest, AnInstalledVariantIsAliasedWithoutAQuestion) {
  ollama_.AddModel("m-q4");
  ASSERT_EQ(Run({"network", "--model", "m"}, "n\n"), 0) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("Checking for model m...\nAliasing relay variant m-q4 to m...\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Download now?")));
  EXPECT_THAT(Pulled(), IsEmpty());
  EXPECT_THAT(Copied(), Contains("m-q4->m"));
  // The read position is still at the start, which shows that the "n" was left unread.
  EXPECT_EQ(in_.tellg(), 0) << "nothing was read";
}

// The relay's list has no solo:7b, so there is no build to map it to and the name itself is
// pulled. The "y" accepts that download; the "n" is there for the sweep, should it ask about m-q4,
// whose build is not installed either.
TEST_F(BootstrapTest, AModelTheNetworkDoesNotListIsPulledUnderItsOwnName) {
  ollama_.AddPullable("solo:7b");
  ASSERT_EQ(Run({"network", "--model", "solo:7b", "--ollama-url", ollama_.url()}, "y\nn\n"), 0) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("Download now? [Y/n]: Pulling solo:7b...\n"));
  EXPECT_THAT(Pulled(), Contains("solo:7b"));
  ASSERT_TRUE(ran_.has_value());
  // An address given by flag is passed on to the app, whereas without the flag this option stays
  // empty.
  EXPECT_EQ(ran_->OllamaURL, ollama_.url());
}

TEST_F(BootstrapTest, UnreachableOllamaSkipsPullAndSweepButTheAppStarts) {
  // Rewriting the file with a closed port replaces just the Ollama address; the relay stays
  // reachable, so the skipped steps are due to Ollama alone.
  const int dead = testutil::FreeLoopbackPort();
  WriteConfig(fmt::format("http://127.0.0.1:{}", dead));
  ASSERT_EQ(Run({"network", "--model", "m", "--no-tray"}), 0) << err_.str();
  auto lines = log_.Lines();
  // Matched in pieces, because the text between the parentheses also carries the connection error,
  // whose wording is not pinned here.
  ASSERT_THAT(lines, Contains(AllOf(HasSubstr("Ollama not reachable ("),
                                    HasSubstr(fmt::format("127.0.0.1:{}", dead)),
                                    HasSubstr(") — connecting without a serving role"))));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Download now?")));
  EXPECT_THAT(out_.str(), HasSubstr("⚠ Eval stale: "));
  EXPECT_THAT(benchmarked_, IsEmpty());
  ASSERT_TRUE(ran_.has_value());
  EXPECT_EQ(ran_->Mode, "network");
}

// Without --model the outcome depends on whether a benchmark result is on disk. The first run
// finds none and contacts neither server; the second finds the saved one and prints the other
// note.
TEST_F(BootstrapTest, WithoutAModelOnlyTheBenchmarkNoteIsPrinted) {
  ASSERT_EQ(Run({"network", "--no-tray"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "No benchmark yet — connecting without a serving role.\n"
            "Run 'vornami benchmark' to qualify as a network contributor.\n");
  EXPECT_THAT(ollama_.Requests(), IsEmpty());
  EXPECT_THAT(relay_.Requests(), IsEmpty());
  ASSERT_TRUE(ran_.has_value());
  EXPECT_EQ(ran_->Mode, "network");

  // Version and model are enough for a result to count as a prior benchmark here; the measured
  // figures keep their defaults.
  benchmark::Result prior;
  prior.BenchmarkVersion = benchmark::kBenchmarkVersion;
  prior.Model = "m";
  ASSERT_THAT(benchmark::SaveResult(prior), testutil::IsOk());
  ASSERT_EQ(Run({"network"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Using prior benchmark results — role assigned by relay on connect.\n");
}

}  // namespace
}  // namespace vornami::cmd

namespace vornami::cmd {
namespace {

// Both modes and group management share the name `group`, so its help has to show the mode's text
// and flags together with the subcommands. Asking for help ends the command before its run
// function, so no handoff is needed.
TEST(GroupAndNetworkHelp, TheModeHelpOverTheGroupPackagesOwn) {
  auto root = NewRootCommand();
  std::ostringstream out;
  std::ostringstream err;
  root->SetOut(out);
  root->SetErr(err);
  ASSERT_EQ(root->Execute({"group", "--help"}), 0);
  const std::string help = out.str();
  EXPECT_THAT(help, ::testing::StartsWith(
                        "Group routing mode: route only to your own nodes plus nodes shared by\n"
                        "groups you belong to. Requests fail if none are available — no fallback to\n"
                        "the public pool. Your node also serves your group's requests.\n\n"
                        "Run `vornami group` with no subcommand to enter group routing mode, or use\n"
                        "a subcommand (create, invite, join, ...) to manage group membership.\n\n"
                        "Usage:\n  vornami group [flags]\n  vornami group [command]\n"));
  // Samples that also pin the column layout: descriptions line up behind the longest subcommand
  // name, revoke-invite.
  for (const char* line : {"  create        Create a new group\n",
                           "  delete        Delete a group (creator only, requires --yes)\n",
                           "  revoke-invite Revoke an active invite (creator only)\n",
                           "      --no-tray             Run without system tray (headless mode)\n"}) {
    EXPECT_THAT(help, ::testing::HasSubstr(line));
  }
  // The region flag belongs to `network`, whose help is checked for it below.
  EXPECT_THAT(help, ::testing::Not(::testing::HasSubstr("--region")));

  // The same tree is executed again, so the group help must be cleared first, or its text could
  // satisfy the checks meant for the network help.
  out.str("");
  ASSERT_EQ(root->Execute({"network", "--help"}), 0);
  for (const char* line :
       {"Routes to the full network. Your content may be processed by anyone's node\n",
        "      --max-context int     Maximum context length for benchmark (0 = use default 65536)\n",
        "      --model string        Model to advertise (default: from relay)\n",
        "      --pull                Download missing benchmark models without prompting\n",
        "      --region string       Short location code for this node's nickname, e.g. OCE/EU/AMER (default: "
        "derived from timezone)\n"}) {
    EXPECT_THAT(out.str(), ::testing::HasSubstr(line));
  }
}

}  // namespace
}  // namespace vornami::cmd

// The privacy notice on every road that starts a mode from the command line:
// the bare command, `app`, `private` (all headless here, with no tray and no
// dashboard), `private --no-tray` and `launch claude`. Each road either asks
// on the terminal or says how to accept, and a way it names must work.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <sstream>

#include "app/app.h"
#include "app/testing.h"
#include "cmd/internal/launch.h"
#include "cmd/root.h"
#include "config/config.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Road {
  std::string name;
  Args args;
};

struct Situation {
  bool terminal;  // standard input is one (and the user answers "y")
  bool variable;  // VORNAMI_ACCEPT_PRIVACY=1
  bool accepted;  // accepted on an earlier run
};

struct Outcome {
  bool passed;  // the mode (or the launcher's instance) went past the notice
  bool shown;   // the notice was on screen
  std::string error;
};

class PrivacyRoadsTest : public ::testing::TestWithParam<Road> {
 protected:
  PrivacyRoadsTest() {
    testutil::WriteText(bin_ / "claude", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin_ / "claude", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.Set("PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.Set("VORNAMI_PORT", std::nullopt);
  }

  // A configuration that can start `private` with nothing answering: the
  // relay and Ollama on closed ports, the proxy on a free one.
  void WriteConfig(bool accepted) {
    config::Config cfg = config::DefaultConfig();
    cfg.RelayURL = fmt::format("http://127.0.0.1:{}", testutil::FreeLoopbackPort());
    cfg.RelayToken = "tok";
    cfg.OllamaURL = fmt::format("http://127.0.0.1:{}", testutil::FreeLoopbackPort());
    cfg.ListenPort = testutil::FreeLoopbackPort();
    cfg.NiceOllama = false;
    cfg.NetworkMode = "private";  // what the bare command and `app` start
    cfg.PrivacyAccepted = accepted;
    ASSERT_THAT(config::Save(cfg), testutil::IsOk());
  }

  Outcome Take(const Road& road, const Situation& s) {
    WriteConfig(s.accepted);
    env_.Set("VORNAMI_ACCEPT_PRIVACY", s.variable ? std::optional<std::string>("1") : std::nullopt);
    std::istringstream in(s.terminal ? "y\n" : "");
    std::ostringstream out;
    std::ostringstream err;
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);  // no terminal for the live dashboard: it ends at once

    Handoff handoff;
    handoff.run_app = [&](std::string version, const app::RunOptions& o) {
      app::Deps d;
      d.facts = std::make_shared<app::testing::FakeFacts>();
      d.benchmarks = std::make_shared<app::testing::FakeBenchmarks>();
      d.opener = std::make_shared<app::testing::RecordingOpener>();
      d.settle = 1ms;
      d.tunnelConfig = relay::TunnelConfig{.ReconnectMinWait = 10ms, .ReconnectMaxWait = 20ms};
      d.liveDash.program = {.in_fd = pipefd[0], .out_fd = pipefd[1]};
      d.waitForSignal = [] {};
      d.askPrivacy = [&] { return config::EnsurePrivacyAcceptedOn(in, out, s.terminal); };
      return app::Run(std::move(version), o, std::move(d));
    };
    // The launcher stops right after the notice: no instance is started here.
    handoff.executable = []() -> base::Result<fs::path> { return base::Fail("not in this test"); };
    handoff.terminal = Handoff::Terminal{.in = &in, .out = &out, .interactive = s.terminal};

    auto root = NewRootCommand(
        {.ensure_privacy_accepted = [&] { return config::EnsurePrivacyAcceptedOn(in, out, s.terminal); },
         .handoff = handoff});
    root->SetOut(out);
    root->SetErr(err);
    Args args = road.args;
    if (road.name == "launch claude") args.insert(args.end(), {"-p", std::to_string(testutil::FreeLoopbackPort())});
    const int status = root->Execute(args);
    close(pipefd[0]);
    close(pipefd[1]);

    Outcome o;
    o.shown = out.str().find("=== Privacy Notice ===") != std::string::npos;
    if (status != 0) {
      std::string e = err.str();
      e = e.substr(0, e.find('\n'));
      o.error = e.starts_with("Error: ") ? e.substr(7) : e;
    }
    const bool reachedInstance = o.error.starts_with("failed to start vornami: find vornami binary");
    o.passed = road.name == "launch claude" ? reachedInstance : status == 0;
    if (o.passed) {
      auto cfg = config::Load();
      EXPECT_TRUE(cfg && cfg->PrivacyAccepted) << road.name << ": the acceptance is kept";
    }
    return o;
  }

  testutil::TempHome home_{"roads"};
  testutil::TempDir bin_{"roads-bin"};
  testutil::ScopedEnv env_;
  testutil::LogCapture log_;  // keeps the app's lines off the test's output
};

TEST_P(PrivacyRoadsTest, AsksOrNamesAWayThatWorks) {
  {
    const Road& road = GetParam();
    std::map<std::tuple<bool, bool, bool>, Outcome> seen;
    for (bool terminal : {true, false}) {
      for (bool variable : {true, false}) {
        for (bool accepted : {true, false}) {
          const Situation s{terminal, variable, accepted};
          const std::string where = fmt::format("{}: terminal={} variable={} accepted={}", road.name, terminal,
                                                variable, accepted);
          Outcome o = Take(road, s);
          seen[{terminal, variable, accepted}] = o;
          if (accepted || variable) {
            EXPECT_TRUE(o.passed) << where << ": " << o.error;
            EXPECT_FALSE(o.shown) << where;
          } else if (terminal) {
            EXPECT_TRUE(o.passed) << where << ": " << o.error;
            EXPECT_TRUE(o.shown) << where << ": the notice is read where the mode starts";
          } else {
            EXPECT_FALSE(o.passed) << where;
            const std::string_view hint =
                road.name == "launch claude" ? kLaunchPrivacyHint : config::kPrivacyNoTerminal;
            EXPECT_EQ(o.error, hint) << where;
          }
        }
      }
    }
    // The ways a refusal names are the ones that worked above.
    const Outcome& refused = seen[{false, false, false}];
    if (refused.error.find("VORNAMI_ACCEPT_PRIVACY=1") != std::string::npos) {
      EXPECT_TRUE((seen[{false, true, false}].passed)) << road.name;
    }
    if (refused.error.find("in a terminal") != std::string::npos) {
      EXPECT_TRUE((seen[{true, false, false}].passed)) << road.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, PrivacyRoadsTest,
                         ::testing::Values(Road{"vornami", {}}, Road{"app", {"app"}}, Road{"private", {"private"}},
                                           Road{"private --no-tray", {"private", "--no-tray"}},
                                           Road{"launch claude", {"launch", "claude"}}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Answering no on the terminal refuses, on every road that asks there.
class PrivacyRefusalTest : public PrivacyRoadsTest {};

TEST_F(PrivacyRefusalTest, ANoOnTheTerminalStopsTheStart) {
  for (const Args& args : std::vector<Args>{{"private"}, {"private", "--no-tray"}}) {
    WriteConfig(false);
    env_.Set("VORNAMI_ACCEPT_PRIVACY", std::nullopt);
    std::istringstream in("n\n");
    std::ostringstream out;
    std::ostringstream err;
    bool ran = false;
    Handoff handoff;
    handoff.run_app = [&](std::string version, const app::RunOptions& o) {
      ran = true;
      app::Deps d;
      d.facts = std::make_shared<app::testing::FakeFacts>();
      d.benchmarks = std::make_shared<app::testing::FakeBenchmarks>();
      d.opener = std::make_shared<app::testing::RecordingOpener>();
      d.askPrivacy = [&] { return config::EnsurePrivacyAcceptedOn(in, out, true); };
      return app::Run(std::move(version), o, std::move(d));
    };
    auto root = NewRootCommand(
        {.ensure_privacy_accepted = [&] { return config::EnsurePrivacyAcceptedOn(in, out, true); },
         .handoff = handoff});
    root->SetOut(out);
    root->SetErr(err);
    EXPECT_EQ(root->Execute(args), 1) << args.size();
    EXPECT_THAT(err.str(), ::testing::StartsWith("Error: privacy notice not accepted\n"));
    EXPECT_THAT(out.str(), HasSubstr("Do you accept and wish to continue? [y/N]: "));
    auto cfg = config::Load();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_FALSE(cfg->PrivacyAccepted);
    EXPECT_EQ(ran, args.size() == 1) << "the --no-tray road asks before the app runs";
  }
}

}  // namespace
}  // namespace vornami::cmd

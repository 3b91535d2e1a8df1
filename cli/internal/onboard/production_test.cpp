/*
 * Checks the production operations through a temporary home, scripted relay and Ollama servers,
 * and prompts given as lambdas. The login tests share a fixture whose clock moves only when the
 * code sleeps, so expiry is reached without waiting. The other tests cover the plan text, the
 * autostart files and the functions in the Deps that NewProductionDeps returns. Messages and file
 * texts are often compared word for word, so a changed wording in the sources needs a change here.
 */
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "config/config.h"
#include "onboard/onboard.h"
#include "setup/setup.h"
#include "setup/testing.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::onboard {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Records addresses in call order instead of opening a browser. The mutex guards the list, and
// opened() returns a copy so that callers need no lock. can_open_ is not guarded, so set it before
// the code under test runs.
class RecordingOpener : public termui::URLOpener {
 public:
  void Open(std::string_view url) override {
    std::lock_guard lock(mu_);
    opened_.emplace_back(url);
  }
  base::Status CanOpen() override { return can_open_; }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Succeeds by default; a test assigns a failure to play a machine without a desktop.
  base::Status can_open_{};

 private:
  // Mutable so that the const reader can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

TEST(PlanText, ServingAndClientOnly) {
  // The total is 12 + 80 + 5700 + 1600 = 7392. planText does not add it up, so the sum must be
  // kept right by hand here.
  InstallPlan serving{.CLISizeMB = 12, .NeedsOllama = true, .OllamaSizeMB = 80,
                      .Models = {{"qwen3.5:9b", 5700}, {"qwen3.5:4b", 1600}}, .TotalSizeMB = 7392};
  EXPECT_EQ(planText(serving),
            "Vornami Install Plan\nInstall Ollama: yes (80 MB)\nPull model qwen3.5:9b: 5700 MB\n"
            "Pull model qwen3.5:4b: 1600 MB\nTotal download: 7392 MB");
  // The size stays at 80: the flag alone decides which Ollama line appears.
  serving.NeedsOllama = false;
  EXPECT_THAT(planText(serving), HasSubstr("\nOllama: already installed\n"));
  InstallPlan client{.CLISizeMB = 12, .TotalSizeMB = 12, .ClientOnly = true,
                     .Reason = "This machine will use the network as a client"};
  EXPECT_EQ(planText(client),
            "Vornami Install Plan\nThis machine will use the network as a client\nDownload size: 12 MB");
}

// The unit is compared as a whole, the property list by its important pieces.
TEST(AutoStart, ContentPerPlatform) {
  auto linux = AutoStartContentForPlatform("linux", "/opt/vornami/bin/vornami", "/home/u/.vornami");
  ASSERT_THAT(linux, testutil::IsOk());
  EXPECT_EQ(linux->file_name, "vornami.service");
  EXPECT_EQ(linux->content,
            "[Unit]\nDescription=Vornami Node Agent\nAfter=network.target\n\n"
            "[Service]\nType=simple\nExecStart=/opt/vornami/bin/vornami app\nRestart=on-failure\nRestartSec=5\n\n"
            "[Install]\nWantedBy=default.target\n");

  auto mac = AutoStartContentForPlatform("darwin", "/Applications/Vornami.app/vornami", "/Users/u/.vornami");
  ASSERT_THAT(mac, testutil::IsOk());
  EXPECT_EQ(mac->file_name, "com.vornami.agent.plist");
  EXPECT_THAT(mac->content, StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC"));
  // The path and the command are separate strings in this order, because launchd passes each array
  // entry as one argument.
  EXPECT_THAT(mac->content, HasSubstr("    <key>ProgramArguments</key>\n    <array>\n"
                                      "        <string>/Applications/Vornami.app/vornami</string>\n"
                                      "        <string>app</string>\n    </array>\n"));
  EXPECT_THAT(mac->content, HasSubstr("<string>/Users/u/.vornami/vornami.err</string>"));
  // The property list ends without a line break, while the unit ends with one.
  EXPECT_TRUE(mac->content.ends_with("</plist>"));

  // The empty name fails here as well. Only installAutoStart reads it as the current platform.
  for (const char* other : {"windows", "freebsd", ""}) {
    auto got = AutoStartContentForPlatform(other, "/x", "/y");
    ASSERT_FALSE(got.has_value()) << other;
    EXPECT_EQ(got.error().message(), std::string("auto-start not supported on ") + other);
  }
}

TEST(AutoStart, ExecStartQuotesPathsBySystemdRules) {
  // A blank brings quotes, "%" and "$" are doubled without quotes, and a quote is both escaped and
  // quoted. Each expected text runs on to the command, which shows that the closing quote ends
  // before it.
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/home/u/My Apps/vornami", "ExecStart=\"/home/u/My Apps/vornami\" app\n"},
      {"/opt/100%/vornami", "ExecStart=/opt/100%%/vornami app\n"},
      {"/opt/$HOME/vornami", "ExecStart=/opt/$$HOME/vornami app\n"},
      {"/opt/a\"b/vornami", "ExecStart=\"/opt/a\\\"b/vornami\" app\n"},
  };
  for (const auto& c : cases) EXPECT_THAT(SystemdUnitContent(c.path), HasSubstr(c.exec)) << c.path;
  // XML text is escaped in the property list.
  EXPECT_THAT(LaunchdPlistContent("/Apps/R&D/vornami", "/l"), HasSubstr("<string>/Apps/R&amp;D/vornami</string>"));
}

TEST(AutoStart, WritesTheUserUnitUnderHome) {
  // Stands in for the user's home, so the files land in a temporary folder.
  testutil::TempHome home;
  testutil::TempDir bin("bin");
  // The blank in the folder name forces the quoted form of ExecStart.
  std::filesystem::path exe = bin.path() / "with space" / "vornami";
  testutil::WriteText(exe, "#!/bin/sh\n");
  // The execute permission is needed because systemd's check also looks at whether the command can
  // be run.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  testutil::LogCapture log;
  ASSERT_THAT(installAutoStart("linux", exe), testutil::IsOk());
  std::filesystem::path unit = home.path() / ".config" / "systemd" / "user" / "vornami.service";
  ASSERT_TRUE(std::filesystem::exists(unit));
  EXPECT_EQ(testutil::FileMode(unit), 0644u);
  EXPECT_THAT(testutil::ReadText(unit), HasSubstr("ExecStart=\"" + exe.string() + "\" app\n"));
  EXPECT_THAT(log.Lines(), Contains("Auto-start installed: " + unit.string()));

  // systemd itself reads it, where present: the quoted path must name the
  // executable (an unquoted blank would split it).
  std::string analyze = base::LookPath("systemd-analyze");
  if (!analyze.empty()) {
    auto out = base::DefaultRunner().Run(base::Context::Background(),
                                         {.argv = {analyze, "verify", unit.string()},
                                          .timeout = std::chrono::seconds(30)});
    ASSERT_THAT(out, testutil::IsOk());
    // Where systemd cannot start its manager, as in many containers, the exit code says nothing
    // about the unit and is not judged.
    if (out->err.find("Failed to initialize manager") == std::string::npos) {
      EXPECT_EQ(out->exit_code, 0) << out->err;
    }
  }

  // The argument picks the location, not the host, so the macOS file can be checked on Linux too.
  ASSERT_THAT(installAutoStart("darwin", exe), testutil::IsOk());
  EXPECT_TRUE(std::filesystem::exists(home.path() / "Library" / "LaunchAgents" / "com.vornami.agent.plist"));
  // The message arrives without a prefix, since installAutoStart passes this error on unchanged.
  EXPECT_EQ(installAutoStart("plan9", exe).error().message(), "auto-start not supported on plan9");
}

// The device login against a fake relay, with a clock the sleeps move.
class DeviceFlowTest : public ::testing::Test {
 protected:
  // Scripts the reply to the request that starts the login; call it before running the flow.
  void Start(const std::string& start_body) {
    relay_.On("/v1/auth/device").Reply(testutil::FakeReply::Json(start_body));
  }
  // Each call queues one more reply, and the polls receive them in the order they were added.
  void Poll(const std::string& body) { relay_.On("/v1/auth/device/poll").Reply(testutil::FakeReply::Json(body)); }

  // The lambdas point at the fixture and must not outlive it. The opener is copied when this is
  // called, so a test that replaces opener_ has to ask for new options.
  ProductionOptions Options() {
    return {.print = [this](std::string_view s) { printed_ += s; },
            .opener = opener_,
            .now = [this] { return now_; },
            .sleep = [this](std::chrono::seconds d) {
              // Recording the wait and moving the clock belong together: if the clock stood still,
              // a login that stays pending would never reach its deadline.
              sleeps_.push_back(d.count());
              now_ += d;
            }};
  }

  // Keeps the stored login of each test in a temporary home, away from the real configuration.
  testutil::TempHome home_;
  testutil::FakeRelay relay_{testutil::FakeRelay::Options{.tls = false}};
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  // Starts at the clock's zero point; only differences matter to the login loop.
  std::chrono::steady_clock::time_point now_{};
  std::string printed_;
  std::vector<int64_t> sleeps_;
};

TEST_F(DeviceFlowTest, CompletedLoginIsStoredLikeTheLoginCommandDoes) {
  Start(R"({"device_code":"dev-1","user_code":"ABCD-1234","verification_uri":"https://github.com/login/device",)"
        R"("expires_in":60,"interval":2})");
  // The interval of 30 in this reply is bait: the waits checked below must stay at 5.
  Poll(R"({"status":"pending","interval":30})");
  // A status the loop does not know must not end the login.
  Poll(R"({"status":"slow_down"})");
  Poll(R"({"status":"completed","token":"tok-secret","user_id":"u-42","github_login":"octo"})");
  testutil::LogCapture log;
  auto got = runGitHubDeviceFlow(relay_.url(), Options());
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(*got, AccountType::kGitHub);
  EXPECT_THAT(sleeps_, ElementsAre(5, 5, 5));  // at least 5 s; a poll's interval changes nothing
  EXPECT_THAT(opener_->opened(), ElementsAre("https://github.com/login/device"));
  EXPECT_EQ(printed_,
            "\nGo to: https://github.com/login/device\nEnter code: ABCD-1234\n\nWaiting for authorization...\n"
            "Authenticated as octo\n");
  EXPECT_THAT(log.Lines(), Contains("Unexpected poll status: slow_down"));
  // The token may go to the configuration but not into the log.
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("tok-secret")));
  // Read back through the configuration, because the returned account type would not show whether
  // anything was stored.
  auto cfg = config::Load();
  ASSERT_THAT(cfg, testutil::IsOk());
  EXPECT_EQ(cfg->RelayToken, "tok-secret");
  EXPECT_EQ(cfg->GitHubLogin, "octo");
  EXPECT_EQ(cfg->UserID, "u-42");
}

TEST_F(DeviceFlowTest, VerificationAddressIsOpenedOnlyWhenItIsAWebAddress) {
  // The last address begins like a web address but holds blanks and shell text, so a check of the
  // scheme alone would wrongly open it.
  struct Case {
    const char* uri;
    bool opened;
  } cases[] = {
      {"http://127.0.0.1:9/device", true},
      {"file:///etc/passwd", false},
      {"--help", false},
      {"https://x.test/a; rm -rf ~", false},
  };
  for (const auto& c : cases) {
    // A new opener and an empty print buffer make the checks below speak for this case alone.
    opener_ = std::make_shared<RecordingOpener>();
    printed_.clear();
    // With expires_in at 0 the deadline is already reached, so the flow ends right after the
    // address is shown and opened or not.
    Start(std::string(R"({"device_code":"d","user_code":"U","verification_uri":)") +
          "\"" + c.uri + R"(","expires_in":0,"interval":10})");
    auto got = runGitHubDeviceFlow(relay_.url(), Options());
    ASSERT_FALSE(got.has_value()) << c.uri;
    EXPECT_EQ(got.error().message(), "device flow timed out after 0s") << c.uri;
    EXPECT_EQ(opener_->opened().size(), c.opened ? 1u : 0u) << c.uri;
    // The address is printed in each case, so the user still sees one that was not opened.
    EXPECT_THAT(printed_, HasSubstr(std::string("Go to: ") + c.uri + "\n")) << c.uri;
  }
  EXPECT_THAT(relay_.Requests("/v1/auth/device/poll"), IsEmpty());  // expired at once: no poll
}

TEST_F(DeviceFlowTest, LongIntervalAndTimeOut) {
  Start(R"({"device_code":"d","user_code":"U","verification_uri":"https://v.test","expires_in":25,"interval":10})");
  // Answers every poll alike, so the number of polls is decided by the loop and not by the script.
  relay_.On("/v1/auth/device/poll").Always(testutil::FakeReply::Json(R"({"status":"pending"})"));
  auto got = runGitHubDeviceFlow(relay_.url(), Options());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "device flow timed out after 25s");
  // The deadline is checked before each wait: at 0, 10 and 20 seconds the loop goes on, at 30 it
  // stops. That makes three waits, the last one ending after the 25 seconds.
  EXPECT_THAT(sleeps_, ElementsAre(10, 10, 10));
  // A login that timed out must leave no token behind.
  EXPECT_FALSE(config::Load()->RelayToken.size() > 0);
}

TEST_F(DeviceFlowTest, StartFailureIsAnError) {
  relay_.On("/v1/auth/device").Reply(testutil::FakeReply::Error(503, "down"));
  auto got = runGitHubDeviceFlow(relay_.url(), Options());
  ASSERT_FALSE(got.has_value());
  // Only the prefix is fixed here; the rest is the client's own text.
  EXPECT_THAT(got.error().message(), StartsWith("start device flow: "));
}

TEST(ProductionDeps, PromptAnswersMapToModesAndAccounts) {
  testutil::TempHome home;
  // Each row holds the two answers and the results expected from them. An expected failure is
  // compared by its message.
  struct Case {
    const char* name;
    base::Result<std::string> mode_answer;
    base::Result<std::string> account_answer;
    base::Result<Mode> mode;
    base::Result<AccountType> account;
    // False for private mode alone, where even a GitHub answer waiting in the prompt must not be
    // used.
    bool account_asked;
  } cases[] = {
      {"open network, anonymous", std::string("Open Network"), std::string("Create anonymous account"),
       Mode::kOpenNetwork, AccountType::kAnonymous, true},
      {"group, odd answer", std::string("Group Network"), std::string("???"), Mode::kGroup, AccountType::kAnonymous,
       true},
      {"private asks nothing", std::string("Private"), std::string("Sign in with GitHub"), Mode::kPrivate,
       AccountType::kAnonymous, false},
      {"prompt interrupted", base::Fail("interrupted"), base::Fail("interrupted"),
       base::Fail("mode selection: interrupted"), base::Fail("account selection: interrupted"), true},
      {"unknown mode", std::string("Solo"), std::string("Create anonymous account"),
       base::Fail("unexpected mode: \"Solo\""), AccountType::kAnonymous, true},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // The addresses are placeholders, as no row gets as far as the network: the one GitHub answer
    // belongs to private mode, which never asks for it.
    Deps d = NewProductionDeps("http://127.0.0.1:1", "http://127.0.0.1:1",
                               {.select_mode = [&](bool) { return c.mode_answer; },
                                .select_account = [&]() {
                                  ++asked;
                                  return c.account_answer;
                                }});
    auto mode = d.SelectMode(false);
    // Once both sides agree on having a value, the branches below can read both values or both
    // errors.
    ASSERT_EQ(mode.has_value(), c.mode.has_value()) << c.name;
    if (mode) {
      EXPECT_EQ(*mode, *c.mode) << c.name;
    } else {
      EXPECT_EQ(mode.error().message(), c.mode.error().message()) << c.name;
    }
    // When the mode failed, open network takes its place, so that the account question is still
    // tested in that row.
    auto account = d.CreateAccount(mode ? *mode : Mode::kOpenNetwork);
    ASSERT_EQ(account.has_value(), c.account.has_value()) << c.name;
    if (account) {
      EXPECT_EQ(*account, *c.account) << c.name;
    } else {
      EXPECT_EQ(account.error().message(), c.account.error().message()) << c.name;
    }
    EXPECT_EQ(asked > 0, c.account_asked) << c.name;
  }
}

TEST(ProductionDeps, OllamaPresenceChatPageAndPlanConfirmation) {
  testutil::TempHome home;
  testutil::TempDir bin("bin");
  // The script only has to be found on the path; its content does not matter.
  testutil::WriteText(bin.path() / "ollama", "#!/bin/sh\n");
  std::filesystem::permissions(bin.path() / "ollama", std::filesystem::perms::owner_all);
  auto opener = std::make_shared<RecordingOpener>();
  std::string printed, confirmed;
  Deps d = NewProductionDeps("http://127.0.0.1:1", "http://127.0.0.1:1",
                             {.print = [&](std::string_view s) { printed += s; },
                              .opener = opener,
                              .confirm_plan = [&](std::string_view plan) -> base::Result<bool> {
                                confirmed = plan;
                                return true;
                              }});
  {
    // Limits the changed PATH to this block, so the checks after it see the old one again.
    testutil::ScopedEnv env;
    env.Set("PATH", bin.path().string());
    EXPECT_THAT(d.InstallOllama(), testutil::IsOk());  // on the path, not running: nothing installed
    // The temporary home holds no ollama program, so the lookup fails and the manual instructions
    // come back.
    env.Set("PATH", home.path().string());
    auto st = d.InstallOllama();
    ASSERT_FALSE(st.has_value());
    // The expected text names linux because the message contains the system the program was built
    // for.
    EXPECT_THAT(st.error().message(), StartsWith("automatic Ollama installation not supported on linux — please "
                                                 "install manually from https://"));
  }
  EXPECT_FALSE(d.OllamaRunning());  // nothing listens there

  ASSERT_THAT(d.ConfirmPlan({.CLISizeMB = 12, .TotalSizeMB = 12, .ClientOnly = true, .Reason = "R"}),
              testutil::IsOk());
  // The prompt receives the finished plan text, not the plan itself.
  EXPECT_EQ(confirmed, "Vornami Install Plan\nR\nDownload size: 12 MB");

  EXPECT_THAT(d.BootChat(), testutil::IsOk());
  EXPECT_THAT(opener->opened(), ElementsAre("http://localhost:3000"));
  // The second call takes the path without a desktop: it must still succeed, but print the
  // address.
  opener->can_open_ = base::Fail("no desktop session");
  EXPECT_THAT(d.BootChat(), testutil::IsOk());
  // Compared as a whole, which also proves that the first call, which opened the page, printed
  // nothing.
  EXPECT_EQ(printed, "\nVornami is ready! Open http://localhost:3000 in your browser.\n");
}

TEST(ProductionDeps, PullsAliasesAndBenchmarksAgainstOllama) {
  testutil::TempHome home;
  testutil::FakeOllama ollama;
  // The stream has one line with a total between two without, so both forms of progress output are
  // covered.
  ollama.On("/api/pull").Reply(testutil::FakeReply::Stream()
                                   .Line(R"({"status":"pulling manifest"})")
                                   .Line(R"({"status":"downloading","total":200,"completed":50})")
                                   .Line(R"({"status":"success"})"));
  std::string printed;
  Deps d = NewProductionDeps(ollama.url(), "http://127.0.0.1:1", {.print = [&](std::string_view s) { printed += s; }});
  std::vector<double> percents;
  ASSERT_THAT(d.PullModel("w:9b-q4_K_M", [&](double p) { percents.push_back(p); }), testutil::IsOk());
  EXPECT_EQ(printed, "\r  pulling manifest\r  downloading: 25.0%\r  success");
  // Only the line with a total reaches the callback: 50 of 200 is 25.
  EXPECT_THAT(percents, ElementsAre(25.0));

  ollama.AddModel("w:9b-q4_K_M");  // the scripted pull stood in for the real one
  ASSERT_THAT(d.CopyModel("w:9b-q4_K_M", "w:9b"), testutil::IsOk());
  EXPECT_THAT(ollama.InstalledModels(), Contains("w:9b"));
  EXPECT_EQ(ollama.Requests("/api/copy").size(), 1u);

  testutil::LogCapture log;
  // Replaces the engine run with fixed numbers, so no model is really measured.
  setup::testing::ScopedEngineRun engine([](benchmark::Engine& e) -> base::Result<benchmark::Result> {
    benchmark::Result r;
    r.Model = e.Model;
    // Four test points come back as Runs equal to 4.
    r.TestPoints.resize(4);
    // The generation rate of 14 becomes MedianTPS and passes the floor of 10; the prompt rate of
    // 300 must not be taken for it.
    r.Summary.peak_generation_tps = 14;
    r.Summary.peak_prompt_eval_tps = 300;
    return r;
  });
  auto outcome = d.RunBenchmark({.Role = "worker", .Model = "w:9b", .Variant = "w:9b", .MinTPS = 10});
  ASSERT_THAT(outcome, testutil::IsOk());
  EXPECT_TRUE(outcome->Passed);
  EXPECT_EQ(outcome->MedianTPS, 14);
  EXPECT_EQ(outcome->Runs, 4);
  EXPECT_THAT(log.Lines(), Contains("Benchmarking w:9b for the worker tier (floor: 10 tok/s)..."));
  EXPECT_THAT(log.Lines(), Contains("Benchmark w:9b: 14.0 tok/s (floor: 10) — worker tier qualified"));

  // A benchmark already running elsewhere is this step's error.
  auto held = setup::acquireBenchLock();
  ASSERT_THAT(held, testutil::IsOk());
  // The request is the same one that passed above, so the held lock is the only reason for the
  // refusal.
  auto refused = d.RunBenchmark({.Role = "worker", .Model = "w:9b", .Variant = "w:9b", .MinTPS = 10});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), StartsWith("benchmark w:9b: another benchmark run is in progress"));
}

}  // namespace
}  // namespace vornami::onboard

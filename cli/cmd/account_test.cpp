/*
 * Runs the account commands end to end against a fake relay and a temporary home, checking exit
 * codes, printed text, the requests the relay received and the configuration file left behind. A
 * test writes a configuration, queues replies per path, executes a command line through the root
 * command and then inspects the results. Login's waiting runs on a fake clock that moves when the
 * command sleeps, so expiry is tested without real delays. Output streams and the relay's request
 * log pile up within a test, so tests that run several commands clear the streams or count
 * requests by difference.
 */
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/internal/account.h"
#include "config/config.h"
#include "termui/browser.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Stands in for the desktop and keeps the addresses it was asked to open. CanOpen() is inherited,
// and the login test depends on it agreeing to open.
class RecordingOpener : public termui::URLOpener {
 public:
  // The view is copied into an owned string, because the test reads it after the command has
  // finished.
  void Open(std::string_view url) override { opened.emplace_back(url); }
  std::vector<std::string> opened;
};

// A home folder with a config pointing at a plain-http fake relay, a fake
// clock that the poll's sleeps move forward, and the four commands.
class AccountTest : public ::testing::Test {
 protected:
  // The constructor body runs after all members are built, so the opener, the clock and the
  // streams can be used here although they are declared after root_.
  AccountTest() : relay_(testutil::FakeRelay::Options{.tls = false}), root_({.use = "vornami"}) {
    AccountDeps deps;
    deps.opener = opener_;
    // The clock is read through this at each call, so it shows time moved by earlier sleeps. The
    // commands therefore must not outlive the fixture.
    deps.now = [this] { return now_; };
    // Records the wait in whole seconds and advances the clock by the full duration. Returning
    // true means the wait wasn't cancelled; without the advance, a relay that keeps answering
    // "pending" would keep login from ever reaching its deadline.
    deps.sleep = [this](const base::Context&, std::chrono::milliseconds d) {
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      now_ += d;
      return true;
    };
    AddAccountCommands(root_, deps);
    root_.SetOut(out_);
    root_.SetErr(err_);
  }

  // The relay's address is written first and extra follows as is, so extra has to be whole lines,
  // each ending in a newline. Calling it again in a test replaces the earlier configuration.
  void WriteConfig(const std::string& extra) {
    std::filesystem::create_directories(home_.path() / ".vornami");
    testutil::WriteText(home_.path() / ".vornami" / "config.toml",
                        "relay_url = \"" + relay_.url() + "\"\n" + extra);
  }
  std::string ConfigText() { return testutil::ReadText(home_.path() / ".vornami" / "config.toml"); }

  // Returns the exit code: 0 for success, 1 for a command that failed, whose message then appears
  // in err_ after "Error: ".
  int Run(std::vector<std::string> args) { return root_.Execute(args); }

  // Declared first, so the temporary home exists before the other members are built and goes away
  // after them.
  testutil::TempHome home_{"accounthome"};
  testutil::FakeRelay relay_;
  Command root_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  // The starting point doesn't matter to login, which derives its deadline from this same clock.
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  std::vector<int64_t> sleeps_;
  std::ostringstream out_, err_;
};

// At 68 characters this is well over the 12 whoami needs to print a shortened token, which comes
// out as "abc_eeee...eeee".
const std::string kTok = "abc_" + std::string(64, 'e');

TEST_F(AccountTest, LoginPollsWithTheFloorThenTheRelaysIntervalAndSavesTheKeys) {
  // With just relay_token set, this is the value login has to send as the legacy credential.
  WriteConfig("relay_token = \"old_relay_tok\"\n");
  relay_.On("/v1/auth/device")
      .Reply(testutil::FakeReply::Json(R"({"device_code":"dc1","user_code":"ABCD-1234",
          "verification_uri":"https://relay.example/device","expires_in":900,"interval":2})"));
  // The five replies are served in order and cover the interval rules: none given, a positive one,
  // a status login doesn't know, a zero, and completion.
  relay_.On("/v1/auth/device/poll")
      .Reply(testutil::FakeReply::Json(R"({"status":"pending"})"))
      .Reply(testutil::FakeReply::Json(R"({"status":"pending","interval":2})"))
      .Reply(testutil::FakeReply::Json(R"({"status":"slow_down"})"))
      .Reply(testutil::FakeReply::Json(R"({"status":"pending","interval":0})"))
      .Reply(testutil::FakeReply::Json(R"({"status":"completed","token":")" + kTok +
                                       R"(","user_id":"u_42","github_login":"octo",
          "nodes_transferred":2,"balance_transferred":5000})"));
  ASSERT_EQ(Run({"login"}), 0) << err_.str();

  // The device reply's 2 is raised to 5 for the first wait. The first "pending" has no interval,
  // so 5 stays; the second sends 2, which replaces it although it is below the floor. "slow_down"
  // and the interval of 0 leave it at 2.
  EXPECT_THAT(sleeps_, ElementsAre(5, 5, 2, 2, 2));
  auto start = relay_.Requests("/v1/auth/device");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_THAT(start[0].body, HasSubstr("\"legacy_token\":\"old_relay_tok\""));
  EXPECT_THAT(relay_.Requests("/v1/auth/device/poll")[0].body, HasSubstr("\"device_code\":\"dc1\""));
  EXPECT_THAT(opener_->opened, ElementsAre("https://relay.example/device"));
  const std::string out = out_.str();
  EXPECT_THAT(out, HasSubstr("To authenticate, visit: https://relay.example/device\nEnter code: ABCD-1234\n\n"));
  // 900 seconds is exactly 15 minutes, because the fake clock stands still between setting the
  // deadline and measuring what is left.
  EXPECT_THAT(out, HasSubstr("Waiting for authorization (expires in 15 minutes)...\n"));
  EXPECT_THAT(out, HasSubstr("Authenticated as @octo\nClaimed 2 computer(s) from anonymous account\n"
                             "Transferred 5000 token balance\nToken saved to ~/.vornami/config.toml\n"
                             "\nNext steps:\n"));
  for (const char* mode : {"vornami private", "vornami network", "vornami launch claude"}) {
    EXPECT_THAT(out, HasSubstr(mode));
  }
  // Loading again reads what was written to disk, which shows that the one token went into both
  // keys.
  auto cfg = config::Load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Token, kTok);
  EXPECT_EQ(cfg->RelayToken, kTok);
  EXPECT_EQ(cfg->GitHubLogin, "octo");
  EXPECT_EQ(cfg->UserID, "u_42");
}

// Covers three ways for login to fail after a device code was issued. In all of them the exit code
// is 1 and the configuration file keeps its exact text.
TEST_F(AccountTest, LoginExpiryAndFailuresChangeNothing) {
  struct Case {
    std::string name;
    std::string device;
    std::vector<testutil::FakeReply> polls;
    std::string error;
    size_t polls_made;
  };
  // A lifetime of 0 fails the loop's first check, so there are no polls. One of 12 seconds with an
  // interval of 5 allows sleeps starting at 0, 5 and 10, which makes three polls. A refused poll
  // ends login at once, with 600 seconds still to go.
  std::vector<Case> cases = {
      {"expired at once", R"({"device_code":"d","user_code":"U","verification_uri":"https://x/y","expires_in":0,"interval":5})",
       {}, "authentication timed out — please try again", 0},
      {"expires while pending", R"({"device_code":"d","user_code":"U","verification_uri":"https://x/y","expires_in":12,"interval":5})",
       {testutil::FakeReply::Json(R"({"status":"pending"})"), testutil::FakeReply::Json(R"({"status":"pending"})"),
        testutil::FakeReply::Json(R"({"status":"pending"})")},
       "authentication timed out — please try again", 3},
      {"poll refused", R"({"device_code":"d","user_code":"U","verification_uri":"https://x/y","expires_in":600,"interval":5})",
       {testutil::FakeReply::Json(R"({"error":{"type":"expired_token","message":"code expired"}})", 400)},
       "authentication failed: ", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case starts with no queued replies and no logged requests, so the exact
    // counts below hold.
    testutil::FakeRelay relay(testutil::FakeRelay::Options{.tls = false});
    std::filesystem::create_directories(home_.path() / ".vornami");
    // There is no token in this text, which is why the device request's body is expected to be an
    // empty object.
    const std::string before = "relay_url = \"" + relay.url() + "\"\n";
    testutil::WriteText(home_.path() / ".vornami" / "config.toml", before);
    relay.On("/v1/auth/device").Reply(testutil::FakeReply::Json(c.device));
    for (auto& p : c.polls) relay.On("/v1/auth/device/poll").Reply(std::move(p));
    err_.str("");
    out_.str("");
    EXPECT_EQ(Run({"login"}), 1);
    EXPECT_THAT(err_.str(), HasSubstr("Error: " + c.error));
    EXPECT_EQ(relay.Requests("/v1/auth/device/poll").size(), c.polls_made);
    EXPECT_EQ(relay.Requests("/v1/auth/device")[0].body, "{}");  // no legacy credential
    EXPECT_EQ(ConfigText(), before);
  }
  // The output is cleared at the start of each case, so this looks at the last one, whose 600
  // seconds give 10 minutes.
  EXPECT_THAT(out_.str(), HasSubstr("(expires in 10 minutes)"));
}

// The lifetime of 0 ends login without a poll, so the exit code of 1 comes from the timeout and
// not from the refused address. The address is still printed twice: in the opening text and in the
// advice to open it by hand.
TEST_F(AccountTest, LoginOpensOnlyWebAddressesAndAlwaysPrintsIt) {
  WriteConfig("");
  relay_.On("/v1/auth/device")
      .Reply(testutil::FakeReply::Json(
          R"({"device_code":"d","user_code":"U","verification_uri":"file:///etc/passwd","expires_in":0})"));
  EXPECT_EQ(Run({"login"}), 1);
  EXPECT_TRUE(opener_->opened.empty());
  EXPECT_THAT(out_.str(), HasSubstr("To authenticate, visit: file:///etc/passwd\n"));
  EXPECT_THAT(out_.str(), HasSubstr("Could not open browser automatically.\n"
                                    "Please open this URL manually: file:///etc/passwd\n"));
}

// When no device code can be had, the error keeps its second line with the advice.
TEST_F(AccountTest, LoginStartFailure) {
  WriteConfig("");
  relay_.On("/v1/auth/device").Reply(testutil::FakeReply::Error(503, "down"));
  EXPECT_EQ(Run({"login"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("Error: failed to start authentication: "));
  EXPECT_THAT(err_.str(), HasSubstr("\nCheck your internet connection and try again"));
}

// Runs logout with and without a GitHub login. The relay refuses revocation with a 500, yet logout
// has to succeed and clear the keys.
TEST_F(AccountTest, LogoutClearsTheFourKeysAndRevokesOnlyLinkedTokens) {
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked);
    WriteConfig("token = \"" + kTok + "\"\nrelay_token = \"" + kTok + "\"\nuser_id = \"u_1\"\n" +
                (linked ? "github_login = \"octo\"\n" : ""));
    relay_.On("/v1/auth/token/revoke").Reply(testutil::FakeReply::Error(500, "boom"));
    out_.str("");
    // Both rounds share one relay, whose request log keeps growing, so the revocations are counted
    // as a difference.
    size_t revokes_before = relay_.Requests("/v1/auth/token/revoke").size();
    ASSERT_EQ(Run({"logout"}), 0) << err_.str();
    const std::string text = ConfigText();
    for (const char* key : {"token", "relay_token", "github_login", "user_id"}) {
      // The leading newline ties the key to the start of a line; a plain search for "token ="
      // would also hit "relay_token =". The next check covers a key on the file's first line,
      // which has no newline before it.
      EXPECT_THAT(text, Not(HasSubstr(std::string("\n") + key + " ="))) << key;
      EXPECT_FALSE(text.starts_with(std::string(key) + " =")) << key;
    }
    EXPECT_THAT(out_.str(), HasSubstr("Logged out. Token cleared from ~/.vornami/config.toml\n"));
    auto revokes = relay_.Requests("/v1/auth/token/revoke");
    EXPECT_EQ(revokes.size() - revokes_before, linked ? 1u : 0u);
    if (linked) {
      // The request still carries the token, which shows that revocation ran before the keys were
      // cleared.
      EXPECT_EQ(revokes.back().Header("Authorization"), "Bearer " + kTok);
      EXPECT_THAT(out_.str(), HasSubstr("Warning: could not revoke token server-side: "));
    }
  }
}

// Logout looks at token alone, so a file holding just relay_token takes the early return and keeps
// its exact text.
TEST_F(AccountTest, LogoutWithoutTokenWritesNothing) {
  WriteConfig("relay_token = \"" + kTok + "\"\n");
  const std::string before = ConfigText();
  ASSERT_EQ(Run({"logout"}), 0);
  EXPECT_EQ(out_.str(), "Not logged in.\n");
  EXPECT_EQ(ConfigText(), before);
}

// Walks whoami through its states, one configuration and set of replies per case, with exit code 0
// expected even when the relay answers with an error.
TEST_F(AccountTest, WhoamiStates) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::pair<std::string, testutil::FakeReply>> replies;
    std::string expected;
  };
  // Several cases sit on an edge. The unnamed computer is shown by 8 characters of its id,
  // "node-abc". "anon_x" has the 6 characters of an anonymous id, while "anon_" has 5 and counts
  // as a static token. "short_tok" has 9 characters, so no Token line is printed.
  std::vector<Case> cases = {
      {"nothing", "", {}, "Not authenticated. Run `vornami login` to authenticate.\n"},
      {"linked",
       "token = \"" + kTok + "\"\nrelay_token = \"" + kTok + "\"\ngithub_login = \"octo\"\nuser_id = \"u_1\"\n",
       {{"/v1/auth/account", testutil::FakeReply::Json(R"({"user_id":"u_1","github_login":"octo","token_count":3})")},
        {"/v1/user/nodes",
         testutil::FakeReply::Json(R"({"nodes":[{"id":"node-abcdefgh-1","display_name":"","online":true},
             {"id":"n7","display_name":"desk","online":false}],"total":2,"online_count":1})")}},
       "GitHub: @octo\nUser ID: u_1\nTokens: 3 active\nComputers: 2 registered, 1 online\n"
       "  node-abc (online)\n  desk (offline)\n"},
      {"linked, relay down, no nodes",
       "token = \"" + kTok + "\"\ngithub_login = \"octo\"\nuser_id = \"u_1\"\n",
       {{"/v1/auth/account", testutil::FakeReply::Error(500, "x")},
        {"/v1/user/nodes", testutil::FakeReply::Json(R"({"nodes":[],"total":0,"online_count":0})")}},
       "GitHub: @octo\nUser ID: u_1\n(could not reach relay for live info)\n"},
      {"anonymous", "relay_token = \"" + kTok + "\"\nuser_id = \"anon_x\"\n", {},
       "Anonymous user\nUser ID: anon_x\nRun `vornami login` to link a GitHub account and preserve your balance.\n"},
      {"static token", "relay_token = \"" + kTok + "\"\nuser_id = \"anon_\"\n",
       {{"/v1/whoami", testutil::FakeReply::Json(R"({"user_id":"u_9","source":"api_key"})")}},
       "Auth: static token\nToken: abc_eeee...eeee (relay_token)\nUser ID: u_9 (source: api_key)\n"
       "Run `vornami login` to link a GitHub account.\n"},
      {"short token rejected", "token = \"short_tok\"\n",
       {{"/v1/whoami", testutil::FakeReply::Error(401, "bad key")}},
       "Auth: static token\nUser ID: unresolved — relay rejected this credential ("},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.config);
    for (auto& [path, reply] : c.replies) relay_.On(path).Reply(std::move(reply));
    out_.str("");
    ASSERT_EQ(Run({"whoami"}), 0) << err_.str();
    // Only the start is compared, because the rejected case ends in the relay client's own error
    // text.
    EXPECT_THAT(out_.str(), ::testing::StartsWith(c.expected));
  }
}

// Three runs in one test: refused locally without a relay token, accepted, and failed by the
// relay.
TEST_F(AccountTest, ResetActiveNeedsTheRelayToken) {
  WriteConfig("token = \"" + kTok + "\"\n");
  EXPECT_EQ(Run({"reset-active"}), 1);
  EXPECT_THAT(err_.str(),
              HasSubstr("Error: no token configured — run `vornami login` or set relay_token in config"));
  EXPECT_TRUE(relay_.Requests("/v1/ledger/reset-active").empty());

  WriteConfig("relay_token = \"" + kTok + "\"\n");
  relay_.On("/v1/ledger/reset-active").Reply(testutil::FakeReply::Json("{}"));
  ASSERT_EQ(Run({"reset-active"}), 0) << err_.str();
  // The whole output can be compared without clearing it, since the refused run before wrote to
  // the error stream alone.
  EXPECT_EQ(out_.str(), "Active requests reset.\n");
  ASSERT_EQ(relay_.Requests("/v1/ledger/reset-active").size(), 1u);
  EXPECT_EQ(relay_.Requests("/v1/ledger/reset-active")[0].Header("Authorization"), "Bearer " + kTok);

  relay_.On("/v1/ledger/reset-active").Reply(testutil::FakeReply::Error(500, "db"));
  // Clearing removes the first run's message, so the check below sees this failure alone.
  err_.str("");
  EXPECT_EQ(Run({"reset-active"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("Error: failed to reset active requests: "));
}

}  // namespace
}  // namespace vornami::cmd

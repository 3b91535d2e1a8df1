/*
 * Runs the app core against a fake relay, a fake Ollama and a temporary home, talking to the proxy
 * over real loopback ports. The Run tests write a configuration to disk, because Run loads it
 * itself, and those that must stay up run it on a second thread with a Signal in place of SIGTERM.
 * The mode tests build an App directly and look at its mode, its status, the saved file and the
 * listening port. Log lines are part of what is checked, so rewording a message in the app can
 * fail a test here.
 */
#include "app/app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/headless.h"
#include "app/testing.h"
#include "base/json.h"
#include "httpclient/httpclient.h"
#include "testutil/agent_request.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/process.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/stream_check.h"
#include "testutil/temp_dir.h"

namespace vornami::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeBenchmarks;
using testing::FakeFacts;
using testing::RecordingOpener;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeReply;

// A home with a configuration for tests: the fake relay over plain http,
// no renice, the privacy notice accepted.
struct Env {
  // Declared first, so the home exists before the configuration is saved into it and outlives the
  // other members.
  testutil::TempHome home;
  // Plain http gets through the configuration check for this loopback address; a remote host over
  // http is refused, as a case further down shows.
  testutil::FakeRelay relay{{.tls = false}};
  testutil::FakeOllama ollama;
  int port = testutil::FreeLoopbackPort();

  // The canned replies let a mode start register an account (key-1) and a node (node-1). The
  // configuration is saved because Run reads it from disk. EXPECT is used since gtest's ASSERT
  // macros cannot return from a constructor.
  Env() {
    relay.On("/v1/auth/register").Always(FakeReply::Json(R"({"api_key":"key-1","user_id":"user-1"})", 201));
    relay.On("/v1/nodes/register").Always(FakeReply::Json(R"({"node_id":"node-1","secret":"sec-1"})", 201));
    relay.On("/v1/status").Always(FakeReply::Json(R"({"status":"ok","network":{"online_nodes":3}})"));
    config::Config cfg = BaseConfig();
    EXPECT_THAT(config::Save(cfg), testutil::IsOk());
  }

  config::Config BaseConfig() const {
    config::Config cfg = config::DefaultConfig();
    cfg.RelayURL = relay.url();
    cfg.OllamaURL = ollama.url();
    cfg.ListenPort = port;
    cfg.NiceOllama = false;
    cfg.PrivacyAccepted = true;
    // Nothing listens here, as the test wiring makes no dashboard. The number only has to show up
    // in the URLs and log lines the tests compare.
    cfg.DashboardPort = 11999;
    return cfg;
  }

  // The dashboard, tray, monitor, updater and node starter stay empty, so a run is headless and
  // has no background pieces. Without askPrivacy, Run asks nothing either. The waits are shortened
  // to milliseconds.
  static Deps TestDeps() {
    Deps d;
    d.facts = std::make_shared<FakeFacts>();
    d.benchmarks = std::make_shared<FakeBenchmarks>();
    d.opener = std::make_shared<RecordingOpener>();
    d.settle = 1ms;
    d.tunnelConfig = relay::TunnelConfig{.ReconnectMinWait = 10ms, .ReconnectMaxWait = 50ms,
                                          .DialTimeout = 1000ms, .AckTimeout = 1000ms};
    return d;
  }

  // The configuration goes straight into the App and is not written to disk, so the file keeps
  // what Env saved until the app itself saves.
  std::unique_ptr<App> NewApp(config::Config cfg) {
    return std::make_unique<App>("v-test", std::move(cfg), std::make_shared<LogBuffer>(50), RunOptions{}, TestDeps());
  }
  std::unique_ptr<App> NewApp() { return NewApp(BaseConfig()); }

  // A failed load is recorded and an empty configuration returned, so the calling test carries on
  // to its own checks.
  config::Config OnDisk() {
    auto c = config::Load();
    EXPECT_TRUE(c.has_value());
    return c ? *c : config::Config{};
  }
};

// Sends one agent request on a connection of its own. On a transport failure it records the
// failure and returns an empty response, so the caller's status check fails too and nothing is
// dereferenced.
httpclient::Response PostAgent(const std::string& addr, const std::string& body) {
  httpclient::Client client(httpclient::Options{.disable_keep_alives = true});
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://" + addr + "/v1/messages?beta=true";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  auto resp = client.Do(base::Context::Background().WithTimeout(30s), req);
  EXPECT_THAT(resp, testutil::IsOk());
  return resp ? *resp : httpclient::Response{};
}

// ---- Run, headless -----------------------------------------------------------------

TEST(RunTest, HeadlessPrivateRegistersTunnelsServesAndShutsDown) {
  Env env;
  testutil::LogCapture log;
  env.ollama.On("/api/chat").Always(FakeReply::ChatStream({"Hello", " there."}, {.eval_count = 20}));
  // Takes the place of the termination signal: Run stays up until the test closes it.
  auto quit = std::make_shared<Signal>();
  Deps deps = Env::TestDeps();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);  // not a terminal: the dashboard cannot run
  deps.liveDash.program = {.in_fd = pipefd[0], .out_fd = pipefd[1]};
  deps.waitForSignal = [quit] { quit->Wait(); };

  config::Config cfg = env.BaseConfig();
  // Without a token the start has to register an account first, which is how key-1 gets into the
  // saved file checked below.
  cfg.RelayToken.clear();
  cfg.OllamaURL = "http://127.0.0.1:1";  // the run's override points at the fake
  ASSERT_THAT(config::Save(cfg), testutil::IsOk());

  // Run blocks until shutdown, so it gets a thread of its own while the test looks on. The alias
  // "connect" also checks that the canonical name is what gets saved.
  auto done = std::async(std::launch::async, [&] {
    return app::Run("v-test", {.Mode = "connect", .NoTray = true, .OllamaURL = env.ollama.url()}, std::move(deps));
  });
  // Doubles as the sync point: this line comes after the mode start, so the checks below need no
  // waits for registration or the saved file.
  ASSERT_TRUE(log.WaitFor("TUI dashboard unavailable (tui: not a terminal), waiting for signal...", 20s))
      << log.Text();

  // Registered an account, opened the tunnel, saved the mode.
  EXPECT_EQ(env.relay.Requests("/v1/auth/register").size(), 1u);
  auto peer = env.relay.WaitPeer("/ws/cli", 0, 5s);
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->WaitHandshake(5s));
  config::Config saved = env.OnDisk();
  EXPECT_EQ(saved.NetworkMode, "private");
  EXPECT_EQ(saved.RelayToken, "key-1");
  EXPECT_EQ(saved.OllamaURL, env.ollama.url());  // overrides are saved with the mode
  EXPECT_THAT(log.Lines(), Contains("[app] mode: idle → private"));
  // The relay check runs beside the mode start: its line may come later.
  EXPECT_TRUE(log.WaitFor("Network at startup: 3 node(s) online (live view: http://127.0.0.1:11999)", 20s))
      << log.Text();
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("[tunnel] reverse tunnel armed; session store: ")));

  // The folder holding the credentials is private.
  struct stat st {};
  ASSERT_EQ(stat((env.home.path() / ".vornami").c_str(), &st), 0);
  // st_mode also carries the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A real agent request through the proxy is answered.
  ASSERT_TRUE(testutil::WaitLoopbackListening(env.port));
  // The "local:" prefix sends the request to Ollama, so the answer has to contain the text
  // scripted for /api/chat above.
  auto resp = PostAgent(fmt::format("127.0.0.1:{}", env.port), testutil::AgentRequest(4096, "local:qwen3:8b"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
  EXPECT_THAT(resp.body, HasSubstr("Hello"));

  quit->Close();
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  EXPECT_THAT(done.get(), testutil::IsOk());
  EXPECT_THAT(log.Lines(), Contains("Shutting down..."));
  EXPECT_THAT(log.Lines(), Contains("[app] stopping service (was: private)"));
  // By the time Run has returned, the App is destroyed, so the port must be free without any
  // waiting.
  EXPECT_FALSE(testutil::LoopbackListening(env.port));
  EXPECT_TRUE(peer->WaitEnded(5s));
  close(pipefd[0]);
  close(pipefd[1]);
}

// Without a web dashboard the terminal view still lists what the proxy
// served, shows each log line's time once and says why "d" opens nothing.
TEST(HeadlessProviderTest, ShowsServedRequestsAndOneStampPerLogLine) {
  Env env;
  env.ollama.On("/api/chat").Always(FakeReply::ChatStream({"Hi."}, {.eval_count = 12}));
  auto app = env.NewApp();
  // The precondition of this test: with no web dashboard, the request list has to come from the
  // app's own ring.
  ASSERT_EQ(app->webUI, nullptr);
  ASSERT_THAT(app->SetMode("private"), testutil::IsOk());
  ASSERT_TRUE(testutil::WaitLoopbackListening(env.port));
  headlessDashProvider provider{app.get()};
  EXPECT_TRUE(provider.RecentRequests().empty());

  // Two requests, so that distinct IDs and the newest-first order can be checked.
  for (int i = 0; i < 2; ++i) {
    auto resp = PostAgent(fmt::format("127.0.0.1:{}", env.port), testutil::AgentRequest(2048, "local:qwen3:8b"));
    ASSERT_EQ(resp.status, 200);
  }
  auto requests = provider.RecentRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].ID.empty());
  EXPECT_NE(requests[0].ID, requests[1].ID);
  // Not strictly greater, since two quick requests may carry the same time.
  EXPECT_GE(requests[0].Timestamp, requests[1].Timestamp);  // newest first
  EXPECT_GT(requests[0].InputTokens, 0);

  (void)app->logBuf->Write("2026/12/16 08:07:57 [app] mode: idle → private\nno stamp here\n");
  auto logs = provider.LogEntries();
  ASSERT_GE(logs.size(), 2u);
  // Counted from the end, as other entries may come before the two just written.
  EXPECT_EQ(logs[logs.size() - 2].Message, "[app] mode: idle → private");
  EXPECT_EQ(logs.back().Message, "no stamp here");
  // Eight characters, the length of "08:07:57". The line without a stamp has to be given a time as
  // well.
  EXPECT_EQ(logs.back().Time.size(), 8u);

  tui::StatusSnapshot snap = provider.Status();
  EXPECT_EQ(snap.DashboardUnavailable, "this build serves no web dashboard");

  auto opener = std::make_shared<RecordingOpener>();
  tui::LiveDashModel model(&provider, {.opener = opener});
  (void)model.Update(tui::TickMsg{});
  std::string view = model.View();
  // The idle text must give way once requests have been served, even though no web dashboard
  // recorded them.
  EXPECT_THAT(view, Not(HasSubstr("Standing by. Your move.")));
  EXPECT_THAT(view, HasSubstr("2 request(s) this session"));
  EXPECT_THAT(view, HasSubstr("Last Request"));
  // The date would show only if the logger's own stamp had been left in the message beside the
  // time column.
  EXPECT_THAT(view, Not(HasSubstr("2026/12/16")));
  (void)model.Update(tui::KeyMsg{"d"});
  // Pressing "d" must not open an address nothing serves; the view gives the provider's reason
  // instead.
  EXPECT_TRUE(opener->Opened().empty());
  EXPECT_THAT(model.View(), HasSubstr("Cannot open the dashboard: this build serves no web dashboard"));
}

// The stamp is 20 characters with its closing blank: 10 for the date, a blank, 8 for the time, a
// blank. The case without that last blank has 19 and is left alone, as are a date with dashes and
// a stamp that does not come first.
TEST(HeadlessProviderTest, LoggerStampIsTakenOffOnlyWhenWhole) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"2026/12/16 08:07:57 [app] started", "[app] started"},
      {"2026/12/16 08:07:57 ", ""},
      {"2026/12/16 08:07:57", "2026/12/16 08:07:57"},
      {"2026-12-16 08:07:57 x", "2026-12-16 08:07:57 x"},
      {"[app] 2026/12/16 08:07:57 x", "[app] 2026/12/16 08:07:57 x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutLoggerStamp(c.in), c.want) << c.in;
}

TEST(RunTest, SecondInstanceOpensTheFirstOnesDashboardAndSucceeds) {
  Env env;
  testutil::LogCapture log;
  // Another process's lock: a separate open file description conflicts.
  auto lockPath = env.home.path() / ".vornami" / "app.lock";
  // O_CREAT makes the file but no folder; the folder is there because Env has saved its
  // configuration.
  int other = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

  Deps deps = Env::TestDeps();
  auto opener = std::make_shared<RecordingOpener>();
  deps.opener = opener;
  auto facts = std::make_shared<FakeFacts>();
  // A marker: had start-up gone past the lock check, this version would be in the log, and the
  // last log check looks for exactly that.
  facts->version = ollama::Version{.Raw = "0.1.0"};
  deps.facts = facts;
  EXPECT_THAT(app::Run("v-test", {.Mode = "private", .NoTray = true, .ListenPort = 1}, std::move(deps)), testutil::IsOk());
  EXPECT_THAT(log.Lines(), Contains("Another vornami instance is already running; opening its dashboard and exiting."));
  EXPECT_THAT(opener->Opened(), ElementsAre("http://127.0.0.1:11999"));
  EXPECT_THAT(log.Lines(), Not(Contains("Ollama version: 0.1.0")));  // nothing else ran
  close(other);
}

TEST(RunTest, HeadlessPrivacyFailureSaysWhereToAccept) {
  Env env;
  config::Config cfg = env.BaseConfig();
  cfg.PrivacyAccepted = false;
  ASSERT_THAT(config::Save(cfg), testutil::IsOk());
  // Nobody is wired to ask here, so the refusal comes from the mode start, and headless mode words
  // it for someone at a terminal.
  auto st = app::Run("v-test", {.Mode = "group", .NoTray = true}, Env::TestDeps());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "privacy notice not yet accepted — re-run in a terminal to read and accept it, or set "
            "VORNAMI_ACCEPT_PRIVACY=1");
}

TEST(RunTest, FailedInitialModeNamesTheMode) {
  Env env;
  // With registration answering 500 no account can be made, so the run must end with an error that
  // names the mode as well as the cause.
  env.relay.On("/v1/auth/register").Reply(FakeReply::Error(500, "down"));
  auto st = app::Run("v-test", {.Mode = "private", .NoTray = true}, Env::TestDeps());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("failed to start private: relay registration: "));
}

// Headless, a proxy that cannot listen fails the start with its error
// (whether or not a terminal shows the dashboard) instead of running on
// without one.
TEST(RunTest, HeadlessStartFailsWhenTheProxyPortIsTaken) {
  Env env;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(env.port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A listening socket on the configured port makes the proxy's own bind fail.
  ASSERT_EQ(listen(fd, 1), 0);
  Deps deps = Env::TestDeps();
  // Returns at once, so if the start wrongly succeeded, the wait for a signal would not hang the
  // test.
  deps.waitForSignal = [] {};
  auto st = app::Run("v-test", {.Mode = "private", .NoTray = true}, std::move(deps));
  close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("failed to start private: listen tcp 127.0.0.1:" +
                                              std::to_string(env.port) + ": bind: "));
  EXPECT_THAT(st.error().message(), HasSubstr("is already in use"));
}

TEST(RunTest, StartUpFacts) {
  Env env;
  testutil::LogCapture log;
  auto facts = std::make_shared<FakeFacts>();
  facts->hw = classify::HardwareInfo{.SystemRAMGB = 64, .CPUCores = 8};
  // A gated result has to make Run build a client-only verdict, save it and log its detail, all of
  // which is checked below.
  facts->gate = classify::BandwidthGate{.GBps = 3, .Gated = true, .Detail = "3 GB/s is too slow"};
  facts->version = ollama::Version{.Major = 0, .Minor = 17, .Patch = 6, .Raw = "0.17.6"};
  Deps deps = Env::TestDeps();
  deps.facts = facts;
  deps.waitForSignal = [] {};
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  deps.liveDash.program = {.in_fd = pipefd[0], .out_fd = pipefd[1]};
  // No mode: nothing is started, the run goes straight to the dashboard.
  EXPECT_THAT(app::Run("v-test", {.NoTray = true, .Region = "eu", .ListenPort = -5}, std::move(deps)), testutil::IsOk());
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("Hardware prescreen: ")));
  EXPECT_THAT(log.Lines(), Contains("[app] client-only machine (bandwidth-probe): 3 GB/s is too slow"));
  EXPECT_THAT(log.Lines(), Contains("Ollama version: 0.17.6"));
  // Exactly one: the verdict is made in a single place, and a second save would mean the gate had
  // been resolved twice.
  ASSERT_EQ(facts->saved.size(), 1u);
  EXPECT_EQ(facts->saved[0].Reason, "bandwidth-probe");
  close(pipefd[0]);
  close(pipefd[1]);
}

// A relay that takes connections and never says a word, until Close.
class BlackHole {
 public:
  // sin_port stays 0, so the system picks a free port and getsockname reads back which one.
  BlackHole() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)listen(fd_, 16);
    socklen_t len = sizeof addr;
    (void)getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread keeps its own copy of the socket: Close changes fd_.
    accepter_ = std::thread([this, fd = fd_] {
      for (;;) {
        // Accepted sockets are kept open in held_. Dropping them would end the connection, and the
        // peer would see a closed relay instead of a silent one.
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~BlackHole() { Close(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // shutdown wakes the blocked accept, the thread is joined, and only then is the descriptor
  // closed, so its number cannot be reused under a running accept. fd_ becomes -1, which makes the
  // destructor's second call do nothing.
  void Close() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    close(fd_);
    fd_ = -1;
    std::lock_guard lock(mu_);
    // Closing the held connections gives whoever still waits on them an end of stream.
    for (int c : held_) close(c);
    held_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> held_;
};

// The proxy serves while the relay refuses or stays silent: neither the
// tunnel's first connect nor the relay's status call is waited for.
TEST(RunTest, TheProxyServesWhileTheRelayCannotBeReached) {
  // Two ways to be unreachable: a port nobody listens on, which refuses at once, and one that
  // accepts and stays silent, which would expose a start that waits for an answer.
  for (bool silent : {false, true}) {
    Env env;
    testutil::LogCapture log;
    BlackHole hole;
    config::Config cfg = env.BaseConfig();
    cfg.RelayURL = silent ? hole.url() : fmt::format("http://127.0.0.1:{}", testutil::FreeLoopbackPort());
    // A token is set beforehand because registering an account would need the relay that is
    // missing here.
    cfg.RelayToken = "tok";
    ASSERT_THAT(config::Save(cfg), testutil::IsOk());
    Deps deps = Env::TestDeps();
    // A dial that would outlast the test: only the start's own waits matter.
    deps.tunnelConfig = relay::TunnelConfig{.ReconnectMinWait = 10ms, .ReconnectMaxWait = 20ms,
                                              .DialTimeout = 60s, .AckTimeout = 60s};
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    deps.liveDash.program = {.in_fd = pipefd[0], .out_fd = pipefd[1]};
    auto quit = std::make_shared<Signal>();
    deps.waitForSignal = [quit] { quit->Wait(); };
    auto done = std::async(std::launch::async, [&] {
      return app::Run("v-test", {.Mode = "private", .NoTray = true}, std::move(deps));
    });

    // Well inside the tunnel's 5 s first-connect allowance.
    bool serving = false;
    // At most 100 rounds with 20 ms of sleep, so about 2 s plus the time of the requests
    // themselves.
    for (int i = 0; i < 100 && !serving; ++i) {
      if (silent) {
        // Its health route asks the relay too, for up to 3 s: the listening
        // socket is the sign here.
        serving = testutil::LoopbackListening(env.port);
      } else {
        httpclient::Client client(httpclient::Options{.disable_keep_alives = true});
        auto resp = client.Do(base::Context::Background().WithTimeout(2s),
                              {.method = "GET", .url = fmt::format("http://127.0.0.1:{}/health", env.port)});
        serving = resp && resp->status == 200;
      }
      if (!serving) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(serving) << "silent=" << silent << "\n" << log.Text();
    if (silent) {
      EXPECT_THAT(log.Lines(), Not(Contains(HasSubstr("Network at startup"))));  // still waiting
    }

    // Closed before the quit: dials into the silent relay may last 60 s here, and ending their
    // connections lets the shutdown finish within its 15 s.
    hole.Close();
    quit->Close();
    ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
    EXPECT_THAT(done.get(), testutil::IsOk());
    close(pipefd[0]);
    close(pipefd[1]);
  }
}

// A first start on a machine without a GPU says why it pauses before the
// probe measures.
TEST(RunTest, TheBandwidthProbeIsAnnouncedBeforeItRuns) {
  // The real facts work on classify's default paths, so this test needs a home of its own to start
  // from nothing.
  testutil::TempHome home;
  testutil::LogCapture log;
  bool announced = false;
  auto facts = SystemMachineFacts([&]() -> base::Result<double> {
    // Looks at the log from inside the probe, so the flag proves the order and not just that the
    // notice was printed at some time. If the probe never ran, the flag would stay false and the
    // test would fail as well.
    announced = log.Text().find(classify::kBandwidthProbeNotice) != std::string::npos;
    // High enough to pass the gate, as the check on Gated below confirms.
    return 100.0;
  });
  // No GPU is filled in, which is the case where memory bandwidth decides.
  const classify::HardwareInfo hw{.SystemRAMGB = 64, .CPUCores = 8};
  const classify::PrescreenResult pre = classify::Prescreen(hw);
  auto gate = facts->ResolveBandwidthGate(&hw, &pre);
  ASSERT_TRUE(gate.has_value());
  EXPECT_FALSE(gate->Gated);
  EXPECT_TRUE(announced) << log.Text();
  EXPECT_EQ(std::string(classify::kBandwidthProbeNotice),
            "No GPU detected — measuring memory bandwidth (a few seconds)...");
}

// ---- Mode switching -------------------------------------------------------------------

TEST(SetModeTest, SwitchesLogAndSave) {
  Env env;
  testutil::LogCapture log;
  auto app = env.NewApp();
  // The alias goes in, the canonical name has to come out in the mode, the status and the file.
  ASSERT_THAT(app->SetMode("connect"), testutil::IsOk());
  EXPECT_EQ(app->Mode(), "private");
  EXPECT_EQ(app->StatusWord(), "private");
  EXPECT_EQ(env.OnDisk().NetworkMode, "private");
  EXPECT_TRUE(testutil::WaitLoopbackListening(env.port));
  EXPECT_THAT(log.Lines(), Contains("[app] mode: idle → private"));
  EXPECT_THAT(log.Lines(), Contains("[app] private mode: no local Ollama or missing node credentials — proxy only"));

  // The same mode again: no mode line, but a restart.
  log.Clear();
  // Choosing the running mode again is the way to restart it, so the stop line must appear while
  // the line announcing a change must not.
  ASSERT_THAT(app->SetMode("private"), testutil::IsOk());
  EXPECT_THAT(log.Lines(), Not(Contains(HasSubstr("[app] mode:"))));
  EXPECT_THAT(log.Lines(), Contains("[app] stopping service (was: private)"));
  EXPECT_TRUE(testutil::WaitLoopbackListening(env.port));

  // An empty mode means idle. The app then reports "idle", but the file stores the empty string.
  ASSERT_THAT(app->SetMode(""), testutil::IsOk());
  EXPECT_EQ(app->Mode(), "idle");
  EXPECT_EQ(app->StatusWord(), "idle");
  EXPECT_EQ(env.OnDisk().NetworkMode, "");
  EXPECT_THAT(log.Lines(), Contains("[app] mode: private → idle"));
  EXPECT_FALSE(testutil::LoopbackListening(env.port));

  // Stopping while nothing runs changes nothing.
  log.Clear();
  // Stopping when already idle must stay silent, because shutdown paths may call it again.
  app->stopService();
  EXPECT_EQ(app->Mode(), "idle");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(SetModeTest, NetworkRegistersANodeAndStartsItWhenOllamaAnswers) {
  Env env;
  Deps deps = Env::TestDeps();
  std::vector<bool> started;
  // Records which kind of node was asked for and then fails, so one run covers both the argument
  // and the handling of a set-up error.
  deps.startNode = [&](App&, bool privateNode) -> std::optional<base::Error> {
    started.push_back(privateNode);
    return base::Error("no classification — run a benchmark first");
  };
  App app("v-test", env.BaseConfig(), std::make_shared<LogBuffer>(10), {}, std::move(deps));
  // Both acceptances are needed before network mode may start. Written without mu, as no other
  // thread uses this App yet.
  app.cfg->TermsAcceptedUse = app.cfg->TermsAcceptedGive = true;
  ASSERT_THAT(app.SetMode("serve"), testutil::IsOk());
  EXPECT_EQ(app.Mode(), "network");
  // One start, and false because a network node is not a private one.
  EXPECT_THAT(started, ElementsAre(false));
  // The node set-up failure is the status; the switch itself succeeded.
  EXPECT_EQ(app.StatusWord(), "error");
  EXPECT_EQ(app.ErrorText(), "no classification — run a benchmark first");
  config::Config saved = env.OnDisk();
  EXPECT_EQ(saved.NetworkMode, "network");
  EXPECT_EQ(saved.RelayNodeID, "node-1");
}

// A node connection whose drain reports through the app's lock, as the
// real one's status handler does.
class FakeNode final : public NodeConnection {
 public:
  explicit FakeNode(App* a) : app(a) {}
  bool Drain(std::chrono::milliseconds timeout) override {
    drainTimeout = timeout;
    // try_to_lock records whether mu was free instead of waiting for it. A stop that kept mu while
    // draining would block a node whose status handler needs that lock.
    std::unique_lock lock(app->mu, std::try_to_lock);
    lockFreeDuringDrain = lock.owns_lock();
    return true;
  }
  std::string Role() override { return "worker"; }
  double LastServedTPS() override { return 12; }
  int ActiveTaskCount() override { return 0; }
  App* app;
  std::chrono::milliseconds drainTimeout{0};
  bool lockFreeDuringDrain = false;
};

TEST(SetModeTest, StopDrainsTheNodeWithoutTheLock) {
  Env env;
  Deps deps = Env::TestDeps();
  std::shared_ptr<FakeNode> node;
  deps.startNode = [&](App& a, bool) -> std::optional<base::Error> {
    node = std::make_shared<FakeNode>(&a);
    // Assigned without locking, because the mode start already holds mu when it calls the node
    // starter.
    a.server = node;
    return std::nullopt;
  };
  config::Config cfg = env.BaseConfig();
  // With node credentials in place the private mode goes on to start a node; without them it would
  // run the proxy only.
  cfg.RelayNodeID = "node-9";
  cfg.RelaySecret = "sec-9";
  App app("v-test", cfg, std::make_shared<LogBuffer>(10), {}, std::move(deps));
  ASSERT_THAT(app.SetMode("private"), testutil::IsOk());
  ASSERT_NE(node, nullptr);
  StatusInfo s = app.Status();
  EXPECT_EQ(s.Role, "worker");
  EXPECT_EQ(s.ServingTPS, 12);
  ASSERT_THAT(app.SetMode("idle"), testutil::IsOk());
  // The stop allows running work up to two minutes. The fake returns at once and only notes the
  // figure.
  EXPECT_EQ(node->drainTimeout, 120s);
  EXPECT_TRUE(node->lockFreeDuringDrain);
  EXPECT_EQ(app.Status().Role, "");  // dropped with the stop
}

// The failures fall into two groups. A failed registration or validation leaves the requested mode
// showing, while a failed session store or an unknown name leaves "idle". In each case the status
// is "error" with the returned text, nothing is saved and no proxy listens.
TEST(SetModeTest, FailedStartsLeaveTheModeAndStatusTheyShould) {
  struct Case {
    const char* name;
    // Gets both the environment and the configuration, so a case can break the relay's replies, a
    // setting or the home folder.
    std::function<void(Env&, config::Config&)> setup;
    std::string mode;
    std::string wantMode;
    std::string errorHas;
  } cases[] = {
      {"registration fails", [](Env& e, config::Config&) { e.relay.On("/v1/auth/register").Reply(FakeReply::Error(500, "x")); },
       "private", "private", "relay registration: could not reach the relay to register an account"},
      {"validation fails",
       [](Env&, config::Config& c) {
         // A remote host over plain http. The token is set so that the start gets past
         // registration and reaches validation.
         c.RelayURL = "http://relay.example.com";
         c.RelayToken = "tok";
       },
       "private", "private", "config validation: relay_url must use HTTPS"},
      {"session store cannot open",
       [](Env& e, config::Config&) { testutil::WriteText(e.home.path() / ".vornami" / "sessions", "not a folder"); },
       "private", "idle", "tunnel startup failed: session store: "},
      {"unknown mode", [](Env&, config::Config& c) { c.RelayToken = "tok"; }, "solo", "idle", "unknown mode: solo"},
  };
  for (const auto& c : cases) {
    // A fresh environment for each case, so a broken reply or a blocked folder does not leak into
    // the next one.
    Env env;
    config::Config cfg = env.BaseConfig();
    c.setup(env, cfg);
    ASSERT_THAT(config::Save(cfg), testutil::IsOk());
    auto app = env.NewApp(cfg);
    auto st = app->SetMode(c.mode);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_THAT(st.error().message(), HasSubstr(c.errorHas)) << c.name;
    EXPECT_EQ(app->Mode(), c.wantMode) << c.name;
    EXPECT_EQ(app->StatusWord(), "error") << c.name;
    EXPECT_EQ(app->ErrorText(), st.error().message()) << c.name;
    // The mode on disk is what the next launch would start, so a start that failed must not end up
    // there.
    EXPECT_EQ(env.OnDisk().NetworkMode, "") << c.name;  // not saved
    EXPECT_FALSE(testutil::LoopbackListening(env.port)) << c.name;
  }
}

TEST(SetModeTest, PrivacyGate) {
  Env env;
  config::Config cfg = env.BaseConfig();
  cfg.PrivacyAccepted = false;
  // Accepting the terms of use alone must not open the modes that need the privacy notice.
  cfg.TermsAcceptedUse = true;
  auto app = env.NewApp(cfg);
  for (const char* m : {"group", "network", "both"}) {
    auto st = app->SetMode(m);
    ASSERT_FALSE(st.has_value()) << m;
    EXPECT_TRUE(IsPrivacyRequired(st.error())) << m;
    EXPECT_EQ(st.error().message(), "privacy notice must be accepted");
    // A refusal for privacy is not an error state: mode and status stay as they were, unlike the
    // failed starts above.
    EXPECT_EQ(app->Mode(), "idle");
    EXPECT_EQ(app->StatusWord(), "idle");
  }
  // Private mode starts without the notice.
  EXPECT_THAT(app->SetMode("private"), testutil::IsOk());
  // Same text, but built without the permission code, so it must not be taken for the privacy
  // refusal.
  EXPECT_FALSE(IsPrivacyRequired(base::Error("privacy notice must be accepted")));
}

TEST(SetModeTest, PortInUseIsReportedByTheProxyTask) {
  Env env;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(env.port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto app = env.NewApp();
  // Succeeds although the port is taken: the proxy listens in a task of its own, and its failure
  // reaches the status only later. Headless mode waits for that result instead and fails the
  // start.
  ASSERT_THAT(app->SetMode("private"), testutil::IsOk());
  // Polls for up to 200 rounds of 10 ms, about 2 s.
  for (int i = 0; i < 200 && app->StatusWord() != "error"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app->StatusWord(), "error");
  EXPECT_THAT(app->ErrorText(), HasSubstr("already in use"));
  app->stopService();
  close(fd);
}

// The proxy of a mode start serves with the configuration's web settings.
TEST(SetModeTest, ProxyGetsTheConfiguredWebSettings) {
  Env env;
  config::Config cfg = env.BaseConfig();
  cfg.WebSearchEnabled = false;
  cfg.SearXNGURL = "http://127.0.0.1:1/search";
  cfg.WebSearchProviders = {"searxng", "brave"};
  cfg.WebSearchBraveAPIKey = "brave-key";
  cfg.WebFetchReaderFallback = true;
  auto app = env.NewApp(cfg);
  ASSERT_THAT(app->SetMode("private"), testutil::IsOk());
  {
    // proxy is guarded by mu, and the reference taken below is valid only while the proxy lives.
    // The block ends before stopService, which takes mu itself.
    std::lock_guard lock(app->mu);
    ASSERT_NE(app->proxy, nullptr);
    const websearch::Config& web = app->proxy->WebSearch;
    EXPECT_FALSE(web.Enabled);
    EXPECT_EQ(web.SearXNGURL, "http://127.0.0.1:1/search");
    EXPECT_THAT(web.Providers, ElementsAre("searxng", "brave"));
    EXPECT_EQ(web.BraveAPIKey, "brave-key");
    EXPECT_TRUE(web.ReaderFallback);
  }
  app->stopService();
}

// A network model's request goes the relay road: the tool output waits in
// the mode's session store and the serving side fetches it back through the
// mode's tunnel, which the content server answers.
TEST(SetModeTest, RelayRoadContentIsServedThroughTheTunnel) {
  Env env;
  // The quotes check the escaping on the way, and the 20000 repeated letters give a run that is
  // easy to look for in the relay's copy of the request.
  const std::string output = "package main; func main() { println(\"tunnel\") } " + std::string(20000, 'x');
  std::promise<std::vector<protocol::ContentResponse>> fetched;
  auto fetchedOnce = std::make_shared<std::once_flag>();
  testutil::Bridge(env.relay, [&](const testutil::BridgedRequest& r) {
    std::vector<protocol::ContentResponse> got;
    for (const auto& [ref, resp] : r.fetched) got.push_back(resp);
    // A promise accepts one value and throws on a second, so the flag guards against the bridge
    // calling this handler again.
    std::call_once(*fetchedOnce, [&] { fetched.set_value(got); });
    return testutil::RelayTextStream({"fetched ", std::to_string(got.size())});
  });
  auto app = env.NewApp();
  ASSERT_THAT(app->SetMode("private"), testutil::IsOk());
  auto peer = env.relay.WaitPeer("/ws/cli", 0, 5s);
  ASSERT_NE(peer, nullptr);
  // The content is fetched back through the tunnel, so the request must not be sent before the
  // tunnel is up.
  ASSERT_TRUE(peer->WaitHandshake(5s));
  ASSERT_TRUE(testutil::WaitLoopbackListening(env.port));

  // Doubled braces are literal ones to fmt; the single {} takes the output, already quoted as
  // JSON. The tool result's id has to match the tool use before it.
  const std::string body = fmt::format(
      R"({{"model":"network:m","max_tokens":1024,"stream":true,"messages":[)"
      R"({{"role":"user","content":"What does main.go do?"}},)"
      R"({{"role":"assistant","content":[{{"type":"tool_use","id":"toolu_1","name":"Read","input":{{"file_path":"main.go"}}}}]}},)"
      R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"toolu_1","content":{}}}]}}],)"
      R"("tools":[{{"name":"Read","description":"Read a file","input_schema":{{"type":"object"}}}}]}})",
      base::json::Quote(output));
  auto resp = PostAgent(fmt::format("127.0.0.1:{}", env.port), body);
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
  EXPECT_THAT(resp.body, HasSubstr("fetched "));

  auto got = fetched.get_future();
  // A bounded wait, so a fetch that never happens fails here instead of blocking in get.
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto answers = got.get();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error, "");
  EXPECT_EQ(answers[0].data.value_or(""), output);
  // The envelope carried a reference, not the output itself.
  auto posts = env.relay.Requests("/v1/messages");
  ASSERT_EQ(posts.size(), 1u);
  // If the full run of letters were in the posted body, the output would have been sent along
  // instead of referred to.
  EXPECT_THAT(posts[0].body, Not(HasSubstr(std::string(20000, 'x'))));
  app->stopService();
}

TEST(SetModeTest, AcceptanceAndSaveConfig) {
  Env env;
  config::Config cfg = env.BaseConfig();
  cfg.PrivacyAccepted = false;
  auto app = env.NewApp(cfg);
  // Accepting for group sets both the use and the give flag but leaves the privacy notice open.
  ASSERT_THAT(app->AcceptTerms("group"), testutil::IsOk());
  EXPECT_TRUE(env.OnDisk().TermsAcceptedUse);
  EXPECT_TRUE(env.OnDisk().TermsAcceptedGive);
  EXPECT_FALSE(env.OnDisk().PrivacyAccepted);
  // With "idle" it is the privacy notice that gets accepted.
  ASSERT_THAT(app->AcceptTerms("idle"), testutil::IsOk());
  EXPECT_TRUE(env.OnDisk().PrivacyAccepted);

  // Idle: saved and swapped in, nothing started.
  config::Config next = app->ConfigCopy();
  next.DashboardPort = 12345;
  ASSERT_THAT(app->SaveConfig(next), testutil::IsOk());
  EXPECT_EQ(app->ConfigCopy().DashboardPort, 12345);
  EXPECT_EQ(env.OnDisk().DashboardPort, 12345);
  EXPECT_FALSE(testutil::LoopbackListening(env.port));

  // In a mode: the mode restarts with the new settings.
  ASSERT_THAT(app->SetMode("private"), testutil::IsOk());
  int newPort = testutil::FreeLoopbackPort();
  next = app->ConfigCopy();
  next.ListenPort = newPort;
  ASSERT_THAT(app->SaveConfig(next), testutil::IsOk());
  EXPECT_EQ(app->Mode(), "private");
  EXPECT_TRUE(testutil::WaitLoopbackListening(newPort));
  // The restart must also give up the old port, not just open the new one.
  EXPECT_FALSE(testutil::LoopbackListening(env.port));
}

// ---- Small pieces --------------------------------------------------------------------

TEST(ListenAddrTest, PortFromTheEnvironmentWhenValid) {
  config::Config cfg = config::DefaultConfig();
  cfg.ListenPort = 4000;
  // One below the range, one above it and one that is no number. Each must fall back to 4000 and
  // log exactly one line.
  for (const char* bad : {"0", "65536", "abc"}) {
    // Scoped to the loop body, so the variable is put back before the next value is tried.
    testutil::ScopedEnv env;
    env.Set("VORNAMI_PORT", bad);
    testutil::LogCapture log;
    EXPECT_EQ(resolveListenAddr(cfg), "127.0.0.1:4000") << bad;
    EXPECT_THAT(log.Lines(), ElementsAre(fmt::format("VORNAMI_PORT=\"{}\" is not a valid port; using config value 4000", bad)));
  }
  testutil::ScopedEnv env;
  env.Set("VORNAMI_PORT", "8080");
  EXPECT_EQ(resolveListenAddr(cfg), "127.0.0.1:8080");
}

TEST(NodeRelayURLTest, SchemesAndPaths) {
  EXPECT_EQ(nodeRelayURL("https://relay.example.com"), "wss://relay.example.com/ws/node");
  // A path in the relay's URL is kept, and the node's path is added after it.
  EXPECT_EQ(nodeRelayURL("https://relay.example.com/api"), "wss://relay.example.com/api/ws/node");
  EXPECT_EQ(nodeRelayURL("http://127.0.0.1:9000"), "ws://127.0.0.1:9000/ws/node");
  EXPECT_EQ(canonicalMode("serve"), "network");
  EXPECT_EQ(canonicalMode("both"), "network");
  EXPECT_EQ(canonicalMode("connect"), "private");
}

TEST(SingleInstanceLockTest, HeldOncePerProcessAndExclusiveAcrossOpens) {
  testutil::TempDir dir;
  auto path = dir.path() / "app.lock";
  ASSERT_THAT(acquireSingleInstanceLock(path), testutil::IsOk());
  EXPECT_TRUE(*acquireSingleInstanceLock(path));  // again in the same process
  // A second open makes a new file description, which conflicts with the lock even inside one
  // process. That is how another instance is imitated.
  int other = open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);  // another opener is refused
  releaseSingleInstanceLock();
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // released before a relaunch
  close(other);
  // The parent folder does not exist and open does not create it, so this must be an error and not
  // "held by another".
  auto bad = acquireSingleInstanceLock(dir.path() / "missing" / "app.lock");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("open lock file "));
}

TEST(RecoveryGuardTest, LogsAndEndsOnlyTheTask) {
  testutil::LogCapture log;
  // Thrown on the test's own thread: that the next line runs at all shows the exception was
  // stopped.
  recoveryGuard("webUI", [] { throw std::runtime_error("boom"); });
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], ::testing::StartsWith("panic in webUI: boom\n"));
}

}  // namespace
}  // namespace vornami::app

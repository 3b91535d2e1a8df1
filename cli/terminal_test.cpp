// The interactive commands run by the built program on a pseudo-terminal,
// against a fake relay, with HOME in a temporary folder.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "base/hash.h"
#include "session/session.h"
#include "testutil/fake_ollama.h"
#include "testutil/process.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The program under test, named by ctest's environment.
std::string VornamiBinary() {
  // The fallback has no slash and execv does not search PATH, so without the variable the program
  // is looked up in the current directory.
  const char* path = std::getenv("VORNAMI_BINARY");
  return path != nullptr ? path : "vornami";
}

// The program on the slave side of a pseudo-terminal; the test types into
// the master side and reads what the program wrote (echo included).
class PtyProgram {
 public:
  // The argument list is taken by value because argv points into its strings. They must stay put
  // until the fork, after which the child has its own copy. The program path goes in first, since
  // an insertion made later could move the strings and leave argv dangling.
  explicit PtyProgram(std::vector<std::string> args) {
    args.insert(args.begin(), VornamiBinary());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A fixed size gives the program the same 120 by 40 window wherever the tests run. Without
    // one, a new pseudo-terminal reports zero rows and columns.
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 40;
    // The child gets the slave side as stdin, stdout, stderr and controlling terminal, which is
    // what lets a typed control byte become a signal. If the fork fails, pid_ is -1 and started()
    // is false.
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit ends the forked copy of the test process without
      // running its exit handlers or flushing its buffers twice, and Wait then returns 127.
      _exit(127);
    }
  }
  // The kill is skipped once Wait has reaped the child, because its pid may by then belong to
  // another process. Otherwise Wait is called after the kill so that no zombie stays behind.
  ~PtyProgram() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      (void)Wait(5s);
    }
    if (master_ >= 0) close(master_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The result of write is dropped on purpose; input that did not arrive shows up as a timeout in
  // the next ReadUntil.
  void Type(std::string_view text) { (void)!write(master_, text.data(), text.size()); }
  // Reads until `needle` shows up after what earlier calls consumed.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    // The deadline covers the whole call, so a program that keeps printing other text cannot
    // extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The buffer is searched before anything is read, as an earlier read may have brought in
      // more than its caller waited for. A match moves consumed_ past the needle and so skips the
      // text before it too; a failure leaves consumed_ alone, and rest() still shows what was
      // pending.
      size_t at = output_.find(needle, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + needle.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // ReadSome also returns false when the terminal is closed, so a program that has died fails
      // the wait at once instead of using up the timeout.
      if (left.count() <= 0 || !ReadSome(left)) return false;
    }
  }
  // The exit status once the program ended (the rest of its output read).
  int Wait(std::chrono::milliseconds timeout) {
    // Polls for the exit while still reading output, since a program blocked on a full terminal
    // buffer would never end. Returns -1 on timeout. The status can be collected once: after that
    // waitpid no longer finds the child, and another call runs to its timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Output written just before the exit can still be in the terminal, so it is read until
        // 100 ms pass with nothing new or the terminal reports its end.
        while (ReadSome(100ms)) {
        }
        // Death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      (void)ReadSome(50ms);
    }
    return -1;
  }
  const std::string& output() const { return output_; }
  // Holds only what has already been read; it does not wait for more.
  std::string rest() const { return output_.substr(consumed_); }

 private:
  // One poll and one read of at most 4096 bytes. False stands for a timeout, an end of file and an
  // error alike; on Linux, reading the master fails with EIO once no process holds the slave open.
  bool ReadSome(std::chrono::milliseconds timeout) {
    pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string output_;
  // Offset in output_ just past the last match of ReadUntil; never beyond the end, so rest()
  // cannot throw.
  size_t consumed_ = 0;
};

// The fixture writes this to the config, and the tests expect it back in the Authorization header.
const std::string kToken = "abc_" + std::string(64, '1');

class TerminalTest : public ::testing::Test {
 protected:
  // The config needs the relay's URL, so it is written in the body, when both members exist. Tests
  // that need other settings overwrite the file before they start the program.
  TerminalTest() : relay_(testutil::FakeRelay::Options{.tls = false}) {
    std::filesystem::create_directories(home_.path() / ".vornami");
    testutil::WriteText(home_.path() / ".vornami" / "config.toml",
                        "relay_url = \"" + relay_.url() + "\"\nrelay_token = \"" + kToken +
                            "\"\nprivacy_accepted = true\n");
  }
  testutil::TempHome home_{"termhome"};
  testutil::FakeRelay relay_;
};

TEST_F(TerminalTest, ChatStreamsEachDialectAndCtrlCCancelsOnlyTheTurn) {
  // With no --model flag, the model name in the banner and in the requests comes from
  // network_model here.
  relay_.On("/v1/status").Always(testutil::FakeReply::Json(
      R"({"status":"ok","version":"1.0","network_model":"net-model:7b","network":{"online_nodes":3}})"));
  // One reply for each turn, in order: the relay's own frames, a stream that stops after "partial"
  // and stays open, typed message events, and choices chunks closed by [DONE]. The open stream
  // gives Ctrl-C a running turn to cancel.
  relay_.On("/v1/messages")
      .Reply(testutil::RelayTextStream({"Hel", "lo ", "there"}))
      .Reply(testutil::FakeReply::Events().Raw(testutil::RelayFrameSSE("text_delta", "partial")).Stall())
      .Reply(testutil::FakeReply::Events()
                 .Raw("event: message_start\ndata: {\"type\":\"message_start\"}\n\n")
                 .Raw("data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"mess\"}}\n\n")
                 .Raw("data: {\"type\":\"message_stop\"}\n\n"))
      .Reply(testutil::FakeReply::Events()
                 .Raw("data: {\"choices\":[{\"delta\":{\"content\":\"compl\"}}]}\n\n")
                 .Raw("data: [DONE]\n\n"));
  PtyProgram chat({"chat"});
  ASSERT_TRUE(chat.started());
  ASSERT_TRUE(chat.ReadUntil("Connected to " + relay_.url() + " (model: net-model:7b). Type a message, or /quit to exit.\r\n> "))
      << chat.output();
  auto peer = relay_.WaitPeer("/ws/cli", 0, 5s);
  ASSERT_NE(peer, nullptr);
  // The tunnel's content server answers; with no binding from the relay it
  // refuses, as it must.
  ASSERT_TRUE(peer->Send(testutil::TunnelFrameJSON(
      "content_request", "tun-1", 1,
      R"({"session_id":"sess_0123456789abcdef","request_id":"req_1","content_ref":"01HZY3Q7W8X9Y0Z1A2B3C4D5E6","tier":"full"})")));
  auto answer = peer->Next(5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(*answer, HasSubstr("tunnel_unauthorized"));

  chat.Type("first\r");
  // The three deltas must come out joined, with the prompt after them. The terminal turns each
  // newline into "\r\n", hence the needles.
  ASSERT_TRUE(chat.ReadUntil("Hello there\r\n> ")) << chat.output();
  chat.Type("second\r");
  // Waiting for the partial text makes sure that the turn is running when Ctrl-C is typed.
  ASSERT_TRUE(chat.ReadUntil("partial")) << chat.output();
  // The terminal turns this byte into SIGINT for the program in the foreground.
  chat.Type("\x03");
  ASSERT_TRUE(chat.ReadUntil("\r\n> ")) << chat.output();
  EXPECT_THAT(chat.rest(), ::testing::Not(HasSubstr("error:")));
  chat.Type("\x03");  // at the prompt: nothing happens
  std::this_thread::sleep_for(300ms);  // the signal reaches the program before the next line
  chat.Type("third\r");
  ASSERT_TRUE(chat.ReadUntil("mess\r\n> ")) << chat.output();
  chat.Type("fourth\r");
  ASSERT_TRUE(chat.ReadUntil("compl\r\n> ")) << chat.output();
  // In capitals here and in small letters in the next test: both must end the chat.
  chat.Type("/QUIT\r");
  EXPECT_EQ(chat.Wait(10s), 0) << chat.output();
  // Looks at the whole session, so it also covers whatever was printed while the second turn was
  // being cancelled.
  EXPECT_THAT(chat.output(), ::testing::Not(HasSubstr("error:")));

  auto posts = relay_.Requests("/v1/messages");
  // The cancelled turn counts, as its request had been sent; the Ctrl-C at the prompt and /QUIT
  // sent none.
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_THAT(posts[0].body, HasSubstr("first"));
  EXPECT_THAT(posts[0].body, HasSubstr("\"model\":\"net-model:7b\""));
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer " + kToken);
  EXPECT_NE(posts[0].Header("X-Vornami-CLI-Tunnel-ID"), "");
}

// A node bound by the relay to the chat's session and request fetches
// content of that request from the chat's session store through the chat's
// tunnel, byte for byte. The chat's own one-line turns never offload, so
// the content is put in the store as the request leaves, as an offload
// would have put it.
TEST_F(TerminalTest, ChatTunnelServesStoredContentToTheBoundNode) {
  std::string big(300 * 1024, '\0');  // above the threshold where the store compresses
  // Each step moves 15 letters on (7919 % 26), giving a, p, e and so on. The pattern repeats every
  // 26 bytes, so it compresses well, while a shifted or cut result would still differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919 % 26));
  const std::map<std::string, std::string> stored = {
      {session::NewContentRef(), "package main\n"},
      {session::NewContentRef(), big},
  };
  // Guards the two results below, which the relay's handler writes and the test body reads.
  std::mutex mu;
  std::string session_id;
  std::map<std::string, protocol::ContentResponse> fetched;
  // Everything here happens before the reply is returned, so the chat is still waiting on this
  // request while its tunnel is asked for the content. A failed step returns an error reply, and
  // the wait for "fetched 2" then fails with the chat's output shown.
  relay_.On("/v1/messages").Reply(testutil::FakeReply::From([&](const testutil::RecordedRequest& http) {
    auto env = protocol::RequestEnvelope::FromJSON(http.body);
    if (!env) return testutil::FakeReply::Error(400, env.error().message());
    // A second store opened on the folder the chat uses; the two processes share the content
    // through its files.
    auto store = session::Store::New((home_.path() / ".vornami" / "sessions").string());
    if (!store) return testutil::FakeReply::Error(500, store.error().message());
    std::vector<std::string> refs;
    for (const auto& [ref, content] : stored) {
      if (!(*store)->Put(env->session_id, ref, "full", content)) return testutil::FakeReply::Error(500, "put");
      refs.push_back(ref);
    }
    // Records which refs belong to this request, under the request id that the envelope carried.
    if (!(*store)->Append(env->session_id,
                          {.kind = "content_write", .request_id = env->request_id, .content_refs = refs})) {
      return testutil::FakeReply::Error(500, "append");
    }
    // Fetched before the lock is taken, so the mutex is not held during the exchange through the
    // tunnel.
    auto got = testutil::FetchThroughTunnel(relay_, *env, refs);
    std::lock_guard lock(mu);
    session_id = env->session_id;
    fetched = std::move(got);
    return testutil::RelayTextStream({"fetched ", std::to_string(fetched.size())});
  }));
  PtyProgram chat({"chat", "--model", "m1"});
  ASSERT_TRUE(chat.ReadUntil("(model: m1)")) << chat.output();
  chat.Type("look at main.go\r");
  // The 2 is the number of refs fetched, sent back as streamed text. The timeout is longer because
  // the fetches run inside this turn.
  ASSERT_TRUE(chat.ReadUntil("fetched 2\r\n> ", 20s)) << chat.output();
  chat.Type("/quit\r");
  EXPECT_EQ(chat.Wait(10s), 0) << chat.output();

  std::lock_guard lock(mu);
  EXPECT_TRUE(session_id.starts_with("sess_")) << session_id;
  for (const auto& [ref, content] : stored) {
    SCOPED_TRACE(ref);
    auto it = fetched.find(ref);
    ASSERT_NE(it, fetched.end());
    EXPECT_EQ(it->second.error, "");
    EXPECT_EQ(it->second.tier_actual, "full");
    ASSERT_TRUE(it->second.data.has_value());
    // Compared as a bool so that a failure prints the size and not 300 KiB of text.
    EXPECT_TRUE(*it->second.data == content) << it->second.data->size() << " bytes";
    // The hash is that of the original content, also for the entry large enough to be stored
    // compressed.
    EXPECT_EQ(it->second.hash, base::Sha256Hex(content));
  }
}

TEST_F(TerminalTest, ChatEndsAtEndOfInputAndReportsStreamErrors) {
  // The error arrives inside a stream that has already delivered text. That text must stay on
  // screen, the error follows after a blank line, and the prompt returns because the session goes
  // on.
  relay_.On("/v1/messages")
      .Reply(testutil::FakeReply::Events()
                 .Raw(testutil::RelayFrameSSE("text_delta", "so far"))
                 .Raw("data: {\"error\":{\"type\":\"overloaded\",\"message\":\"no capacity\"}}\n\n"));
  PtyProgram chat({"chat", "--model", "m1"});
  ASSERT_TRUE(chat.ReadUntil("(model: m1)")) << chat.output();
  chat.Type("hello\r");
  ASSERT_TRUE(chat.ReadUntil("so far\r\n\r\nerror: relay stream error: no capacity\r\n> ")) << chat.output();
  // Ctrl-D means end of input only on an empty line, so it is typed after the prompt has come
  // back.
  chat.Type("\x04");
  EXPECT_EQ(chat.Wait(10s), 0) << chat.output();
}

TEST_F(TerminalTest, ChatWithoutAnyTokenFails) {
  // Replaces the fixture's config with one that holds no token. The chat must then stop before it
  // sends the relay anything.
  testutil::WriteText(home_.path() / ".vornami" / "config.toml", "relay_url = \"" + relay_.url() + "\"\n");
  PtyProgram chat({"chat"});
  EXPECT_EQ(chat.Wait(10s), 1);
  EXPECT_THAT(chat.output(), HasSubstr("Error: no relay token available — run `vornami login` or set relay_token in config"));
  EXPECT_TRUE(relay_.Requests().empty());
}

// The real onboarding, keys typed, on its shortest road to an outcome: the
// install plan declined. The plan is built against the configured Ollama
// (found running, so nothing to install), and nothing is saved.
TEST_F(TerminalTest, SetupDeclinedAtThePlan) {
  testutil::FakeOllama ollama;
  ollama.On("/").Always(testutil::FakeReply::Text(200, "Ollama is running"));
  testutil::WriteText(home_.path() / ".vornami" / "config.toml",
                      "relay_url = \"" + relay_.url() + "\"\nrelay_token = \"" + kToken + "\"\nollama_url = \"" +
                          ollama.url() + "\"\nprivacy_accepted = true\n");
  PtyProgram setup({"setup"});
  // Without a GPU the plan waits for a few seconds of memory-bandwidth probe.
  ASSERT_TRUE(setup.ReadUntil("Vornami Install Plan", 60s)) << setup.output();
  // The empty marker shows that the menu is drawn and No is not yet selected, so the keys typed
  // next start from a known state.
  ASSERT_TRUE(setup.ReadUntil("( ) No")) << setup.output();
  EXPECT_THAT(setup.output(), ::testing::Not(HasSubstr("Install Ollama: yes")));
  setup.Type("\x1b[B\r");  // down to No, Enter
  ASSERT_TRUE(setup.ReadUntil("\r\nSetup cancelled.\r\n")) << setup.output();
  EXPECT_EQ(setup.Wait(10s), 0) << setup.output();
  EXPECT_THAT(setup.output(), ::testing::Not(HasSubstr("Setup complete!")));

  // One look at the configured address is enough to find Ollama running; declining must cause no
  // second one.
  EXPECT_EQ(ollama.Requests("/").size(), 1u);
  EXPECT_TRUE(relay_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".vornami" / "classification.json"));
}

TEST_F(TerminalTest, StatusPlainTokensAndLive) {
  relay_.On("/v1/status").Always(testutil::FakeReply::Json(
      R"({"status":"ok","version":"3.4.5","network_model":"net:8b","network":{"online_nodes":7}})"));
  relay_.On("/v1/ledger/balance").Always(testutil::FakeReply::Json(R"({"balance":1500,"tokens_served":2})"));
  relay_.On("/v1/user/stats").Always(testutil::FakeReply::Json(
      R"({"live":{"nodes_online":9},"value":{"tokens_served":1000000},"usage":{"buckets":[]}})"));
  {
    // Each program lives in its own block, so it is gone before the next one starts.
    PtyProgram status({"status"});
    EXPECT_EQ(status.Wait(20s), 0) << status.output();
    EXPECT_THAT(status.output(), HasSubstr("Relay: " + relay_.url() + " (v3.4.5)\r\nStatus: ok\r\n"));
    EXPECT_THAT(status.output(), HasSubstr("  Balance:            1500\r\n"));
  }
  {
    PtyProgram tokens({"status", "--tokens"});
    EXPECT_EQ(tokens.Wait(20s), 0) << tokens.output();
    // The same balance of 1500 is printed with a thousands separator here and without one in the
    // plain status.
    EXPECT_THAT(tokens.output(), HasSubstr("Credit balance: 1,500 KYT\r\n"));
  }
  {
    PtyProgram live({"status", "--live", "--tokens"});
    // The 9 comes from nodes_online in the user stats; the status reply says 7, so the needle also
    // tells which source the live view shows.
    ASSERT_TRUE(live.ReadUntil("9 node(s) online")) << live.output();
    // No Enter follows: the live view must act on the single key.
    live.Type("q");
    EXPECT_EQ(live.Wait(10s), 0) << live.output();
  }
}

TEST_F(TerminalTest, StatusWithTheRelayDown) {
  // The same failing reply has two outcomes: plain status prints its local part and exits with 1,
  // while the live view stays open in its idle mode and exits with 0 on q.
  relay_.On("/v1/status").Always(testutil::FakeReply::Error(502, "bad gateway"));
  {
    PtyProgram status({"status"});
    EXPECT_EQ(status.Wait(20s), 1) << status.output();
    EXPECT_THAT(status.output(), HasSubstr("Local:\r\n"));
    EXPECT_THAT(status.output(), HasSubstr("Error: failed to get status: "));
  }
  {
    PtyProgram live({"status", "--live"});
    ASSERT_TRUE(live.ReadUntil("Idle Mode")) << live.output();
    live.Type("q");
    EXPECT_EQ(live.Wait(10s), 0) << live.output();
  }
  // With the token gone from the config, --tokens gives a hint to log in and still exits with 0.
  testutil::WriteText(home_.path() / ".vornami" / "config.toml", "relay_url = \"" + relay_.url() + "\"\n");
  PtyProgram tokens({"status", "--tokens"});
  EXPECT_EQ(tokens.Wait(20s), 0);
  EXPECT_THAT(tokens.output(), HasSubstr("Not logged in. Run `vornami login` to view your token balance."));
}

TEST_F(TerminalTest, GatewayServesAChatRequestEndToEnd) {
  relay_.On("/v1/status").Always(testutil::FakeReply::Json(
      R"({"status":"ok","version":"1","network_model":"relay-model:1b","network":{"online_nodes":1}})"));
  relay_.On("/v1/messages").Reply(testutil::RelayTextStream({"gate", "way"}));
  const int port = testutil::FreeLoopbackPort();
  // The variables have to be set before the program starts, because the child takes its
  // environment at the fork.
  testutil::ScopedEnv env;
  // Trimmed from the environment; the flag below is not given.
  env.Set("VORNAMI_GATEWAY_LISTEN", "  :" + std::to_string(port) + "  ");
  // Has to win over the relay's network_model; the posted request names no model, so the forwarded
  // body shows which one was chosen.
  env.Set("VORNAMI_GATEWAY_MODEL", "env-model:3b");
  PtyProgram gw({"gateway", "--session-root", (home_.path() / "gwsessions").string()});
  ASSERT_TRUE(gw.ReadUntil("listening on loopback only (127.0.0.1:" + std::to_string(port) + ")")) << gw.output();
  // Connecting before this line appears could be refused.
  ASSERT_TRUE(gw.ReadUntil("gateway: listening")) << gw.output();

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  auto res = client.Post("/v1/messages",
                         R"({"max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
                         "application/json");
  ASSERT_TRUE(res) << gw.output();
  EXPECT_EQ(res->status, 200) << res->body;
  // The two pieces are checked apart because they travel in separate stream events.
  EXPECT_THAT(res->body, HasSubstr("gate"));
  EXPECT_THAT(res->body, HasSubstr("way"));
  auto posts = relay_.Requests("/v1/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_THAT(posts[0].body, HasSubstr("\"env-model:3b\""));
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer " + kToken);

  // Sent straight to the process, not typed. An exit status of 0 shows that the program handled
  // the signal; dying from it would give 130.
  kill(gw.pid(), SIGINT);
  EXPECT_EQ(gw.Wait(10s), 0) << gw.output();
}

TEST_F(TerminalTest, GatewayWithoutAuthTokenStaysOnLoopback) {
  testutil::ScopedEnv env;
  // A loopback address, so the errors below can only come from the flag taking precedence over the
  // variable.
  env.Set("VORNAMI_GATEWAY_LISTEN", "127.0.0.1:1");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"gateway", "--listen", "0.0.0.0:8088"},
       "Error: gateway: refusing to listen on 0.0.0.0:8088 without an auth token"},
      // A flag given empty is used as it is, over the variable.
      {{"gateway", "--listen", ""}, "Error: gateway: invalid listen address \"\": want host:port"},
  };
  for (const auto& c : cases) {
    PtyProgram gw(c.args);
    EXPECT_EQ(gw.Wait(20s), 1) << gw.output();
    EXPECT_THAT(gw.output(), HasSubstr(c.error));
  }
  EXPECT_TRUE(relay_.Requests("/v1/messages").empty());

  // No relay token anywhere: the account token becomes it before anything
  // else happens.
  testutil::WriteText(home_.path() / ".vornami" / "config.toml",
                      "relay_url = \"" + relay_.url() + "\"\ntoken = \"" + kToken + "\"\n");
  // The listen address is refused as before, but by then the config must already have its
  // relay_token. The file is read after the exit, when nothing is writing to it any more.
  PtyProgram gw({"gateway", "--listen", "0.0.0.0:8088"});
  EXPECT_EQ(gw.Wait(20s), 1) << gw.output();
  EXPECT_THAT(testutil::ReadText(home_.path() / ".vornami" / "config.toml"),
              HasSubstr("relay_token = \"" + kToken + "\""));
}

}  // namespace
}  // namespace vornami

// The built program on a pseudo-terminal and on a pipe: the download
// questions of `benchmark` and of the network bootstrap, answered the way a
// person answers them, and the node registration that follows the
// bootstrap.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/process.h"
#include "testutil/fake_ollama.h"
#include "testutil/process.h"
#include "testutil/relay/services.h"
#include "testutil/temp_dir.h"

namespace vornami {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string ProgramPath() {
  const char* path = std::getenv("VORNAMI_BINARY");
  return path != nullptr ? path : "vornami";
}

// The program running on a pseudo-terminal of its own. Steps wait for a
// text on the terminal, type a line, or end the program.
class PtyProgram {
 public:
  PtyProgram(std::vector<std::string> args, const std::string& home) {
    args.insert(args.begin(), ProgramPath());
    // Built before fork: the child only calls exec.
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("HOME=")) env_store.emplace_back(v);
    }
    env_store.push_back("HOME=" + home);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~PtyProgram() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool started() const { return pid_ > 0; }

  // Reads until `text` shows (true) or the time is up or the terminal ends.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text, scanned_) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !ReadSome(50ms)) return false;
    }
    scanned_ = out_.find(text, scanned_) + text.size();
    return true;
  }
  void Type(std::string_view line) { (void)!write(master_, line.data(), line.size()); }

  // Waits for the exit, reading what is left; nullopt when it did not end.
  std::optional<int> Exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      (void)ReadSome(20ms);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (ReadSome(20ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return std::nullopt;
  }

  const std::string& output() const { return out_; }

 private:
  // False once the terminal has nothing more to give.
  bool ReadSome(std::chrono::milliseconds wait) {
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0) return r == 0;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string out_;
  size_t scanned_ = 0;
};

// The hello of the node's first connection to the fake relay, "" when none came.
std::string NodeHello(testutil::FakeRelay& relay, std::chrono::milliseconds timeout) {
  auto peer = relay.WaitPeer("/ws/node", 0, timeout);
  if (!peer || !peer->WaitHandshake(timeout)) return "";
  return peer->handshake();
}

std::vector<std::string> PullNames(const testutil::FakeOllama& ollama) {
  std::vector<std::string> out;
  for (const auto& r : ollama.Requests("/api/pull")) out.push_back(testutil::FakeOllama::BodyJSON(r).value("name", ""));
  return out;
}

class ContributeTest : public ::testing::Test {
 protected:
  ContributeTest() {
    registry_.Install(relay_);
    registry_.AllowToken("e2e-token");
    // m is the network's helper model; this machine runs it from the m-q4 build.
    relay_.On("/v1/network/models")
        .Always(testutil::FakeReply::Json(
            R"({"helper":{"model":"m","min_tps":1,"variants":[{"tag":"m-q4","hardware":"default","capabilities":["text"]},)"
            R"({"tag":"m-q4","hardware":"blackwell","capabilities":["text"]}]}})"));
    testutil::WriteText(home_.path() / ".vornami" / "config.toml",
                        fmt::format("relay_url = \"{}\"\nrelay_token = \"e2e-token\"\nollama_url = \"{}\"\n"
                                    "privacy_accepted = true\nnice_ollama = false\nlisten_port = {}\n"
                                    "dashboard_port = {}\n",
                                    relay_.url(), ollama_.url(), testutil::FreeLoopbackPort(),
                                    testutil::FreeLoopbackPort()));
  }

  testutil::TempDir home_{"e2e-contribute"};
  testutil::FakeOllama ollama_;
  testutil::FakeRelay relay_{{.tls = false}};
  testutil::FakeNodeRegistry registry_;
};

TEST_F(ContributeTest, BenchmarkAsksOnATerminalAndRefusesOnAPipe) {
  ollama_.AddPullable("fresh:1b");
  {
    PtyProgram p({"benchmark", "--model", "fresh:1b"}, home_.path().string());
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.WaitFor("Build fresh:1b is not installed. Download now? [y/N]: ", 20s)) << p.output();
    p.Type("ye\n");
    auto code = p.Exit(20s);
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 1);
    EXPECT_THAT(p.output(), HasSubstr("Error: model \"fresh:1b\" is not available and was not downloaded"));
  }
  EXPECT_THAT(PullNames(ollama_), IsEmpty());

  base::ProcessSpec job;
  job.argv = {ProgramPath(), "benchmark", "--model", "fresh:1b"};
  job.env_add = {{"HOME", home_.path().string()}};
  job.stdin_data = "y\n";
  job.timeout = 20s;
  auto piped = base::DefaultRunner().Run(base::Context::Background(), job);
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->exit_code, 1);
  EXPECT_THAT(piped->out, HasSubstr("Build fresh:1b needs downloading, but stdin is not interactive — re-run with "
                                    "--pull (or in a terminal) to fetch it.\n"));
  EXPECT_THAT(piped->out, Not(HasSubstr("Download now?")));
  EXPECT_THAT(PullNames(ollama_), IsEmpty());
}

TEST_F(ContributeTest, NetworkPreparesTheModelThenRegistersTheNode) {
  ollama_.AddPullable("m-q4");
  PtyProgram p({"network", "--model", "m", "--no-tray", "--max-context", "4096"}, home_.path().string());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.WaitFor("Checking for model m...", 30s)) << p.output();
  ASSERT_TRUE(p.WaitFor("Model m is not installed and needs to be downloaded (~4-5 GB).", 30s)) << p.output();
  ASSERT_TRUE(p.WaitFor("Download now? [Y/n]: ", 5s)) << p.output();
  p.Type("\n");  // the default is yes
  ASSERT_TRUE(p.WaitFor("Pulling relay variant m-q4 (serving as m)...", 20s)) << p.output();
  ASSERT_TRUE(p.WaitFor("⚠ Eval stale: no eval on record for m", 180s)) << p.output();
  EXPECT_EQ(PullNames(ollama_), std::vector<std::string>{"m-q4"});
  EXPECT_THAT(ollama_.InstalledModels(), ::testing::Contains("m:latest"));
  // The sweep benchmarked the helper tier through the configured Ollama.
  EXPECT_THAT(ollama_.Requests("/api/generate").size() + ollama_.Requests("/api/chat").size(), ::testing::Ge(1u));
  // Then the headless app starts in network mode: the node registers.
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       registry_.NodeIDs().empty() && std::chrono::steady_clock::now() < deadline;) {
    (void)p.WaitFor("\x01never", 200ms);
  }
  ASSERT_FALSE(registry_.NodeIDs().empty()) << p.output();
  // The registered node connects with the model the bootstrap prepared.
  std::string hello = NodeHello(relay_, 60s);
  EXPECT_THAT(hello, HasSubstr(R"("type":"hello")")) << p.output();
  EXPECT_THAT(hello, HasSubstr(fmt::format(R"("node_id":"{}")", registry_.NodeIDs().front())));
  EXPECT_THAT(hello, HasSubstr(R"("helper_model":"m")"));
}

TEST_F(ContributeTest, ARefusedDownloadIsNotPulledAndTheSweepAsksWithNoAsDefault) {
  PtyProgram p({"network", "--model", "m", "--no-tray"}, home_.path().string());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.WaitFor("Download now? [Y/n]: ", 30s)) << p.output();
  p.Type("n\n");
  ASSERT_TRUE(p.WaitFor("Model m not pulled — connecting without a serving role", 10s)) << p.output();
  ASSERT_TRUE(p.WaitFor("Build m-q4 is not installed. Download now? [y/N]: ", 20s)) << p.output();
  p.Type("\n");
  ASSERT_TRUE(p.WaitFor("⚠ Eval stale: ", 20s)) << p.output();
  EXPECT_THAT(PullNames(ollama_), IsEmpty());
}

TEST_F(ContributeTest, GroupModeStartsHeadlessAndRegistersTheNode) {
  // A machine classified earlier for the network's helper model, which
  // Ollama holds.
  ollama_.AddModel("m");
  testutil::WriteText(home_.path() / ".vornami" / "classification.json",
                      fmt::format(R"({{"version":2,"timestamp":"{:%FT%TZ}","benchmarks":[)"
                                  R"({{"model":"m","role":"helper","tok_per_sec":30,"passed":true}}],)"
                                  R"("roles":["helper"],"helper_model":"m"}})",
                                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
  PtyProgram p({"group", "--no-tray"}, home_.path().string());
  ASSERT_TRUE(p.started());
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       registry_.NodeIDs().empty() && std::chrono::steady_clock::now() < deadline;) {
    (void)p.WaitFor("\x01never", 200ms);
  }
  ASSERT_FALSE(registry_.NodeIDs().empty()) << p.output();
  std::string hello = NodeHello(relay_, 60s);
  EXPECT_THAT(hello, HasSubstr(R"("type":"hello")")) << p.output();
  EXPECT_THAT(hello, HasSubstr(R"("private":true)"));
  EXPECT_THAT(hello, HasSubstr(R"("helper_model":"m")"));
  // No model was named, so nothing was asked of Ollama to prepare one.
  EXPECT_THAT(PullNames(ollama_), IsEmpty());
}

}  // namespace
}  // namespace vornami

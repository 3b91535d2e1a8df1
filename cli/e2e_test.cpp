// Runs the built program as a child process, the way users and scripts do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "testutil/fake_ollama.h"
#include "testutil/http_server.h"
#include "testutil/matchers.h"
#include "testutil/process.h"
#include "testutil/stream_check.h"
#include "testutil/temp_dir.h"

namespace vornami {
namespace {

using namespace std::chrono_literals;

// The program under test, named by ctest's environment (a path in the
// compile flags would keep the compiler cache from serving another checkout).
std::string VornamiBinary() {
  const char* path = std::getenv("VORNAMI_BINARY");
  return path != nullptr ? path : "vornami";
}

base::ProcessOutput RunVornami(std::vector<std::string> args) {
  args.insert(args.begin(), VornamiBinary());
  base::ProcessSpec job;
  job.argv = std::move(args);
  job.timeout = 20s;
  auto out = base::DefaultRunner().Run(base::Context::Background(), job);
  EXPECT_THAT(out, testutil::IsOk());
  return out.value_or(base::ProcessOutput{});
}

// This process's environment with `changes` applied ("NAME" -> value).
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!changes.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  return env;
}

// The program left running, as a user leaves it in a terminal: standard
// input from /dev/null, standard output and error gathered into one text as
// they arrive. The destructor kills what still runs.
class BackgroundVornami {
 public:
  BackgroundVornami(std::vector<std::string> argv, std::vector<std::string> env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto pid = base::StartChild({.argv = std::move(argv),
                                 .env = std::move(env),
                                 .stdin_fd = devnull,
                                 .stdout_fd = fds[1],
                                 .stderr_fd = fds[1]});
    if (devnull >= 0) close(devnull);
    close(fds[1]);
    readFd_ = fds[0];
    if (pid) pid_ = *pid;
    reader_ = std::thread([this] { Read(); });
  }

  ~BackgroundVornami() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)base::WaitChild(pid_);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) close(readFd_);
  }

  bool started() const { return pid_ > 0; }

  // Whether `text` appeared in the output within `timeout`; false as soon
  // as the output ends without it.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || ended_; }) &&
           out_.find(text) != std::string::npos;
  }

  std::string Output() const {
    std::lock_guard lock(mu_);
    return out_;
  }

  // Sends `sig` and waits up to `timeout` for the exit; nullopt while it
  // still runs.
  std::optional<base::ChildExit> Signal(int sig, std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || kill(pid_, sig) != 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto end = base::ChildEnded(pid_)) {
        pid_ = -1;
        return end;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  void Read() {
    char buf[4096];
    while (!stop_) {
      pollfd p{.fd = readFd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(readFd_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      out_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }

  int pid_ = -1;
  int readFd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  bool ended_ = false;
  std::thread reader_;
};

// The fenced blocks of the README's "First run" section: their language
// ("sh", "text") and lines.
std::vector<std::pair<std::string, std::vector<std::string>>> FirstRunBlocks(const std::string& readme) {
  std::ifstream in(readme);
  std::vector<std::pair<std::string, std::vector<std::string>>> blocks;
  std::string line;
  bool firstRun = false;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) firstRun = line == "## First run";
    if (line.starts_with("```")) {
      inBlock = !inBlock;
      if (inBlock && firstRun) blocks.push_back({line.substr(3), {}});
      continue;
    }
    if (inBlock && firstRun) blocks.back().second.push_back(line);
  }
  return blocks;
}

// The text of every text_delta of a Messages-API event stream, in order.
std::string StreamedText(const std::string& sse) {
  std::string text;
  for (auto line : base::Split(sse, "\n")) {
    if (!line.starts_with("data: ")) continue;
    auto event = nlohmann::json::parse(line.substr(6), nullptr, false);
    if (!event.is_object() || event.value("type", "") != "content_block_delta") continue;
    const auto delta = event.find("delta");
    if (delta != event.end() && delta->is_object() && delta->value("type", "") == "text_delta") {
      text += delta->value("text", "");
    }
  }
  return text;
}

TEST(VornamiBinaryTest, VersionEverywhere) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"mock-ollama", "--version"}, {"help", "--version"}}) {
    auto out = RunVornami(args);
    EXPECT_EQ(out.exit_code, 0) << args[0];
    EXPECT_EQ(out.out, "vornami " VORNAMI_VERSION "\n") << args[0];
    EXPECT_EQ(out.err, "") << args[0];
  }
}

TEST(VornamiBinaryTest, ContainerPrintsHelpAndUnknownWordFails) {
  auto debug = RunVornami({"debug", "--version"});
  EXPECT_EQ(debug.exit_code, 0);
  EXPECT_EQ(debug.out.rfind("Diagnostic tools for troubleshooting\n", 0), 0u) << debug.out;

  auto unknown = RunVornami({"no-such-command"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("Error: unknown command \"no-such-command\" for \"vornami\"\n", 0),
            0u)
      << unknown.err;
}

TEST(VornamiBinaryTest, MockOllamaOnATakenPortEndsWithTheListenError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string port = std::to_string(ntohs(sa.sin_port));

  auto out = RunVornami({"mock-ollama", "--port", port});
  close(fd);
  EXPECT_EQ(out.exit_code, 1);
  // It never listened, so it never says so.
  EXPECT_EQ(out.err.find("Mock Ollama listening on"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("Error: listen tcp 127.0.0.1:" + port + ": bind: "), std::string::npos)
      << out.err;
}

// Without a terminal (standard input from /dev/null, as a service starts it)
// the error of a proxy port in use still ends the program with it.
TEST(VornamiBinaryTest, PrivateOnATakenPortEndsWithTheListenError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string port = std::to_string(ntohs(sa.sin_port));

  testutil::TempDir home("e2e-taken");
  testutil::FakeOllama ollama;
  // A token, so the start registers nothing; the relay is a loopback fake
  // that answers nothing, so nothing leaves the machine.
  testutil::TestServer relay;
  testutil::WriteText(home / ".vornami" / "config.toml",
                      "relay_url = \"" + relay.url() + "\"\nrelay_token = \"e2e\"\n"
                      "ollama_url = \"" + ollama.url() + "\"\nprivacy_accepted = true\nnice_ollama = false\n");
  BackgroundVornami vornami({VornamiBinary(), "private", "--no-tray", "-p", port},
                            EnvironmentWith({{"HOME", home.path().string()}}));
  ASSERT_TRUE(vornami.started());
  // A first start on a new HOME measures the memory bandwidth first.
  EXPECT_TRUE(vornami.WaitFor("already in use", 60s)) << vornami.Output();
  auto end = vornami.Signal(0, 20s);  // no signal: waits for the exit
  close(fd);
  ASSERT_TRUE(end.has_value()) << "still running\n" << vornami.Output();
  EXPECT_NE(end->exit_code, 0);
  EXPECT_NE(vornami.Output().find("Error: failed to start private: listen tcp 127.0.0.1:" + port + ": bind: "),
            std::string::npos)
      << vornami.Output();
}

TEST(VornamiBinaryTest, StrictCommandLine) {
  auto dash = RunVornami({"-5"});
  EXPECT_EQ(dash.exit_code, 1);
  EXPECT_EQ(dash.err.rfind("Error: unknown shorthand flag: '5' in -5\n", 0), 0u) << dash.err;

  for (std::string shell : {"zsh", "fish", "powershell"}) {
    auto out = RunVornami({"completion", shell});
    EXPECT_EQ(out.exit_code, 1) << shell;
    EXPECT_EQ(out.out, "") << shell;
    EXPECT_EQ(out.err.rfind("Error: unknown command \"" + shell + "\" for \"vornami completion\"\n", 0),
              0u)
        << out.err;
  }
}

TEST(VornamiBinaryTest, AFullOutputDeviceIsAnError) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  base::ProcessSpec job;
  // The shell only points standard output at the device.
  job.argv = {"sh", "-c", "exec \"$0\" completion bash >/dev/full", VornamiBinary()};
  job.timeout = 20s;
  auto out = base::DefaultRunner().Run(base::Context::Background(), job);
  ASSERT_THAT(out, testutil::IsOk());
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->err, "Error: failed to write to standard output\n");
}

// The launcher on an instance that already answers: the agent gets the
// launcher's streams and arguments, and its status ends the program.
TEST(VornamiBinaryTest, LaunchClaudeEndsWithTheAgentsStatus) {
  testutil::TempDir dir("e2e-launch");
  testutil::WriteText(dir / "bin" / "claude", "#!/bin/sh\necho \"agent $* $ANTHROPIC_BASE_URL\"\nexit 3\n");
  std::filesystem::permissions(dir / "bin" / "claude", std::filesystem::perms::owner_all);
  testutil::TestServer server;
  server.Reply("GET", "/health", 200, "{}");
  const std::string port = std::to_string(server.port());
  const char* path = std::getenv("PATH");
  base::ProcessSpec job;
  job.argv = {VornamiBinary(), "launch", "claude", "-p", port, "--", "-p", "hello"};
  job.env_add = {{"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"HOME", (dir / "home").string()}};
  job.timeout = 20s;
  auto out = base::DefaultRunner().Run(base::Context::Background(), job);
  ASSERT_THAT(out, testutil::IsOk());
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, "agent -p hello http://127.0.0.1:" + port + "\n");
  EXPECT_THAT(out->err, ::testing::HasSubstr("Using existing vornami instance at http://127.0.0.1:" + port));
  EXPECT_EQ(out->err.find("Error:"), std::string::npos) << out->err;
}

// A HOME that is a file: the error names the path the program wanted and
// the file in its way, not just the file.
TEST(VornamiBinaryTest, HomeThatIsAFileIsNamedInTheError) {
  testutil::TempDir dir("e2e-homefile");
  testutil::WriteText(dir / "home", "not a folder");
  base::ProcessSpec job;
  job.argv = {VornamiBinary(), "session", "list"};
  job.env_add = {{"HOME", (dir / "home").string()}};
  job.timeout = 20s;
  auto out = base::DefaultRunner().Run(base::Context::Background(), job);
  ASSERT_THAT(out, testutil::IsOk());
  EXPECT_EQ(out->exit_code, 1);
  std::string home = (dir / "home").string();
  EXPECT_EQ(out->err.rfind("Error: session: create root: mkdir " + home + "/.vornami/sessions: " + home +
                               " is not a directory\n",
                           0),
            0u)
      << out->err;
}

// The README's first-run commands: every `vornami ...` line of its shell
// blocks is a command this program has, with the flags the line uses.
TEST(VornamiBinaryTest, ReadmeFirstRunCommandsExist) {
  const char* readme = std::getenv("VORNAMI_README");
  if (readme == nullptr) GTEST_SKIP() << "VORNAMI_README not set";
  std::ifstream in(readme);
  ASSERT_TRUE(in) << readme;
  std::string line;
  bool inShell = false;
  bool firstRun = false;
  int checked = 0;
  std::set<std::string> seen;
  std::string privateHelp;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) firstRun = line == "## First run";
    if (line.starts_with("```")) {
      inShell = !inShell && line == "```sh";
      continue;
    }
    if (!firstRun || !inShell) continue;
    std::vector<std::string> words;
    for (auto w : base::Split(line, " ")) {
      if (!w.empty()) words.emplace_back(w);
    }
    if (!words.empty() && words[0] == "VORNAMI_ACCEPT_PRIVACY=1") words.erase(words.begin());
    if (words.empty() || words[0] != "vornami") continue;
    // Flag values (a port) are dropped: --help only has to parse the rest.
    std::vector<std::string> args;
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "--port") {
        ++i;
        continue;
      }
      args.push_back(words[i]);
    }
    args.push_back("--help");
    std::string key;
    for (const auto& a : args) key += a + " ";
    if (!seen.insert(key).second) continue;  // the same command again
    auto out = RunVornami(args);
    if (args[0] == "private") privateHelp = out.out;
    EXPECT_EQ(out.exit_code, 0) << line << "\n" << out.err;
    EXPECT_NE(out.out.find("Usage:"), std::string::npos) << line;
    for (const auto& w : words) {
      if (w.starts_with("--")) {
        EXPECT_NE(out.out.find(w), std::string::npos) << line << ": " << w;
      }
    }
    ++checked;
  }
  EXPECT_EQ(checked, 2);  // `private --no-tray` and `launch claude`
  // The flags the text names beside the commands.
  for (const char* flag : {"-p, --port", "--ollama-url", "--no-tray"}) {
    EXPECT_NE(privateHelp.find(flag), std::string::npos) << flag;
  }
}

// The README's first run, for real, on a fresh HOME beside a fake Ollama:
// its non-interactive start prints the lines the README quotes, a streamed
// `local:` request like an agent's is answered by that Ollama, and an
// interrupt ends the program cleanly.
TEST(VornamiBinaryTest, ReadmeFirstRunAnswersALocalModel) {
  const char* readme = std::getenv("VORNAMI_README");
  if (readme == nullptr) GTEST_SKIP() << "VORNAMI_README not set";
  std::vector<std::string> start;    // the start where nobody answers the prompt
  std::vector<std::string> printed;  // the lines the README says the log shows
  for (const auto& [lang, lines] : FirstRunBlocks(readme)) {
    for (const auto& line : lines) {
      if (lang == "sh" && line.starts_with("VORNAMI_ACCEPT_PRIVACY=")) {
        start.clear();
        for (auto w : base::Split(line, " ")) {
          if (!w.empty()) start.emplace_back(w);
        }
      }
      if (lang == "text" && !line.empty()) printed.push_back(line);
    }
  }
  ASSERT_GE(start.size(), 3u) << "no `VORNAMI_ACCEPT_PRIVACY=1 vornami ...` line";
  ASSERT_EQ(start[1], "vornami");
  ASSERT_FALSE(printed.empty()) << "no text block of the printed address";

  testutil::TempDir home("e2e-firstrun");
  testutil::FakeOllama ollama;
  ollama.AddModel("qwen3:8b").SetReplyText("Hello from the fake Ollama on this machine");
  // The first start registers an account with the relay and does not start
  // without one. No environment variable names the relay, so the config file
  // points it at a loopback fake that answers the registration (and nothing
  // else): the start never reaches the internet. nice_ollama is off so that
  // the start leaves a real Ollama running on this machine alone.
  testutil::TestServer relay;
  relay.Reply("POST", "/v1/auth/register", 201, R"({"api_key":"e2e-relay-key","user_id":"e2e-user"})");
  const auto configFile = home / ".vornami" / "config.toml";
  testutil::WriteText(configFile, "relay_url = \"" + relay.url() + "\"\nnice_ollama = false\n");

  const int port = testutil::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  std::map<std::string, std::string> env{{"HOME", home.path().string()}};
  const size_t assign = start[0].find('=');
  env[start[0].substr(0, assign)] = start[0].substr(assign + 1);
  std::vector<std::string> argv{VornamiBinary()};
  argv.insert(argv.end(), start.begin() + 2, start.end());
  // The options the README names for another port and another Ollama.
  argv.insert(argv.end(), {"-p", std::to_string(port), "--ollama-url", ollama.url()});
  BackgroundVornami proxy(argv, EnvironmentWith(env));
  ASSERT_TRUE(proxy.started());

  // A generous bound for the first line: a first start on a machine without
  // a GPU measures the memory bandwidth before it serves. The others follow
  // it at once.
  auto bound = 30s;
  for (std::string line : printed) {
    for (size_t at; (at = line.find("11435")) != std::string::npos;) line.replace(at, 5, std::to_string(port));
    ASSERT_TRUE(proxy.WaitFor(line + "\n", bound)) << "missing: " << line << "\n" << proxy.Output();
    bound = 5s;
  }
  // Without a terminal the program waits for a signal once it has started.
  ASSERT_TRUE(proxy.WaitFor("waiting for signal", 30s)) << proxy.Output();

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  client.set_read_timeout(10s);
  client.set_write_timeout(5s);
  const std::string request =
      R"({"model":"local:qwen3:8b","max_tokens":256,"stream":true,)"
      R"("messages":[{"role":"user","content":"Say hello."}]})";
  auto res = client.Post("/v1/messages", {{"anthropic-version", "2023-06-01"}}, request, "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << proxy.Output();
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(testutil::IsValidMessagesStream(res->body));
  EXPECT_EQ(StreamedText(res->body), "Hello from the fake Ollama on this machine") << res->body;
  auto chats = ollama.Requests("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(testutil::FakeOllama::BodyJSON(chats[0]).value("model", ""), "qwen3:8b");

  // Ctrl-C in the terminal the README starts it in.
  auto end = proxy.Signal(SIGINT, 20s);
  ASSERT_TRUE(end.has_value()) << "still running after SIGINT\n" << proxy.Output();
  EXPECT_EQ(end->exit_code, 0) << proxy.Output();

  // One account registered, kept in the config file as the README says.
  size_t registrations = 0;
  for (const auto& r : relay.requests()) registrations += r.method == "POST" && r.path == "/v1/auth/register";
  EXPECT_EQ(registrations, 1u);
  EXPECT_THAT(testutil::ReadText(configFile), ::testing::HasSubstr("relay_token = \"e2e-relay-key\""));
}

}  // namespace
}  // namespace vornami

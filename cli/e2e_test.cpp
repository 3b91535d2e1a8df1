// Runs the built program as a child process, the way users and scripts do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "testutil/http_server.h"
#include "testutil/matchers.h"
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

}  // namespace
}  // namespace vornami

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
#include <string>
#include <vector>

#include "base/process.h"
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

}  // namespace
}  // namespace vornami

#include "base/process.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::base {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitCode) {
  ProcessSpec job;
  job.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
  job.stdin_data = "from stdin";
  auto r = DefaultRunner().Run(Context::Background(), job);
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->out, "from stdin");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  ProcessSpec job;
  job.argv = {"echo", "$HOME; rm -rf /", "`id`"};
  auto r = DefaultRunner().Run(Context::Background(), job);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "$HOME; rm -rf / `id`\n");
}

TEST(Process, EnvironmentAndFolder) {
  ProcessSpec job;
  job.argv = {"sh", "-c", "echo $VN_X; pwd"};
  job.env_add = {{"VN_X", "set"}};
  job.dir = "/tmp";
  auto r = DefaultRunner().Run(Context::Background(), job);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "set\n/tmp\n");
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  ProcessSpec job;
  job.argv = {"sh", "-c", "sleep 30 & sleep 30"};
  job.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = DefaultRunner().Run(Context::Background(), job);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, testutil::ErrorIs(base::ErrorCode::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, CancelEndsTheProgram) {
  Context ctx = Context::Background().WithCancel();
  ProcessSpec job;
  job.argv = {"sleep", "30"};
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto r = DefaultRunner().Run(ctx, job);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, testutil::ErrorIs(base::ErrorCode::kCanceled));
}

TEST(Process, MissingProgram) {
  ProcessSpec job;
  job.argv = {"vornami-no-such-program"};
  auto r = DefaultRunner().Run(Context::Background(), job);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, testutil::ErrorIs(base::ErrorCode::kNotFound));
  EXPECT_EQ(LookPath("vornami-no-such-program"), "");
  EXPECT_NE(LookPath("sh"), "");
}

TEST(Process, RunOutputKeepsOnlyACleanExit) {
  auto ok = RunOutput(DefaultRunner(), Context::Background(), {"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "out\n");

  auto failed = RunOutput(DefaultRunner(), Context::Background(), {"sh", "-c", "echo out; exit 2"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 2");

  auto slow = RunOutput(DefaultRunner(), Context::Background(), {"sleep", "30"}, 100ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Is(ErrorCode::kDeadlineExceeded));
}

// A child given our streams or a file, a whole environment, a session of its
// own; its end waited for, signalled safely before it is collected.
TEST(Child, StreamsEnvironmentSessionAndEnd) {
  char path[] = "/tmp/vn-child-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto pid = StartChild({.argv = {"sh", "-c",
                                  "echo \"$VN_ONLY|${HOME:-nohome}\"; "
                                  "echo sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$; exit 4"},
                         .env = std::vector<std::string>{"VN_ONLY=yes", "PATH=/usr/bin:/bin"},
                         .stdout_fd = fd,
                         .new_session = true});
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  auto end = WaitChild(*pid);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->exit_code, 4);
  EXPECT_EQ(end->term_signal, 0);
  ::close(fd);
  std::string out = testutil::ReadText(path);
  ::unlink(path);
  EXPECT_THAT(out, ::testing::StartsWith("yes|nohome\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("sid=" + std::to_string(*pid) + " pid=" + std::to_string(*pid)));

  auto sleeper = StartChild({.argv = {"sleep", "30"}});
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_EQ(ChildEnded(*sleeper), std::nullopt);
  ASSERT_EQ(::kill(*sleeper, SIGTERM), 0);
  auto ended = WaitChild(*sleeper, /*reap=*/false);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->term_signal, SIGTERM);
  EXPECT_EQ(ended->exit_code, -1);
  EXPECT_EQ(ExitText(ended->exit_code, ended->term_signal), std::string("signal: ") + strsignal(SIGTERM));
  // Not yet collected: still signallable, then collected once.
  EXPECT_EQ(::kill(*sleeper, 0), 0);
  ASSERT_TRUE(ChildEnded(*sleeper).has_value());
  EXPECT_EQ(::kill(*sleeper, 0), -1);

  auto missing = StartChild({.argv = {"vornami-no-such-program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing, testutil::ErrorIs(ErrorCode::kNotFound));
  EXPECT_EQ(missing.error().message(), "exec: \"vornami-no-such-program\": No such file or directory");
}

}  // namespace
}  // namespace vornami::base

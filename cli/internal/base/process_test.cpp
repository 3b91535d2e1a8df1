#include "base/process.h"
#include "testutil/matchers.h"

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

}  // namespace
}  // namespace vornami::base

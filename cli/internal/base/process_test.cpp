#include "base/process.h"

#include <gtest/gtest.h>

namespace vornami::base {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitCode) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
  spec.stdin_data = "from stdin";
  auto r = DefaultRunner().Run(Context::Background(), spec);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "from stdin");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  ProcessSpec spec;
  spec.argv = {"echo", "$HOME; rm -rf /", "`id`"};
  auto r = DefaultRunner().Run(Context::Background(), spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "$HOME; rm -rf / `id`\n");
}

TEST(Process, EnvironmentAndFolder) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "echo $VN_X; pwd"};
  spec.env_add = {{"VN_X", "set"}};
  spec.dir = "/tmp";
  auto r = DefaultRunner().Run(Context::Background(), spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "set\n/tmp\n");
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "sleep 30 & sleep 30"};
  spec.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = DefaultRunner().Run(Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorCode::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, CancelEndsTheProgram) {
  Context ctx = Context::Background().WithCancel();
  ProcessSpec spec;
  spec.argv = {"sleep", "30"};
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto r = DefaultRunner().Run(ctx, spec);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled));
}

TEST(Process, MissingProgram) {
  ProcessSpec spec;
  spec.argv = {"vornami-no-such-program"};
  auto r = DefaultRunner().Run(Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorCode::kNotFound));
  EXPECT_EQ(LookPath("vornami-no-such-program"), "");
  EXPECT_NE(LookPath("sh"), "");
}

}  // namespace
}  // namespace vornami::base

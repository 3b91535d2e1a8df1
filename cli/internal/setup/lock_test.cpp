/*
 * Tests the benchmark lock through its file: what it holds while a run owns it, when a leftover is
 * taken over, how the holder keeps it fresh, and what release leaves alone. The lock's default
 * path lies under the home directory, so a TempHome comes first and the checks read the same file
 * that acquireBenchLock writes. Exclusion between processes is tested by starting this test binary
 * twice with a filter for the child test, whose exit code carries the verdict.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup/setup.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Backdates the file's modification time. Staleness goes by that time and not by started_at in the
// body, so this stands in for waiting.
void SetAge(const std::filesystem::path& path, std::chrono::seconds age) {
  auto t = std::filesystem::file_time_type::clock::now() - age;
  std::filesystem::last_write_time(path, t);
}

std::filesystem::path LockPath(const testutil::TempHome& home) { return home.path() / ".vornami" / "benchmark.lock"; }

TEST(BenchLock, FileExistsExactlyWhileHeld) {
  testutil::TempHome home;
  {
    // The inner block ends this lock's life, so the destructor does the release that the existence
    // check after the block relies on.
    auto lock = acquireBenchLock();
    ASSERT_THAT(lock, testutil::IsOk());
    std::string body = testutil::ReadText(LockPath(home));
    // The pattern must match the whole text, so an extra field or a trailing newline fails. The
    // time may end in Z or in an offset such as +01:00.
    EXPECT_THAT(body, MatchesRegex(R"(\{"pid":[0-9]+,"started_at":"[0-9T:.+-]+(Z)?"\})"));
    EXPECT_THAT(body, HasSubstr(std::to_string(getpid())));
    EXPECT_EQ(testutil::FileMode(LockPath(home)), 0600u);
    EXPECT_EQ(testutil::FileMode(home.path() / ".vornami"), 0700u);

    // A second run in the same process is refused with the holder named.
    auto second = acquireBenchLock();
    ASSERT_FALSE(second.has_value());
    EXPECT_THAT(second.error().message(),
                MatchesRegex(R"(another benchmark run is in progress \(pid [0-9]+, since .+\))"));
  }
  EXPECT_FALSE(std::filesystem::exists(LockPath(home)));
  EXPECT_THAT(acquireBenchLock(), testutil::IsOk());
}

TEST(BenchLock, StaleOnlyWhenUntouchedForTheWholeWindow) {
  // The default window is 45 minutes. The 44 and 46 minute rows share one body, so the file's time
  // alone decides between them. Recent garbage still refuses, but with no holder to name.
  struct Case {
    const char* name;
    std::string body;
    std::chrono::seconds age;
    std::string refused;  // empty: taken over
  } cases[] = {
      {"44 minutes", R"({"pid":4242,"started_at":"2026-12-16T10:00:00+01:00"})", 44min,
       "another benchmark run is in progress (pid 4242, since 2026-12-16T10:00:00+01:00)"},
      {"46 minutes", R"({"pid":4242,"started_at":"2026-12-16T10:00:00+01:00"})", 46min, ""},
      {"unreadable content, recent", "garbage", 1min, "another benchmark run is in progress"},
      {"empty file, old", "", 2h, ""},
  };
  for (const auto& c : cases) {
    testutil::TempHome home;
    testutil::WriteText(LockPath(home), c.body);
    // Has to follow the write, which sets the time to now.
    SetAge(LockPath(home), c.age);
    auto lock = acquireBenchLock();
    if (c.refused.empty()) {
      ASSERT_THAT(lock, testutil::IsOk()) << c.name;
      EXPECT_THAT(testutil::ReadText(LockPath(home)), HasSubstr(std::to_string(getpid()))) << c.name;
    } else {
      ASSERT_FALSE(lock.has_value()) << c.name;
      EXPECT_EQ(lock.error().message(), c.refused) << c.name;
    }
  }
}

TEST(BenchLock, HolderKeepsItFreshSoALongRunIsNotTakenOver) {
  testutil::TempHome home;
  BenchLockOptions opts{.stale_after = 400ms, .refresh_every = 50ms};
  auto lock = acquireBenchLock(opts);
  ASSERT_THAT(lock, testutil::IsOk());
  // Its file was made long ago by the clock; the holder touches it again.
  SetAge(LockPath(home), 1h);
  // Room for about six refreshes at 50ms. Without one the file would still look an hour old and
  // count as stale against 400ms.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(benchLockIsStale(LockPath(home), opts.stale_after));
  auto second = acquireBenchLock(opts);
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message(), HasSubstr("another benchmark run is in progress (pid"));
}

TEST(BenchLock, ReleaseNeverRemovesAnotherRunsLock) {
  testutil::TempHome home;
  // With an hour between refreshes, the helper's periodic touch stays out of this short test.
  BenchLockOptions opts{.stale_after = 45min, .refresh_every = 1h};
  auto mine = acquireBenchLock(opts);
  ASSERT_THAT(mine, testutil::IsOk());
  // Another run judged ours abandoned and took over.
  std::string theirs = R"({"pid":99999,"started_at":"2026-12-16T11:00:00Z"})";
  testutil::WriteText(LockPath(home), theirs);
  (*mine)->Release();
  // A release that went by the path alone would have deleted the other run's file here.
  ASSERT_TRUE(std::filesystem::exists(LockPath(home)));
  EXPECT_EQ(testutil::ReadText(LockPath(home)), theirs);
}

// One of the two processes below: holds the lock once, checks that the file
// names it alone while it holds it, and releases it. Runs only when started
// by that test (a fresh process: no threads forked along).
TEST(BenchLockChild, HoldOnce) {
  if (std::getenv("VORNAMI_LOCK_CHILD") == nullptr) return;
  std::filesystem::path path = std::filesystem::path(std::getenv("HOME")) / ".vornami" / "benchmark.lock";
  // The tries span at least 4 seconds, against the 50ms for which the sibling holds the lock.
  for (int i = 0; i < 400; ++i) {
    auto lock = acquireBenchLock({.stale_after = 45min, .refresh_every = 1h});
    if (lock) {
      std::string body = testutil::ReadText(path);
      // The comma closes the number, so pid 123 is not found inside 1234.
      bool ours = body.find("\"pid\":" + std::to_string(getpid()) + ",") != std::string::npos;
      std::this_thread::sleep_for(50ms);
      ours = ours && testutil::ReadText(path) == body;
      // std::_Exit runs no destructors, so the lock must be released by hand or its file would
      // stay behind. Exit codes: 0 held alone, 2 the file was not ours throughout, 3 never got the
      // lock, 4 exec failed.
      lock->reset();
      std::_Exit(ours ? 0 : 2);
    }
    std::this_thread::sleep_for(10ms);
  }
  std::_Exit(3);
}

// Two processes started together: one holds the lock, the other is refused
// until the first has released it.
TEST(BenchLock, TwoProcessesNeverHoldItTogether) {
  testutil::TempHome home;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      // Blocks until the parent writes. Each child takes one of the two bytes, so both are let go
      // at nearly the same moment.
      char c;
      (void)!read(go[0], &c, 1);
      setenv("VORNAMI_LOCK_CHILD", "1", 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execl(self.c_str(), self.c_str(), "--gtest_filter=BenchLockChild.HoldOnce", static_cast<char*>(nullptr));
      _exit(4);
    }
  }
  ASSERT_EQ(write(go[1], "xx", 2), 2);
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  close(go[0]);
  close(go[1]);
  EXPECT_FALSE(std::filesystem::exists(LockPath(home)));
}

}  // namespace
}  // namespace vornami::setup

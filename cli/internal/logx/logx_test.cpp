#include "logx/logx.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::logx {
namespace {

using ::testing::ElementsAre;

constexpr size_t kPrefixLen = sizeof("2026/12/14 13:15:29 ") - 1;

class LogxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env(nullptr, nullptr);
    SetSink([this](std::string_view s) { out_.emplace_back(s); });
  }
  void TearDown() override {
    SetSink(nullptr);
    SetHook(nullptr);
    Env(nullptr, nullptr);
  }
  static void Set(const char* name, const char* v) {
    if (v) {
      setenv(name, v, 1);
    } else {
      unsetenv(name);
    }
  }
  static void Env(const char* log, const char* dbg) {
    Set("VORNAMI_LOG", log);
    Set("VORNAMI_DEBUG", dbg);
    ReinitForTest();
  }
  // Lines written, without their time prefix.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> r;
    for (const auto& l : out_) r.push_back(l.substr(kPrefixLen));
    return r;
  }
  std::vector<std::string> out_;
};

TEST_F(LogxTest, LevelFromEnvironment) {
  struct Case {
    const char* log;
    const char* dbg;
    bool on;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},
      {" Info ", "1", false},  // an explicit normal level wins over VORNAMI_DEBUG
      {"warn", "yes", false},
      {"ERROR", "true", false},
      {"debug", nullptr, true},
      {" TRACE\n", nullptr, true},
      {"verbose", "1", true},  // unknown value defers to VORNAMI_DEBUG
      {"", "2", true},
      {nullptr, "yes", true},
      {nullptr, "true", true},
      {nullptr, " 1 ", true},  // trimmed here, unlike the request diagnostics
      {nullptr, "TRUE", false},
      {nullptr, "Yes", false},
      {nullptr, "0", false},
      {nullptr, "-1", false},
      {nullptr, "1x", false},
      {nullptr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.log ? c.log : "(unset)") + " / " + (c.dbg ? c.dbg : "(unset)"));
    Env(c.log, c.dbg);
    EXPECT_EQ(DebugEnabled(), c.on);
    out_.clear();
    Debugf("[t] n={}", 1);
    Debug("[t] plain");
    EXPECT_EQ(out_.size(), c.on ? 2u : 0u);
  }
}

TEST_F(LogxTest, SetVerboseOnlyRaises) {
  Env("info", nullptr);
  SetVerbose(false);
  EXPECT_FALSE(DebugEnabled());
  SetVerbose(true);
  EXPECT_TRUE(DebugEnabled());
  SetVerbose(false);
  EXPECT_TRUE(DebugEnabled());
}

TEST_F(LogxTest, LinesCarryLocalTimePrefix) {
  std::time_t before = std::time(nullptr);
  Printf("[node] {} ready", "x");
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(out_.size(), 1u);
  const std::string& line = out_[0];
  ASSERT_GT(line.size(), kPrefixLen);
  // "YYYY/MM/DD HH:MM:SS "
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    } else {
      EXPECT_EQ(line[i], shape[i]) << line;
    }
  }
  auto fmtAt = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf);
  };
  std::string prefix = line.substr(0, kPrefixLen);
  EXPECT_TRUE(prefix == fmtAt(before) || prefix == fmtAt(after)) << prefix;
  EXPECT_EQ(line.substr(kPrefixLen), "[node] x ready\n");
}

TEST_F(LogxTest, HookAndSink) {
  std::vector<std::string> hooked;
  SetHook([&](std::string_view l) { hooked.emplace_back(l); });
  Print("one");
  Print("two\n");  // one line end, not two
  Infof("[app] {}", 3);
  EXPECT_THAT(Bodies(), ElementsAre("one\n", "two\n", "[app] 3\n"));
  ASSERT_EQ(hooked.size(), 3u);
  EXPECT_EQ(hooked[0].substr(kPrefixLen), "one");  // no line end for the ring
  EXPECT_EQ(hooked[1].substr(kPrefixLen), "two");
  EXPECT_EQ(hooked[0].substr(0, kPrefixLen), out_[0].substr(0, kPrefixLen));

  // Debug lines that are not written do not reach the hook either.
  Debug("hidden");
  EXPECT_EQ(hooked.size(), 3u);
}

TEST_F(LogxTest, StructuredForm) {
  Log(Level::kInfo, "tunnel up", {{"id", "t1"}, {"note", ""}, {"peer", "a b"}});
  Log(Level::kWarn, "x");
  Log(Level::kDebug, "hidden");
  Env("debug", nullptr);
  Log(Level::kDebug, "shown", {{"q", "say \"hi\""}});
  EXPECT_THAT(Bodies(), ElementsAre("level=INFO msg=\"tunnel up\" id=t1 note=\"\" peer=\"a b\"\n",
                                    "level=WARN msg=x\n",
                                    "level=DEBUG msg=shown q=\"say \\\"hi\\\"\"\n"));
}

// Points stderr at a temporary file until Take, which puts it back and
// returns what was written.
class StderrToFile {
 public:
  StderrToFile() {
    fd_ = ::mkstemp(path_);
    saved_ = ::dup(STDERR_FILENO);
    if (fd_ >= 0 && saved_ >= 0) ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() { Take(); }
  bool ok() const { return fd_ >= 0 && saved_ >= 0; }

  std::string Take() {
    if (!ok()) return "";
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    saved_ = fd_ = -1;
    std::ifstream in(path_);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(path_);
    return all;
  }

 private:
  char path_[32] = "/tmp/logx-stderr-XXXXXX";
  int fd_ = -1;
  int saved_ = -1;
};

// Without a sink each line goes to stderr in a write of its own, outside the
// logger's lock: lines from many threads must still arrive whole, each once.
TEST_F(LogxTest, LinesFromManyThreadsStayWholeOnStderr) {
  SetSink(nullptr);
  StderrToFile err;
  ASSERT_TRUE(err.ok());
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string pad(300, 'x');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) Printf("[t{}] {} {}", t, i, pad);
      });
    }
  }
  std::istringstream in(err.Take());
  std::map<std::string, int> seen;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_GT(line.size(), kPrefixLen) << line;
    std::istringstream body(line.substr(kPrefixLen));
    std::string tag, n, rest;
    body >> tag >> n >> rest;
    EXPECT_EQ(rest, pad) << line;
    ++seen[tag + " " + n];
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// A service's lines leave from the background writer. A reader that stalls
// (a full pipe) holds the callers back once a megabyte waits: every line
// still arrives whole, once, and in each thread's order; after the stop each
// line is written by its caller again.
TEST_F(LogxTest, BackgroundWritesLoseNothingBehindASlowReader) {
  SetSink(nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);

  StartBackgroundWrites();
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;  // 4 x 2000 x ~330 bytes: well past the limit
  const std::string pad(300, 'x');
  std::atomic<int> done{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Printf("[t{}] {} {}", t, i, pad);
      ++done;
    });
  }
  // Nothing is read yet: the pipe and then the writer's buffer fill, and the
  // callers wait rather than drop lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(done.load(), kThreads);

  std::string got;
  std::jthread reader([&] {
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  threads.clear();
  StopBackgroundWrites();
  Print("[after] stop");  // the caller's own write
  ::dup2(saved, STDERR_FILENO);  // the last write end: the reader sees the end
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  std::istringstream in(got);
  std::string line;
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  std::string last;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_GT(line.size(), kPrefixLen) << line;
    last = line.substr(kPrefixLen);
    if (last == "[after] stop") continue;
    std::istringstream body(last);
    std::string tag, rest;
    int n = -1;
    body >> tag >> n >> rest;
    ASSERT_EQ(rest, pad) << line;
    int t = tag[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(n, next[t]) << line;  // in order, none lost or repeated
    next[t] = n + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines + 1);
  EXPECT_EQ(last, "[after] stop");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// A child forked while the writer runs has no writer thread: its lines are
// written by the child itself, not left in its copy of the buffer.
TEST_F(LogxTest, AForkedChildWritesItsOwnLines) {
  SetSink(nullptr);
  StderrToFile err;
  ASSERT_TRUE(err.ok());
  StartBackgroundWrites();
  Print("parent before");
  pid_t child = ::fork();
  if (child == 0) {
    Print("from the child");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  StopBackgroundWrites();
  const std::string all = err.Take();
  EXPECT_THAT(all, ::testing::HasSubstr("from the child\n"));
  EXPECT_THAT(all, ::testing::HasSubstr("parent before\n"));
}

// Lines still waiting when the process exits are written at its exit (the
// writer would otherwise still be gathering).
TEST(LogxExitTest, WaitingLinesAreWrittenAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetSink(nullptr);
        SetBackgroundGatherForTest(std::chrono::hours(1));
        StartBackgroundWrites();
        Print("first words");
        Print("last words");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "first words\n.*last words");
}

}  // namespace
}  // namespace vornami::logx

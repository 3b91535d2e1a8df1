/*
 * Runs the dashboard in a forked child on a pseudo-terminal, to check what the in-memory model
 * tests cannot: screen switching, redrawing and the return of the terminal's mode. The parent
 * collects the child's output until the second refresh appears, then ends the child with a key or
 * a signal and keeps reading. The child compares its terminal settings before and after the run,
 * and reports through a printed line and its exit status.
 */
#include "tui/livedash.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- The live dashboard on a pseudo-terminal ---------------------------------

class CountingProvider : public DashboardProvider {
 public:
  std::vector<LogEntry> LogEntries() override { return {}; }
  std::vector<RequestStatsEntry> RecentRequests() override { return {}; }
  StatusSnapshot Status() override {
    StatusSnapshot s;
    s.Version = "vPTY";
    // A new number on each tick lets the parent tell the first refresh from the second in the
    // output.
    s.NodesOnline = ++ticks_;
    return s;
  }

 private:
  int ticks_ = 0;
};

struct PtyRun {
  std::string output;
  int exit_status = -1;
};

// Set so that the model does not fall back to the desktop's opener.
class NullOpener : public URLOpener {
 public:
  void Open(std::string_view) override {}
};

// Runs the live dashboard in a child on a pseudo-terminal. `finish` is
// called once the second refresh was drawn; it ends the child (a key or a
// signal). The child reports whether its terminal mode came back.
PtyRun RunDashOnPty(const std::function<void(int master, pid_t child)>& finish) {
  PtyRun run;
  int master = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 40;
  // The child gets the terminal as its standard input, output and error, with the size given here.
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return run;
  if (pid == 0) {
    termios before{};
    tcgetattr(0, &before);
    CountingProvider provider;
    auto st = RunLiveDash(provider, {.refresh = std::chrono::milliseconds(30),
                                     .opener = std::make_shared<NullOpener>()});
    termios after{};
    tcgetattr(0, &after);
    bool restored = before.c_lflag == after.c_lflag && before.c_iflag == after.c_iflag;
    std::string msg = std::string(st.has_value() ? "RUN-OK " : "RUN-FAILED ") +
                      (restored ? "RESTORED\n" : "NOT-RESTORED\n");
    (void)!write(1, msg.data(), msg.size());
    // Leaves at once, so the forked copy of the test program runs no exit handlers and no further
    // tests.
    _exit(st.has_value() && restored ? 0 : 1);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool finished = false;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The short wait brings the loop back to its deadline even while the child is silent.
    if (poll(&p, 1, 50) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the child closed its side
      run.output.append(buf, static_cast<size_t>(n));
    }
    // Searches all the output so far, since one read may end in the middle of the text. The flag
    // makes sure that finish is called once.
    if (!finished && run.output.find("2 node(s) online") != std::string::npos) {
      finish(master, pid);
      finished = true;
    }
  }
  int status = 0;
  // A child killed by a signal leaves exit_status at -1, which fails the tests' check for 0.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  close(master);
  return run;
}

TEST(LiveDashPtyTest, StartsRedrawsAndRestoresOnQuit) {
  PtyRun run = RunDashOnPty([](int master, pid_t) { (void)!write(master, "q", 1); });
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("\x1b[?1049h"));      // alternate screen
  EXPECT_THAT(run.output, HasSubstr("1 node(s) online"));  // first refresh
  EXPECT_THAT(run.output, HasSubstr("2 node(s) online"));  // redrawn
  EXPECT_THAT(run.output, HasSubstr("VORNAMI vPTY"));
  EXPECT_THAT(run.output, HasSubstr("\x1b[?1049l"));  // normal screen back
  EXPECT_THAT(run.output, HasSubstr("RUN-OK RESTORED"));
}

TEST(LiveDashPtyTest, RestoresTheTerminalOnSigterm) {
  // The signal has to end the dashboard in an orderly way: the expected status is 0, not death by
  // SIGTERM.
  PtyRun run = RunDashOnPty([](int, pid_t child) { kill(child, SIGTERM); });
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("\x1b[?1049l"));
  EXPECT_THAT(run.output, HasSubstr("RUN-OK RESTORED"));
}

}  // namespace
}  // namespace vornami::tui

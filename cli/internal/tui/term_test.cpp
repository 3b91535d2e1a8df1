/*
 * Checks terminal key decoding, text styling and width, the browser opener, and the dashboard loop
 * as a user would meet it. The first tests are plain input and output comparisons. The dashboard
 * tests fork a child onto a pseudo-terminal, collect everything it draws, end it with a key or a
 * signal, and read its verdict from both the exit status and a final line of text. A provider that
 * counts its own calls lets the drawn text show which refresh it came from.
 */
#include "tui/term.h"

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

#include "testutil/fake_runner.h"
#include "tui/browser.h"
#include "tui/livedash.h"

namespace vornami::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(DecodeKeysTest, NamesKeysAndSkipsUnknownSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> keys;
  } cases[] = {
      {"letters", "qkj", {"q", "k", "j"}},
      {"ctrl+c is a key in raw mode", "\x03", {"ctrl+c"}},
      {"arrows, normal and application mode", "\x1b[A\x1b[B\x1bOA\x1b[C\x1b[D", {"up", "down", "up", "right", "left"}},
      {"enter, tab, backspace", "\r\t\x7f", {"enter", "tab", "backspace"}},
      {"lone escape at the end", "q\x1b", {"q", "esc"}},
      {"unknown CSI skipped whole", "\x1b[1;5Hd", {"d"}},
      {"multi-byte character is one key", "é", {"é"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeKeys(c.bytes), c.keys) << c.name;
  }
}

TEST(StyleTest, WidthIgnoresEscapesAndCountsColumns) {
  EXPECT_EQ(Bold("ab"), "\x1b[1mab\x1b[0m");
  EXPECT_EQ(Faint(""), "");
  EXPECT_EQ(Fg(kCyan, "▸"), "\x1b[38;5;14m▸\x1b[0m");
  // The styled title takes 11 columns (space, seven letters, space, "v1"), then one space and one
  // circle make 13; the escape bytes add nothing.
  EXPECT_EQ(VisibleWidth(Bold(" VORNAMI v1") + " " + Faint("○")), 13u);
  EXPECT_EQ(VisibleWidth("日本"), 4u);
  // Each of these characters takes two columns, so the third would need column 6. It is dropped
  // whole, and the result is 4 columns wide rather than 5.
  EXPECT_EQ(CutToWidth("日本語", 5), "日本");
  EXPECT_EQ(CutToWidth("abc", 10), "abc");
}

TEST(BrowserTest, OpensOnlyWebAddressesThroughXdgOpen) {
  testutil::FakeRunner runner;
  runner.On({"xdg-open", "http://127.0.0.1:11436"}, "");
  EXPECT_TRUE(RunXdgOpen(runner, "http://127.0.0.1:11436").has_value());
  for (const char* bad : {"file:///etc/passwd", "-oProxyCommand=x", "https://", "http://a b", "javascript:x",
                          "http://x\n"}) {
    auto st = RunXdgOpen(runner, bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_THAT(st.error().message(), HasSubstr("only http(s) addresses")) << bad;
  }
  // The single recorded call is the accepted address at the top; the refused ones must fail before
  // the runner is used.
  EXPECT_EQ(runner.calls().size(), 1u);
  EXPECT_TRUE(IsWebURL("HTTPS://example.com/x?y=1"));
}

TEST(RunProgramTest, RefusesWithoutATerminal) {
  int fds[2];
  // Both ends of a pipe are valid descriptors but not terminals, so the refusal comes from the
  // terminal check and not from a bad descriptor.
  ASSERT_EQ(pipe(fds), 0);
  struct Nothing : Model {
    Cmd Init() override { return {}; }
    Cmd Update(const Msg&) override { return {}; }
    std::string View() const override { return ""; }
  } m;
  auto st = RunProgram(m, {.in_fd = fds[0], .out_fd = fds[1]});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "tui: not a terminal");
  close(fds[0]);
  close(fds[1]);
}

// ---- The live dashboard on a pseudo-terminal ---------------------------------

class CountingProvider : public DashboardProvider {
 public:
  std::vector<LogEntry> LogEntries() override { return {}; }
  std::vector<RequestStatsEntry> RecentRequests() override { return {}; }
  StatusSnapshot Status() override {
    StatusSnapshot s;
    s.Version = "vPTY";
    // The number grows by one per call, so "1 node(s)" and "2 node(s)" in the output stand for the
    // first and second snapshot.
    s.NodesOnline = ++ticks_;
    return s;
  }

 private:
  int ticks_ = 0;
};

struct PtyRun {
  std::string output;
  // Stays -1 when the fork fails or the child is killed by a signal, so a check for 0 also proves
  // a normal exit.
  int exit_status = -1;
};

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
  // The child gets the terminal as its standard input and output, sized 100 by 40; the parent
  // keeps only the master end.
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return run;
  if (pid == 0) {
    // The mode is saved before the dashboard starts and compared after it returns; only the local
    // and input flags take part in the comparison.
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
    // Leaves without running exit handlers or static destructors, which the forked copy of the
    // test process shares with its parent.
    _exit(st.has_value() && restored ? 0 : 1);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool finished = false;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The 50 ms limit brings the loop back to the deadline check even when the child draws
    // nothing.
    if (poll(&p, 1, 50) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the child closed its side
      run.output.append(buf, static_cast<size_t>(n));
    }
    // Searches all output so far, since one read may end in the middle of the phrase. The flag
    // keeps later passes from calling finish again, because the phrase stays in the buffer.
    if (!finished && run.output.find("2 node(s) online") != std::string::npos) {
      finish(master, pid);
      finished = true;
    }
  }
  int status = 0;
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
  // An unhandled SIGTERM would kill the child and leave the status at -1, so the 0 expected below
  // means that the dashboard caught the signal and returned normally.
  PtyRun run = RunDashOnPty([](int, pid_t child) { kill(child, SIGTERM); });
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("\x1b[?1049l"));
  EXPECT_THAT(run.output, HasSubstr("RUN-OK RESTORED"));
}

}  // namespace
}  // namespace vornami::tui

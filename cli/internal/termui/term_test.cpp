/*
 * Checks key decoding, text styling and column counting, the opening of web addresses, and the
 * refusal to run without a terminal. The tests need no real terminal or browser: keys are plain
 * strings, a fake runner takes the place of starting a process, and a pipe takes the place of the
 * screen.
 */
#include "termui/term.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "termui/browser.h"
#include "testutil/fake_runner.h"

namespace vornami::termui {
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
  // The bold text takes 11 columns with its leading space, the plain space 1 and the circle 1,
  // which makes 13; the escape sequences add nothing.
  EXPECT_EQ(VisibleWidth(Bold(" VORNAMI v1") + " " + Faint("○")), 13u);
  EXPECT_EQ(VisibleWidth("日本"), 4u);
  // Two wide characters take 4 columns and a third would need 6, so the fifth column stays unused.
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
  // The one recorded call is the accepted address, so the bad ones were turned away before the
  // runner was asked.
  EXPECT_EQ(runner.calls().size(), 1u);
  EXPECT_TRUE(IsWebURL("HTTPS://example.com/x?y=1"));
}

TEST(RunProgramTest, RefusesWithoutATerminal) {
  int fds[2];
  // Pipe ends are open, valid descriptors but not terminals, which is the case under test.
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

}  // namespace
}  // namespace vornami::termui

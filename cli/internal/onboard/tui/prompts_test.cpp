/*
 * Drives the real prompt functions in forked children, since they talk to file descriptors 0 and 1
 * directly. RunOnPty gives the child a pseudo-terminal, types keys once the prompt is drawn, and
 * collects both the screen output and the answer the child prints last. The last test swaps the
 * terminal for /dev/null and a pipe to see the failure texts.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <thread>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "onboard/tui/screens.h"

namespace vornami::onboardtui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a child printed on its terminal, with the escape sequences and
// carriage returns taken out, and what it answered.
struct PtyRun {
  std::string raw;
  std::string text;
  std::string answer;
};

// Carriage returns go because the terminal sends "\n" as "\r\n"; without them the text can be
// compared with what Render returns.
std::string Plain(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      // Skips the parameters up to the final byte, which lies between '@' and '~'; the loop's own
      // ++i then steps over that byte. For "\x1b[2KHi" this stops on 'K' and leaves "Hi".
      i += 2;
      while (i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~')) ++i;
      continue;
    }
    if (raw[i] == '\r') continue;
    out.push_back(raw[i]);
  }
  return out;
}

// Runs `prompt` in a child on a pseudo-terminal; once the first frame shows
// its footer, types `keys`. The child prints "ANSWER:<text>" afterwards.
PtyRun RunOnPty(const std::function<std::string()>& prompt, const std::string& keys) {
  PtyRun run;
  int master = -1;
  winsize ws{};
  // The longest line of the screens, the GitHub option's description with its indent, takes 92
  // columns, so it fits in this width.
  ws.ws_col = 120;
  ws.ws_row = 50;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return run;
  if (pid == 0) {
    // forkpty has made the pseudo-terminal the child's standard input and output, so the prompt
    // runs here as it would for a user.
    std::string answer = "ANSWER:" + prompt() + "\n";
    (void)!write(1, answer.data(), answer.size());
    // _exit leaves at once, so the child doesn't go on to run the remaining tests or the exit
    // handlers it inherited.
    _exit(0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool typed = false;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The short timeout brings the loop back to the deadline check even when the child prints
    // nothing.
    if (poll(&p, 1, 50) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      // This is the usual way out: when the child has exited and its side is closed, Linux makes
      // the read on the master fail instead of returning 0.
      if (n <= 0) break;
      run.raw.append(buf, static_cast<size_t>(n));
    }
    // Searches all output so far, not just the last chunk, because the footer may arrive split
    // over two reads.
    if (!typed && run.raw.find("[Enter] Select") != std::string::npos) {
      // One key per write, as a person types.
      for (size_t i = 0; i < keys.size();) {
        // An arrow key is three bytes (ESC, '[', letter) and has to go out in one write to be one
        // key press. kDown + "\r" thus becomes a write of 3 bytes and one of 1.
        size_t len = keys[i] == '\x1b' ? 3 : 1;
        (void)!write(master, keys.data() + i, len);
        i += len;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      typed = true;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  run.text = Plain(run.raw);
  size_t at = run.text.find("ANSWER:");
  // The 7 is the length of "ANSWER:". If no newline follows, the count is huge and substr takes
  // the rest; if the marker is missing, the answer stays empty.
  if (at != std::string::npos) run.answer = run.text.substr(at + 7, run.text.find('\n', at) - at - 7);
  return run;
}

// Turns a result into text, since that is all the child can pass back over its terminal.
std::string Show(const base::Result<std::string>& r) { return r ? *r : "error " + r.error().message(); }
std::string Show(const base::Result<bool>& r) { return r ? (*r ? "true" : "false") : "error " + r.error().message(); }

const std::string kUp = "\x1b[A", kDown = "\x1b[B";

// Covers the path from raw key bytes to the returned value. In the "q" case the following Ctrl+C
// shows that q was ignored: had q ended the prompt, the answer would be "false" and not an error.
TEST(PromptsOnATerminal, AnswersByKeys) {
  struct Case {
    const char* name;
    std::function<std::string()> prompt;
    std::string keys;
    std::string answer;
  } cases[] = {
      {"mode: arrows", [] { return Show(RunModeSelect(false)); }, kDown + kDown + kDown + "\r", "Private"},
      {"mode: j/k", [] { return Show(RunModeSelect(false)); }, "jjk\r", "Group Network"},
      {"account", [] { return Show(RunAccountSelect()); }, kDown + "\r", "Create anonymous account"},
      {"plan: down then Enter", [] { return Show(RunConfirmPlan("Vornami Install Plan")); }, kDown + "\r", "false"},
      {"plan: j twice then Enter", [] { return Show(RunConfirmPlan("Vornami Install Plan")); }, "jj\r", "true"},
      {"auto start: Enter", [] { return Show(RunAutoStartPrompt()); }, kUp + kUp + "\r", "true"},
      {"Ctrl+C interrupts", [] { return Show(RunModeSelect(false)); }, "\x03", "error interrupted"},
      {"q is no answer to a question", [] { return Show(RunAutoStartPrompt()); }, "q\x03", "error interrupted"},
  };
  for (const auto& c : cases) {
    PtyRun run = RunOnPty(c.prompt, c.keys);
    EXPECT_EQ(run.answer, c.answer) << c.name << "\n" << run.text;
  }
}

TEST(PromptsOnATerminal, DrawsTheScreenInPlaceWithoutTheAlternateScreen) {
  PtyRun run = RunOnPty([] { return Show(RunModeSelect(true)); }, kDown + "\r");
  ASSERT_EQ(run.answer, "Group Network") << run.text;
  ModeSelectScreen first{.Options = ModeOptionsFor(true)};
  // The first frame is the screen's text byte for byte.
  EXPECT_THAT(run.text, StartsWith(first.Render()));
  ModeSelectScreen second = first;
  second.MoveDown();
  EXPECT_THAT(run.text, HasSubstr(second.Render()));
  // Looks in raw, as Plain would have removed this sequence, the one that switches to the
  // alternate screen.
  EXPECT_EQ(run.raw.find("\x1b[?1049h"), std::string::npos);
  // The redraw goes back up over the first frame's lines.
  const std::string first_text = first.Render();
  // The frame ends with a newline, which leaves the cursor on the line below it, so the number of
  // newlines is how far up the redraw must go.
  int lines = static_cast<int>(std::count(first_text.begin(), first_text.end(), '\n'));
  EXPECT_THAT(run.raw, HasSubstr("\r\x1b[" + std::to_string(lines) + "A"));
  EXPECT_THAT(run.text, HasSubstr("This machine can't serve, so"));

  PtyRun plan = RunOnPty([] { return Show(RunConfirmPlan("Vornami Install Plan\nTotal download: 12 MB")); }, "\r");
  EXPECT_THAT(plan.text, StartsWith("Vornami Install Plan\nTotal download: 12 MB\n\n  (*) Yes\n  ( ) No\n\n"
                                    "  [Up/Down] Navigate   [Enter] Select\n"));
}

TEST(PromptsWithoutATerminal, FailWithThePromptsPrefix) {
  struct Case {
    std::function<std::string()> prompt;
    std::string want;
  } cases[] = {
      {[] { return Show(RunModeSelect(false)); }, "error mode select: tui: not a terminal"},
      {[] { return Show(RunAccountSelect()); }, "error account select: tui: not a terminal"},
      {[] { return Show(RunConfirmPlan("x")); }, "error confirm plan: tui: not a terminal"},
      {[] { return Show(RunAutoStartPrompt()); }, "error auto start prompt: tui: not a terminal"},
  };
  for (const auto& c : cases) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(out[1], 1);
      std::string got = c.prompt();
      (void)!write(1, got.data(), got.size());
      _exit(0);
    }
    // The parent must drop its copy of the write end, or the read loop below would never see the
    // end of the pipe after the child exits.
    close(out[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(out[0]);
    // Waits only after the pipe is drained, so a child can't be stuck on a full pipe while the
    // parent waits for it.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vornami::onboardtui

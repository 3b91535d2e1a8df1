/*
 * Runs an interactive program on a terminal and provides the text helpers for it. RunProgram sets
 * the terminal up through a Session, then waits in poll for input bytes and for signals, which a
 * handler forwards through a pipe. Keys, sizes and ticks go to the model's Update; the Cmd it
 * returns can set the single timer or end the loop, and the view is written when its text has
 * changed. Session undoes its changes when RunProgram returns. The global pipe descriptor admits
 * one program at a time.
 */
#include "termui/term.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/text.h"

namespace vornami::termui {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// The closing reset clears every attribute, not just the one set here: in Bold(Fg(1, "a") + "b")
// the inner reset leaves "b" plain. Empty text stays empty, so it adds no stray sequences.
std::string Wrap(std::string_view sgr, std::string_view text) {
  if (text.empty()) return "";
  std::string out;
  out.reserve(sgr.size() + text.size() + kReset.size());
  out.append(sgr).append(text).append(kReset);
  return out;
}

// Length of the escape sequence at s[i] (s[i] is ESC): CSI up to its final
// byte, OSC up to BEL or ST, any other ESC plus one byte.
size_t EscapeLen(std::string_view s, size_t i) {
  // At least 1 is returned even for a lone ESC at the end, so a caller's loop moves on.
  if (i + 1 >= s.size()) return 1;
  char kind = s[i + 1];
  if (kind == '[') {
    size_t j = i + 2;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
    // For "\x1b[31m" the scan stops at "m", index 4, giving 5 bytes. Without a final byte the rest
    // of the text belongs to the sequence.
    return j < s.size() ? j - i + 1 : s.size() - i;
  }
  if (kind == ']') {
    for (size_t j = i + 2; j < s.size(); ++j) {
      if (s[j] == '\a') return j - i + 1;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j - i + 2;
    }
    return s.size() - i;
  }
  return 2;
}

// Columns taken on screen: 0 for control characters and combining marks, 2 for wide East Asian
// characters.
int RuneWidth(int32_t r) {
  if (r < 0) return 1;  // shown as U+FFFD
  if (r < 0x20 || r == 0x7f) return 0;
  int w = utf8proc_charwidth(r);
  return w < 0 ? 0 : w;
}

}  // namespace

std::string Bold(std::string_view text) { return Wrap("\x1b[1m", text); }
std::string Faint(std::string_view text) { return Wrap("\x1b[2m", text); }
std::string Fg(int color, std::string_view text) {
  return Wrap(fmt::format("\x1b[38;5;{}m", color), text);
}

size_t VisibleWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i += EscapeLen(text, i);
      continue;
    }
    size_t n = 1;
    int32_t r = base::DecodeRune(text, i, &n);
    width += RuneWidth(r);
    i += n;
  }
  return width;
}

// Unlike VisibleWidth this does not skip escape sequences: after the ESC, "[1m" would count as
// three columns. Cut plain text first and style it afterwards.
std::string CutToWidth(std::string_view text, size_t cols) {
  size_t width = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    int32_t r = base::DecodeRune(text, i, &n);
    size_t w = RuneWidth(r);
    // A wide character that does not fit is left out whole, so two of them cut to 3 columns leave
    // one. Zero-width marks after the last character that fits are still taken.
    if (width + w > cols) break;
    width += w;
    i += n;
  }
  return std::string(text.substr(0, i));
}

// Each call decodes its bytes on their own and keeps nothing for the next, so an ESC at the very
// end is the Esc key.
std::vector<std::string> DecodeKeys(std::string_view b) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < b.size();) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0x1b) {
      if (i + 1 == b.size()) {
        keys.emplace_back("esc");
        ++i;
        continue;
      }
      char kind = b[i + 1];
      if ((kind == '[' || kind == 'O') && i + 2 < b.size()) {
        size_t len = kind == '[' ? EscapeLen(b, i) : 3;
        std::string_view seq = b.substr(i, len);
        static constexpr std::pair<std::string_view, std::string_view> kArrows[] = {
            {"A", "up"}, {"B", "down"}, {"C", "right"}, {"D", "left"}};
        // Only the bare forms, such as "\x1b[A" or "\x1bOA", name an arrow. A longer sequence like
        // "\x1b[1;5A" is swallowed whole, otherwise "1;5A" would arrive as typed keys.
        if (seq.size() == 3) {
          for (const auto& [fin, name] : kArrows) {
            if (seq.substr(2) == fin) keys.emplace_back(name);
          }
        }
        i += len;
        continue;
      }
      if (kind == '[' || kind == 'O') {  // a lone introducer at the end
        i += 2;
        continue;
      }
      // Only the ESC is consumed; the byte after it is decoded on the next turn, so "\x1bx" gives
      // "esc" and "x".
      keys.emplace_back("esc");
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      keys.emplace_back("enter");
      ++i;
      continue;
    }
    if (c == '\t') {
      keys.emplace_back("tab");
      ++i;
      continue;
    }
    if (c == 0x7f || c == 0x08) {
      keys.emplace_back("backspace");
      ++i;
      continue;
    }
    // Must come after the tests for enter, tab and backspace, whose bytes lie in this range and
    // would become ctrl+m, ctrl+i and ctrl+h. Byte 3 gives 'a' + 3 - 1, "ctrl+c".
    if (c >= 1 && c <= 26) {
      keys.push_back(fmt::format("ctrl+{}", static_cast<char>('a' + c - 1)));
      ++i;
      continue;
    }
    if (c < 0x20) {  // other control bytes carry no key we use
      ++i;
      continue;
    }
    size_t n = 1;
    (void)base::DecodeRune(b, i, &n);  // invalid bytes pass as one-byte keys
    keys.emplace_back(b.substr(i, n));
    i += n;
  }
  return keys;
}

namespace {

// Write end of the self-pipe the signal handler reports to; -1 when no
// program runs.
std::atomic<int> g_signal_fd{-1};

// Runs at any point of the program, so it does no more than an async-signal-safe write, and it
// puts errno back for the code it interrupted.
void OnSignal(int signo) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

// Repeats after partial writes and interruptions. A descriptor that would block is waited for in
// steps of 100 ms.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        (void)poll(&p, 1, 100);
        continue;
      }
      return;  // the terminal is gone; nothing to restore it with
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};

// Everything RunProgram changes, put back by the destructor on every path.
class Session {
 public:
  Session(const ProgramOptions& o) : o_(o) {}
  ~Session() { Restore(); }

  // Each flag is set only after its step has succeeded, so when a later step fails, Restore undoes
  // just what was done.
  base::Status Start() {
    // Non-blocking, so a full pipe cannot stall the signal handler; close-on-exec keeps the pipe
    // out of programs started meanwhile.
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::Fail(fmt::format("tui: signal pipe: {}", std::strerror(errno)));
    }
    int expected = -1;
    // Claims the global slot before the handlers go in, so that a signal arriving at once finds
    // the pipe. If the claim fails, own_signal_fd_ stays false and Restore leaves the running
    // program's descriptor alone.
    if (!g_signal_fd.compare_exchange_strong(expected, pipe_[1])) {
      return base::Fail("tui: another program is running");
    }
    own_signal_fd_ = true;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &sa, &old_actions_[i]);
    }
    signals_set_ = true;
    if (tcgetattr(o_.in_fd, &saved_) != 0) {
      return base::Fail(fmt::format("tui: read terminal mode: {}", std::strerror(errno)));
    }
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    // Without ISIG, Ctrl+C arrives as byte 3 and reaches the model as the key "ctrl+c", which does
    // not end the program by itself.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(o_.in_fd, TCSANOW, &raw) != 0) {
      return base::Fail(fmt::format("tui: raw mode: {}", std::strerror(errno)));
    }
    raw_set_ = true;
    WriteAll(o_.out_fd, o_.alt_screen ? "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J" : "\x1b[?25l");
    screen_set_ = true;
    return {};
  }

  // Undoes Start in reverse. The old signal handlers return before the pipe is closed, or a late
  // signal could write to a closed or reused descriptor. Clearing the flags makes a second call
  // harmless.
  void Restore() {
    if (screen_set_) {
      WriteAll(o_.out_fd, o_.alt_screen ? "\x1b[0m\x1b[?25h\x1b[?1049l" : "\x1b[0m\x1b[?25h\r\n");
      screen_set_ = false;
    }
    if (raw_set_) {
      (void)tcsetattr(o_.in_fd, TCSANOW, &saved_);
      raw_set_ = false;
    }
    if (signals_set_) {
      for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_actions_[i], nullptr);
      signals_set_ = false;
    }
    if (own_signal_fd_) {
      g_signal_fd.store(-1);
      own_signal_fd_ = false;
    }
    for (int& fd : pipe_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  int signal_fd() const { return pipe_[0]; }

 private:
  ProgramOptions o_;
  int pipe_[2] = {-1, -1};
  bool own_signal_fd_ = false;
  bool signals_set_ = false;
  bool raw_set_ = false;
  bool screen_set_ = false;
  struct sigaction old_actions_[std::size(kSignals)] {};
  termios saved_{};
};

std::optional<WindowSizeMsg> QuerySize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return WindowSizeMsg{.width = ws.ws_col, .height = ws.ws_row};
}

// The frame for one view: home, each line cleared to its end, the rest of
// the screen cleared. Lines beyond the screen's height are left out so the
// alternate screen never scrolls.
std::string Frame(std::string_view view, int height) {
  std::string out = "\x1b[H";
  int line = 0;
  size_t start = 0;
  while (true) {
    size_t nl = view.find('\n', start);
    std::string_view text = view.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line > 0) out.append("\r\n");
    // The reset comes before the erase because terminals may fill the erased part with the current
    // background colour.
    out.append(text).append("\x1b[0m\x1b[K");
    ++line;
    // A height of 0 means the size is unknown and nothing is cut. With height 2, "a\nb\nc" draws
    // "a" and "b".
    if (nl == std::string_view::npos || (height > 0 && line >= height)) break;
    start = nl + 1;
  }
  out.append("\x1b[J");
  return out;
}

// The frame for one view drawn in place under the text before it: back to
// the first line of the previous frame (`drawn` lines tall), each line
// cleared to its end, whatever was below cleared. Returns the new height.
std::string InlineFrame(std::string_view view, int& drawn) {
  std::string out = "\r";
  // The cursor rests on the last line of the previous frame, so a frame of 3 lines needs 2 steps
  // up. One line needs none, and a count of 0 would be taken as 1.
  if (drawn > 1) out.append(fmt::format("\x1b[{}A", drawn - 1));
  int line = 0;
  size_t start = 0;
  while (true) {
    size_t nl = view.find('\n', start);
    std::string_view text = view.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line > 0) out.append("\r\n");
    out.append(text).append("\x1b[0m\x1b[K");
    ++line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out.append("\x1b[J");
  drawn = line;
  return out;
}

}  // namespace

base::Status RunProgram(Model& model, const ProgramOptions& options) {
  if (!isatty(options.in_fd) || !isatty(options.out_fd)) return base::Fail("tui: not a terminal");
  Session session(options);
  if (auto st = session.Start(); !st) return st;

  using Clock = std::chrono::steady_clock;
  // A flag beside a plain time point: g++ 12 wrongly warns that an optional
  // one may be read uninitialized.
  bool ticking = false;
  Clock::time_point next_tick{};
  bool quit = false;
  std::string last_view;
  int height = 0;
  int drawn = 0;  // lines of the last inline frame
  auto apply = [&](const Cmd& cmd) {
    // There is one timer: a new delay replaces the pending one, and a Cmd without a delay leaves
    // it running.
    if (cmd.tick_after) {
      next_tick = Clock::now() + *cmd.tick_after;
      ticking = true;
    }
    if (cmd.quit) quit = true;
  };
  auto render = [&] {
    std::string view = model.View();
    if (view == last_view) return;
    last_view = view;
    WriteAll(options.out_fd, options.alt_screen ? Frame(view, height) : InlineFrame(view, drawn));
  };

  // The size goes in before Init, so the first view can already be laid out for it.
  if (auto size = QuerySize(options.out_fd)) {
    height = size->height;
    apply(model.Update(*size));
  }
  apply(model.Init());
  render();

  char buf[512];
  while (!quit) {
    int timeout = -1;
    if (ticking) {
      // Rounded up, since with 0.4 ms left a timeout of 0 would make the loop spin until the tick
      // is due.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd fds[2] = {{options.in_fd, POLLIN, 0}, {session.signal_fd(), POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("tui: poll: {}", std::strerror(errno)));
    }
    if (fds[1].revents & POLLIN) {
      unsigned char sig[16];
      ssize_t got = read(session.signal_fd(), sig, sizeof sig);
      for (ssize_t i = 0; i < got; ++i) {
        if (sig[i] == SIGWINCH) {
          if (auto size = QuerySize(options.out_fd)) {
            height = size->height;
            last_view.clear();  // a resized screen is drawn whole
            apply(model.Update(*size));
          }
        } else {
          quit = true;  // SIGINT, SIGTERM, SIGHUP end the program like a quit
        }
      }
    }
    if (!quit && (fds[0].revents & POLLIN)) {
      ssize_t got = read(options.in_fd, buf, sizeof buf);
      if (got > 0) {
        for (const std::string& key : DecodeKeys(std::string_view(buf, static_cast<size_t>(got)))) {
          apply(model.Update(KeyMsg{key}));
          // Keys after the one that quit are dropped.
          if (quit) break;
        }
      }
    }
    // Checked after reading, so input that arrived together with the hang-up is still handled and
    // a quit key among it ends the program normally.
    if (!quit && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      return base::Fail("tui: terminal closed");
    }
    if (!quit && ticking && Clock::now() >= next_tick) {
      // Cleared before Update, because the returned Cmd may set the next tick; clearing afterwards
      // would wipe it.
      ticking = false;
      apply(model.Update(TickMsg{std::chrono::system_clock::now()}));
    }
    // Also runs in the round that quits, so an inline program leaves its final view on screen.
    render();
  }
  return {};
}

}  // namespace vornami::termui

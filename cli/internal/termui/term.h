// The terminal layer under every full-screen view of the program: styled
// text, key decoding and a model/update/view loop on a raw-mode terminal.
//
//   class Counter : public termui::Model { ... };
//   Counter m;
//   if (auto st = termui::RunProgram(m); !st) log(st.error());
//
// RunProgram puts the terminal in raw mode (Ctrl+C arrives as a key),
// switches to the alternate screen (or, with alt_screen off, redraws the
// view in place below the text already on the terminal and leaves its last
// frame there), feeds the model its window size, keys and timer ticks,
// redraws whenever the view changed, and restores the terminal on every way out:
// the model quits, an error, an exception, or SIGINT/SIGTERM/SIGHUP (which
// end the loop as a quit).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vornami::termui {

// ---- Styled text -----------------------------------------------------------

// Each wraps the text in its SGR sequence and a reset; empty text stays empty.
std::string Bold(std::string_view text);
std::string Faint(std::string_view text);
// Foreground colour of the 256-colour palette ("9" red, "10" green, "11"
// yellow, "14" cyan).
std::string Fg(int color, std::string_view text);
inline constexpr int kRed = 9;
inline constexpr int kGreen = 10;
inline constexpr int kYellow = 11;
inline constexpr int kCyan = 14;

// Terminal columns the text takes: escape sequences count 0, wide
// characters 2, combining marks 0.
size_t VisibleWidth(std::string_view text);
// The longest prefix of plain text (no escape sequences) that fits `cols`.
std::string CutToWidth(std::string_view text, size_t cols);

// ---- Messages and commands -------------------------------------------------

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
// Key names: printable characters as themselves ("q", "k"), "ctrl+c",
// "ctrl+<letter>", "up", "down", "left", "right", "enter", "tab", "esc",
// "backspace".
struct KeyMsg {
  std::string key;
};
struct TickMsg {
  std::chrono::system_clock::time_point at{};
};
using Msg = std::variant<WindowSizeMsg, KeyMsg, TickMsg>;

// What the model asks of the loop after a message.
struct Cmd {
  std::optional<std::chrono::milliseconds> tick_after{};  // one TickMsg after this
  bool quit = false;

  static Cmd None() { return {}; }
  static Cmd Quit() { return {.quit = true}; }
  static Cmd Tick(std::chrono::milliseconds after) { return {.tick_after = after}; }
};

// Threads: the loop calls all three on the thread that runs RunProgram.
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

// The key names in a chunk of terminal input, in order. An escape sequence
// the decoder does not know is skipped whole.
std::vector<std::string> DecodeKeys(std::string_view bytes);

struct ProgramOptions {
  int in_fd = 0;
  int out_fd = 1;
  bool alt_screen = true;
};

// Runs the model until it quits or a termination signal arrives. Fails
// with "tui: not a terminal" (nothing touched) when either descriptor is
// not a terminal, and "tui: ..." when the terminal cannot be set up. One
// program at a time per process.
base::Status RunProgram(Model& model, const ProgramOptions& options = {});

}  // namespace vornami::termui

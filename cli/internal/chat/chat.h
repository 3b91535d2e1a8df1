// The terminal chat: a loop that reads one line at a time and hands each to
// a dispatch action (one independent request per line), and the reader that
// prints the text of the relay's streamed answer as it arrives.
//
//   chat::Run(ctx, in, out, "Connected.", "", [&](const base::Context& turn,
//             const std::string& line, std::ostream& o) { return send(turn, line, o); });
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vornami::chat {

// One turn: the line typed, where its answer goes.
using Dispatch = std::function<base::Status(const base::Context& ctx, const std::string& line, std::ostream& out)>;

// Next bytes of an answer body; nullopt at its end.
using BodyReader = std::function<base::Result<std::optional<std::string>>()>;

// "/exit" or "/quit" in any letter case.
bool isExitCommand(std::string_view line);

// Writes the banner, then reads lines until end of input, an exit command or
// the end of `ctx`, running each non-empty line as a turn. The prompt is
// "> " when empty. "chat: read input: %w" on an input error.
base::Status Run(const base::Context& ctx, std::istream& in, std::ostream& out, std::string_view banner,
                 std::string_view prompt, const Dispatch& dispatch);

// One turn and what follows it: a newline, then "error: %v\n" unless the
// turn succeeded or was cancelled.
void dispatchTurn(const base::Context& ctx, const Dispatch& dispatch, const std::string& line, std::ostream& out);

// Prints the text of an event stream in any of the relay's dialects
// (network frames, Messages-API events, chat-completion deltas) until its
// end marker or the end of the body.
base::Status StreamResponse(const base::Context& ctx, const BodyReader& body, std::ostream& out);

// A line buffer over a file descriptor that goes on reading after a signal
// interrupted the read (the chat's signal task takes interrupts while the
// prompt waits).
class FdInputBuf : public std::streambuf {
 public:
  explicit FdInputBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override;

 private:
  int fd_;
  char buf_[4096];
};

}  // namespace vornami::chat

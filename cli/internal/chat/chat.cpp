/*
 * Runs a line-based chat and prints streamed answers as they arrive. Run prompts, reads a line and
 * passes it through dispatchTurn to the caller's dispatch function until input ends, an exit
 * command comes or the context is done. StreamResponse pulls byte chunks from a body reader, cuts
 * them into lines and gives each "data: " payload to readChunk, which sorts several JSON shapes
 * into text, end, error or skip. FdInputBuf lets an input stream read straight from a file
 * descriptor.
 */
#include "chat/chat.h"

#include <unistd.h>

#include <cerrno>
#include <istream>
#include <ostream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vornami::chat {

namespace {

// 1 << 20 is 1,048,576 bytes, the longest line StreamResponse accepts, line end not counted.
constexpr size_t kMaxStreamLine = 1 << 20;

// What one "data: " line of an answer says.
struct chunkOutcome {
  bool skip = false;  // not a chunk we can read
  bool end = false;
  // Optional rather than a plain string, because an error with an empty message still has to stop
  // the stream.
  std::optional<std::string> error{};
  std::string text{};
};

// Treats a missing key and a null value alike. The pointer refers into obj and is valid only as
// long as obj is.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A field of the wrong type makes the whole line unreadable, as a strict
// decoder would.
chunkOutcome readChunk(std::string_view data) {
  chunkOutcome c;
  // With the last argument false, malformed JSON yields a discarded value instead of an exception.
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {.skip = true};
  // Returns false only for a value of the wrong type; an absent field counts as success and leaves
  // the target empty.
  auto str = [&](const nlohmann::json& obj, const char* key, std::string& into) {
    const nlohmann::json* v = member(obj, key);
    if (v == nullptr) return true;
    if (!v->is_string()) return false;
    into = v->get<std::string>();
    return true;
  };
  std::string frame_type, payload, type, delta_text, choice_text;
  bool is_final = false;
  if (!str(j, "frame_type", frame_type) || !str(j, "payload", payload) || !str(j, "type", type)) {
    return {.skip = true};
  }
  if (const auto* v = member(j, "is_final")) {
    if (!v->is_boolean()) return {.skip = true};
    is_final = v->get<bool>();
  }
  if (const auto* d = member(j, "delta")) {
    if (!d->is_object()) return {.skip = true};
    // The delta's type is read only to reject a line where it is not a string.
    std::string ignored;
    if (!str(*d, "type", ignored) || !str(*d, "text", delta_text)) return {.skip = true};
  }
  if (const auto* ch = member(j, "choices")) {
    if (!ch->is_array()) return {.skip = true};
    for (const auto& choice : *ch) {
      if (!choice.is_object()) return {.skip = true};
      std::string content;
      if (const auto* d = member(choice, "delta")) {
        if (!d->is_object() || !str(*d, "content", content)) return {.skip = true};
      }
      // The first non-empty content wins: "", "Hi", "yo" gives "Hi". The loop still goes on, so
      // later choices are type-checked too.
      if (choice_text.empty() && !content.empty()) choice_text = std::move(content);
    }
  }
  // Tested before the end marks, so a line with both an error and is_final set is reported as an
  // error.
  if (const auto* e = member(j, "error")) {
    if (!e->is_object()) return {.skip = true};
    std::string etype, message;
    if (!str(*e, "type", etype) || !str(*e, "message", message)) return {.skip = true};
    c.error = std::move(message);
    return c;
  }
  if (frame_type == "done" || is_final || type == "message_stop") {
    c.end = true;
    return c;
  }
  // The shapes are tried in turn, with the choices text as the last resort; it may be empty, and
  // then nothing is printed.
  if (frame_type == "text_delta" && !payload.empty()) {
    c.text = std::move(payload);
  } else if (type == "content_block_delta" && !delta_text.empty()) {
    c.text = std::move(delta_text);
  } else {
    c.text = std::move(choice_text);
  }
  return c;
}

}  // namespace

// Compares the whole line without regard to case: "/EXIT" matches, "/exit now" does not. Run trims
// the line beforehand.
bool isExitCommand(std::string_view line) {
  std::string lower = base::ToLower(line);
  return lower == "/exit" || lower == "/quit";
}

// A failed turn is printed but not returned, so the chat goes on after it. A cancelled turn gets
// only the line break.
void dispatchTurn(const base::Context& ctx, const Dispatch& dispatch, const std::string& line, std::ostream& out) {
  base::Status st = dispatch(ctx, line, out);
  out << "\n";
  if (!st && !st.error().Is(base::ErrorCode::kCanceled)) out << "error: " << st.error().message() << "\n";
  out << std::flush;
}

base::Status Run(const base::Context& ctx, std::istream& in, std::ostream& out, std::string_view banner,
                 std::string_view prompt, const Dispatch& dispatch) {
  if (!banner.empty()) out << banner << "\n";
  while (!ctx.Done()) {
    out << (prompt.empty() ? std::string_view("> ") : prompt) << std::flush;
    std::string raw;
    std::getline(in, raw);
    if (in.bad()) return base::Fail(fmt::format("chat: read input: {}", "read failed"));
    std::string line(base::TrimSpace(raw));
    // getline sets eof when the last line has no line end, yet still delivers its text. That line
    // gets its turn before the loop ends.
    if (in.eof() || in.fail()) {
      if (!line.empty() && !isExitCommand(line)) dispatchTurn(ctx, dispatch, line, out);
      break;
    }
    if (line.empty()) continue;
    if (isExitCommand(line)) return {};
    dispatchTurn(ctx, dispatch, line, out);
  }
  // Moves off the open prompt line after end of input or cancellation; an exit command returns
  // earlier, its line end having been typed.
  out << "\n" << std::flush;
  return {};
}

// Succeeds on "[DONE]", on an end mark, or when the body simply runs out. An absent chunk from the
// body reader means its end.
base::Status StreamResponse(const base::Context& ctx, const BodyReader& body, std::ostream& out) {
  std::string pending;
  size_t start = 0;      // first byte of the line being looked for
  size_t scan_from = 0;  // where the search for its end goes on
  bool printed = false;
  bool at_end = false;
  while (true) {
    // Skips bytes already searched. With "data: a\nda" the first line ends at 7 and start becomes
    // 8; the next search finds nothing, the buffer shrinks to "da" and scan_from becomes 2.
    size_t nl = pending.find('\n', std::max(start, scan_from));
    if (nl == std::string::npos) {
      // Bounds the buffer when no line end arrives; the later check covers long lines that came in
      // complete.
      if (pending.size() - start > kMaxStreamLine) return base::Fail("read stream: line too long");
      if (at_end) {
        if (start == pending.size()) return {};
        nl = pending.size();  // a last line without its line end
      } else {
        // Used-up lines are dropped only when more input is needed, and no view into the buffer is
        // live at this point.
        pending.erase(0, start);
        start = 0;
        scan_from = pending.size();
        auto chunk = body();
        if (!chunk) {
          // A cancelled context can make the read fail, so its own error takes precedence over the
          // read error.
          if (ctx.Done()) return base::Fail(ctx.Err());
          return base::WrapFail("read stream", chunk.error());
        }
        if (!*chunk) {
          at_end = true;
        } else {
          pending += **chunk;
        }
        continue;
      }
    }
    std::string_view line(pending.data() + start, nl - start);
    // The min keeps start inside the buffer after a last line without a line end, so the next pass
    // sees nothing left and returns.
    start = std::min(nl + 1, pending.size());
    if (line.size() > kMaxStreamLine) return base::Fail("read stream: line too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!line.starts_with("data: ")) continue;
    std::string_view data = line.substr(6);
    if (data == "[DONE]") return {};
    chunkOutcome c = readChunk(data);
    if (c.error) {
      // Ends a partly printed answer so that what follows starts on a new line.
      if (printed) out << "\n";
      out << std::flush;
      return base::Fail(fmt::format("relay stream error: {}", *c.error));
    }
    if (c.end) return {};
    if (!c.skip && !c.text.empty()) {
      out << c.text << std::flush;
      printed = true;
    }
  }
}

// Refills the buffer only once it is used up, and returns the next byte without consuming it, as
// streambuf requires.
FdInputBuf::int_type FdInputBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (true) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      setg(buf_, buf_, buf_ + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n == 0) return traits_type::eof();
    // A signal interrupted the read before it got data, so it is tried again.
    if (errno == EINTR) continue;
    // The stream turns this into badbit, which the loop reports.
    throw std::system_error(errno, std::generic_category(), "read");
  }
}

}  // namespace vornami::chat

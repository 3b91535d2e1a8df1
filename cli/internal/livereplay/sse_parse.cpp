/*
 * Turns the bytes of a server-sent event stream into a TurnResult. The chunk-reading
 * ParseSSEStream cuts the bytes into lines and feeds them to one sseParser, which remembers the
 * last event name, decodes the data line after it and updates its blocks and the result. Text,
 * thinking and tool arguments gather per block index and move into the result when the block
 * stops. Finish then adds text from blocks still open, or returns the stored error. It moves the
 * result out, so a parser serves one stream and Finish comes last.
 */
#include "livereplay/sse_parse.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vornami::livereplay {

namespace {

using sseJSON = nlohmann::json;

// One content block between its start and its stop. textBuf takes both text and thinking, told
// apart later by blockType; jsonBuf joins the argument fragments of a tool call without parsing
// them.
struct blockState {
  std::string blockType{};
  std::string toolID{};
  std::string toolName{};
  std::string textBuf{};
  std::string jsonBuf{};
  bool closed = false;
};

// A member of the given kind, or nullptr; a member of another kind makes
// the whole payload undecodable (ok set false), as a typed decoder would.
const sseJSON* member(const sseJSON& obj, const char* key, sseJSON::value_t kind, bool* ok) {
  // A missing or null member leaves ok alone and reads as a default. Since ok is cleared here but
  // never set back, one flag can pass through a chain of lookups and be tested once at the end.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // The JSON library stores a parsed non-negative integer as unsigned, so comparing the type with
  // number_integer alone would refuse a plain 10.
  bool fits = kind == sseJSON::value_t::number_integer ? it->is_number_integer() : it->type() == kind;
  if (!fits) {
    *ok = false;
    return nullptr;
  }
  return &*it;
}

std::string strMember(const sseJSON& obj, const char* key, bool* ok) {
  const sseJSON* v = member(obj, key, sseJSON::value_t::string, ok);
  return v ? v->get<std::string>() : std::string();
}

int64_t intMember(const sseJSON& obj, const char* key, bool* ok) {
  const sseJSON* v = member(obj, key, sseJSON::value_t::number_integer, ok);
  if (v == nullptr) return 0;
  // An unsigned value above INT64_MAX does not fit the return type, so it counts as undecodable
  // instead of turning into a negative number.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    *ok = false;
    return 0;
  }
  return v->get<int64_t>();
}

const sseJSON& objMember(const sseJSON& obj, const char* key, bool* ok) {
  // The static object outlives the call, so the returned reference stays valid and a nested lookup
  // runs on to its default when a level is missing.
  static const sseJSON kEmpty = sseJSON::object();
  const sseJSON* v = member(obj, key, sseJSON::value_t::object, ok);
  return v ? *v : kEmpty;
}

class sseParser {
 public:
  // False once the stream must end: "[DONE]" or an error event.
  bool Line(std::string_view line) {
    // A blank line neither dispatches an event nor clears its name, because a data line is handled
    // as soon as it arrives.
    if (line.empty() || line[0] == ':') return true;
    if (line.starts_with("event: ")) {
      event_ = std::string(line.substr(7));
      return true;
    }
    if (!line.starts_with("data: ")) return true;
    std::string_view data = line.substr(6);
    if (data == "[DONE]") return false;
    if (event_.empty()) return true;
    // The name is spent on one data line, so a second data line without a new event line is
    // skipped. A moved-from string has no specified value, hence the explicit clear.
    std::string event = std::move(event_);
    event_.clear();
    return handle(event, data);
  }

  base::Result<TurnResult> Finish() {
    if (error_) return base::Fail(*error_);
    // Blocks a cut stream left open still count, once.
    for (const auto& [index, b] : blocks_) {
      // Closed blocks were added when they stopped. An open tool_use block gets no target below,
      // so a call with cut arguments never reaches ToolCalls.
      if (b.closed || b.textBuf.empty()) continue;
      std::string* into = b.blockType == "text"       ? &result_.ResponseText
                          : b.blockType == "thinking" ? &result_.ThinkingText
                                                      : nullptr;
      // Text that already occurs anywhere in the target is left out: with "same" in ResponseText,
      // an open text block holding "same" adds nothing.
      if (into != nullptr && into->find(b.textBuf) == std::string::npos) into->append(b.textBuf);
    }
    return std::move(result_);
  }

 private:
  bool handle(const std::string& event, std::string_view data) {
    bool ok = true;
    if (event == "error") {
      // The final false turns parse exceptions off, and bad JSON comes back as a discarded value.
      // An error event that does not decode is passed over and reading goes on.
      auto v = sseJSON::parse(data.begin(), data.end(), nullptr, false);
      if (v.is_discarded() || !v.is_object()) return true;
      std::string message = strMember(objMember(v, "error", &ok), "message", &ok);
      if (!ok) return true;
      error_ = base::Error(fmt::format("SSE error: {}", message));
      return false;
    }
    bool block_event = event == "content_block_start" || event == "content_block_delta" ||
                       event == "content_block_stop";
    if (event != "message_start" && event != "message_delta" && !block_event) return true;
    auto v = sseJSON::parse(data.begin(), data.end(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return true;

    if (event == "message_start") {
      int64_t in = intMember(objMember(objMember(v, "message", &ok), "usage", &ok), "input_tokens", &ok);
      if (ok) result_.InputTokens = in;
      return true;
    }
    if (event == "message_delta") {
      std::string stop = strMember(objMember(v, "delta", &ok), "stop_reason", &ok);
      const sseJSON& usage = objMember(v, "usage", &ok);
      int64_t in = intMember(usage, "input_tokens", &ok);
      int64_t out = intMember(usage, "output_tokens", &ok);
      if (!ok) return true;
      // An empty stop reason overwrites an earlier one, while zero counts leave earlier counts
      // alone: 10 input tokens from message_start survive a delta with 0 in and 7 out.
      result_.StopReason = std::move(stop);
      if (in > 0) result_.InputTokens = in;
      if (out > 0) result_.OutputTokens = out;
      return true;
    }

    int64_t index = intMember(v, "index", &ok);
    if (!ok) return true;
    if (event == "content_block_start") {
      const sseJSON& cb = objMember(v, "content_block", &ok);
      blockState b{.blockType = strMember(cb, "type", &ok),
                   .toolID = strMember(cb, "id", &ok),
                   .toolName = strMember(cb, "name", &ok)};
      b.textBuf = strMember(cb, "text", &ok);
      b.textBuf += strMember(cb, "thinking", &ok);
      // A negative index names no block; a map keeps a huge one cheap.
      if (!ok || index < 0) return true;
      // A start for an index already in use replaces the old block, and text not yet moved into
      // the result goes with it.
      blocks_[index] = std::move(b);
      return true;
    }
    auto it = blocks_.find(index);
    if (it == blocks_.end()) return true;
    blockState& b = it->second;
    if (event == "content_block_delta") {
      const sseJSON& d = objMember(v, "delta", &ok);
      std::string type = strMember(d, "type", &ok);
      std::string text = strMember(d, "text", &ok);
      std::string thinking = strMember(d, "thinking", &ok);
      std::string partial = strMember(d, "partial_json", &ok);
      if (!ok) return true;
      if (type == "text_delta") {
        b.textBuf += text;
        // Only a non-empty text delta sets the time; thinking and text carried by the block start
        // do not.
        if (!result_.FirstTokenTime && !text.empty()) result_.FirstTokenTime = std::chrono::system_clock::now();
      } else if (type == "thinking_delta") {
        b.textBuf += thinking;
      } else if (type == "input_json_delta") {
        b.jsonBuf += partial;
      }
      return true;
    }
    // content_block_stop
    b.closed = true;
    // The result grows in the order blocks stop, not by index: if block 2 stops before block 0,
    // its text comes first.
    if (b.blockType == "text") {
      result_.ResponseText += b.textBuf;
    } else if (b.blockType == "thinking") {
      result_.ThinkingText += b.textBuf;
    } else if (b.blockType == "tool_use") {
      // A call without argument fragments gets "{}", so Input is never empty.
      result_.ToolCalls.push_back({.ID = b.toolID, .Name = b.toolName, .Input = b.jsonBuf.empty() ? "{}" : b.jsonBuf});
    }
    return true;
  }

  std::string event_;
  std::map<int64_t, blockState> blocks_;
  TurnResult result_;
  std::optional<base::Error> error_;
};

}  // namespace

base::Result<TurnResult> ParseSSEStream(const ChunkReader& read) {
  sseParser parser;
  std::string buf;
  size_t scanned = 0;  // bytes of buf known to hold no line end
  for (;;) {
    auto chunk = read();
    if (!chunk) return base::Fail(base::Error::Wrap("reading SSE stream", chunk.error()));
    bool end = !chunk->has_value();
    if (!end) buf.append(**chunk);
    size_t start = 0;
    for (;;) {
      // Bytes before scanned were searched in an earlier round, so a long line arriving in small
      // chunks is not searched from its start each time.
      size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      // The view points into buf, which must not change until the erase after this loop.
      std::string_view line(buf.data() + start, nl - start);
      if (line.size() > kMaxSSELine) {
        return base::Fail(base::Error::Wrap("reading SSE stream", base::Error("line over 4 MiB")));
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!parser.Line(line)) return parser.Finish();
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    // Checking the unfinished line as well keeps buf from growing without limit when no line end
    // arrives.
    if (buf.size() > kMaxSSELine) {
      return base::Fail(base::Error::Wrap("reading SSE stream", base::Error("line over 4 MiB")));
    }
    if (end) {
      // The last line may lack a line end and is still parsed. Its return value makes no
      // difference, as Finish follows either way.
      if (!buf.empty()) {
        std::string_view line(buf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        (void)parser.Line(line);
      }
      return parser.Finish();
    }
  }
}

base::Result<TurnResult> ParseSSEStream(httpclient::Stream& stream) {
  return ParseSSEStream([&stream] { return stream.ReadChunk(); });
}

// Hands the whole text over as one chunk and reports the end on the second call.
base::Result<TurnResult> ParseSSEStream(std::string_view whole) {
  bool given = false;
  return ParseSSEStream([&]() -> base::Result<std::optional<std::string>> {
    if (given) return std::optional<std::string>{};
    given = true;
    return std::optional<std::string>(std::string(whole));
  });
}

}  // namespace vornami::livereplay

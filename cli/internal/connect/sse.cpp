#include "connect/internal/sse.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text.h"
#include "logx/logx.h"

namespace vornami::connect {
namespace json = base::json;

namespace {

constexpr std::string_view kMessageStart = "message_start";
constexpr std::string_view kBlockStart = "content_block_start";
constexpr std::string_view kBlockStop = "content_block_stop";
constexpr std::string_view kMessageDelta = "message_delta";
constexpr std::string_view kMessageStop = "message_stop";

// Deltas of a synthetic thinking block carry at most this many characters.
constexpr size_t kThinkingPiece = 4096;

std::string Wire(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

// The "index" member of an event's data, when it has one.
std::optional<int64_t> IndexOf(std::string_view data) {
  auto obj = json::ScanObject(data);
  if (!obj) return std::nullopt;
  auto it = obj->find("index");
  if (it == obj->end()) return std::nullopt;
  auto n = json::DecodeInt(it->second.text());
  return n ? std::optional<int64_t>(*n) : std::nullopt;
}

std::string BlockStartData(int64_t index, std::string_view kind) {
  // Map-built objects: keys in byte order.
  json::Writer w;
  w.BeginObject()
      .Key("content_block")
      .BeginObject()
      .Field(kind, "")
      .Field("type", kind)
      .EndObject()
      .Field("index", index)
      .Field("type", kBlockStart)
      .EndObject();
  return w.Take();
}

std::string BlockDeltaData(int64_t index, std::string_view kind, std::string_view delta_type,
                           std::string_view text) {
  json::Writer w;
  w.BeginObject()
      .Key("delta")
      .BeginObject()
      .Field(kind, text)
      .Field("type", delta_type)
      .EndObject()
      .Field("index", index)
      .Field("type", "content_block_delta")
      .EndObject();
  return w.Take();
}

std::string BlockStopData(int64_t index) {
  json::Writer w;
  w.BeginObject().Field("index", index).Field("type", kBlockStop).EndObject();
  return w.Take();
}

// The lines of one SSE piece, in order, until an empty line.
template <class F>
void ForEachLine(std::string_view piece, F f) {
  for (size_t at = 0; at <= piece.size();) {
    size_t nl = piece.find('\n', at);
    if (nl == std::string_view::npos) nl = piece.size();
    std::string_view line = piece.substr(at, nl - at);
    if (line.empty() || f(line)) return;
    at = nl + 1;
  }
}

// The name of the first "event:" line before an empty line, trimmed.
std::string_view EventName(std::string_view piece) {
  std::string_view name;
  ForEachLine(piece, [&](std::string_view line) {
    if (!line.starts_with("event:")) return false;
    name = base::TrimSpaceView(line.substr(6));
    return true;
  });
  return name;
}

// The text of the first "data:" line, trimmed.
std::string_view DataLine(std::string_view piece) {
  std::string_view data;
  ForEachLine(piece, [&](std::string_view line) {
    if (!line.starts_with("data:")) return false;
    data = base::TrimSpaceView(line.substr(5));
    return true;
  });
  return data;
}

const std::string& ErrorMessageStart() {
  static const std::string data = [] {
    auto events = translate::SynthesizeStart("req_error", "", 0);
    if (events && events->size() == 1) return events->front().data;
    return std::string(
        R"({"type":"message_start","message":{"id":"msg_req_error","type":"message",)"
        R"("role":"assistant","content":[],"model":"","stop_reason":null,)"
        R"("usage":{"input_tokens":0,"output_tokens":0}}})");
  }();
  return data;
}

}  // namespace

// ---- sseWriter ---------------------------------------------------------------

std::shared_ptr<sseWriter> initSSE(httpserve::ResponseWriter& w) {
  if (!w.CanFlush()) {
    logx::Print("ResponseWriter does not support Flusher");
    return nullptr;
  }
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.WriteHeader(200);
  return std::make_shared<sseWriter>(w);
}

void sseWriter::flushLocked() {
  if (holds_ > 0) {
    unflushed_ = true;
    return;
  }
  unflushed_ = false;
  w_.Flush();
}

void sseWriter::Settle() {
  std::lock_guard lock(mu_);
  if (holds_ == 0 && unflushed_) flushLocked();
}

sseWriter::Batch::Batch(sseWriter& sse) : sse_(sse) {
  std::lock_guard lock(sse_.mu_);
  ++sse_.holds_;
}

sseWriter::Batch::~Batch() {
  std::lock_guard lock(sse_.mu_);
  if (--sse_.holds_ == 0 && sse_.unflushed_) {
    sse_.unflushed_ = false;
    sse_.w_.Flush();
  }
}

void sseWriter::noteEventLocked(std::string_view name, std::string_view data) {
  if (name == kMessageStart) {
    wroteStart_ = true;
  } else if (name == kBlockStart) {
    wroteBlock_ = true;
    // Without a readable index the block is taken to follow the last one.
    openBlock_ = IndexOf(data).value_or(nextBlock_);
    nextBlock_ = *openBlock_ + 1;
  } else if (name == kBlockStop) {
    openBlock_.reset();
  } else if (name == kMessageDelta) {
    wroteDelta_ = true;
  } else if (name == kMessageStop) {
    wroteStop_ = true;
  }
}

void sseWriter::writeEventLocked(std::string_view name, std::string_view data) {
  noteEventLocked(name, data);
  (void)w_.Write(Wire(name, data));  // a client that left loses the rest
}

// A retry that drops a failed attempt without stopping the block it opened
// would start the next block inside it, which the agent's parser rejects:
// the open block is stopped first.
void sseWriter::stopOpenBlockLocked() {
  if (openBlock_) writeEventLocked(kBlockStop, BlockStopData(*openBlock_));
}

void sseWriter::WriteEvent(const translate::SSEEvent& event) {
  std::lock_guard lock(mu_);
  if (event.event == kBlockStart) stopOpenBlockLocked();
  writeEventLocked(event.event, event.data);
  flushLocked();
}

void sseWriter::WriteRaw(std::string_view bytes) {
  std::lock_guard lock(mu_);
  writeRawLocked(bytes);
  flushLocked();
}

void sseWriter::WriteRawHeld(std::string_view bytes) {
  std::lock_guard lock(mu_);
  writeRawLocked(bytes);
  unflushed_ = true;
}

void sseWriter::writeRawLocked(std::string_view bytes) {
  size_t unwritten = 0;  // bytes before this offset went out already
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find("\n\n", at);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view piece = bytes.substr(at, end - at);
    std::string_view name = EventName(piece);
    if (name == kBlockStart && openBlock_) {
      (void)w_.Write(bytes.substr(unwritten, at - unwritten));
      unwritten = at;
      stopOpenBlockLocked();
    }
    if (!name.empty()) noteEventLocked(name, name == kBlockStart ? DataLine(piece) : "");
    at = end + 2;
  }
  (void)w_.Write(bytes.substr(unwritten));
}

void sseWriter::ensureMessageStartLocked() {
  if (wroteStart_) return;
  writeEventLocked(kMessageStart, ErrorMessageStart());
  flushLocked();
}

// Closes the message with what it still lacks. A block left open by an
// answer cut short is stopped first, and closing events that already went
// out are not repeated: the agent's parser rejects both.
void sseWriter::writeEndEventsLocked() {
  stopOpenBlockLocked();
  if (!wroteBlock_) {
    writeEventLocked(kBlockStart, BlockStartData(0, "text"));
    writeEventLocked("content_block_delta", BlockDeltaData(0, "text", "text_delta", ""));
    writeEventLocked(kBlockStop, BlockStopData(0));
  }
  if (!wroteDelta_) {
    writeEventLocked(kMessageDelta,
                     R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                     R"("usage":{"input_tokens":0,"output_tokens":0}})");
  }
  if (!wroteStop_) writeEventLocked(kMessageStop, R"({"type":"message_stop"})");
}

void sseWriter::WriteError(std::string_view error_type, std::string_view message) {
  std::lock_guard lock(mu_);
  if (wroteStop_) {
    // The message is complete; an event after its stop would break it.
    logx::Printf("[sse] error after the answer ended, not sent: {}: {}", error_type, message);
    return;
  }
  ensureMessageStartLocked();
  translate::SSEEvent ev = translate::ErrorSSEEvent(error_type, message);
  writeEventLocked(ev.event, ev.data);
  writeEndEventsLocked();
  flushLocked();
}

void sseWriter::WriteStatus(std::string_view phase, std::string_view message) {
  WriteEvent(translate::StatusSSEEvent(phase, message));
}

void sseWriter::WriteStatus(std::string_view phase, std::string_view message,
                            const nlohmann::json& extra) {
  WriteEvent(translate::StatusSSEEvent(phase, message, extra));
}

void sseWriter::WriteVornamiMessage(int64_t index, std::string_view text) {
  std::lock_guard lock(mu_);
  stopOpenBlockLocked();
  writeEventLocked(kBlockStart, BlockStartData(index, "text"));
  writeEventLocked("content_block_delta",
                   BlockDeltaData(index, "text", "text_delta", fmt::format("[vornami] {}", text)));
  writeEventLocked(kBlockStop, BlockStopData(index));
  flushLocked();
}

void sseWriter::WriteSyntheticThinkingDiagnostic(int64_t index, std::string_view text) {
  if (text.empty()) return;
  WriteEvent({.event = std::string(kBlockStart), .data = BlockStartData(index, "thinking")});
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    for (size_t n = 0; n < kThinkingPiece && end < text.size(); ++n) {
      size_t width;
      base::DecodeRune(text, end, &width);
      end += width;
    }
    WriteEvent({.event = "content_block_delta",
                .data = BlockDeltaData(index, "thinking", "thinking_delta",
                                       text.substr(start, end - start))});
    start = end;
  }
  WriteEvent({.event = std::string(kBlockStop), .data = BlockStopData(index)});
}

void sseWriter::End() {
  std::lock_guard lock(mu_);
  unflushed_ = false;  // what a batch still holds leaves now
  w_.End();
}

void sseWriter::EnsureComplete() {
  std::lock_guard lock(mu_);
  if (!wroteStart_ || (wroteDelta_ && wroteStop_)) return;
  writeEndEventsLocked();
  flushLocked();
}

bool sseWriter::wroteStart() const {
  std::lock_guard lock(mu_);
  return wroteStart_;
}
bool sseWriter::wroteBlock() const {
  std::lock_guard lock(mu_);
  return wroteBlock_;
}
bool sseWriter::wroteDelta() const {
  std::lock_guard lock(mu_);
  return wroteDelta_;
}
bool sseWriter::wroteStop() const {
  std::lock_guard lock(mu_);
  return wroteStop_;
}

int64_t sseWriter::nextBlockIndex() const {
  std::lock_guard lock(mu_);
  return nextBlock_;
}

std::string sseEventType(std::string_view piece) { return std::string(EventName(piece)); }

// ---- SSEStreamSink -----------------------------------------------------------

base::Status SSEStreamSink::EmitBlockStop(const translate::SSEEvent& event) {
  sse->WriteRaw(event.Format());
  return {};
}

void SSEStreamSink::EmitRetryStatus(std::string_view text) { sse->WriteRaw(retryComment(text)); }

base::Status SSEStreamSink::EmitSSE(const translate::SSEEvent& event) {
  sse->WriteRaw(event.Format());
  return {};
}

std::string retryComment(std::string_view notice) {
  static const RE2 kAttempt(R"(\(attempt (\d+)/(\d+)\))");
  int64_t attempt = 1;
  int64_t max = 1;
  int64_t a = 0, m = 0;
  if (RE2::PartialMatch(notice, kAttempt, &a, &m)) {  // numbers too large keep 1/1
    attempt = a;
    max = m;
  }

  std::string reason = "uncertain";
  const std::string lower = base::ToLower(notice);
  for (std::string_view prefix : {"retrying — ", "recovered — "}) {
    if (!lower.starts_with(prefix)) continue;
    // Lower-casing keeps these prefixes' lengths: the rest starts at the
    // same byte of the notice as written.
    std::string_view rest = notice.substr(prefix.size());
    size_t paren = rest.find('(');
    size_t dash = rest.find("—");
    size_t cut = std::min(paren, dash);
    std::string kept = cut != std::string_view::npos && cut > 0
                           ? base::TrimSpace(rest.substr(0, cut))
                           : std::string(rest);
    reason = base::ToLower(kept);
    for (char& c : reason) {
      if (c == ' ') c = '_';
    }
    break;
  }
  for (char& c : reason) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return fmt::format(": retry: attempt {}/{} after {} (backoff 0ms)\n\n", attempt, max, reason);
}

// ---- Request switches ----------------------------------------------------------

namespace {

bool Wants(const httplib::Request& req, const char* header, const char* param) {
  if (req.get_header_value(header) == "1") return true;
  return req.has_param(param) && req.get_param_value(param) == "1";
}

}  // namespace

bool wantsStatusEvents(const httplib::Request& req) {
  return Wants(req, "X-Vornami-Status", "vornami_status");
}

bool wantsThinkingEvents(const httplib::Request& req) {
  return Wants(req, "X-Vornami-Thinking", "vornami_thinking");
}

// ---- History strips ------------------------------------------------------------

namespace {

// Which of the strips a pass applies.
struct StripSet {
  bool thinking = false;  // text beginning "_thinking:"
  bool note = false;      // text beginning "[vornami]"
  bool native = false;    // native thinking blocks
};

constexpr std::string_view kThinkingMarker = "_thinking:";
constexpr std::string_view kNoteMarker = "[vornami]";

std::optional<std::string> StringValue(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  auto s = json::DecodeString(raw);
  return s ? std::optional<std::string>(std::move(*s)) : std::nullopt;
}

bool Marked(std::string_view text, const StripSet& s) {
  return (s.thinking && text.starts_with(kThinkingMarker)) || (s.note && text.starts_with(kNoteMarker));
}

// Whether a content block goes, from its "type" and "text" as written
// (absent: the block has none). Blocks are only ever dropped, never
// changed, so each strip decides on the block as it came and applying them
// one after another drops what applying them together does.
bool DropWritten(std::optional<std::string_view> type_written, std::optional<std::string_view> text_written,
                 const StripSet& s) {
  std::string decoded;
  std::string_view type;
  if (type_written) {
    // A type written without escapes reads as written.
    if (!type_written->starts_with('"')) return false;
    if (type_written->find('\\') == std::string_view::npos) {
      type = type_written->substr(1, type_written->size() - 2);
    } else {
      auto v = StringValue(*type_written);
      if (!v) return false;
      decoded = std::move(*v);
      type = decoded;
    }
  }
  if (type == "thinking") return s.native;
  if (type != "text" || (!s.thinking && !s.note)) return false;
  // A text that is not a string keeps the block.
  std::string text;
  if (text_written) {
    // The markers hold no quote or backslash: a string with no escape among
    // its first bytes begins, decoded, as it is written, so only one that
    // may be marked is decoded whole (an undecodable one keeps the block).
    const std::string_view written = *text_written;
    constexpr size_t kSpan = std::max(kThinkingMarker.size(), kNoteMarker.size());
    if (written.starts_with('"') && written.substr(1, kSpan).find('\\') == std::string_view::npos &&
        !Marked(written.substr(1), s)) {
      return false;
    }
    auto v = StringValue(written);
    if (!v) return false;
    text = std::move(*v);
  }
  return Marked(text, s);
}

bool DropBlock(std::string_view block, const StripSet& s) {
  // Blocks of the request's (checked, compact) messages: read without a
  // second validating scan; anything else is read as before.
  auto obj = json::ObjectView::ScanCompact(block);
  if (!obj) return false;
  std::optional<std::string_view> type, text;
  if (size_t t = obj->Find("type"); t != json::ObjectView::npos) type = obj->Written(t);
  if (size_t t = obj->Find("text"); t != json::ObjectView::npos) text = obj->Written(t);
  return DropWritten(type, text, s);
}

// The block list without the dropped blocks; nullopt when none was dropped.
// A list left empty holds one empty text block.
std::optional<json::Raw> FilterBlocks(std::string_view content, const StripSet& s) {
  std::string out = "[";
  bool dropped = false;
  bool first = true;
  auto keep = [&](std::string_view block) {
    if (!first) out += ',';
    out += block;
    first = false;
  };
  // A list of compact objects (every assistant message the agent sends
  // back) is read in one pass, the last "type" and "text" of each counting.
  std::optional<std::string_view> type, text;
  const bool objects = json::VisitCompactObjects(
      content,
      [&](std::string_view key, std::string_view value) {
        if (key == "type") type = value;
        if (key == "text") text = value;
      },
      [&](std::string_view block) {
        if (DropWritten(type, text, s)) {
          dropped = true;
        } else {
          keep(block);
        }
        type = text = std::nullopt;
      });
  if (!objects) {
    out = "[";
    dropped = false;
    first = true;
    auto blocks = json::ScanCompactArray(content);
    if (!blocks) return std::nullopt;
    for (const json::Raw& b : *blocks) {
      if (DropBlock(b.text(), s)) {
        dropped = true;
      } else {
        keep(b.text());
      }
    }
  }
  if (!dropped) return std::nullopt;
  if (first) return json::Raw::Trusted(R"([{"type":"text","text":""}])");
  out += ']';
  return json::Raw::Trusted(std::move(out));
}

// The strips of `s` on one message, reading it once: only an assistant
// message with content is looked into, and only a changed one is written
// anew (nullopt when nothing changed). A string content that a marker
// begins becomes ""; after that no marker begins it and native strips leave
// strings alone, so the order of the strips never matters.
std::optional<json::Raw> Strip(std::string_view msg, const StripSet& s) {
  std::optional<std::string_view> role, content;  // the last of each counts
  auto locate = [&](std::string_view key, std::string_view value) {
    if (key == "role") role = value;
    if (key == "content") content = value;
  };
  // A message of the request was checked when the body was read.
  if (!json::VisitCompactMembers(msg, locate)) {
    role = content = std::nullopt;
    if (!json::VisitMembers(msg, locate)) return std::nullopt;
  }
  if (!role || StringValue(*role) != "assistant" || !content) return std::nullopt;
  std::optional<json::Raw> replacement;
  if (content->starts_with('"')) {
    auto text = StringValue(*content);
    if (!text || !Marked(*text, s)) return std::nullopt;
    replacement = json::Raw::Trusted(R"("")");
  } else if (content->starts_with('[')) {
    replacement = FilterBlocks(*content, s);
  }
  if (!replacement) return std::nullopt;
  auto [out, replaced] = replaceContent(json::Raw::Trusted(std::string(msg)), *replacement);
  if (!replaced) return std::nullopt;
  return std::move(out);
}

std::pair<json::Raw, bool> Strip(const json::Raw& msg, const StripSet& s) {
  auto out = Strip(std::string_view(msg.text()), s);
  if (!out) return {msg, false};
  return {std::move(*out), true};
}

}  // namespace

std::pair<json::Raw, bool> stripThinkingFromMessage(const json::Raw& msg) {
  return Strip(msg, {.thinking = true});
}

std::pair<json::Raw, bool> stripVornamiFromMessage(const json::Raw& msg) {
  return Strip(msg, {.note = true});
}

std::pair<json::Raw, bool> stripNativeThinkingFromMessage(const json::Raw& msg) {
  return Strip(msg, {.native = true});
}

std::optional<json::Raw> stripHistoryFromMessage(std::string_view msg) {
  return Strip(msg, {.thinking = true, .note = true, .native = true});
}

std::pair<json::Raw, bool> replaceContent(const json::Raw& msg, const json::Raw& content) {
  auto obj = json::ScanObject(msg.text());
  if (!obj) return {msg, false};
  (*obj)["content"] = content;
  json::Writer w(msg.text().size());
  w.Object(*obj);
  return {w.TakeRaw(), true};
}

}  // namespace vornami::connect

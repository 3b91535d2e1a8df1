#include "translate/vornami/frame_translator.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "logx/logx.h"
#include "translate/records.h"

namespace vornami::translatevornami {
namespace {

namespace json = base::json;
using base::Result;
using Kind = translate::BlockKind;

AnthropicSSEEvent Event(std::string_view name, std::string data) {
  return AnthropicSSEEvent{std::string(name), json::Raw::Trusted(std::move(data)), ""};
}

// The block events come from the shared block writer.
AnthropicSSEEvent Event(translate::SSEEvent e) {
  return AnthropicSSEEvent{std::move(e.event), json::Raw::Trusted(std::move(e.data)), ""};
}

// Reads an optional metadata object; nullopt when absent or undecodable.
std::optional<json::RawObject> Metadata(const std::optional<json::Raw>& raw) {
  if (!raw || raw->empty() || !raw->IsObject()) return std::nullopt;
  auto o = json::ScanObject(raw->text());
  if (!o) return std::nullopt;
  return std::move(*o);
}

// Members of a metadata object; false when one has the wrong type.
bool Str(const json::RawObject& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->second.IsNull()) return true;
  auto s = json::DecodeString(it->second.text());
  if (!s) return false;
  out = std::move(*s);
  return true;
}
bool Int(const json::RawObject& o, std::string_view key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->second.IsNull()) return true;
  auto n = json::DecodeInt(it->second.text());
  if (!n) return false;
  out = *n;
  return true;
}

// The literal null, JSON white space around it allowed.
bool IsJSONNull(std::string_view s) {
  constexpr std::string_view kWS = " \t\r\n";
  size_t from = s.find_first_not_of(kWS);
  if (from == std::string_view::npos) return false;
  size_t to = s.find_last_not_of(kWS);
  return s.substr(from, to - from + 1) == "null";
}

// The note block of a retry frame, written with keys in byte order.
void AppendNoteBlock(std::vector<AnthropicSSEEvent>& out, int64_t j, std::string_view note) {
  json::Writer start;
  start.BeginObject().Key("content_block").BeginObject().Field("text", "").Field("type", "text").EndObject();
  start.Key("index").Int(j).Field("type", "content_block_start").EndObject();
  out.push_back(Event("content_block_start", start.Take()));

  json::Writer delta(note.size() + 96);
  delta.BeginObject().Key("delta").BeginObject().Field("text", note).Field("type", "text_delta").EndObject();
  delta.Key("index").Int(j).Field("type", "content_block_delta").EndObject();
  out.push_back(Event("content_block_delta", delta.Take()));

  json::Writer stop;
  stop.BeginObject().Key("index").Int(j).Field("type", "content_block_stop").EndObject();
  out.push_back(Event("content_block_stop", stop.Take()));
}

}  // namespace

std::string AnthropicSSEEvent::FormatSSE() const {
  if (!comment.empty()) {
    // A line end inside a comment would end it and let the rest pass as a
    // field line; every line gets its own comment marker instead.
    std::string out;
    size_t from = 0;
    while (true) {
      size_t nl = comment.find_first_of("\r\n", from);
      out.append(": ").append(comment, from, nl == std::string::npos ? std::string::npos : nl - from);
      out.append("\n");
      if (nl == std::string::npos) break;
      from = nl + 1;
      if (comment[nl] == '\r' && from < comment.size() && comment[from] == '\n') ++from;
    }
    out.append("\n");
    return out;
  }
  std::string out;
  out.reserve(event.size() + data.text().size() + 16);
  out.append("event: ").append(event).append("\ndata: ").append(data.text()).append("\n\n");
  return out;
}

void FrameTranslator::CloseBlock(std::vector<AnthropicSSEEvent>& out) { out.push_back(Event(blocks_.Stop())); }

void FrameTranslator::StartToolBlock(std::vector<AnthropicSSEEvent>& out) {
  out.push_back(Event(blocks_.StartToolUse(tool_id_, tool_name_)));
  ++tool_blocks_;
}

void FrameTranslator::DropToolCall() {
  if (!in_call_) return;
  if (blocks_.Open() == Kind::kToolUse) {
    blocks_.Abandon();
    --tool_blocks_;
  }
  tool_name_.clear();
  tool_id_.clear();
  tool_input_.clear();
  in_call_ = false;
}

Result<std::vector<AnthropicSSEEvent>> FrameTranslator::TranslateFrame(protocol::StreamingFrame frame) {
  std::vector<AnthropicSSEEvent> out;
  const std::string& type = frame.frame_type;

  if (type == protocol::kFrameMessageStart) {
    blocks_ = translate::ContentBlocks();
    saw_text_ = false;
    tool_blocks_ = 0;
    message_id_ = frame.request_id;
    if (auto md = Metadata(frame.metadata)) {
      std::string id, model;
      if (Str(*md, "message_id", id) && Str(*md, "model", model)) {
        if (!id.empty()) message_id_ = id;
        if (!model.empty()) model_ = model;
      }
    }
    if (!message_id_.starts_with("msg_")) message_id_ = "msg_" + message_id_;
    translate::MessageStart ms;
    ms.message.id = message_id_;
    ms.message.type = "message";
    ms.message.role = "assistant";
    ms.message.model = model_;
    out.push_back(Event("message_start", ms.ToJSON()));
    return out;
  }

  if (type == protocol::kFrameTextDelta) {
    saw_text_ = true;
    // A text delta belongs in a text block: any other open block ends first.
    if (blocks_.Open() != Kind::kNone && blocks_.Open() != Kind::kText) CloseBlock(out);
    if (blocks_.Open() == Kind::kNone) out.push_back(Event(blocks_.Start(Kind::kText)));
    out.push_back(Event(blocks_.Text(frame.payload)));
    return out;
  }

  if (type == protocol::kFrameThinkingDelta) {
    if (blocks_.Open() != Kind::kNone && blocks_.Open() != Kind::kThinking) CloseBlock(out);
    if (blocks_.Open() == Kind::kNone) out.push_back(Event(blocks_.Start(Kind::kThinking)));
    out.push_back(Event(blocks_.Thinking(frame.payload)));
    return out;
  }

  if (type == protocol::kFrameToolCallStart) {
    if (blocks_.Open() != Kind::kNone) CloseBlock(out);
    std::string name, id;
    // A null payload decodes as an object without members.
    if (!frame.payload.empty() && !IsJSONNull(frame.payload)) {
      auto o = json::ScanObject(frame.payload);
      base::Error err;
      bool ok = o.has_value();
      if (!ok) err = o.error();
      if (ok && !Str(*o, "tool_name", name)) {
        ok = false;
        err = base::Error("field tool_name: not a string");
      }
      if (ok && !Str(*o, "invocation_id", id)) {
        ok = false;
        err = base::Error("field invocation_id: not a string");
      }
      if (!ok) return base::WrapFail("vornami: parse tool_call_start payload", err);
    }
    if (id.starts_with("ti_")) id.erase(0, 3);
    tool_name_ = std::move(name);
    tool_id_ = std::move(id);
    tool_input_.clear();
    in_call_ = true;
    StartToolBlock(out);
    return out;
  }

  if (type == protocol::kFrameToolCallDelta) {
    if (blocks_.Open() != Kind::kToolUse) {
      // Arguments belong in a tool block: a call whose block another kind of
      // delta closed gets one again; arguments of no call are dropped.
      if (!in_call_) {
        logx::Debugf("[translate] dropped tool_call_delta outside a tool call ({} bytes)", frame.payload.size());
        return out;
      }
      if (blocks_.Open() != Kind::kNone) CloseBlock(out);
      StartToolBlock(out);
    }
    tool_input_ += frame.payload;
    out.push_back(Event(blocks_.InputJson(frame.payload)));
    return out;
  }

  if (type == protocol::kFrameToolCallEnd) {
    // An end with no call in progress ends nothing; a call whose block was
    // already closed is recorded without a second stop.
    if (!in_call_) return out;
    tool_calls_.push_back({std::move(tool_name_), std::move(tool_id_), std::move(tool_input_)});
    tool_name_.clear();
    tool_id_.clear();
    tool_input_.clear();
    in_call_ = false;
    if (blocks_.Open() == Kind::kToolUse) CloseBlock(out);
    return out;
  }

  if (type == protocol::kFrameMessageEnd) {
    if (blocks_.Open() != Kind::kNone) CloseBlock(out);
    return out;
  }

  if (type == protocol::kFrameDone) {
    if (blocks_.Open() != Kind::kNone) CloseBlock(out);
    if (!saw_text_) {
      // The message's empty text block; its index is not given up.
      const int64_t at = blocks_.Index();
      out.push_back(Event(blocks_.Start(Kind::kText)));
      out.push_back(Event(blocks_.Text("")));
      out.push_back(Event(blocks_.Stop()));
      blocks_.SetIndex(at);
    }
    translate::MessageDelta md;
    md.delta.stop_reason = "end_turn";
    if (auto meta = Metadata(frame.metadata)) {
      std::string reason;
      int64_t out_tokens = 0, prompt_tokens = 0;
      if (Str(*meta, "stop_reason", reason) && Int(*meta, "output_tokens", out_tokens) &&
          Int(*meta, "prompt_tokens", prompt_tokens)) {
        if (!reason.empty()) md.delta.stop_reason = reason;
        // The agent would wait for a tool call that is not in the message.
        if (reason == "tool_use" && tool_blocks_ == 0) md.delta.stop_reason = "end_turn";
        md.usage.input_tokens = prompt_tokens > 0 ? prompt_tokens : 0;
        md.usage.output_tokens = out_tokens > 0 ? out_tokens : 0;
      }
    }
    out.push_back(Event("message_delta", md.ToJSON()));
    out.push_back(Event("message_stop", translate::MessageStop{}.ToJSON()));
    return out;
  }

  if (type == protocol::kFrameRetryStatus) {
    if (blocks_.Open() != Kind::kNone) CloseBlock(out);
    AppendNoteBlock(out, blocks_.Index(), fmt::format("[vornami] {}", frame.payload));
    blocks_.SetIndex(blocks_.Index() + 1);
    return out;
  }

  if (type == protocol::kFrameError) {
    translate::ErrorEvent ev;
    ev.error.type = "server_error";
    if (auto meta = Metadata(frame.metadata)) {
      std::string et;
      if (Str(*meta, "error_type", et) && !et.empty()) ev.error.type = et;
    }
    ev.error.message = frame.payload;
    out.push_back(Event("error", ev.ToJSON()));
    return out;
  }

  if (type == protocol::kFrameStatus) {
    // An empty status would go out as an event without name or data.
    if (!frame.payload.empty()) out.push_back(AnthropicSSEEvent{"", {}, frame.payload});
    return out;
  }

  return base::Fail(fmt::format("vornami: unknown frame type {}", base::Quote(type)),
                    base::ErrorCode::kInvalidArgument);
}

}  // namespace vornami::translatevornami

#include "translate/blocks.h"

#include "base/json.h"
#include "translate/records.h"

namespace vornami::translate {

SSEEvent ContentBlocks::Start(BlockKind kind) {
  ContentBlockStart start{.index = index_};
  if (kind == BlockKind::kThinking) {
    start.content_block = {.type = "thinking", .thinking = ""};
  } else {
    start.content_block = {.type = "text", .text = ""};
  }
  open_ = kind;
  return {.event = "content_block_start", .data = start.ToJSON()};
}

SSEEvent ContentBlocks::StartToolUse(std::string_view id, std::string_view name) {
  ContentBlockStart start{.index = index_,
                          .content_block = {.type = "tool_use",
                                            .id = std::string(id),
                                            .name = std::string(name),
                                            .input = json::Raw::Trusted("{}")}};
  open_ = BlockKind::kToolUse;
  return {.event = "content_block_start", .data = start.ToJSON()};
}

// {"type":"content_block_delta","index":i,"delta":{"type":<type>,<key>:<text>}},
// the ContentBlockDelta record around a TextDelta, ThinkingDelta or
// InputJsonDelta, written without copying the text into one.
SSEEvent ContentBlocks::Delta(std::string_view type, std::string_view key, std::string_view text) const {
  json::Writer w(text.size() + 96);
  w.BeginObject().Field("type", "content_block_delta").Field("index", index_).Key("delta");
  w.BeginObject().Field("type", type).Field(key, text).EndObject();
  w.EndObject();
  return {.event = "content_block_delta", .data = w.Take()};
}

SSEEvent ContentBlocks::Text(std::string_view text) const { return Delta("text_delta", "text", text); }
SSEEvent ContentBlocks::Thinking(std::string_view thinking) const {
  return Delta("thinking_delta", "thinking", thinking);
}
SSEEvent ContentBlocks::InputJson(std::string_view partial_json) const {
  return Delta("input_json_delta", "partial_json", partial_json);
}

SSEEvent ContentBlocks::Stop() {
  SSEEvent stop{.event = "content_block_stop", .data = ContentBlockStop{.index = index_}.ToJSON()};
  open_ = BlockKind::kNone;
  ++index_;
  return stop;
}

}  // namespace vornami::translate

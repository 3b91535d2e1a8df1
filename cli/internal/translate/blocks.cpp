/*
 * Builds the server-sent events of an answer's content blocks, stamping each with the current
 * index. A start records the open kind but leaves the index alone, so the deltas and the stop that
 * follow carry the same number. Deltas change no state, and Stop moves on to the next index.
 * Nothing here checks the order, so callers must keep to start, deltas, stop.
 */
#include "translate/blocks.h"

#include <charconv>

#include "base/json.h"
#include "translate/records.h"

namespace vornami::translate {

SSEEvent ContentBlocks::Start(BlockKind kind) {
  ContentBlockStart start{.index = index_};
  if (kind == BlockKind::kThinking) {
    start.content_block = {.type = "thinking", .thinking = ""};
  } else {
    // Every kind but kThinking lands here, so tool blocks must go through StartToolUse.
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
// One per token of an answer: written straight, as the writer would write it.
namespace {

void AppendDeltaData(std::string& data, int64_t index, std::string_view type, std::string_view key,
                     std::string_view text) {
  data.append(R"({"type":"content_block_delta","index":)");
  // The longest int64_t takes 20 characters, sign included, so to_chars cannot run out of room and
  // its result needs no check.
  char digits[24];
  data.append(digits, std::to_chars(digits, digits + sizeof digits, index).ptr);
  data.append(R"(,"delta":{"type":)");
  json::AppendString(data, type);
  data.push_back(',');
  json::AppendString(data, key);
  data.push_back(':');
  json::AppendString(data, text);
  data.append("}}");
}

}  // namespace

SSEEvent ContentBlocks::Delta(std::string_view type, std::string_view key, std::string_view text) const {
  std::string data;
  // The fixed JSON and the quotes take 65 bytes, leaving 15 for the index and escapes; heavier
  // escaping just makes the string grow.
  data.reserve(text.size() + type.size() + key.size() + 80);
  AppendDeltaData(data, index_, type, key, text);
  return {.event = "content_block_delta", .data = std::move(data)};
}

void ContentBlocks::AppendText(std::string_view text, std::string& wire) const {
  wire.append("event: content_block_delta\ndata: ");
  AppendDeltaData(wire, index_, "text_delta", "text", text);
  // The blank line ends the event; without it the next one would run into this.
  wire.append("\n\n");
}

SSEEvent ContentBlocks::Text(std::string_view text) const { return Delta("text_delta", "text", text); }
SSEEvent ContentBlocks::Thinking(std::string_view thinking) const {
  return Delta("thinking_delta", "thinking", thinking);
}
SSEEvent ContentBlocks::InputJson(std::string_view partial_json) const {
  return Delta("input_json_delta", "partial_json", partial_json);
}

SSEEvent ContentBlocks::Stop() {
  // Built before the increment: closing block 2 sends index 2, and the next start sends 3.
  SSEEvent stop{.event = "content_block_stop", .data = ContentBlockStop{.index = index_}.ToJSON()};
  open_ = BlockKind::kNone;
  ++index_;
  return stop;
}

}  // namespace vornami::translate

/*
 * Takes a message's block list apart into raw texts and decoded records, and writes it back with
 * one member or the whole content replaced. decodeRawBlocks keeps both forms side by side,
 * withMember edits a single raw block, and joinRawBlocks turns raw texts into an array again.
 * setTextBlock also offers its new list to the memo, after readsBack has confirmed that the record
 * matches the written bytes.
 */
#include "optimize/block_rewrite.h"

#include <utility>

#include "base/json_record.h"
#include "optimize/helpers.h"

namespace vornami::optimize {

namespace json = base::json;

std::optional<RawBlockList> decodeRawBlocks(const json::Raw& content) {
  if (!content.IsArray()) return std::nullopt;
  auto items = json::ScanArray(content);
  if (!items) return std::nullopt;
  RawBlockList out;
  out.blocks.reserve(items->size());
  for (const auto& raw : *items) {
    auto block = json::FromRaw<translate::AnthropicContentBlock>(raw);
    // One block that fails to decode rejects the whole list, because blocks[i] and raw[i] must
    // stay the same block.
    if (!block) return std::nullopt;
    out.blocks.push_back(std::move(*block));
  }
  out.raw = std::move(*items);
  return out;
}

bool readsBack(const translate::AnthropicContentBlock& b) {
  if (b.source && !(isStrictUTF8(b.source->type) && isStrictUTF8(b.source->media_type) &&
                    isStrictUTF8(b.source->data))) {
    return false;
  }
  for (const std::string* s : {&b.type, &b.text, &b.thinking, &b.id, &b.name, &b.tool_use_id, &b.content_ref}) {
    if (!isStrictUTF8(*s)) return false;
  }
  return true;
}

json::Raw withMember(const json::Raw& object, std::string_view key, const json::Raw& value) {
  auto members = json::ScanObjectOrdered(object.text());
  if (!members) return object;
  // The 4 covers the two quotes, colon and comma of an appended member.
  json::Writer w(object.text().size() + value.text().size() + key.size() + 4);
  w.BeginObject();
  bool set = false;
  for (const auto& [k, v] : *members) {
    const bool hit = k == key;
    set = set || hit;
    w.Key(k).RawValue(hit ? value : v);
  }
  if (!set) w.Key(key).RawValue(value);
  w.EndObject();
  return w.TakeRaw();
}

json::Raw joinRawBlocks(const std::vector<json::Raw>& blocks) {
  size_t size = 2;
  // One byte per block for its comma: blocks of 10 and 20 bytes reserve 2 + 11 + 21 = 34, one more
  // than needed.
  for (const auto& b : blocks) size += b.text().size() + 1;
  json::Writer w(size);
  w.BeginArray();
  for (const auto& b : blocks) w.RawValue(b);
  w.EndArray();
  return w.TakeRaw();
}

json::Raw rawTextBlock(std::string_view text) {
  json::Writer w(text.size() + 32);
  w.BeginObject().Field("type", "text").Field("text", text).EndObject();
  return w.TakeRaw();
}

void setTextBlock(translate::AnthropicMessage& msg, std::string_view text,
                  translate::ContentMemo* memo) {
  translate::BlockList list;
  list.raw.push_back(rawTextBlock(text));
  msg.content = joinRawBlocks(list.raw);
  if (memo == nullptr) return;
  auto& block = list.blocks.emplace_back();
  block.type = "text";
  block.text = text;
  if (readsBack(block)) memo->Adopt(msg.content, std::move(list));
}

}  // namespace vornami::optimize

// Rewrites of a message's block list that change only what they must. A
// block that stays as it was keeps its bytes; a changed block keeps every
// member but the one set. Keys our content-block record does not declare
// (is_error, cache_control, citations, …) thus survive every rewrite: a failed
// tool call must never read as a success after a stage touched its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "optimize/lookups.h"
#include "translate/content_memo.h"

namespace vornami::optimize {

// A block list as it came: each block's raw text beside its decoded record.
using RawBlockList = translate::BlockList;

// Absent when the content is not a list of blocks that all decode.
std::optional<RawBlockList> decodeRawBlocks(const base::json::Raw& content);

// `object` with member `key` set to `value`; the other members keep their
// bytes and order, and a missing key is appended. A value that is not an
// object comes back unchanged.
base::json::Raw withMember(const base::json::Raw& object, std::string_view key,
                           const base::json::Raw& value);

// The blocks written as a message content.
base::json::Raw joinRawBlocks(const std::vector<base::json::Raw>& blocks);

// {"type":"text","text":<text>}
base::json::Raw rawTextBlock(std::string_view text);

// Makes the content one text block holding `text`; `memo` (when given)
// adopts the new content.
void setTextBlock(translate::AnthropicMessage& msg, std::string_view text,
                  translate::ContentMemo* memo);

// Whether a block record written out reads back as the same record: our
// writer puts U+FFFD where a string is not UTF-8, so such a record does not.
// Raw members are taken as compact JSON, as the writer and readers make it.
bool readsBack(const translate::AnthropicContentBlock& block);

// rewriteToolResults (below) with the message's blocks looked up already
// (`list`: the blocks of its content as it stands; null when it is no block
// list). With `memo`, `list` is the memo's and the memo adopts the new text.
template <class F>
int64_t rewriteToolResults(translate::AnthropicMessage& msg, const RawBlockList* list, F&& rewrite,
                           translate::ContentMemo* memo = nullptr) {
  if (msg.role != "user" || list == nullptr) return 0;
  RawBlockList out;  // the blocks to write, once one changed
  bool adopt = memo != nullptr;
  int64_t changed = 0;
  for (size_t i = 0; i < list->blocks.size(); ++i) {
    if (list->blocks[i].type != "tool_result") continue;
    if (std::optional<base::json::Raw> content = rewrite(list->blocks[i], list->raw[i])) {
      if (changed == 0) out.raw = list->raw;
      out.raw[i] = withMember(list->raw[i], "content", *content);
      // An empty content is written null, which reads back as "null".
      adopt = adopt && !content->empty();
      if (adopt) {
        if (changed == 0) out.blocks = list->blocks;
        out.blocks[i].content = std::move(*content);
      }
      ++changed;
    }
  }
  if (changed == 0) return 0;
  msg.content = joinRawBlocks(out.raw);
  if (adopt) memo->Adopt(msg.content, std::move(out));
  return changed;
}

// Rewrites the tool results of a user message whose content is a block list:
// `rewrite` (decoded block, raw block) gives a result's new "content" or
// absent. The message is written again only when a result changed, and then
// only in the changed results' "content". Returns the number changed. The
// blocks come from `memo` when given (decoded afresh otherwise).
template <class F>
int64_t rewriteToolResults(translate::AnthropicMessage& msg, F&& rewrite,
                           translate::ContentMemo* memo = nullptr) {
  if (msg.role != "user") return 0;
  std::optional<RawBlockList> own;
  const RawBlockList* list = nullptr;
  if (memo != nullptr) {
    list = memo->Blocks(msg.content);
  } else if ((own = decodeRawBlocks(msg.content))) {
    list = &*own;
  }
  return rewriteToolResults(msg, list, std::forward<F>(rewrite), memo);
}

}  // namespace vornami::optimize

// Small look-ups that connect tool calls with their results, read a call's
// arguments and find the user's latest words; the recency window; and the
// repair of results whose shadow marker points at an evicted store entry.
//
// Rules shared by every pass that rewrites messages: a message is examined
// block by block only when its whole content decodes as a block list; a pass
// that changes a block re-encodes the whole list with the content-block record
// (so only that record's keys survive) and leaves other messages' bytes alone.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "translate/content_memo.h"
#include "translate/records.h"

namespace vornami::optimize {

using Messages = std::vector<translate::AnthropicMessage>;
using ContentBlocks = std::vector<translate::AnthropicContentBlock>;

// The block list as a message content.
base::json::Raw encodeContentBlocks(const ContentBlocks& blocks);
// Text as a JSON string value. Our writer cannot fail, so this never yields
// the "null" fallback that a failing encoder would.
base::json::Raw mustMarshal(std::string_view text);

// Tool-use id -> tool name over every message of any role; a later block with
// the same id wins; blocks with an empty id are left out.
std::map<std::string, std::string> buildToolUseNames(const Messages& messages);

// The input object of the first "tool_use" block with that id in an assistant
// message; absent when there is none or its input is not a JSON object (the
// search stops at the first match either way).
std::optional<base::json::RawObject> findToolUseInput(const Messages& messages,
                                                      std::string_view tool_use_id);

// Tool-use id -> the first "tool_use" block with that id in an assistant
// message: findToolUseInput for many ids at the cost of one pass.
std::unordered_map<std::string, translate::AnthropicContentBlock> indexFirstToolUses(
    const Messages& messages, translate::ContentMemo* memo = nullptr);
// The same as pointers into `memo`'s decoded lists, keyed by views of their
// ids: valid as long as the memo, and nothing is copied.
std::unordered_map<std::string_view, const translate::AnthropicContentBlock*> indexFirstToolUseRefs(
    const Messages& messages, translate::ContentMemo& memo);

// The first key, in the given order, whose value is a JSON string (even an
// empty one); empty text when none is, or when the input is absent.
std::string extractInputString(const base::json::RawObject* input,
                               std::initializer_list<std::string_view> keys);
inline std::string extractInputString(const std::optional<base::json::RawObject>& input,
                                      std::initializer_list<std::string_view> keys) {
  return extractInputString(input ? &*input : nullptr, keys);
}

// The key's value as a JSON integer; `def` when it is missing or not one.
int64_t extractInputInt(const base::json::RawObject* input, std::string_view key, int64_t def);

// The newest non-empty user text (a string content, or the first non-empty
// "text" block), cut to `max` bytes.
std::string mostRecentUserText(const Messages& messages, size_t max);

// Signature of a tool result's content, for telling repeated results apart:
// its text (a JSON string decoded, any other value as written) trimmed, hashed
// with 64-bit FNV-1a, the top bit cleared, in decimal.
// `memo`, when given, decodes the text.
std::string resultContentSig(const base::json::Raw& content,
                             translate::ContentMemo* memo = nullptr);
// The same of a content whose text is `text`.
std::string resultTextSig(std::string_view text);

// Recency window by pressure tier (0 low .. 3 critical; other values count as
// low): 3, 4, 5, 6 exchanges; in messages twice that.
int recencyWindowExchanges(int tier);
int recencyWindowMessages(int tier);

// Index of the message at which the last `window` user messages begin; 0 when
// there are fewer (everything is recent).
size_t recencyCutoff(const Messages& messages, int window);

// Replaces, in user messages, the content of every tool result whose string
// content carries a shadow marker <shadow ref="ID" for an evicted id by the
// "no longer available" note; the block's other keys and the other blocks
// stay as they came. Returns the number of results replaced.
int64_t repairDanglingShadowRefs(Messages& messages, const std::set<std::string>& evicted,
                                 translate::ContentMemo* memo = nullptr);

}  // namespace vornami::optimize

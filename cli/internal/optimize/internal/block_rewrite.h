// Rewrites of a message's block list that change only what they must. A
// block that stays as it was keeps its bytes; a changed block keeps every
// member but the one set. Keys our content-block record does not declare
// (is_error, cache_control, citations, …) thus survive every rewrite: a failed
// tool call must never read as a success after a stage touched its message.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "optimize/lookups.h"

namespace vornami::optimize {

// A block list as it came: each block's raw text beside its decoded record.
struct RawBlockList {
  std::vector<base::json::Raw> raw{};
  ContentBlocks blocks{};
};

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

}  // namespace vornami::optimize

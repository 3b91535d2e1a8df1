// Patterns and helpers shared by the package's source files.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "translate/records.h"

namespace vornami::requesttool::internal {

// "Name(args)" at a line start: group 1 the name, group 2 the arguments.
const RE2& LineCallPattern();
// A line that starts a Request_Tool call.
const RE2& MetaLinePattern();

// Calls fn with the submatches (0 = whole match) of every non-overlapping
// match, left to right. Groups that did not take part are empty.
void ForEachMatch(std::string_view text, const RE2& re,
                  const std::function<void(const std::vector<std::string_view>&)>& fn);

bool Matches(std::string_view text, const RE2& re);

// The text with every match of re removed.
std::string RemoveAll(std::string_view text, const RE2& re);

// A message content as a list of content blocks; nullopt when it is not one
// (a plain string, or a block that does not decode).
std::optional<std::vector<translate::AnthropicContentBlock>> DecodeBlocks(
    const base::json::Raw& content);

}  // namespace vornami::requesttool::internal

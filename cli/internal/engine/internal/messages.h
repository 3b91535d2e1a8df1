// Helpers shared by the engine's files; not part of its interface.
#pragma once

#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "translate/records.h"

namespace vornami::engine {

// The content's blocks; false when it is not a list of block objects.
bool ParseBlocks(const base::json::Raw& content,
                 std::vector<translate::AnthropicContentBlock>& out);

// A content list of one text block.
base::json::Raw TextContent(std::string_view text);

// The tool-use ids the conversation itself holds: of its tool_use and
// tool_result blocks, and those its texts point at with a
// `<shadow ref="ID"` note. Stored tool results are shared by every client of
// a process; a conversation may only read back its own.
std::unordered_set<std::string> conversationToolIDs(
    const std::vector<translate::AnthropicMessage>& messages);

std::string JoinStrings(const std::vector<std::string>& items, std::string_view sep);

// Tools that only look around: ls, Glob, Grep, Read, Search, WebFetch,
// WebSearch, ToolSearch (and the lower-case forms where the agent has them).
bool IsExplorationTool(std::string_view name);

}  // namespace vornami::engine

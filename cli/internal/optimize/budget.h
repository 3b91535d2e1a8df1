// Budget trimming: when a conversation is still over the model's hard limit,
// whole turn groups are dropped from the middle of the history (the first and
// the last group always stay) and a breadcrumb message names the tools and
// targets the dropped groups used. Calls and their results go in pairs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "optimize/lookups.h"

namespace vornami::optimize {

struct RequestTrace;

// One run of consecutive messages that is kept or dropped as a whole.
using TurnGroup = std::vector<translate::AnthropicMessage>;

// The content decodes as a block list with a "tool_use" block; the role plays
// no part.
bool hasToolUse(std::string_view role, const base::json::Raw& content);

// The turn groups of the messages, in order; every message is in one group.
std::vector<TurnGroup> buildTurnGroups(const Messages& messages);

// "[Earlier context trimmed. Tools used: ...]" for the dropped groups, oldest
// first; empty when they hold no tool call.
std::string generateBreadcrumb(const std::vector<TurnGroup>& dropped);

// The messages to send: unchanged when there are at most two messages or two
// groups, or when the estimate (bytes / 4, system included) fits `limit`;
// otherwise the first group, a breadcrumb user message when one can be made,
// the newest middle groups that fit, and the last group. Sets the trace's
// BreadcrumbGenerated and BreadcrumbLen when it inserts a breadcrumb.
Messages trimToBudget(const Messages& messages, const base::json::Raw& system, int64_t limit,
                      RequestTrace* trace);

}  // namespace vornami::optimize

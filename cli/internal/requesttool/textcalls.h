// Tool calls that a model wrote as text, turned into Ollama tool calls whose
// names belong to (or resolve to) the request's tools: Name(k="v") lines,
// Request_Tool(...) written as text, JSON in several naming conventions, and
// shell commands in fenced blocks as calls of Bash.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "requesttool/toolnames.h"
#include "translate/records.h"

namespace vornami::requesttool {

using ToolCalls = std::vector<translate::OllamaToolCall>;

// (calls, found); found is true exactly when calls is not empty. A null or
// empty `valid` accepts no name. Every argument text is a JSON object.
std::pair<ToolCalls, bool> ParseTextToolCalls(std::string_view text, const ToolNames* valid);

// The member of `valid` that `name` stands for (same name ignoring case, or a
// namespaced "server__name" form, "-" and "_" alike); "" when none. The first
// match in the set's order wins.
std::string resolveTextToolName(std::string_view name, const ToolNames* valid);

// Whether the text is essentially shell fences: at least one bash/sh/shell
// fence and under 80 bytes of anything else.
bool bashBlocksLookLikeToolCall(std::string_view text);

}  // namespace vornami::requesttool

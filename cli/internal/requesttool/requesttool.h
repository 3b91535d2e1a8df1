// Meta-tool exchanges: when a model is sent only part of the agent's tools it
// may call Request_Tool, Request_Context or Request_Instructions, which the
// orchestration loop answers itself. These are the pieces of that exchange:
// reading the argument, resolving a requested tool name, adding a tool to the
// request, the synthetic assistant/user message pair that tells the model
// what happened, restoring a cut tool result, and finding tools delivered as
// text.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "requesttool/failure.h"
#include "requesttool/textcalls.h"
#include "requesttool/toolnames.h"
#include "translate/records.h"

namespace vornami::requesttool {

using Messages = std::vector<translate::AnthropicMessage>;

// Begins a tool result that carries a tool's schema as text.
inline constexpr std::string_view kSuffixToolMarker = "[vornami:suffix-tool] ";

// (tool, true) for a common wrong name ("find", "cat", "rg", "ls", …), exact
// or ignoring case; ("", false) otherwise, and for a correct name.
std::pair<std::string, bool> ResolveToolAlias(std::string_view name);

struct ResolvedTool {
  std::string name;                            // empty when nothing resolved
  const translate::AnthropicTool* tool = nullptr;  // points into the tools given
};

// Resolves a requested tool name against the request's full tool list: the
// exact name, then MCP prefix completion and repair, then the model's learned
// and fuzzy tool-name mapping.
ResolvedTool ResolveTool(std::string_view name, const std::vector<translate::AnthropicTool>& tools,
                         std::string_view model);

// The "tool_name" / "ref" / "topic" argument of the first Request_Tool /
// Request_Context / Request_Instructions call that has a non-empty one.
std::string ExtractRequestTool(const ToolCalls& calls);
std::string ExtractRequestContext(const ToolCalls& calls);
std::string ExtractRequestInstructions(const ToolCalls& calls);

// Each returns the messages with an assistant tool_use and a user
// tool_result for the same id appended.
Messages AppendRequestToolExchange(const Messages& messages, std::string_view name);
Messages AppendRequestToolExchangeSuffix(const Messages& messages, std::string_view name,
                                         std::string_view schema_text);
Messages AppendToolNotFoundExchange(const Messages& messages, std::string_view requested_name,
                                    const std::vector<std::string>& suggestions);
Messages AppendRequestInstructionsExchange(const Messages& messages, std::string_view topic,
                                           std::string_view instructions);
Messages AppendRequestContextExchange(const Messages& messages, std::string_view ref);
Messages AppendRequestContextMissExchange(const Messages& messages, std::string_view ref);

// The tools array with {name, description, input_schema} appended; existing
// tools keep only those three keys. Unreadable tools count as none; a schema
// that is not valid JSON returns the input unchanged.
std::string AppendToolToJSON(std::string_view tools_json, std::string_view name,
                             std::string_view description, std::string_view schema);

// Sets the content of the first tool_result block for tool_use_id to the
// full text, in place.
void RestoreContextInMessages(Messages& messages, std::string_view tool_use_id,
                              std::string_view full_text);

// Tool names that earlier suffix-marker results delivered.
std::set<std::string> SuffixRecoveredTools(const Messages& messages);

}  // namespace vornami::requesttool

// The web tools in a conversation: their definitions, their calls in a
// model's answer, the text a fetched page becomes, the exchange appended
// after a local run, and the repair of agent-side web-tool failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "translate/records.h"
#include "websearch/websearch.h"

namespace vornami::optimize {
class ShadowStore;
class SessionState;
}  // namespace vornami::optimize

namespace vornami::websearch {

struct WebSearchCall {
  std::string ToolUseID{};
  std::string Query{};
  std::vector<std::string> AllowedDomains{};
  std::vector<std::string> BlockedDomains{};
};

struct WebFetchCall {
  std::string ToolUseID{};
  std::string URL{};
  std::string Prompt{};
};

translate::AnthropicTool WebSearchToolDef();
translate::AnthropicTool WebFetchToolDef();

// "web_search" → "WebSearch", "web_fetch" → "WebFetch"; others unchanged.
std::string_view CanonicalToolName(std::string_view name);
bool IsWebTool(std::string_view name);

// The first qualifying call of one answer, with a new tool-use id.
std::optional<WebSearchCall> ExtractWebSearch(const std::vector<translate::OllamaToolCall>& calls);
std::optional<WebFetchCall> ExtractWebFetch(const std::vector<translate::OllamaToolCall>& calls);

// "toolu_<prefix>_<n>": n is the time in nanoseconds, bumped so that no two
// ids of the process are alike.
std::string genToolUseID(std::string_view prefix);

struct TruncatedView {
  std::string text{};
  int64_t total_lines = 0;
};
TruncatedView TruncateWithLineNumbers(std::string_view text, int64_t n);

struct FetchToolResult {
  std::string text{};
  bool usable = false;
  std::string reason{};
  int64_t total_lines = 0;
  int64_t shown_lines = 0;
  int64_t bytes = 0;
};
FetchToolResult BuildFetchToolResult(std::string_view url, std::string_view tool_use_id, std::string_view markdown,
                                     bool is_spa_shell);

struct InterceptOpts {
  optimize::ShadowStore* Shadow = nullptr;
  optimize::SessionState* Session = nullptr;
  SearchOpts Search{};
};

// Runs locally the web-tool calls whose results came back empty or as
// errors and puts the local results in their place; only the replaced
// blocks' content changes. True when a result was replaced.
bool InterceptWebToolResults(const base::Context& ctx, std::vector<translate::AnthropicMessage>& messages,
                             const InterceptOpts* opts);

}  // namespace vornami::websearch

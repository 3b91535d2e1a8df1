// Tool and text helpers shared by several stages: the keyword filter that
// keeps a core of tools, the catalogue of tools left out, the user's latest
// text, the loaded-tool set, system-reminder stripping, schema
// simplification, plan-mode essentials and the plain-text readers of the
// system field and of a message.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/name_set.h"
#include "optimize/lookups.h"
#include "translate/records.h"

namespace vornami::optimize {

struct RequestContext;

using Tools = std::vector<translate::AnthropicTool>;
using base::NameSet;

// Server (namespace) and action of an MCP tool name
// "mcp__<server>__<action>"; the action may itself hold "__". Absent for any
// other name.
std::optional<std::pair<std::string_view, std::string_view>> splitMCPName(std::string_view name);

// Bash, Read, Write, Edit, Glob, Grep, Agent, ToolSearch, WebSearch, WebFetch.
bool isEssentialTool(std::string_view name);
// Agent, ExitPlanMode, AskUserQuestion: keep their description and schema.
bool isNeverStrippedTool(std::string_view name);

// The meta-tool definitions the optimizer adds.
translate::AnthropicTool requestToolDefinition();
translate::AnthropicTool requestContextDefinition();

// Lower-case keywords of a tool name, the lower-cased name first; MCP names
// add their parts, other names their spaced form from a fixed table.
std::vector<std::string> toolNameKeywords(std::string_view name);
// Essential, or (for a non-empty text) one of its keywords occurs in the
// already lower-cased text.
bool shouldKeepTool(std::string_view name, std::string_view lowered_text);

// Splits the tools, in order, into kept and dropped ones. Kept tools outside
// the never-stripped set lose their description and get a simplified schema;
// dropped tools come back whole. Either set may be absent.
std::pair<Tools, Tools> filterEssentialTools(const Tools& tools, std::string_view user_text,
                                             const std::optional<NameSet>& loaded,
                                             const std::optional<NameSet>& mode_essential);

// "Available tools not currently loaded (use Request_Tool to load):" and the
// names, MCP tools grouped by server; empty for an empty list.
std::string buildToolCatalog(const Tools& dropped);

// Text of the last user message: a string content, or its non-empty text
// blocks joined by one blank.
std::string extractLatestUserText(const Messages& messages);

// The names under the request key "x_loaded_tools"; absent when the key is
// missing or is not a list of strings.
std::optional<NameSet> extractLoadedTools(const base::json::RawObject& obj);

// [begin, end) of a piece of a text.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

// Every <system-reminder>…</system-reminder> block of the text, tags
// included, in order: what "(?s)<system-reminder>.*?</system-reminder>"
// matches, found in one pass (base::FindTagBlock).
std::vector<TextSpan> findSystemReminders(std::string_view text);

// A copy with every <system-reminder> block removed from user messages: a
// changed text is folded to one line; blank text blocks then go, and a list
// left empty becomes one "." block. Blocks that did not change keep their
// bytes, changed ones every key but their text.
Messages stripSystemReminders(Messages messages, translate::ContentMemo* contents = nullptr);

// Every run of blank, tab, line feed, form feed and carriage return made one
// blank; both ends trimmed.
std::string collapseWhitespace(std::string_view text);

// The schema without descriptions (top level and properties, recursively
// through nested properties and items), keys re-encoded in byte order. A
// schema that is not a JSON object comes back unchanged.
base::json::Raw SimplifySchema(const base::json::Raw& schema);

// ExitPlanMode and AskUserQuestion while the system text or the latest user
// text says plan mode is on; absent otherwise.
std::optional<NameSet> activeModeEssentials(const base::json::Raw& system, const Messages& messages);
std::optional<NameSet> activeModeEssentials(const RequestContext& ctx);

// Case-sensitive: the text contains any of the needles.
bool containsAnySubstring(std::string_view text, std::span<const std::string_view> needles);

// The system field as plain text: a JSON string as it is; the non-empty
// texts of "text" blocks joined by a blank line; else empty.
std::string extractSystemText(const base::json::Raw& system);
// UTF-8 by the strict rules (no surrogates, no overlong forms, nothing past
// U+10FFFF) that both our JSON writer and nlohmann's reader hold to: text
// they keep as it is.
bool isStrictUTF8(std::string_view s);
// A message's plain text: a JSON string, or its non-empty text blocks joined
// by one blank. The role is not used.
std::string extractMessageText(std::string_view role, const base::json::Raw& content);
// The same, read through `memo` (decoded afresh when null).
std::string extractMessageText(std::string_view role, const base::json::Raw& content,
                               translate::ContentMemo* memo);

}  // namespace vornami::optimize

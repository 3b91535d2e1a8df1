/*
 * Answers the meta-tool calls of a model by editing the conversation and the tool list. A name
 * read from the calls by ExtractArgument can be matched to a real tool by ResolveTool and added to
 * the request by AppendToolToJSON, while AppendExchange records the answer as a tool_use and
 * tool_result pair. No mutable state is held here: tools delivered as text are found again by
 * scanning the history for the suffix marker. The writer and the reader of that marker must
 * therefore change together.
 */
#include "requesttool/requesttool.h"

#include <fmt/format.h>

#include <array>

#include "base/json.h"
#include "base/text.h"
#include "logx/logx.h"
#include "requesttool/internal/patterns.h"
#include "toolmap/toolmap.h"

namespace vornami::requesttool {

namespace json = base::json;
using internal::DecodeBlocks;
using translate::AnthropicContentBlock;
using translate::AnthropicMessage;
using translate::AnthropicTool;

namespace {

struct AliasRow {
  std::string_view wrong;
  std::string_view tool;
};

// The size must equal the number of rows. A larger one would leave an empty row at the end, and an
// empty name would then match it.
constexpr std::array<AliasRow, 15> kAliases = {{
    {"find", "Glob"},     {"Find", "Glob"},     {"list_files", "Glob"}, {"ListFiles", "Glob"},
    {"cat", "Read"},      {"Cat", "Read"},      {"get_file", "Read"},   {"GetFile", "Read"},
    {"read_file", "Read"}, {"ReadFile", "Read"}, {"search", "Grep"},    {"Search", "Grep"},
    {"rg", "Grep"},       {"grep", "Grep"},     {"ls", "Bash"},
}};

json::Raw EncodeBlocks(const std::vector<AnthropicContentBlock>& blocks) {
  json::Writer w;
  w.BeginArray();
  for (const auto& b : blocks) b.ToJSON(w);
  w.EndArray();
  return w.TakeRaw();
}

json::Raw JSONString(std::string_view s) { return json::Raw::Trusted(json::Quote(s)); }

// The first call named `tool` whose arguments hold a non-empty text at `key`.
std::string ExtractArgument(const ToolCalls& calls, std::string_view tool, std::string_view key) {
  // A call with unreadable arguments, a missing key or an empty value is passed over rather than
  // ending the search. If the first Request_Tool has an empty tool_name and the second says
  // "Glob", the result is "Glob".
  for (const auto& call : calls) {
    if (call.function.name != tool) continue;
    auto obj = json::ScanObject(call.function.arguments.text());
    if (!obj) continue;
    auto it = obj->find(key);
    if (it == obj->end()) continue;
    auto value = json::DecodeString(it->second.text());
    if (value && !value->empty()) return *value;
  }
  // The empty string means "not found"; it cannot be confused with a real value because empty
  // values are skipped above.
  return "";
}

// An assistant tool_use of `tool` with {key: value} and the user's
// tool_result for it holding `result`.
Messages AppendExchange(const Messages& messages, std::string id, std::string_view tool,
                        std::string_view key, std::string_view value, std::string_view result) {
  json::Writer input;
  input.BeginObject().Field(key, value).EndObject();

  AnthropicContentBlock use;
  use.type = "tool_use";
  // The id is copied here and moved only into the result block below, so this order matters. Both
  // blocks need the same id, which is how the Anthropic API pairs a result with its call.
  use.id = id;
  use.name = std::string(tool);
  use.input = input.TakeRaw();

  AnthropicContentBlock res;
  res.type = "tool_result";
  res.tool_use_id = std::move(id);
  res.content = JSONString(result);

  // Works on a copy, so the caller's history stays as it was. The result must directly follow the
  // message that holds its tool_use.
  Messages out = messages;
  out.push_back(AnthropicMessage{"assistant", EncodeBlocks({use})});
  out.push_back(AnthropicMessage{"user", EncodeBlocks({res})});
  return out;
}

// Exact, case-sensitive match; the first of equal names wins. The pointer refers into the caller's
// vector and is valid only while that is neither changed nor destroyed.
const AnthropicTool* FindTool(const std::vector<AnthropicTool>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace

std::pair<std::string, bool> ResolveToolAlias(std::string_view name) {
  for (const auto& row : kAliases) {
    if (row.wrong == name) return {std::string(row.tool), true};
  }
  // The second pass ignores case, so "FIND" gives "Glob". The check against row.tool keeps the
  // correct name "Grep" from matching the "grep" row and being reported as an alias of itself.
  const std::string lower = base::ToLower(name);
  for (const auto& row : kAliases) {
    if (base::ToLower(row.wrong) == lower && row.tool != name) return {std::string(row.tool), true};
  }
  return {"", false};
}

ResolvedTool ResolveTool(std::string_view name, const std::vector<AnthropicTool>& tools,
                         std::string_view model) {
  // The exact match comes first, so a name that exists is never rewritten by the looser steps
  // below.
  if (const AnthropicTool* t = FindTool(tools, name)) return {std::string(name), t};
  if (tools.empty()) return {};

  if (name.find("__") == std::string_view::npos) {
    // Including the separator makes the match cover the whole last part of the name: "read_text"
    // finds "mcp__files__read_text", but "text" does not. If several servers offer the same tool,
    // the first in list order is taken.
    const std::string suffix = "__" + std::string(name);
    for (const auto& t : tools) {
      if (t.name.ends_with(suffix)) {
        logx::Printf("[requesttool] Request_Tool({}) resolved to {} via MCP prefix completion",
                     base::Quote(name), base::Quote(t.name));
        return {t.name, &t};
      }
    }
  } else if (!name.starts_with("mcp__")) {
    // Handles a name that has its server part but lost the prefix: "files__read_text" becomes
    // "mcp__files__read_text".
    const std::string full = "mcp__" + std::string(name);
    if (const AnthropicTool* t = FindTool(tools, full)) {
      logx::Printf("[requesttool] resolved {} to {} via MCP prefix repair", base::Quote(name),
                   base::Quote(full));
      return {full, t};
    }
  }

  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t.name);
  toolmap::Mapper mapper{std::string(model), names};
  auto [mapped, mapping] = mapper.Apply(std::string(name));
  // An unchanged name has already failed the exact lookup, so only a different one is worth
  // looking up. That lookup also makes sure the mapped name is in this request and supplies the
  // pointer.
  if (mapping && mapped != name) {
    if (const AnthropicTool* t = FindTool(tools, mapped)) {
      logx::Printf("[requesttool] Request_Tool({}) resolved to {} via {}", base::Quote(name),
                   base::Quote(mapped), mapping->method);
      return {mapped, t};
    }
  }
  return {};
}

// The tool and key names here are the same ones the Append functions write into their synthetic
// calls, so both sides need to stay in step.
std::string ExtractRequestTool(const ToolCalls& calls) {
  return ExtractArgument(calls, "Request_Tool", "tool_name");
}
std::string ExtractRequestContext(const ToolCalls& calls) {
  return ExtractArgument(calls, "Request_Context", "ref");
}
std::string ExtractRequestInstructions(const ToolCalls& calls) {
  return ExtractArgument(calls, "Request_Instructions", "topic");
}

Messages AppendRequestToolExchange(const Messages& messages, std::string_view name) {
  return AppendExchange(
      messages, fmt::format("toolu_req_{}", name), "Request_Tool", "tool_name", name,
      fmt::format("Tool '{}' is now available. Proceed with your task using it.", name));
}

// The result is the marker, the name, a newline and then the schema. SuffixRecoveredTools reads
// the name up to that newline, so nothing may be put between them.
Messages AppendRequestToolExchangeSuffix(const Messages& messages, std::string_view name,
                                         std::string_view schema_text) {
  return AppendExchange(messages, fmt::format("toolu_req_{}", name), "Request_Tool", "tool_name",
                        name, fmt::format("{}{}\n{}", kSuffixToolMarker, name, schema_text));
}

Messages AppendToolNotFoundExchange(const Messages& messages, std::string_view requested_name,
                                    const std::vector<std::string>& suggestions) {
  return AppendExchange(
      messages, fmt::format("toolu_req_{}", requested_name), "Request_Tool", "tool_name",
      requested_name,
      fmt::format("Tool {} is not available. The closest available tools are: {}. Call "
                  "Request_Tool(tool_name='<one of those names>') to load one, or continue with "
                  "the tools you already have.",
                  base::Quote(requested_name), fmt::join(suggestions, ", ")));
}

Messages AppendRequestInstructionsExchange(const Messages& messages, std::string_view topic,
                                           std::string_view instructions) {
  return AppendExchange(messages, fmt::format("toolu_instr_{}", topic), "Request_Instructions",
                        "topic", topic,
                        fmt::format("Instructions loaded for {}:\n\n{}", topic, instructions));
}

// The text says the content is back in the earlier result, which holds only if
// RestoreContextInMessages has been applied to the history. AppendRequestContextMissExchange is
// the counterpart for content that is gone.
Messages AppendRequestContextExchange(const Messages& messages, std::string_view ref) {
  return AppendExchange(messages, fmt::format("toolu_ctx_{}", ref), "Request_Context", "ref", ref,
                        "Content restored. The full content is now available in the original "
                        "tool result above. Proceed with your task.");
}

Messages AppendRequestContextMissExchange(const Messages& messages, std::string_view ref) {
  return AppendExchange(messages, fmt::format("toolu_ctx_{}", ref), "Request_Context", "ref", ref,
                        "[Content no longer available \u2014 re-read the file] The previously "
                        "cached content has been evicted from memory. Use the Read tool to fetch "
                        "the file content again.");
}

std::string AppendToolToJSON(std::string_view tools_json, std::string_view name,
                             std::string_view description, std::string_view schema) {
  std::vector<AnthropicTool> tools;
  if (auto items = json::ScanArray(tools_json)) {
    for (const auto& raw : *items) {
      auto tool = AnthropicTool::FromJSON(raw.text());
      if (!tool) {
        // Reading is all or nothing: one bad entry discards those already read, and the output
        // then holds just the added tool.
        tools.clear();
        break;
      }
      tools.push_back(std::move(*tool));
    }
  }
  AnthropicTool added;
  added.name = std::string(name);
  added.description = std::string(description);
  if (!schema.empty()) {
    auto parsed = json::Raw::Parse(schema);
    // Returns the original text, not a re-encoded list, so on a bad schema even unreadable input
    // comes back unchanged. An empty schema is no error and just leaves input_schema at its
    // default.
    if (!parsed) return std::string(tools_json);
    added.input_schema = std::move(*parsed);
  }
  tools.push_back(std::move(added));
  json::Writer w;
  w.BeginArray();
  for (const auto& t : tools) t.ToJSON(w);
  w.EndArray();
  return w.Take();
}

void RestoreContextInMessages(Messages& messages, std::string_view tool_use_id,
                              std::string_view full_text) {
  for (auto& msg : messages) {
    if (msg.role != "user") continue;
    auto blocks = DecodeBlocks(msg.content);
    // Content that is a plain string has no blocks to restore, so the search moves on to the next
    // message.
    if (!blocks) continue;
    for (auto& block : *blocks) {
      if (block.type == "tool_result" && block.tool_use_id == tool_use_id) {
        block.content = JSONString(full_text);
        // The blocks are decoded copies, so the change is lost unless the whole list is encoded
        // back. Messages without a match are never re-encoded, and if no id matches, nothing
        // changes.
        msg.content = EncodeBlocks(*blocks);
        return;
      }
    }
  }
}

std::set<std::string> SuffixRecoveredTools(const Messages& messages) {
  std::set<std::string> out;
  for (const auto& msg : messages) {
    if (msg.role != "user") continue;
    auto blocks = DecodeBlocks(msg.content);
    if (!blocks) continue;
    for (const auto& block : *blocks) {
      if (block.type != "tool_result" || block.content.empty()) continue;
      auto text = json::DecodeString(block.content.text());
      // The marker must open the result; text that merely quotes it further on is not counted.
      if (!text || !text->starts_with(kSuffixToolMarker)) continue;
      std::string_view rest = std::string_view(*text).substr(kSuffixToolMarker.size());
      // Keeps the first line only: "Glob" followed by a newline and a schema gives "Glob". Without
      // a newline, find returns npos and the whole rest is taken as the name.
      rest = rest.substr(0, rest.find('\n'));
      std::string name = base::TrimSpace(rest);
      if (!name.empty()) out.insert(std::move(name));
    }
  }
  return out;
}

}  // namespace vornami::requesttool

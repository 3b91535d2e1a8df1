/*
 * Reads and writes message content in its raw JSON form. ParseBlocks turns a content list into
 * typed blocks, and the id collector builds on it, walking the messages, their blocks and the
 * content nested in tool results into one set. The remaining helpers build a text block, join
 * strings and test a tool name; nothing here keeps state between calls.
 */
#include "engine/internal/messages.h"

#include <algorithm>
#include <array>

#include "base/json_record.h"

namespace vornami::engine {

namespace json = base::json;

bool ParseBlocks(const json::Raw& content, std::vector<translate::AnthropicContentBlock>& out) {
  // Cleared first so that callers can reuse one vector over many messages.
  out.clear();
  if (!content.IsArray()) return false;
  auto items = json::ScanArray(content);
  if (!items) return false;
  out.reserve(items->size());
  for (const json::Raw& item : *items) {
    auto b = json::FromRaw<translate::AnthropicContentBlock>(item);
    if (!b) {
      // All or nothing: one bad block discards those already parsed.
      out.clear();
      return false;
    }
    out.push_back(std::move(*b));
  }
  return true;
}

json::Raw TextContent(std::string_view text) {
  json::Writer w;
  w.BeginArray();
  translate::AnthropicContentBlock{.type = "text", .text = std::string(text)}.ToJSON(w);
  w.EndArray();
  return w.TakeRaw();
}

namespace {

// Every id a `<shadow ref="ID"` note in `text` names.
void AddShadowRefs(std::string_view text, std::unordered_set<std::string>& out) {
  constexpr std::string_view kMarker = "<shadow ref=\"";
  for (size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, at)) {
    at += kMarker.size();
    const size_t end = text.find('"', at);
    if (end == std::string_view::npos) return;
    // An empty id is skipped; `<shadow ref="toolu_1"` adds toolu_1.
    if (end > at) out.emplace(text.substr(at, end - at));
    at = end;
  }
}

void AddContentIDs(const json::Raw& content, std::unordered_set<std::string>& out, int depth) {
  if (content.IsString()) {
    if (auto text = json::DecodeString(content.text())) AddShadowRefs(*text, out);
    return;
  }
  std::vector<translate::AnthropicContentBlock> blocks;
  // Depth 0 is a message's content and depth 1 that of a block in it. Lists any deeper are
  // ignored, which bounds the recursion, while strings are still scanned above.
  if (depth > 1 || !ParseBlocks(content, blocks)) return;
  for (const auto& b : blocks) {
    if (b.type == "tool_use" && !b.id.empty()) out.insert(b.id);
    if (b.type == "tool_result" && !b.tool_use_id.empty()) out.insert(b.tool_use_id);
    AddShadowRefs(b.text, out);
    if (!b.content.empty()) AddContentIDs(b.content, out, depth + 1);
  }
}

}  // namespace

std::unordered_set<std::string> conversationToolIDs(
    const std::vector<translate::AnthropicMessage>& messages) {
  std::unordered_set<std::string> out;
  for (const auto& m : messages) AddContentIDs(m.content, out, 0);
  return out;
}

std::string JoinStrings(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out += items[i];
  }
  return out;
}

bool IsExplorationTool(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "ls",     "Glob",   "glob",     "Grep",      "grep",     "Read",
      "read",   "Search", "search",   "WebFetch",  "WebSearch", "ToolSearch",
  };
  // Exact, case-sensitive match: "Grep" and "grep" are both listed, "GREP" is not.
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace vornami::engine

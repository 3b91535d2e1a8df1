#include "engine/internal/messages.h"

#include <algorithm>
#include <array>

namespace vornami::engine {

namespace json = base::json;

bool ParseBlocks(const json::Raw& content, std::vector<translate::AnthropicContentBlock>& out) {
  out.clear();
  if (!content.IsArray()) return false;
  auto items = json::ScanArray(content.text());
  if (!items) return false;
  out.reserve(items->size());
  for (const json::Raw& item : *items) {
    auto b = translate::AnthropicContentBlock::FromJSON(item.text());
    if (!b) {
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
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace vornami::engine

#include "optimize/lookups.h"

#include "optimize/pipeline.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

namespace json = base::json;

json::Raw encodeContentBlocks(const ContentBlocks& blocks) {
  json::Writer w;
  w.BeginArray();
  for (const auto& b : blocks) b.ToJSON(w);
  w.EndArray();
  return w.TakeRaw();
}

json::Raw mustMarshal(std::string_view text) { return json::Raw::Trusted(json::Quote(text)); }

std::map<std::string, std::string> buildToolUseNames(const Messages& messages) {
  std::map<std::string, std::string> names;
  for (const auto& msg : messages) {
    auto blocks = DecodeBlocks(msg.content);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (b.type == "tool_use" && !b.id.empty()) names[b.id] = b.name;
    }
  }
  return names;
}

std::optional<json::RawObject> findToolUseInput(const Messages& messages,
                                                std::string_view tool_use_id) {
  for (const auto& msg : messages) {
    if (msg.role != "assistant") continue;
    auto blocks = DecodeBlocks(msg.content);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (b.type != "tool_use" || b.id != tool_use_id) continue;
      auto obj = json::ScanObject(b.input.text());
      if (!obj) return std::nullopt;
      return std::move(*obj);
    }
  }
  return std::nullopt;
}

std::string extractInputString(const json::RawObject* input,
                               std::initializer_list<std::string_view> keys) {
  if (input == nullptr) return "";
  for (auto key : keys) {
    auto it = input->find(key);
    if (it == input->end()) continue;
    auto s = json::DecodeString(it->second.text());
    if (s) return std::move(*s);
  }
  return "";
}

int64_t extractInputInt(const json::RawObject* input, std::string_view key, int64_t def) {
  if (input == nullptr) return def;
  auto it = input->find(key);
  if (it == input->end()) return def;
  auto n = json::DecodeInt(it->second.text());
  return n ? *n : def;
}

std::string mostRecentUserText(const Messages& messages, size_t max) {
  auto cut = [max](std::string s) {
    if (s.size() > max) s.resize(max);
    return s;
  };
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    if (auto s = json::DecodeString(it->content.text()); s) {
      if (!s->empty()) return cut(std::move(*s));
      continue;
    }
    auto blocks = DecodeBlocks(it->content);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (b.type == "text" && !b.text.empty()) return cut(b.text);
    }
  }
  return "";
}

int recencyWindowExchanges(int tier) {
  switch (tier) {
    case 1: return 4;
    case 2: return 5;
    case 3: return 6;
    default: return 3;
  }
}

int recencyWindowMessages(int tier) { return 2 * recencyWindowExchanges(tier); }

size_t recencyCutoff(const Messages& messages, int window) {
  if (window <= 0) return messages.size();
  int seen = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != "user") continue;
    if (++seen == window) return i;
  }
  return 0;
}

int64_t repairDanglingShadowRefs(Messages& messages, const std::set<std::string>& evicted) {
  if (evicted.empty()) return 0;
  std::vector<std::string> markers;
  markers.reserve(evicted.size());
  for (const auto& id : evicted) markers.push_back("<shadow ref=\"" + id + "\"");

  int64_t repaired = 0;
  for (auto& msg : messages) {
    if (msg.role != "user") continue;
    auto blocks = DecodeBlocks(msg.content);
    if (!blocks) continue;
    bool changed = false;
    for (auto& b : *blocks) {
      if (b.type != "tool_result") continue;
      auto text = json::DecodeString(b.content.text());
      if (!text) continue;
      for (const auto& marker : markers) {
        if (text->find(marker) == std::string::npos) continue;
        b.content = mustMarshal(kEvictedContentText);
        ++repaired;
        changed = true;
        break;
      }
    }
    if (changed) msg.content = encodeContentBlocks(*blocks);
  }
  return repaired;
}

}  // namespace vornami::optimize

// Agent histories for the package's tests: a builder of requests as the
// coding agent sends them, and readers of what the mitigations changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "mitigations/internal/request.h"

namespace vornami::mitigations::testing {

inline std::string Str(std::string_view s) { return base::json::Quote(s); }

inline std::string ToolUse(std::string_view id, std::string_view name, std::string_view input) {
  return fmt::format(R"({{"type":"tool_use","id":{},"name":{},"input":{}}})", Str(id), Str(name), input);
}
inline std::string ToolResult(std::string_view id, std::string_view text) {
  return fmt::format(R"({{"type":"tool_result","tool_use_id":{},"content":{}}})", Str(id), Str(text));
}
inline std::string TextBlock(std::string_view text) {
  return fmt::format(R"({{"type":"text","text":{}}})", Str(text));
}
inline std::string ReadInput(std::string_view path) {
  return fmt::format(R"({{"file_path":{}}})", Str(path));
}

// A request under construction, message by message.
class Conversation {
 public:
  explicit Conversation(std::string model = "qwen3.5:9b") : model_(std::move(model)) {}

  Conversation& User(std::string_view text) { return Add("user", Str(text)); }
  Conversation& UserBlocks(const std::vector<std::string>& blocks) { return Add("user", List(blocks)); }
  Conversation& Assistant(const std::vector<std::string>& blocks) { return Add("assistant", List(blocks)); }
  Conversation& AssistantText(std::string_view text) { return Add("assistant", Str(text)); }
  Conversation& System(std::string_view text) { return Add("system", Str(text)); }
  Conversation& Raw(std::string message) {
    messages_.push_back(std::move(message));
    return *this;
  }

  // One assistant call and the user message with its result.
  Conversation& Exchange(std::string_view id, std::string_view name, std::string_view input,
                         std::string_view result = "ok") {
    Assistant({ToolUse(id, name, input)});
    return UserBlocks({ToolResult(id, result)});
  }
  // n Read calls, one per turn, of the paths in turn; ids "r<base+i>". Each
  // call starts at another line, so no two are identical calls.
  Conversation& Reads(int n, const std::vector<std::string>& paths, int base = 0) {
    for (int i = 0; i < n; ++i) {
      const std::string id = fmt::format("r{}", base + i);
      const std::string input =
          fmt::format(R"({{"file_path":{},"offset":{}}})", Str(paths[i % paths.size()]), base + i);
      Exchange(id, "Read", input, "line 1\nline 2");
    }
    return *this;
  }

  // Another top-level member, its value as JSON.
  Conversation& Member(std::string key, std::string value) {
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Conversation& Tools(const std::vector<std::string>& names) {
    std::vector<std::string> tools;
    for (const auto& n : names) {
      tools.push_back(fmt::format(R"({{"name":{},"input_schema":{{"type":"object"}}}})", Str(n)));
    }
    return Member("tools", List(tools));
  }

  std::string Json() const {
    std::string out = fmt::format(R"({{"model":{},"stream":true,"messages":{})", Str(model_), List(messages_));
    for (const auto& [k, v] : members_) out += fmt::format(",{}:{}", Str(k), v);
    return out + "}";
  }
  Request Build() const {
    auto r = base::json::ScanObject(Json());
    EXPECT_TRUE(r.has_value()) << Json();
    return r ? *r : Request{};
  }

 private:
  static std::string List(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
  }
  Conversation& Add(std::string_view role, const std::string& content) {
    messages_.push_back(fmt::format(R"({{"role":{},"content":{}}})", Str(role), content));
    return *this;
  }

  std::string model_;
  std::vector<std::string> messages_{};
  std::vector<std::pair<std::string, std::string>> members_{};
};

// The request's messages as generic values.
inline nlohmann::json MessagesOf(const Request& request) {
  auto it = request.find("messages");
  if (it == request.end()) return nullptr;
  return nlohmann::json::parse(it->second.text());
}

// The "content" of the tool_result answering that call; null when none.
inline nlohmann::json ResultContent(const Request& request, std::string_view id) {
  for (const auto& m : MessagesOf(request)) {
    if (m["role"] != "user" || !m["content"].is_array()) continue;
    for (const auto& b : m["content"]) {
      if (b.value("tool_use_id", "") == id) return b["content"];
    }
  }
  return nullptr;
}

// The text of the thinking-only assistant message right before the last
// message (where the nudges go); empty when there is none.
inline std::string InsertedThinking(const Request& request) {
  auto m = MessagesOf(request);
  if (!m.is_array() || m.size() < 2) return "";
  const auto& before = m[m.size() - 2];
  if (before["role"] != "assistant" || !before["content"].is_array() || before["content"].size() != 1 ||
      before["content"][0]["type"] != "thinking") {
    return "";
  }
  return before["content"][0]["thinking"];
}

// A member's JSON string value; empty when missing or not a string.
inline std::string StringKey(const Request& request, std::string_view key) {
  auto it = request.find(key);
  if (it == request.end()) return "";
  return base::json::DecodeString(it->second.text()).value_or("");
}

}  // namespace vornami::mitigations::testing

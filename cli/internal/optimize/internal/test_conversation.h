// Test helpers for the curator's passes: agent conversations written in a
// few lines, and readers of what a pass left in them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "optimize/lookups.h"
#include "optimize/request_context.h"
#include "translate/records.h"

namespace vornami::optimize::testconv {

namespace json = base::json;

// One content block as JSON text.
struct Block {
  std::string json;
};

inline Block Text(std::string_view text) {
  json::Writer w;
  w.BeginObject().Field("type", "text").Field("text", text).EndObject();
  return {w.Take()};
}

// `input` is JSON text.
inline Block Call(std::string_view id, std::string_view name, std::string_view input = "{}") {
  json::Writer w;
  w.BeginObject().Field("type", "tool_use").Field("id", id).Field("name", name);
  w.Key("input").RawValue(json::Raw::Parse(input).value()).EndObject();
  return {w.Take()};
}

inline Block Result(std::string_view id, std::string_view text, bool is_error = false) {
  json::Writer w;
  w.BeginObject().Field("type", "tool_result").Field("tool_use_id", id).Field("content", text);
  if (is_error) w.Field("is_error", true);
  w.EndObject();
  return {w.Take()};
}

// A result whose content is a list of text parts.
inline Block ResultParts(std::string_view id, const std::vector<std::string>& texts) {
  json::Writer w;
  w.BeginObject().Field("type", "tool_result").Field("tool_use_id", id).Key("content").BeginArray();
  for (const auto& t : texts) w.BeginObject().Field("type", "text").Field("text", t).EndObject();
  w.EndArray().EndObject();
  return {w.Take()};
}

inline translate::AnthropicMessage Message(std::string_view role, std::initializer_list<Block> blocks) {
  std::string content = "[";
  for (const auto& b : blocks) {
    if (content.size() > 1) content += ',';
    content += b.json;
  }
  content += ']';
  return {.role = std::string(role), .content = json::Raw::Parse(content).value()};
}

inline translate::AnthropicMessage User(std::initializer_list<Block> blocks) {
  return Message("user", blocks);
}
inline translate::AnthropicMessage Assistant(std::initializer_list<Block> blocks) {
  return Message("assistant", blocks);
}
// A message whose content is a plain JSON string.
inline translate::AnthropicMessage UserSays(std::string_view text) {
  return {.role = "user", .content = mustMarshal(text)};
}

// A Read call of `path` and its result, as two messages.
inline void AddRead(Messages& m, std::string_view id, std::string_view path, std::string_view text,
                    std::string_view extra_input = "") {
  std::string input = json::Writer().BeginObject().Field("file_path", path).EndObject().Take();
  if (!extra_input.empty()) input = input.substr(0, input.size() - 1) + "," + std::string(extra_input) + "}";
  m.push_back(Assistant({Call(id, "Read", input)}));
  m.push_back(User({Result(id, text)}));
}

// A call of any tool and its result.
inline void AddCall(Messages& m, std::string_view id, std::string_view name, std::string_view input,
                    std::string_view text, bool is_error = false) {
  m.push_back(Assistant({Call(id, name, input)}));
  m.push_back(User({Result(id, text, is_error)}));
}

// The block of a tool result (or call) with that id, as decoded now.
inline translate::AnthropicContentBlock FindBlock(const Messages& m, std::string_view type,
                                                  std::string_view id) {
  for (const auto& msg : m) {
    auto blocks = DecodeBlocks(msg.content);
    if (!blocks) continue;
    for (auto& b : *blocks) {
      if (b.type == type && (b.id == id || b.tool_use_id == id)) return b;
    }
  }
  return {};
}

// The text of the result with that id (a JSON string content); "<list>"
// for another form.
inline std::string ResultOf(const Messages& m, std::string_view id) {
  auto b = FindBlock(m, "tool_result", id);
  auto s = json::DecodeString(b.content.text());
  return s ? *s : "<list>";
}

// The input of the call with that id, as JSON text.
inline std::string InputOf(const Messages& m, std::string_view id) {
  return FindBlock(m, "tool_use", id).input.text();
}

// Every message as role and content text, for comparing whole histories.
inline std::vector<std::string> Contents(const Messages& m) {
  std::vector<std::string> out;
  for (const auto& msg : m) out.push_back(msg.role + " " + msg.content.text());
  return out;
}

// A string member of a JSON object text, such as a call's "_collapsed"
// note; "<none>" when it is missing.
inline std::string Member(const std::string& object, const std::string& key) {
  auto obj = json::ScanObject(object);
  if (!obj || !obj->contains(key)) return "<none>";
  return json::DecodeString(obj->at(key).text()).value_or("<not a string>");
}

// n bytes of numbered lines.
inline std::string Lines(size_t bytes, std::string_view word = "line") {
  std::string out;
  for (size_t i = 1; out.size() < bytes; ++i) {
    out += std::string(word) + " " + std::to_string(i) + "\n";
  }
  out.resize(bytes);
  return out;
}

}  // namespace vornami::optimize::testconv

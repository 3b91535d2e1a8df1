// Helpers shared by the request-tool tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "requesttool/textcalls.h"
#include "translate/records.h"

namespace vornami::requesttool::testing {

// A message whose content is the JSON `content_json`.
inline translate::AnthropicMessage Msg(std::string role, std::string content_json) {
  auto raw = base::json::Raw::Parse(content_json);
  EXPECT_TRUE(raw.has_value()) << content_json;
  return translate::AnthropicMessage{std::move(role), raw.value_or(base::json::Raw())};
}

inline translate::OllamaToolCall Call(std::string name, std::string args = "{}") {
  translate::OllamaToolCall c;
  c.function.name = std::move(name);
  c.function.arguments = base::json::Raw::Parse(args).value();
  return c;
}

// "Name args" per call, for compact expectations.
inline std::vector<std::string> Render(const ToolCalls& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.function.name + " " + c.function.arguments.text());
  return out;
}

}  // namespace vornami::requesttool::testing

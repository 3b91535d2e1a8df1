// Small builders shared by the optimizer's tests: messages and tools from
// JSON text, a request context from a body, and the request as written back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "optimize/helpers.h"
#include "optimize/request_context.h"
#include "optimize/trace.h"

namespace vornami::optimize::testing {

inline translate::AnthropicMessage Msg(std::string role, std::string_view content) {
  auto raw = base::json::Raw::Parse(content);
  EXPECT_TRUE(raw) << content;
  return {.role = std::move(role), .content = raw ? *raw : base::json::Raw{}};
}

inline translate::AnthropicTool Tool(
    std::string name, std::string description = "does things",
    std::string_view schema =
        R"({"type":"object","description":"d","properties":{"x":{"type":"string","description":"an x"}}})") {
  return {.name = std::move(name), .description = std::move(description),
          .input_schema = *base::json::Raw::Parse(schema)};
}

inline std::vector<std::string> Names(const Tools& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

inline base::json::RawObject Body(std::string_view text) {
  auto obj = base::json::ScanObject(text);
  EXPECT_TRUE(obj.has_value()) << text.substr(0, 200);
  return obj ? *obj : base::json::RawObject{};
}

// A context decoded from a request body, with a fresh trace.
inline RequestContext ContextOf(std::string_view body) {
  RequestContext ctx = ParseRequestContext(Body(body));
  ctx.Trace = std::make_shared<RequestTrace>();
  return ctx;
}

// The request as the pipeline writes it back.
inline std::string WrittenBack(const RequestContext& ctx) {
  base::json::RawObject obj = ctx.Obj;
  if (ctx.Messages) obj["messages"] = EncodeMessages(*ctx.Messages);
  if (ctx.Tools) obj["tools"] = EncodeTools(*ctx.Tools);
  if (!ctx.System.empty()) obj["system"] = ctx.System;
  base::json::Writer w;
  w.Object(obj);
  return w.Take();
}

}  // namespace vornami::optimize::testing

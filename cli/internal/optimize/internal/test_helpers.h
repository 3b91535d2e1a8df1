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
#include "translate/content_memo.h"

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

// Every message's blocks as the memo serves them are what decoding its
// content afresh gives, raw texts and records alike: what a stage that
// handed the memo the blocks it wrote from must keep to.
inline void ExpectMemoMatchesFreshDecode(translate::ContentMemo& memo, const Messages& messages) {
  translate::ContentMemo fresh(false);
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "message " << i << ": " << messages[i].content.text());
    const translate::BlockList* kept = memo.Blocks(messages[i].content);
    const translate::BlockList* want = fresh.Blocks(messages[i].content);
    ASSERT_EQ(kept == nullptr, want == nullptr);
    if (want == nullptr) continue;
    ASSERT_EQ(kept->raw.size(), want->raw.size());
    ASSERT_EQ(kept->blocks.size(), want->blocks.size());
    for (size_t j = 0; j < want->blocks.size(); ++j) {
      SCOPED_TRACE(::testing::Message() << "block " << j);
      EXPECT_EQ(kept->raw[j].text(), want->raw[j].text());
      const auto& a = kept->blocks[j];
      const auto& b = want->blocks[j];
      EXPECT_EQ(a.type, b.type);
      EXPECT_EQ(a.text, b.text);
      EXPECT_EQ(a.thinking, b.thinking);
      EXPECT_EQ(a.id, b.id);
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.input.text(), b.input.text());
      EXPECT_EQ(a.tool_use_id, b.tool_use_id);
      EXPECT_EQ(a.content.text(), b.content.text());
      EXPECT_EQ(a.content_ref, b.content_ref);
      ASSERT_EQ(a.source.has_value(), b.source.has_value());
      if (b.source) {
        EXPECT_EQ(a.source->type, b.source->type);
        EXPECT_EQ(a.source->media_type, b.source->media_type);
        EXPECT_EQ(a.source->data, b.source->data);
      }
    }
  }
}

}  // namespace vornami::optimize::testing

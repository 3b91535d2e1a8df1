/*
 * Checks that rewriting tool results through a memo leaves the memo in step with a fresh decode of
 * the message. A table of rewrites runs over one four-block user message, through both overloads
 * of rewriteToolResults. Each round builds its own message and memo, so nothing adopted in one
 * case can serve the next.
 */
#include "optimize/block_rewrite.h"

#include <gtest/gtest.h>

#include <functional>

#include "optimize/internal/test_helpers.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;

// rewriteToolResults hands the memo the blocks it wrote a message from: what
// the memo then serves for the new content is what decoding it gives,
// whatever the new contents are and whatever the other blocks hold.
TEST(RewriteToolResults, MemoServesWhatTheNewContentDecodesTo) {
  // Only the second and fourth blocks may change. The mystery block also has a "content" member,
  // but its type keeps it from being rewritten.
  const std::string content =
      R"([{"type":"text","text":"before \u003cx\u003e"},)"
      R"({"type":"tool_result","tool_use_id":"t1","content":"old","is_error":true,"cache_control":{"type":"ephemeral"}},)"
      R"({"type":"mystery","content":"not a result","x":[1,{"y":null}]},)"
      R"({"tool_use_id":"t2","type":"tool_result","content":[{"type":"text","text":"parts"}]}])";
  using Rewrite = std::function<std::optional<json::Raw>(const translate::AnthropicContentBlock&)>;
  struct Case {
    std::string name;
    Rewrite rewrite;
  };
  const std::vector<Case> cases = {
      {"strings", [](const auto&) { return mustMarshal("new \"q\" <x> \u2028 \U0001F600"); }},
      {"string of no UTF-8", [](const auto&) { return mustMarshal("cut \xff"); }},
      {"blocks", [](const auto&) { return json::Raw::Parse(R"([ {"type":"text", "text":"p"} ])").value(); }},
      {"emptied", [](const auto&) { return json::Raw{}; }},
      {"one of two",
       [](const translate::AnthropicContentBlock& b) -> std::optional<json::Raw> {
         // The result t1 is passed over, so the copy of the raw list starts at the last block.
         if (b.tool_use_id != "t2") return std::nullopt;
         return mustMarshal("second");
       }},
  };
  for (bool looked_up : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (looked_up ? " (blocks given)" : ""));
      translate::AnthropicMessage msg = testing::Msg("user", content);
      translate::ContentMemo memo;
      auto rewrite = [&](const translate::AnthropicContentBlock& b, const json::Raw&) { return c.rewrite(b); };
      const int64_t changed = looked_up ? rewriteToolResults(msg, memo.Blocks(msg.content), rewrite, &memo)
                                        : rewriteToolResults(msg, rewrite, &memo);
      EXPECT_GT(changed, 0);
      // Without a changed text the memo comparison below would pass even if nothing had been
      // written.
      ASSERT_NE(msg.content.text(), content);
      testing::ExpectMemoMatchesFreshDecode(memo, {msg});
    }
  }
}

}  // namespace
}  // namespace vornami::optimize

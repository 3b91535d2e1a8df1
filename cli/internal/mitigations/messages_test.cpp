/*
 * Runs ExtractLastUserText over small hand-written message lists, one row per content shape or
 * message order, and compares the text it returns.
 */
#include "mitigations/messages.h"

#include <gtest/gtest.h>

namespace vornami::mitigations {
namespace {

// Dereferences each parse result without a check, so the items must be valid JSON; an entry that
// is no object has to be another JSON value, such as a string.
std::vector<base::json::Raw> Messages(std::initializer_list<const char*> items) {
  std::vector<base::json::Raw> out;
  for (const char* m : items) out.push_back(*base::json::Raw::Parse(m));
  return out;
}

// The tool-result row is the telling one: its last user message has no text block, so the result
// is "" although "first" stands in an earlier one.
TEST(ExtractLastUserTextTest, TheLastUserMessageDecidesAlone) {
  struct Case {
    const char* name;
    std::vector<base::json::Raw> messages;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"string content", Messages({R"({"role":"user","content":"fix the bug"})"}), "fix the bug"},
      {"text blocks joined by a blank, other blocks skipped",
       Messages({R"({"role":"user","content":[{"type":"text","text":"a"},)"
                 R"({"type":"tool_result","tool_use_id":"t","content":"x"},{"type":"text","text":"b"}]})"}),
       "a b"},
      {"the last user message, not an earlier one",
       Messages({R"({"role":"user","content":"first"})", R"({"role":"assistant","content":"ok"})",
                 R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]})"}),
       ""},
      {"assistant after the user", 
       Messages({R"({"role":"user","content":"ask"})", R"({"role":"assistant","content":"answer"})"}),
       "ask"},
      {"content neither string nor list", Messages({R"({"role":"user","content":7})"}), ""},
      {"undecodable entries are not user messages",
       Messages({R"({"role":"user","content":"real"})", R"("not an object")"}), "real"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractLastUserText(c.messages), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vornami::mitigations

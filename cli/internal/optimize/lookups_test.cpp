/*
 * Checks the tool-call lookups, the recency window and the repair of shadow references on small
 * conversations written as JSON. Expected messages are compared byte for byte where a repair must
 * leave the surrounding text alone. The last test also compares the memo's blocks after a repair
 * with a fresh decode of the new content.
 */
#include "optimize/lookups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optimize/internal/test_helpers.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;

// Invalid JSON records a failure and yields an empty value, so the test runs on. A fatal ASSERT
// cannot be used here, as GoogleTest allows it only in functions that return void.
translate::AnthropicMessage Msg(std::string role, std::string_view content) {
  auto raw = json::Raw::Parse(content);
  EXPECT_TRUE(raw) << content;
  return {.role = std::move(role), .content = raw ? *raw : json::Raw{}};
}

// The id t1 is used twice, t2 sits in a user message, one call has an empty id and the last
// message is plain text, so the lookups' differing rules show up in one conversation.
TEST(ToolUseLookups, NamesAndInputsOfRepeatedIds) {
  Messages m = {
      Msg("assistant", R"([{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a.go"}}])"),
      Msg("user", R"([{"type":"tool_use","id":"t2","name":"Odd","input":{}}])"),
      Msg("assistant", R"([{"type":"tool_use","id":"t1","name":"Grep","input":{"pattern":"x"}},{"type":"tool_use","id":"","name":"NoId","input":{}}])"),
      Msg("assistant", R"("plain text")"),
  };
  auto names = buildToolUseNames(m);
  // The later name wins for t1, and t2 counts because this lookup ignores roles. The call with the
  // empty id is left out.
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"t1", "Grep"}, {"t2", "Odd"}}));

  auto input = findToolUseInput(m, "t1");
  ASSERT_TRUE(input);
  // The path comes from the first t1 call, although the name map above holds the second.
  EXPECT_EQ(extractInputString(input, {"file_path"}), "a.go");
  // Only assistant messages are searched.
  EXPECT_FALSE(findToolUseInput(m, "t2"));
  EXPECT_FALSE(findToolUseInput(m, "missing"));

  // The first call's input is a string and the second's is a valid object, so an answer here would
  // mean that the search went past its first match.
  Messages bad = {Msg("assistant", R"([{"type":"tool_use","id":"t1","name":"Read","input":"oops"}])"),
                  Msg("assistant", R"([{"type":"tool_use","id":"t1","name":"Read","input":{"a":1}}])")};
  EXPECT_FALSE(findToolUseInput(bad, "t1"));  // the first match decides

  // The index answers as findToolUseInput does, for every id at once.
  auto first = indexFirstToolUses(m);
  EXPECT_EQ(first.size(), 2u);  // t1 and the empty id
  EXPECT_EQ(first.at("t1").name, "Read");
  EXPECT_EQ(first.at("t1").input.text(), R"({"file_path":"a.go"})");
  EXPECT_FALSE(first.contains("t2"));
  // Unlike findToolUseInput, the index keeps a first call whose input is not an object and leaves
  // its interpretation to the caller.
  EXPECT_EQ(indexFirstToolUses(bad).at("t1").input.text(), R"("oops")");
}

TEST(ToolUseLookups, InputStringsAndIntegers) {
  struct Case {
    std::string input;
    std::string want;
  };
  // An empty string under the first key stops the search, while a number or null under it moves on
  // to the second key.
  const std::vector<Case> cases = {
      {R"({"file_path":"","path":"b.go"})", ""},
      {R"({"file_path":7,"path":"b.go"})", "b.go"},
      {R"({"file_path":null,"path":"b.go"})", "b.go"},
      {R"({"other":"x"})", ""},
  };
  for (const auto& c : cases) {
    auto obj = json::ScanObject(c.input);
    ASSERT_TRUE(obj);
    EXPECT_EQ(extractInputString(&*obj, {"file_path", "path"}), c.want) << c.input;
  }
  EXPECT_EQ(extractInputString(nullptr, {"path"}), "");

  // Just the plain integer is read. The quoted number, the fraction, the null and the missing key
  // give the default, and the differing defaults show that it is the caller's own value that comes
  // back.
  auto obj = json::ScanObject(R"({"a":120,"b":"120","c":10.5,"d":null})");
  EXPECT_EQ(extractInputInt(&*obj, "a", 0), 120);
  EXPECT_EQ(extractInputInt(&*obj, "b", 0), 0);
  EXPECT_EQ(extractInputInt(&*obj, "c", 3), 3);
  EXPECT_EQ(extractInputInt(&*obj, "d", 4), 4);
  EXPECT_EQ(extractInputInt(&*obj, "e", 5), 5);
  EXPECT_EQ(extractInputInt(nullptr, "a", 6), 6);
}

TEST(ToolUseLookups, MostRecentUserTextSkipsResultsAndEmptyStrings) {
  Messages m = {
      Msg("user", R"("find the parser bug")"),
      Msg("assistant", R"("ok")"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"t1","content":"x"}])"),
      Msg("user", R"("")"),
  };
  // The newest user message is an empty string and the one before holds a tool result, so the
  // search reaches back to the first message.
  EXPECT_EQ(mostRecentUserText(m, 100), "find the parser bug");
  EXPECT_EQ(mostRecentUserText(m, 4), "find");
  // The empty text block is skipped within the same message, so its second block supplies the
  // text.
  m.push_back(Msg("user", R"([{"type":"text","text":""},{"type":"text","text":"second"}])"));
  EXPECT_EQ(mostRecentUserText(m, 100), "second");
  EXPECT_EQ(mostRecentUserText({}, 100), "");
}

TEST(RecencyWindow, WindowsAndCutoff) {
  EXPECT_EQ(recencyWindowExchanges(0), 3);
  EXPECT_EQ(recencyWindowExchanges(3), 6);
  // Tier 9 is outside the known range and gets the same window as tier 0.
  EXPECT_EQ(recencyWindowExchanges(9), 3);
  EXPECT_EQ(recencyWindowMessages(1), 8);
  EXPECT_EQ(recencyWindowMessages(2), 10);

  Messages ten(10, Msg("assistant", R"("a")"));
  ten[0].role = "user";
  ten[5].role = "user";
  // Tier 2 asks for five user messages and there are two, so the count runs out and the whole
  // conversation is recent.
  EXPECT_EQ(recencyCutoff(ten, recencyWindowExchanges(2)), 0u);

  Messages twenty(20, Msg("assistant", R"("a")"));
  for (size_t i : {11u, 13u, 15u, 17u, 19u}) twenty[i].role = "user";
  // Counting back over 19, 17 and 15 reaches the third user message at index 15. A window of five
  // goes on to 11.
  EXPECT_EQ(recencyCutoff(twenty, 3), 15u);
  EXPECT_EQ(recencyCutoff(twenty, 5), 11u);
}

TEST(DanglingShadowRefs, RepairsOnlyStringResultsNamingEvictedIds) {
  // The quotes are escaped because this marker is pasted inside JSON string literals below.
  const std::string marker = R"(<shadow ref=\"toolu_9\" bytes=\"4000\">preview...)";
  // One result should be repaired. The others are near misses: a marker in a call's input, an id
  // without the marker's opening text, a marker inside a list of parts, and a marker for an id
  // that was not evicted.
  Messages m = {
      Msg("assistant", R"([{"type":"tool_use","id":"toolu_9","name":"Read","input":{"note":"<shadow ref=\"toolu_9\""}}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"toolu_9","content":")" + marker + R"(","is_error":false},{"type":"tool_result","tool_use_id":"toolu_8","content":"see cr_toolu_9"}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"toolu_7","content":[{"type":"text","text":")" + marker + R"("}]}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"toolu_6","content":"<shadow ref=\"toolu_1\">"}])"),
  };
  const Messages before = m;
  // With no evicted ids the call returns before it looks at a message.
  EXPECT_EQ(repairDanglingShadowRefs(m, {}), 0);
  EXPECT_EQ(m[1].content.text(), before[1].content.text());

  EXPECT_EQ(repairDanglingShadowRefs(m, {"toolu_9", "toolu_5"}), 1);
  EXPECT_EQ(m[0].content.text(), before[0].content.text());
  EXPECT_EQ(m[1].content.text(),
            R"([{"type":"tool_result","tool_use_id":"toolu_9","content":"[content no longer available — re-read the file if you still need it]","is_error":false},{"type":"tool_result","tool_use_id":"toolu_8","content":"see cr_toolu_9"}])");
  EXPECT_EQ(m[2].content.text(), before[2].content.text());
  EXPECT_EQ(m[3].content.text(), before[3].content.text());
}

// A repair replaces one block's content and nothing else: a neighbouring
// failure must still read as a failure, and cache marks stay where they were.
TEST(DanglingShadowRefs, RepairKeepsEveryOtherKey) {
  // The middle block has its keys in an unusual order and an extra key "x", both of which would be
  // at risk if the block were written anew from its decoded fields.
  Messages m = {Msg("user",
                    R"([{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}},)"
                    R"({"tool_use_id":"a","type":"tool_result","content":"<shadow ref=\"a\"/>","cache_control":{"type":"ephemeral"},"x":1},)"
                    R"({"type":"tool_result","tool_use_id":"b","content":"boom","is_error":true}])")};
  EXPECT_EQ(repairDanglingShadowRefs(m, {"a"}), 1);
  EXPECT_EQ(m[0].content.text(),
            R"([{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}},)"
            R"({"tool_use_id":"a","type":"tool_result","content":"[content no longer available — re-read the file if you still need it]","cache_control":{"type":"ephemeral"},"x":1},)"
            R"({"type":"tool_result","tool_use_id":"b","content":"boom","is_error":true}])");
}

// Every reference of a text is checked against every evicted id, whatever
// their number; an id may even hold a quote.
TEST(DanglingShadowRefs, FindsAnyEvictedIdAmongMany) {
  std::set<std::string> evicted;
  for (int i = 0; i < 500; ++i) evicted.insert("toolu_" + std::to_string(i));
  // This id holds a quote itself, so reading up to the first quote would find just q.
  evicted.insert(R"(q"x)");
  auto result = [](std::string_view content) {
    return Msg("user", R"([{"type":"tool_result","tool_use_id":"z","content":)" + base::json::Quote(content) + "}]");
  };
  // The first text matches at its second reference. In the second, toolu_4999 must not pass for
  // toolu_499, but toolu_4 matches even though its tag is unfinished. The last text ends before a
  // closing quote, so it is left alone.
  Messages m = {result(R"(a <shadow ref="toolu_1000"/> b <shadow ref="toolu_499"/>)"),
                result(R"(<shadow ref="toolu_4999"/><shadow ref="toolu_4"x)"),
                result(R"(<shadow ref="q"x"/>)"), result(R"(<shadow ref="toolu_77)")};
  EXPECT_EQ(repairDanglingShadowRefs(m, evicted), 3);
  EXPECT_NE(m[0].content.text().find("no longer available"), std::string::npos);
  EXPECT_NE(m[1].content.text().find("no longer available"), std::string::npos);
  EXPECT_NE(m[2].content.text().find("no longer available"), std::string::npos);
  EXPECT_EQ(m[3].content.text().find("no longer available"), std::string::npos);
}

// A repair hands the memo the blocks it wrote: the memo then serves what the
// repaired content decodes to, beside blocks of any kind.
TEST(DanglingShadowRefs, MemoServesWhatTheRepairedContentDecodesTo) {
  // The escapes decode to characters that a writer may spell differently, so comparing raw texts
  // shows whether the memo and the message agree on the exact bytes.
  const std::string ref = R"("<shadow ref=\"a\"/> \u003c \u2028")";
  // The first message puts the repaired block beside an unknown block type and a result made of
  // parts. The second repairs two blocks, one of which repeats its "content" key.
  const std::vector<std::string> contents = {
      R"([{"type":"text","text":"hi \"q\"","cache_control":{"type":"ephemeral"}},)"
      R"({"tool_use_id":"a","type":"tool_result","content":)" + ref + R"(,"is_error":true,"x":[1]},)"
      R"({"type":"mystery","id":"m","input":{"k":null},"extra":{}},)"
      R"({"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"parts"}]}])",
      R"([{"type":"tool_result","tool_use_id":"a","content":)" + ref + R"(},)"
      R"({"type":"tool_result","tool_use_id":"b","content":)" + ref + R"(,"content":)" + ref + "}]",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    Messages m = {Msg("user", content)};
    translate::ContentMemo memo;
    EXPECT_GT(repairDanglingShadowRefs(m, {"a"}, &memo), 0);
    // Confirms that the content really changed, as otherwise the comparison below would say
    // nothing about repaired blocks.
    ASSERT_NE(m[0].content.text(), content);
    testing::ExpectMemoMatchesFreshDecode(memo, m);
  }
}

}  // namespace
}  // namespace vornami::optimize

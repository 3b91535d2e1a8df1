#include "optimize/internal/history.h"

#include <gtest/gtest.h>

#include <functional>

#include "optimize/internal/test_conversation.h"
#include "optimize/internal/test_helpers.h"

namespace vornami::optimize {
namespace {

using namespace testconv;

json::Raw RawOf(std::string_view text) { return json::Raw::Parse(text).value(); }

TEST(History, RewrittenBlockKeepsTheKeysTheRecordDoesNotKnow) {
  Messages m = {
      {.role = "assistant",
       .content = RawOf(R"([{"type":"thinking","thinking":"hm","signature":"sig=="},)"
                        R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}])")},
      {.role = "user",
       .content = RawOf(R"([{"type":"tool_result","tool_use_id":"t1","content":"boom","is_error":true,)"
                        R"("cache_control":{"type":"ephemeral"}},{"type":"text","text":"go on","extra":1}])")},
  };
  const std::string assistant_before = m[0].content.text();
  History h(m);
  h.SetContentText(1, 0, "shorter");
  h.Flush();

  EXPECT_EQ(m[0].content.text(), assistant_before);
  EXPECT_EQ(m[1].content.text(),
            R"([{"type":"tool_result","tool_use_id":"t1","content":"shorter","is_error":true,)"
            R"("cache_control":{"type":"ephemeral"}},{"type":"text","text":"go on","extra":1}])");
  EXPECT_TRUE(History(m).IsError(1, 0)) << "a rewritten failure still reads as one";
}

// Passes share one memo of decoded contents: a text read before an edit is
// never handed out after it, in this view or in a later one.
TEST(History, TextsFollowEdits) {
  Messages m = {
      {.role = "user", .content = RawOf(R"([{"type":"tool_result","tool_use_id":"t1","content":"first"}])")},
  };
  translate::ContentMemo memo;
  History h(m, &memo);
  ASSERT_EQ(h.ContentText(0, 0).value_or(""), "first");
  h.SetContentText(0, 0, "second");
  EXPECT_EQ(h.ContentText(0, 0).value_or(""), "second");
  h.Edit(0, 0).content = RawOf(R"([{"type":"text","text":"third"}])");
  EXPECT_FALSE(h.ContentText(0, 0));
  h.SetContentText(0, 0, "fourth");
  h.Flush();
  History later(m, &memo);
  EXPECT_EQ(later.ContentText(0, 0).value_or(""), "fourth");
  EXPECT_EQ(History(m).ContentText(0, 0).value_or(""), "fourth");
}

// A message's blocks are the shared memo's until a pass changes one: the
// change copies them, so the memo (which later stages read) keeps the blocks
// as they came, while the view and its walks read the change at once.
TEST(History, EditsCopyTheMemosBlocks) {
  Messages m = {
      {.role = "assistant",
       .content = RawOf(R"([{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la /tmp"}},)"
                        R"({"type":"tool_use","id":"t2","name":"Bash","input":{"command":"pwd"}}])")},
      {.role = "user",
       .content = RawOf(R"([{"type":"tool_result","tool_use_id":"t1","content":"a long listing"},)"
                        R"({"type":"tool_result","tool_use_id":"t2","content":"/home"}])")},
  };
  const json::Raw calls = m[0].content;
  const json::Raw results = m[1].content;
  translate::ContentMemo memo;
  History h(m, &memo);
  ASSERT_EQ(h.InputRaw("t1")->text(), R"({"command":"ls -la /tmp"})");
  std::vector<std::string> seen;
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    seen.push_back(b.content.text());
    // The first result's walk changes the second; the walk then reads it so.
    if (j == 0) h.Edit(i, 1).content = RawOf(R"("changed")");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{R"("a long listing")", R"("changed")"}));
  EXPECT_EQ(h.Blocks(1)->at(1).content.text(), R"("changed")");
  EXPECT_EQ(h.ContentText(1, 1).value_or(""), "changed");
  h.SetInput(0, 0, RawOf(R"({"_collapsed":"x"})"));
  EXPECT_EQ(h.InputRaw("t1")->text(), R"({"_collapsed":"x"})");
  EXPECT_EQ(h.InputRaw("t1", /*as_sent=*/true)->text(), R"({"command":"ls -la /tmp"})");
  EXPECT_EQ(h.CallName("t1"), "Bash");

  EXPECT_EQ(memo.Blocks(calls)->blocks[0].input.text(), R"({"command":"ls -la /tmp"})");
  EXPECT_EQ(memo.Blocks(results)->blocks[1].content.text(), R"("/home")");
  h.Flush();
  EXPECT_EQ(m[1].content.text(),
            R"([{"type":"tool_result","tool_use_id":"t1","content":"a long listing"},)"
            R"({"type":"tool_result","tool_use_id":"t2","content":"changed"}])");
  History after(m);
  EXPECT_EQ(after.InputRaw("t1")->text(), R"({"_collapsed":"x"})");
  EXPECT_EQ(after.InputRaw("t2")->text(), R"({"command":"pwd"})");
}

// A text set through the view is read back as a fresh decoding of what was
// written would read it: bytes the writer could not keep come back as U+FFFD.
TEST(History, SetTextsReadBackAsWritten) {
  const std::string cut_char = std::string("caf\xC3\xA9 na\xC3", 9);
  for (std::string text : {std::string("plain"), std::string("<tag> & \"quote\"\n\u2028 \xE2\x80\xA8"),
                           std::string("caf\xC3\xA9"), cut_char, std::string("\xED\xA0\x80 surrogate"),
                           std::string("\xF4\x90\x80\x80 too high"), std::string("\xC0\xAF overlong"),
                           std::string("abcdefgh\xC3"), std::string("abcdefghijklmnop\xE2\x80")}) {
    Messages m = {{.role = "user",
                   .content = RawOf(R"([{"type":"tool_result","tool_use_id":"t1","content":"x"}])")}};
    History h(m);
    h.SetContentText(0, 0, text);
    const std::string want = json::DecodeString(mustMarshal(text).text()).value();
    EXPECT_EQ(h.ContentText(0, 0).value_or("?"), want) << json::Quote(text);
  }
}

// A content replaced alone leaves the block's other members as they were
// written, order included; an edit on top writes the block in full.
TEST(History, ReplacedContentKeepsTheBlockAsWritten) {
  const std::string block = R"({"tool_use_id":"t1","type":"tool_result","content":"old","is_error":true})";
  Messages m = {{.role = "user", .content = RawOf("[" + block + "]")}};
  History h(m);
  h.ReplaceContent(0, 0, mustMarshal("new"));
  h.Flush();
  EXPECT_EQ(m[0].content.text(),
            R"([{"tool_use_id":"t1","type":"tool_result","content":"new","is_error":true}])");
  EXPECT_EQ(h.ContentText(0, 0).value_or(""), "new");

  h.ReplaceContent(0, 0, mustMarshal("newer"));
  h.Edit(0, 0).tool_use_id = "t2";
  h.Flush();
  EXPECT_EQ(m[0].content.text(),
            R"([{"type":"tool_result","tool_use_id":"t2","content":"newer","is_error":true}])");
}

TEST(History, ClearedMembersStayCleared) {
  Messages m = {{.role = "assistant",
                 .content = RawOf(R"([{"type":"text","text":"","content":"long text"}])")}};
  History h(m);
  auto& b = h.Edit(0, 0);
  b.text = "short";
  b.content = {};
  h.Flush();
  EXPECT_EQ(m[0].content.text(), R"([{"type":"text","text":"short"}])");
}

TEST(History, ReadsLookupsAndTheInputAsSent) {
  Messages m = {
      Assistant({Call("a", "Read", R"({"file_path":"/x.go"})")}),
      User({Result("a", "x")}),
      Assistant({Call("a", "read", R"({"file_path":"/y.go"})"), Call("b", "Grep", R"({"pattern":"p"})")}),
      UserSays("plain"),
  };
  History h(m);
  EXPECT_EQ(h.ToolName("a"), "read") << "a later call names the id";
  EXPECT_EQ(h.CallName("a"), "Read") << "the first call is the call";
  EXPECT_EQ(extractInputString(h.Input("a"), {"file_path"}), "/x.go");
  EXPECT_EQ(h.CallMessage("a"), 2u);
  EXPECT_EQ(h.Blocks(3), nullptr);

  h.SetInput(2, 1, RawOf(R"({"_collapsed":"x"})"));
  h.Flush();
  EXPECT_EQ(h.Input("b")->count("_collapsed"), 1u);
  EXPECT_EQ(extractInputString(h.Input("b", /*as_sent=*/true), {"pattern"}), "p");
  ASSERT_NE(h.InputAsSent("b"), nullptr);
  EXPECT_EQ(h.InputAsSent("b")->text(), R"({"pattern":"p"})");
  EXPECT_EQ(h.InputAsSent("a"), nullptr);
}

TEST(History, AnErrorFlagThatIsNoBooleanMakesTheResultsUnreadable) {
  Messages m = {
      {.role = "user",
       .content = RawOf(R"([{"type":"tool_result","tool_use_id":"a","content":"x","is_error":"yes"}])")},
      {.role = "user",
       .content = RawOf(R"([{"type":"tool_result","tool_use_id":"a","content":"x","is_error":null}])")},
  };
  History h(m);
  EXPECT_FALSE(h.ResultFlagsReadable(0));
  EXPECT_TRUE(h.ResultFlagsReadable(1));
  EXPECT_FALSE(h.IsError(1, 0));
}

// A block's members are walked from its compact text without checking it
// again: keys that need decoding, duplicates, and values whose strings hold
// braces, quotes and commas come out as the full reader reads them.
TEST(History, UndeclaredMembersAndErrorFlagsOfAnyShape) {
  struct Case {
    std::string_view block;
    bool readable;
    bool error;
    std::string_view rewritten;
  };
  const Case cases[] = {
      {R"({"type":"tool_result","tool_use_id":"a","content":"x"})", true, false,
       R"({"type":"tool_result","tool_use_id":"a","content":"y"})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":"x","is_error":true})", true, true,
       R"({"type":"tool_result","tool_use_id":"a","content":"y","is_error":true})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":"x","is_error":false,"is_error":true})", true,
       true, R"({"type":"tool_result","tool_use_id":"a","content":"y","is_error":false,"is_error":true})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":"x","is_error":1})", false, false,
       R"({"type":"tool_result","tool_use_id":"a","content":"y","is_error":1})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":"x","\u0063ache":1,"is_error":true})", true,
       true, R"({"type":"tool_result","tool_use_id":"a","content":"y","cache":1,"is_error":true})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":"is_error \"}{,\"","n\u00e9":[1,{"b":"}"}]})",
       true, false, "{\"type\":\"tool_result\",\"tool_use_id\":\"a\",\"content\":\"y\",\"n\xc3\xa9\":[1,{\"b\":\"}\"}]}"},
      {R"({"cache_control":{"type":"ephemeral"},"type":"tool_result","content":[{"type":"text","text":"x"}],"tool_use_id":"a"})",
       true, false,
       R"({"type":"tool_result","tool_use_id":"a","content":"y","cache_control":{"type":"ephemeral"}})"},
      // The content last, as results usually come: the members before it
      // are read without walking it; what only looks like a last content
      // (a key ending in an escaped quote, a nested key) is read in full.
      {R"({"type":"tool_result","is_error":true,"cache_control":{"type":"ephemeral"},"tool_use_id":"a","content":"x"})",
       true, true,
       R"({"type":"tool_result","tool_use_id":"a","content":"y","is_error":true,"cache_control":{"type":"ephemeral"}})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":"\"is_error\":true"})", true, false,
       R"({"type":"tool_result","tool_use_id":"a","content":"y"})"},
      {R"({"type":"tool_result","content":"old","tool_use_id":"a","is_error":true,"content":"x"})", true,
       true, R"({"type":"tool_result","tool_use_id":"a","content":"y","is_error":true})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":"x","a\"content":"x"})", true, false,
       R"({"type":"tool_result","tool_use_id":"a","content":"y","a\"content":"x"})"},
      {R"({"type":"tool_result","content":"xxx","tool_use_id":"a","m":{"content":"xx"}})", true, false,
       R"({"type":"tool_result","tool_use_id":"a","content":"y","m":{"content":"xx"}})"},
      {R"({"type":"tool_result","tool_use_id":"a","is_error":"no","content":"x"})", false, false,
       R"({"type":"tool_result","tool_use_id":"a","content":"y","is_error":"no"})"},
  };
  for (const Case& c : cases) {
    Messages m = {{.role = "user", .content = RawOf("[" + std::string(c.block) + "]")}};
    History h(m);
    EXPECT_EQ(h.ResultFlagsReadable(0), c.readable) << c.block;
    EXPECT_EQ(h.IsError(0, 0), c.error) << c.block;
    h.SetContentText(0, 0, "y");
    h.Flush();
    EXPECT_EQ(m[0].content.text(), "[" + std::string(c.rewritten) + "]") << c.block;
  }
}

TEST(History, TextThatIsNoUTF8NeverErasesTheMessage) {
  Messages m = {User({Result("a", "x")})};
  History h(m);
  h.SetContentText(0, 0, "cut \xff\xfe here");
  h.Flush();
  EXPECT_EQ(ResultOf(m, "a"), "cut \uFFFD\uFFFD here");
}

// Flush hands the memo the blocks it wrote a changed message from: the memo
// then serves what the new content decodes to, whatever the passes did to the
// blocks (and a message flushed twice is served its latest text).
TEST(History, FlushedContentsAreServedAsTheyDecode) {
  const std::string content =
      R"([{"type":"tool_result","tool_use_id":"t1","content":"a long result","is_error":true,)"
      R"("cache_control":{"type":"ephemeral"}},)"
      R"({"type":"server_tool_use","id":"s1","name":"web","input":{"q":"x"},"extra":[1,{"b":null}]},)"
      R"({"type":"text","text":"a \u003cb\u003e \"q\"","citations":[]},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}}])";
  struct Case {
    std::string name;
    std::function<void(History&)> edit;
  };
  const std::vector<Case> cases = {
      {"content as text", [](History& h) { h.SetContentText(0, 0, "short \"q\" <x> \u2028 \U0001F600"); }},
      {"content as blocks", [](History& h) { h.ReplaceContent(0, 0, RawOf(R"([{"type":"text","text":"s"}])")); }},
      {"content emptied", [](History& h) { h.ReplaceContent(0, 0, json::Raw{}); }},
      {"content text no UTF-8", [](History& h) { h.SetContentText(0, 0, "cut \xc3"); }},
      {"text no UTF-8", [](History& h) { h.Edit(0, 2).text = "bad \xff byte"; }},
      {"text emptied", [](History& h) { h.Edit(0, 2).text.clear(); }},
      {"input of an unnamed type", [](History& h) { h.SetInput(0, 1, RawOf(R"({"q":"y"})")); }},
      {"id cleared", [](History& h) { h.Edit(0, 0).tool_use_id.clear(); }},
      {"image data", [](History& h) { h.Edit(0, 3).source->data = "AAAA"; }},
      {"image type no UTF-8", [](History& h) { h.Edit(0, 3).source->media_type = "\xfe"; }},
      {"content, then the whole block",
       [](History& h) {
         h.SetContentText(0, 0, "one");
         h.Edit(0, 0).text = "two";
       }},
      {"flushed twice",
       [](History& h) {
         h.SetContentText(0, 0, "one");
         h.Flush();
         h.SetContentText(0, 0, "two");
         h.Edit(0, 2).text = "three";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written[2];
    for (bool keep : {true, false}) {
      Messages m = {{.role = "user", .content = RawOf(content)}};
      translate::ContentMemo memo(keep);
      History h(m, &memo);
      ASSERT_NE(h.Blocks(0), nullptr);
      c.edit(h);
      h.Flush();
      ASSERT_NE(m[0].content.text(), content);
      testing::ExpectMemoMatchesFreshDecode(memo, m);
      written[keep] = m[0].content.text();
    }
    // A memo that adopts nothing leaves the view its own texts.
    EXPECT_EQ(written[0], written[1]);
  }
}

}  // namespace
}  // namespace vornami::optimize

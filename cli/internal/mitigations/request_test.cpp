/*
 * Checks the helpers that read the message list of a request, look things up in it and rewrite it,
 * while its members stay raw JSON text. Most tests build a request with Conversation or Parse, run
 * a helper on it, and compare the result with a table row, with literal JSON or with a second
 * reading of the same text. The rewriting helpers change the request they are given, so those
 * tests read the messages again afterwards. The cache tests depend on lifetimes: a
 * MessageCacheScope must be alive while the list is read, and must have ended before the next
 * scope can take over its list.
 */
#include "mitigations/internal/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "mitigations/internal/testing.h"
#include "mitigations/mitigations.h"

namespace vornami::mitigations {
namespace {

using ::testing::ElementsAre;
using testing::Conversation;
using testing::MessagesOf;
using testing::TextBlock;
using testing::ToolResult;
using testing::ToolUse;

// A literal that is not an object has no value() to give, so a mistyped test input ends the test
// here instead of feeding a helper an empty request.
Request Parse(std::string_view text) { return json::ScanObject(text).value(); }

// A missing list, an object in its place and an empty list all count as no messages. A bad role
// does not spoil the list: the entry stays at its index, and only its role is absent.
TEST(RequestTest, ParseMessagesNeedsANonEmptyList) {
  EXPECT_FALSE(parseMessages(Parse(R"({"model":"m"})")));
  EXPECT_FALSE(parseMessages(Parse(R"({"messages":{"role":"user"}})")));
  EXPECT_FALSE(parseMessages(Parse(R"({"messages":[]})")));
  auto m = parseMessages(Parse(R"({"messages":[{"role":7,"content":"x"},{"content":"y","role":"user"}]})"));
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)[0].role());  // skipped by every walk
  // The index counts the entry with the unreadable role too, so the user message is at 1, not 0.
  EXPECT_EQ(findLastUserIdx(*m), 1);
  // content() gives JSON text, not a decoded string, so the quotes are part of the value.
  EXPECT_EQ((*m)[1].content(), R"("y")");
}

// Lists are read in one pass when they are compact arrays of objects; any
// other text goes the slower way. Both must read alike.
TEST(RequestTest, OnePassReadsListsAsTheScannersDo) {
  // The rows aim at the places where a quick walk could lose its way. The text "}],{" holds
  // brackets that must not close anything; in "a\"}] the escaped quote keeps the string open to
  // the end of the input; in "a\\" the backslash is itself escaped, so the next quote does close
  // the string.
  const std::vector<std::string> lists = {
      R"([{"role":"user","content":"a"}])",
      R"([{"role":"user","content":[{"type":"text","text":"}],{"}]},{"content":"x","role":"assistant"}])",
      R"([{},{"role":"user"},{}])",
      R"([{"role":"user","content":"a","role":"assistant","content":[1]}])",  // the last of each counts
      R"([{"r\u006fle":"user","content":{"a":{"b":"]"}}}])",                   // an escaped key
      R"([{"role":"\u0075ser","content":null},{"role":"user","content":7}])",
      R"([{"role":"user","content":"a"},"text"])",  // an item that is no object
      R"(["text",{"role":"user"}])",
      R"([ {"role":"user","content":"a"} ])",  // white space
      R"([{"role" : "user","content":"a"},{"role":"user"}])",
      R"([{"role":"user","content":"a"}, {"role":"user"}])",
      R"([{"role":"user","content":"a"}{"role":"user"}])",  // no comma
      R"([{"role":"user","content":"a"},])",
      R"([{"role":"user","content":"a"])",
      R"([{"role":"user","content":"a"}})",
      R"([{"role":"user","content":"a\"}])",
      R"([{"role":"user","content":"a\\"},{"content":"\"}{\\"}])",
      R"([{"role":"user",}])",
      R"([{])",
      R"([{}])",
      R"([])",
  };
  for (const std::string& list : lists) {
    // The reference: the checking scanners, item by item.
    std::optional<Blocks> want;
    // Declared outside the branch because the second half of the loop compares the messages of the
    // request with the same items.
    std::vector<json::Raw> items;
    auto scanned = json::ScanArray(list);
    if (scanned) {
      items = std::move(*scanned);
      // From here an empty list and an unreadable one differ: "[]" leaves a present, empty result,
      // while a failed scan leaves none.
      want.emplace();
      for (const json::Raw& item : items) {
        auto obj = json::ScanObject(item.text());
        if (!obj) {
          // One item that is no object voids the whole list, so [{...},"text"] must come back
          // absent, not one block short.
          want.reset();
          break;
        }
        want->push_back(std::move(*obj));
      }
    }
    EXPECT_EQ(parseBlocks(list), want) << list;
    // The messages of a request were checked when its body was read.
    if (!scanned) continue;

    Request r = Parse(R"({"model":"m"})");
    // Trusted takes the text without checking it, so parseMessages meets the very bytes of the
    // row, white space and escapes included.
    r["messages"] = json::Raw::Trusted(list);
    auto got = parseMessages(r);
    // parseMessages differs from parseBlocks in two ways here: "[]" is absent instead of empty,
    // and a list with a "text" item is present, that item still taking up an index.
    ASSERT_EQ(got.has_value(), !items.empty()) << list;
    if (!got) continue;
    ASSERT_EQ(got->size(), items.size()) << list;
    for (size_t i = 0; i < items.size(); ++i) {
      // A message made from its item alone never went through the list reader, which makes it an
      // independent reference for role and content.
      const Message one(items[i]);
      EXPECT_EQ((*got)[i].raw().text(), one.raw().text()) << list;
      EXPECT_EQ((*got)[i].role(), one.role()) << list << " #" << i;
      EXPECT_EQ((*got)[i].content(), one.content()) << list << " #" << i;
    }
  }
}

// Within a scope the list is kept by its request: a stored list is read back,
// and another request (a copy changed behind the scope's back, or one whose
// text has the same length) is decoded from its own text.
TEST(RequestTest, MessageCacheFollowsEachRequestsOwnText) {
  Request r = Conversation().User("first").AssistantText("ok").User("second").Build();
  const MessageCacheScope scope(r);
  ASSERT_TRUE(parseMessages(r));
  // This rewrites the messages of r inside the scope, so the next read must show "second!" and not
  // the list decoded a line earlier.
  ASSERT_TRUE(appendTextToLastUserMessage(r, "!"));
  auto stored = parseMessages(r);
  ASSERT_TRUE(stored);
  EXPECT_EQ(ExtractLastUserText(*stored), "second!");

  Request copy = r;
  copy["messages"] = json::Raw::Trusted(R"([{"role":"user","content":"second?"}])");
  auto other = parseMessages(copy);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 1u);
  EXPECT_EQ(ExtractLastUserText(*other), "second?");
  // "second?" and "second." have the same number of characters, so both lists have the same
  // length; telling them apart takes the text itself.
  copy["messages"] = json::Raw::Trusted(R"([{"role":"user","content":"second."}])");
  EXPECT_EQ(ExtractLastUserText(parseMessages(copy).value()), "second.");

  // Reading the copy in between must not have displaced or altered what r gives: still three
  // messages, the last one with its appended mark.
  auto again = parseMessages(r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 3u);
  EXPECT_EQ(ExtractLastUserText(*again), "second!");
}

// A scope hands the list it read first to the next scope, on whichever
// thread that runs: a message whose text is the one at its place keeps its
// decoded blocks; any other is read from its own text. What a step rewrote
// is not what is handed on.
TEST(RequestTest, TheNextScopeKeepsTheBlocksOfMessagesSentAgain) {
  const std::string use = ToolUse("t1", "Read", R"({"file_path":"a.go"})");
  // Returns the conversation before it is built, so that a case can add further turns behind the
  // same three messages.
  auto turn = [&](std::string_view task, std::string_view result) {
    return Conversation().User(task).Assistant({use}).UserBlocks({ToolResult("t1", result)});
  };
  // The flags go by position. With the first message dropped, the other two have unchanged text
  // but move from 1 and 2 to 0 and 1, so neither matches what was read at its new place and both
  // are decoded again.
  struct Case {
    const char* name;
    Request request;
    std::vector<bool> kept;  // per message: shares the blocks read before
  } cases[] = {
      {"sent again with a turn more", turn("task", "package a").AssistantText("done").User("next").Build(),
       {true, true, true, false, false}},
      {"the first message changed", turn("task?", "package a").Build(), {false, true, true}},
      {"a result of the same length changed", turn("task", "package b").Build(), {true, true, false}},
      {"the first message dropped", Conversation().Assistant({use}).UserBlocks({ToolResult("t1", "package a")}).Build(),
       {false, false}},
  };
  for (Case& c : cases) {
    // Outlives the first request and its scope, so the blocks read there stay alive and an equal
    // address below means sharing, not memory that was used again.
    std::vector<Message> seen;
    {
      Request first = turn("task", "package a").Build();
      const MessageCacheScope scope(first);
      seen = parseMessages(first).value();
      // The last message holds only a tool result, so this adds a text block to it. If the
      // rewritten list were the one handed on, message 2 would no longer match in the rows that
      // expect it to be kept.
      ASSERT_TRUE(appendTextToLastUserMessage(first, "!"));
      ASSERT_TRUE(parseMessages(first));
    }
    // Joined within the same round of the loop, so the references to c and seen stay valid. A
    // failing ASSERT returns from this lambda only, and the remaining cases still run.
    std::thread([&] {
      const MessageCacheScope scope(c.request);
      const Messages got = parseMessages(c.request).value();
      ASSERT_EQ(got.size(), c.kept.size()) << c.name;
      // Scanned from the request's own text, apart from the cache, so that a kept block list that
      // is out of date would show up as a difference below.
      const std::vector<json::Raw> items = json::ScanArray(c.request.at("messages")).value();
      for (size_t i = 0; i < got.size(); ++i) {
        const Message fresh(items[i]);
        EXPECT_EQ(got[i].raw().text(), fresh.raw().text()) << c.name << " #" << i;
        EXPECT_EQ(got[i].role(), fresh.role()) << c.name << " #" << i;
        EXPECT_EQ(got[i].content(), fresh.content()) << c.name << " #" << i;
        EXPECT_EQ(got[i].blocks(), fresh.blocks()) << c.name << " #" << i;
        // Equal values are checked above; this asks whether it is the same object. The bound comes
        // first because the longer conversation has five messages while seen has three.
        const bool shared = i < seen.size() && &got[i].blocks() == &seen[i].blocks();
        EXPECT_EQ(shared, c.kept[i]) << c.name << " #" << i;
      }
    }).join();
  }
}

TEST(RequestTest, HasTypeReadsTheTypeAsDecoded) {
  struct Case {
    const char* block;
    bool want;  // of type "text"
  } cases[] = {
      {R"({"type":"text"})", true},         {R"({"type":"te\u0078t"})", true},
      {R"({"type":"text","type":"x"})", false}, {R"({"type":"x","type":"text"})", true},
      {R"({"type":"text "})", false},       {R"({"type":"tex"})", false},
      {R"({"type":"te\"xt"})", false},     {R"({"type":5})", false},
      {R"({"text":"text"})", false},
  };
  for (const auto& c : cases) {
    // parseBlocks takes a list, so the lone block is wrapped in brackets and read back as the
    // front element.
    auto blocks = parseBlocks(std::string("[") + c.block + "]");
    ASSERT_TRUE(blocks) << c.block;
    EXPECT_EQ(hasType(blocks->front(), "text"), c.want) << c.block;
  }
}

TEST(RequestTest, InsertedMessagesGoBeforeTheLastUserMessage) {
  Request r = Conversation().User("first").AssistantText("ok").User("second").Build();
  // The second insertion looks for the last user message afresh. The note goes in at index 2 and
  // pushes "second" to 3; the thinking block then goes in at 3 and pushes it to 4, so the later
  // insertion ends up nearest the user message.
  ASSERT_TRUE(injectSystemMessage(r, "note"));
  ASSERT_TRUE(injectThinkingBlock(r, "I think"));
  auto m = MessagesOf(r);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[2], nlohmann::json({{"role", "system"}, {"content", "note"}}));
  EXPECT_EQ(m[3]["role"], "assistant");
  EXPECT_EQ(m[3]["content"], nlohmann::json::parse(R"([{"type":"thinking","thinking":"I think"}])"));
  EXPECT_EQ(m[4]["content"], "second");

  Request noUser = Conversation().AssistantText("alone").Build();
  // With no user message there is no place to insert, and the refusal must leave the request
  // exactly as it was.
  const Request before = noUser;
  EXPECT_FALSE(injectSystemMessage(noUser, "note"));
  EXPECT_FALSE(injectThinkingBlock(noUser, "note"));
  EXPECT_EQ(noUser, before);
}

TEST(RequestTest, AppendTextToLastUserMessage) {
  struct Case {
    const char* name;
    std::string message;  // the last user message
    bool want;
    std::string content;  // its content afterwards, as JSON
  };
  // The text goes to the last text block that decodes, wherever it stands: "b" is extended
  // although a tool result follows it, and "a" is extended when the text block after it holds a
  // number. Only without such a block is a new one added at the end.
  const std::vector<Case> cases = {
      {"string content", R"({"role":"user","content":"fix it"})", true, R"("fix it!")"},
      {"last text block of several", R"({"role":"user","content":[)" + TextBlock("a") + "," +
                                         TextBlock("b") + "," + ToolResult("t1", "r") + "]}",
       true, R"([{"type":"text","text":"a"},{"type":"text","text":"b!"},{"type":"tool_result","tool_use_id":"t1","content":"r"}])"},
      {"only tool results get a new text block",
       R"({"role":"user","content":[)" + ToolResult("t1", "r") + "]}", true,
       R"([{"type":"tool_result","tool_use_id":"t1","content":"r"},{"type":"text","text":"!"}])"},
      {"a text block whose text does not decode is passed over",
       R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":5}]})", true,
       R"([{"type":"text","text":"a!"},{"type":"text","text":5}])"},
      {"other content", R"({"role":"user","content":5})", false, "5"},
      {"no content", R"({"role":"user"})", false, ""},
  };
  for (const auto& c : cases) {
    // Two messages stand ahead of the one under test, which puts it at index 2 and gives the
    // search an earlier user message that it must leave alone.
    Request r = Conversation().User("earlier").AssistantText("ok").Raw(c.message).Build();
    EXPECT_EQ(appendTextToLastUserMessage(r, "!"), c.want) << c.name;
    auto m = MessagesOf(r);
    EXPECT_EQ(m[0]["content"], "earlier") << c.name;
    // An empty string marks the row whose message has no content member, where there is nothing to
    // compare.
    if (!c.content.empty()) {
      EXPECT_EQ(m[2]["content"], nlohmann::json::parse(c.content)) << c.name;
    }
  }
}

TEST(RequestTest, ChangedMessagesKeepTheirOtherMembers) {
  Request r = Conversation().Raw(R"({"role":"user","content":"hi","cache":{"a":1}})").Build();
  ASSERT_TRUE(appendTextToLastUserMessage(r, " there"));
  // Compared as text rather than as parsed JSON, so the order of the members and the bytes of the
  // unrelated "cache" member count too.
  EXPECT_EQ(r.at("messages").text(), R"([{"role":"user","content":"hi there","cache":{"a":1}}])");
}

// A stored list is marked checked, so that later readers do not validate
// it again, only when that is sound: its messages came from a checked list,
// or check on their own. A list held unchecked whose text walks like a list
// but does not read is never marked, and its bytes are kept as they were.
TEST(RequestTest, StoredListsAreMarkedCheckedOnlyWhenSound) {
  const std::string list = R"([{"role":"user","content":"first"},{"role":"user","content":"second"}])";
  const std::string stored = R"([{"role":"user","content":"first"},{"role":"user","content":"second!"}])";
  struct Case {
    const char* name;
    json::Raw messages;
    std::string want;
    bool checked;
  };
  // In the last two rows the fault lies in the first message while the append changes the second.
  // The edit therefore succeeds and copies the faulty bytes along, and only the mark tells later
  // readers that the list still needs checking.
  const std::vector<Case> cases = {
      {"checked", json::Raw::Parse(list).value(), stored, true},
      {"unchecked but valid", json::Raw::Trusted(list), stored, true},
      {"a message that does not read",
       json::Raw::Trusted(R"([{"role":"user","content":tru},{"role":"user","content":"second"}])"),
       R"([{"role":"user","content":tru},{"role":"user","content":"second!"}])", false},
      {"a raw control byte in a string",
       json::Raw::Trusted("[{\"role\":\"user\",\"content\":\"a\x01\"},{\"role\":\"user\",\"content\":\"second\"}]"),
       "[{\"role\":\"user\",\"content\":\"a\x01\"},{\"role\":\"user\",\"content\":\"second!\"}]", false},
  };
  for (const Case& c : cases) {
    Request r = Parse(R"({"model":"m"})");
    r["messages"] = c.messages;
    ASSERT_TRUE(appendTextToLastUserMessage(r, "!")) << c.name;
    const json::Raw& out = r.at("messages");
    EXPECT_EQ(out.text(), c.want) << c.name;
    EXPECT_EQ(out.checked(), c.checked) << c.name;
    // The mark is a promise that a full parse would accept this text and give back the same bytes,
    // so the test carries out that parse.
    if (out.checked()) {
      EXPECT_EQ(json::Raw::Parse(out.text()).value().text(), out.text()) << c.name;
    }
  }
}

TEST(RequestTest, AppendHintToBlock) {
  struct Case {
    const char* name;
    std::string block;
    bool want;
    std::string content;
  };
  // Unlike appendTextToLastUserMessage, this helper adds no block of its own: with no text
  // sub-block that decodes it returns false and the content stays as it was.
  const std::vector<Case> cases = {
      {"string content", ToolResult("t", "err"), true, R"("err+")"},
      {"last text sub-block", R"({"type":"tool_result","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})",
       true, R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b+"}])"},
      {"text that does not decode", R"({"type":"tool_result","content":[{"type":"text","text":1}]})", false,
       R"([{"type":"text","text":1}])"},
      {"no text sub-block", R"({"type":"tool_result","content":[{"type":"image"}]})", false,
       R"([{"type":"image"}])"},
      {"no content", R"({"type":"tool_result"})", false, ""},
  };
  for (const auto& c : cases) {
    Blocks blocks = parseBlocks("[" + c.block + "]").value();
    EXPECT_EQ(appendHintToBlock(blocks, 0, "+"), c.want) << c.name;
    if (!c.content.empty()) {
      EXPECT_EQ(nlohmann::json::parse(blocks[0].at("content").text()), nlohmann::json::parse(c.content))
          << c.name;
    }
  }
  // Index 1 is one past the end of a list of one block; it is refused, not read.
  Blocks one = parseBlocks("[" + ToolResult("t", "x") + "]").value();
  EXPECT_FALSE(appendHintToBlock(one, 1, "+"));
}

TEST(RequestTest, ExtractBlockText) {
  struct Case {
    std::string block;
    std::string want;
  };
  // The image adds neither text nor a second blank, so "a" and "b" are joined as "a b". Content
  // that is a number or missing gives empty text.
  const std::vector<Case> cases = {
      {ToolResult("t", "plain"), "plain"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})", "a b"},
      {R"({"content":7})", ""},
      {R"({"type":"tool_result"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractBlockText(parseBlocks("[" + c.block + "]").value()[0]), c.want) << c.block;
  }
}

// blockTextBlank answers as trimming the decoded text would, from escapes
// that stand for white space or for visible characters, and from white
// space beyond ASCII.
TEST(RequestTest, BlockTextBlank) {
  struct Case {
    std::string block;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"({"content":""})", true},
      {R"({"content":"  \n\t\r\f "})", true},
      {R"({"content":" \n x"})", false},
      {R"({"content":"\\n"})", false},  // a backslash and an n
      {R"({"content":"\b"})", false},
      {R"({"content":"\/"})", false},
      {R"({"content":"\""})", false},
      {R"({"content":"\u0020\u000b"})", true},
      {R"({"content":"\u0041"})", false},
      {"{\"content\":\" \xC2\xA0\xE3\x80\x80\"}", true},  // no-break and ideographic spaces
      {"{\"content\":\"\xC3\xA9\"}", false},
      {R"({"content":[{"type":"text","text":" "},{"type":"text","text":"\n"}]})", true},
      {R"({"content":[{"type":"text","text":"a"}]})", false},
      {R"({"content":7})", true},
      {R"({"type":"tool_result"})", true},
  };
  for (const auto& c : cases) {
    // Copied out, since the list it comes from is a temporary that ends with this statement.
    const Block b = parseBlocks("[" + c.block + "]").value()[0];
    EXPECT_EQ(blockTextBlank(b), c.want) << c.block;
    // Holds the slower route, extracting and then trimming, to the same expectation, so the two
    // functions cannot drift apart unnoticed.
    EXPECT_EQ(base::TrimSpaceView(extractBlockText(b)).empty(), c.want) << c.block;
  }
}

TEST(RequestTest, ToolLookups) {
  Request r = Conversation()
                  .User("go")
                  .Assistant({ToolUse("a1", "Glob", "{}"), ToolUse("a2", "Read", "{}")})
                  .UserBlocks({ToolResult("a1", "x")})
                  .Assistant({ToolUse("a3", "Grep", "{}")})
                  .UserBlocks({ToolResult("a3", "x")})
                  .Assistant({ToolUse("a4", "Grep", "{}"), ToolUse("a5", "", "{}")})
                  .UserBlocks({ToolResult("a4", "x")})
                  .Build();
  auto m = parseMessages(r).value();
  EXPECT_EQ(findToolNameByID(m, "a2"), "Read");
  EXPECT_EQ(findToolNameByID(m, "zz"), "");
  // The number counts assistant turns from the end. The last two hold Grep, Grep and an empty
  // name, which leaves one Grep; the third adds Glob and Read, and the names come back sorted
  // instead of in order of use.
  EXPECT_THAT(extractRecentlyUsedTools(r, 2), ElementsAre("Grep"));
  EXPECT_THAT(extractRecentlyUsedTools(r, 3), ElementsAre("Glob", "Grep", "Read"));
  EXPECT_EQ(countAssistantTurns(r), 3);
}

TEST(RequestTest, ExtractLastUserText) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::string want;
  };
  // The last user message alone decides. If it holds only tool results the answer is empty, even
  // when an earlier user message has text.
  const std::vector<Case> cases = {
      {"string", {R"({"role":"user","content":"old"})", R"({"role":"user","content":"new"})"}, "new"},
      {"text blocks joined by a blank",
       {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result"},{"type":"text","text":"b"}]})"},
       "a b"},
      {"only tool results; earlier users not consulted",
       {R"({"role":"user","content":"old"})", R"({"role":"user","content":[{"type":"tool_result"}]})"}, ""},
      {"assistant after the user", {R"({"role":"user","content":"q"})", R"({"role":"assistant","content":"a"})"},
       "q"},
      {"no user", {R"({"role":"assistant","content":"a"})"}, ""},
      {"no messages", {}, ""},
      {"content neither string nor list", {R"({"role":"user","content":7})"}, ""},
      {"an undecodable entry is no user message",
       {R"({"role":"user","content":"real"})", R"("not an object")"}, "real"},
  };
  for (const auto& c : cases) {
    std::vector<json::Raw> raws;
    // This overload takes raw entries instead of a decoded list, so an entry that is valid JSON
    // but no object can reach it.
    for (const auto& m : c.messages) raws.push_back(json::Raw::Parse(m).value());
    EXPECT_EQ(ExtractLastUserText(raws), c.want) << c.name;
  }
}

TEST(RequestTest, CanonicalUserMessageSkipsToolResultsAndIsCut) {
  Request r = Conversation()
                  .User(std::string(600, 'x'))
                  .Assistant({ToolUse("a", "Read", "{}")})
                  .UserBlocks({ToolResult("a", "content")})
                  .Build();
  // The limit applies to the text before the dots: 600 characters become 500 plus "...", 503 in
  // all. The later user message is passed over because it holds only a tool result.
  EXPECT_EQ(extractCanonicalUserMessage(r, 500), std::string(500, 'x') + "...");
  EXPECT_EQ(extractCanonicalUserMessage(Conversation().User("short").Build(), 500), "short");
  EXPECT_EQ(extractCanonicalUserMessage(Conversation().AssistantText("a").Build(), 500), "");
}

// Tool names are compared whole and without regard to case: "write" counts, while "MultiEdit" does
// not, although it contains "Edit".
TEST(RequestTest, ConversationHasEditWrite) {
  auto has = [](const Conversation& c) { return conversationHasEditWrite(parseMessages(c.Build()).value()); };
  EXPECT_TRUE(has(Conversation().User("u").Assistant({ToolUse("1", "Edit", "{}")})));
  EXPECT_TRUE(has(Conversation().User("u").Assistant({ToolUse("1", "write", "{}")})));
  EXPECT_FALSE(has(Conversation().User("u").Assistant({ToolUse("1", "MultiEdit", "{}")})));
  // Only the model's own calls count.
  EXPECT_FALSE(has(Conversation().User(R"("name":"Edit")")));
}

TEST(RequestTest, IsComplexTask) {
  struct Case {
    std::string text;
    bool want;
  };
  // Any one sign is enough: a keyword in either case, three words that look like paths, or more
  // than 500 characters. The rows with two paths and with exactly 500 characters sit just below
  // their limits.
  const std::vector<Case> cases = {
      {"rename the variable x to y", false},
      {"Please REDESIGN the cache", true},
      {"look at a/b.go c/d.go and e/f.go", true},
      {"look at a/b.go and c/d.go", false},
      {"a/b c.d e/f.g", false},  // only one word holds both "/" and "."
      {std::string(501, 'a'), true},
      {std::string(500, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isComplexTask(c.text), c.want) << c.text.substr(0, 40);
}

TEST(RequestTest, ConversationFingerprint) {
  const Conversation base = Conversation("qwen3:8b")
                                .User("task")
                                .Assistant({ToolUse("t1", "Read", "{}")})
                                .UserBlocks({ToolResult("t1", "one")})
                                .Assistant({ToolUse("t2", "Read", "{}")})
                                .UserBlocks({ToolResult("t2", "two")});
  const std::string fp = conversationFingerprint(base.Build());
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Later turns share it: only the first three user contents count.
  Conversation later = base;
  // The user contents so far are "task", "one" and "two", so "three" is the fourth and leaves the
  // fingerprint unchanged.
  later.Assistant({ToolUse("t3", "Grep", "{}")}).UserBlocks({ToolResult("t3", "three")});
  EXPECT_EQ(conversationFingerprint(later.Build()), fp);

  // Repeats the turns of base with only the model name changed, so the difference in the result
  // can come from nothing else.
  Conversation otherModel("qwen3:4b");
  otherModel.User("task")
      .Assistant({ToolUse("t1", "Read", "{}")})
      .UserBlocks({ToolResult("t1", "one")})
      .Assistant({ToolUse("t2", "Read", "{}")})
      .UserBlocks({ToolResult("t2", "two")});
  EXPECT_NE(conversationFingerprint(otherModel.Build()), fp);

  Conversation otherResult = Conversation("qwen3:8b").User("task").Assistant({ToolUse("t1", "Read", "{}")})
                                 .UserBlocks({ToolResult("t1", "ONE")});
  EXPECT_NE(conversationFingerprint(otherResult.Build()), fp);

  // Digests are remembered for a few conversations: more of them, asked
  // for in turn and again, each keep their own.
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back(conversationFingerprint(Conversation().User(std::to_string(i)).Build()));
  // A set drops duplicates, so equal sizes mean that all twenty fingerprints differ.
  EXPECT_EQ(std::set<std::string>(many.begin(), many.end()).size(), many.size());
  // Asked again in reverse, the newest come first and the oldest last, so the answers must agree
  // whether a digest is still remembered or has to be worked out again.
  for (int i = 19; i >= 0; --i) {
    EXPECT_EQ(conversationFingerprint(Conversation().User(std::to_string(i)).Build()), many[i]) << i;
  }
  EXPECT_EQ(conversationFingerprint(base.Build()), fp);

  // Calls before the first user message mix in; calls after it do not.
  const std::string plain = conversationFingerprint(Conversation().User("hi").Build());
  EXPECT_NE(conversationFingerprint(
                Conversation().Assistant({ToolUse("p1", "Bash", "{}")}).User("hi").Build()),
            plain);
  EXPECT_EQ(conversationFingerprint(
                Conversation().User("hi").Assistant({ToolUse("p1", "Bash", "{}")}).Build()),
            plain);

  // Member takes JSON text, hence the inner quotes. A given id is returned as it stands, without
  // hashing; an empty one counts as not given, and the result equals that of the same conversation
  // without the member.
  Conversation named = Conversation().User("hi").Member("x_conversation_id", R"("conv-7")");
  EXPECT_EQ(conversationFingerprint(named.Build()), "conv-7");
  Conversation emptyID = Conversation().User("hi").Member("x_conversation_id", R"("")");
  EXPECT_EQ(conversationFingerprint(emptyID.Build()), plain);

  // With no messages, or none from a user, there is nothing to identify the conversation by, and
  // the result is empty instead of a digest that unrelated requests would share.
  EXPECT_EQ(conversationFingerprint(Parse(R"({"model":"m"})")), "");
  EXPECT_EQ(conversationFingerprint(Conversation().AssistantText("only").Build()), "");
}

TEST(RequestTest, Fnv32) {
  // Reference values of 32-bit FNV-1a.
  EXPECT_EQ(fnv32(""), 2166136261u);
  // One round by hand: the start value 0x811c9dc5 xor 0x61 is 0x811c9da4, and times 16777619, kept
  // to 32 bits, that is 0xe40c292c. Multiplying before the xor would give another value.
  EXPECT_EQ(fnv32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv32("foobar"), 0xbf9cf968u);
}

}  // namespace
}  // namespace vornami::mitigations

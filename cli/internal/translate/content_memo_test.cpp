#include "translate/content_memo.h"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json_record.h"

namespace vornami::translate {
namespace {

json::Raw R(std::string_view text) { return json::Raw::Parse(text).value(); }

TEST(ContentMemoTest, BlocksAreDecodedOnceAndFollowTheText) {
  ContentMemo memo;
  const json::Raw content = R(R"([{"type":"text","text":"hi"},{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":true}])");
  const BlockList* list = memo.Blocks(content);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->blocks.size(), 2u);
  EXPECT_EQ(list->blocks[0].text, "hi");
  EXPECT_EQ(list->blocks[1].tool_use_id, "t1");
  EXPECT_EQ(list->raw[1].text(), R"({"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":true})");
  // The same text, held elsewhere, finds the same entry.
  const json::Raw copy = content;
  EXPECT_EQ(memo.Blocks(copy), list);
  // A rewritten content is a new text: decoded anew, the old entry unchanged.
  const BlockList* next = memo.Blocks(R(R"([{"type":"text","text":"bye"}])"));
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, list);
  EXPECT_EQ(next->blocks[0].text, "bye");
  EXPECT_EQ(list->blocks[0].text, "hi");
}

TEST(ContentMemoTest, WhatIsNoBlockListOrStringGivesNull) {
  struct Case {
    const char* text;
    bool blocks;
    bool string;
  };
  const Case cases[] = {
      {R"("plain")", false, true},
      {R"([])", true, false},
      {R"([{"type":"text","text":"a"},7])", false, false},  // one block does not decode
      {R"({"type":"text"})", false, false},
      {"null", false, false},
      {"12", false, false},
  };
  for (bool keep : {true, false}) {
    ContentMemo memo(keep);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.text << " keep=" << keep);
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(memo.Blocks(R(c.text)) != nullptr, c.blocks);
        EXPECT_EQ(memo.String(c.text) != nullptr, c.string);
      }
    }
  }
}

// A block list is read in one walk (the items and their members together);
// what it gives must be what splitting the list and reading each block gave,
// for checked text (a parsed request's) and text only expected compact (a
// rewritten content's), odd or broken.
std::string ShowBlocks(const BlockList* list) {
  if (list == nullptr) return "none";
  std::string s;
  for (const json::Raw& r : list->raw) s += r.text() + (r.checked() ? "c\x1f" : "\x1f");
  for (const AnthropicContentBlock& b : list->blocks) {
    s += b.ToJSON() + (b.input.checked() ? "c" : "") + (b.content.checked() ? "c" : "") + "\x1f";
  }
  return s;
}

std::string SplitThenRead(const json::Raw& content) {
  if (!content.IsArray()) return "none";
  auto items = json::ScanArray(content);
  if (!items) return "none";
  BlockList list;
  for (const json::Raw& item : *items) {
    auto block = json::FromChecked<AnthropicContentBlock>(item.text());
    if (!block) return "none";
    list.blocks.push_back(std::move(*block));
  }
  list.raw = std::move(*items);
  return ShowBlocks(&list);
}

TEST(ContentMemoTest, BlockListsReadAsSplitThenRead) {
  const std::string cases[] = {
      R"([])",
      R"([{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"Read","input":{"path":"/x","n":[1,{"y":"}"}]}}])",
      R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"]\"}"}],"is_error":true}])",
      R"([{"type":"text","text":"first","text":"last","te\u0078t":"escaped key wins"}])",
      R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}])",
      R"([{"type":"text","text":"a"},null])", R"([null])", R"([{"type":"text"},7])", R"([{"type":"text"},[]])",
      R"([{"type":1}])", R"([{"type":"tool_use","input":null}])",
      // Not compact: white space, or bytes a compact copy escapes.
      R"([ {"type":"text","text":"a"} ])", R"([{"type": "text"}])", R"([{"type":"text","text":"<b>"}])",
      // Broken.
      R"([{"type":"text"})", R"([{"type":"text"},])", R"([{"type":"text"}}])", R"([{"type":"text",}])",
      R"([{"type"}])", R"([{"type":"text"}{"type":"text"}])", R"([{"type":"te)", "[{", "[",
  };
  for (const std::string& text : cases) {
    std::vector<json::Raw> contents{json::Raw::Trusted(text)};
    if (auto parsed = json::Raw::Parse(text)) contents.push_back(*parsed);
    for (const json::Raw& content : contents) {
      ContentMemo memo;
      EXPECT_EQ(ShowBlocks(memo.Blocks(content)), SplitThenRead(content))
          << (content.checked() ? "checked " : "") << text;
    }
  }
}

TEST(ContentMemoTest, StringsAreDecoded) {
  for (bool keep : {true, false}) {
    ContentMemo memo(keep);
    const std::string* s = memo.String(R"("a\nb \u003cx\u003e")");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s, "a\nb <x>");
    EXPECT_EQ(memo.String(R"("a\nb \u003cx\u003e")") == s, keep);
    EXPECT_EQ(*memo.String(R"("")"), "");
    EXPECT_EQ(memo.String(""), nullptr);
  }
}

// A string written exactly as json::Quote writes its text can go out again
// as it came; any other spelling of the same text cannot.
TEST(ContentMemoTest, StringsTellWhetherTheyAreWrittenAsQuoted) {
  struct Case {
    std::string text;
    bool as_quoted;
  };
  const std::vector<Case> cases = {
      {json::Quote("plain"), true},
      {json::Quote("line\n\"q\" \\ \x1b \xc3\xa9 \u2028 end"), true},
      {json::Quote(std::string(400, 'x') + "\n"), true},
      {R"("slash \/")", false},
      {R"("\u0041")", false},
      {R"("\u001B")", false},
      {"\"raw \u2028\"", false},
      {R"("bad \ud800 half")", false},
  };
  for (bool keep : {true, false}) {
    ContentMemo memo(keep);
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : cases) {
        bool as_quoted = !(keep && c.as_quoted);
        const std::string* text = memo.String(json::Raw::Trusted(c.text), as_quoted);
        ASSERT_NE(text, nullptr) << c.text;
        EXPECT_EQ(*text, *json::DecodeString(c.text)) << c.text;
        EXPECT_EQ(as_quoted, keep && c.as_quoted) << c.text << " keep " << keep;
      }
    }
    bool as_quoted = true;
    EXPECT_EQ(memo.String(json::Raw::Trusted("42"), as_quoted), nullptr);
    EXPECT_FALSE(as_quoted);
  }
}

// Texts alike but for one byte anywhere (the hash's lanes and its tail, and
// for long texts the bytes between its samples) are told apart.
TEST(ContentMemoTest, TextsDifferingInOneByteAreDistinct) {
  struct Case {
    size_t size;
    size_t step;
  };
  for (const Case& c : {Case{100, 1}, Case{511, 3}, Case{2047, 13}, Case{5000, 11}, Case{70001, 509}}) {
    SCOPED_TRACE(c.size);
    ContentMemo memo;
    const std::string base(c.size, 'a');
    std::vector<std::string> texts;
    for (size_t at = 0; at < base.size(); at += c.step) {
      std::string t = base;
      t[at] = 'b';
      texts.push_back('"' + t + '"');
    }
    texts.push_back('"' + base + '"');
    for (int round = 0; round < 2; ++round) {
      for (const auto& t : texts) {
        const std::string* s = memo.String(t);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ('"' + *s + '"', t);
      }
    }
  }
}

// Each request holds its own copy of a conversation's texts. A look-up that
// finds its entry by comparing moves the entry onto the text it was found by:
// what the entry handed out stays the same, it still serves the text once
// every earlier holder is gone, and a text alike but for one byte is still
// another entry.
TEST(ContentMemoTest, AnEntryServesItsTextWhoeverHoldsIt) {
  ContentMemo memo;
  const std::string list = fmt::format(R"([{{"type":"text","text":"{}"}}])", std::string(300, 'x'));
  const std::string str = '"' + std::string(300, 'y') + '"';
  const BlockList* blocks = nullptr;
  const std::string* decoded = nullptr;
  {
    const json::Raw first_list = R(list), first_str = R(str);
    blocks = memo.Blocks(first_list);
    decoded = memo.String(first_str);
  }
  ASSERT_NE(blocks, nullptr);
  ASSERT_NE(decoded, nullptr);
  const size_t bytes = memo.Bytes();
  for (int request = 0; request < 3; ++request) {
    const json::Raw held_list = R(list), held_str = R(str);
    for (int lookup = 0; lookup < 2; ++lookup) {
      EXPECT_EQ(memo.Blocks(held_list), blocks);
      EXPECT_TRUE(memo.Has(held_list));
      EXPECT_EQ(memo.String(held_str), decoded);
      EXPECT_EQ(memo.String(std::string_view(str)), decoded);
    }
  }
  EXPECT_EQ(memo.Bytes(), bytes);
  EXPECT_EQ(blocks->blocks[0].text, std::string(300, 'x'));
  EXPECT_EQ(*decoded, std::string(300, 'y'));

  std::string other = list;
  other[other.size() - 4] = 'z';
  const BlockList* changed = memo.Blocks(R(other));
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed, blocks);
  EXPECT_EQ(changed->blocks[0].text, std::string(299, 'x') + "z");
  memo.Sweep(0);
  EXPECT_EQ(memo.Bytes(), 0u);
}

// An adopted list is served for its own text only: a text changed after it
// (by one byte, or back to what it was before the rewrite) is decoded as it
// stands, an entry the memo had already is not replaced, and a memo that keeps
// nothing decodes afresh whatever it was handed.
TEST(ContentMemoTest, AdoptedBlocksServeTheirTextOnly) {
  const json::Raw before = R(R"([{"type":"text","text":"old"}])");
  const json::Raw written = json::Raw::Trusted(R"([{"type":"text","text":"new"}])");
  // Deliberately not what the text decodes to, so a look-up shows which one it got.
  auto marked = [] {
    BlockList list;
    list.raw.push_back(json::Raw::Trusted(R"({"type":"text","text":"new"})"));
    list.blocks.push_back({.type = "text", .text = "adopted"});
    return list;
  };
  {
    ContentMemo memo;
    ASSERT_NE(memo.Blocks(before), nullptr);
    memo.Adopt(written, marked());
    const BlockList* got = memo.Blocks(written);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->blocks[0].text, "adopted");
    EXPECT_EQ(memo.Blocks(json::Raw::Trusted(written.text())), got);
    EXPECT_EQ(memo.Blocks(before)->blocks[0].text, "old");
    const BlockList* changed = memo.Blocks(json::Raw::Trusted(R"([{"type":"text","text":"nex"}])"));
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->blocks[0].text, "nex");
    // Known already: the first entry stays, and so do pointers into it.
    memo.Adopt(before, marked());
    EXPECT_EQ(memo.Blocks(before)->blocks[0].text, "old");
    // Not a block list: nothing to adopt.
    memo.Adopt(json::Raw::Trusted(R"("text")"), marked());
    EXPECT_EQ(memo.Blocks(json::Raw::Trusted(R"("text")")), nullptr);
  }
  {
    ContentMemo memo(false);
    memo.Adopt(written, marked());
    const BlockList* got = memo.Blocks(written);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->blocks[0].text, "new");
  }
}

// A memo carried from one request to the next keeps what the last request
// looked up, answers it as before, and forgets the rest; past its bound it
// keeps only what fits.
TEST(ContentMemoTest, SweepKeepsWhatWasLookedUpSince) {
  const std::string kept = R"([{"type":"text","text":"kept"}])";
  const std::string dropped = R"([{"type":"text","text":"dropped"}])";
  const std::string bad = R"([7])";  // kept as "no block list"
  const std::string str = R"("a\tb")";
  ContentMemo memo;
  const BlockList* k = memo.Blocks(R(kept));
  ASSERT_NE(memo.Blocks(R(dropped)), nullptr);
  EXPECT_EQ(memo.Blocks(R(bad)), nullptr);
  const std::string* s = memo.String(str);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(memo.Bytes(), kept.size() + dropped.size() + bad.size() + str.size() + s->size());

  memo.Sweep(1 << 20);  // everything was looked up since the start
  EXPECT_EQ(memo.Blocks(R(kept)), k);
  EXPECT_EQ(memo.Blocks(R(bad)), nullptr);
  EXPECT_EQ(memo.String(str), s);
  memo.Sweep(1 << 20);
  EXPECT_EQ(memo.Bytes(), kept.size() + bad.size() + str.size() + s->size());
  EXPECT_EQ(memo.Blocks(R(kept)), k);
  EXPECT_EQ(memo.String(str), s);
  const BlockList* again = memo.Blocks(R(dropped));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->blocks[0].text, "dropped");

  memo.Sweep(kept.size());  // over the bound
  EXPECT_LE(memo.Bytes(), kept.size());
  const BlockList* fresh = memo.Blocks(R(kept));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->blocks[0].text, "kept");
  EXPECT_EQ(*memo.String(str), "a\tb");

  // An adopted list counts and goes like a decoded one.
  const size_t held = memo.Bytes();
  const json::Raw written = json::Raw::Trusted(R"([{"type":"text","text":"adopted"}])");
  ContentMemo other;
  memo.Adopt(written, *other.Blocks(written));
  EXPECT_EQ(memo.Bytes(), held + written.text().size());
  memo.Sweep(1 << 20);
  (void)memo.Blocks(R(kept));
  (void)memo.String(str);
  EXPECT_TRUE(memo.Has(written));  // counts as a look-up: kept by the next sweep
  memo.Sweep(1 << 20);
  EXPECT_EQ(memo.Bytes(), held + written.text().size());
  (void)memo.Blocks(R(kept));
  (void)memo.String(str);
  memo.Sweep(1 << 20);
  EXPECT_EQ(memo.Bytes(), held);
  EXPECT_FALSE(memo.Has(written));
  EXPECT_FALSE(ContentMemo(false).Has(R(kept)));
}

// A conversation whose contents outgrow the bound: the sweep keeps as much
// as fits, so the next request decodes only the rest, and what it answers
// is the same either way.
TEST(ContentMemoTest, SweepPastItsBoundKeepsWhatFits) {
  std::vector<std::string> lists;
  for (int i = 0; i < 10; ++i) lists.push_back(fmt::format(R"([{{"type":"text","text":"turn {:02}"}}])", i));
  const size_t each = lists[0].size();
  ContentMemo memo;
  std::vector<const BlockList*> first;
  for (const auto& l : lists) first.push_back(memo.Blocks(R(l)));
  int made = 0;
  const std::string& cut = memo.Derived("cut", lists[0], [&] {
    ++made;
    return std::string("cut");
  });
  EXPECT_EQ(cut, "cut");

  memo.Sweep(each * 11 / 2);  // room for five of the ten lists
  EXPECT_LE(memo.Bytes(), each * 11 / 2);
  EXPECT_GE(memo.Bytes(), each * 5);
  int kept = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    const BlockList* again = memo.Blocks(R(lists[i]));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->blocks[0].text, fmt::format("turn {:02}", i));
    kept += again == first[i] ? 1 : 0;
  }
  EXPECT_EQ(kept, 5);
  // The derived text went first, and is made again when asked.
  EXPECT_EQ(memo.Derived("cut", lists[0], [&] {
    ++made;
    return std::string("cut");
  }), "cut");
  EXPECT_EQ(made, 2);
}

// A derived text is made once per tag and text, stays where it was handed
// out while the same text gains results under other tags, and goes with a
// sweep like the rest.
TEST(ContentMemoTest, DerivedTextsAreMadeOncePerTagAndSwept) {
  ContentMemo memo;
  int made = 0;
  auto upper = [&](std::string_view text) {
    ++made;
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  auto reversed = [&](std::string_view text) {
    ++made;
    return std::string(text.rbegin(), text.rend());
  };
  const std::string text = "tool output";
  const std::string& a = memo.Derived("upper", text, [&] { return upper(text); });
  EXPECT_EQ(a, "TOOL OUTPUT");
  EXPECT_EQ(&memo.Derived("upper", text, [&] { return upper(text); }), &a);
  EXPECT_EQ(made, 1);
  // Another tag, many times, for the same text: its own result; the first
  // one unmoved.
  for (int i = 0; i < 20; ++i) {
    const std::string tag = "other " + std::to_string(i);
    EXPECT_EQ(memo.Derived(tag, text, [&] { return reversed(text); }), "tuptuo loot");
  }
  EXPECT_EQ(made, 21);
  EXPECT_EQ(&memo.Derived("upper", text, [&] { return upper(text); }), &a);
  EXPECT_EQ(a, "TOOL OUTPUT");
  EXPECT_EQ(memo.Derived("upper", "tool outpuT", [&] { return upper("x"); }), "X");  // another text
  EXPECT_EQ(made, 22);

  memo.Sweep(1 << 20);  // everything was asked since the start
  EXPECT_EQ(&memo.Derived("upper", text, [&] { return upper(text); }), &a);
  memo.Sweep(1 << 20);  // only "upper" of `text` was asked since
  EXPECT_EQ(memo.Bytes(), text.size() + std::string_view("upper").size() + a.size());
  EXPECT_EQ(memo.Derived("other 3", text, [&] { return reversed(text); }), "tuptuo loot");
  EXPECT_EQ(made, 23);
  memo.Sweep(1);  // over the bound
  EXPECT_EQ(memo.Bytes(), 0u);

  // A memo that keeps nothing makes it every time.
  ContentMemo fresh(false);
  made = 0;
  EXPECT_EQ(fresh.Derived("upper", text, [&] { return upper(text); }), "TOOL OUTPUT");
  EXPECT_EQ(fresh.Derived("upper", text, [&] { return upper(text); }), "TOOL OUTPUT");
  EXPECT_EQ(made, 2);
}

// A string's derived texts live with its entry: found from any holder of
// the same text (a later request's copy) without making them again, and
// swept with the entry.
TEST(ContentMemoTest, DerivedOfAStringIsKeptWithItsEntry) {
  ContentMemo memo;
  int made = 0;
  auto upper = [&](const std::string& text) {
    ++made;
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string long_text(300, 'a');
  for (const std::string& text : {std::string("tool output"), long_text}) {
    SCOPED_TRACE(text.size());
    made = 0;
    const json::Raw first = json::Raw::Trusted(json::Quote(text));
    const std::string* a = memo.DerivedOf(first, "upper", upper);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, upper(text));
    made = 1;
    {
      const json::Raw again = json::Raw::Trusted(json::Quote(text));  // another request's copy
      EXPECT_EQ(memo.DerivedOf(again, "upper", upper), a);
    }
    EXPECT_EQ(memo.DerivedOf(first, "upper", upper), a);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(*memo.DerivedOf(first, "other", [](const std::string&) { return std::string("x"); }), "x");
    EXPECT_EQ(memo.DerivedOf(first, "upper", upper), a);
    EXPECT_EQ(made, 1);
  }
  EXPECT_EQ(memo.DerivedOf(json::Raw::Trusted("[1]"), "upper", upper), nullptr);

  const json::Raw kept = json::Raw::Trusted(json::Quote("kept"));
  const std::string* k = memo.DerivedOf(kept, "upper", upper);
  memo.Sweep(1 << 20);  // everything was asked since the start
  EXPECT_EQ(memo.DerivedOf(kept, "upper", upper), k);
  memo.Sweep(1 << 20);  // only `kept` was asked since: the others go with their entries
  EXPECT_EQ(memo.Bytes(), kept.text().size() + 4 + std::string_view("upper").size() + 4);
  made = 0;
  EXPECT_EQ(*memo.DerivedOf(json::Raw::Trusted(json::Quote("tool output")), "upper", upper), "TOOL OUTPUT");
  EXPECT_EQ(made, 1);

  ContentMemo fresh(false);
  made = 0;
  EXPECT_EQ(*fresh.DerivedOf(kept, "upper", upper), "KEPT");
  EXPECT_EQ(*fresh.DerivedOf(kept, "upper", upper), "KEPT");
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace vornami::translate

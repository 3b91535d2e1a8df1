// The compact readers (ScanCompactArray, ScanCompactObject,
// ObjectView::ScanCompact) against the scanners they stand in for: on any
// text, valid or not, compact or not, they must give the same result or the
// same error. The checked readers (CheckedItems, ObjectView::ScanChecked)
// against the compact ones, on the valid compact text they are given.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/internal/json_scan.h"
#include "base/json.h"

namespace vornami::base::json {
namespace {

template <class T>
std::string Show(const Result<T>& r, std::string (*show)(const T&)) {
  return r ? "ok " + show(*r) : "error " + r.error().message();
}
std::string ShowItems(const std::vector<Raw>& items) {
  std::string s;
  for (const Raw& r : items) s += r.text() + "\x1f";
  return s;
}
std::string ShowObject(const RawObject& obj) {
  std::string s;
  for (const auto& [k, v] : obj) s += k + "\x1e" + v.text() + "\x1f";
  return s;
}
// Everything a reader can ask of a view: the members' keys in order, and for
// each the value found by key, as written and compact.
std::string ShowView(const ObjectView& v) {
  std::string s = ShowObject(v.ToObject());
  for (const auto& [k, _] : v.ToObject()) {
    size_t i = v.Find(k);
    s += k + "\x1e" + std::string(v.Written(i)) + "\x1e" + v.Value(i).text() + (v.IsCompact(i) ? "c" : "l") + "\x1f";
  }
  return s;
}

// Compares the fast and the checking readers on `text` and on its compact
// form (when it has one), where the fast path is taken.
void ExpectSameReading(const std::string& text) {
  std::vector<std::string> texts{text};
  if (auto r = Raw::Parse(text); r && r->text() != text) texts.push_back(r->text());
  for (const std::string& t : texts) {
    EXPECT_EQ(Show(ScanCompactArray(t), ShowItems), Show(ScanArray(t), ShowItems)) << t;
    EXPECT_EQ(Show(ScanCompactObject(t), ShowObject), Show(ScanObject(t), ShowObject)) << t;
    EXPECT_EQ(Show(ObjectView::ScanCompact(t), ShowView), Show(ObjectView::Scan(t), ShowView)) << t;
    // The checked readers, on text a reader found valid and compact: the
    // same items and members, found from the structure alone.
    if (auto parsed = Raw::Parse(t)) {
      // A checked Raw (Parse's) is read from its structure alone.
      ASSERT_TRUE(parsed->checked());
      EXPECT_EQ(Show(ScanArray(*parsed), ShowItems), Show(ScanArray(parsed->text()), ShowItems)) << t;
      EXPECT_EQ(Show(ScanObject(*parsed), ShowObject), Show(ScanObject(parsed->text()), ShowObject)) << t;
    }
    if (auto parsed = Raw::Parse(t); parsed && parsed->text() == t) {
      EXPECT_EQ(Show(ObjectView::ScanChecked(t), ShowView), Show(ObjectView::ScanCompact(t), ShowView)) << t;
      std::vector<std::string_view> checked, compact;
      EXPECT_EQ(CheckedItems(t, checked), CompactItems(t, compact)) << t;
      EXPECT_EQ(checked, compact) << t;
    }
    // Items as views only for text already in its compact form.
    std::vector<std::string_view> views;
    if (CompactItems(t, views)) {
      auto parsed = Raw::Parse(t);
      ASSERT_TRUE(parsed.has_value()) << t;
      EXPECT_EQ(parsed->text(), t);
      std::string joined;
      for (std::string_view v : views) joined += std::string(v) + "\x1f";
      EXPECT_EQ(joined, ShowItems(ScanArray(t).value())) << t;
    }
  }
}

TEST(JsonCompact, TrickyInputsReadAsTheScannerReadsThem) {
  const std::string cases[] = {
      // Compact and valid.
      R"({})", R"([])", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"({"a":1,"a":2,"b":3,"a":4})",  // duplicates: the last wins, at the first place
      R"({"k\u00e9":1,"k\u0022":2,"\u00e9":3,"k\"":4})", "{\"caf\xC3\xA9\":\"\xE2\x82\xAC\"}",
      R"(["\"","\\","\/","\b\f\n\r\t","\u0000\u001f","\ud83d\ude00","\ud83d","\ude00x","\ud83dx\ude00"])",
      R"({"\ud800":1,"\udc00":2,"\ud800\udc00":3})",
      R"([0,-0,1.5,-2.5e10,3E+2,4e-3,123456789012345678901234567890,1e400])",
      R"([[[[[[[[[[{"deep":[[[["x"]]]]}]]]]]]]]]])",
      R"(["already \u003cescaped\u003e \u0026 \u2028"])",
      // Valid, not compact: white space, or bytes the copy escapes.
      " {\"a\" : 1 } ", "[ 1 ,\n2\t,\r3 ]", "{\"a\":[ ]}", "{\"a\":{ }}", R"(["<b>&"])", R"({"<":">"})",
      "[\"a\xE2\x80\xA8" "b\xE2\x80\xA9\"]", "[\"\xE2\x82\xAC\xE2\x80\"]",
      // Invalid UTF-8 is kept as it is by both.
      "[\"\xFF\xFE\",\"\xC0\xAF\",\"\xED\xA0\x80\"]", "{\"\xFF\":1}",
      // Invalid.
      "", " ", "[", "]", "{", "}", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{a:1}", "[01]", "[1.]",
      "[.5]", "[1e]", "[-]", "[+1]", "[tru]", "[nul]", "[falsee]", "[\"a\\x\"]", "[\"\\u12\"]", "[\"\\u12g4\"]",
      "[\"tab\there\"]", std::string("[\"nul\0\"]", 8), "[\"open", "[\"a\\\"]", "[1]x", "[1] [2]", "{}{}",
      "[1}", "{\"a\":1]", "\"str\"", "12", "null", "true", "{\"a\":1}\n", "[\"a\"\"b\"]", "[1 2]",
  };
  for (const std::string& c : cases) ExpectSameReading(c);
  // Nesting at and beyond the depth limit.
  for (int depth : {9999, 10000, 10001, 10002}) {
    ExpectSameReading(std::string(depth, '[') + std::string(depth, ']'));
    ExpectSameReading("{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
  }
}

// Only text our own reader checked is marked so: what a caller wraps is read
// in full, and a mark never outlives the text it was given for.
TEST(JsonCompact, OnlyCheckedTextIsMarkedChecked) {
  const Raw trusted = Raw::Trusted("[tru,{\"a\" 1}]");
  EXPECT_FALSE(trusted.checked());
  EXPECT_FALSE(ScanArray(trusted).has_value());
  EXPECT_FALSE(ScanObject(Raw::Trusted("{\"a\":tru}")).has_value());

  Raw parsed = Raw::Parse(R"([{"a":1},"b"])").value();
  EXPECT_TRUE(parsed.checked());
  const std::vector<Raw> items = ScanArray(parsed).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].checked());
  EXPECT_TRUE(ScanObject(items[0]).value().at("a").checked());
  EXPECT_TRUE(Raw(parsed).checked());  // a copy keeps the mark

  Raw moved = std::move(parsed);
  EXPECT_TRUE(moved.checked());
  EXPECT_FALSE(parsed.checked());  // NOLINT(bugprone-use-after-move): what is left is empty and unmarked
  EXPECT_TRUE(parsed.empty());
  parsed = Raw::Trusted("[tru]");
  EXPECT_FALSE(parsed.checked());
  EXPECT_FALSE(ScanArray(parsed).has_value());
  EXPECT_EQ(Raw::Trusted(moved.text()), moved);  // equality is the text's
}

// Random documents built from the pieces that need care, then mutated.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string s;
    Value(s, 0, Pick(2) == 0 ? '{' : '[');
    return s;
  }

  std::string Mutate(std::string s) {
    const std::string_view bytes = " \t\n\"\\,:[]{}0-.eu<&\xE2\x80\xA8\xFF\x01";
    for (int n = 1 + Pick(3); n > 0 && !s.empty(); --n) {
      size_t at = Pick(s.size());
      switch (Pick(3)) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(s.begin() + static_cast<long>(at), bytes[Pick(bytes.size())]); break;
        default: s[at] = bytes[Pick(bytes.size())]; break;
      }
    }
    return s;
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void Space(std::string& s) {
    if (Pick(6) == 0) s += std::string_view(" \n\t\r").substr(Pick(4), 1);
  }

  void String(std::string& s) {
    static const char* const pieces[] = {
        "a", "key", "text with words", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u00e9", "\\u003c", "\\ud83d\\ude00",
        "\\ud83d", "\\ude00", "<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x82\xAC", "\xC3\xA9", "\xFF",
        "\xF0\x9F\x98\x80", "0123456789abcdef0123456789", ",:[]{}", "\\u0000",
    };
    s += '"';
    for (int n = static_cast<int>(Pick(9)); n > 0; --n) s += pieces[Pick(std::size(pieces))];
    s += '"';
  }

  void Value(std::string& s, int depth, char kind = 0) {
    if (kind == 0) {
      size_t k = depth > 5 ? 2 + Pick(5) : Pick(7);
      kind = "{[\"ntf0"[k];
    }
    switch (kind) {
      case '{':
      case '[': {
        s += kind;
        for (int n = static_cast<int>(Pick(5)), i = 0; i < n; ++i) {
          if (i) s += ',';
          Space(s);
          if (kind == '{') {
            if (Pick(4) == 0) {
              s += "\"dup\"";
            } else {
              String(s);
            }
            Space(s);
            s += ':';
            Space(s);
          }
          Value(s, depth + 1);
          Space(s);
        }
        s += kind == '{' ? '}' : ']';
        break;
      }
      case '"': String(s); break;
      case 'n': s += "null"; break;
      case 't': s += Pick(2) ? "true" : "false"; break;
      default: {
        static const char* const numbers[] = {"0", "-1", "12.5", "-0.0", "1e5", "2.5E-3", "9007199254740993", "1e999"};
        s += numbers[Pick(std::size(numbers))];
      }
    }
  }

  std::mt19937 rng_;
};

TEST(JsonCompact, RandomAndMutatedDocumentsReadAsTheScannerReadsThem) {
  Generator gen(28);
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = gen.Document();
    ExpectSameReading(doc);
    ExpectSameReading(gen.Mutate(doc));
    // Mutations of the compact form stay close to the fast path's cases.
    if (auto r = Raw::Parse(doc)) ExpectSameReading(gen.Mutate(r->text()));
    if (HasFailure()) break;
  }
}

// The string checks take 32 bytes at a time where the processor can, else
// 16, with escapes found from the runs of backslashes; both ways are
// checked. nlohmann is the independent judge of which strings are valid (on
// ASCII text, where both follow the grammar alone). Runs of every length
// cross every edge of two blocks of either size, and text that the compact
// copy escapes (<, >, &, U+2028/9) must come out escaped whatever the block
// it is in.
TEST(JsonCompact, StringChecksAgreeWithAnIndependentParser) {
  auto expect_same = [](const std::string& doc) {
    auto parsed = Raw::Parse(doc);
    const bool ours = parsed.has_value();
    ASSERT_EQ(ours, nlohmann::json::accept(doc)) << doc;
    ASSERT_EQ(ScanCompactArray(doc).has_value(), ours) << doc;
    if (!ours) return;
    for (std::string_view raw : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      ASSERT_EQ(parsed->text().find(raw), std::string::npos) << doc;
    }
    const auto want = nlohmann::json::parse(doc);
    const std::vector<Raw> items = ScanArray(doc).value();
    ASSERT_EQ(items.size(), want.size()) << doc;
    for (size_t i = 0; i < items.size(); ++i) {
      ASSERT_EQ(DecodeString(items[i].text()).value_or("?"), want[i].get<std::string>()) << doc;
    }
  };
  const bool wide = internal::SetWideScan(true);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "wide scan" : "16 bytes at a time");
    internal::SetWideScan(on);
    const std::string follows[] = {"\"", "n", "u0041", "u00", "x", "/", "\n", "<", "\"\"", "&", "\xE2\x80\xA8", "\xE2\x82\xAC"};
    for (size_t at = 0; at < 70; ++at) {
      for (int run = 1; run <= 5; ++run) {
        for (const std::string& f : follows) {
          expect_same("[\"" + std::string(at, 'a') + std::string(static_cast<size_t>(run), '\\') + f + "tail\"]");
          expect_same("[\"" + std::string(at, 'a') + std::string(static_cast<size_t>(run), '\\') + f + "\",\"b\"]");
          expect_same("[\"" + std::string(at, 'a') + f + std::string(40, 'z') + "\"]");
        }
      }
    }
    const std::string pieces[] = {"a", "text ", "\\\\", "\\\"", "\\n", "\\u0041", "\\u00e9", "\\/", "<", "&",
                                  "\\", "\"", "\\x", "\\u12", "\t", "0123456789abcdef"};
    std::mt19937 rng(28);
    for (int i = 0; i < 3000; ++i) {
      std::string doc = "[";
      for (size_t n = rng() % 4; n > 0; --n) {
        if (doc.size() > 1) doc += ',';
        doc += '"';
        for (size_t k = rng() % 12; k > 0; --k) {
          // Mostly valid pieces, so that many strings get far before a fault.
          const size_t pick = rng() % std::size(pieces);
          doc += pieces[pick < 10 || rng() % 8 == 0 ? pick : rng() % 10];
        }
        doc += '"';
      }
      doc += ']';
      expect_same(doc);
    }
  }
  internal::SetWideScan(wide);
}


// A copy of `text` in a buffer of exactly its size, so that a read past
// its end is caught (under the address sanitizer).
std::unique_ptr<char[]> ExactCopy(const std::string& text) {
  auto buf = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(buf.get(), text.data(), text.size());
  return buf;
}

// What VisitCompactObjects reports, in order.
std::string WalkObjects(std::string_view text, bool* ok) {
  std::string seen;
  *ok = VisitCompactObjects(
      text, [&](std::string_view key, std::string_view value) { seen += std::string(key) + "=" + std::string(value) + "\x1f"; },
      [&](std::string_view item) {
        EXPECT_TRUE(item.data() >= text.data() && item.data() + item.size() <= text.data() + text.size());
        seen += "item " + std::string(item) + "\x1e";
      });
  return seen;
}

// An item the caller knows is taken whole: its members are not walked, and
// it is handed out as it stands. A claim that cannot end an item fails the
// walk, and no claim makes it read outside the text.
TEST(JsonCompact, KnownItemsAreTakenWhole) {
  const std::string list = R"([{"a":1},{"b":"}"},{"c":[2]}])";
  struct Case {
    const char* name;
    std::vector<size_t> claims;  // per item reached, in order; 0: not known
    bool ok;
    std::string seen;
  } cases[] = {
      {"none", {}, true, R"(a=1 {"a":1} b="}" {"b":"}"} c=[2] {"c":[2]} )"},
      {"the first", {7}, true, R"({"a":1} b="}" {"b":"}"} c=[2] {"c":[2]} )"},
      {"the middle", {0, 9}, true, R"(a=1 {"a":1} {"b":"}"} c=[2] {"c":[2]} )"},
      {"the last", {0, 0, 9}, true, R"(a=1 {"a":1} b="}" {"b":"}"} {"c":[2]} )"},
      {"all", {7, 9, 9}, true, R"({"a":1} {"b":"}"} {"c":[2]} )"},
      {"past the end", {0, 0, 10}, false, R"(a=1 {"a":1} b="}" {"b":"}"} )"},
      {"far past the end", {1 << 20}, false, ""},
      {"inside an item", {5}, false, ""},
      {"to a brace inside a string", {0, 7}, false, R"(a=1 {"a":1} )"},
  };
  for (const Case& c : cases) {
    const auto copy = ExactCopy(list);
    const Raw raw = Raw::Parse(std::string_view(copy.get(), list.size())).value();
    size_t reached = 0;
    std::string seen;
    const bool ok = VisitCompactObjects(
        raw, [&](std::string_view key, std::string_view value) { seen += std::string(key) + "=" + std::string(value) + " "; },
        [&](const ListItem& item) {
          EXPECT_TRUE(item.checked()) << c.name;
          seen += std::string(item.text()) + " ";
        },
        [&](std::string_view rest) -> size_t {
          EXPECT_EQ(rest.data() + rest.size(), raw.text().data() + raw.text().size() - 1) << c.name;
          return reached < c.claims.size() ? c.claims[reached++] : (++reached, 0);
        });
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

// The one-pass walk of a list of objects against the scanners: on valid
// compact text it finds what ScanArray and VisitMembers find; on any other
// text, and on every cut of it, it stays inside the text.
TEST(JsonCompact, ObjectListsWalkAsTheScannersReadThem) {
  const std::vector<std::string> cases = {
      "[]",
      "[{}]",
      "[{},{}]",
      R"([{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"text","text":"a"}]}])",
      R"([{"a":{"b":[1,{"c":"}"}]},"d":"]},{"},{"e":"{\"}\\"}])",
      R"([{"k":1,"k":2},{"k":"\\"}])",
      R"([{"\u0072ole":"x","r\u00e9":{}},{"":null}])",
      R"([{"a":[]},{"b":{}},{"c":-1.5e3,"d":true,"e":false}])",
      // Valid, but not a compact list of objects.
      "[1]",
      R"([{"a":1},2])",
      R"([{"a":1},[]])",
      "[[]]",
      R"({"a":1})",
      R"("[{}]")",
      "[{}, {}]",
      R"([{"a": 1}])",
      " [{}]",
      // Not JSON.
      "",
      "[",
      "]",
      "[{",
      "[{]",
      "[}]",
      R"([{"a":1})",
      R"([{"a":1},])",
      R"([{"a":1},,{"b":2}])",
      R"([{"a"}])",
      R"([{"a":}])",
      R"([{"a":1}}])",
      R"([{"a":"1}])",
      R"([{"a":1,}])",
      R"([{:1}])",
      R"([{"a":1])",
      R"([{"a\":1}])",
      R"([{"a":[1}])",
      R"([{"a":{"b":1}])",
      R"([{"a":1}{"b":2}])",
      R"([{"\u00":1}])",
      "[{\"a\":\"\\\"}]",
  };
  for (const std::string& text : cases) {
    // Every cut of the text, each in a buffer of its own size.
    for (size_t n = 0; n <= text.size(); ++n) {
      const std::string cut = text.substr(0, n);
      auto buf = ExactCopy(cut);
      bool ok = false;
      (void)WalkObjects(std::string_view(buf.get(), n), &ok);
    }
    auto parsed = Raw::Parse(text);
    if (!parsed) continue;
    auto items = ScanArray(text);
    bool objects = parsed->text() == text && items.has_value();
    std::string want;
    if (objects) {
      for (const Raw& item : *items) {
        objects = objects && item.IsObject();
        if (!objects) break;
        ASSERT_TRUE(VisitMembers(item.text(), [&](std::string_view key, std::string_view value) {
          want += std::string(key) + "=" + std::string(value) + "\x1f";
        }));
        want += "item " + item.text() + "\x1e";
      }
    }
    bool ok = false;
    const std::string seen = WalkObjects(text, &ok);
    EXPECT_EQ(ok, objects) << text;
    if (objects) {
      EXPECT_EQ(seen, want) << text;
    }
  }
}

// A list written anew from pieces is marked checked only when every piece
// is valid compact JSON that the Scanner keeps as it is, one level down:
// otherwise a later reader would skip the check and misread it. Its bytes
// are the writer's either way.
TEST(JsonCompact, ListsFromPiecesAreMarkedOnlyWhenSound) {
  // A piece as a caller may hand it over.
  enum class As { kParsed, kTrusted, kText, kItemOfChecked, kItemOfTrusted };
  struct Piece {
    As as;
    std::string text;
  };
  struct Case {
    std::vector<Piece> pieces;
    bool checked;
  };
  const std::string deep = std::string(10000, '[') + "0" + std::string(10000, ']');
  const std::string deep_enough = std::string(9999, '[') + "0" + std::string(9999, ']');
  const std::string brackets_in_string = "\"" + std::string(20000, '[') + "\"";
  const std::vector<std::string> hostile = {
      "[1", "{\"a\":1", "]", "{\"a\":1}}", "[1]]", "\"\\x\"", "\"\\u12\"", "\"a\x01\"", "\"tab\there\"",
      "{\"a\": 1}", " 1", "1 ", "\"abc", "tru", "1,2", "", "\"<\"", "\"\xe2\x80\xa8\"", "01", "-", "1.",
      "{\"a\":1,}", "{\"a\"}", "[,]", "nul", "\"\\\"",
  };
  std::vector<Case> cases = {
      {{}, true},
      {{{As::kParsed, R"({"role":"user","content":"hi"})"}, {As::kParsed, "[1,{\"a\":null}]"}}, true},
      {{{As::kTrusted, R"({"role":"user","content":"hi"})"}, {As::kText, "\"x\\u003c\""}}, true},
      {{{As::kItemOfChecked, R"([{"a":1},{"b":"\\"}])"}, {As::kTrusted, "7"}}, true},
      {{{As::kItemOfTrusted, R"([{"a":1},{"b":2}])"}}, true},
      // Structure that walks but does not read.
      {{{As::kItemOfTrusted, R"([{"a":tru},{"b":2}])"}}, false},
      {{{As::kItemOfTrusted, "[{\"a\":\"\x01\"},{\"b\":2}]"}}, false},
      // At the depth limit once inside the list, and one beyond it.
      {{{As::kParsed, deep_enough}}, true},
      {{{As::kParsed, deep}}, false},
      {{{As::kParsed, brackets_in_string}}, true},
  };
  for (const std::string& h : hostile) {
    for (As as : {As::kTrusted, As::kText}) {
      // An empty Raw is absent, and stands for null.
      const bool null = as == As::kTrusted && h.empty();
      cases.push_back({{{as, h}}, null});
      cases.push_back({{{As::kParsed, "{\"a\":[1]}"}, {as, h}, {As::kParsed, "2"}}, null});
    }
  }
  CheckedListWriter list;  // one writer for all: each list starts afresh
  for (const Case& c : cases) {
    std::vector<Raw> raws;  // owns what the pieces view
    std::vector<ListItem> items;
    Writer w;
    w.BeginArray();
    for (const Piece& piece : c.pieces) {
      switch (piece.as) {
        case As::kParsed:
        case As::kTrusted:
          raws.push_back(piece.as == As::kParsed ? Raw::Parse(piece.text).value() : Raw::Trusted(piece.text));
          ASSERT_EQ(raws.back().checked(), piece.as == As::kParsed);
          list.Add(raws.back());
          w.RawValue(raws.back());
          break;
        case As::kText:
          list.Add(ListItem(piece.text));
          w.RawText(piece.text);
          break;
        case As::kItemOfChecked:
        case As::kItemOfTrusted: {
          raws.push_back(piece.as == As::kItemOfChecked ? Raw::Parse(piece.text).value() : Raw::Trusted(piece.text));
          ASSERT_TRUE(VisitCompactObjects(raws.back(), [](std::string_view, std::string_view) {},
                                          [&](const ListItem& item) {
                                            EXPECT_EQ(item.checked(), raws.back().checked());
                                            list.Add(item);
                                            w.RawText(item.text());
                                          }));
          break;
        }
      }
    }
    w.EndArray();
    const Raw out = list.Take();
    const std::string shown = out.text().substr(0, 80);
    EXPECT_EQ(out.text(), w.str()) << shown;
    EXPECT_EQ(out.checked(), c.checked) << shown;
    if (out.checked()) {
      auto again = Raw::Parse(out.text());
      ASSERT_TRUE(again.has_value()) << shown;
      EXPECT_EQ(again->text(), out.text()) << shown;
      EXPECT_EQ(ShowItems(ScanArray(out).value()), ShowItems(ScanArray(out.text()).value())) << shown;
    }
  }
  // An empty Raw stands for null, as the writer writes it.
  EXPECT_EQ(list.Add(Raw()).Take().text(), "[null]");
  // An item keeps its list's mark when it becomes a Raw of its own.
  const Raw checked = Raw::Parse(R"([{"a":1}])").value();
  const Raw trusted = Raw::Trusted(R"([{"a":1}])");
  for (const Raw* l : {&checked, &trusted}) {
    ASSERT_TRUE(VisitCompactObjects(*l, [](std::string_view, std::string_view) {}, [&](const ListItem& item) {
      const Raw own = item.ToRaw();
      EXPECT_EQ(own.text(), R"({"a":1})");
      EXPECT_EQ(own.checked(), l->checked());
    }));
  }
}

// The end of each item of a compact array, as offsets in its text.
std::vector<size_t> ItemEnds(const std::string& text) {
  std::vector<std::string_view> items;
  EXPECT_TRUE(CompactItems(text, items)) << text;
  std::vector<size_t> ends;
  for (auto item : items) ends.push_back(static_cast<size_t>(item.data() + item.size() - text.data()));
  return ends;
}

// Objects scanned one after another with what the one before kept read as
// ScanObject reads each alone, result or error; each keeps its own array.
TEST(JsonKnownArrays, ReadAsScanObjectReadsThem) {
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  const std::string bodies[] = {
      R"({"messages":[{"a":1},{"b":"x"}],"system":"s"})",
      R"({"messages":[{"a":1},{"b":"x"},{"c":2}],"system":"s"})",  // grown
      R"({"messages":[{"a":1},{"b":"x"},{"c":2}],"system":"s"})",  // the same again
      R"({"messages":[{"a":1},{"b":"y"},{"c":2}]})",  // changed in place; no system
      R"({"messages":[{"a":1},{"b":"y"},{"c":2}, {"d" : [ 3 ]} ]})",  // a loose tail
      R"({"messages": [ {"a":1},{"b":"y"}]})",  // loose before the first item
      R"({"messages":[1,2]})",
      R"({"messages":[1,23]})",  // "2" kept is not the whole of "23"
      R"({"messages":[1,23 ,4]})",
      R"({"messages":[1,23x]})",
      R"({"messages":[1,23,)" + deep + "]}",  // too deep past the kept items
      R"({"messages":[1,23],"messages":[1,23,5]})",  // the last of two wins
      R"({"messages":[1,23,5,)",  // cut short
      R"({"messages":{"not":"a list"}})",
      R"({"messages":[]})",
      R"({"messages":[1,23]})",
  };
  std::vector<KnownArray> known = {{"messages", "", {}}, {"system", "", {}}};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    auto want = ScanObject(body);
    auto got = ScanObject(body, known);
    ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error().message() : want.error().message());
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message());
    } else {
      ASSERT_EQ(got->size(), want->size());
      for (const auto& [key, raw] : *want) {
        ASSERT_TRUE(got->contains(key)) << key;
        EXPECT_EQ(got->at(key).text(), raw.text()) << key;
        EXPECT_TRUE(got->at(key).checked()) << key;
      }
    }
    for (const auto& k : known) {
      SCOPED_TRACE(k.key);
      const bool array = want && want->contains(k.key) && want->at(k.key).IsArray();
      EXPECT_EQ(k.text, array ? want->at(k.key).text() : "");
      EXPECT_EQ(k.ends, array ? ItemEnds(k.text) : std::vector<size_t>{});
    }
  }
  // Items equal to the kept ones are taken as they stand: kept text is
  // trusted, which is why only a reader's own may be kept.
  std::vector<KnownArray> trusted = {{"messages", "[01,2]", {3, 5}}};
  EXPECT_FALSE(ScanObject(R"({"messages":[01,2]})").has_value());
  auto taken = ScanObject(R"({"messages":[01,2]})", trusted);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->at("messages").text(), "[01,2]");
}

}  // namespace
}  // namespace vornami::base::json

#include "base/json.h"
#include "testutil/matchers.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vornami::base::json {
namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
      {"bad\xFFx", R"("bad\ufffdx")"},
      {"trunc\xE2\x80", R"("trunc\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},        // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"/", R"("/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Plain runs are skipped many bytes at a time: a byte that needs care must
// be found wherever it falls, including the last bytes and run boundaries.
TEST(JsonWriter, SpecialBytesAtEveryPosition) {
  struct Case {
    std::string raw;      // the byte(s) in the text
    std::string written;  // as the writer escapes them
    std::string literal;  // inside a literal that ScanObject reads
    std::string decoded;  // that literal decoded
  } cases[] = {
      {"\"", R"(\")", R"(\")", "\""},
      {"\\", R"(\\)", R"(\\)", "\\"},
      {"\n", R"(\n)", R"(\n)", "\n"},
      {"<", R"(\u003c)", "<", "<"},
      {">", R"(\u003e)", ">", ">"},
      {"&", R"(\u0026)", "&", "&"},
      {"\xE2\x80\xA8", R"(\u2028)", "\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xFF", R"(\ufffd)", "\xFF", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string head(at, 'a'), tail(40 - at, 'b');
      EXPECT_EQ(Quote(head + c.raw + tail), "\"" + head + c.written + tail + "\"") << c.written << at;
      const std::string doc = "{\"" + head + c.literal + tail + "\":\"" + head + c.literal + tail + "\"}";
      auto obj = ScanObject(doc);
      ASSERT_THAT(obj, testutil::IsOk()) << c.written << at;
      ASSERT_EQ(obj->size(), 1u);
      const std::string key = head + c.decoded + tail;
      ASSERT_TRUE(obj->contains(key)) << c.written << at;
      EXPECT_EQ(DecodeString(obj->at(key).text()).value_or("?"), key) << c.written << at;
    }
  }
}

// Many special bytes within each 16 and sequences across their edges: a long
// text is written as its pieces are, each on its own (short pieces take the
// byte-at-a-time path). No piece starts with a continuation byte, so none
// changes the meaning of the one before.
TEST(JsonWriter, LongTextIsWrittenAsItsPieces) {
  const std::string pieces[] = {"a",  "plain words ", "\"", "\\", "\n", "\t", std::string("\0", 1), "\x1f", "<",
                                ">",  "&",            "/",  "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x82\xAC",
                                "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xC0\xAF", "\xE2\x82", "\xED\xA0\x80"};
  std::mt19937 rng(28);
  for (int i = 0; i < 2000; ++i) {
    std::string text, want = "\"";
    for (size_t n = rng() % 40; n > 0; --n) {
      const std::string& piece = pieces[rng() % std::size(pieces)];
      text += piece;
      const std::string q = Quote(piece);
      want += q.substr(1, q.size() - 2);
    }
    ASSERT_EQ(Quote(text), want + "\"") << text;
  }
}

TEST(JsonWriter, NumberForms) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},          {-0.0, "-0"},       {1.0, "1"},           {100, "100"},
      {0.1, "0.1"},      {1.5, "1.5"},       {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {1.5e21, "1.5e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"}, {123456789.125, "123456789.125"}, {1e-10, "1e-10"},
      {123456789012345678901.0, "123456789012345680000"}, {-9007199254740993.0, "-9007199254740992"},
      {1.7e16, "17000000000000000"}, {9.999999999999999e20, "999999999999999900000"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.want) << c.in;
}

TEST(JsonWriter, RecordsAndGenericValues) {
  Writer w;
  w.BeginObject()
      .Field("z", "last declared first")
      .Field("a", 1)
      .Key("list").BeginArray().Int(1).Double(2.5).Bool(false).Null().EndArray()
      .Key("empty").BeginObject().EndObject()
      .Field("raw", Raw::Trusted(R"({"k":[1,2]})"))
      .Key("absent").RawValue(Raw())
      .Key("bytes").Base64String(std::string("\xfb\xff\x00", 3))
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"z":"last declared first","a":1,"list":[1,2.5,false,null],"empty":{},"raw":{"k":[1,2]},"absent":null,)"
            R"("bytes":"+/8A"})");

  // Map-built objects come out in byte order, whatever the input order.
  auto v = nlohmann::json::parse(R"({"b":1,"a":{"y":2,"x":[1.0,"<"]},"B":null,"é":true})");
  EXPECT_EQ(Marshal(v), R"({"B":null,"a":{"x":[1,"\u003c"],"y":2},"b":1,"é":true})");
}

TEST(JsonRaw, ParseCompactsWithoutTouchingContent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" { \"a\" : [ 1 , 2.50 , 1E3 ] ,\n\"b\":\"x y\" } ", R"({"a":[1,2.50,1E3],"b":"x y"})"},
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},  // key order kept
      {R"("esc \" \\ \u00e9 \n")", R"("esc \" \\ \u00e9 \n")"},
      {R"("<tag>&")", R"("\u003ctag\u003e\u0026")"},
      {"  null ", "null"},
      {"-0", "-0"},
      {R"([[],{},[{}]])", R"([[],{},[{}]])"},
  };
  for (const auto& c : cases) {
    auto r = Raw::Parse(c.in);
    ASSERT_THAT(r, testutil::IsOk()) << c.in;
    EXPECT_EQ(r->text(), c.want);
  }
}

TEST(JsonRaw, ParseRejectsInvalid) {
  const char* bad[] = {"",      "{",         "[1,]",    R"({"a":1,})", "01",     "1.",
                       "+1",    "tru",       "nul",     R"({"a" 1})",  "\"\\x\"", "[1] 2",
                       "\"a\nb\"", R"({1:2})", ".5",      "1e",        "\"\\u12\""};
  for (const char* b : bad) EXPECT_FALSE(Raw::Parse(b).has_value()) << b;
  EXPECT_EQ(Raw::Parse("{").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(Raw::Parse("[1] 2").error().message(),
            "invalid character '2' after top-level value");
}

// Copies keep the text and its mark whatever its length; a moved-from Raw is
// empty and unchecked; a Raw assigned to itself is unchanged. A long text is
// shared by its copies, which is what lets a look-up by text find it at once.
TEST(JsonRaw, CopiesAndMovesKeepTheText) {
  for (const std::string& text : {std::string("1"), '"' + std::string(100, 'a') + '"', '"' + std::string(1000, 'a') + '"'}) {
    SCOPED_TRACE(text.size());
    const Raw r = Raw::Parse(text).value();
    Raw copy = r;
    EXPECT_EQ(copy.text(), text);
    EXPECT_TRUE(copy.checked());
    Raw moved = std::move(copy);
    EXPECT_EQ(moved.text(), text);
    EXPECT_TRUE(moved.checked());
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): what a move leaves
    EXPECT_FALSE(copy.checked());
    Raw& alias = moved;
    moved = std::move(alias);
    moved = alias;
    EXPECT_EQ(moved.text(), text);
    EXPECT_TRUE(moved.checked());
    Raw other = Raw::Trusted("2");
    other = r;
    EXPECT_EQ(other, r);
    EXPECT_TRUE(other.checked());
  }
  const Raw big = Raw::Trusted(std::string(1000, '1'));
  const Raw shared = big;
  EXPECT_EQ(shared.text().data(), big.text().data());
}

TEST(JsonScan, ObjectSplitsKeysAndKeepsLastDuplicate) {
  auto obj = ScanObject(R"({"model":"m","messages":[{"role":"user"}],"k\u00e9y":1,"model":"n","x":{"y" : 1}})");
  ASSERT_THAT(obj, testutil::IsOk());
  EXPECT_EQ(obj->size(), 4u);
  EXPECT_EQ(obj->at("model").text(), R"("n")");
  EXPECT_EQ(obj->at("messages").text(), R"([{"role":"user"}])");
  EXPECT_EQ(obj->at("k\xC3\xA9y").text(), "1");
  EXPECT_EQ(obj->at("x").text(), R"({"y":1})");

  auto ordered = ScanObjectOrdered(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(ordered.has_value());
  ASSERT_EQ(ordered->size(), 2u);
  EXPECT_EQ((*ordered)[0].first, "b");
  EXPECT_EQ((*ordered)[0].second.text(), "3");
  EXPECT_EQ((*ordered)[1].first, "a");

  // Written back: byte order of keys, values untouched.
  Writer w;
  w.Object(*obj);
  EXPECT_EQ(w.str(), "{\"k\xC3\xA9y\":1,\"messages\":[{\"role\":\"user\"}],\"model\":\"n\",\"x\":{\"y\":1}}");
}

// Past a few members duplicates are found through an index: the rule must
// stay the same there (last value wins, kept at the first key's place).
TEST(JsonScan, DuplicatesInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 300; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    if (i == 100) text += R"("k3":"late","k30":"later",)";  // while the index grows
  }
  text += R"("k3":"last","k299":"end","new":1})";
  auto ordered = ScanObjectOrdered(text);
  ASSERT_TRUE(ordered.has_value()) << ordered.error().message();
  ASSERT_EQ(ordered->size(), 301u);
  EXPECT_EQ((*ordered)[3].first, "k3");
  EXPECT_EQ((*ordered)[3].second.text(), R"("last")");
  EXPECT_EQ((*ordered)[30].second.text(), R"("later")");
  EXPECT_EQ((*ordered)[39].second.text(), "39");
  EXPECT_EQ((*ordered)[299].second.text(), R"("end")");
  EXPECT_EQ((*ordered)[300].first, "new");
  auto obj = ScanObject(text);
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->size(), 301u);
  EXPECT_EQ(obj->at("k3").text(), R"("last")");
}

// Objects past the pairwise walk (16 members) and past one partition of the
// key index (2,048 keys): every reader settles duplicates as a plain map
// would. Every seventh key comes again, spelled with an escape ("\u006b" is
// "k") and with a loose value that must come out compact.
TEST(JsonScan, DuplicateRuleHoldsAtEverySize) {
  for (int n : {5, 40, 3000, 20000}) {
    std::string text = "{";
    std::vector<std::string> order;           // keys as first seen
    std::map<std::string, std::string> last;  // key -> last value, compact
    auto add = [&](const std::string& key, std::string_view written_key, std::string_view value,
                   std::string compact) {
      if (text.size() > 1) text += ',';
      text += written_key;
      text += ':';
      text += value;
      if (!last.contains(key)) order.push_back(key);
      last[key] = std::move(compact);
    };
    for (int i = 0; i < n; ++i) {
      std::string key = "k" + std::to_string(i);
      add(key, Quote(key), std::to_string(i), std::to_string(i));
    }
    for (int i = 0; i < n; i += 7) {
      std::string num = std::to_string(i);
      add("k" + num, "\"\\u006b" + num + "\"", "[ " + num + " , \"<\" ]", "[" + num + ",\"\\u003c\"]");
    }
    text += '}';
    SCOPED_TRACE(n);

    auto ordered = ScanObjectOrdered(text);
    ASSERT_THAT(ordered, testutil::IsOk());
    ASSERT_EQ(ordered->size(), order.size());
    for (size_t j = 0; j < order.size(); ++j) {
      ASSERT_EQ((*ordered)[j].first, order[j]);
      ASSERT_EQ((*ordered)[j].second.text(), last[order[j]]) << order[j];
    }

    auto obj = ScanObject(text);
    ASSERT_THAT(obj, testutil::IsOk());
    ASSERT_EQ(obj->size(), last.size());
    for (const auto& [key, value] : last) ASSERT_EQ(obj->at(key).text(), value) << key;

    auto view = ObjectView::Scan(text);
    ASSERT_THAT(view, testutil::IsOk());
    for (const auto& [key, value] : last) {
      size_t i = view->Find(key);
      ASSERT_NE(i, ObjectView::npos) << key;
      ASSERT_EQ(view->Value(i).text(), value) << key;
    }
    EXPECT_EQ(view->Find("k"), ObjectView::npos);
    EXPECT_EQ(view->Find("absent"), ObjectView::npos);
    RawObject rest = *obj;
    rest.erase("k0");
    rest.erase("k1");
    EXPECT_EQ(view->ToObject({"k0", "k1", "absent"}), rest);
  }
}

TEST(JsonScan, ObjectViewKeepsValuesAsWritten) {
  auto view = ObjectView::Scan(R"( {"a" : { "x" : [1, 2] } , "k\u00e9":"<b>","n":null,"p":"plain"} )");
  ASSERT_THAT(view, testutil::IsOk());
  size_t a = view->Find("a");
  ASSERT_NE(a, ObjectView::npos);
  EXPECT_EQ(view->Written(a), R"({ "x" : [1, 2] })");
  EXPECT_EQ(view->Value(a).text(), R"({"x":[1,2]})");
  size_t k = view->Find("k\xC3\xA9");
  ASSERT_NE(k, ObjectView::npos);
  EXPECT_EQ(view->Value(k).text(), R"("\u003cb\u003e")");
  EXPECT_EQ(view->Written(view->Find("n")), "null");
  EXPECT_EQ(view->Value(view->Find("p")).text(), R"("plain")");
  EXPECT_EQ(view->Find("x"), ObjectView::npos);
  // Failures read as ScanObject's.
  for (std::string_view bad : {"[1]", "{\"a\":}", "{\"a\":1} x", "", "{\"a\\q\":1}", "{\"a\" 1}"}) {
    auto v = ObjectView::Scan(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().message(), ScanObject(bad).error().message()) << bad;
  }
}

TEST(JsonScan, VisitMembersGivesValuesAsWritten) {
  std::vector<std::string> seen;
  auto st = VisitMembers(R"( {"a" : { "x" : [1, 2] } , "k\u00e9":"<b>","a":null} )",
                         [&](std::string_view k, std::string_view v) { seen.push_back(std::string(k) + "=" + std::string(v)); });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{R"(a={ "x" : [1, 2] })", "k\xC3\xA9=\"<b>\"", "a=null"}));
  // Failures read as ScanObject's.
  for (std::string_view bad : {"[1]", "{\"a\":}", "{\"a\":1} x", ""}) {
    auto v = VisitMembers(bad, [](std::string_view, std::string_view) {});
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().message(), ScanObject(bad).error().message()) << bad;
  }
}

// The compact readers split what ScanArray and VisitMembers split, on any
// compact value (strings that hold quotes, backslashes and brackets, escaped
// and non-ASCII keys, duplicates, nesting), and refuse what is not compact
// or not whole without reading past the text.
TEST(JsonScan, CompactReadersSplitAsTheScannersDo) {
  const std::string values[] = {
      R"([])",
      R"({})",
      R"([1,-2.5e3,true,false,null,"s",[],{}])",
      R"(["a\"b","c\\","\\\"d","[{,:}]","\u005c",""])",
      R"({"a":1,"b":[{"c":"}"},["]"]],"a":"again"})",
      R"({"k\u00e9":1,"k\"q":2,"\u00e9":3})",
      "{\"caf\xC3\xA9\":\"\xE2\x82\xAC\",\"x\":{\"y\":{\"z\":[1,[2,[3]]]}}}",
      R"([{"role":"user","content":[{"type":"tool_result","content":"line \"1\"\n\\"}]}])",
  };
  for (const std::string& text : values) {
    ASSERT_TRUE(Raw::Parse(text).has_value() && Raw::Parse(text)->text() == text) << text;
    if (text.front() == '[') {
      std::vector<std::string> got;
      EXPECT_TRUE(VisitCompactItems(text, [&](std::string_view item) { got.emplace_back(item); })) << text;
      std::vector<std::string> want;
      const std::vector<Raw> scanned = ScanArray(text).value();
      for (const Raw& r : scanned) want.push_back(r.text());
      EXPECT_EQ(got, want) << text;
      EXPECT_FALSE(VisitCompactMembers(text, [](std::string_view, std::string_view) {})) << text;
    } else {
      std::vector<std::string> got, want;
      EXPECT_TRUE(VisitCompactMembers(text, [&](std::string_view k, std::string_view v) {
        got.push_back(std::string(k) + "=" + std::string(v));
      })) << text;
      ASSERT_TRUE(VisitMembers(text, [&](std::string_view k, std::string_view v) {
                    want.push_back(std::string(k) + "=" + std::string(v));
                  }).has_value());
      EXPECT_EQ(got, want) << text;
      EXPECT_FALSE(VisitCompactItems(text, [](std::string_view) {})) << text;
    }
  }
  // Not compact, not whole, or not a container: refused, never overrun.
  for (std::string_view bad : {"", "[", "]", "[1", "[1,]", "[,1]", "[1 ]", "[ 1]", "[\"a]", "[\"a\\\"]",
                               "[[1]", "[{]", "1", "\"[]\"", "{\"a\"}", "{\"a\":}", "{\"a\":1,}",
                               "{a:1}", "{\"a\" :1}", "{\"a\":1 }", "{\"a\":[1}", "{\"a"}) {
    std::vector<std::string> seen;
    auto item = [&](std::string_view v) { seen.emplace_back(v); };
    auto member = [&](std::string_view k, std::string_view v) { seen.push_back(std::string(k) + std::string(v)); };
    const bool ok = bad.starts_with('{') ? VisitCompactMembers(bad, member) : VisitCompactItems(bad, item);
    EXPECT_FALSE(ok) << bad;
    for (const std::string& v : seen) EXPECT_LE(v.size(), bad.size()) << bad;
  }
}

TEST(JsonScan, ValuesComeOutCompactAndEscaped) {
  // Compact input is copied in one piece; anything else is rewritten.
  auto obj = ScanObject("{\"clean\":[1,{\"k\":\"v\"}],\"html\":{\"t\":\"<b>&\"},"
                        "\"ls\":\"a\xE2\x80\xA8" "b\",\"ws\":[ 1 ,\n2 ]}");
  ASSERT_THAT(obj, testutil::IsOk());
  EXPECT_EQ(obj->at("clean").text(), R"([1,{"k":"v"}])");
  EXPECT_EQ(obj->at("html").text(), R"({"t":"\u003cb\u003e\u0026"})");
  EXPECT_EQ(obj->at("ls").text(), R"("a\u2028b")");
  EXPECT_EQ(obj->at("ws").text(), "[1,2]");
  auto arr = ScanArray("[\"<\", {\"a\" :1}, \"plain\"]");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ((*arr)[0].text(), R"("\u003c")");
  EXPECT_EQ((*arr)[1].text(), R"({"a":1})");
  EXPECT_EQ((*arr)[2].text(), R"("plain")");
}

TEST(JsonScan, Errors) {
  EXPECT_FALSE(ScanObject("[1]").has_value());
  EXPECT_EQ(ScanObject("[1]").error().message(),
            "json: cannot unmarshal array into Go value of type map[string]json.RawMessage");
  EXPECT_FALSE(ScanObject(R"({"a":})").has_value());
  EXPECT_FALSE(ScanArray(R"({"a":1})").has_value());
  auto arr = ScanArray(R"([ 1, "two", {"three":3}, [4] ])");
  ASSERT_TRUE(arr.has_value());
  ASSERT_EQ(arr->size(), 4u);
  EXPECT_EQ((*arr)[2].text(), R"({"three":3})");
}

TEST(JsonScan, FirstValueLeavesWhatFollowsUnread) {
  struct Case {
    std::string_view body;
    std::string_view want;  // empty: an error
  };
  const Case cases[] = {
      {R"(  {"a":"}"} trailing)", R"({"a":"}"})"},
      {"{\"a\":\"\\\"}\"}\n{\"b\":1}", "{\"a\":\"\\\"}\"}"},
      {"[1,[2]]x", "[1,[2]]"},
      {"12 34", "12"},
      {R"({"a":tru})", ""},
      {"null\n", "null"},
      {"", ""},
      {"   ", ""},
      {R"({"a":1)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = FirstValue(c.body);
    if (c.want.empty()) {
      EXPECT_FALSE(v);
    } else {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, c.want);
    }
  }
}

// Short plain strings are read as written; every other short string still
// goes through the decoder (a quote inside, a bad byte, a control byte).
TEST(JsonDecode, ShortStringsReadAsTheDecoderReadsThem) {
  const std::string plain64(64, 'x');
  const struct {
    std::string raw;
    std::optional<std::string> want;  // nullopt: an error
  } cases[] = {
      {R"("toolu_01ABC")", "toolu_01ABC"},
      {R"("")", ""},
      {"\"" + plain64 + "\"", plain64},
      {"\"" + plain64 + "y\"", plain64 + "y"},
      {R"("a"b")", std::nullopt},
      {R"("a\"b")", "a\"b"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"\"bad\xFF\"", "bad\xEF\xBF\xBD"},
      {"\"tab\there\"", std::nullopt},
      {"\"del\x7F\"", "del\x7F"},
      {R"( "spaced" )", "spaced"},
      {R"("open)", std::nullopt},
      {R"(")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeString(c.raw);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.raw;
    } else {
      EXPECT_FALSE(got.has_value()) << c.raw;
    }
  }
}

TEST(JsonDecode, TypedReaders) {
  EXPECT_EQ(DecodeString(R"("a\"\u00e9\ud83d\ude00\n")").value(), "a\"\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(DecodeString(R"("\ud800x")").value(), "\xEF\xBF\xBDx");  // lone surrogate
  EXPECT_EQ(DecodeString("\"bad\xFF\"").value(), "bad\xEF\xBF\xBD");
  EXPECT_EQ(DecodeString("1").error().message(),
            "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(DecodeInt("42").value(), 42);
  EXPECT_FALSE(DecodeInt("4.5").has_value());
  EXPECT_DOUBLE_EQ(DecodeDouble("1e3").value(), 1000);
  EXPECT_FALSE(DecodeDouble("\"1\"").has_value());
  EXPECT_TRUE(DecodeBool("true").value());
  EXPECT_FALSE(DecodeBool("null").has_value());
  auto v = DecodeValue(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 2);
  EXPECT_FALSE(DecodeValue("{").has_value());
}

// The string decoder writes 16 bytes at a time into a buffer sized from the
// literal, which grows only for bad bytes (one in, three out): pieces of
// every kind, at every offset, in runs that grow the text (bad bytes) and
// shrink it (escapes), with what each must decode to.
TEST(JsonDecode, StringPiecesAtEveryOffsetDecodeAsTheyShould) {
  struct Piece {
    std::string_view written, decoded;
  };
  const Piece pieces[] = {
      {"a", "a"},
      {"0123456789abcdef0", "0123456789abcdef0"},
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\/", "/"},
      {"\\t", "\t"},
      {"\\r", "\r"},
      {"\\b", "\b"},
      {"\\f", "\f"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\u20ac", "\xE2\x82\xAC"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\ud83dz", "\xEF\xBF\xBDz"},
      {"\\ud83d\\u0041", "\xEF\xBF\xBD" "A"},
      {"\\uD83D\\uD83D\\uDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\\u00E9\\u0000", std::string_view("\xC3\xA9\0", 3)},
      {"\\ude00", "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  std::mt19937 rng(28);
  for (size_t at = 0; at < 40; ++at) {
    for (int round = 0; round < 60; ++round) {
      std::string written = "\"" + std::string(at, 'x'), want(at, 'x');
      for (size_t n = rng() % 24; n > 0; --n) {
        const Piece& p = pieces[rng() % std::size(pieces)];
        written += p.written;
        want += p.decoded;
      }
      written += '"';
      auto got = DecodeString(written);
      ASSERT_TRUE(got.has_value()) << written << ": " << got.error().message();
      ASSERT_EQ(*got, want) << written;
      // As a key, the text is decoded into a buffer that starts small.
      auto obj = ScanObject("{" + written + ":1}");
      ASSERT_TRUE(obj.has_value()) << written << ": " << obj.error().message();
      ASSERT_TRUE(obj->contains(want)) << written;
      // Cut short, the same text fails (and never reads past its end).
      ASSERT_FALSE(DecodeString(std::string_view(written).substr(0, written.size() - 1)).has_value());
    }
  }
}

// Escapes are decoded in the 16-byte loop too, which must leave every fault
// (and every escape it does not know) to the checking steps: each fault after
// a run of escapes, at every offset, is worded as it always was.
TEST(JsonDecode, StringFaultsAfterEscapesAtEveryOffset) {
  struct Fault {
    std::string_view written;  // the literal's end, from the fault on
    std::string_view error;
  };
  const Fault faults[] = {
      {"\\q\"", "invalid character 'q' in string escape code"},
      {"\\\x01\"", "invalid character '\\x01' in string escape code"},
      {"\\uzz12\"", "invalid character 'z' in \\u hexadecimal character escape"},
      {"\\ud83d\\uzz00\"", "invalid character 'z' in \\u hexadecimal character escape"},
      {"\\u00\"", "invalid character '0' in \\u hexadecimal character escape"},
      {"\\u00", "invalid character '0' in \\u hexadecimal character escape"},
      {"\x01\"", "invalid character '\\x01' in string literal"},
      {"\t\"", "invalid character '\\x09' in string literal"},
      {"\n\\n\"", "invalid character '\\x0a' in string literal"},
      {"\\", "unexpected end of JSON input"},
      {"\\n", "unexpected end of JSON input"},
      {"\\ud83d", "unexpected end of JSON input"},
      {"\xC3", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  for (size_t at = 0; at < 40; ++at) {
    for (const char* before : {"", "\\n", "\\\"\\t", "ab\\\\c\\/d\\r\\n"}) {
      for (const Fault& f : faults) {
        std::string written = "\"" + std::string(at, 'x') + before;
        written += f.written;
        auto got = DecodeString(written);
        ASSERT_FALSE(got.has_value()) << written;
        EXPECT_EQ(got.error().message(), f.error) << written;
      }
    }
  }
}

// Generic values obey the scanner's depth limit, so the writer (which
// recurses once per level) never meets a value it cannot write.
TEST(JsonDecode, GenericValueDepthLimit) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto ok = DecodeValue(nested(10000));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(Marshal(*ok), nested(10000));
  for (int levels : {10002, 100000}) {
    auto deep = DecodeValue(nested(levels));
    ASSERT_FALSE(deep.has_value()) << levels;
    EXPECT_EQ(deep.error().message(), Raw::Parse(nested(levels)).error().message());
    EXPECT_EQ(deep.error().message(), "exceeded max depth");
  }
}

TEST(JsonIndent, GoLayout) {
  EXPECT_EQ(Indent(R"({"a":1,"b":[1,{"c":"x,y:{}"}],"e":{},"f":[]})"),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    {\n      \"c\": \"x,y:{}\"\n    }\n  ],\n"
            "  \"e\": {},\n  \"f\": []\n}");
  EXPECT_EQ(Indent(R"("a\"b")"), R"("a\"b")");
}

TEST(JsonRoundTrip, WriterOutputReadsBackIdentically) {
  // Every string written must decode to the (UTF-8-valid) original.
  const std::string samples[] = {"", "x", "<&>", "\xE2\x80\xA8", "tab\tq\"", "\xF0\x9F\x98\x80"};
  for (const auto& s : samples) {
    EXPECT_EQ(DecodeString(Quote(s)).value(), s);
    EXPECT_EQ(Raw::Parse(Quote(s)).value().text(), Quote(s));
  }
  const double nums[] = {0.1, 1e21, 1e-7, 123.456, -0.0, 5e-324, 1.7976931348623157e308};
  for (double d : nums) EXPECT_EQ(DecodeDouble(FormatDouble(d)).value(), d) << d;
}

}  // namespace
}  // namespace vornami::base::json

#include "base/json_record.h"
#include "testutil/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <random>

namespace vornami::base::json {
namespace {

constexpr RecordErrors kWrapped{
    .object = "decode {}", .field = "field {}.{}", .wrap_nested = true};
constexpr RecordErrors kNestedAsIs{.object = "decode {}", .field = "field {}.{}"};
constexpr RecordErrors kAsIs{.null_is_empty = false};
// Formats may name the record and the key in any order.
constexpr RecordErrors kKeyFirst{.object = "{0} is no object", .field = "{1} of {0}"};

struct Inner {
  std::string name;
  static Result<Inner> FromJSON(std::string_view text) {
    Inner v;
    RecordReader f("Inner", text, kWrapped);
    f.Str("name", v.name);
    return f.Done(std::move(v));
  }
};

struct Outer {
  std::string s = "keep";
  int64_t i = 7;
  double d = 0;
  bool b = false;
  std::optional<int64_t> oi;
  std::optional<double> od;
  std::optional<bool> ob;
  std::optional<std::string> os;
  Raw raw;
  std::optional<Raw> opt_raw;
  std::vector<std::string> strs;
  std::vector<int64_t> ints;
  std::vector<Raw> raws;
  RawObject raw_map;
  std::optional<RawObject> opt_raw_map;
  std::map<std::string, int64_t> int_map;
  Inner inner;
  std::optional<Inner> opt_inner;
  std::vector<Inner> inners;
  std::map<std::string, Inner> inner_map;
  int64_t twice = 0;
  RawObject extra;

  static Result<Outer> Read(std::string_view text, const RecordErrors& errors) {
    Outer v;
    RecordReader f("Outer", text, errors);
    f.Str("s", v.s);
    f.Int("i", v.i);
    f.Real("d", v.d);
    f.Bool("b", v.b);
    f.Opt("oi", v.oi);
    f.Opt("od", v.od);
    f.Opt("ob", v.ob);
    f.Opt("os", v.os);
    f.Raw("raw", v.raw);
    f.OptRaw("opt_raw", v.opt_raw);
    f.StrList("strs", v.strs);
    f.IntList("ints", v.ints);
    f.RawList("raws", v.raws);
    f.RawMap("raw_map", v.raw_map);
    f.OptRawMap("opt_raw_map", v.opt_raw_map);
    f.IntMap("int_map", v.int_map);
    f.Record("inner", v.inner);
    f.Opt("opt_inner", v.opt_inner);
    f.List("inners", v.inners);
    f.Map("inner_map", v.inner_map);
    f.Value("twice", v.twice, [](const Raw& r) -> Result<int64_t> {
      auto n = DecodeInt(r.text());
      if (!n) return std::unexpected(n.error());
      if (*n < 0) return Fail("negative");
      return *n * 2;
    });
    v.extra = f.Extra({"s", "i", "d", "b", "oi", "od", "ob", "os", "raw", "opt_raw", "strs",
                       "ints", "raws", "raw_map", "opt_raw_map", "int_map", "inner",
                       "opt_inner", "inners", "inner_map", "twice"});
    return f.Done(std::move(v));
  }
};

TEST(RecordReader, ReadsEveryKindOfMember) {
  auto v = Outer::Read(
      R"({"s":"x","i":-3,"d":1.5,"b":true,"oi":0,"od":0.25,"ob":false,"os":"",)"
      R"("raw":{"a" : [1]},"opt_raw":[2],"strs":["a",null,"b"],"ints":[1,null,3],)"
      R"("raws":[1,"two",null],"raw_map":{"k":true},"opt_raw_map":{},"int_map":{"a":1,"b":null},)"
      R"("inner":{"name":"n"},"opt_inner":{"name":"o"},"inners":[{"name":"1"},null],)"
      R"("inner_map":{"m":{"name":"v"}},"twice":21,"zz":1,"aa":"keep"})",
      kWrapped);
  ASSERT_THAT(v, testutil::IsOk());
  EXPECT_EQ(v->s, "x");
  EXPECT_EQ(v->i, -3);
  EXPECT_EQ(v->d, 1.5);
  EXPECT_TRUE(v->b);
  EXPECT_EQ(v->oi, 0);
  EXPECT_EQ(v->od, 0.25);
  EXPECT_EQ(v->ob, false);
  EXPECT_EQ(v->os, "");
  EXPECT_EQ(v->raw.text(), R"({"a":[1]})");
  EXPECT_EQ(v->opt_raw->text(), "[2]");
  EXPECT_EQ(v->strs, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(v->ints, (std::vector<int64_t>{1, 0, 3}));
  ASSERT_EQ(v->raws.size(), 3u);
  EXPECT_EQ(v->raws[2].text(), "null");
  EXPECT_EQ(v->raw_map.at("k").text(), "true");
  EXPECT_TRUE(v->opt_raw_map && v->opt_raw_map->empty());
  EXPECT_EQ(v->int_map, (std::map<std::string, int64_t>{{"a", 1}, {"b", 0}}));
  EXPECT_EQ(v->inner.name, "n");
  EXPECT_EQ(v->opt_inner->name, "o");
  ASSERT_EQ(v->inners.size(), 2u);  // a null item is the empty record
  EXPECT_EQ(v->inners[1].name, "");
  EXPECT_EQ(v->inner_map.at("m").name, "v");
  EXPECT_EQ(v->twice, 42);
  ASSERT_EQ(v->extra.size(), 2u);
  EXPECT_EQ(v->extra.at("aa").text(), R"("keep")");
}

TEST(RecordReader, NullAndAbsentLeaveMembersAlone) {
  std::string all_null = "{";
  for (const char* k : {"s", "i", "oi", "os", "opt_raw", "strs", "opt_raw_map", "inner",
                        "opt_inner", "inners", "twice"}) {
    all_null += fmt::format(R"("{}":null,)", k);
  }
  all_null += R"("raw":null})";
  for (const std::string& text : {std::string("{}"), all_null, std::string("null")}) {
    auto v = Outer::Read(text, kWrapped);
    ASSERT_THAT(v, testutil::IsOk()) << text;
    EXPECT_EQ(v->s, "keep") << text;
    EXPECT_EQ(v->i, 7) << text;
    EXPECT_FALSE(v->oi || v->os || v->opt_raw || v->opt_raw_map || v->opt_inner) << text;
    EXPECT_TRUE(v->strs.empty() && v->inners.empty()) << text;
    // A Raw member keeps an explicit null.
    EXPECT_EQ(v->raw.text(), text == all_null ? "null" : "") << text;
  }
}

// The cause each failure below carries, as the decoders word it.
std::string Cause(Result<std::string> r) { return r.error().message(); }

TEST(RecordReader, FailuresAreWordedByTheCallersChoice) {
  const std::string not_string = Cause(DecodeString("1"));
  const std::string not_object = ScanObject("[1]").error().message();
  const std::string not_array = ScanArray("{}").error().message();
  struct Case {
    const char* name;
    std::string text;
    const RecordErrors* errors;
    std::string want;
  } cases[] = {
      {"object wrapped", "[1]", &kWrapped, "decode Outer: " + not_object},
      {"object as is", "[1]", &kAsIs, not_object},
      {"null is no record", "null", &kAsIs, ScanObject("null").error().message()},
      {"member wrapped", R"({"s":1})", &kWrapped, "field Outer.s: " + not_string},
      {"member as is", R"({"s":1})", &kAsIs, not_string},
      {"member key first", R"({"s":1})", &kKeyFirst, "s of Outer: " + not_string},
      {"object named", "[1]", &kKeyFirst, "Outer is no object: " + not_object},
      {"string list item", R"({"strs":["a",1]})", &kWrapped, "field Outer.strs: " + not_string},
      {"list not an array", R"({"inners":{}})", &kNestedAsIs, "field Outer.inners: " + not_array},
      {"custom decoder", R"({"twice":-1})", &kWrapped, "field Outer.twice: negative"},
      {"nested wrapped", R"({"inner":{"name":1}})", &kWrapped,
       "field Outer.inner: field Inner.name: " + not_string},
      {"nested as is", R"({"inner":{"name":1}})", &kNestedAsIs, "field Inner.name: " + not_string},
      {"optional nested as is", R"({"opt_inner":{"name":1}})", &kNestedAsIs,
       "field Inner.name: " + not_string},
      {"list item wrapped", R"({"inners":[{},{"name":1}]})", &kWrapped,
       "field Outer.inners: field Inner.name: " + not_string},
      {"list item as is", R"({"inners":[{},{"name":1}]})", &kNestedAsIs,
       "field Inner.name: " + not_string},
      {"map value as is", R"({"inner_map":{"k":{"name":1}}})", &kNestedAsIs,
       "field Inner.name: " + not_string},
      {"map value wrapped", R"({"inner_map":{"k":[]}})", &kWrapped,
       "field Outer.inner_map: decode Inner: " + not_object},
      // Members are read in the caller's order; the first failure is kept.
      {"first failure kept", R"({"twice":"x","s":1,"i":"y"})", &kWrapped,
       "field Outer.s: " + not_string},
  };
  for (const auto& c : cases) {
    auto v = Outer::Read(c.text, *c.errors);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), c.want) << c.name;
  }
}

TEST(RecordReader, FailureKeepsItsCauseAndStopsLaterReads) {
  RecordReader f("R", R"({"a":true,"b":"x"})", kWrapped);
  int64_t a = 5;
  std::string b;
  f.Int("a", a);
  f.Str("b", b);
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, "");  // read after the failure: untouched
  ASSERT_NE(f.error().cause(), nullptr);
  EXPECT_EQ(f.error().cause()->message(), DecodeInt("true").error().message());
}

// A record inside an object with thousands of members it does not declare:
// declared members still settle duplicates (last wins) and the rest come
// out whole.
TEST(RecordReader, ObjectWithManyUndeclaredMembers) {
  std::string text = R"({"s":"first",)";
  for (int i = 0; i < 3000; ++i) text += "\"x" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("s":"last","x7":"again","i":7})";
  RecordReader f("R", text, kWrapped);
  std::string s;
  int64_t i = 0;
  f.Str("s", s);
  f.Int("i", i);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(s, "last");
  EXPECT_EQ(i, 7);
  RawObject extra = f.Extra({"s", "i"});
  EXPECT_EQ(extra.size(), 3000u);
  EXPECT_EQ(extra.at("x7").text(), R"("again")");
  EXPECT_EQ(extra.at("x2999").text(), "2999");
  EXPECT_FALSE(extra.contains("s"));
  EXPECT_EQ(f.object().size(), 3002u);
  EXPECT_EQ(f.object().at("s").text(), R"("last")");
}

// --- Lists of records read in one walk (VisitRecords, RecordReader::List) ---

// Everything a record can ask of an object's members: the keys in order,
// and each member found by key, as written and compact.
std::string ShowMembers(const ObjectView& v) {
  std::string s;
  for (const auto& [k, value] : v.ToObject()) {
    const size_t i = v.Find(k);
    s += k + "\x1e" + std::string(v.Written(i)) + "\x1e" + value.text() + (v.IsCompact(i) ? "c" : "l") + "\x1f";
  }
  return s;
}

// The text in a buffer of its exact size, so that a read past its end is
// caught (by the address sanitizer) rather than landing in spare capacity.
class Exact {
 public:
  explicit Exact(std::string_view text) : size_(text.size()), bytes_(new char[text.size()]) {
    std::copy(text.begin(), text.end(), bytes_.get());
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// What splitting the list and then reading each item finds: the items, and
// an object item's members as ObjectView::ScanChecked finds them.
std::optional<std::string> SplitThenRead(std::string_view text, bool checked) {
  std::vector<std::string_view> items;
  if (!(checked ? CheckedItems(text, items) : CompactItems(text, items))) return std::nullopt;
  std::string s;
  for (std::string_view item : items) {
    s += std::string(item) + "\x1d";
    if (!item.empty() && item.front() == '{') {
      auto members = ObjectView::ScanChecked(item);
      s += members ? ShowMembers(*members) : "error " + members.error().message();
    }
    s += "\x1c";
  }
  return s;
}

// What the one walk hands over, in the same form; the items it keeps are
// checked against what it handed over.
std::optional<std::string> OneWalk(std::string_view text, bool checked) {
  std::string s;
  std::vector<std::string_view> handed;
  std::vector<Raw> kept;
  const bool walked = VisitRecords(
      text, checked,
      [&](std::string_view item, ObjectView* members) {
        // Items are views of the list's text.
        EXPECT_TRUE(item.data() >= text.data() && item.data() + item.size() <= text.data() + text.size());
        handed.push_back(item);
        s += std::string(item) + "\x1d";
        if (members != nullptr) s += ShowMembers(*members);
        s += "\x1c";
        return true;
      },
      &kept);
  if (!walked) return std::nullopt;
  EXPECT_EQ(kept.size(), handed.size()) << text;
  for (size_t i = 0; i < std::min(kept.size(), handed.size()); ++i) {
    EXPECT_EQ(kept[i].text(), handed[i]) << text;
    EXPECT_TRUE(kept[i].checked()) << text;
  }
  return s;
}

// The one walk against split-then-read on `text`: it walks valid compact
// lists (and, checking, only those), and whatever it walks reads as
// split-then-read reads it, whatever the text holds.
void ExpectOneWalkReadsAsSplit(std::string_view text) {
  const Exact exact(text);
  const std::string_view t = exact.view();
  auto parsed = Raw::Parse(t);
  const bool valid_compact = parsed && parsed->text() == t && parsed->IsArray();
  for (bool checked : {true, false}) {
    auto walked = OneWalk(t, checked);
    std::vector<std::string_view> items;
    if (!checked) {
      EXPECT_EQ(walked.has_value(), CompactItems(t, items)) << t;
    }
    if (valid_compact) {
      EXPECT_TRUE(walked.has_value()) << "checked " << checked << ": " << t;
    }
    if (walked) {
      EXPECT_EQ(*walked, SplitThenRead(t, checked).value_or("not split")) << "checked " << checked << ": " << t;
    }
  }
}

const std::vector<std::string>& ListCases() {
  static const std::vector<std::string> cases = {
      // Valid and compact.
      R"([])", R"([{}])", R"([{},{},{"a":{}}])", R"([{"name":"a","n":1},{"name":"b","n":2}])",
      // Members holding arrays and objects, and strings that look like them.
      R"([{"a":[1,[2,{"b":"]}"}]],"c":{"d":{"e":[]}}},{"x":"}","y":"{[","z":[]}])",
      R"(["{",{"a":"}"},"]",{"":""}])",
      // Keys with escapes or bytes beyond ASCII, values ending in backslashes.
      R"([{"na\u006de":"x","k\"":1,"\u00e9":2,"a\\":3,"\ud83d\ude00":4}])", "[{\"caf\xC3\xA9\":\"\xE2\x82\xAC\"}]",
      R"([{"s":"a\"b\\","t":"\\\\","u":"\\\""}])",
      // Duplicate keys: the last value wins, at the first place.
      R"([{"name":"a","n":1,"name":"b","n":2,"name":"c"}])",
      // Items that are no objects, null items among records.
      R"([1,"s",true,false,null,-2.5e3,[{"a":1}],{"a":1},[]])", R"([null,{"name":"x"},null])", R"([null])",
      // Valid, not compact, or with bytes a compact copy would escape.
      R"([ {"a":1} ])", R"([{"a": 1}])", R"([{"a":1} ,{}])", R"([{ }])", R"([{"a":"<b>&"}])",
      "[{\"a\":\"\xE2\x80\xA8\"}]", "[{\"a\":\n1}]",
      // Not a list.
      R"({"a":1})", "null", R"("[]")", "1", "",
      // Broken: every way a list of records can stop short or go wrong.
      "[", "]", "[{", "[{\"", "[{\"a", "[{\"a\"", "[{\"a\":", "[{\"a\":1", "[{\"a\":1,", "[{\"a\":1}",
      "[{\"a\":1},", "[{\"a\":1},]", "[,]", "[,{}]", "[{}{}]", "[{\"a\":1}{\"b\":2}]", "[{\"a\":1}}]",
      "[{\"a\":1]]", "[{\"a\":1]}]", "[{\"a\"}]", "[{\"a\":}]", "[{a:1}]", "[{\"a\":1,}]", "[{,}]", "[{:}]",
      "[{\"a\":\"\\\"}]", "[{\"a\\\":1}]", "[{\"\\", "[{\"a\":[}]", "[{\"a\":{]}]", "[{\"a\":{\"b\"}}]",
      "[{\"a\":1 }]", "[{\"a\":tru}]", "[{\"a\":nul}]", "[{\"a\":01}]", "[{\"a\":\"x\"]", "[{\"a\":1}]x",
      "[{\"a\":\"\\u12\"}]", "[{\"\\u12\":1}]", "[{\"\\ud800\":1}]", "[{\"a\":1:2}]", "[{\"a\":\"b\":1}]",
      "[{\"a\":{\"b\":1}", "[{\"a\":[1,2}]", "[\"a\":1]", "[{]", "[}]", "[{\"a\":1}]]", "[[{\"a\":1}]",
      std::string("[{\"a\":\"nul\0\"}]", 15), "[{\"a\":\"\xFF\"}]", "[{\"\xFF\":1}]",
  };
  return cases;
}

TEST(VisitRecords, ReadsAsSplitThenRead) {
  for (const std::string& c : ListCases()) ExpectOneWalkReadsAsSplit(c);
  // Nesting inside an item at and beyond what the checking reader takes.
  for (int depth : {9998, 9999, 10000}) {
    ExpectOneWalkReadsAsSplit("[{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}]");
  }
}

// Every case cut short at each length, and random bytes of JSON's structure
// put into, taken from or written over the valid ones.
TEST(VisitRecords, CutAndMutatedListsReadAsSplitThenRead) {
  for (const std::string& c : ListCases()) {
    for (size_t n = 0; n < c.size(); ++n) ExpectOneWalkReadsAsSplit(std::string_view(c).substr(0, n));
  }
  const std::string_view bytes = "{}[],:\"\\ 0nu";
  std::mt19937 rng(28);
  for (int round = 0; round < 4000 && !HasFailure(); ++round) {
    std::string s = ListCases()[rng() % 16];
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && !s.empty(); --k) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, bytes[rng() % bytes.size()]); break;
        default: s[at] = bytes[rng() % bytes.size()]; break;
      }
    }
    ExpectOneWalkReadsAsSplit(s);
  }
}

// What the one walk hands over is taken by the reader of that very item,
// once: a second reader of the same text splits it again, and nested
// records are read from their own text.
TEST(VisitRecords, MembersGoToTheReaderOfTheirItem) {
  const std::string list = R"([{"name":"a","inner":{"name":"b"}}])";
  int readers = 0;
  ASSERT_TRUE(VisitRecords(list, true, [&](std::string_view item, ObjectView* members) {
    CompactHint hint(item, *members);
    std::string name, again, inner;
    RecordReader first("R", item, kWrapped);
    first.Str("name", name);
    Inner nested;
    first.Record("inner", nested);
    RecordReader second("R", item, kWrapped);
    second.Str("name", again);
    ++readers;
    EXPECT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(name, "a");
    EXPECT_EQ(again, "a");
    EXPECT_EQ(nested.name, "b");
    return true;
  }));
  EXPECT_EQ(readers, 1);
}

// A record with a list of records, read by RecordReader::List (the one walk,
// falling back to splitting) and, as the reference, by splitting the list
// and reading each item.
struct Entry {
  std::string name;
  int64_t n = 0;
  Raw raw;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  static Result<Entry> FromJSON(std::string_view text) {
    Entry v;
    RecordReader f("Entry", text, kWrapped);
    f.Str("name", v.name);
    f.Int("n", v.n);
    f.Raw("raw", v.raw);
    f.Opt("inner", v.inner);
    f.List("inners", v.inners);
    return f.Done(std::move(v));
  }
  std::string Show() const {
    std::string s = fmt::format("{}|{}|{}{}|{}|", name, n, raw.text(), raw.checked() ? "c" : "",
                                inner ? inner->name : "-");
    for (const Inner& i : inners) s += i.name + ",";
    return s;
  }
};

template <bool kOneWalk>
struct Entries {
  std::vector<Entry> list;
  static Result<Entries> FromJSON(std::string_view text) {
    Entries v;
    RecordReader f("Entries", text, kWrapped);
    if constexpr (kOneWalk) {
      f.List("l", v.list);
    } else {
      f.Value("l", v.list, [](const Raw& r) -> Result<std::vector<Entry>> {
        auto items = ScanArray(r);
        if (!items) return std::unexpected(items.error());
        std::vector<Entry> out;
        for (const Raw& item : *items) {
          auto e = FromRaw<Entry>(item);
          if (!e) return std::unexpected(e.error());
          out.push_back(std::move(*e));
        }
        return out;
      });
    }
    return f.Done(std::move(v));
  }
};

template <bool kOneWalk>
std::string ReadEntries(std::string_view text, int how) {
  Result<Entries<kOneWalk>> r = how == 0   ? Entries<kOneWalk>::FromJSON(text)
                                : how == 1 ? FromCompact<Entries<kOneWalk>>(text)
                                           : FromChecked<Entries<kOneWalk>>(text);
  if (!r) return "error " + r.error().message();
  std::string s = "ok ";
  for (const Entry& e : r->list) s += e.Show() + "\x1f";
  return s;
}

TEST(RecordReader, ListReadsAsSplitThenRead) {
  std::vector<std::string> lists = ListCases();
  // Records that fail, first or later in the list, or inside a nested one.
  for (const char* l : {R"([{"name":1}])", R"([{"name":"a"},{"n":"x"}])", R"([{"inner":[]}])",
                        R"([{"inners":[{"name":"a"},{"name":2}]}])", R"([{"inners":{}}])", R"([{"name":"a"},7])",
                        R"([{"name":"a"},[]])", R"([{"name":"a"},{"name":"b"}, 3])",
                        R"([{"name":"a"},{"name":"b"}, {"name":false}])",
                        R"([{"na\u006de":"esc","raw":{"x":[1]},"n":3,"n":4,"inner":null,"inners":[null,{}]}])",
                        R"([{"raw" : [ 1 ]}])"}) {
    lists.emplace_back(l);
  }
  for (const std::string& l : lists) {
    for (const std::string& text : {"{\"l\":" + l + "}", "{\"x\":0,\"l\":" + l + ",\"y\":[]}"}) {
      const Exact exact(text);
      for (int how : {0, 1, 2}) {
        EXPECT_EQ(ReadEntries<true>(exact.view(), how), ReadEntries<false>(exact.view(), how))
            << "read " << how << ": " << text;
      }
    }
  }
}

TEST(RecordWriters, OmitEmptyAndAbsent) {
  Writer w;
  w.BeginObject();
  OmitEmpty(w, "s0", std::string());
  OmitEmpty(w, "s", std::string("x"));
  OmitEmpty(w, "i0", int64_t{0});
  OmitEmpty(w, "i", int64_t{-2});
  OmitEmpty(w, "d0", 0.0);
  OmitEmpty(w, "d", 0.5);
  OmitEmpty(w, "b0", false);
  OmitEmpty(w, "b", true);
  OmitEmpty(w, "r0", Raw());
  OmitEmpty(w, "r", Raw::Null());
  OmitEmpty(w, "l0", std::vector<std::string>{});
  OmitEmpty(w, "l", std::vector<std::string>{"a"});
  OmitAbsent(w, "oi0", std::optional<int64_t>{});
  OmitAbsent(w, "oi", std::optional<int64_t>{0});
  OmitAbsent(w, "od", std::optional<double>{0.0});
  OmitAbsent(w, "ob", std::optional<bool>{false});
  OmitAbsent(w, "os", std::optional<std::string>{""});
  OmitAbsent(w, "os0", std::optional<std::string>{});
  StrList(w, "sl", {});
  IntList(w, "il", {1, 2});
  w.EndObject();
  EXPECT_EQ(w.str(),
            R"({"s":"x","i":-2,"d":0.5,"b":true,"r":null,"l":["a"],"oi":0,"od":0,"ob":false,)"
            R"("os":"","sl":[],"il":[1,2]})");
}

struct Named {
  std::string name;
  void ToJSON(Writer& w) const { w.BeginObject().Field("name", name).EndObject(); }
};

TEST(RecordWriters, ListsEncodeAndExtraKeys) {
  Writer w;
  w.BeginObject();
  List(w, "all", std::vector<Named>{});
  OmitEmptyList(w, "none", std::vector<Named>{});
  OmitEmptyList(w, "some", std::vector<Named>{{"a"}});
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"all":[],"some":[{"name":"a"}]})");
  EXPECT_EQ(Encode(Named{"x"}), R"({"name":"x"})");

  EXPECT_EQ(MergeExtra(R"({"z":1,"b":2})", {}), R"({"z":1,"b":2})");
  RawObject extra{{"a", Raw::Trusted("0")}, {"b", Raw::Trusted("9")}};
  EXPECT_EQ(MergeExtra(R"({"z":1,"b":2})", extra), R"({"a":0,"b":2,"z":1})");
}

}  // namespace
}  // namespace vornami::base::json

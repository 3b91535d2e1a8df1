#include "base/json_record.h"
#include "testutil/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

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

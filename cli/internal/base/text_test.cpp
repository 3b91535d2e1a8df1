/*
 * Checks the text helpers against Go's output forms, mostly through tables of inputs and wanted
 * results that a loop compares one by one. Where a search has a simpler equivalent, the test
 * computes the answer both ways: Contains against std::string::find, LowerContains against ToLower
 * plus find, and FindTagBlock against an RE2 pattern, over texts built to fall on awkward offsets.
 * The tests share no data, but the RFC 3339 test sets the process-wide TZ variable and leaves it
 * at UTC.
 */
#include "base/text.h"

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "testutil/matchers.h"

namespace vornami::base {
namespace {

using namespace std::chrono_literals;
using ::testing::Optional;
using testutil::ErrorIs;
using testutil::IsOk;

TEST(Text, QuoteLikeGo) {
  struct Case {
    // Held as std::string, so an input can carry a NUL byte: the "\x00\x1f\x7f" case passes its
    // length 3, because construction from a plain literal would stop at the first byte.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x98\xBA", "\"caf\xC3\xA9 \xE2\x98\xBA\""},
      {"\xC2\xA0", R"("\u00a0")"},         // no-break space is not printable for %q
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"bad\xFF", R"("bad\xff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // tag character (format)
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, FloatVerbs) {
  struct Case {
    double in;
    const char* g;
  } cases[] = {
      {0, "0"},       {10, "10"},         {0.5, "0.5"},      {100000, "100000"},
      {1e6, "1e+06"}, {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.5, "-2.5"}, {1e21, "1e+21"},    {123.456, "123.456"}, {3.0e-7, "3e-07"},
      {std::nan(""), "NaN"}, {INFINITY, "+Inf"},
  };
  // Comparing text lets NaN be checked, which as a double is unequal to itself. The exponent picks
  // the form: 100000 has exponent 5 and stays plain, while 1234567 has 6 and becomes 1.234567e+06
  // with all its digits.
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.in), c.g) << c.in;
  EXPECT_EQ(FormatE(1.5e6), "1.5e+06");
  EXPECT_EQ(FormatF(1.25, 1), "1.2");  // round half to even on the exact binary value
  EXPECT_EQ(FormatF(2.0 / 3.0, 2), "0.67");
  EXPECT_EQ(FormatF(0.1), "0.1");
}

TEST(Text, SplitLikeGo) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", "\n"), V{""});
  EXPECT_EQ(Split("a\nb\n", "\n"), (V{"a", "b", ""}));
  // In "b,, c" the first comma is followed by a comma, so only the second one starts a separator
  // and the first stays in the part "b,".
  EXPECT_EQ(Split("a, b,, c", ", "), (V{"a", "b,", "c"}));
  // An empty separator splits between characters, not bytes, so the two bytes of é stay together.
  EXPECT_EQ(Split("h\xC3\xA9", ""), (V{"h", "\xC3\xA9"}));
}

TEST(Text, NumbersLikeStrconv) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> i;
    std::optional<double> f;
  };
  const Case cases[] = {
      {"42", 42, 42},       {"+7", 7, 7},           {"-0", 0, -0.0},
      {"007", 7, 7},        {"24564", 24564, 24564}, {"1.5", std::nullopt, 1.5},
      {"2e3", std::nullopt, 2000},                  {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},            {"+-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},           {"1 ", std::nullopt, std::nullopt},
      {"[N/A]", std::nullopt, std::nullopt},        {"card0", std::nullopt, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt(c.in), c.i) << c.in;
    // The last case is 2^63, one above the largest int64_t: ParseInt refuses it, while a double
    // holds it exactly. The values compare with ==, under which -0.0 equals 0.0.
    EXPECT_EQ(ParseFloat(c.in), c.f) << c.in;
  }
}

TEST(Text, FieldsLikeGo) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \t\n "), V{});
  // Runs of any Unicode space (here a no-break and an ideographic one) split;
  // an invalid byte is no space.
  EXPECT_EQ(Fields("  a b\u00a0\u00a0c\u3000d\xff e  "), (V{"a", "b", "c", "d\xff", "e"}));
}

TEST(Text, DecodeRune) {
  size_t w = 0;
  EXPECT_EQ(DecodeRune("a\u00e9", 1, &w), 0xE9);
  EXPECT_EQ(w, 2u);
  // These are the first two bytes of a three-byte character. Width 1 lets a caller step on by a
  // single byte and try again at the next one.
  EXPECT_EQ(DecodeRune("\xe2\x82", 0, &w), -1);  // cut short
  EXPECT_EQ(w, 1u);
}

TEST(Text, QueryEscapeLikeGo) {
  EXPECT_EQ(QueryEscape(""), "");
  EXPECT_EQ(QueryEscape("qwen3:8b"), "qwen3%3A8b");
  // Escaping works on bytes, so é, stored as C3 A9, becomes two escapes.
  EXPECT_EQ(QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
}

TEST(Text, FormatList) {
  EXPECT_EQ(FormatList({}), "[]");
  // Items are joined without quotes, so "b c" reads the same as two separate items would.
  EXPECT_EQ(FormatList({"a", "b c"}), "[a b c]");
}

TEST(Text, DurationsLikeGo) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},          {999ns, "999ns"},     {1500ns, "1.5µs"},
      {1ms, "1ms"},         {250ms, "250ms"},      {1870ms, "1.87s"},    {1s, "1s"},
      {59s, "59s"},         {60s, "1m0s"},         {90s, "1m30s"},       {300s, "5m0s"},
      {3600s, "1h0m0s"},    {3723s + 500ms, "1h2m3.5s"}, {-1500ms, "-1.5s"},
      {999999999ns, "999.999999ms"},
  };
  // Once a larger unit is shown the smaller ones stay, even at zero: 3600s gives 1h0m0s.
  // 999999999ns is one short of a second, so it stays in milliseconds and is not rounded up to 1s.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();

  EXPECT_THAT(ParseDuration("1h30m"), Optional(90min));
  EXPECT_THAT(ParseDuration("1.5s"), Optional(1500ms));
  EXPECT_THAT(ParseDuration("300ms"), Optional(300ms));
  // Zero is accepted without a unit, whereas "5" below is an error.
  EXPECT_THAT(ParseDuration("0"), Optional(0ns));
  EXPECT_THAT(ParseDuration(""), ErrorIs(ErrorCode::kInvalidArgument));
  EXPECT_THAT(ParseDuration("5"), ErrorIs(ErrorCode::kInvalidArgument));
  EXPECT_THAT(ParseDuration("5x"), ErrorIs(ErrorCode::kInvalidArgument));
  EXPECT_EQ(ParseDuration("").error().message(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("5").error().message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5x").error().message(), "time: unknown unit \"x\" in duration \"5x\"");
}

TEST(Text, RFC3339) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1796947200));  // 2026-12-11T00:00:00Z
  EXPECT_EQ(FormatRFC3339(t), "2026-12-11T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 120ms), "2026-12-11T00:00:00.12Z");
  // 01:30 at an offset of +01:30 is midnight UTC, the same instant as t.
  EXPECT_THAT(ParseRFC3339("2026-12-11T01:30:00+01:30"), Optional(t));
  EXPECT_THAT(ParseRFC3339("2026-12-11T00:00:00.120Z"), Optional(t + 120ms));
  EXPECT_THAT(ParseRFC3339("2026-12-11 00:00:00Z"), ErrorIs(ErrorCode::kInvalidArgument));
  EXPECT_THAT(ParseRFC3339("2026-12-11T00:00:00"), ErrorIs(ErrorCode::kInvalidArgument));
  // Beyond the clock's range.
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z").error().message(),
            "parsing time \"0001-01-01T00:00:00Z\": out of range");
  EXPECT_THAT(ParseRFC3339("9999-12-31T23:59:59Z"), ErrorIs(ErrorCode::kInvalidArgument));
  EXPECT_THAT(ParseRFC3339("1970-01-01T00:00:00Z"), IsOk());
  // The local form depends on the process time zone, and tzset makes the C library take up the new
  // TZ value. Kolkata is 5 hours 30 minutes ahead and has no daylight saving, so midnight UTC
  // becomes 05:30.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t, true), "2026-12-11T05:30:00+05:30");
  setenv("TZ", "UTC", 1);
  tzset();
  // A zero offset is written as "Z" in local form too, not as "+00:00".
  EXPECT_EQ(FormatRFC3339(t, true), "2026-12-11T00:00:00Z");
}

// Contains answers as find does for a needle at every place of texts that
// straddle the sixteen-byte steps, among decoys that share its first bytes.
TEST(Text, ContainsAnswersAsFind) {
  const std::string needles[] = {"\"error\"", "\"e", "ab", "x", "", R"("name":"Edit")"};
  for (const std::string& needle : needles) {
    for (size_t size : {0, 1, 2, 7, 15, 16, 17, 18, 31, 32, 33, 47, 64, 100}) {
      for (size_t at = 0; at <= size; ++at) {
        // Decoys: the first two bytes of the needle over and over.
        std::string text;
        while (text.size() < size) text += needle.size() >= 2 ? needle.substr(0, 2) + "." : "..";
        // The loop appends whole decoys and may overshoot, as with three-byte decoys reaching 18
        // for size 16, so the text is cut back to the exact size under test.
        text.resize(size);
        // Near the end the needle no longer fits. The text then keeps only decoys, which also
        // exercises the answer for a missing needle.
        const bool placed = at + needle.size() <= size;
        if (placed) text.replace(at, needle.size(), needle);
        // The expected answer comes from find, not from `placed`: a two-byte needle such as "ab"
        // already occurs in its own decoys, and the empty needle is found in every text.
        EXPECT_EQ(Contains(text, needle), text.find(needle) != std::string::npos)
            << "needle " << needle << ", text " << text;
      }
    }
  }
  // The last place a needle can begin, in a text past many steps.
  std::string text(1000, '"');
  // Every byte is a quote, so each position matches the needle's first byte, and the real match
  // takes up the final 7 bytes. Changing the last byte below leaves a candidate that fails only at
  // its end.
  text.replace(1000 - 7, 7, "\"error\"");
  EXPECT_TRUE(Contains(text, "\"error\""));
  text.back() = 'x';
  EXPECT_FALSE(Contains(text, "\"error\""));
}

// LowerContains answers as ToLower(s).find(needle) does, also where a
// character beyond ASCII lowers to an ASCII letter.
TEST(Text, LowerContains) {
  struct Case {
    // Some literals are split, as in "\xAA" "eep", because a hex escape takes in every hex digit
    // that follows and would swallow the e's.
    std::string text, needle;
    bool want;
  } cases[] = {
      {"User EXITED Plan Mode now", "exited plan mode", true},
      {"exited plan mod", "exited plan mode", false},
      {"EX\xC4\xB0TED PLAN MODE", "exited plan mode", true},  // İ lowers to i
      {"\xE2\x84\xAA" "eep", "keep", true},  // the Kelvin sign lowers to k
      {"caf\xC3\xA9 EXITED", "exited", true},
      {"\xC3\x89XITED", "exited", false},  // É lowers to é
      {"EXITE\xFF" "D", "exited", false},
      {"@[`{", "`{", true},
      {"abc", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowerContains(c.text, c.needle), c.want) << c.text;
    EXPECT_EQ(ToLower(c.text).find(c.needle) != std::string::npos, c.want) << c.text;
  }
  // Long texts are searched a piece at a time: a match across any boundary.
  for (size_t at : {0, 4080, 4085, 4090, 4095, 4096, 8180, 12270, 20000}) {
    std::string text(20100, 'x');
    // The phrase is 16 bytes long, so at 4085 it covers bytes 4085 to 4100 and lies across offset
    // 4096. Overwriting its last letter below must turn the same spot into a miss.
    text.replace(at, 16, "Exited Plan MODE");
    EXPECT_TRUE(LowerContains(text, "exited plan mode")) << at;
    text[at + 15] = '!';
    EXPECT_FALSE(LowerContains(text, "exited plan mode")) << at;
  }
  // The two characters that lower to ASCII are the only ones.
  for (int32_t r = 0x80; r <= 0x10FFFF; ++r) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string one;
    if (r < 0x800) {
      // The UTF-8 bytes are built by hand here: 0x130 gives 0xC0 | 4 = C4 and 0x80 | 0x30 = B0,
      // the İ used in the table above.
      one = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    } else if (r < 0x10000) {
      one = {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
             static_cast<char>(0x80 | (r & 0x3F))};
    } else {
      one = {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
             static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
    }
    const std::string lowered = ToLower(one);
    // Without the cast, a signed char would make bytes from 0x80 up negative and every character
    // would pass as ASCII.
    if (static_cast<unsigned char>(lowered[0]) < 0x80) {
      // This proves that no other character lowers to ASCII; that these two do is covered by the
      // table above.
      EXPECT_TRUE(r == 0x130 || r == 0x212A) << std::hex << r;
    }
  }
}

// ASCII ends are trimmed byte by byte; a byte above ASCII at either end
// (a space of its own or not) goes to the runes.
TEST(Text, TrimSpaceAtEitherEnd) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\xC2\xA0x y\xE3\x80\x80\n", "x y"},
      {"\xE3\x80\x80", ""},
      {"  content_block_delta\r\n", "content_block_delta"},
      {"x", "x"},
      {"", ""},
      {" \v\f ", ""},
      {" \xC2\xA0 x", "x"},
      {"x \xC2\xA0", "x"},
      {" \xC3\xA9 ", "\xC3\xA9"},
      {"a\xC2\xA0", "a"},
      {"\xC2\x85x\x85", "x\x85"},
  };
  // In the last case C2 85 is the white space character U+0085 and is trimmed, while the lone 85
  // at the end is an invalid byte and stays.
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpaceView(in), want) << in;
}

TEST(Text, UnicodeHelpers) {
  EXPECT_EQ(ToLower("\xC3\x89T\xC3\x89 ABC"), "\xC3\xA9t\xC3\xA9 abc");
  EXPECT_EQ(ToUpper("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");  // simple mapping keeps ß
  EXPECT_EQ(ToLower("AZ az @[`{ 09"), "az az @[`{ 09");
  EXPECT_EQ(ToUpper("AZ az @[`{ 09"), "AZ AZ @[`{ 09");
  EXPECT_EQ(ToLower("\xC4\xB0X"), "ix");  // İ folds to i under the simple mapping
  EXPECT_EQ(ToValidUTF8("a\xFFz"), "a\xEF\xBF\xBDz");
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Type", "content-type"}, {"", ""}, {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"},
           {"K", "\xE2\x84\xAA"} /* Kelvin sign */, {"a\xFF", "A\xFE"}}) {
    // The Kelvin sign takes three bytes and K one, so differing byte lengths do not rule out
    // equality.
    EXPECT_TRUE(EqualFold(a, b)) << a << " / " << b;
  }
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Type", "Content-Typ"}, {"@", "`"}, {"[", "{"}, {"\xC3\x89", "E"}}) {
    // "@" and "`", like "[" and "{", differ only by the bit 0x20 that separates ASCII cases, but
    // they are not letters and must stay distinct.
    EXPECT_FALSE(EqualFold(a, b)) << a << " / " << b;
  }
  EXPECT_TRUE(IsValidUTF8("\xE2\x82\xAC"));
  EXPECT_FALSE(IsValidUTF8("\xE2\x82"));
  std::string euro = "ab\xE2\x82\xAC";
  // The euro sign fills bytes 2 to 4, so limits 3 and 4 fall inside it and move back to 2. A limit
  // past the end gives the full length, 5.
  EXPECT_EQ(Utf8CutPoint(euro, 3), 2u);
  EXPECT_EQ(Utf8CutPoint(euro, 4), 2u);
  EXPECT_EQ(Utf8CutPoint(euro, 5), 5u);
  EXPECT_EQ(Utf8CutPoint(euro, 99), 5u);
}

// FindTagBlock stands in for (?s)<a>\s*(.*?)\s*</a>: it must find exactly
// what the pattern engine finds, block after block.
std::vector<std::string> PatternBlocks(std::string_view text) {
  static const RE2 re(R"((?s)<a>\s*(.*?)\s*</a>)");
  std::vector<std::string> out;
  re2::StringPiece g[2];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                                        RE2::UNANCHORED, g, 2)) {
    // The groups point into `text`, so subtracting pointers gives the match's offset.
    size_t begin = static_cast<size_t>(g[0].data() - text.data());
    // The offset is recorded with the inner text so that a block starting at the wrong open tag
    // shows up: "<a> x <a>y</a>" must give "0:x <a>y".
    out.push_back(std::to_string(begin) + ":" + std::string(g[1].data(), g[1].size()));
    // A match holds at least both tags, 7 bytes, so each round moves forward and the loop ends.
    pos = begin + g[0].size();
  }
  return out;
}
// Produces the same "offset:inner" strings as PatternBlocks, so the two lists can be compared
// directly. Each search resumes at the end of the previous block.
std::vector<std::string> FoundBlocks(std::string_view text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (auto b = FindTagBlock(text, "<a>", "</a>", from)) {
    out.push_back(std::to_string(b->begin) + ":" + std::string(b->inner));
    // The end offset is not part of the compared strings, so it is checked here: it must lie just
    // behind a four-byte close tag.
    EXPECT_EQ(text.substr(b->end - 4, 4), "</a>");
    from = b->end;
  }
  return out;
}

TEST(Text, TagBlocksAsThePatternFindsThem) {
  const std::vector<std::string> cases = {
      "", "<a>x</a>", "pre <a> \n x y \t</a> mid <a></a><a>z</a>", "<a>unclosed", "</a><a>x",
      "<a> x <a>y</a>", "<a>\v x \f</a>", "<a>x\xFFy</a><a>ok</a>", "<a>x\xFF<a>y</a>",
      "<a>\xED\xA0\x80</a>", "<a>\xC0\x80</a>", "<a>\xE0\x80\x80 \xF4\x90\x80\x80</a>",
      "<a>\xF5\x80\x80\x80</a>", "<a>\xE2\x82</a>", "<a><a></a></a>", "<a>a</a</a>",
  };
  for (const auto& text : cases) EXPECT_EQ(FoundBlocks(text), PatternBlocks(text)) << testing::PrintToString(text);

  // Random texts over the pieces that matter.
  const std::vector<std::string> pieces = {"<a>", "</a>", "<a", "</", " ", "\n", "\v", "x", "\xFF",
                                           "\xC3\xA9", "\xE2\x82", "\xF0\x9F\x98\x80"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated. Cut tags and
  // cut characters among the pieces produce near misses and invalid UTF-8.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    int n = static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    // ASSERT ends the test at the first differing text rather than reporting up to 3000 of them.
    ASSERT_EQ(FoundBlocks(text), PatternBlocks(text)) << testing::PrintToString(text);
  }
}

TEST(Text, AlignColumnsLikeTabwriter) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"no tabs\n", "no tabs\n"},
      // Widths count characters, not bytes; the last cell is never padded.
      {"SESSION ID\tLAST ACTIVE\tSIZE\nsess_a\t\xE2\x80\x94\t512 B\n",
       "SESSION ID  LAST ACTIVE  SIZE\nsess_a      \xE2\x80\x94            512 B\n"},
      // A line without a cell in a column ends that column's block.
      {"a\tb\tc\naa\tbb\tcc\naaa\t\naaaa\tdddd\teeee\n",
       "a     b   c\naa    bb  cc\naaa   \naaaa  dddd  eeee\n"},
      {"x\ty", "x  y"},  // no final newline added
  };
  // In the session table the first column is 10 + 2 = 12 wide, so "sess_a" gets 6 spaces. In the
  // next table the line "aaa" has no second cell, so "bb" is padded to 4 above it and "dddd" to 6
  // below, while the first column spans all four lines.
  for (const auto& c : cases) EXPECT_EQ(AlignColumns(c.in), c.want) << Quote(c.in);
  EXPECT_EQ(AlignColumns("a\tb\n", 1), "a b\n");
}

}  // namespace
}  // namespace vornami::base

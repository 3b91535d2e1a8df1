/*
 * Pins the output of the TOON converters from optimize/reducers.h. EncodeTOON is compared with
 * golden files on disk and with inline literals, and it returns no value for input that isn't one
 * JSON value. The two ToTOON functions return text either way, so their tests expect the input
 * back untouched when no conversion applies. The golden test takes its folder from an environment
 * variable; the others need nothing from outside.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "optimize/reducers.h"

namespace vornami::optimize {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as stored, so goldens compare byte for byte. A file that can't be
// opened reads as empty text, not as an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EncodeTOON, MatchesReferenceEncoderGoldenFiles) {
  const char* testdata = std::getenv("VORNAMI_OPTIMIZE_TESTDATA");
  ASSERT_NE(testdata, nullptr) << "run through ctest, which sets VORNAMI_OPTIMIZE_TESTDATA";
  fs::path dir = fs::path(testdata) / "toon";
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    fs::path golden = entry.path();
    golden.replace_extension(".toon");
    SCOPED_TRACE(entry.path().filename().string());
    auto got = EncodeTOON(ReadFile(entry.path()));
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, ReadFile(golden));
    ++checked;
  }
  // Without this floor, a folder with no .json files would pass without comparing anything.
  EXPECT_GE(checked, 10);
}

// 9007199254740993 is 2^53 + 1, which a double can't hold, and 12345678901234567890 is above the
// int64 range.
TEST(EncodeTOON, KeepsWhatAJavaScriptHostWouldChange) {
  // Integers stay exact and keys keep document order even when they look
  // like array indices.
  EXPECT_EQ(EncodeTOON(R"([12345678901234567890,9007199254740993,-9223372036854775808])"),
            "[3]: 12345678901234567890,9007199254740993,-9223372036854775808");
  // A JavaScript object would list 1 and 2 ahead of b.
  EXPECT_EQ(EncodeTOON(R"({"b":1,"2":2,"1":3})"), "b: 1\n\"2\": 2\n\"1\": 3");
}

TEST(EncodeTOON, DuplicateKeysKeepFirstPlaceAndLastValue) {
  EXPECT_EQ(EncodeTOON(R"({"a":1,"b":2,"a":3})"), "a: 3\nb: 2");
  // Past the size where a hash index takes over.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":\"again\"}";
  auto got = EncodeTOON(many);
  ASSERT_TRUE(got.has_value());
  // The neighbours k2 and k4 in the searched text prove that k3 kept its place, though its last
  // value came at the very end.
  EXPECT_NE(got->find("k2: 2\nk3: again\nk4: 4"), std::string::npos);
  EXPECT_EQ(got->find("k3: 3"), std::string::npos);
}

TEST(EncodeTOON, RefusesWhatIsNotOneJSONValue) {
  for (const char* bad : {"", "[1,2", "[1] x", "{\"a\":}", "nope"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(EncodeTOON(bad).has_value());
  }
  // The brackets balance, so it is the nesting depth that is refused here, not the syntax.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_FALSE(EncodeTOON(deep).has_value());
}

TEST(JSONArrayToTOON, ConvertsOnlyArraysOfTwoOrMoreWhenShorter) {
  const std::string table = R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"c"}])";
  EXPECT_EQ(JSONArrayToTOON(table), "[3]{id,name}:\n  1,a\n  2,b\n  3,c");
  EXPECT_EQ(JSONArrayToTOON("\n  " + table + "\n"), "[3]{id,name}:\n  1,a\n  2,b\n  3,c");
  // "[1,2]" is 5 bytes, while its TOON form "[2]: 1,2" would take 8.
  struct Case {
    const char* name;
    std::string text;
  } unchanged[] = {
      {"one element", R"([{"id":1,"name":"a"}])"},
      {"not shorter", "[1,2]"},
      {"object", R"({"a":[1,2,3]})"},
      {"not JSON", "[1,2,"},
      {"text after the array", "[1,2,3,4,5,6,7,8,9] and more"},
      {"empty", ""},
  };
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONArrayToTOON(c.text), c.text);
  }
}

// The objects need not share keys and may be empty, but a single element of another kind rules the
// array out.
TEST(IsJSONArrayForTOON, NeedsTwoOrMoreObjects) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {R"([{"a":1},{"b":2}])", true},
      {R"(  [{},{}]  )", true},
      {R"([{"a":1}])", false},
      {R"([{"a":1},2])", false},
      {R"([{"a":1},null])", false},
      {R"(["a","b"])", false},
      {R"({"a":1})", false},
      {R"([{"a":1},{"b":2})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isJSONArrayForTOON(c.text), c.want);
  }
}

// The result has no header or quotes, just the strings joined by newlines.
TEST(JSONStringArrayToTOON, OneStringPerLineWhenShorter) {
  EXPECT_EQ(JSONStringArrayToTOON(R"(["src/a.go","src/b.go","docs/readme.md"])"),
            "src/a.go\nsrc/b.go\ndocs/readme.md");
  struct Case {
    const char* name;
    const char* text;
  } unchanged[] = {
      {"one string", R"(["src/a.go"])"},
      {"a number among the strings", R"(["a.go",1,"b.go"])"},
      {"objects", R"([{"a":1},{"a":2}])"},
      {"not JSON", R"(["a.go","b.go")"},
  };
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONStringArrayToTOON(c.text), c.text);
  }
}

}  // namespace
}  // namespace vornami::optimize

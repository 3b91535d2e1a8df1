/*
 * Table-driven tests for the three matching functions, each table run by one loop that reports the
 * input or the case name on failure. The expected excerpts are written out in full, so a change to
 * the number width, the tab or the window size breaks them.
 */
#include "editutil/editutil.h"

#include <gtest/gtest.h>

#include <string>

namespace vornami::editutil {
namespace {

TEST(EditUtilTest, NormalizeForEdit) {
  struct Case {
    std::string in, want;
  };
  // Covers both dashes, leading and trailing blanks, a line of blanks only, blanks inside a line,
  // and the line count with a final newline.
  const Case cases[] = {
      {"a \u2014 b", "a -- b"},
      {"a -- b", "a -- b"},
      {"x \u2013 y", "x - y"},
      {"\t\tif x {  ", " if x {"},
      {"   \t ", ""},
      {"keep  inner\t blanks", "keep  inner\t blanks"},
      {"a\n\n  b\n", "a\n\n b\n"},
      // A carriage return is not a blank: it stays, and so do blanks before it.
      {"  x  \r", " x  \r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeForEdit(c.in), c.want) << c.in;
  }
}

TEST(EditUtilTest, FuzzyContains) {
  const std::string tabbed = "func f() {\n\tif x {\n\t\treturn 1\n\t}\n}\n";
  struct Case {
    const char* name;
    std::string content, snippet;
    bool want;
  };
  // The last three cases must stay false: different text, different case, and carriage returns,
  // which normalising keeps, so "a\r\nb" never contains "a\nb".
  const Case cases[] = {
      {"exact", tabbed, "return 1", true},
      {"empty snippet", tabbed, "", true},
      {"spaces for tabs", tabbed, "    if x {\n        return 1\n    }", true},
      {"mixed indentation via second test", tabbed, "if x {\n  return 1", true},
      {"typographic dash", "a -- b\n", "a \u2014 b", true},
      {"trailing blanks", "x := 1\n", "x := 1   ", true},
      {"missing", tabbed, "return 2", false},
      {"case-sensitive", tabbed, "RETURN 1", false},
      {"crlf file, lf snippet", "a\r\nb\r\nc\r\n", "a\nb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FuzzyContains(c.content, c.snippet), c.want) << c.name;
  }
}

std::string TenLines() {
  std::string s;
  for (int i = 1; i <= 10; ++i) s += "line" + std::to_string(i) + (i == 5 ? " anchor()" : "") + "\n";
  // Without the final newline the text splits into ten lines, not eleven.
  s.pop_back();
  return s;
}

TEST(EditUtilTest, FindClosestMatch) {
  struct Case {
    const char* name;
    std::string content, old_string, want;
  };
  const Case cases[] = {
      {"two-line old string around line 5", TenLines(), "anchor()\nnext",
       "     3\tline3\n     4\tline4\n     5\tline5 anchor()\n     6\tline6\n"
       "     7\tline7\n     8\tline8"},
      {"anchor after blank lines and indentation", TenLines(), "\n  \n  anchor()",
       "     3\tline3\n     4\tline4\n     5\tline5 anchor()\n     6\tline6\n"
       "     7\tline7\n     8\tline8\n     9\tline9"},
      {"match on first line", "foo()\nb\nc\nd\ne\nf", "foo()",
       "     1\tfoo()\n     2\tb\n     3\tc"},
      {"normalised match", "x\n\tif a -- b {\ny", "if a \u2014 b {",
       "     1\tx\n     2\t\tif a -- b {\n     3\ty"},
      {"excerpt clipped at end", "a\nb\nfoo()", "foo()\n",
       "     1\ta\n     2\tb\n     3\tfoo()"},
      {"blank old string", TenLines(), "  \n\t\n", ""},
      {"no match", TenLines(), "absent()", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindClosestMatch(c.content, c.old_string), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vornami::editutil

/*
 * Checks the snapshot operations and the text helpers behind them. The fixture tests run FrozenFS
 * over a small tree written to a temporary folder, while the others call the overview, HTML and
 * pattern functions directly on literal input. Most checks are tables of cases compared with exact
 * output, so wording, padding, dashes and line feeds are part of what is pinned. The fixture's
 * file names and contents feed several expected listings at once, so a change to the tree has to
 * be carried into those tables.
 */
#include "livereplay/frozenfs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "livereplay/internal/overview.h"
#include "livereplay/records.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

// n numbered lines "line 1".."line n", with or without a final line feed.
std::string numberedLines(int n, bool final_newline = false) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += fmt::format("line {}", i);
    if (i < n || final_newline) s += "\n";
  }
  return s;
}

// Numbers are right-aligned in six columns and followed by a tab. Each line ends in a line feed,
// the last one too, even where the file itself has none.
std::string expectNumbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += fmt::format("{:>6}\tline {}\n", i, i);
  return s;
}

// GoogleTest builds a new fixture for each test and runs SetUp again, so files that one test adds
// do not show up in another's listings.
class FrozenFSTest : public ::testing::Test {
 protected:
  // The word "retry" occurs in five files and not in README.md, which the Grep cases count on. In
  // main.go "retry" and "fallback" stand on separate lines, so a pattern for either counts 2.
  void SetUp() override {
    testutil::WriteText(dir_ / "README.md", "# Demo\nhello\n");
    testutil::WriteText(dir_ / "main.go", "package main\n\nfunc main() {\n\tretry()\n\tfallback()\n}\n");
    testutil::WriteText(dir_ / "src/app.js", "const a = 1;\n// TODO retry\nlet b = 2;\n");
    testutil::WriteText(dir_ / "src/lib/util.ts", "export function retry() {}\nexport const x = 1;\n");
    testutil::WriteText(dir_ / "src/lib/deep/more.ts", "retry here\n");
    testutil::WriteText(dir_ / "docs/guide.md", "retry guide\n");
    // These sizes sit around the 500-line threshold of Read. l500.txt has exactly 500 lines and is
    // still printed whole; l500nl.txt has the same text plus a final line feed, which splits into
    // 501 pieces and crosses it.
    testutil::WriteText(dir_ / "big/l501.txt", numberedLines(501));
    testutil::WriteText(dir_ / "big/l500.txt", numberedLines(500));
    testutil::WriteText(dir_ / "big/l500nl.txt", numberedLines(500, true));
    testutil::WriteText(dir_ / "big/l100.txt", numberedLines(100));
    testutil::WriteText(dir_ / "one.txt", "only");
    // No file is written here, so the folder has to be created explicitly.
    std::filesystem::create_directories(dir_ / "empty");
    fs_ = FrozenFS{.Root = dir_.path().string(), .RepoRoot = std::string(kFakeRepoRoot)};
  }

  testutil::TempDir dir_{"frozen"};
  FrozenFS fs_;
};

TEST_F(FrozenFSTest, PathsMapInsideTheSnapshot) {
  const std::string root = dir_.path().string();
  struct Case {
    std::string in, want;
  };
  // Fake-root, relative and rooted spellings of one file must all reach the same disk path. The
  // cases with ".." must end under root however many steps they climb: "src/../../../../x" leaves
  // just "x".
  const std::vector<Case> cases = {
      {"/home/vornami/project/src/app.js", root + "/src/app.js"},
      {"src/app.js", root + "/src/app.js"},
      {"/src/app.js", root + "/src/app.js"},
      {"/home/vornami/project", root},
      {"", root},
      // The root's text followed by a letter loses the prefix all the same.
      {"/home/vornami/projectX/a.go", root + "/X/a.go"},
      {"../../etc/passwd", root + "/etc/passwd"},
      {"/home/vornami/project/../../../etc/passwd", root + "/etc/passwd"},
      {"src/../../../../x", root + "/x"},
      {"/etc/passwd", root + "/etc/passwd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs_.mapPath(c.in), c.want) << c.in;
    // The proxy checks paths through this second name, so it must agree with mapPath on each
    // input.
    EXPECT_EQ(fs_.mapToFrozen(c.in), c.want) << c.in;
  }
  // An escape is simply a file that is not there.
  auto r = fs_.Read("/home/vornami/project/../../../etc/passwd", 0, 0);
  // The path maps to etc/passwd inside the temporary folder, which the tree does not have. The
  // message repeats the path as it was passed, so the disk location stays out of it.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "file not found: /home/vornami/project/../../../etc/passwd");
}

TEST_F(FrozenFSTest, ReadTexts) {
  struct Case {
    std::string name, path;
    int64_t offset, limit;
    std::string want;
  };
  // The footer opens with a line feed of its own. As the last numbered line already ends with one,
  // a blank line stands between them.
  const std::string eof500 = "\n[End of file \u2014 500 lines total]";
  const std::vector<Case> cases = {
      {"500 lines whole", "big/l500.txt", 0, 0, expectNumbered(1, 500) + eof500},
      {"501 lines with a limit above n", "big/l501.txt", 0, 600,
       expectNumbered(1, 501) + "\n[End of file \u2014 501 lines total]"},
      {"501 lines with limit exactly n", "big/l501.txt", 0, 501,
       expectNumbered(1, 501) + "\n[End of file \u2014 501 lines total]"},
      {"offset and limit", "big/l100.txt", 10, 5, expectNumbered(11, 15)},
      {"limit only, short of the end", "big/l100.txt", 0, 3, expectNumbered(1, 3)},
      {"offset to the end", "big/l100.txt", 97, 0, expectNumbered(98, 100)},
      {"negative offset reads from the first line without footer", "big/l100.txt", -5, 2, expectNumbered(1, 2)},
      {"offset at the end", "big/l100.txt", 100, 0,
       "Error: offset 100 is beyond end of file (100 lines). Valid range: 0-99. Use Grep to find line numbers, "
       "then Read with the correct offset."},
      {"one line without line feed", "one.txt", 0, 0, "     1\tonly\n\n[End of file \u2014 1 lines total]"},
      {"final line feed makes an empty last line", "README.md", 0, 0,
       "     1\t# Demo\n     2\thello\n     3\t\n\n[End of file \u2014 3 lines total]"},
      {"fake root path", "/home/vornami/project/one.txt", 0, 0,
       "     1\tonly\n\n[End of file \u2014 1 lines total]"},
  };
  for (const auto& c : cases) {
    auto r = fs_.Read(c.path, c.offset, c.limit);
    ASSERT_THAT(r, testutil::IsOk()) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST_F(FrozenFSTest, LargeWholeReadsGiveTheOverview) {
  // Both files count 501 lines, one by its text and one by its final line feed, so both take the
  // overview path when offset and limit are 0.
  for (std::string path : {"big/l501.txt", "big/l500nl.txt"}) {
    auto r = fs_.Read(path, 0, 0);
    ASSERT_THAT(r, testutil::IsOk());
    EXPECT_EQ(*r, expectNumbered(1, 100) + "\n... (truncated at 100 of 501 lines)\n\n") << path;
  }
}

TEST_F(FrozenFSTest, ReadErrors) {
  auto missing = fs_.Read("/home/vornami/project/nope.go", 0, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "file not found: /home/vornami/project/nope.go");
  EXPECT_TRUE(missing.error().Is(base::ErrorCode::kNotFound));
  // A path below a plain file fails with ENOTDIR instead of ENOENT, and Read reports both as not
  // found.
  auto under_file = fs_.Read("main.go/x", 0, 0);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().message(), "file not found: main.go/x");
  // On Linux a folder opens for reading without error and only the read itself fails, with EISDIR.
  // This case therefore goes through the read loop's error path, not the open's.
  auto folder = fs_.Read("src", 0, 0);
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().message().find("is a directory"), std::string::npos);
}

TEST(FrozenOverview, SectionsAndLandmarks) {
  std::vector<std::string> text(800, "x");
  text[9] = "// === Setup ===";
  text[49] = "// ==== Main ====";
  text[59] = "func run() {";
  text[60] = "  package deep";  // trimmed before it is classified
  // The views refer to the strings in text, so text must not grow or change after this point.
  std::vector<std::string_view> lines(text.begin(), text.end());
  std::string got = formatStructuredRead(lines, 800, "/home/vornami/project/main.go");
  std::string want = "";
  for (int i = 1; i <= 100; ++i) want += fmt::format("{:>6}\t{}\n", i, text[i - 1]);
  want +=
      "\n... (truncated at 100 of 800 lines)\n\n"
      "Sections (use the Read commands to jump to a section):\n"
      "  Setup                                    lines 10\u201349 (39 lines)  \u2192 "
      "Read(file_path=\"/home/vornami/project/main.go\", offset=9, limit=39)\n"
      "  Main                                     lines 50\u2013800 (750 lines)  \u2192 "
      "Read(file_path=\"/home/vornami/project/main.go\", offset=49, limit=750)\n"
      "\n"
      "Key landmarks:\n"
      "     10  // === Setup ===\n"
      "     50  // ==== Main ====\n"
      "     60  func run() {\n"
      "     61  package deep\n";
  EXPECT_EQ(got, want);
}

TEST(FrozenOverview, HTMLSections) {
  // A section takes its name from the banner comment, else from id, else from class: "pricing"
  // wins over "wide", and the empty id= falls back to "plain". Tag names match in either case, as
  // does the extension in "Page.HTML".
  std::vector<std::string_view> lines = {
      "<html>",
      "  <!-- ===== Hero banner ===== -->",
      "<section id=\"pricing\" class=\"wide\">",
      "<SECTION class='plain' id=>",
      "<section>",  // neither id nor class: no section
      "<!-- just a comment -->",
  };
  auto got = buildSectionIndex(lines, "Page.HTML");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "Hero banner");
  EXPECT_EQ(got[0].StartLine, 2);
  // A section ends on the line before the next one starts; the next starts at 3, so this one ends
  // where it began.
  EXPECT_EQ(got[0].EndLine, 2);
  EXPECT_EQ(got[1].Name, "pricing");
  EXPECT_EQ(got[2].Name, "plain");
  EXPECT_EQ(got[2].StartLine, 4);
  // No later section closes the last one, so its end stays 0.
  EXPECT_EQ(got[2].EndLine, 0);
  // Markers of code files do not count in HTML and the reverse.
  EXPECT_TRUE(buildSectionIndex({"// === A ==="}, "a.html").empty());
  // The file extension picks the marker syntax, so the same "===" banner counts in one kind of
  // file and not in the other.
  EXPECT_TRUE(buildSectionIndex({"<!-- === A === -->"}, "a.js").empty());
  EXPECT_EQ(buildSectionIndex({"# === Config ==="}, "a.py").size(), 1u);
}

TEST(FrozenOverview, ClassifyLine) {
  // This is 124 bytes long, over the limit for headings, so the result is cut to 97 bytes plus
  // "...", 100 in all.
  std::string long_h = "<h2>" + std::string(120, 'a');
  // Div lines have a larger limit: 117 bytes plus "..." make 120.
  std::string long_div = "<div class=\"x\">" + std::string(130, 'b');
  struct Case {
    std::string line, want;
  };
  // An empty result means the line is no landmark. Several pairs differ in one detail that
  // decides: a div needs an attribute, "class Foo" needs its brace, an import needs "from", and a
  // const needs a function value, so "const n = 3;" is dropped. The package line is cut at 60
  // bytes: 8 for "package ", 49 letters and 3 dots.
  const std::vector<Case> cases = {
      {"<nav class=\"top\">", "<nav class=\"top\">"},
      {"<H3>Title</H3>", "<H3>Title</H3>"},
      {long_h, long_h.substr(0, 97) + "..."},
      {long_div, long_div.substr(0, 117) + "..."},
      {"<div>", ""},
      {"<script src=\"a.js\">", "<script src=\"a.js\">"},
      {"<!-- x -->", "<!-- x -->"},
      {"<!---->", ""},
      {"async function load() {", "async function load() {"},
      {"const f = (a) => a", "const f = (a) => a"},
      {"const n = 3;", ""},
      {"var btn = document.querySelector('#go')", "var btn = document.querySelector('#go')"},
      {"class Foo {", "class Foo {"},
      {"class Foo", ""},
      {"export default x", "export default x"},
      {"import x from 'y'", "import x from 'y'"},
      {"import 'side'", ""},
      {"type T struct {", "type T struct {"},
      {"package " + std::string(60, 'p'), "package " + std::string(49, 'p') + "..."},
      {"// --- helpers", "// --- helpers"},
      {"plain text", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyLine(c.line), c.want) << c.line;
}

TEST(FrozenOverview, ExtractAttr) {
  struct Case {
    std::string line, attr, want;
  };
  // An unquoted value ends at a space or ">", and a quote that never closes stays in the value.
  // The name is looked for as plain text, so the "id" in data-id is found first and gives "d". A
  // missing attribute and an empty one both give an empty string.
  const std::vector<Case> cases = {
      {"<section id=\"a b\">", "id", "a b"},
      {"<section ID='x'>", "id", "x"},
      {"<section id=bare class=c>", "id", "bare"},
      {"<section id=\"open>", "id", "\"open"},
      {"<section id=>", "id", ""},
      {"<section class=\"c\">", "id", ""},
      {"<section data-id=\"d\" id=\"i\">", "id", "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractAttr(c.line, c.attr), c.want) << c.line;
}

TEST(HTMLCompression, StylesAndScripts) {
  std::string script20 = "<script>\n";
  for (int i = 0; i < 18; ++i) script20 += "x();\n";
  script20 += "</script>";  // body of 20 pieces: the empty first and last count
  // One line fewer leaves 19 pieces, just under the size at which a script is outlined, so the
  // text must come back unchanged.
  std::string script19 = "<script>\n";
  for (int i = 0; i < 17; ++i) script19 += "x();\n";
  script19 += "</script>";
  // The length is chosen to pass the 80-byte cut for outline items: 25 bytes of code, 68 letters
  // and 2 closing bytes. The expected item keeps 77 bytes and adds "...".
  std::string long_const = "const handler = (e) => { " + std::string(68, 'z') + " }";  // 95 bytes
  ASSERT_EQ(long_const.size(), 95u);
  // The body splits into 26 pieces: an empty first one, four lines with key items, 20 calls and an
  // empty last one. The mixed-case tags must come back exactly as written around the outline.
  std::string keyed = "<SCRIPT type=\"module\">\n  async function load(url) {\n" + long_const +
                      "\nconst el = document.getElementById('x');\nfunction {\n";
  for (int i = 0; i < 20; ++i) keyed += "y();\n";
  keyed += "</Script>";
  struct Case {
    std::string name, in, want;
  };
  // A style block's count includes its tag lines, so three lines are reported for one rule between
  // two tags. The script with SRC has more than 20 lines in its body, so the attribute is the only
  // thing that keeps it from being outlined.
  const std::vector<Case> cases = {
      {"three-line style", "a\n<style>\nb{}\n</style>\nz",
       "a\n<!-- [inline styles stripped, 3 lines \u2014 read the CSS files separately for styling details] -->\nz"},
      {"upper-case style with attributes", "<STYLE media=\"x\">p{}</STYLE>",
       "<!-- [inline styles stripped, 1 lines \u2014 read the CSS files separately for styling details] -->"},
      {"unclosed style stays", "<style>\np{}", "<style>\np{}"},
      {"script with src stays", "<script SRC=\"a.js\">\n" + std::string(30, '\n') + "</script>",
       "<script SRC=\"a.js\">\n" + std::string(30, '\n') + "</script>"},
      {"19 pieces stay", script19, script19},
      {"20 pieces without key items", script20,
       "<script>\n/* [inline script: 20 lines   Use Read with offset/limit or Grep to see specific functions. "
       "*/\n</script>"},
      {"key items", keyed,
       "<SCRIPT type=\"module\">\n/* [inline script: 26 lines\n   Key functions/variables:\n"
       "     async function load(url)\n     " +
           long_const.substr(0, 77) +
           "...\n     const el = document.getElementById('x');\n     function\n"
           "   Use Read with offset/limit or Grep to see specific functions. */\n</Script>"},
  };
  for (const auto& c : cases) EXPECT_EQ(compressHTML(c.in), c.want) << c.name;
}

TEST_F(FrozenFSTest, HTMLReadsCountLinesInTheCompressedText) {
  // The raw page splits into 125 pieces. Compression turns the 122 lines of the style block into
  // one comment, which leaves 4.
  std::string page = "<html>\n<style>\n";
  for (int i = 0; i < 120; ++i) page += "p{}\n";
  page += "</style>\n<p>after</p>\n";
  testutil::WriteText(dir_ / "Page.HTM", page);
  testutil::WriteText(dir_ / "page.html.txt", page);
  auto r = fs_.Read("Page.HTM", 2, 1);
  ASSERT_THAT(r, testutil::IsOk());
  // Offset 2 is the third line of the compressed text. In the raw page the third line would be the
  // first "p{}".
  EXPECT_EQ(*r, "     3\t<p>after</p>\n");
  auto whole = fs_.Read("/home/vornami/project/Page.HTM", 0, 0);
  ASSERT_THAT(whole, testutil::IsOk());
  EXPECT_EQ(*whole,
            "     1\t<html>\n     2\t<!-- [inline styles stripped, 122 lines \u2014 read the CSS files separately "
            "for styling details] -->\n     3\t<p>after</p>\n     4\t\n\n[End of file \u2014 4 lines total]");
  // The last extension decides, so ".html" in the middle of the name does not make this file HTML,
  // and the same offset lands on a style rule.
  auto plain = fs_.Read("page.html.txt", 2, 1);
  ASSERT_THAT(plain, testutil::IsOk());
  EXPECT_EQ(*plain, "     3\tp{}\n");
}

TEST(GlobPatterns, Matching) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"*.go", "main.go", true},
      {"*.go", "cmd/main.go", false},
      {"?ain.go", "main.go", true},
      {"[a-m]ain.go", "main.go", true},
      {"[^m]ain.go", "main.go", false},
      {"\\*.go", "*.go", true},
      {"[", "[", false},  // malformed
      {"**/*.ts", "src/lib/util.ts", true},
      {"**/*.ts", "util.ts", true},
      {"src/**", "src", true},
      {"src/**", "src/lib/deep/more.ts", true},
      {"src/**", "srcx/a", false},
      {"src/**/*.ts", "src/lib/util.ts", true},
      {"src/**/*.ts", "docs/a.ts", false},
      {"**/lib/*.ts", "src/lib/util.ts", true},
      {"**/a/**/b", "a/x/b", false},  // two double stars never match
      {"*a*a*a*a*a*a*a*b", std::string(20000, 'a'), false},
      {"**/*a*a*a*b", [] {
         // The path has 2000 folders, so "**" has thousands of places to end, and the remaining
         // stars fail at each of them.
         std::string p;
         for (int i = 0; i < 2000; ++i) p += "aaaaaaaa/";
         return p + "aaaa";
       }(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(globMatch(c.pattern, c.path), c.want) << c.pattern << " " << c.path;

  using V = std::vector<std::string>;
  EXPECT_EQ(expandBraces("*.go"), V{"*.go"});
  // Spaces around an alternative are dropped.
  EXPECT_EQ(expandBraces("*.{go, ts}"), (V{"*.go", "*.ts"}));
  // The first group varies slowest, so results come out grouped by its alternatives.
  EXPECT_EQ(expandBraces("{a,b}/{x,y}"), (V{"a/x", "a/y", "b/x", "b/y"}));
  // A brace that never closes is ordinary text.
  EXPECT_EQ(expandBraces("a{b"), V{"a{b"});
  EXPECT_EQ(expandBraces("{a{b,c}d"), (V{"a{bd", "cd"}));  // the first "}" closes the first "{"
  EXPECT_EQ(expandBraces("{x}{y}{z}"), V{"xyz"});
  // Groups multiply; a pattern that would explode expands to nothing.
  std::string many;
  // Thirty groups of two would give 2^30, over a billion patterns. The result is an empty list,
  // which makes Glob match no file.
  for (int i = 0; i < 30; ++i) many += "{a,b}";
  EXPECT_TRUE(expandBraces(many).empty());
  std::string single;
  // Groups of one alternative multiply to a single result, so the number of groups alone must not
  // trip the limit.
  for (int i = 0; i < 2000; ++i) single += "{a}";
  EXPECT_EQ(expandBraces(single), V{std::string(2000, 'a')});
}

TEST_F(FrozenFSTest, Glob) {
  using V = std::vector<std::string>;
  const std::string r = "/home/vornami/project/";
  struct Case {
    std::string pattern, path;
    V want;
  };
  const std::vector<Case> cases = {
      {"**/*.ts", "", V{r + "src/lib/deep/more.ts", r + "src/lib/util.ts"}},
      {"*.ts", "", V{r + "src/lib/deep/more.ts", r + "src/lib/util.ts"}},  // base names match at any depth
      {"*.{md,go}", "", V{r + "README.md", r + "docs/guide.md", r + "main.go"}},
      {"lib/**", "/home/vornami/project/src", V{r + "src/lib/deep/more.ts", r + "src/lib/util.ts"}},
      {"*", "src/lib", V{r + "src/lib/deep/more.ts", r + "src/lib/util.ts"}},
      {"**/x/**/y", "", V{}},
      {"*.ts", "missing", V{}},
      {"*.go", "/home/vornami/project/../../..", V{r + "main.go"}},
  };
  for (const auto& c : cases) {
    auto got = fs_.Glob(c.pattern, c.path);
    ASSERT_THAT(got, testutil::IsOk());
    EXPECT_EQ(*got, c.want) << c.pattern << " in " << c.path;
  }
}

TEST_F(FrozenFSTest, ListDir) {
  auto root = fs_.ListDir("/home/vornami/project");
  ASSERT_THAT(root, testutil::IsOk());
  // Order is by byte value, so upper-case names come before lower-case ones. Only folders carry
  // the slash.
  EXPECT_EQ(*root, "README.md\nbig/\ndocs/\nempty/\nmain.go\none.txt\nsrc/\n");
  auto empty = fs_.ListDir("empty");
  ASSERT_THAT(empty, testutil::IsOk());
  // An empty folder succeeds with empty text, unlike the missing folder below, which is an error.
  EXPECT_EQ(*empty, "");
  auto missing = fs_.ListDir("nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "directory not found: nowhere");
}

TEST_F(FrozenFSTest, Grep) {
  const std::string r = "/home/vornami/project/";
  testutil::WriteText(dir_ / "ctx.txt", "a\nb\nhit\nhit\nc\nd\ne\nhit\n");
  struct Case {
    std::string name, pattern, path, glob, mode;
    int64_t context;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"files in walk order", "retry", "", "", "files_with_matches", 0,
       r + "docs/guide.md\n" + r + "main.go\n" + r + "src/app.js\n" + r + "src/lib/deep/more.ts\n" + r +
           "src/lib/util.ts\n"},
      {"count", "retry|fallback", "", "*.go", "count", 0, r + "main.go:2\n"},
      {"glob without slash filters base names", "retry", "", "*.ts", "files_with_matches", 0,
       r + "src/lib/deep/more.ts\n" + r + "src/lib/util.ts\n"},
      {"glob with slash filters paths from the root", "retry", "src", "src/lib/*.ts", "count", 0,
       r + "src/lib/util.ts:1\n"},
      {"content with overlapping windows", "hit", "ctx.txt", "", "content", 1,
       "ctx.txt:2:b\nctx.txt:3:hit\nctx.txt:4:hit\nctx.txt:5:c\nctx.txt:7:e\nctx.txt:8:hit\nctx.txt:9:\n"},
      {"content without context", "^hit$", "/home/vornami/project/ctx.txt", "", "content", 0,
       "/home/vornami/project/ctx.txt:3:hit\n/home/vornami/project/ctx.txt:4:hit\n"
       "/home/vornami/project/ctx.txt:8:hit\n"},
      {"negative context counts as none", "guide", "docs", "", "content", -2, r + "docs/guide.md:1:retry guide\n"},
      {"a file path ignores the glob", "package", "main.go", "*.ts", "files_with_matches", 0, "main.go\n"},
      {"folder path", "retry", "/home/vornami/project/src/lib", "", "count", 0,
       r + "src/lib/deep/more.ts:1\n" + r + "src/lib/util.ts:1\n"},
      {"no match", "zzz", "", "", "content", 0, ""},
      {"missing path", "x", "nope/", "", "content", 0, "grep: nope/: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto got = fs_.Grep(c.pattern, c.path, c.glob, c.mode, c.context);
    ASSERT_THAT(got, testutil::IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto bad = fs_.Grep("(unclosed", "", "", "content", 0);
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is compared, since the rest of the message is RE2's own wording.
  EXPECT_TRUE(bad.error().message().starts_with("invalid regex: ")) << bad.error().message();
}

TEST_F(FrozenFSTest, GrepStaysLinearOnHostilePatterns) {
  // A backtracking engine takes exponential time here; RE2 does not.
  testutil::WriteText(dir_ / "hostile.txt", std::string(5000, 'a') + "!\n");
  // The "!" before the line's end keeps "$" from matching after the run of letters, so the engine
  // has to rule out every way to divide 5000 letters among the nested repeats. The empty line
  // after it needs at least one "a", so nothing is counted.
  auto got = fs_.Grep("(a+)+$", "hostile.txt", "", "count", 0);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(*got, "");
  // The pattern is refused when it is compiled, before any file is read, so the call fails instead
  // of returning an empty answer.
  auto back = fs_.Grep("(a)\\1", "", "", "count", 0);  // back-references are not RE2
  EXPECT_FALSE(back.has_value());
}

}  // namespace
}  // namespace vornami::livereplay

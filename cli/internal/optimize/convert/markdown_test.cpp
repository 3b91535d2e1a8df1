#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optimize/convert/convert.h"
#include "testutil/matchers.h"

namespace vornami::convert {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Bold tags never closed, each unlike the others (alike ones the parser
// keeps three of).
std::string StrayBold(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "<p><b class=c" + std::to_string(i) + ">";
  return out;
}

// A documentation page as a fetch tool returns it: page chrome around an
// article with a table, lists, code and a quote.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Widgets API</title>
  <style>body { font-family: sans-serif; } .nav a { color: blue; }</style>
  <script>window.analytics = { track: function() {} };</script>
</head>
<body>
  <header class="site"><a href="/">Home</a> <a href="/docs">Docs</a></header>
  <nav class="nav"><ul><li><a href="/a">Section A</a></li><li><a href="/b">Section B</a></li></ul></nav>
  <!-- build 2024-05-01 -->
  <main>
    <h1>Widgets API</h1>
    <p>The <strong>widgets</strong> endpoint lists every <em>active</em> widget.
       See <a href="https://example.com/docs/limits">the limits page</a> for quotas.</p>
    <h2>Fields</h2>
    <table>
      <thead><tr><th>Name</th><th>Type</th><th>Notes</th></tr></thead>
      <tbody>
        <tr><td>id</td><td><code>string</code></td><td>unique | stable</td></tr>
        <tr><td>size</td><td>int</td><td>bytes<br>rounded up</td></tr>
      </tbody>
    </table>
    <h2>Steps</h2>
    <ol>
      <li>Create a key</li>
      <li>Call the endpoint
        <ul><li>with <code>limit=10</code></li></ul>
      </li>
    </ol>
    <pre><code class="language-sh">curl -H "Key: $KEY" \
  https://example.com/widgets</code></pre>
    <blockquote><p>Keys expire after 30 days.</p></blockquote>
  </main>
  <aside>Related: gadgets</aside>
  <footer>Copyright 2024 Example</footer>
</body>
</html>
)";

TEST(HTMLToMarkdown, PageBecomesMarkdownWithoutItsChrome) {
  auto md = HTMLToMarkdown(kPage);
  ASSERT_THAT(md, testutil::IsOk());
  EXPECT_EQ(*md,
            "# Widgets API\n"
            "\n"
            "The **widgets** endpoint lists every _active_ widget. See [the limits "
            "page](https://example.com/docs/limits) for quotas.\n"
            "\n"
            "## Fields\n"
            "\n"
            "| Name | Type | Notes |\n"
            "| --- | --- | --- |\n"
            "| id | `string` | unique \\| stable |\n"
            "| size | int | bytes rounded up |\n"
            "\n"
            "## Steps\n"
            "\n"
            "1. Create a key\n"
            "2. Call the endpoint\n"
            "   - with `limit=10`\n"
            "\n"
            "```sh\n"
            "curl -H \"Key: $KEY\" \\\n"
            "  https://example.com/widgets\n"
            "```\n"
            "\n"
            "> Keys expire after 30 days.");
  EXPECT_EQ(ConvertHTMLToMarkdown(kPage), *md);
}

TEST(HTMLToMarkdown, InlineForms) {
  struct Case {
    std::string html, want;
  };
  const Case cases[] = {
      // Text that Markdown would read as syntax is escaped; snake_case is not.
      {"<p>a *star* and snake_case and _x_ and `tick`</p>",
       "a \\*star\\* and snake_case and \\_x\\_ and \\`tick\\`"},
      {"<p># not a heading</p><p>1. not a list</p>", "\\# not a heading\n\n1\\. not a list"},
      // Emphasis does not nest in itself; empty emphasis leaves nothing.
      {"<p><b>bold <b>still</b></b> <i></i>end</p>", "**bold still** end"},
      {"<p>x<br>y<br><br>z</p>", "x\ny\n\nz"},
      // Links without a target, to an anchor or to script stay plain text.
      {R"x(<p><a>plain</a> <a href="#top">top</a> <a href="javascript:go()">go</a></p>)x",
       "plain top go"},
      {R"x(<p><a href="/a b(1)">x</a></p>)x", "[x](/a%20b%281%29)"},
      // Inline images keep their alt text, never their bytes.
      {R"(<p><img src="data:image/png;base64,AAAA" alt="chart"> <img src="/i.png" alt="logo"></p>)",
       "chart ![logo](/i.png)"},
      {"<p>code with <code>a`b</code></p>", "code with `` a`b ``"},
      {"<hr><p>after</p>", "* * *\n\nafter"},
      // A one-column table is layout: its cells are blocks.
      {"<table><tr><td>one</td></tr><tr><td>two</td></tr></table>", "one\ntwo"},
      // Rows are padded to the widest.
      {"<table><tr><th>a</th><th>b</th></tr><tr><td>1</td></tr></table>",
       "| a | b |\n| --- | --- |\n| 1 |  |"},
      {"<blockquote><p>one</p><p>two</p></blockquote><p>after</p>", "> one\n>\n> two\n\nafter"},
      {"<ul><li>a<ul><li>b<ul><li>c</li></ul></li></ul></li></ul>", "- a\n  - b\n    - c"},
      {R"(<ol start="7"><li>seven</li><li>eight</li></ol>)", "7. seven\n8. eight"},
  };
  for (const auto& c : cases) {
    auto md = HTMLToMarkdown(c.html);
    ASSERT_THAT(md, testutil::IsOk()) << c.html;
    EXPECT_EQ(*md, c.want) << c.html;
  }
}

TEST(ConvertHTMLToMarkdown, KeepsThePageWhenMarkdownIsNotShorter) {
  // The same text costs more as Markdown than as HTML: the page stays whole,
  // its script included.
  const std::string page = "<p>*_*_*_*_*_*_*_*_*_*_*_*_*_*</p><script>x()</script>";
  EXPECT_EQ(ConvertHTMLToMarkdown(page), page);
  EXPECT_EQ(ConvertHTMLToMarkdown(""), "");
}

// Pages that would make the parser's work explode are refused before it
// sees them, quickly and with a reason.
TEST(HTMLToMarkdown, RefusesPagesTooCostlyToParse) {
  struct Case {
    std::string name, html, error;
  };
  const Case cases[] = {
      {"unclosed divs", Repeat("<div>", 100000), "html: elements nest deeper than 512 levels"},
      {"nested spans", Repeat("<span>x", 600) + Repeat("</span>", 600),
       "html: elements nest deeper than 512 levels"},
      // Stray bold tags, each re-opened in every paragraph that follows
      // (unparsed, 10 of them and 100,000 paragraphs make a million nodes).
      {"stray formatting", StrayBold(10) + Repeat("<p>x", 20000),
       "html: page too tangled to parse safely (unclosed formatting or deep nesting)"},
      {"stray formatting in a cell",
       "<table><tr><td>" + StrayBold(300) + Repeat("<p>x", 500) + "</td></tr></table>",
       "html: page too tangled to parse safely (unclosed formatting or deep nesting)"},
      {"deep and busy", Repeat("<div>", 500) + Repeat("<p></p>", 20000),
       "html: page too tangled to parse safely (unclosed formatting or deep nesting)"},
      {"too large", "<p>" + std::string(5 << 20, 'a') + "</p>",
       "html: page of 5242887 bytes is over the 4194304 byte limit"},
  };
  for (const auto& c : cases) {
    auto md = HTMLToMarkdown(c.html);
    ASSERT_FALSE(md.has_value()) << c.name;
    EXPECT_EQ(md.error().message(), c.error) << c.name;
    EXPECT_EQ(ConvertHTMLToMarkdown(c.html), c.html) << c.name;
  }
}

TEST(HTMLToMarkdown, AcceptsDeepButOrdinaryPages) {
  // Properly closed elements, however many, and nesting within the bound.
  const std::string wide = Repeat("<div><p>row <b>x</b></p></div>", 5000);
  auto md = HTMLToMarkdown(wide);
  ASSERT_THAT(md, testutil::IsOk());
  EXPECT_THAT(*md, HasSubstr("row **x**"));

  const std::string deep = Repeat("<div>", 400) + "<p>inside</p>" + Repeat("</div>", 400);
  md = HTMLToMarkdown(deep);
  ASSERT_THAT(md, testutil::IsOk());
  EXPECT_EQ(*md, "inside");

  // Sloppy but harmless: unclosed spans inside closed divs leave with their
  // div; the same bold tag left open in every paragraph is re-opened three
  // times at most; a font tag left open in every cell ends with the cell.
  for (const std::string& page : {
           Repeat("<div><span>t</div>", 2000),
           Repeat("<p><b>x", 5000),
           "<table>" + Repeat("<tr><td><font size=2>cell", 2000) + "</table>",
       }) {
    md = HTMLToMarkdown(page);
    ASSERT_THAT(md, testutil::IsOk()) << page.substr(0, 40);
    EXPECT_THAT(*md, Not(HasSubstr("<"))) << page.substr(0, 40);
  }
}

TEST(EscapeMDCell, EscapesBarsAndFoldsLineFeeds) {
  EXPECT_EQ(escapeMDCell("a|b\nc"), "a\\|b c");
  EXPECT_EQ(escapeMDCell(""), "");
  std::string row;
  AppendMarkdownTableRow(row, {"x|y", "two\nlines"}, 3);
  AppendMarkdownTableRule(row, 3);
  EXPECT_EQ(row, "| x\\|y | two lines |  |\n| --- | --- | --- |\n");
}

}  // namespace
}  // namespace vornami::convert

#include "optimize/format.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
#include "optimize/config.h"
#include "optimize/internal/test_helpers.h"
#include "testutil/documents.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using testing::ContextOf;
using testing::Msg;
using ::testing::HasSubstr;

// Every switch off: each test turns on what it looks at.
OptimizeConfig Off() { return OptimizeConfig{}; }

std::string Quoted(std::string_view s) { return json::Quote(s); }

// A conversation of one call and its result; `result` is the tool_result
// block's JSON.
Messages CallAndResult(std::string_view tool, std::string_view input, std::string_view result) {
  return {Msg("assistant", fmt::format(R"([{{"type":"tool_use","id":"t1","name":{},"input":{}}}])",
                                       Quoted(tool), input)),
          Msg("user", fmt::format("[{}]", result))};
}

std::string ResultBlock(std::string_view content, std::string_view extra = "") {
  return fmt::format(R"({{"type":"tool_result","tool_use_id":"t1"{},"content":{}}})", extra, content);
}

TEST(DetectFileType, ByExtensionThenByContent) {
  struct Case {
    std::string path, content, want;
  };
  const Case cases[] = {
      {"src/Main.GO", "", "go"},
      {"notes.txt", R"({"a":1})", "json"},
      {"Makefile", "#!/bin/sh\necho hi", "shell"},
      {"build.d/Makefile", "all: x", "unknown"},  // the only dot is in a folder name
      {"types/index.d.ts", "", "typescript"},
      {"C:\\work\\Report.PDF", "JVBERi0", "pdf"},
      {"/home/u/.bashrc", "export A=1", "unknown"},  // ".bashrc" is not in the table
      {"/home/u/.bashrc", "#!/bin/bash\nexport A=1", "shell"},
      {"a.yml", "", "yaml"},
      {"a.mjs", "", "javascript"},
      {"a.xlsx", "", "xlsx"},
      {"a.weird", " [1,2]", "json"},
      {"", "<!DOCTYPE html><p>x", "html"},
      {"", "<!doctype html><p>x", "unknown"},  // the format stage's own test is case blind
      {"", "<html><body>x", "html"},
      {"", "#!/usr/bin/env bash\nls", "shell"},
      {"", "\n---\nkey: v", "yaml"},
      {"", "--- not yaml", "unknown"},
      {"", "  \n ", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectFileType(c.path, c.content), c.want) << c.path << " | " << c.content;
  }
}

TEST(FormatText, WhitespaceHTMLProbeAndRepeatedLines) {
  const std::pair<std::string, std::string> ws[] = {
      {"a\n\n\n\n\nb", "a\n\nb"},        // four blank lines become one
      {"x \t\ny\t\n", "x\ny\n"},         // trailing blanks and tabs go
      {"\n\n\n", "\n\n"},
      {"a\n \n\n\nb", "a\n\n\nb"},       // the blank line still separated the runs
      {"keep  inner  blanks", "keep  inner  blanks"},
  };
  for (const auto& [in, want] : ws) EXPECT_EQ(normalizeWhitespace(in), want) << in;
  // The quick check says "unchanged" exactly when normalizing changes nothing.
  const char* probes[] = {"", "a", "a\nb", "a\n\nb", "a\n\n\nb", "\n\n\n", "\n\n", "a ",
                          "a\t", "a \nb", "a\t\n", " \n", "\n ", "a\n \n\nb", "x\n\n",
                          "\t\tindented\n  code();\n"};
  for (std::string_view p : probes) {
    EXPECT_EQ(whitespaceNormal(p), normalizeWhitespace(p) == p) << ::testing::PrintToString(std::string(p));
  }
  for (const auto& [in, want] : ws) EXPECT_EQ(whitespaceNormal(in), in == want) << in;

  EXPECT_TRUE(isHTMLContent("<!DOCTYPE HTML><title>x</title>"));
  EXPECT_TRUE(isHTMLContent("<HEAD></head><Body>"));
  EXPECT_FALSE(isHTMLContent("<head> only"));
  EXPECT_FALSE(isHTMLContent(std::string(500, ' ') + "<html>"));

  // The marks are looked for in one walk: the same answers as lowering the
  // first 500 bytes, characters beyond ASCII included.
  auto lowered = [](std::string_view text) {
    const std::string_view head = text.substr(0, std::min<size_t>(text.size(), 500));
    if (base::LowerContains(head, "<!doctype html") || base::LowerContains(head, "<html")) return true;
    return base::LowerContains(head, "<head") && base::LowerContains(head, "<body");
  };
  const std::string html_cases[] = {
      "", "<", "<htm", "<HTML", "x <hTmL>", "<!doctype  html>", "<!DocType Html>", "<body><HEAD>",
      "<body> only", "\xC4\xB0 <html>", "\xE2\x84\xAA <Head><BODY>", "<h\xC4\xB0ml>",
      "<<html", "<head<body", "<\xE2\x84\xAAhtml>", std::string(495, 'x') + "<html>",
      std::string(496, 'x') + "<html>", std::string(495, '<') + "<HTML", std::string(10, '<'),
  };
  for (const std::string& text : html_cases) EXPECT_EQ(isHTMLContent(text), lowered(text)) << text;

  const std::pair<std::string, std::string> rep[] = {
      {"a\na\na\na", "a\na\na\na"},                          // 4 lines: never collapsed
      {"x\na\na\na\na\ny", "x\na\na\na\na\ny"},              // a run of 4 stays
      {"x\na\na\na\na\na\ny", "x\na\n[... 4 identical lines ...]\ny"},
      {"\n\n\n\n\n", "\n[... 5 identical lines ...]"},       // blank lines count too
  };
  for (const auto& [in, want] : rep) EXPECT_EQ(collapseRepeatedLines(in, 5), want) << in;
}

TEST(ApplyHeavyFormats, MarkdownTablesOfUniformArrays) {
  OptimizeConfig cfg = Off();
  cfg.FormatMarkdownTables = true;
  // Columns in key order; numbers as Go prints a float; strings escaped so
  // a bar or a line feed cannot break the table.
  EXPECT_EQ(applyHeavyFormats(
                R"([{"name":"a|b","n":1000000,"ok":true,"x":null},)"
                R"({"name":"two\nlines","n":1234567,"ok":false,"x":0.00001},)"
                R"({"name":"c","n":123456,"ok":true,"x":-2.5}])",
                cfg),
            "| n | name | ok | x |\n| --- | --- | --- | --- |\n"
            "| 1e+06 | a\\|b | true |  |\n"
            "| 1.234567e+06 | two lines | false | 1e-05 |\n"
            "| 123456 | c | true | -2.5 |\n");
  // Made even when longer than the JSON.
  EXPECT_EQ(applyHeavyFormats(R"([{"a":1},{"a":2}])", cfg), "| a |\n| --- |\n| 1 |\n| 2 |\n");
  for (std::string_view stays : {R"([{"a":1}])", R"([{"a":1},{"b":1}])", R"([{"a":1},{"a":1,"b":2}])",
                                 R"([{"a":{"b":1}},{"a":2}])", R"([{"a":[1]},{"a":2}])", R"([1,2])",
                                 R"({"a":1})", "[not json"}) {
    EXPECT_EQ(applyHeavyFormats(stays, cfg), stays);
  }
}

TEST(ApplyHeavyFormats, OrderAndEarlyReturns) {
  OptimizeConfig cfg = Off();
  cfg.FormatTOON = true;
  cfg.FormatMarkdownTables = true;
  // TOON first when it shortens the array.
  const std::string rows = R"([{"a":1},{"a":2}])";
  ASSERT_NE(JSONArrayToTOON(rows), rows);
  EXPECT_EQ(applyHeavyFormats(rows, cfg), JSONArrayToTOON(rows));

  // Path lists of the search tools, exactly these names.
  const std::string paths = R"(["src/a.go","src/b.go","src/c.go"])";
  EXPECT_EQ(applyHeavyFormats(paths, cfg, "json", "Glob"), "src/a.go\nsrc/b.go\nsrc/c.go");
  EXPECT_EQ(applyHeavyFormats(paths, cfg, "json", "grep"), "src/a.go\nsrc/b.go\nsrc/c.go");
  EXPECT_EQ(applyHeavyFormats(paths, cfg, "json", "GLOB"), paths);

  // HTML conversion ends the work even when it changes nothing.
  cfg = Off();
  cfg.FormatHTMLToMarkdown = true;
  cfg.FormatCollapseRepetition = true;
  const std::string lines = "a\na\na\na\na";
  EXPECT_EQ(applyHeavyFormats(lines, cfg, "html"), lines);
  EXPECT_EQ(applyHeavyFormats(lines, cfg, "unknown"), "a\n[... 4 identical lines ...]");
  EXPECT_EQ(applyHeavyFormats("<html><body><nav>menu</nav><h1>Title</h1><p>Some text here.</p></body></html>",
                              cfg, "html"),
            "# Title\n\nSome text here.");

  cfg = Off();
  cfg.FormatMinifyCSS = true;
  cfg.FormatStripComments = true;
  EXPECT_EQ(applyHeavyFormats("a {\n  color: red;\n}\n", cfg, "css"), "a{color:red}");
  // Code transforms only for a known type.
  const std::string go = "package main // the entry\nfunc main() {}\n";
  EXPECT_EQ(applyHeavyFormats(go, cfg, "go"), "package main\nfunc main() {}\n");
  EXPECT_EQ(applyHeavyFormats(go, cfg, "unknown"), go);
}

TEST(FormatOptimizer, WhitespaceAndInlineHTMLOfToolResults) {
  // A page of exactly `size` bytes with one style element.
  auto page = [](size_t size) {
    const std::string head = "<html><head><style>\nbody { margin: 0 }\n</style></head><body>";
    const std::string tail = "</body></html>";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::string style_note = R"(\u003c!-- [inline styles stripped, 3 lines] --\u003e)";
  const std::string at500 = page(500), at501 = page(501);
  const std::string body = fmt::format(
      R"({{"model":"m","messages":[
        {{"role":"user","content":"plain   \n\n\n\ntext stays"}},
        {{"role":"assistant","content":[{{"type":"tool_use","id":"t1","name":"Bash","input":{{}}}}]}},
        {{"role":"user","content":[{}]}},
        {{"role":"user","content":[{},{}]}},
        {{"role":"user","content":[{}]}},
        {{"role":"user","content":[{}]}}]}})",
      ResultBlock(Quoted(at500)), ResultBlock(Quoted("failed  \n\n\n\nbadly\t"), R"(,"is_error":true)"),
      R"({"type":"text","text":"stays  "})", ResultBlock(Quoted(at501)),
      ResultBlock(fmt::format(R"([{{"type":"text","text":{},"cache_control":{{"type":"ephemeral"}}}},)"
                              R"({{"type":"image","source":{{"type":"base64","media_type":"image/png","data":"AA=="}}}}])",
                              Quoted(at501 + "  \n"))));
  RequestContext ctx = ContextOf(body);
  const Messages before = *ctx.Messages;
  OptimizeConfig cfg = Off();
  cfg.FormatEnabled = cfg.FormatNormalizeWS = true;
  ASSERT_TRUE(FormatOptimizer().Apply(ctx, cfg));
  const Messages& after = *ctx.Messages;

  EXPECT_EQ(after[0].content, before[0].content);  // a plain string message is not a result
  EXPECT_EQ(after[1].content, before[1].content);
  EXPECT_EQ(after[2].content, before[2].content);  // 500 bytes: the style stays
  // The failure keeps its flag; the text block beside it keeps its bytes.
  EXPECT_EQ(after[3].content.text(),
            R"([{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"failed\n\nbadly"},)"
            R"({"type":"text","text":"stays  "}])");
  EXPECT_THAT(after[4].content.text(), HasSubstr(style_note));
  // Parts form: white space only, every other key and part kept.
  const std::string parts = after[5].content.text();
  EXPECT_THAT(parts, HasSubstr(json::Quote(at501 + "\n")));
  EXPECT_THAT(parts, HasSubstr(R"("cache_control":{"type":"ephemeral"})"));
  EXPECT_THAT(parts, HasSubstr(R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}})"));
  const int64_t saved = snapshotSize(ParseRequestContext(testing::Body(body))) - snapshotSize(ctx);
  EXPECT_GT(saved, 0);
  EXPECT_EQ(ctx.Trace->FormatBytesSaved, saved);

  // With white-space normalisation off the stage does nothing.
  RequestContext off = ContextOf(body);
  cfg.FormatNormalizeWS = false;
  ASSERT_TRUE(FormatOptimizer().Apply(off, cfg));
  EXPECT_EQ(testing::WrittenBack(off), testing::WrittenBack(ContextOf(body)));
  EXPECT_EQ(off.Trace->FormatBytesSaved, 0);
}

TEST(FormatSurvivedContent, DocumentsBecomeTextAndImages) {
  using testutil::TinyPNG;
  const std::string png = base::EncodeBase64(TinyPNG());
  const std::string image_block =
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + png + R"("}})";
  struct Case {
    std::string name, path, document;
    bool OptimizeConfig::*flag;
    std::string want;  // the content written
  };
  const Case cases[] = {
      {"pdf, upper-case extension", "/docs/Report.PDF", testutil::MakePDF({"Hello", "World"}),
       &OptimizeConfig::FormatPDFToText,
       R"([{"type":"text","text":"## Page 1\n\nHello\n\n---\n\n## Page 2\n\nWorld"}])"},
      {"docx with images only", "a.docx",
       testutil::MakeDocx(testutil::DocxDocumentXML({}),
                          {{"word/media/image1.png", TinyPNG()}, {"word/media/image2.png", TinyPNG()}}),
       &OptimizeConfig::FormatDOCXToText, "[" + image_block + "," + image_block + "]"},
      {"pptx", "deck.pptx", testutil::MakePptx({{.paragraphs = {"Intro"}}}), &OptimizeConfig::FormatPPTXToText,
       R"([{"type":"text","text":"## Slide 1\n\nIntro"}])"},
      {"xlsx", "t.xlsx", testutil::MakeXlsx({{.name = "S", .rows = {{"a", "b"}}}}),
       &OptimizeConfig::FormatXLSXToText, R"([{"type":"text","text":"| a | b |\n| --- | --- |\n"}])"},
  };
  for (const auto& c : cases) {
    const std::string content = Quoted(base::EncodeBase64(c.document));
    const Messages original = CallAndResult(
        "Read", fmt::format(R"({{"file_path":{}}})", Quoted(c.path)), ResultBlock(content, R"(,"is_error":false)"));
    OptimizeConfig cfg = Off();
    cfg.FormatEnabled = true;
    cfg.FormatCollapseRepetition = true;
    Messages m = original;
    formatSurvivedContent(m, cfg);
    EXPECT_EQ(m[1].content.text(), original[1].content.text()) << c.name << ": converter off";

    cfg.*c.flag = true;
    formatSurvivedContent(m, cfg);
    EXPECT_EQ(m[1].content.text(),
              fmt::format(R"([{{"type":"tool_result","tool_use_id":"t1","is_error":false,"content":{}}}])", c.want))
        << c.name;
  }

  // A document the converter cannot read stays as it came, untouched by the
  // text transforms too (these lines would otherwise collapse).
  OptimizeConfig cfg = Off();
  cfg.FormatEnabled = cfg.FormatPDFToText = cfg.FormatCollapseRepetition = true;
  const Messages damaged =
      CallAndResult("Read", R"({"file_path":"x.pdf"})", ResultBlock(Quoted("AAAA\nAAAA\nAAAA\nAAAA\nAAAA\nAAAA")));
  Messages m = damaged;
  formatSurvivedContent(m, cfg);
  EXPECT_EQ(m[1].content, damaged[1].content);
}

TEST(FormatSurvivedContent, TransformsByToolAndType) {
  OptimizeConfig cfg = Off();
  cfg.FormatEnabled = cfg.FormatTOON = cfg.FormatCollapseRepetition = true;
  const std::string paths = Quoted(R"(["src/a.go","src/b.go","src/c.go"])");

  // The tool name comes from the call.
  Messages m = CallAndResult("Glob", R"({"pattern":"*.go"})", ResultBlock(paths));
  formatSurvivedContent(m, cfg);
  EXPECT_EQ(m[1].content.text(),
            R"([{"type":"tool_result","tool_use_id":"t1","content":"src/a.go\nsrc/b.go\nsrc/c.go"}])");

  // Without its call the result is typed by its content alone, with no tool
  // name: the path list stays.
  m = {Msg("user", "[" + ResultBlock(paths) + "]")};
  const json::Raw before = m[0].content;
  formatSurvivedContent(m, cfg);
  EXPECT_EQ(m[0].content, before);

  // Parts form: each text part on its own, other parts kept.
  m = CallAndResult("Bash", "{}",
                    ResultBlock(R"([{"type":"text","text":"x\nx\nx\nx\nx"},{"type":"text","text":"y"},)"
                                R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}}])"));
  formatSurvivedContent(m, cfg);
  EXPECT_EQ(m[1].content.text(),
            R"([{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"x\n[... 4 identical lines ...]"},)"
            R"({"type":"text","text":"y"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}}]}])");

  // Master switch off: nothing.
  cfg.FormatEnabled = false;
  m = CallAndResult("Bash", "{}", ResultBlock(Quoted("x\nx\nx\nx\nx")));
  const Messages same = m;
  formatSurvivedContent(m, cfg);
  EXPECT_EQ(m[1].content, same[1].content);
}

}  // namespace
}  // namespace vornami::optimize

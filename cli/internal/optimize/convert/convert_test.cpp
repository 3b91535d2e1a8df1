/*
 * Runs the document converters on files built in memory and compares their texts, images and error
 * messages. The usual path is that a testutil maker or hand-written XML gives the package bytes,
 * B64 encodes them, and the test checks that the conversion succeeded before it reads the text and
 * images. The two tests on loading Poppler run in a child process, because they depend on what the
 * process has already loaded and on its file descriptor limit. The last tests feed damaged,
 * encrypted and exploding documents and pin the error texts or what is still kept.
 */
#include "optimize/convert/convert.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "testutil/documents.h"
#include "testutil/matchers.h"

namespace vornami::convert {

// GoogleTest finds this through the namespace of its argument, so it has to stay outside the
// unnamed namespace below. It prints the number of images, as their base64 would bury the text in
// a failure message.
void PrintTo(const BinaryConvertResult& r, std::ostream* os) {
  *os << "text " << ::testing::PrintToString(r.Text) << " and " << r.Images.size() << " images";
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testutil::ZipEntries;

std::string B64(const std::string& bytes) { return base::EncodeBase64(bytes); }

// What a converter should return for TinyPNG: the same bytes, only encoded.
const ExtractedImage kPNG{.MediaType = "image/png", .Data = base::EncodeBase64(testutil::TinyPNG())};

TEST(DecodeBase64Content, PaddedUnpaddedAndWrapped) {
  // These 53 bytes are two more than a multiple of three, so the encoding ends in one "=" for the
  // unpadded case to remove.
  const std::string data = "office documents arrive as base64 text, often wrapped";
  const std::string padded = base::EncodeBase64(data);
  std::string wrapped;  // a line feed every 76 characters, as mail and MIME write it
  for (size_t i = 0; i < padded.size(); i += 76) wrapped += padded.substr(i, 76) + "\r\n";
  std::string unpadded = padded;
  while (unpadded.back() == '=') unpadded.pop_back();
  // Guards the test data: with a length divisible by three there would be no padding, and the
  // unpadded case would test nothing new.
  ASSERT_NE(unpadded, padded);

  for (const std::string& in : {padded, wrapped, unpadded, "  \n" + padded + "\n\t"}) {
    auto got = decodeBase64Content(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, data);
  }
  // Input that is blank after trimming counts as absent and not as empty data. "Zm9v YmFy" is two
  // valid groups, but the blank between them is refused, unlike a line break.
  for (const std::string& in : {std::string(""), std::string(" \n "), std::string("Zm9v YmFy"),
                                std::string("not base64!")}) {
    EXPECT_FALSE(decodeBase64Content(in).has_value()) << in;
  }
}

// The suffix needs its dot, so a bare "png" is no image, and a known media folder does not help an
// unknown suffix such as .emf.
TEST(ImageMediaType, BySuffixWhateverTheCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"word/media/image1.png", "image/png"}, {"a.JPG", "image/jpeg"},  {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},                 {"a.bmp", "image/bmp"},   {"a.WebP", "image/webp"},
      {"a.svg", "image/svg+xml"},             {"a.tif", "image/tiff"},  {"a.tiff", "image/tiff"},
      {"word/media/image1.emf", ""},          {"png", ""},              {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(imageMediaType(name), want) << name;
}

// --- DOCX -------------------------------------------------------------------

constexpr std::string_view kWordNS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The text goes in unescaped, so callers must pass none with markup characters. The w prefix has
// to be declared by the document around it.
std::string Cell(std::string_view text) {
  return fmt::format("<w:tc><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:tc>", text);
}

TEST(ConvertDOCXToContent, ParagraphsTableAndImage) {
  // Each table cell is a paragraph of its own; a tab, a line break inside a
  // paragraph and an empty paragraph keep their places.
  const std::string table = "<w:tbl><w:tblPr/><w:tr>" + Cell("Name") + Cell("Size") + "</w:tr><w:tr>" +
                            Cell("widget") + Cell("3") + "</w:tr></w:tbl>" +
                            "<w:p><w:r><w:t>after</w:t><w:tab/><w:t>tab</w:t><w:br/>"
                            "<w:t>next line</w:t></w:r></w:p>";
  const std::string docx = testutil::MakeDocx(
      testutil::DocxDocumentXML({"Quarterly report", "", "Figures & notes"}, table),
      {{"word/media/image1.png", testutil::TinyPNG()}});

  auto r = ConvertDOCXToContent(B64(docx));
  ASSERT_THAT(r, testutil::IsOk());
  // The empty second paragraph appears as the blank line, cells come row by row, and the escaped
  // ampersand arrives as a plain one.
  EXPECT_EQ(r->Text,
            "Quarterly report\n\nFigures & notes\nName\nSize\nwidget\n3\nafter\ttab\nnext line");
  EXPECT_THAT(r->Images, ElementsAre(kPNG));
}

// Two entries that must be skipped come first, followed by twelve good images, two more than the
// limit of ten.
TEST(ConvertDOCXToContent, ImagesAreCappedAndFiltered) {
  ZipEntries media;
  media.emplace_back("word/media/image0.emf", "EMF bytes");         // not an image we take
  media.emplace_back("word/media/huge.png", std::string(6 << 20, 'x'));  // declared over 5 MiB
  for (int i = 1; i <= 12; ++i) {
    // The extra byte makes every image different, so the check below can tell which ones were
    // taken and in what order.
    media.emplace_back(fmt::format("word/media/image{}.png", i), testutil::TinyPNG() + char(i));
  }
  // The document has no text at all; the conversion still succeeds because it finds images.
  auto r = ConvertDOCXToContent(B64(testutil::MakeDocx(testutil::DocxDocumentXML({}), media)));
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->Text, "");
  ASSERT_THAT(r->Images, SizeIs(10));
  // The first ten PNGs in archive order.
  for (int i = 0; i < 10; ++i) {
    // Index 0 must hold image 1 and index 9 image 10. The two skipped entries therefore used up
    // none of the ten places.
    EXPECT_EQ(r->Images[i].Data, base::EncodeBase64(testutil::TinyPNG() + char(i + 1)));
  }
}

TEST(ConvertDOCXToContent, DocumentXMLEdgeCases) {
  struct Case {
    std::string name, document_xml, want;
  };
  // Leaves body and document open. The first case never closes them, as its reading ends at the
  // entity before the missing end tags could matter.
  const std::string head = fmt::format(R"(<w:document xmlns:w="{}"><w:body>)", kWordNS);
  const Case cases[] = {
      // Text before an undefined entity is kept; the rest is lost.
      {"undefined entity",
       head + "<w:p><w:r><w:t>kept</w:t></w:r></w:p><w:p><w:r><w:t>before &nbsp; after</w:t></w:r></w:p>",
       "kept\nbefore"},
      // A paragraph inside another (a text box) ends the outer one's text.
      {"nested paragraph",
       head + "<w:p><w:r><w:t>outer</w:t></w:r><w:p><w:r><w:t>box</w:t></w:r></w:p>"
              "<w:r><w:t>dropped</w:t></w:r></w:p></w:body></w:document>",
       "outer\nbox"},
      // Elements are matched by local name whatever their prefix; text
      // outside paragraphs is dropped; CDATA and character references count.
      {"other prefix",
       R"(<x:document xmlns:x="urn:anything"><x:body>stray<x:p><x:t>a&#233;<![CDATA[<b>]]></x:t></x:p>)"
       "</x:body></x:document>",
       "a\xc3\xa9<b>"},
  };
  for (const auto& c : cases) {
    auto r = ConvertDOCXToContent(B64(testutil::MakeDocx(c.document_xml)));
    ASSERT_THAT(r, testutil::IsOk()) << c.name;
    // Blanks at the end of a paragraph are trimmed, so "before " from the first case is expected
    // as "before".
    EXPECT_EQ(r->Text, c.want) << c.name;
  }
}

TEST(ConvertDOCXToContent, NoDocumentButAnImage) {
  // There is no word/document.xml in this package. An image alone is enough for success, with an
  // empty text.
  const std::string zip = testutil::MakeZip({{"[Content_Types].xml", "<Types/>"},
                                             {"word/media/image1.png", testutil::TinyPNG()}});
  auto r = ConvertDOCXToContent(B64(zip));
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->Text, "");
  EXPECT_THAT(r->Images, ElementsAre(kPNG));
}

// --- PPTX -------------------------------------------------------------------

TEST(ConvertPPTXToContent, SlidesAndTheNotesOfTheirOwnSlide) {
  // Only slide 2 has notes: its notes part is the first one, yet the notes
  // belong to slide 2. Slide 3 has no text and still uses up its number.
  const std::string pptx = testutil::MakePptx(
      {
          {.paragraphs = {"Roadmap", "Q3 plans"}},
          {.paragraphs = {"Risks"}, .notes = "Mention the supplier delay"},
          {.paragraphs = {}},
          {.paragraphs = {"Questions?"}},
      },
      {{"ppt/media/image1.png", testutil::TinyPNG()}, {"ppt/media/clip.wav", "RIFF"}});
  auto r = ConvertPPTXToContent(B64(pptx));
  ASSERT_THAT(r, testutil::IsOk());
  // Notes follow after all the slides and not below their own, which is why they repeat the slide
  // number. Slide 3 gets no section, yet the next heading says 4.
  EXPECT_EQ(r->Text,
            "## Slide 1\n\nRoadmap\nQ3 plans\n\n---\n\n"
            "## Slide 2\n\nRisks\n\n---\n\n"
            "## Slide 4\n\nQuestions?\n\n"
            "**Notes (slide 2):** Mention the supplier delay");
  // The sound file lies in the same folder and is left out by its suffix.
  EXPECT_THAT(r->Images, ElementsAre(kPNG));
}

TEST(ConvertPPTXToContent, SlidesInNumberOrder) {
  std::vector<testutil::PptxSlide> slides;
  // Twelve slides, because sorting the names as text would put slide10.xml ahead of slide9.xml.
  for (int i = 1; i <= 12; ++i) slides.push_back({.paragraphs = {fmt::format("s{}", i)}});
  auto r = ConvertPPTXToContent(B64(testutil::MakePptx(slides)));
  ASSERT_THAT(r, testutil::IsOk());
  // The headings write "Slide" with a capital letter and a blank before the number, so these
  // searches match only the slide texts.
  const size_t s9 = r->Text.find("s9"), s10 = r->Text.find("s10"), s11 = r->Text.find("s11");
  EXPECT_LT(s9, s10);
  EXPECT_LT(s10, s11);
  EXPECT_THAT(r->Text, HasSubstr("## Slide 10\n\ns10"));
}

TEST(ConvertPPTXToContent, RunsParagraphsAndImagesOnly) {
  // Runs of one paragraph are joined by blanks; text outside DrawingML
  // paragraphs (here a foreign "p") is ignored.
  const std::string slide = R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
                            R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">)"
                            R"(<p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t> first </a:t></a:r>)"
                            R"(<a:r><a:t>run</a:t></a:r></a:p><a:p/><a:p><a:r><a:t>second</a:t></a:r></a:p>)"
                            R"(<p:p>ignored</p:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>)";
  // The archive holds nothing but the slide part, so slides have to be found by their entry names.
  auto r = ConvertPPTXToContent(B64(testutil::MakeZip({{"ppt/slides/slide1.xml", slide}})));
  ASSERT_THAT(r, testutil::IsOk());
  // The blanks around " first " are trimmed before the runs are joined, and the empty paragraph
  // leaves no blank line.
  EXPECT_EQ(r->Text, "## Slide 1\n\nfirst run\nsecond");

  // Images without any slide are a success too, as with Word documents.
  r = ConvertPPTXToContent(B64(testutil::MakeZip(
      {{"ppt/media/image1.png", testutil::TinyPNG()}, {"ppt/media/image2.png", testutil::TinyPNG()}})));
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->Text, "");
  EXPECT_THAT(r->Images, SizeIs(2));
}

// --- XLSX -------------------------------------------------------------------

TEST(ConvertXLSXToText, OneSheetIsATableWithoutHeading) {
  const std::string xlsx = testutil::MakeXlsx({{.name = "Data",
                                                .rows = {{"Name", "Note"},
                                                         {"pipe", "a|b"},
                                                         {"break", "line one\nline two"},
                                                         {"short"}}}});
  auto r = ConvertXLSXToText(B64(xlsx));
  ASSERT_THAT(r, testutil::IsOk());
  // The first row becomes the table head. The pipe is escaped, the line feed turns into a blank,
  // and the one-cell row is filled up to two cells.
  EXPECT_EQ(r->Text,
            "| Name | Note |\n| --- | --- |\n| pipe | a\\|b |\n| break | line one line two |\n"
            "| short |  |\n");
  EXPECT_TRUE(r->Images.empty());
}

TEST(ConvertXLSXToText, SheetsAreHeadedAndLongSheetsCut) {
  std::vector<std::vector<std::string>> rows;
  // 250 rows against the limit of 200 leave 50 for the note about omitted rows.
  for (int i = 1; i <= 250; ++i) rows.push_back({fmt::format("r{}", i)});
  const std::string xlsx = testutil::MakeXlsx({{.name = "Long", .rows = rows},
                                               {.name = "Empty", .rows = {}},
                                               {.name = "Short", .rows = {{"a", "b"}}}});
  auto r = ConvertXLSXToText(B64(xlsx));
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_THAT(r->Text, StartsWith("## Sheet: Long\n\n| r1 |\n| --- |\n| r2 |\n"));
  // The head row r1 counts towards the 200, so r200 is the last one shown. The empty sheet between
  // the two leaves neither a heading nor a gap of its own.
  EXPECT_THAT(r->Text, HasSubstr("| r200 |\n\n*(50 more rows omitted)*\n\n\n## Sheet: Short\n\n"));
  EXPECT_THAT(r->Text, Not(HasSubstr("r201")));
  EXPECT_THAT(r->Text, Not(HasSubstr("Empty")));
  EXPECT_THAT(r->Text, ::testing::EndsWith("## Sheet: Short\n\n| a | b |\n| --- | --- |\n"));
}

TEST(ConvertXLSXToText, CellKindsAndPlaces) {
  // Numbers, booleans and inline strings beside shared ones; cells placed by
  // their references, gaps left empty.
  constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  // The sheet is named only through its relationship id, which the next part resolves to a path
  // below xl/.
  const std::string workbook = fmt::format(
      R"(<workbook xmlns="{}" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)",
      kMain);
  // The targets s.xml and strings.xml are not the customary names, so the converter passes only if
  // it follows the relationships instead of guessing paths.
  const std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/s.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="strings.xml"/>)"
      R"(</Relationships>)";
  // String 0 is plain. String 1 is made of two runs that join to "rich text", while its phonetic
  // reading "ruby" must stay out.
  const std::string strings = fmt::format(
      R"(<sst xmlns="{}"><si><t>shared</t></si><si><r><t>rich </t></r><r><t>text</t></r><rPh><t>ruby</t></rPh></si></sst>)",
      kMain);
  // B1 and the whole of row 2 are missing and must come out empty. D3 refers to string 99 of a
  // table that has two.
  const std::string sheet = fmt::format(
      R"(<worksheet xmlns="{}"><sheetData>)"
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>1</v></c></row>)"
      R"(<row r="3"><c r="A3"><v>3.25</v></c><c r="B3" t="b"><v>1</v></c>)"
      R"(<c r="C3" t="inlineStr"><is><t>inline</t></is></c><c r="D3" t="s"><v>99</v></c></row>)"
      R"(</sheetData></worksheet>)",
      kMain);
  // The sheet comes before the workbook that refers to it, so the parts cannot depend on archive
  // order.
  const std::string xlsx = testutil::MakeZip({{"xl/worksheets/s.xml", sheet},
                                              {"xl/strings.xml", strings},
                                              {"xl/workbook.xml", workbook},
                                              {"xl/_rels/workbook.xml.rels", rels}});
  auto r = ConvertXLSXToText(B64(xlsx));
  ASSERT_THAT(r, testutil::IsOk());
  // C1 lands in the third column, row 2 becomes a row of empty cells, and the boolean 1 reads
  // TRUE. The unknown string in D3 yields nothing and does not widen the table to four columns.
  EXPECT_EQ(r->Text,
            "| shared |  | rich text |\n| --- | --- | --- |\n|  |  |  |\n| 3.25 | TRUE | inline |\n");
}

// --- PDF --------------------------------------------------------------------

TEST(ConvertPDFToText, PagesWithTextOnly) {
  auto r = ConvertPDFToText(B64(testutil::MakePDF({"First page", "Second page\nwith two lines"})));
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->Text, "## Page 1\n\nFirst page\n\n---\n\n## Page 2\n\nSecond page\nwith two lines");
  EXPECT_TRUE(r->Images.empty());

  // An empty page gives no section and no separator, but the page after it keeps its real number,
  // 3.
  r = ConvertPDFToText(B64(testutil::MakePDF({"one", "", "three"})));
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->Text, "## Page 1\n\none\n\n---\n\n## Page 3\n\nthree");
}

// Poppler and the libraries it pulls in are loaded by the first PDF read,
// not at the start of every run: checked in a fresh process of this test
// binary, where no other case has read a PDF yet.
bool PopplerMapped() {
  // Linux lists every file mapped into the process here, shared libraries included.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libpoppler") != std::string::npos) return true;
  }
  return false;
}

TEST(ConvertPDFToText, PopplerLoadsWithTheFirstPDF) {
  // The threadsafe style starts the test binary again for the child. A plain fork would inherit a
  // Poppler that an earlier test had already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step failed: 2 when Poppler was mapped before any PDF was read, 3
  // when the conversion went wrong, and 4 when Poppler was still not mapped afterwards.
  EXPECT_EXIT(
      {
        if (PopplerMapped()) std::_Exit(2);
        auto r = ConvertPDFToText(B64(testutil::MakePDF({"loaded"})));
        if (!r || r->Text != "## Page 1\n\nloaded") std::_Exit(3);
        std::_Exit(PopplerMapped() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A reader that could not be opened says why, and the next PDF tries again:
// here no file descriptor is free for the in-memory file at first.
TEST(ConvertPDFToText, AReaderThatCouldNotOpenIsTriedAgain) {
  // In a child process the lowered limit and the used-up descriptors end with the child and cannot
  // disturb other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit drops to 256 so that opening /dev/null soon runs out of descriptors. The first read
  // must then fail, and after the descriptors are closed the second must succeed, which shows that
  // the failure was not remembered. Exit code 2 means the limit could not be set, 3 a wrong first
  // result, and 4 a failed retry.
  EXPECT_EXIT(
      {
        const std::string pdf = testutil::MakePDF({"second try"});
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 256;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(2);
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        auto st = ForEachPDFPage(pdf, 10, [](int, std::string_view) { return true; });
        if (st || st.error().code() != base::ErrorCode::kUnavailable ||
            st.error().message() != "pdf: the PDF reader cannot be loaded: memfd_create: Too many open files") {
          // Reached also when the first read succeeds; st is tested first, so its error is read
          // only after a failure.
          std::_Exit(3);
        }
        for (int fd : filler) ::close(fd);
        auto r = ConvertPDFToText(B64(pdf));
        std::_Exit(r && r->Text == "## Page 1\n\nsecond try" ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- damaged and hostile documents ------------------------------------------

TEST(Converters, DamagedAndHostileDocumentsGiveErrorTexts) {
  // Sound documents to start from: cases below cut them short or hand one to the wrong converter.
  const std::string docx = testutil::MakeDocx(testutil::DocxDocumentXML({"Hello"}));
  const std::string pdf = testutil::MakePDF({"Hello"});
  struct Case {
    std::string name;
    base::Result<BinaryConvertResult> got;
    // Only the start is compared, so the XML case need not repeat the parser's own wording after
    // "xml: ".
    std::string error;  // the start of the error text
  };
  // The conversions run while this table is built, so all of them have finished before the first
  // check.
  const Case cases[] = {
      {"not base64", ConvertDOCXToContent("%%% not base64 %%%"), "docx: content is not base64"},
      {"empty", ConvertPPTXToContent("   "), "pptx: content is not base64"},
      {"not a zip", ConvertXLSXToText(B64("plain text, no archive")),
       "xlsx: not a readable zip archive (damaged or truncated)"},
      {"truncated zip", ConvertDOCXToContent(B64(docx.substr(0, docx.size() / 2))),
       "docx: not a readable zip archive (damaged or truncated)"},
      {"invalid xml", ConvertDOCXToContent(B64(testutil::MakeDocx("<w:document><w:p>unclosed"))),
       "docx: word/document.xml: xml: "},
      {"no text", ConvertDOCXToContent(B64(testutil::MakeDocx(testutil::DocxDocumentXML({"", ""})))),
       "docx: no text or images found"},
      {"path escape", ConvertDOCXToContent(B64(testutil::MakeZip({{"../../etc/evil.xml", "x"}}))),
       "docx: zip entry \"../../etc/evil.xml\" escapes the package"},
      {"absolute path", ConvertPPTXToContent(B64(testutil::MakeZip({{"/etc/passwd", "x"}}))),
       "pptx: zip entry \"/etc/passwd\" escapes the package"},
      {"workbook without sheets",
       ConvertXLSXToText(B64(testutil::MakeXlsx({}))), "xlsx: the workbook has no sheets"},
      {"no workbook", ConvertXLSXToText(B64(testutil::MakeZip({{"a.txt", "x"}}))),
       "xlsx: no workbook (xl/workbook.xml) in the archive"},
      {"encrypted pdf", ConvertPDFToText(B64(testutil::MakePDF({"secret"}, true))),
       "pdf: the document is encrypted with a password"},
      {"truncated pdf", ConvertPDFToText(B64(pdf.substr(0, 40))),
       "pdf: cannot open the document (damaged or not a PDF)"},
      {"pdf without text", ConvertPDFToText(B64(testutil::MakePDF({"", ""}))),
       "pdf: no page has any text"},
      {"not a pdf", ConvertPDFToText(B64(docx)), "pdf: cannot open the document (damaged or not a PDF)"},
  };
  for (const auto& c : cases) {
    // Stops the test on a success, since there would be no error to read in the next lines.
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_THAT(c.got.error().message(), StartsWith(c.error)) << c.name;
    // The encrypted PDF is no exception: ConvertPDFToText reports it as an invalid argument,
    // although ForEachPDFPage has a code of its own for a locked document.
    EXPECT_EQ(c.got.error().code(), base::ErrorCode::kInvalidArgument) << c.name;
  }
}

TEST(Converters, ZipBombsStopAtTheCaps) {
  // The real member cap: a document part that inflates past 64 MiB from a
  // few kilobytes.
  const std::string bomb = testutil::MakeDocx(std::string((64 << 20) + 1, ' '));
  // Shows that the archive itself is small, so the failure comes from the inflated size, which is
  // one byte over the cap.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto r = ConvertDOCXToContent(B64(bomb));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "docx: zip member \"word/document.xml\" inflates beyond 67108864 bytes");

  // The document cap, across members each under the member cap.
  const Limits small{.MaxMemberBytes = 1 << 20, .MaxTotalBytes = 3 << 20};
  ZipEntries slides;
  for (int i = 1; i <= 5; ++i) {
    slides.emplace_back(fmt::format("ppt/slides/slide{}.xml", i), std::string(1000000, ' '));
  }
  r = ConvertPPTXToContent(B64(testutil::MakeZip(slides)), small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "pptx: zip archive inflates beyond 3145728 bytes");

  // One shared string in every cell of a wide sheet.
  std::vector<std::vector<std::string>> rows(100, std::vector<std::string>(100, "same text"));
  // The 100 by 100 cells of 9 characters make 90000 bytes of cell text, well over the 50000
  // allowed here, though the string itself is short.
  r = ConvertXLSXToText(B64(testutil::MakeXlsx({{.name = "S", .rows = rows}})),
                        {.MaxTextBytes = 50000});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "xlsx: the sheets' text grows beyond 50000 bytes");

  // Entities that expand a billion-fold: the XML reader stops them early,
  // and the text read before that point is all there is.
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY l0 "lol">)";
  // Each entity is ten times the one before it, so l9 stands for a billion copies of "lol", about
  // 3 GB of text.
  for (int i = 1; i <= 9; ++i) {
    std::string ten;
    for (int k = 0; k < 10; ++k) ten += fmt::format("&l{};", i - 1);
    laughs += fmt::format(R"(<!ENTITY l{} "{}">)", i, ten);
  }
  laughs +=
      R"(]><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      R"(<w:body><w:p><w:r><w:t>before</w:t></w:r></w:p><w:p><w:r><w:t>&l9;</w:t></w:r></w:p>)"
      R"(</w:body></w:document>)";
  r = ConvertDOCXToContent(B64(testutil::MakeZip({{"word/document.xml", laughs}})));
  // Stopping the expansion is not an error: the document converts with the text collected up to
  // then.
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_THAT(r->Text, StartsWith("before\nlollol"));
  // The point where the reader stops is not pinned, only that some copies came through and that
  // the text stays below 64 MiB.
  EXPECT_LT(r->Text.size(), size_t{64} << 20);

  // A damaged image (its checksum fails) is left out; the rest stays.
  std::string zip = testutil::MakeZip({{"word/document.xml", testutil::DocxDocumentXML({"text"})},
                                       {"word/media/image1.png", testutil::TinyPNG()}},
                                      /*store=*/true);
  // The entries are stored uncompressed, so the image bytes can be found in the archive as they
  // are.
  const size_t at = zip.find(testutil::TinyPNG());
  ASSERT_NE(at, std::string::npos);
  // Changes one byte inside the image data. The entry's headers stay intact, so it is still found
  // and fails only on its checksum.
  zip[at + 20] ^= 0x55;
  r = ConvertDOCXToContent(B64(zip));
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->Text, "text");
  EXPECT_TRUE(r->Images.empty());
}

}  // namespace
}  // namespace vornami::convert

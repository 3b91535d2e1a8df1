/*
 * Builds small Office files, PDFs and a PNG in memory and returns them as byte strings. Each
 * Office format has a function that lists its parts as name and content pairs, and a thin one that
 * packs that list with MakeZip, so a caller can change the parts before packing. The parts refer
 * to each other by relationship ids counted from 1, so the order in which links are collected must
 * match the ids written in the main part. The PDF is assembled by hand, with byte offsets recorded
 * as its objects are appended.
 */
#include "testutil/documents.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

#include <fmt/format.h>

namespace vornami::testutil {

namespace {

// The write callback for libarchive: out is the string given when the archive was opened.
// Returning n says that all bytes were taken; a smaller value would mean a partial write.
la_ssize_t Append(archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

// Works character by character on the input, so the & of an entity it has just added is not
// escaped again: "a<b & c" becomes "a&lt;b &amp; c". Single quotes pass through, so attribute
// values must stand in double quotes.
std::string Esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Goes at the very start of a part, as an XML declaration may have nothing before it.
constexpr std::string_view kXmlHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kRelsNS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kRelBase =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Ids follow the position in the list: the first link is rId1, the second rId2. Types are the
// short endings that complete kRelBase, and targets go in unescaped, so they must already be valid
// in an attribute.
std::string Rels(const std::vector<std::pair<std::string, std::string>>& type_targets) {
  std::string out = fmt::format("{}<Relationships xmlns=\"{}\">", kXmlHead, kRelsNS);
  int id = 1;
  for (const auto& [type, target] : type_targets) {
    out += fmt::format(R"(<Relationship Id="rId{}" Type="{}{}" Target="{}"/>)", id++, kRelBase, type,
                       target);
  }
  return out + "</Relationships>";
}

// The main part alone gets a type of its own; other .xml parts fall under the plain XML default.
// The slash before the part name is added here, so callers pass it without one.
std::string ContentTypes(std::string_view main_type, std::string_view main_part) {
  return fmt::format(
      R"({}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Default Extension="png" ContentType="image/png"/>)"
      R"(<Override PartName="/{}" ContentType="{}"/></Types>)",
      kXmlHead, main_part, main_type);
}

// Turns a column index from 0 into letters, counting without a zero digit: 0 is A, 25 is Z, 26 is
// AA. For 27, n is 28, which gives B, then n becomes 1, which puts A in front: AB.
std::string ColumnName(size_t i) {
  std::string name;
  for (size_t n = i + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), char('A' + (n - 1) % 26));
  return name;
}

// Parentheses delimit a PDF string and the backslash escapes, so all three get a backslash: a(b
// becomes (a\(b).
std::string PdfString(std::string_view s) {
  std::string out = "(";
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

}  // namespace

std::string MakeZip(const ZipEntries& entries, bool store) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, store ? "zip:compression=store" : "zip:compression=deflate");
  // A last block size of 1 turns off padding, so the string ends where the zip data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, &Append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // Must be set before the header is written, because libarchive takes no more data for an entry
    // than its declared size.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    // A fixed time keeps the clock out of the archive.
    archive_entry_set_mtime(e, 1700000000, 0);
    if (archive_write_header(a, e) != ARCHIVE_OK ||
        archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      throw std::runtime_error(archive_error_string(a));
    }
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory through Append, so it must happen before out is
  // returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string TinyPNG() {
  static const char kPng[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
      "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63"
      "\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44"
      "\xae\x42\x60\x82";
  // The explicit length keeps the zero bytes inside the image, where a plain conversion would stop
  // at the first one; the 1 taken off is the literal's own terminator.
  return std::string(kPng, sizeof kPng - 1);
}

// Paragraph text is escaped, but body_suffix goes in as it is, so it must be well-formed XML that
// is valid inside the body.
std::string DocxDocumentXML(const std::vector<std::string>& paragraphs, const std::string& body_suffix) {
  std::string out = fmt::format(
      R"({}<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>)",
      kXmlHead);
  for (const auto& p : paragraphs) {
    // An empty string still gives a paragraph, so the count stays the same. The space attribute
    // keeps blanks at the ends of the text.
    out += p.empty() ? "<w:p/>"
                     : fmt::format(R"(<w:p><w:r><w:t xml:space="preserve">{}</w:t></w:r></w:p>)", Esc(p));
  }
  return out + body_suffix + "</w:body></w:document>";
}

std::string MakeDocx(const std::string& document_xml, const ZipEntries& extra) {
  return MakeZip(DocxParts(document_xml, extra));
}

ZipEntries DocxParts(const std::string& document_xml, const ZipEntries& extra) {
  ZipEntries entries = {
      {"[Content_Types].xml",
       ContentTypes("application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
                    "word/document.xml")},
      {"_rels/.rels", Rels({{"officeDocument", "word/document.xml"}})},
      {"word/document.xml", document_xml},
  };
  // Extra parts are appended and replace nothing: a name already in the list would appear twice. A
  // document_xml that uses relationship ids needs its own rels part among them.
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

std::string PptxSlideXML(const std::vector<std::string>& paragraphs) {
  std::string out = fmt::format(
      R"({}<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
      R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">)"
      R"(<p:cSld><p:spTree><p:sp><p:txBody><a:bodyPr/>)",
      kXmlHead);
  for (const auto& p : paragraphs) {
    out += p.empty() ? "<a:p/>" : fmt::format("<a:p><a:r><a:t>{}</a:t></a:r></a:p>", Esc(p));
  }
  return out + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

std::string MakePptx(const std::vector<PptxSlide>& slides, const ZipEntries& extra) {
  return MakeZip(PptxParts(slides, extra));
}

ZipEntries PptxParts(const std::vector<PptxSlide>& slides, const ZipEntries& extra) {
  ZipEntries entries = {
      {"[Content_Types].xml",
       ContentTypes("application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
                    "ppt/presentation.xml")},
      {"_rels/.rels", Rels({{"officeDocument", "ppt/presentation.xml"}})},
  };
  std::string presentation = fmt::format(
      R"({}<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><p:sldIdLst>)",
      kXmlHead);
  std::vector<std::pair<std::string, std::string>> pres_rels;
  int notes_count = 0;
  for (size_t i = 0; i < slides.size(); ++i) {
    const size_t n = i + 1;
    // Slide ids start at 256, the lowest value the format allows. The rId must equal the slide's
    // place in pres_rels, which holds because each round adds exactly one link.
    presentation += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 255 + n, n);
    pres_rels.emplace_back("slide", fmt::format("slides/slide{}.xml", n));
    entries.emplace_back(fmt::format("ppt/slides/slide{}.xml", n), PptxSlideXML(slides[i].paragraphs));
    // The layout link comes first, so a notes link, when there is one, is rId2.
    std::vector<std::pair<std::string, std::string>> slide_rels = {
        {"slideLayout", "../slideLayouts/slideLayout1.xml"}};
    if (!slides[i].notes.empty()) {
      // Notes have their own count: if slides 1 and 3 have notes, they become notesSlide1 and
      // notesSlide2.
      const int m = ++notes_count;
      slide_rels.emplace_back("notesSlide", fmt::format("../notesSlides/notesSlide{}.xml", m));
      std::string notes = PptxSlideXML({slides[i].notes});
      // A notes part is a <p:notes> with the same text body.
      notes.replace(notes.find("<p:sld "), 7, "<p:notes ");
      // The slide's own text cannot match either search, because Esc has turned its < into &lt;.
      notes.replace(notes.rfind("</p:sld>"), 8, "</p:notes>");
      entries.emplace_back(fmt::format("ppt/notesSlides/notesSlide{}.xml", m), notes);
      // The notes link back to their slide, by slide number n and not by notes number m.
      entries.emplace_back(fmt::format("ppt/notesSlides/_rels/notesSlide{}.xml.rels", m),
                           Rels({{"slide", fmt::format("../slides/slide{}.xml", n)}}));
    }
    entries.emplace_back(fmt::format("ppt/slides/_rels/slide{}.xml.rels", n), Rels(slide_rels));
  }
  // Added after the loop, since the slide list is complete only then.
  entries.emplace_back("ppt/presentation.xml", presentation + "</p:sldIdLst></p:presentation>");
  entries.emplace_back("ppt/_rels/presentation.xml.rels", Rels(pres_rels));
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

std::string MakeXlsx(const std::vector<XlsxSheet>& sheets) { return MakeZip(XlsxParts(sheets)); }

ZipEntries XlsxParts(const std::vector<XlsxSheet>& sheets) {
  constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  ZipEntries entries = {
      {"[Content_Types].xml",
       ContentTypes("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
                    "xl/workbook.xml")},
      {"_rels/.rels", Rels({{"officeDocument", "xl/workbook.xml"}})},
  };
  std::string workbook = fmt::format(
      R"({}<workbook xmlns="{}" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)",
      kXmlHead, kMain);
  std::vector<std::pair<std::string, std::string>> rels;
  // One string table serves all sheets, so it lives outside the sheet loop.
  std::vector<std::string> strings;
  for (size_t i = 0; i < sheets.size(); ++i) {
    workbook += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", Esc(sheets[i].name), i + 1,
                            i + 1);
    rels.emplace_back("worksheet", fmt::format("worksheets/sheet{}.xml", i + 1));
    std::string sheet = fmt::format(R"({}<worksheet xmlns="{}"><sheetData>)", kXmlHead, kMain);
    for (size_t r = 0; r < sheets[i].rows.size(); ++r) {
      sheet += fmt::format(R"(<row r="{}">)", r + 1);
      for (size_t c = 0; c < sheets[i].rows[r].size(); ++c) {
        const std::string& text = sheets[i].rows[r][c];
        // An empty cell is left out, and later ones keep their place because the reference comes
        // from c: a row of "a", "", "b" gives A1 and C1.
        if (text.empty()) continue;
        // The cell holds the index its text is about to get, so the size must be read before the
        // push. Repeated texts get separate entries, which is why both counts in the table are the
        // same.
        sheet += fmt::format(R"(<c r="{}{}" t="s"><v>{}</v></c>)", ColumnName(c), r + 1, strings.size());
        strings.push_back(text);
      }
      sheet += "</row>";
    }
    entries.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", i + 1), sheet + "</sheetData></worksheet>");
  }
  // Added after the sheets so that they keep rId1 onwards; with two sheets the string table is
  // rId3.
  rels.emplace_back("sharedStrings", "sharedStrings.xml");
  entries.emplace_back("xl/workbook.xml", workbook + "</sheets></workbook>");
  entries.emplace_back("xl/_rels/workbook.xml.rels", Rels(rels));
  // Excel writes the string table after the sheets.
  std::string sst = fmt::format(R"({}<sst xmlns="{}" count="{}" uniqueCount="{}">)", kXmlHead, kMain,
                                strings.size(), strings.size());
  for (const auto& s : strings) sst += fmt::format(R"(<si><t xml:space="preserve">{}</t></si>)", Esc(s));
  entries.emplace_back("xl/sharedStrings.xml", sst + "</sst>");
  return entries;
}

std::string MakePDF(const std::vector<std::string>& pages, bool password_locked) {
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content
  // stream per page, then the security handler.
  std::vector<std::string> objects(3);
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  std::string kids;
  for (const auto& text : pages) {
    // Object numbers are the vector index plus 1. The first page is object 4 and its content 5,
    // the second page 6 and 7, so the content must be pushed straight after its page.
    const size_t page_id = objects.size() + 1;
    kids += fmt::format("{} 0 R ", page_id);
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        page_id + 1));
    std::string stream;
    if (!text.empty()) {
      // Starts at 72, 720 with a line step of 14, which is how far each T* moves down.
      stream = "BT /F1 12 Tf 72 720 Td 14 TL";
      size_t start = 0;
      for (;;) {
        // Splits at newlines: "a\nb" shows (a) and then (b) one step lower. A newline at the end
        // gives one last empty string.
        size_t nl = text.find('\n', start);
        stream += " " + PdfString(text.substr(start, nl == std::string::npos ? nl : nl - start)) + " Tj T*";
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      stream += " ET";
    }
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
  }
  // The page tree waits until now because it needs the numbers of all pages.
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  std::string trailer_extra;
  if (password_locked) {
    // The standard handler with arbitrary O and U values: the empty user
    // password does not match, so a reader needs a password to open it.
    objects.push_back(fmt::format("<< /Filter /Standard /V 1 /R 2 /O <{}> /U <{}> /P -4 >>",
                                  std::string(64, 'a'), std::string(64, 'b')));
    // The handler was pushed last, so the size is its object number and the page numbers are the
    // same with or without it.
    trailer_extra = fmt::format(" /Encrypt {} 0 R /ID [<{}> <{}>]", objects.size(), std::string(32, '1'),
                                std::string(32, '1'));
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the byte position of its "N 0 obj" line;
    // anything put in front of the objects must be added before this loop.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const size_t xref = pdf.size();
  // The count includes the free entry for object 0, so a PDF with one page has 5 objects and 6
  // entries.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes, so the blank before the newline has to stay.
  for (size_t off : offsets) pdf += fmt::format("{:010d} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R{} >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                     trailer_extra, xref);
  return pdf;
}

}  // namespace vornami::testutil

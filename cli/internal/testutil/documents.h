// Small real documents made in memory for tests of the document converters
// and of whatever feeds them: zip packages (DOCX, PPTX, XLSX) written with
// libarchive, hand-laid PDFs, a 1x1 PNG. Every builder gives the file's
// bytes; base::EncodeBase64 turns them into a tool result.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vornami::testutil {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// A zip archive of the entries in this order (deflated unless `store`).
std::string MakeZip(const ZipEntries& entries, bool store = false);

// A valid 1x1 PNG image.
std::string TinyPNG();

// The parts every package carries, plus the given ones. The *Parts forms
// give the package's entries (to damage one before zipping).
std::string MakeDocx(const std::string& document_xml, const ZipEntries& extra = {});
ZipEntries DocxParts(const std::string& document_xml, const ZipEntries& extra = {});
// word/document.xml holding these paragraphs (Word's namespaces, one run each).
std::string DocxDocumentXML(const std::vector<std::string>& paragraphs,
                            const std::string& body_suffix = "");

// A presentation; each slide's text as DrawingML paragraphs (one per entry).
// notes[i] non-empty gives slide i+1 a notes part linked from the slide; the
// notes parts are numbered in the order they are created, so slide 2's notes
// alone are notesSlide1.xml.
struct PptxSlide {
  std::vector<std::string> paragraphs{};
  std::string notes{};
};
std::string MakePptx(const std::vector<PptxSlide>& slides, const ZipEntries& extra = {});
ZipEntries PptxParts(const std::vector<PptxSlide>& slides, const ZipEntries& extra = {});
std::string PptxSlideXML(const std::vector<std::string>& paragraphs);

// A workbook; every cell text goes through the shared-string table.
struct XlsxSheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
};
std::string MakeXlsx(const std::vector<XlsxSheet>& sheets);
ZipEntries XlsxParts(const std::vector<XlsxSheet>& sheets);

// A PDF with one page per text (Helvetica; "\n" starts a new line); an
// empty text gives a page without text. `password_locked` adds a standard
// security handler whose user password is not empty.
std::string MakePDF(const std::vector<std::string>& pages, bool password_locked = false);

}  // namespace vornami::testutil

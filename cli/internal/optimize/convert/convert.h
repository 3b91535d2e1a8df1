// Document converters: office files, PDFs and HTML pages as compact text for a
// model. Binary documents arrive as base64 text (a tool result); each
// converter decodes it, reads the package or document from memory and
// returns its text with page, slide or sheet headings, and the images it
// could take. HTML becomes Markdown.
//
//   zip.cpp       the bounded zip reader, extractZipImage
//   xml.cpp       expat with namespaces, as a token stream
//   docx.cpp      ConvertDOCXToContent
//   pptx.cpp      ConvertPPTXToContent, extractPPTXSlideText
//   xlsx.cpp      ConvertXLSXToText
//   pdf.cpp       ConvertPDFToText, ForEachPDFPage (through pdf_module.cpp,
//                 the Poppler module opened at the first PDF)
//   markdown.cpp  ConvertHTMLToMarkdown (gumbo and our Markdown writer),
//                 escapeMDCell and the Markdown table rows
//
// Documents are outside input. Zip members are read under caps (a zip bomb
// fails), entry names that climb out of the package are refused, and a
// damaged file gives an error text; nothing here throws or writes to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vornami::convert {

struct ExtractedImage {
  std::string MediaType;  // "image/png", ...
  std::string Data;       // the image bytes in standard base64 with padding

  friend bool operator==(const ExtractedImage&, const ExtractedImage&) = default;
};

struct BinaryConvertResult {
  std::string Text;
  std::vector<ExtractedImage> Images;  // in archive order
};

// How much one office document may inflate to. The defaults fit real
// documents many times over; tests shrink them.
struct Limits {
  int64_t MaxMemberBytes = int64_t{64} << 20;  // one zip member
  int64_t MaxTotalBytes = int64_t{256} << 20;  // all members read from one document
  // The text of a workbook: one shared string may fill thousands of cells.
  int64_t MaxTextBytes = int64_t{32} << 20;
};

// Images larger than this are left out (declared or read size).
inline constexpr int64_t kMaxImageBytes = 5 * 1024 * 1024;
// Images taken from one document.
inline constexpr size_t kMaxImages = 10;

// The trimmed text decoded as standard base64, padded or else unpadded (line
// breaks inside skipped); absent for an empty text or one that is neither.
std::optional<std::string> decodeBase64Content(std::string_view text);

// The media type of an image entry by its (case-blind) suffix; empty when
// the name is not an image's.
std::string_view imageMediaType(std::string_view name);

// A cell text safe inside a Markdown table row: "|" as "\|", line feeds as
// blanks.
std::string escapeMDCell(std::string_view cell);

// Every converter fails with a text that begins with the document kind
// ("docx: ", "pptx: ", "xlsx: ", "pdf: "): not base64, not a zip archive,
// damaged, too large when inflated, encrypted, or nothing found in it.

// The paragraphs of word/document.xml, one per line, and up to 10 images of
// word/media/.
base::Result<BinaryConvertResult> ConvertDOCXToContent(std::string_view base64_text,
                                                       const Limits& limits = {});
// "## Slide N" sections, then "**Notes (slide N):**" paragraphs, and up to 10
// images of ppt/media/.
base::Result<BinaryConvertResult> ConvertPPTXToContent(std::string_view base64_text,
                                                       const Limits& limits = {});
// Each sheet as a Markdown table (at most 200 rows), headed "## Sheet: name"
// when the workbook has more than one.
base::Result<BinaryConvertResult> ConvertXLSXToText(std::string_view base64_text,
                                                    const Limits& limits = {});
// "## Page N" sections of the pages that have text, separated by "---".
base::Result<BinaryConvertResult> ConvertPDFToText(std::string_view base64_text);
// Reads a PDF (raw bytes) and hands `page` the text of each page in reading
// order (index from 0, possibly empty) until it returns false or `max_pages`
// pages were read. Fails with "pdf: ..." on a document that cannot be
// opened or has no pages (kInvalidArgument), one locked by a password
// (kPermissionDenied), or a fault inside the reader (kUnknown).
base::Status ForEachPDFPage(std::string_view bytes, int max_pages,
                            const std::function<bool(int index, std::string_view text)>& page);

// The page as Markdown without scripts, styles, navigation, headers, footers,
// asides and comments. Fails, before parsing, on a page over 4 MiB, one
// whose elements nest deeper than 512 levels, or one whose stray formatting
// tags would make the parser's work explode ("html: ...").
base::Result<std::string> HTMLToMarkdown(std::string_view html);
// Whether gumbo can parse the page at a bounded cost (its size, nesting and
// stray formatting tags, as above); every parse of outside HTML asks first.
base::Status CheckHTMLParseable(std::string_view page);
// HTMLToMarkdown when it succeeds with a shorter text; the input otherwise.
std::string ConvertHTMLToMarkdown(std::string_view html);

// Markdown table lines: "| a | b |\n" with every cell through escapeMDCell,
// padded with empty cells to `width`; the rule "| --- | --- |\n".
void AppendMarkdownTableRow(std::string& out, const std::vector<std::string>& cells, size_t width);
void AppendMarkdownTableRule(std::string& out, size_t width);

}  // namespace vornami::convert

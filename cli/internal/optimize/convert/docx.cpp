#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/convert/convert.h"
#include "optimize/convert/internal/package.h"
#include "optimize/convert/internal/xml.h"
#include "optimize/convert/internal/zip.h"

namespace vornami::convert {

namespace {

// Paragraphs by local name, whatever their namespace: every "p" starts a
// line, "br" breaks one, "tab" is a tab; text counts only inside a
// paragraph.
class DocxText : public XmlHandler {
 public:
  void Start(std::string_view, std::string_view local, const char**) override {
    if (local == "p") {
      if (!text_.empty()) text_ += '\n';
      in_paragraph_ = true;
    } else if (local == "br") {
      text_ += '\n';
    } else if (local == "tab") {
      text_ += '\t';
    }
  }
  void End(std::string_view, std::string_view local) override {
    if (local == "p") in_paragraph_ = false;
  }
  void Text(std::string_view text) override {
    if (in_paragraph_) text_.append(text);
  }
  std::string Take() { return base::TrimSpace(text_); }

 private:
  std::string text_;
  bool in_paragraph_ = false;
};

// The text of word/document.xml. A malformed or damaged part gives the text
// before the fault, with the fault beside it for the caller's message; only
// a cap fails.
struct DocxPart {
  std::string text;
  std::optional<base::Error> xml_error;
};

base::Result<DocxPart> extractDOCXText(ZipReader& zip) {
  DocxText handler;
  auto st = StreamXml(zip, handler);
  if (!st && zip.CapExceeded()) return std::unexpected(st.error());
  DocxPart part;
  if (!st) part.xml_error = st.error();
  part.text = handler.Take();
  return part;
}

}  // namespace

base::Result<BinaryConvertResult> ConvertDOCXToContent(std::string_view base64_text,
                                                       const Limits& limits) {
  auto zip = OpenPackage("docx", base64_text, limits);
  if (!zip) return std::unexpected(zip.error());

  BinaryConvertResult out;
  std::optional<base::Error> xml_error;
  for (;;) {
    auto more = (*zip)->Next();
    if (!more) return std::unexpected(base::Error::Wrap("docx", more.error()));
    if (!*more) break;
    const std::string& name = (*zip)->Name();
    if (name == "word/document.xml") {
      auto part = extractDOCXText(**zip);
      // Only a cap ends the conversion.
      if (!part) return std::unexpected(base::Error::Wrap("docx", part.error()));
      if (!part->text.empty()) out.Text = std::move(part->text);
      if (part->xml_error) {
        xml_error = base::Error::Wrap("word/document.xml", *part->xml_error);
      }
    } else if (name.starts_with("word/media/") && out.Images.size() < kMaxImages) {
      if (auto img = extractZipImage(**zip)) out.Images.push_back(std::move(*img));
    }
  }
  if (out.Text.empty() && out.Images.empty()) {
    if (xml_error) return std::unexpected(base::Error::Wrap("docx", *xml_error));
    return std::unexpected(KindError("docx", "no text or images found"));
  }
  return out;
}

}  // namespace vornami::convert

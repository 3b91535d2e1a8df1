#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "base/text.h"
#include "optimize/convert/convert.h"

namespace vornami::convert {

namespace {

base::Error PdfError(std::string_view what, base::ErrorCode code = base::ErrorCode::kInvalidArgument) {
  return base::Error(fmt::format("pdf: {}", what), code);
}

void Silent(const std::string&, void*) {}

// Poppler reports every oddity of a damaged file on stderr; the readers
// give their own error instead. Its global state is set once and documents
// are read one at a time.
std::mutex& PopplerLock() {
  static std::mutex mu;
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&Silent, nullptr); });
  return mu;
}

}  // namespace

base::Status ForEachPDFPage(std::string_view bytes, int max_pages,
                            const std::function<bool(int, std::string_view)>& page) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(PdfError("document too large"));
  std::lock_guard lock(PopplerLock());
  try {
    // Poppler reads the bytes in place; they outlive the document.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return std::unexpected(PdfError("cannot open the document (damaged or not a PDF)"));
    if (doc->is_locked()) {
      return std::unexpected(
          PdfError("the document is encrypted with a password", base::ErrorCode::kPermissionDenied));
    }
    const int pages = doc->pages();
    if (pages <= 0) return std::unexpected(PdfError("the document has no pages"));
    for (int i = 0; i < pages && i < max_pages; ++i) {
      std::unique_ptr<poppler::page> p(doc->create_page(i));
      std::vector<char> utf8;
      if (p) utf8 = p->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      if (!page(i, std::string_view(utf8.data(), utf8.size()))) break;
    }
  } catch (const std::exception& e) {
    return std::unexpected(PdfError(fmt::format("malformed document: {}", e.what()), base::ErrorCode::kUnknown));
  }
  return {};
}

base::Result<BinaryConvertResult> ConvertPDFToText(std::string_view base64_text) {
  auto bytes = decodeBase64Content(base64_text);
  if (!bytes) return std::unexpected(PdfError("content is not base64"));
  BinaryConvertResult out;
  auto st = ForEachPDFPage(*bytes, INT_MAX, [&out](int i, std::string_view raw) {
    std::string text = base::TrimSpace(raw);
    if (text.empty()) return true;
    if (!out.Text.empty()) out.Text += "\n\n---\n\n";
    out.Text += fmt::format("## Page {}\n\n{}", i + 1, text);
    return true;
  });
  // Every failure of a document is bad input to the converters' callers.
  if (!st) return std::unexpected(base::Error(st.error().message(), base::ErrorCode::kInvalidArgument));
  if (out.Text.empty()) return std::unexpected(PdfError("no page has any text"));
  return out;
}

}  // namespace vornami::convert

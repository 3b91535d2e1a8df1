#include <climits>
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

base::Error Fail(std::string_view what) {
  return base::Error(fmt::format("pdf: {}", what), base::ErrorCode::kInvalidArgument);
}

void Silent(const std::string&, void*) {}

// Poppler reports every oddity of a damaged file on stderr; the converter
// gives its own error instead. Its global state is set once and documents
// are read one at a time.
std::mutex& PopplerLock() {
  static std::mutex mu;
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&Silent, nullptr); });
  return mu;
}

}  // namespace

base::Result<BinaryConvertResult> ConvertPDFToText(std::string_view base64_text) {
  auto bytes = decodeBase64Content(base64_text);
  if (!bytes) return std::unexpected(Fail("content is not base64"));
  if (bytes->size() > static_cast<size_t>(INT_MAX)) return std::unexpected(Fail("document too large"));

  std::lock_guard lock(PopplerLock());
  // Poppler reads the bytes in place; they outlive the document.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
  if (!doc) return std::unexpected(Fail("cannot open the document (damaged or not a PDF)"));
  if (doc->is_locked()) return std::unexpected(Fail("the document is encrypted with a password"));
  const int pages = doc->pages();
  if (pages <= 0) return std::unexpected(Fail("the document has no pages"));

  BinaryConvertResult out;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    std::vector<char> utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text = base::TrimSpace(std::string_view(utf8.data(), utf8.size()));
    if (text.empty()) continue;
    if (!out.Text.empty()) out.Text += "\n\n---\n\n";
    out.Text += fmt::format("## Page {}\n\n{}", i + 1, text);
  }
  if (out.Text.empty()) return std::unexpected(Fail("no page has any text"));
  return out;
}

}  // namespace vornami::convert

// The PDF reader behind the C boundary of internal/pdf_module.h, built as a
// module of its own (see CMakeLists.txt): the only code that links Poppler.
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "optimize/convert/internal/pdf_module.h"

namespace {

void Silent(const std::string&, void*) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vornami_pdf_read(const char* data, int size, int max_pages,
                                                                       VnPdfPageFn page, void* ctx, char* err,
                                                                       size_t err_size) {
  // Poppler reports every oddity of a damaged file on stderr; the caller
  // gives its own error instead.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&Silent, nullptr); });
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(data, size));
    if (!doc) return kVnPdfCannotOpen;
    if (doc->is_locked()) return kVnPdfLocked;
    const int pages = doc->pages();
    if (pages <= 0) return kVnPdfNoPages;
    for (int i = 0; i < pages && i < max_pages; ++i) {
      std::unique_ptr<poppler::page> p(doc->create_page(i));
      std::vector<char> utf8;
      if (p) utf8 = p->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      if (page(ctx, i, utf8.data(), utf8.size()) == 0) break;
    }
  } catch (const std::exception& e) {
    if (err_size > 0) std::snprintf(err, err_size, "%s", e.what());
    return kVnPdfMalformed;
  }
  return kVnPdfRead;
}

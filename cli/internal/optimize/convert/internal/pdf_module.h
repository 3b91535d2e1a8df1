// The C boundary between pdf.cpp and the module that holds Poppler
// (pdf_module.cpp). The module is embedded in the program and loaded the
// first time a PDF is read, so Poppler and the libraries it pulls in stay
// out of every other start.
#pragma once

#include <cstddef>

extern "C" {

// What vornami_pdf_read found.
enum VnPdfStatus {
  kVnPdfRead = 0,        // every page asked for was handed over
  kVnPdfCannotOpen = 1,  // damaged or not a PDF
  kVnPdfLocked = 2,      // encrypted with a password
  kVnPdfNoPages = 3,
  kVnPdfMalformed = 4,   // Poppler failed while reading; `err` holds why
};

// Gets each page's text in order, as UTF-8; returns 0 to stop.
typedef int (*VnPdfPageFn)(void* ctx, int index, const char* text, size_t size);

// Reads the PDF in `data` (in place: it must outlive the call), handing
// the text of its first `max_pages` pages to `page`. `err` gets a
// NUL-terminated reason for kVnPdfMalformed. Not for two threads at once.
typedef int (*VnPdfReadFn)(const char* data, int size, int max_pages, VnPdfPageFn page, void* ctx, char* err,
                           size_t err_size);
}

namespace vornami::convert::internal {
inline constexpr const char* kPdfReadSymbol = "vornami_pdf_read";
}  // namespace vornami::convert::internal

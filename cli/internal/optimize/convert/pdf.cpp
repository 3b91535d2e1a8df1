#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/shared_library.h"
#include "base/text.h"
#include "optimize/convert/convert.h"
#include "optimize/convert/internal/pdf_module.h"

// The module's bytes, pulled in by the generated pdf_module_embedded.cpp.
extern "C" const char vnPdfModule[];
extern "C" const size_t vnPdfModuleSize;

namespace vornami::convert {

namespace {

base::Error PdfError(std::string_view what, base::ErrorCode code = base::ErrorCode::kInvalidArgument) {
  return base::Error(fmt::format("pdf: {}", what), code);
}

// The embedded module, written to an anonymous in-memory file and opened
// from there: the program stays one file, and an update replaces the
// reader with it.
base::Result<VnPdfReadFn> OpenModule() {
  auto unavailable = [](const std::string& why) {
    return PdfError("the PDF reader cannot be loaded: " + why, base::ErrorCode::kUnavailable);
  };
  const int fd = ::memfd_create("vornami-pdf-reader", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(unavailable(fmt::format("memfd_create: {}", std::strerror(errno))));
  for (size_t done = 0; done < vnPdfModuleSize;) {
    const ssize_t n = ::write(fd, vnPdfModule + done, vnPdfModuleSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(unavailable(fmt::format("write: {}", std::strerror(err))));
    }
    done += static_cast<size_t>(n);
  }
  auto lib = base::SharedLibrary::Open(fmt::format("/proc/self/fd/{}", fd));
  ::close(fd);  // the mapping stays
  if (!lib) return std::unexpected(unavailable(lib.error().message()));
  VnPdfReadFn read = nullptr;
  if (auto st = lib->Bind(read, internal::kPdfReadSymbol); !st) {
    return std::unexpected(unavailable(st.error().message()));
  }
  // Opened for good: its code stays mapped even without the handle.
  static base::SharedLibrary kept = std::move(*lib);
  return read;
}

// Documents are read one at a time (Poppler's global state); the module is
// opened under the same lock.
std::mutex& ReaderLock() {
  static std::mutex mu;
  return mu;
}

// Under ReaderLock. A failure is not kept: one that passes (no file
// descriptor free for a moment) must not cost the process its PDFs.
base::Result<VnPdfReadFn> Reader() {
  static VnPdfReadFn read = nullptr;
  if (read == nullptr) {
    auto opened = OpenModule();
    if (!opened) return opened;
    read = *opened;
  }
  return read;
}

}  // namespace

base::Status ForEachPDFPage(std::string_view bytes, int max_pages,
                            const std::function<bool(int, std::string_view)>& page) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(PdfError("document too large"));
  std::lock_guard lock(ReaderLock());
  const base::Result<VnPdfReadFn> read = Reader();
  if (!read) return std::unexpected(read.error());
  auto each = [](void* ctx, int index, const char* text, size_t size) -> int {
    const auto& fn = *static_cast<const std::function<bool(int, std::string_view)>*>(ctx);
    return fn(index, std::string_view(text, size)) ? 1 : 0;
  };
  char err[512] = {};
  // Poppler reads the bytes in place; they outlive the document.
  switch ((*read)(bytes.data(), static_cast<int>(bytes.size()), max_pages, each,
                  const_cast<std::function<bool(int, std::string_view)>*>(&page), err, sizeof err)) {
    case kVnPdfRead:
      return {};
    case kVnPdfCannotOpen:
      return std::unexpected(PdfError("cannot open the document (damaged or not a PDF)"));
    case kVnPdfLocked:
      return std::unexpected(
          PdfError("the document is encrypted with a password", base::ErrorCode::kPermissionDenied));
    case kVnPdfNoPages:
      return std::unexpected(PdfError("the document has no pages"));
    default:
      return std::unexpected(PdfError(fmt::format("malformed document: {}", err), base::ErrorCode::kUnknown));
  }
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

// The zip reader of the office converters (package-internal): libarchive
// over the document's bytes in memory, entries in central-directory order,
// every inflated byte counted against the member and document caps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "optimize/convert/convert.h"

struct archive;

namespace vornami::convert {

class ZipReader {
 public:
  // Fails when the bytes are no readable zip archive (a truncated one has
  // lost its central directory).
  static base::Result<std::unique_ptr<ZipReader>> Open(std::string bytes, Limits limits);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Moves to the next file entry (folders are passed over); false at the
  // end. Fails on a damaged directory, on an entry name that escapes the
  // package ("../", an absolute path), and for good once the document cap
  // was passed.
  base::Result<bool> Next();
  // Starts over at the first entry; what was read counts on against the
  // document cap.
  base::Status Restart();
  const std::string& Name() const { return name_; }
  // The uncompressed size the archive declares; -1 when it declares none.
  int64_t DeclaredSize() const { return declared_size_; }

  // Streams the current entry to `sink` in chunks; `sink` returns false to
  // stop early. Fails when the entry is damaged or encrypted, or inflates
  // beyond `cap` (the member cap when 0 or more than it) or the document cap.
  base::Status Read(const std::function<bool(std::string_view)>& sink, int64_t cap = 0);
  // The current entry whole, under the same caps.
  base::Result<std::string> ReadAll(int64_t cap = 0);
  // Whether the last read failed on a cap rather than on damage: a bomb
  // ends the conversion, a damaged part only loses its rest.
  bool CapExceeded() const { return capped_; }

 private:
  ZipReader() = default;
  base::Status OpenArchive();
  archive* a_ = nullptr;
  std::string bytes_;
  Limits limits_;
  int64_t total_read_ = 0;
  std::optional<base::Error> fatal_;  // the document cap was passed
  std::string name_;
  int64_t declared_size_ = -1;
  bool encrypted_ = false;
  bool capped_ = false;
};

// The package a tool result holds: its base64 text decoded and opened as a
// zip archive. Errors begin with `kind` ("docx: content is not base64").
base::Result<std::unique_ptr<ZipReader>> OpenPackage(std::string_view kind,
                                                     std::string_view base64_text,
                                                     const Limits& limits);

// A converter's error: "<kind>: <what>".
base::Error KindError(std::string_view kind, std::string_view what);

// Whether a zip entry name stays inside the package: not empty, not
// absolute, no drive letter, no ".." element (either separator).
bool SafeEntryName(std::string_view name);

// The current entry as an image: absent when its name is no image's, it is
// declared or read larger than kMaxImageBytes, or it cannot be read whole.
std::optional<ExtractedImage> extractZipImage(ZipReader& zip);

}  // namespace vornami::convert

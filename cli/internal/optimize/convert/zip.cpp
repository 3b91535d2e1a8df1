/*
 * Reads zip archives held in memory through libarchive, entry by entry and within byte limits,
 * with helpers that open base64 packages and pick out images. After Open, callers step with Next
 * and may Read the current entry; Restart begins another pass over the same bytes. The count of
 * inflated bytes runs on across passes, and once it exceeds its limit, Restart, Next and Read keep
 * returning that error.
 */
#include "optimize/convert/internal/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"

namespace vornami::convert {

namespace {

std::string ArchiveMessage(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr && *s != '\0' ? std::string(s) : std::string("unknown archive error");
}

}  // namespace

// Refuses empty and absolute names, drive prefixes and any ".." segment. Whole segments are
// compared, with both slashes as separators, so "a/../b" and "a\..\b" are refused while "a..b"
// passes.
bool SafeEntryName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // "C:..."
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

base::Result<std::unique_ptr<ZipReader>> ZipReader::Open(std::string bytes, Limits limits) {
  std::unique_ptr<ZipReader> z(new ZipReader());
  // The bytes must be in place before OpenArchive, since libarchive reads from this buffer and
  // does not copy it; they have to live as long as the handle.
  z->bytes_ = std::move(bytes);
  z->limits_ = limits;
  if (auto st = z->OpenArchive(); !st) return std::unexpected(st.error());
  return z;
}

base::Status ZipReader::OpenArchive() {
  // A new pass needs a new handle, as a libarchive reader only moves forward.
  if (a_ != nullptr) archive_read_free(a_);
  a_ = archive_read_new();
  if (a_ == nullptr) return base::Fail("open zip: out of memory");
  // The seekable reader walks the central directory: the order the
  // converters depend on, and the only index a damaged file cannot fake
  // with stray local headers.
  archive_read_support_format_zip_seekable(a_);
  if (archive_read_open_memory(a_, bytes_.data(), bytes_.size()) != ARCHIVE_OK) {
    return base::Fail(fmt::format("not a readable zip archive (damaged or truncated): {}",
                                  ArchiveMessage(a_)),
                      base::ErrorCode::kInvalidArgument);
  }
  // Forgets the entry of the previous pass; total_read_ is left alone, so repeated passes share
  // one allowance.
  name_.clear();
  declared_size_ = -1;
  encrypted_ = false;
  return {};
}

base::Status ZipReader::Restart() {
  if (fatal_) return std::unexpected(*fatal_);
  return OpenArchive();
}

ZipReader::~ZipReader() {
  if (a_ != nullptr) archive_read_free(a_);
}

base::Result<bool> ZipReader::Next() {
  if (fatal_) return std::unexpected(*fatal_);
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a_, &e);
    // False means the end of the archive, while damage is returned as an error.
    if (r == ARCHIVE_EOF) return false;
    // A warning (a name the locale cannot show) still gives the entry.
    if (r < ARCHIVE_WARN) {
      return base::Fail(fmt::format("damaged zip archive: {}", ArchiveMessage(a_)),
                        base::ErrorCode::kInvalidArgument);
    }
    if (archive_entry_filetype(e) == AE_IFDIR) continue;
    // The UTF-8 form is preferred; the stored bytes are the fallback when libarchive cannot
    // convert the name.
    const char* utf8 = archive_entry_pathname_utf8(e);
    const char* name = utf8 != nullptr ? utf8 : archive_entry_pathname(e);
    name_ = name != nullptr ? name : "";
    if (!SafeEntryName(name_)) {
      return base::Fail(fmt::format("zip entry {} escapes the package", base::Quote(name_)),
                        base::ErrorCode::kInvalidArgument);
    }
    // -1 stands for a size that the archive does not state.
    declared_size_ = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    encrypted_ = archive_entry_is_encrypted(e) != 0;
    return true;
  }
}

base::Status ZipReader::Read(const std::function<bool(std::string_view)>& sink, int64_t cap) {
  // Tells a breached limit from other failures and is set anew by each call; after a fatal error
  // it stays true.
  capped_ = fatal_.has_value();
  if (fatal_) return std::unexpected(*fatal_);
  if (encrypted_) {
    return base::Fail(fmt::format("zip member {} is encrypted", base::Quote(name_)),
                      base::ErrorCode::kInvalidArgument);
  }
  // A caller can only tighten the member limit: zero, a negative or a larger cap falls back to it.
  if (cap <= 0 || cap > limits_.MaxMemberBytes) cap = limits_.MaxMemberBytes;
  char buf[64 * 1024];
  int64_t read = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      return base::Fail(fmt::format("zip member {} is damaged: {}", base::Quote(name_),
                                    ArchiveMessage(a_)),
                        base::ErrorCode::kInvalidArgument);
    }
    read += n;
    total_read_ += n;
    // Both limits are tested before the chunk reaches the sink, so the sink never gets more than
    // `cap` bytes. This one is remembered for good, whereas an oversized member fails only its own
    // read.
    if (total_read_ > limits_.MaxTotalBytes) {
      capped_ = true;
      fatal_ = base::Error(fmt::format("zip archive inflates beyond {} bytes", limits_.MaxTotalBytes),
                           base::ErrorCode::kInvalidArgument);
      return std::unexpected(*fatal_);
    }
    if (read > cap) {
      capped_ = true;
      return base::Fail(fmt::format("zip member {} inflates beyond {} bytes", base::Quote(name_), cap),
                        base::ErrorCode::kInvalidArgument);
    }
    // A sink that returns false ends the read early, and that counts as success.
    if (!sink(std::string_view(buf, static_cast<size_t>(n)))) return {};
  }
}

base::Result<std::string> ZipReader::ReadAll(int64_t cap) {
  std::string out;
  // The declared size only saves reallocations. It comes from the archive, so it is used within
  // the member limit, and Read counts the real bytes.
  if (declared_size_ > 0 && declared_size_ <= limits_.MaxMemberBytes) {
    out.reserve(static_cast<size_t>(declared_size_));
  }
  auto st = Read(
      [&](std::string_view chunk) {
        out.append(chunk);
        return true;
      },
      cap);
  if (!st) return std::unexpected(st.error());
  return out;
}

// Returns nothing for an entry that is no known image type, is too large or cannot be read, so a
// bad picture raises no error here.
std::optional<ExtractedImage> extractZipImage(ZipReader& zip) {
  std::string_view media_type = imageMediaType(zip.Name());
  if (media_type.empty()) return std::nullopt;
  // Spares inflating an entry that admits to being too large. An unknown size, -1, passes, and the
  // cap on ReadAll then decides.
  if (zip.DeclaredSize() > kMaxImageBytes) return std::nullopt;
  auto data = zip.ReadAll(kMaxImageBytes);
  if (!data) return std::nullopt;
  return ExtractedImage{.MediaType = std::string(media_type), .Data = base::EncodeBase64(*data)};
}

std::string_view imageMediaType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kSuffixes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},   {".bmp", "image/bmp"},      {".webp", "image/webp"},
      {".svg", "image/svg+xml"}, {".tiff", "image/tiff"}, {".tif", "image/tiff"},
  };
  // Only the suffix decides the type, whatever its case; the content is not looked at.
  const std::string lower = base::ToLower(name);
  for (const auto& [suffix, type] : kSuffixes) {
    if (lower.ends_with(suffix)) return type;
  }
  return {};
}

base::Error KindError(std::string_view kind, std::string_view what) {
  return base::Error(fmt::format("{}: {}", kind, what), base::ErrorCode::kInvalidArgument);
}

base::Result<std::unique_ptr<ZipReader>> OpenPackage(std::string_view kind,
                                                     std::string_view base64_text,
                                                     const Limits& limits) {
  auto bytes = decodeBase64Content(base64_text);
  if (!bytes) return std::unexpected(KindError(kind, "content is not base64"));
  auto zip = ZipReader::Open(std::move(*bytes), limits);
  if (!zip) return std::unexpected(base::Error::Wrap(kind, zip.error()));
  return zip;
}

std::optional<std::string> decodeBase64Content(std::string_view text) {
  std::string_view trimmed = base::TrimSpaceView(text);
  // Blank input is refused here, so it is reported as not being base64 and not as a damaged
  // archive.
  if (trimmed.empty()) return std::nullopt;
  if (auto b = base::DecodeBase64(trimmed)) return std::move(*b);
  // Second attempt for text whose trailing "=" padding was dropped.
  if (auto b = base::DecodeBase64Unpadded(trimmed)) return std::move(*b);
  return std::nullopt;
}

}  // namespace vornami::convert

/*
 * Writes the staged files as a gzip-compressed tar straight to a file descriptor. libarchive
 * produces the bytes and hands them to writeBundleBytes, which writes them to the descriptor in
 * BundleSink and keeps the real error there, since the callback can only signal failure by a
 * number. writeTarball opens the file, adds the manifest and then the files, closes the archive
 * and then the descriptor. The first failure is remembered, later entries are skipped, and the
 * file is removed at the end.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "diagnose/internal/stage.h"

namespace vornami::diagnose {

namespace {

struct BundleSink {
  int fd = -1;
  std::filesystem::path path;
  std::optional<base::Error> failure;
};

la_ssize_t writeBundleBytes(struct archive*, void* client, const void* buf, size_t n) {
  auto* sink = static_cast<BundleSink*>(client);
  if (auto st = base::WriteAll(sink->fd, std::string_view(static_cast<const char*>(buf), n), sink->path); !st) {
    sink->failure = st.error();
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// The sink's own error comes first because it names the cause of the failed write; libarchive's
// message, which may be null, is used only when the sink has none.
base::Error archiveError(struct archive* a, const BundleSink& sink) {
  if (sink.failure) return *sink.failure;
  const char* msg = archive_error_string(a);
  return base::Error(msg != nullptr ? msg : "unknown archive error");
}

// Freeing an archive that is still open also closes it, which can call writeBundleBytes again. The
// sink and its descriptor must therefore outlive this object.
struct BundleWriter {
  struct archive* a = archive_write_new();
  ~BundleWriter() { archive_write_free(a); }
};

struct BundleEntry {
  struct archive_entry* e = archive_entry_new();
  ~BundleEntry() { archive_entry_free(e); }
};

}  // namespace

base::Status writeTarball(const std::filesystem::path& path, const std::vector<stagedFile>& files,
                          const Manifest& manifest, std::chrono::system_clock::time_point mtime) {
  BundleSink sink{.fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600), .path = path};
  if (sink.fd < 0) return base::WrapFail("diagnose: create bundle", base::ErrnoError("open", path, errno));
  // An older bundle of the same name keeps its mode through O_TRUNC.
  (void)::fchmod(sink.fd, 0600);  // best effort: the file is ours and was opened 0600 when new

  // Declared outside the block so that it survives the writer, which must be gone before the
  // descriptor is closed.
  std::optional<base::Error> failed;
  {
    BundleWriter w;
    auto fail = [&](std::string context, const base::Error& cause) {
      // Only the first failure is kept, because later ones usually follow from it.
      if (!failed) failed = base::Error::Wrap(context, cause);
    };
    // One byte in the last block turns padding off; otherwise zero bytes would follow the gzip
    // stream to fill the block.
    if (archive_write_add_filter_gzip(w.a) != ARCHIVE_OK || archive_write_set_format_pax_restricted(w.a) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(w.a, 1) != ARCHIVE_OK ||
        archive_write_open2(w.a, &sink, nullptr, writeBundleBytes, nullptr, nullptr) != ARCHIVE_OK) {
      fail("diagnose: create bundle", archiveError(w.a, sink));
    }
    const std::string manifest_json = manifest.ToJSON();
    // Rounding down keeps the nanoseconds from going negative: 0.25 s before the epoch becomes
    // second -1 plus 750000000 ns.
    const auto secs = std::chrono::floor<std::chrono::seconds>(mtime);
    const long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(mtime - secs).count());
    auto put = [&](const std::string& name, std::string_view data, unsigned mode) {
      if (failed) return;
      BundleEntry entry;
      archive_entry_set_pathname(entry.e, name.c_str());
      archive_entry_set_filetype(entry.e, AE_IFREG);
      archive_entry_set_perm(entry.e, mode);
      // Tar stores the size ahead of the body, so it must be set before the header is written.
      archive_entry_set_size(entry.e, static_cast<la_int64_t>(data.size()));
      archive_entry_set_mtime(entry.e, static_cast<time_t>(secs.time_since_epoch().count()), nanos);
      if (archive_write_header(w.a, entry.e) != ARCHIVE_OK) {
        return fail(fmt::format("diagnose: write tar header {}", name), archiveError(w.a, sink));
      }
      // libarchive takes at most what the header announced per call; write
      // in slices so a large file needs no second copy.
      constexpr size_t kSlice = 1 << 20;
      for (size_t off = 0; off < data.size(); off += kSlice) {
        const size_t n = std::min(kSlice, data.size() - off);
        if (archive_write_data(w.a, data.data() + off, n) != static_cast<la_ssize_t>(n)) {
          return fail(fmt::format("diagnose: write tar body {}", name), archiveError(w.a, sink));
        }
      }
    };
    put("manifest.json", manifest_json, 0600);
    for (const auto& f : files) put(f.name, f.data, f.mode);
    // Closing ends the tar stream and then the gzip stream.
    if (archive_write_close(w.a) != ARCHIVE_OK) fail("diagnose: close tar", archiveError(w.a, sink));
  }
  // close comes first in the condition so that the descriptor is released even after an earlier
  // failure.
  if (::close(sink.fd) != 0 && !failed) {
    failed = base::Error::Wrap("diagnose: close bundle", base::ErrnoError("close", path, errno));
  }
  if (failed) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::unexpected(*failed);
  }
  return {};
}

}  // namespace vornami::diagnose

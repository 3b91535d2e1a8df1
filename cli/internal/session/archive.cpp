// Session tarballs: export, import, archive and restore.
//
// libarchive only encodes and decodes the tar + gzip stream; every path and
// file on disk is checked and created here. An extraction goes into a
// temporary folder inside the root and is renamed into place only once
// complete, so a refused or broken tarball leaves the store as it was.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "session/internal/fileio.h"
#include "session/session.h"

namespace vornami::session {

namespace fs = std::filesystem;
using base::Error;
using base::ErrorCode;
using internal::ErrnoError;
using internal::Fd;

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
constexpr std::string_view kArchiveSuffix = ".tar.gz";

using internal::Wrapped;

// Takes bytes of the tarball being written.
using Sink = std::function<Status(std::string_view)>;
// Gives up to `cap` bytes of the tarball being read: 0 at its end.
using Source = std::function<Result<size_t>(char* buf, size_t cap)>;

// libarchive calls back into these; a failure of our side is kept so the
// error names its real cause rather than libarchive's summary of it.
struct WriteContext {
  const Sink* sink;
  std::optional<Error> failure;
};

la_ssize_t WriteCallback(struct archive*, void* client, const void* buf, size_t n) {
  auto* c = static_cast<WriteContext*>(client);
  if (auto st = (*c->sink)(std::string_view(static_cast<const char*>(buf), n)); !st) {
    c->failure = st.error();
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

struct ReadContext {
  const Source* source;
  std::array<char, kCopyBuffer> buf;
  std::optional<Error> failure;
};

la_ssize_t ReadCallback(struct archive*, void* client, const void** out) {
  auto* c = static_cast<ReadContext*>(client);
  auto n = (*c->source)(c->buf.data(), c->buf.size());
  if (!n) {
    c->failure = n.error();
    return -1;
  }
  *out = c->buf.data();
  return static_cast<la_ssize_t>(*n);
}

Error LibError(struct archive* a, const std::optional<Error>& own) {
  if (own) return *own;
  const char* msg = archive_error_string(a);
  return Error(msg != nullptr ? msg : "unknown archive error");
}

struct WriteArchive {
  struct archive* a = archive_write_new();
  ~WriteArchive() { archive_write_free(a); }
};

struct ReadArchive {
  struct archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};

struct Entry {
  struct archive_entry* e = archive_entry_new();
  ~Entry() { archive_entry_free(e); }
};

// Copies the regular file `path` into the open tar entry: exactly the size
// its header announced.
Status CopyFileInto(struct archive* a, int fd, const fs::path& path, int64_t size,
                    const std::optional<Error>& own) {
  std::array<char, kCopyBuffer> buf;
  int64_t left = size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, buf.size()));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", path, errno));
    }
    if (n == 0) return base::Fail(fmt::format("{} shrank while it was being archived", path.string()));
    if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) != n) {
      return std::unexpected(LibError(a, own));
    }
    left -= n;
  }
  return {};
}

// Writes the tarball of the session folder `dir` to `sink`: one entry per
// file and folder below it, in lexical walk order, named "<id>/<path>".
Status TarGzDir(const fs::path& dir, std::string_view session_id, const Sink& sink) {
  WriteArchive w;
  WriteContext ctx{&sink, std::nullopt};
  auto fail = [&](const Error& cause) -> Status {
    // Closing (not failing) the writer lets its gzip stage free its state.
    (void)archive_write_close(w.a);
    return Wrapped("session: build tarball", cause);
  };
  if (archive_write_add_filter_gzip(w.a) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(w.a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w.a, 1) != ARCHIVE_OK ||
      archive_write_open2(w.a, &ctx, nullptr, WriteCallback, nullptr, nullptr) != ARCHIVE_OK) {
    return fail(LibError(w.a, ctx.failure));
  }

  auto st = internal::WalkTree(dir, [&](const fs::path& p, const struct stat& info) -> Status {
    // A crashed writer's temporary file is no part of the session.
    if (!S_ISDIR(info.st_mode) && base::IsAtomicWriteTemp(p.filename().string())) return {};
    std::string name = fmt::format("{}/{}", session_id, p.lexically_relative(dir).generic_string());
    Entry entry;
    struct stat st = info;
    std::optional<Fd> file;
    if (S_ISDIR(st.st_mode)) {
      name.push_back('/');
      st.st_size = 0;
    } else if (S_ISREG(st.st_mode)) {
      // The header describes the file as opened, never a link swapped in.
      int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::unexpected(ErrnoError("open", p, errno));
      file.emplace(fd);
      if (::fstat(fd, &st) != 0) return std::unexpected(ErrnoError("stat", p, errno));
      if (!S_ISREG(st.st_mode)) {
        return base::Fail(fmt::format("{} is not a regular file", p.string()));
      }
    } else {
      // Links and special files are never written by the store; following
      // one could pull in a file from outside the session.
      return base::Fail(fmt::format("{} is not a regular file or folder", p.string()));
    }
    archive_entry_set_pathname(entry.e, name.c_str());
    archive_entry_set_filetype(entry.e, S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.e, st.st_mode & 07777);
    archive_entry_set_size(entry.e, st.st_size);
    archive_entry_set_mtime(entry.e, st.st_mtime, 0);
    archive_entry_set_uid(entry.e, st.st_uid);
    archive_entry_set_gid(entry.e, st.st_gid);
    if (archive_write_header(w.a, entry.e) < ARCHIVE_WARN) {
      return std::unexpected(LibError(w.a, ctx.failure));
    }
    if (file) return CopyFileInto(w.a, file->get(), p, st.st_size, ctx.failure);
    return {};
  });
  if (!st) return fail(st.error());
  if (archive_write_close(w.a) != ARCHIVE_OK) {
    return Wrapped("session: close tar", LibError(w.a, ctx.failure));
  }
  return {};
}

// The parts of an entry's name once it is known to be safe: the session
// id and the path below the session folder (empty for the folder itself).
struct EntryPath {
  std::string session_id;
  std::vector<std::string> rest;
};

// Names from a tarball are outside input: no absolute paths, no "..", no
// backslashes (a separator elsewhere), and a first component that is a
// valid session id.
Result<EntryPath> CheckEntryName(std::string_view name, bool is_dir) {
  auto unsafe = [&] {
    return base::Fail(fmt::format("session: import: unsafe path {}", base::Quote(name)),
                      ErrorCode::kInvalidArgument);
  };
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
    return unsafe();
  }
  std::vector<std::string> parts;
  for (std::string_view part : base::Split(name, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return unsafe();
    parts.emplace_back(part);
  }
  if (parts.empty()) return unsafe();
  if (!IsValidName(parts.front()) || (parts.size() == 1 && !is_dir)) {
    return base::Fail(fmt::format("session: import: entry {} is not inside a session folder",
                                  base::Quote(name)),
                      ErrorCode::kInvalidArgument);
  }
  EntryPath out;
  out.session_id = std::move(parts.front());
  out.rest.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return out;
}

// Writes the data of the current entry into a new file at `path`, flushed.
Status ExtractFile(struct archive* a, const fs::path& path, const std::optional<Error>& own) {
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return Wrapped("session: import create file", ErrnoError("open", path, errno));
  Fd fd(raw);
  if (::fchmod(fd.get(), 0600) != 0) {
    return Wrapped("session: import create file", ErrnoError("chmod", path, errno));
  }
  std::array<char, kCopyBuffer> buf;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return Wrapped("session: read tar", LibError(a, own));
    if (auto st = base::WriteAll(fd.get(), std::string_view(buf.data(), static_cast<size_t>(n)), path);
        !st) {
      return Wrapped("session: import write file", st.error());
    }
  }
  // Restore removes the archive next: the extracted copy must be durable.
  if (::fsync(fd.get()) != 0) {
    return Wrapped("session: import write file", ErrnoError("fsync", path, errno));
  }
  if (fd.Close() != 0) {
    return Wrapped("session: import close file", ErrnoError("close", path, errno));
  }
  return {};
}

// Flushes every folder of the extracted tree so its entries survive a crash.
void SyncTree(const fs::path& dir) {
  (void)internal::WalkTree(dir, [](const fs::path& p, const struct stat& st) -> Status {
    if (S_ISDIR(st.st_mode)) (void)base::SyncDir(p);
    return {};
  });
  (void)base::SyncDir(dir);
}

// A folder in the root that List never shows (its name begins with "."),
// removed with everything in it unless Keep is called.
class TempDir {
 public:
  static Result<TempDir> Create(const fs::path& root) {
    std::string tmpl = (root / ".import.tmp.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(ErrnoError("mkdtemp", tmpl, errno));
    return TempDir(fs::path(tmpl));
  }
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, fs::path())) {}
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

Error AlreadyLive(std::string_view op, std::string_view session_id) {
  return Error(fmt::format("session: {}: live session {} already exists", op, session_id),
               ErrorCode::kAlreadyExists);
}

Result<std::string> ExtractInto(const fs::path& root, const Source& source,
                                std::string_view expected_id, std::string_view op) {
  ReadArchive r;
  ReadContext ctx{&source, {}, std::nullopt};
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  archive_read_support_format_empty(r.a);
  if (archive_read_open(r.a, &ctx, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return Wrapped("session: open import gzip", LibError(r.a, ctx.failure));
  }
  if (archive_filter_code(r.a, 0) != ARCHIVE_FILTER_GZIP) {
    return Wrapped("session: open import gzip", Error("gzip: invalid header"));
  }

  auto tmp = TempDir::Create(root);
  if (!tmp) return Wrapped("session: import mkdir", tmp.error());
  std::string session_id;
  struct archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Wrapped("session: read tar", LibError(r.a, ctx.failure));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto type = archive_entry_filetype(entry);
    auto path = CheckEntryName(name, type == AE_IFDIR);
    if (!path) return std::unexpected(path.error());
    if (type != AE_IFREG && type != AE_IFDIR) {
      return base::Fail(fmt::format("session: import: entry {} is a link or special file",
                                    base::Quote(name)),
                        ErrorCode::kInvalidArgument);
    }
    if (archive_entry_hardlink(entry) != nullptr) {
      return base::Fail(fmt::format("session: import: entry {} is a link or special file",
                                    base::Quote(name)),
                        ErrorCode::kInvalidArgument);
    }
    // A sparse entry declares far more bytes than the tarball holds; the
    // store never writes one.
    if (type == AE_IFREG && archive_entry_sparse_count(entry) > 0) {
      return base::Fail(fmt::format("session: import: entry {} is a sparse file",
                                    base::Quote(name)),
                        ErrorCode::kInvalidArgument);
    }
    if (session_id.empty()) {
      if (!expected_id.empty() && path->session_id != expected_id) {
        return base::Fail(fmt::format("session: {}: tarball holds session {}, not {}", op,
                                      base::Quote(path->session_id), base::Quote(expected_id)),
                          ErrorCode::kInvalidArgument);
      }
      session_id = path->session_id;
      if (internal::DirExists(root / session_id)) {
        return std::unexpected(AlreadyLive(op, session_id));
      }
    } else if (path->session_id != session_id) {
      return base::Fail(fmt::format("session: import: tarball holds more than one session ({} and {})",
                                    base::Quote(session_id), base::Quote(path->session_id)),
                        ErrorCode::kInvalidArgument);
    }

    fs::path target = tmp->path() / session_id;
    for (const auto& part : path->rest) target /= part;
    if (type == AE_IFDIR) {
      if (auto st = base::EnsureDir(target, 0700); !st) return Wrapped("session: import mkdir", st.error());
      continue;
    }
    if (auto st = base::EnsureDir(target.parent_path(), 0700); !st) {
      return Wrapped("session: import mkdir parent", st.error());
    }
    if (auto st = ExtractFile(r.a, target, ctx.failure); !st) return std::unexpected(st.error());
  }
  if (session_id.empty()) {
    if (expected_id.empty()) {
      return base::Fail("session: import: tarball contained no session", ErrorCode::kInvalidArgument);
    }
    // The archive of a session folder that held nothing: it comes back
    // empty rather than staying unrestorable.
    session_id = std::string(expected_id);
    if (auto st = base::EnsureDir(tmp->path() / session_id, 0700); !st) {
      return Wrapped("session: import mkdir", st.error());
    }
  }

  const fs::path extracted = tmp->path() / session_id;
  SyncTree(extracted);
  const fs::path live = root / session_id;
  // Never over a session that went live meanwhile.
  if (::renameat2(AT_FDCWD, extracted.c_str(), AT_FDCWD, live.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      if (internal::DirExists(live)) return std::unexpected(AlreadyLive(op, session_id));
      err = ::rename(extracted.c_str(), live.c_str()) == 0 ? 0 : errno;
    }
    if (err == EEXIST || err == ENOTEMPTY) return std::unexpected(AlreadyLive(op, session_id));
    if (err != 0) return Wrapped("session: import", ErrnoError("rename", live, err));
  }
  (void)base::SyncDir(root);
  return session_id;
}

Source StreamSource(std::istream& in) {
  return [&in](char* buf, size_t cap) -> Result<size_t> {
    in.read(buf, static_cast<std::streamsize>(cap));
    if (in.bad()) return base::Fail("read: input stream failed");
    return static_cast<size_t>(in.gcount());
  };
}

}  // namespace

fs::path Store::archivePath(std::string_view id) const {
  return archiveDir() / fmt::format("{}{}", id, kArchiveSuffix);
}

Status Store::Export(std::string_view session_id, std::ostream& out) {
  if (!IsValidName(session_id)) return std::unexpected(internal::InvalidName("session id", session_id));
  if (!internal::DirExists(sessionDir(session_id))) {
    return std::unexpected(internal::SessionNotFound(session_id));
  }
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  return TarGzDir(sessionDir(session_id), session_id, [&out](std::string_view piece) -> Status {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return base::Fail("write: output stream failed");
    return {};
  });
}

Result<std::string> Store::Import(std::istream& in) {
  auto id = ExtractInto(root_, StreamSource(in), "", "import");
  if (!id) return id;
  dropSeq(*id);
  return id;
}

Result<fs::path> Store::Archive(std::string_view session_id) {
  if (!IsValidName(session_id)) return std::unexpected(internal::InvalidName("session id", session_id));
  if (!internal::DirExists(sessionDir(session_id))) {
    return std::unexpected(internal::SessionNotFound(session_id));
  }
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  if (auto st = base::EnsureDir(archiveDir(), 0700); !st) {
    return Wrapped("session: create archive dir", st.error());
  }
  const fs::path target = archivePath(session_id);
  auto file = base::AtomicFile::Create(target, 0600);
  if (!file) return Wrapped("session: create archive tmp", file.error());
  auto st = TarGzDir(sessionDir(session_id), session_id,
                     [&file](std::string_view piece) { return file->Write(piece); });
  if (!st) return std::unexpected(st.error());
  if (auto s = file->Sync(); !s) return Wrapped("session: fsync archive", s.error());
  if (auto s = file->Commit(); !s) return Wrapped("session: rename archive", s.error());

  std::error_code ec;
  fs::remove_all(sessionDir(session_id), ec);
  if (ec) {
    return Wrapped("session: remove live session after archive",
                   Error(fmt::format("remove {}: {}", sessionDir(session_id).string(), ec.message())));
  }
  (void)base::SyncDir(root_);
  dropSeq(session_id);
  return target;
}

Status Store::Restore(std::string_view session_id) {
  if (!IsValidName(session_id)) return std::unexpected(internal::InvalidName("session id", session_id));
  const fs::path path = archivePath(session_id);
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) {
      return base::Fail(fmt::format("session {} not found in archive", session_id),
                        ErrorCode::kNotFound);
    }
    return Wrapped("session: open archive", ErrnoError("open", path, errno));
  }
  Fd fd(raw);
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  // Extracting over a live session would mix two states of it.
  if (internal::DirExists(sessionDir(session_id))) {
    return std::unexpected(AlreadyLive("restore", session_id));
  }
  Source source = [&fd, &path](char* buf, size_t cap) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(ErrnoError("read", path, errno));
    }
  };
  auto id = ExtractInto(root_, source, session_id, "restore");
  dropSeq(session_id);
  if (!id) return std::unexpected(id.error());
  if (::unlink(path.c_str()) != 0) {
    return Wrapped("session: remove archive", ErrnoError("remove", path, errno));
  }
  (void)base::SyncDir(archiveDir());
  return {};
}

Result<std::vector<std::string>> Store::ListArchived() const {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(archiveDir(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Wrapped("session: read archive dir", ErrnoError("open", archiveDir(), ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() <= kArchiveSuffix.size() || !name.ends_with(kArchiveSuffix)) continue;
    out.push_back(name.substr(0, name.size() - kArchiveSuffix.size()));
  }
  if (ec) return Wrapped("session: read archive dir", ErrnoError("readdir", archiveDir(), ec.value()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vornami::session

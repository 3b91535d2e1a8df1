/*
 * Replaces the running program with a newer release from the download site. A version comparison
 * decides whether to act; the package is then downloaded into a private folder, checked against
 * its published SHA-256, unpacked, and the program inside is renamed over the installed one,
 * directly or through a root helper when the folder is not writable. SelfUpdater drives this from
 * a periodic loop, from user requests and from relay-directed requests, and relaunches the process
 * afterwards. Its status record is guarded by mu_, the cached capability by capMu_, and updating_
 * is held for a whole background install. Installing the latest version relies on an earlier check
 * having recorded it.
 */
#include "app/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "config/config.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"

#ifndef VORNAMI_DOWNLOAD_ORIGIN
// Used only when the build defines no origin of its own; a non-empty UpdaterOptions::origin still
// takes precedence at run time.
#define VORNAMI_DOWNLOAD_ORIGIN "https://vornami.net"
#endif

namespace vornami::app {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// A package or program above this is refused rather than filling the disk.
constexpr uint64_t kMaxPackageBytes = 1ull << 30;
// Limits the "--version" run of a freshly installed program; hitting it does not undo the install.
constexpr auto kVersionRunTimeout = std::chrono::seconds(5);
// Covers the whole pkexec run, including the time the user takes to answer the authorization
// prompt, hence minutes and not seconds.
constexpr auto kPrivilegedCopyTimeout = std::chrono::minutes(10);

// Chosen at compile time, so it names the architecture this program was built for, not the one the
// machine reports. It becomes part of the package name unless the options give an arch.
std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// ---- SHA-256 over pieces ---------------------------------------------------------

class Sha256Stream {
 public:
  // Feed the pieces in order with Add, then call Hex once: Hex finalises the context, and no
  // further Add may follow it.
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  // The context is freed in the destructor, so a copy would free it twice.
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Add(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    // Two lower-case digits per byte with leading zeros kept: bytes 0x0a 0xff give "0aff", and 32
    // bytes give the 64 characters isSha256Hex expects.
    return fmt::format("{:02x}", fmt::join(md, md + n, ""));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Accepts upper and lower case, so callers lower the text before comparing it with Hex, which
// produces lower case only.
bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// ---- Files -------------------------------------------------------------------------

// A private folder for one install's package and program; removed with
// everything in it on every way out.
class UpdateTemp {
 public:
  static base::Result<UpdateTemp> Create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // Without a usable temporary directory setting the update still goes on in /tmp.
    if (ec) base = "/tmp";
    std::string templ = (base / "vornami-update-XXXXXX").string();
    // mkdtemp replaces the X's inside templ itself, so after this line templ holds the real folder
    // name. The folder is created with access for its owner only.
    if (mkdtemp(templ.data()) == nullptr) return base::Fail(base::ErrnoError("create temporary folder", templ, errno));
    return UpdateTemp(templ);
  }
  // The source is left with an empty path, so only one object removes the folder.
  UpdateTemp(UpdateTemp&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  UpdateTemp& operator=(UpdateTemp&&) = delete;
  ~UpdateTemp() { Remove(); }
  // Can be called early and again from the destructor; the cleared path makes the second call do
  // nothing. Errors while removing are ignored.
  void Remove() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
  const fs::path& dir() const { return dir_; }

 private:
  explicit UpdateTemp(fs::path d) : dir_(std::move(d)) {}
  fs::path dir_;
};

// A new file beside `target`, named as the write probe's kin; its path in `tmp`.
base::Result<int> tempBeside(const fs::path& target, fs::path* tmp) {
  // The new file must be in the target's own folder: rename only replaces a file in one step
  // within a single file system. mkostemp creates it with mode 0600, so callers set the final mode
  // themselves.
  std::string templ = (target.parent_path() / ".vornami-new-XXXXXX").string();
  int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("create", templ, errno));
  *tmp = templ;
  return fd;
}

// Flushes the data before callers rename the file, so that a crash cannot leave the final name on
// contents that never reached the disk. The descriptor is closed even when the flush fails, and
// the first error is the one reported.
base::Status syncAndClose(int fd, const fs::path& path) {
  bool ok = fsync(fd) == 0;
  // Kept at once, because the close below may overwrite errno.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return base::Fail(base::ErrnoError("close", path, err));
  return {};
}

// Copies every byte of `in` to `out`, feeding the digest.
base::Status pump(int in, int out, const fs::path& inPath, const fs::path& outPath, Sha256Stream* sum) {
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    // A signal interrupted the read before any data arrived; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", inPath, errno));
    if (n == 0) return {};
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    // A null digest means a plain copy. Hashing the same buffer that is written ties the digest to
    // the bytes in the output.
    if (sum) sum->Add(piece);
    if (auto st = base::WriteAll(out, piece, outPath); !st) return st;
  }
}

// Plain copy with mode 0755 (the backup's fallback).
base::Status copyFile(const fs::path& src, const fs::path& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::ErrnoError("open", src, errno));
  // O_NOFOLLOW makes the open fail if dst is a symbolic link, so the copy is never written through
  // a link to some other file.
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) {
    int err = errno;
    close(in);
    return base::Fail(base::ErrnoError("open", dst, err));
  }
  // Both descriptors are closed whatever the copy returns, and a copy error takes precedence over
  // a close error.
  auto st = pump(in, out, src, dst, nullptr);
  close(in);
  auto closed = syncAndClose(out, dst);
  if (!st) return st;
  return closed;
}

// ---- The download site -------------------------------------------------------------

std::string escapeSegment(std::string_view s) {
  // Percent-encodes everything outside the unreserved URL characters, so a version stays one path
  // segment: "a/b" becomes "a%2Fb" and "1.4.2+5" becomes "1.4.2%2B5".
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and a byte above 127 must print as
  // two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Builds the addresses and does the requests for one set of options. It holds references to the
// options and the context, so both must outlive it; callers create it on the spot for a single
// call.
class Site {
 public:
  Site(const UpdaterOptions& o, const base::Context& ctx) : o_(o), ctx_(ctx) {
    // Trailing slashes are cut off because the paths appended later start with their own.
    origin_ = o.origin.empty() ? std::string(DefaultDownloadOrigin()) : o.origin;
    while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
  }

  // Latest and Download call this before any request. The digest comes from the same origin as the
  // package, so https is what ties both of them to the site.
  base::Status CheckOrigin() const {
    auto parts = httpclient::ParseURL(origin_);
    if (!parts || parts->scheme != "https" || parts->host.empty()) {
      return base::Fail(fmt::format("download site {} is not an https address", base::Quote(origin_)));
    }
    return {};
  }

  // With version 1.4.2, os "linux" and arch "amd64" the path is
  // /dl/1.4.2/vornami-linux-amd64.tar.gz. Adding ".sha256" to the result gives the digest's
  // address.
  std::string PackageURL(const std::string& version) const {
    return fmt::format("{}/dl/{}/vornami-{}-{}.tar.gz", origin_, escapeSegment(version), o_.os,
                       o_.arch.empty() ? buildArch() : std::string_view(o_.arch));
  }

  base::Result<std::string> Latest() const {
    if (auto st = CheckOrigin(); !st) return base::Fail(st.error());
    auto resp = client(o_.checkTimeout)->Do(ctx_.WithTimeout(o_.checkTimeout),
                                            {.url = origin_ + "/dl/latest"}, 1 << 20);
    if (!resp) return base::Fail(resp.error());
    if (resp->status != 200) return base::Fail(fmt::format("status {}", resp->status));
    // The last argument turns off exceptions: bad JSON comes back as a discarded value, which the
    // next line tests.
    auto doc = nlohmann::json::parse(resp->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return base::Fail("decode latest version: not a JSON object");
    auto it = doc.find("version");
    // The type is tested first because get<std::string> throws on a value that is not a string.
    if (it == doc.end() || !it->is_string()) return base::Fail("decode latest version: no version");
    return it->get<std::string>();
  }

  // The package, checked against its published digest, as `dir`/package.
  // A package not published yet fails with kNotFound.
  base::Result<fs::path> Download(const std::string& version, const fs::path& dir) const {
    if (auto st = CheckOrigin(); !st) return base::Fail(st.error());
    const std::string url = PackageURL(version);
    const fs::path path = dir / "package.tar.gz";
    auto opts = clientOptions();
    // The whole transfer gets the long download limit, and the idle limit ends a stalled one
    // earlier. Connecting and waiting for the headers keep the short limits from clientOptions.
    opts.total_timeout = o_.downloadTimeout;
    opts.idle_timeout = o_.downloadIdleTimeout;
    httpclient::Client c(opts);
    const base::Context ctx = ctx_.WithTimeout(o_.downloadTimeout);
    auto stream = c.Open(ctx, {.url = url});
    if (!stream) return base::Fail(stream.error());
    // Given its own code so that callers can tell "not there yet" from a real failure; doUpdate
    // treats it as a reason to wait for a later round.
    if ((*stream)->status() == 404) return base::Fail(base::Error("binary not yet available", base::ErrorCode::kNotFound));
    if ((*stream)->status() != 200) return base::Fail(fmt::format("download: status {}", (*stream)->status()));
    // O_EXCL requires that the file does not exist yet, so dir has to be a fresh folder for each
    // download.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::ErrnoError("create", path, errno));
    Sha256Stream sum;
    uint64_t total = 0;
    base::Status st;
    for (;;) {
      auto chunk = (*stream)->ReadChunk();
      if (!chunk) {
        st = base::Fail(chunk.error());
        break;
      }
      // A successful read without a chunk marks the end of the body.
      if (!*chunk) break;
      total += (*chunk)->size();
      // Counted before writing, so the file never grows past the limit; a package of exactly
      // kMaxPackageBytes still passes.
      if (total > kMaxPackageBytes) {
        st = base::Fail(fmt::format("download: package larger than {} bytes", kMaxPackageBytes));
        break;
      }
      sum.Add(**chunk);
      if (st = base::WriteAll(fd, **chunk, path); !st) break;
    }
    close(fd);
    // The digest is fetched only after the body has arrived complete. When either step fails the
    // file is removed, so a returned path always names a package that matched.
    if (st) st = verify(url, sum.Hex());
    if (!st) {
      std::error_code ec;
      fs::remove(path, ec);
      return base::Fail(st.error());
    }
    return path;
  }

 private:
  // The site publishes "<hex>  <name>" at the package's address + ".sha256".
  base::Status verify(const std::string& url, const std::string& got) const {
    auto resp = client(o_.checkTimeout)->Do(ctx_.WithTimeout(o_.checkTimeout),
                                            {.url = url + ".sha256"}, 4096);
    // Without a digest the download fails; there is no way to continue unchecked.
    if (!resp) return base::WrapFail("fetch digest", resp.error());
    if (resp->status != 200) return base::Fail(fmt::format("fetch digest: status {}", resp->status));
    std::string_view body = resp->body;
    size_t start = body.find_first_not_of(" \t\r\n");
    // Takes the first word of the body: leading white space is skipped and the text is cut at the
    // next blank, which drops the file name and the line end. An empty body gives an empty word,
    // which isSha256Hex refuses.
    std::string_view want = start == std::string_view::npos ? "" : body.substr(start);
    want = want.substr(0, want.find_first_of(" \t\r\n"));
    if (!isSha256Hex(want)) return base::Fail("fetch digest: no SHA-256 digest published");
    // Only the published side needs lowering, since got comes from Hex.
    if (base::ToLower(want) != got) {
      return base::Fail(fmt::format("digest mismatch: package is {}, the site publishes {}", got, base::ToLower(want)));
    }
    return {};
  }

  // Limits common to all requests. total_timeout is left for the caller to set: short for checks
  // and digests, long for packages.
  httpclient::Options clientOptions() const {
    httpclient::Options opts;
    opts.connect_timeout = std::chrono::milliseconds(10000);
    opts.tls_handshake_timeout = std::chrono::milliseconds(10000);
    opts.response_header_timeout = o_.checkTimeout;
    opts.test_ca_pem = o_.testCaPem;
    return opts;
  }
  std::unique_ptr<httpclient::Client> client(std::chrono::milliseconds total) const {
    auto opts = clientOptions();
    opts.total_timeout = total;
    return std::make_unique<httpclient::Client>(opts);
  }

  const UpdaterOptions& o_;
  const base::Context& ctx_;  // Stop of the updater ends what is in flight
  std::string origin_;
};

// ---- The package -------------------------------------------------------------------

struct Extracted {
  fs::path path;
  // Digest of the unpacked program, not of the package. It is handed to privilegedCopy so that the
  // copy made as root can be compared with what was extracted here.
  std::string sha256;
};

// The first regular entry whose base name is "vornami", written by us as
// `dir`/vornami; the entry's name never becomes a path.
base::Result<Extracted> extractBinary(const fs::path& pkg, const fs::path& dir) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  auto fail = [&](std::string what) -> base::Result<Extracted> {
    // The message belongs to the archive object, so it has to be copied into text before the
    // archive is freed.
    const char* msg = archive_error_string(a);
    std::string text = msg ? fmt::format("{}: {}", what, msg) : what;
    archive_read_free(a);
    return base::Fail(text);
  };
  if (archive_read_open_filename(a, pkg.c_str(), 1 << 16) != ARCHIVE_OK) return fail("open archive");
  struct archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      archive_read_free(a);
      return base::Fail("binary not found in archive");
    }
    // libarchive's codes get lower as they get worse: a warning still leaves a usable entry, while
    // anything below ARCHIVE_WARN ends the search.
    if (r < ARCHIVE_WARN) return fail("read archive");
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // Keeps what follows the last slash, so "pkg/bin/vornami" matches, while a folder entry
    // "vornami/" gives an empty name and does not.
    std::string_view base = name.substr(name.find_last_of('/') == std::string_view::npos ? 0 : name.find_last_of('/') + 1);
    if (base == "vornami" && archive_entry_filetype(entry) == AE_IFREG) break;
  }
  const fs::path out = dir / "vornami";
  // Executable by the owner only, while it sits in the temporary folder; the install step sets
  // 0755 on the installed copy.
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) {
    archive_read_free(a);
    return base::Fail(base::ErrnoError("create", out, errno));
  }
  Sha256Stream sum;
  uint64_t total = 0;
  base::Status st;
  std::string buf(1 << 16, '\0');
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) {
      st = base::Fail(fmt::format("read archive: {}", archive_error_string(a) ? archive_error_string(a) : "failed"));
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The package limit alone is not enough, because a small compressed file can unpack to a much
    // larger one. The unpacked size is therefore counted separately.
    if (total > kMaxPackageBytes) {
      st = base::Fail("read archive: program too large");
      break;
    }
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    sum.Add(piece);
    if (st = base::WriteAll(fd, piece, out); !st) break;
  }
  archive_read_free(a);
  // A failed close can mean lost data, so it counts as a failure, but it does not replace an
  // earlier error.
  if (close(fd) != 0 && st) st = base::Fail(base::ErrnoError("close", out, errno));
  if (!st) {
    std::error_code ec;
    fs::remove(out, ec);
    return base::Fail(st.error());
  }
  return Extracted{out, sum.Hex()};
}

// ---- Install -----------------------------------------------------------------------

// Writes `src` beside `dst`, keeps the running program as "<dst>.old" (a
// link, so `dst` never goes missing) and renames the new file into place.
// A failure leaves `dst` as it was.
base::Status replaceBeside(const fs::path& src, const fs::path& dst) {
  fs::path tmp;
  auto fd = tempBeside(dst, &tmp);
  if (!fd) return base::Fail(fd.error());
  // Removes the unfinished file. Each failure exit after its creation has to call this, or
  // ".vornami-new-" files pile up beside the program.
  auto discard = [&] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int err = errno;
    close(*fd);
    discard();
    return base::Fail(base::ErrnoError("open", src, err));
  }
  auto st = pump(in, *fd, src, tmp, nullptr);
  close(in);
  // Done through the descriptor and before the rename, so the program never appears under its
  // final name without its execute permission.
  if (st && fchmod(*fd, 0755) != 0) st = base::Fail(base::ErrnoError("chmod", tmp, errno));
  auto closed = syncAndClose(*fd, tmp);
  if (st) st = closed;
  if (!st) {
    discard();
    return st;
  }
  const fs::path old = dst.string() + ".old";
  std::error_code ec;
  // link refuses an existing name, so the backup from the previous update has to go first. Only
  // one backup is kept.
  fs::remove(old, ec);
  // A hard link keeps the present file's contents reachable after the rename. If both the link and
  // the copy fail, the update still goes ahead without a backup.
  if (link(dst.c_str(), old.c_str()) != 0) {
    logx::Printf("Warning: could not rename binary: {}", base::ErrnoError("link", old, errno).message());
    if (auto copied = copyFile(dst, old); !copied) {
      logx::Printf("Warning: could not create backup: {}", copied.error().message());
    }
  }
  // The name switches from the old file to the new one in a single step. The running process keeps
  // executing the old file, which stays on disk until nothing refers to it.
  if (rename(tmp.c_str(), dst.c_str()) != 0) {
    int err = errno;
    discard();
    return base::Fail(base::ErrnoError("rename", dst, err));
  }
  (void)base::SyncDir(dst.parent_path());  // the rename is done; a lost flush only risks the old name
  return {};
}

base::Status installBinaryOver(const Extracted& src, const fs::path& dst, bool interactive, const UpdaterOptions& o) {
  // SelfUpdater fills this hook in its constructor; the fallback matters for options that did not
  // pass through there.
  auto writable = o.writable ? o.writable : isDirWritable;
  if (writable(dst)) {
    if (auto st = replaceBeside(src.path, dst); !st) return base::WrapFail("failed to install new binary", st.error());
    return {};
  }
  logx::Printf("Requesting authorization to update {} (directory not writable)...", dst.string());
  // Reached when this process may not create files beside dst. The digest goes along because the
  // file is read again by another process.
  auto st = o.privilegedCopy(src.path, dst, src.sha256);
  if (st) return {};
  if (interactive) {
    logx::Printf("Privilege escalation failed: {}", st.error().message());
    logx::Printf("You can update manually: {}",
                 fmt::format("sudo cp {} {} && sudo chmod 755 {}", shellEscape(src.path.string()),
                             shellEscape(dst.string()), shellEscape(dst.string())));
    return base::WrapFail("privilege escalation failed", st.error());
  }
  logx::Printf("Non-interactive privilege escalation failed: {}", st.error().message());
  return base::WrapFail("privilege escalation failed (non-interactive)", st.error());
}

// pkexec runs this program's own privileged-copy as root.
base::Status pkexecCopy(const fs::path& src, const fs::path& dst, const std::string& sha256) {
  std::string pkexec = base::LookPath("pkexec");
  if (pkexec.empty()) return base::Fail("pkexec not found");
  // The installed program is started as root, not the new one: PrivilegedCopy accepts only its own
  // executable as the destination, so this path and dst have to resolve to the same file.
  auto self = ResolveExecutable();
  if (!self) return base::Fail(self.error());
  auto out = base::DefaultRunner().Run(
      base::Context::Background(),
      {.argv = {pkexec, self->string(), "privileged-copy", src.string(), dst.string(), "--sha256", sha256},
       .timeout = kPrivilegedCopyTimeout});
  if (!out) return base::Fail(out.error());
  if (out->exit_code != 0) {
    // Both output streams go into the error, because the reason for a refusal may be printed on
    // either.
    return base::Fail(fmt::format("{}: {}", base::ExitText(out->exit_code, out->term_signal),
                                  base::TrimSpace(out->out + out->err)));
  }
  return {};
}

// The kernel keeps this link pointing at the file being executed, so it works whatever argv[0]
// says.
base::Result<fs::path> selfExecutable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(fmt::format("readlink /proc/self/exe: {}", ec.message()));
  return p;
}

// This process's own arguments, argv[0] included.
std::vector<std::string> ownArgs() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends with a NUL, and empty ones are kept: "vornami\0--x\0\0" gives "vornami",
  // "--x" and "". After the last NUL, start equals the size and the loop ends.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

// The new program must bind the ports this one holds: nothing is inherited
// but the standard streams.
base::Status relaunchAfterUpdate(const fs::path& exe) {
  // Read back so that the new program starts with the same arguments. If they cannot be read, it
  // gets its own path as argv[0] and nothing else.
  std::vector<std::string> args = ownArgs();
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  // The pointers lead into the strings in args, so args must not change from here until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program has to take this lock itself, so it is given up before the switch and taken
  // back below if the switch fails.
  releaseSingleInstanceLock();
  logx::StopBackgroundWrites();  // the lines still waiting go out before the program is replaced
  (void)close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  // Returns only on failure. The descriptors were marked close-on-exec and not closed, so after a
  // failed start this process still has them open.
  execv(exe.c_str(), argv.data());
  int err = errno;
  if (auto dir = config::ConfigDir(); dir) (void)acquireSingleInstanceLock(*dir / "app.lock");
  return base::Fail(fmt::format("failed to restart: {}", std::strerror(err)));
}

namespace {

base::Result<std::string> runVersion(const fs::path& exe) {
  auto out = base::DefaultRunner().Run(base::Context::Background(),
                                       {.argv = {exe.string(), "--version"}, .timeout = kVersionRunTimeout});
  if (!out) return base::Fail(out.error());
  if (out->exit_code != 0) return base::Fail(base::ExitText(out->exit_code, out->term_signal));
  // Standard output and standard error are joined, so the version text is found on either.
  return out->out + out->err;
}

}  // namespace

// ---- Package functions -------------------------------------------------------------

std::string_view DefaultDownloadOrigin() { return VORNAMI_DOWNLOAD_ORIGIN; }

void UpdateInfo::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("available", Available);
  json::OmitEmpty(w, "latest", Latest);
  w.Field("current", Current);
  json::OmitEmpty(w, "checked_at", CheckedAt);
  json::OmitEmpty(w, "last_error", LastError);
  w.Field("can_auto_update", CanAutoUpdate);
  json::OmitEmpty(w, "blocked_reason", BlockedReason);
  json::OmitEmpty(w, "updating", Updating);
  w.EndObject();
}

// Uses the overload above with a Writer of its own, so both forms carry the same fields.
std::string UpdateInfo::ToJSON() const {
  json::Writer w;
  ToJSON(w);
  return w.Take();
}

// Accepts three dotted numbers with an optional leading "v" and an optional suffix: "v1.4.2" and
// "1.4.2-rc1" pass, while "dev", "1.4" and "1.4.2-" do not. Builds that fail this test are not
// updated by the background paths.
bool isReleaseBuild(std::string_view v) {
  v = base::TrimSpaceView(v);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    // Every part needs at least one digit, so "1..2" is refused.
    if (i == start) return false;
  }
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '.' && v[i] != '+') return false;
  ++i;
  if (i == v.size()) return false;
  for (; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// "v1.4.2-rc1" gives 1, 4, 2. Text with fewer than two dots gives an empty Semver.
Semver parseSemver(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    size_t dot = v.find('.');
    if (dot == std::string_view::npos) return {};
    parts[i] = v.substr(0, dot);
    v.remove_prefix(dot + 1);
  }
  // The suffix after "-" is dropped, so 1.4.2-rc1 and 1.4.2 compare as equal and neither counts as
  // newer than the other.
  parts[2] = v.substr(0, v.find('-'));
  auto num = [](std::string_view s) -> int64_t {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // A part that is not a number from end to end, or that overflows 64 bits, counts as 0 and
    // raises no error.
    return ec == std::errc() && p == s.data() + s.size() ? n : 0;
  };
  return {num(parts[0]), num(parts[1]), num(parts[2])};
}

// Compares numbers and not text, so 1.10.0 is newer than 1.9.0. Equal versions are not newer,
// which also stops reinstalling the same release.
bool isNewer(std::string_view a, std::string_view b) {
  if (b == "dev") return false;
  return parseSemver(a) > parseSemver(b);
}

// Looks in the program's folder and then in each parent, so a program in a build folder below the
// checkout is found too. Paths that cannot be examined count as not present.
bool inSourceCheckout(const fs::path& exe) {
  std::error_code ec;
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec)) return true;
    if (fs::exists(dir / "CMakeLists.txt", ec) && fs::exists(dir / "cli" / "internal", ec)) return true;
    // The root folder is its own parent; without this test the loop would never end there.
    if (dir == dir.parent_path()) break;
  }
  return false;
}

// Takes the program's path and tests the folder holding it, because replacing by rename needs
// write access to the folder and not to the file. Creating a real file also notices read-only
// mounts, which permission bits do not show.
bool isDirWritable(const fs::path& path) {
  std::string templ = (path.parent_path() / ".vornami-write-test-XXXXXX").string();
  int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  unlink(templ.c_str());
  return true;
}

// Wraps the text in single quotes. A quote inside closes the string, adds a double-quoted quote
// and opens it again: it's becomes 'it'"'"'s'.
std::string shellEscape(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

base::Status PrivilegedCopy(const fs::path& src, const fs::path& dst, std::string_view sha256) {
  auto self = ResolveExecutable();
  std::error_code ec;
  // Links and ".." parts are resolved before the comparison, so the destination is judged by the
  // file it really names. From here on target is used, not dst.
  fs::path target = fs::weakly_canonical(dst, ec);
  if (!self || ec || target != *self) {
    return base::Fail(fmt::format("open destination: {} is not this program", base::Quote(dst.string())));
  }
  if (!isSha256Hex(sha256)) return base::Fail(fmt::format("copy: not a SHA-256 digest: {}", base::Quote(sha256)));
  // O_NOFOLLOW refuses a source whose last path component is a symbolic link.
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return base::Fail(base::Error::Wrap("open source", base::ErrnoError("open", src, errno)));
  fs::path tmp;
  auto out = tempBeside(target, &tmp);
  if (!out) {
    close(in);
    return base::WrapFail("open destination", out.error());
  }
  // Each failure exit after tempBeside calls this, so no partial file stays beside the program.
  auto discard = [&] { fs::remove(tmp, ec); };
  Sha256Stream sum;
  auto st = pump(in, *out, src, tmp, &sum);
  close(in);
  if (st && fchmod(*out, 0755) != 0) st = base::Fail(base::ErrnoError("chmod", tmp, errno));
  if (st) {
    // What is installed is what was hashed: the same open file, read once.
    if (std::string got = sum.Hex(); got != base::ToLower(sha256)) {
      st = base::Fail(fmt::format("digest mismatch: {} is {}, expected {}", src.string(), got, base::ToLower(sha256)));
    }
  }
  // The digest is judged before the rename, so a mismatch leaves the installed program as it was.
  if (!st) {
    close(*out);
    discard();
    return base::WrapFail("copy", st.error());
  }
  if (auto closed = syncAndClose(*out, tmp); !closed) {
    discard();
    return base::WrapFail("close", closed.error());
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    discard();
    return base::WrapFail("copy", base::ErrnoError("rename", target, err));
  }
  (void)base::SyncDir(target.parent_path());
  // This path keeps no backup, and one left by an earlier update would no longer be the version
  // before the present one.
  fs::remove(target.string() + ".old", ec);
  return {};
}

// Tests only the folder. The user's setting, dev builds and source checkouts are judged by
// installCapability.
bool CanAutoUpdateNow() {
  auto exe = ResolveExecutable();
  return exe && isDirWritable(*exe);
}

// ---- SelfUpdater -------------------------------------------------------------------

SelfUpdater::SelfUpdater(App* app, std::string version, UpdaterOptions options)
    : app_(app), version_(std::move(version)), options_(std::move(options)) {
  // Only hooks left empty get a default, so a caller's own stay in place. The methods below call
  // these hooks without testing them first.
  if (!options_.executable) options_.executable = selfExecutable;
  if (!options_.resolved) options_.resolved = [] { return ResolveExecutable(); };
  if (!options_.writable) options_.writable = isDirWritable;
  if (!options_.privilegedCopy) options_.privilegedCopy = pkexecCopy;
  if (!options_.relaunch) options_.relaunch = relaunchAfterUpdate;
  if (!options_.versionOf) options_.versionOf = runVersion;
  info_.Current = version_;
}

// The updater keeps a plain pointer to app, so app has to outlive it.
std::shared_ptr<SelfUpdater> NewUpdater(App& app, UpdaterOptions options) {
  return std::make_shared<SelfUpdater>(&app, app.version, std::move(options));
}

// Blocks until Stop, with the first check made at once. A failed check leaves the record as it
// was, so tryAutoUpdate can still act on a version found in an earlier round.
void SelfUpdater::Start() {
  for (;;) {
    CheckNow();
    tryAutoUpdate();
    if (done_.Wait(options_.interval)) return;
  }
}

// done_ is closed first, so a loop whose request is cut short by the cancel finds it closed at its
// next wait.
void SelfUpdater::Stop() {
  done_.Close();
  ctx_.Cancel();
}

// Without an App the setting counts as on.
bool SelfUpdater::autoUpdateSetting() { return app_ == nullptr || app_->autoUpdate.load(); }

SelfUpdater::Capability SelfUpdater::updateCapability() {
  if (!autoUpdateSetting()) return {false, "auto-update is disabled in settings"};
  return installCapability();
}

// Says whether this copy could replace itself, whatever the user's setting. The first obstacle
// found supplies the reason shown, and the version test comes first because it needs no file
// access.
SelfUpdater::Capability SelfUpdater::installCapability() {
  if (!isReleaseBuild(version_)) {
    return {false, fmt::format("dev build (version={}) — auto-update disabled to avoid overwriting local builds",
                               base::Quote(version_))};
  }
  auto exe = options_.executable();
  // A missing executable is turned into a failed result here, so the checkout test below can look
  // at resolved alone.
  auto resolved = exe ? options_.resolved() : base::Result<fs::path>(base::Fail("no executable"));
  if (resolved && inSourceCheckout(*resolved)) {
    return {false, "binary lives inside a git checkout — auto-update disabled to avoid overwriting local builds"};
  }
  if (!exe) return {false, "cannot determine binary location"};
  if (!resolved) return {false, "cannot resolve binary path"};
  if (!options_.writable(*resolved)) {
    return {false, fmt::format("binary is in {} (protected) — reinstall to a writable location for automatic updates",
                               resolved->parent_path().string())};
  }
  return {true, ""};
}

// Takes mu_ and capMu_ one after the other, never together, so the probing of folders does not
// hold up other users of the record.
UpdateInfo SelfUpdater::Info() {
  UpdateInfo info;
  {
    std::lock_guard lock(mu_);
    info = info_;
  }
  // The setting is read afresh on each call and not cached, so switching it off shows at once.
  Capability c{false, "auto-update is disabled in settings"};
  if (autoUpdateSetting()) {
    std::lock_guard lock(capMu_);  // file work: outside the record's lock
    const auto now = std::chrono::steady_clock::now();
    // With a TTL of 60 seconds, a probe at second 0 still answers at second 59 and is repeated at
    // second 60. The steady clock keeps changes of the system time out of this.
    if (!capAt_ || now - *capAt_ >= options_.capabilityTTL) {
      cap_ = installCapability();
      capAt_ = now;
    }
    c = cap_;
  }
  info.CanAutoUpdate = c.can;
  info.BlockedReason = c.reason;
  return info;
}

void SelfUpdater::refreshTray() {
  if (app_) app_->refreshTray();
}

void SelfUpdater::notify(std::string_view title, std::string_view text) {
  if (app_ && app_->deps.notify) app_->deps.notify(title, text);
}

void SelfUpdater::CheckNow() { (void)checkNow(); }

// The request runs without a lock, and the results are stored together under mu_. On failure the
// record, with its last known version, stays untouched.
base::Result<UpdateInfo> SelfUpdater::checkNow() {
  auto latest = Site(options_, ctx_).Latest();
  if (!latest) {
    logx::Printf("Update check failed: {}", latest.error().message());
    return base::Fail(latest.error());
  }
  bool available = isNewer(*latest, version_);
  {
    std::lock_guard lock(mu_);
    info_.Latest = *latest;
    info_.CheckedAt = base::FormatRFC3339(std::chrono::system_clock::now(), /*local=*/true);
    info_.Available = available;
  }
  // Called after mu_ is released, so code reached from here can call Info, which takes that lock.
  refreshTray();
  if (available) logx::Printf("Update available: {} → {}", version_, *latest);
  return Info();
}

// Reports each outcome to the user, including "up to date" and failure, which the periodic check
// only logs or leaves out.
void SelfUpdater::CheckNowInteractive() {
  auto info = checkNow();
  if (!info) {
    notify("Vornami", "Update check failed");
  } else if (info->Available) {
    notify("Vornami", fmt::format("Update available: {}", info->Latest));
  } else {
    notify("Vornami", fmt::format("You're up to date ({})", version_));
  }
}

void SelfUpdater::ClearError() {
  {
    std::lock_guard lock(mu_);
    info_.LastError.clear();
  }
  refreshTray();
}

// Stores the text before the tray is refreshed, so a refresh that reads Info already sees the
// error.
void SelfUpdater::setError(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    info_.LastError = text;
  }
  logx::Printf("Update error: {}", text);
  notify("Vornami Update Failed", text);
  refreshTray();
}

void SelfUpdater::setUpdating(bool on) {
  std::lock_guard lock(mu_);
  info_.Updating = on;
}

// A null target means the version recorded by the last check. If no check has succeeded yet,
// doUpdate finds none and returns success without doing anything.
base::Status SelfUpdater::DoUpdate() { return doUpdate(true, nullptr); }
base::Status SelfUpdater::doUpdateNonInteractive() { return doUpdate(false, nullptr); }

// Refusals are logged and returned as success, so the sender sees an error only when an install
// was really tried and failed. An unwritable folder is no refusal here; doUpdate then goes through
// privilegedCopy.
base::Status SelfUpdater::DoUpdateToVersion(const std::string& version) {
  auto resolved = options_.resolved();
  const bool checkout = resolved && inSourceCheckout(*resolved);
  if (!isReleaseBuild(version_) || checkout) {
    logx::Printf("Ignoring relay-directed update to {}: dev build (version={}, checkout={})", version,
                 base::Quote(version_), checkout);
    return {};
  }
  if (!autoUpdateSetting()) {
    logx::Printf("Ignoring relay-directed update to {}: auto-update is disabled in settings", version);
    return {};
  }
  if (!isNewer(version, version_)) {
    logx::Printf("Target version {} is not newer than current {}, skipping", version, version_);
    return {};
  }
  return doUpdate(false, &version);
}

base::Status SelfUpdater::doUpdate(bool interactive, const std::string* target) {
  // Held for the whole install, so a second request waits and does not work on the same files at
  // the same time.
  std::lock_guard installing(updating_);
  setUpdating(true);
  // Resets the flag on each way out. Being declared after the lock, it is destroyed before the
  // lock is released, so it cannot wipe out the flag set by the next install in line.
  struct Clear {
    SelfUpdater* u;
    ~Clear() { u->setUpdating(false); }
  } clear{this};

  std::string version;
  {
    std::lock_guard lock(mu_);
    version = target ? *target : info_.Latest;
    info_.LastError.clear();
  }
  // Tested again here because callers such as DoUpdate make no comparison of their own, and a
  // recorded version may be the running one.
  if (version.empty() || !isNewer(version, version_)) {
    logx::Print("No update available");
    return {};
  }
  if (target) {
    logx::Printf("Downloading update {} (relay-directed)...", version);
  } else {
    logx::Printf("Downloading update {}...", version);
  }
  auto tmp = UpdateTemp::Create();
  if (!tmp) {
    setError(fmt::format("Download failed: {}", tmp.error().message()));
    return base::WrapFail("download failed", tmp.error());
  }
  auto pkg = Site(options_, ctx_).Download(version, tmp->dir());
  // Not treated as a failure: LastError stays empty, no notification is sent, and a later round
  // can try again.
  if (!pkg && pkg.error().Is(base::ErrorCode::kNotFound)) {
    logx::Printf("Update v{} not yet available — binaries may still be building. Will retry later.",
                 std::string_view(version).substr(version.starts_with('v') ? 1 : 0));
    return {};
  }
  if (!pkg) {
    setError(fmt::format("Download failed: {}", pkg.error().message()));
    return base::WrapFail("download failed", pkg.error());
  }
  auto bin = extractBinary(*pkg, tmp->dir());
  if (!bin) {
    setError(fmt::format("Extract failed: {}", bin.error().message()));
    return base::WrapFail("extract failed", bin.error());
  }
  // Asked for only to report a missing executable with its own message; the install uses the
  // resolved path.
  auto exe = options_.executable();
  if (!exe) {
    setError(fmt::format("Cannot find executable: {}", exe.error().message()));
    return base::WrapFail("cannot find executable path", exe.error());
  }
  auto resolved = options_.resolved();
  if (!resolved) {
    setError(fmt::format("Cannot resolve path: {}", resolved.error().message()));
    return base::WrapFail("cannot resolve symlinks", resolved.error());
  }
  if (auto st = installBinaryOver(*bin, *resolved, interactive, options_); !st) {
    setError(fmt::format("Install failed: {} — run 'vornami update' manually", st.error().message()));
    return st;
  }
  if (target) {
    logx::Printf("Update to {} installed. Restarting...", version);
  } else {
    // The service is stopped only after the new program is in place, so a failed download or
    // install leaves it running.
    logx::Print("Update installed. Draining in-flight tasks before restart...");
    if (app_) app_->stopService();
    logx::Print("Restarting...");
  }
  // A successful execv runs no destructors, so the folder has to be removed now.
  tmp->Remove();
  // With the default hook this returns only when the restart failed; the new program is installed
  // by then.
  return options_.relaunch(*resolved);
}

void SelfUpdater::tryAutoUpdate() {
  if (app_ == nullptr) return;
  bool on = false;
  {
    // The setting is read from the configuration under the App's lock, which is released before
    // any file or network work.
    std::lock_guard lock(app_->mu);
    on = app_->cfg->AutoUpdate;
  }
  if (!on || !isReleaseBuild(version_)) return;
  auto resolved = options_.resolved();
  if (!resolved || inSourceCheckout(*resolved)) return;
  std::string latest;
  {
    std::lock_guard lock(mu_);
    if (!info_.Available) return;
    latest = info_.Latest;
  }
  // Only the direct replacement runs unattended. For a protected folder the user is told, so that
  // no authorization prompt appears unasked.
  if (options_.writable(*resolved)) {
    logx::Print("Auto-update: applying update automatically...");
    if (auto st = doUpdateNonInteractive(); !st) logx::Printf("Auto-update failed: {}", st.error().message());
    return;
  }
  logx::Print(
      "Auto-update: update available but binary is in a protected directory. Run 'vornami update --enable-auto' "
      "to allow automatic updates.");
  // One notification per version: if 1.5.0 is found in three rounds it is announced once, while
  // the log line above is written each time.
  if (latest != lastNotifyVersion_) {
    notify("Vornami Update Available", fmt::format("Version {} is ready. Click the tray icon to install.", latest));
    lastNotifyVersion_ = latest;
  }
}

// Leaves the shared record, the tray and the log alone. CanAutoUpdate and BlockedReason keep their
// defaults, so ask Info for those.
base::Result<UpdateInfo> SelfUpdater::CheckForUpdate() {
  auto latest = Site(options_, ctx_).Latest();
  if (!latest) return base::Fail(latest.error());
  return UpdateInfo{.Available = isNewer(*latest, version_), .Latest = *latest, .Current = version_};
}

// Takes the same steps as doUpdate, but reports through the returned status and out. It neither
// records LastError nor calls the relaunch hook.
base::Status SelfUpdater::SelfUpdate(const std::string& version, std::ostream& out) {
  if (!isNewer(version, version_)) {
    return base::Fail(fmt::format("version {} is not newer than the running {}", version, version_));
  }
  auto tmp = UpdateTemp::Create();
  if (!tmp) return base::WrapFail("download failed", tmp.error());
  auto pkg = Site(options_, ctx_).Download(version, tmp->dir());
  if (!pkg && pkg.error().Is(base::ErrorCode::kNotFound)) {
    // An error here, unlike in doUpdate, because the caller asked for this version and no later
    // round will retry it.
    return base::Fail(fmt::format("version {} not yet available — binaries may still be building", version));
  }
  if (!pkg) return base::WrapFail("download failed", pkg.error());
  auto bin = extractBinary(*pkg, tmp->dir());
  if (!bin) return base::WrapFail("extract failed", bin.error());
  auto exe = options_.executable();
  if (!exe) return base::WrapFail("cannot find executable path", exe.error());
  auto resolved = options_.resolved();
  if (!resolved) return base::WrapFail("cannot resolve symlinks", resolved.error());
  if (auto st = installBinaryOver(*bin, *resolved, true, options_); !st) return st;
  out << fmt::format("Installed {}. Restarting...\n", version);
  // Runs the installed file to show what it reports. The replacement is already done, so a failure
  // is only printed and the result is still success.
  auto v = options_.versionOf(*resolved);
  if (!v) {
    out << fmt::format("Update installed (could not verify new version: {}).\n", v.error().message());
  } else if (auto trimmed = base::TrimSpace(*v); !trimmed.empty()) {
    out << trimmed << "\n";
  }
  return {};
}

}  // namespace vornami::app

/*
 * Builds a support bundle in memory first and writes it last. Build checks the session id, reads
 * the session's metadata and compiles the user's patterns, then stages the session files and the
 * configuration as masked byte strings in one list. The manifest is derived from that list, and
 * both go to writeTarball, so entry order and sizes agree. The output folder is created after all
 * of this, so an earlier error leaves nothing on disk there.
 */
#include "diagnose/diagnose.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/config.h"
#include "diagnose/internal/redact.h"
#include "diagnose/internal/stage.h"
#include "session/session.h"

namespace vornami::diagnose {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Goes into every manifest as the last note, whatever the options are.
constexpr std::string_view kLogNote =
    "no CLI log file is persisted on this platform; run with --verbose and capture stderr if logs are needed";

// clang also defines __GNUC__, so it has to be asked for first; in the other order a clang build
// would report itself as gcc.
std::string toolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

// "20261213T191500Z"
std::string fileTime(std::chrono::system_clock::time_point t) {
  // The result has whole seconds, so two bundles of one session within a second get the same file
  // name. tm counts years from 1900 and months from 0: December 2026 is stored as 126 and 11.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Collects into a list of its own and appends to out at the very end, so a failure halfway leaves
// out as it was.
base::Status stageSessionContent(const fs::path& dir, const std::vector<std::unique_ptr<re2::RE2>>& user,
                                 std::vector<stagedFile>& out) {
  std::vector<stagedFile> staged;
  std::error_code ec;
  // On failure this constructor sets ec and yields the end iterator. Unless ec is checked before
  // the loop, an unreadable folder would look like an empty one.
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  auto walkFailed = [](std::string_view op, const fs::path& p, const std::error_code& e) -> base::Status {
    return base::WrapFail("diagnose: collect session content", base::ErrnoError(op, p, e.value()));
  };
  if (ec) return walkFailed("open", dir, ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return walkFailed("walk", dir, ec);
    // Links are not followed: only the session's own files go in.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return walkFailed("stat", it->path(), ec);
    // Drops folders, links and special files as entries; the iterator still descends into real
    // folders, so nested files are reached.
    if (!fs::is_regular_file(st)) continue;
    if (base::IsAtomicWriteTemp(it->path().filename().string())) continue;
    // Computed from the path text alone and written with forward slashes: notes/plain.txt below
    // the session folder becomes "session/notes/plain.txt" in the archive.
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    auto data = base::ReadFile(it->path());
    if (!data) return base::WrapFail(fmt::format("diagnose: read {}", rel), data.error());
    stagedFile f{.name = "session/" + rel, .description = describeSessionFile(rel)};
    // Also sets f.redacted, which tells whether anything in this file was masked.
    f.data = applyUserRedaction(std::move(*data), user, f.redacted);
    staged.push_back(std::move(f));
  }
  // A failed increment turns the iterator into the end one and so ends the loop like a finished
  // walk; ec tells the two apart.
  if (ec) return walkFailed("walk", dir, ec);
  // Directory order is unspecified. Sorting by name gives the same session the same entry order on
  // every run.
  std::sort(staged.begin(), staged.end(), [](const stagedFile& a, const stagedFile& b) { return a.name < b.name; });
  for (auto& f : staged) out.push_back(std::move(f));
  return {};
}

// False when there is no configuration file.
base::Result<bool> stageConfig(const fs::path& given, std::vector<stagedFile>& out) {
  fs::path path = given;
  if (path.empty()) {
    auto p = config::ConfigPath();
    if (!p) return base::WrapFail("diagnose: locate config path", p.error());
    path = *p;
  }
  auto data = base::ReadFile(path);
  if (!data) {
    // A missing file is the one read error that is no failure; others, such as denied access, stop
    // the build. This holds for a path given by the caller too.
    if (data.error().code() == base::ErrorCode::kNotFound) return false;
    return base::WrapFail("diagnose: read config", data.error());
  }
  // Marked as redacted whether or not a line was masked, unlike the session files.
  out.push_back({.name = "config.redacted.toml",
                 .description = "CLI config with auth secrets redacted",
                 .data = redactConfigTOML(*data),
                 .redacted = true});
  return true;
}

}  // namespace

// Compares the path relative to the session folder, so a notes/meta.json is a plain "session file"
// and not the metadata.
std::string describeSessionFile(std::string_view rel) {
  if (rel == "meta.json") return "session metadata (model, timestamps)";
  if (rel == "ledger.jsonl") return "append-only session ledger (turn/tool/content timeline)";
  if (rel.starts_with("content/")) return "session content tier";
  return "session file";
}

void ManifestFlags::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("no_content", no_content);
  json::OmitEmpty(w, "redact_patterns", redact_patterns);
  w.Field("secrets_redacted", secrets_redacted).EndObject();
}

// Writes redacted just when it is true, so a reader has to take a missing key as false.
void ContentEntry::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("name", name).Field("description", description);
  if (redacted) w.Field("redacted", true);
  w.Field("size_bytes", size_bytes).EndObject();
}

void Manifest::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("schema_version", schema_version)
      .Field("generated_at", base::FormatRFC3339Nano(generated_at))
      .Field("tool", tool)
      .Field("vornami_version", vornami_version)
      .Field("os", os)
      .Field("arch", arch)
      .Field("toolchain", toolchain)
      .Field("session_id", session_id);
  w.Key("flags");
  flags.ToJSON(w);
  // Unlike the notes, an empty list is still written, as [].
  json::List(w, "contents", contents);
  json::OmitEmpty(w, "notes", notes);
  w.EndObject();
}

std::string Manifest::ToJSON() const { return json::Indent(json::Encode(*this)); }

base::Result<Result> Build(const BuildOptions& options) {
  const std::string& id = options.session_id;
  // Tested before the name rule, so a blank id is reported as missing instead of invalid.
  if (base::TrimSpaceView(id).empty()) return base::Fail("diagnose: session id is required");
  // The id names a folder of the store: one plain component only.
  if (!session::IsValidName(id)) {
    return base::Fail(fmt::format("diagnose: invalid session id {}", base::Quote(id)),
                      base::ErrorCode::kInvalidArgument);
  }
  const auto when = options.time == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now()
                                                                             : options.time;

  auto store = session::Store::New(options.sessions_root);
  if (!store) return base::WrapFail("diagnose: open session store", store.error());
  auto meta = (*store)->ReadMeta(id);
  if (!meta) return base::WrapFail("diagnose: read session metadata", meta.error());
  // ReadMeta has three outcomes: an error, no metadata, or a value. No metadata means the session
  // does not exist.
  if (!*meta) {
    return base::Fail(fmt::format("diagnose: session {} not found in {}", base::Quote(id), (*store)->Root().string()),
                      base::ErrorCode::kNotFound);
  }

  // Compiled even when the content is left out, so a bad pattern is always reported.
  auto user = compileRedactPatterns(options.redact);
  if (!user) return base::WrapFail("diagnose: invalid --redact pattern", user.error());

  std::vector<stagedFile> staged;
  std::vector<std::string> notes;
  if (options.no_content) {
    notes.emplace_back("session content omitted (--no-content)");
  } else if (auto st = stageSessionContent((*store)->Root() / id, *user, staged); !st) {
    return std::unexpected(st.error());
  }
  auto have_config = stageConfig(options.config_path, staged);
  if (!have_config) return base::Fail(have_config.error());
  if (!*have_config) notes.emplace_back("config.toml not found; config omitted");
  notes.emplace_back(kLogNote);

  // The id comes from the stored metadata and not from the options. Fields not named here keep
  // their defaults; contents is filled below, once the staged list is complete.
  Manifest m{.generated_at = when,
             .vornami_version = options.version,
             .os = std::string(base::BuildOS()),
             .arch = std::string(base::BuildArchitecture()),
             .toolchain = toolchainVersion(),
             .session_id = (*meta)->session_id,
             .flags = {.no_content = options.no_content, .redact_patterns = options.redact},
             .notes = std::move(notes)};
  m.contents.reserve(staged.size());
  for (const auto& f : staged) {
    // The size is taken after masking, so it matches the bytes in the archive and not the file on
    // disk.
    m.contents.push_back({.name = f.name,
                          .description = f.description,
                          .redacted = f.redacted,
                          .size_bytes = static_cast<int64_t>(f.data.size())});
  }

  fs::path out_dir = options.output_dir;
  if (out_dir.empty()) {
    auto dir = config::ConfigDir();
    if (!dir) return base::WrapFail("diagnose: locate config dir", dir.error());
    out_dir = *dir / "diagnostics";
  }
  if (auto st = base::EnsureDir(out_dir, 0700); !st) return base::WrapFail("diagnose: create diagnostics dir", st.error());

  // Only the file name gets the sanitized id; the manifest keeps the stored one.
  const fs::path path = out_dir / fmt::format("{}_{}.tar.gz", fileTime(when), sanitizeForFilename(id));
  if (auto st = writeTarball(path, staged, m, when); !st) return std::unexpected(st.error());
  // The manifest may be moved out here because writeTarball has finished with it.
  return Result{.Path = path, .manifest = std::move(m)};
}

}  // namespace vornami::diagnose

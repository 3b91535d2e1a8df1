#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "session/internal/fileio.h"
#include "session/session.h"

namespace vornami::session {

namespace fs = std::filesystem;
using base::Error;
using base::ErrorCode;
using internal::ErrnoError;
using internal::InvalidName;

namespace {

using internal::Wrapped;

// Sums the sizes of every non-folder entry under `dir`, leaving out the
// temporary files of writes (in progress, or left by a crash). A vanished
// entry ends the walk with the size counted so far; other failures fail it.
bool WalkSize(const fs::path& dir, int64_t* total, bool* stop) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      *stop = true;
      return true;
    }
    return false;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (base::IsAtomicWriteTemp(p.filename().native())) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        *stop = true;
        return true;
      }
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!WalkSize(p, total, stop)) return false;
    } else {
      *total += static_cast<int64_t>(st.st_size);
    }
    if (*stop) return true;
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      *stop = true;
      return true;
    }
    return false;
  }
  return true;
}

}  // namespace

bool IsValidName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::unique_ptr<Store>> Store::New(std::string_view root, Clock clock) {
  fs::path dir;
  if (root.empty()) {
    fs::path home = base::HomeDir();
    if (home.empty()) {
      return Wrapped("session: locate home dir",
                     Error("home directory not found", ErrorCode::kNotFound));
    }
    dir = home / ".vornami" / "sessions";
  } else {
    dir = fs::path(std::string(root));
  }
  if (auto st = base::EnsureDir(dir, 0700); !st) return Wrapped("session: create root", st.error());
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<Store>(new Store(std::move(dir), std::move(clock)));
}

Time Store::Now() const { return clock_(); }

fs::path Store::metaPath(std::string_view id) const { return sessionDir(id) / "meta.json"; }
fs::path Store::ledgerPath(std::string_view id) const { return sessionDir(id) / "ledger.jsonl"; }
fs::path Store::snapshotPath(std::string_view id) const {
  return sessionDir(id) / "snapshot.json";
}
fs::path Store::contentRefDir(std::string_view id, std::string_view ref) const {
  return sessionDir(id) / "content" / ref;
}
fs::path Store::contentPath(std::string_view id, std::string_view ref,
                            std::string_view tier) const {
  return contentRefDir(id, ref) / tier;
}

std::shared_ptr<std::mutex> Store::lockFor(std::string_view session_id) {
  std::lock_guard lk(locks_mu_);
  auto it = locks_.find(session_id);
  if (it == locks_.end()) {
    it = locks_.emplace(std::string(session_id), std::make_shared<std::mutex>()).first;
  }
  return it->second;
}

Status Store::ensureSessionDir(std::string_view session_id) {
  if (auto st = internal::EnsureDirDurable(sessionDir(session_id)); !st) {
    return Wrapped("session: create session dir", st.error());
  }
  return {};
}

Result<int64_t> Store::readMaxSeq(std::string_view session_id) const {
  int64_t max = 0;
  auto st = internal::ForEachLine(ledgerPath(session_id), [&](std::string_view line) {
    auto e = LedgerEntry::FromJSON(line);
    if (!e) return false;
    max = std::max(max, e->seq);
    return true;
  });
  if (!st) {
    if (st.error().Is(ErrorCode::kNotFound)) return 0;
    return Wrapped("session: open ledger for seq scan", st.error());
  }
  return max;
}

Result<int64_t> Store::nextSeq(std::string_view session_id) {
  std::lock_guard lk(seq_mu_);
  auto it = seq_.find(session_id);
  if (it == seq_.end()) {
    auto max = readMaxSeq(session_id);
    if (!max) return std::unexpected(max.error());
    it = seq_.emplace(std::string(session_id), *max).first;
  }
  return ++it->second;
}

void Store::dropSeq(std::string_view session_id) {
  std::lock_guard lk(seq_mu_);
  if (auto it = seq_.find(session_id); it != seq_.end()) seq_.erase(it);
}

Status Store::touchMetaLocked(std::string_view session_id) {
  const Time now = Now();
  SessionMeta meta{std::string(session_id), now, now, ""};
  auto data = base::ReadFile(metaPath(session_id));
  if (!data) {
    if (!data.error().Is(ErrorCode::kNotFound)) return Wrapped("session: read meta", data.error());
  } else if (auto old = SessionMeta::FromJSON(*data)) {
    if (old->created_at != Time{}) meta.created_at = old->created_at;
    meta.model = old->model;
  }
  meta.last_active_at = now;
  return internal::WriteAtomic(metaPath(session_id), meta.ToJSON(), 0600);
}

Result<LedgerEntry> Store::Append(std::string_view session_id, LedgerEntry entry) {
  if (!IsValidName(session_id)) return std::unexpected(InvalidName("session id", session_id));
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  if (auto st = ensureSessionDir(session_id); !st) return std::unexpected(st.error());
  if (auto st = touchMetaLocked(session_id); !st) return std::unexpected(st.error());

  // The number is used up even when the write below fails.
  auto seq = nextSeq(session_id);
  if (!seq) return std::unexpected(seq.error());
  entry.seq = *seq;
  if (entry.ts == Time{}) entry.ts = Now();

  auto line = entry.ToJSON();
  if (!line) return Wrapped("session: marshal entry", line.error());
  auto whole = [](std::string_view text) { return LedgerEntry::FromJSON(text).has_value(); };
  if (auto st = internal::AppendLine(ledgerPath(session_id), *line, whole); !st) {
    return std::unexpected(st.error());
  }
  // A failed snapshot leaves the previous one; the ledger is the record.
  (void)maybeSnapshotLocked(session_id);
  return entry;
}

Status Store::Touch(std::string_view session_id) {
  if (!IsValidName(session_id)) return std::unexpected(InvalidName("session id", session_id));
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  if (auto st = ensureSessionDir(session_id); !st) return st;
  return touchMetaLocked(session_id);
}

Status Store::SetModel(std::string_view session_id, std::string_view model) {
  if (!IsValidName(session_id)) return std::unexpected(InvalidName("session id", session_id));
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  if (auto st = ensureSessionDir(session_id); !st) return st;

  SessionMeta meta;
  if (auto data = base::ReadFile(metaPath(session_id))) {
    // Keep whatever members still read; the rest is rebuilt.
    if (auto members = base::json::ScanObject(*data)) {
      if (auto it = members->find("created_at"); it != members->end()) {
        std::string one = fmt::format("{{\"created_at\":{}}}", it->second.text());
        if (auto parsed = SessionMeta::FromJSON(one)) meta.created_at = parsed->created_at;
      }
    }
  }
  const Time now = Now();
  meta.session_id = std::string(session_id);
  if (meta.created_at == Time{}) meta.created_at = now;
  meta.last_active_at = now;
  meta.model = std::string(model);
  return internal::WriteAtomic(metaPath(session_id), meta.ToJSON(), 0600);
}

Result<std::optional<SessionMeta>> Store::ReadMeta(std::string_view session_id) const {
  if (!IsValidName(session_id)) return std::nullopt;
  auto data = base::ReadFile(metaPath(session_id));
  if (!data) {
    if (data.error().Is(ErrorCode::kNotFound)) return std::nullopt;
    return Wrapped("session: read meta", data.error());
  }
  auto meta = SessionMeta::FromJSON(*data);
  if (!meta) return Wrapped("session: parse meta", meta.error());
  return std::optional<SessionMeta>(std::move(*meta));
}

Result<std::vector<LedgerEntry>> Store::ReadLedger(std::string_view session_id) const {
  std::vector<LedgerEntry> out;
  if (!IsValidName(session_id)) return out;
  auto st = internal::ForEachLine(ledgerPath(session_id), [&](std::string_view line) {
    auto e = LedgerEntry::FromJSON(line);
    if (!e) return false;
    out.push_back(std::move(*e));
    return true;
  });
  if (!st) {
    if (st.error().Is(ErrorCode::kNotFound)) return out;
    return Wrapped("session: open ledger", st.error());
  }
  return out;
}

Result<std::optional<session::Snapshot>> Store::readSnapshot(std::string_view session_id) const {
  auto data = base::ReadFile(snapshotPath(session_id));
  if (!data) {
    if (data.error().Is(ErrorCode::kNotFound)) return std::nullopt;
    return Wrapped("session: read snapshot", data.error());
  }
  auto snap = session::Snapshot::FromJSON(*data);
  if (!snap || snap->version != 1 || snap->session_id != session_id) return std::nullopt;
  return std::optional<session::Snapshot>(std::move(*snap));
}

Result<bool> Store::maybeSnapshotLocked(std::string_view session_id) {
  auto snap = readSnapshot(session_id);
  if (!snap) return std::unexpected(snap.error());
  const int64_t through = snap->has_value() ? (*snap)->through_seq : 0;
  auto max = readMaxSeq(session_id);
  if (!max) return std::unexpected(max.error());
  if (*max - through < kSnapshotEvery) return false;
  return snapshotNowLocked(session_id, *max);
}

Result<bool> Store::snapshotNowLocked(std::string_view session_id, int64_t through_seq) {
  auto entries = ReadLedger(session_id);
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) return false;
  session::Snapshot snap;
  snap.version = 1;
  snap.session_id = std::string(session_id);
  snap.through_seq = through_seq;
  snap.entry_count = static_cast<int64_t>(entries->size());
  snap.created_at = Now();
  snap.entries = std::move(*entries);
  if (auto st = ensureSessionDir(session_id); !st) return std::unexpected(st.error());
  if (auto st = internal::WriteAtomic(snapshotPath(session_id), snap.ToJSON(), 0600); !st) {
    return std::unexpected(st.error());
  }
  return true;
}

Result<std::vector<SessionSummary>> Store::List() const {
  std::vector<SessionSummary> out;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Wrapped("session: read root", Error(fmt::format("open {}: {}", root_.string(),
                                                           ec.message())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    if (name.empty() || name.front() == '.' || !it->is_directory(sec) || it->is_symlink(sec)) {
      continue;
    }
    SessionSummary s;
    s.session_id = name;
    if (auto data = base::ReadFile(it->path() / "meta.json")) {
      if (auto meta = SessionMeta::FromJSON(*data)) s.last_active_at = meta->last_active_at;
    }
    bool stop = false;
    if (!WalkSize(it->path(), &s.size_bytes, &stop)) continue;
    out.push_back(std::move(s));
  }
  if (ec) {
    return Wrapped("session: read root", Error(fmt::format("readdir {}: {}", root_.string(),
                                                           ec.message())));
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
    const bool az = a.last_active_at == Time{};
    const bool bz = b.last_active_at == Time{};
    if (az != bz) return bz;
    return a.last_active_at > b.last_active_at;
  });
  return out;
}

Status Store::Delete(std::string_view session_id) {
  if (!IsValidName(session_id)) return std::unexpected(InvalidName("session id", session_id));
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  std::error_code ec;
  fs::remove_all(sessionDir(session_id), ec);
  if (ec) {
    return Wrapped("session: delete",
                   Error(fmt::format("remove {}: {}", sessionDir(session_id).string(),
                                     ec.message())));
  }
  (void)base::SyncDir(root_);
  dropSeq(session_id);
  return {};
}

}  // namespace vornami::session

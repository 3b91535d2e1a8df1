#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "session/internal/fileio.h"
#include "session/internal/ledger_cache.h"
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
    // The highest intact seq, from the ledger as the cache last read it.
    auto cache = cacheFor(session_id);
    auto facts = cache->Refresh(ledgerPath(session_id));
    if (!facts) return Wrapped("session: open ledger for seq scan", facts.error());
    int64_t max = facts->prefix_max;
    if (facts->unterminated && !facts->broken) {
      if (auto last = cache->UnterminatedEntry(ledgerPath(session_id))) max = std::max(max, last->seq);
    }
    it = seq_.emplace(std::string(session_id), max).first;
  }
  return ++it->second;
}

void Store::dropSeq(std::string_view session_id) {
  {
    std::lock_guard lk(seq_mu_);
    if (auto it = seq_.find(session_id); it != seq_.end()) seq_.erase(it);
  }
  {
    std::lock_guard lk(metas_mu_);
    if (auto it = metas_.find(session_id); it != metas_.end()) metas_.erase(it);
  }
  // What the cache read may be gone or replaced; the next use reads afresh
  // and tidies the session again.
  std::lock_guard lk(caches_mu_);
  if (auto it = caches_.find(session_id); it != caches_.end()) caches_.erase(it);
}

namespace {

// Sessions whose ledger view stays in memory; the least recently used one
// goes when another arrives (it is read again when next used).
constexpr size_t kCachedSessions = 64;

// Content folders that no ledger entry names and that were last changed
// longer ago than this are a crashed writer's: another process may be
// writing a new one right now (between its content and its ledger line).
constexpr auto kOrphanAge = std::chrono::minutes(10);

// last_active_at moves in steps of this much: a session answering many
// requests a second (parallel agents) would otherwise rewrite and flush its
// meta file under the session lock for every one of them. Retention counts
// in days, so a second of lag changes nothing it decides.
constexpr auto kActiveGrain = std::chrono::seconds(1);

// The meta file after a write at `now`: nullopt when it would not change.
Result<std::optional<std::string>> NewMetaBytes(const fs::path& path, std::string_view session_id,
                                                Time now, Time* active = nullptr) {
  SessionMeta meta{std::string(session_id), now, now, ""};
  auto data = base::ReadFile(path);
  if (!data) {
    if (!data.error().Is(ErrorCode::kNotFound)) return Wrapped("session: read meta", data.error());
  } else if (auto old = SessionMeta::FromJSON(*data)) {
    if (old->created_at != Time{}) meta.created_at = old->created_at;
    meta.model = old->model;
    if (old->last_active_at <= now && now - old->last_active_at < kActiveGrain) now = old->last_active_at;
  }
  meta.last_active_at = now;
  if (active != nullptr) *active = now;
  std::string bytes = meta.ToJSON();
  if (data && *data == bytes) return std::nullopt;
  return std::optional<std::string>(std::move(bytes));
}

bool IsLink(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// One flush of a folder (its new entries).
Status FlushDir(const fs::path& dir) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return base::WrapFail("session: fsync dir", ErrnoError("open", dir, errno));
  internal::Fd fd(raw);
  return internal::FlushFd(fd.get(), dir, "dir");
}

// Flushes the given files and folders: one by one while they are at most
// `budget`, else with one flush of the whole file system.
Status FlushAll(const std::vector<const internal::StagedFile*>& files,
                const std::vector<fs::path>& dirs, size_t budget) {
  if (files.empty() && dirs.empty()) return {};
  if (files.size() + dirs.size() > budget) {
    if (!files.empty()) {
      return internal::FlushFileSystem(files.front()->fd(), files.front()->temp_path());
    }
    int raw = ::open(dirs.front().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return base::WrapFail("session: sync", ErrnoError("open", dirs.front(), errno));
    internal::Fd fd(raw);
    return internal::FlushFileSystem(fd.get(), dirs.front());
  }
  for (const auto* f : files) {
    if (auto st = internal::FlushFd(f->fd(), f->temp_path(), "tmp"); !st) return st;
  }
  for (const auto& d : dirs) {
    if (auto st = FlushDir(d); !st) return st;
  }
  return {};
}

void AddDir(std::vector<fs::path>& dirs, const fs::path& dir) {
  if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
}

}  // namespace

namespace {

int64_t ModifiedNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool Store::metaCurrent(std::string_view session_id, Time now) {
  MetaSeen seen;
  {
    std::lock_guard lk(metas_mu_);
    auto it = metas_.find(session_id);
    if (it == metas_.end()) return false;
    seen = it->second;
  }
  if (seen.last_active > now || now - seen.last_active >= kActiveGrain) return false;
  struct stat st {};
  if (::stat(metaPath(session_id).c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == seen.dev && static_cast<uint64_t>(st.st_ino) == seen.ino &&
         static_cast<int64_t>(st.st_size) == seen.size && ModifiedNanos(st) == seen.mtime_ns;
}

void Store::rememberMeta(std::string_view session_id, Time last_active) {
  struct stat st {};
  const bool ok = ::stat(metaPath(session_id).c_str(), &st) == 0;
  std::lock_guard lk(metas_mu_);
  if (!ok) {
    if (auto it = metas_.find(session_id); it != metas_.end()) metas_.erase(it);
    return;
  }
  metas_.insert_or_assign(std::string(session_id),
                          MetaSeen{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                   static_cast<int64_t>(st.st_size), ModifiedNanos(st), last_active});
}

std::shared_ptr<internal::LedgerCache> Store::cacheFor(std::string_view session_id) {
  std::lock_guard lk(caches_mu_);
  auto it = caches_.find(session_id);
  if (it == caches_.end()) {
    if (caches_.size() >= kCachedSessions) {
      auto oldest = std::min_element(caches_.begin(), caches_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      caches_.erase(oldest);
    }
    it = caches_.emplace(std::string(session_id), CacheSlot{}).first;
  }
  it->second.used = ++cache_clock_;
  if (!it->second.cache) it->second.cache = std::make_shared<internal::LedgerCache>();
  return it->second.cache;
}

void Store::tidyLocked(std::string_view session_id, bool again) {
  auto cache = cacheFor(session_id);
  {
    std::lock_guard lk(caches_mu_);
    auto it = caches_.find(session_id);
    if (it == caches_.end() || (it->second.tidied && !again)) return;
    it->second.tidied = true;
  }
  const fs::path dir = sessionDir(session_id);
  if (!internal::DirExists(dir)) return;
  internal::RemoveDeadTemps(dir);
  const fs::path content = dir / "content";
  if (!internal::DirExists(content)) return;
  internal::RemoveDeadTemps(content);

  // A content folder goes only when the whole ledger was read and names it
  // nowhere, nor does the snapshot or a ledger that recovery set aside.
  auto facts = cache->Refresh(ledgerPath(session_id));
  bool may_remove = facts.has_value() && facts->complete;
  std::set<std::string, std::less<>> also_named;
  if (may_remove && facts->unterminated) {
    if (auto last = cache->UnterminatedEntry(ledgerPath(session_id))) {
      also_named.insert(last->content_refs.begin(), last->content_refs.end());
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); may_remove && !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("ledger.jsonl") && name.ends_with(".corrupt")) may_remove = false;
  }
  if (ec) may_remove = false;
  if (may_remove) {
    if (auto data = base::ReadFile(snapshotPath(session_id))) {
      if (auto snap = session::Snapshot::FromJSON(*data)) {
        for (const auto& e : snap->entries) {
          also_named.insert(e.content_refs.begin(), e.content_refs.end());
        }
      }
    } else if (!data.error().Is(ErrorCode::kNotFound)) {
      may_remove = false;
    }
  }

  const auto now = fs::file_time_type::clock::now();
  bool removed = false;
  for (fs::directory_iterator it(content, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (cache->Names(name) || also_named.contains(name)) {
      internal::RemoveDeadTemps(p);
      continue;
    }
    std::error_code tec;
    const auto changed = fs::last_write_time(p, tec);
    if (!may_remove || tec || now - changed < kOrphanAge) continue;
    // Recovery's quarantined files are kept wherever they are.
    bool quarantined = false;
    for (fs::directory_iterator f(p, tec); !tec && f != fs::directory_iterator(); f.increment(tec)) {
      if (f->path().filename().string().ends_with(".corrupt")) quarantined = true;
    }
    if (quarantined || tec) continue;
    fs::remove_all(p, tec);
    removed = removed || !tec;
  }
  if (removed) (void)base::SyncDir(content);
}

Status Store::touchMetaLocked(std::string_view session_id) {
  auto bytes = NewMetaBytes(metaPath(session_id), session_id, Now());
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->has_value()) return {};
  return internal::WriteAtomic(metaPath(session_id), **bytes, 0600);
}

Result<LedgerEntry> Store::Append(std::string_view session_id, LedgerEntry entry) {
  auto batch = Begin(session_id);
  if (!batch) return std::unexpected(batch.error());
  return (*batch)->Commit(std::move(entry));
}

Result<std::unique_ptr<Store::WriteBatch>> Store::Begin(std::string_view session_id) {
  if (!IsValidName(session_id)) return std::unexpected(InvalidName("session id", session_id));
  std::unique_ptr<WriteBatch> batch(
      new WriteBatch(*this, std::string(session_id), lockFor(session_id)));
  tidyLocked(session_id, false);
  return batch;
}

Store::WriteBatch::WriteBatch(Store& store, std::string session_id, std::shared_ptr<std::mutex> mu)
    : store_(store), id_(std::move(session_id)), mu_(std::move(mu)), lock_(*mu_) {}

Store::WriteBatch::~WriteBatch() = default;

Result<LedgerEntry> Store::WriteBatch::Commit(LedgerEntry entry) {
  std::vector<LedgerEntry> one;
  one.push_back(std::move(entry));
  auto r = Commit(std::move(one));
  if (!r) return std::unexpected(r.error());
  return std::move(r->front());
}

Result<std::vector<LedgerEntry>> Store::WriteBatch::Commit(std::vector<LedgerEntry> entries) {
  if (committed_) return base::Fail("session: commit: batch already committed");
  committed_ = true;
  uint64_t line = 0;
  SnapshotDue due;
  auto r = store_.commitLocked(id_, this, std::move(entries), &line, &due);
  if (!r || line == 0) return r;
  // Everything but the lines' flush is done: let the session's next writer
  // in, then return only once the lines are on disk.
  auto sync = store_.ledgerSyncFor(id_);
  lock_.unlock();
  if (due.cache) {
    if (auto st = store_.snapshotAfterCommit(id_, *sync, line, due); !st) return std::unexpected(st.error());
    return r;
  }
  if (auto st = store_.syncLedger(id_, *sync, line); !st) return std::unexpected(st.error());
  return r;
}

Status Store::snapshotAfterCommit(std::string_view session_id, LedgerSync& sync, uint64_t line,
                                  const SnapshotDue& due) {
  // However it ends, the next due snapshot may be taken.
  struct Done {
    LedgerSync& sync;
    int64_t through;
    ~Done() { sync.snapshot_taking.compare_exchange_strong(through, 0); }
  } done{sync, due.through};
  const fs::path path = snapshotPath(session_id);
  std::unique_ptr<internal::StagedFile> staged;
  if (auto text = due.cache->EncodePrefix(session_id, due.count, due.through, Now())) {
    if (auto written = internal::StagedFile::Write(path, *text, 0600)) staged = std::move(*written);
  }
  if (auto st = syncLedger(session_id, sync, line); !st) return st;
  // Without it the snapshot is taken at a later append.
  if (!staged || !internal::FlushFd(staged->fd(), staged->temp_path(), "tmp")) return {};
  internal::Step("snapshot flushed");
  // The rename follows the line on disk, under the lock: a session deleted
  // or replaced meanwhile gets no snapshot of what it was, and an older
  // snapshot never replaces a newer one.
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  if (cacheFor(session_id) != due.cache || IsLink(path)) return {};
  auto current = due.cache->SnapshotThrough(path, session_id);
  if (!current || *current >= due.through) return {};
  if (staged->Rename()) due.cache->SnapshotWritten(path, due.through);
  internal::Step("snapshot renamed");
  return {};
}

std::shared_ptr<Store::LedgerSync> Store::ledgerSyncFor(std::string_view session_id) {
  std::lock_guard lk(syncs_mu_);
  auto it = syncs_.find(session_id);
  if (it == syncs_.end()) it = syncs_.emplace(std::string(session_id), std::make_shared<LedgerSync>()).first;
  return it->second;
}

Status Store::syncLedger(std::string_view session_id, LedgerSync& sync, uint64_t line) {
  std::unique_lock lk(sync.mu);
  // One flush at a time covers every line appended before it began; the
  // writers waiting meanwhile are woken together when it ends.
  while (sync.synced < line) {
    if (sync.flushing) {
      sync.flushed.wait(lk);
      continue;
    }
    sync.flushing = true;
    const uint64_t through = sync.appended.load();
    lk.unlock();
    const fs::path ledger = ledgerPath(session_id);
    Status st;
    if (int raw = ::open(ledger.c_str(), O_RDONLY | O_CLOEXEC); raw < 0) {
      st = Wrapped("session: fsync ledger", ErrnoError("open", ledger, errno));
    } else {
      const bool ok = ::fsync(raw) == 0;
      const int err = errno;
      ::close(raw);
      if (!ok) st = Wrapped("session: fsync ledger", ErrnoError("fsync", ledger, err));
    }
    lk.lock();
    sync.flushing = false;
    if (st) sync.synced = std::max(sync.synced, through);
    sync.flushed.notify_all();
    // The writers woken try a flush of their own, and so learn of the failure.
    if (!st) return st;
  }
  return {};
}

// The order is what keeps a crash harmless: every tier and the new meta file
// are flushed under temporary names, renamed, their names flushed, and only
// then come the ledger lines that list them, in one write. A crash before
// those lines leaves content nobody may fetch (tidied on a later opening); a
// crash that tears them leaves an intact first part, whose content is on
// disk. The snapshot, flushed with the rest, is renamed only after the lines.
Result<std::vector<LedgerEntry>> Store::commitLocked(std::string_view session_id, WriteBatch* batch,
                                                     std::vector<LedgerEntry> entries, uint64_t* pending,
                                                     SnapshotDue* due) {
  if (entries.empty()) return base::Fail("session: commit: no ledger entry");
  std::vector<fs::path> dirty;
  std::vector<std::unique_ptr<internal::StagedFile>> tiers;
  if (batch != nullptr) {
    dirty = std::move(batch->dirty_dirs_);
    tiers = std::move(batch->tiers_);
  }
  const fs::path dir = sessionDir(session_id);
  if (!internal::DirExists(dir)) {
    if (auto st = base::EnsureDir(dir, 0700); !st) {
      return Wrapped("session: create session dir", st.error());
    }
    AddDir(dirty, root_);
  }

  std::unique_ptr<internal::StagedFile> meta;
  std::optional<Time> meta_active;  // remembered once the file on disk says it
  if (const Time now = Now(); !metaCurrent(session_id, now)) {
    Time active{};
    auto bytes = NewMetaBytes(metaPath(session_id), session_id, now, &active);
    if (!bytes) return std::unexpected(bytes.error());
    if (!bytes->has_value()) {
      rememberMeta(session_id, active);
    } else if (IsLink(metaPath(session_id))) {
      if (auto st = internal::WriteAtomic(metaPath(session_id), **bytes, 0600); !st) {
        return std::unexpected(st.error());
      }
    } else {
      auto staged = internal::StagedFile::Write(metaPath(session_id), **bytes, 0600);
      if (!staged) return std::unexpected(staged.error());
      meta = std::move(*staged);
      meta_active = active;
    }
  }

  // The lines, and the entries as a reader will parse them back (their data
  // compacted), without copying an entry: one may list thousands of
  // references. The caller gets its own data back.
  std::vector<base::json::Raw> data(entries.size());
  auto written = [&]() -> std::vector<LedgerEntry> {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!data[i].empty()) entries[i].data = std::move(data[i]);
    }
    return std::move(entries);
  };
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    LedgerEntry& entry = entries[i];
    // The number is used up even when a write below fails.
    auto seq = nextSeq(session_id);
    if (!seq) return std::unexpected(seq.error());
    entry.seq = *seq;
    if (entry.ts == Time{}) entry.ts = Now();
    if (!entry.data.empty()) {
      auto compact = base::json::Raw::Parse(entry.data.text());
      if (!compact) return Wrapped("session: marshal entry", compact.error());
      data[i] = std::move(entry.data);
      entry.data = std::move(*compact);
    }
    size_t size = 128 + entry.kind.size() + entry.request_id.size() + entry.data.text().size();
    for (const auto& r : entry.content_refs) size += r.size() + 3;
    base::json::Writer writer(size);
    entry.ToJSON(writer);
    lines.push_back(writer.Take());
  }

  const fs::path ledger = ledgerPath(session_id);
  // The snapshot this line makes due, built from memory.
  auto cache = cacheFor(session_id);
  // The session's flush and snapshot state, when the caller flushes the line.
  const std::shared_ptr<LedgerSync> syncing = pending != nullptr ? ledgerSyncFor(session_id) : nullptr;
  auto facts = cache->Refresh(ledger);
  if (!facts) return Wrapped("session: open ledger", facts.error());
  if (!facts->exists) {
    int raw = ::open(ledger.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) {
      return Wrapped("session: open ledger", ErrnoError("open", ledger, errno));
    }
    if (raw >= 0) ::close(raw);
    AddDir(dirty, dir);
  }
  std::unique_ptr<internal::StagedFile> snap;
  int64_t snap_through = 0;
  int64_t due_through = 0;
  if (facts->complete && !facts->unterminated && !facts->broken &&
      !IsLink(snapshotPath(session_id))) {
    auto through = cache->SnapshotThrough(snapshotPath(session_id), session_id);
    const int64_t max_after = std::max(facts->prefix_max, entries.back().seq);
    // Encoding a long session is not done under the lock. (With tiers the
    // snapshot's data is flushed with theirs: three flushes at most.)
    const bool later = syncing != nullptr && due != nullptr && tiers.empty();
    const int64_t taken = std::max(through.value_or(0), later ? syncing->snapshot_taking.load() : 0);
    if (through && max_after - taken >= kSnapshotEvery) {
      if (later) {
        due_through = max_after;
        syncing->snapshot_taking = max_after;
      } else {
        std::string text = cache->EncodeSnapshot(session_id, max_after, Now(), entries);
        if (auto staged = internal::StagedFile::Write(snapshotPath(session_id), text, 0600)) {
          snap = std::move(*staged);
          snap_through = max_after;
        }
      }
    }
  }

  std::vector<const internal::StagedFile*> files;
  for (const auto& t : tiers) files.push_back(t.get());
  if (meta) files.push_back(meta.get());
  if (snap) files.push_back(snap.get());
  // Three flushes at most: the ledger line's, the tiers' names' when there
  // are tiers, and what is left for the data.
  if (auto st = FlushAll(files, dirty, tiers.empty() ? 2 : 1); !st) {
    return std::unexpected(st.error());
  }
  internal::Step("data flushed");

  if (meta) {
    if (auto st = meta->Rename(); !st) return std::unexpected(st.error());
    rememberMeta(session_id, *meta_active);
    internal::Step("meta renamed");
  }
  std::vector<fs::path> tier_dirs;
  for (auto& t : tiers) {
    if (auto st = t->Rename(); !st) return std::unexpected(st.error());
    AddDir(tier_dirs, t->target().parent_path());
    internal::Step("tier renamed");
  }
  if (auto st = FlushAll({}, tier_dirs, 1); !st) return std::unexpected(st.error());
  internal::Step("names flushed");

  auto whole = [](std::string_view text) { return LedgerEntry::FromJSON(text).has_value(); };
  // A snapshot made due by these lines is renamed after them and must never
  // be ahead of the ledger on disk: then the lines are flushed here.
  const std::shared_ptr<LedgerSync> sync = snap ? nullptr : syncing;
  std::string joined;
  if (lines.size() > 1) {
    size_t total = 0;
    for (const std::string& l : lines) total += l.size() + 1;
    joined.reserve(total);
    for (const std::string& l : lines) joined.append(l).push_back('\n');
  }
  if (auto st = internal::AppendLine(ledger, lines.size() > 1 ? joined : lines.front(), whole, sync == nullptr);
      !st) {
    return std::unexpected(st.error());
  }
  if (sync) *pending = ++sync->appended;
  internal::Step("ledger appended");
  // The fallback snapshot below also follows the line; flush it first.
  auto flushed = [&]() -> Status {
    if (!sync || *pending == 0) return {};
    auto st = syncLedger(session_id, *sync, *pending);
    if (st) *pending = 0;
    return st;
  };

  // The snapshot check. Its failure does not fail the append and leaves the
  // previous snapshot in place.
  auto after = cache->Appended(ledger, entries, lines);
  if (!after) return written();
  if (due_through != 0) {
    // Our lines exactly after what was read: the prefix through them is
    // ours to snapshot. Otherwise a later append finds the snapshot due again.
    if (after->complete && !after->unterminated && after->prefix_count == facts->prefix_count + lines.size() &&
        after->prefix_max == due_through) {
      *due = SnapshotDue{cache, due_through, after->prefix_count};
    } else {
      int64_t ours = due_through;
      syncing->snapshot_taking.compare_exchange_strong(ours, 0);
    }
    return written();
  }
  if (snap && after->prefix_count == facts->prefix_count + lines.size() &&
      after->prefix_max == snap_through && !after->unterminated) {
    // Flushed with the rest: a crash before the rename keeps the old one.
    if (snap->Rename()) cache->SnapshotWritten(snapshotPath(session_id), snap_through);
    internal::Step("snapshot renamed");
    return written();
  }
  snap.reset();
  if (!after->complete || after->prefix_count == 0) return written();
  auto through = cache->SnapshotThrough(snapshotPath(session_id), session_id);
  if (!through) return written();
  int64_t taken = *through;
  if (syncing) taken = std::max(taken, syncing->snapshot_taking.load());
  if (after->prefix_max - taken < kSnapshotEvery) return written();
  if (auto st = flushed(); !st) return std::unexpected(st.error());
  std::string text = cache->EncodeSnapshot(session_id, after->prefix_max, Now(), {});
  if (internal::WriteAtomic(snapshotPath(session_id), text, 0600)) {
    cache->SnapshotWritten(snapshotPath(session_id), after->prefix_max);
  }
  return written();
}

Status Store::Touch(std::string_view session_id) {
  if (!IsValidName(session_id)) return std::unexpected(InvalidName("session id", session_id));
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  tidyLocked(session_id, false);
  if (auto st = ensureSessionDir(session_id); !st) return st;
  return touchMetaLocked(session_id);
}

Status Store::SetModel(std::string_view session_id, std::string_view model) {
  if (!IsValidName(session_id)) return std::unexpected(InvalidName("session id", session_id));
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  tidyLocked(session_id, false);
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

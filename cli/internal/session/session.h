// The session store: conversation content kept on the user's own machine.
//
// Each session is one folder under the root (default ~/.vornami/sessions):
//   <id>/meta.json                  SessionMeta, indented JSON
//   <id>/ledger.jsonl               append-only, one LedgerEntry per line
//   <id>/snapshot.json              full copy of the ledger, every 50 entries
//   <id>/content/<ref>/<tier>       one stored form of offloaded content
// Folders are 0700, files 0600; every file but the ledger is replaced
// atomically, the ledger grows by whole fsynced lines.
//
// Session ids, content references and tier names may come from the network
// (the content server), so each must be one plain path component; anything
// else reads as absent and fails every write.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vornami::session {

using base::Result;
using base::Status;
using Time = std::chrono::system_clock::time_point;
// Where the store reads the time; tests pass a controllable one.
using Clock = std::function<Time()>;

// One ledger line. A zero `ts` means "unset": Append then stamps it.
struct LedgerEntry {
  int64_t seq = 0;
  Time ts{};
  std::string kind{};
  std::string request_id{};                 // omitted when empty
  std::vector<std::string> content_refs{};  // omitted when empty
  base::json::Raw data{};                   // omitted when empty

  // Compact JSON, keys in the order above; fails on invalid `data`.
  Result<std::string> ToJSON() const;
  void ToJSON(base::json::Writer& w) const;  // `data` must already be valid
  static Result<LedgerEntry> FromJSON(std::string_view text);
};

struct SessionMeta {
  std::string session_id;
  Time created_at{};
  Time last_active_at{};
  std::string model;  // omitted when empty

  std::string ToJSON() const;  // indented by two spaces, no trailing newline
  static Result<SessionMeta> FromJSON(std::string_view text);
};

struct Snapshot {
  int version = 1;
  std::string session_id;
  int64_t through_seq = 0;
  int64_t entry_count = 0;
  Time created_at{};
  std::vector<LedgerEntry> entries;

  std::string ToJSON() const;  // compact
  static Result<Snapshot> FromJSON(std::string_view text);
};

// In memory only. A zero last_active_at means the meta file was unreadable.
struct SessionSummary {
  std::string session_id;
  Time last_active_at{};
  int64_t size_bytes = 0;
};

// Asked by the content server before it serves a content reference.
class AllowlistChecker {
 public:
  virtual ~AllowlistChecker() = default;
  // True only when a ledger entry of `session_id` with exactly `request_id`
  // lists `content_ref`.
  virtual Result<bool> IsRefAllowedForRequest(std::string_view session_id,
                                              std::string_view request_id,
                                              std::string_view content_ref) = 0;
};

// What Verify found wrong with one file of a session.
struct Issue {
  std::string Kind{};  // "ledger", "snapshot" or "content"
  std::filesystem::path Path{};
  std::string Detail{};
};

struct VerifyReport {
  std::string SessionID{};
  std::vector<Issue> Issues{};  // ledger, then snapshot, then content
  bool OK() const { return Issues.empty(); }
};

struct RecoverReport {
  std::string SessionID{};
  // Ledger lines kept when the ledger was cut; -1 when it was left alone.
  int64_t LedgerTruncatedTo = -1;
  // The ledger as it was before the cut, kept beside it; empty when uncut.
  std::filesystem::path CorruptLedgerKept{};
  // The bad snapshot was moved aside (to snapshot.json.corrupt).
  bool SnapshotDiscarded = false;
  // Corrupt content tiers renamed with ".corrupt" appended, as they were
  // named before.
  std::vector<std::filesystem::path> QuarantinedContent{};
};

class Store;

namespace internal {
class LedgerCache;
class StagedFile;
}  // namespace internal

// The result of a retention run.
struct GCReport {
  std::vector<std::string> Evicted{};  // in eviction order
  int64_t FreedBytes = 0;
  int64_t TotalBytes = 0;  // of every session found
  int64_t Scanned = 0;
  bool DryRun = false;
};

// Limits of the retention run; 0 or less switches a rule off.
struct Retention {
  int64_t MaxAgeDays = 0;
  int64_t MaxCount = 0;
  int64_t MaxTotalSizeMB = 0;  // MiB

  // Evicts whole sessions: by age, then the oldest beyond the count, then
  // the oldest while the total is over the size; a dry run only records.
  // `report` holds the evictions made so far even when a deletion fails.
  Status GCWithOptions(Store& store, bool dry_run, GCReport* report) const;
};

// A fresh content reference: a ULID, monotonic within the process.
std::string NewContentRef();

// Content larger than this is stored gzip-compressed.
inline constexpr size_t kCompressThreshold = 100 * 1024;
// The ledger snapshot is refreshed every this many entries.
inline constexpr int64_t kSnapshotEvery = 50;

// Threads: one store serves every request of the process from any thread;
// a session's file work runs under that session's mutex (from locks_). Each
// session's ledger is read once and kept in memory (caches_, each with its
// own lock), checked against the file at every use; what that assumes of
// other processes is in session/internal/ledger_cache.h.
class Store final : public AllowlistChecker {
 public:
  // Opens (creating with mode 0700) the store at `root`; empty means
  // ~/.vornami/sessions. Times come from `clock` (the system clock when
  // unset).
  static Result<std::unique_ptr<Store>> New(std::string_view root = "", Clock clock = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  // The store's current time, in UTC.
  Time Now() const;

  // Appends `entry` with the session's next sequence number (and the current
  // time when its ts is unset) and returns it as written.
  Result<LedgerEntry> Append(std::string_view session_id, LedgerEntry entry);

  // One request's writes to one session: the content tiers it stores and
  // the ledger entries that list them go to disk with one flush for all
  // tiers, one for their names and one for the ledger lines, and meta.json is
  // refreshed once. Holds the session's lock from Begin until it is dropped,
  // so no other write of that session may run on the same thread meanwhile.
  class WriteBatch {
   public:
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    // Writes one tier (encoded as Put does) under a temporary name; it is
    // renamed into place by Commit, and removed when the batch is dropped
    // without one.
    Status Put(std::string_view ref, std::string_view tier, std::string_view content);
    // Makes every tier put so far durable, then appends `entry` (as Append
    // does), which makes them visible. Once per batch.
    Result<LedgerEntry> Commit(LedgerEntry entry);
    // The same with several entries, numbered in order and appended in one
    // write, with the flushes of one.
    Result<std::vector<LedgerEntry>> Commit(std::vector<LedgerEntry> entries);

   private:
    friend class Store;
    WriteBatch(Store& store, std::string session_id, std::shared_ptr<std::mutex> mu);

    Store& store_;
    std::string id_;
    std::shared_ptr<std::mutex> mu_;
    std::unique_lock<std::mutex> lock_;
    std::vector<std::unique_ptr<internal::StagedFile>> tiers_;
    std::vector<std::filesystem::path> dirty_dirs_;  // folders given a new entry
    bool committed_ = false;
  };
  // Starts a batch of writes to `session_id`; nothing touches the disk yet.
  Result<std::unique_ptr<WriteBatch>> Begin(std::string_view session_id);
  Status Touch(std::string_view session_id);
  Status SetModel(std::string_view session_id, std::string_view model);

  // Found = false (no error) when meta.json does not exist.
  Result<std::optional<SessionMeta>> ReadMeta(std::string_view session_id) const;
  // The ledger's intact prefix; empty when there is no ledger.
  Result<std::vector<LedgerEntry>> ReadLedger(std::string_view session_id) const;
  // Most recently active first; sessions without a readable time last.
  Result<std::vector<SessionSummary>> List() const;
  // Removes the session folder; a missing session is not an error.
  Status Delete(std::string_view session_id);

  // Content tiers (compressed above kCompressThreshold).
  Status Put(std::string_view session_id, std::string_view ref, std::string_view tier,
             std::string_view content);
  // nullopt (no error) when the tier does not exist.
  Result<std::optional<std::string>> Get(std::string_view session_id, std::string_view ref,
                                         std::string_view tier) const;

  // Remembered tool-use id -> content reference, in memory only.
  std::optional<std::string> RefForToolUse(std::string_view session_id,
                                           std::string_view tool_use_id) const;
  void RememberToolUseRef(std::string_view session_id, std::string_view tool_use_id,
                          std::string_view ref);

  Result<bool> IsRefAllowedForRequest(std::string_view session_id,
                                      std::string_view request_id,
                                      std::string_view content_ref) override;

  // Snapshots, verification and recovery (lifecycle.cpp).

  // The session's history: the snapshot's entries plus the newer ledger
  // lines, or the ledger's intact prefix when the snapshot is unusable or
  // ends past the ledger.
  Result<std::vector<LedgerEntry>> ReplayLedger(std::string_view session_id) const;
  // Takes a snapshot when the ledger has grown kSnapshotEvery entries past
  // the last one; true when one was written.
  Result<bool> MaybeSnapshot(std::string_view session_id);
  // Takes a snapshot now; false when the ledger holds no entry.
  Result<bool> Snapshot(std::string_view session_id);
  // Reports a torn or corrupt ledger tail, a bad snapshot and compressed
  // content that does not inflate; fails only when it cannot read.
  Result<VerifyReport> Verify(std::string_view session_id) const;
  // Repairs what Verify reports: the ledger is cut to its intact prefix
  // (the original kept as ledger.jsonl.corrupt), a bad snapshot and corrupt
  // tiers are moved aside under names ending in ".corrupt". Nothing is
  // deleted. `report` holds what was done even when a step fails.
  Status Recover(std::string_view session_id, RecoverReport* report);

  // Archives, export and import (archive.cpp). A session tarball is a
  // gzip-compressed tar with one entry per file and folder below the
  // session folder, named "<id>/<relative path>" (folders end in "/").

  // Writes the session's tarball to `out`.
  Status Export(std::string_view session_id, std::ostream& out);
  // Extracts a session tarball as a new live session and returns its id.
  // Every entry must lie in one folder named by a valid session id; links,
  // devices, sparse files, absolute names and ".." are refused, and so is a
  // session that is already live. Nothing is left behind on failure.
  Result<std::string> Import(std::istream& in);
  // Moves the session into <root>/.archive/<id>.tar.gz and returns that
  // path; the live folder is removed only once the archive is in place.
  Result<std::filesystem::path> Archive(std::string_view session_id);
  // Brings an archived session back (refused while a live one exists) and
  // removes its archive file.
  Status Restore(std::string_view session_id);
  // Ids of the archived sessions, sorted.
  Result<std::vector<std::string>> ListArchived() const;

 private:
  Store(std::filesystem::path root, Clock clock)
      : root_(std::move(root)), clock_(std::move(clock)) {}

  std::filesystem::path sessionDir(std::string_view id) const { return root_ / id; }
  std::filesystem::path metaPath(std::string_view id) const;
  std::filesystem::path ledgerPath(std::string_view id) const;
  std::filesystem::path snapshotPath(std::string_view id) const;
  std::filesystem::path contentRefDir(std::string_view id, std::string_view ref) const;
  std::filesystem::path contentPath(std::string_view id, std::string_view ref,
                                    std::string_view tier) const;

  std::shared_ptr<std::mutex> lockFor(std::string_view session_id);
  Status ensureSessionDir(std::string_view session_id);
  Result<int64_t> nextSeq(std::string_view session_id);
  void dropSeq(std::string_view session_id);
  Result<int64_t> readMaxSeq(std::string_view session_id) const;
  Status touchMetaLocked(std::string_view session_id);
  Result<std::optional<session::Snapshot>> readSnapshot(std::string_view session_id) const;
  Result<bool> maybeSnapshotLocked(std::string_view session_id);
  Result<bool> snapshotNowLocked(std::string_view session_id, int64_t through_seq);

  // A snapshot an append made due, taken once the session lock is released:
  // the first `count` entries of `cache`, through `through`.
  struct SnapshotDue {
    std::shared_ptr<internal::LedgerCache> cache;
    int64_t through = 0;
    size_t count = 0;
  };
  // With `pending` set the ledger lines may be left unflushed: *pending is
  // then their number for syncLedger (0 when they were flushed here). With
  // `due` set too, a snapshot the lines make due is left to
  // snapshotAfterCommit.
  Result<std::vector<LedgerEntry>> commitLocked(std::string_view session_id, WriteBatch* batch,
                                                std::vector<LedgerEntry> entries, uint64_t* pending = nullptr,
                                                SnapshotDue* due = nullptr);

  // Group commit of ledger lines. Lines are appended under the session lock;
  // their flush comes after it is released, and one flush covers every line
  // appended before it began, so requests of one session do not queue on
  // each other's fsync.
  struct LedgerSync {
    std::atomic<uint64_t> appended{0};  // lines appended (under the session lock)
    std::mutex mu;                      // guards synced and flushing
    std::condition_variable flushed;    // a flush ended
    bool flushing = false;              // one flush at a time
    uint64_t synced = 0;                // lines known flushed
    // The snapshot being taken after a commit (through_seq, 0: none), so
    // that the appends meanwhile do not each take one too.
    std::atomic<int64_t> snapshot_taking{0};
  };
  std::shared_ptr<LedgerSync> ledgerSyncFor(std::string_view session_id);
  Status syncLedger(std::string_view session_id, LedgerSync& sync, uint64_t line);
  // Encodes and writes a due snapshot outside the session lock, flushes it
  // after the ledger line, and renames it under the lock (never
  // over a newer one, never into a session deleted meanwhile).
  Status snapshotAfterCommit(std::string_view session_id, LedgerSync& sync, uint64_t line,
                             const SnapshotDue& due);
  // The in-memory view of the session's ledger, kept for the store's life
  // (the least recently used are let go past a few dozen sessions).
  std::shared_ptr<internal::LedgerCache> cacheFor(std::string_view session_id);
  // Removes what crashed writers left in the session (orphan content
  // folders, temporaries); once per opening unless `again`. Session lock held.
  void tidyLocked(std::string_view session_id, bool again);
  friend struct Retention;

  std::filesystem::path archiveDir() const { return root_ / ".archive"; }
  std::filesystem::path archivePath(std::string_view id) const;

  std::filesystem::path root_;
  Clock clock_;

  std::mutex locks_mu_;  // guards locks_ (the map, not the session mutexes)
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
  std::mutex seq_mu_;  // guards seq_
  std::map<std::string, int64_t, std::less<>> seq_;
  struct CacheSlot {
    std::shared_ptr<internal::LedgerCache> cache;
    uint64_t used = 0;
    bool tidied = false;
  };
  std::mutex caches_mu_;  // guards caches_ and cache_clock_ (not the caches)
  std::map<std::string, CacheSlot, std::less<>> caches_;
  uint64_t cache_clock_ = 0;
  std::mutex syncs_mu_;  // guards syncs_ (the map, not the entries)
  std::map<std::string, std::shared_ptr<LedgerSync>, std::less<>> syncs_;
  // meta.json as this store last wrote or read it: one stat tells whether it
  // is still that file, so a request within its second reads nothing.
  struct MetaSeen {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    Time last_active{};
  };
  bool metaCurrent(std::string_view session_id, Time now);
  void rememberMeta(std::string_view session_id, Time last_active);
  std::mutex metas_mu_;  // guards metas_
  std::map<std::string, MetaSeen, std::less<>> metas_;
  mutable std::mutex tool_refs_mu_;  // guards tool_refs_
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> tool_refs_;
};

// The name rule: one path component, not empty, not starting with "." (no
// ".", "..", nor the store's own dot-folders), no "/", "\" or NUL.
bool IsValidName(std::string_view name);

}  // namespace vornami::session

// What the store keeps in memory of one session's ledger and snapshot, so
// that an append or an allow-list check costs the same at the first request
// of a session as at the thousandth.
//
// Assumed: one process writes a session (the desktop app holds the
// single-instance lock; a gateway has a root of its own). Another process
// (the session command) may still read, delete, archive, restore or recover
// a session: every use compares the ledger's identity and size with what was
// read (one stat) and reads again what changed, so such changes are seen.
// Two processes appending to one session stay unordered, as they always were.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/string_map.h"
#include "session/session.h"

namespace vornami::session::internal {

// Ledger lines longer than this end every scan of the ledger.
inline constexpr size_t kMaxLedgerLine = 16 * 1024 * 1024;

// The ledger as the readers see it, kept current by reading only what was
// added since the last look.
struct LedgerFacts {
  bool exists = false;
  int64_t prefix_max = 0;     // highest seq of the intact prefix (whole lines)
  size_t prefix_count = 0;    // entries of the intact prefix
  bool broken = false;        // a line did not parse: the intact prefix ends there
  bool complete = true;       // no over-long line or read error hid the rest
  bool unterminated = false;  // the file ends in bytes without a "\n"
};

// Threads: any; `mu` guards everything. Allow-list checks share it, the
// refresh after a change takes it alone.
class LedgerCache {
 public:
  // Ledgers up to this many bytes keep their entries encoded between
  // snapshots (a second copy of their text); set only before any use.
  static inline size_t max_kept_body = 16 * 1024 * 1024;

  // Reads what the ledger gained since the last look (all of it when it was
  // replaced, shrank or is new to the cache).
  base::Result<LedgerFacts> Refresh(const std::filesystem::path& ledger);
  // True when an entry with exactly `request_id` lists `ref`; the final
  // line is counted even without its "\n", as the readers count it.
  base::Result<bool> Allowed(const std::filesystem::path& ledger, std::string_view request_id,
                             std::string_view ref);
  // Records `entries` (as a reader would parse `lines`, one each, which
  // this process just appended, each with its "\n"); reads the ledger
  // instead when anything else changed it since the last look.
  base::Result<LedgerFacts> Appended(const std::filesystem::path& ledger, std::span<const LedgerEntry> entries,
                                     std::span<const std::string> lines);
  // The final line when it lacks its "\n" and parses.
  std::optional<LedgerEntry> UnterminatedEntry(const std::filesystem::path& ledger);
  // The snapshot record of the intact prefix through `through_seq`, plus
  // `extra` (entries about to be appended).
  std::string EncodeSnapshot(std::string_view session_id, int64_t through_seq, Time created_at,
                             std::span<const LedgerEntry> extra);
  // The same record of the first `count` entries of the prefix; nullopt
  // when the view was read afresh meanwhile. Appends are not held up while
  // a long session is encoded, and entries encoded for one snapshot are kept
  // for the next (up to max_kept_body bytes of ledger).
  std::optional<std::string> EncodePrefix(std::string_view session_id, size_t count, int64_t through_seq,
                                          Time created_at);
  // True when some entry read lists `ref`.
  bool Names(std::string_view ref);

  // The snapshot's through_seq (0 with no usable snapshot); the file is
  // read again only when it changed since the last look.
  base::Result<int64_t> SnapshotThrough(const std::filesystem::path& snapshot,
                                        std::string_view session_id);
  // Records the snapshot just written.
  void SnapshotWritten(const std::filesystem::path& snapshot, int64_t through_seq);

 private:
  struct Entry {
    int64_t seq = 0;
    Time ts{};
    std::string kind;
    uint32_t request = 0;  // index into request_names_ (0: none)
    std::vector<uint32_t> refs;
    std::string data;
  };
  struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
  };

  void resetLocked();
  void writeEntryLocked(base::json::Writer& w, const Entry& en) const;
  void addLocked(const LedgerEntry& e, size_t line_size);
  void rememberLastBytesLocked(int fd);
  base::Status readLocked(const std::filesystem::path& ledger);
  LedgerFacts factsLocked() const;
  bool currentLocked(int rc, int err, const struct stat& st) const;
  bool allowedLocked(std::string_view request_id, std::string_view ref) const;
  // The snapshot record of the first `count` entries (and `extra`); body_mu_
  // held, mu_ not.
  std::optional<std::string> encode(std::string_view session_id, size_t count, int64_t through_seq,
                                    Time created_at, std::span<const LedgerEntry> extra);
  // mu_ alone, once no encoder holds it shared.
  std::unique_lock<std::shared_mutex> exclusive();
  uint32_t internRef(std::string_view ref);

  std::shared_mutex mu_;
  std::atomic<int> writers_waiting_{0};  // for mu_ alone
  bool loaded_ = false;
  FileStamp ledger_{};
  off_t consumed_ = 0;  // bytes of whole lines read
  static constexpr size_t kLastBytes = 64;
  off_t tail_from_ = 0;     // where last_bytes_ starts
  std::string last_bytes_;  // the bytes before consumed_, as read
  bool broken_ = false;
  bool stopped_ = false;  // an over-long line or a read error: read no further
  uint64_t generation_ = 0;  // counts resets: entries read before one are gone
  size_t prefix_count_ = 0;
  int64_t prefix_max_ = 0;
  size_t prefix_bytes_ = 0;  // ledger bytes of the intact prefix, to size a snapshot
  std::vector<Entry> entries_;
  base::StringMap<uint32_t> ref_ids_;
  std::vector<std::string> ref_names_;
  base::StringMap<uint32_t> request_ids_;
  std::vector<std::string> request_names_{std::string()};
  std::vector<std::vector<uint32_t>> allowed_{{}};  // per request: sorted ref ids

  // The prefix's entries as a snapshot lists them, joined by ",", for a
  // ledger of at most max_kept_body bytes; one encoder at a time. Taken
  // before mu_ when both are.
  std::mutex body_mu_;
  std::string body_;
  std::vector<size_t> body_ends_;  // where each entry's text ends in body_
  uint64_t body_generation_ = 0;   // the generation_ body_ was encoded from

  FileStamp snapshot_{};
  bool snapshot_known_ = false;
  int64_t snapshot_through_ = 0;
};

}  // namespace vornami::session::internal

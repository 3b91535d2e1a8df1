// Replay, explicit snapshots, verification and recovery of one session.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "session/internal/fileio.h"
#include "session/session.h"

namespace vornami::session {

namespace fs = std::filesystem;
using base::Error;
using base::ErrorCode;

namespace {

constexpr int kSnapshotVersion = 1;
constexpr std::string_view kQuarantineSuffix = ".corrupt";

using internal::Wrapped;

// The ledger as Verify and Recover see it.
struct LedgerScan {
  bool exists = false;
  int64_t total = 0;   // every line
  int64_t intact = 0;  // lines before the first that does not parse
  int64_t max_seq = 0;  // highest seq of the intact lines
  std::string intact_text;  // the intact lines, each ending in "\n" (kept only on request)
};

Result<LedgerScan> ScanLedger(const fs::path& path, bool keep_text) {
  LedgerScan scan;
  bool broken = false;
  auto st = internal::ForEachLine(path, [&](std::string_view line) {
    ++scan.total;
    if (broken) return true;
    auto e = LedgerEntry::FromJSON(line);
    if (!e) {
      broken = true;
      return !keep_text;  // recovery reads up to the first bad line only
    }
    ++scan.intact;
    scan.max_seq = std::max(scan.max_seq, e->seq);
    if (keep_text) {
      scan.intact_text.append(line);
      scan.intact_text.push_back('\n');
    }
    return true;
  });
  if (!st) {
    if (st.error().Is(ErrorCode::kNotFound)) return scan;
    return Wrapped("session: open ledger", st.error());
  }
  scan.exists = true;
  return scan;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The compressed tiers under `content_dir` that do not inflate to their
// end, in lexical walk order.
Result<std::vector<fs::path>> CorruptTiers(const fs::path& content_dir) {
  std::vector<fs::path> bad;
  auto st = internal::WalkTree(content_dir, [&](const fs::path& p, const struct stat& st) -> Status {
    const std::string name = p.filename().string();
    // Quarantined files are not looked at again, nor a crashed writer's
    // half-written temporary file.
    if (!S_ISREG(st.st_mode) || EndsWith(name, kQuarantineSuffix) ||
        base::IsAtomicWriteTemp(name)) {
      return {};
    }
    auto data = base::ReadFile(p);
    if (!data) {
      if (data.error().Is(ErrorCode::kNotFound)) return {};  // vanished meanwhile
      return Wrapped("session: read content for verify", data.error());
    }
    if (!internal::StartsWithGzipMagic(*data)) return {};
    if (!internal::GzipInflateTo(*data, [](std::string_view) {})) bad.push_back(p);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return bad;
}

// Why the session's snapshot file is unusable, or nothing when it is fine
// or absent. The checks run in a fixed order; the first that fails names it.
Result<std::optional<std::string>> SnapshotProblem(const fs::path& path,
                                                   std::string_view session_id,
                                                   int64_t ledger_max) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(ErrorCode::kNotFound)) return std::nullopt;
    return Wrapped("session: read snapshot", data.error());
  }
  auto snap = session::Snapshot::FromJSON(*data);
  if (!snap) return std::string("snapshot.json is truncated or not valid JSON");
  if (snap->version != kSnapshotVersion) {
    return fmt::format("snapshot version {} unsupported (want {})", snap->version,
                       kSnapshotVersion);
  }
  if (snap->session_id != session_id) return std::string("snapshot session_id mismatch");
  if (snap->through_seq > ledger_max) {
    return fmt::format("snapshot through_seq {} exceeds ledger max {}", snap->through_seq,
                       ledger_max);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<LedgerEntry>> Store::ReplayLedger(std::string_view session_id) const {
  if (!IsValidName(session_id)) return std::vector<LedgerEntry>{};
  auto snap = readSnapshot(session_id);
  if (!snap) return std::unexpected(snap.error());
  auto ledger = ReadLedger(session_id);
  if (!ledger) return std::unexpected(ledger.error());
  if (!snap->has_value()) return ledger;

  session::Snapshot& s = **snap;
  std::vector<LedgerEntry> newer;
  int64_t max_seq = 0;
  for (auto& e : *ledger) {
    max_seq = std::max(max_seq, e.seq);
    if (e.seq > s.through_seq) newer.push_back(e);
  }
  // A ledger that ends before the snapshot does is what is on disk now;
  // the snapshot describes entries the ledger no longer holds intact.
  if (max_seq < s.through_seq) return ledger;
  std::vector<LedgerEntry> out = std::move(s.entries);
  out.insert(out.end(), std::make_move_iterator(newer.begin()),
             std::make_move_iterator(newer.end()));
  return out;
}

Result<bool> Store::MaybeSnapshot(std::string_view session_id) {
  if (!IsValidName(session_id)) return std::unexpected(internal::InvalidName("session id", session_id));
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  return maybeSnapshotLocked(session_id);
}

Result<bool> Store::Snapshot(std::string_view session_id) {
  if (!IsValidName(session_id)) return std::unexpected(internal::InvalidName("session id", session_id));
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  auto max = readMaxSeq(session_id);
  if (!max) return std::unexpected(max.error());
  return snapshotNowLocked(session_id, *max);
}

Result<VerifyReport> Store::Verify(std::string_view session_id) const {
  if (!IsValidName(session_id) || !internal::DirExists(sessionDir(session_id))) {
    return std::unexpected(internal::SessionNotFound(session_id));
  }
  VerifyReport report;
  report.SessionID = std::string(session_id);

  auto ledger = ScanLedger(ledgerPath(session_id), /*keep_text=*/false);
  if (!ledger) return std::unexpected(ledger.error());
  if (ledger->intact < ledger->total) {
    report.Issues.push_back(
        {"ledger", ledgerPath(session_id),
         fmt::format("{} of {} ledger lines parse; {} trailing/corrupt line(s)", ledger->intact,
                     ledger->total, ledger->total - ledger->intact)});
  }

  auto problem = SnapshotProblem(snapshotPath(session_id), session_id, ledger->max_seq);
  if (!problem) return std::unexpected(problem.error());
  if (problem->has_value()) {
    report.Issues.push_back({"snapshot", snapshotPath(session_id), **problem});
  }

  auto bad = CorruptTiers(sessionDir(session_id) / "content");
  if (!bad) return std::unexpected(bad.error());
  for (auto& p : *bad) {
    report.Issues.push_back({"content", std::move(p), "content tier is a truncated/corrupt gzip stream"});
  }
  return report;
}

Status Store::Recover(std::string_view session_id, RecoverReport* report) {
  *report = RecoverReport{};
  report->SessionID = std::string(session_id);
  if (!IsValidName(session_id)) return std::unexpected(internal::InvalidName("session id", session_id));
  if (!internal::DirExists(sessionDir(session_id))) {
    return std::unexpected(internal::SessionNotFound(session_id));
  }
  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);

  // Ledger: cut back to the intact prefix. The lines after the first bad
  // one may be good, so the original is kept beside it before the cut.
  const fs::path ledger_path = ledgerPath(session_id);
  auto ledger = ScanLedger(ledger_path, /*keep_text=*/true);
  auto cut = [&]() -> Status {
    if (!ledger) return std::unexpected(ledger.error());
    if (!ledger->exists || ledger->intact == ledger->total) return {};
    auto kept = internal::SetAside(ledger_path, /*keep_original=*/true);
    if (!kept) return Wrapped("session: keep corrupt ledger", kept.error());
    report->CorruptLedgerKept = *kept;
    if (auto st = internal::WriteAtomic(ledger_path, ledger->intact_text, 0600); !st) return st;
    report->LedgerTruncatedTo = ledger->intact;
    return {};
  }();
  // Cut or not, the next append rescans the ledger.
  dropSeq(session_id);
  if (!cut) return cut;

  // Snapshot: a bad one is moved aside rather than deleted; it may hold the
  // only intact copy of entries the ledger lost.
  auto problem = SnapshotProblem(snapshotPath(session_id), session_id, ledger->max_seq);
  if (!problem) return std::unexpected(problem.error());
  if (problem->has_value()) {
    auto moved = internal::SetAside(snapshotPath(session_id), /*keep_original=*/false);
    if (!moved && !moved.error().Is(ErrorCode::kNotFound)) {
      return Wrapped("session: quarantine bad snapshot", moved.error());
    }
    report->SnapshotDiscarded = true;
  }

  auto bad = CorruptTiers(sessionDir(session_id) / "content");
  if (!bad) return std::unexpected(bad.error());
  for (auto& p : *bad) {
    if (auto moved = internal::SetAside(p, /*keep_original=*/false); !moved) {
      return Wrapped("session: quarantine corrupt content", moved.error());
    }
    report->QuarantinedContent.push_back(std::move(p));
  }
  return {};
}

}  // namespace vornami::session

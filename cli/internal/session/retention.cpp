// The retention policy: whole sessions evicted by age, count and size.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "session.h"

namespace vornami::session {

using base::Error;

// The store is listed once and the rules run over that one list, each seeing just what the earlier
// ones left.
Status Retention::GCWithOptions(Store& store, bool dry_run, GCReport* report) const {
  *report = GCReport{};
  report->DryRun = dry_run;
  auto listed = store.List();
  if (!listed) return std::unexpected(Error::Wrap("session retention: list", listed.error()));
  report->Scanned = static_cast<int64_t>(listed->size());
  for (const auto& s : *listed) report->TotalBytes += s.size_bytes;

  // Deletes before recording, so a session whose deletion fails is in neither Evicted nor
  // FreedBytes; the run then stops with that error.
  auto evict = [&](const SessionSummary& s) -> Status {
    if (!dry_run) {
      if (auto st = store.Delete(s.session_id); !st) {
        return std::unexpected(
            Error::Wrap(fmt::format("session retention: delete {}", s.session_id), st.error()));
      }
    }
    report->Evicted.push_back(s.session_id);
    report->FreedBytes += s.size_bytes;
    return {};
  };

  std::vector<SessionSummary> survivors;
  survivors.reserve(listed->size());
  const Time now = store.Now();
  // A limit reaching back past what the clock can hold evicts nothing.
  using std::chrono::seconds;
  constexpr int64_t kDay = 24 * 60 * 60;
  // Whole seconds from the clock's earliest time to now, less one for rounding. A MaxAgeDays of at
  // most reach / kDay keeps both 24 * MaxAgeDays and the subtraction below from overflowing.
  const int64_t reach =
      std::chrono::duration_cast<seconds>(now.time_since_epoch()).count() -
      std::chrono::duration_cast<seconds>(Time::min().time_since_epoch()).count() - 1;
  const bool by_age = MaxAgeDays > 0 && MaxAgeDays <= reach / kDay;
  const Time cutoff = by_age ? now - std::chrono::hours(24 * MaxAgeDays) : Time{};
  for (auto& s : *listed) {
    // A session without a time is exempt here, as its zero time would otherwise fall before the
    // cutoff; the count and size rules still reach it.
    if (by_age && s.last_active_at != Time{} && s.last_active_at < cutoff) {
      if (auto st = evict(s); !st) return st;
    } else {
      survivors.push_back(std::move(s));
    }
  }

  // Oldest first; sessions without a time count as the oldest.
  std::stable_sort(survivors.begin(), survivors.end(),
                   [](const SessionSummary& a, const SessionSummary& b) {
                     const bool az = a.last_active_at == Time{};
                     const bool bz = b.last_active_at == Time{};
                     if (az != bz) return az;
                     return a.last_active_at < b.last_active_at;
                   });
  // Survivors before next are evicted, those from it on remain. With five survivors and MaxCount
  // 3, the loop stops at next = 2.
  size_t next = 0;
  if (MaxCount > 0) {
    while (survivors.size() - next > static_cast<uint64_t>(MaxCount)) {
      if (auto st = evict(survivors[next++]); !st) return st;
    }
  }
  // A limit whose byte count would not fit in 64 bits is skipped, which keeps the shift below in
  // range.
  if (MaxTotalSizeMB > 0 &&
      MaxTotalSizeMB <= std::numeric_limits<int64_t>::max() / (int64_t{1} << 20)) {
    const int64_t limit = MaxTotalSizeMB << 20;
    int64_t total = 0;
    for (size_t i = next; i < survivors.size(); ++i) total += survivors[i].size_bytes;
    while (next < survivors.size() && total > limit) {
      total -= survivors[next].size_bytes;
      if (auto st = evict(survivors[next++]); !st) return st;
    }
  }
  // What crashed writers left in the sessions that stay.
  if (!dry_run) {
    for (size_t i = next; i < survivors.size(); ++i) {
      // Each session is locked just for its own tidying; again is set because tidying otherwise
      // runs once per opening.
      auto mu = store.lockFor(survivors[i].session_id);
      std::lock_guard lk(*mu);
      store.tidyLocked(survivors[i].session_id, /*again=*/true);
    }
  }
  return {};
}

}  // namespace vornami::session

/*
 * Runs the retention policy against a real store in a temporary folder, under a clock that the
 * tests set by hand. Build lays out sessions of chosen age and size, and the table test then makes
 * a dry run and a real run over the same tree. Both must report the same evictions and byte
 * totals, but the first must leave the tree untouched while the second removes exactly the
 * expected sessions. A further test checks that dot-folders under the root are neither counted nor
 * evicted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "session/internal/test_util.h"
#include "session/session.h"

namespace vornami::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;
using testing::TreeWithContent;
using testing::WriteRaw;

// One session of a case: last active this long before now (none: no
// meta.json at all) with a filler file of this many bytes.
struct Aged {
  std::string id;
  std::optional<std::chrono::hours> age;
  int64_t filler = 0;
};

struct GCCase {
  std::string name;
  std::vector<Aged> sessions;
  Retention limits;
  std::vector<std::string> evicted;  // in eviction order
};

// Members are destroyed in reverse order, so the store goes before the clock and the temporary
// folder it was opened on.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "sessions";
    // A fixed start makes the ages come out the same on every run.
    auto start = base::ParseRFC3339("2026-03-01T12:00:00Z");
    ASSERT_TRUE(start.has_value());
    clock_.now = *start;
    auto s = Store::New(root_.string(), clock_.Fn());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
  }

  void Build(const std::vector<Aged>& sessions) {
    // One store serves all the cases and ids such as d1 recur in them, so each case starts from an
    // empty root.
    fs::remove_all(root_);
    fs::create_directories(root_);
    const Time now = clock_.now;
    for (const auto& s : sessions) {
      if (s.age) {
        // The store reads this clock, so winding it back makes Touch record a past activity time.
        clock_.now = now - *s.age;
        ASSERT_TRUE(store_->Touch(s.id).has_value());
      }
      // Written even for a filler of 0, so that a session without an age still has a folder to be
      // listed.
      WriteRaw(root_ / s.id / "content" / "R" / "full", std::string(static_cast<size_t>(s.filler), 'f'));
    }
    // The retention run must see the same now that the ages were counted back from.
    clock_.now = now;
  }

  // Takes the size from the store's listing instead of the filler, so expected totals are measured
  // the same way as the report's.
  int64_t SizeOf(const std::string& id) {
    auto listed = store_->List();
    for (const auto& s : *listed) {
      if (s.session_id == id) return s.size_bytes;
    }
    ADD_FAILURE() << "no session " << id;
    return 0;
  }

  TempDir tmp_;
  fs::path root_;
  FakeClock clock_;
  std::unique_ptr<Store> store_;
};

TEST_F(RetentionTest, AgeThenCountThenSizeAndADryRunThatMatches) {
  constexpr auto kDay = 24h;
  // In the case with all three limits, d30 goes by age and d4 by count. The remaining 900 KiB, 300
  // KiB and 10 bytes exceed 1 MiB; dropping d3 frees just 10 bytes, so d2 goes too and 900 KiB
  // fits.
  const std::vector<GCCase> cases = {
      {"no limits", {{"a", 1 * kDay, 10}, {"b", 400 * kDay, 10}, {"c", std::nullopt, 10}}, {}, {}},
      {"age: 6 days kept, 8 evicted, no time kept",
       {{"six", 6 * kDay}, {"eight", 8 * kDay}, {"untimed", std::nullopt}},
       {.MaxAgeDays = 7},
       {"eight"}},
      {"age is strict: exactly at the cutoff stays",
       {{"edge", 7 * kDay}, {"past", 7 * kDay + 1h}},
       {.MaxAgeDays = 7},
       {"past"}},
      {"count: the two least recent, oldest first",
       {{"d1", 1 * kDay}, {"d5", 5 * kDay}, {"d2", 2 * kDay}, {"d4", 4 * kDay}, {"d3", 3 * kDay}},
       {.MaxCount = 3},
       {"d5", "d4"}},
      {"count: no time is the oldest",
       {{"d1", 1 * kDay}, {"untimed", std::nullopt}, {"d2", 2 * kDay}},
       {.MaxCount = 2},
       {"untimed"}},
      {"size: the older of 600 KiB and 700 KiB goes, then it fits",
       {{"old", 2 * kDay, 600 * 1024}, {"new", 1 * kDay, 700 * 1024}},
       {.MaxTotalSizeMB = 1},
       {"old"}},
      {"size: no time goes first",
       {{"untimed", std::nullopt, 600 * 1024}, {"old", 3 * kDay, 600 * 1024}, {"new", 1 * kDay, 10}},
       {.MaxTotalSizeMB = 1},
       {"untimed"}},
      {"rules in order: evicted by age no longer count",
       {{"d1", 1 * kDay}, {"d2", 2 * kDay}, {"d3", 3 * kDay}, {"d10", 10 * kDay}, {"d11", 11 * kDay}},
       {.MaxAgeDays = 7, .MaxCount = 2},
       {"d10", "d11", "d3"}},
      {"all three",
       {{"d1", 1 * kDay, 900 * 1024},
        {"d2", 2 * kDay, 300 * 1024},
        {"d3", 3 * kDay, 10},
        {"d4", 4 * kDay, 10},
        {"d30", 30 * kDay, 10}},
       {.MaxAgeDays = 10, .MaxCount = 3, .MaxTotalSizeMB = 1},
       {"d30", "d4", "d3", "d2"}},
      {"limits beyond the clock's span evict nothing",
       {{"a", 100 * kDay, 10}},
       {.MaxAgeDays = int64_t{1} << 60, .MaxCount = int64_t{1} << 62, .MaxTotalSizeMB = int64_t{1} << 62},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.sessions);
    int64_t total = 0;
    int64_t freed = 0;
    for (const auto& s : c.sessions) {
      // Sizes are read before either run, while the sessions to be evicted still exist.
      const int64_t size = SizeOf(s.id);
      total += size;
      if (std::find(c.evicted.begin(), c.evicted.end(), s.id) != c.evicted.end()) freed += size;
    }

    const auto before = TreeWithContent(root_);
    GCReport dry;
    ASSERT_TRUE(c.limits.GCWithOptions(*store_, /*dry_run=*/true, &dry).has_value());
    EXPECT_TRUE(dry.DryRun);
    EXPECT_EQ(dry.Evicted, c.evicted);
    EXPECT_EQ(dry.FreedBytes, freed);
    EXPECT_EQ(dry.TotalBytes, total);
    EXPECT_EQ(dry.Scanned, static_cast<int64_t>(c.sessions.size()));
    EXPECT_EQ(TreeWithContent(root_), before);  // a preview deletes nothing

    GCReport real;
    ASSERT_TRUE(c.limits.GCWithOptions(*store_, /*dry_run=*/false, &real).has_value());
    EXPECT_FALSE(real.DryRun);
    // Compares order as well as content, since Evicted lists sessions in the order they went.
    EXPECT_EQ(real.Evicted, dry.Evicted);
    EXPECT_EQ(real.FreedBytes, dry.FreedBytes);
    EXPECT_EQ(real.TotalBytes, dry.TotalBytes);
    for (const auto& s : c.sessions) {
      const bool gone = std::find(c.evicted.begin(), c.evicted.end(), s.id) != c.evicted.end();
      EXPECT_EQ(fs::exists(root_ / s.id), !gone) << s.id;
    }
  }
}

TEST_F(RetentionTest, ArchivesAndHiddenFoldersAreNotSessions) {
  Build({{"live", 30 * 24h, 10}});
  WriteRaw(root_ / ".archive" / "old.tar.gz", "x");
  WriteRaw(root_ / ".import.tmp.abc" / "s" / "meta.json", "{}");
  GCReport report;
  // With no limits set, the run still scans, so this counts the live session alone. The report can
  // be reused below because each run resets it first.
  ASSERT_TRUE(Retention{}.GCWithOptions(*store_, false, &report).has_value());
  EXPECT_EQ(report.Scanned, 1);
  ASSERT_TRUE((Retention{.MaxAgeDays = 1}.GCWithOptions(*store_, false, &report).has_value()));
  EXPECT_EQ(report.Evicted, std::vector<std::string>{"live"});
  EXPECT_TRUE(fs::exists(root_ / ".archive" / "old.tar.gz"));
  EXPECT_TRUE(fs::exists(root_ / ".import.tmp.abc"));
}

}  // namespace
}  // namespace vornami::session

/*
 * Exercises snapshotting, replay, verification and recovery of a session against real files in a
 * temporary folder. The tests either append through the store or write ledger, snapshot and
 * content files by hand, usually damaged, and then compare results and file bytes with what is
 * expected. A table of damage cases runs Verify before Recover, because Verify leaves the files
 * alone while Recover moves and rewrites them. Each case ends with a second Verify and Recover to
 * show that the repaired state is stable. The remaining tests cover reading a quarantined tier,
 * repeated damage and sessions that do not exist.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "session/internal/fileio.h"
#include "session/internal/test_util.h"
#include "session/session.h"

namespace vornami::session {
namespace {

namespace fs = std::filesystem;
using testing::LedgerLine;
using testing::LedgerLines;
using testing::Slurp;
using testing::TempDir;
using testing::WriteRaw;

// Gives each test its own store rooted in a fresh temporary folder, plus helpers that place files
// behind the store's back.
class LifecycleTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = tmp_.path() / "sessions";
    auto s = Store::New(root_.string());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences a null
    // store_.
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
  }
  fs::path Dir(std::string_view id) const { return root_ / id; }

  // A snapshot record written straight to disk.
  void WriteSnapshot(std::string_view id, int version, std::string_view snap_id,
                     int64_t through, const std::string& kind = "from_snapshot") {
    session::Snapshot s;
    s.version = version;
    s.session_id = std::string(snap_id);
    s.through_seq = through;
    // Entries run from 1 to `through`, so through_seq, entry_count and the entry list agree, and a
    // replay that rejects the record does so for its version, its session id or its reach past the
    // ledger. Their kind differs from that of the raw ledger lines, which lets a test tell which
    // source an entry came from.
    for (int64_t i = 1; i <= through; ++i) {
      auto e = LedgerEntry::FromJSON(LedgerLine(i, kind));
      s.entries.push_back(*e);
    }
    s.entry_count = through;
    WriteRaw(Dir(id) / "snapshot.json", s.ToJSON());
  }

  // Flattens entries to "seq:kind", such as "4:content_write", so one comparison checks order,
  // numbering and source together.
  std::vector<std::string> Kinds(const std::vector<LedgerEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(fmt::format("{}:{}", e.seq, e.kind));
    return out;
  }

  // Members are destroyed in reverse order of declaration, so the store goes away before the
  // temporary folder object it works in. Keep tmp_ first.
  TempDir tmp_;
  fs::path root_;
  std::unique_ptr<Store> store_;
};

// MaybeSnapshot may decline when too little has been added, while Snapshot skips that check and
// copies whatever the ledger holds. Both report through a bool whether a snapshot was written;
// false is not an error.
TEST_F(LifecycleTest, ExplicitSnapshots) {
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(store_->Append("s", {.kind = "k"}).has_value());
  auto maybe = store_->MaybeSnapshot("s");
  ASSERT_TRUE(maybe.has_value());
  // Seven new entries are too few to trigger an automatic snapshot.
  EXPECT_FALSE(*maybe);
  EXPECT_FALSE(fs::exists(Dir("s") / "snapshot.json"));

  auto taken = store_->Snapshot("s");
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_TRUE(*taken);
  auto snap = session::Snapshot::FromJSON(Slurp(Dir("s") / "snapshot.json"));
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->through_seq, 7);
  EXPECT_EQ(snap->entry_count, 7);
  EXPECT_EQ(snap->entries.size(), 7u);

  // The check counts from the last snapshot, usable or not.
  WriteRaw(Dir("t") / "ledger.jsonl", LedgerLines(1, 60));
  WriteSnapshot("t", 1, "t", 10);
  // The ledger ends at 60 and the snapshot at 10, so 50 entries are new and that is enough. The
  // snapshot written now reaches 60, which leaves nothing new for the second call.
  EXPECT_TRUE(*store_->MaybeSnapshot("t"));
  EXPECT_EQ(session::Snapshot::FromJSON(Slurp(Dir("t") / "snapshot.json"))->through_seq, 60);
  EXPECT_FALSE(*store_->MaybeSnapshot("t"));

  // Nothing to copy: no snapshot and no folder made for it.
  auto none = store_->Snapshot("missing");
  // Unlike Verify, Snapshot does not look for the session folder first, so an unknown but valid
  // name gives false instead of a not-found error.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(Dir("missing")));
  WriteRaw(Dir("empty") / "ledger.jsonl", "");
  EXPECT_FALSE(*store_->Snapshot("empty"));
  EXPECT_FALSE(fs::exists(Dir("empty") / "snapshot.json"));

  // Names that could lead out of the session's folder are refused by IsValidName before a lock is
  // taken or a path is built.
  EXPECT_FALSE(store_->Snapshot("../x").has_value());
  EXPECT_FALSE(store_->MaybeSnapshot("a/b").has_value());
}

// Replay uses the snapshot for entries up to through_seq and the ledger for those above it. When
// the snapshot is unusable or reaches past the ledger, the result is the ledger alone, never an
// error.
TEST_F(LifecycleTest, ReplayJoinsSnapshotAndNewerLedgerLines) {
  struct Case {
    std::string name;
    std::function<void(LifecycleTest&)> build;
    std::vector<std::string> want;
  };
  // Builds the expected list: `head` is taken by value and extended with ledger entries
  // first..last. With an empty head, 1 and 3 it gives "1:content_write" to "3:content_write".
  auto ledger = [](std::vector<std::string> head, int64_t first, int64_t last) {
    for (int64_t i = first; i <= last; ++i) head.push_back(fmt::format("{}:content_write", i));
    return head;
  };
  const std::vector<Case> cases = {
      {"no snapshot", [](LifecycleTest& t) { WriteRaw(t.Dir("s") / "ledger.jsonl", LedgerLines(1, 3)); },
       ledger({}, 1, 3)},
      {"snapshot then newer lines",
       [](LifecycleTest& t) {
         // Entries 1 to 3 exist in both files and must appear once, from the snapshot. Only 4 and
         // 5 are above through_seq 3, so they are appended from the ledger.
         WriteRaw(t.Dir("s") / "ledger.jsonl", LedgerLines(1, 5));
         t.WriteSnapshot("s", 1, "s", 3);
       },
       ledger({"1:from_snapshot", "2:from_snapshot", "3:from_snapshot"}, 4, 5)},
      {"snapshot of version 2",
       [](LifecycleTest& t) {
         WriteRaw(t.Dir("s") / "ledger.jsonl", LedgerLines(1, 4));
         t.WriteSnapshot("s", 2, "s", 3);
       },
       ledger({}, 1, 4)},
      {"snapshot of another session",
       [](LifecycleTest& t) {
         WriteRaw(t.Dir("s") / "ledger.jsonl", LedgerLines(1, 4));
         // The record lies in the folder of "s" but names "other", so its entries must not be
         // mixed into this session.
         t.WriteSnapshot("s", 1, "other", 3);
       },
       ledger({}, 1, 4)},
      {"snapshot past the ledger's intact end",
       [](LifecycleTest& t) {
         WriteRaw(t.Dir("s") / "ledger.jsonl", LedgerLines(1, 80) + "{torn\n" + LedgerLines(82, 100));
         t.WriteSnapshot("s", 1, "s", 100);
       },
       ledger({}, 1, 80)},
      {"unreadable snapshot",
       [](LifecycleTest& t) {
         WriteRaw(t.Dir("s") / "ledger.jsonl", LedgerLines(1, 2));
         WriteRaw(t.Dir("s") / "snapshot.json", "{\"version\":1,");
       },
       ledger({}, 1, 2)},
  };
  for (const auto& c : cases) {
    // Clears the folder so that a snapshot from the previous case cannot join the next one's
    // ledger.
    fs::remove_all(Dir("s"));
    c.build(*this);
    auto got = store_->ReplayLedger("s");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(Kinds(*got), c.want) << c.name;
  }
  // A session without files and an invalid name both replay as empty, whereas Verify answers not
  // found for them.
  EXPECT_TRUE(store_->ReplayLedger("missing")->empty());
  EXPECT_TRUE(store_->ReplayLedger("..")->empty());
}

// A damaged session built on disk, what Verify reports and what Recover
// leaves behind.
struct DamageCase {
  std::string name{};
  std::function<void(const fs::path& dir)> build{};
  // kind, file (relative to the session folder), detail
  std::vector<std::tuple<std::string, std::string, std::string>> issues{};
  // -1 stands for a ledger that was not cut, which differs from 0, a cut that left no lines.
  int64_t truncated_to = -1;
  bool snapshot_discarded = false;
  std::vector<std::string> quarantined{};
  // Files after recovery (relative path -> bytes); others may exist too.
  std::function<std::map<std::string, std::string>(const fs::path& dir)> after{};
};

std::string Gz(std::string_view data) { return *internal::GzipCompress(data); }

// Returns the text instead of writing it, so a case can cut it in half or compare it byte for byte
// with the file that was set aside.
std::string SnapshotText(std::string_view id, int version, int64_t through) {
  session::Snapshot s;
  s.version = version;
  s.session_id = std::string(id);
  s.through_seq = through;
  s.entry_count = through;
  for (int64_t i = 1; i <= through; ++i) s.entries.push_back(*LedgerEntry::FromJSON(LedgerLine(i)));
  return s.ToJSON();
}

// Issues are listed in the order Verify checks: ledger, snapshot, content. The snapshot is judged
// against the highest seq of the intact ledger lines, so ledger damage can make an otherwise good
// snapshot a problem.
TEST_F(LifecycleTest, VerifyReportsAndRecoverRepairsWithoutLosingGoodData) {
  const std::string big(200 * 1024, 'z');
  const std::string big_gz = Gz(big + "tail");
  // Half the stream still begins with the gzip magic, so the tier is checked rather than passed
  // over as plain data, but inflating it never reaches the end.
  const std::string cut_gz = big_gz.substr(0, big_gz.size() / 2);
  const std::string corrupt_middle = LedgerLines(1, 2) + "{\"seq\":3,\"ts\":garbage}\n" + LedgerLines(4, 5);
  const std::vector<DamageCase> cases = {
      {.name = "healthy session",
       .build = [](const fs::path& d) {
         WriteRaw(d / "ledger.jsonl", LedgerLines(1, 3));
         WriteRaw(d / "snapshot.json", SnapshotText("s", 1, 3));
         WriteRaw(d / "content" / "R1" / "full", "plain text");
       },
       .after = [](const fs::path&) -> std::map<std::string, std::string> {
         return {{"ledger.jsonl", LedgerLines(1, 3)}, {"snapshot.json", SnapshotText("s", 1, 3)}};
       }},
      {.name = "torn last line",
       .build = [](const fs::path& d) {
         WriteRaw(d / "ledger.jsonl", LedgerLines(1, 4) + LedgerLine(5).substr(0, 12));
       },
       .issues = {{"ledger", "ledger.jsonl", "4 of 5 ledger lines parse; 1 trailing/corrupt line(s)"}},
       .truncated_to = 4,
       .after = [](const fs::path&) -> std::map<std::string, std::string> {
         return {{"ledger.jsonl", LedgerLines(1, 4)},
                 {"ledger.jsonl.corrupt", LedgerLines(1, 4) + LedgerLine(5).substr(0, 12)}};
       }},
      {.name = "corrupt middle line",
       .build = [&](const fs::path& d) { WriteRaw(d / "ledger.jsonl", corrupt_middle); },
       .issues = {{"ledger", "ledger.jsonl", "2 of 5 ledger lines parse; 3 trailing/corrupt line(s)"}},
       .truncated_to = 2,
       // Lines 4 and 5 are good: they survive in the kept original.
       .after = [&](const fs::path&) -> std::map<std::string, std::string> {
         return {{"ledger.jsonl", LedgerLines(1, 2)}, {"ledger.jsonl.corrupt", corrupt_middle}};
       }},
      {.name = "truncated snapshot",
       .build = [](const fs::path& d) {
         WriteRaw(d / "ledger.jsonl", LedgerLines(1, 3));
         const std::string snap = SnapshotText("s", 1, 3);
         WriteRaw(d / "snapshot.json", snap.substr(0, snap.size() / 2));
       },
       .issues = {{"snapshot", "snapshot.json", "snapshot.json is truncated or not valid JSON"}},
       .snapshot_discarded = true,
       .after = [](const fs::path&) -> std::map<std::string, std::string> {
         const std::string snap = SnapshotText("s", 1, 3);
         return {{"ledger.jsonl", LedgerLines(1, 3)},
                 {"snapshot.json.corrupt", snap.substr(0, snap.size() / 2)}};
       }},
      {.name = "wrong snapshot version",
       .build = [](const fs::path& d) {
         WriteRaw(d / "ledger.jsonl", LedgerLines(1, 3));
         // The id and through_seq are right here, so the version check alone decides the message.
         WriteRaw(d / "snapshot.json", SnapshotText("s", 2, 3));
       },
       .issues = {{"snapshot", "snapshot.json", "snapshot version 2 unsupported (want 1)"}},
       .snapshot_discarded = true},
      {.name = "snapshot of another session",
       .build = [](const fs::path& d) {
         WriteRaw(d / "ledger.jsonl", LedgerLines(1, 3));
         WriteRaw(d / "snapshot.json", SnapshotText("other", 1, 3));
       },
       .issues = {{"snapshot", "snapshot.json", "snapshot session_id mismatch"}},
       .snapshot_discarded = true},
      {.name = "snapshot past the ledger",
       .build = [](const fs::path& d) {
         WriteRaw(d / "ledger.jsonl", LedgerLines(1, 80));
         // The record is well formed and names the right session; it fails the last check because
         // 100 is greater than 80.
         WriteRaw(d / "snapshot.json", SnapshotText("s", 1, 100));
       },
       .issues = {{"snapshot", "snapshot.json", "snapshot through_seq 100 exceeds ledger max 80"}},
       .snapshot_discarded = true,
       // The snapshot holds entries 81..100 that exist nowhere else.
       .after = [](const fs::path&) -> std::map<std::string, std::string> {
         return {{"ledger.jsonl", LedgerLines(1, 80)},
                 {"snapshot.json.corrupt", SnapshotText("s", 1, 100)}};
       }},
      {.name = "corrupt gzip tier",
       .build = [&](const fs::path& d) {
         WriteRaw(d / "ledger.jsonl", LedgerLines(1, 1));
         WriteRaw(d / "content" / "R1" / "full", cut_gz);
         WriteRaw(d / "content" / "R1" / "summary", big_gz);  // intact
         // Opens with the gzip magic and is therefore held to be compressed, so the plain text
         // after it makes the tier corrupt.
         WriteRaw(d / "content" / "R2" / "full", "\x1f\x8b not gzip at all");
         WriteRaw(d / "content" / "R3" / "full", "any bytes \xff\xfe at all");  // plain: never checked
         // A crashed writer's half-written temporary is not a tier.
         WriteRaw(d / "content" / "R3" / ".full.tmp0123456789abcdef", cut_gz);
       },
       .issues = {{"content", "content/R1/full", "content tier is a truncated/corrupt gzip stream"},
                  {"content", "content/R2/full", "content tier is a truncated/corrupt gzip stream"}},
       .quarantined = {"content/R1/full", "content/R2/full"},
       .after = [&](const fs::path&) -> std::map<std::string, std::string> {
         return {{"content/R1/full.corrupt", cut_gz},
                 {"content/R1/summary", big_gz},
                 {"content/R2/full.corrupt", "\x1f\x8b not gzip at all"},
                 {"content/R3/full", "any bytes \xff\xfe at all"},
                 {"content/R3/.full.tmp0123456789abcdef", cut_gz}};
       }},
      {.name = "everything at once, in order",
       .build = [&](const fs::path& d) {
         WriteRaw(d / "ledger.jsonl", corrupt_middle);
         // The ledger file still contains seq 5, but lines after the first bad one do not count.
         // The intact maximum is 2, so a snapshot through 5 is rejected.
         WriteRaw(d / "snapshot.json", SnapshotText("s", 1, 5));
         WriteRaw(d / "content" / "R9" / "extracted", cut_gz);
       },
       .issues = {{"ledger", "ledger.jsonl", "2 of 5 ledger lines parse; 3 trailing/corrupt line(s)"},
                  {"snapshot", "snapshot.json", "snapshot through_seq 5 exceeds ledger max 2"},
                  {"content", "content/R9/extracted", "content tier is a truncated/corrupt gzip stream"}},
       .truncated_to = 2,
       .snapshot_discarded = true,
       .quarantined = {"content/R9/extracted"},
       .after = [&](const fs::path&) -> std::map<std::string, std::string> {
         return {{"ledger.jsonl", LedgerLines(1, 2)},
                 {"ledger.jsonl.corrupt", corrupt_middle},
                 {"snapshot.json.corrupt", SnapshotText("s", 1, 5)},
                 {"content/R9/extracted.corrupt", cut_gz}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files set aside by an earlier case would otherwise push this one's names on to the numbered
    // form, such as ledger.jsonl.2.corrupt.
    fs::remove_all(Dir("s"));
    c.build(Dir("s"));

    auto report = store_->Verify("s");
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->SessionID, "s");
    std::vector<std::tuple<std::string, std::string, std::string>> issues;
    for (const auto& i : report->Issues) {
      // Paths are made relative to the session folder so the table need not know the temporary
      // root.
      issues.emplace_back(i.Kind, i.Path.lexically_relative(Dir("s")).string(), i.Detail);
    }
    EXPECT_EQ(issues, c.issues);
    EXPECT_EQ(report->OK(), c.issues.empty());

    RecoverReport rec;
    auto st = store_->Recover("s", &rec);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(rec.SessionID, "s");
    // Recover stops scanning at the first bad line, so for the corrupt middle line it counts 3
    // lines where Verify counts 5. Both find 2 intact, and that is the length reported here.
    EXPECT_EQ(rec.LedgerTruncatedTo, c.truncated_to);
    // A kept original and a cut go together: the copy is made first, and an untouched ledger has
    // neither.
    EXPECT_EQ(rec.CorruptLedgerKept.empty(), c.truncated_to < 0);
    EXPECT_EQ(rec.SnapshotDiscarded, c.snapshot_discarded);
    std::vector<std::string> quarantined;
    for (const auto& p : rec.QuarantinedContent) {
      quarantined.push_back(p.lexically_relative(Dir("s")).string());
    }
    EXPECT_EQ(quarantined, c.quarantined);
    if (c.snapshot_discarded) {
      EXPECT_FALSE(fs::exists(Dir("s") / "snapshot.json"));
    }
    if (c.after) {
      // A case may leave `after` unset, and files it does not list go unchecked.
      for (const auto& [rel, bytes] : c.after(Dir("s"))) {
        EXPECT_EQ(Slurp(Dir("s") / rel), bytes) << rel;
      }
    }
    // Repaired: nothing left to report, and a second recovery does nothing.
    EXPECT_TRUE(store_->Verify("s")->OK());
    RecoverReport again;
    ASSERT_TRUE(store_->Recover("s", &again).has_value());
    EXPECT_EQ(again.LedgerTruncatedTo, -1);
    EXPECT_FALSE(again.SnapshotDiscarded);
    // Quarantined files stay in the content tree, but their suffix makes the walk skip them.
    // Without that, a second run would move them again.
    EXPECT_TRUE(again.QuarantinedContent.empty());
  }
}

// A damaged tier makes Get fail; once recovery has moved it aside, Get succeeds with an empty
// optional, the same as having no such tier.
TEST_F(LifecycleTest, QuarantinedTierReadsAbsent) {
  const std::string big(200 * 1024, 'q');
  ASSERT_TRUE(store_->Put("s", "R1", "full", big).has_value());
  const fs::path tier = Dir("s") / "content" / "R1" / "full";
  const std::string stored = Slurp(tier);
  // The damage below depends on the tier being stored compressed, since half of a plain file would
  // pass as valid content.
  ASSERT_TRUE(internal::StartsWithGzipMagic(stored));
  WriteRaw(tier, stored.substr(0, stored.size() / 2));
  EXPECT_FALSE(store_->Get("s", "R1", "full").has_value());  // damaged: an error

  RecoverReport rec;
  ASSERT_TRUE(store_->Recover("s", &rec).has_value());
  // The report names the path the tier had before the move, not its new .corrupt name.
  ASSERT_EQ(rec.QuarantinedContent, std::vector<fs::path>{tier});
  auto got = store_->Get("s", "R1", "full");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

// Each file set aside gets a name of its own, so the evidence from an earlier recovery survives a
// later one.
TEST_F(LifecycleTest, RepeatedDamageNeverOverwritesWhatWasSetAside) {
  WriteRaw(Dir("s") / "ledger.jsonl", LedgerLines(1, 2) + "bad one\n" + LedgerLines(4, 4));
  RecoverReport rec;
  ASSERT_TRUE(store_->Recover("s", &rec).has_value());
  EXPECT_EQ(rec.CorruptLedgerKept, Dir("s") / "ledger.jsonl.corrupt");

  // Numbering goes on from the kept prefix: the cached number was dropped.
  auto next = store_->Append("s", {.kind = "k"});
  ASSERT_TRUE(next.has_value());
  // The kept prefix ends at 2, so the next entry is 3, even though the original set aside still
  // holds a line with seq 4.
  EXPECT_EQ(next->seq, 3);

  const std::string second = Slurp(Dir("s") / "ledger.jsonl") + "bad two\n";
  WriteRaw(Dir("s") / "ledger.jsonl", second);
  // Reusing `rec` is fine because Recover resets the report before doing anything else.
  ASSERT_TRUE(store_->Recover("s", &rec).has_value());
  EXPECT_EQ(rec.LedgerTruncatedTo, 3);
  // The number goes before the suffix, so the name still ends in .corrupt and content walks skip
  // such files too.
  EXPECT_EQ(rec.CorruptLedgerKept, Dir("s") / "ledger.jsonl.2.corrupt");
  EXPECT_EQ(Slurp(Dir("s") / "ledger.jsonl.corrupt"),
            LedgerLines(1, 2) + "bad one\n" + LedgerLines(4, 4));
  EXPECT_EQ(Slurp(Dir("s") / "ledger.jsonl.2.corrupt"), second);

  // The same for a tier damaged twice.
  const std::string cut = Gz(std::string(1000, 'x')).substr(0, 10);
  WriteRaw(Dir("s") / "content" / "R" / "full", cut);
  ASSERT_TRUE(store_->Recover("s", &rec).has_value());
  // The extra byte makes the two damaged copies differ, which shows that the first was kept and
  // not replaced.
  WriteRaw(Dir("s") / "content" / "R" / "full", cut + "!");
  ASSERT_TRUE(store_->Recover("s", &rec).has_value());
  EXPECT_EQ(Slurp(Dir("s") / "content" / "R" / "full.corrupt"), cut);
  EXPECT_EQ(Slurp(Dir("s") / "content" / "R" / "full.2.corrupt"), cut + "!");
  EXPECT_TRUE(store_->Verify("s")->OK());
}

// Verify gives the same not-found error for an absent session and an invalid name. Recover tells
// them apart, checking the name before the folder.
TEST_F(LifecycleTest, MissingSessionIsNotFound) {
  for (std::string_view id : {"nope", ".."}) {
    auto v = store_->Verify(id);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), fmt::format("session {} not found", id));
    EXPECT_TRUE(v.error().Is(base::ErrorCode::kNotFound));
  }
  RecoverReport rec;
  auto r = store_->Recover("nope", &rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "session nope not found");
  // Recover returns before it touches the disk, so asking about an unknown session must not create
  // its folder.
  EXPECT_FALSE(fs::exists(Dir("nope")));
  EXPECT_FALSE(store_->Recover("a/b", &rec).has_value());
}

}  // namespace
}  // namespace vornami::session

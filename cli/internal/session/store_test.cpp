/*
 * Checks the session store against a real directory tree, both through its public calls and by
 * planting or reading the files beneath its root. An append flows into a session's ledger and meta
 * file and, at every fiftieth entry, a snapshot, so the tests compare returned sequence numbers
 * with what a reader later finds on disk. Damaged, oversized and half-written files are put in
 * place directly, to pin what the store keeps, skips or rebuilds. Most cases share one fixture
 * whose store can be replaced over the same folder, and the last case forks a child and kills it
 * in the middle of appending.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "session/internal/test_util.h"
#include "session/session.h"
#include "testutil/matchers.h"

namespace vornami::session {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ModeOf;
using testing::Slurp;
using testing::TempDir;
using testing::WriteRaw;

// The root is a subfolder of the temporary directory, not the directory itself, so a test can
// place files beside the store and check that nothing outside the root is touched.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "sessions";
    Reopen();
  }
  // Swaps in a new store over the same folder, so whatever the old object held in memory is gone
  // and the next append must work from disk. The ASSERT leaves only this helper: on failure inside
  // a test body, the test goes on with the previous store_.
  void Reopen() {
    auto s = Store::New(root_.string());
    ASSERT_THAT(s, testutil::IsOk());
    store_ = std::move(*s);
  }
  LedgerEntry Entry(std::string kind = "content_write") {
    LedgerEntry e;
    e.kind = std::move(kind);
    return e;
  }
  // An entry with no kind, including the default argument, gets "content_write". A failed append
  // is recorded as a test failure and yields -1, which cannot match an expected number because
  // numbering starts at 1.
  int64_t MustAppend(std::string_view id, LedgerEntry e = {}) {
    if (e.kind.empty()) e.kind = "content_write";
    auto r = store_->Append(id, std::move(e));
    EXPECT_THAT(r, testutil::IsOk());
    return r ? r->seq : -1;
  }
  // Gives the numbers in file order, as far as the reader gets. A missing ledger and one whose
  // first line is unreadable both come back as an empty vector, so compare with exact contents.
  std::vector<int64_t> Seqs(std::string_view id) {
    std::vector<int64_t> out;
    auto l = store_->ReadLedger(id);
    EXPECT_TRUE(l.has_value());
    if (l) {
      for (const auto& e : *l) out.push_back(e.seq);
    }
    return out;
  }
  // A missing file gives nullopt quietly, since some sessions have no snapshot yet; a file that
  // does not parse gives nullopt too but also fails the test.
  std::optional<Snapshot> ReadSnapshotFile(std::string_view id) {
    fs::path p = root_ / id / "snapshot.json";
    if (!fs::exists(p)) return std::nullopt;
    auto s = Snapshot::FromJSON(Slurp(p));
    EXPECT_TRUE(s.has_value());
    return s ? std::optional<Snapshot>(*s) : std::nullopt;
  }

  // Members are destroyed in reverse order, so store_ goes before the directory it works in. Keep
  // tmp_ first.
  TempDir tmp_;
  fs::path root_;
  std::unique_ptr<Store> store_;
};

TEST(StoreNewTest, DefaultRootIsUnderHomeAndPrivate) {
  TempDir home;
  auto s = [&] {
    testutil::ScopedEnv env;  // HOME only while the store is made
    env.Set("HOME", home.path().string());
    return Store::New("");
  }();
  ASSERT_THAT(s, testutil::IsOk());
  // HOME is no longer overridden here, so the root must have been worked out when the store was
  // made.
  EXPECT_EQ((*s)->Root(), home.path() / ".vornami" / "sessions");
  EXPECT_EQ(ModeOf((*s)->Root()), 0700u);
}

TEST(StoreNewTest, RootThatCannotBeCreatedFails) {
  TempDir tmp;
  // A regular file stands where a parent folder is needed, which makes creating the root fail
  // whatever the user's permissions, root included.
  WriteRaw(tmp.path() / "file", "x");
  auto s = Store::New((tmp.path() / "file" / "sessions").string());
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), StartsWith("session: create root: "));
}

TEST_F(StoreTest, FirstAppendCreatesSessionWithPrivateModes) {
  auto first = store_->Append("sess_1", Entry());
  ASSERT_THAT(first, testutil::IsOk());
  EXPECT_EQ(first->seq, 1);
  // Entry() leaves ts at its zero value, so a non-zero time in the result shows that Append filled
  // it in.
  EXPECT_NE(first->ts, Time{});

  EXPECT_EQ(ModeOf(root_), 0700u);
  EXPECT_EQ(ModeOf(root_ / "sess_1"), 0700u);
  EXPECT_EQ(ModeOf(root_ / "sess_1" / "meta.json"), 0600u);
  EXPECT_EQ(ModeOf(root_ / "sess_1" / "ledger.jsonl"), 0600u);

  auto meta = store_->ReadMeta("sess_1");
  // Two layers: the outer value says the read succeeded, the inner one that a meta file exists.
  // Both are needed before the double dereference below.
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  EXPECT_EQ((*meta)->session_id, "sess_1");
  EXPECT_EQ((*meta)->created_at, (*meta)->last_active_at);
  EXPECT_EQ((*meta)->model, "");
  std::string metaText = Slurp(root_ / "sess_1" / "meta.json");
  EXPECT_THAT(metaText, StartsWith("{\n  \"session_id\": \"sess_1\",\n  \"created_at\": "));
  // Unlike ledger lines, the meta file ends at its closing brace.
  EXPECT_NE(metaText.back(), '\n');

  EXPECT_EQ(MustAppend("sess_1"), 2);
}

TEST_F(StoreTest, EntryEncoding) {
  // Bare entry: seq, ts, kind only, in that order.
  LedgerEntry bare = Entry("k");
  auto ts = base::ParseRFC3339("2026-01-02T03:04:05.5Z");
  ASSERT_TRUE(ts.has_value());
  bare.ts = *ts;
  ASSERT_TRUE(store_->Append("s", bare).has_value());

  LedgerEntry full = Entry("content_write");
  full.request_id = "req_1";
  full.content_refs = {"R1", "R2"};
  // The spaces inside this raw value are deliberate: the expected line below has none, so
  // appending must compact the data and not copy it byte for byte.
  full.data = base::json::Raw::Trusted("{ \"source\" : \"cli_envelope_offload\", \"bytes_shifted\": 12 }");
  ASSERT_TRUE(store_->Append("s", full).has_value());

  // Compares exact bytes, so field order and the omission of empty fields are both fixed. The
  // second entry was stamped by the store, so its time is read back from index 1 and formatted
  // again. In the format string "{{" and "}}" stand for single braces.
  EXPECT_EQ(Slurp(root_ / "s" / "ledger.jsonl"),
            "{\"seq\":1,\"ts\":\"2026-01-02T03:04:05.5Z\",\"kind\":\"k\"}\n" +
                fmt::format("{{\"seq\":2,\"ts\":\"{}\",\"kind\":\"content_write\","
                            "\"request_id\":\"req_1\",\"content_refs\":[\"R1\",\"R2\"],"
                            "\"data\":{{\"source\":\"cli_envelope_offload\",\"bytes_shifted\":12}}}}\n",
                            base::FormatRFC3339Nano((*store_->ReadLedger("s"))[1].ts)));

  auto before = std::chrono::system_clock::now();
  auto stamped = store_->Append("s", Entry());
  ASSERT_TRUE(stamped.has_value());
  EXPECT_GE(stamped->ts, before);
  EXPECT_LE(stamped->ts, std::chrono::system_clock::now());
}

// The number is taken before the entry is encoded. The failed append uses up 1, so the next gets 2
// and the ledger has a gap; readers must not assume contiguous numbers after a failure.
TEST_F(StoreTest, InvalidDataFailsButUsesItsNumber) {
  LedgerEntry bad = Entry();
  bad.data = base::json::Raw::Trusted("{not json");
  auto r = store_->Append("s", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("session: marshal entry: "));
  EXPECT_EQ(MustAppend("s"), 2);
}

TEST_F(StoreTest, SequenceContinuesAfterReopen) {
  for (int i = 0; i < 3; ++i) MustAppend("s");
  Reopen();
  EXPECT_EQ(MustAppend("s"), 4);
}

TEST_F(StoreTest, SequenceScanStopsAtFirstCorruptLine) {
  std::string ledger;
  for (int i = 1; i <= 7; ++i) {
    ledger += fmt::format("{{\"seq\":{},\"ts\":\"2026-01-01T00:00:00Z\",\"kind\":\"k\"}}\n", i);
  }
  ledger += "{\"seq\": oops\n";
  ledger += "{\"seq\":40,\"ts\":\"2026-01-01T00:00:00Z\",\"kind\":\"k\"}\n";
  WriteRaw(root_ / "s" / "ledger.jsonl", ledger);
  EXPECT_EQ(Seqs("s"), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(MustAppend("s"), 8);
}

TEST_F(StoreTest, LedgerLineLimits) {
  // The pad lengthens the kind, which grows the line without making it invalid. Each line carries
  // its own reference, R1 to R3, so the allow-list checks can tell which lines were reached.
  auto line = [](int seq, std::string pad = "") {
    return fmt::format("{{\"seq\":{},\"ts\":\"2026-01-01T00:00:00Z\",\"kind\":\"k{}\","
                       "\"request_id\":\"req\",\"content_refs\":[\"R{}\"]}}",
                       seq, pad, seq);
  };
  // CRLF endings and a last line without "\n" still read.
  WriteRaw(root_ / "crlf" / "ledger.jsonl", line(1) + "\r\n" + line(2));
  EXPECT_EQ(Seqs("crlf"), (std::vector<int64_t>{1, 2}));

  // A line over 16 MiB ends every reader there, the allow-list included.
  WriteRaw(root_ / "big" / "ledger.jsonl",
           line(1) + "\n" + line(2, std::string(16 * 1024 * 1024, 'x')) + "\n" + line(3) + "\n");
  EXPECT_EQ(Seqs("big"), (std::vector<int64_t>{1}));
  EXPECT_TRUE(*store_->IsRefAllowedForRequest("big", "req", "R1"));
  EXPECT_FALSE(*store_->IsRefAllowedForRequest("big", "req", "R3"));

  // Just under the limit is an ordinary line.
  const std::string near = line(2, "");
  // The unpadded line is 89 bytes, so pad is 16777216 - 89 = 16777127 and the finished line holds
  // exactly 16 MiB, its newline not counted. The oversized line above gets a full 16 MiB of
  // padding and so exceeds that by 89 bytes.
  const size_t pad = 16 * 1024 * 1024 - near.size();
  WriteRaw(root_ / "near" / "ledger.jsonl",
           line(1) + "\n" + line(2, std::string(pad, 'y')) + "\n" + line(3) + "\n");
  EXPECT_EQ(Seqs("near"), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(StoreTest, FailedLineWriteStillUsesItsNumber) {
  MustAppend("s");
  MustAppend("s");
  const fs::path ledger = root_ / "s" / "ledger.jsonl";
  // A folder in the ledger's place makes the line write fail, even for root.
  fs::rename(ledger, root_ / "s" / "ledger.bak");
  fs::create_directory(ledger);
  auto r = store_->Append("s", Entry());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("session: open ledger: "));
  // fs::remove takes a directory only if it is empty and throws otherwise, so this also shows that
  // the failed append left nothing inside.
  fs::remove(ledger);
  fs::rename(root_ / "s" / "ledger.bak", ledger);

  // Number 3 went to the append that could not open the ledger. It is not handed out again, which
  // leaves the gap checked on the next line.
  EXPECT_EQ(MustAppend("s"), 4);
  EXPECT_EQ(Seqs("s"), (std::vector<int64_t>{1, 2, 4}));
}

TEST_F(StoreTest, TornFinalLineIsCutBeforeTheNextAppend) {
  MustAppend("s");
  MustAppend("s");
  const fs::path ledger = root_ / "s" / "ledger.jsonl";
  std::string whole = Slurp(ledger);
  // What a crash in the middle of writing line 3 leaves behind.
  WriteRaw(ledger, whole + "{\"seq\":3,\"ts\":\"2026-01-0");
  // A fresh store has no remembered count and must derive it from the file, as after a real
  // restart.
  Reopen();
  // The torn entry was never complete, so its number is free again. Without the cut, the new line
  // would be glued to the fragment and both would be unreadable.
  EXPECT_EQ(MustAppend("s"), 3);
  EXPECT_EQ(MustAppend("s"), 4);
  EXPECT_EQ(Seqs("s"), (std::vector<int64_t>{1, 2, 3, 4}));
  std::string after = Slurp(ledger);
  // Only the fragment may go: the bytes of the two finished lines stay exactly as they were.
  EXPECT_EQ(after.substr(0, whole.size()), whole);
  EXPECT_EQ(after.back(), '\n');
}

TEST_F(StoreTest, WholeFinalEntryWithoutNewlineIsKept) {
  const fs::path ledger = root_ / "s" / "ledger.jsonl";
  const std::string two =
      "{\"seq\":1,\"ts\":\"2026-01-01T00:00:00Z\",\"kind\":\"k\"}\n"
      "{\"seq\":2,\"ts\":\"2026-01-01T00:00:00Z\",\"kind\":\"k\",\"request_id\":\"req\","
      "\"content_refs\":[\"R\"]}";
  // The "\r" case is a CRLF ending that lost its second half.
  for (const std::string ending : {"", "\r"}) {
    SCOPED_TRACE(base::Quote(ending));
    // The second pass needs this: the store has already numbered up to 3 in the first, and Delete
    // makes it forget. In the first pass there is nothing to delete, which counts as success.
    ASSERT_TRUE(store_->Delete("s").has_value());
    WriteRaw(ledger, two + ending);
    // The readers count the last line, so the next append must not drop it.
    EXPECT_EQ(Seqs("s"), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(MustAppend("s"), 3);
    EXPECT_EQ(Seqs("s"), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_TRUE(*store_->IsRefAllowedForRequest("s", "req", "R"));
    // The append supplies the missing newline before its own line and changes nothing else, so
    // even a trailing "\r" stays. The extra 1 in the length is that newline.
    EXPECT_EQ(Slurp(ledger).substr(0, two.size() + ending.size() + 1), two + ending + "\n");
  }
}

TEST_F(StoreTest, SnapshotEveryFiftyEntries) {
  for (int i = 1; i <= 49; ++i) MustAppend("s");
  EXPECT_FALSE(fs::exists(root_ / "s" / "snapshot.json"));

  MustAppend("s");
  auto snap = ReadSnapshotFile("s");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->version, 1);
  EXPECT_EQ(snap->session_id, "s");
  EXPECT_EQ(snap->through_seq, 50);
  EXPECT_EQ(snap->entry_count, 50);
  ASSERT_EQ(snap->entries.size(), 50u);
  EXPECT_EQ(snap->entries.back().seq, 50);
  EXPECT_EQ(ModeOf(root_ / "s" / "snapshot.json"), 0600u);

  // The count runs from the last snapshot: entries 51 to 99 are at most 49 past it, so the file
  // still covers 50, and entry 100 triggers the next.
  for (int i = 51; i <= 99; ++i) MustAppend("s");
  EXPECT_EQ(ReadSnapshotFile("s")->through_seq, 50);
  MustAppend("s");
  snap = ReadSnapshotFile("s");
  EXPECT_EQ(snap->through_seq, 100);
  EXPECT_EQ(snap->entry_count, 100);
  // A full copy: the ledger keeps every line.
  EXPECT_EQ(Seqs("s").size(), 100u);
}

TEST_F(StoreTest, UnusableSnapshotCountsAsNone) {
  struct Case {
    const char* name;
    std::string text;
  };
  // In the first two cases through_seq is 49. If it were honoured, entry 50 would be 1 past the
  // snapshot and write nothing; ignored, it is 50 past none and a new snapshot replaces the
  // planted one.
  const std::vector<Case> cases = {
      {"other version",
       R"({"version":2,"session_id":"s","through_seq":49,"entry_count":0,"created_at":"2026-01-01T00:00:00Z","entries":[]})"},
      {"other session",
       R"({"version":1,"session_id":"t","through_seq":49,"entry_count":0,"created_at":"2026-01-01T00:00:00Z","entries":[]})"},
      {"not json", "{\"version\":1,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Delete("s").has_value());
    for (int i = 1; i <= 49; ++i) MustAppend("s");
    // Were this snapshot usable, entry 50 would not reach the threshold.
    WriteRaw(root_ / "s" / "snapshot.json", c.text);
    MustAppend("s");
    auto snap = ReadSnapshotFile("s");
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->version, 1);
    EXPECT_EQ(snap->session_id, "s");
    EXPECT_EQ(snap->through_seq, 50);
  }
}

TEST_F(StoreTest, MetaRefreshAndModel) {
  // Appending over an unreadable meta file does not fail; it writes a new one with a current
  // creation time.
  WriteRaw(root_ / "s" / "meta.json", "{garbage");
  auto before = std::chrono::system_clock::now();
  MustAppend("s");
  auto meta = store_->ReadMeta("s");
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  EXPECT_GE((*meta)->created_at, before);
  EXPECT_EQ((*meta)->model, "");
  const Time created = (*meta)->created_at;

  ASSERT_TRUE(store_->SetModel("s", "qwen3.5:9b").has_value());
  ASSERT_TRUE(store_->Touch("s").has_value());
  meta = store_->ReadMeta("s");
  // Both calls rewrite the file but must carry over the creation time, and Touch must also keep
  // the model set just before it.
  EXPECT_EQ((*meta)->created_at, created);
  EXPECT_EQ((*meta)->model, "qwen3.5:9b");
  EXPECT_GT((*meta)->last_active_at, created);

  // SetModel on a damaged file starts afresh and still records the model.
  WriteRaw(root_ / "s" / "meta.json", "[]");
  ASSERT_TRUE(store_->SetModel("s", "m2").has_value());
  meta = store_->ReadMeta("s");
  EXPECT_EQ((*meta)->session_id, "s");
  EXPECT_EQ((*meta)->model, "m2");
  EXPECT_NE((*meta)->created_at, Time{});
}

// Absence is not an error: a missing meta file gives success with no value and a missing ledger
// gives an empty list. Only a file that exists but does not parse is reported as a failure.
TEST_F(StoreTest, ReadersOfMissingThings) {
  auto meta = store_->ReadMeta("nobody");
  ASSERT_TRUE(meta.has_value());
  EXPECT_FALSE(meta->has_value());
  auto ledger = store_->ReadLedger("nobody");
  ASSERT_TRUE(ledger.has_value());
  EXPECT_TRUE(ledger->empty());

  WriteRaw(root_ / "bad" / "meta.json", "nope");
  meta = store_->ReadMeta("bad");
  ASSERT_FALSE(meta.has_value());
  EXPECT_THAT(meta.error().message(), StartsWith("session: parse meta: "));
}

// Times the clock cannot hold (the zero time of other tools, far futures)
// make a record unreadable instead of overflowing.
TEST_F(StoreTest, TimesOutsideTheClockRangeAreUnreadable) {
  // Two times before the accepted range and one after it.
  for (const char* when : {"0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(store_->Delete("s").has_value());
    WriteRaw(root_ / "s" / "meta.json",
             fmt::format(R"({{"session_id":"s","created_at":"{0}","last_active_at":"{0}"}})", when));
    WriteRaw(root_ / "s" / "ledger.jsonl",
             fmt::format("{{\"seq\":1,\"ts\":\"2026-01-01T00:00:00Z\",\"kind\":\"k\"}}\n"
                         "{{\"seq\":2,\"ts\":\"{}\",\"kind\":\"k\"}}\n",
                         when));
    auto meta = store_->ReadMeta("s");
    ASSERT_FALSE(meta.has_value());
    EXPECT_THAT(meta.error().message(), StartsWith("session: parse meta: "));
    // An entry with an unusable time ends the reading like any corrupt line, so only the first
    // survives.
    EXPECT_EQ(Seqs("s"), (std::vector<int64_t>{1}));
    auto list = store_->List();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    // Listing tolerates what ReadMeta refuses: the session still appears, with the zero time as
    // its last activity.
    EXPECT_EQ((*list)[0].last_active_at, Time{});
  }
  // The ends of the range still read.
  for (const char* when : {"1678-01-01T00:00:00Z", "2261-12-31T23:59:59.999999999Z"}) {
    // A signed 64-bit count of nanoseconds from 1970 runs from September 1677 to April 2262, so
    // the whole years 1678 to 2261 fit. The second value also checks that all nine fractional
    // digits survive the round trip.
    auto e = LedgerEntry::FromJSON(fmt::format(R"({{"seq":1,"ts":"{}","kind":"k"}})", when));
    ASSERT_TRUE(e.has_value()) << when;
    EXPECT_EQ(base::FormatRFC3339Nano(e->ts), when);
  }
}

TEST_F(StoreTest, ListOrderSizesAndHiddenFolders) {
  // With the root itself gone, listing must give an empty result and not an error.
  fs::remove_all(root_);
  auto empty = store_->List();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto meta = [&](std::string id, std::string when) {
    WriteRaw(root_ / id / "meta.json",
             fmt::format("{{\"session_id\":\"{}\",\"created_at\":\"{}\",\"last_active_at\":\"{}\"}}",
                         id, when, when));
  };
  meta("old", "2026-01-01T00:00:00Z");
  meta("new", "2026-03-01T00:00:00Z");
  meta("mid", "2026-02-01T00:00:00.5Z");
  WriteRaw(root_ / "nometa" / "content" / "R" / "full", std::string(1000, 'x'));
  WriteRaw(root_ / "nometa" / "ledger.jsonl", std::string(24, 'y'));
  WriteRaw(root_ / "broken" / "meta.json", "{");
  WriteRaw(root_ / ".archive" / "old.tar.gz", "z");
  WriteRaw(root_ / ".x" / "meta.json", "{}");
  WriteRaw(root_ / "plainfile", "not a session");

  auto list = store_->List();
  ASSERT_THAT(list, testutil::IsOk());
  // Five of the eight names count: new, mid, old, nometa and broken. The two dot folders and the
  // plain file are left out.
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0].session_id, "new");
  EXPECT_EQ((*list)[1].session_id, "mid");
  EXPECT_EQ((*list)[2].session_id, "old");
  // Newest comes first, so sessions without a readable time fall to the end. These two tie on the
  // zero time, so they are compared as a set and their mutual order is left open.
  std::set<std::string> zero = {(*list)[3].session_id, (*list)[4].session_id};
  EXPECT_EQ(zero, (std::set<std::string>{"nometa", "broken"}));
  EXPECT_EQ((*list)[3].last_active_at, Time{});
  for (const auto& s : *list) {
    if (s.session_id == "nometa") {
      // The size adds up nested content too: 1000 bytes in the content folder plus 24 in the
      // ledger.
      EXPECT_EQ(s.size_bytes, 1024);
    }
    if (s.session_id == "new") {
      EXPECT_EQ(s.size_bytes, static_cast<int64_t>(fs::file_size(root_ / "new" / "meta.json")));
    }
  }
}

TEST_F(StoreTest, TemporariesOfCrashedWritesAreNotCountedAndGoOnTheNextWrite) {
  MustAppend("s");
  ASSERT_TRUE(store_->Put("s", "R", "full", "content").has_value());
  auto before = store_->List();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 1u);
  // What appends and content writes killed mid-way leave behind.
  WriteRaw(root_ / "s" / ".meta.json.tmp0123456789abcdef", std::string(5000, 'm'));
  WriteRaw(root_ / "s" / ".snapshot.json.tmpfedcba9876543210", std::string(7000, 's'));
  WriteRaw(root_ / "s" / "content" / "R" / ".full.tmp00000000000000ff", std::string(9000, 'c'));
  auto listed = store_->List();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // The three leftovers total 21000 bytes, so counting even one would show here.
  EXPECT_EQ((*listed)[0].size_bytes, (*before)[0].size_bytes);

  // The next write into the session's folder takes them away.
  ASSERT_TRUE(store_->SetModel("s", "m").has_value());
  EXPECT_FALSE(fs::exists(root_ / "s" / ".meta.json.tmp0123456789abcdef"));
  // SetModel has no snapshot to write, yet it clears the leftover of one: the cleanup covers the
  // folder, not just the file being replaced.
  EXPECT_FALSE(fs::exists(root_ / "s" / ".snapshot.json.tmpfedcba9876543210"));
  // Content folders are cleaned by writes into them. Storing "summary" removes the leftover of
  // "full", a different name under the same reference.
  ASSERT_TRUE(store_->Put("s", "R", "summary", "short").has_value());
  EXPECT_FALSE(fs::exists(root_ / "s" / "content" / "R" / ".full.tmp00000000000000ff"));
}

TEST_F(StoreTest, DeleteRemovesSessionAndRestartsNumbering) {
  EXPECT_TRUE(store_->Delete("never-existed").has_value());
  for (int i = 0; i < 3; ++i) MustAppend("s");
  ASSERT_TRUE(store_->Put("s", "R", "full", "content").has_value());
  ASSERT_TRUE(store_->Delete("s").has_value());
  EXPECT_FALSE(fs::exists(root_ / "s"));
  // The same store object is used throughout, so Delete must drop its remembered count as well as
  // the files; otherwise this would be 4.
  EXPECT_EQ(MustAppend("s"), 1);
}

TEST_F(StoreTest, ConcurrentAppendsGetDistinctNumbers) {
  constexpr int kThreads = 4, kEach = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) MustAppend("s");
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> want;
  for (int i = 1; i <= kThreads * kEach; ++i) want.push_back(i);
  // Four threads with 30 appends each must give 1 to 120 with no gap or repeat. The comparison is
  // in file order, so lines must also reach the ledger in the order their numbers were given out.
  EXPECT_EQ(Seqs("s"), want);
}

// Names that are not one plain path component never reach the disk: reads
// see nothing, writes fail naming the value, and nothing appears outside
// the store.
TEST_F(StoreTest, NameRuleRefusesUnsafeSessionIds) {
  // Bait outside the root that a traversal would reach.
  WriteRaw(tmp_.path() / "outside" / "meta.json",
           R"({"session_id":"x","created_at":"2026-01-01T00:00:00Z","last_active_at":"2026-01-01T00:00:00Z"})");
  WriteRaw(tmp_.path() / "outside" / "ledger.jsonl",
           "{\"seq\":1,\"ts\":\"2026-01-01T00:00:00Z\",\"kind\":\"k\"}\n");
  const auto before = testing::Tree(tmp_.path());

  // The explicit length 6 keeps the embedded NUL; built from a plain C string, the name would end
  // at "sess" and be acceptable. Backslashes are refused as well, though POSIX allows them in file
  // names.
  const std::vector<std::string> bad = {
      "", ".", "..", "../outside", "a/b", "a\\b", "..\\outside", ".archive", ".x",
      std::string("sess\0x", 6), "/etc",
  };
  for (const auto& id : bad) {
    SCOPED_TRACE(base::Quote(id));
    auto a = store_->Append(id, Entry());
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().code(), base::ErrorCode::kInvalidArgument);
    EXPECT_THAT(a.error().message(), HasSubstr(base::Quote(id)));
    EXPECT_FALSE(store_->Touch(id).has_value());
    EXPECT_FALSE(store_->SetModel(id, "m").has_value());
    EXPECT_FALSE(store_->Delete(id).has_value());
    // For "../outside" real files exist at the joined path, so an empty answer shows that the name
    // was refused before any lookup.
    auto meta = store_->ReadMeta(id);
    ASSERT_TRUE(meta.has_value());
    EXPECT_FALSE(meta->has_value());
    auto ledger = store_->ReadLedger(id);
    ASSERT_TRUE(ledger.has_value());
    EXPECT_TRUE(ledger->empty());
  }
  EXPECT_EQ(testing::Tree(tmp_.path()), before);
}

// A child process appends large entries and reports each acknowledged
// number; it is killed at random moments. After every kill a fresh store
// must read a whole, contiguous ledger holding every acknowledged entry and
// a readable meta file, and the numbering must go on from there.
TEST_F(StoreTest, KilledAppenderLosesNoAcknowledgedEntry) {
  // The fixed seed repeats the same waits on each run, but where the kill lands still depends on
  // scheduling.
  std::mt19937 rng(12345);
  const std::string payload = fmt::format("{{\"blob\":\"{}\"}}", std::string(32 * 1024, 'p'));
  int64_t acked_max = 0;
  // All rounds use one session, so each child starts from whatever the previous kill left behind.
  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit or the kill. Returning would run the rest of the test and
    // the fixture's cleanup in a second process, on the folder the parent is still using.
    if (pid == 0) {
      ::close(fds[0]);
      auto child = Store::New(root_.string());
      if (!child) ::_exit(2);
      for (;;) {
        LedgerEntry e;
        e.kind = "content_write";
        e.request_id = "req";
        e.data = base::json::Raw::Trusted(payload);
        auto r = (*child)->Append("crash", std::move(e));
        if (!r) {
          fprintf(stderr, "child append: %s\n", r.error().message().c_str());
          ::_exit(3);
        }
        int64_t seq = r->seq;
        // The number is sent only after Append has returned, so whatever the parent reads was
        // acknowledged. Eight bytes are below PIPE_BUF, so a kill cannot leave part of a number in
        // the pipe.
        if (::write(fds[1], &seq, sizeof seq) != sizeof seq) ::_exit(4);
      }
    }
    ::close(fds[1]);
    // Let a few appends through, then kill somewhere inside the next ones.
    const int wait_acks = 1 + static_cast<int>(rng() % 3);
    int64_t seq = 0;
    for (int i = 0; i < wait_acks; ++i) {
      ASSERT_EQ(::read(fds[0], &seq, sizeof seq), static_cast<ssize_t>(sizeof seq));
      acked_max = std::max(acked_max, seq);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    // Acknowledgements sent before the kill may still sit in the pipe and count as well. The loop
    // ends because the parent closed its own write end; with that open, read would block forever
    // instead of reporting the end.
    while (::read(fds[0], &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq)) {
      acked_max = std::max(acked_max, seq);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit codes 2, 3 and 4 mean the child failed to open the store, to append or to report, so an
    // ordinary exit is a failure here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;

    Reopen();
    auto seqs = Seqs("crash");
    // The ledger may hold more than was acknowledged, since the kill can fall between the finished
    // write and its report. It may not hold less.
    ASSERT_GE(static_cast<int64_t>(seqs.size()), acked_max) << "round " << round;
    for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<int64_t>(i + 1));
    auto meta = store_->ReadMeta("crash");
    ASSERT_THAT(meta, testutil::IsOk());
    ASSERT_TRUE(meta->has_value());
  }
  Reopen();
  // The rounds above showed the numbers run from 1 without gaps, so the count is also the highest
  // number.
  const int64_t last = static_cast<int64_t>(Seqs("crash").size());
  EXPECT_EQ(MustAppend("crash"), last + 1);
  EXPECT_GE(last, acked_max);
}

}  // namespace
}  // namespace vornami::session

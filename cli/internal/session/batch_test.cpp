// One request's writes as a batch: flushes per request, crash safety, the
// ledger view kept in memory and the clean-up of what crashed writers left.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "testutil/count_flushes.h"
#include "session/internal/fileio.h"
#include "session/internal/ledger_cache.h"
#include "session/internal/test_util.h"
#include "session/session.h"
#include "testutil/matchers.h"

namespace vornami::session {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;
using testing::TempDir;
using testing::WriteRaw;

const std::vector<std::string> kTiers = {"full", "extracted", "summary", "breadcrumb"};

// What tier `tier` of output `ref` holds; one output is large enough to be
// stored compressed.
std::string TierText(std::string_view ref, std::string_view tier) {
  std::string text = fmt::format("{} of {}\n", tier, ref);
  if (tier == "full" && ref.ends_with("0")) {
    static const std::string kLarge = [] {
      std::string out;
      for (int i = 0; out.size() < 150 * 1024; ++i) out += fmt::format("line {}\n", i);
      return out;
    }();
    text += kLarge;
  }
  return text;
}

// One request as the relay road makes it: every tier of each new output,
// then the entry listing the new and the reused references. With `split`
// the last new outputs go in an entry of their own, committed with the
// first, as a request's large attachments are; the last entry is returned.
Result<LedgerEntry> Request(Store& store, std::string_view session, std::string_view request,
                            const std::vector<std::string>& fresh,
                            const std::vector<std::string>& reused = {}, size_t split = 0) {
  auto batch = store.Begin(session);
  if (!batch) return std::unexpected(batch.error());
  for (const auto& ref : fresh) {
    for (const auto& tier : kTiers) {
      if (auto st = (*batch)->Put(ref, tier, TierText(ref, tier)); !st) {
        return std::unexpected(st.error());
      }
    }
  }
  auto entry = [&](std::vector<std::string> refs) {
    LedgerEntry e;
    e.kind = "content_write";
    e.request_id = std::string(request);
    e.content_refs = std::move(refs);
    e.data = base::json::Raw::Trusted(R"({"source":"cli_envelope_offload","bytes_shifted":1})");
    return e;
  };
  std::vector<std::string> first = reused;
  first.insert(first.end(), fresh.begin(), fresh.end() - static_cast<std::ptrdiff_t>(split));
  if (split == 0) return (*batch)->Commit(entry(std::move(first)));
  std::vector<LedgerEntry> entries;
  entries.push_back(entry(std::move(first)));
  entries.push_back(entry({fresh.end() - static_cast<std::ptrdiff_t>(split), fresh.end()}));
  auto got = (*batch)->Commit(std::move(entries));
  if (!got) return std::unexpected(got.error());
  return std::move(got->back());
}

std::vector<std::string> Refs(std::string_view prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "sessions";
    clock_.now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + std::chrono::hours(5);
    Reopen();
  }
  void Reopen() {
    auto s = Store::New(root_.string(), clock_.Fn());
    ASSERT_THAT(s, testutil::IsOk());
    store_ = std::move(*s);
  }
  // Every tier of every reference the ledger lists reads back whole.
  void ExpectListedContentWhole(std::string_view session) {
    auto ledger = store_->ReadLedger(session);
    ASSERT_THAT(ledger, testutil::IsOk());
    std::set<std::string> refs;  // an agent's history lists each many times
    for (const auto& e : *ledger) refs.insert(e.content_refs.begin(), e.content_refs.end());
    for (const auto& ref : refs) {
      for (const auto& tier : kTiers) {
        auto got = store_->Get(session, ref, tier);
        ASSERT_THAT(got, testutil::IsOk());
        ASSERT_TRUE(got->has_value()) << ref << "/" << tier << " is listed but missing";
        EXPECT_EQ(**got, TierText(ref, tier)) << ref << "/" << tier;
      }
    }
  }

  TempDir tmp_;
  fs::path root_;
  testing::FakeClock clock_;
  std::unique_ptr<Store> store_;
};

TEST_F(BatchTest, AtMostThreeFlushesPerRequestWhateverItStores) {
  struct Case {
    std::string name;
    int earlier_requests;  // requests of the session before the measured one
    int fresh;             // new outputs of the measured one
    bool reuse;            // the measured one also lists the earlier outputs
    size_t split = 0;      // new outputs listed in a second entry
  };
  const std::vector<Case> cases = {
      {"first request of a new session", 0, 1, false},
      {"first request, many outputs", 0, 40, false},
      {"one new output", 3, 1, true},
      {"forty new outputs", 3, 40, true},
      {"nothing new, history resent", 3, 0, true},
      {"request that makes a snapshot due", 49, 5, true},
      {"outputs and attachments, two entries", 3, 6, true, 2},
      {"first request, two entries", 0, 2, false, 1},
      {"two entries, the first makes a snapshot due", 49, 3, true, 1},
      {"two entries, the second makes a snapshot due", 48, 3, true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = fmt::format("sess_{}", n++);
    std::vector<std::string> earlier;
    for (int r = 0; r < c.earlier_requests; ++r) {
      auto refs = Refs(fmt::format("E{}X", r), r < 3 ? 2 : 0);
      ASSERT_THAT(Request(*store_, session, fmt::format("req_{}", r), refs, earlier), testutil::IsOk());
      earlier.insert(earlier.end(), refs.begin(), refs.end());
      clock_.now += std::chrono::seconds(1);
    }
    const int64_t before = testutil::Flushes();
    const auto fresh = Refs("NEWX", c.fresh);
    auto e = Request(*store_, session, "req_measured", fresh, c.reuse ? earlier : std::vector<std::string>{},
                     c.split);
    ASSERT_THAT(e, testutil::IsOk());
    const int64_t flushes = testutil::Flushes() - before;
    EXPECT_LE(flushes, 3);
    EXPECT_GE(flushes, 1);  // the ledger line at least

    const int entries = c.split > 0 ? 2 : 1;
    EXPECT_EQ(e->seq, c.earlier_requests + entries);
    ExpectListedContentWhole(session);
    auto ledger = store_->ReadLedger(session);
    ASSERT_THAT(ledger, testutil::IsOk());
    ASSERT_EQ(ledger->size(), static_cast<size_t>(c.earlier_requests + entries));
    for (size_t i = 0; i < ledger->size(); ++i) EXPECT_EQ((*ledger)[i].seq, static_cast<int64_t>(i + 1));
    std::vector<std::string> listed = c.reuse ? earlier : std::vector<std::string>{};
    listed.insert(listed.end(), fresh.begin(), fresh.end());
    for (const auto& ref : listed) {
      EXPECT_TRUE(*store_->IsRefAllowedForRequest(session, "req_measured", ref)) << ref;
    }
    auto meta = store_->ReadMeta(session);
    ASSERT_THAT(meta, testutil::IsOk());
    ASSERT_TRUE(meta->has_value());
    EXPECT_EQ((*meta)->last_active_at, clock_.now);
    if (c.earlier_requests + entries >= kSnapshotEvery) {
      // Taken through the request's last entry.
      auto snap = Snapshot::FromJSON(Slurp(root_ / session / "snapshot.json"));
      ASSERT_THAT(snap, testutil::IsOk());
      EXPECT_EQ(snap->through_seq, c.earlier_requests + entries);
      EXPECT_EQ(snap->entry_count, c.earlier_requests + entries);
    }
    // No temporary file stays behind.
    for (const auto& p : testing::Tree(root_ / session)) {
      EXPECT_FALSE(base::IsAtomicWriteTemp(fs::path(p).filename().string())) << p;
    }
  }
}

TEST_F(BatchTest, MetaIsRewrittenOnlyWhenItChanges) {
  ASSERT_THAT(Request(*store_, "s", "req_1", {"R1"}), testutil::IsOk());
  const fs::path meta = root_ / "s" / "meta.json";
  const auto ino = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(meta.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto first = ino();
  const std::string text = Slurp(meta);

  // Same time, nothing new: the ledger line is the only flush.
  int64_t before = testutil::Flushes();
  ASSERT_THAT(Request(*store_, "s", "req_2", {}, {"R1"}), testutil::IsOk());
  EXPECT_EQ(testutil::Flushes() - before, 1);
  EXPECT_EQ(ino(), first);
  EXPECT_EQ(Slurp(meta), text);

  // Less than a second later (another agent's request): last_active_at
  // stays, nothing is rewritten.
  clock_.now += std::chrono::milliseconds(999);
  before = testutil::Flushes();
  ASSERT_THAT(Request(*store_, "s", "req_2b", {}, {"R1"}), testutil::IsOk());
  EXPECT_EQ(testutil::Flushes() - before, 1);
  EXPECT_EQ(ino(), first);
  EXPECT_EQ(Slurp(meta), text);

  // Another process deletes the session within that second: the next
  // request's meta.json is written again, not taken as still there.
  {
    auto other = Store::New(root_.string(), clock_.Fn());
    ASSERT_THAT(other, testutil::IsOk());
    ASSERT_THAT((*other)->Delete("s"), testutil::IsOk());
  }
  ASSERT_THAT(Request(*store_, "s", "req_2c", {"R2"}), testutil::IsOk());
  auto again = store_->ReadMeta("s");
  ASSERT_THAT(again, testutil::IsOk());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->session_id, "s");

  // Time moved on: meta.json is replaced once, with the new time. (Compared
  // with the file it replaces: the deleted one's inode may be handed out
  // again.)
  const auto recreated = ino();
  clock_.now += std::chrono::minutes(3);
  ASSERT_THAT(Request(*store_, "s", "req_3", {}, {"R1"}), testutil::IsOk());
  EXPECT_NE(ino(), recreated);
  auto read = store_->ReadMeta("s");
  ASSERT_THAT(read, testutil::IsOk());
  EXPECT_EQ((*read)->last_active_at, clock_.now);
  EXPECT_EQ((*read)->created_at, (*again)->created_at);
}

TEST_F(BatchTest, DroppedOrRefusedBatchLeavesNothingVisible) {
  {
    auto batch = store_->Begin("s");
    ASSERT_THAT(batch, testutil::IsOk());
    ASSERT_THAT((*batch)->Put("R1", "full", "x"), testutil::IsOk());
    EXPECT_FALSE((*batch)->Put("../R", "full", "x").has_value());
    EXPECT_FALSE((*batch)->Put("R1", "a/b", "x").has_value());
  }
  EXPECT_FALSE(fs::exists(root_ / "s" / "ledger.jsonl"));
  EXPECT_FALSE(fs::exists(root_ / "s" / "content" / "R1" / "full"));
  for (const auto& p : testing::Tree(root_)) {
    EXPECT_FALSE(base::IsAtomicWriteTemp(fs::path(p).filename().string())) << p;
  }
  EXPECT_FALSE(store_->Begin("..").has_value());

  // A batch commits once; the lock is free again after it.
  auto batch = store_->Begin("s");
  ASSERT_THAT(batch, testutil::IsOk());
  ASSERT_THAT((*batch)->Commit(LedgerEntry{.kind = "content_write"}), testutil::IsOk());
  EXPECT_FALSE((*batch)->Commit(LedgerEntry{.kind = "content_write"}).has_value());
  EXPECT_FALSE((*batch)->Put("R2", "full", "x").has_value());
  batch->reset();
  EXPECT_THAT(store_->Append("s", LedgerEntry{.kind = "content_write"}), testutil::IsOk());
}

// The snapshot an append builds from memory is the one a full read of the
// ledger gives: the first, a later one (encoded on top of what the first
// encoded, or afresh for a ledger too long to keep encoded), and one after
// another writer replaced the ledger.
class SnapshotFromMemoryTest : public BatchTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    saved_ = internal::LedgerCache::max_kept_body;
    internal::LedgerCache::max_kept_body = GetParam();
    BatchTest::SetUp();
  }
  void TearDown() override { internal::LedgerCache::max_kept_body = saved_; }
  size_t saved_ = 0;
};
INSTANTIATE_TEST_SUITE_P(KeptOrNot, SnapshotFromMemoryTest, ::testing::Values(size_t{1} << 30, size_t{0}));

TEST_P(SnapshotFromMemoryTest, EqualsOneReadFromTheLedger) {
  const fs::path ledger = root_ / "s" / "ledger.jsonl";
  const fs::path snapshot = root_ / "s" / "snapshot.json";
  std::vector<std::string> earlier;
  int seq = 0;
  // With `tiers` each request also stores content: the snapshot it makes
  // due is then taken within its commit, with the entries being appended.
  // With `pairs` too, each commit appends two entries.
  std::vector<LedgerEntry> held;
  std::vector<std::string> held_refs;
  auto append = [&](int n, bool tiers, bool pairs = false) {
    for (int k = 0; k < n; ++k) {
      const int i = ++seq;
      auto refs = Refs(fmt::format("R{}X", i), i % 3);
      LedgerEntry e;
      e.kind = i % 7 == 0 ? "other_kind" : "content_write";
      e.request_id = i % 5 == 0 ? "" : fmt::format("req_{}", i);
      e.content_refs = earlier;
      e.content_refs.insert(e.content_refs.end(), refs.begin(), refs.end());
      if (i % 4 != 0) e.data = base::json::Raw::Trusted(fmt::format(R"({{ "n" : {} }})", i));
      if (i % 6 == 0) e.ts = clock_.now - std::chrono::nanoseconds(i * 1001);
      if (pairs) {
        held.push_back(std::move(e));
        held_refs.insert(held_refs.end(), refs.begin(), refs.end());
        if (held.size() == 2) {
          auto batch = store_->Begin("s");
          ASSERT_THAT(batch, testutil::IsOk());
          for (const auto& ref : held_refs) ASSERT_THAT((*batch)->Put(ref, "full", "x"), testutil::IsOk());
          ASSERT_THAT((*batch)->Commit(std::move(held)), testutil::IsOk());
          held.clear();
          held_refs.clear();
        }
      } else if (tiers && !refs.empty()) {
        auto batch = store_->Begin("s");
        ASSERT_THAT(batch, testutil::IsOk());
        for (const auto& ref : refs) ASSERT_THAT((*batch)->Put(ref, "full", "x"), testutil::IsOk());
        ASSERT_THAT((*batch)->Commit(std::move(e)), testutil::IsOk());
      } else {
        ASSERT_THAT(store_->Append("s", std::move(e)), testutil::IsOk());
      }
      earlier.insert(earlier.end(), refs.begin(), refs.end());
    }
  };
  auto same_as_full_read = [&] {
    const std::string from_memory = Slurp(snapshot);
    ASSERT_THAT(store_->Snapshot("s"), testutil::IsOk());
    EXPECT_EQ(from_memory, Slurp(snapshot));
  };

  append(kSnapshotEvery, false);
  {
    SCOPED_TRACE("first");
    same_as_full_read();
  }
  append(kSnapshotEvery, true);
  {
    SCOPED_TRACE("second, taken with an entry that stores content");
    same_as_full_read();
  }
  append(kSnapshotEvery, true, true);
  {
    SCOPED_TRACE("third, taken with two entries appended together");
    same_as_full_read();
  }
  // Another writer keeps the first 30 entries under other kinds and drops
  // the snapshot; the next append takes one, of what the ledger now says.
  {
    std::string text = Slurp(ledger), kept;
    size_t from = 0;
    for (int i = 0; i < 30; ++i) {
      const size_t nl = text.find('\n', from);
      std::string line = text.substr(from, nl + 1 - from);
      for (std::string_view kind : {"\"content_write\"", "\"other_kind\""}) {
        if (auto at = line.find(kind); at != std::string::npos) line.replace(at, kind.size(), "\"rewritten\"");
      }
      kept += line;
      from = nl + 1;
    }
    WriteRaw(root_ / "s" / "new.jsonl", kept);
    fs::rename(root_ / "s" / "new.jsonl", ledger);
    fs::remove(snapshot);
  }
  append(1, false);
  ASSERT_TRUE(fs::exists(snapshot));
  EXPECT_NE(Slurp(snapshot).find("rewritten"), std::string::npos);
  {
    SCOPED_TRACE("after the ledger was replaced");
    same_as_full_read();
  }
}

// The allow-list answers from memory, yet follows every change another
// process makes to the ledger.
TEST_F(BatchTest, AllowListFollowsTheLedgerOnDisk) {
  ASSERT_THAT(Request(*store_, "s", "req_a", {"RA"}), testutil::IsOk());
  const fs::path ledger = root_ / "s" / "ledger.jsonl";
  auto line = [](int seq, std::string_view req, std::string_view ref) {
    return fmt::format(R"({{"seq":{},"ts":"2026-01-01T00:00:00Z","kind":"content_write","request_id":"{}","content_refs":["{}"]}})",
                       seq, req, ref);
  };
  auto append = [&](const std::string& text) {
    int fd = ::open(ledger.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  auto replace = [&](const std::string& text) {
    WriteRaw(root_ / "s" / "new.jsonl", text);
    fs::rename(root_ / "s" / "new.jsonl", ledger);
  };
  auto rewrite_in_place = [&](const std::string& text) {
    int fd = ::open(ledger.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };

  struct Step {
    std::string name;
    std::function<void()> change;
    std::set<std::string> allowed;  // "request/ref" pairs allowed afterwards
  };
  const std::vector<Step> steps = {
      {"unchanged", [] {}, {"req_a/RA"}},
      {"another writer appends", [&] { append(line(2, "req_b", "RB") + "\n"); },
       {"req_a/RA", "req_b/RB"}},
      {"a final line without its newline", [&] { append(line(3, "req_c", "RC")); },
       {"req_a/RA", "req_b/RB", "req_c/RC"}},
      {"the newline arrives with a corrupt line", [&] { append("\n{torn\n" + line(4, "req_d", "RD") + "\n"); },
       {"req_a/RA", "req_b/RB", "req_c/RC", "req_d/RD"}},
      {"replaced by a shorter ledger", [&] { replace(line(1, "req_e", "RE") + "\n"); }, {"req_e/RE"}},
      {"rewritten in place, longer", [&] { rewrite_in_place(line(1, "req_f", "RF") + "\n" + line(2, "req_g", "RGG") + "\n"); },
       {"req_f/RF", "req_g/RGG"}},
      {"session removed", [&] { fs::remove_all(root_ / "s"); }, {}},
  };
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"req_a", "RA"}, {"req_b", "RB"}, {"req_c", "RC"}, {"req_d", "RD"}, {"req_e", "RE"},
      {"req_f", "RF"}, {"req_g", "RGG"}, {"req_a", "RB"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (const auto& [req, ref] : asked) {
      auto r = store_->IsRefAllowedForRequest("s", req, ref);
      ASSERT_THAT(r, testutil::IsOk());
      EXPECT_EQ(*r, step.allowed.contains(req + "/" + ref)) << req << "/" << ref;
    }
  }
}

// Allow-list checks run on the content server's threads while requests of
// the same session append: every acknowledged reference is allowed at once,
// and a reference never written is never allowed.
TEST_F(BatchTest, ChecksWhileRequestsAppend) {
  constexpr int kRequests = 60;
  std::atomic<int> acked{0};
  std::atomic<bool> wrong{false};
  std::thread writer([&] {
    for (int i = 0; i < kRequests; ++i) {
      auto e = Request(*store_, "s", fmt::format("req_{}", i), {fmt::format("R{}", i)});
      if (!e) {
        wrong = true;
        break;
      }
      acked = i + 1;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      while (acked.load() < kRequests && !wrong.load()) {
        const int n = acked.load();
        if (n == 0) continue;
        const int i = (n * 7 + t) % n;
        auto ok = store_->IsRefAllowedForRequest("s", fmt::format("req_{}", i), fmt::format("R{}", i));
        auto never = store_->IsRefAllowedForRequest("s", fmt::format("req_{}", i), "R_NEVER");
        if (!ok || !*ok || !never || *never) wrong = true;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_EQ(acked.load(), kRequests);
}

// Requests of one session commit at once. Their ledger lines are flushed
// after the session lock is let go, one flush covering every line appended
// before it: each commit must still return only once a flush that began
// after its line was written has ended, and every line must be whole.
std::atomic<ino_t> g_ledger_inode{0};
std::atomic<off_t> g_ledger_flushing{0};  // ledger size when a flush began
void NoteLedgerFlush(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_ino != g_ledger_inode.load()) return;
  off_t seen = g_ledger_flushing.load();
  while (seen < st.st_size && !g_ledger_flushing.compare_exchange_weak(seen, st.st_size)) {
  }
}

TEST_F(BatchTest, CommitsOfOneSessionReturnOnlyOnceTheirLineIsFlushed) {
  ASSERT_THAT(Request(*store_, "s", "req_first", {"R_first"}), testutil::IsOk());
  const fs::path ledger = root_ / "s" / "ledger.jsonl";
  struct stat st {};
  ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
  g_ledger_inode = st.st_ino;
  g_ledger_flushing = 0;
  testutil::g_before_flush = &NoteLedgerFlush;
  constexpr int kThreads = 8;
  constexpr int kEach = 6;  // below the snapshot interval, so every line takes the grouped road
  std::vector<std::vector<off_t>> covered(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto e = Request(*store_, "s", fmt::format("req_{}_{}", t, i), {}, {"R_first"});
          covered[t].push_back(e ? g_ledger_flushing.load() : -1);
        }
      });
    }
  }
  testutil::g_before_flush = nullptr;
  // Where each request's line ends in the file.
  const std::string text = Slurp(ledger);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = fmt::format("\"req_{}_{}\"", t, i);
      const size_t at = text.find(id);
      ASSERT_NE(at, std::string::npos) << id;
      const size_t end = text.find('\n', at) + 1;
      EXPECT_GE(covered[t][i], static_cast<off_t>(end)) << id << " returned before its line was flushed";
    }
  }
  auto entries = store_->ReadLedger("s");
  ASSERT_THAT(entries, testutil::IsOk());
  EXPECT_EQ(entries->size(), static_cast<size_t>(1 + kThreads * kEach));
}

// A child process runs one request and is killed at one step of it, for
// every step in turn, once with one ledger entry and once with two. A fresh store must then find every listed reference
// whole, a contiguous ledger, a readable meta file and nothing to repair.
TEST_F(BatchTest, KilledAtEveryStepLeavesNoListedContentMissing) {
  // A session whose next entry makes a snapshot due, copied for each run.
  const fs::path templ = tmp_.path() / "template";
  {
    auto s = Store::New(templ.string(), clock_.Fn());
    ASSERT_THAT(s, testutil::IsOk());
    std::vector<std::string> earlier;
    for (int i = 1; i < kSnapshotEvery; ++i) {
      auto refs = i <= 2 ? Refs(fmt::format("OLD{}X", i), 1) : std::vector<std::string>{};
      ASSERT_THAT(Request(**s, "crash", fmt::format("req_{}", i), refs, earlier), testutil::IsOk());
      earlier.insert(earlier.end(), refs.begin(), refs.end());
    }
  }
  const std::vector<std::string> fresh = Refs("NEW", 3);
  const std::vector<std::string> old = {"OLD1X0", "OLD2X0"};
  for (const size_t entries : {1, 2}) {
    bool finished = false;
    int steps_seen = 0;
    for (int kill_at = 0; !finished && kill_at < 40; ++kill_at) {
      SCOPED_TRACE(fmt::format("{} entries, killed at step {}", entries, kill_at));
      fs::remove_all(root_);
      fs::copy(templ, root_, fs::copy_options::recursive);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        static int left;
        left = kill_at;
        internal::SetStepHook([](const char*) {
          if (--left == 0) ::kill(::getpid(), SIGKILL);
        });
        auto child = Store::New(root_.string());
        if (!child) ::_exit(2);
        auto batch = (*child)->Begin("crash");
        if (!batch) ::_exit(3);
        for (const auto& ref : fresh) {
          for (const auto& tier : kTiers) {
            if (!(*batch)->Put(ref, tier, TierText(ref, tier))) ::_exit(4);
          }
        }
        if (kill_at == 0) ::kill(::getpid(), SIGKILL);
        // With two, the last new output is listed in the second.
        std::vector<LedgerEntry> es(entries);
        for (auto& e : es) {
          e.kind = "content_write";
          e.request_id = "req_crash";
        }
        es[0].content_refs = old;
        es[0].content_refs.insert(es[0].content_refs.end(), fresh.begin(),
                                  fresh.end() - static_cast<std::ptrdiff_t>(entries - 1));
        if (entries == 2) es[1].content_refs = {fresh.back()};
        ::_exit((*batch)->Commit(std::move(es)) ? 0 : 5);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        finished = true;
      } else {
        ASSERT_TRUE(WIFSIGNALED(status));
        ++steps_seen;
      }

      Reopen();
      ExpectListedContentWhole("crash");
      auto ledger = store_->ReadLedger("crash");
      ASSERT_THAT(ledger, testutil::IsOk());
      ASSERT_GE(ledger->size(), static_cast<size_t>(kSnapshotEvery - 1));
      for (size_t i = 0; i < ledger->size(); ++i) EXPECT_EQ((*ledger)[i].seq, static_cast<int64_t>(i + 1));
      if (finished) {
        EXPECT_EQ(ledger->size(), static_cast<size_t>(kSnapshotEvery - 1) + entries);
      }
      auto meta = store_->ReadMeta("crash");
      ASSERT_THAT(meta, testutil::IsOk());
      EXPECT_TRUE(meta->has_value());
      auto report = store_->Verify("crash");
      ASSERT_THAT(report, testutil::IsOk());
      EXPECT_TRUE(report->OK()) << report->Issues.front().Path << ": " << report->Issues.front().Detail;
      // The history reads the same through the snapshot as through the ledger.
      auto replayed = store_->ReplayLedger("crash");
      ASSERT_THAT(replayed, testutil::IsOk());
      EXPECT_EQ(replayed->size(), ledger->size());
    }
    EXPECT_TRUE(finished);
    EXPECT_GE(steps_seen, 8);  // before the commit, flushes, each rename, the line, the snapshot
  }
}

// A due snapshot is encoded and written after the session lock is released,
// so other requests append meanwhile; one that finishes after a newer
// snapshot leaves the newer in place.
TEST_F(BatchTest, ALateSnapshotNeverReplacesANewerOne) {
  static fs::path snapshot_file;
  snapshot_file = root_ / "s" / "snapshot.json";
  for (int i = 1; i < kSnapshotEvery; ++i) {
    ASSERT_THAT(Request(*store_, "s", fmt::format("req_{}", i), {}), testutil::IsOk());
  }
  static Store* other_requests;
  static bool inside;
  other_requests = store_.get();
  inside = false;
  // The snapshot through 50 is held between its flush and its rename; the
  // next request does not take one of its own while that one is under way,
  // and an explicit snapshot then takes one through 51.
  internal::SetStepHook([](const char* step) {
    if (inside || std::string_view(step) != "snapshot flushed") return;
    inside = true;
    EXPECT_THAT(Request(*other_requests, "s", "req_meanwhile", {}), testutil::IsOk());
    EXPECT_FALSE(fs::exists(snapshot_file));
    EXPECT_THAT(other_requests->Snapshot("s"), testutil::IsOk());
  });
  auto due = Request(*store_, "s", "req_due", {});
  internal::SetStepHook(nullptr);
  ASSERT_THAT(due, testutil::IsOk());
  ASSERT_TRUE(inside);

  auto snap = Snapshot::FromJSON(Slurp(root_ / "s" / "snapshot.json"));
  ASSERT_THAT(snap, testutil::IsOk());
  EXPECT_EQ(snap->through_seq, kSnapshotEvery + 1);
  EXPECT_EQ(snap->entry_count, kSnapshotEvery + 1);
  auto report = store_->Verify("s");
  ASSERT_THAT(report, testutil::IsOk());
  EXPECT_TRUE(report->OK());
}

// What crashed writers leave goes when a session is opened or collected;
// nothing a ledger entry (or the snapshot) names, nothing a live writer
// holds, nothing recently written and nothing recovery set aside.
TEST_F(BatchTest, LeftoversGoOnOpeningAndCollection) {
  enum class Trigger { kOpening, kCollection, kDryRunCollection };
  struct Case {
    std::string name;
    Trigger trigger;
    bool corrupt_ledger_kept;  // recovery set a ledger aside
  };
  const std::vector<Case> cases = {
      {"opening", Trigger::kOpening, false},
      {"collection", Trigger::kCollection, false},
      {"dry run", Trigger::kDryRunCollection, false},
      {"a ledger set aside by recovery", Trigger::kOpening, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    Reopen();
    ASSERT_THAT(Request(*store_, "s", "req_1", {"NAMED"}), testutil::IsOk());
    const fs::path dir = root_ / "s";
    const fs::path content = dir / "content";
    // Named only by the snapshot (the ledger line naming it was cut).
    WriteRaw(dir / "snapshot.json",
             R"({"version":1,"session_id":"s","through_seq":1,"entry_count":1,"created_at":"2026-01-01T00:00:00Z","entries":[{"seq":1,"ts":"2026-01-01T00:00:00Z","kind":"content_write","content_refs":["SNAPPED"]}]})");
    if (c.corrupt_ledger_kept) WriteRaw(dir / "ledger.jsonl.corrupt", "{torn");
    if (c.trigger == Trigger::kOpening) Reopen();  // what follows is found on opening

    WriteRaw(content / "SNAPPED" / "full", "kept");
    WriteRaw(content / "ORPHAN_OLD" / "full", "crashed writer");
    WriteRaw(content / "ORPHAN_OLD" / ".summary.tmp00000000000000aa", "half");
    WriteRaw(content / "ORPHAN_NEW" / "full", "another process, mid-request");
    WriteRaw(content / "ORPHAN_QUARANTINED" / "full.corrupt", "set aside");
    WriteRaw(dir / ".meta.json.tmp0123456789abcdef", "dead");
    WriteRaw(content / "NAMED" / ".full.tmp00000000000000ff", "dead");
    WriteRaw(content / "NAMED" / ".summary.tmp00000000000000ee", "live");
    int live = ::open((content / "NAMED" / ".summary.tmp00000000000000ee").c_str(), O_RDONLY);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const char* name : {"NAMED", "SNAPPED", "ORPHAN_OLD", "ORPHAN_QUARANTINED"}) {
      fs::last_write_time(content / name, old);
    }

    if (c.trigger == Trigger::kOpening) {
      ASSERT_THAT(store_->Touch("s"), testutil::IsOk());
    } else {
      GCReport report;
      ASSERT_THAT(Retention{}.GCWithOptions(*store_, c.trigger == Trigger::kDryRunCollection, &report),
                  testutil::IsOk());
      EXPECT_TRUE(report.Evicted.empty());
    }
    ::close(live);

    const bool tidied = c.trigger != Trigger::kDryRunCollection;
    const bool orphans_go = tidied && !c.corrupt_ledger_kept;
    EXPECT_EQ(fs::exists(content / "ORPHAN_OLD"), !orphans_go);
    EXPECT_EQ(fs::exists(dir / ".meta.json.tmp0123456789abcdef"), !tidied);
    EXPECT_EQ(fs::exists(content / "NAMED" / ".full.tmp00000000000000ff"), !tidied);
    EXPECT_TRUE(fs::exists(content / "NAMED" / ".summary.tmp00000000000000ee"));
    EXPECT_TRUE(fs::exists(content / "ORPHAN_NEW" / "full"));
    EXPECT_TRUE(fs::exists(content / "ORPHAN_QUARANTINED" / "full.corrupt"));
    EXPECT_TRUE(fs::exists(content / "SNAPPED" / "full"));
    ExpectListedContentWhole("s");
  }
}

}  // namespace
}  // namespace vornami::session

/*
 * Exercises content storage, gzip handling, reference minting, the tool-use table and the ledger
 * allow-list against a real store in a temporary folder. The fixture opens a new store for each
 * test; many tests then go behind its back, reading tier files directly or planting damaged files
 * and ledgers, so that the on-disk form is checked as well as the round trip. The gzip and minting
 * tests need no store. Minting state is shared by the whole process, so those tests compare ids
 * with each other and do not expect fixed values.
 */
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.h"
#include "session/internal/fileio.h"
#include "session/internal/test_util.h"
#include "session/session.h"
#include "testutil/matchers.h"

namespace vornami::session {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::ModeOf;
using testing::Slurp;
using testing::TempDir;
using testing::WriteRaw;

// A failed compression marks the test as failed and returns an empty string, so the caller carries
// on.
std::string Gzip(std::string_view s) {
  auto gz = internal::GzipCompress(s);
  EXPECT_TRUE(gz.has_value());
  return gz ? *gz : "";
}

// Text that compresses like real tool output, not like a run of one byte.
std::string ToolOutput(size_t n) {
  std::string out;
  // The last line may start just below n and overshoot it; at the sizes used here a line stays
  // within 64 bytes, so the buffer need not grow before the final trim.
  out.reserve(n + 64);
  for (int i = 0; out.size() < n; ++i) {
    out += fmt::format("src/module_{}/file_{}.go:{}: func handler{}() error {{\n", i % 17, i % 101,
                       i, i);
  }
  out.resize(n);
  return out;
}

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root sits one level inside the temporary folder, which leaves room for tests to put
    // files beside the store.
    root_ = tmp_.path() / "sessions";
    auto s = Store::New(root_.string());
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
  }
  // Spells out the layout by hand instead of asking the store, so a change of layout fails the
  // tests that read or plant files here.
  fs::path TierFile(std::string_view id, std::string_view ref, std::string_view tier) {
    return root_ / id / "content" / ref / tier;
  }
  // Splits the two ways of having no content: a read error fails the test, while a missing tier
  // comes back as nullopt for the caller to judge.
  std::optional<std::string> MustGet(std::string_view id, std::string_view ref,
                                     std::string_view tier) {
    auto r = store_->Get(id, ref, tier);
    EXPECT_THAT(r, testutil::IsOk());
    return r ? *r : std::nullopt;
  }

  // Declared first and so destroyed last, after the store that works inside it.
  TempDir tmp_;
  fs::path root_;
  std::unique_ptr<Store> store_;
};

TEST_F(ContentTest, TiersReadBackIdenticalWhateverTheirSize) {
  struct Case {
    const char* name;
    std::string content;
    bool stored_plain;
  };
  const std::string gz_small = Gzip("inner text");
  // The size limit is inclusive: 102400 bytes stay plain and 102401 are compressed. The gzip
  // lookalikes are far below it and are compressed because of their first two bytes alone.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"small", "hello", true},
      {"exactly 100 KiB", ToolOutput(102400), true},
      {"one byte over", ToolOutput(102401), false},
      {"1 MiB", ToolOutput(1 << 20), false},
      // Small content that merely looks like gzip must not be inflated on read.
      {"bare magic", "\x1f\x8b", false},
      {"magic then text", "\x1f\x8bnot really gzip", false},
      {"a real gzip stream", gz_small, false},
      {"binary", std::string("\0\x01\xff\x1f", 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Put("s", "R", "full", c.content).has_value());
    const std::string on_disk = Slurp(TierFile("s", "R", "full"));
    if (c.stored_plain) {
      EXPECT_EQ(on_disk, c.content);
    } else {
      ASSERT_GE(on_disk.size(), 2u);
      EXPECT_EQ(on_disk.substr(0, 2), "\x1f\x8b");
    }
    auto got = MustGet("s", "R", "full");
    // The empty case depends on this: stored empty content must come back as a present, empty
    // string and not as a missing tier.
    ASSERT_TRUE(got.has_value());
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not up to a megabyte of
    // text.
    EXPECT_TRUE(*got == c.content) << "read back " << got->size() << " of " << c.content.size();
  }
  EXPECT_LT(fs::file_size(TierFile("s", "R", "full")), 64u * 1024);  // gzip-compressed
  EXPECT_EQ(ModeOf(root_ / "s" / "content"), 0700u);
  EXPECT_EQ(ModeOf(root_ / "s" / "content" / "R"), 0700u);
  EXPECT_EQ(ModeOf(TierFile("s", "R", "full")), 0600u);
  // Put alone is enough to give a session its metadata file; nothing else has touched this
  // session.
  EXPECT_TRUE(fs::exists(root_ / "s" / "meta.json"));
}

TEST_F(ContentTest, MissingAndDamagedTiers) {
  // Three kinds of absence follow: no session at all, a known reference without this tier, and an
  // unknown reference. Each must read as nullopt without an error.
  EXPECT_EQ(MustGet("s", "R", "summary"), std::nullopt);
  ASSERT_TRUE(store_->Put("s", "R", "full", "x").has_value());
  EXPECT_EQ(MustGet("s", "R", "summary"), std::nullopt);
  EXPECT_EQ(MustGet("s", "OTHER", "full"), std::nullopt);

  struct Case {
    const char* name;
    std::string file;
    const char* error_prefix;
  };
  const std::string good = Gzip(ToolOutput(200000));
  // The expected prefix turns on whether the first gzip header was read whole. Three bytes or a
  // wrong method byte fail at opening; 20 good bytes cover the 10-byte header, so the damage after
  // them counts as an inflate failure, as does anything wrong in a later member.
  const std::vector<Case> cases = {
      {"truncated header", "\x1f\x8b\x08", "session: open gzip content: "},
      {"bad method", std::string("\x1f\x8b\x07\0\0\0\0\0\0\x03xxxx", 14), "session: open gzip content: "},
      {"truncated body", good.substr(0, good.size() / 2), "session: inflate content: "},
      {"corrupt body", good.substr(0, 20) + std::string(50, '\x55'), "session: inflate content: "},
      // The stream opened fine; what follows its first member is unreadable.
      {"garbage after a member", Gzip("abc") + "garbage", "session: inflate content: "},
      {"cut second header", Gzip("abc") + "\x1f\x8b", "session: inflate content: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted directly, because Put would wrap these bytes in a valid gzip stream of their own.
    WriteRaw(TierFile("s", "R", "extracted"), c.file);
    auto r = store_->Get("s", "R", "extracted");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith(c.error_prefix));
  }
}

// zlib counts in 32 bits; content beyond that is fed in pieces. Small
// pieces here exercise the same path.
TEST(GzipTest, PiecewiseFeedingRoundTrips) {
  const std::string text = ToolOutput(300000);
  auto whole = internal::GzipCompress(text);
  // 300000 bytes at 7 a time make 42858 feeds. The two streams are not compared with each other,
  // only what they inflate to.
  auto pieces = internal::GzipCompress(text, 7);
  ASSERT_TRUE(whole.has_value() && pieces.has_value());
  for (const std::string* gz : {&*whole, &*pieces}) {
    // A feed of 1 splits even the header across calls, and kMaxZlibFeed is the ceiling to which
    // larger values are clamped.
    for (size_t feed : {size_t{1}, size_t{5}, size_t{4096}, internal::kMaxZlibFeed}) {
      SCOPED_TRACE(feed);
      auto back = internal::GzipInflate(*gz, feed);
      ASSERT_THAT(back, testutil::IsOk());
      EXPECT_TRUE(*back == text);
    }
  }
  // Members that follow each other read as one text, however they are fed.
  auto two = internal::GzipInflate(Gzip("first ") + Gzip("second"), 3);
  ASSERT_THAT(two, testutil::IsOk());
  EXPECT_EQ(*two, "first second");
}

TEST_F(ContentTest, PutReplacesTheTier) {
  ASSERT_TRUE(store_->Put("s", "R", "full", ToolOutput(200000)).has_value());
  // The stored form changes from gzip to plain here. Any leftover of the old file would show up in
  // the read.
  ASSERT_TRUE(store_->Put("s", "R", "full", "short").has_value());
  EXPECT_EQ(MustGet("s", "R", "full"), "short");
  ASSERT_TRUE(store_->Put("s", "R", "summary", "sum").has_value());
  EXPECT_EQ(MustGet("s", "R", "summary"), "sum");
}

TEST(ContentRefTest, RefsAreULIDsInMintingOrder) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string prev;
  std::set<std::string> seen;
  // A loop this tight normally mints many ids within one millisecond and also crosses into later
  // ones, so both the stepped and the fresh entropy paths are taken.
  for (int i = 0; i < 5000; ++i) {
    std::string ref = NewContentRef();
    ASSERT_EQ(ref.size(), 26u);
    ASSERT_EQ(ref.find_first_not_of(alphabet), std::string::npos) << ref;
    ASSERT_GT(ref, prev);
    // A reference becomes a folder name, so Put would refuse one that failed this check.
    ASSERT_TRUE(IsValidName(ref));
    seen.insert(ref);
    prev = ref;
  }
  EXPECT_EQ(seen.size(), 5000u);
}

TEST(ContentRefTest, SameMillisecondStaysMonotonicAndEncodesTime) {
  const uint64_t ms = 1765718129123;  // 2025-12-14T13:15:29.123Z
  std::string a = internal::MintULIDAt(ms);
  std::string b = internal::MintULIDAt(ms);
  std::string c = internal::MintULIDAt(ms);
  // Strictly less, because a repeated millisecond adds at least 1 to the entropy.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The first ten characters are the 48-bit millisecond count.
  EXPECT_EQ(a.substr(0, 10), b.substr(0, 10));
  uint64_t decoded = 0;
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // Reads the symbols as base-32 digits. This time encodes as 01K and so on: 1 has weight 32^8 and
  // K, index 19, has weight 32^7.
  for (char ch : a.substr(0, 10)) decoded = decoded * 32 + alphabet.find(ch);
  EXPECT_EQ(decoded, ms);
  // The new millisecond draws fresh entropy, which may well be smaller; the order holds because
  // the time fills the higher digits.
  EXPECT_LT(c, internal::MintULIDAt(ms + 1));
}

TEST(ContentRefTest, ConcurrentMintingNeverRepeats) {
  // Sized before the threads start, so the references they capture stay valid. Each thread fills
  // its own vector, which needs no lock, and the vectors are read after the joins.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&g] {
      for (int i = 0; i < 2000; ++i) g.push_back(NewContentRef());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& g : got) {
    // Order is checked within each thread only; the vectors do not record how the threads
    // interleaved.
    for (size_t i = 1; i < g.size(); ++i) EXPECT_LT(g[i - 1], g[i]);
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), 8000u);
}

TEST_F(ContentTest, ToolUseTable) {
  EXPECT_EQ(store_->RefForToolUse("s", "toolu_1"), std::nullopt);
  store_->RememberToolUseRef("s", "toolu_1", "R1");
  EXPECT_EQ(store_->RefForToolUse("s", "toolu_1"), "R1");
  // The table is keyed by session first, so the same tool use id in another session finds nothing.
  EXPECT_EQ(store_->RefForToolUse("t", "toolu_1"), std::nullopt);
  store_->RememberToolUseRef("s", "toolu_1", "R2");
  EXPECT_EQ(store_->RefForToolUse("s", "toolu_1"), "R2");

  // An empty id or an empty reference is dropped silently, so neither call leaves an entry behind.
  store_->RememberToolUseRef("s", "", "R3");
  store_->RememberToolUseRef("s", "toolu_2", "");
  EXPECT_EQ(store_->RefForToolUse("s", ""), std::nullopt);
  EXPECT_EQ(store_->RefForToolUse("s", "toolu_2"), std::nullopt);

  // The table is memory only and outlives a Delete.
  ASSERT_TRUE(store_->Delete("s").has_value());
  EXPECT_EQ(store_->RefForToolUse("s", "toolu_1"), "R2");
}

TEST_F(ContentTest, AllowListMatchesSessionRequestAndReference) {
  // No ledger yet: nothing is allowed, and that is not an error.
  auto none = store_->IsRefAllowedForRequest("s", "req_a", "R1");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  LedgerEntry a;
  a.kind = "content_write";
  a.request_id = "req_a";
  a.content_refs = {"R1", "R2"};
  LedgerEntry b;
  b.kind = "content_write";
  b.request_id = "req_b";
  b.content_refs = {"R3"};
  LedgerEntry norequest;
  norequest.kind = "content_write";
  norequest.content_refs = {"R4"};
  // The query above ran before any ledger existed. The allowed cases below therefore also show
  // that an early refusal does not stick once entries arrive.
  ASSERT_TRUE(store_->Append("s", a).has_value());
  ASSERT_TRUE(store_->Append("s", b).has_value());
  ASSERT_TRUE(store_->Append("s", norequest).has_value());
  // A corrupt line between entries must not hide the ones after it.
  const fs::path ledger = root_ / "s" / "ledger.jsonl";
  // Rewrites the file behind the store's back, with one bad line ahead of the appended entries and
  // another before a last, handwritten one for req_c.
  WriteRaw(ledger, "{broken\n" + Slurp(ledger) + "not json at all\n" +
                       "{\"seq\":9,\"ts\":\"2026-01-01T00:00:00Z\",\"kind\":\"content_write\","
                       "\"request_id\":\"req_c\",\"content_refs\":[\"R5\"]}\n");

  struct Case {
    std::string session, request, ref;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"s", "req_a", "R1", true},
      {"s", "req_a", "R2", true},
      {"s", "req_b", "R3", true},
      {"s", "req_c", "R5", true},   // after corrupt lines
      {"s", "req_b", "R1", false},  // reference of another request
      {"s", "REQ_A", "R1", false},  // request ids match exactly
      {"s", "req_a", "r1", false},
      {"t", "req_a", "R1", false},  // another session
      {"s", "req_a", "R9", false},
      {"s", "", "R4", false},  // an empty request id matches nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.session, c.request, c.ref));
    auto r = store_->IsRefAllowedForRequest(c.session, c.request, c.ref);
    // A refusal is still a successful call; only the value inside is false.
    ASSERT_THAT(r, testutil::IsOk());
    EXPECT_EQ(*r, c.allowed);
  }

  // Through the interface the content server holds.
  AllowlistChecker& checker = *store_;
  EXPECT_TRUE(*checker.IsRefAllowedForRequest("s", "req_a", "R2"));
}

TEST_F(ContentTest, AllowListReportsUnreadableLedger) {
  // An existing ledger with no lines allows nothing and is no error, just like a missing one.
  WriteRaw(root_ / "empty" / "ledger.jsonl", "");
  auto r = store_->IsRefAllowedForRequest("empty", "req", "R");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);

  // A plain file where the session folder should be: the ledger cannot be
  // opened, and the content server must hear about it.
  WriteRaw(root_ / "notafolder", "x");
  // Opening a path below a plain file fails with ENOTDIR, not ENOENT, so it must not pass for a
  // ledger that is simply absent.
  r = store_->IsRefAllowedForRequest("notafolder", "req", "R");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("session: open ledger: "));
}

// Session ids, references and tier names arrive from the network through
// the content server: traversal attempts are refused without touching the
// disk, and nothing is read or written outside the store.
TEST_F(ContentTest, UnsafeNamesNeverReachTheDisk) {
  // Bait next to the root: content and a ledger that would allow it.
  WriteRaw(tmp_.path() / "outside" / "content" / "R" / "full", "secret");
  WriteRaw(tmp_.path() / "outside" / "secret.txt", "secret");
  WriteRaw(tmp_.path() / "outside" / "ledger.jsonl",
           "{\"seq\":1,\"ts\":\"2026-01-01T00:00:00Z\",\"kind\":\"content_write\","
           "\"request_id\":\"req\",\"content_refs\":[\"R\",\"..\"]}\n");
  ASSERT_TRUE(store_->Put("s", "R", "full", "mine").has_value());
  LedgerEntry e;
  e.kind = "content_write";
  e.request_id = "req";
  // The ledger itself lists the traversal reference, so a lookup would match it. Only the name
  // check can turn the request down.
  e.content_refs = {"R", "../../../outside"};
  ASSERT_TRUE(store_->Append("s", e).has_value());
  // Taken after the legitimate writes, so any later difference comes from the calls in the loop.
  const auto before = testing::Tree(tmp_.path());

  struct Case {
    std::string session, ref, tier;
  };
  // The explicit length keeps the byte after the NUL; built from a plain C string, this would be
  // just R, a valid name.
  const std::string nul("R\0x", 3);
  const std::vector<Case> cases = {
      {"..", "R", "full"},
      {"../outside", "R", "full"},
      {"..\\outside", "R", "full"},
      {".", "R", "full"},
      {"", "R", "full"},
      {"s", "../../../outside", "secret.txt"},
      {"s", "..", "full"},
      {"s", "a/b", "full"},
      {"s", "", "full"},
      {"s", ".R", "full"},
      {"s", nul, "full"},
      {"s", "R", "../../../../outside/secret.txt"},
      {"s", "R", "../full"},
      {"s", "R", ".."},
      {"s", "R", ".full"},
      {"s", "R", "a\\b"},
      {"s", "R", ""},
      {".archive", "R", "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.session) + " " + base::Quote(c.ref) + " " + base::Quote(c.tier));
    auto got = store_->Get(c.session, c.ref, c.tier);
    // Get answers a bad name as if the content were missing, while Put below must report an
    // invalid argument.
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    auto put = store_->Put(c.session, c.ref, c.tier, "evil");
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().code(), base::ErrorCode::kInvalidArgument);
    EXPECT_THAT(put.error().message(), StartsWith("session: invalid "));
    auto allowed = store_->IsRefAllowedForRequest(c.session, "req", c.ref);
    ASSERT_TRUE(allowed.has_value());
    // Tier names play no part in the allow-list; only the bad ids must fail.
    EXPECT_EQ(*allowed, c.session == "s" && c.ref == "R");
  }
  // Put must refuse before it creates a folder or touches session metadata, or the tree would
  // differ.
  EXPECT_EQ(testing::Tree(tmp_.path()), before);
  EXPECT_EQ(Slurp(tmp_.path() / "outside" / "secret.txt"), "secret");
}

}  // namespace
}  // namespace vornami::session

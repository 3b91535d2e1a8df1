/*
 * Checks which originals the shadow store keeps, which it evicts and what it reports, then runs
 * the ShadowIngest stage against a real store. The tests size their originals against a small cap,
 * so the store call that crosses it and the entry that goes can be worked out by hand. They read
 * the result back as ids in age order and as eviction records. Drains hand over what has gathered
 * and clear it, so a test that drains midway checks only what happened since. The ingest tests
 * build requests as JSON messages, where a message's index becomes the turn of the entry stored
 * from it.
 */
#include "optimize/shadow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <random>
#include <thread>

#include "optimize/shadow_ingest.h"
#include "optimize/trace.h"

namespace vornami::optimize {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

// The tests read this order as age order, oldest first, so comparing it also checks each entry's
// place in the eviction queue.
std::vector<std::string> Ids(const ShadowStore& s) {
  std::vector<std::string> out;
  for (const auto& item : s.Inventory()) out.push_back(item.ToolUseID);
  return out;
}

// Drains the records, so a second call yields only evictions made in between. The order is that of
// eviction.
std::vector<std::string> EvictedIds(ShadowStore& s) {
  std::vector<std::string> out;
  for (const auto& e : s.DrainEvictions()) out.push_back(e.ToolUseID);
  return out;
}

TEST(ShadowStore, StoreAndLookUpByIdAndReference) {
  ShadowStore s(1);
  // A literal needs the const char* overload: it converts equally well to std::string and to
  // string_view, so the call would otherwise be ambiguous.
  s.Store("toolu_1", "Read", "full text", 3);
  auto e = s.Lookup("toolu_1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ContentRef, "cr_toolu_1");
  EXPECT_EQ(e->ToolName, "Read");
  EXPECT_EQ(e->Original, "full text");
  EXPECT_EQ(e->OriginalLen, 9);
  EXPECT_EQ(e->TurnIndex, 3);
  EXPECT_EQ(s.LookupByRef("cr_toolu_1")->ToolUseID, "toolu_1");
  EXPECT_EQ(s.ContentRef("toolu_1"), "cr_toolu_1");
  EXPECT_EQ(s.ContentRef("toolu_x"), "");
  EXPECT_TRUE(s.HoldsContent("toolu_1"));
  EXPECT_FALSE(s.HoldsContent("toolu_x"));
  EXPECT_FALSE(s.Lookup("toolu_x"));
  // The plain id is no reference; only the "cr_" form is found here.
  EXPECT_FALSE(s.LookupByRef("toolu_1"));
  EXPECT_EQ(s.Stats(), (std::pair<int64_t, int64_t>{1, 9}));
  EXPECT_TRUE(s.HasEntries());
}

TEST(ShadowStore, ReplacementKeepsAgePositionAndCountsBothStores) {
  ShadowStore s(1);
  s.Store("a", "Read", "first", 1);
  s.Store("b", "Grep", "bbb", 2);
  s.Store("a", "Read", "second text", 5);
  EXPECT_THAT(Ids(s), ElementsAre("a", "b"));
  EXPECT_EQ(s.Lookup("a")->Original, "second text");
  // The replaced text no longer counts: 11 bytes of "second text" and 3 of "bbb", without the 5 of
  // "first".
  EXPECT_EQ(s.Stats(), (std::pair<int64_t, int64_t>{2, 11 + 3}));
  auto [stores, lookups] = s.DrainUtilisation();
  EXPECT_EQ(stores, 3);
  // Only the one Lookup counts; Ids and Stats leave the counter alone.
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(s.DrainUtilisation(), (std::pair<int64_t, int64_t>{0, 0}));
}

// An original the caller keeps is stored as a moved one is: the same text
// again keeps the entry and takes the new turn and tool name, another text
// of the same length replaces it. Each counts one store; HeldBytes counts
// one lookup.
TEST(ShadowStore, KeptOriginalsStoreAsMovedOnesDo) {
  for (bool kept : {false, true}) {
    ShadowStore s(1);
    auto store = [&](std::string id, std::string name, std::string text, int64_t turn) {
      if (kept) {
        // The view selects the overload for callers that keep their text, which may skip the copy
        // when the entry holds the same bytes.
        s.Store(id, name, std::string_view(text), turn);
      } else {
        // An rvalue string selects the overload that takes the text over. The lambda has its
        // parameters by value, so the move empties only its own copy.
        s.Store(id, name, std::move(text), turn);
      }
    };
    store("a", "Read", "first", 1);
    store("b", "Grep", "bbb", 2);
    store("a", "read", "first", 4);
    auto a = s.Lookup("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Original, "first") << kept;
    EXPECT_EQ(a->ToolName, "read") << kept;
    EXPECT_EQ(a->TurnIndex, 4) << kept;
    // Same length as "first" but one byte different, so comparing lengths alone would wrongly keep
    // the old text.
    store("a", "Read", "fir5t", 5);
    EXPECT_EQ(s.Lookup("a")->Original, "fir5t") << kept;
    EXPECT_THAT(Ids(s), ElementsAre("a", "b"));
    EXPECT_EQ(s.Stats(), (std::pair<int64_t, int64_t>{2, 5 + 3})) << kept;
    EXPECT_EQ(s.HeldBytes("a"), 5) << kept;
    EXPECT_FALSE(s.HeldBytes("x")) << kept;
    // Four stores, and four lookups: two Lookup calls and two HeldBytes calls. The miss on "x"
    // counts as well.
    EXPECT_EQ(s.DrainUtilisation(), (std::pair<int64_t, int64_t>{4, 4})) << kept;
  }
}

TEST(ShadowStore, ReplacedEntryIsEvictedFromItsOldPosition) {
  // "a" was stored first; re-storing it must not make it the newest.
  ShadowStore s(1);
  s.Store("a", "", std::string(400 * KiB, 'a'), 1);
  s.Store("b", "", std::string(400 * KiB, 'b'), 2);
  s.Store("a", "", std::string(400 * KiB, 'A'), 3);
  // 3 * 400 KiB = 1200 KiB is over the 1024 KiB cap. "a" goes although its turn is now 3 and b's
  // is 2, because age position decides and not the turn.
  s.Store("c", "", std::string(400 * KiB, 'c'), 4);
  EXPECT_THAT(EvictedIds(s), ElementsAre("a"));
  EXPECT_THAT(Ids(s), ElementsAre("b", "c"));
}

TEST(ShadowStore, RecencyFloorSparesRecentEntriesOnTheFirstPassOnly) {
  ShadowStore s(1);
  s.SetRecencyFloor(6);
  for (int turn = 1; turn <= 3; ++turn) s.Store(fmt::format("t{}", turn), "Read", std::string(300 * KiB, 'x'), turn);
  EXPECT_THAT(s.DrainEvictions(), IsEmpty());
  // The fourth entry makes 1200 KiB. With floor 6 and newest turn 4 every entry is recent, so the
  // first scan finds nothing and the second takes the oldest, leaving 900 KiB.
  s.Store("t4", "Read", std::string(300 * KiB, 'x'), 4);
  auto ev = s.DrainEvictions();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ToolUseID, "t1");
  EXPECT_EQ(ev[0].ToolName, "Read");
  EXPECT_EQ(ev[0].TurnIndex, 1);
  EXPECT_THAT(Ids(s), ElementsAre("t2", "t3", "t4"));
  EXPECT_EQ(s.Stats().second, 900 * KiB);
}

TEST(ShadowStore, RecencyFloorMakesEvictionSkipToOlderEntries) {
  // Floor 2 with newest turn 10: turns 9 and 10 are recent; the oldest stored
  // entry (turn 10) is skipped in favour of the turn-3 entry.
  ShadowStore s(1);
  s.SetRecencyFloor(2);
  s.Store("new", "", std::string(600 * KiB, 'n'), 10);
  s.Store("old", "", std::string(300 * KiB, 'o'), 3);
  // 600 + 300 + 200 = 1100 KiB is over the cap; dropping "old" leaves 800 KiB, so one eviction is
  // enough.
  s.Store("newer", "", std::string(200 * KiB, 'x'), 10);
  EXPECT_THAT(EvictedIds(s), ElementsAre("old"));
}

TEST(ShadowStore, EntryLargerThanTheCapIsEvictedAtOnce) {
  ShadowStore s(1);
  // One byte over the cap, so evicting others could never make room. The entry still passes
  // through the store and leaves an eviction record.
  s.Store("huge", "Bash", std::string(MiB + 1, 'x'), 2);
  auto ev = s.DrainEvictions();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ToolUseID, "huge");
  EXPECT_EQ(ev[0].ToolName, "Bash");
  EXPECT_FALSE(s.HasEntries());
  EXPECT_EQ(s.Stats(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(ShadowStore, LayerCheckerChoosesWhatMayGo) {
  ShadowStore s(1);
  s.SetLayerChecker([](std::string_view ref) { return ref != "cr_keep"; });
  s.Store("keep", "", std::string(500 * KiB, 'k'), 1);
  s.Store("go", "", std::string(500 * KiB, 'g'), 2);
  // The total reaches 1100 KiB. "keep" is the oldest, but the checker answers false for it, so the
  // scan moves on to "go" and stops at 600 KiB.
  s.Store("next", "", std::string(100 * KiB, 'n'), 3);
  EXPECT_THAT(EvictedIds(s), ElementsAre("go"));
  EXPECT_THAT(Ids(s), ElementsAre("keep", "next"));
}

TEST(ShadowStore, CapHoldsEvenWhenTheCheckerSparesEverything) {
  // A checker that never lets go would otherwise grow the store without
  // bound; the last pass ignores it and the evictions are still recorded.
  ShadowStore s(1);
  s.SetRecencyFloor(6);
  s.SetLayerChecker([](std::string_view) { return false; });
  for (int i = 0; i < 8; ++i) s.Store(fmt::format("e{}", i), "Read", std::string(300 * KiB, 'x'), i);
  EXPECT_LE(s.Stats().second, MiB);
  // Three entries of 300 KiB fit in 1024 KiB. Each of the five stores from e3 on therefore pushes
  // out exactly one, the oldest.
  EXPECT_THAT(EvictedIds(s), ElementsAre("e0", "e1", "e2", "e3", "e4"));
  EXPECT_THAT(Ids(s), ElementsAre("e5", "e6", "e7"));
}

TEST(ShadowStore, EvictOlderThanRespectsFloorAndChecker) {
  struct Case {
    std::string name;
    int64_t floor;
    bool checker_spares_all;
    std::vector<std::string> left;
    std::vector<std::string> evicted;
  };
  // The limit is exclusive: t8 stays when entries older than 8 are evicted. With floor 8 and
  // newest turn 12, turns above 12 - 8 = 4 are recent, which spares turn 5 but not turn 2. A
  // checker that spares everything is obeyed here, as no last scan overrides it the way eviction
  // by size does.
  const std::vector<Case> cases = {
      {"no floor", 0, false, {"t8", "t12"}, {"t2", "t5"}},
      {"floor spares turn 5", 8, false, {"t5", "t8", "t12"}, {"t2"}},
      {"checker spares all", 0, true, {"t2", "t5", "t8", "t12"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShadowStore s(10);
    s.SetRecencyFloor(c.floor);
    if (c.checker_spares_all) s.SetLayerChecker([](std::string_view) { return false; });
    // One-byte originals under a 10 MiB cap keep eviction by size out of the picture.
    for (int turn : {2, 5, 8, 12}) s.Store(fmt::format("t{}", turn), "", "x", turn);
    s.EvictOlderThan(8);
    EXPECT_EQ(Ids(s), c.left);
    EXPECT_EQ(EvictedIds(s), c.evicted);
  }
}

TEST(ShadowStore, DrainsReturnEachRecordOnce) {
  ShadowStore s(1);
  s.RecordOffload("toolu_1", "src/a.go", "consolidated", 4);
  s.RecordOffload("toolu_2", "", "duplicate", 6);
  // Twice the cap, so this store produces the single eviction record drained below.
  s.Store("big", "Read", std::string(2 * MiB, 'x'), 1);
  auto offloads = s.DrainOffloads();
  ASSERT_EQ(offloads.size(), 2u);
  EXPECT_EQ(offloads[0], (OffloadedRead{.ToolUseID = "toolu_1", .FilePath = "src/a.go",
                                        .Mechanism = "consolidated", .SourceTurn = 4,
                                        .Recoverable = true}));
  EXPECT_EQ(offloads[1].Mechanism, "duplicate");
  EXPECT_THAT(s.DrainOffloads(), IsEmpty());
  EXPECT_EQ(s.DrainEvictions().size(), 1u);
  EXPECT_THAT(s.DrainEvictions(), IsEmpty());

  s.RecordOffload("toolu_3", "", "pruned", 1);
  ShadowDrain d = DrainShadowForRun(s);
  // The store of "big" is still counted, because draining offloads and evictions does not reset
  // the counters. RecordOffload is not a store.
  EXPECT_EQ(d.Stores, 1);
  EXPECT_EQ(d.Lookups, 0);
  EXPECT_EQ(d.Offloads.size(), 1u);
  EXPECT_TRUE(DrainShadowForRun(s).Offloads.empty());
}

TEST(ShadowStore, CollapsedMarksKeepTheFirst) {
  ShadowStore s(1);
  s.MarkCollapsed("k", "toolu_1");
  s.MarkCollapsed("k", "toolu_2");
  // An empty key is dropped, not kept as a key of its own, so looking it up below finds nothing.
  s.MarkCollapsed("", "toolu_3");
  EXPECT_EQ(s.CollapsedFirst("k"), "toolu_1");
  EXPECT_FALSE(s.CollapsedFirst(""));
  EXPECT_FALSE(s.CollapsedFirst("other"));
}

TEST(ShadowStore, CullForSubAgentRanksPathHitsAndShortensLongContent) {
  ShadowStore s(10);
  s.Store("read", "Read", "src/parse.go\npackage parse\n", 1);
  s.Store("grep", "Grep", "unrelated output here", 5);
  s.Store("long", "Bash", std::string(3000, 'z'), 2);
  auto items = s.CullForSubAgent("Fix the bug in src/parse.go please", 3);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].ToolUseID, "read");
  // 3 (path) + 2 (Read) + 1/5 (recency) + 0.5 each for the shared words
  // "src/parse.go" and "parse"
  EXPECT_DOUBLE_EQ(items[0].Score, 6.2);
  // The newest entry has neither the path nor a word of the task, and still ranks below the older
  // path hit.
  EXPECT_EQ(items[1].ToolUseID, "grep");
  EXPECT_DOUBLE_EQ(items[1].Score, 2.5);
  EXPECT_EQ(items[2].ToolUseID, "long");
  EXPECT_EQ(items[2].Content, std::string(200, 'z') + "...");
  // The size is that of the whole original, though Content was cut to 200 bytes plus "...".
  EXPECT_EQ(items[2].Size, 3000);
  EXPECT_EQ(items[2].ContentRef, "cr_long");

  // No entry contains this word, yet one is returned: the count limits the result, and relevance
  // only orders it.
  EXPECT_EQ(s.CullForSubAgent("anything", 1).size(), 1u);
  EXPECT_THAT(s.CullForSubAgent("anything", 0), IsEmpty());
}

// Concurrent stores, look-ups, age evictions and drains must keep the byte
// count equal to the sum of the originals held (run under ThreadSanitizer too).
TEST(ShadowStore, ConcurrentUseKeepsTheByteCountExact) {
  ShadowStore s(1);
  s.SetRecencyFloor(4);
  std::atomic<int64_t> evicted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run. The store is shared
    // by reference and outlives them because they are joined below.
    threads.emplace_back([&s, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 1500; ++i) {
        auto id = fmt::format("w{}_{}", t, rng() % 300);
        // 1500 draws from 300 ids repeat often, so entries are replaced by texts of another size.
        // With 1 to 16384 bytes each, the four writers also go far beyond 1 MiB, so replacement
        // and eviction both keep changing the byte count.
        s.Store(id, i % 2 ? "Read" : "Grep", std::string(1 + rng() % (16 * KiB), 'x'), i / 50);
        s.Lookup(fmt::format("w{}_{}", (t + 1) % 4, rng() % 300));
      }
    });
  }
  threads.emplace_back([&s] {
    for (int i = 0; i < 200; ++i) {
      s.EvictOlderThan(i / 8);
      if (i % 4 == 0) s.CullForSubAgent("read the parser", 5);
      s.Inventory();
    }
  });
  threads.emplace_back([&s, &evicted] {
    for (int i = 0; i < 200; ++i) {
      evicted += static_cast<int64_t>(s.DrainEvictions().size());
      s.DrainUtilisation();
    }
  });
  for (auto& th : threads) th.join();

  // Only after the joins do Inventory, Lookup and Stats describe the same state; each takes its
  // own snapshot.
  int64_t sum = 0;
  for (const auto& item : s.Inventory()) {
    sum += item.Size;
    EXPECT_EQ(s.Lookup(item.ToolUseID)->OriginalLen, item.Size);
  }
  auto [count, used] = s.Stats();
  EXPECT_EQ(used, sum);
  EXPECT_LE(used, MiB);
  EXPECT_EQ(count, static_cast<int64_t>(s.Inventory().size()));
}

// --- ShadowIngest ---

std::string ToolResultMessage(const std::vector<std::pair<std::string, std::string>>& results) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& [id, content] : results) {
    w.BeginObject().Field("type", "tool_result").Field("tool_use_id", id);
    // The content is JSON already, so a caller can pass a quoted string or a list of text blocks.
    w.Key("content").RawText(content);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

translate::AnthropicMessage Msg(std::string role, std::string content) {
  // The content must be valid JSON text, since the parse result is dereferenced without a check.
  return {.role = std::move(role), .content = *base::json::Raw::Parse(content)};
}

TEST(ShadowIngest, StoresLargeResultsWithTheirToolNameAndTurn) {
  auto store = NewShadowStore(10);
  RequestContext ctx;
  ctx.ShadowStore = store;
  ctx.Trace = std::make_shared<RequestTrace>();
  // One byte below kShadowIngestMinBytes and exactly at it: t2 stays out, t1 goes in. The two
  // 250-byte parts of t3 reach 500 only once joined.
  const std::string s499(499, 'a'), s500(500, 'b');
  ctx.Messages = std::vector<translate::AnthropicMessage>{
      Msg("user", R"("start")"),
      Msg("assistant",
          R"([{"type":"tool_use","id":"t1","name":"Read","input":{}},{"type":"tool_use","id":"t2","name":"Bash","input":{}}])"),
      Msg("user", ToolResultMessage({{"t1", base::json::Quote(s500)},
                                     {"t2", base::json::Quote(s499)},
                                     {"t3", fmt::format(R"([{{"type":"text","text":"{}"}},{{"type":"text","text":"{}"}}])",
                                                        std::string(250, 'c'), std::string(250, 'd'))},
                                     {"", base::json::Quote(s500)}})),
  };
  OptimizeConfig cfg;
  cfg.ContextShadowEnabled = true;
  ShadowIngest stage;
  ASSERT_TRUE(stage.Apply(ctx, cfg));
  EXPECT_THAT(Ids(*store), ElementsAre("t1", "t3"));
  EXPECT_EQ(store->Lookup("t1")->ToolName, "Read");
  // The results sit in the third message, index 2.
  EXPECT_EQ(store->Lookup("t1")->TurnIndex, 2);
  // No tool_use block carries the id t3, so the name stays empty.
  EXPECT_EQ(store->Lookup("t3")->ToolName, "");
  EXPECT_EQ(store->Lookup("t3")->Original, std::string(250, 'c') + std::string(250, 'd'));
  EXPECT_EQ(ctx.Trace->ShadowIngestCount, 2);

  // An entry stored earlier is not refreshed by a later request.
  (*ctx.Messages)[2] = Msg("user", ToolResultMessage({{"t1", base::json::Quote(std::string(600, 'z'))}}));
  // A fresh trace, because the stage writes the count only when it stored something; the old one
  // would still say 2.
  ctx.Trace = std::make_shared<RequestTrace>();
  ASSERT_TRUE(stage.Apply(ctx, cfg));
  EXPECT_EQ(store->Lookup("t1")->Original, s500);
  EXPECT_EQ(ctx.Trace->ShadowIngestCount, 0);

  // With the flag off the stage returns before it reads the messages, so even a result long enough
  // is not stored.
  cfg.ContextShadowEnabled = false;
  (*ctx.Messages)[2] = Msg("user", ToolResultMessage({{"t9", base::json::Quote(s500)}}));
  ASSERT_TRUE(stage.Apply(ctx, cfg));
  EXPECT_FALSE(store->Lookup("t9"));
}

// Results beyond the cap are not stored only to be evicted again: the store
// ends as storing every result oldest first would leave it, the next request
// stores nothing, and the conversation's next result pushes out the oldest.
TEST(ShadowIngest, NewestResultsThatFitWithoutChurn) {
  constexpr int kResults = 200;  // of 6,000 bytes: 174 fit in 1 MiB
  // Result i takes two messages, the call at index 2i and its result at 2i + 1, which is the turn
  // the reference store is given.
  auto request = [](int results) {
    std::vector<translate::AnthropicMessage> msgs;
    for (int i = 0; i < results; ++i) {
      std::string id = fmt::format("t{:04}", i);
      msgs.push_back(Msg("assistant", fmt::format(R"([{{"type":"tool_use","id":"{}","name":"Read","input":{{}}}}])", id)));
      msgs.push_back(Msg("user", ToolResultMessage({{id, base::json::Quote(std::string(6000, 'a' + i % 26))}})));
    }
    return msgs;
  };
  auto reference = NewShadowStore(1);
  // With everything spared, each eviction falls to the last scan, which goes strictly oldest
  // first.
  reference->SetLayerChecker([](std::string_view) { return false; });
  for (int i = 0; i < kResults; ++i) {
    reference->Store(fmt::format("t{:04}", i), "Read", std::string(6000, 'a' + i % 26), 2 * i + 1);
  }

  auto store = NewShadowStore(1);
  store->SetLayerChecker([](std::string_view) { return false; });
  RequestContext ctx;
  ctx.ShadowStore = store;
  ctx.Messages = request(kResults);
  OptimizeConfig cfg;
  cfg.ContextShadowEnabled = true;
  ShadowIngest stage;
  ASSERT_TRUE(stage.Apply(ctx, cfg));
  // 174 * 6000 = 1,044,000 bytes fit in 1,048,576 and one more would not, so both stores hold
  // t0026 to t0199.
  EXPECT_EQ(Ids(*store), Ids(*reference));
  EXPECT_EQ(store->Stats(), reference->Stats());
  EXPECT_EQ(store->Lookup(Ids(*store).front())->TurnIndex, reference->Lookup(Ids(*store).front())->TurnIndex);
  // The reference evicted 26 entries to get here; the stage left those results out beforehand.
  EXPECT_TRUE(store->DrainEvictions().empty());

  // Clears the stores counted in the first run, so that the zero below speaks of the second run
  // alone.
  store->DrainUtilisation();
  ASSERT_TRUE(stage.Apply(ctx, cfg));
  EXPECT_EQ(store->DrainUtilisation().first, 0);
  EXPECT_TRUE(store->DrainEvictions().empty());
  EXPECT_EQ(Ids(*store), Ids(*reference));

  // Taken before the next run, which evicts the front entry.
  const std::vector<std::string> before = Ids(*store);
  ctx.Messages = request(kResults + 1);
  reference->Store(fmt::format("t{:04}", kResults), "Read", std::string(6000, 'a' + kResults % 26), 2 * kResults + 1);
  ASSERT_TRUE(stage.Apply(ctx, cfg));
  EXPECT_EQ(Ids(*store), Ids(*reference));
  // Only t0200 is new. Storing it brings the total to 1,050,000 bytes, and evicting t0026 brings
  // it back under the cap.
  EXPECT_THAT(EvictedIds(*store), ElementsAre(before.front()));
}

}  // namespace
}  // namespace vornami::optimize

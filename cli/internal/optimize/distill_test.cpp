/*
 * Runs the two replacement passes and the frontier lookup over one shared conversation. Session
 * places a read before the recency window, one inside it and one in the last batch, so a single
 * run shows which side of the cutoff a pass works on and that the frontier stays whole. The tests
 * change the messages through a History and read them back with ResultOf, while the ShadowStore
 * shows what was kept and recorded.
 */
#include <gtest/gtest.h>

#include "optimize/internal/curator_passes.h"
#include "optimize/internal/test_conversation.h"
#include "optimize/shadow.h"

namespace vornami::optimize {
namespace {

using namespace testconv;

// A question, an old read, five shell turns, a read inside the window of
// tier 2 (5 exchanges), one more shell turn, and the frontier read that the
// last user message answers.
Messages Session(const std::string& old_text, const std::string& recent_text,
                 const std::string& frontier_text) {
  // The question is message 0 and each call adds an assistant and a user message, so the result of
  // "old" is message 2, the SourceTurn expected further down. The ids given here are what ResultOf
  // and the store are asked for.
  Messages m = {UserSays("where is the retry loop?")};
  AddRead(m, "old", "/src/old.go", old_text);
  for (int t = 0; t < 5; ++t) AddCall(m, "b" + std::to_string(t), "Bash", R"({"command":"ls"})", "ok");
  AddRead(m, "recent", "/src/recent.go", recent_text);
  AddCall(m, "b5", "Bash", R"({"command":"ls"})", "ok");
  AddRead(m, "front", "/src/front.go", frontier_text);
  return m;
}

TEST(FrontierReadToolResultIDs, TheResultsOfTheLatestBatch) {
  Messages m = Session("a", "b", "c");
  History h(m);
  EXPECT_EQ(frontierReadToolResultIDs(h), (std::unordered_set<std::string>{"front"}));

  // The last user message is now plain text that answers no call, so the set is empty although the
  // read of "front" directly precedes it.
  m.push_back(UserSays("thanks"));
  History h2(m);
  EXPECT_TRUE(frontierReadToolResultIDs(h2).empty());
}

TEST(DistillOversizedReads, ReplacesOnlyWhenClearlyShorter) {
  const std::string big = Lines(4000);
  struct Case {
    std::string name;
    size_t out_len;
    bool replaced;
  };
  // The text has 4000 bytes, so the limit is 4000 * 3 / 4 = 3000: an output of that length is
  // refused and 2999 is taken. Length 0 stands for a distiller that declines.
  const Case cases[] = {{"three quarters", 3000, false}, {"one byte less", 2999, true}, {"declined", 0, false}};
  for (const auto& c : cases) {
    // All three reads are equally large, so position alone decides which one is distilled.
    Messages m = Session(big, big, big);
    ShadowStore store(1);
    std::string query;
    ReadDistillerFunc distiller = [&](std::string_view text, std::string_view q) {
      EXPECT_EQ(text, big);
      query = q;
      return std::string(c.out_len, 'd');
    };
    History h(m);
    EXPECT_EQ(DistillOversizedReads(h, &store, distiller, "retry loop", 1000, 2), c.replaced ? 1 : 0)
        << c.name;
    // The query is set inside the distiller, so this also proves that it was called in the cases
    // where nothing is replaced.
    EXPECT_EQ(query, "retry loop") << c.name;
    EXPECT_EQ(ResultOf(m, "old"), big) << c.name << ": before the window";
    EXPECT_EQ(ResultOf(m, "front"), big) << c.name << ": the frontier";
    // The store is filled before the output is judged, so the full text must be found in all three
    // cases.
    EXPECT_EQ(store.Lookup("recent")->Original, big) << c.name << ": stored even when kept";
    if (c.replaced) {
      EXPECT_EQ(ResultOf(m, "recent"),
                "[Helper distillation — relevant sections of /src/recent.go (" +
                    std::to_string(lineCount(big)) +
                    " lines, 4000 bytes total). Full content recoverable via shadow ref below.]\n\n" +
                    std::string(2999, 'd') +
                    "\n<shadow ref=\"recent\">full content retained — 4000 bytes</shadow>")
          << c.name;
      EXPECT_EQ(store.DrainOffloads().at(0).Mechanism, "distilled");
    } else {
      EXPECT_EQ(ResultOf(m, "recent"), big) << c.name;
    }
  }
}

TEST(DistillOversizedReads, SkipsCutReadsStubsAndSmallOnesAndPromisesNothingWithoutAStore) {
  ReadDistillerFunc distiller = [](std::string_view, std::string_view) { return std::string("short"); };
  const std::string big = Lines(4000);
  // The first two texts are well over the threshold and are skipped for their marks; the third
  // sits exactly at 100 bytes, which does not count as oversized. "old" and "front" stay big, so a
  // count of 0 also shows that neither is touched.
  for (const std::string& text :
       {big + "\n[truncated — showing ~1 of 2 lines]", big + " unchanged since your last Read", Lines(100)}) {
    Messages m = Session(big, text, big);
    History h(m);
    EXPECT_EQ(DistillOversizedReads(h, nullptr, distiller, "", 100, 2), 0) << text.size();
  }
  Messages m = Session(big, big, big);
  History h(m);
  // The two calls that return 0 must leave the history alone, since the third runs on the same one
  // and expects the full text.
  EXPECT_EQ(DistillOversizedReads(h, nullptr, nullptr, "", 100, 2), 0);
  EXPECT_EQ(DistillOversizedReads(h, nullptr, distiller, "", 0, 2), 0);
  EXPECT_EQ(DistillOversizedReads(h, nullptr, distiller, "", 100, 2), 1);
  // With no store the heading drops the sentence about recovery and no shadow tag follows the
  // distilled text.
  EXPECT_EQ(ResultOf(m, "recent"),
            "[Helper distillation — relevant sections of /src/recent.go (" +
                std::to_string(lineCount(big)) + " lines, 4000 bytes total).]\n\nshort");
}

// The body is marshalled to a JSON string because other bodies are read as absent. Name can stay
// empty: the lookup goes by the key of the Tiers map.
StoredContentTier Tier(std::string_view text, bool revoked = false) {
  return {.Name = "", .Body = mustMarshal(text), .Revoked = revoked};
}

TEST(ReplaceWithSummaries, OlderResultsWithALayerBecomeTheirSummary) {
  const std::string big = Lines(300);
  ContentLayerMap layers;
  // The revoked summary has to be passed over in favour of the breadcrumb, which the expected text
  // "old crumb" confirms.
  layers["cr_old"] = {.ContentRef = "cr_old",
                      .Tiers = {{"summary", Tier("old summary", true)}, {"breadcrumb", Tier("old crumb")}}};
  layers["cr_b0"] = {.ContentRef = "cr_b0", .Tiers = {{"summary", Tier("a summary longer than ok")}}};
  layers["cr_recent"] = {.ContentRef = "cr_recent", .Tiers = {{"summary", Tier("recent summary")}}};
  layers["cr_front"] = {.ContentRef = "cr_front", .Tiers = {{"summary", Tier("front summary")}}};

  Messages m = Session(big, big, big);
  ShadowStore store(1);
  History h(m);
  // Four results have a layer, but just "old" changes: "b0" is shorter than its note, "recent"
  // lies inside the window, and "front" belongs to the last batch.
  EXPECT_EQ(replaceWithSummaries(h, layers, store, 0), 1);
  EXPECT_EQ(ResultOf(m, "old"), "[Summarised — full content available via shadow ref cr_old]\nold crumb");
  EXPECT_EQ(ResultOf(m, "b0"), "ok") << "a summary longer than the result";
  EXPECT_EQ(ResultOf(m, "recent"), big) << "inside the window";
  EXPECT_EQ(ResultOf(m, "front"), big);
  EXPECT_EQ(store.Lookup("old")->Original, big);
  // The record is expected for a read; SourceTurn is the index of the user message holding the
  // result, here 2.
  const std::vector<OffloadedRead> want = {{.ToolUseID = "old", .FilePath = "/src/old.go",
                                            .Mechanism = "summary", .SourceTurn = 2, .Recoverable = true}};
  EXPECT_EQ(store.DrainOffloads(), want);

  // This conversation has three user messages, too few to reach past the window. "old" has a
  // usable layer and is not in the last batch, so the cutoff of 0 is what holds it back.
  Messages few = {UserSays("q")};
  AddRead(few, "old", "/src/old.go", big);
  AddRead(few, "front", "/src/front.go", big);
  History h2(few);
  EXPECT_EQ(replaceWithSummaries(h2, layers, store, 0), 0) << "fewer user messages than the window";
}

}  // namespace
}  // namespace vornami::optimize

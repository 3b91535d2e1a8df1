/*
 * Checks the label made from a target key, the pruning of stale and oversized tool results, and
 * the trimming of old assistant texts. The pruning and trimming tests build a message list, wrap
 * it in a History, run one pass and then read the same list back, since the pass writes its
 * changes through the History into it. Positions carry much of the meaning: a call adds an
 * assistant message and a user message with the result, so adding or removing a call shifts which
 * results count as recent. Where a store is passed, the tests also check which full texts it
 * keeps.
 */
#include <limits>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "optimize/internal/curator_passes.h"
#include "optimize/internal/test_conversation.h"
#include "optimize/shadow.h"

namespace vornami::optimize {
namespace {

using namespace testconv;

TEST(ExtractTargetLabel, DropsTheRangeOfReads) {
  // Key and expected label. The range is cut from the right, so the colon of a drive letter
  // survives; "Read:0:0" has too few colons after its prefix to hold a path and a range, so all
  // that follows the prefix stays. Other keys lose just the part up to the first colon, which
  // leaves the empty path of a search as a trailing colon.
  const std::pair<std::string, std::string> cases[] = {
      {"Read:/a.go:0:100", "/a.go"}, {"Read:C:/x/a.go:5:0", "C:/x/a.go"}, {"Read:0:0", "0:0"},
      {"Edit:/b.go", "/b.go"},       {"Grep:x:", "x:"},                  {"plain", "plain"},
  };
  for (const auto& [key, label] : cases) EXPECT_EQ(extractTargetLabel(key), label) << key;
}

// Twenty-one messages: the last six are recent at tier 2, the last four at
// tier 3.
// Texts the tools give, long enough for a note to be shorter.
const std::string kPartOfA = Lines(300, "lines 0-100 of a");
const std::string kAllOfA = Lines(300, "all of a");
const std::string kEdited =
    "The file /b.go has been updated. Here's the result of running `cat -n` on a snippet of the "
    "edited file:\n     1\tpackage b\n     2\n     3\tfunc y() {}";
const std::string kHits = Lines(300, "a.go:1: retry");
const std::string kC = Lines(300, "package c");

// The results land on even indexes: r1 at 2, r2 at 4, e1 at 6, r3 at 8, s1 at 10, s2 at 12, x1 at
// 14 and d1 to d3 at 16, 18 and 20. At tier 2 the second walk stops before 21 - 6 = 15, so x1 is
// the last result it sees; at tier 3 it stops before 17 and takes in d1 too.
Messages Session() {
  Messages m = {UserSays("fix the bug")};
  AddRead(m, "r1", "/a.go", kPartOfA, R"("offset":0,"limit":100)");
  AddRead(m, "r2", "/a.go", kAllOfA);
  AddCall(m, "e1", "Edit", R"({"file_path":"/b.go","old_string":"x","new_string":"y"})", kEdited);
  AddRead(m, "r3", "/b.go", "all of b");
  AddCall(m, "s1", "Grep", R"({"pattern":"retry"})", kHits);
  AddCall(m, "s2", "Grep", R"({"pattern":"retry"})", kHits);
  AddCall(m, "x1", "Bash", R"({"command":"make"})", Lines(1200));
  AddRead(m, "d1", "/src/c.go", kC);
  AddRead(m, "d2", "/src/c.go", kC);
  AddRead(m, "d3", "/src/c.go", kC);
  return m;
}

std::string Duplicate(std::string_view id) {
  return fmt::format("[Duplicate read of c.go — content unchanged, see later turn]\n<shadow ref=\"{}\"/>", id);
}

TEST(PruneStaleContext, StaleResultsAtHighPressure) {
  Messages m = Session();
  ShadowStore store(1);
  History h(m);
  pruneStaleContext(h, true, &store, 2);

  // r1 covers 0 to 100 and r2, with no limit, runs to the end of the file, so r1 is covered though
  // the two ranges differ.
  EXPECT_EQ(ResultOf(m, "r1"), "[Previously read /a.go — superseded by later call]\n<shadow ref=\"r1\"/>");
  EXPECT_EQ(ResultOf(m, "r2"), kAllOfA);
  // A later read of the edited file is enough to make the edit's result stale; no second edit is
  // needed.
  EXPECT_EQ(ResultOf(m, "e1"), "[Previously edit /b.go — superseded by later call]\n<shadow ref=\"e1\"/>");
  EXPECT_EQ(ResultOf(m, "r3"), "all of b");
  EXPECT_EQ(ResultOf(m, "s1"), "[Previously grep retry: — superseded by later call]\n<shadow ref=\"s1\"/>");
  EXPECT_EQ(ResultOf(m, "s2"), kHits);
  EXPECT_EQ(ResultOf(m, "x1"), Lines(1200)) << "1200 bytes fit the limit of tier 2";
  EXPECT_EQ(ResultOf(m, "d1"), Duplicate("d1")) << "duplicates go in the recent messages too";
  EXPECT_EQ(ResultOf(m, "d2"), Duplicate("d2"));
  EXPECT_EQ(ResultOf(m, "d3"), kC);

  for (const char* id : {"r1", "e1", "s1", "d1", "d2"}) EXPECT_TRUE(store.Lookup(id)) << id;
  EXPECT_EQ(store.Lookup("r1")->Original, kPartOfA);
  EXPECT_EQ(store.Lookup("d1")->ToolName, "Read");
  // Duplicates come first because their pass runs over the whole history before the walk that
  // replaces r1. e1 and s1 are stored but not listed, since offloads are recorded for reads alone.
  const std::vector<OffloadedRead> want = {
      {.ToolUseID = "d1", .FilePath = "/src/c.go", .Mechanism = "duplicate", .SourceTurn = 16, .Recoverable = true},
      {.ToolUseID = "d2", .FilePath = "/src/c.go", .Mechanism = "duplicate", .SourceTurn = 18, .Recoverable = true},
      {.ToolUseID = "r1", .FilePath = "/a.go", .Mechanism = "pruned", .SourceTurn = 2, .Recoverable = true},
  };
  EXPECT_EQ(store.DrainOffloads(), want);

  // A result shorter than its note stays.
  Messages short_edit = Session();
  // Index 6 is the message that holds the result of e1.
  short_edit[6] = User({Result("e1", "updated")});
  History h2(short_edit);
  pruneStaleContext(h2, true, nullptr, 2);
  EXPECT_EQ(ResultOf(short_edit, "e1"), "updated");
}

TEST(PruneStaleContext, CriticalSwitchOffAndNoStore) {
  Messages m = Session();
  History h(m);
  pruneStaleContext(h, false, nullptr, 3);
  EXPECT_EQ(ResultOf(m, "s1"), kHits) << "searches have no target with the switch off";
  // The 1200 bytes that passed under the limit of 1500 at tier 2 exceed the 1000 of tier 3.
  // Without a store the note carries no reference.
  EXPECT_EQ(ResultOf(m, "x1"), fmt::format("[Previous Bash result — {} lines]", lineCount(Lines(1200))));
  EXPECT_EQ(ResultOf(m, "r1"), "[Previously read /a.go — superseded by later call]");
  // d1 is written twice: first as a duplicate, then, at index 16 and so before the bound of 17, as
  // covered by d2. d2 at 18 keeps its first note.
  EXPECT_EQ(ResultOf(m, "d1"), "[Previously read /src/c.go — superseded by later call]")
      << "outside the last four messages a duplicate is superseded as well";
  EXPECT_EQ(ResultOf(m, "d2"), "[Duplicate read of c.go — content unchanged, see later turn]");
}

TEST(PruneStaleContext, RangesSubsumeOnlyWhenCovered) {
  struct Case {
    std::string name;
    std::string first, later;  // extra input of each read
    bool superseded;
  };
  // Only a single later range that holds both ends counts. 20 to 30 lies within 10 to 60, but 20
  // to 120 runs past it; 20 to the end starts before 30 to the end, so its first lines would be
  // lost.
  const Case cases[] = {
      {"part, then whole", R"("offset":0,"limit":100)", "", true},
      {"whole, then part", "", R"("offset":0,"limit":100)", false},
      {"inside a later range", R"("offset":20,"limit":10)", R"("offset":10,"limit":50)", true},
      {"past a later range", R"("offset":20,"limit":100)", R"("offset":10,"limit":50)", false},
      {"a later range that starts after", R"("offset":20)", R"("offset":30)", false},
  };
  for (const auto& c : cases) {
    Messages m = {UserSays("go")};
    AddRead(m, "first", "/a.go", kPartOfA, c.first);
    AddRead(m, "later", "/a.go", kAllOfA, c.later);
    // Four more calls bring the list to 13 messages, which passes the minimum of 8 and leaves the
    // first read, at index 2, outside the last six.
    for (int t = 0; t < 4; ++t) AddCall(m, "b" + std::to_string(t), "Bash", R"({"command":"ls"})", "ok");
    History h(m);
    pruneStaleContext(h, true, nullptr, 2);
    EXPECT_EQ(ResultOf(m, "first") != kPartOfA, c.superseded) << c.name;
  }
}

TEST(PruneStaleContext, EightMessagesStayAndCutTextIsNotStoredAgain) {
  // Exactly 8 messages, the largest count that returns at once: neither the duplicate read nor the
  // 5000 bytes, far over the limit, are touched.
  Messages eight = {UserSays("go")};
  AddRead(eight, "r1", "/a.go", Lines(5000));
  AddRead(eight, "r2", "/a.go", Lines(5000));
  AddCall(eight, "b", "Bash", R"({"command":"ls"})", "ok");
  eight.push_back(UserSays("more"));
  const auto before = Contents(eight);
  History h(eight);
  pruneStaleContext(h, true, nullptr, 3);
  EXPECT_EQ(Contents(eight), before);

  // A result cut earlier in the request: its store entry holds the full text.
  const std::string cut = Lines(3000) + "\n[truncated — showing ~1 of 9 lines]\n<shadow ref=\"x1\">full content retained — 9000 bytes</shadow>";
  Messages m = {UserSays("go")};
  AddCall(m, "x1", "Bash", R"({"command":"make"})", cut);
  for (int t = 0; t < 4; ++t) AddCall(m, "b" + std::to_string(t), "Bash", R"({"command":"ls"})", "ok");
  ShadowStore store(1);
  store.Store("x1", "Bash", Lines(9000), 2);
  History h2(m);
  pruneStaleContext(h2, true, &store, 2);
  // The line count in the note is that of the cut text found in the message, not of the 9000 bytes
  // in the store.
  EXPECT_EQ(ResultOf(m, "x1"), fmt::format("[Previous Bash result — {} lines]\n<shadow ref=\"x1\"/>", lineCount(cut)));
  EXPECT_EQ(store.Lookup("x1")->Original, Lines(9000));
}

TEST(TrimOldAssistantMessages, KeepsTheEdgesOfOldLongTexts) {
  const std::string long_text = Lines(2000, "thought");
  Messages m;
  m.push_back(UserSays("go"));
  m.push_back(Assistant({Text(long_text), Call("a", "Bash", R"({"command":"ls"})")}));
  m.push_back(User({Result("a", "ok")}));
  // One byte under the minimum of 2 * 400 + 100 = 900 at tier 2.
  m.push_back(Assistant({Text(Lines(899))}));
  for (int t = 0; t < 4; ++t) {
    m.push_back(UserSays("more"));
    m.push_back(Assistant({Text(long_text)}));
  }
  ASSERT_EQ(m.size(), 12u);
  History h(m);
  trimOldAssistantMessages(h, 4, 2);

  auto blocks = DecodeBlocks(m[1].content).value();
  // 2000 bytes less two edges of 400 leave 1200, counted as 4 bytes to a token: 300. With 12
  // messages and 4 exchanges kept, only indexes 0 to 3 are open to trimming.
  EXPECT_EQ(blocks[0].text, long_text.substr(0, 400) + "\n[... reasoning trimmed — 300 tokens ...]\n" +
                                long_text.substr(1600));
  EXPECT_EQ(blocks[1].id, "a");
  EXPECT_EQ(DecodeBlocks(m[3].content).value()[0].text, Lines(899));
  EXPECT_EQ(DecodeBlocks(m[5].content).value()[0].text, long_text) << "inside the kept exchanges";

  Messages copy = m;
  History h3(copy);
  trimOldAssistantMessages(h3, 4, 0);
  EXPECT_EQ(DecodeBlocks(copy[3].content).value()[0].text, Lines(899)) << "below 1700 bytes at low";

  // The number to keep comes from the settings file: one too large to double
  // keeps everything, a negative one keeps nothing.
  for (int64_t keep : {int64_t{7'000'000'000'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    Messages all = m;
    History h4(all);
    trimOldAssistantMessages(h4, keep, 2);
    EXPECT_EQ(Contents(all), Contents(m)) << keep;
  }
  Messages none = m;
  History h5(none);
  trimOldAssistantMessages(h5, -3, 2);
  EXPECT_NE(DecodeBlocks(none[11].content).value()[0].text, long_text) << "the newest is trimmed too";
}

}  // namespace
}  // namespace vornami::optimize

/*
 * Builds short conversations in memory, runs the plan-exit cull over them and checks which results
 * turned into notes and which kept their text. The helpers add call and result pairs to a message
 * list. A History then works on that list, so the assertions read the outcome from the same
 * messages. Where a store is passed, the tests also look up the original text under the call's id.
 */
#include <gtest/gtest.h>

#include "optimize/internal/curator_passes.h"
#include "optimize/internal/test_conversation.h"
#include "optimize/shadow.h"

namespace vornami::optimize {
namespace {

using namespace testconv;

// Must match the cull's note with a path byte for byte. The shadow reference is left out, since it
// appears only when a store is given; tests with a store append it themselves.
std::string Culled(std::string_view path) {
  return "[vornami] planning-phase read of " + std::string(path) +
         " elided after plan acceptance — re-run the tool if you need it";
}

void AddPlanExit(Messages& m, std::string_view id) {
  AddCall(m, id, "ExitPlanMode", R"({"plan":"1. fix"})", "User has approved your plan.");
}

// A file as a read shows it.
std::string Src(std::string_view name) { return Lines(300, "package " + std::string(name) + " //"); }

// Planning-phase reads and searches, the plan exit, then work that repeats
// some of the calls.
Messages PlanningSession() {
  // Each call takes two messages, the assistant's call and the user's result. The opening message
  // is index 0, r1 is 1 and 2, and the seven planning calls end at 14, so p1's call sits at 15.
  Messages m = {UserSays("plan a fix for the retry bug")};
  AddRead(m, "r1", "/src/a.go", Src("a"));
  AddRead(m, "r2", "/src/b.go", Src("b"));
  AddCall(m, "g1", "Grep", R"({"pattern":"retry"})", Lines(300, "src/a.go:12: retry()"));
  AddCall(m, "g2", "Glob", R"({"pattern":"**/*.md"})", "No files found");
  AddCall(m, "b1", "Bash", R"({"command":"git log -1"})", "commit 1");
  // The explicit offset of 0 is part of the key, so r6 with offset 10 does not protect this read.
  AddRead(m, "r3", "/src/c.go", Src("c"), R"("offset":0)");
  m.push_back(Assistant({Call("r4", "read", R"({"file_path":"/src/d.go"})")}));
  m.push_back(User({Result("r4", Src("d"))}));
  AddPlanExit(m, "p1");
  AddRead(m, "r5", "/src/b.go", Src("b") + " again");   // the same call as r2
  AddRead(m, "r6", "/src/c.go", Src("c"), R"("offset":10)");  // other input than r3
  m.push_back(Assistant({Call("r7", "Read", R"({"file_path":"/src/d.go"})")}));  // other name than r4
  m.push_back(User({Result("r7", Src("d"))}));
  return m;
}

TEST(CullPlanningPhaseReads, ReadsAndSearchesBeforeThePlanExit) {
  Messages m = PlanningSession();
  ShadowStore store(1);
  History h(m);
  EXPECT_EQ(planExitBoundaryIndex(h), 15);
  // The four are r1, g1, r3 and r4. The key includes the tool name exactly as spelled, so r7's
  // "Read" is no repeat of r4's "read".
  EXPECT_EQ(cullPlanningPhaseReads(h, &store), 4);

  EXPECT_EQ(ResultOf(m, "r1"), Culled("/src/a.go") + "\n<shadow ref=\"r1\"/>");
  EXPECT_EQ(ResultOf(m, "r2"), Src("b")) << "read again after the plan exit";
  EXPECT_EQ(ResultOf(m, "g1"),
            "[vornami] planning-phase read elided after plan acceptance\n<shadow ref=\"g1\"/>");
  EXPECT_EQ(ResultOf(m, "g2"), "No files found") << "shorter than the note";
  EXPECT_EQ(ResultOf(m, "b1"), "commit 1");
  EXPECT_EQ(ResultOf(m, "r3"), Culled("/src/c.go") + "\n<shadow ref=\"r3\"/>");
  EXPECT_EQ(ResultOf(m, "r4"), Culled("/src/d.go") + "\n<shadow ref=\"r4\"/>");
  EXPECT_EQ(ResultOf(m, "r5"), Src("b") + " again");
  for (const char* id : {"r1", "g1", "r3", "r4"}) {
    ASSERT_TRUE(store.Lookup(id)) << id;
  }
  // A note that was not put in place must leave no entry in the store.
  EXPECT_FALSE(store.Lookup("g2"));
  EXPECT_EQ(store.Lookup("r1")->Original, Src("a"));
  EXPECT_EQ(store.Lookup("g1")->ToolName, "Grep");

  // A fresh History over the edited messages finds results that already start with the note prefix
  // and skips them.
  History again(m);
  EXPECT_EQ(cullPlanningPhaseReads(again, &store), 0) << "culled results are not culled again";
}

TEST(CullPlanningPhaseReads, NothingWithoutAPlanExitAndOnlyUpToTheLastOne) {
  Messages none = {UserSays("hi")};
  AddRead(none, "r1", "/a.go", Src("a"));
  History h(none);
  EXPECT_EQ(planExitBoundaryIndex(h), -1);
  EXPECT_EQ(cullPlanningPhaseReads(h, nullptr), 0);

  // Without an opening message, the exits are at 2 and 6. The boundary is the later one, so r2 at
  // 4 and 5 is culled although it follows the first exit.
  Messages m;
  AddRead(m, "r1", "/a.go", Src("a"));
  AddPlanExit(m, "p1");
  AddRead(m, "r2", "/b.go", Src("b"));
  AddPlanExit(m, "p2");
  AddRead(m, "r3", "/c.go", Src("c"));
  History h2(m);
  EXPECT_EQ(cullPlanningPhaseReads(h2, nullptr), 2);
  EXPECT_EQ(ResultOf(m, "r1"), Culled("/a.go")) << "no store: no reference";
  EXPECT_EQ(ResultOf(m, "r2"), Culled("/b.go"));
  EXPECT_EQ(ResultOf(m, "r3"), Src("c"));
}

TEST(CullPlanningPhaseReads, ARepeatThatWasCollapsedStillCounts) {
  Messages m;
  AddRead(m, "r1", "/a.go", Src("a"));
  AddPlanExit(m, "p1");
  AddRead(m, "r2", "/a.go", Src("a"));
  History h(m);
  // The collapse has to run first on the same History: r2's result now depends on r1's text, and
  // r2 still counts as a repeat because keys use the input as sent.
  ASSERT_EQ(collapseRedundantToolExchanges(h, nullptr), 1);
  EXPECT_EQ(cullPlanningPhaseReads(h, nullptr), 0);
  EXPECT_EQ(ResultOf(m, "r1"), Src("a")) << "the pointer after the exit leads here";
}

}  // namespace
}  // namespace vornami::optimize

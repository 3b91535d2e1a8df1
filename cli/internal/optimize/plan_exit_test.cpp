#include <gtest/gtest.h>

#include "optimize/internal/curator_passes.h"
#include "optimize/internal/test_conversation.h"
#include "optimize/shadow.h"

namespace vornami::optimize {
namespace {

using namespace testconv;

std::string Culled(std::string_view path) {
  return "[vornami] planning-phase read of " + std::string(path) +
         " elided after plan acceptance — re-run the tool if you need it";
}

void AddPlanExit(Messages& m, std::string_view id) {
  AddCall(m, id, "ExitPlanMode", R"({"plan":"1. fix"})", "User has approved your plan.");
}

// Planning-phase reads and searches, the plan exit, then work that repeats
// some of the calls.
Messages PlanningSession() {
  Messages m = {UserSays("plan a fix for the retry bug")};
  AddRead(m, "r1", "/src/a.go", "package a");
  AddRead(m, "r2", "/src/b.go", "package b");
  AddCall(m, "g1", "Grep", R"({"pattern":"retry"})", "src/a.go:12: retry()");
  AddCall(m, "b1", "Bash", R"({"command":"git log -1"})", "commit 1");
  AddRead(m, "r3", "/src/c.go", "package c", R"("offset":0)");
  m.push_back(Assistant({Call("r4", "read", R"({"file_path":"/src/d.go"})")}));
  m.push_back(User({Result("r4", "package d")}));
  AddPlanExit(m, "p1");
  AddRead(m, "r5", "/src/b.go", "package b, again");   // the same call as r2
  AddRead(m, "r6", "/src/c.go", "package c", R"("offset":10)");  // other input than r3
  m.push_back(Assistant({Call("r7", "Read", R"({"file_path":"/src/d.go"})")}));  // other name than r4
  m.push_back(User({Result("r7", "package d")}));
  return m;
}

TEST(CullPlanningPhaseReads, ReadsAndSearchesBeforeThePlanExit) {
  Messages m = PlanningSession();
  ShadowStore store(1);
  History h(m);
  EXPECT_EQ(planExitBoundaryIndex(h), 13);
  EXPECT_EQ(cullPlanningPhaseReads(h, &store), 4);

  EXPECT_EQ(ResultOf(m, "r1"), Culled("/src/a.go") + "\n<shadow ref=\"r1\"/>");
  EXPECT_EQ(ResultOf(m, "r2"), "package b") << "read again after the plan exit";
  EXPECT_EQ(ResultOf(m, "g1"),
            "[vornami] planning-phase read elided after plan acceptance\n<shadow ref=\"g1\"/>");
  EXPECT_EQ(ResultOf(m, "b1"), "commit 1");
  EXPECT_EQ(ResultOf(m, "r3"), Culled("/src/c.go") + "\n<shadow ref=\"r3\"/>");
  EXPECT_EQ(ResultOf(m, "r4"), Culled("/src/d.go") + "\n<shadow ref=\"r4\"/>");
  EXPECT_EQ(ResultOf(m, "r5"), "package b, again");
  for (const char* id : {"r1", "g1", "r3", "r4"}) {
    ASSERT_TRUE(store.Lookup(id)) << id;
  }
  EXPECT_EQ(store.Lookup("r1")->Original, "package a");
  EXPECT_EQ(store.Lookup("g1")->ToolName, "Grep");

  History again(m);
  EXPECT_EQ(cullPlanningPhaseReads(again, &store), 0) << "culled results are not culled again";
}

TEST(CullPlanningPhaseReads, NothingWithoutAPlanExitAndOnlyUpToTheLastOne) {
  Messages none = {UserSays("hi")};
  AddRead(none, "r1", "/a.go", "a");
  History h(none);
  EXPECT_EQ(planExitBoundaryIndex(h), -1);
  EXPECT_EQ(cullPlanningPhaseReads(h, nullptr), 0);

  Messages m;
  AddRead(m, "r1", "/a.go", "a");
  AddPlanExit(m, "p1");
  AddRead(m, "r2", "/b.go", "b");
  AddPlanExit(m, "p2");
  AddRead(m, "r3", "/c.go", "c");
  History h2(m);
  EXPECT_EQ(cullPlanningPhaseReads(h2, nullptr), 2);
  EXPECT_EQ(ResultOf(m, "r1"), Culled("/a.go")) << "no store: no reference";
  EXPECT_EQ(ResultOf(m, "r2"), Culled("/b.go"));
  EXPECT_EQ(ResultOf(m, "r3"), "c");
}

TEST(CullPlanningPhaseReads, ARepeatThatWasCollapsedStillCounts) {
  Messages m;
  AddRead(m, "r1", "/a.go", "package a");
  AddPlanExit(m, "p1");
  AddRead(m, "r2", "/a.go", "package a");
  History h(m);
  ASSERT_EQ(collapseRedundantToolExchanges(h, nullptr), 1);
  EXPECT_EQ(cullPlanningPhaseReads(h, nullptr), 0);
  EXPECT_EQ(ResultOf(m, "r1"), "package a") << "the pointer after the exit leads here";
}

}  // namespace
}  // namespace vornami::optimize

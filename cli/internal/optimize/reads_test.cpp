#include <gtest/gtest.h>

#include "optimize/curator.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/internal/test_conversation.h"
#include "optimize/shadow.h"
#include "optimize/structure_map.h"

namespace vornami::optimize {
namespace {

using namespace testconv;

// Room enough for every header, pointer and map.
constexpr int64_t kRoom = int64_t{1} << 30;

constexpr std::string_view kStub =
    "File unchanged since your last Read. Refer to that earlier tool_result instead.";

TEST(LinkUnchangedStubs, StubsPointAtTheLastRealRead) {
  Messages m = {UserSays("go")};
  AddRead(m, "r1", "/a.go", "package a // v1");
  AddRead(m, "r2", "/a.go", "package a // v2");
  AddRead(m, "s1", "/a.go", kStub);
  AddRead(m, "s2", "/a.go", kStub);
  AddRead(m, "s3", "/b.go", kStub);
  ShadowStore store(1);
  History h(m);
  EXPECT_EQ(linkUnchangedStubs(h, &store), 2);

  const std::string link = "[Unchanged — see consolidated read of /a.go]\n<shadow ref=\"r2\"/>";
  EXPECT_EQ(ResultOf(m, "s1"), link);
  EXPECT_EQ(ResultOf(m, "s2"), link);
  EXPECT_EQ(ResultOf(m, "s3"), kStub) << "no real read of /b.go";
  EXPECT_EQ(ResultOf(m, "r2"), "package a // v2");
  EXPECT_EQ(store.Lookup("r2")->Original, "package a // v2");
  EXPECT_EQ(store.Lookup("r2")->ToolName, "Read");
  const std::vector<OffloadedRead> want = {
      {.ToolUseID = "s1", .FilePath = "/a.go", .Mechanism = "stub_linked", .SourceTurn = 6, .Recoverable = true},
      {.ToolUseID = "s2", .FilePath = "/a.go", .Mechanism = "stub_linked", .SourceTurn = 8, .Recoverable = true},
  };
  EXPECT_EQ(store.DrainOffloads(), want);

  Messages again = m;
  History without(again);
  EXPECT_EQ(linkUnchangedStubs(without, nullptr), 0);
}

// Reads of /a.go at the given offsets and limits, followed by three other
// exchanges: the recency window of tier 0 (3 exchanges). With
// `last_is_recent` the last read comes after them, inside the window.
Messages ReadsOfOneFile(const std::vector<std::pair<int, int>>& ranges, bool last_is_recent) {
  Messages m = {UserSays("go")};
  auto add = [&](size_t k) {
    std::string extra = "\"offset\":" + std::to_string(ranges[k].first) + ",\"limit\":" +
                        std::to_string(ranges[k].second);
    AddRead(m, "r" + std::to_string(k + 1), "/a.go", "text at " + std::to_string(ranges[k].first), extra);
  };
  const size_t older = last_is_recent ? ranges.size() - 1 : ranges.size();
  for (size_t k = 0; k < older; ++k) add(k);
  for (int t = 0; t < 3; ++t) AddCall(m, "c" + std::to_string(t), "Bash", R"({"command":"ls"})", "ok");
  if (last_is_recent) add(ranges.size() - 1);
  return m;
}

TEST(ConsolidateReads, OlderReadsOfOneFileMergeInOffsetOrder) {
  Messages m = ReadsOfOneFile({{200, 100}, {0, 100}, {400, 0}}, false);
  ShadowStore store(1);
  History h(m);
  int64_t room = kRoom;
  consolidateReads(h, &store, 0, room);

  EXPECT_EQ(ResultOf(m, "r2"),
            "=== /a.go (consolidated from 3 reads) ===\n"
            "\n=== lines 0-100 ===\ntext at 0\n"
            "\n=== lines 200-300 ===\ntext at 200\n"
            "\n=== lines 400+ ===\ntext at 400\n");
  EXPECT_EQ(ResultOf(m, "r1"), "[Consolidated into earlier read of /a.go]\n<shadow ref=\"r1\"/>");
  EXPECT_EQ(ResultOf(m, "r3"), "[Consolidated into earlier read of /a.go]\n<shadow ref=\"r3\"/>");
  EXPECT_EQ(store.Lookup("r1")->Original, "text at 200");
  EXPECT_EQ(store.Lookup("r2")->Original, "text at 0");
  auto offloads = store.DrainOffloads();
  ASSERT_EQ(offloads.size(), 3u);
  EXPECT_EQ(offloads[0].ToolUseID, "r2");
  EXPECT_EQ(offloads[0].Mechanism, "consolidated");
}

TEST(ConsolidateReads, WholeReadsHaveNoRangeLineAndNoStoreNoReference) {
  Messages m = ReadsOfOneFile({{0, 0}, {0, 0}}, false);
  History h(m);
  int64_t room = kRoom;
  consolidateReads(h, nullptr, 0, room);
  EXPECT_EQ(ResultOf(m, "r1"), "=== /a.go (consolidated from 2 reads) ===\ntext at 0\ntext at 0\n");
  EXPECT_EQ(ResultOf(m, "r2"), "[Consolidated into earlier read of /a.go]");
}

TEST(ConsolidateReads, AReadInTheRecencyWindowKeepsTheFileWhole) {
  Messages m = ReadsOfOneFile({{0, 100}, {200, 100}}, true);
  const Messages before = m;
  History h(m);
  int64_t room = kRoom;
  consolidateReads(h, nullptr, 0, room);
  EXPECT_EQ(Contents(m), Contents(before));

  // Two old reads, then four user turns: eight messages stay as they are,
  // a ninth lets the reads merge.
  Messages few;
  few.push_back(Assistant({Call("r1", "Read", R"({"file_path":"/a.go"})")}));
  few.push_back(User({Result("r1", "x")}));
  few.push_back(Assistant({Call("r2", "Read", R"({"file_path":"/a.go"})")}));
  few.push_back(User({Result("r2", "x")}));
  for (int t = 0; t < 4; ++t) few.push_back(UserSays("more"));
  const Messages few_before = few;
  History h2(few);
  int64_t room2 = kRoom;
  consolidateReads(h2, nullptr, 0, room2);
  EXPECT_EQ(Contents(few), Contents(few_before));
  few.push_back(UserSays("more"));
  History h3(few);
  int64_t room3 = kRoom;
  consolidateReads(h3, nullptr, 0, room3);
  EXPECT_EQ(ResultOf(few, "r2"), "[Consolidated into earlier read of /a.go]");
}

std::string GoFile(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += i % 10 == 0 ? "func F" + std::to_string(i) + "() {\n" : "\tx++\n";
  }
  text.pop_back();
  return text;
}

// What a map and its line break add to a result as written.
int64_t MapBytes(const std::string& map) {
  return static_cast<int64_t>(mustMarshal(map + "\n").text().size()) - 2;
}

TEST(InjectStructureMaps, LongReadsGetTheMapOfTheirFile) {
  const std::string short_file = GoFile(499);
  const std::string long_file = GoFile(500);
  Messages m = {UserSays("go")};
  AddRead(m, "short", "/s.go", short_file);
  AddRead(m, "long", "/l.go", long_file);
  AddRead(m, "cut", "/c.go", long_file + "\n[truncated — showing ~1 of 2 lines]");
  AddRead(m, "mapped", "/m.go", "[Structure: 1 items]\n" + long_file);
  AddRead(m, "text", "/notes.xyz", long_file);
  AddCall(m, "bash", "Bash", R"({"command":"cat /l.go"})", long_file);
  History h(m);
  int64_t room = kRoom;
  injectStructureMaps(h, 500, room);

  const std::string map = ExtractStructureMap(long_file, "/l.go");
  ASSERT_FALSE(map.empty());
  EXPECT_EQ(ResultOf(m, "long"), map + "\n" + long_file);
  EXPECT_EQ(ResultOf(m, "short"), short_file);
  EXPECT_EQ(ResultOf(m, "cut"), long_file + "\n[truncated — showing ~1 of 2 lines]");
  EXPECT_EQ(ResultOf(m, "mapped"), "[Structure: 1 items]\n" + long_file);
  EXPECT_EQ(ResultOf(m, "text"), long_file) << "no map for an unknown extension";
  EXPECT_EQ(ResultOf(m, "bash"), long_file) << "only file reads";
  EXPECT_EQ(room, kRoom - MapBytes(map));
}

// What the additive passes put in comes out of the room they are given; what
// does not fit stays out, and the history is no larger than the room allows.
TEST(AdditivePasses, AddNoMoreThanTheRoom) {
  const std::string long_file = GoFile(500);
  const int64_t map_bytes = MapBytes(ExtractStructureMap(long_file, "/l.go"));
  for (int64_t room : {map_bytes - 1, map_bytes}) {
    Messages m = {UserSays("go")};
    AddRead(m, "long", "/l.go", long_file);
    History h(m);
    int64_t left = room;
    injectStructureMaps(h, 500, left);
    EXPECT_EQ(ResultOf(m, "long") != long_file, room == map_bytes) << room;
    EXPECT_EQ(left, room == map_bytes ? 0 : room) << room;
  }

  for (int64_t room : {int64_t{0}, kRoom}) {
    Messages m = ReadsOfOneFile({{0, 100}, {200, 100}}, false);
    const int64_t before = totalMsgBytes(m);
    History h(m);
    int64_t left = room;
    consolidateReads(h, nullptr, 0, left);
    EXPECT_EQ(ResultOf(m, "r2") == "[Consolidated into earlier read of /a.go]", room == kRoom) << room;
    EXPECT_EQ(totalMsgBytes(m) - before, room - left) << room;
  }
}

}  // namespace
}  // namespace vornami::optimize

/*
 * Pins the exact strings and merge results of the note helpers: size rounding, the web activity
 * and planning notes, the JSON form of the records, and how recoveries accumulate across calls.
 * Expected texts are compared whole, so a change of wording, spacing or field order in the
 * formatters fails here.
 */
#include "connect/internal/notes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::connect {
namespace {

TEST(HumanizeBytesTest, Boundaries) {
  EXPECT_EQ(humanizeBytes(0), "0 B");
  EXPECT_EQ(humanizeBytes(1023), "1023 B");
  EXPECT_EQ(humanizeBytes(1024), "1.0 KB");
  EXPECT_EQ(humanizeBytes(1'048'575), "1024.0 KB");
  EXPECT_EQ(humanizeBytes(1'048'576), "1.0 MB");
  // 5500000 / 1048576 is about 5.245, which one decimal place turns into 5.2.
  EXPECT_EQ(humanizeBytes(5'500'000), "5.2 MB");
}

TEST(WebActivityTest, SearchesAndFetches) {
  // The second fetch has no size, so its line carries no parentheses, and the planning entry must
  // leave no line at all.
  std::vector<metaRecovery> list = {
      {.type = "web_search", .key = "go 1.22 \"range\"", .results = {"https://a.example", "https://b.example"}},
      {.type = "web_fetch", .key = "https://a.example/p", .bytes = 2048, .low_quality = true, .detail = "app shell"},
      {.type = "web_fetch", .key = "https://c.example"},
      {.type = "planning", .key = "ignored"},
  };
  EXPECT_EQ(formatWebActivity(list),
            "web activity this turn:\n"
            "🔍 search \"go 1.22 \\\"range\\\"\"\n"
            "   → https://a.example\n"
            "   → https://b.example\n"
            "📄 fetch https://a.example/p (2.0 KB) — low quality: app shell\n"
            "📄 fetch https://c.example");
  EXPECT_EQ(formatWebActivity({}), "");
}

// Four records go in and two come out: the second search for q repeats a type and key, and
// tool_repair is not a web type. The surviving search keeps u1 from its first occurrence.
TEST(WebActivityTest, AppendKeepsEachSearchAndFetchOnce) {
  const std::string meta =
      R"({"recoveries":[{"type":"web_search","key":"q","results":["u1"]},)"
      R"({"type":"web_fetch","key":"u1","bytes":10,"low_quality":true,"detail":"thin"},)"
      R"({"type":"web_search","key":"q"},{"type":"tool_repair","key":"Read"}],"other":1})";
  auto list = appendWebRecoveries({}, meta);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (metaRecovery{.type = "web_search", .key = "q", .results = {"u1"}}));
  EXPECT_EQ(list[1], (metaRecovery{.type = "web_fetch", .key = "u1", .bytes = 10,
                                   .low_quality = true, .detail = "thin"}));
  // Merging the same meta again must change nothing, since both pairs are already in the list.
  EXPECT_EQ(appendWebRecoveries(list, meta), list);

  // Covers text that is not JSON, a recoveries value that is not an array, and an element whose
  // type is not a string; each must leave the list intact.
  for (const char* bad : {"not json", R"({"recoveries":{}})", R"({"recoveries":[{"type":1}]})"}) {
    EXPECT_EQ(appendWebRecoveries(list, bad), list) << bad;
  }
  EXPECT_EQ(appendWebRecoveries(list, "{}"), list);
}

TEST(WebActivityTest, RecordRoundTrip) {
  metaRecovery rec{.type = "web_fetch", .key = "u"};
  EXPECT_EQ(rec.ToJSON(), R"({"type":"web_fetch","key":"u"})");
  rec.results = {"a"};
  rec.bytes = 3;
  rec.low_quality = true;
  rec.detail = "d";
  EXPECT_EQ(metaRecovery::FromJSON(rec.ToJSON()).value(), rec);
  // Unlike a recovery, a planning record writes its empty model and decomposition_text too.
  EXPECT_EQ((metaPlanning{.mode = "m", .elapsed_ms = 5}.ToJSON()),
            R"({"mode":"m","model":"","elapsed_ms":5,"decomposition_text":""})");
}

TEST(PlanningNoteTest, Forms) {
  EXPECT_EQ(formatPlanning(std::nullopt), "");
  EXPECT_EQ(formatPlanning(metaPlanning{}), "planned (guidance)");
  EXPECT_EQ(formatPlanning(metaPlanning{.mode = "M", .model = "X", .elapsed_ms = 120}),
            "planned (M, X, 120ms)");
  // The newline between the two steps survives; only the two at the end are cut.
  EXPECT_EQ(formatPlanning(metaPlanning{.elapsed_ms = 7, .decomposition_text = "1. Read a\n2. Edit a\n\n"}),
            "planned (guidance, 7ms):\n1. Read a\n2. Edit a");
  // Text made only of whitespace counts as absent, so neither the colon nor a second line appears.
  EXPECT_EQ(formatPlanning(metaPlanning{.mode = "decomposition", .decomposition_text = " \n\t"}),
            "planned (decomposition)");
}

}  // namespace
}  // namespace vornami::connect

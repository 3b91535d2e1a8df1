/*
 * Checks result truncation from its small helpers up to the whole pass over a conversation. The
 * first tests pin path parsing, the search map and the two cutting functions to exact strings, so
 * a change of wording or of line counting shows up there. Later tests build a message list with
 * the testconv helpers, wrap it in a History, run truncateToolResults and read the results back
 * from the same messages. Where a whole result is compared, its expected text is usually put
 * together from the already pinned truncateStringWithStructMap and from Note.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/internal/test_conversation.h"
#include "optimize/shadow.h"

namespace vornami::optimize {
namespace {

using namespace testconv;

// Spells out the retained note in full instead of calling retainedNote, so a change of its wording
// fails here. The size is that of the text before the cut.
std::string Note(std::string_view id, size_t bytes) {
  return fmt::format("\n<shadow ref=\"{}\">full content retained — {} bytes</shadow>", id, bytes);
}

TEST(SearchPaths, ParsingGroupingAndExtensions) {
  // The two summary lines go by their prefixes, "No matches in vendor/" despite its slash, and
  // README goes because it holds neither "/" nor ".".
  EXPECT_EQ(parseSearchPaths("Found 3 files\n  src/a.go \nREADME\nNo matches in vendor/\n\nb.txt\n"),
            (std::vector<std::string>{"src/a.go", "b.txt"}));
  struct Case {
    std::string path;
    // Expected folder at depth 2.
    std::string top;
    // Expected extension with its dot, or empty when the last part of the path has none.
    std::string ext;
  };
  // "/etc/x.conf" splits into "", "etc" and "x.conf", so its first two parts join to "/etc".
  // "a/b.json" has only two parts and falls back to the text before its last slash. The dot in
  // "dir.d" is before the last slash and so gives no extension.
  const Case cases[] = {
      {"a/b/c/d.txt", "a/b", ".txt"}, {"a/b.json", "a", ".json"}, {"file.md", ".", ".md"},
      {"/etc/x.conf", "/etc", ".conf"}, {"dir.d/Makefile", "dir.d", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(searchTopDirs(c.path, 2), c.top) << c.path;
    EXPECT_EQ(searchPathExt(c.path), c.ext) << c.path;
  }
}

// The folders are found by walking to the depth-th "/": the same as joining
// the parts of the path split at every "/".
TEST(SearchPaths, TopFoldersAsSplitParts) {
  // The plain reference version. Depth 0 joins nothing and gives "", while a negative depth skips
  // the first return and drops just the last part. An empty path must split into one empty part,
  // or the last join would count below zero.
  auto split_join = [](std::string_view path, int depth) {
    const std::vector<std::string_view> parts = base::Split(path, "/");
    auto join = [&](size_t n) {
      std::string out;
      for (size_t k = 0; k < n; ++k) {
        if (k > 0) out += '/';
        out += parts[k];
      }
      return out;
    };
    if (depth >= 0 && parts.size() > static_cast<size_t>(depth)) return join(static_cast<size_t>(depth));
    if (parts.size() == 1) return std::string(".");
    return join(parts.size() - 1);
  };
  // Empty parts count like others: "//" splits into three of them, so depth 1 gives "" and depth 2
  // gives "/".
  for (std::string_view path : {"", "/", "//", "a", "a/", "/a", "a//b", "a/b/c/d", "/x/y/", "dir.d/Makefile"}) {
    for (int depth : {-1, 0, 1, 2, 3, 5}) {
      EXPECT_EQ(searchTopDirs(path, depth), split_join(path, depth)) << path << " at " << depth;
    }
  }
}

// Extensions are lowered before they are looked up, characters beyond ASCII
// included: the Kelvin sign lowers to "k", so ".\u212AT" names Kotlin.
TEST(BuildSearchStructureMap, ExtensionsLoweredInFull) {
  std::string text;
  // ".swiftx" has seven characters, one more than the lookup buffer holds, and must be refused by
  // length, not cut to ".swift". In the last path the character beyond ASCII is in the file name,
  // so its extension still takes the ASCII route.
  for (const char* s : {"a/x.GO", "b/y.\xE2\x84\xAAT", "c/z.Swift", "d/w.swiftx", "e/v.pyc", "f/u.",
                        "g/t.h", "h/\xC3\x89.CSS"}) {
    text += std::string(s) + "\n";
  }
  // Brings the list to 16 paths; the eight above alone are under the minimum of 15 and would give
  // an empty map.
  for (int i = 0; i < 8; ++i) text += "data/f" + std::to_string(i) + ".csv\n";
  const std::string map = buildSearchStructureMap(text, "Glob");
  // Lowering is for the lookup only: the map prints the paths in their original case, in byte
  // order.
  EXPECT_NE(map.find("Source code (5 files):\n  a/x.GO\n  b/y.\xE2\x84\xAAT\n  c/z.Swift\n  g/t.h\n"
                     "  h/\xC3\x89.CSS\n\n"),
            std::string::npos)
      << map;
  // The eight .csv files plus "d/w.swiftx", "e/v.pyc" and "f/u.".
  EXPECT_NE(map.find("Data/other files (11 files"), std::string::npos) << map;
}

TEST(BuildSearchStructureMap, SourcesSortedOthersGroupedByFolder) {
  std::string text = "Found 40 files\n";
  for (const char* s : {"z/main.go", "a/App.TSX", "lib/util.py", "b/run.sh", "c/q.SQL", "d/x.rs"}) {
    text += std::string(s) + "\n";
  }
  // 34 other files in 12 folders: 12 in data/one, 2 in each of data/f0..data/f10.
  for (int i = 0; i < 12; ++i) text += "data/one/f" + std::to_string(i) + ".csv\n";
  // Equal counts keep the order of the folder names, so "data/f10" comes before "data/f2" and the
  // two folders past the cap of ten are "data/f8" and "data/f9".
  for (int d = 0; d < 11; ++d) {
    for (int i = 0; i < 2; ++i) text += fmt::format("data/f{}/r{}.bin\n", d, i);
  }
  const std::string map = buildSearchStructureMap(text, "Glob");
  EXPECT_TRUE(map.starts_with("[Glob results: 40 files — categorized for relevance]\n\n"
                              "Source code (6 files):\n  a/App.TSX\n  b/run.sh\n  c/q.SQL\n"
                              "  d/x.rs\n  lib/util.py\n  z/main.go\n\n"
                              "Data/other files (34 files, grouped by directory):\n"
                              "  data/one/ (12 files)\n"))
      << map;
  EXPECT_TRUE(map.ends_with("  ... (2 more directories)\n")) << map;
  // Header and blank line, then eight for the sources (heading, six files, blank line), the second
  // heading, ten folders and the closing count: 22.
  EXPECT_EQ(std::count(map.begin(), map.end(), '\n'), 2 + 8 + 1 + 10 + 1);

  std::string few = "Found 14 files\n";
  for (int i = 0; i < 14; ++i) few += "src/f" + std::to_string(i) + ".go\n";
  EXPECT_EQ(buildSearchStructureMap(few, "Grep"), "");
}

TEST(TruncateStringWithStructMap, CutsAtTheLimitAndAppendsTheMap) {
  // A text of exactly the limit comes back as it is, and the map is not added either.
  EXPECT_EQ(truncateStringWithStructMap("a\nb\nc\nd", 7, "MAP"), "a\nb\nc\nd");
  // The head "a\nb" holds one newline, so one line counts as shown. The rest holds two more, which
  // makes 1 + 2 + 1 = 4 lines. The offset is the count of newlines shown, so a line cut in the
  // middle is not skipped.
  EXPECT_EQ(truncateStringWithStructMap("a\nb\nc\nd", 3, ""),
            "a\nb\n[truncated — showing ~1 of 4 lines (7 chars total). Use Read with offset=1 "
            "limit=100 to continue reading.]");
  EXPECT_EQ(truncateStringWithStructMap("a\nb\nc\nd", 3, "MAP"),
            "a\nb\n[truncated — showing ~1 of 4 lines (7 chars total). Use Read with offset=1 "
            "limit=100 to continue reading.]\nMAP");
}

// 4000 bytes at a limit of 1000 is exactly four times, the smallest read that gets the overview;
// at 1001 the bound is 4004 and the same text is cut plainly.
TEST(TruncateWithStructMapFirst, OverviewForLargeReadsAndSearches) {
  const std::string text = Lines(4000);
  const int64_t lines = lineCount(text);
  const std::string header = fmt::format(
      "[File overview — {} lines, 4000 bytes. Structure map shown first; use Read with "
      "offset/limit to view specific sections.]\n\n",
      lines);
  const std::string map = "[Structure: 1 items]\nL1: func A\n";
  // The preview gets what the limit leaves after header, map and the fixed reserve of 120 bytes.
  const int64_t room = 1000 - static_cast<int64_t>(map.size() + header.size() + 120);
  const std::string preview = text.substr(0, static_cast<size_t>(room));
  const int64_t shown = std::count(preview.begin(), preview.end(), '\n');
  EXPECT_EQ(truncateWithStructMapFirst(text, 1000, 1000, map, "Read", true),
            header + map + fmt::format("\n\n[Preview — first ~{} of {} lines:]\n", shown, lines) +
                preview +
                fmt::format("\n[... truncated. Use Read with offset={} limit=100 to continue.]", shown));

  // The map and the reserve alone exceed 1000, so the room is negative and no preview follows. The
  // map is still printed whole, since this function never shortens it.
  const std::string huge_map(900, 'm');
  EXPECT_EQ(truncateWithStructMapFirst(text, 1000, 1000, huge_map, "read", true),
            header + huge_map +
                fmt::format("\n[Content too large for preview — {} lines, 4000 bytes. Use Read with "
                            "offset/limit to view sections.]",
                            lines));

  // Under four times the limit a read is cut plainly, the map at the end.
  EXPECT_EQ(truncateWithStructMapFirst(text, 1001, 1001, map, "Read", true),
            truncateStringWithStructMap(text, 1001, map));

  // A search needs no fourfold size: 4000 bytes at a limit of 2000 already get the overview.
  const std::string search_header = fmt::format(
      "[Search results overview — {} lines, 4000 bytes. Categorized map shown; use "
      "Request_Context to recover full list.]\n\n",
      lines);
  EXPECT_TRUE(truncateWithStructMapFirst(text, 2000, 2000, map, "Grep", true).starts_with(search_header));
  EXPECT_TRUE(truncateWithStructMapFirst(text, 2000, 2000, map, "Grep", false)
                  .starts_with(fmt::format("[Search results overview — {} lines, 4000 bytes. "
                                           "Categorized map shown.]\n\n",
                                           lines)))
      << "without a store nothing can be recovered";
}

// A question, an old shell result, five more turns, and a read inside the
// window of the critical tier (6 exchanges).
Messages Session(const std::string& old_text, const std::string& read_text) {
  // Each call adds two messages, the call and its result. After the question at index 0, the old
  // result is at index 2 and the read's result at index 14.
  Messages m = {UserSays("go")};
  AddCall(m, "old", "Bash", R"({"command":"make"})", old_text);
  for (int t = 0; t < 5; ++t) AddCall(m, "b" + std::to_string(t), "Bash", R"({"command":"ls"})", "ok");
  AddRead(m, "read", "/notes.xyz", read_text);
  return m;
}

TEST(TruncateToolResults, EffectiveLimitsByTierAndRecency) {
  struct Case {
    std::string name;
    int tier;
    int64_t limit;
    size_t old_cut;   // 0: not cut
    size_t read_cut;  // 0: not cut
  };
  // At tier 3 the old result gets 8000 / 3 = 2666 bytes, and 900 / 3 = 300 is raised to 500. The
  // read is inside the window and keeps the full limit.
  const Case cases[] = {
      {"critical: old results at a third", 3, 8000, 2666, 8000},
      {"critical: never below 500", 3, 900, 500, 900},
      {"high: everything at the limit", 2, 8000, 8000, 8000},
  };
  // At a limit of 900 the read is over four times the limit, yet it is cut plainly because its
  // path yields no map.
  const std::string text = Lines(9000);
  for (const auto& c : cases) {
    Messages m = Session(text, text);
    ShadowStore store(1);
    History h(m);
    truncateToolResults(h, c.limit, c.tier, &store);
    for (auto [id, cut] : {std::pair{"old", c.old_cut}, std::pair{"read", c.read_cut}}) {
      const std::string head = text.substr(0, cut);
      const int64_t shown = std::count(head.begin(), head.end(), '\n');
      EXPECT_EQ(ResultOf(m, id),
                head + fmt::format("\n[truncated — showing ~{} of {} lines (9000 chars total). Use "
                                   "Read with offset={} limit=100 to continue reading.]",
                                   shown, lineCount(text), shown) +
                    Note(id, 9000))
          << c.name << " " << id;
      EXPECT_EQ(store.Lookup(id)->Original, text) << c.name;
    }
    // Both originals are stored, but only the read is recorded as an offload. Its turn is the
    // message index of the result.
    const std::vector<OffloadedRead> want = {
        {.ToolUseID = "read", .FilePath = "/notes.xyz", .Mechanism = "truncated", .SourceTurn = 14, .Recoverable = true}};
    EXPECT_EQ(store.DrainOffloads(), want) << c.name;

    // The cut texts with their notes are still longer than the limit, so it is the "[truncated"
    // marker that stops the second pass.
    const auto before = Contents(m);
    History again(m);
    truncateToolResults(again, c.limit, c.tier, &store);
    EXPECT_EQ(Contents(m), before) << c.name << ": cut text is never cut again";
  }
}

TEST(TruncateToolResults, ExactlyAtTheLimitStaysAndNoStoreMeansNoNote) {
  Messages m = Session(Lines(600), Lines(2000));
  History h(m);
  truncateToolResults(h, 600, 2, nullptr);
  EXPECT_EQ(ResultOf(m, "old"), Lines(600));
  EXPECT_EQ(ResultOf(m, "read"), truncateStringWithStructMap(Lines(2000), 600, ""));

  // Just over the limit, the cut text and its notes would be longer.
  Messages just = Session(Lines(601), Lines(700));
  // The cut note alone takes over 100 bytes, so 600 bytes plus notes exceed even the 700 of the
  // read. The pass returns before it stores or records anything.
  ShadowStore store(1);
  History h2(just);
  truncateToolResults(h2, 600, 2, &store);
  EXPECT_EQ(ResultOf(just, "old"), Lines(601));
  EXPECT_EQ(ResultOf(just, "read"), Lines(700));
  EXPECT_FALSE(store.Lookup("read"));
  EXPECT_TRUE(store.DrainOffloads().empty());
}

TEST(TruncateToolResults, LargeReadsAndSearchesGetTheirOverview) {
  std::string go;
  // 40000 bytes pass the overview bound of 4 * 8000 = 32000; the 20000 bytes of "mid" do not.
  for (int i = 0; go.size() < 40000; ++i) go += fmt::format("func F{}() {{\n\treturn\n}}\n", i);
  std::string paths;
  // The 300 source lines take about 6.5 KB in the map, which leaves room for a preview under the
  // limit of 8000. The .csv files add at most ten folder lines and a count.
  for (int i = 0; i < 300; ++i) paths += fmt::format("src/pkg{}/file{}.go\n", i % 7, i);
  for (int i = 0; i < 400; ++i) paths += fmt::format("data/set{}/rows{}.csv\n", i % 30, i);
  // Every source file listed: longer than the limit, so no map at all.
  std::string many_sources;
  for (int i = 0; i < 900; ++i) many_sources += fmt::format("src/pkg{}/file{}.go\n", i % 7, i);
  Messages m = {UserSays("go")};
  AddRead(m, "big", "/src/big.go", go);
  AddRead(m, "mid", "/src/mid.go", go.substr(0, 20000));
  AddCall(m, "grep", "Grep", R"({"pattern":"F"})", paths);
  std::string few;
  for (int i = 0; i < 14; ++i) few += fmt::format("src/f{}.go\n", i);
  few += Lines(9000, "match");  // no path in these lines
  AddCall(m, "few", "Grep", R"({"pattern":"G"})", few);
  AddCall(m, "many", "Glob", R"({"pattern":"**/*.go"})", many_sources);
  ShadowStore store(1);
  History h(m);
  truncateToolResults(h, 8000, 2, &store);

  EXPECT_TRUE(ResultOf(m, "big").starts_with("[File overview — ")) << ResultOf(m, "big").substr(0, 200);
  EXPECT_TRUE(ResultOf(m, "big").ends_with(Note("big", go.size())));
  EXPECT_TRUE(ResultOf(m, "mid").starts_with(go.substr(0, 8000) + "\n[truncated — showing ~"));
  EXPECT_NE(ResultOf(m, "mid").find("]\n[Structure: "), std::string::npos) << "the map at the end";
  EXPECT_TRUE(ResultOf(m, "grep").starts_with("[Search results overview — 701 lines, "));
  EXPECT_NE(ResultOf(m, "grep").find("Source code (300 files):"), std::string::npos);
  EXPECT_NE(ResultOf(m, "grep").find("\n\n[Preview — first ~"), std::string::npos);
  EXPECT_EQ(ResultOf(m, "many"), truncateStringWithStructMap(many_sources, 8000, "") + Note("many", many_sources.size()));
  EXPECT_TRUE(ResultOf(m, "few").starts_with(few.substr(0, 8000) + "\n[truncated"))
      << "no overview below 15 paths";
}

// A memo carried from one request to the next (as the proxy carries it)
// hands back a cut only for what it was cut from: each case changes one
// thing the cut depends on between two requests, and the second must come
// out as it does with nothing carried.
TEST(TruncateToolResults, CutsCarriedInTheMemoMatchCuttingAfresh) {
  std::string go;
  for (int i = 0; go.size() < 40000; ++i) go += fmt::format("func F{}() {{\n\treturn\n}}\n", i);
  // Two long functions: a structure map short enough to show.
  std::string few;
  // Each function is 1214 bytes, so the text has 2428 and a quarter of it is 607.
  for (int i = 0; i < 2; ++i) few += fmt::format("func G{}() {{\n{}}}\n", i, Lines(1200, "\tx :="));
  const auto quarter = static_cast<int64_t>(few.size() / 4);
  // The defaults are the common request; a case names only the fields it changes.
  struct Pass {
    std::string read_path = "/src/big.go";
    std::string read_id = "read";
    int64_t limit = 8000;
    int tier = 2;
    bool store = true;
  };
  struct Case {
    std::string name;
    Pass first, second;
  };
  // The last case runs at limits 707 and 507. A third of either is raised to 500, but 4 * 707 =
  // 2828 is above the 2428 bytes and 4 * 507 = 2028 is not, so only the second gets the overview.
  // A memo tag without the limit itself would return the first cut.
  const Case cases[] = {
      {"the limit", {}, {.limit = 3000}},
      {"the tier", {}, {.tier = 3}},
      {"no store, so no note", {}, {.store = false}},
      {"the read's path", {}, {.read_path = "/notes/big.txt"}},
      {"another id for the same text", {}, {.read_id = "again"}},
      // An old read at the critical tier is cut to 500 bytes under both
      // limits; only the limit decides whether it is large enough for the
      // overview.
      {"the limit alone", {.limit = quarter + 100, .tier = 3}, {.limit = quarter - 100, .tier = 3}},
  };
  auto session = [&](const Pass& p) {
    Messages m = {UserSays("go")};
    AddRead(m, "early", "/src/few.go", few);
    AddCall(m, "old", "Bash", R"({"command":"make"})", Lines(9000));
    for (int t = 0; t < 5; ++t) AddCall(m, "b" + std::to_string(t), "Bash", R"({"command":"ls"})", "ok");
    AddRead(m, p.read_id, p.read_path, go);
    return m;
  };
  // Store and History are new on each call, so the memo is the only thing that can carry over.
  auto cut = [](Messages& m, const Pass& p, translate::ContentMemo* memo) {
    ShadowStore store(1);
    History h(m, memo);
    truncateToolResults(h, p.limit, p.tier, p.store ? &store : nullptr);
  };
  for (const auto& c : cases) {
    translate::ContentMemo memo;
    Messages first = session(c.first);
    cut(first, c.first, &memo);
    memo.Sweep(8 << 20);
    Messages carried = session(c.second);
    cut(carried, c.second, &memo);
    Messages fresh = session(c.second);
    cut(fresh, c.second, nullptr);
    EXPECT_EQ(Contents(carried), Contents(fresh)) << c.name;
    // Without this check a case whose change has no effect on the output would pass even if the
    // memo ignored that change.
    EXPECT_NE(Contents(carried), Contents(first)) << c.name << ": the change shows in the cut";
  }
}

TEST(TruncateToolResults, EachLongPartOfAListIsCut) {
  const std::string a = Lines(2000, "a");
  const std::string b = Lines(3000, "b");
  Messages m = {UserSays("go")};
  m.push_back(Assistant({Call("t", "WebFetch", R"({"url":"https://x"})")}));
  m.push_back(User({ResultParts("t", {a, "short", b})}));
  ShadowStore store(1);
  History h(m);
  truncateToolResults(h, 600, 2, &store);

  // The raw JSON is compared, so the order of the fields, "text" before "type", is part of what is
  // expected.
  json::Writer w;
  w.BeginArray();
  // Each note gives the size of its own part, while the id they share leads to the joined text of
  // 5005 bytes.
  w.BeginObject().Field("text", truncateStringWithStructMap(a, 600, "") + Note("t", 2000)).Field("type", "text").EndObject();
  w.BeginObject().Field("text", "short").Field("type", "text").EndObject();
  w.BeginObject().Field("text", truncateStringWithStructMap(b, 600, "") + Note("t", 3000)).Field("type", "text").EndObject();
  w.EndArray();
  EXPECT_EQ(FindBlock(m, "tool_result", "t").content.text(), w.Take());
  EXPECT_EQ(store.Lookup("t")->Original, a + "short" + b) << "every part's text, once";
}

}  // namespace
}  // namespace vornami::optimize

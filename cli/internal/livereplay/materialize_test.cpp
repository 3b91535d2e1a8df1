/*
 * Checks that the embedded scenario material reaches the disk unchanged, when an existing folder
 * is reused or rewritten, and that the table behind it is well formed. The materialize tests each
 * work in a temporary home of their own, so they share no state and can run in any order. They
 * call the writer once or more, disturb the version folder between or before the calls, and look
 * at the resulting files, modes and links. The remaining tests need no disk: they inspect the
 * sorted embedded table and the generated tool list directly.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "livereplay/catalogue.h"
#include "livereplay/internal/embedded.h"
#include "livereplay/internal/heavy_tools.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

namespace fs = std::filesystem;

// The version is written out instead of taken from kHarnessVersion, so raising that constant makes
// these tests fail until this path is changed too.
fs::path materialVersionDir(const testutil::TempDir& home) { return home / ".vornami" / "eval-scenarios" / "v4"; }

TEST(Materialize, WritesEveryEmbeddedFileOnceWithPrivateFolders) {
  testutil::TempDir home("mat");
  auto root = materializeScenariosIn(home.path().string());
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(fs::path(*root), materialVersionDir(home) / "testdata");
  EXPECT_EQ(testutil::ReadText(materialVersionDir(home) / ".materialized"), "ok\n");
  // With an empty table the loop below would check nothing and still pass.
  ASSERT_FALSE(embeddedTree().empty());
  for (const auto& f : embeddedTree()) {
    auto p = materialVersionDir(home) / std::string(f.Path);
    ASSERT_EQ(testutil::ReadText(p), f.Data) << f.Path;
    EXPECT_EQ(testutil::FileMode(p.parent_path()), 0700u) << p.parent_path();
  }
  for (const auto& g : generatedMaterial()) {
    // Make is called a second time here, so the comparison also requires the generator to return
    // the same bytes on each call.
    EXPECT_EQ(testutil::ReadText(materialVersionDir(home) / std::string(g.Path)), g.Make()) << g.Path;
  }
  EXPECT_EQ(testutil::FileMode(materialVersionDir(home)), 0700u);
}

TEST(Materialize, PresentSentinelSkipsWritingMissingOrDamagedRewrites) {
  testutil::TempDir home("mat");
  ASSERT_TRUE(materializeScenariosIn(home.path().string()));
  const auto claude = materialVersionDir(home) / "testdata/claude_md_compliance/frozen/CLAUDE.md";
  const auto stray = materialVersionDir(home) / "testdata/stray.txt";

  // Sentinel present: a hand-deleted file stays deleted.
  fs::remove(claude);
  ASSERT_TRUE(materializeScenariosIn(home.path().string()));
  EXPECT_FALSE(fs::exists(claude));

  struct sentinelCase {
    const char* label;
    void (*spoil)(const fs::path& sentinel);
  };
  // Each entry fails a different test in sentinelIntact: lstat finds nothing, the size is 1
  // instead of 3, or the path is not a regular file.
  const sentinelCase cases[] = {
      {"missing", [](const fs::path& s) { fs::remove(s); }},
      {"damaged", [](const fs::path& s) { testutil::WriteText(s, "o"); }},
      {"a folder", [](const fs::path& s) {
         fs::remove(s);
         fs::create_directory(s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Has to be written in each round, because the rewrite of the round before wiped it. The
    // removal below does nothing in the first round, where the file is already gone, and in later
    // rounds it deletes the restored copy.
    testutil::WriteText(stray, "left over");
    fs::remove(claude);
    c.spoil(materialVersionDir(home) / ".materialized");
    ASSERT_TRUE(materializeScenariosIn(home.path().string()));
    EXPECT_TRUE(fs::exists(claude));
    EXPECT_FALSE(fs::exists(stray)) << "the version folder is wiped before it is written";
    EXPECT_EQ(testutil::ReadText(materialVersionDir(home) / ".materialized"), "ok\n");
  }
}

TEST(Materialize, NeverTouchesWhatALinkInsideItsFolderPointsTo) {
  testutil::TempDir home("mat");
  testutil::TempDir outside("outside");
  testutil::WriteText(outside / "keep.txt", "mine");
  fs::create_directories(materialVersionDir(home) / "testdata");
  // A link planted where a snapshot folder goes, and no sentinel.
  fs::create_directory_symlink(outside.path(), materialVersionDir(home) / "testdata" / "bug_diagnosis");
  ASSERT_TRUE(materializeScenariosIn(home.path().string()));
  EXPECT_EQ(testutil::ReadText(outside / "keep.txt"), "mine");
  // The snapshot's frozen folder would show up here if the writer had gone through the link.
  EXPECT_FALSE(fs::exists(outside / "frozen"));
  EXPECT_FALSE(fs::is_symlink(materialVersionDir(home) / "testdata" / "bug_diagnosis"));
  EXPECT_TRUE(fs::exists(materialVersionDir(home) / "testdata/bug_diagnosis/frozen/relay/ratelimit.go"));
}

TEST(Materialize, VersionFolderThatIsALinkIsReplacedNotFollowed) {
  testutil::TempDir home("mat");
  testutil::TempDir outside("outside");
  testutil::WriteText(outside / "keep.txt", "mine");
  fs::create_directories(materialVersionDir(home).parent_path());
  fs::create_directory_symlink(outside.path(), materialVersionDir(home));
  // The sentinel path leads through the linked folder, and the folder it points to has no
  // sentinel, so the call goes on to the wipe. That removes the link itself, and a real folder
  // takes its place.
  ASSERT_TRUE(materializeScenariosIn(home.path().string()));
  EXPECT_EQ(testutil::ReadText(outside / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(outside / "testdata"));
  EXPECT_FALSE(fs::is_symlink(materialVersionDir(home)));
}

TEST(Materialize, BlockedFolderFailsAndLeavesNoSentinel) {
  testutil::TempDir home("mat");
  // A file where the configuration folder should be.
  testutil::WriteText(home / ".vornami", "not a folder");
  // The sentinel lookup fails quietly and counts as not intact, so the first step to report an
  // error is the wipe. The prefix expected below pins that order.
  auto root = materializeScenariosIn(home.path().string());
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().message().starts_with("clean scenario cache: ")) << root.error().message();
  fs::remove(home / ".vornami");
  ASSERT_TRUE(materializeScenariosIn(home.path().string())) << "the next call starts again";
  EXPECT_EQ(testutil::ReadText(materialVersionDir(home) / ".materialized"), "ok\n");
}

TEST(Materialize, MaterializeScenariosUsesHome) {
  testutil::TempHome home;
  auto root = MaterializeScenarios();
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_TRUE(fs::exists(fs::path(*root) / "eval_manifests" / "bug_diagnosis.json"));
}

TEST(EmbeddedTree, SortedUniquePathsAndIdenticalContentsStoredOnce) {
  auto tree = embeddedTree();
  // A set of char pointers compares addresses, not text, so its size counts the separate stored
  // copies.
  std::set<const char*> blobs;
  size_t bytes = 0;
  for (size_t i = 0; i < tree.size(); ++i) {
    EXPECT_TRUE(tree[i].Path.starts_with("testdata/")) << tree[i].Path;
    if (i) {
      // A strict comparison of neighbours shows both that the paths are sorted and that none
      // occurs twice. The binary search in findEmbedded depends on that order.
      EXPECT_LT(tree[i - 1].Path, tree[i].Path);
    }
    blobs.insert(tree[i].Data.data());
    bytes += tree[i].Data.size();
  }
  EXPECT_EQ(blobs.size(), embeddedDistinctBlobs());
  EXPECT_LT(blobs.size(), tree.size()) << "shared snapshot files are stored once";
  // The same bytes under two paths point at one copy.
  auto* a = findEmbedded("testdata/claude_md_compliance/frozen/CLAUDE.md");
  auto* b = findEmbedded("testdata/bug_diagnosis/frozen/CLAUDE.md");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Data.data(), b->Data.data());
  EXPECT_EQ(findEmbedded("testdata/nope"), nullptr);
  EXPECT_GT(bytes, 0u);
}

TEST(HeavyTools, GeneratedListIsStableAndHoldsTheSessionsTools) {
  const std::string tools = heavySessionToolsJSON();
  EXPECT_EQ(tools, heavySessionToolsJSON());
  EXPECT_GT(tools.size(), 1'500'000u);
  EXPECT_LT(tools.size(), 1'700'000u);
  EXPECT_NE(tools.find("\"name\": \"mcp__claude_ai_Todoist_MCP__add-tasks\""), std::string::npos);
  size_t count = 0;
  // The search resumes one character after the last hit, so each schema key is counted once.
  for (size_t at = tools.find("\"input_schema\""); at != std::string::npos; at = tools.find("\"input_schema\"", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 338u);
}

}  // namespace
}  // namespace vornami::livereplay

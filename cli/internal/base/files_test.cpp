/*
 * Runs the file helpers against real files in a temporary folder and checks contents, permission
 * bits and the names left behind. Files planted without a lock stand for those of crashed writers,
 * and an open descriptor holding flock stands for a writer at work. Removing leftovers is a side
 * effect of starting an atomic write, so the tests trigger it by writing some file in the same
 * folder.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/temp_dir.h"
#include "testutil/matchers.h"

namespace vornami::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  static unsigned Mode(const fs::path& p) {
    struct stat st{};
    // A failed stat leaves the zeroed st, so a missing file reads as mode 0.
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  testutil::TempDir dir_{"files"};
  // Must stay below dir_: members are initialised in order of declaration, and this one reads
  // dir_.
  const fs::path root_ = dir_.path();
};

TEST_F(FilesTest, EnsureDirCreatesParentsWithMode) {
  fs::path dir = root_ / "a" / "b";
  ASSERT_TRUE(EnsureDir(dir, 0700));
  EXPECT_EQ(Mode(dir), 0700u);
  // EnsureDir calls itself for the missing parent with the same mode and then uses chmod, so the
  // umask has no say.
  EXPECT_EQ(Mode(root_ / "a"), 0700u);
  chmod(dir.c_str(), 0755);
  ASSERT_TRUE(EnsureDir(dir, 0700));
  EXPECT_EQ(Mode(dir), 0755u);  // existing folder untouched
  ASSERT_TRUE(EnsureDir(dir, 0700, /*enforce_mode=*/true));
  EXPECT_EQ(Mode(dir), 0700u);
}

TEST_F(FilesTest, EnsureDirRefusesAFileInTheWay) {
  fs::path f = root_ / "taken";
  ASSERT_TRUE(WriteFileAtomic(f, "x", 0644));
  // The file itself is found in the way before mkdir or chmod is tried.
  auto st = EnsureDir(f, 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Mode(f), 0644u);  // the file is left alone
}

// A HOME that is a file: the error names the folder that was wanted and the
// file standing in its way, on every operation that meets it.
TEST_F(FilesTest, FileInThePathIsNamedWithTheWantedPath) {
  fs::path home = root_ / "home";
  ASSERT_TRUE(WriteFileAtomic(home, "x", 0644));
  fs::path want = home / ".vornami" / "sessions";
  // Two levels are missing below the file, yet the error names the full path, because EnsureDir
  // looks for a file in the way before it recurses to the parent.
  auto st = EnsureDir(want, 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + want.string() + ": " + home.string() + " is not a directory");
  // Here open itself fails with ENOTDIR, and Errno replaces the bare system text with the name of
  // the file it finds in the path.
  auto read = ReadFile(home / ".vornami" / "config.toml");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "open " + (home / ".vornami" / "config.toml").string() + ": " + home.string() + " is not a directory");
}

TEST_F(FilesTest, AtomicWriteReplacesAndSetsMode) {
  fs::path f = root_ / "config.toml";
  ASSERT_TRUE(WriteFileAtomic(f, "first"));
  // The rename puts a new file in place, so this mode goes with the old one and the mode passed to
  // the second write holds.
  chmod(f.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(f, "second", 0600));
  EXPECT_EQ(ReadFile(f).value(), "second");
  EXPECT_EQ(Mode(f), 0600u);
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 1);
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Writes directly and takes no lock, so the clean-up can lock the file and treats it as abandoned.
void Plant(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST_F(FilesTest, AtomicWriteRemovesTemporariesOfCrashedWriters) {
  fs::path f = root_ / "config.toml";
  ASSERT_TRUE(WriteFileAtomic(f, "old"));
  // What killed saves leave behind: ours, of this file and of another one.
  Plant(root_ / ".config.toml.tmp0123456789abcdef", "relay_token = \"secret\"\n");
  // Clean-up goes by the shape of the name, not by the target being written.
  Plant(root_ / ".meta.json.tmpfedcba9876543210", "{}");
  // Not ours: kept.
  for (const char* name : {".config.toml.tmp0123", "x.tmp0123456789abcdef",
                           ".config.toml.tmp0123456789ABCDEF", "config.toml.invalid"}) {
    // Three of these names have 20, 21 and 19 characters, below the minimum of 22; the one with
    // upper-case digits is long enough but fails the digit check.
    Plant(root_ / name, "keep");
  }
  ASSERT_TRUE(WriteFileAtomic(f, "new"));
  EXPECT_EQ(ReadFile(f).value(), "new");
  EXPECT_EQ(Names(root_),
            (std::set<std::string>{"config.toml", ".config.toml.tmp0123", "x.tmp0123456789abcdef",
                                   ".config.toml.tmp0123456789ABCDEF", "config.toml.invalid"}));
}

TEST_F(FilesTest, AtomicWriteLeavesAWriterAtWorkAlone) {
  // A writer in another process holds the lock on its temporary file until
  // it renames it.
  fs::path live = root_ / ".config.toml.tmp00000000000000aa";
  Plant(live, "half");
  // flock belongs to the open file description, so this descriptor conflicts with the one the
  // clean-up opens, even within one process.
  int fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ASSERT_TRUE(WriteFileAtomic(root_ / "config.toml", "x"));
  EXPECT_TRUE(fs::exists(live));
  ::close(fd);  // the writer died: the next write takes its file away
  ASSERT_TRUE(WriteFileAtomic(root_ / "other.json", "y"));
  EXPECT_FALSE(fs::exists(live));
}

TEST_F(FilesTest, AtomicWriteThroughASymlinkKeepsTheLink) {
  fs::create_directories(root_ / "dotfiles");
  fs::create_directories(root_ / "conf");
  Plant(root_ / "dotfiles" / "vornami.toml", "old");
  chmod((root_ / "dotfiles" / "vornami.toml").c_str(), 0644);
  // Resolved from the link's own folder: conf/../dotfiles/vornami.toml, whatever the working
  // directory is.
  fs::create_symlink("../dotfiles/vornami.toml", root_ / "conf" / "config.toml");  // relative
  fs::create_symlink(root_ / "conf" / "config.toml", root_ / "chain.toml");        // to a link
  Plant(root_ / "dotfiles" / ".vornami.toml.tmp0123456789abcdef", "stale");

  ASSERT_TRUE(WriteFileAtomic(root_ / "conf" / "config.toml", "new", 0600));
  EXPECT_TRUE(fs::is_symlink(root_ / "conf" / "config.toml"));
  EXPECT_EQ(ReadFile(root_ / "dotfiles" / "vornami.toml").value(), "new");
  EXPECT_EQ(Mode(root_ / "dotfiles" / "vornami.toml"), 0600u);
  // The temporary file lived (and stale ones died) in the target's folder.
  EXPECT_EQ(Names(root_ / "dotfiles"), std::set<std::string>{"vornami.toml"});
  EXPECT_EQ(Names(root_ / "conf"), std::set<std::string>{"config.toml"});

  ASSERT_TRUE(WriteFileAtomic(root_ / "chain.toml", "newer"));
  EXPECT_TRUE(fs::is_symlink(root_ / "chain.toml"));
  EXPECT_EQ(ReadFile(root_ / "dotfiles" / "vornami.toml").value(), "newer");

  // A dangling link names the file to create.
  fs::create_symlink(root_ / "dotfiles" / "later.toml", root_ / "later.toml");
  // lstat on the link's target gives ENOENT, which FollowLinks takes as the path to create rather
  // than as a failure.
  ASSERT_TRUE(WriteFileAtomic(root_ / "later.toml", "made"));
  EXPECT_TRUE(fs::is_symlink(root_ / "later.toml"));
  EXPECT_EQ(ReadFile(root_ / "dotfiles" / "later.toml").value(), "made");

  // Links in a loop fail instead of spinning.
  fs::create_symlink(root_ / "b", root_ / "a");
  fs::create_symlink(root_ / "a", root_ / "b");
  // lstat looks at the link and not through it, so FollowLinks hops between a and b until its
  // limit of 40 and then reports ELOOP.
  EXPECT_FALSE(WriteFileAtomic(root_ / "a", "x").has_value());
}

TEST(Files, AtomicWriteTempNames) {
  // The shortest accepted name has 22 characters: a dot, one for the target, 4 for ".tmp" and 16
  // digits. With only 15 digits, the last 16 characters start with the "p" of ".tmp", which is no
  // hex digit. The empty name is turned away by the length check before its first character is
  // read.
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {".config.toml.tmp0123456789abcdef", true},
      {".a.tmp0000000000000000", true},
      {"..tmp0123456789abcdef", false},  // no target name
      {".config.toml.tmp0123456789abcde", false},
      {".config.toml.tmp0123456789abcdeg", false},
      {".config.toml.tmp0123456789ABCDEF", false},
      {"config.toml.tmp0123456789abcdef", false},
      {".config.toml.tm0123456789abcdef", false},
      {".archive", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAtomicWriteTemp(c.name), c.temp) << c.name;
}

TEST_F(FilesTest, AtomicFileReplacesTargetOnlyOnCommit) {
  fs::path f = root_ / "export.tar.gz";
  ASSERT_TRUE(WriteFileAtomic(f, "old", 0644));
  {
    auto w = AtomicFile::Create(f, 0600);
    ASSERT_THAT(w, testutil::IsOk());
    EXPECT_EQ(w->temp_path().parent_path(), root_);
    EXPECT_TRUE(IsAtomicWriteTemp(w->temp_path().filename().string()));
    ASSERT_TRUE(w->Write("new "));
    // A writer at work keeps its temporary file from another's clean-up.
    ASSERT_TRUE(WriteFileAtomic(root_ / "other", "x"));
    EXPECT_TRUE(fs::exists(w->temp_path()));
    ASSERT_TRUE(w->Write("bytes"));
    EXPECT_EQ(ReadFile(f).value(), "old");  // untouched until the commit
    ASSERT_TRUE(w->Commit());
    // The first commit set the descriptor to -1, so Sync fails with EBADF before it looks at
    // synced_.
    EXPECT_FALSE(w->Commit().has_value());  // once only
  }
  EXPECT_EQ(ReadFile(f).value(), "new bytes");
  EXPECT_EQ(Mode(f), 0600u);
  // Leaves the export as the only file, which the count of 1 at the end relies on.
  ASSERT_TRUE(fs::remove(root_ / "other"));

  // Dropped (or moved from and dropped) without a commit: the target stays
  // and no temporary file is left.
  {
    auto w = AtomicFile::Create(f);
    ASSERT_THAT(w, testutil::IsOk());
    ASSERT_TRUE(w->Write("half"));
    // The move leaves -1 in the source, so its destructor does nothing and only `moved` unlinks
    // the temporary file.
    AtomicFile moved = std::move(*w);
    ASSERT_TRUE(moved.Sync());
  }
  EXPECT_EQ(ReadFile(f).value(), "new bytes");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, WriteNewFileNeverReplaces) {
  fs::path f = root_ / "copy";
  ASSERT_TRUE(WriteNewFile(f, "first", 0600));
  EXPECT_EQ(Mode(f), 0600u);
  auto again = WriteNewFile(f, "second");
  ASSERT_FALSE(again.has_value());
  // O_EXCL makes open fail with EEXIST, and the function returns before reaching the steps that
  // unlink the path on failure, so the first file survives.
  EXPECT_EQ(again.error().code(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(ReadFile(f).value(), "first");
}

TEST_F(FilesTest, ErrorsCarryKinds) {
  auto r = ReadFile(root_ / "missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, testutil::ErrorIs(base::ErrorCode::kNotFound));
  // An atomic write does not create folders: the clean-up returns quietly when it can't open the
  // folder, and creating the temporary file then fails.
  EXPECT_FALSE(WriteFileAtomic(root_ / "no-such-dir" / "f", "x").has_value());
}

TEST(Files, IsWithin) {
  EXPECT_TRUE(IsWithin("/a/b", "/a/b/c/d"));
  EXPECT_TRUE(IsWithin("/a/b/", "/a/b"));
  // Paths are compared by component, so "b" and "bc" differ although one string is a prefix of the
  // other.
  EXPECT_FALSE(IsWithin("/a/b", "/a/bc"));
  // Normalises to /a/c before the comparison.
  EXPECT_FALSE(IsWithin("/a/b", "/a/b/../c"));
  EXPECT_TRUE(IsWithin("/a/b", "/a/b/x/../y"));
}

TEST(Files, HomeFollowsEnvironment) {
  testutil::ScopedEnv env;
  env.Set("HOME", "/tmp/some-home");
  // HomeDir reads the variable on each call and doesn't check that the folder exists.
  EXPECT_EQ(HomeDir(), fs::path("/tmp/some-home"));
}

}  // namespace
}  // namespace vornami::base

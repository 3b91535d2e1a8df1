/*
 * Runs the `session` command tree end to end against a real store in a temporary home, and
 * compares exit codes, exact output and the files left on disk. A fixture holds two views of the
 * same sessions folder: its own store, which fills it under a controlled clock, and the store each
 * command opens for itself. Tests usually call Build to create three known sessions, then Run,
 * which clears the captured streams and executes one command line. Because sizes and times are
 * fixed, whole tables and reports can be compared as text. The unit formatting is tested apart,
 * without the fixture.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.h"
#include "session/command.h"
#include "session/internal/fileio.h"
#include "session/internal/test_util.h"
#include "session/session.h"
#include "testutil/temp_dir.h"

namespace vornami::session {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using cmdline::Args;
using cmdline::Command;
using cmdline::CommandSpec;
using testing::Slurp;
using testing::WriteRaw;

// Every file under `dir` with its bytes.
std::map<std::string, std::string> Files(const fs::path& dir) {
  // Keys are paths relative to `dir`, so the maps of two different folders compare equal when
  // their files match. Empty folders leave no trace in the result.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = Slurp(e.path());
  }
  return out;
}

Time At(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  // A bad literal marks the test as failed but does not stop it; the caller then gets a default
  // Time.
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time{});
}

// `vornami session ...` in a temporary home and working folder, with a store
// the test fills at fixed times.
class SessionCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_home_.path();
    // The working directory belongs to the whole process, so it is saved here and put back in
    // TearDown. The tests move into `work` because export's default target is a relative path.
    saved_cwd_ = fs::current_path();
    fs::create_directories(home_ / "work");
    fs::current_path(home_ / "work");
    sessions_ = home_ / ".vornami" / "sessions";

    root_ = std::make_unique<Command>(CommandSpec{.use = "vornami"});
    // The source reads limits_ each time `gc` runs, so a test can change the limits after the
    // command tree has been built.
    root_->AddCommand(NewSessionCommand([this] { return limits_; }));
    root_->SetOut(out_);
    root_->SetErr(err_);
    // The clock returns whatever now_ holds at the moment of the call. Assigning now_ before a
    // write decides the time that write records. This store uses an explicit path, while the
    // commands find the same folder through the default root.
    auto store = Store::New(sessions_.string(), [this] { return now_; });
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
  }
  // Runs before the members are destroyed, so the process has already left the temporary folder
  // when temp_home_ goes away.
  void TearDown() override { fs::current_path(saved_cwd_); }

  // Clearing both streams first means that out_ and err_ describe the latest run only. The return
  // value is the exit code. Passing `root` runs another command tree instead of the fixture's.
  int Run(Args args, Command* root = nullptr) {
    out_.str("");
    err_.str("");
    return (root != nullptr ? *root : *root_).Execute(args);
  }

  // Three sessions: two with a meta file (one with a model) and one
  // without, whose size is its one file.
  void Build() {
    // Each now_ assignment dates the writes that follow it, which makes sess_newer the more recent
    // of the two timed sessions.
    now_ = At("2026-03-01T09:15:00Z");
    ASSERT_TRUE(store_->Put("sess_older", "R1", "full", std::string(1000, 'o')).has_value());
    now_ = At("2026-03-02T18:40:05Z");
    ASSERT_TRUE(store_->SetModel("sess_newer", "qwen3:8b").has_value());
    ASSERT_TRUE(store_->Append("sess_newer", {.kind = "content_write"}).has_value());
    ASSERT_TRUE(store_->Append("sess_newer", {.kind = "content_write"}).has_value());
    // Written straight to disk, past the store, so this session has neither metadata nor a time.
    // It covers the dash in `list`, the "not found" in `show` and the oldest place in `gc`.
    WriteRaw(sessions_ / "sess_untimed" / "content" / "R" / "full", std::string(512, 'u'));
  }

  // Declared first and so destroyed last, after the store and the commands that work inside it.
  testutil::TempHome temp_home_{"sessioncmd"};
  fs::path home_;
  fs::path sessions_;
  fs::path saved_cwd_;
  Time now_{};
  Retention limits_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Command> root_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST(HumanBytesTest, Units) {
  // The cases sit on both sides of each unit boundary. 1048575 / 1024 is 1023.999, which rounds to
  // "1024.0 KiB" because the unit is picked before rounding, and 1073741823 does the same one unit
  // higher. 5LL << 40 shows that there is no unit above GiB.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},           {512, "512 B"},          {1023, "1023 B"},
      {1024, "1.0 KiB"},    {1536, "1.5 KiB"},       {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"}, {1073741823, "1024.0 MiB"}, {1073741824, "1.0 GiB"},
      {5LL << 40, "5120.0 GiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(internal::humanBytes(n), want) << n;
}

TEST_F(SessionCommandTest, ListOnAnEmptyStore) {
  // The alias must behave exactly like the full name. An empty store is a success, with nothing on
  // the error stream.
  for (const char* word : {"list", "ls"}) {
    EXPECT_EQ(Run({"session", word}), 0);
    EXPECT_EQ(out_.str(), "No sessions on disk.\n");
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(SessionCommandTest, ListShowsAnAlignedTableMostRecentFirst) {
  Build();
  EXPECT_EQ(Run({"session", "list", "ignored", "words"}), 0);
  // The dash is three bytes long but one character wide, so the SIZE column lines up only if
  // padding counts characters instead of bytes. The session without a time sorts last.
  EXPECT_EQ(out_.str(),
            "SESSION ID    LAST ACTIVE           SIZE\n"
            "sess_newer    2026-03-02T18:40:05Z  261 B\n"
            "sess_older    2026-03-01T09:15:00Z  1.1 KiB\n"
            "sess_untimed  \xE2\x80\x94                     512 B\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(SessionCommandTest, ShowPrintsMetadataAndLedgerCount) {
  Build();
  EXPECT_EQ(Run({"session", "show", "sess_newer"}), 0);
  EXPECT_EQ(out_.str(),
            "Session:    sess_newer\n"
            "Created:    2026-03-02T18:40:05Z\n"
            "Last seen:  2026-03-02T18:40:05Z\n"
            "Model:      qwen3:8b\n"
            "Entries:    2\n");
  // This session has no model and no ledger entries: the Model line disappears, while Entries
  // stays and shows 0.
  EXPECT_EQ(Run({"session", "show", "sess_older"}), 0);
  EXPECT_EQ(out_.str(),
            "Session:    sess_older\n"
            "Created:    2026-03-01T09:15:00Z\n"
            "Last seen:  2026-03-01T09:15:00Z\n"
            "Entries:    0\n");

  // Three routes to the same answer: a folder with content but no metadata, an id that does not
  // exist, and "..", which `show` also reports as not found. None of them may print a partial
  // result.
  for (const char* id : {"sess_untimed", "nope", ".."}) {
    EXPECT_EQ(Run({"session", "show", id}), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_THAT(err_.str(), StartsWith(fmt::format("Error: session {} not found\n", id)));
  }
}

TEST_F(SessionCommandTest, WrongArgumentCountIsRefusedBeforeTheStoreOpens) {
  // A home where the store cannot be created: only the argument check can
  // be what answers.
  fs::remove_all(home_ / ".vornami");
  // A regular file now stands where the store needs a folder, so any command that gets as far as
  // opening the store must fail with a different message.
  WriteRaw(home_ / ".vornami", "not a folder");
  for (const char* sub : {"show", "delete", "export", "archive", "restore"}) {
    EXPECT_EQ(Run({"session", sub, "a", "b"}), 1) << sub;
    EXPECT_THAT(err_.str(), StartsWith("Error: accepts 1 arg(s), received 2\n")) << sub;
    EXPECT_EQ(Run({"session", sub}), 1) << sub;
    EXPECT_THAT(err_.str(), StartsWith("Error: accepts 1 arg(s), received 0\n")) << sub;
  }
  // An empty string still counts as one argument, so it passes the count check and must be stopped
  // by the separate check for an empty id. The usage text follows the error.
  for (const char* sub : {"show", "delete", "export", "archive", "restore"}) {
    EXPECT_EQ(Run({"session", sub, ""}), 1) << sub;
    EXPECT_THAT(err_.str(), StartsWith(fmt::format("Error: session id must not be empty\nUsage:\n  vornami session {} <session_id>", sub))) << sub;
  }
  // The counterpart to the cases above: `list` accepts any arguments, so it does reach the store
  // and shows that the blocked home really makes opening fail.
  EXPECT_EQ(Run({"session", "list"}), 1);
  EXPECT_THAT(err_.str(), StartsWith("Error: session: create root: "));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(SessionCommandTest, DeleteReportsEvenAMissingSession) {
  Build();
  EXPECT_EQ(Run({"session", "delete", "sess_older"}), 0);
  EXPECT_EQ(out_.str(), "Deleted session sess_older\n");
  EXPECT_FALSE(fs::exists(sessions_ / "sess_older"));
  // Deleting again succeeds with the same message, because the session is absent afterwards either
  // way. An id that is malformed, like "../x" below, is still an error.
  EXPECT_EQ(Run({"session", "delete", "sess_older"}), 0);
  EXPECT_EQ(out_.str(), "Deleted session sess_older\n");
  EXPECT_EQ(Run({"session", "delete", "../x"}), 1);
  EXPECT_THAT(err_.str(), StartsWith("Error: session: invalid session id \"../x\""));
}

TEST_F(SessionCommandTest, GCReportsWhatItRemovesOrWould) {
  Build();
  // limits_ is still at its default here, with every limit off, so sessions are counted but none
  // is chosen.
  EXPECT_EQ(Run({"session", "gc"}), 0);
  EXPECT_EQ(out_.str(), "Scanned: 3 sessions, 1.8 KiB\nNothing to remove.\n");

  // With room for one session only the newest stays. The untimed one counts as oldest and is
  // listed first. Their sizes, 512 B and 1.1 KiB, add up to the 1.6 KiB reported as freed.
  limits_ = {.MaxCount = 1};
  const auto before = Files(sessions_);
  EXPECT_EQ(Run({"session", "gc", "--dry-run"}), 0);
  EXPECT_EQ(out_.str(),
            "Scanned: 3 sessions, 1.8 KiB\n"
            "Would remove: 2 sessions, freeing 1.6 KiB\n"
            "  - sess_untimed\n"
            "  - sess_older\n"
            "(dry run \xE2\x80\x94 nothing was deleted)\n");
  // Compares paths and bytes, so a dry run that rewrote or removed any file would be caught.
  EXPECT_EQ(Files(sessions_), before);

  // The real run must choose the same sessions in the same order as the preview; only the verb and
  // the closing note differ.
  EXPECT_EQ(Run({"session", "gc"}), 0);
  EXPECT_EQ(out_.str(),
            "Scanned: 3 sessions, 1.8 KiB\n"
            "Removed: 2 sessions, freeing 1.6 KiB\n"
            "  - sess_untimed\n"
            "  - sess_older\n");
  EXPECT_FALSE(fs::exists(sessions_ / "sess_untimed"));
  EXPECT_FALSE(fs::exists(sessions_ / "sess_older"));
  EXPECT_TRUE(fs::exists(sessions_ / "sess_newer"));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(SessionCommandTest, ExportWritesAPrivateFileOnlyForASession) {
  Build();
  EXPECT_EQ(Run({"session", "export", "sess_newer"}), 0);
  EXPECT_EQ(out_.str(), "Exported session sess_newer to sess_newer.tar.gz\n");
  const fs::path file = home_ / "work" / "sess_newer.tar.gz";
  EXPECT_EQ(testing::ModeOf(file), 0600u);

  // The file holds the session: it imports as an identical copy.
  auto other = Store::New((home_ / "other").string());
  std::ifstream in(file, std::ios::binary);
  // value_or turns a failed import into the text "failed", so the comparison reports it instead of
  // reading a missing value.
  EXPECT_EQ((*other)->Import(in).value_or("failed"), "sess_newer");
  EXPECT_EQ(Files(home_ / "other" / "sess_newer"), Files(sessions_ / "sess_newer"));

  fs::create_directories(home_ / "out");
  // Both spellings write to the same path, so the second pass also shows that an existing target
  // is replaced.
  for (const char* flag : {"-o", "--out"}) {
    EXPECT_EQ(Run({"session", "export", "sess_older", flag, "../out/older.tgz"}), 0);
    EXPECT_EQ(out_.str(), "Exported session sess_older to ../out/older.tgz\n");
  }
  EXPECT_EQ(fs::directory_iterator(home_ / "out")->path().filename(), "older.tgz");

  // "-o -" streams the tarball and nothing else.
  EXPECT_EQ(Run({"session", "export", "sess_older", "-o", "-"}), 0);
  // Stops the test if the output is too short for the two-byte check that follows.
  ASSERT_GT(out_.str().size(), 2u);
  // These two bytes open every gzip file, so no text may come before the tarball.
  EXPECT_EQ(out_.str().substr(0, 2), "\x1f\x8b");
  std::istringstream streamed(out_.str());
  EXPECT_EQ((*other)->Import(streamed).value_or("failed"), "sess_older");

  // A session that fails its checks never touches the target.
  WriteRaw(home_ / "work" / "nope.tar.gz", "keep me");
  // Without -o the target would be nope.tar.gz, the very file written just above, so its unchanged
  // content shows that a failed export does not replace it.
  EXPECT_EQ(Run({"session", "export", "nope"}), 1);
  EXPECT_THAT(err_.str(), StartsWith("Error: session nope not found\n"));
  EXPECT_EQ(Slurp(home_ / "work" / "nope.tar.gz"), "keep me");
  EXPECT_EQ(Run({"session", "export", "..", "-o", "x.tgz"}), 1);
  EXPECT_FALSE(fs::exists(home_ / "work" / "x.tgz"));
  // Nor does a folder that cannot take the file.
  EXPECT_EQ(Run({"session", "export", "sess_older", "-o", "missing/dir/x.tgz"}), 1);
  // This prefix is added when ExportFileBuf cannot create its file, so the test also checks that
  // the file's own error is reported in place of the stream's.
  EXPECT_THAT(err_.str(), StartsWith("Error: session: create export file: "));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(home_ / "work")) left.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before comparing. Exactly
  // two names also means that no temporary file was left behind.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"nope.tar.gz", "sess_newer.tar.gz"}));
}

TEST_F(SessionCommandTest, ArchiveAndRestore) {
  Build();
  ASSERT_EQ(Run({"session", "list"}), 0);
  // The listing and the files are recorded now, to be compared after the round trip.
  const std::string listed = out_.str();
  const auto files = Files(sessions_ / "sess_older");

  EXPECT_EQ(Run({"session", "archive", "sess_older"}), 0);
  // The archive folder lies inside the sessions folder, yet the next listing must not show it as a
  // session.
  EXPECT_EQ(out_.str(), fmt::format("Archived session sess_older to {}/.archive/sess_older.tar.gz\n",
                                    sessions_.string()));
  ASSERT_EQ(Run({"session", "list"}), 0);
  EXPECT_EQ(out_.str(),
            "SESSION ID    LAST ACTIVE           SIZE\n"
            "sess_newer    2026-03-02T18:40:05Z  261 B\n"
            "sess_untimed  \xE2\x80\x94                     512 B\n");

  EXPECT_EQ(Run({"session", "restore", "sess_older"}), 0);
  EXPECT_EQ(out_.str(), "Restored session sess_older\n");
  EXPECT_EQ(Files(sessions_ / "sess_older"), files);
  ASSERT_EQ(Run({"session", "list"}), 0);
  // The listing includes the last active time, so restoring must keep the recorded time and not
  // set a new one.
  EXPECT_EQ(out_.str(), listed);

  // A second restore finds nothing, since the first one used up the archived copy.
  EXPECT_EQ(Run({"session", "restore", "sess_older"}), 1);
  EXPECT_THAT(err_.str(), StartsWith("Error: session sess_older not found in archive\n"));
  EXPECT_EQ(Run({"session", "archive", "nope"}), 1);
  EXPECT_THAT(err_.str(), StartsWith("Error: session nope not found\n"));
}

TEST_F(SessionCommandTest, HelpTexts) {
  EXPECT_EQ(Run({"session", "--help"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("Inspect and manage sessions stored under ~/.vornami/sessions.\n"
                                     "Sessions are the CLI-side authoritative store of conversation\n"
                                     "content; the relay only sees metadata.\n"));
  // Each line is searched for on its own, so the test fixes the wording and column spacing but not
  // the order of the subcommands.
  for (const char* line :
       {"  archive     Compress a session into the archive (hidden from list)\n",
        "  delete      Remove a session from disk (irreversible)\n",
        "  export      Export a session as a portable tarball (readable on another install)\n",
        "  gc          Apply the retention policy and report what was removed\n",
        "  list        List all local sessions, most recent first\n",
        "  restore     Restore an archived session back to the live store\n",
        "  show        Print metadata and ledger summary for one session\n"}) {
    EXPECT_THAT(out_.str(), HasSubstr(line));
  }
  EXPECT_EQ(Run({"session", "gc", "--help"}), 0);
  EXPECT_THAT(out_.str(),
              StartsWith("Enforce the [session] retention policy (max age / max count /\n"
                         "max total size) by evicting whole sessions oldest-first. Pass\n"
                         "--dry-run to preview the eviction set without deleting anything.\n"));
  EXPECT_THAT(out_.str(), HasSubstr("      --dry-run   Preview evictions without deleting anything\n"));
  EXPECT_EQ(Run({"session", "export", "--help"}), 0);
  EXPECT_THAT(out_.str(),
              StartsWith("Write a gzip-compressed tar of the session (metadata, ledger,\n"
                         "snapshot, and all content tiers) that can be imported on another\n"
                         "machine. Writes to <session_id>.tar.gz in the current directory by\n"
                         "default; pass -o to choose a path, or -o - to stream to stdout.\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  -o, --out string   Output path (default <id>.tar.gz; - for stdout)\n"));
  EXPECT_EQ(Run({"session", "archive", "--help"}), 0);
  EXPECT_THAT(out_.str(),
              StartsWith("Move the session into the archive directory as a compressed\n"
                         "tarball and remove the live copy. Archived sessions don't appear\n"
                         "in `session list`; bring one back with `session restore`.\n"));
  // Run clears err_ every time, so this covers only the last help call.
  EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace vornami::session

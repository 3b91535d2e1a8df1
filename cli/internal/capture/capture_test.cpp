/*
 * Drives the capture writer against a private home folder and checks the session files,
 * permissions, git facts and log lines it leaves behind. The fixture redirects HOME, pins the time
 * zone, collects log lines and supplies a clock that tests move by hand, so folder names and idle
 * gaps are exact. Most tests append request bodies through a Recorder and read the resulting
 * session.json back; others call the helpers for ids, model names, project folders and git state
 * directly. Git tests use real repositories or a fake runner that records its calls. The last
 * tests cover reading captures back as scenarios and the process-wide switch.
 */
#include "capture/capture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "capture/internal/helpers.h"
#include "logx/logx.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::capture {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::system_clock;

// 2025-06-01T14:30:05Z
const Clock::time_point kT0 = Clock::from_time_t(1748788205);

// A body that does not parse marks the test as failed but returns an empty object, so the caller
// runs on without dereferencing an error.
json::RawObject Body(std::string_view text) {
  auto obj = json::ScanObject(text);
  EXPECT_TRUE(obj) << text;
  return obj ? *obj : json::RawObject{};
}

// Like Body, but for one JSON value of any kind. Empty text is not a value; use a default
// json::Raw for an absent member.
json::Raw RawOf(std::string_view text) {
  auto raw = json::Raw::Parse(text);
  EXPECT_TRUE(raw) << text;
  return raw ? *raw : json::Raw();
}

// Keeps the nine permission bits, so the result compares directly with 0700 or 0600.
unsigned Mode(const fs::path& p) { return testutil::FileMode(p) & 0777; }
std::string Slurp(const fs::path& p) { return testutil::ReadText(p); }

// Runs git for test set-up; fails the test when git does.
std::string Git(const fs::path& dir, std::vector<std::string> args) {
  base::ProcessSpec job;
  job.argv = {"git", "-C", dir.string()};
  job.argv.insert(job.argv.end(), args.begin(), args.end());
  // Commits need an identity, and the fixture's empty home holds no git configuration to supply
  // one.
  job.env_add = {{"GIT_AUTHOR_NAME", "t"},
                  {"GIT_AUTHOR_EMAIL", "t@example.com"},
                  {"GIT_COMMITTER_NAME", "t"},
                  {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  auto out = base::DefaultRunner().Run(base::Context::Background(), job);
  EXPECT_TRUE(out && out->exit_code == 0)
      << "git " << ::testing::PrintToString(args) << ": " << (out ? out->err : out.error().message());
  return out ? out->out : "";
}

// A private HOME in UTC with captured log lines and a clock the test moves.
class CaptureTest : public ::testing::Test {
 protected:
  // HOME has to point at the temporary folder before anything is captured, because the capture
  // root is derived from the home folder. tzset makes the C library take up the new TZ; FolderName
  // formats local time, so the expected folder names hold only in UTC.
  void SetUp() override {
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    env_.Set("HOME", home_.string());
    env_.Set("TZ", "UTC");
    tzset();
    env_.Set("VORNAMI_CAPTURE", std::nullopt);
    // Drops the first 20 characters, the date prefix that changes from run to run, and the
    // trailing newline, so tests can compare whole lines.
    logx::SetSink([this](std::string_view line) {
      std::string s(line.size() > 20 ? line.substr(20) : line);  // date prefix
      if (!s.empty() && s.back() == '\n') s.pop_back();
      logs_.push_back(s);
    });
  }
  // The sink holds a pointer to this fixture and must go before the fixture does. The switch is
  // process wide, so it is turned off for the next test.
  void TearDown() override {
    logx::SetSink(nullptr);
    Disable();
  }

  // The lambda reads now_ at each call, so moving now_ affects a Recorder that already exists. The
  // runner stays null, which makes the Recorder use the real git.
  Recorder::Options FakeClock() {
    return {.now = [this] { return now_; }};
  }

  fs::path Root() const { return home_ / "vornami" / "captures"; }
  // A missing root gives an empty list through the error code instead of an exception. Directory
  // order is unspecified; since names start with the time, sorting puts the captures in order of
  // their start.
  std::vector<fs::path> Folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Root(), ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // On failure it records the error and returns an empty Session, so callers that index into turns
  // should check the size first.
  Session Read(const fs::path& folder) const {
    auto text = base::ReadFile(folder / "session.json");
    EXPECT_TRUE(text) << folder;
    auto s = Session::FromJSON(text ? *text : "");
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : Session{};
  }
  // A real repository with one commit on branch "trunk".
  fs::path MakeRepo() {
    // The branch is named explicitly because git's default branch name depends on its version and
    // configuration.
    fs::path repo = tmp_ / "repo";
    fs::create_directories(repo);
    Git(repo, {"init", "-q", "-b", "trunk"});
    std::ofstream(repo / "a.txt") << "a\n";
    Git(repo, {"add", "a.txt"});
    Git(repo, {"commit", "-q", "-m", "first"});
    return repo;
  }

  testutil::TempDir dir_{"capture"};
  // Initialised from dir_, so it has to stay declared after it.
  const fs::path tmp_ = dir_.path();
  testutil::ScopedEnv env_;
  fs::path home_;
  Clock::time_point now_ = kT0;
  std::vector<std::string> logs_;
};

constexpr char kConversation[] =
    R"({"model":"m","messages":[{"role":"user","content":"hello"}],"stream":true})";
// The hash covers the raw JSON of the content, quotes included, so the same words sent as a list
// of text blocks would give another id.
constexpr char kHelloID[] = "5aa762ae383fbb72";  // SHA-256 of "\"hello\"", 8 bytes

// Gaps of 10 minutes stay below the idle time, so the three requests share a file. Between them
// they cover a model that is empty and one that changes, and an input that is missing.
TEST_F(CaptureTest, AConversationOfThreeTurnsLandsInOneFile) {
  Recorder rec(FakeClock());
  MetadataInput input{.cli_version = "v0.38.0", .optimize_config = RawOf(R"({"enabled":true})")};
  rec.AppendTurn(Body(kConversation), "qwen3:8b/q4", &input);
  now_ += 10min;
  // The empty model leaves the stored one as it is.
  rec.AppendTurn(Body(R"({"messages":[{"role":"user","content":"hello"},{"role":"assistant",)"
                      R"("content":"hi"},{"role":"user","content":"more"}],)"
                      R"("system":"be brief","tools":[{"name":"Read"}]})"),
                 "", &input);
  now_ += 10min;
  rec.AppendTurn(Body(kConversation), "other-model", nullptr);

  auto folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  // Named once, from the first request's model, and kept when the model changes later. The colon
  // and the slash both become '-', and the id is cut to 8 characters.
  EXPECT_EQ(folders[0].filename(), std::string("2025-06-01T14-30-05_qwen3-8b-q4_") + "5aa762ae");
  EXPECT_EQ(Mode(Root()), 0700u);
  EXPECT_EQ(Mode(folders[0]), 0700u);
  EXPECT_EQ(Mode(folders[0] / "session.json"), 0600u);

  Session s = Read(folders[0]);
  EXPECT_EQ(s.session_id, kHelloID);
  EXPECT_EQ(s.model, "other-model");  // a non-empty model replaces the last one
  ASSERT_TRUE(s.metadata);
  EXPECT_EQ(s.metadata->cli_version, "v0.38.0");
  EXPECT_EQ(s.metadata->platform, internal::Platform());
  EXPECT_EQ(s.metadata->captured_at, "2025-06-01T14:30:05Z");
  ASSERT_TRUE(s.metadata->optimize_config);
  EXPECT_EQ(s.metadata->optimize_config->text(), R"({"enabled":true})");
  ASSERT_EQ(s.turns.size(), 3u);
  EXPECT_EQ(s.turns[0].timestamp, "2025-06-01T14:30:05Z");
  EXPECT_EQ(s.turns[1].timestamp, "2025-06-01T14:40:05Z");
  EXPECT_EQ(s.turns[2].timestamp, "2025-06-01T14:50:05Z");
  EXPECT_EQ(s.turns[0].messages.text(), R"([{"role":"user","content":"hello"}])");
  EXPECT_TRUE(s.turns[0].system.empty());
  EXPECT_EQ(s.turns[1].system.text(), R"("be brief")");
  EXPECT_EQ(s.turns[1].tools.text(), R"([{"name":"Read"}])");
  // No input named a project folder, so git was not asked and the member is absent, which differs
  // from a record with empty members.
  for (const auto& t : s.turns) EXPECT_FALSE(t.git_state);

  std::string id = kHelloID;
  // The folder is announced once, when the capture starts; after that there is one line per stored
  // turn.
  EXPECT_THAT(logs_, ElementsAre("[capture] Saving captures to " + folders[0].string(),
                                 "[capture] appended turn 1 to session " + id,
                                 "[capture] appended turn 2 to session " + id,
                                 "[capture] appended turn 3 to session " + id));
}

// Pins the file byte for byte, including member order and the missing final newline. Absent tools
// are left out, while absent messages are written as null.
TEST_F(CaptureTest, FileLayout) {
  Recorder rec(FakeClock());
  // A null Raw is written as null; leaving the optional unset would drop the member.
  MetadataInput input{.cli_version = "v1", .optimize_config = json::Raw::Null(),
                      .project_dir = "/nowhere/proj"};
  rec.AppendTurn(Body(R"({"system":[{"type":"text","text":"x"}]})"), "", &input);
  auto folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  // Without messages there is nothing to hash, so the id is the clock in milliseconds and the
  // folder carries its first 8 digits.
  std::string id = "1748788205000";
  EXPECT_EQ(folders[0].filename(), "2025-06-01T14-30-05_unknown_17487882");
  // The empty model stays empty in the file; "unknown" is just its form in the folder name. The
  // project folder does not exist, so git is not run, yet a record is still written: dirty is
  // false, and the empty commit and branch are left out.
  EXPECT_EQ(Slurp(folders[0] / "session.json"),
            "{\n"
            "  \"session_id\": \"1748788205000\",\n"
            "  \"model\": \"\",\n"
            "  \"metadata\": {\n"
            "    \"cli_version\": \"v1\",\n"
            "    \"platform\": \"" + std::string(internal::Platform()) + "\",\n"
            "    \"project_dir\": \"/nowhere/proj\",\n"
            "    \"optimize_config\": null,\n"
            "    \"captured_at\": \"2025-06-01T14:30:05Z\"\n"
            "  },\n"
            "  \"turns\": [\n"
            "    {\n"
            "      \"timestamp\": \"2025-06-01T14:30:05Z\",\n"
            "      \"messages\": null,\n"
            "      \"system\": [\n"
            "        {\n"
            "          \"type\": \"text\",\n"
            "          \"text\": \"x\"\n"
            "        }\n"
            "      ],\n"
            "      \"git_state\": {\n"
            "        \"dirty\": false\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(CaptureTest, AGapBeyondTheIdleTimeStartsANewCapture) {
  Recorder rec(FakeClock());
  rec.AppendTurn(Body(kConversation), "m", nullptr);
  now_ += 30min;  // exactly the idle time: still the same capture
  rec.AppendTurn(Body(kConversation), "m", nullptr);
  // The gap counts from the last write at 15:00:05, not from the start of the capture, so the new
  // one begins at 15:31:05.
  now_ += 31min;
  rec.AppendTurn(Body(kConversation), "m", nullptr);

  auto folders = Folders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].filename(), "2025-06-01T14-30-05_m_5aa762ae");
  EXPECT_EQ(folders[1].filename(), "2025-06-01T15-31-05_m_5aa762ae");
  EXPECT_EQ(Read(folders[0]).turns.size(), 2u);
  Session second = Read(folders[1]);
  EXPECT_EQ(second.turns.size(), 1u);
  EXPECT_EQ(second.session_id, kHelloID);  // the same conversation keeps its id
  EXPECT_FALSE(second.metadata);           // no input: no metadata
}

// The id comes from the first user message, wherever it stands in the list. If the list cannot be
// parsed or has no user message, the clock's milliseconds take its place; one bad message is
// enough to make the whole list unusable.
TEST_F(CaptureTest, TheCaptureID) {
  const std::string ms = "1748788205000";
  struct Case {
    const char* name;
    std::string body;
    std::string id;
  };
  for (const Case& c : {
           Case{"string content", kConversation, kHelloID},
           Case{"first user message after others",
                R"({"messages":[{"role":"assistant","content":"x"},)"
                R"({"role":"user","content":[{"type":"text","text":"fix the bug"}]},)"
                R"({"role":"user","content":"later"}]})",
                "24c036f267a9b56a"},
           Case{"no messages", R"({"model":"m"})", ms},
           Case{"messages null", R"({"messages":null})", ms},
           Case{"messages not a list", R"({"messages":"hello"})", ms},
           Case{"a message that does not decode", R"({"messages":[{"role":5}]})", ms},
           Case{"no user message", R"({"messages":[{"role":"assistant","content":"x"}]})", ms},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::deriveSessionID(Body(c.body), kT0), c.id);
  }
}

// Sanitising works byte by byte: a space becomes '_', any other byte outside letters, digits, '.',
// '_' and '-' becomes '-'. The accented letter is two bytes in UTF-8 and so gives two dashes. Dots
// survive, so ".." comes through unchanged.
TEST_F(CaptureTest, ModelNamesBecomeSafeFileNameParts) {
  struct Case {
    std::string model;
    std::string part;
  };
  for (const Case& c : {
           Case{"qwen3:8b/q4", "qwen3-8b-q4"},
           Case{"", "unknown"},
           Case{"my model", "my_model"},
           Case{"claude-3.5_sonnet", "claude-3.5_sonnet"},
           Case{"../../etc/passwd", "..-..-etc-passwd"},
           Case{"..", ".."},
           Case{"a\\b\tc\nd\x01", "a-b-c-d-"},
           Case{"mod\xc3\xa8le", "mod--le"},
       }) {
    EXPECT_EQ(internal::sanitizeModel(c.model), c.part) << c.model;
  }
  // Whatever the model, the capture lands in one folder right under the root.
  Recorder rec(FakeClock());
  // The 31 minutes make each model start its own capture. A model of ".." does no harm to the path
  // because it sits between the time and the id, as in "<time>_.._5aa762ae", and is not a path
  // component by itself.
  for (std::string model : {"../../escape", "..", "/", "a/../../b"}) {
    now_ += 31min;
    rec.AppendTurn(Body(kConversation), model, nullptr);
  }
  auto folders = Folders();
  ASSERT_EQ(folders.size(), 4u);
  for (const auto& f : folders) {
    EXPECT_EQ(f.parent_path(), Root());
    EXPECT_TRUE(fs::exists(f / "session.json")) << f;
  }
}

// The pattern skips white space after the colon, line breaks included, then takes the rest of that
// line, and the result is trimmed. In a list, the first block with a match decides. A block that
// does not decode gives an empty result for the whole value.
TEST_F(CaptureTest, ExtractProjectDir) {
  struct Case {
    const char* name;
    std::string system;
    std::string dir;
  };
  for (const Case& c : {
           Case{"empty", "", ""},
           Case{"string", R"("You are helpful.\nPrimary working directory: /home/u/proj\nIs git: yes")",
                "/home/u/proj"},
           Case{"blocks, the second naming it",
                R"([{"type":"text","text":"intro"},)"
                R"({"type":"text","text":"env\nPrimary working directory: /home/u/proj  \n"}])",
                "/home/u/proj"},
           Case{"first match wins",
                R"([{"type":"text","text":"Primary working directory: /a"},)"
                R"({"type":"text","text":"Primary working directory: /b"}])",
                "/a"},
           Case{"value on the next line", R"("Primary working directory:\n  /next\n")", "/next"},
           Case{"no such line", R"("You are helpful.")", ""},
           Case{"a block that does not decode", R"([{"type":"text","text":5}])", ""},
           Case{"neither string nor list", R"({"text":"Primary working directory: /x"})", ""},
       }) {
    SCOPED_TRACE(c.name);
    // An empty case text stands for a request without a system member, which RawOf could not
    // parse.
    json::Raw raw = c.system.empty() ? json::Raw() : RawOf(c.system);
    EXPECT_EQ(ExtractProjectDir(raw), c.dir);
  }
}

// Four turns go through the sources of the folder: none, the input, the stored metadata, and an
// input that differs from the metadata.
TEST_F(CaptureTest, TurnsCarryTheGitStateOfTheProjectFolder) {
  fs::path repo = MakeRepo();
  std::string head = base::TrimSpace(Git(repo, {"rev-parse", "HEAD"}));
  // An existing folder that is no repository. Git searches parent folders too, so this relies on
  // the temporary folder not lying inside a repository.
  fs::path plain = tmp_ / "plain";
  fs::create_directories(plain);

  Recorder rec(FakeClock());
  MetadataInput none{.cli_version = "v1"};
  // No folder in the request: no git state, and the metadata has none yet.
  rec.AppendTurn(Body(kConversation), "m", &none);
  MetadataInput in_repo{.cli_version = "v1", .project_dir = repo.string()};
  rec.AppendTurn(Body(kConversation), "m", &in_repo);
  // An untracked file is enough for status --porcelain to print a line, which turns dirty to true.
  std::ofstream(repo / "new.txt") << "untracked\n";
  rec.AppendTurn(Body(kConversation), "m", nullptr);  // the metadata's folder
  MetadataInput elsewhere{.cli_version = "v1", .project_dir = plain.string()};
  rec.AppendTurn(Body(kConversation), "m", &elsewhere);

  auto folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  Session s = Read(folders[0]);
  ASSERT_EQ(s.turns.size(), 4u);
  ASSERT_TRUE(s.metadata);
  // The first turn created the metadata without a folder, the second filled it in. The fourth
  // turn's folder was used for its own git state but did not replace the stored one.
  EXPECT_EQ(s.metadata->project_dir, repo.string());  // filled once, then kept
  EXPECT_FALSE(s.turns[0].git_state);
  EXPECT_EQ(s.turns[1].git_state, (TurnGitState{head, "trunk", false}));
  EXPECT_EQ(s.turns[2].git_state, (TurnGitState{head, "trunk", true}));
  // Git ran and failed here, so the record exists with its default members, unlike the first turn,
  // which has none.
  EXPECT_EQ(s.turns[3].git_state, (TurnGitState{"", "", false}));
}

// Answers every git call with `out` and remembers what it was asked.
class FakeGit : public base::ProcessRunner {
 public:
  // The blanks and newline around the answer show whether the caller trims. As the same text also
  // answers status, dirty comes out true. The deadline is copied because the context belongs to
  // the caller.
  base::Result<base::ProcessOutput> Run(const base::Context& ctx,
                                        const base::ProcessSpec& job) override {
    jobs.push_back(job);
    deadlines.push_back(ctx.deadline());
    return base::ProcessOutput{.exit_code = 0, .out = "  answer\n"};
  }
  std::vector<base::ProcessSpec> jobs;
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines;
};

TEST_F(CaptureTest, GitRunsWithArgvOnlyInOneSharedBudget) {
  FakeGit git;
  std::string dir = tmp_.string();
  // The deadline is set somewhere between these two readings, so it must lie between before + 1s
  // and after + 1s. This avoids depending on how fast the test runs.
  auto before = base::Context::Clock::now();
  TurnGitState st = CaptureGitState(dir, git);
  auto after = base::Context::Clock::now();
  EXPECT_EQ(st, (TurnGitState{"answer", "answer", true}));
  ASSERT_EQ(git.jobs.size(), 3u);
  using V = std::vector<std::string>;
  // The empty core.fsmonitor has to precede the subcommand, as git takes -c only among its global
  // options. The folder follows -C as its own argument, so no shell ever splits or interprets it.
  EXPECT_EQ(git.jobs[0].argv, (V{"git", "-c", "core.fsmonitor=", "-C", dir, "rev-parse", "HEAD"}));
  EXPECT_EQ(git.jobs[1].argv,
            (V{"git", "-c", "core.fsmonitor=", "-C", dir, "rev-parse", "--abbrev-ref", "HEAD"}));
  EXPECT_EQ(git.jobs[2].argv, (V{"git", "-c", "core.fsmonitor=", "-C", dir, "status", "--porcelain"}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(git.jobs[i].env_add.at("GIT_OPTIONAL_LOCKS"), "0");
    ASSERT_TRUE(git.deadlines[i]);
    // Equal deadlines mean the context was made once, before the first command. A context per
    // command would allow up to three seconds in total.
    EXPECT_EQ(*git.deadlines[i], *git.deadlines[0]);  // one budget for all three
  }
  EXPECT_GE(*git.deadlines[0], before + 1s);
  EXPECT_LE(*git.deadlines[0], after + 1s);

  // Only an existing absolute folder reaches git.
  for (std::string bad : std::vector<std::string>{"", "relative/dir", "-c", "--exec-path=/tmp",
                                                  (tmp_ / "missing").string(),
                                                  (tmp_ / "file").string()}) {
    // Written before the call in each round, so the path names a regular file by the time its own
    // case comes up. Texts that look like options are refused because they do not start with a
    // slash.
    std::ofstream(tmp_ / "file") << "x";
    EXPECT_EQ(CaptureGitState(bad, git), TurnGitState{}) << bad;
  }
  // Still the three calls from above, so none of the refused folders reached the runner.
  EXPECT_EQ(git.jobs.size(), 3u);
}

TEST_F(CaptureTest, FailedGitCommandsLeaveTheirMembersEmpty) {
  fs::path plain = tmp_ / "plain";
  fs::create_directories(plain);
  // Uses the real git, which exits with an error outside a repository; each member then keeps its
  // default.
  EXPECT_EQ(CaptureGitState(plain.string()), TurnGitState{});

  // A repository without commits: no commit or branch yet, but dirty.
  fs::path fresh = tmp_ / "fresh";
  fs::create_directories(fresh);
  Git(fresh, {"init", "-q", "-b", "trunk"});
  std::ofstream(fresh / "x") << "x";
  // HEAD names no commit yet, so both rev-parse calls exit with an error and their output is
  // ignored. The status call succeeds by itself and sees the untracked file, which shows that one
  // failure does not stop the others.
  EXPECT_EQ(CaptureGitState(fresh.string()), (TurnGitState{"", "", true}));
}

// A repository's configuration names a program as its fsmonitor hook; git
// would run it on status. Capturing the state must not.
TEST_F(CaptureTest, ARepositoryConfigurationCannotRunAProgram) {
  fs::path repo = MakeRepo();
  // The marker and the hook lie beside the repository, not in it; inside they would count as
  // untracked files and make the state dirty.
  fs::path marker = tmp_ / "hook-ran";
  fs::path hook = tmp_ / "hook.sh";
  std::ofstream(hook) << "#!/bin/sh\necho ran >> '" << marker.string() << "'\nexit 1\n";
  fs::permissions(hook, fs::perms::owner_all);
  // Stored in the repository's own configuration, which the empty value given on the command line
  // overrides.
  Git(repo, {"config", "core.fsmonitor", hook.string()});

  // The set-up is real: a plain git status runs the hook.
  Git(repo, {"status", "--porcelain"});
  ASSERT_TRUE(fs::exists(marker)) << "git did not run the fsmonitor hook; the test proves nothing";
  fs::remove(marker);

  std::string head = base::TrimSpace(Git(repo, {"rev-parse", "HEAD"}));
  // The plain git call above does not switch the hook off, so a marker it may have left is removed
  // before the real check.
  fs::remove(marker);
  EXPECT_EQ(CaptureGitState(repo.string()), (TurnGitState{head, "trunk", false}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(CaptureTest, AFailedCreationIsRetriedByTheNextRequest) {
  // A file where the capture folder would go makes the creation fail.
  fs::create_directories(Root());
  // This is the exact folder name the capture will choose at kT0, so it must follow any change to
  // the naming scheme.
  fs::path blocker = Root() / "2025-06-01T14-30-05_m_5aa762ae";
  std::ofstream(blocker) << "in the way";
  Recorder rec(FakeClock());
  rec.AppendTurn(Body(kConversation), "m", nullptr);
  // One line shows that the append stopped there: no load was tried on a file that was not
  // created.
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], StartsWith("[capture] failed to create session: "));

  fs::remove(blocker);
  logs_.clear();
  // The clock has not moved, so the retry does not come from the idle gap. It happens because a
  // failed creation leaves no current capture.
  rec.AppendTurn(Body(kConversation), "m", nullptr);
  EXPECT_THAT(logs_, ElementsAre("[capture] Saving captures to " + blocker.string(),
                                 std::string("[capture] appended turn 1 to session ") + kHelloID));
  EXPECT_EQ(Read(blocker).turns.size(), 1u);
}

TEST_F(CaptureTest, AnUnknownCaptureFolderIsLogged) {
  std::ofstream(tmp_ / "not-a-dir") << "x";
  // A home that is a regular file makes creating the root itself fail. That is reported with a
  // different message from a failure below the root.
  env_.Set("HOME", (tmp_ / "not-a-dir").string());
  Recorder rec(FakeClock());
  rec.AppendTurn(Body(kConversation), "m", nullptr);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], StartsWith("[capture] failed to get capture dir: "));
}

TEST_F(CaptureTest, AnUndecodableFileIsNeverOverwritten) {
  Recorder rec(FakeClock());
  rec.AppendTurn(Body(kConversation), "m", nullptr);
  auto folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  fs::path file = folders[0] / "session.json";
  // Cut off in the middle, like a file whose writing was interrupted.
  std::ofstream(file, std::ios::trunc) << "{\"turns\": [trunc";
  logs_.clear();
  // Well within the idle time, so the Recorder goes back to the damaged file. A failed load does
  // not move the time of the last write, so the damaged capture is given up once more than 30
  // minutes have passed since the last good append.
  now_ += 1min;
  rec.AppendTurn(Body(kConversation), "m", nullptr);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], StartsWith("[capture] failed to load session: "));
  EXPECT_EQ(Slurp(file), "{\"turns\": [trunc");
}

// The Recorder reads the file again for each append instead of keeping the session in memory, so
// members added from outside between two appends are carried over.
TEST_F(CaptureTest, RecordedStreamsSurviveARewrite) {
  Recorder rec(FakeClock());
  rec.AppendTurn(Body(kConversation), "m", nullptr);
  fs::path folder = Folders().at(0);
  Session s = Read(folder);
  s.turns[0].ollama_stream = {RawOf(R"({"done":false})"), RawOf(R"({"done":true})")};
  s.turns[0].anthropic_sse = {"event: message_start"};
  ASSERT_TRUE(base::WriteFileAtomic(folder / "session.json", json::Encode(s)));

  rec.AppendTurn(Body(kConversation), "m", nullptr);
  Session after = Read(folder);
  ASSERT_EQ(after.turns.size(), 2u);
  ASSERT_EQ(after.turns[0].ollama_stream.size(), 2u);
  EXPECT_EQ(after.turns[0].ollama_stream[1].text(), R"({"done":true})");
  EXPECT_THAT(after.turns[0].anthropic_sse, ElementsAre("event: message_start"));
  // The new turn has no streams, and its empty list is left out rather than written as [].
  EXPECT_THAT(Slurp(folder / "session.json"), Not(HasSubstr("\"anthropic_sse\": []")));
}

// An append reads the file, adds a turn and writes it back. Without the lock around the whole
// sequence, two threads could read the same state and one turn would be lost, giving fewer than 8.
// The clock stands still, so the threads just read now_.
TEST_F(CaptureTest, ConcurrentAppendsAreSerialised) {
  Recorder rec(FakeClock());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { rec.AppendTurn(Body(kConversation), "m", nullptr); });
  }
  for (auto& t : threads) t.join();
  auto folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(Read(folders[0]).turns.size(), 8u);
}

// The shared Recorder uses the real clock, so only the end of the folder name can be checked. It
// keeps its current capture for the life of the process; another test calling the free AppendTurn
// within 30 minutes would still be sent to this test's folder.
TEST_F(CaptureTest, TheProcessWideWriterUsesTheHomeFolder) {
  EXPECT_EQ(CaptureRoot(), Root());
  AppendTurn(Body(kConversation), "m", nullptr);
  auto folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_THAT(folders[0].filename().string(), ::testing::EndsWith("_m_5aa762ae"));
}

TEST_F(CaptureTest, LoadSessionScenarios) {
  struct Case {
    std::string id;
    std::string short_id;
  };
  // The second id is shorter than 8 characters, which must shorten to itself.
  for (const Case& c : {Case{"5aa762ae383fbb72", "5aa762ae"}, Case{"abc", "abc"}}) {
    SCOPED_TRACE(c.id);
    Session s{.session_id = c.id, .model = "m"};
    s.turns.push_back({.timestamp = "t0", .messages = RawOf(R"([{"role":"user","content":"a"}])"),
                       .system = RawOf(R"("sys")"), .tools = RawOf("[]")});
    // A turn without messages cannot be replayed and is skipped, but it still counts in the
    // numbering: the next scenario has index 2 and is called Turn 3, though it is second in the
    // result.
    s.turns.push_back({.timestamp = "t1", .messages = json::Raw::Null()});
    s.turns.push_back({.timestamp = "t2", .messages = RawOf(R"([{"role":"user","content":"c"}])")});
    fs::path file = tmp_ / "session.json";
    ASSERT_TRUE(base::WriteFileAtomic(file, json::Indent(json::Encode(s))));

    auto got = LoadSessionScenarios(file);
    ASSERT_THAT(got, testutil::IsOk());
    ASSERT_EQ(got->size(), 2u);
    const ReplayScenario& a = (*got)[0];
    const ReplayScenario& b = (*got)[1];
    EXPECT_EQ(a.id, "session_" + c.id + "_turn_0");
    EXPECT_EQ(b.id, "session_" + c.id + "_turn_2");
    EXPECT_EQ(a.name, "Session " + c.short_id + " Turn 1");
    EXPECT_EQ(b.name, "Session " + c.short_id + " Turn 3");
    EXPECT_EQ(a.turn_index, 0);
    EXPECT_EQ(b.turn_index, 2);
    EXPECT_EQ(a.category, "session_replay");
    EXPECT_EQ(a.messages.text(), R"([{"role":"user","content":"a"}])");
    EXPECT_EQ(a.system.text(), R"("sys")");
    EXPECT_EQ(a.tools.text(), "[]");
    EXPECT_TRUE(b.system.empty());
    // The second turn had neither system nor tools, so both members are missing from its JSON.
    EXPECT_EQ(json::Encode(b), R"({"id":"session_)" + c.id +
                                   R"(_turn_2","category":"session_replay","name":"Session )" +
                                   c.short_id +
                                   R"( Turn 3","messages":[{"role":"user","content":"c"}],"turn_index":2})");
  }

  auto missing = LoadSessionScenarios(tmp_ / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to load session: "));
  // The prefix is added to the message without losing the error code, so callers can still tell a
  // missing file from a damaged one.
  EXPECT_THAT(missing, testutil::ErrorIs(base::ErrorCode::kNotFound));

  // Valid JSON of the wrong shape: turns is an object where a list is expected.
  std::ofstream(tmp_ / "bad.json") << R"({"turns": {}})";
  auto bad = LoadSessionScenarios(tmp_ / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to load session: "));
}

TEST_F(CaptureTest, ParseMessages) {
  auto got = ParseMessages(RawOf(
      R"([{"role":"user","content":[{"type":"text","text":"hi"}]},{"role":"assistant","content":"ok"}])"));
  ASSERT_THAT(got, testutil::IsOk());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].role, "user");
  // The content stays raw JSON, whether it is a list of blocks or a string with its quotes.
  EXPECT_EQ((*got)[0].content.text(), R"([{"type":"text","text":"hi"}])");
  EXPECT_EQ((*got)[1].content.text(), R"("ok")");
  // An object, a role that is not a string, and a plain string: each fails the whole call instead
  // of giving a partial list.
  for (std::string bad : {R"({"role":"user"})", R"([{"role":1}])", R"("x")"}) {
    EXPECT_FALSE(ParseMessages(RawOf(bad))) << bad;
  }
}

// Either source is enough to turn capture on. Just emptiness counts for the variable, so "no" also
// enables it, and the switch cannot turn off what the variable turns on.
TEST_F(CaptureTest, TheSwitch) {
  struct Case {
    const char* env;  // nullptr: unset
    bool on;
    bool want;
  };
  for (const Case& c : {Case{nullptr, false, false}, Case{"", false, false}, Case{"1", false, true},
                        Case{"no", false, true}, Case{nullptr, true, true}, Case{"", true, true}}) {
    if (c.env) {
      setenv("VORNAMI_CAPTURE", c.env, 1);
    } else {
      unsetenv("VORNAMI_CAPTURE");
    }
    // Set in both directions because the switch keeps its value from the previous case.
    c.on ? Enable() : Disable();
    EXPECT_EQ(Enabled(), c.want) << (c.env ? c.env : "(unset)") << " switch " << c.on;
  }
}

}  // namespace
}  // namespace vornami::capture

/*
 * Checks the terrarium command at two levels. The first tests call the pattern builders and the
 * folder search directly, on literal flag values and a temporary tree. The fixture then runs the
 * whole command line against a shell script that stands in for `go`, so arguments, working folder,
 * environment and exit status can be read back from a log without running real Go tests.
 */
#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "cmd/internal/terrarium.h"
#include "cmd/root.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Covers how flag values become `-run` patterns: blank and missing values mean "all", spaces and
// commas are equivalent to repeated flags, "all" wins over a named scenario, and an explicit
// idle-timeout survives short mode.
TEST(TerrariumPatterns, FromTheFlags) {
  struct Case {
    std::vector<std::string> scenarios;
    bool short_mode;
    std::string want;
  };
  const Case cases[] = {
      {{"all"}, false, "TestTerrarium"},
      {{" , ,"}, false, "TestTerrarium"},
      {{}, false, "TestTerrarium"},
      {{"happy-path,concurrent"}, false, "TestTerrarium_HappyPath|TestTerrarium_ConcurrentLoad"},
      {{"happy-path", " concurrent "}, false, "TestTerrarium_HappyPath|TestTerrarium_ConcurrentLoad"},
      {{"idle-timeout"}, true, "TestTerrarium_IdleTimeout"},
      {{"happy-path", "all"}, false, "TestTerrarium"},
  };
  for (const auto& c : cases) {
    auto got = terrariumRelayPattern(c.scenarios, c.short_mode);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want) << base::FormatList(c.scenarios);
  }
  auto short_all = terrariumRelayPattern({"all"}, true);
  ASSERT_TRUE(short_all.has_value());
  // Nine scenarios in the table minus idle-timeout leave eight names, so adding a scenario means
  // changing this number.
  EXPECT_EQ(base::Split(*short_all, "|").size(), 8u);
  EXPECT_THAT(*short_all, Not(HasSubstr("IdleTimeout")));

  auto unknown = terrariumRelayPattern({"happy-path,nope"}, false);
  ASSERT_FALSE(unknown.has_value());
  // The error quotes just the unknown piece, not the whole flag value "happy-path,nope".
  EXPECT_THAT(unknown.error().message(), ::testing::StartsWith("unknown scenario \"nope\"\n\nValid scenarios: "));
  EXPECT_THAT(unknown.error().message(), HasSubstr("burst-drain"));

  EXPECT_EQ(terrariumE2EPattern({}), "TestE2E");
  EXPECT_EQ(terrariumE2EPattern({" , "}), "TestE2E");
  EXPECT_EQ(terrariumE2EPattern({"text_basic"}), "TestE2E_CaptureReplay/(text_basic)");
  // Splitting within one value and across two values ends in a single group.
  EXPECT_EQ(terrariumE2EPattern({"a, b", "c"}), "TestE2E_CaptureReplay/(a|b|c)");
}

TEST(TerrariumPatterns, FindsTheModuleFolders) {
  testutil::TempDir tree("terrarium");
  testutil::WriteText(tree / "repo/relay/go.mod", "module relay\n");
  testutil::WriteText(tree / "repo/cli/go.mod", "module cli\n");
  fs::create_directories(tree / "repo/a/b/c/d");
  fs::create_directories(tree / "repo/a/b/c/d/e");
  fs::create_directories(tree / "other/relay/go.mod");  // a folder named go.mod does not count

  // The search looks at d, c, b, a and then repo, so this start is exactly at the limit.
  auto relay = findTerrariumDir("relay", {tree / "repo/a/b/c/d"});
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(*relay, tree / "repo/relay");
  // Starting in the module itself must return that folder, not look for a cli folder inside it.
  auto cli_inside = findTerrariumDir("cli", {tree / "repo/cli"});
  ASSERT_TRUE(cli_inside.has_value());
  EXPECT_EQ(*cli_inside, tree / "repo/cli");
  // Five folders at most: from e the repository is the sixth.
  auto too_deep = findTerrariumDir("relay", {tree / "repo/a/b/c/d/e", tree / "other"});
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "relay/ directory not found");
  // The first start has no cli module, so this passes only if the search moves on to the second.
  EXPECT_TRUE(findTerrariumDir("cli", {tree / "other", tree / "repo"}).has_value());
}

// A checkout with both modules and a fake `go` that logs each run
// ("<folder>|<GOWORK>|<args>") and exits with the status named in a file.
class TerrariumRun : public ::testing::Test {
 protected:
  // Builds the checkout, puts the fake runner first on PATH and moves into repo/cli. The working
  // directory is the first place searched, which makes the command find this tree and not the
  // checkout the test was built from.
  void SetUp() override {
    testutil::WriteText(tree_ / "repo/relay/go.mod", "module relay\n");
    testutil::WriteText(tree_ / "repo/cli/go.mod", "module cli\n");
    // The script picks exit-relay or exit-cli by the folder it runs in and uses the file's text as
    // its status; without such a file it exits with 0. The log line is written first, so failing
    // runs are recorded too.
    testutil::WriteText(tree_ / "bin/go",
                        "#!/bin/sh\n"
                        "echo \"$(pwd)|${GOWORK:-unset}|$*\" >> \"" + (tree_ / "log").string() + "\"\n"
                        "code=0\n"
                        "case \"$(pwd)\" in *relay) f=relay;; *) f=cli;; esac\n"
                        "[ -f \"" + (tree_ / "exit-").string() + "$f\" ] && code=$(cat \"" + (tree_ / "exit-").string() + "$f\")\n"
                        "exit $code\n");
    fs::permissions(tree_ / "bin/go", fs::perms(0755));
    // The system folders stay on PATH because the script calls cat.
    env_.Set("PATH", (tree_ / "bin").string() + ":/usr/bin:/bin");
    // A recognisable value, so the log shows whether a suite inherited it or replaced it with
    // "off".
    env_.Set("GOWORK", "/somewhere/go.work");
    old_cwd_ = fs::current_path();
    fs::current_path(tree_ / "repo/cli");
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary tree by
  // the time tree_ goes away.
  void TearDown() override { fs::current_path(old_cwd_); }

  struct Result {
    int code;
    std::string out, err;
  };
  // Executes the full root command with captured streams. The privacy check is replaced by one
  // that succeeds, so it cannot affect the exit code. Output of the fake runner would bypass these
  // streams, as the child inherits the real console.
  Result Run(std::vector<std::string> extra) {
    auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
    std::ostringstream out, err;
    root->SetOut(out);
    root->SetErr(err);
    std::vector<std::string> args = {"debug", "terrarium"};
    args.insert(args.end(), extra.begin(), extra.end());
    int code = root->Execute(args);
    return {code, out.str(), err.str()};
  }
  // One entry per start of the fake runner, in order. The size therefore tells how many suites
  // ran, and an empty list means that none was started.
  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    const std::string text = testutil::ReadText(tree_ / "log");
    for (auto l : base::Split(text, "\n")) {
      if (!l.empty()) lines.emplace_back(l);
    }
    return lines;
  }

  testutil::TempDir tree_{"terrarium"};
  testutil::ScopedEnv env_;
  fs::path old_cwd_;
};

TEST_F(TerrariumRun, BothSuitesInOrderWithTheirArguments) {
  auto run = Run({"--scenarios", "happy-path", "-v", "--short", "--timeout", "90s", "--replay-case", "text_basic"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The script logs the path as its shell reports it, so the expected folders are resolved the
  // same way in case the temporary folder is reached through a symbolic link.
  const std::string relay = fs::canonical(tree_ / "repo/relay").string();
  const std::string cli = fs::canonical(tree_ / "repo/cli").string();
  // Fixes the order of suites and flags. The 90s value arrives as 1m30s, and only the relay run
  // has its workspace switched off.
  EXPECT_THAT(Log(), ::testing::ElementsAre(
                         relay + "|off|test -run TestTerrarium_HappyPath -timeout 1m30s -v -short .",
                         cli + "|/somewhere/go.work|test -run TestE2E_CaptureReplay/(text_basic) -timeout 1m30s -v "
                               "-short ./internal/e2e/..."));
  EXPECT_EQ(run.out,
            "Running relay terrarium (TestTerrarium_HappyPath)...\n\n"
            "Running CLI E2E suite (TestE2E_CaptureReplay/(text_basic))...\n\n"
            "\nTerrarium confidence suites passed.\n");
}

TEST_F(TerrariumRun, AFailingSuiteEndsWithTheRunnersStatus) {
  testutil::WriteText(tree_ / "exit-relay", "3");
  auto run = Run({});
  EXPECT_EQ(run.code, 3);
  EXPECT_THAT(run.err, HasSubstr("\nrelay terrarium FAILED (exit 3)\n"));
  EXPECT_EQ(Log().size(), 1u);  // the end-to-end suite never started
  EXPECT_THAT(run.out, Not(HasSubstr("passed")));

  // exit-relay is still in place here, so a status of 0 shows that selecting e2e leaves the relay
  // suite out.
  auto e2e = Run({"--suite", "e2e"});
  EXPECT_EQ(e2e.code, 0);
  testutil::WriteText(tree_ / "exit-cli", "2");
  e2e = Run({"--suite", "e2e"});
  EXPECT_EQ(e2e.code, 2);
  EXPECT_THAT(e2e.err, HasSubstr("\ncli e2e FAILED (exit 2)\n"));
}

TEST_F(TerrariumRun, FlagErrorsBeforeAnyTestRuns) {
  // Suite names are compared exactly, so upper case is refused.
  auto caps = Run({"--suite", "E2E"});
  EXPECT_EQ(caps.code, 1);
  EXPECT_THAT(caps.err, HasSubstr("unknown suite \"E2E\" (valid: relay, e2e, all)"));
  // The default suite is "all", yet the bad name stops the command before either suite starts, as
  // the empty log below confirms.
  auto scenario = Run({"--scenarios", "nope"});
  EXPECT_EQ(scenario.code, 1);
  EXPECT_THAT(scenario.err, HasSubstr("unknown scenario \"nope\""));
  EXPECT_TRUE(Log().empty());

  // Folder and pattern are resolved before `go` is looked up, so this run gets past both and fails
  // at the lookup.
  env_.Set("PATH", "/nonexistent");
  auto no_go = Run({"--suite", "relay"});
  EXPECT_EQ(no_go.code, 1);
  EXPECT_THAT(no_go.err, HasSubstr("go not found in PATH: "));
}

}  // namespace
}  // namespace vornami::cmd

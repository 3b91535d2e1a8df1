/*
 * Runs the debug compress command in process and checks its exit code, standard output and
 * standard error apart from each other. Tests write request files into a temporary home, pass
 * their paths through runCompress, and read back the JSON, the size table or the error text. The
 * two formatting helpers are also called directly, with values on both sides of their limits.
 */
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/internal/compress_report.h"
#include "cmd/root.h"
#include "testutil/agent_request.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct CompressRun {
  int code = 0;
  std::string out;
  std::string err;
};

// Builds a new root command for each call, so flag values parsed in one run cannot reach the next.
// The privacy hook is replaced by one that reports success at once, and both streams are captured
// for the returned record.
CompressRun runCompress(std::vector<std::string> extra) {
  auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
  std::ostringstream out, err;
  root->SetOut(out);
  root->SetErr(err);
  std::vector<std::string> args = {"debug", "compress"};
  args.insert(args.end(), extra.begin(), extra.end());
  int code = root->Execute(args);
  return {code, out.str(), err.str()};
}

// Scaling starts at exactly 1024, so 1023 stays in bytes and 1536 / 1024 gives 1.5KB. Negative
// sizes are not scaled at all: -5000 prints as -5000B.
TEST(DebugCompress, FormatBytesAndBudget) {
  struct Case {
    int64_t n;
    const char* want;
  };
  for (const Case& c : {Case{0, "0B"}, Case{1023, "1023B"}, Case{-200, "-200B"}, Case{-5000, "-5000B"},
                        Case{1024, "1.0KB"}, Case{1536, "1.5KB"}}) {
    EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
  }
  // Four bytes count as one token, so 80000 becomes 20000 and 40000 becomes 10000. The excess of
  // 2000 shows that 8K means 8000 here, not 8192.
  EXPECT_EQ(budgetReport(80000, 40000),
            "\nEstimated tokens: 20000 -> 10000\nWARNING: Exceeds 8K token budget by 2000 tokens\n");
  // 32000 / 4 is exactly 8000, so the limit itself still passes.
  EXPECT_THAT(budgetReport(32000, 32000), HasSubstr("OK: Within 8K token budget (0 tokens remaining)\n"));
}

TEST(DebugCompress, RecordedAgentRequestShrinksAndPrintsTheTable) {
  testutil::TempHome home("compress");
  const fs::path file = home.path() / "req.json";
  testutil::WriteText(file, testutil::AgentRequest(60 * 1024, "claude-sonnet"));

  auto run = runCompress({file.string(), "--model", "qwen3:8b"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The table goes to standard error, which leaves standard output as pure JSON that can be parsed
  // below.
  EXPECT_THAT(run.err, HasSubstr("\nSection                  Before      After      Saved\n"));
  EXPECT_THAT(run.err, HasSubstr("-------------------- ---------- ---------- ----------\n"));
  // The newline in front ties each label to the start of a line, so the same word inside other
  // text does not count.
  for (const char* row : {"System prompt", "Tools", "Messages", "Other", "TOTAL"}) {
    EXPECT_THAT(run.err, HasSubstr(std::string("\n") + row)) << row;
  }
  EXPECT_THAT(run.err, HasSubstr("Estimated tokens: "));
  auto out = nlohmann::json::parse(run.out);
  EXPECT_EQ(out["model"], "qwen3:8b");
  // The result must be smaller than the input even though it is printed with indentation.
  EXPECT_LT(run.out.size(), testutil::ReadText(file).size());
  EXPECT_EQ(run.out.substr(0, 4), "{\n  ");

  // --stats with --output writes nothing at all.
  const fs::path target = home.path() / "out.json";
  auto stats = runCompress({file.string(), "--stats", "-o", target.string()});
  EXPECT_EQ(stats.code, 0);
  EXPECT_EQ(stats.out, "");
  EXPECT_FALSE(fs::exists(target));

  // The stats run left no file behind, so this run has to create the target, and the mode checked
  // below is that of a newly created file.
  auto written = runCompress({file.string(), "-o", target.string()});
  EXPECT_EQ(written.code, 0);
  EXPECT_THAT(written.err, HasSubstr("\nWritten to " + target.string() + "\n"));
  EXPECT_EQ(written.out, "");
  EXPECT_TRUE(nlohmann::json::accept(testutil::ReadText(target)));
  EXPECT_EQ(testutil::FileMode(target), 0644u);
}

TEST(DebugCompress, SectionsWithoutSystemAndTheModelColumn) {
  testutil::TempHome home("compress");
  const fs::path file = home.path() / "small.json";
  // White space inside a value counts in the before column.
  testutil::WriteText(file, R"({"model": "m",  "max_tokens": 10, "messages": [ {"role":"user","content":"hi"} ]})");
  // The replacement name is far longer than "m", so the Other section has to grow and its saving
  // turns negative.
  auto run = runCompress({file.string(), "--stats", "--model", "a-much-longer-model-name"});
  ASSERT_EQ(run.code, 0) << run.err;
  // No system key: 0B before and 0% whatever the optimizer adds.
  EXPECT_THAT(run.err, ::testing::MatchesRegex("(.|\n)*\nSystem prompt                0B +[^ ]+ +-?[0-9.]+K?B \\(0%\\)\n(.|\n)*"));
  // The messages' white space counts (34 bytes as written, 32 compact).
  EXPECT_THAT(run.err, HasSubstr("\nMessages                    34B "));
  // --model does not count before: "m" and 10 are 5 bytes.
  EXPECT_THAT(run.err, HasSubstr("\nOther                        5B "));
  // Growth shows as a negative percentage of the size before: 5 bytes becoming 30 is a saving of
  // -25, or -500%. The quoted new model name alone takes 26 of those bytes.
  EXPECT_THAT(run.err, HasSubstr("(-500%)"));
}

TEST(DebugCompress, PicksTheNewestRequestFileOfAFolder) {
  testutil::TempHome home("compress");
  const fs::path dir = home.path() / "caps";
  testutil::WriteText(dir / "request_1_raw.json", R"({"model":"raw","messages":[]})");
  testutil::WriteText(dir / "notes.json", R"({"model":"notes","messages":[]})");
  // Times are set by hand because files written one after the other may share a timestamp.
  // notes.json is now newer, yet the request_ file must win: its name counts before its age.
  fs::last_write_time(dir / "notes.json", fs::last_write_time(dir / "request_1_raw.json") + std::chrono::seconds(5));
  auto run = runCompress({dir.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out)["model"], "raw");

  fs::remove(dir / "request_1_raw.json");
  testutil::WriteText(dir / "old.json", R"({"model":"old","messages":[]})");
  // Without a request_ file the newest JSON file is taken. old.json is written last but dated
  // back, so picking by order of creation would give the wrong answer.
  fs::last_write_time(dir / "old.json", fs::last_write_time(dir / "notes.json") - std::chrono::seconds(5));
  EXPECT_EQ(nlohmann::json::parse(runCompress({dir.string()}).out)["model"], "notes");
}

TEST(DebugCompress, Failures) {
  testutil::TempHome home("compress");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  fs::create_directories(home.path() / "empty");
  // This is valid JSON but not an object, and it must be reported as a parse failure all the same.
  testutil::WriteText(home.path() / "bad.json", "[1,2]");
  const Case cases[] = {
      {{(home.path() / "missing.json").string()}, "cannot access "},
      {{(home.path() / "empty").string()}, "no request JSON files found in "},
      {{(home.path() / "bad.json").string()}, "failed to parse JSON: "},
      {{"a", "b"}, "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    auto run = runCompress(c.args);
    EXPECT_EQ(run.code, 1);
    EXPECT_THAT(run.err, HasSubstr(c.want));
    // The header's first word must be missing: a failed run prints its error and no table.
    EXPECT_THAT(run.err, Not(HasSubstr("Section")));
  }
}

}  // namespace
}  // namespace vornami::cmd

// Transcript records, their files and the text document.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "livereplay/internal/check_testing.h"
#include "livereplay/transcript.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

namespace fs = std::filesystem;
using checktest::call;
using checktest::run;
using checktest::turn;

// Answers "git rev-parse HEAD" with a fixed commit, or fails.
class fakeGit : public base::ProcessRunner {
 public:
  explicit fakeGit(bool ok) : ok_(ok) {}
  // The command is recorded before the result is chosen, so argv is filled on the failing path
  // too. No process is started either way.
  base::Result<base::ProcessOutput> Run(const base::Context&, const base::ProcessSpec& job) override {
    argv = job.argv;
    if (!ok_) return base::Fail("exec: \"git\": executable file not found in $PATH");
    // The output ends in a newline, as git prints it. The record is expected to hold "0123abcd"
    // without it, so the builder has to strip the line end.
    return base::ProcessOutput{.exit_code = 0, .out = "0123abcd\n"};
  }
  std::vector<std::string> argv;

 private:
  bool ok_;
};

// Keeps only the nine permission bits: a regular file's 0100600 becomes 0600 and compares directly
// with the expected mode. The struct starts zeroed, so a path that cannot be read shows up as mode
// 0 and not as leftover stack data.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string readAll(const fs::path& p) {
  // Binary mode keeps the bytes as written, which the exact text comparisons rely on. A file that
  // cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Transcript, BuildCopiesTheRunAndCollectsFailureTags) {
  RunResult r = run({turn({call("Read", R"({"file_path":"a"})", "1\tx")}, "looking")}, "done");
  r.Scenario = "bug_diagnosis";
  r.Elapsed = std::chrono::milliseconds(4321);
  r.AvailableTools = {"Read", "Grep"};
  r.InputTokens = 100;
  // The trace is present but kept no reminder, so the survival flag must stay false while
  // "first_turn_trace" is still written.
  r.FirstTrace = optimize::RequestTrace{.SystemRemindersKept = 0};
  // Each entry covers one case of tag collection. A and C share a tag, which must appear once; B
  // passed, so its tag is ignored; D failed without a tag and adds nothing; E is only advisory but
  // still counts. The result is wrong_tool, then context_lost, in the order first met.
  const std::vector<CheckResult> checks = {
      {.Name = "A", .Passed = false, .Severity = "required", .FailureTag = "wrong_tool"},
      {.Name = "B", .Passed = true, .Severity = "required", .FailureTag = "low_quality"},
      {.Name = "C", .Passed = false, .Severity = "advisory", .FailureTag = "wrong_tool"},
      {.Name = "D", .Passed = false, .Severity = "advisory"},
      {.Name = "E", .Passed = false, .Severity = "advisory", .FailureTag = "context_lost"},
  };
  const Scenario sc{.Name = "bug_diagnosis", .Class = "analysis", .Prompt = "Find the bug", .FrozenDir = "bug/frozen"};
  fakeGit git(true);
  const Transcript t = BuildEvalTranscript(r, checks, "no-such-model:1b", false, sc, git);
  EXPECT_EQ(git.argv, (std::vector<std::string>{"git", "rev-parse", "HEAD"}));
  EXPECT_EQ(t.Identity.VornamiGitSHA, "0123abcd");
  EXPECT_EQ(t.FailureTags, (std::vector<std::string>{"wrong_tool", "context_lost"}));
  EXPECT_EQ(t.ElapsedMs, 4321);
  // Two tools were available and one call was made, so 2 shows that the count comes from
  // AvailableTools and not from the turns.
  EXPECT_EQ(t.Input.ToolCount, 2);
  EXPECT_EQ(t.Input.PromptText, "Find the bug");
  EXPECT_FALSE(t.ClaudeMdReminderSurvived);

  // A model the profile table does not know leaves the profile fields
  // empty; keys in the record's order, the non-snake-case ones included.
  const auto j = nlohmann::ordered_json::parse(t.ToJSON());
  // ordered_json keeps the keys as they stand in the text. The plain json type would sort them by
  // name, and a change of order would go unnoticed.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Empty optional parts such as "turn_perfs" and "environment" are missing here, while
  // "preprocess_v2_enabled" is written even when false.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "scenario", "timestamp", "identity", "config", "input",
                                            "available_tools", "turns", "final_text", "total_turns", "input_tokens",
                                            "output_tokens", "elapsed_ms", "checks", "mechanical_pass",
                                            "overall_pass", "failure_tags", "first_turn_trace",
                                            "preprocess_v2_enabled"}));
  // Zero, false and empty profile fields are still written. Only the unset sampling values, a zero
  // "num_predict" and a false "preprocess_v2" drop out.
  EXPECT_EQ(j["config"].dump(),
            R"({"model":"no-such-model:1b","profile_name":"","max_context_tokens":0,"ollama_context_window":0,)"
            R"("aggressive_mode":"","omit_tools_field":false,"supports_thinking":false,"scenario_class":"analysis"})");
  EXPECT_EQ(j["input"].dump(),
            R"({"system_prompt_hash":"","system_prompt_size":0,"tool_count":2,"frozen_dir":"bug/frozen",)"
            R"("prompt_text":"Find the bug"})");
  EXPECT_EQ(j["identity"].dump(), R"({"vornami_git_sha":"0123abcd","ollama_model_tag":"no-such-model:1b"})");
  EXPECT_EQ(j["schema_version"], 1);

  // A known model fills them; a missing git leaves the commit empty; a
  // first turn that kept the reminder says so.
  r.FirstTrace->SystemRemindersKept = 1;
  fakeGit noGit(false);
  const Transcript k = BuildEvalTranscript(r, {}, "qwen3:8b", true, sc, noGit);
  EXPECT_EQ(k.Identity.VornamiGitSHA, "");
  // The profile is checked only for being filled in, so tuning its name or limits does not break
  // this test.
  EXPECT_FALSE(k.Config.ProfileName.empty());
  EXPECT_GT(k.Config.MaxContextTokens, 0);
  EXPECT_TRUE(k.ClaudeMdReminderSurvived);
  // The key is omitted when false, so finding it with true also proves that it is written at all.
  EXPECT_NE(k.ToJSON().find(R"("claude_md_reminder_survived":true)"), std::string::npos);
  EXPECT_TRUE(k.FailureTags.empty());
}

TEST(Transcript, FileNamesStayOneNameInTheRunFolder) {
  testutil::TempDir dir{"transcripts"};
  // Neither folder level exists yet. The writer has to create both, and the mode checks after the
  // loop require 0700 on each of them.
  const fs::path runDir = dir.path() / "20260101-120000" / "nested";
  struct row {
    std::string scenario;
    std::string role;
    std::string want;
  };
  // Dots survive the cleaning: "../../escape" becomes "..-..-escape", which cannot climb out once
  // its slashes are gone. The role is cleaned like the scenario. The NUL row passes its length, 3
  // + 1 + 4 = 8, because a string built from the bare literal would end at the NUL.
  const std::vector<row> rows = {
      {"a/b:c", "worker", "worker__a-b-c__r2__minimal__PASS"},
      {"x y\\z", "worker", "worker__x-y-z__r2__minimal__PASS"},
      {"../../escape", "worker", "worker__..-..-escape__r2__minimal__PASS"},
      {std::string("nul\0byte", 8), "../up", "..-up__nul-byte__r2__minimal__PASS"},
  };
  for (const auto& r : rows) {
    Transcript t{.Scenario = r.scenario, .MechanicalPass = true, .OverallPass = true};
    auto path = WriteEvalTranscript(runDir.string(), r.role, "minimal", 2, t);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, (runDir / (r.want + ".json")).string());
    EXPECT_TRUE(fs::exists(runDir / (r.want + ".txt"))) << r.want;
    EXPECT_EQ(modeOf(*path), 0600u);
    EXPECT_EQ(modeOf(runDir / (r.want + ".txt")), 0600u);
  }
  EXPECT_EQ(modeOf(runDir), 0700u);
  EXPECT_EQ(modeOf(runDir.parent_path()), 0700u);
  size_t files = 0;
  // Each regular file adds one, so four rows with a .json and a .txt give 8. The expected names
  // differ from row to row, so no file may overwrite another.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2 * rows.size());  // nothing landed outside the run folder

  // Two-space indented JSON.
  const std::string text = readAll(runDir / "worker__a-b-c__r2__minimal__PASS.json");
  // Only the file name is cleaned; the record inside keeps the scenario as "a/b:c".
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"scenario\": \"a/b:c\",")) << text.substr(0, 80);

  // A run folder that cannot be made is the writer's error.
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where a parent folder is needed, so creating the run folder has to fail.
  EXPECT_FALSE(WriteEvalTranscript((dir.path() / "file" / "run").string(), "worker", "production", 1, {}));
}

TEST(Transcript, ProducerTranscript) {
  testutil::TempDir dir{"transcripts"};
  ProducerScenario p{.Kind = "planner_prefill", .ConsumerName = "bug_diagnosis", .Prompt = "Find it"};
  const std::vector<CheckResult> checks = {{.Name = "RequiredAny", .Passed = false, .Detail = "no tool named"},
                                           {.Name = "MinChars", .Passed = true, .Detail = "ok"}};
  auto path = WriteEvalProducerTranscript(dir.path().string(), "worker", 1, "qwen3:8b", "I will read.",
                                          std::chrono::milliseconds(1234), checks, false, p);
  ASSERT_TRUE(path) << path.error().message();
  // The file name joins kind and consumer with hyphens, while the scenario line inside the
  // document joins them with colons.
  EXPECT_EQ(*path, (dir.path() / "worker__produce-planner_prefill-bug_diagnosis__r1__producer__FAIL.txt").string());
  EXPECT_EQ(modeOf(*path), 0600u);
  // The whole text is compared, so label padding and blank lines are part of the format. 1234 ms
  // is shown as 1.23s.
  EXPECT_EQ(readAll(*path),
            "# Producer Transcript\n"
            "scenario:  produce:planner_prefill:bug_diagnosis\n"
            "role:      worker\n"
            "model:     qwen3:8b\n"
            "elapsed:   1.23s\n"
            "result:    FAIL\n\n"
            "## Prompt\nFind it\n\n## Output\nI will read.\n\n## Checks\n"
            "[FAIL] RequiredAny — no tool named\n"
            "[PASS] MinChars — ok\n");
}

TEST(Transcript, PruneKeepsTheNewestRunFolders) {
  testutil::TempDir dir{"transcripts"};
  // Makes 20260101-000000 to 20260112-000000. The inner folder leaves none of them empty, so
  // pruning has to remove whole trees.
  for (int i = 0; i < 12; ++i) {
    fs::create_directories(dir.path() / fmt::format("202601{:02}-000000", i + 1) / "inner");
  }
  // The loose files sort before and after all the run folders. If they were counted towards the
  // folders to keep, "zz-loose.txt" would take a place and push out one more run.
  std::ofstream(dir.path() / "00-loose.txt") << "x";
  std::ofstream(dir.path() / "zz-loose.txt") << "x";
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, and the checks on the first, second and last names
    // need one.
    std::sort(out.begin(), out.end());
    return out;
  };
  // A keep of 0 removes nothing: 12 folders and 2 files remain.
  PruneEvalTranscriptRuns(dir.path().string(), 0);
  EXPECT_EQ(names().size(), 14u);
  // Keeping 10 of 12 folders drops 20260101 and 20260102, so 20260103 comes right after the first
  // loose file, and 10 + 2 entries are left.
  PruneEvalTranscriptRuns(dir.path().string(), 10);
  auto left = names();
  ASSERT_EQ(left.size(), 12u);
  EXPECT_EQ(left.front(), "00-loose.txt");
  EXPECT_EQ(left[1], "20260103-000000");
  EXPECT_EQ(left.back(), "zz-loose.txt");
  // With exactly 10 folders left, a second run changes nothing.
  PruneEvalTranscriptRuns(dir.path().string(), 10);
  EXPECT_EQ(names().size(), 12u);
  // A missing root must be tolerated; the test passes if the call simply returns.
  PruneEvalTranscriptRuns((dir.path() / "missing").string(), 1);
}

TEST(TranscriptDoc, BareTranscriptHasEverySection) {
  Transcript t{.Scenario = "s", .Timestamp = "2026-01-02T03:04:05+01:00"};
  t.Config = {.Model = "m", .ScenarioClass = "analysis"};
  t.Identity = {.VornamiGitSHA = "abc", .OllamaModelTag = "m", .OllamaVersion = "0.12.3"};
  t.Checks = {{.Name = "InferenceSucceeded", .Passed = true, .Severity = "required", .Detail = "no inference errors"}};
  t.MechanicalPass = true;
  const std::string rule(60, '=');
  // With no trace, retries or turns, those sections are left out entirely, while planning, prompt,
  // summary and checks keep their headings. An empty prompt leaves only blank lines.
  EXPECT_EQ(formatDocTranscript(t),
            rule + "\n  s\n" + rule +
                "\nDescription: analysis\nModel:       m\nTimestamp:   2026-01-02T03:04:05+01:00\n\n"
                "── Planning ──\n  Status: DISABLED\n\n"
                "── Prompt ──\n\n\n"
                "=== Summary ===\nScenario:      s\nTotal turns:   0\nInput tokens:  0\nOutput tokens: 0\n"
                "Elapsed:       0s\nGit SHA:       abc\nOllama:        m 0.12.3\n\n"
                "--- Check Results ---\nPASS InferenceSucceeded (required): no inference errors\n\n"
                "--- RESULT: PASS ---\n");
}

TEST(TranscriptDoc, FailingRunWithTurnsRetriesAndOptimizer) {
  // The elapsed time is the base of the retry overhead: 500 ms of 2000 ms gives the expected 25%.
  Transcript t{.Scenario = "s", .ElapsedMs = 2000};
  t.Input.PromptText = std::string(500, 'p');
  TurnResult r1{.ThinkingText = "hmm", .ResponseText = "Reading.", .StopReason = "tool_use", .InputTokens = 50,
                .OutputTokens = 7};
  // The input ends in a newline, which yields a last, empty "    > " line in the document. The
  // second turn has no content, so its heading is followed directly by the summary.
  t.Turns = {TurnRecord{.Turn = 1,
                        .Result = r1,
                        .ToolCalls = {{.Name = "Read", .Input = "{\"a\":1}\n", .Output = "line1\nline2"}}},
             TurnRecord{.Turn = 2}};
  // Both retries share a type and are grouped into one line with 2 attempts and 1 recovered. Both
  // also have thinking tokens above zero and one recovered, hence 1/2 and 50%.
  t.TurnPerfs = {TurnPerf{.Turn = 1,
                          .RetryCount = 2,
                          .RetryDurationMs = 500,
                          .RetrySummaries = {{.Type = "malformed", .ThinkingTokens = 3, .Recovered = false},
                                             {.Type = "malformed", .ThinkingTokens = 5, .Recovered = true}}}};
  // A total of 0 bytes before must print as "saved 0, 0%", since a percentage of zero would mean
  // dividing by it.
  t.OptimizationTrace = optimize::RequestTrace{.ProfileName = "qwen3*",
                                               .Path = "local",
                                               .PressureTier = "low",
                                               .SystemBytesBefore = 900,
                                               .SystemBytesFinal = 400,
                                               .ToolCountBefore = 20,
                                               .ToolCountAfter = 8,
                                               .ToolsStripped = 12,
                                               .SystemRemindersStripped = 2,
                                               .TotalBytesBefore = 0};
  t.Checks = {{.Name = "RequireToolNames(Edit)", .Passed = false, .Severity = "required", .FailureTag = "wrong_tool",
               .Detail = "Edit never called"}};
  // No check carries low_quality, so its place in the expected output shows that the document
  // prints this list as given and does not rebuild it from the checks.
  t.FailureTags = {"wrong_tool", "low_quality"};
  const std::string doc = formatDocTranscript(t);
  // Each fragment is searched for on its own, so order and spacing are checked only within a
  // fragment.
  for (const std::string& want : std::vector<std::string>{
           "── Optimization ──\n  Profile:    qwen3*\n  Path:       local\n  Pressure:   low\n"
           "  Tools:      20 → 8 (stripped 12)\n  System:     900 → 400 bytes\n"
           "  Total:      0 → 0 bytes (saved 0, 0%)\n  claude_md_reminder: stripped\n\n",
           "── Retries ──\n  Total:      2 retries across 1 turns (500ms wall time)\n"
           "  Overhead:   25% of scenario wall time\n",
           "  malformed:                     2 attempts, 1 recovered\n",
           "  Thinking predictor: 1/2 retries with thinking>0 recovered (50%)\n\n",
           "── Prompt ──\n" + std::string(500, 'p') + "\n\n",
           "── Turn 1 ──\n",
           "\n<thinking>\nhmm\n</thinking>\n\nReading.\n\nStop reason: tool_use\nTokens: 50 in / 7 out\n"
           "\n  [tool_use] Read\n    > {\"a\":1}\n    > \n    < line1\n    < line2\n\n── Turn 2 ──\n\n=== Summary",
           "Elapsed:       2s\n",
           "FAIL RequireToolNames(Edit) (required) [wrong_tool]: Edit never called\n",
           "--- RESULT: FAIL ---\nFailure tags: wrong_tool, low_quality\n",
       }) {
    EXPECT_NE(doc.find(want), std::string::npos) << want << "\n---\n" << doc;
  }
  EXPECT_EQ(doc.find("... (truncated)"), std::string::npos);  // exactly 500 bytes is shown whole
  // The turn metrics come from the lists at the turn's position.
  EXPECT_NE(doc.find("── Turn 1 ──\n" + FormatTurnMetricsForTranscript(nullptr, &t.TurnPerfs[0], nullptr)),
            std::string::npos);
  // The perf list has one entry, so the second turn has none at its position and gets no metrics
  // text.
  EXPECT_NE(doc.find("── Turn 2 ──\n\n"), std::string::npos);

  // With no elapsed time there is nothing to divide by, so the overhead line is dropped.
  t.ElapsedMs = 0;
  EXPECT_EQ(formatDocTranscript(t).find("Overhead:"), std::string::npos);
}

TEST(TranscriptDoc, LongTextsAreCutOnCharacterBoundaries) {
  Transcript t{.Scenario = "s"};
  // "é" is two bytes: 499 ASCII bytes and then one "é" straddle the cut.
  t.Input.PromptText = std::string(499, 'a') + "é" + "tail";
  // 5000 bytes exceed the 2000 shown for a tool output; the checks below require exactly 2000 and
  // then the truncation mark.
  t.Turns = {TurnRecord{.Turn = 1, .ToolCalls = {{.Name = "Read", .Input = "{}", .Output = std::string(5000, 'x')}}}};
  t.Environment = EnvSnapshot{};
  t.FailureCategory = "timeout";
  t.SuitePosition = SuitePosition{.SuiteRunID = "r1", .ScenarioIndex = 3, .PreviousScenario = "p"};
  const std::string doc = formatDocTranscript(t);
  // The 500-byte limit would keep the first half of "é", so the cut falls back to 499 bytes.
  EXPECT_NE(doc.find("── Prompt ──\n" + std::string(499, 'a') + "\n... (truncated)\n\n"), std::string::npos);
  EXPECT_NE(doc.find("    < " + std::string(2000, 'x') + "\n    ... (truncated)\n"), std::string::npos);
  EXPECT_EQ(doc.find(std::string(2001, 'x')), std::string::npos);
  EXPECT_NE(doc.find("  Suite:     run=r1 position=3 prev=p\n  Failure:   timeout\n\n"), std::string::npos);

  EXPECT_EQ(cutUTF8("abc", 5), "abc");
  // "ab€" is 5 bytes long. Limits of 3 and 4 end inside the euro sign and fall back to 2; a limit
  // of 5 takes it whole.
  EXPECT_EQ(cutUTF8("ab€", 3), "ab");  // the euro sign is three bytes
  EXPECT_EQ(cutUTF8("ab€", 4), "ab");
  EXPECT_EQ(cutUTF8("ab€", 5), "ab€");
  EXPECT_EQ(cutUTF8("€", 0), "");
}

}  // namespace
}  // namespace vornami::livereplay

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "benchmark/result.h"
#include "cmd/internal/benchmark_report.h"
#include "cmd/root.h"
#include "connect/relay/network_models.h"
#include "setup/testing.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::FakeReply;

// Sets the fields behind each optional report line, so the expected text in kFullReport follows
// from these numbers: 1536 MB of 8192 MB prints as 1.5 GB of 8.0 GB and 18.75 percent rounds to
// 19%. Changing a value here means changing that text too.
benchmark::Result FullResult(std::string model) {
  benchmark::Result r;
  r.BenchmarkVersion = benchmark::kBenchmarkVersion;
  r.Model = std::move(model);
  r.Hardware.GPUName = "RTX 4060";
  r.Hardware.TotalVRAM_MB = 8192;
  r.Hardware.SystemRAMMB = 32768;
  auto& s = r.Summary;
  s.peak_generation_tps = 90;
  s.inflection_gen_tps = 45;
  s.inflection_context_length = 16384;
  s.long_ctx_gen_tps = 12.5;
  s.long_ctx_length = 32768;
  s.max_context_length = 65536;
  s.gpu_vram_used_mb = 1536;
  s.gpu_vram_total_mb = 8192;
  s.warnings = {"prefill slowed above 32k", "GPU ran hot"};
  return r;
}

// The two placeholders take the model and the saved path; since the text is no compile-time
// constant, callers pass it through fmt::runtime. The output speed is the sustained 45, not the
// peak 90, and its 16384-token context prints as 16k.
const std::string kFullReport =
    "\n=== Benchmark Results ===\n"
    "  Model:               {}\n"
    "  Output speed:        45.0 tok/s (sustained to 16k context) — good, smooth conversational speed\n"
    "  At 32k context:      12.5 tok/s — slow, expect noticeable delays\n"
    "  Max context window:  large (65536 tokens)\n"
    "  GPU:                 RTX 4060\n"
    "  GPU VRAM:            1.5 GB used / 8.0 GB total (19%)\n"
    "  System RAM:          32.0 GB\n"
    "\n"
    "  Warning: prefill slowed above 32k\n"
    "  Warning: GPU ran hot\n"
    "\n"
    "Results saved to {}\n";

// The real tree on a fresh HOME against a fake Ollama and relay, the
// engine's measurement replaced by a scripted result.
class BenchmarkCommandTest : public ::testing::Test {
 protected:
  // The hook uses next_ and measured_, which are declared after engine_, so it may run only once
  // the fixture is fully built. It records the model before deciding the outcome, so a failing run
  // is counted as well.
  BenchmarkCommandTest()
      : engine_([this](benchmark::Engine& e) -> base::Result<benchmark::Result> {
          measured_.push_back(e.Model);
          if (e.Model == "broken") return base::Fail("baseline failed: out of memory");
          return next_;
        }) {
    // The cache outlives a single fixture, so it is reset here and again in the destructor;
    // otherwise one test could see the model list of another test's relay.
    relay::resetNetworkModelsCacheForTest();
    // Only a helper is offered, which is why the sweep tests expect a single tier in the output
    // although the log line names three.
    relay_.On("/v1/network/models")
        .Always(FakeReply::Json(R"({"helper":{"model":"h","min_tps":5}})"));
    // Both servers are members and already constructed here, so their URLs are known when the file
    // is written.
    testutil::WriteText(home_.path() / ".vornami" / "config.toml",
                        fmt::format("ollama_url = \"{}\"\nrelay_url = \"{}\"\n", ollama_.url(), relay_.url()));
  }
  ~BenchmarkCommandTest() override { relay::resetNetworkModelsCacheForTest(); }

  // Runs one command line and returns an empty string on exit code 0, otherwise the first line of
  // the error stream without its seven-character prefix. Standard output stays in out_ for the
  // caller and is emptied at the next call, while measured_ and the captured log carry on across
  // calls within a test.
  std::string Run(Args args, std::string answers = "", bool interactive = true) {
    out_.str("");
    // Replacing the text does not reset the stream state, so an end-of-file flag left by an
    // earlier run would make the next answer unreadable.
    in_.clear();
    in_.str(std::move(answers));
    Handoff handoff;
    handoff.terminal = Handoff::Terminal{.in = &in_, .out = nullptr, .interactive = interactive};
    // A new tree for each run keeps flag values from carrying over, and the stubbed privacy check
    // succeeds so that no notice gets in the way of the output.
    auto root = NewRootCommand({.ensure_privacy_accepted = [] { return base::Status{}; }, .handoff = handoff});
    std::ostringstream err;
    root->SetOut(out_);
    root->SetErr(err);
    args.insert(args.begin(), "benchmark");
    if (root->Execute(args) == 0) return "";
    std::string e = err.str();
    return e.substr(7, e.find('\n') - 7);
  }

  // Members are destroyed in reverse order, so the temporary home outlasts the servers and the
  // engine hook that are built after it.
  testutil::TempHome home_{"bench"};
  testutil::FakeOllama ollama_;
  testutil::FakeRelay relay_{{.tls = false}};
  setup::testing::ScopedEngineRun engine_;
  benchmark::Result next_ = FullResult("x");
  std::vector<std::string> measured_;
  std::istringstream in_;
  std::ostringstream out_;
  testutil::LogCapture log_;
};

// Covers the sweep twice: first with the helper's model absent, then installed. A tier that could
// not be measured is reported as not_pulled and the command still succeeds; the waiting "y"
// changes nothing because the input is not interactive.
TEST_F(BenchmarkCommandTest, WithoutAModelTheSweepReportsEachTier) {
  const std::string rule = "\n" + std::string(60, '=') + "\n";
  // The helper's build is missing and standard input is no terminal.
  ASSERT_EQ(Run({}, "y\n", /*interactive=*/false), "");
  EXPECT_THAT(log_.Lines(), Contains("No --model specified; running network sweep (helper → worker → planner)"));
  EXPECT_EQ(out_.str(),
            "\n→ helper tier: h\n"
            "Build h needs downloading, but stdin is not interactive — re-run with --pull (or in a terminal) to "
            "fetch it.\n"
            "\n  helper (h): not_pulled\n" +
                rule);
  EXPECT_THAT(measured_, IsEmpty());

  ollama_.AddModel("h");
  next_ = FullResult("h");
  ASSERT_EQ(Run({}), "");
  EXPECT_EQ(out_.str(), "\n→ helper tier: h\n\n" +
                            fmt::format(fmt::runtime(kFullReport), "h", *benchmark::ResultPathForModel("h")) + rule);
  EXPECT_EQ(measured_, std::vector<std::string>{"h"});
}

// An explicit sweep wins over a named model: the tier heading appears, the ad-hoc banner does not,
// and the log has no notice about a missing --model.
TEST_F(BenchmarkCommandTest, AModelWithTierSweepStillSweeps) {
  ollama_.AddModel("h");
  ASSERT_EQ(Run({"--model", "h", "--tier-sweep", "--pull"}), "");
  EXPECT_THAT(log_.Lines(), Not(Contains(HasSubstr("No --model specified"))));
  EXPECT_THAT(out_.str(), StartsWith("\n→ helper tier: h\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("ad-hoc")));
}

// Uses a nearly empty result to show what is left out: no GPU lines, no sustained note, and no
// token count after "minimal" when the maximum context is 0. The peak 9.96 prints as 10.0 yet is
// rated very slow, because the rating looks at the unrounded value, which is below 10.
TEST_F(BenchmarkCommandTest, AdHocRunReportsTheLocalResult) {
  ollama_.AddModel("qwen3:4b");
  benchmark::Result r;
  r.Model = "qwen3:4b";
  r.Hardware.SystemRAMMB = 1023;
  r.Summary.peak_generation_tps = 9.96;
  r.Summary.max_context_length = 0;
  next_ = r;
  ASSERT_EQ(Run({"--model", "qwen3:4b"}), "");
  EXPECT_EQ(out_.str(),
            "Benchmarking qwen3:4b — ad-hoc run; results stay local and do not affect the network.\n\n"
            "\n\n=== Benchmark Results ===\n"
            "  Model:               qwen3:4b\n"
            "  Output speed:        10.0 tok/s — very slow, may struggle with complex tasks\n"
            "  Max context window:  minimal\n"
            "  System RAM:          1023 MB\n"
            "\nResults saved to " +
                *benchmark::AdhocResultPath("qwen3:4b") + "\n");
  EXPECT_EQ(measured_, std::vector<std::string>{"qwen3:4b"});

  // A failed run: its error alone, nothing after the banner.
  ollama_.AddModel("broken");
  EXPECT_EQ(Run({"--model", "broken"}), "benchmark failed: baseline failed: out of memory");
  EXPECT_EQ(out_.str(), "Benchmarking broken — ad-hoc run; results stay local and do not affect the network.\n\n");
}

// The `printed` text is what must follow the banner directly, and `pulled` says whether a pull
// request must reach Ollama.
struct ConsentCase {
  std::string answer;
  bool interactive;
  bool pull_flag;
  bool pulled;
  std::string printed;
};

// Pins what counts as consent. "ye", a blank line and end of input all refuse; "Yes " with its
// capital and trailing space accepts; a "y" on non-interactive input is not taken as an answer;
// and --pull goes ahead without asking. The refusals stand first because the loop itself does not
// clear the fake's record of pull requests.
TEST_F(BenchmarkCommandTest, TheDownloadQuestion) {
  const std::string ask = "Build fresh:1b is not installed. Download now? [y/N]: ";
  const std::string piped =
      "Build fresh:1b needs downloading, but stdin is not interactive — re-run with --pull (or in a terminal) to "
      "fetch it.\n";
  const std::vector<ConsentCase> cases = {
      {"ye\n", true, false, false, ask},
      {"\n", true, false, false, ask},
      {"", true, false, false, ask},
      {"y\n", false, false, false, piped},
      {"", false, true, true, ""},
      {"Yes \n", true, false, true, ask},
  };
  for (const auto& c : cases) {
    // Each round starts with the model absent but available for download, whatever the round
    // before left installed.
    ollama_.RemoveModel("fresh:1b");
    ollama_.AddPullable("fresh:1b");
    next_ = FullResult("fresh:1b");
    Args args = {"--model", "fresh:1b"};
    if (c.pull_flag) args.push_back("--pull");
    const std::string err = Run(args, c.answer, c.interactive);
    const std::string banner =
        "Benchmarking fresh:1b — ad-hoc run; results stay local and do not affect the network.\n\n";
    // A prefix match is enough here since an accepted download goes on to print more; the refused
    // cases are compared in full below.
    EXPECT_THAT(out_.str(), StartsWith(banner + c.printed)) << c.answer;
    EXPECT_EQ(ollama_.Requests("/api/pull").empty(), !c.pulled) << c.answer;
    if (c.pulled) {
      EXPECT_EQ(err, "") << c.answer;
    } else {
      EXPECT_EQ(err, "model \"fresh:1b\" is not available and was not downloaded") << c.answer;
      EXPECT_EQ(out_.str(), banner + c.printed) << c.answer;
    }
  }
}

// This mode bypasses the scripted engine, so measured_ stays empty and the requests must show up
// at the fake Ollama, on either of its two generation endpoints. The carriage return and escape
// sequence in the expected text redraw the progress line in place.
TEST_F(BenchmarkCommandTest, ConversationModeRunsTheEngineOnOllama) {
  ollama_.AddModel("chat:1b");
  ASSERT_EQ(Run({"--conversation", "--turns", "2", "--model", "chat:1b"}), "");
  const std::string out = out_.str();
  EXPECT_THAT(out, StartsWith("Measuring TPS degradation across sequential conversation turns...\n\n\r\x1b[K[1/2] "));
  EXPECT_THAT(out, HasSubstr("\n\n=== Conversation Degradation Results ===\n  Model: chat:1b\n"));
  EXPECT_THAT(log_.Lines(), Contains("Starting conversation degradation benchmark with model chat:1b (2 turns)"));
  EXPECT_THAT(measured_, IsEmpty());
  EXPECT_THAT(ollama_.Requests("/api/chat").size() + ollama_.Requests("/api/generate").size(), testing::Ge(1u));
}

TEST(BenchmarkReport, ConversationTable) {
  benchmark::ConversationResult r;
  r.Model = "m";
  r.Turns = {
      {.Turn = 1, .GenerationTPS = 50.04, .ContextTokens = 1200, .GPUVRAMUsedMB = 5120},
      {.Turn = 2, .GenerationTPS = 20.25, .ContextTokens = 98765, .GPUVRAMUsedMB = 0},
      {.Turn = 3, .Error = "context deadline exceeded"},
  };
  r.Summary = {.InitialGenTPS = 50.04, .FinalGenTPS = 20.25, .DegradationPct = 59.5, .HalfSpeedTurn = 2,
               .TotalTurns = 3, .StoppedEarly = true, .StopReason = "turn 3 failed"};
  std::ostringstream out;
  printConversationReport(out, r);
  EXPECT_EQ(out.str(),
            "\n=== Conversation Degradation Results ===\n"
            "  Model: m\n"
            "  Turns: 3\n"
            "\n"
            "  Turn  Output t/s  Context Tokens  VRAM Used\n"
            "  ----  ----------  --------------  ---------\n"
            "     1        50.0            1200     5.0 GB\n"
            "     2        20.2           98765          —\n"
            "     3  ERROR: context deadline exceeded\n"
            "\n"
            "  Summary:\n"
            "    Initial generation TPS:  50.0\n"
            "    Final generation TPS:    20.2\n"
            "    Degradation:             60%\n"
            "    50% speed drop at turn:  2\n"
            "    Stopped early:           turn 3 failed\n");
  // A half-speed turn of 0 means the drop was not reached, and without StoppedEarly the leftover
  // StopReason must not be printed.
  r.Summary.HalfSpeedTurn = 0;
  r.Summary.StoppedEarly = false;
  r.Summary.DegradationPct = 12.5;
  out.str("");
  printConversationReport(out, r);
  EXPECT_THAT(out.str(), HasSubstr("    Degradation:             12%\n    50% speed drop:          never reached\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("Stopped early")));
}

// One row holds three unrelated checks, for speed, context size and megabytes; its columns have
// nothing to do with each other.
struct WordsCase {
  double speed;
  std::string rating;
  int64_t ctx;
  std::string size;
  int64_t mb;
  std::string formatted;
};

// The rows sit on the limits: 80 and 40 tok/s, and 65536, 32768 and 16384 tokens, belong to the
// upper class. 79.99 is still only good, and 1024 MB is the first size shown in GB.
TEST(BenchmarkReport, RatingsSizesAndMegabytes) {
  for (const auto& c : std::vector<WordsCase>{
           {80, "excellent, very fast responses", 65536, "large", 1023, "1023 MB"},
           {79.99, "good, smooth conversational speed", 65535, "medium", 1024, "1.0 GB"},
           {40, "good, smooth conversational speed", 32768, "medium", 1536, "1.5 GB"},
           {39.9, "moderate, usable for most tasks", 16384, "small", 0, "0 MB"},
           {10, "slow, expect noticeable delays", 16383, "minimal", 24576, "24.0 GB"},
           {9.99, "very slow, may struggle with complex tasks", 0, "minimal", 1000, "1000 MB"},
       }) {
    EXPECT_EQ(speedRating(c.speed), c.rating) << c.speed;
    EXPECT_EQ(contextSizeWord(c.ctx), c.size) << c.ctx;
    EXPECT_EQ(formatMB(c.mb), c.formatted) << c.mb;
  }
}

TEST(BenchmarkReport, PeakSpeedAndTotalMemoryFallbacks) {
  benchmark::Result r = FullResult("m");
  r.Summary.inflection_gen_tps = 0;  // the peak speed, without the sustained note
  // A length of 0 drops the whole long-context line even though its speed is still set to 12.5.
  r.Summary.long_ctx_length = 0;
  r.Summary.gpu_vram_used_mb = 0;  // the hardware's total only
  r.Summary.max_context_length = 16384;
  r.Summary.warnings.clear();
  std::ostringstream out;
  printResultReport(out, r, "/p");
  EXPECT_EQ(out.str(),
            "\n=== Benchmark Results ===\n"
            "  Model:               m\n"
            "  Output speed:        90.0 tok/s — excellent, very fast responses\n"
            "  Max context window:  small (16384 tokens)\n"
            "  GPU:                 RTX 4060\n"
            "  GPU VRAM:            8.0 GB total\n"
            "  System RAM:          32.0 GB\n"
            "\nResults saved to /p\n");
  // Sustained, but below 8k context: no note.
  r.Summary.inflection_gen_tps = 30;
  r.Summary.inflection_context_length = 4096;
  out.str("");
  printResultReport(out, r, "/p");
  EXPECT_THAT(out.str(), HasSubstr("  Output speed:        30.0 tok/s — moderate, usable for most tasks\n"));
}

}  // namespace
}  // namespace vornami::cmd

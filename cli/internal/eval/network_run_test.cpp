// The network evaluation's order of steps against a fake Ollama, with HOME
// in a temporary folder and the questions answered from a script.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "eval/internal/network_run.h"
#include "livereplay/catalogue.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::eval {
namespace {

using testutil::FakeReply;

// Drives the tier and budget helpers directly and then whole evaluations through runNetworkEval,
// with a fake Ollama and a fake relay. The NetworkRun fixture supplies a temporary home, fixed
// hardware and a benchmark that writes a prepared result, so that a run needs neither a real model
// nor a GPU. Tests script the answers through `in`, read the report from `out`, and load the saved
// result to check what was stored. Several of them also assert what must not have happened, such
// as a request sent or a suite started, because the order of steps is part of the behaviour.
TEST(ResolveEvalTier, FlagWinsOverSwitches) {
  struct Case {
    bool changed;
    std::string tier;
    bool quick, basics_only, full;
    std::string want;
  } cases[] = {
      {false, "standard", false, false, false, "standard"},
      {false, "standard", true, false, true, "quick"},
      {false, "standard", false, true, false, "quick"},
      {false, "standard", false, false, true, "full"},
      {true, "full", true, false, false, "full"},
      {true, " Standard ", false, false, true, "standard"},
      {true, "fast", false, false, false, "invalid --tier \"fast\" (want quick, standard, or full)"},
  };
  for (const auto& c : cases) {
    auto got = resolveEvalTier(c.changed, c.tier, c.quick, c.basics_only, c.full);
    // The tier and the error text share one expected column, so a case that fails unexpectedly
    // shows its message in the comparison.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.tier;
  }
}

// The estimates work out as 15 + 2.5 × 2 = 20, 8 × 2 = 16, and 15 × 3 × 3 + 3 × 2.5 × 4 = 165.
// They therefore also pin the lift subset sizes, 2 for standard and 4 for full.
TEST(TierBudget, LinesAndFolderName) {
  EXPECT_EQ(tierBudgetLine("standard", 1, 1, true),
            "est. ~20 min (1 role(s) × 1 repeat(s) + pipeline_lift; coarse, scales with hardware)");
  EXPECT_EQ(tierBudgetLine("quick", 2, 1, false), "est. ~16 min (2 role(s) × 1 repeat(s); coarse, scales with hardware)");
  EXPECT_EQ(tierBudgetLine("full", 3, 3, true),
            "est. ~165 min (3 role(s) × 3 repeat(s) + pipeline_lift; coarse, scales with hardware)");
  std::ostringstream out;
  printMultiRoleBudgetWarning(out, protocol::AllEvalRoles(), 3, true);
  EXPECT_EQ(out.str(),
            "\nMulti-role eval: planner, worker, helper (curated) × 3 repeats — expect ~45–90+ minutes on one GPU "
            "(sequential).\n");
  std::string name = evalRunFolderName(std::chrono::system_clock::now(), "library/qwen:7b");
  // The stamp has 15 characters, the underscore 1 and "library-qwen-7b" another 15. The name is
  // checked by shape because the time itself varies.
  EXPECT_EQ(name.size(), 15u + 1 + 15);
  // Index 8 follows the eight digits of the date.
  EXPECT_EQ(name[8], 'T');
  EXPECT_TRUE(name.ends_with("_library-qwen-7b")) << name;
}

constexpr std::string_view kRunModel = "qwen3:8b";

// The order of the members matters: cfg is built from relay.url(), so relay has to be declared
// before it. A test changes the copy that inputs() returns, and the streams, engine and fakes stay
// shared within that test.
class NetworkRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("VORNAMI_PLANNING", "0");
    env.Set("VORNAMI_SYNTHETIC_V2", std::nullopt);
    env.Set("OLLAMA_URL", ollama.url());
    // Registering the model lets the preflight find it, so no pull question uses up a scripted
    // answer.
    ollama.AddModel(std::string(kRunModel)).SetVersion("0.12.3");
    engine = Engine{.OllamaURL = ollama.url(), .Model = std::string(kRunModel),
                    .Timeout = std::chrono::seconds(20)};
    // Fixed values keep the hardware recommendation the same on every machine that runs the tests.
    deps.DetectHardware = [] { return classify::HardwareInfo{.GPUName = "Test GPU", .VRAMGB = 24, .OS = "linux"}; };
    // Stands in for the real benchmark by saving an ad hoc result, since ensureBenchmarkedNumCtx
    // reads the outcome back from storage and not from the call. The inflection of 20480 is above
    // 16384, so it is chosen over the maximum of 40960.
    deps.RunBenchmarks = [this](setup::RunRequest req) -> base::Status {
      ++benchmarks;
      benchmark::Result r{.Model = req.Model, .Timestamp = "2026-12-01T10:00:00Z"};
      r.Summary.inflection_context_length = 20480;
      r.Summary.max_context_length = 40960;
      return benchmark::SaveAdhocResult(r);
    };
  }

  // Cfg stays null and Yes stays false unless a test sets them, so by default no relay is
  // configured and questions are asked. The deps are copied, so a replaced hook stays within that
  // one run.
  NetworkEvalInputs inputs(std::string tier, std::string role) {
    return {.Eng = &engine, .OllamaURL = ollama.url(), .Model = std::string(kRunModel),
            .RoleFlag = std::move(role), .Tier = std::move(tier), .In = &in, .Out = &out, .Deps = deps};
  }

  // A missing path gives empty text, which makes a search in it fail rather than crash the test.
  std::string historyText() {
    auto p = EvalHistoryPath();
    return p ? testutil::ReadText(*p) : "";
  }

  testutil::TempHome home;
  testutil::ScopedEnv env;
  testutil::FakeOllama ollama;
  testutil::FakeRelay relay{testutil::FakeRelay::Options{.tls = false}};
  config::Config cfg = [this] {
    config::Config c;
    c.RelayURL = relay.url();
    return c;
  }();
  Engine engine;
  NetworkEvalDeps deps;
  int benchmarks = 0;
  std::istringstream in;
  std::ostringstream out;
};

// Covers the interactive path from the benchmark question to the baseline comparison.
TEST_F(NetworkRun, SingleRoleQuickRunWithConfirmation) {
  // Just two answers are needed: the model is present, so the pull question does not come up.
  in.str("y\n\n");  // benchmark: yes; role: keep the recommendation
  // The reply names suite version 3 on purpose, so that the comparison ends in the version notice
  // checked below.
  relay.On("/v1/eval/baseline")
      .Reply(FakeReply::Json(R"({"found":true,"role":"worker","model":"other:14b","eval_suite_version":3,)"
                             R"("basics_score":{"numerator":1,"denominator":2},)"
                             R"("livereplay_score":{"numerator":1,"denominator":2}})"));
  auto run_in = inputs("quick", "");
  run_in.Cfg = &cfg;
  ASSERT_TRUE(runNetworkEval(run_in)) << out.str();
  const std::string text = out.str();
  EXPECT_EQ(benchmarks, 1);
  EXPECT_NE(text.find("  Eval num_ctx: 20480 (benchmarked inflection)\n"), std::string::npos) << text;
  // A size of 8.2 billion lies between the bounds 6 and 18, which makes the role worker.
  EXPECT_NE(text.find("\nRecommended role: worker\n  source: model size 8.2B\n"), std::string::npos) << text;
  // The expected count comes from the catalogue, so adding a quick scenario does not break this
  // test.
  const size_t n = livereplay::ScenariosForTier("quick", {"worker"}).size();
  EXPECT_NE(text.find("\nRun tier: quick — est. ~8 min (1 role(s) × 1 repeat(s); coarse, scales with hardware)\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Pipeline lift enabled"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("\nRunning {} worker scenario(s) × 1 repeat(s)", n)), std::string::npos);
  // Pressing Enter keeps the recommendation's own reason; "user-selected" would appear here if
  // another role had been typed.
  EXPECT_NE(text.find("  Role:              worker (model size 8.2B)\n"), std::string::npos);

  auto saved = LoadNetworkResult();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Role, "worker");
  EXPECT_EQ(saved->Tier, "quick");
  EXPECT_EQ(saved->NumCtx, 20480);
  EXPECT_EQ(saved->LiveReplayTotal, static_cast<int64_t>(n));
  EXPECT_EQ(saved->ManifestHash, livereplay::ManifestHash());
  EXPECT_NE(historyText().find("\"model\":\"qwen3:8b\""), std::string::npos);
  ASSERT_FALSE(saved->TranscriptDir.empty());
  EXPECT_TRUE(std::filesystem::is_directory(saved->TranscriptDir));
  // With one repeat and no lift, one transcript is written per scenario, hence the same n as
  // above.
  EXPECT_NE(text.find(fmt::format("Transcripts ({}) saved to {}\n", n, saved->TranscriptDir)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nResults saved to " + NetworkResultPath()->string() + "\n"), std::string::npos);
  // The comparison follows the saved result.
  EXPECT_TRUE(text.ends_with("\n=== network baseline comparison ===\n"
                             "  Baseline suite v3 differs from this run's v4 — scores not directly comparable.\n"))
      << text;
  // The fake's plain answers pass the greeting and fail the rest.
  EXPECT_GE(saved->LiveReplayPassed, 1);
  // Together with the line before, this shows that the checks tell answers apart and do not pass
  // or fail all of them.
  EXPECT_LT(saved->LiveReplayPassed, saved->LiveReplayTotal);
}

// Tier standard runs exactly its list: the high-pressure scenarios stay
// with the full tier, and no producer scenarios run.
TEST_F(NetworkRun, StandardTierRunsItsOwnList) {
  auto in_ = inputs("standard", "helper");
  // With Yes set the benchmark runs without a question, and the role flag settles the role, so
  // `in` can stay empty.
  in_.Yes = true;
  ASSERT_TRUE(runNetworkEval(in_)) << out.str();
  const auto list = livereplay::ScenariosForTier("standard", {"helper"});
  const std::string text = out.str();
  EXPECT_NE(text.find(fmt::format("\nRunning {} helper scenario(s) × 1 repeat(s)", list.size())), std::string::npos);
  EXPECT_NE(text.find("Pipeline lift enabled: a 2-scenario-per-role subset will be re-run"), std::string::npos);
  auto saved = LoadNetworkResult();
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->Scenarios);
  std::vector<std::string> ran, want;
  for (const auto& o : *saved->Scenarios) ran.push_back(o.Name);
  for (const auto& s : list) want.push_back(s.Name);
  // Compares the names in order, so an added, missing or moved scenario fails the test.
  EXPECT_EQ(ran, want);
}

// Every role's list is checked before the first suite: a role without
// scenarios must not throw away the runs of the roles before it.
TEST_F(NetworkRun, EmptyRoleListFailsBeforeAnySuite) {
  // The role without scenarios comes second on purpose: if the lists were checked inside the suite
  // loop, worker would already have run.
  auto in_ = inputs("quick", "worker,helper");
  in_.Yes = true;
  in_.Deps.ScenariosForTier = [](std::string_view tier, const protocol::EvalRole& role) {
    if (role.value == "helper") return std::vector<livereplay::Scenario>{};
    return livereplay::ScenariosForTier(tier, role);
  };
  auto st = runNetworkEval(in_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no curated scenarios for role \"helper\" at tier \"quick\"");
  // The basics are announced in the log and not on this stream, so this text could only come from
  // a suite.
  EXPECT_EQ(out.str().find("\nRunning "), std::string::npos);
  EXPECT_EQ(out.str().find("[eval]"), std::string::npos);
}

// Checks that the roles run in the order of the flag, helper before planner, and that the saved
// results keep that order.
TEST_F(NetworkRun, MultiRoleFromFlagWithRepeats) {
  auto in_ = inputs("quick", "helper,planner");
  in_.Yes = true;
  in_.Repeats = 0;  // given as 0: once
  in_.RepeatsChanged = true;
  in_.OnlyMitigation = "final_budget_guard";
  in_.Cfg = &cfg;  // a relay URL but no token
  in_.Submit = true;
  testutil::LogCapture log;
  // The baseline is skipped because there are two roles, and the submission because there is no
  // token, so the relay must see nothing at all.
  ASSERT_TRUE(runNetworkEval(in_)) << out.str();
  // No baseline for several roles; no submission without a token.
  EXPECT_TRUE(relay.Requests().empty());
  EXPECT_NE(log.Text().find("warning: --submit set but relay is not configured"), std::string::npos);
  const std::string text = out.str();
  EXPECT_NE(text.find("\nMulti-role eval: helper, planner (curated) × 1 repeats"), std::string::npos);
  EXPECT_NE(text.find("  Roles:             helper, planner (user-specified (--role))\n"), std::string::npos);
  EXPECT_NE(text.find("\nRunning "), std::string::npos);
  // A given role skips the question, and with it the recommendation text.
  EXPECT_EQ(text.find("Recommended role"), std::string::npos);
  auto saved = LoadNetworkResult();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->RoleResults.size(), 2u);
  EXPECT_EQ(saved->RoleResults[0].Role, "helper");
  EXPECT_EQ(saved->RoleResults[1].Role, "planner");
  EXPECT_EQ(saved->OnlyMitigation, "final_budget_guard");
  EXPECT_EQ(saved->Repeats, 1);
}

// A transcript that cannot be written only warns; with none written the
// result names no folder and no transcripts line is printed.
TEST_F(NetworkRun, UnwritableTranscriptsOnlyWarn) {
  auto root = TranscriptsRoot();
  ASSERT_TRUE(root);
  // A plain file at the root path makes it impossible to create the run folder below it, which
  // fails the writes without touching permissions.
  testutil::WriteText(*root, "a file where the folder belongs");
  auto in_ = inputs("quick", "worker");
  in_.Yes = true;
  in_.Deps.ScenariosForTier = [](std::string_view tier, const protocol::EvalRole& role) {
    auto list = livereplay::ScenariosForTier(tier, role);
    // One scenario is enough to trigger the warning and keeps the run short; the saved total of 1
    // below depends on it.
    list.resize(1);
    return list;
  };
  testutil::LogCapture log;
  ASSERT_TRUE(runNetworkEval(in_)) << out.str();
  EXPECT_NE(log.Text().find("warning: could not write transcript for "), std::string::npos) << log.Text();
  EXPECT_EQ(out.str().find("Transcripts ("), std::string::npos);
  auto saved = LoadNetworkResult();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->TranscriptDir.empty());
  EXPECT_EQ(saved->LiveReplayTotal, 1);
  // The file is still there, so neither the failed writes nor pruning removed it.
  EXPECT_TRUE(std::filesystem::is_regular_file(*root));
}

// The second case also shows that mitigation names are case-sensitive: "Planning" is refused
// although "planning" is valid.
TEST_F(NetworkRun, BadInputsFailBeforeOllamaIsAsked) {
  struct Case {
    std::string role, only, want;
  } cases[] = {
      {"boss", "", "invalid role \"boss\" (want planner, worker, helper, all, or comma-separated list)"},
      {"", "Planning",
       "unknown --only-mitigation \"Planning\": valid names are [planning context_curator tool_optimizer "
       "format_optimizer model_curator system_reminders system_sectioner dedupe_tool_results "
       "early_pressure_estimator final_budget_guard]"},
  };
  for (const auto& c : cases) {
    auto in_ = inputs("quick", c.role);
    in_.OnlyMitigation = c.only;
    auto st = runNetworkEval(in_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  // No request at all, not even a model lookup, shows that both checks come before the preflight.
  EXPECT_TRUE(ollama.Requests().empty());
}

TEST_F(NetworkRun, MissingModelDeclinedEndsTheRun) {
  in.str("n\n");
  auto in_ = inputs("quick", "worker");
  // This model is not registered with the fake, so the preflight asks to pull it and the scripted
  // "n" declines.
  in_.Model = "absent:1b";
  auto st = runNetworkEval(in_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "model \"absent:1b\" is required — run `ollama pull absent:1b` or re-run with --yes");
  // Declining has to leave no trace: no result is saved and no chat request is sent, so the basics
  // did not start either.
  EXPECT_FALSE(LoadNetworkResult());
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
}

}  // namespace
}  // namespace vornami::eval

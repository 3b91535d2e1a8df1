/*
 * Drives whole benchmark sweeps, single-tier runs and ad-hoc runs against a fake Ollama and a fake
 * relay, with the engine's measurement replaced by a function. A case sets the relay's tiers,
 * installs models, picks speeds and calls the runner. It then checks what came out: the callback
 * trace in `done_`, the engine inputs in `calls_`, and the files saved under a temporary home.
 * Those two vectors accumulate across runs in a case, so a case with several runs clears them
 * where it needs a fresh view.
 */
#include <filesystem>
#include <map>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/result.h"
#include "classify/classification.h"
#include "setup/setup.h"
#include "setup/testing.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::setup {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What one engine run was filled with.
struct EngineCall {
  std::string model{};
  std::vector<int64_t> ladder{};
  int64_t num_predict = 0;
  // The two floors are in tok/s, while `prefill` is a time budget in seconds.
  double min_gen = 0, min_prompt = 0, prefill = 0;
  size_t realistic = 0;
};

// Speeds per model, or an error for the models named in `fail`.
struct Speeds {
  // The pair is peak generation tok/s, then peak prompt-eval tok/s. A model without an entry gets
  // 50 and 500.
  std::map<std::string, std::pair<double, double>> gen_prompt{};
  // Compared with the engine's model name. A match returns an error before a result is built, so a
  // speed set for the same model has no effect.
  std::vector<std::string> fail{};
};

// One machine for a sweep: a fake Ollama holding the tier models, a fake
// relay naming the tiers, a private home, and an engine that reports the
// speeds a case sets.
class SweepTest : public ::testing::Test {
 protected:
  // The cached network models and the time of the last degraded note are shared by the whole
  // process. Without these resets, one test's relay answer could serve the next, and its note
  // could silence another for a minute.
  void SetUp() override {
    relay::resetNetworkModelsCacheForTest();
    resetDegradedNoteForTest();
  }
  void TearDown() override { relay::resetNetworkModelsCacheForTest(); }

  // Registered as a standing reply, so a case can sweep several times and get the same tiers.
  void RelayTiers(const std::string& body) { relay_.On("/v1/network/models").Always(testutil::FakeReply::Json(body)); }

  // Helper 30, worker 10, planner 4 tok/s.
  void ThreeTiers() {
    // The floors fall as the models get heavier. That lets one slow helper figure, such as 8
    // tok/s, lie below the worker's 10 and still above the planner's 4.
    RelayTiers(R"({"helper":{"model":"h:4b","min_tps":30,"min_prompt_tps":0,"min_ctx":8192},)"
               R"("worker":{"model":"w:9b","min_tps":10,"min_prompt_tps":0,"min_ctx":8192},)"
               R"("planner":{"model":"p:14b","min_tps":4,"min_prompt_tps":0,"min_ctx":8192}})");
    ollama_.AddModel("h:4b").AddModel("w:9b").AddModel("p:14b");
  }

  // The request points at `hw_` and its callback captures the fixture, so it must not outlive the
  // test.
  RunRequest Request() {
    return {.OllamaURL = ollama_.url(),
            .RelayURL = relay_.url(),
            .MaxCtx = 20000,
            .Hardware = &hw_,
            .OnTierDone = [this](const std::string& role, const std::string& model, const benchmark::Result* r,
                                 const TierStatus& status) {
              // The suffix " result" appears only if a result was handed over. This tells a tier
              // that was measured and failed from one that was skipped or ended in an error.
              done_.push_back(role + " " + model + " " + status + (r ? " result" : ""));
            }};
  }

  // The replacement lasts as long as the returned object, so the caller has to keep it in a
  // variable. The speeds are captured by value, but the calls are written to the fixture.
  testing::ScopedEngineRun Engine(Speeds speeds) {
    return testing::ScopedEngineRun([this, speeds](benchmark::Engine& e) -> base::Result<benchmark::Result> {
      // Recorded before the failure check, so runs that end in an error count in `calls_` too.
      calls_.push_back({e.Model, e.ContextLengths, e.NumPredict, e.MinGenTPS, e.MinPromptTPS, e.MaxPrefillSec,
                        e.RealisticPrompts.size()});
      for (const auto& f : speeds.fail) {
        if (f == e.Model) return base::Fail("baseline failed: out of memory");
      }
      benchmark::Result r;
      r.BenchmarkVersion = benchmark::kBenchmarkVersion;
      r.Model = e.Model;
      r.Timestamp = "2026-12-16T12:00:00+00:00";
      r.TestPoints.resize(2);
      auto it = speeds.gen_prompt.find(e.Model);
      // The defaults clear the floors used in these cases: 50 is above the highest generation
      // floor of 30, and 500 is above the 90 derived from it. A model no case mentions therefore
      // passes.
      r.Summary.peak_generation_tps = it == speeds.gen_prompt.end() ? 50 : it->second.first;
      r.Summary.peak_prompt_eval_tps = it == speeds.gen_prompt.end() ? 500 : it->second.second;
      r.Summary.max_context_length = 16384;
      return r;
    });
  }

  // Any load failure becomes nullopt, so a case can test for absence without looking at the error.
  std::optional<benchmark::SkipMarker> Marker(std::string_view model) {
    auto m = benchmark::LoadSkipMarker(model);
    if (!m) return std::nullopt;
    return *m;
  }

  // Declared first and so destroyed last, after the fake servers.
  testutil::TempHome home_;
  testutil::FakeOllama ollama_;
  testutil::FakeRelay relay_{testutil::FakeRelay::Options{.tls = false}};
  // Enough memory for the planner role under plannerCapable, so the planner is not lost to weak
  // hardware in these cases.
  classify::HardwareInfo hw_{.GPUName = "Test GPU", .VRAMGB = 24, .SystemRAMGB = 64, .CPUCores = 8};
  std::vector<std::string> done_;
  std::vector<EngineCall> calls_;
};

// The helper's 8 tok/s misses its floor of 30. The worker needs 10, more than the lighter model
// managed, so it is skipped without a run. The planner needs just 4, so it still runs and passes
// with 5.
TEST_F(SweepTest, SlowLighterTierSkipsHeavierTiersWithHigherFloors) {
  ThreeTiers();
  auto engine = Engine({.gen_prompt = {{"h:4b", {8, 400}}, {"p:14b", {5, 50}}}});
  testutil::LogCapture log;
  ASSERT_THAT(RunBenchmarks(Request()), testutil::IsOk());
  EXPECT_THAT(done_, ElementsAre("helper h:4b failed result", "worker w:9b skipped_failed",
                                 "planner p:14b ok result"));
  auto marker = Marker("w:9b");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->Reason, "tier_failed");
  EXPECT_EQ(marker->Detail, "a lighter tier measured 8.0 tok/s, below this tier's 10 tok/s floor");
  // The marker is tied to this hardware, which is what lets the second sweep below accept it as
  // satisfying the worker.
  EXPECT_EQ(marker->HardwareFingerprint, classify::HardwareFingerprint(&hw_));
  EXPECT_THAT(log.Lines(), Contains("[sweep] network models from relay: [helper=h:4b worker=w:9b planner=p:14b]"));
  EXPECT_THAT(log.Lines(), Contains("[sweep] helper (h:4b) 8.0 gen tok/s < 30.0 min"));
  // A failed tier keeps its result file and no marker.
  EXPECT_THAT(benchmark::LoadResultForModel("h:4b"), testutil::IsOk());
  EXPECT_FALSE(Marker("h:4b").has_value());

  // The engine got the ladder under the ceiling, the floors and the prompts.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].model, "h:4b");
  // The ladder doubles from 4096 and stops at 16384, because the next step, 32768, would pass the
  // request's ceiling of 20000.
  EXPECT_THAT(calls_[0].ladder, ElementsAre(4096, 8192, 16384));
  EXPECT_EQ(calls_[0].num_predict, 64);
  EXPECT_EQ(calls_[0].min_gen, 30);
  EXPECT_EQ(calls_[0].min_prompt, 90);  // three times the generation floor
  EXPECT_EQ(calls_[0].prefill, 30);
  EXPECT_EQ(calls_[0].realistic, 3u);
  EXPECT_THAT(log.Lines(), Contains("[sweep] running benchmark (3 steps, ~1-2 min)..."));

  // The classification holds both results; only the planner passed.
  auto c = classify::Load(classify::DefaultPath());
  ASSERT_THAT(c, testutil::IsOk());
  // In run order: the helper with 8 against 30, then the planner with 5 against 4. The skipped
  // worker adds no entry.
  ASSERT_EQ(c->Benchmarks.size(), 2u);
  EXPECT_FALSE(c->Benchmarks[0].Passed);
  EXPECT_TRUE(c->Benchmarks[1].Passed);

  // Next sweep: every tier satisfied (a result or a matching marker).
  done_.clear();
  // Cleared so that the line expected below must come from the second sweep. `calls_` is left
  // alone, and its unchanged size of 2 shows that the engine did not run again.
  log.Clear();
  ASSERT_THAT(RunBenchmarks(Request()), testutil::IsOk());
  EXPECT_THAT(done_, IsEmpty());
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_THAT(log.Lines(), Contains("[sweep] all tiers satisfied — nothing to benchmark (use --force to re-run "
                                    "existing/skipped tiers)"));
}

// The helper again measures 8 tok/s, which would skip the worker in a plain sweep. Either switch
// lifts that rule, so the worker runs at the default 50 and passes.
TEST_F(SweepTest, ForceOrAllTiersRunEveryTier) {
  for (bool force : {false, true}) {
    // A new home for each pass keeps results saved under one switch from affecting the other.
    testutil::TempHome home;
    ThreeTiers();
    calls_.clear();
    done_.clear();
    auto engine = Engine({.gen_prompt = {{"h:4b", {8, 400}}}});
    RunRequest req = Request();
    req.Force = force;
    // Exactly one of the two switches is on in each pass, so each is shown to work alone.
    req.AllTiers = !force;
    ASSERT_THAT(RunBenchmarks(req), testutil::IsOk());
    EXPECT_THAT(done_, ElementsAre("helper h:4b failed result", "worker w:9b ok result", "planner p:14b ok result"))
        << (force ? "force" : "all tiers");
  }
}

// Screening happens before the engine runs, so the callbacks for both screened tiers come ahead of
// the worker's, although the planner is the heaviest tier.
TEST_F(SweepTest, ScreeningDropsTiersThatCannotFitOrArePrescreenedOut) {
  RelayTiers(R"({"helper":{"model":"h:4b","min_tps":30,"min_prompt_tps":0,"min_ctx":8192},)"
             R"("worker":{"model":"w:9b","min_tps":10,"min_prompt_tps":0,"min_ctx":8192},)"
             R"("planner":{"model":"huge:400b","min_tps":4,"min_prompt_tps":0,"min_ctx":8192}})");
  ollama_.AddModel("h:4b").AddModel("w:9b").AddModel("huge:400b");
  auto engine = Engine({});
  // Only the helper is ruled out by a flag. The request keeps a pointer to this object, so it has
  // to live through both runs.
  classify::PrescreenResult ps{.Benchmark2B = false, .Benchmark9B = true, .Reason = ""};
  RunRequest req = Request();
  req.Prescreen = &ps;
  ASSERT_THAT(RunBenchmarks(req), testutil::IsOk());
  EXPECT_THAT(done_, ElementsAre("helper h:4b skipped_prescreen", "planner huge:400b wont_fit",
                                 "worker w:9b ok result"));
  ASSERT_TRUE(Marker("h:4b").has_value());
  EXPECT_EQ(Marker("h:4b")->Reason, "prescreen_soft");
  EXPECT_EQ(Marker("h:4b")->Detail, "hardware is probably too weak for this model");
  ASSERT_TRUE(Marker("huge:400b").has_value());
  EXPECT_EQ(Marker("huge:400b")->Reason, "wont_fit");

  // With AllTiers the soft marker goes and the helper runs; the model that
  // cannot fit is still screened out.
  done_.clear();
  // The worker is missing from the second trace because its result from the first run still
  // satisfies it. AllTiers lifts the soft skip but does not repeat a finished measurement.
  req.AllTiers = true;
  ASSERT_THAT(RunBenchmarks(req), testutil::IsOk());
  EXPECT_THAT(done_, ElementsAre("planner huge:400b wont_fit", "helper h:4b ok result"));
  EXPECT_FALSE(Marker("h:4b").has_value());
}

// The tier is named h:4b, but the relay lists a build with its own tag. Consent and download
// concern the build, while the benchmark and its callbacks use the tier's name.
TEST_F(SweepTest, MissingModelsAreDownloadedOnlyWithConsent) {
  RelayTiers(R"({"helper":{"model":"h:4b","min_tps":30,"min_prompt_tps":0,"min_ctx":8192,)"
             R"("variants":[{"tag":"h:4b-q4_K_M","hardware":"default","capabilities":["text"]}]}})");
  // Available for download but not installed, so the run has to ask before it can continue.
  ollama_.AddPullable("h:4b-q4_K_M");
  auto engine = Engine({});
  struct Case {
    const char* name;
    // An empty callback and one that returns false must end alike: status not_pulled and no pull
    // request sent.
    PullConsentFunc consent;
    std::string status;
  } cases[] = {
      {"no consent callback", nullptr, "helper h:4b not_pulled"},
      {"consent refused", [](const std::string&, int64_t) { return false; }, "helper h:4b not_pulled"},
  };
  for (const auto& c : cases) {
    done_.clear();
    RunRequest req = Request();
    req.PullConsent = c.consent;
    ASSERT_THAT(RunBenchmarks(req), testutil::IsOk());
    EXPECT_THAT(done_, ElementsAre(c.status)) << c.name;
    EXPECT_THAT(ollama_.Requests("/api/pull"), IsEmpty()) << c.name;
  }
  // `calls_` is not cleared in the loop, so this covers both refusals at once.
  EXPECT_THAT(calls_, IsEmpty());

  // Granted: the relay's build is pulled and served under the tier's name.
  done_.clear();
  // Records what the callback was asked, to show that it gets the build's tag and not the tier's
  // name.
  std::vector<std::string> asked;
  RunRequest req = Request();
  req.PullConsent = [&](const std::string& model, int64_t size) {
    asked.push_back(model + " " + std::to_string(size));
    return true;
  };
  ASSERT_THAT(RunBenchmarks(req), testutil::IsOk());
  EXPECT_THAT(asked, ElementsAre("h:4b-q4_K_M 0"));
  EXPECT_THAT(done_, ElementsAre("helper h:4b ok result"));
  EXPECT_EQ(ollama_.Requests("/api/pull").size(), 1u);
  // The copy gives the pulled build the tier's name, which the engine is then run with.
  EXPECT_EQ(ollama_.Requests("/api/copy").size(), 1u);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].model, "h:4b");  // the alias, not the build
}

// The build is installed under its own tag only. No consent callback is set, so the tier can run
// only because a local copy needs no download.
TEST_F(SweepTest, PresentBuildUnderAnotherNameIsAliasedWithoutDownload) {
  RelayTiers(R"({"helper":{"model":"h:4b","min_tps":30,"min_prompt_tps":0,"min_ctx":8192,)"
             R"("variants":[{"tag":"h:4b-q4_K_M","hardware":"default","capabilities":["text"]}]}})");
  ollama_.AddModel("h:4b-q4_K_M");
  auto engine = Engine({});
  ASSERT_THAT(RunBenchmarks(Request()), testutil::IsOk());
  EXPECT_THAT(done_, ElementsAre("helper h:4b ok result"));
  EXPECT_THAT(ollama_.Requests("/api/pull"), IsEmpty());
  EXPECT_EQ(ollama_.Requests("/api/copy").size(), 1u);
  EXPECT_THAT(ollama_.InstalledModels(), Contains("h:4b"));
}

// The generation floor is 10, so the default prompt floor is 30. A prefill of 20 fails against it,
// passes once the check is set to 0, and fails again when the variable cannot be parsed. A prefill
// of 0 means unmeasured and passes. In the last case 9 is below 10, so the fast prefill does not
// help.
TEST_F(SweepTest, FloorSwitchesFromTheEnvironmentAndTheLadderCeiling) {
  RelayTiers(R"({"helper":{"model":"h:4b","min_tps":10,"min_prompt_tps":0,"min_ctx":8192}})");
  ollama_.AddModel("h:4b");
  struct Case {
    const char* name;
    std::optional<std::string> min_prompt, max_prefill;
    std::pair<double, double> speeds;  // generation, prefill
    int64_t max_ctx;
    double want_prompt, want_prefill;
    // The first step stays even when the ceiling is lower: 1000 still gives 4096. At 300000 the
    // ladder ends at 262144, since doubling again would exceed the ceiling.
    std::vector<int64_t> ladder;
    std::string status;
  } cases[] = {
      {"defaults: prompt floor three times the generation floor", std::nullopt, std::nullopt, {12, 20}, 20000, 30,
       30, {4096, 8192, 16384}, "helper h:4b failed result"},
      {"prompt check off", "0", "12", {12, 20}, 20000, 0, 12, {4096, 8192, 16384}, "helper h:4b ok result"},
      {"unparsable values keep the defaults", "x", "soon", {12, 20}, 20000, 30, 30, {4096, 8192, 16384},
       "helper h:4b failed result"},
      {"an unmeasured prefill passes", std::nullopt, std::nullopt, {12, 0}, 1000, 30, 30, {4096},
       "helper h:4b ok result"},
      {"generation below the floor", std::nullopt, std::nullopt, {9, 500}, 300000, 30, 30,
       {4096, 8192, 16384, 32768, 65536, 131072, 262144}, "helper h:4b failed result"},
  };
  for (const auto& c : cases) {
    // Every case uses the same model. Without a new home, the result saved by the first case would
    // satisfy the tier and the later ones would not reach the engine.
    testutil::TempHome home;
    testutil::ScopedEnv env;
    env.Set("VORNAMI_MIN_PROMPT_TPS", c.min_prompt);
    env.Set("VORNAMI_MAX_PREFILL_SEC", c.max_prefill);
    calls_.clear();
    done_.clear();
    auto engine = Engine({.gen_prompt = {{"h:4b", c.speeds}}});
    RunRequest req = Request();
    req.MaxCtx = c.max_ctx;
    ASSERT_THAT(RunBenchmarks(req), testutil::IsOk());
    ASSERT_EQ(calls_.size(), 1u) << c.name;
    EXPECT_EQ(calls_[0].min_prompt, c.want_prompt) << c.name;
    EXPECT_EQ(calls_[0].prefill, c.want_prefill) << c.name;
    EXPECT_EQ(calls_[0].ladder, c.ladder) << c.name;
    EXPECT_THAT(done_, ElementsAre(c.status)) << c.name;
  }
}

// Zero fails the helper's floor, but it is no evidence of a slow machine. Taken as a speed, 0
// would be below the worker's 10 and would skip it.
TEST_F(SweepTest, UnmeasuredSpeedNeverStopsHeavierTiers) {
  ThreeTiers();
  auto engine = Engine({.gen_prompt = {{"h:4b", {0, 0}}}});  // ran, measured nothing
  ASSERT_THAT(RunBenchmarks(Request()), testutil::IsOk());
  EXPECT_THAT(done_, ElementsAre("helper h:4b failed result", "worker w:9b ok result", "planner p:14b ok result"));
  EXPECT_FALSE(Marker("w:9b").has_value());
}

// A sweep still returns success when one tier's engine fails, and the error shows only in that
// tier's status. No result file is left for the tier.
TEST_F(SweepTest, EngineErrorEndsOnlyThatTier) {
  ThreeTiers();
  auto engine = Engine({.fail = {"h:4b"}});
  ASSERT_THAT(RunBenchmarks(Request()), testutil::IsOk());
  EXPECT_THAT(done_, ElementsAre("helper h:4b error", "worker w:9b ok result", "planner p:14b ok result"));
  EXPECT_FALSE(benchmark::LoadResultForModel("h:4b").has_value());
}

TEST_F(SweepTest, LockHeldRefusesAndAbortReleases) {
  ThreeTiers();
  auto engine = Engine({});
  {
    // Held by this same process, so the refusal does not depend on a second one. The lock is
    // released at the end of the block, before the run that throws.
    auto held = acquireBenchLock();
    ASSERT_THAT(held, testutil::IsOk());
    auto st = RunBenchmarks(Request());
    ASSERT_FALSE(st.has_value());
    // The expected text stops before the process id, which differs between runs.
    EXPECT_THAT(st.error().message(), HasSubstr("another benchmark run is in progress (pid"));
    EXPECT_FALSE(RunTierBenchmark(Request(), {.Role = "helper", .Model = "h:4b"}).has_value());
    EXPECT_THAT(done_, IsEmpty());
  }
  // Nested over `engine`, this replacement is the one in force for the next run.
  testing::ScopedEngineRun throwing([](benchmark::Engine&) -> base::Result<benchmark::Result> {
    throw std::runtime_error("engine blew up");
  });
  // The exception passes through the run to the caller, and the lock file must be gone afterwards
  // or later runs would be refused.
  EXPECT_THROW((void)RunBenchmarks(Request()), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".vornami" / "benchmark.lock"));
}

// A failed measurement and a missing model both come back as a successful call with the `Error`
// field filled. A caller has to read that field as well as the returned status.
TEST_F(SweepTest, SingleTierOutcomes) {
  ollama_.AddModel("w:9b");
  TierSpec tier{.Role = "worker", .Model = "w:9b", .Variant = "w:9b", .MinTPS = 10};
  struct Case {
    const char* name;
    Speeds speeds;
    TierSpec tier;
    bool passed;
    double tps;
    std::string error;
  } cases[] = {
      {"passes", {.gen_prompt = {{"w:9b", {14, 500}}}}, tier, true, 14, ""},
      {"below the floor", {.gen_prompt = {{"w:9b", {6, 500}}}}, tier, false, 6, ""},
      {"engine error", {.fail = {"w:9b"}}, tier, false, 0, "benchmark for w:9b failed — see log for details"},
      {"missing model",
       {},
       {.Role = "worker", .Model = "gone:9b", .MinTPS = 10},
       false,
       0,
       "model gone:9b is not available locally"},
  };
  for (const auto& c : cases) {
    // Scoped to one pass, so each case measures with its own speeds.
    auto engine = Engine(c.speeds);
    auto r = RunTierBenchmark(Request(), c.tier);
    ASSERT_THAT(r, testutil::IsOk()) << c.name;
    EXPECT_EQ(r->Model, c.tier.Model) << c.name;
    EXPECT_EQ(r->Role, "worker") << c.name;
    EXPECT_EQ(r->Threshold, 10) << c.name;
    EXPECT_EQ(r->Passed, c.passed) << c.name;
    EXPECT_EQ(r->MedianTPS, c.tps) << c.name;
    EXPECT_EQ(r->Error, c.error) << c.name;
  }
}

// An ad-hoc run has no tier behind it, so it gets no floors and its result must not count for a
// tier. Unlike a sweep, it returns an engine error to the caller.
TEST_F(SweepTest, AdHocRunKeepsItsResultApart) {
  ollama_.AddModel("mine:7b");
  std::vector<std::string> started;
  RunRequest req = Request();
  req.Mode = 1;
  req.OnTierStart = [&](const std::string& role, const std::string& model) { started.push_back(role + " " + model); };

  // Both refusals come before the start callback: `started` ends up with two entries, one for each
  // run that reached the engine.
  req.Model = "";
  EXPECT_EQ(RunBenchmarks(req).error().message(), "ad-hoc benchmark requires a model");
  req.Model = "absent:7b";
  EXPECT_EQ(RunBenchmarks(req).error().message(), "model \"absent:7b\" is not available and was not downloaded");

  req.Model = "mine:7b";
  {
    // The inner block ends the failing replacement before the successful one is installed.
    auto engine = Engine({.fail = {"mine:7b"}});
    auto st = RunBenchmarks(req);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "benchmark failed: baseline failed: out of memory");
  }
  auto engine = Engine({});
  ASSERT_THAT(RunBenchmarks(req), testutil::IsOk());
  EXPECT_THAT(done_, ElementsAre("adhoc mine:7b error", "adhoc mine:7b ok result"));
  EXPECT_THAT(started, ElementsAre("adhoc mine:7b", "adhoc mine:7b"));
  // Index 0 is the failed run and index 1 the successful one.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].min_gen, 0);  // no floors, no budget, no realistic prompts
  EXPECT_EQ(calls_[1].min_prompt, 0);
  EXPECT_EQ(calls_[1].prefill, 0);
  EXPECT_EQ(calls_[1].realistic, 0u);
  EXPECT_THAT(benchmark::LoadAdhocResult("mine:7b"), testutil::IsOk());
  // Stored apart from the tier results, so it cannot satisfy a tier in a later sweep, and no
  // classification is written either.
  EXPECT_FALSE(benchmark::LoadResultForModel("mine:7b").has_value());
  EXPECT_FALSE(std::filesystem::exists(classify::DefaultPath()));
}

TEST(ResolvePullConsent, PullSwitchConsentsOnlyWithoutACallback) {
  // The result is an empty function, which tests as false and means that nobody can consent.
  EXPECT_FALSE(resolvePullConsent(false, nullptr));
  EXPECT_TRUE(resolvePullConsent(true, nullptr)("m", 0));
  // A given callback wins over the switch, so its refusal stands.
  EXPECT_FALSE(resolvePullConsent(true, [](const std::string&, int64_t) { return false; })("m", 0));
}

}  // namespace
}  // namespace vornami::setup

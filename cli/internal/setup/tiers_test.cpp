/*
 * Checks how relay models become tiers, how the prescreen and saved files thin them out, and how
 * results are merged into the classification that role recommendations use. The pure rules are
 * tested with tables of hardware and speeds. Tests that read or write files do so under a
 * temporary home, and those that fetch tiers use a fake relay. The network-model cache and the
 * note timer outlive a single test, so tests that touch them reset them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/result.h"
#include "classify/classification.h"
#include "setup/setup.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The context minimum is fixed at 32768 and the prompt floor at 0, so a test varies just the name,
// the generation floor and the builds.
relay::NetworkModelEntry Entry(std::string model, double min_tps, std::vector<relay::ModelVariant> variants = {}) {
  return {.model = std::move(model), .min_tps = min_tps, .min_prompt_tps = 0, .min_ctx = 32768,
          .variants = std::move(variants)};
}

// Flattens tiers to "role=model" strings, so one matcher checks both content and order.
std::vector<std::string> RolesOf(const std::vector<TierSpec>& tiers) {
  std::vector<std::string> out;
  for (const auto& t : tiers) out.push_back(t.Role + "=" + t.Model);
  return out;
}

// The fields are filled heaviest first to show that the result order comes from the function and
// not from the assignments.
TEST(TiersFromNetworkModels, OrderLightestFirstAndSkipEmptyNames) {
  relay::NetworkModelsResponse m;
  m.planner = Entry("big:70b", 4);
  m.worker = Entry("mid:9b", 10);
  m.helper = Entry("", 30);  // no model name: no tier
  auto tiers = tiersFromNetworkModels(m, nullptr);
  EXPECT_THAT(RolesOf(tiers), ElementsAre("worker=mid:9b", "planner=big:70b"));
  // No builds listed: the model itself, as a text model.
  EXPECT_EQ(tiers[0].Variant, "mid:9b");
  EXPECT_THAT(tiers[0].Capabilities, ElementsAre("text"));
  EXPECT_EQ(tiers[0].MinTPS, 10);
  EXPECT_EQ(tiers[0].MinCtx, 32768);
  // A response without entries gives an empty list and not an error. fetchRelayTiers relies on
  // this to see that it has to fall back.
  EXPECT_TRUE(tiersFromNetworkModels({}, nullptr).empty());
}

// The same entry gives different builds on different machines: the Apple one on the Mac, the
// default one on the PC. The capabilities must come from the chosen build, so vision appears only
// on the Mac.
TEST(TiersFromNetworkModels, PicksTheBuildOfThisMachinesLane) {
  relay::NetworkModelsResponse m;
  m.helper = Entry("small:4b", 30,
                   {{.tag = "small:4b-mlx", .hardware = "apple", .capabilities = {"text", "vision"}},
                    {.tag = "small:4b-q4", .hardware = "default", .capabilities = {"text"}}});
  classify::HardwareInfo mac{.IsAppleSilicon = true, .UnifiedMemGB = 32};
  EXPECT_EQ(tiersFromNetworkModels(m, &mac)[0].Variant, "small:4b-mlx");
  EXPECT_THAT(tiersFromNetworkModels(m, &mac)[0].Capabilities, ElementsAre("text", "vision"));
  classify::HardwareInfo pc{.VRAMGB = 8, .SystemRAMGB = 32};
  EXPECT_EQ(tiersFromNetworkModels(m, &pc)[0].Variant, "small:4b-q4");
}

// The first two cases differ only in the GPU. With 8 GB of VRAM the machine is below the 10 GB
// that a GPU needs, and the RAM rule does not apply because VRAM is not zero. Without a GPU, the
// same 32 GB of RAM qualifies. The Apple cases sit on and below the 24 GB limit.
TEST(PlannerCapable, MemoryRules) {
  struct Case {
    const char* name;
    classify::HardwareInfo hw;
    bool want;
  } cases[] = {
      {"32 GB RAM, 8 GB VRAM", {.VRAMGB = 8, .SystemRAMGB = 32}, false},
      {"32 GB RAM, no GPU", {.VRAMGB = 0, .SystemRAMGB = 32}, true},
      {"12 GB VRAM, 24 GB RAM", {.VRAMGB = 12, .SystemRAMGB = 24}, true},
      {"24 GB VRAM alone", {.VRAMGB = 24, .SystemRAMGB = 8}, true},
      {"16 GB RAM, no GPU", {.SystemRAMGB = 16}, false},
      {"Apple 24 GB", {.IsAppleSilicon = true, .UnifiedMemGB = 24}, true},
      {"Apple 16 GB, large RAM figure ignored", {.SystemRAMGB = 64, .IsAppleSilicon = true, .UnifiedMemGB = 16},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(plannerCapable(&c.hw), c.want) << c.name;
  // Unknown hardware is not held against the machine.
  EXPECT_TRUE(plannerCapable(nullptr));
}

TEST(FilterTiersByPrescreen, RolesFollowTheirFlags) {
  std::vector<TierSpec> tiers = {{.Role = "helper", .Model = "h"}, {.Role = "worker", .Model = "w"},
                                 {.Role = "planner", .Model = "p"}, {.Role = "other", .Model = "o"}};
  // With 8 GB of RAM and no GPU no planner rule is met, so the planner's fate below depends on
  // whether a prescreen is given.
  classify::HardwareInfo weak{.SystemRAMGB = 8};
  EXPECT_EQ(FilterTiersByPrescreen(tiers, nullptr, &weak).size(), 4u);  // no prescreen: all, planner too
  classify::PrescreenResult no2b{.Benchmark2B = false, .Benchmark9B = true};
  // The helper falls to its flag and the planner to the memory rules. The role "other" has no rule
  // and stays.
  EXPECT_THAT(RolesOf(FilterTiersByPrescreen(tiers, &no2b, &weak)), ElementsAre("worker=w", "other=o"));
  classify::HardwareInfo strong{.VRAMGB = 24, .SystemRAMGB = 64};
  classify::PrescreenResult both{.Benchmark2B = true, .Benchmark9B = true};
  EXPECT_EQ(FilterTiersByPrescreen(tiers, &both, &strong).size(), 4u);
}

// Known roles are put in order and listed once, while the unknown "x" keeps its repeat.
TEST(JoinRolesCanonical, KnownRolesFirstThenOthersInOrder) {
  EXPECT_EQ(joinRolesCanonical({"helper", "x", "planner", "x"}), "planner, helper, x, x");
  EXPECT_EQ(joinRolesCanonical({}), "");
}

TEST(DegradedNote, AtMostOnceAMinute) {
  // An earlier test in the same process may have logged within the last minute, which would
  // suppress the first note expected here.
  resetDegradedNoteForTest();
  testutil::LogCapture log;
  logDegradedNetworkModels("defaults", base::Error("dial tcp: refused"));
  // Has a message of its own, but falls within the minute begun by the line before, so it is
  // dropped.
  logDegradedNetworkModels("classification", std::nullopt);
  logDegradedNetworkModels("relay", std::nullopt);  // never logs, never counts
  EXPECT_THAT(log.LinesWith("[sweep]"),
              ElementsAre("[sweep] could not fetch network models from relay (dial tcp: refused) — using defaults"));

  // A cache hit without error logs nothing but still counts as the note.
  resetDegradedNoteForTest();
  log.Clear();
  logDegradedNetworkModels("cache", std::nullopt);
  logDegradedNetworkModels("defaults", std::nullopt);
  EXPECT_TRUE(log.LinesWith("[sweep]").empty());
  // Leaves the interval open for later tests, since the cache call above has just started it.
  resetDegradedNoteForTest();
}

TEST(FetchRelayTiers, RelayAnswerAndDefaultsWhenItIsDown) {
  testutil::TempHome home;
  resetDegradedNoteForTest();
  relay::resetNetworkModelsCacheForTest();
  testutil::FakeRelay relay(testutil::FakeRelay::Options{.tls = false});
  relay.On("/v1/network/models")
      .Reply(testutil::FakeReply::Json(
          R"({"helper":{"model":"h:4b","min_tps":30,"min_prompt_tps":90,"min_ctx":8192},)"
          R"("planner":{"model":"p:30b","min_tps":4,"min_prompt_tps":0,"min_ctx":65536}})"));
  // The relay answered, so there is no error. The tiers follow its reply, which has no worker, and
  // null hardware is accepted.
  TierList got = FetchRelayTiers(relay.url(), nullptr);
  EXPECT_FALSE(got.err.has_value());
  EXPECT_THAT(RolesOf(got.tiers), ElementsAre("helper=h:4b", "planner=p:30b"));
  EXPECT_EQ(got.tiers[0].MinPromptTPS, 90);

  // Nothing answers and nothing is cached for this address: the built-in
  // helper and worker, with the fetch error.
  testutil::TempHome fresh;
  // Together with the new home, this keeps the first answer from being served again, so the fetch
  // has to fall through to the built-in models.
  relay::resetNetworkModelsCacheForTest();
  resetDegradedNoteForTest();
  TierList down = FetchRelayTiers("http://127.0.0.1:1", nullptr);
  // The error is handed back because the source is the defaults. With cached models it would only
  // have been logged.
  ASSERT_TRUE(down.err.has_value());
  EXPECT_THAT(RolesOf(down.tiers), ::testing::SizeIs(2));
  EXPECT_EQ(down.tiers[0].Role, "helper");
  EXPECT_EQ(down.tiers[1].Role, "worker");
  relay::resetNetworkModelsCacheForTest();
}

// With `ram_mb` at 0 the hardware stays blank, and saving then keeps whatever hardware is already
// on file. A positive value also adds a GPU name and 8192 MB of VRAM. The three test points become
// the `Runs` count of the saved entry.
benchmark::Result ResultWith(std::string model, double gen, double prompt, int64_t ram_mb = 0) {
  benchmark::Result r;
  r.BenchmarkVersion = benchmark::kBenchmarkVersion;
  r.Model = std::move(model);
  r.Timestamp = "2026-12-16T10:00:00+00:00";
  r.Hardware.SystemRAMMB = ram_mb;
  r.Hardware.GPUName = ram_mb > 0 ? "Result GPU" : "";
  r.Hardware.TotalVRAM_MB = ram_mb > 0 ? 8192 : 0;
  r.TestPoints.resize(3);
  r.Summary.peak_generation_tps = gen;
  r.Summary.peak_prompt_eval_tps = prompt;
  return r;
}

// Each case moves one figure across a limit. A prefill of 20 misses its floor of 30, while 0
// counts as unmeasured and passes. With no prompt floor even 1 tok/s is accepted. A generation
// speed of 9.9 fails against 10 because there is no rounding.
TEST(SaveClassificationFromBenchmark, PassRuleOfBothFloors) {
  struct Case {
    const char* name;
    double gen, floor, prompt_floor, prompt;
    bool passed;
  } cases[] = {
      {"both met", 12, 10, 30, 40, true},
      {"prefill below its floor", 12, 10, 30, 20, false},
      {"prefill not measured", 12, 10, 30, 0, true},
      {"no prefill floor", 12, 10, 0, 1, true},
      {"generation below", 9.9, 10, 0, 100, false},
  };
  for (const auto& c : cases) {
    // Each case starts without a saved classification, so the entry read back comes from that case
    // alone.
    testutil::TempHome home;
    ASSERT_THAT(SaveClassificationFromBenchmark(ResultWith("m:9b", c.gen, c.prompt), "m:9b", "worker", c.floor,
                                                c.prompt_floor),
                testutil::IsOk());
    auto saved = classify::Load(classify::DefaultPath());
    ASSERT_THAT(saved, testutil::IsOk());
    ASSERT_EQ(saved->Benchmarks.size(), 1u) << c.name;
    const auto& b = saved->Benchmarks[0];
    EXPECT_EQ(b.Passed, c.passed) << c.name;
    EXPECT_EQ(b.TokPerSec, c.gen) << c.name;
    // Both speed fields are filled from the peak generation speed, so no separate median is
    // expected.
    EXPECT_EQ(b.MedianTPS, c.gen) << c.name;
    EXPECT_EQ(b.Runs, 3) << c.name;
    EXPECT_EQ(b.Threshold, c.floor) << c.name;
  }
}

TEST(SaveClassificationFromBenchmark, ReplacesTheModelsEntryAndKeepsOthers) {
  testutil::TempHome home;
  classify::Classification before;
  before.Hardware = {.GPUName = "Loaded GPU", .VRAMGB = 12, .SystemRAMGB = 32};
  // Two old entries for the same model surround another model's. Saving must drop both and not
  // just the first one found.
  before.Benchmarks = {{.Model = "m:9b", .Role = "worker", .TokPerSec = 1},
                       {.Model = "h:4b", .Role = "helper", .TokPerSec = 40, .Passed = true, .Threshold = 30},
                       {.Model = "m:9b", .Role = "worker", .TokPerSec = 2}};
  ASSERT_THAT(before.Save(classify::DefaultPath()), testutil::IsOk());

  ASSERT_THAT(SaveClassificationFromBenchmark(ResultWith("m:9b", 15, 0), "m:9b", "worker", 10, 0), testutil::IsOk());
  auto after = classify::Load(classify::DefaultPath());
  ASSERT_THAT(after, testutil::IsOk());
  ASSERT_EQ(after->Benchmarks.size(), 2u);
  // The helper's entry moves to the front because the re-run model is appended last.
  EXPECT_EQ(after->Benchmarks[0].Model, "h:4b");
  EXPECT_EQ(after->Benchmarks[1].Model, "m:9b");
  EXPECT_EQ(after->Benchmarks[1].TokPerSec, 15);
  // The result carries no memory figure: the loaded hardware stays.
  EXPECT_EQ(after->Hardware.GPUName, "Loaded GPU");

  // A result that reports memory describes the machine afresh.
  ASSERT_THAT(SaveClassificationFromBenchmark(ResultWith("m:9b", 15, 0, 16384), "m:9b", "worker", 10, 0),
              testutil::IsOk());
  after = classify::Load(classify::DefaultPath());
  ASSERT_THAT(after, testutil::IsOk());
  EXPECT_EQ(after->Hardware.GPUName, "Result GPU");
  // 16384 MB divided by 1024 gives 16, and 8192 MB gives 8.
  EXPECT_EQ(after->Hardware.SystemRAMGB, 16);
  EXPECT_EQ(after->Hardware.VRAMGB, 8);
  // The new description is built from the result's RAM, GPU name and VRAM alone, so the core count
  // stays at its default.
  EXPECT_EQ(after->Hardware.CPUCores, 0);
}

// The temporary home has no classification at first, so the table exercises the heuristic. The 6
// GB and 16 GB cases each meet just one worker rule, exactly at its limit. With 4 GB of VRAM and 8
// GB of RAM no rule is met, which leaves the helper.
TEST(RecommendRole, CachedSweepElseHardwareHeuristic) {
  testutil::TempHome home;
  struct Case {
    const char* name;
    classify::HardwareInfo hw;
    std::string role;
  } cases[] = {
      {"planner-capable", {.VRAMGB = 24, .SystemRAMGB = 64}, "planner"},
      {"6 GB GPU", {.VRAMGB = 6, .SystemRAMGB = 8}, "worker"},
      {"16 GB RAM", {.SystemRAMGB = 16}, "worker"},
      {"Apple 16 GB", {.IsAppleSilicon = true, .UnifiedMemGB = 16}, "worker"},
      {"small", {.VRAMGB = 4, .SystemRAMGB = 8}, "helper"},
  };
  for (const auto& c : cases) {
    RoleRecommendation r = RecommendRole(&c.hw);
    EXPECT_EQ(r.role, c.role) << c.name;
    EXPECT_THAT(r.source, HasSubstr("hardware heuristic")) << c.name;
    EXPECT_THAT(r.roles, ElementsAre(c.role)) << c.name;
    EXPECT_FALSE(r.classification.has_value()) << c.name;
  }

  // The heuristic would call this machine a helper, as the "small" case shows. The answer "worker"
  // below can therefore only come from the saved sweep.
  classify::HardwareInfo hw{.GPUName = "GPU", .VRAMGB = 4, .SystemRAMGB = 8};
  classify::Classification c = classify::Classify(
      hw, {{.Model = "h:4b", .Role = "helper", .TokPerSec = 40, .MedianTPS = 40, .Passed = true, .Threshold = 30},
           {.Model = "w:9b", .Role = "worker", .TokPerSec = 12, .MedianTPS = 12, .Passed = true, .Threshold = 10}});
  ASSERT_THAT(c.Save(classify::DefaultPath()), testutil::IsOk());
  RoleRecommendation r = RecommendRole(&hw);
  EXPECT_EQ(r.role, "worker");
  EXPECT_EQ(r.source, "cached benchmark sweep (~/.vornami/classification.json)");
  // Heaviest role first, although the helper was saved before the worker.
  EXPECT_THAT(r.roles, ElementsAre("worker", "helper"));
  EXPECT_TRUE(r.classification.has_value());
}

// The helper is satisfied by a saved result and the planner by a marker for the same fingerprint,
// so only the worker is left to run.
TEST(BuildTierPlanFP, SatisfiedByResultOrMatchingMarker) {
  testutil::TempHome home;
  std::vector<TierSpec> tiers = {{.Role = "helper", .Model = "h:4b"},
                                 {.Role = "worker", .Model = "w:9b"},
                                 {.Role = "planner", .Model = "p:30b"}};
  ASSERT_THAT(benchmark::SaveResult(ResultWith("h:4b", 40, 100)), testutil::IsOk());
  ASSERT_THAT(benchmark::SaveSkipMarker("p:30b", "planner", "wont_fit", "too big", "fp-1"), testutil::IsOk());
  TierPlan plan = BuildTierPlanFP(tiers, "fp-1");
  EXPECT_EQ(plan.all.size(), 3u);
  EXPECT_EQ(plan.satisfied, 2);
  EXPECT_THAT(RolesOf(plan.to_run), ElementsAre("worker=w:9b"));
  // A marker written for other hardware does not count.
  EXPECT_THAT(RolesOf(BuildTierPlanFP(tiers, "fp-2").to_run), ElementsAre("worker=w:9b", "planner=p:30b"));
}

// The planner is removed by the prescreen before the plan is made, so it appears in neither list.
// The helper stays in `all` but counts as satisfied, because its marker carries the fingerprint of
// the same hardware that the plan is built for.
TEST(BuildTierPlanFromConfig, PrescreenFilterThenPlan) {
  testutil::TempHome home;
  resetDegradedNoteForTest();
  relay::resetNetworkModelsCacheForTest();
  testutil::FakeRelay relay(testutil::FakeRelay::Options{.tls = false});
  relay.On("/v1/network/models")
      .Always(testutil::FakeReply::Json(
          R"({"helper":{"model":"h:4b","min_tps":30,"min_prompt_tps":0,"min_ctx":8192},)"
          R"("worker":{"model":"w:9b","min_tps":10,"min_prompt_tps":0,"min_ctx":8192},)"
          R"("planner":{"model":"p:30b","min_tps":4,"min_prompt_tps":0,"min_ctx":8192}})"));
  classify::HardwareInfo hw{.VRAMGB = 8, .SystemRAMGB = 32};  // not planner-capable
  classify::PrescreenResult ps{.Benchmark2B = true, .Benchmark9B = true};
  ASSERT_THAT(benchmark::SaveSkipMarker("h:4b", "helper", "tier_failed", "slow", classify::HardwareFingerprint(&hw)),
              testutil::IsOk());
  TierPlan plan = buildTierPlanFromConfig(relay.url(), &ps, &hw, 1);
  EXPECT_FALSE(plan.err.has_value());
  EXPECT_THAT(RolesOf(plan.all), ElementsAre("helper=h:4b", "worker=w:9b"));
  EXPECT_THAT(RolesOf(plan.to_run), ElementsAre("worker=w:9b"));
  EXPECT_EQ(plan.satisfied, 1);

  // Mode 0 never asks the relay; the cached answer serves.
  size_t asked = relay.Requests("/v1/network/models").size();
  // No prescreen is passed this time, so the planner stays although the hardware is too small for
  // it, which makes three tiers.
  TierPlan offline = buildTierPlanFromConfig(relay.url(), nullptr, &hw, 0);
  EXPECT_EQ(relay.Requests("/v1/network/models").size(), asked);
  EXPECT_EQ(offline.all.size(), 3u);
  relay::resetNetworkModelsCacheForTest();
}

}  // namespace
}  // namespace vornami::setup

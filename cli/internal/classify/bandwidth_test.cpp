/*
 * Checks the bandwidth gate from its arithmetic up to the order in which stored verdict, cached
 * measurement and probe are consulted, then runs the real memory probe briefly. The file-based
 * tests share a fixture whose probes return a fixed answer and count their calls, so a test can
 * tell a stored answer from a fresh measurement. Probe speeds are often picked to give the
 * opposite result from the one expected, which exposes a probe that should not have run. The real
 * probe is checked for a positive speed, not for a particular one.
 */
#include "classify/bandwidth.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testutil/matchers.h"

#include "classify/internal/test_env.h"

namespace vornami::classify {
namespace {

using namespace std::chrono_literals;
using testing::ClassifyEnv;

// The baseline to which the gate applies; tests copy it and alter single fields. 31.25 is exact in
// binary, which suits the exact comparison in matches().
const HardwareInfo kNoGPU{.SystemRAMGB = 31.25, .CPUCores = 8, .Architecture = "amd64",
                          .OS = "linux"};

TEST(BandwidthGate, Evaluate) {
  struct Case {
    double gbps;
    double tps;
    bool gated;
    const char* detail;
  };
  // 50 is the boundary and stays open, since the test is "less than 20". 49.9 has the same
  // sentence as 50 but the opposite decision, because rounding touches the text alone.
  const Case cases[] = {
      {40, 16, true,
       "measured 40 GB/s memory bandwidth \u2192 est. max ~16 tok/s; helper requires 20"},
      {50, 20, false,
       "measured 50 GB/s memory bandwidth \u2192 est. max ~20 tok/s; helper requires 20"},
      {49.9, 19.96, true,
       "measured 50 GB/s memory bandwidth \u2192 est. max ~20 tok/s; helper requires 20"},
      {120.4, 48.16, false,
       "measured 120 GB/s memory bandwidth \u2192 est. max ~48 tok/s; helper requires 20"},
  };
  for (const auto& c : cases) {
    auto g = EvaluateBandwidthGate(c.gbps);
    EXPECT_DOUBLE_EQ(g.GBps, c.gbps);
    EXPECT_DOUBLE_EQ(g.EstTPS, c.tps);
    EXPECT_EQ(g.Gated, c.gated) << c.gbps;
    EXPECT_EQ(g.Detail, c.detail);
  }
}

// Each variant departs from the baseline in one field, so a wrong answer points to the condition
// that failed. Half a gigabyte of VRAM without a name is enough to count as a GPU.
TEST(BandwidthGate, AppliesOnlyWithoutAnyGPU) {
  HardwareInfo named = kNoGPU;
  named.GPUName = "AMD GPU";
  HardwareInfo vram = kNoGPU;
  vram.VRAMGB = 0.5;
  HardwareInfo apple = kNoGPU;
  apple.IsAppleSilicon = true;
  const PrescreenResult client_only{.ClientOnly = true, .ClientOnlyReason = "ram"};
  const PrescreenResult passes{.Benchmark2B = true};
  EXPECT_TRUE(BandwidthGateApplies(&kNoGPU, nullptr));
  EXPECT_TRUE(BandwidthGateApplies(&kNoGPU, &passes));
  EXPECT_FALSE(BandwidthGateApplies(&kNoGPU, &client_only));
  EXPECT_FALSE(BandwidthGateApplies(&named, nullptr));
  EXPECT_FALSE(BandwidthGateApplies(&vram, nullptr));
  EXPECT_FALSE(BandwidthGateApplies(&apple, nullptr));
  EXPECT_FALSE(BandwidthGateApplies(nullptr, nullptr));
}

class BandwidthFiles : public ClassifyEnv {
 protected:
  // A probe that answers `gbps` (or fails) and counts its calls.
  BandwidthProbe Probe(base::Result<double> gbps) {
    // The answer is captured by value because the parameter is gone once Probe returns. Counting
    // through `this` lets several probes in one test add to the same total, and the probe must not
    // outlive the fixture.
    return [this, gbps] {
      ++probes_;
      return gbps;
    };
  }
  std::optional<BandwidthGate> Resolve(const HardwareInfo* hw, const BandwidthProbe& probe,
                                       const PrescreenResult* prescreen = nullptr) {
    return ResolveBandwidthGate(ClientOnlyPath(), BandwidthCachePath(), hw, prescreen, probe);
  }
  // Googletest builds a new fixture for each test, so the count starts at 0 each time.
  int probes_ = 0;
};

TEST_F(BandwidthFiles, MeasuresOnceThenTrustsTheCache) {
  SetTZ("UTC0");
  EXPECT_EQ(BandwidthCachePath(), Dir() / "bandwidth_probe.json");
  auto gate = Resolve(&kNoGPU, Probe(40.0));
  ASSERT_TRUE(gate.has_value());
  EXPECT_TRUE(gate->Gated);
  EXPECT_DOUBLE_EQ(gate->GBps, 40);
  EXPECT_DOUBLE_EQ(gate->EstTPS, 16);
  EXPECT_EQ(probes_, 1);
  // Saving the measurement has left the directory open to its owner only.
  EXPECT_EQ(Mode(Dir()), 0700u);
  // The gate saves no verdict itself; its callers do.
  EXPECT_FALSE(std::filesystem::exists(ClientOnlyPath()));

  // The timestamp differs on each run, so the text is compared on both sides of it. The tail goes
  // from the core count to the memory sizes with no gpu_name, as the name is empty.
  std::string text = Read(BandwidthCachePath());
  std::string expected_tail = R"(",
  "gbps": 40,
  "cpu_cores": 8,
  "system_ram_gb": 31.25,
  "vram_gb": 0
})";
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"timestamp\": \"")) << text;
  EXPECT_TRUE(text.ends_with(expected_tail)) << text;
  auto cached = loadBandwidthCache(BandwidthCachePath());
  ASSERT_THAT(cached, testutil::IsOk());
  // Shows that the memory size survives the trip through the file exactly; otherwise each start
  // would measure again.
  EXPECT_TRUE(cached->matches(kNoGPU));

  // Same hardware again: no gate and no measurement, whatever was measured.
  EXPECT_FALSE(Resolve(&kNoGPU, Probe(40.0)).has_value());
  // Still 1: the second probe was passed in but not called, although its 40 GB/s would have closed
  // the gate.
  EXPECT_EQ(probes_, 1);
}

TEST_F(BandwidthFiles, StaleCacheMeasuresAgain) {
  struct Case {
    const char* name;
    BandwidthMeasurement stored;
  };
  // Left as it is, this record would match the baseline, with the version coming from its default.
  // Each variant spoils one field, so that field alone must cause the new measurement.
  BandwidthMeasurement same{.GBps = 60, .CPUCores = 8, .SystemRAMGB = 31.25};
  BandwidthMeasurement v2 = same;
  v2.Version = 2;
  BandwidthMeasurement ram = same;
  ram.SystemRAMGB = 31.25000001;
  BandwidthMeasurement cores = same;
  cores.CPUCores = 4;
  const Case cases[] = {{"version 2", v2}, {"memory differs slightly", ram},
                        {"core count differs", cores}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(saveBandwidthCache(BandwidthCachePath(), c.stored), testutil::IsOk());
    probes_ = 0;
    auto gate = Resolve(&kNoGPU, Probe(100.0));
    ASSERT_TRUE(gate.has_value());
    EXPECT_FALSE(gate->Gated);
    EXPECT_EQ(probes_, 1);
    auto now = loadBandwidthCache(BandwidthCachePath());
    ASSERT_THAT(now, testutil::IsOk());
    EXPECT_TRUE(now->matches(kNoGPU));
    // The stored speed was 60 and the probe said 100, so finding 100 proves the stale record was
    // replaced.
    EXPECT_EQ(now->GBps, 100);
  }
}

TEST_F(BandwidthFiles, StoredVerdictClosesTheGateUntilHardwareChanges) {
  // 30 GB/s makes 12 tokens per second. The probe offered next would report 200 and open the gate,
  // so a closed gate can only come from this verdict.
  auto verdict = NewClientOnlyVerdict(&kNoGPU, "bandwidth-probe",
                                      EvaluateBandwidthGate(30).Detail);
  ASSERT_THAT(verdict.Save(ClientOnlyPath()), testutil::IsOk());
  auto gate = Resolve(&kNoGPU, Probe(200.0));
  ASSERT_TRUE(gate.has_value());
  EXPECT_TRUE(gate->Gated);
  EXPECT_EQ(gate->Detail, verdict.Detail);
  EXPECT_EQ(gate->GBps, 0);
  EXPECT_EQ(gate->EstTPS, 0);
  EXPECT_EQ(probes_, 0);

  // More cores invalidate the verdict: measured again.
  HardwareInfo upgraded = kNoGPU;
  upgraded.CPUCores = 16;
  gate = Resolve(&upgraded, Probe(200.0));
  ASSERT_TRUE(gate.has_value());
  // The 200 GB/s reading gives 80 tokens per second, so the gate is returned but open. Its
  // measurement is now cached for 16 cores.
  EXPECT_FALSE(gate->Gated);
  EXPECT_EQ(probes_, 1);

  // A verdict for another reason is no bandwidth verdict.
  ASSERT_THAT(NewClientOnlyVerdict(&kNoGPU, "disk", "full").Save(ClientOnlyPath()), testutil::IsOk());
  // Clears the record left by the 16-core step, so only the "disk" verdict remains stored.
  std::filesystem::remove(BandwidthCachePath());
  gate = Resolve(&kNoGPU, Probe(45.0));
  ASSERT_TRUE(gate.has_value());
  // 45 GB/s gives 18 tokens per second, below the 20 needed. The probe total of 2 checked next
  // includes the earlier 16-core call.
  EXPECT_TRUE(gate->Gated);
  EXPECT_EQ(probes_, 2);
}

TEST_F(BandwidthFiles, NoGateWithoutAUsableMeasurement) {
  // Two cores and 4 GB do not match the baseline, so this record cannot answer and the lookup goes
  // on to the probe.
  BandwidthMeasurement other{.GBps = 60, .CPUCores = 2, .SystemRAMGB = 4};
  ASSERT_THAT(saveBandwidthCache(BandwidthCachePath(), other), testutil::IsOk());
  std::string before = Read(BandwidthCachePath());

  EXPECT_FALSE(Resolve(&kNoGPU, Probe(base::Fail("no memory"))).has_value());
  EXPECT_FALSE(Resolve(&kNoGPU, Probe(0.0)).has_value());
  EXPECT_FALSE(Resolve(&kNoGPU, Probe(-3.0)).has_value());
  EXPECT_FALSE(Resolve(&kNoGPU, BandwidthProbe()).has_value());
  // Four attempts but three calls: the empty probe is recognised before it would be called.
  EXPECT_EQ(probes_, 3);
  // An unusable reading must not replace what is stored, even when that belongs to other hardware.
  EXPECT_EQ(Read(BandwidthCachePath()), before);
}

// A probe answering 1 GB/s would close the gate at 0.4 tokens per second if it were reached, so
// the empty results, the count of 0 and the absent cache file together show that nothing was
// measured.
TEST_F(BandwidthFiles, MachinesWithAGPUAreNeverMeasured) {
  HardwareInfo gpu = kNoGPU;
  gpu.GPUName = "NVIDIA GeForce GT 710";
  HardwareInfo vram_only = kNoGPU;
  vram_only.VRAMGB = 2;
  HardwareInfo apple = kNoGPU;
  apple.IsAppleSilicon = true;
  const PrescreenResult client_only{.ClientOnly = true, .ClientOnlyReason = "ram"};
  EXPECT_FALSE(Resolve(&gpu, Probe(1.0)).has_value());
  EXPECT_FALSE(Resolve(&vram_only, Probe(1.0)).has_value());
  EXPECT_FALSE(Resolve(&apple, Probe(1.0)).has_value());
  EXPECT_FALSE(Resolve(nullptr, Probe(1.0)).has_value());
  EXPECT_FALSE(Resolve(&kNoGPU, Probe(1.0), &client_only).has_value());
  EXPECT_EQ(probes_, 0);
  EXPECT_FALSE(std::filesystem::exists(BandwidthCachePath()));
}

TEST(MeasureMemoryBandwidth, SmallRunsCountBytes) {
  // 1.5 MiB: the last chunk of each pass is shorter than the others.
  auto gbps = measureMemoryBandwidth(2, (3 << 20) / 2, 20ms, 2);
  ASSERT_THAT(gbps, testutil::IsOk());
  EXPECT_GT(*gbps, 0);

  // With a zero window the deadline equals the start, so no worker begins a pass, in the warm-up
  // or in the trials. No bytes are counted, which is reported as a failure and not as a speed of
  // 0.
  auto nothing = measureMemoryBandwidth(1, 1 << 20, 0ms, 3);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message(), "memory bandwidth probe measured nothing");
}

// Zero processors still give one worker, and beyond eight the number stops growing.
TEST(MeasureMemoryBandwidth, WorkersFollowTheProcessors) {
  EXPECT_EQ(BandwidthWorkers(1), 1);
  EXPECT_EQ(BandwidthWorkers(0), 1);
  EXPECT_EQ(BandwidthWorkers(6), 6);
  EXPECT_EQ(BandwidthWorkers(8), 8);
  EXPECT_EQ(BandwidthWorkers(16), 8);
}

}  // namespace
}  // namespace vornami::classify

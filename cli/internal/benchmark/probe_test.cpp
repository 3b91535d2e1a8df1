/*
 * Runs the engine's hardware, GPU and Ollama probes against canned answers and compares the
 * numbers that come out. A fake runner stands in for the command line tools, a temporary file for
 * meminfo and a fake server for Ollama, so the outcome does not depend on the machine. The first
 * two tests are tables of cases with a fresh engine for each one. The last test walks one engine
 * through a sequence of model states, so its steps build on each other and their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/engine.h"
#include "testutil/fake_ollama.h"
#include "testutil/fake_runner.h"
#include "testutil/temp_dir.h"

namespace vornami::benchmark {
namespace {

using testutil::ToolAnswer;

// These argument lists repeat the ones in probe.cpp and select the canned answer, so a flag
// changed there must be changed here too.
const std::vector<std::string> kNvidiaName = {"nvidia-smi", "--query-gpu=name,memory.total",
                                              "--format=csv,noheader,nounits"};
const std::vector<std::string> kNvidiaUsed = {"nvidia-smi", "--query-gpu=memory.used,memory.total",
                                              "--format=csv,noheader,nounits"};
const std::vector<std::string> kNvidiaStats = {
    "nvidia-smi", "--query-gpu=temperature.gpu,clocks.sm,power.draw", "--format=csv,noheader,nounits"};
const std::vector<std::string> kRocm = {"rocm-smi", "--showmeminfo", "vram", "--csv"};
const std::vector<std::string> kProfiler = {"system_profiler", "SPDisplaysDataType", "-json"};
const std::vector<std::string> kMemsize = {"sysctl", "-n", "hw.memsize"};
const std::vector<std::string> kBrand = {"sysctl", "-n", "machdep.cpu.brand_string"};
const std::vector<std::string> kLscpu = {"lscpu"};

// The value is padded with blanks and the neighbouring lines are indented, which exercises both
// the trimming and the match at the start of a line.
constexpr std::string_view kLscpuOut =
    "Architecture:            x86_64\n"
    "  CPU op-mode(s):        32-bit, 64-bit\n"
    "Model name:              AMD Ryzen 9 7950X 16-Core Processor\n"
    "    Thread(s) per core:  2\n";

// Two cards after a header: the expected 16368 MB is card0 alone, not a sum.
constexpr std::string_view kRocmOut =
    "device,VRAM Total Memory (B),VRAM Total Used Memory (B)\n"
    "card0,17163091968,1234\n"
    "card1,8573157376,0\n";

// Each row gives the answers of all six tools plus a meminfo text. The wanted values show the
// rounding: 67108863 kB / 1024 gives 65535 MB, and 32768 MB of RAM without a GPU gives a budget of
// 21845. Fields not named in `want` must stay at their defaults.
TEST(ProbeHardware, RecordedToolOutputs) {
  struct Case {
    std::string name;
    ToolAnswer nvidia, rocm, profiler, memsize, brand, lscpu;
    std::string meminfo;  // empty: no file
    HardwareInfo want;
  } const cases[] = {
      {"nvidia, two GPUs, linux",
       ToolAnswer::Prints(" NVIDIA GeForce RTX 4090 , 24564\nNVIDIA GeForce RTX 3060, 12288\n"), {}, {},
       ToolAnswer::Exits(255, ""), {}, ToolAnswer::Prints(std::string(kLscpuOut)),
       "MemTotal:       67108863 kB\nMemFree: 1 kB\n",
       {.SystemRAMMB = 65535, .TotalVRAM_MB = 24564, .GPUName = "NVIDIA GeForce RTX 4090",
        .CPUName = "AMD Ryzen 9 7950X 16-Core Processor", .MemBudgetMB = 24564}},
      {"amd", ToolAnswer::Exits(9, "NVIDIA-SMI has failed\n"), ToolAnswer::Prints(std::string(kRocmOut)),
       {}, {}, {}, {}, "MemTotal: 32768000 kB\n",
       {.SystemRAMMB = 32000, .TotalVRAM_MB = 16368, .GPUName = "AMD GPU", .MemBudgetMB = 16368}},
      {"no gpu, 32 GiB of RAM", {}, {}, {}, {}, {}, {}, "MemTotal: 33554432 kB\n",
       {.SystemRAMMB = 32768, .MemBudgetMB = 21845}},
      {"apple", {}, {},
       ToolAnswer::Prints(R"([{"_items":[{"sppci_model":"Apple M2 Max","spdisplays_vram":"32 GB"}]}])"),
       ToolAnswer::Prints("68719476736\n"), ToolAnswer::Prints("Apple M2 Max\n"), {}, "",
       {.SystemRAMMB = 65536, .TotalVRAM_MB = 32768, .GPUName = "Apple M2 Max",
        .CPUName = "Apple M2 Max", .MemBudgetMB = 32768}},
      {"hanging tools", ToolAnswer::Hangs(), ToolAnswer::Hangs(), ToolAnswer::Hangs(),
       ToolAnswer::Hangs(), ToolAnswer::Hangs(), ToolAnswer::Hangs(), "", {}},
      {"garbage", ToolAnswer::Prints(",\n"), ToolAnswer::Prints("header\ncard0,N/A\n"),
       ToolAnswer::Prints("{\"not\":\"a list\"}"), ToolAnswer::Prints("lots"), {},
       ToolAnswer::Prints("CPU(s): 8\n"), "MemTotal: many kB\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::FakeRunner runner;
    runner.Answer(kNvidiaName, c.nvidia)
        .Answer(kRocm, c.rocm)
        .Answer(kProfiler, c.profiler)
        .Answer(kMemsize, c.memsize)
        .Answer(kBrand, c.brand)
        .Answer(kLscpu, c.lscpu);
    // Without the file the stream fails to open, the read loop never runs and the RAM stays 0.
    if (!c.meminfo.empty()) testutil::WriteText(dir / "meminfo", c.meminfo);
    Engine e;
    e.Runner = &runner;
    // The path is set in every case, so the probe cannot fall back on the meminfo of the machine
    // running the test.
    e.MeminfoPath = (dir / "meminfo").string();
    EXPECT_EQ(e.probeHardware(), c.want);
    for (const auto& call : runner.calls()) {
      EXPECT_GT(call.timeout.count(), 0) << call.argv[0];  // every tool is bounded
    }
  }
}

// The readings take the first GPU's line and ignore the second. "512" alone yields a total of 0,
// and "[N/A]" zeroes just its own field while the clock of 1200 survives. Two stats instead of
// three discard the whole reading, even the valid 60.
TEST(ProbeHardware, GPUReadings) {
  struct Case {
    std::string name;
    ToolAnswer used, stats;
    std::pair<int64_t, int64_t> vram;
    int64_t temp, clock, power;
  } const cases[] = {
      {"nvidia", ToolAnswer::Prints("20480, 24564\n100, 12288\n"),
       ToolAnswer::Prints("67, 2520, 312.45\n40, 210, 20\n"), {20480, 24564}, 67, 2520, 312},
      {"missing", {}, {}, {0, 0}, 0, 0, 0},
      {"hangs", ToolAnswer::Hangs(), ToolAnswer::Hangs(), {0, 0}, 0, 0, 0},
      {"odd values", ToolAnswer::Prints("512\n"), ToolAnswer::Prints("[N/A], 1200, [N/A]\n"),
       {512, 0}, 0, 1200, 0},
      {"too few stats", ToolAnswer::Prints("x, y"), ToolAnswer::Prints("60, 1200\n"), {0, 0}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeRunner runner;
    runner.Answer(kNvidiaUsed, c.used).Answer(kNvidiaStats, c.stats);
    Engine e;
    e.Runner = &runner;
    EXPECT_EQ(e.getGPUVRAM(), c.vram);
    auto s = e.getGPUStats();
    EXPECT_EQ(s.TempC, c.temp);
    EXPECT_EQ(s.ClockMHz, c.clock);
    EXPECT_EQ(s.PowerW, c.power);
  }
}

TEST(ProbeOllama, MetadataAndVRAMOfTheLoadedModel) {
  testutil::FakeOllama ollama;
  testutil::FakeModel m{.name = "qwen3:8b", .family = "qwen3", .parameter_size = "8.2B",
                        .quantization_level = "Q4_K_M"};
  // The block count sits under a key that starts with the architecture name, here "qwen3".
  m.model_info = {{"general.architecture", "qwen3"}, {"qwen3.block_count", 36}};
  ollama.AddModel(m);
  testutil::FakeRunner runner;  // no nvidia-smi
  Engine e;
  e.Runner = &runner;
  e.OllamaURL = ollama.url();
  e.Model = "qwen3:8b";
  // 21845 is the budget readVRAM must return as the total as long as nvidia-smi gives none.
  e.memBudgetMB = 21845;

  // Not loaded: metadata only, VRAM fields left alone.
  HardwareInfo hw{.GPUVRAM_MB = 7};
  e.refreshModelMetadata(hw);
  EXPECT_EQ(hw.ModelFamily, "qwen3");
  EXPECT_EQ(hw.ParamSize, "8.2B");
  EXPECT_EQ(hw.Quantization, "Q4_K_M");
  EXPECT_EQ(hw.GPUVRAM_MB, 7);
  EXPECT_EQ(e.blockCount, 36);
  EXPECT_EQ(e.gpuFraction, 0);

  // 6 GiB of an 8 GiB model in VRAM.
  ollama.SetRunning("qwen3:8b", int64_t{6} << 30, int64_t{8} << 30);
  e.refreshModelMetadata(hw);
  EXPECT_EQ(hw.GPUVRAM_MB, 6144);
  EXPECT_DOUBLE_EQ(e.gpuFraction, 0.75);
  EXPECT_EQ(e.getOllamaVRAM(), (std::pair<int64_t, int64_t>{6144, 2048}));

  // Ollama's figure for used, the budget for a total no tool reports.
  auto r = e.readVRAM();
  EXPECT_EQ(r.UsedMB, 6144);
  EXPECT_EQ(r.TotalMB, 21845);
  EXPECT_EQ(r.OffloadMB, 2048);
  // Now nvidia-smi answers. Its total of 24564 replaces the budget, but its 5000 MB used must not
  // replace Ollama's 6144.
  runner.On(kNvidiaUsed, "5000, 24564\n");
  r = e.readVRAM();
  EXPECT_EQ(r.UsedMB, 6144);
  EXPECT_EQ(r.TotalMB, 24564);

  // An unknown model changes nothing.
  e.Model = "other";
  HardwareInfo untouched{.ModelFamily = "keep"};
  e.refreshModelMetadata(untouched);
  EXPECT_EQ(untouched.ModelFamily, "keep");
  // With no Ollama figure for "other", the used value falls back to the 5000 from nvidia-smi.
  EXPECT_EQ(e.readVRAM().UsedMB, 5000);
}

}  // namespace
}  // namespace vornami::benchmark

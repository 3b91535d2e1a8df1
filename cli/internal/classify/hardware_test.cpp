/*
 * Checks detection, the prescreen, fingerprints, lanes and the JSON form. GPU detection runs
 * mostly against a fake runner that replays recorded tool output, so the parsing is tested without
 * a GPU. One fixture goes further and puts shell scripts on the PATH to see a real process killed.
 * The remaining tests feed hand-made HardwareInfo records to functions that depend on nothing
 * else, mostly as tables with one row per rule or boundary.
 */
#include "classify/hardware.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testutil/matchers.h"

#include "base/json_record.h"
#include "testutil/fake_runner.h"
#include "testutil/temp_dir.h"

namespace vornami::classify {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

// Repeats the argument list detectGPU builds; a flag changed there has to change here too.
const Argv kNvidiaQuery = {"nvidia-smi", "--query-gpu=name,memory.total",
                           "--format=csv,noheader,nounits"};
const Argv kRocmQuery = {"rocm-smi", "--showmeminfo", "vram", "--csv"};

// Outputs recorded from the tools.
constexpr const char* kOneNvidia = "NVIDIA GeForce RTX 4090, 24564\n";
// Only the first line may count: 49140 / 1024 = 47.98828125 GiB.
constexpr const char* kTwoNvidia = "NVIDIA RTX A6000, 49140\nNVIDIA GeForce RTX 3090, 24576\n";
// The label "card0" comes first in the row, so no byte count is read and the memory stays at 0.
constexpr const char* kRocmCard =
    "device,VRAM Total Memory (B),VRAM Total Used Memory (B)\n"
    "card0,17163091968,10616832\n";
// The byte count comes first here: 17179869184 / 2^30 = 16 GiB.
constexpr const char* kRocmBytes =
    "VRAM Total Memory (B),VRAM Total Used Memory (B)\n"
    "17179869184,10616832\n";

using testutil::ToolAnswer;
ToolAnswer Out(std::string s) { return ToolAnswer::Prints(std::move(s)); }
const ToolAnswer kHang = ToolAnswer::Hangs();

// Each row gives the answers of both tools, the expected name and memory, and whether rocm-smi
// should have been asked. An answer left as {} plays a tool that is not installed.
TEST(DetectGPU, RecordedToolOutputs) {
  struct Case {
    const char* name;
    ToolAnswer nvidia, rocm;
    std::string gpu;
    double vram_gb;
    bool rocm_tried;
  };
  // The rows fall into two groups. Where nvidia-smi answers at all, even with garbage or nothing,
  // rocm-smi must not be tried; where it is missing, exits with an error or hangs, rocm-smi must
  // be.
  const Case cases[] = {
      {"one NVIDIA GPU", Out(kOneNvidia), {}, "NVIDIA GeForce RTX 4090", 23.98828125,
       false},
      {"two NVIDIA GPUs: the first counts", Out(kTwoNvidia), {}, "NVIDIA RTX A6000",
       47.98828125, false},
      {"line without \", \" sets nothing and rocm-smi is not tried",
       Out("NVIDIA GeForce RTX 4090\n"), Out(kRocmBytes), "", 0, false},
      {"memory not reported keeps the name", Out("Tesla T4, [N/A]\n"), {}, "Tesla T4",
       0, false},
      {"a third field stays with the memory", Out("A, 1024, x\n"), {}, "A", 0, false},
      {"AMD card labelled by name", {}, Out(kRocmCard), "AMD GPU", 0, true},
      {"AMD card with bytes first", {}, Out(kRocmBytes), "AMD GPU", 16, true},
      {"nvidia-smi without a driver falls back to rocm-smi",
       ToolAnswer::Exits(9, "NVIDIA-SMI has failed because it couldn't communicate with the driver.\n"),
       Out(kRocmBytes), "AMD GPU", 16, true},
      {"no tool installed", {}, {}, "", 0, true},
      {"nvidia-smi hangs, rocm-smi answers", kHang, Out(kRocmBytes),
       "AMD GPU", 16, true},
      {"both tools hang", kHang, kHang, "", 0, true},
      {"garbage from nvidia-smi", Out("\x01\xff\xfe garbage\n\n"), {}, "", 0, false},
      {"empty answer from nvidia-smi", Out(""), {}, "", 0, false},
      {"rocm-smi header only", {}, Out("device,VRAM Total Memory (B)\n"), "", 0,
       true},
      {"rocm-smi garbage", {}, Out("garbage\nmore garbage\n"), "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeRunner runner;
    runner.Answer(kNvidiaQuery, c.nvidia).Answer(kRocmQuery, c.rocm);
    HardwareInfo hw;
    detectGPU(hw, runner);
    EXPECT_EQ(hw.GPUName, c.gpu);
    EXPECT_DOUBLE_EQ(hw.VRAMGB, c.vram_gb);
    auto calls = runner.calls();
    // An assertion that stops the row, because calls[1] is read below when two calls are expected.
    ASSERT_EQ(calls.size(), c.rocm_tried ? 2u : 1u);
    // Both tools must be given the time limit, or a hanging one would block detection.
    for (const auto& call : calls) EXPECT_EQ(call.timeout, kToolTimeout);
    if (c.rocm_tried) {
      EXPECT_EQ(calls[1].argv, kRocmQuery);
    }
  }
}

// A failed statvfs and an empty folder name both leave the field at its default, which readers
// take as unknown.
TEST(DetectHardware, DiskFreeOfAMissingFolderStaysUnknown) {
  HardwareInfo hw;
  detectDiskFree(hw, "/nonexistent/vornami-disk-probe");
  EXPECT_EQ(hw.DiskFreeGB, 0);
  detectDiskFree(hw, "");
  EXPECT_EQ(hw.DiskFreeGB, 0);
}

// Reads the CPU, memory and disk of the machine running the test, so those checks are bounds and
// not exact values. Only the GPU comes from the fake runner and can be compared exactly.
TEST(DetectHardware, FillsThisMachine) {
  testutil::FakeRunner runner;
  runner.On(kNvidiaQuery, kOneNvidia);
  auto hw = DetectHardware(runner);
  ASSERT_THAT(hw, testutil::IsOk());
  EXPECT_GE(hw->CPUCores, 1);
  // Holds as long as the affinity mask does not change between the two calls.
  EXPECT_EQ(hw->CPUCores, UsableCPUs());
  EXPECT_GT(hw->SystemRAMGB, 0);
  EXPECT_GT(hw->DiskFreeGB, 0);  // the onboarding plan's disk rule reads it
  EXPECT_EQ(hw->OS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(hw->Architecture, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(hw->Architecture, "arm64");
#endif
  EXPECT_FALSE(hw->IsAppleSilicon);
  EXPECT_EQ(hw->GPUName, "NVIDIA GeForce RTX 4090");
  // Detection leaves the Apple and macOS fields unset, so they must keep their defaults.
  EXPECT_EQ(hw->UnifiedMemGB, 0);
  EXPECT_EQ(hw->OSVersion, "");
}

// The real runner kills a tool that hangs; detection goes on to the next.
class ToolsOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    // The folder goes in front of the old PATH: its scripts hide any real GPU tools, while sleep
    // and the like are still found behind it.
    env_.Set("PATH", dir_.path().string() + ":" + (path ? path : ""));
  }
  // Writes an executable shell script under the given name, so the runner finds it like an
  // installed tool.
  void Tool(const std::string& name, const std::string& script) {
    auto path = dir_ / name;
    // The stream is a temporary and closes at the end of this statement. The file is complete
    // before it is made executable and run; starting a file still open for writing fails on Linux.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    chmod(path.c_str(), 0755);
  }
  testutil::TempDir dir_{"classify-tools"};
  testutil::ScopedEnv env_;
};

// Forwards to the real runner with a short time-out, so a hang costs 200 ms.
class ShortTimeoutRunner : public base::ProcessRunner {
 public:
  // Notes the limit the caller asked for before shortening it in a copy, so a test can check the
  // real value without waiting for it.
  base::Result<base::ProcessOutput> Run(const base::Context& ctx,
                                        const base::ProcessSpec& job) override {
    seen.push_back(job.timeout);
    base::ProcessSpec copy = job;
    // Takes the smaller of the two, so a caller's limit below 200 ms is kept.
    copy.timeout = std::min<std::chrono::milliseconds>(job.timeout, 200ms);
    return base::DefaultRunner().Run(ctx, copy);
  }
  std::vector<std::chrono::milliseconds> seen;
};

TEST_F(ToolsOnPath, HangingToolIsKilled) {
  // With exec, sleep replaces the shell, so killing the process ends the sleep itself and leaves
  // no child behind.
  Tool("nvidia-smi", "exec sleep 30");
  // The first line serves as the header; the second starts with the byte count, and 8589934592 /
  // 2^30 = 8 GiB.
  Tool("rocm-smi", "echo 'VRAM Total Memory (B)'; echo '8589934592,0'");
  ShortTimeoutRunner runner;
  auto start = std::chrono::steady_clock::now();
  HardwareInfo hw;
  detectGPU(hw, runner);
  // Far below the 30 seconds of sleep and far above the 200 ms limit, so a slow machine passes but
  // an unkilled tool does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(hw.GPUName, "AMD GPU");
  EXPECT_DOUBLE_EQ(hw.VRAMGB, 8);
  // Two entries show that both tools were run, each with the full limit and not the shortened one.
  EXPECT_EQ(runner.seen, (std::vector<std::chrono::milliseconds>{kToolTimeout, kToolTimeout}));
}

TEST(Prescreen, ReasonsAndFlags) {
  struct Case {
    const char* name;
    HardwareInfo hw;
    bool b2, b9, client_only;
    const char* client_reason;
    const char* reason;
  };
  // Rows sit on the boundaries, where 2, 8 and 12 GB belong to the upper side, and on the order of
  // the rules. The 1.99 GB row shows that the comparison uses the exact value while the text
  // rounds it to 2.0.
  const Case cases[] = {
      {"GPU memory decides over plenty of RAM", {.VRAMGB = 6, .SystemRAMGB = 64}, true, false,
       false, "", "6.0 GB VRAM supports the 2B model; 9B requires 8 GB+"},
      {"no GPU, 16 GB", {.SystemRAMGB = 16}, true, true, false, "",
       "16.0 GB system RAM supports both models"},
      {"no GPU, 1.5 GB", {.SystemRAMGB = 1.5}, false, false, true, "ram",
       "1.5 GB system RAM is below the 2 GB minimum for any model"},
      {"exactly 2 GB passes", {.SystemRAMGB = 2.0}, true, false, false, "",
       "2.0 GB system RAM supports the 2B model; 9B requires 8 GB+"},
      {"exactly 8 GB allows both", {.VRAMGB = 8.0, .SystemRAMGB = 1}, true, true, false, "",
       "8.0 GB VRAM supports both models"},
      {"just under 2 GB of VRAM", {.VRAMGB = 1.99, .SystemRAMGB = 64}, false, false, true, "ram",
       "2.0 GB VRAM is below the 2 GB minimum for any model"},
      {"nothing detected", {}, true, true, false, "",
       "could not detect VRAM or system RAM \u2014 assuming the machine can be benchmarked"},
      {"Apple silicon, 3 GB", {.IsAppleSilicon = true, .UnifiedMemGB = 3}, false, false, true,
       "ram", "3 GB unified memory is below the 4 GB minimum for any model"},
      {"Apple silicon, 8 GB", {.IsAppleSilicon = true, .UnifiedMemGB = 8}, true, false, false, "",
       "8 GB unified memory supports the 2B model; 9B requires 12 GB+"},
      {"Apple silicon, 12 GB", {.IsAppleSilicon = true, .UnifiedMemGB = 12}, true, true, false,
       "", "12 GB unified memory supports both models"},
      {"Apple silicon, unified memory unknown", {.SystemRAMGB = 16, .IsAppleSilicon = true},
       false, false, true, "ram", "0 GB unified memory is below the 4 GB minimum for any model"},
      {"old macOS before memory",
       {.IsAppleSilicon = true, .UnifiedMemGB = 64, .OS = "darwin", .OSVersion = "13.6"}, false,
       false, true, "os-too-old",
       "macOS 13.6 is below macOS 14.0, the minimum a supported Ollama requires"},
      {"unparsable macOS version skips the check",
       {.IsAppleSilicon = true, .UnifiedMemGB = 16, .OS = "darwin", .OSVersion = "14.x"}, true,
       true, false, "", "16 GB unified memory supports both models"},
      {"macOS 14 is enough",
       {.IsAppleSilicon = true, .UnifiedMemGB = 16, .OS = "darwin", .OSVersion = "14"}, true,
       true, false, "", "16 GB unified memory supports both models"},
      {"version of another OS is ignored",
       {.SystemRAMGB = 16, .OS = "linux", .OSVersion = "5.15"}, true, true, false, "",
       "16.0 GB system RAM supports both models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the built-in macOS minimum, which the version rows are written against.
    PrescreenResult r = Prescreen(c.hw);
    EXPECT_EQ(r.Benchmark2B, c.b2);
    EXPECT_EQ(r.Benchmark9B, c.b9);
    EXPECT_EQ(r.ClientOnly, c.client_only);
    EXPECT_EQ(r.ClientOnlyReason, c.client_reason);
    EXPECT_EQ(r.Reason, c.reason);
  }
  HardwareInfo old_mac{.IsAppleSilicon = true, .UnifiedMemGB = 16, .OS = "darwin",
                       .OSVersion = "13.6"};
  // An empty minimum turns the version check off, leaving 16 GB of unified memory to decide.
  EXPECT_FALSE(PrescreenWithRequirements(old_mac, "").ClientOnly);
  // 13.6 is not below 13, because the missing second part of the minimum counts as 0.
  EXPECT_FALSE(PrescreenWithRequirements(old_mac, "13").ClientOnly);
}

TEST(Prescreen, VersionComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool below;
  };
  // Unparsable text on either side gives false, as in "13.6b" or the empty string. "-0.1" does
  // parse, since its first part is 0 and not negative, and so is below 14. " +13.05 " reads as
  // 13.5 in parts, and 13 against 14 settles it.
  const Case cases[] = {
      {"13.6.1", "14.0", true},  {"13.6", "14.0", true},   {"14", "14.0", false},
      {"14.0.1", "14", false},   {"14.1", "14.10", true},  {" +13.05 ", "14", true},
      {"15", "14.9", false},     {"13.-1", "14", false},   {"13..1", "14", false},
      {"", "14", false},         {"13.6", "", false},      {"13.6b", "14", false},
      {"-0.1", "14", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionBelow(c.a, c.b), c.below) << c.a << " < " << c.b;
  }
  // Leading zeros and a plus sign disappear, because the parts are numbers and not text.
  EXPECT_EQ(parseVersion("007.+2"), (std::vector<int64_t>{7, 2}));
  EXPECT_EQ(parseVersion("1.x"), std::nullopt);
}

TEST(HardwareFingerprint, TextAndRounding) {
  // The spaces around the name are deliberate: they are trimmed before hashing, as the text below
  // shows. The digest is fixed, so any change to that text's format fails here.
  HardwareInfo hw{.GPUName = " NVIDIA GeForce RTX 4090 ", .VRAMGB = 23.98828125,
                  .SystemRAMGB = 62.7, .CPUCores = 16, .Architecture = "amd64"};
  // sha256("arch=amd64|apple=false|gpu=NVIDIA GeForce RTX 4090|vram=24|ram=63|unified=0|cores=16")
  EXPECT_EQ(HardwareFingerprint(&hw), "162d2c743114b04c");
  HardwareInfo mac{.CPUCores = 12, .Architecture = "arm64", .IsAppleSilicon = true,
                   .UnifiedMemGB = 36};
  EXPECT_EQ(HardwareFingerprint(&mac), "24d87d9a8d6de5bc");
  EXPECT_EQ(HardwareFingerprint(nullptr), "unknown");

  // Varies VRAM alone, so a difference between two results can come only from its rounding.
  auto with_vram = [&](double v) {
    HardwareInfo h = hw;
    h.VRAMGB = v;
    return HardwareFingerprint(&h);
  };
  // These round to 23 and 24; the next pair both round to 24.
  EXPECT_NE(with_vram(23.4), with_vram(23.6));
  EXPECT_EQ(with_vram(23.6), with_vram(24.4));
  EXPECT_EQ(with_vram(23.5), with_vram(24));  // halves away from zero
  EXPECT_EQ(with_vram(1e300).size(), 16u);    // an absurd reading still hashes
}

TEST(HardwareLane, BlackwellAndApple) {
  struct Case {
    const char* name;
    bool blackwell;
  };
  // "RTX B2000" counts because the mark "b200" is part of it. The RTX 5060 is not among the marks
  // and stays out.
  const Case cases[] = {
      {"NVIDIA GeForce RTX 5080", true}, {"NVIDIA RTX5090 D", true},  {"NVIDIA B200", true},
      {"NVIDIA RTX B2000", true},        {"NVIDIA GB300", true},      {"RTX PRO 6000 Blackwell", true},
      {"NVIDIA GeForce RTX 4090", false}, {"NVIDIA GeForce RTX 5060", false}, {"", false},
      {"AMD GPU", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBlackwellGPU(c.name), c.blackwell) << c.name;

  HardwareInfo blackwell{.GPUName = "NVIDIA GeForce RTX 5090"};
  // Has a Blackwell name as well, to show that Apple silicon is decided first.
  HardwareInfo apple{.GPUName = "NVIDIA GeForce RTX 5090", .IsAppleSilicon = true};
  HardwareInfo plain{.GPUName = "NVIDIA GeForce RTX 4090"};
  EXPECT_EQ(LaneFor(&blackwell), "blackwell");
  EXPECT_EQ(LaneFor(&apple), "apple");
  EXPECT_EQ(LaneFor(&plain), "default");
  EXPECT_EQ(LaneFor(nullptr), "default");
}

// Compares whole encoded strings, since both the order of the keys and the absence of empty ones
// are part of the format.
TEST(HardwareRecords, KeysInFileOrder) {
  HardwareInfo hw{.GPUName = "NVIDIA GeForce RTX 4090", .VRAMGB = 23.98828125,
                  .SystemRAMGB = 62.5, .CPUCores = 16, .Architecture = "amd64", .OS = "linux"};
  // No unified memory or OS version is set, so those two keys must be missing, while disk_free_gb
  // appears as 0.
  std::string text = base::json::Encode(hw);
  EXPECT_EQ(text,
            R"({"gpu_name":"NVIDIA GeForce RTX 4090","vram_gb":23.98828125,"system_ram_gb":62.5,)"
            R"("cpu_cores":16,"architecture":"amd64","is_apple_silicon":false,"disk_free_gb":0,)"
            R"("os":"linux"})");
  // Keys left out when writing come back as defaults, so the round trip gives an equal record.
  EXPECT_EQ(HardwareInfo::FromJSON(text), hw);
  // An empty record shows which keys are written no matter what.
  EXPECT_EQ(base::json::Encode(HardwareInfo{}),
            R"({"vram_gb":0,"system_ram_gb":0,"cpu_cores":0,"architecture":"",)"
            R"("is_apple_silicon":false,"disk_free_gb":0})");

  PrescreenResult p = Prescreen(HardwareInfo{.SystemRAMGB = 1});
  std::string ptext = base::json::Encode(p);
  EXPECT_EQ(ptext, R"({"benchmark_2b":false,"benchmark_9b":false,"client_only":true,)"
                   R"("client_only_reason":"ram","reason":"1.0 GB system RAM is below the 2 GB )"
                   R"(minimum for any model"})");
  EXPECT_EQ(PrescreenResult::FromJSON(ptext), p);
  // Without a client-only verdict, both client-only keys are dropped.
  EXPECT_EQ(base::json::Encode(PrescreenResult{.Benchmark2B = true, .Reason = "r"}),
            R"({"benchmark_2b":true,"benchmark_9b":false,"reason":"r"})");

  // A value of the wrong type fails the whole record instead of being read as 0, and the message
  // names the key at fault.
  auto bad = HardwareInfo::FromJSON(R"({"vram_gb":"lots"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("vram_gb"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace vornami::classify

/*
 * Runs the load probes against recorded tool outputs, local HTTP servers, small counter files and,
 * for the priority change, real processes. The GPU and pgrep tests are tables: a row holds the
 * answers for the argument vectors below, a fresh fake runner replays them, and the probe's result
 * is compared with the wanted values. An answer left as `{}` plays a tool that is not installed,
 * as the pgrep row with its "No such file or directory" error shows. After a row has run, the
 * recorded calls are also checked for the shared tool time-out.
 */
#include "sysload/sysload.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testutil/fake_ollama.h"
#include "testutil/fake_runner.h"
#include "testutil/http_server.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::sysload {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

// The order of the queried fields is the column order of the answers: "45, 1024, 8192" reads as 45
// % busy with 1024 of 8192 MiB in use. Changing the query means changing the recorded lines with
// it.
const Argv kNvidiaState = {"nvidia-smi", "--query-gpu=utilization.gpu,memory.used,memory.total",
                           "--format=csv,noheader,nounits"};
// AMD takes two commands, one for utilisation and one for memory, so a complete fallback from
// NVIDIA makes three calls.
const Argv kRocmUse = {"rocm-smi", "--showuse"};
const Argv kRocmMem = {"rocm-smi", "--showmeminfo", "vram"};
const Argv kNvidiaTemp = {"nvidia-smi", "--query-gpu=temperature.gpu",
                          "--format=csv,noheader,nounits"};
const Argv kRocmTemp = {"rocm-smi", "--showtemp"};
// The bus id is the third column of the recorded lines but has no field in GPUClock, so the rows
// only show that it does no harm.
const Argv kNvidiaClock = {"nvidia-smi", "--query-gpu=clocks.current.graphics,pstate,gpu_bus_id",
                           "--format=csv,noheader,nounits"};
const Argv kNvidiaThrottle = {"nvidia-smi", "--query-gpu=clocks_event_reasons.active",
                              "--format=csv,noheader"};
const Argv kNvidiaName = {"nvidia-smi", "--query-gpu=name", "--format=csv,noheader"};
const Argv kRocmName = {"rocm-smi", "--showproductname"};
const Argv kPgrep = {"pgrep", "-x", "ollama"};

// rocm-smi answers as recorded on a card (banner lines included).
constexpr const char* kRocmUseOut =
    "========================ROCm System Management Interface========================\n"
    "================================== % time GPU is busy ==========================\n"
    "GPU[0]\t\t: GPU use (%): 37\n"
    "================================================================================\n";
// These amounts are bytes, while the probe reports MiB: 17179869184 / 1048576 = 16384 in total and
// 1073741824 / 1048576 = 1024 used, which is what the "AMD card" row expects.
constexpr const char* kRocmMemOut =
    "============================ ROCm System Management Interface ============================\n"
    "================================== Memory Usage (Bytes) ==================================\n"
    "GPU[0]\t\t: vram Total Memory (B): 17179869184\n"
    "GPU[0]\t\t: vram Total Used Memory (B): 1073741824\n"
    "==========================================================================================\n";

using Answer = testutil::ToolAnswer;
Answer Out(std::string s) { return Answer::Prints(std::move(s)); }
const Answer kHang = Answer::Hangs();
// A tool that is installed but exits with an error. Its text must not end up in a result: the rows
// that use it expect unknown values or the answer of the next tool.
const Answer kFail =
    Answer::Exits(9, "NVIDIA-SMI has failed because it couldn't communicate with the driver.\n");

// Looks only at calls that were recorded, so it passes when there were none. The GPU state test
// therefore compares the number of calls as well.
void ExpectToolTimeouts(const testutil::FakeRunner& r) {
  for (const auto& call : r.calls()) EXPECT_EQ(call.timeout, kToolTimeout) << call.argv[0];
}

// The call count shows which way the probe went: 1 when nvidia-smi gave enough, 3 when both
// rocm-smi queries followed. Either utilisation or used memory is enough; a total alone is not, so
// "[N/A], [N/A], 8192" falls through to AMD and its 8192 is dropped from the result.
TEST(GPUState, RecordedOutputs) {
  struct Case {
    const char* name;
    Answer nvidia, use, mem;
    GPUState want;
    size_t calls;
  };
  // With two GPUs the first line wins. The utilisation line needs a device part before its label,
  // as in "GPU[0] : GPU use (%): 37", whereas memory lines are read without one. One readable
  // number is enough to name the vendor: with the total's label in capitals, only 1048576 bytes
  // used is read, giving 1 MiB, an unknown total and "amd". Among repeated lines the last readable
  // one counts, so 3145728 bytes gives 3 MiB and the "n/a" after it changes nothing.
  const Case cases[] = {
      {"one NVIDIA GPU", Out("45, 1024, 8192\n"), {}, {}, {45, 1024, 8192, "nvidia"}, 1},
      {"two NVIDIA GPUs", Out("45, 1024, 8192\n97, 23000, 24576\n"), {}, {},
       {45, 1024, 8192, "nvidia"}, 1},
      {"utilisation not available", Out("[N/A], 1024, 8192\n"), {}, {},
       {-1, 1024, 8192, "nvidia"}, 1},
      {"short line", Out("12\n"), {}, {}, {12, -1, -1, "nvidia"}, 1},
      {"AMD card", {}, Out(kRocmUseOut), Out(kRocmMemOut), {37, 1024, 16384, "amd"}, 3},
      {"NVIDIA reads nothing usable, AMD answers", Out("[N/A], [N/A], 8192\n"), Out(kRocmUseOut),
       {}, {37, -1, -1, "amd"}, 3},
      {"no driver, no AMD tool", kFail, {}, {}, {-1, -1, -1, ""}, 3},
      {"no tool at all", {}, {}, {}, {-1, -1, -1, ""}, 3},
      {"every tool hangs", kHang, kHang, kHang, {-1, -1, -1, ""}, 3},
      {"garbage", Out("\xff\xfe\x01garbage\n"), Out("garbage: GPU use (%)\n"),
       Out("vram Total Memory: lots\n"), {-1, -1, -1, ""}, 3},
      {"use line with two parts only", {}, Out("GPU use (%): 37\n"), {}, {-1, -1, -1, ""}, 3},
      {"label in capitals is not matched", {}, {},
       Out("GPU[0] : VRAM Total Memory (B): 17179869184\n"
           "GPU[0] : vram Total Used Memory (B): 1048576\n"),
       {-1, 1, -1, "amd"}, 3},
      {"a later line replaces an earlier one; unreadable changes nothing", {}, {},
       Out("vram Total Used Memory (B): 1048576\nvram Total Used Memory (B): 3145728\n"
           "vram Total Used Memory (B): n/a\n"),
       {-1, 3, -1, "amd"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner for each row, so that the calls counted and checked below belong to this row
    // alone.
    testutil::FakeRunner runner;
    runner.Answer(kNvidiaState, c.nvidia);
    runner.Answer(kRocmUse, c.use);
    runner.Answer(kRocmMem, c.mem);
    GPUState s = GetGPUState(runner);
    EXPECT_EQ(s.UtilPct, c.want.UtilPct);
    EXPECT_EQ(s.VRAMUsed, c.want.VRAMUsed);
    EXPECT_EQ(s.VRAMTotal, c.want.VRAMTotal);
    EXPECT_EQ(s.Vendor, c.want.Vendor);
    EXPECT_EQ(runner.calls().size(), c.calls);
    ExpectToolTimeouts(runner);
  }
}

TEST(GPUTemp, RecordedOutputs) {
  struct Case {
    const char* name;
    Answer nvidia, rocm;
    int64_t want;
  };
  // Fractions are cut off, not rounded: 51.5 gives 51 and 44.9 gives 44. A trailing "C" or "c" is
  // accepted. On AMD the edge sensor is the one reported even if another comes first, so the
  // junction's 60.0 is passed over.
  const Case cases[] = {
      {"NVIDIA", Out("51\n"), {}, 51},
      {"two NVIDIA GPUs", Out("51\n80\n"), {}, 51},
      {"AMD edge sensor, capital C", {}, Out("GPU[0]\t\t: Temperature (Sensor edge) (C): 51.5C\n"), 51},
      {"AMD, small c", {}, Out("GPU[0] : Temperature (Sensor edge) (C): 45c\n"), 45},
      {"AMD, junction line first", {},
       Out("GPU[0] : Temperature (Sensor junction) (C): 60.0\n"
           "GPU[0] : Temperature (Sensor edge) (C): 44.9\n"),
       44},
      {"NVIDIA unreadable falls back to AMD", Out("[N/A]\n"), Out("edge: 39.0\n"), 39},
      {"no tool", {}, {}, -1},
      {"hanging tools", kHang, kHang, -1},
      {"garbage", Out("hot\n"), Out("edge: very\n"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeRunner runner;
    runner.Answer(kNvidiaTemp, c.nvidia);
    runner.Answer(kRocmTemp, c.rocm);
    EXPECT_EQ(GetGPUTemp(runner), c.want);
    ExpectToolTimeouts(runner);
  }
}

TEST(GPUClock, RecordedOutputs) {
  struct Case {
    const char* name;
    Answer clock, throttle;
    GPUClock want;
  };
  // The two queries fail independently: when the throttle query exits with an error, the
  // performance state "P0" from the first is still returned. "Not Active" and a blank line both
  // become an empty reason, so callers need to test only for emptiness.
  const Case cases[] = {
      {"busy card", Out("1980, P2, 00000000:01:00.0\n"), Out("SW Power Cap\n"),
       {1980, "P2", "SW Power Cap"}},
      {"nothing throttles", Out("210, P8, 00000000:01:00.0\n"), Out("Not Active\n"),
       {210, "P8", ""}},
      {"clock unreadable, throttle query fails", Out("[N/A], P0, 00000000:01:00.0\n"), kFail,
       {-1, "P0", ""}},
      {"clock only", Out("1500\n"), Out("\n"), {1500, "", ""}},
      {"no NVIDIA tool", {}, {}, {-1, "", ""}},
      {"hangs", kHang, {}, {-1, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeRunner runner;
    runner.Answer(kNvidiaClock, c.clock);
    runner.Answer(kNvidiaThrottle, c.throttle);
    GPUClock got = GetGPUClockAndThrottle(runner);
    EXPECT_EQ(got.GraphicsMHz, c.want.GraphicsMHz);
    EXPECT_EQ(got.PState, c.want.PState);
    EXPECT_EQ(got.ThrottleReason, c.want.ThrottleReason);
    ExpectToolTimeouts(runner);
  }
}

TEST(GPUModel, RecordedOutputs) {
  struct Case {
    const char* name;
    Answer nvidia, rocm;
    const char* want;
  };
  // The fallback depends on whether nvidia-smi ran successfully, not on what it printed: a blank
  // line is taken as the answer and the AMD name "X" is not used, while a failed run does lead to
  // rocm-smi. The tabs around the AMD name are trimmed, and a "Card Series" line without a value
  // gives an empty name.
  const Case cases[] = {
      {"NVIDIA", Out("NVIDIA GeForce RTX 4090\nNVIDIA GeForce RTX 3090\n"), {},
       "NVIDIA GeForce RTX 4090"},
      {"NVIDIA answers nothing", Out("\n"), Out("Card Series: X\n"), ""},
      {"AMD", kFail,
       Out("GPU[0]\t\t: Card Series: \t\tNavi 31 [Radeon RX 7900 XTX]\n"
           "GPU[0]\t\t: Card Model: \t\t0x744c\n"),
       "Navi 31 [Radeon RX 7900 XTX]"},
      {"no tool", {}, {}, ""},
      {"hangs", kHang, kHang, ""},
      {"garbage", {}, Out("Card Series\n"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeRunner runner;
    runner.Answer(kNvidiaName, c.nvidia);
    runner.Answer(kRocmName, c.rocm);
    EXPECT_EQ(GetGPUModel(runner), c.want);
    ExpectToolTimeouts(runner);
  }
}

TEST(OllamaVRAM, SumsLoadedModels) {
  testutil::FakeOllama ollama;
  auto ctx = base::Context::Background();
  // A server with nothing loaded is a known zero, distinct from the failure that callers count as
  // −1.
  auto none = GetOllamaVRAM(ctx, ollama.url());
  ASSERT_THAT(none, testutil::IsOk());
  EXPECT_EQ(*none, 0);

  ollama.SetRunning("qwen3:8b", 1073741824, 1200000000);
  ollama.SetRunning("qwen3:0.6b", 536870912, 600000000);
  auto two = GetOllamaVRAM(ctx, ollama.url());
  ASSERT_THAT(two, testutil::IsOk());
  // Only the first amount of each model enters the sum: 1073741824 + 536870912 = 1610612736 bytes,
  // divided by 1048576 is 1536 MiB. The second amounts would give a different total.
  EXPECT_EQ(*two, 1536);
}

TEST(OllamaVRAM, Failures) {
  testutil::TestServer server;
  auto ctx = base::Context::Background();
  server.Reply("GET", "/api/ps", 500, "boom");
  auto status = GetOllamaVRAM(ctx, server.url());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "/api/ps returned status 500");

  server.Reply("GET", "/api/ps", 200, R"({"models":[{"size_vram":"big"}]})");
  auto decode = GetOllamaVRAM(ctx, server.url());
  ASSERT_FALSE(decode.has_value());
  EXPECT_TRUE(decode.error().message().starts_with("decode /api/ps: ")) << decode.error().message();

  // A null model list counts as no models and an unknown key is ignored. The fallback of −1 keeps
  // an error from passing as the expected 0.
  server.Reply("GET", "/api/ps", 200, R"({"models":null,"other":1})");
  EXPECT_EQ(GetOllamaVRAM(ctx, server.url()).value_or(-1), 0);

  // The handler sleeps far longer than the 200 ms the caller's context allows, so the deadline
  // ends the request and the failure is reported as a query error, not as a decode error.
  server.Get("/api/ps", [&](const httplib::Request&, httplib::Response& res) {
    server.Sleep(10s);
    res.set_content("{}", "application/json");
  });
  auto slow = GetOllamaVRAM(ctx.WithTimeout(200ms), server.url());
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().message().starts_with("query /api/ps: ")) << slow.error().message();
  server.Stop();

  // The address stays the same but the server has stopped, so the request itself fails and carries
  // the same prefix as the time-out.
  auto gone = GetOllamaVRAM(ctx, server.url());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message().starts_with("query /api/ps: ")) << gone.error().message();
}

// Supplies files in the format of /proc/vmstat, so the counters can be chosen freely and do not
// depend on the machine.
class SwapFiles : public ::testing::Test {
 protected:
  std::filesystem::path File(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the path is returned. Opening also truncates, which lets the loop below reuse the
    // name "c".
    std::ofstream(p) << text;
    return p;
  }
  testutil::TempDir dir_{"sysload"};
};

TEST_F(SwapFiles, PagesTimesPageSize) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  auto first = GetSwapActivity(File("a", "nr_free_pages 1000\npgpgin 5\npswpin 100\npswpout 50\n"));
  ASSERT_TRUE(first.Valid);
  EXPECT_EQ(first.BytesIn, 100 * page);
  EXPECT_EQ(first.BytesOut, 50 * page);

  // 10 s later 100 MiB more went through the swap: 10 MiB per second.
  const uint64_t more = (100u << 20) / page;
  // With 4096-byte pages `more` is 25600, split into 12800 in and 12800 out. Subtracting the first
  // half instead of halving twice keeps the sum exact for an odd page count too.
  auto second = GetSwapActivity(
      File("b", "pswpin " + std::to_string(100 + more / 2) + "\npswpout " +
                    std::to_string(50 + more - more / 2) + "\n"));
  ASSERT_TRUE(second.Valid);
  double mibs = static_cast<double>((second.BytesIn + second.BytesOut) -
                                    (first.BytesIn + first.BytesOut)) /
                (1 << 20) / 10.0;
  EXPECT_DOUBLE_EQ(mibs, 10);

  // Both counters are needed. When one is missing or unreadable the sample is invalid and both
  // amounts stay 0, even if the other one could be read, so half a sample cannot be mistaken for a
  // rate.
  for (const char* text : {"pswpin 100\n", "pswpout 7\n", "", "pswpin x\npswpout 1\n"}) {
    auto s = GetSwapActivity(File("c", text));
    EXPECT_FALSE(s.Valid) << text;
    EXPECT_EQ(s.BytesIn, 0u);
    EXPECT_EQ(s.BytesOut, 0u);
  }
  EXPECT_FALSE(GetSwapActivity(dir_ / "missing").Valid);
}

TEST(NiceOllama, LocateParsesThePid) {
  struct Case {
    const char* name;
    Answer pgrep;
    std::optional<int> pid;
    const char* error;
  };
  // The pid is taken from the first line, with blanks trimmed: " 4242 \n5000\n" gives 4242. The
  // same trimmed text appears in the error, so "ollama\n" is quoted without its line end. Zero and
  // negative numbers parse as integers but are refused afterwards, hence their different message.
  const Case cases[] = {
      {"found", Out("4242\n"), 4242, ""},
      {"server and a client", Out(" 4242 \n5000\n"), 4242, ""},
      {"none running", Answer::Exits(1), {}, "pgrep: exit status 1"},
      {"pgrep missing", {}, {}, "pgrep: exec: \"pgrep\": No such file or directory"},
      {"garbage", Out("ollama\n"), {},
       "parse pid \"ollama\": strconv.Atoi: parsing \"ollama\": invalid syntax"},
      {"empty", Out(""), {}, "parse pid \"\": strconv.Atoi: parsing \"\": invalid syntax"},
      {"zero would renice ourselves", Out("0\n"), {}, "parse pid \"0\": not a process id"},
      {"negative would renice a group", Out("-1\n"), {}, "parse pid \"-1\": not a process id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeRunner runner;
    runner.Answer(kPgrep, c.pgrep);
    auto pid = LocateOllamaProcess(runner);
    if (c.pid) {
      ASSERT_THAT(pid, testutil::IsOk());
      EXPECT_EQ(*pid, *c.pid);
    } else {
      ASSERT_FALSE(pid.has_value());
      EXPECT_EQ(pid.error().message(), c.error);
      // NiceOllama reports no process and changes nothing.
      auto nice = NiceOllama(runner);
      EXPECT_EQ(nice.pid, 0);
      EXPECT_THAT(nice.status, testutil::IsOk());
    }
    // In the failing rows this also covers the second pgrep call, the one NiceOllama made through
    // the same runner.
    ExpectToolTimeouts(runner);
  }
}

TEST(NiceOllama, LowersTheServersPriority) {
  pid_t child = 0;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  // A real process, because the priority is read back from the kernel. Its 30 seconds outlast the
  // test, yet it ends by itself if a failure keeps the kill below from being reached.
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  testutil::FakeRunner runner;
  runner.On(kPgrep, std::to_string(child) + "\n");
  auto nice = NiceOllama(runner);
  EXPECT_EQ(nice.pid, child);
  EXPECT_THAT(nice.status, testutil::IsOk());
  // getpriority can return −1 as a genuine priority, so errno is cleared before the call by
  // convention. The expected 19 cannot be confused with a failure.
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 19);
  kill(child, SIGKILL);
  // The child must be reaped before the next step: a killed but unreaped process still holds its
  // pid, and the renice would not report "No such process".
  waitpid(child, nullptr, 0);

  auto gone = lowerPriority(child);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), fmt::format("renice process {}: No such process", child));
  // A vanished process must not count as a refusal, since callers pass refusals over quietly.
  EXPECT_FALSE(IsReniceNotPermitted(gone.error()));
}

TEST(NiceOllama, RefusedReniceIsTheDistinctError) {
  // Someone else's process, as an unprivileged user: pid 1 belongs to root.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root would be allowed to change pid 1, so a privileged run first drops to user 65534. This
    // happens in the child because the drop cannot be undone and would affect the tests that
    // follow. Exit code 2 tells a failed drop from a wrong result, which is 1.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
    auto st = lowerPriority(1);
    // The verdict travels only through the exit code, as an expectation failing in the child would
    // not reach the parent. _exit also skips the exit handlers and buffers copied by the fork.
    _exit(!st.has_value() && IsReniceNotPermitted(st.error()) &&
                  st.error().message() == "renice not permitted (run as root)"
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vornami::sysload

/*
 * Drives the monitor with scripted readings and checks the reasons the app holds and the calls the
 * node receives. PauseRig builds an app in network mode with a recording node, and its Tick loads
 * one Reading into ScriptedSensors, runs a pass and returns the app's reasons. Most cases call
 * tick directly and need no real time, as the scripted clock moves by itself. The last tests run
 * the timer loop on a thread and restart a real service against fake servers.
 */
#include "app/pause.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/testing.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/process.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::app {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Reasons = std::vector<std::string>;

// One tick's readings.
struct Reading {
  // The defaults describe a machine with nothing to report: no GPU reading, no Ollama answer,
  // mains power and unreadable swap. A test sets just the values its rule looks at.
  int64_t util = -1;
  int64_t used = -1;
  int64_t ollama = -1;
  std::string vendor = "nvidia";
  bool onBattery = false;
  std::optional<uint64_t> swapBytes{};  // in + out since boot; none: unreadable
};

// Answers from the Reading in now, which Tick replaces before each pass. gpuReads lets a test tell
// whether a pass got as far as the sensors.
class ScriptedSensors final : public PauseSensors {
 public:
  using Clock = std::chrono::steady_clock;
  Reading now{};
  Clock::time_point clock{};
  int gpuReads = 0;
  battery::State Battery() override { return {.OnBattery = now.onBattery, .Percent = now.onBattery ? 40 : 100}; }
  sysload::GPUState GPU() override {
    ++gpuReads;
    return {.UtilPct = now.util, .VRAMUsed = now.used, .VRAMTotal = 8000, .Vendor = now.vendor};
  }
  base::Result<int64_t> OllamaVRAM(const std::string&) override {
    // A negative value becomes a failed query, which exercises the same path as an unreachable
    // server.
    if (now.ollama < 0) return base::Fail("query /api/ps: refused");
    return now.ollama;
  }
  sysload::SwapSample Swap() override {
    // The default sample is not valid, so checkSwap takes its unreadable branch.
    if (!now.swapBytes) return {};
    return {.BytesIn = *now.swapBytes, .BytesOut = 0, .Valid = true};
  }
  Clock::time_point Now() override {
    // checkSwap asks for the time just once per valid sample, so this clock moves 30 s per
    // readable swap reading, not per tick. Another call to Now in the monitor would change the
    // rates the tests expect.
    clock += 30s;
    return clock;
  }
};

// A node that records the pause calls and whether the app's lock was free.
class PausableNode final : public NodeConnection {
 public:
  explicit PausableNode(App* a) : app(a) {}
  bool Drain(std::chrono::milliseconds) override { return true; }
  std::string Role() override { return "worker"; }
  double LastServedTPS() override { return 0; }
  // Tests set active to simulate the node's own inference, which must keep the GPU rule from
  // counting.
  int ActiveTaskCount() override { return active; }
  void Pause(const Reasons& r) override { record("pause", r); }
  void UpdatePauseReasons(const Reasons& r) override { record("update", r); }
  void Resume() override { record("resume", {}); }

  // Flattens a call and its reasons into one line such as "update gpu_load swap", so a test can
  // compare the whole sequence at once.
  void record(const std::string& what, const Reasons& r) {
    std::unique_lock lock(app->mu, std::try_to_lock);
    if (!lock.owns_lock()) lockHeld = true;
    std::string line = what;
    for (const auto& x : r) line += " " + x;
    calls.push_back(line);
  }
  App* app;
  int active = 0;
  bool lockHeld = false;
  std::vector<std::string> calls;
};

// Member order matters for teardown: the app is destroyed before the notes its notify callback
// writes to and before the temporary home. That callback captures this, so the rig must stay where
// it was built.
struct PauseRig {
  testutil::TempHome home;
  std::shared_ptr<ScriptedSensors> sensors = std::make_shared<ScriptedSensors>();
  std::vector<std::string> notes;
  std::unique_ptr<App> app;
  std::shared_ptr<PausableNode> node;
  std::shared_ptr<SmartPause> monitor;

  explicit PauseRig(std::function<void(config::Config&)> tweak = {}, bool withOllama = true) {
    config::Config cfg = config::DefaultConfig();
    // The URL has to be non-empty, or getOllamaVRAM would give -1 without asking the scripted
    // sensor. The monitor itself never connects to it, as ScriptedSensors ignores the argument.
    cfg.OllamaURL = "http://127.0.0.1:1";
    cfg.PrivacyAccepted = true;
    if (tweak) tweak(cfg);
    Deps d;
    d.facts = std::make_shared<testing::FakeFacts>();
    d.benchmarks = std::make_shared<testing::FakeBenchmarks>();
    d.opener = std::make_shared<testing::RecordingOpener>();
    d.notify = [this](std::string_view t, std::string_view m) { notes.push_back(std::string(t) + ": " + std::string(m)); };
    app = std::make_unique<App>("v-test", cfg, std::make_shared<LogBuffer>(10), RunOptions{}, std::move(d));
    // detectWarnings reports nothing without a version, so this switch decides whether a rig makes
    // the sensor report.
    if (withOllama) app->ollamaVersion = ollama::Version{.Major = 0, .Minor = 20, .Patch = 0, .Raw = "0.20.0"};
    node = std::make_shared<PausableNode>(app.get());
    std::lock_guard lock(app->mu);
    // The mode and node are set directly instead of starting a service; network is one of the two
    // modes in which tick does its work.
    app->mode = "network";
    app->server = node;
    monitor = newPauseMonitor(*app, sensors);
    app->monitor = monitor;
  }
  ~PauseRig() {
    // The lock is released when this body ends, before the members are destroyed.
    std::lock_guard lock(app->mu);
    app->server.reset();  // nothing to drain
  }

  // Ticks once with these readings; the reasons the app then holds.
  Reasons Tick(const Reading& r) {
    sensors->now = r;
    monitor->tick();
    std::lock_guard lock(app->mu);
    return app->monitorReasons;
  }
};

// Left at -1, the memory values switch the foreign memory rule off, so utilisation alone decides.
Reading gpu(int64_t util, int64_t used = -1, int64_t ollama = -1) { return {.util = util, .used = used, .ollama = ollama}; }

// Runs each case in a fresh rig, since the busy count carries over from tick to tick. The memory
// cases use 45 percent, which lies between the halved limit of 40 and the full 80: 6000 less 5000
// leaves 1000, over the margin of 512, while 6000 less 5600 leaves 400 and stays within it.
TEST(PauseMonitorTest, GPURule) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> tweak;
    int activeTasks;
    std::vector<Reading> ticks;
    std::vector<bool> paused;  // after each tick
  } cases[] = {
      {"two busy ticks pause at the second", {}, 0, {gpu(85), gpu(85), gpu(90)}, {false, true, true}},
      {"a quiet tick resets the count", {}, 0, {gpu(85), gpu(70), gpu(85)}, {false, false, false}},
      {"at the limit is not busy", {}, 0, {gpu(80), gpu(80)}, {false, false}},
      {"foreign memory halves the limit", {}, 0, {gpu(45, 6000, 5000), gpu(45, 6000, 5000)}, {false, true}},
      {"memory within the margin", {}, 0, {gpu(45, 6000, 5600), gpu(45, 6000, 5600)}, {false, false}},
      {"Ollama unreachable: no foreign rule", {}, 0, {gpu(45, 6000, -1), gpu(45, 6000, -1)}, {false, false}},
      {"no GPU tool", {}, 0, {gpu(-1), gpu(-1)}, {false, false}},
      {"own task: never the user's load", {}, 1, {gpu(99, 7000, 1000), gpu(99, 7000, 1000)}, {false, false}},
      {"keep_running", [](config::Config& c) { c.GPUMode = "keep_running"; }, 0, {gpu(99), gpu(99)}, {false, false}},
      {"own threshold and window",
       [](config::Config& c) {
         // 60 is over this limit but under the default of 80, and the pause comes at the third
         // tick instead of the second, so the case fails if either setting is ignored.
         c.GPUUtilThreshold = 50;
         c.GPULoadWindow = 3;
       },
       0, {gpu(60), gpu(60), gpu(60)}, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PauseRig rig(c.tweak);
    rig.node->active = c.activeTasks;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      Reasons got = rig.Tick(c.ticks[i]);
      // Reasons that are present stand for a pause, because tick sets the flag and the list
      // together.
      EXPECT_EQ(!got.empty(), c.paused[i]) << "tick " << i + 1;
      if (!got.empty()) {
        EXPECT_THAT(got, ElementsAre("gpu_load"));
      }
    }
  }
}

// One tick is enough, because the sample is stored before the rule decides. The CPU value is -1 as
// no CPU rule exists, and the swap value is -1 because this reading has no swap counter.
TEST(PauseMonitorTest, GPUSampleIsKeptForTheStatus) {
  PauseRig rig;
  (void)rig.Tick(gpu(45, 6000, 5000));
  auto s = rig.monitor->LastSample();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->GPUUtilPct, 45);
  EXPECT_EQ(s->GPUVRAMUsedMB, 6000);
  EXPECT_EQ(s->OllamaVRAMMB, 5000);
  EXPECT_EQ(s->GPUVendor, "nvidia");
  EXPECT_EQ(s->CPULoadAvg1, -1);
  EXPECT_EQ(s->SwapActivityMBs, -1);
}

// Follows one rig through baseline, two ticks over the limit, a counter reset and an unreadable
// sample. Each 600 MB step over the scripted 30 s gives 20 MB/s, twice the default limit of 10.
TEST(PauseMonitorTest, SwapRule) {
  constexpr uint64_t MB = 1 << 20;
  PauseRig rig;
  // 30 s between samples: 20 MB/s is 600 MB per tick.
  Reading r{};
  r.swapBytes = 1000 * MB;
  EXPECT_THAT(rig.Tick(r), IsEmpty());  // baseline only
  r.swapBytes = *r.swapBytes + 600 * MB;
  EXPECT_THAT(rig.Tick(r), IsEmpty());  // first tick above the limit
  EXPECT_DOUBLE_EQ(rig.monitor->LastSample()->SwapActivityMBs, 20);
  r.swapBytes = *r.swapBytes + 600 * MB;
  EXPECT_THAT(rig.Tick(r), ElementsAre("swap"));  // the third tick after start
  // A total below the previous one counts as a rate of 0, which resets the count and clears the
  // reason at once.
  r.swapBytes = 10 * MB;                          // counters went backwards
  EXPECT_THAT(rig.Tick(r), IsEmpty());
  EXPECT_EQ(rig.monitor->LastSample()->SwapActivityMBs, 0);
  r.swapBytes.reset();  // unreadable
  EXPECT_THAT(rig.Tick(r), IsEmpty());
  EXPECT_EQ(rig.monitor->LastSample()->SwapActivityMBs, -1);
}

TEST(PauseMonitorTest, SwapRateAndSameReasons) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point t0{};
  // 10 MiB in and 10 MiB out make 20 MiB over 2 s.
  EXPECT_DOUBLE_EQ(swapRateMBs(0, 0, t0, 10 << 20, 10 << 20, t0 + 2s), 10);
  EXPECT_EQ(swapRateMBs(0, 0, t0, 1 << 20, 0, t0), 0);            // no time passed
  EXPECT_EQ(swapRateMBs(5 << 20, 0, t0, 1 << 20, 0, t0 + 1s), 0);  // backwards

  EXPECT_TRUE(sameReasons({"gpu_load", "swap"}, {"swap", "gpu_load"}));
  EXPECT_TRUE(sameReasons({}, {}));
  // Equal sizes with different duplicates: a check that looked only for membership of the first
  // list in the second would accept this pair.
  EXPECT_FALSE(sameReasons({"gpu_load", "gpu_load"}, {"gpu_load", "swap"}));
  EXPECT_FALSE(sameReasons({"gpu_load"}, {"gpu_load", "swap"}));
}

// Six busy ticks and a quiet one must lead to exactly three node calls. The GPU reason arrives at
// the second tick, and swap joins at the sixth after its own baseline and two fast samples.
TEST(PauseMonitorTest, PauseChangeAndResumeReachTheNodeWithoutTheLock) {
  constexpr uint64_t MB = 1 << 20;
  PauseRig rig;
  testutil::LogCapture log;
  Reading busy = gpu(95);
  (void)rig.Tick(busy);
  EXPECT_THAT(rig.Tick(busy), ElementsAre("gpu_load"));
  EXPECT_THAT(rig.Tick(busy), ElementsAre("gpu_load"));  // same reasons: nothing sent
  // Paging joins in: baseline, then two ticks above the limit.
  busy.swapBytes = 0;
  (void)rig.Tick(busy);
  busy.swapBytes = 600 * MB;
  (void)rig.Tick(busy);
  busy.swapBytes = 1200 * MB;
  // The order follows the checks in tick, with GPU before swap.
  EXPECT_THAT(rig.Tick(busy), ElementsAre("gpu_load", "swap"));
  // This reading also lacks a swap counter, so both reasons drop in the same tick and the node
  // goes straight to resume.
  EXPECT_THAT(rig.Tick(gpu(10)), IsEmpty());
  EXPECT_THAT(rig.node->calls, ElementsAre("pause gpu_load", "update gpu_load swap", "resume"));
  EXPECT_FALSE(rig.node->lockHeld);
  EXPECT_THAT(log.Lines(), Contains("Smart Pause: pausing serve (gpu_load)"));
  EXPECT_THAT(log.Lines(), Contains("Smart Pause: pause reasons changed (gpu_load, swap)"));
  EXPECT_THAT(log.Lines(), Contains("Smart Pause: resuming serve (all conditions cleared)"));
  EXPECT_FALSE(rig.app->Status().Paused);
}

// Covers the default battery mode, keep_running and stop_all, each with its own rig. One unplugged
// tick suffices as the battery has no window.
TEST(PauseMonitorTest, BatteryReasonAndModes) {
  Reading unplugged{.onBattery = true};
  {
    PauseRig rig;
    EXPECT_THAT(rig.Tick(unplugged), ElementsAre("battery"));
    EXPECT_THAT(rig.node->calls, ElementsAre("pause battery"));
    StatusInfo s = rig.app->Status();
    EXPECT_TRUE(s.BatteryPaused);
    // The status and the monitor's State both show the 40 percent that the tick stored.
    ASSERT_TRUE(s.Battery.has_value());
    EXPECT_TRUE(s.Battery->OnBattery);
    EXPECT_EQ(s.Battery->Percent, 40);
    EXPECT_EQ(rig.monitor->State().Battery.Percent, 40);
  }
  {
    PauseRig rig([](config::Config& c) { c.BatteryMode = "keep_running"; });
    EXPECT_THAT(rig.Tick(unplugged), IsEmpty());
  }
  {
    // stop_all stops the whole service instead of pausing the node.
    PauseRig rig([](config::Config& c) { c.BatteryMode = "stop_all"; });
    EXPECT_THAT(rig.Tick(unplugged), ElementsAre("battery"));
    // The node gets no pause call, since tick takes the service stop branch in place of it.
    EXPECT_THAT(rig.node->calls, IsEmpty());
    std::lock_guard lock(rig.app->mu);
    EXPECT_EQ(rig.app->server, nullptr);
  }
}

// Puts the app in group mode during a pause. The idle GPU would clear the reason if tick looked at
// it, so the unchanged reason and read count show that it returned first.
TEST(PauseMonitorTest, OutsidePrivateAndNetworkNothingChanges) {
  PauseRig rig;
  (void)rig.Tick(gpu(95));
  EXPECT_THAT(rig.Tick(gpu(95)), ElementsAre("gpu_load"));
  {
    std::lock_guard lock(rig.app->mu);
    rig.app->mode = "group";
  }
  // Taken as a baseline rather than a fixed number, because the first tick reads the GPU twice:
  // once in checkGPULoad and once in detectWarnings.
  int reads = rig.sensors->gpuReads;
  EXPECT_THAT(rig.Tick(gpu(0)), ElementsAre("gpu_load"));  // frozen, still shown
  EXPECT_EQ(rig.sensors->gpuReads, reads);
  EXPECT_TRUE(rig.app->Status().Paused);
}

// Each block builds a new rig, and so a new once flag. The second tick in the first block must add
// no second notification.
TEST(PauseMonitorTest, SensorReportOncePerProcess) {
  {
    PauseRig rig;
    (void)rig.Tick(gpu(10));
    (void)rig.Tick(gpu(10));
    EXPECT_THAT(rig.notes, ElementsAre("Vornami: Smart Pause: CPU load detection unavailable — CPU-based "
                                       "auto-pause disabled. GPU monitoring active (nvidia)"));
    EXPECT_THAT(rig.monitor->State().DetectionWarnings,
                ElementsAre("CPU load detection unavailable — CPU-based auto-pause disabled"));
    EXPECT_EQ(rig.monitor->State().ToJSON(),
              R"({"paused":false,"detection_warnings":["CPU load detection unavailable — CPU-based auto-pause disabled"]})");
  }
  {
    PauseRig rig;
    // An empty vendor is what detectWarnings takes as no GPU. The warnings list then holds both
    // sentences, while the notification is the general one.
    Reading none{.vendor = ""};
    (void)rig.Tick(none);
    EXPECT_THAT(rig.monitor->DetectionWarnings(),
                ElementsAre("CPU load detection unavailable — CPU-based auto-pause disabled",
                            "GPU detection unavailable (no nvidia-smi or rocm-smi) — GPU-based auto-pause disabled"));
    EXPECT_THAT(rig.notes, ElementsAre("Vornami: Smart Pause: no system sensors detected — auto-pause features won't work"));
  }
  {
    // Without Ollama at start no report is made, even after it appears.
    PauseRig rig({}, /*withOllama=*/false);
    (void)rig.Tick(gpu(10));
    // The first tick has already used up the once flag, so a version that appears later changes
    // nothing.
    rig.app->ollamaVersion = ollama::Version{.Major = 0, .Minor = 20, .Patch = 0, .Raw = "0.20.0"};
    (void)rig.Tick(gpu(10));
    EXPECT_THAT(rig.notes, IsEmpty());
    EXPECT_THAT(rig.monitor->DetectionWarnings(), IsEmpty());
  }
}

// Exercises the timer loop on a real thread, where the other tests call tick themselves.
TEST(PauseMonitorTest, RunTicksUntilStopped) {
  PauseRig rig;
  // Set before the thread starts, because Run reads the interval without a lock.
  rig.monitor->interval = 5ms;
  Signal stop;
  std::thread t([&] { rig.monitor->Run(stop); });
  // Two ticks at 99 percent are needed for the default window. The loop ends as soon as the reason
  // shows, and its 400 rounds of 5 ms bound the wait at roughly two seconds.
  for (int i = 0; i < 400 && rig.app->Status().PauseReasons.empty(); ++i) {
    {
      std::lock_guard lock(rig.app->mu);
      rig.sensors->now = gpu(99);  // read by the monitor's task under the same lock
    }
    std::this_thread::sleep_for(5ms);
  }
  // The thread refers to both rig and stop, so it is joined before either goes out of scope. The
  // reason remains afterwards because nothing ticks any more.
  stop.Close();
  t.join();
  EXPECT_THAT(rig.app->Status().PauseReasons, ElementsAre("gpu_load"));
}

// A cleared pause without a node connection starts the service again in
// the stored mode.
TEST(PauseMonitorTest, ClearedPauseWithoutANodeRestartsTheStoredMode) {
  // Both servers are declared before the rig and so outlive the app that talks to them.
  testutil::FakeRelay relay({.tls = false});
  testutil::FakeOllama ollamaServer;
  relay.On("/v1/auth/register").Always(testutil::FakeReply::Json(R"({"api_key":"key-1","user_id":"user-1"})", 201));
  PauseRig rig([&](config::Config& c) {
    c.RelayURL = relay.url();
    c.OllamaURL = ollamaServer.url();
    c.ListenPort = testutil::FreeLoopbackPort();
    c.NiceOllama = false;
    // resumeLocked reads this stored mode to decide what to start.
    c.NetworkMode = "private";
  });
  {
    std::lock_guard lock(rig.app->mu);
    rig.app->server.reset();
    rig.app->mode = "private";
    // Sets up by hand the state a battery stop leaves: marked as paused, with no node. The next
    // tick finds mains power and an idle GPU, so it takes the resume path.
    rig.app->monitorPaused = true;
    rig.app->monitorReasons = {"battery"};
  }
  EXPECT_THAT(rig.Tick(gpu(0)), IsEmpty());
  EXPECT_EQ(rig.app->Mode(), "private");
  EXPECT_EQ(rig.app->StatusWord(), "private") << rig.app->ErrorText();
  // A proxy address shows that the service really started and that more than the mode word
  // changed.
  EXPECT_NE(rig.app->ProxyAddr(), "");
  rig.app->stopService();
}

}  // namespace
}  // namespace vornami::app

// What the dashboard's two most polled routes cost while the page is open:
// GET /api/status (every 2 s) and GET /api/activity (every 5 s, with the
// request list) over a full ring of 50 traced requests, from a kept-alive
// client as a browser holds one.
//
// Paced runs leave a gap longer than the server's 50 ms linger between
// requests, so each one takes the path a request 2 or 5 s after the last
// takes (the connection handed back to the watcher and woken again); the
// back-to-back runs show the server's own cost without that hand-off.
// p50_ms and p99_ms are per-request latencies in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/app.h"
#include "app/internal/webui.h"
#include "app/testing.h"
#include "logx/logx.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace vornami::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

optimize::RequestTrace benchTrace(int i) {
  optimize::RequestTrace t;
  t.PressureTier = "medium";
  t.EffectivePressureTier = "high";
  t.ToolCountBefore = 90;
  t.SystemRemindersStripped = 3;
  t.SectionsKept = 6;
  t.SectionsDeferred = {"git", "tone", "examples"};
  t.ShadowIngestCount = 4;
  t.ShadowStores = 4;
  t.ShadowLookups = i % 3;
  t.CompositorLayersProvided = 2;
  t.FormatBytesSaved = 12000;
  t.DuplicateResultsDeduped = i % 2;
  t.ToolResultsTruncated = 2;
  t.TotalBytesBefore = 200000 + i * 1000;
  t.TotalBytesAfter = 90000;
  t.PrefixPreservedPct = (i % 10) / 10.0;
  for (const auto& name : middlewareNames()) t.MWSavings.push_back({.Name = name, .Saved = 1000 + i});
  t.MWSavings.push_back({.Name = "FormatOptimizer", .Saved = 500});
  return t;
}

// One app, idle, with its dashboard on a free port and a full ring.
struct BenchDashboard {
  testutil::TempHome home;
  std::unique_ptr<App> app;
  std::shared_ptr<WebUI> web;
  std::thread serving;
  int port = testutil::FreeLoopbackPort();

  BenchDashboard() {
    logx::SetSink([](std::string_view) {});
    config::Config cfg = config::DefaultConfig();
    cfg.DashboardPort = port;
    cfg.PrivacyAccepted = true;
    (void)config::Save(cfg);
    Deps d;
    d.facts = std::make_shared<testing::FakeFacts>();
    d.benchmarks = std::make_shared<testing::FakeBenchmarks>();
    d.opener = std::make_shared<testing::RecordingOpener>();
    app = std::make_unique<App>("v-bench", cfg, std::make_shared<LogBuffer>(kLogRingSize), RunOptions{},
                                std::move(d));
    web = NewWebUI(*app, {.updates = {.info = [] { return UpdateInfo{.Current = "v-bench"}; }}});
    app->webUI = web;
    for (int i = 0; i < 60; ++i) {
      optimize::RequestTrace t = benchTrace(i);
      web->RecordTrace("msg_" + std::to_string(i),
                       {.InputTokens = 50000, .OutputTokens = 800, .ReductionPercent = 55, .InferenceTimeMs = 9000,
                        .TokensPerSecond = 40, .ToolsOriginal = 90, .ToolsOptimized = 20, .PressureTier = "medium"},
                       &t);
    }
    for (int i = 0; i < kLogRingSize; ++i) app->logBuf->Write("[app] a log line the dashboards show\n");
    serving = std::thread([this] { (void)web->Start(); });
    (void)web->WaitListening(5s);
  }
  ~BenchDashboard() {
    web->Stop();
    serving.join();
  }
};

BenchDashboard& dashboard() {
  static BenchDashboard d;
  return d;
}

void pollRoute(::benchmark::State& state, const char* path, std::chrono::milliseconds gap) {
  BenchDashboard& d = dashboard();
  httplib::Client cli("127.0.0.1", d.port);
  cli.set_keep_alive(true);
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
    state.ResumeTiming();
    auto begun = Clock::now();
    auto res = cli.Get(path);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    bytes = res->body.size();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_StatusPaced(::benchmark::State& state) { pollRoute(state, "/api/status", 60ms); }
void BM_ActivityPaced(::benchmark::State& state) { pollRoute(state, "/api/activity", 60ms); }
void BM_RequestStatsPaced(::benchmark::State& state) { pollRoute(state, "/api/request-stats", 60ms); }
void BM_Status(::benchmark::State& state) { pollRoute(state, "/api/status", 0ms); }
void BM_Activity(::benchmark::State& state) { pollRoute(state, "/api/activity", 0ms); }

// The aggregation alone over the full ring.
void BM_ComputeActivity(::benchmark::State& state) {
  std::vector<requestStatsEntry> entries;
  for (int i = 0; i < 50; ++i) {
    entries.push_back({.ID = "x", .Trace = std::make_shared<const optimize::RequestTrace>(benchTrace(i))});
  }
  for (auto _ : state) ::benchmark::DoNotOptimize(computeActivityAggregates(entries, 100));
}

BENCHMARK(BM_StatusPaced)->Iterations(200)->UseRealTime()->Unit(::benchmark::kMillisecond);
BENCHMARK(BM_ActivityPaced)->Iterations(200)->UseRealTime()->Unit(::benchmark::kMillisecond);
BENCHMARK(BM_RequestStatsPaced)->Iterations(200)->UseRealTime()->Unit(::benchmark::kMillisecond);
BENCHMARK(BM_Status)->Iterations(3000)->UseRealTime()->Unit(::benchmark::kMicrosecond);
BENCHMARK(BM_Activity)->Iterations(3000)->UseRealTime()->Unit(::benchmark::kMicrosecond);
BENCHMARK(BM_ComputeActivity)->Unit(::benchmark::kMicrosecond);

}  // namespace
}  // namespace vornami::app

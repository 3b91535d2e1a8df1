// A node task's own cost between its prepared request and the loop's end:
// a new optimizer session, the optimizer and mitigations, planning (off),
// the context sizes and the orchestration loop over a scripted runner that
// answers at once, so the model's time is none of it. Per-task latency
// percentiles with 1 and 4 tasks at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/testing.h"
#include "logx/logx.h"
#include "serve/internal/shaping.h"
#include "serve/wsconn.h"
#include "testutil/agent_request.h"

namespace vornami::serve {
namespace {

void BM_TaskShapingAndLoop(benchmark::State& state) {
  logx::SetSink([](std::string_view) {});
  static WSConn* conn = new WSConn();
  const std::string body = testutil::AgentRequest(
      {.target_bytes = static_cast<size_t>(state.range(0)), .model = "qwen3:8b", .fit_small = true});
  WSInboundMsg task{.type = "task", .request_id = "req-bench", .model = "qwen3:8b"};
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto t = newShapingTask(body, "qwen3:8b", nullptr, 0);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      break;
    }
    (void)optimizePayload("req-bench", *t, [](std::string_view) -> base::Status { return {}; });
    applyPlanning(base::Context::Background(), "req-bench", "http://127.0.0.1:1", *t);
    auto sampling = configureSampling(*conn, "req-bench", *t);
    engine::testing::ScriptedRunner runner(
        {engine::testing::Step{.text = "The handler is in server.go and returns ok for every probe.",
                               .completion_tokens = 20}});
    engine::testing::RecordingSink sink;
    orchestrationParts parts{.runner = &runner, .sink = &sink,
                             .interceptor = nodeInterceptors(*conn, "req-bench", task, *t)};
    auto out = runOrchestration(base::Context::Background(), *conn, "req-bench", *t, sampling, task, parts);
    benchmark::DoNotOptimize(out);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = benchmark::Counter(ms[ms.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_ms"] = benchmark::Counter(ms[std::min(ms.size() - 1, ms.size() * 99 / 100)],
                                                benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_TaskShapingAndLoop)->Arg(2 << 10)->Arg(200 << 10)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace vornami::serve

// Run on realistic agent requests: the pipeline's own work (decoding, size
// measures around every stage, the trace, writing back) with the early
// pressure estimate, and with every stage built so far plus a shadow store.
#include <benchmark/benchmark.h>

#include "optimize/pipeline.h"
#include "optimize/pressure.h"
#include "optimize/shadow.h"
#include "testutil/agent_request.h"

namespace vornami::optimize {
namespace {

base::json::RawObject Request(size_t bytes) {
  static std::map<size_t, base::json::RawObject> cache;
  auto it = cache.find(bytes);
  if (it == cache.end()) {
    auto obj = base::json::ScanObject(testutil::AgentRequest(bytes));
    it = cache.emplace(bytes, obj ? *obj : base::json::RawObject{}).first;
  }
  return it->second;
}

void RunBench(benchmark::State& state, bool all_stages) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const base::json::RawObject request = Request(bytes);
  auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  std::unique_ptr<Pipeline> p;
  if (all_stages) {
    p = NewPipeline(cfg);
    p->Shadow = NewShadowStore(cfg->ContextShadowMaxMB);
  } else {
    std::vector<std::unique_ptr<Middleware>> stages;
    stages.push_back(std::make_unique<EarlyPressureEstimator>());
    p = Pipeline::WithStages(cfg, std::move(stages));
  }
  for (auto _ : state) {
    state.PauseTiming();
    base::json::RawObject body = request;
    state.ResumeTiming();
    auto trace = p->Run(body);
    benchmark::DoNotOptimize(trace);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_RunEstimatorOnly(benchmark::State& state) { RunBench(state, false); }
void BM_RunAllBuiltStages(benchmark::State& state) { RunBench(state, true); }

BENCHMARK(BM_RunEstimatorOnly)->Arg(200 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunAllBuiltStages)->Arg(200 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vornami::optimize

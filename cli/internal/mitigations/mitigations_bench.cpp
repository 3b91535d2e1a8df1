// ApplyMitigations on realistic agent requests (a long exploring
// conversation), 200 KB to 8 MB: the cost must grow with the size only.
#include <benchmark/benchmark.h>

#include <map>

#include "base/json.h"
#include "mitigations/mitigations.h"
#include "testutil/agent_request.h"

namespace vornami::mitigations {
namespace {

const Request& AgentRequest(size_t bytes) {
  static std::map<size_t, Request> cache;
  auto it = cache.find(bytes);
  if (it == cache.end()) {
    auto obj = base::json::ScanObject(testutil::AgentRequest(bytes, "qwen3.5:9b"));
    it = cache.emplace(bytes, obj ? *obj : Request{}).first;
  }
  return it->second;
}

void BM_ApplyMitigations(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const Request& request = AgentRequest(bytes);
  ConversationState conversations;
  for (auto _ : state) {
    state.PauseTiming();
    Request body = request;
    state.ResumeTiming();
    benchmark::DoNotOptimize(ApplyMitigations(body, conversations));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_ApplyMitigations)
    ->Arg(200 * 1024)
    ->Arg(1024 * 1024)
    ->Arg(8 * 1024 * 1024)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::mitigations

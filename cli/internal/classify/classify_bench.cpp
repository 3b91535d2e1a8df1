#include <benchmark/benchmark.h>

#include "classify/bandwidth.h"

namespace vornami::classify {
namespace {

// The probe itself on this machine; its figure is reported as GB/s.
void BM_MeasureMemoryBandwidth(benchmark::State& state) {
  double gbps = 0;
  for (auto _ : state) {
    auto r = MeasureMemoryBandwidth();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    gbps = *r;
  }
  state.counters["GB/s"] = gbps;
  state.counters["workers"] = BandwidthWorkers(UsableCPUs());
}
BENCHMARK(BM_MeasureMemoryBandwidth)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::classify

// 10,000 stores and look-ups of 4 KiB tool results into a 10 MiB shadow store
// (the default session cap), so that every store past the 2,560th evicts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "optimize/session_state.h"
#include "optimize/shadow.h"

namespace vornami::optimize {
namespace {

constexpr int kOps = 10000;
constexpr size_t kResultBytes = 4096;

struct Inputs {
  std::vector<std::string> ids;
  std::string text = std::string(kResultBytes, 'r');
  Inputs() {
    for (int i = 0; i < kOps; ++i) ids.push_back(fmt::format("toolu_{:08}", i));
  }
};

const Inputs& TheInputs() {
  static const Inputs in;
  return in;
}

// kind 0: plain store; 1: recency floor of 12 turns; 2: session store whose
// layer checker spares everything (the last pass evicts regardless).
void BM_ShadowStoreAndLookup(benchmark::State& state) {
  const auto& in = TheInputs();
  const int kind = static_cast<int>(state.range(0));
  int64_t evictions = 0;
  for (auto _ : state) {
    std::shared_ptr<SessionState> session;
    std::shared_ptr<ShadowStore> store;
    if (kind == 2) {
      session = NewSessionState(10);
      store = session->Shadow;
    } else {
      store = NewShadowStore(10);
    }
    if (kind >= 1) store->SetRecencyFloor(12);
    for (int i = 0; i < kOps; ++i) {
      store->Store(in.ids[i], "Read", in.text, i / 4);
      benchmark::DoNotOptimize(store->Lookup(in.ids[i / 2]));
    }
    evictions += static_cast<int64_t>(store->DrainEvictions().size());
  }
  state.SetItemsProcessed(state.iterations() * kOps * 2);
  state.counters["evictions_per_run"] =
      benchmark::Counter(static_cast<double>(evictions) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ShadowStoreAndLookup)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Four threads sharing one store, each storing and looking up its own ids.
void BM_ShadowStoreConcurrent(benchmark::State& state) {
  const auto& in = TheInputs();
  static std::shared_ptr<ShadowStore> store;
  if (state.thread_index() == 0) store = NewShadowStore(10);
  const int per_thread = kOps / state.threads();
  const int base = state.thread_index() * per_thread;
  for (auto _ : state) {
    for (int i = 0; i < per_thread; ++i) {
      store->Store(in.ids[base + i], "Read", in.text, i / 4);
      benchmark::DoNotOptimize(store->Lookup(in.ids[base + i / 2]));
    }
  }
  state.SetItemsProcessed(state.iterations() * per_thread * 2);
}
BENCHMARK(BM_ShadowStoreConcurrent)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::optimize

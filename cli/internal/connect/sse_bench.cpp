// The event writer sits on every token the agent receives: a long answer's
// deltas through the loop's sink and through WriteEvent, per event.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "connect/internal/sse.h"

namespace vornami::connect {
namespace {

translate::SSEEvent Delta(int i) {
  return {.event = "content_block_delta",
          .data = fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"token {} of a long answer "}}}})", i)};
}

void BM_SinkDeltas(benchmark::State& state) {
  std::vector<translate::SSEEvent> events;
  for (int i = 0; i < 4096; ++i) events.push_back(Delta(i));
  for (auto _ : state) {
    httpserve::DiscardResponse w;
    SSEStreamSink sink(initSSE(w));
    for (const auto& ev : events) benchmark::DoNotOptimize(sink.EmitSSE(ev));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_SinkDeltas);

void BM_WriteEventDeltas(benchmark::State& state) {
  std::vector<translate::SSEEvent> events;
  for (int i = 0; i < 4096; ++i) events.push_back(Delta(i));
  for (auto _ : state) {
    httpserve::DiscardResponse w;
    auto sse = initSSE(w);
    for (const auto& ev : events) sse->WriteEvent(ev);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_WriteEventDeltas);

}  // namespace
}  // namespace vornami::connect

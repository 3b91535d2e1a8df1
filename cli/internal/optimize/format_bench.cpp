// The format stage, the formatting of surviving results (every text
// transform on) and the de-duplication stage on realistic agent requests;
// 1 MB against 8 MB shows the cost per byte stays flat.
#include <benchmark/benchmark.h>

#include <map>

#include "base/json.h"
#include "optimize/config.h"
#include "optimize/dedupe.h"
#include "optimize/format.h"
#include "testutil/agent_request.h"

namespace vornami::optimize {
namespace {

// Parses one request per size and keeps it, so the benchmarks share the same input. The returned
// reference stays valid as other sizes are added, because std::map never moves its nodes. A body
// that ScanObject rejects yields a context parsed from an empty object.
const RequestContext& Request(size_t bytes) {
  static std::map<size_t, RequestContext> cache;
  auto it = cache.find(bytes);
  if (it == cache.end()) {
    auto obj = base::json::ScanObject(testutil::AgentRequest(bytes));
    it = cache.emplace(bytes, ParseRequestContext(obj ? *obj : base::json::RawObject{})).first;
  }
  return it->second;
}

// Steps rewrite the context they get, so each iteration starts from a new copy of the parsed
// request, made while the clock is stopped. Reusing one context would measure input that is
// already reduced.
template <class F>
void Run(benchmark::State& state, F step) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const RequestContext& request = Request(bytes);
  for (auto _ : state) {
    state.PauseTiming();
    RequestContext ctx = request;
    state.ResumeTiming();
    step(ctx);
    benchmark::DoNotOptimize(ctx.Messages);
  }
  // Counts the nominal size: 10 iterations at 1 MB report 10,485,760 bytes, so equal throughput at
  // both sizes means a flat cost per byte.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_FormatOptimizer(benchmark::State& state) {
  OptimizeConfig cfg = DefaultOptimizeConfig();
  Run(state, [&](RequestContext& ctx) { (void)FormatOptimizer().Apply(ctx, cfg); });
}

void BM_FormatSurvivedContentAllTransforms(benchmark::State& state) {
  OptimizeConfig cfg = DefaultOptimizeConfig();
  // FormatEnabled keeps its default here; with it off, formatSurvivedContent changes nothing.
  cfg.FormatJSONStructural = cfg.FormatTOON = cfg.FormatHTMLToMarkdown = cfg.FormatMinifyCSS = true;
  cfg.FormatDedupImports = cfg.FormatStripComments = cfg.FormatNormalizeCodeWS = true;
  cfg.FormatCompressListings = cfg.FormatCompressLogs = true;
  Run(state, [&](RequestContext& ctx) { formatSurvivedContent(*ctx.Messages, cfg); });
}

void BM_DedupeToolResults(benchmark::State& state) {
  OptimizeConfig cfg = DefaultOptimizeConfig();
  Run(state, [&](RequestContext& ctx) { (void)DedupeToolResults().Apply(ctx, cfg); });
}

// Starts without an arrow because each use supplies it; state.range(0) reads these values.
#define REQUEST_SIZES Arg(1024 * 1024)->Arg(8 * 1024 * 1024)
BENCHMARK(BM_FormatOptimizer)->REQUEST_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatSurvivedContentAllTransforms)->REQUEST_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DedupeToolResults)->REQUEST_SIZES->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::optimize

// The compositor stage on realistic agent requests whose tool results all
// carry content references with layers: the envelope of the whole request,
// the composition and the write-back. 1 MB against 8 MB shows the cost per
// byte stays flat.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "optimize/block_rewrite.h"
#include "optimize/compositor.h"
#include "optimize/config.h"
#include "testutil/agent_request.h"

namespace vornami::optimize {
namespace {

struct Layered {
  RequestContext request;
  std::shared_ptr<ContentLayerMap> layers = std::make_shared<ContentLayerMap>();
};

StoredContentTier Tier(std::string name, std::string text, double confidence) {
  StoredContentTier t{.Name = name, .Body = mustMarshal(text)};
  t.Confidence.entity_preservation = confidence;
  return t;
}

// Every tool result gets a reference and a layer with a summary and a
// breadcrumb.
const Layered& Request(size_t bytes) {
  static std::map<size_t, Layered> cache;
  auto it = cache.find(bytes);
  if (it != cache.end()) return it->second;
  Layered l;
  auto obj = base::json::ScanObject(testutil::AgentRequest(bytes));
  l.request = ParseRequestContext(obj ? *obj : base::json::RawObject{});
  int n = 0;
  for (auto& msg : *l.request.Messages) {
    if (msg.role != "user") continue;
    auto list = decodeRawBlocks(msg.content);
    if (!list) continue;
    bool changed = false;
    for (size_t i = 0; i < list->blocks.size(); ++i) {
      if (list->blocks[i].type != "tool_result") continue;
      const std::string ref = "cr_" + std::to_string(n++);
      const std::string& id = list->blocks[i].tool_use_id;
      StoredContentLayer layer{.ContentRef = ref};
      layer.Tiers.emplace("summary", Tier("summary", "summary of " + id, 0.72));
      layer.Tiers.emplace("breadcrumb", Tier("breadcrumb", "result of " + id, 0.1));
      l.layers->emplace(ref, std::move(layer));
      list->raw[i] = withMember(list->raw[i], "content_ref", mustMarshal(ref));
      changed = true;
    }
    if (changed) msg.content = joinRawBlocks(list->raw);
  }
  return cache.emplace(bytes, std::move(l)).first->second;
}

void BM_CompositorMiddleware(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const Layered& l = Request(bytes);
  OptimizeConfig cfg = DefaultOptimizeConfig();
  cfg.CompositorEnabled = true;
  cfg.ContentLayers = l.layers;
  cfg.ContextMaxTokens = static_cast<int64_t>(bytes / 8);
  for (auto _ : state) {
    state.PauseTiming();
    RequestContext ctx = l.request;
    state.ResumeTiming();
    (void)CompositorMiddleware().Apply(ctx, cfg);
    benchmark::DoNotOptimize(ctx.Messages);
  }
  // How many messages one run rewrites: the work is real.
  RequestContext once = l.request;
  (void)CompositorMiddleware().Apply(once, cfg);
  int64_t rewritten = 0;
  for (size_t i = 0; i < once.Messages->size(); ++i) {
    rewritten += (*once.Messages)[i].content.text() != (*l.request.Messages)[i].content.text();
  }
  state.counters["layers"] = static_cast<double>(l.layers->size());
  state.counters["rewritten"] = static_cast<double>(rewritten);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_CompositorMiddleware)->Arg(1024 * 1024)->Arg(8 * 1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::optimize

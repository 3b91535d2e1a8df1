/*
 * Chooses the context ladder a model can use and forecasts how much memory a longer context would
 * take. The ladder is cut at the length the model reports. The forecast extends a straight line
 * through the two largest comparable measurements, and the budget check holds it against 85% of
 * memBudgetMB. Without a usable forecast the check answers false, so too little data never counts
 * as over budget.
 */
#include <algorithm>

#include "benchmark/engine.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "ollama/model_info.h"

namespace vornami::benchmark {

Engine::Engine() = default;
Engine::~Engine() = default;

const std::vector<int64_t>& StandardLadder() {
  static const std::vector<int64_t> ladder{4096, 8192, 16384, 32768, 65536, 131072, 262144};
  return ladder;
}

BenchmarkDefaults DefaultConfigForModel(const std::string& ollama_url, const std::string& model) {
  int64_t limit = 65536;
  auto info = ollama::ProbeModel(base::Context::Background(), ollama_url, model);
  if (!info || info->NumCtx <= 0) {
    logx::Printf("Could not detect model context length (using default 65536)");
  } else {
    limit = info->NumCtx;
    logx::Printf("Model reports max context length: {}", limit);
  }
  BenchmarkDefaults d{.NumPredict = 64};
  for (int64_t v : StandardLadder()) {
    if (v <= limit) d.ContextLengths.push_back(v);
  }
  // A limit under 4096 admits no rung, so a model reporting 2048 still gets the baseline.
  if (d.ContextLengths.empty()) d.ContextLengths = {4096};
  return d;
}

bool Engine::memBudgetExceeded(const std::vector<TestPoint>& points, int64_t ctx) const {
  if (memBudgetMB <= 0) return false;
  auto predicted = predictUsedMB(points, ctx);
  return predicted && *predicted > memBudgetMB * 85 / 100;
}

std::optional<int64_t> Engine::predictUsedMB(const std::vector<TestPoint>& points,
                                             int64_t ctx) const {
  auto footprint = [](const TestPoint& p) { return p.gpu_vram_used_mb + p.model_offload_mb; };
  std::vector<TestPoint> kept;
  for (const auto& p : points) {
    // A zero footprint would tilt the line, so it is dropped like a failed point.
    if (p.concurrency == 1 && p.error.empty() && footprint(p) > 0) kept.push_back(p);
  }
  if (kept.size() < 2) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(), [](const TestPoint& a, const TestPoint& b) {
    return a.context_length < b.context_length;
  });
  // The largest context sets the layer cap; points taken under another cap would distort the
  // slope.
  const int64_t cap = kept.back().gpu_layer_cap;
  std::erase_if(kept, [&](const TestPoint& p) { return p.gpu_layer_cap != cap; });
  if (kept.size() < 2) return std::nullopt;
  const TestPoint& p = kept[kept.size() - 2];
  const TestPoint& q = kept.back();
  // Equal contexts would divide by zero below.
  if (p.context_length >= q.context_length) return std::nullopt;
  double slope = static_cast<double>(footprint(q) - footprint(p)) /
                 static_cast<double>(q.context_length - p.context_length);
  if (slope <= 0) return std::nullopt;
  // With 6000 MB at 4096 and 6500 MB at 8192, 16384 gives 6500 + 8192 * 500 / 4096 = 7500.
  return static_cast<int64_t>(static_cast<double>(ctx - q.context_length) * slope +
                              static_cast<double>(footprint(q)));
}

}  // namespace vornami::benchmark

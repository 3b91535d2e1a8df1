// Run: unload other models, probe the hardware, warm up, measure the
// baseline, stop below the floors, try the split measurement, else climb the
// context ladder (memory prediction, speed-drop and floor stops, a jump to
// the top on ample headroom, a walk back down after a failure), refine the
// curve, reclaim rungs that fit, and summarize.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "benchmark/engine.h"
#include "logx/logx.h"

namespace vornami::benchmark {
namespace {

// Tells whether any successful single-request rung so far had part of the model outside the GPU.
// Run uses it to drop the speed-drop stop, and measureRung passes it on to the backoff.
bool offloadSeen(const std::vector<TestPoint>& points) {
  return std::any_of(points.begin(), points.end(), [](const TestPoint& p) {
    return p.concurrency == 1 && p.error.empty() && p.model_offload_mb > 0;
  });
}

}  // namespace

// Returns the widest distance between neighbours once value joins the list. The copy is sorted, so
// the list may come in any order; fewer than two numbers give 0. For {4096, 65536} and 16384 the
// gaps are 12288 and 49152, so the answer is 49152.
int64_t maxGapWith(const std::vector<int64_t>& list, int64_t value) {
  std::vector<int64_t> all = list;
  all.push_back(value);
  std::sort(all.begin(), all.end());
  int64_t gap = 0;
  for (size_t i = 1; i < all.size(); ++i) gap = std::max(gap, all[i] - all[i - 1]);
  return gap;
}

// Greedy choice of up to n rungs: each round takes the candidate that leaves the smallest largest
// gap, then treats it as measured for the next round. With {4096, 8192, 65536} measured, 32768
// leaves 32768 and 16384 leaves 49152, so 32768 goes first.
std::vector<int64_t> chooseRefinementRungs(const std::vector<int64_t>& measured,
                                           const std::vector<int64_t>& candidates, int n) {
  std::vector<int64_t> have = measured;
  std::vector<int64_t> pool = candidates;
  // Descending order settles ties: the strict comparison below keeps the first candidate seen, so
  // the larger context wins.
  std::sort(pool.begin(), pool.end(), std::greater<>());
  std::vector<int64_t> picked;
  for (int i = 0; i < n; ++i) {
    std::optional<int64_t> best;
    int64_t best_gap = 0;
    for (int64_t c : pool) {
      if (std::find(have.begin(), have.end(), c) != have.end()) continue;
      int64_t gap = maxGapWith(have, c);
      if (!best || gap < best_gap) {
        best = c;
        best_gap = gap;
      }
    }
    // No candidate is left that is not already in the list, so the result may be shorter than n.
    if (!best) break;
    have.push_back(*best);
    picked.push_back(*best);
  }
  return picked;
}

// Measures one rung and records it in the result whether it succeeds or fails. An empty return
// means failure, which the caller treats as a bound and not as an error. step and prev_vram are
// shared across the whole run, so progress and the memory hint carry on from rung to rung.
std::optional<TestPoint> Engine::measureRung(int64_t rung, Result& result, int& step, int total,
                                             std::pair<int64_t, int64_t>& prev_vram) {
  ++step;
  if (Progress) Progress(fmt::format("Testing context length {}k", rung / 1024), step, total);
  logx::Printf("Testing context length {}...", rung);
  auto point = runSingleWithBackoff(rung, offloadSeen(result.TestPoints));
  if (!point) {
    const std::string err = point.error().message();
    logx::Printf("  ctx={}: FAILED — {}", rung, err);
    // The hint uses the last successful rung's memory, since a failed one gives no reading. It is
    // dropped when either number is missing, which also avoids dividing by zero.
    auto [used, vram_total] = prev_vram;
    if (used > 0 && vram_total > 0) {
      logx::Printf("  Previous step used {}MB/{}MB VRAM ({:.0f}%) — likely insufficient memory for {}k context",
                   used, vram_total, static_cast<double>(used) / static_cast<double>(vram_total) * 100,
                   rung / 1024);
    }
    result.TestPoints.push_back({.context_length = rung, .concurrency = 1, .error = err});
    (void)unloadModel(Model);
    // The wait lets the memory be released before the next, smaller rung loads; otherwise that
    // rung could fail because of this one.
    waitForModelUnloaded(Model, Waits.UnloadWait);
    // The model is no longer loaded, so the remembered warm context must not outlive it.
    warmCtx = 0;
    return std::nullopt;
  }
  result.TestPoints.push_back(*point);
  const TestPoint& p = *point;
  logx::Printf("  ctx={}: prompt_eval={:.1f} t/s, generation={:.1f} t/s, vram={}MB/{}MB{}{}", rung,
               p.prompt_eval_tps, p.generation_tps, p.gpu_vram_used_mb, p.gpu_vram_total_mb,
               p.model_offload_mb > 0 ? fmt::format(", ram_offload={}MB", p.model_offload_mb) : "",
               p.gpu_temp_c > 0 ? fmt::format(", gpu={}°C/{}MHz", p.gpu_temp_c, p.gpu_clock_mhz) : "");
  prev_vram = {p.gpu_vram_used_mb, p.gpu_vram_total_mb};
  // Only a warning; the climb goes on. With a total of 10000 MB the threshold is 9000, so 9001 MB
  // used triggers it and 9000 does not.
  if (p.gpu_vram_used_mb > 0 && p.gpu_vram_total_mb > 0 &&
      static_cast<int64_t>(0.9 * static_cast<double>(p.gpu_vram_total_mb)) < p.gpu_vram_used_mb) {
    logx::Printf("  WARNING: GPU VRAM ({}MB) is >90% of total ({}MB) — larger contexts may cause slowdown",
                 p.gpu_vram_used_mb, p.gpu_vram_total_mb);
  }
  return *point;
}

// A failed baseline is the one error returned here; later failures become test points and still
// lead to a summary. The members set on the way (budget, baseline speeds, chars per token) steer
// the later measurements, so the order of these steps matters.
base::Result<Result> Engine::Run() {
  Result result{.BenchmarkVersion = kBenchmarkVersion,
                .Model = Model,
                .Timestamp = base::FormatRFC3339(std::chrono::system_clock::now(), /*local=*/true)};
  // The baseline covers 4096, so only larger contexts become rungs. The climb goes by index and
  // jumps to the last entry as the top, so ContextLengths must be in ascending order.
  std::vector<int64_t> rungs;
  for (int64_t v : ContextLengths) {
    if (v > 4096) rungs.push_back(v);
  }
  const int total = 1 + static_cast<int>(rungs.size());
  auto report = [&](const std::string& label, int step) {
    if (Progress) Progress(label, step, total);
  };
  reloadsLeft = 12;

  // Comes before the probe and all measurements, so that other loaded models do not take memory
  // from this one.
  unloadOtherModels();

  report("Detecting hardware", 0);
  logx::Printf("Probing hardware...");
  HardwareInfo hw = probeHardware();
  result.Hardware = hw;
  memBudgetMB = hw.MemBudgetMB;
  if (memBudgetMB > 0) {
    logx::Printf("  Memory budget for ramp: {} MB ({})", memBudgetMB,
                 hw.TotalVRAM_MB > 0 ? "GPU VRAM" : "system RAM, 67%");
  }

  int step = 1;
  report("Warming up model (one-time cold-start)", step);
  logx::Printf("Warming up (absorbing model load + graph capture)...");
  warmIfNeeded(4096);

  report("Running baseline test (ctx=4096, conc=1)", step);
  logx::Printf("Running baseline (ctx=4096, conc=1)...");
  auto baseline = runSingle(4096);
  if (!baseline) {
    return base::Fail(fmt::format(
        "baseline failed — is Ollama running with model {} loaded?\nStart Ollama: ollama serve\nPull model:   "
        "ollama pull {}\n{}",
        Model, Model, baseline.error().message()));
  }
  const TestPoint base_point = *baseline;
  result.TestPoints.push_back(base_point);
  // A zero reading is not stored. A baseline prompt speed of 0 turns off the speed-drop stop below
  // and counts as keeping speed.
  if (base_point.prompt_eval_tps > 0) baselinePromptTPS = base_point.prompt_eval_tps;
  if (base_point.generation_tps > 0) baselineGenTPS = base_point.generation_tps;
  // Both counts must be positive for the ratio to mean anything: 7000 characters over 2000 tokens
  // give 3.5, which replaces the general guess.
  if (base_point.prompt_tokens > 0 && base_point.prompt_chars > 0) {
    charsPerToken = static_cast<double>(base_point.prompt_chars) / static_cast<double>(base_point.prompt_tokens);
    logx::Printf("  Calibrated fill: {:.2f} chars/token (heuristic was 4.0)", charsPerToken);
  }
  logx::Printf("  Baseline: prompt_eval={:.1f} t/s, generation={:.1f} t/s", base_point.prompt_eval_tps,
               base_point.generation_tps);
  // Runs after the baseline because the model is loaded by then and its memory use can be read.
  // The hardware record is copied into the result a second time to carry the new facts.
  refreshModelMetadata(hw);
  result.Hardware = hw;

  auto finish = [&](int64_t largest) {
    report("Summarizing results", total);
    result.Summary = summarize(result.TestPoints, largest);
    attachPrediction(result.Summary, hw);
    return result;
  };

  // A floor of 0 switches the check off, and a reading of 0 counts as unknown, not as too slow.
  const bool gen_floor_fails =
      MinGenTPS > 0 && base_point.generation_tps > 0 && base_point.generation_tps < MinGenTPS;
  const bool prompt_floor_fails =
      MinPromptTPS > 0 && base_point.prompt_eval_tps > 0 && base_point.prompt_eval_tps < MinPromptTPS;
  if (gen_floor_fails) {
    logx::Printf("  Baseline generation {:.1f} tok/s is below the {:.1f} tok/s floor — skipping ramp (tier not viable)",
                 base_point.generation_tps, MinGenTPS);
  }
  if (prompt_floor_fails) {
    logx::Printf("  Baseline prefill {:.1f} tok/s is below the {:.1f} tok/s floor — skipping ramp (tier not viable)",
                 base_point.prompt_eval_tps, MinPromptTPS);
  }
  if (gen_floor_fails || prompt_floor_fails) return finish(4096);

  // Only the exact value "0" turns the split measurement off; unset or any other text leaves it
  // on.
  const char* split_env = std::getenv("VORNAMI_BENCHMARK_SPLIT");
  if (split_env == nullptr || std::string_view(split_env) != "0") {
    // On true the result is already complete with its summary, so finish is not called. On false
    // the climb below measures the rungs itself.
    if (collectSplit(result, hw, base_point)) return result;
  }

  int64_t good = 4096;  // the last context measured successfully
  std::pair<int64_t, int64_t> prev_vram{base_point.gpu_vram_used_mb, base_point.gpu_vram_total_mb};
  // Searches between a context that worked and one that did not, taking the largest rung strictly
  // between them. Each pass lowers failed or raises good, so it ends. With good 8192 and failed
  // 262144, 131072 fails, 65536 works, and no rung is left between.
  auto walkDown = [&](int64_t failed, bool budget_check) {
    while (true) {
      std::optional<int64_t> next;
      for (int64_t r : rungs) {
        if (r > good && r < failed && (!next || r > *next)) next = r;
      }
      if (!next) return;
      // A rung predicted not to fit becomes the new upper bound without being loaded.
      if (budget_check && memBudgetExceeded(result.TestPoints, *next)) {
        failed = *next;
        continue;
      }
      if (measureRung(*next, result, step, total, prev_vram)) {
        good = *next;
      } else {
        failed = *next;
      }
    }
  };

  const size_t k = rungs.size();
  for (size_t l = 0; l < k;) {
    const int64_t g = rungs[l];
    if (memBudgetExceeded(result.TestPoints, g)) {
      logx::Printf("  ctx={}k predicted to exceed memory budget ({}MB) — stopping ramp here to avoid OOM", g / 1024,
                   memBudgetMB);
      walkDown(g, /*budget_check=*/true);
      break;
    }
    auto p = measureRung(g, result, step, total, prev_vram);
    if (!p) {
      walkDown(g, /*budget_check=*/false);
      break;
    }
    // With a baseline of 2000 t/s the climb stops below 1200. Once offload has been seen the rule
    // is off, as slower prefill is then expected.
    if (!offloadSeen(result.TestPoints) && baselinePromptTPS > 0 && p->prompt_eval_tps < 0.6 * baselinePromptTPS) {
      logx::Printf("  Prompt eval TPS dropped >40% from baseline, stopping context ramp");
      // The slow rung did run, so it still counts as the largest good context.
      good = g;
      break;
    }
    if (MinPromptTPS > 0 && p->prompt_eval_tps > 0 && p->prompt_eval_tps < MinPromptTPS) {
      logx::Printf("  Prefill {:.1f} tok/s at ctx={}k fell below the {:.1f} tok/s floor — stopping context ramp",
                   p->prompt_eval_tps, g / 1024, MinPromptTPS);
      good = g;
      break;
    }
    // Jumping needs at least 85% of the baseline speed and no more than about 85% of GPU memory in
    // use. At a baseline of 2000 t/s, 1600 is too slow to jump but not slow enough to stop.
    const bool keeps_speed = baselinePromptTPS == 0 || p->prompt_eval_tps >= 0.85 * baselinePromptTPS;
    const bool tight = p->gpu_vram_used_mb > 0 && p->gpu_vram_total_mb > 0 &&
                       static_cast<int64_t>(0.85 * static_cast<double>(p->gpu_vram_total_mb)) < p->gpu_vram_used_mb;
    good = g;
    // The check against the last index matters: without it a fast top rung would set l to itself
    // and be measured forever. Rungs passed over here may be measured later by walkDown or the
    // refinement.
    if (keeps_speed && !tight && l < k - 1) {
      logx::Printf("  ctx={}k has ample headroom — jumping toward max context", g / 1024);
      l = k - 1;
    } else {
      ++l;
    }
  }

  if (good > 8192) {
    std::vector<int64_t> measured;
    for (const auto& p : result.TestPoints) {
      if (p.concurrency == 1 && p.error.empty()) measured.push_back(p.context_length);
    }
    std::vector<int64_t> candidates;
    for (int64_t r : rungs) {
      // Refinement fills gaps below good and does not raise it, so a failure there leaves the
      // advertised context unchanged.
      if (r < good && std::find(measured.begin(), measured.end(), r) == measured.end()) candidates.push_back(r);
    }
    for (int64_t r : chooseRefinementRungs(measured, candidates, 2)) {
      logx::Printf("Refining curve at context length {} (bisecting largest gap)...", r);
      (void)measureRung(r, result, step, total, prev_vram);
    }
  }

  // Failed rungs are included so they are not retried. Rungs ruled out by prediction alone are
  // not, and get another chance now that more points support the estimate.
  std::set<int64_t> attempted;
  for (const auto& p : result.TestPoints) {
    if (p.concurrency == 1) attempted.insert(p.context_length);
  }
  // Climbs from the smallest untried rung above good and ends at the first failure or predicted
  // overrun, since larger contexts need more memory still.
  while (true) {
    std::optional<int64_t> next;
    for (int64_t r : rungs) {
      if (r > good && !attempted.contains(r) && (!next || r < *next)) next = r;
    }
    if (!next || memBudgetExceeded(result.TestPoints, *next)) break;
    logx::Printf("Reclaiming context length {} (fits with refined estimate)...", *next);
    attempted.insert(*next);
    if (!measureRung(*next, result, step, total, prev_vram)) break;
    good = *next;
  }

  return finish(good);
}

}  // namespace vornami::benchmark

// The summary of a run: peak speeds, the context curve and its fits, the
// inflection context, the advertised maximum after the cold-prefill and
// generation-floor caps, warnings, and predictions from the KV-cache size.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "benchmark/engine.h"
#include "classify/fit.h"
#include "classify/hardware.h"
#include "logx/logx.h"
#include "ollama/model_info.h"
#include "ollama/settings.h"

namespace vornami::benchmark {
namespace {

// Filters out rates that a near-zero duration can produce: 64 tokens in 1000 ns would come out as
// 64 million per second and spoil the peaks and fits.
bool plausible(const TestPoint& p) { return p.generation_tps <= 2000 && p.prompt_eval_tps <= 100000; }

// The estimate at `ctx` from the curve points whose `speed` is > 0:
// exact, interpolated between neighbours, or the nearest end.
double estimateOn(const std::vector<CurvePoint>& curve, int64_t ctx, double CurvePoint::*speed) {
  const CurvePoint* prev = nullptr;
  for (const auto& p : curve) {
    // A point without a speed is passed over entirely, so it is neither a neighbour for
    // interpolation nor an end. The curve must be sorted by context, as `buildContextCurve` leaves
    // it.
    if (p.*speed <= 0) continue;
    if (p.context_length == ctx) return p.*speed;
    if (p.context_length > ctx) {
      if (prev == nullptr) return p.*speed;
      // Linear in context: with 40 at 4096 and 36 at 8192, asking for 6144 gives t = 0.5 and a
      // speed of 38.
      double t = static_cast<double>(ctx - prev->context_length) /
                 static_cast<double>(p.context_length - prev->context_length);
      return prev->*speed + t * (p.*speed - prev->*speed);
    }
    prev = &p;
  }
  return prev != nullptr ? prev->*speed : 0;
}

// The largest context with a measured speed. `estimateOn` holds the last speed flat beyond it, so
// callers skip larger rungs instead of trusting that flat value.
int64_t reachOn(const std::vector<CurvePoint>& curve, double CurvePoint::*speed) {
  int64_t reach = 0;
  for (const auto& p : curve) {
    if (p.*speed > 0) reach = std::max(reach, p.context_length);
  }
  return reach;
}

}  // namespace

double estimatePrefillTPS(const std::vector<CurvePoint>& curve, int64_t ctx) {
  return estimateOn(curve, ctx, &CurvePoint::prompt_eval_tps);
}

double estimateGenTPS(const std::vector<CurvePoint>& curve, int64_t ctx) {
  return estimateOn(curve, ctx, &CurvePoint::gen_tps);
}

// Finds the largest rung whose full prompt can be processed from cold within the budget. At 2000
// tokens per second, 32768 takes about 16.4 s, so it passes a budget of 20 s and fails one of 15
// s. A result of 0 means no budget was set or no rung fits, and `summarize` then applies no cap.
int64_t prefillBudgetCtx(const std::vector<CurvePoint>& curve, const std::vector<int64_t>& ladder,
                         double budget_sec) {
  if (budget_sec <= 0) return 0;
  const int64_t reach = reachOn(curve, &CurvePoint::prompt_eval_tps);
  int64_t best = 0;
  for (int64_t v : ladder) {
    if (v > reach) continue;
    double speed = estimatePrefillTPS(curve, v);
    if (speed > 0 && static_cast<double>(v) / speed <= budget_sec) best = std::max(best, v);
  }
  return best;
}

// Works like `prefillBudgetCtx`, but compares the estimated generation speed with the floor; a
// speed equal to the floor passes. The largest passing rung wins even if a smaller one failed, and
// 0 again means no cap.
int64_t genFloorCtx(const std::vector<CurvePoint>& curve, const std::vector<int64_t>& ladder, double floor) {
  if (floor <= 0) return 0;
  const int64_t reach = reachOn(curve, &CurvePoint::gen_tps);
  int64_t best = 0;
  for (int64_t v : ladder) {
    if (v > reach) continue;
    double speed = estimateGenTPS(curve, v);
    if (speed > 0 && speed >= floor) best = std::max(best, v);
  }
  return best;
}

// Reduces the raw points to one per context, in rising order, using only error-free single-request
// points with believable speeds. The estimates and the inflection walk depend on that order and on
// there being no duplicates.
std::vector<CurvePoint> buildContextCurve(const std::vector<TestPoint>& points) {
  std::vector<CurvePoint> curve;
  for (const auto& p : points) {
    if (p.concurrency != 1 || !p.error.empty() || p.context_length <= 0 || !plausible(p)) continue;
    CurvePoint c{.context_length = p.context_length,
                 .gen_tps = p.generation_tps,
                 .prompt_eval_tps = p.prompt_eval_tps,
                 .gpu_vram_used_mb = p.gpu_vram_used_mb,
                 .model_offload_mb = p.model_offload_mb,
                 .gpu_layer_cap = p.gpu_layer_cap,
                 .gpu_temp_c = p.gpu_temp_c,
                 .gpu_clock_mhz = p.gpu_clock_mhz};
    auto same = std::find_if(curve.begin(), curve.end(),
                             [&](const CurvePoint& k) { return k.context_length == c.context_length; });
    if (same == curve.end()) {
      curve.push_back(c);
    } else if (c.gen_tps > same->gen_tps) {
      *same = c;
    }
  }
  std::stable_sort(curve.begin(), curve.end(), [](const CurvePoint& a, const CurvePoint& b) {
    return a.context_length < b.context_length;
  });
  return curve;
}

// Ordinary least squares. For x = 4, 8 and y = 6000, 6400, d is 2 * 80 - 144 = 16, the slope 1600
// / 16 = 100 and the intercept (12400 - 1200) / 2 = 5600.
std::optional<LinFit> linFit(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = x.size();
  if (n != y.size() || n < 2) return std::nullopt;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double dn = static_cast<double>(n);
  const double d = dn * sxx - sx * sx;
  // Zero when all x are equal: a vertical line has no slope, and the division below would fail.
  if (d == 0) return std::nullopt;
  double slope = (dn * sxy - sx * sy) / d;
  return LinFit{.slope = slope, .intercept = (sy - slope * sx) / dn};
}

// Makes up to two kinds of fit: memory against context in units of 1024 tokens, and seconds per
// generated token against context in single tokens. A kind that cannot be fitted leaves its fields
// at 0, which later code reads as unknown.
std::optional<CurveFit> fitContextCurve(const std::vector<CurvePoint>& curve) {
  if (curve.size() < 2) return std::nullopt;
  CurveFit fit{.points = static_cast<int64_t>(curve.size())};
  std::vector<double> x, y;
  for (const auto& p : curve) {
    if (p.gpu_vram_used_mb <= 0) continue;
    x.push_back(static_cast<double>(p.context_length) / 1024);
    y.push_back(static_cast<double>(p.gpu_vram_used_mb));
  }
  // A flat or falling line says nothing about the cache's growth. It can occur when the GPU is
  // full and further growth goes to RAM.
  if (auto f = linFit(x, y); f && f->slope > 0) {
    fit.base_vram_mb = f->intercept;
    fit.kv_mb_per_ktok = f->slope;
  }
  // The second attempt adds the part in RAM. If VRAM stays at 8000 MB while the offload goes from
  // 0 to 400 MB over 4096 more tokens, the footprint still shows 100 MB per 1024 tokens. Only the
  // slope is taken; the base stays 0, so no maximum context is predicted from it.
  if (fit.kv_mb_per_ktok == 0) {
    x.clear();
    y.clear();
    // Only points with the same layer cap as the largest context are compared, so that the slope
    // reflects context and not a change in the cap.
    const int64_t cap = curve.back().gpu_layer_cap;
    for (const auto& p : curve) {
      int64_t footprint = p.gpu_vram_used_mb + p.model_offload_mb;
      if (p.gpu_layer_cap != cap || footprint <= 0) continue;
      x.push_back(static_cast<double>(p.context_length) / 1024);
      y.push_back(static_cast<double>(footprint));
    }
    if (auto f = linFit(x, y); f && f->slope > 0) fit.kv_mb_per_ktok = f->slope;
  }
  x.clear();
  y.clear();
  for (const auto& p : curve) {
    if (p.gen_tps <= 0) continue;
    x.push_back(static_cast<double>(p.context_length));
    // Time per token is fitted, not speed: 40 tokens per second becomes 0.025 s, and 20 becomes
    // 0.05 s.
    y.push_back(1 / p.gen_tps);
  }
  if (auto f = linFit(x, y)) {
    fit.gen_a = f->intercept;
    fit.gen_b = f->slope;
  }
  if (fit.kv_mb_per_ktok == 0 && fit.gen_b == 0) return std::nullopt;
  return fit;
}

// Finds the last context that is still fast, then lowers it if memory gets tight sooner. Returns 0
// when there are fewer than two points or when the first one already fails the speed test.
int64_t computeInflectionContext(const std::vector<CurvePoint>& curve, int64_t vram_total_mb, double floor) {
  if (curve.size() < 2) return 0;
  double threshold = 0.7 * curve.front().gen_tps;
  // The bar is 70% of the speed at the smallest context, or 1.25 times the floor if that is
  // higher. Starting at 40, a floor of 10 leaves it at 28, while a floor of 30 lifts it to 37.5.
  if (floor > 0 && 1.25 * floor > threshold) threshold = 1.25 * floor;
  int64_t candidate = 0;
  for (const auto& p : curve) {
    // The walk ends at the first slow point, so a later point that happens to be faster cannot
    // extend the range.
    if (p.gen_tps <= 0 || p.gen_tps < threshold) break;
    candidate = p.context_length;
  }
  if (vram_total_mb <= 0) return candidate;
  const auto limit = static_cast<int64_t>(0.8 * static_cast<double>(vram_total_mb));
  int64_t memory = 0;
  for (const auto& p : curve) {
    // Points without a memory reading do not end the walk. On a 10000 MB card the limit is 8000,
    // so readings of 7200 at 16384 and 8800 at 32768 stop it at 16384.
    if (p.gpu_vram_used_mb >= 1 && p.gpu_vram_used_mb > limit) break;
    memory = p.context_length;
  }
  // Memory can only lower the answer. If even the first point is over the limit, `memory` is 0 and
  // the speed result stands.
  return memory > 0 && memory < candidate ? memory : candidate;
}

// `largest` is the biggest context the caller managed to load. It stays as the survival length,
// while the advertised maximum starts there and may be lowered by the two caps.
Summary Engine::summarize(const std::vector<TestPoint>& points, int64_t largest) const {
  Summary s;
  double peak_gen = 0, peak_prompt = 0, long_gen = 0;
  int64_t vram_used = 0, vram_total = 0, long_len = 0;
  bool have_long = false;
  for (const auto& p : points) {
    if (!p.error.empty() || !plausible(p)) continue;
    peak_gen = std::max(peak_gen, p.generation_tps);
    peak_prompt = std::max(peak_prompt, p.prompt_eval_tps);
    vram_used = std::max(vram_used, p.gpu_vram_used_mb);
    vram_total = std::max(vram_total, p.gpu_vram_total_mb);
    // The flag lets the first usable point in whatever its length; after that only a longer
    // context replaces it.
    if (p.concurrency == 1 && (!have_long || p.context_length > long_len)) {
      have_long = true;
      long_len = p.context_length;
      long_gen = p.generation_tps;
    }
  }

  double reference = 0;
  // The reference is the first error-free single-request point in the order given, so callers must
  // put the short baseline first for the slowdown warning to make sense.
  for (const auto& p : points) {
    if (p.concurrency == 1 && p.error.empty()) {
      reference = p.generation_tps;
      break;
    }
  }
  if (reference > 0) {
    for (const auto& p : points) {
      // Only the first point under half the reference speed is reported. With 40 as the reference,
      // a point at 16 gives "~2.5x slower".
      if (p.concurrency != 1 || !p.error.empty() || p.generation_tps >= 0.5 * reference) continue;
      s.warnings.push_back(fmt::format(
          "Long conversations ({}k+ context) will be ~{}x slower than short ones ({:.0f} vs {:.0f} tok/s)",
          p.context_length / 1024, base::FormatF(reference / p.generation_tps, 1), p.generation_tps, reference));
      break;
    }
  }
  // Needs both readings and more than 90% use. The percentage is cut, not rounded: 8800 of 9600 MB
  // is shown as 91%.
  if (vram_used > 0 && vram_total > 0 &&
      static_cast<double>(vram_used) / static_cast<double>(vram_total) > 0.9) {
    s.warnings.push_back(fmt::format(
        "GPU VRAM is {}% full ({} MB / {} MB) — larger contexts or models may not fit",
        static_cast<int64_t>(static_cast<double>(vram_used) / static_cast<double>(vram_total) * 100),
        vram_used, vram_total));
  }

  std::vector<CurvePoint> curve = buildContextCurve(points);
  std::optional<CurveFit> fit = fitContextCurve(curve);
  int64_t inflection = computeInflectionContext(curve, vram_total, MinGenTPS);
  // Without an inflection, the smallest measured context stands in for it, or `largest` if no
  // point was usable.
  if (inflection == 0) inflection = curve.empty() ? largest : curve.front().context_length;
  double inflection_speed = 0;
  for (const auto& p : curve) {
    // Since the curve rises, this ends with the speed of the last point at or below the
    // inflection.
    if (p.context_length <= inflection) inflection_speed = p.gen_tps;
    if (p.context_length == inflection) break;
  }
  if (inflection_speed == 0) inflection_speed = peak_gen;

  s.max_context_length = largest;
  s.survival_context_length = largest;
  std::vector<int64_t> ladder;
  for (int64_t v : ContextLengths) {
    // A cap may only pick a context that was configured and is no larger than what loaded.
    if (v <= largest) ladder.push_back(v);
  }
  if (int64_t c = prefillBudgetCtx(curve, ladder, MaxPrefillSec); c > 0 && c < s.max_context_length) {
    s.warnings.push_back(fmt::format(
        "advertised context capped to {} by {:.0f}s cold-prefill budget (survival ceiling was {})", c,
        MaxPrefillSec, largest));
    s.max_context_length = c;
  }
  // Compared with the maximum the prefill cap may already have lowered, so the stricter cap wins
  // and a warning appears only when the value really drops.
  if (int64_t c = genFloorCtx(curve, ladder, MinGenTPS); c > 0 && c < s.max_context_length) {
    s.warnings.push_back(fmt::format(
        "advertised context capped to {} by {:.1f} tok/s decode floor (survival ceiling was {})", c, MinGenTPS,
        largest));
    s.max_context_length = c;
  }
  s.inflection_context_length = std::min(inflection, s.max_context_length);

  s.peak_generation_tps = peak_gen;
  s.peak_prompt_eval_tps = peak_prompt;
  if (long_len > 4096) {
    s.long_ctx_gen_tps = long_gen;
    s.long_ctx_length = long_len;
  }
  s.gpu_vram_used_mb = vram_used;
  s.gpu_vram_total_mb = vram_total;
  s.inflection_gen_tps = inflection_speed;
  s.context_curve = std::move(curve);
  s.curve_fit = fit;
  return s;
}

// Adds cache size and predicted limits to a finished summary. The measured memory slope is
// preferred; the server is asked about the model's architecture only when there is none.
void Engine::attachPrediction(Summary& s, const HardwareInfo& hw) const {
  const double elem = ollama::KVCacheBytesPerElem(ollama::DetectEnv().KVCacheType);
  double kv = 0;
  std::string source;
  if (s.curve_fit && s.curve_fit->kv_mb_per_ktok > 0) {
    source = "measured";
    // MB per 1024 tokens times 1024 gives bytes per token: a slope of 100 becomes 102400.
    kv = 1024 * s.curve_fit->kv_mb_per_ktok;
  } else if (auto info = ollama::ProbeModel(Ctx, OllamaURL, Model, Waits.OllamaQuery)) {
    source = "arch";
    kv = ollama::KVBytesPerToken(&*info, elem);
  }
  // With no cache size from either source, the summary is left as it was.
  if (kv <= 0) return;

  // The architecture path can arrive without a fit. The empty one has a base of 0, so it gets an
  // inflection prediction but no maximum.
  if (!s.curve_fit) s.curve_fit = CurveFit{};
  CurveFit& fit = *s.curve_fit;
  fit.kv_bytes_per_token = kv;
  fit.kv_cache_bytes_per_elem = elem;
  fit.kv_elems_per_token = kv / elem;

  double mem_gb = static_cast<double>(hw.TotalVRAM_MB) / 1024;
  // The first non-zero value of the three is used. If all are 0, no maximum is computed.
  if (mem_gb == 0) mem_gb = static_cast<double>(hw.MemBudgetMB) / 1024;
  if (mem_gb == 0) mem_gb = static_cast<double>(hw.GPUVRAM_MB) / 1024;

  int64_t predicted_max = 0;
  if (fit.base_vram_mb > 0 && mem_gb > 0) {
    // 5% of memory is held back. With 24 GB, a base of 5600 MB and 102400 bytes per token, 22.8e9
    // - 5.6e9 leaves 17.2e9 bytes, or 167968 tokens.
    double room = mem_gb * 1e9 * 0.95 - fit.base_vram_mb * 1e6;
    if (room > 0) predicted_max = static_cast<int64_t>(room / kv);
  }
  classify::HardwareInfo mem_only{.VRAMGB = mem_gb};
  int64_t predicted_inflection = classify::PredictContextLimits(Model, &mem_only, kv).inflection_ctx;
  if (!ContextLengths.empty()) {
    int64_t top = *std::max_element(ContextLengths.begin(), ContextLengths.end());
    if (top > 0) {
      // Predictions are held to the largest configured context, so 167968 becomes 32768 if that is
      // the top rung. A maximum of 0 stays 0 and is logged as "n/a".
      predicted_max = std::min(predicted_max, top);
      predicted_inflection = std::min(predicted_inflection, top);
    }
  }
  fit.predicted_max_ctx = predicted_max;
  fit.predicted_inflection_ctx = predicted_inflection;
  logx::Printf("  prediction ({} kv={:.0f} B/tok, footprint={:.0f} MB): max≈{}, inflection≈{} (measured max={}, "
               "inflection={})",
               source, kv, fit.base_vram_mb, predicted_max > 0 ? std::to_string(predicted_max) : "n/a",
               predicted_inflection, s.max_context_length, s.inflection_context_length);
}

}  // namespace vornami::benchmark

// The split measurement for a model that stays wholly in VRAM: Pass A loads
// the model once per rung and reads its memory; Pass B loads it once at the
// largest context that loaded and grows one conversation rung by rung,
// sending only the newly added text each time.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "benchmark/engine.h"
#include "benchmark/internal/generate.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"

namespace vornami::benchmark {
namespace {

using SplitClock = std::chrono::steady_clock;

// Adding half a second before the truncating cast rounds to the nearest second: 1600 ms becomes
// 2100 ms and prints as 2 s, while 1400 ms stays at 1 s.
std::string splitSeconds(SplitClock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return base::FormatDuration(s);
}

// Ollama reports durations in nanoseconds, so 64 tokens in 1,600,000,000 ns give 40 per second. A
// missing or zero duration yields 0, which the summary's curve code reads as "no speed here"
// rather than as a slow point.
double splitRate(int64_t count, int64_t duration_ns) {
  if (duration_ns <= 0) return 0;
  return static_cast<double>(count) / (static_cast<double>(duration_ns) / 1e9);
}

}  // namespace

// Returns false to hand the run over to the standard ramp. Each such return comes before `result`
// is first written, so the caller gets it back unchanged. On true, the rungs above the baseline
// have been appended and the summary is rebuilt from all points in `result`, including those the
// caller had put there.
bool Engine::collectSplit(Result& result, const HardwareInfo& hw, const TestPoint& baseline) {
  if (baseline.model_offload_mb > 0) {
    logx::Printf("[split] model offloads {}MB to RAM at baseline — using standard ramp (split is resident-only)",
                 baseline.model_offload_mb);
    return false;
  }
  const auto start = SplitClock::now();
  logx::Printf("[split] resident at baseline — collecting via split passes");
  std::vector<int64_t> rungs;
  for (int64_t v : ContextLengths) {
    // The baseline already stands for 4096, so only larger contexts are swept. They must rise,
    // because the sweep stops at the first rung over budget and `largest` takes the last one
    // loaded.
    if (v > 4096) rungs.push_back(v);
  }
  std::sort(rungs.begin(), rungs.end());

  logx::Printf("[split] Pass A — memory sweep (load per num_ctx, no prefill/decode)");
  const auto a_start = SplitClock::now();
  // The baseline seeds the readings that the budget prediction works from, so the first new rung
  // is judged with one reading in hand and the second with two.
  std::vector<TestPoint> memory{baseline};
  std::map<int64_t, gpuVRAMInfo> loads;
  int64_t largest = 4096;
  for (int64_t g : rungs) {
    // The check comes before the load, so an oversized context is never requested. Stopping here
    // is no refusal: the rungs loaded so far still go on to Pass B.
    if (memBudgetExceeded(memory, g)) {
      logx::Printf("  ctx={}k predicted to exceed budget — stopping memory sweep", g / 1024);
      break;
    }
    warmIfNeeded(g);
    auto [vram, offload] = getOllamaVRAM();
    if (vram == 0) {
      logx::Printf("[split] load not confirmed at ctx={}k via /api/ps — using standard ramp", g / 1024);
      return false;
    }
    // Any spill to RAM abandons the whole split, including rungs that loaded cleanly before it.
    if (offload > 0) {
      logx::Printf("[split] model offloads {}MB at ctx={}k — using standard ramp (split is resident-only)",
                   offload, g / 1024);
      return false;
    }
    gpuVRAMInfo reading = readVRAM();
    memory.push_back({.context_length = g, .concurrency = 1, .gpu_vram_used_mb = reading.UsedMB,
                      .gpu_vram_total_mb = reading.TotalMB});
    loads[g] = reading;
    logx::Printf("  ctx={}: vram={}MB/{}MB", g, reading.UsedMB, reading.TotalMB);
    largest = g;
  }
  const auto a_time = SplitClock::now() - a_start;
  logx::Printf("[split] Pass A done in {} (max loadable ctx={})", splitSeconds(a_time), largest);
  if (loads.empty()) {
    logx::Printf("[split] no context above baseline loaded — using standard ramp");
    return false;
  }

  const auto b_start = SplitClock::now();
  // Pass B sends this one size as num_ctx with each request. Ollama reloads a model when num_ctx
  // changes, and a reload would throw away the cached prompt that makes the incremental fill
  // cheap.
  const int64_t load_ctx = largest;
  logx::Printf("[split] Pass B — throughput sweep (single load at ctx={}, incremental fill)", load_ctx);
  warmIfNeeded(load_ctx);
  const auto& texts = internal::FillTexts();
  std::string fill;
  size_t sent = 0;
  std::vector<int64_t> conversation;
  std::map<int64_t, TestPoint> measured;
  for (const auto& [g, reading] : loads) {
    // Without a calibrated ratio, 4 bytes a token is assumed. The fill aims at 80% of the rung,
    // leaving room for the answers: at 8192 the target is 4.0 * 8192 * 0.8, cut to 26214 bytes.
    const double cpt = charsPerToken > 0 ? charsPerToken : 4.0;
    const auto target = static_cast<size_t>(cpt * static_cast<double>(g) * 0.8);
    // `fill` only ever grows, so an earlier rung's text is a prefix of the later one's. Whole
    // texts are appended, so the target can be passed by part of one text. The list must not be
    // empty, or this loop would not end.
    while (fill.size() < target) {
      for (auto t : texts) {
        if (fill.size() >= target) break;
        fill.append(t).append("\n\n");
      }
    }
    std::string text = fill.substr(sent);
    sent = fill.size();
    auto got = measureContinuation(text, conversation, g, load_ctx);
    if (!got) {
      logx::Printf("  ctx={}: FAILED — {}", g, got.error().message());
      // `conversation` still holds the last good answer's tokens, so the next rung continues from
      // there. With no entry in `measured`, the failed rung is left out of the results.
      continue;
    }
    conversation = std::move(got->context);
    // Only the token list was moved out of `got`; its point is intact, and the reference lasts
    // until the end of this iteration.
    const TestPoint& p = got->point;
    logx::Printf(
        "  ctx={}: generation={:.1f} t/s (delta prefill={:.1f} t/s, prefilled={} tok, ctxlen={} tok, gpu={}°C/{}MHz)",
        g, p.generation_tps, p.prompt_eval_tps, p.prompt_tokens, conversation.size(), p.gpu_temp_c,
        p.gpu_clock_mhz);
    measured[g] = p;
  }
  const auto b_time = SplitClock::now() - b_start;
  logx::Printf("[split] Pass B done in {}", splitSeconds(b_time));

  // Speeds come from Pass B but memory from Pass A. During Pass B the model sits at the largest
  // context for every rung, so its own memory readings could not show growth with context.
  for (const auto& [g, reading] : loads) {
    auto it = measured.find(g);
    if (it == measured.end()) continue;
    const TestPoint& b = it->second;
    result.TestPoints.push_back({.context_length = g,
                                 .concurrency = 1,
                                 .prompt_eval_tps = b.prompt_eval_tps,
                                 .generation_tps = b.generation_tps,
                                 .total_tokens = b.total_tokens,
                                 .prompt_tokens = b.prompt_tokens,
                                 .ttft_ms = b.ttft_ms,
                                 .duration_ms = b.duration_ms,
                                 .gpu_vram_used_mb = reading.UsedMB,
                                 .gpu_vram_total_mb = reading.TotalMB,
                                 .model_offload_mb = reading.OffloadMB,
                                 .gpu_temp_c = b.gpu_temp_c,
                                 .gpu_clock_mhz = b.gpu_clock_mhz,
                                 .gpu_power_w = b.gpu_power_w});
  }
  // The ceiling passed on is what Pass A loaded, not what Pass B managed to measure. The
  // prediction has to come second, since it reads the curve fit made here.
  result.Summary = summarize(result.TestPoints, load_ctx);
  attachPrediction(result.Summary, hw);
  logx::Printf("[split] done in {} (Pass A {} + Pass B {}). max ctx {}, inflection {:.1f} gen t/s",
               splitSeconds(SplitClock::now() - start), splitSeconds(a_time), splitSeconds(b_time),
               result.Summary.max_context_length, result.Summary.inflection_gen_tps);
  return true;
}

// Sends one streamed continuation and times it. `rung` only labels the returned point; the server
// is asked for `load_ctx`. The returned token list must be passed as `prev_context` next time for
// the conversation to grow.
base::Result<Engine::Continuation> Engine::measureContinuation(const std::string& text,
                                                               const std::vector<int64_t>& prev_context,
                                                               int64_t rung, int64_t load_ctx) {
  internal::GenerateOptions opts{.num_predict = NumPredict, .num_ctx = load_ctx, .num_gpu = gpuLayerCap};
  std::string body = internal::GenerateBody(Model, text, /*stream=*/true, std::nullopt, &opts, prev_context);
  // The clock starts before the connection is opened, so the time to first token includes
  // connecting and any wait on the server.
  const auto start = SplitClock::now();
  auto stream = httpClient().Open(Ctx.WithTimeout(Waits.Continuation),
                                  {.method = "POST",
                                   .url = OllamaURL + "/api/generate",
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = std::move(body)});
  if (!stream) return base::Fail(stream.error());
  if ((*stream)->status() != 200) {
    auto answer = (*stream)->ReadAll();
    return base::Fail(fmt::format("status {}: {}", (*stream)->status(),
                                  answer ? base::TrimSpace(*answer) : answer.error().message()));
  }
  auto outcome = internal::ReadGenerateStream(**stream, {});
  // The end is taken before closing the stream and reading the GPU, which keeps both out of the
  // duration. The close precedes the error check, so a broken stream is closed too.
  const auto end = SplitClock::now();
  (*stream)->Close();
  if (!outcome) return base::Fail(outcome.error());
  auto& f = outcome->final;
  gpuVRAMInfo vram = readVRAM();
  GPUStats stats = getGPUStats();
  auto ms = [](SplitClock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  Continuation c;
  // `total_tokens` holds the generated tokens alone, with the prompt counted separately. If no
  // token arrived, the time to first token is 0.
  c.point = {.context_length = rung,
             .concurrency = 1,
             .prompt_eval_tps = splitRate(f.prompt_eval_count, f.prompt_eval_duration),
             .generation_tps = splitRate(f.eval_count, f.eval_duration),
             .total_tokens = f.eval_count,
             .prompt_tokens = f.prompt_eval_count,
             .prompt_chars = static_cast<int64_t>(text.size()),
             .ttft_ms = outcome->first_token ? ms(*outcome->first_token - start) : 0,
             .duration_ms = ms(end - start),
             .gpu_vram_used_mb = vram.UsedMB,
             .gpu_vram_total_mb = vram.TotalMB,
             .model_offload_mb = vram.OffloadMB,
             .gpu_temp_c = stats.TempC,
             .gpu_clock_mhz = stats.ClockMHz,
             .gpu_power_w = stats.PowerW};
  c.context = std::move(f.context);
  return c;
}

}  // namespace vornami::benchmark

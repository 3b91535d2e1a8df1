// One measurement against Ollama's /api/generate: the prompt, warming the
// model at the rung's num_ctx, the streamed request with its prefill and
// decode watchdogs, one re-measure of an implausible result, the
// out-of-memory back-off on num_gpu, and unloading models.
#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "benchmark/engine.h"
#include "benchmark/internal/generate.h"
#include "benchmark/internal/watchdog.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "ollama/model_info.h"

namespace vornami::benchmark {
namespace internal {

// Optional keys are written only when they carry something, since an absent key and a zero differ
// for Ollama: no keep_alive leaves the default lifetime, while 0 asks for an unload. Null options
// and an empty context are left out as well. The tests compare whole bodies as text, so the order
// of the calls matters.
std::string GenerateBody(const std::string& model, const std::string& prompt, bool stream,
                         std::optional<int64_t> keep_alive, const GenerateOptions* options,
                         const std::vector<int64_t>& context) {
  base::json::Writer w;
  w.BeginObject().Field("model", model).Field("prompt", prompt).Field("stream", stream);
  if (keep_alive) w.Field("keep_alive", static_cast<long long>(*keep_alive));
  if (options != nullptr) {
    w.Key("options").BeginObject().Field("num_ctx", static_cast<long long>(options->num_ctx));
    // Zero stands for no cap here, so the key is left out and Ollama chooses the layer split
    // itself.
    if (options->num_gpu > 0) w.Field("num_gpu", static_cast<long long>(options->num_gpu));
    w.Field("num_predict", static_cast<long long>(options->num_predict)).EndObject();
  }
  if (!context.empty()) {
    w.Key("context").BeginArray();
    for (int64_t t : context) w.Int(t);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

namespace {

// Gives 0 for an absent or non-numeric member, so an object without counters can still be read;
// perSecond later turns a zero duration into a rate of 0.
int64_t intMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

}  // namespace

// Reads one JSON object per line until one has done set, and returns that object with the arrival
// time of the first non-empty text. on_first_token runs on the calling thread, at most once and
// between two reads, so the caller can swap its watchdogs there. A stream that ends before a done
// object is an error even if text has arrived.
base::Result<StreamOutcome> ReadGenerateStream(httpclient::Stream& stream,
                                               const std::function<void()>& on_first_token) {
  StreamOutcome out;
  std::string error_line;
  while (true) {
    // The done object carries the whole token context: several MB at the
    // largest rungs.
    auto line = stream.ReadLine(kMaxGenerateLine);
    if (!line) return base::Fail(line.error());
    // An empty optional marks the end of the stream, as opposed to the read error above.
    if (!*line) break;
    std::string_view text = base::TrimSpaceView(**line);
    if (text.empty()) continue;
    // With exceptions off, broken JSON gives a discarded value, which is not an object, so the
    // next check catches both bad text and valid JSON of another type.
    auto obj = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!obj.is_object()) {
      return base::Fail(fmt::format("decode generate response: invalid JSON {}", base::Quote(text.substr(0, 80))));
    }
    ollamaGenerateResponse r;
    if (auto it = obj.find("response"); it != obj.end() && it->is_string()) r.response = it->get<std::string>();
    if (auto it = obj.find("done"); it != obj.end() && it->is_boolean()) r.done = it->get<bool>();
    // Kept rather than returned at once: reading goes on, and the text is used if the stream ends
    // without a done object.
    if (auto it = obj.find("error"); it != obj.end() && it->is_string()) error_line = it->get<std::string>();
    r.total_duration = intMember(obj, "total_duration");
    r.load_duration = intMember(obj, "load_duration");
    r.prompt_eval_count = intMember(obj, "prompt_eval_count");
    r.prompt_eval_duration = intMember(obj, "prompt_eval_duration");
    r.eval_count = intMember(obj, "eval_count");
    r.eval_duration = intMember(obj, "eval_duration");
    if (auto it = obj.find("context"); it != obj.end() && it->is_array()) {
      for (const auto& t : *it) {
        if (t.is_number_integer()) r.context.push_back(t.get<int64_t>());
      }
    }
    // Chunks with empty text do not count as a token. This comes before the done check, so text
    // inside the done object itself still sets the time.
    if (!r.response.empty() && !out.first_token) {
      out.first_token = std::chrono::steady_clock::now();
      if (on_first_token) on_first_token();
    }
    if (r.done) {
      out.final = std::move(r);
      return out;
    }
  }
  if (!error_line.empty()) return base::Fail(error_line);
  return base::Fail("stream ended without a done object");
}

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Rounds to the nearest whole second: 500 ms becomes 1 s and 200 ms becomes 0 s.
std::string roundedSeconds(nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return base::FormatDuration(s);
}

// Durations are in nanoseconds: 64 tokens in 4,000,000,000 ns give 16 per second. A zero or
// negative duration gives 0 instead of a meaningless rate.
double perSecond(int64_t count, int64_t duration_ns) {
  if (duration_ns <= 0) return 0;
  return static_cast<double>(count) / (static_cast<double>(duration_ns) / 1e9);
}

int64_t wholeMs(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// Built on first use and then shared by the streamed and the plain calls, so a time-out set here
// would apply to both.
httpclient::Client& Engine::httpClient() {
  // No overall or header time-out: Ollama sends its headers with the first
  // token, after the prefill; the watchdogs and deadlines bound each call.
  if (!stream_client_) stream_client_ = std::make_unique<httpclient::Client>(httpclient::Options{});
  return *stream_client_;
}

// The length must match exactly. An entry with an empty prompt is passed over, so a later one for
// the same length can still serve; without a match the synthetic fill is used.
std::string Engine::promptForCtx(int64_t ctx) const {
  for (const auto& p : RealisticPrompts) {
    if (p.ContextLength == ctx && !p.Prompt.empty()) return p.Prompt;
  }
  return generatePrompt(ctx);
}

// Aims at 80% of the context, counted in characters: with the fallback of 4 characters per token
// and ctx 4096, 4 * 4096 * 0.8 is cut to 13107. Whole texts are appended in rotation until that
// size is reached, so the result may run past it by part of the last text.
std::string Engine::generatePrompt(int64_t ctx) const {
  double cpt = charsPerToken > 0 ? charsPerToken : 4.0;
  auto target = static_cast<size_t>(cpt * static_cast<double>(ctx) * 0.8);
  const auto& texts = internal::FillTexts();
  std::string out;
  out.reserve(target + 1100);
  for (size_t i = 0; out.size() < target; i = (i + 1) % texts.size()) {
    out.append(texts[i]).append("\n\n");
  }
  return out;
}

// Derives the time limits from the slowest speeds still accepted. For ctx 4096, 64 tokens and the
// fallback rates of 50 and 5 tokens per second, prefill gets 2 * 4096 / 50 = 163.84 s and decode
// 1.5 * 64 / 5 = 19.2 s, before clamping.
Engine::Budgets Engine::callBudgets(int64_t ctx) const {
  auto clamp = [&](double secs) {
    auto ns = nanoseconds(static_cast<int64_t>(secs * 1e9));
    return std::clamp<nanoseconds>(ns, Waits.DeadlineMin, Waits.DeadlineMax);
  };
  double n = NumPredict > 0 ? static_cast<double>(NumPredict) : 64;
  double s = MinGenTPS > 0 ? MinGenTPS : 5.0;
  // A configured floor wins over the measured baseline, which wins over the fixed 50.
  double r = MinPromptTPS > 0 ? MinPromptTPS : baselinePromptTPS > 0 ? baselinePromptTPS : 50.0;
  // The load allowance stays outside the clamp, and runSingleStream adds it to the prefill limit.
  // A baselineGenTPS of 0 means that no baseline is known yet, which selects the separate
  // allowance.
  return {.prefill = clamp(2 * static_cast<double>(ctx) / r),
          .decode = clamp(1.5 * n / s),
          .load_allowance = baselineGenTPS == 0 ? Waits.BaselineLoadAllowance : Waits.LoadAllowance};
}

// warmCtx is the num_ctx last warmed, or 0 for none. It is set even after a failed warm-up, so the
// next measurement at the same num_ctx does not try again; resetting it to 0 forces a new warm-up
// and skips the unload.
void Engine::warmIfNeeded(int64_t ctx) {
  if (warmCtx == ctx) return;
  if (warmCtx != 0) {
    (void)unloadModel(Model);
    waitForModelUnloaded(Model, Waits.UnloadWait);
  }
  warmup(ctx);
  warmCtx = ctx;
}

// A failure is logged and not returned, since the warm-up only keeps load time out of the
// measurement; the streamed request that follows reports its own errors.
void Engine::warmup(int64_t ctx) {
  // num_ctx and num_gpu must equal those of the measurement, because Ollama loads the model again
  // when either changes.
  internal::GenerateOptions opts{.num_predict = 8, .num_ctx = ctx, .num_gpu = gpuLayerCap};
  std::string body = internal::GenerateBody(Model, promptForCtx(std::min<int64_t>(ctx, 1024)),
                                            /*stream=*/false, std::nullopt, &opts, {});
  auto start = Clock::now();
  auto resp = httpClient().Do(Ctx.WithTimeout(Waits.Warmup),
                              {.method = "POST",
                               .url = OllamaURL + "/api/generate",
                               .headers = {{"Content-Type", "application/json"}},
                               .body = std::move(body)});
  if (!resp) {
    logx::Printf("  Warmup call failed ({}) — measured rungs may include cold-start cost",
                 resp.error().message());
    return;
  }
  if (resp->status != 200) {
    logx::Printf("  Warmup returned status {} ({}) — measured rungs may include cold-start cost",
                 resp->status, base::TrimSpace(resp->body));
    return;
  }
  logx::Printf("  Warmup complete in {:.1f}s (absorbed model load + graph capture)",
               std::chrono::duration<double>(Clock::now() - start).count());
}

// Runs one request under two timers in turn: prefill until the first non-empty text, then decode.
// A timer that expires stores its reason and cancels req_ctx, which makes the blocked call fail.
// It does no warming itself, so without warmIfNeeded before it the model load counts towards
// ttft_ms.
base::Result<TestPoint> Engine::runSingleStream(int64_t ctx) {
  const std::string prompt = promptForCtx(ctx);
  internal::GenerateOptions opts{.num_predict = NumPredict, .num_ctx = ctx, .num_gpu = gpuLayerCap};
  std::string body = internal::GenerateBody(Model, prompt, /*stream=*/true, std::nullopt, &opts, {});
  const Budgets budgets = callBudgets(ctx);

  base::Context req_ctx = Ctx.WithCancel();
  // Declared before the watchdogs because their callbacks refer to it: they are destroyed first,
  // which joins their threads.
  internal::StopReason stop;
  auto fail = [&](const base::Error& err) -> base::Result<TestPoint> {
    // A stored reason takes the place of the call's own error, which would describe the cancelled
    // request and not the limit that was passed.
    std::string reason = stop.Load();
    std::string text = reason.empty() ? err.message() : reason;
    return base::Fail(base::Error(text));
  };

  const nanoseconds prefill_limit = budgets.prefill + budgets.load_allowance;
  internal::Watchdog prefill_watchdog(prefill_limit, [&stop, req_ctx, prefill_limit] {
    // Stored before the cancel, so the measuring thread finds the reason once its call fails.
    stop.Store(fmt::format("prefill below floor: no first token in {}", roundedSeconds(prefill_limit)));
    req_ctx.Cancel();
  });
  // Stays null if no text arrives, hence the check before it is stopped below.
  std::unique_ptr<internal::Watchdog> decode_watchdog;
  struct Ending {
    // Cancels the request on every way out, which also ends the watchdogs'
    // reason to act.
    base::Context ctx;
    ~Ending() { ctx.Cancel(); }
  } ending{req_ctx};

  const auto start = Clock::now();
  auto stream = httpClient().Open(req_ctx, {.method = "POST",
                                            .url = OllamaURL + "/api/generate",
                                            .headers = {{"Content-Type", "application/json"}},
                                            .body = std::move(body)});
  if (!stream) {
    prefill_watchdog.Stop();
    return fail(stream.error());
  }
  if ((*stream)->status() != 200) {
    // The prefill timer is still running here, so it also bounds the reading of the error body.
    auto text = (*stream)->ReadAll();
    prefill_watchdog.Stop();
    if (!text) return fail(text.error());
    return base::Fail(fmt::format("status {}: {}", (*stream)->status(), *text));
  }
  const nanoseconds decode_limit = budgets.decode;
  auto outcome = internal::ReadGenerateStream(**stream, [&] {
    // Stopped before the decode timer starts, so a long decode cannot be reported as a slow
    // prefill.
    prefill_watchdog.Stop();
    decode_watchdog = std::make_unique<internal::Watchdog>(decode_limit, [&stop, req_ctx, decode_limit] {
      stop.Store(fmt::format("generation below floor: decode exceeded {}", roundedSeconds(decode_limit)));
      req_ctx.Cancel();
    });
  });
  // Needed here too, since the callback does not run when no text arrives. Stop joins the thread,
  // so a timer already firing has stored its reason before fail looks for it.
  prefill_watchdog.Stop();
  if (decode_watchdog) decode_watchdog->Stop();
  const auto end = Clock::now();
  (*stream)->Close();
  if (!outcome) return fail(outcome.error());

  const auto& f = outcome->final;
  // Queried after end is taken, so the time these take stays out of duration_ms.
  gpuVRAMInfo vram = readVRAM();
  GPUStats stats = getGPUStats();
  return TestPoint{
      .context_length = ctx,
      .concurrency = 1,
      .prompt_eval_tps = perSecond(f.prompt_eval_count, f.prompt_eval_duration),
      .generation_tps = perSecond(f.eval_count, f.eval_duration),
      .total_tokens = f.eval_count,
      .prompt_tokens = f.prompt_eval_count,
      .prompt_chars = static_cast<int64_t>(prompt.size()),
      .ttft_ms = outcome->first_token ? wholeMs(*outcome->first_token - start) : 0,
      .duration_ms = wholeMs(end - start),
      .gpu_vram_used_mb = vram.UsedMB,
      .gpu_vram_total_mb = vram.TotalMB,
      .model_offload_mb = vram.OffloadMB,
      .gpu_layer_cap = gpuLayerCap,
      .gpu_temp_c = stats.TempC,
      .gpu_clock_mhz = stats.ClockMHz,
      .gpu_power_w = stats.PowerW,
  };
}

// Returns why a result cannot be believed, or an empty string. A base or gen of 0 switches off the
// two relative checks. With a base of 40 the limits are 120 and 0.8, so 130 and 0.7 are rejected
// while exactly 120 passes.
std::string Engine::validateMeasurement(double gen, double prompt, double base) {
  if (gen > 2000) return fmt::format("generation {:.1f} tok/s exceeds believable ceiling {:.0f} tok/s", gen, 2000.0);
  if (prompt > 100000) {
    return fmt::format("prompt-eval {:.1f} tok/s exceeds believable ceiling {:.0f} tok/s", prompt, 100000.0);
  }
  if (base > 0 && gen > 0 && gen > 3 * base) {
    return fmt::format(
        "generation {:.1f} tok/s is {:.1f}x the baseline {:.1f} tok/s — decode cannot speed up with context",
        gen, gen / base, base);
  }
  if (base > 0 && gen > 0 && gen < 0.02 * base) {
    return fmt::format("generation {:.1f} tok/s is a tiny fraction of the baseline {:.1f} tok/s — degenerate sample",
                       gen, base);
  }
  return "";
}

// Errors are returned at once; a result that validateMeasurement rejects is measured one more
// time, and a second rejection becomes an error.
base::Result<TestPoint> Engine::runSingle(int64_t ctx) {
  warmIfNeeded(ctx);
  auto point = runSingleStream(ctx);
  if (!point) return point;
  std::string reason = validateMeasurement(point->generation_tps, point->prompt_eval_tps, baselineGenTPS);
  if (reason.empty()) return point;
  logx::Printf("  Implausible measurement at ctx={} ({}) — reloading and retrying once", ctx, reason);
  // Without this reset warmIfNeeded would return early, as warmCtx already equals ctx.
  warmCtx = 0;
  warmIfNeeded(ctx);
  point = runSingleStream(ctx);
  if (!point) return point;
  reason = validateMeasurement(point->generation_tps, point->prompt_eval_tps, baselineGenTPS);
  if (reason.empty()) return point;
  return base::Fail(fmt::format("implausible measurement at ctx={}: {}", ctx, reason));
}

// The text is lower-cased first, so a new needle must be written in lower case. The word
// "implausible" is tested before the needles, which keeps the failures built by runSingle out of
// the back-off.
bool Engine::isMemoryPressureErr(const base::Error* err) {
  if (err == nullptr) return false;
  std::string text = base::ToLower(err->message());
  if (text.find("implausible") != std::string::npos) return false;
  for (std::string_view needle : {"out of memory", "cudamalloc", "cuda0 buffer", "failed to allocate"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Gives the next lower num_gpu, where 0 means that nothing is left to try. From a cap it takes
// 80%, cut down: 14, 11, 8. Without one it starts a tenth below blockCount, or lower if only part
// of the model sat on the GPU: 36 blocks at 0.5 give min(33, 0.8 * 18) = 14.
int64_t Engine::nextGpuLayerCap(int64_t current) const {
  int64_t next = 0;
  if (current > 0) {
    int64_t c = static_cast<int64_t>(0.8 * static_cast<double>(current));
    next = c < current ? c : current - 1;
  } else {
    next = blockCount > 0 ? blockCount - std::max<int64_t>(blockCount / 10, 1) : 32;
    if (gpuFraction > 0 && blockCount > 0) {
      auto resident = static_cast<int64_t>(gpuFraction * static_cast<double>(blockCount));
      next = std::min(next, static_cast<int64_t>(0.8 * static_cast<double>(resident)));
    }
  }
  return std::max<int64_t>(next, 0);
}

// Lowers gpuLayerCap after memory errors, for at most three retries per call and while
// reloadsLeft, which is shared between calls, lasts. The cap stays lowered afterwards, so later
// measurements start from it.
base::Result<TestPoint> Engine::runSingleWithBackoff(int64_t ctx, bool offload_seen) {
  auto point = runSingle(ctx);
  if (point || !offload_seen || !isMemoryPressureErr(&point.error())) return point;
  for (int retry = 0; retry < 3 && reloadsLeft > 0; ++retry) {
    int64_t cap = nextGpuLayerCap(gpuLayerCap);
    if (cap == 0) break;
    gpuLayerCap = cap;
    --reloadsLeft;
    // warmCtx tracks num_ctx alone, so the new num_gpu would otherwise get no warm-up.
    warmCtx = 0;
    logx::Printf("  ctx={} OOM under offload ({}) — retrying with num_gpu={} ({} reload(s) left)", ctx,
                 point.error().message(), cap, reloadsLeft);
    point = runSingle(ctx);
    if (point || !isMemoryPressureErr(&point.error())) return point;
  }
  return point;
}

// Best effort: if the list cannot be fetched, nothing is unloaded and the run goes on.
void Engine::unloadOtherModels() {
  auto loaded = ollama::ListRunning(Ctx, OllamaURL, Waits.ListLoaded);
  if (!loaded) return;
  for (const auto& m : *loaded) {
    if (m.name == Model || m.model == Model) continue;
    logx::Printf("Unloading model {} to free VRAM...", m.name);
    if (unloadModel(m.name)) logx::Printf("  Unloaded {} (was using {}MB VRAM)", m.name, m.size_vram / 1048576);
  }
}

// An empty prompt with keep_alive 0 makes Ollama drop the model without generating.
bool Engine::unloadModel(const std::string& name) {
  std::string body = internal::GenerateBody(name, "", /*stream=*/false, 0, nullptr, {});
  auto resp = httpClient().Do(Ctx.WithTimeout(Waits.Unload),
                              {.method = "POST",
                               .url = OllamaURL + "/api/generate",
                               .headers = {{"Content-Type", "application/json"}},
                               .body = std::move(body)});
  if (!resp) {
    logx::Printf("  Failed to unload {}: {}", name, resp.error().message());
    return false;
  }
  return true;
}

// Returns no result: callers go on whether the model has gone, the limit has passed or the sleep
// was cut short.
void Engine::waitForModelUnloaded(const std::string& name, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto running = ollama::ProbeRunning(Ctx, OllamaURL, name, Waits.OllamaQuery);
    // A failed probe ends the wait as well, like a model that is no longer listed or holds no
    // VRAM.
    if (!running || !running->has_value() || (*running)->VRAM == 0) return;
    if (!Ctx.SleepFor(Waits.UnloadPoll)) return;
  }
}

}  // namespace vornami::benchmark

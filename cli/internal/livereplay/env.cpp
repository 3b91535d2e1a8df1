// Environment samples and the per-turn metrics, in the run's log and in the
// transcript's text form.
#include "livereplay/env.h"

#include <thread>

#include "base/json_record.h"
#include "livereplay/records.h"
#include "ollama/model_info.h"
#include "ollama/settings.h"
#include "optimize/config.h"
#include "optimize/trace.h"
#include "sysload/sysload.h"

namespace vornami::livereplay {

namespace {

// Samples the machine, the model and the Ollama settings into snapshot structs, works out the
// timing of a turn, and turns all of it into JSON, log lines and transcript text. The Collect
// functions fill the structs, and a probe that fails leaves the fields at their defaults instead
// of stopping the run. The line builders are shared by the Log and Format functions, so log and
// transcript show the same figures in the same form. Negative temperatures and clock rates are
// taken as no reading and are left out of the text.
std::string toolchainVersion() {
#if defined(__clang__)
  // Clang defines __GNUC__ too, so it has to be tested first, or its builds would be reported as
  // gcc.
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

// Chosen when the program is compiled, so it names the target of the build. Any target other than
// Windows and Apple's is reported as linux.
std::string osName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// Cuts off the part below a millisecond instead of rounding: 1.9996 seconds after the epoch gives
// 1999.
int64_t epochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string cpuText(const EnvSnapshot& s) {
  if (s.CPUModel.empty()) return fmt::format("({} cores)", s.CPUCores);
  return fmt::format("{} ({} cores)", s.CPUModel, s.CPUCores);
}

// Optional parts are added only when there is a reading. Temperature and clock use >= 0, since
// zero is a valid value and a negative one marks a missing reading, while a VRAM total below 1 is
// left out. Callers skip the whole line when the model name is empty.
std::string gpuLine(const EnvSnapshot& s) {
  std::string line = fmt::format("  GPU:       {}", s.GPUModel);
  if (s.GPUVRAMTotal >= 1) line += fmt::format(" {}MB", s.GPUVRAMTotal);
  if (s.GPUTempC >= 0) line += fmt::format(", {}°C", s.GPUTempC);
  if (!s.GPUPerfState.empty()) line += fmt::format(", {}", s.GPUPerfState);
  if (s.GPUClockMHz >= 0) line += fmt::format(", clk {}MHz", s.GPUClockMHz);
  if (!s.GPUThrottleReason.empty()) line += fmt::format(" [throttle: {}]", s.GPUThrottleReason);
  return line;
}

std::string hardwareLine(const EnvSnapshot& s) { return fmt::format("  Hardware:  {}, {}MB RAM", cpuText(s), s.RAMTotalMB); }
std::string softwareLine(const EnvSnapshot& s) {
  return fmt::format("  Software:  {} {}, {}, ollama {}", s.OS, s.Kernel, s.ToolchainVersion, s.OllamaVersion);
}
// An empty cache type is shown as f16 here only. The JSON form keeps the empty string, so the two
// outputs differ on purpose of the reader: text shows the effective name, JSON the stored value.
std::string ollamaLine(const EnvSnapshot& s) {
  return fmt::format("  Ollama:    flash_attn={} kv_cache={} parallel={} ctx={} seed={}", s.FlashAttention,
                     s.KVCacheType.empty() ? "f16" : s.KVCacheType, s.NumParallel, s.ContextLength, s.Seed);
}
std::string baselineLine(const EnvSnapshot& s) {
  return fmt::format("  Baseline:  cpu={:.2f} gpu={}% vram={}/{}MB ram={}/{}MB swap={}/{}MB", s.BaselineCPULoad,
                     s.BaselineGPUUtil, s.BaselineGPUVRAMUsed, s.GPUVRAMTotal, s.BaselineRAMUsedMB, s.RAMTotalMB,
                     s.BaselineSwapUsedMB, s.BaselineSwapTotalMB);
}
// Starts with ", " because it is appended to the quantization. The VRAM part also needs a known
// total, as it is shown as a ratio. A size of 5120, 4096 of 8192 in VRAM and a partly loaded model
// give ", 5120MB, VRAM: 4096/8192MB, offload: partial".
std::string modelDetail(const EnvSnapshot& s) {
  std::string out;
  if (s.ModelSizeMB >= 1) out += fmt::format(", {}MB", s.ModelSizeMB);
  if (s.ModelVRAMMB >= 0 && s.GPUVRAMTotal > 0) out += fmt::format(", VRAM: {}/{}MB", s.ModelVRAMMB, s.GPUVRAMTotal);
  out += fmt::format(", offload: {}", s.ModelOffloaded ? "partial" : "full");
  return out;
}

// Sizes are divided by 1024 as doubles, so 1536 bytes show as 1.5KB. The thinking budget appears
// only when thinking is on.
std::string shapeLine(const TurnRequestShape& s) {
  const std::string thinking = s.ThinkingEnabled ? fmt::format("on({})", s.ThinkingBudget) : "off";
  return fmt::format("  [shape] payload={:.1f}KB system={:.1f}KB tools={} msgs={} thinking={} est_tokens={}",
                     static_cast<double>(s.PayloadBytes) / 1024, static_cast<double>(s.SystemPromptBytes) / 1024,
                     s.ToolCount, s.MessageCount, thinking, s.EstInputTokens);
}
std::string perfLine(const TurnPerf& p) {
  return fmt::format("  [perf]  ttft={}ms wall={}ms tokens={}+{} tok/s={:.1f} cumulative_in={}", p.TTFTMs,
                     p.WallTimeMs, p.PromptTokens, p.OutputTokens, p.OutputTokPerSec, p.CumulativeInputTok);
}
// The turn sample holds no RAM total, so it is computed as used plus available: 6000 and 10000
// give "ram=6000/16000MB". withCPU lets the log show the CPU temperature while the transcript
// leaves it out.
std::string turnEnvLine(const TurnEnvSnapshot& e, bool withCPU) {
  std::string line = fmt::format("  [env]   gpu={}% vram={}MB ram={}/{}MB swap={}MB", e.GPUUtilPct, e.GPUVRAMUsed,
                                 e.RAMUsedMB, e.RAMUsedMB + e.RAMAvailMB, e.SwapUsedMB);
  if (e.GPUTempC >= 0) line += fmt::format(" gpu_temp={}°C", e.GPUTempC);
  if (e.GPUClockMHz >= 0) line += fmt::format(" clk={}MHz", e.GPUClockMHz);
  if (withCPU && e.CPUTempC >= 0) line += fmt::format(" cpu_temp={}°C", e.CPUTempC);
  return line;
}

// All three must be unset. A plan that fired with a score of 0 is still reported.
bool noPlanningSignals(const optimize::RequestTrace& t) {
  return t.PlanningScore == 0 && t.PlanningSignals.empty() && !t.PlanningFired;
}

std::string joinSignals(const std::vector<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : ", ") + x;
  return out;
}

}  // namespace

// Writes one complete object into the caller's writer, so it can be nested in a larger document.
// Empty GPU texts are left out, but numbers are written even when they hold the value for no
// reading, so a consumer has to treat a negative temperature as missing.
void EnvSnapshot::ToJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Field("cpu_model", CPUModel);
  w.Field("cpu_cores", CPUCores);
  w.Field("ram_total_mb", RAMTotalMB);
  base::json::OmitEmpty(w, "gpu_model", GPUModel);
  w.Field("gpu_vram_total_mb", GPUVRAMTotal);
  base::json::OmitEmpty(w, "gpu_vendor", GPUVendor);
  w.Field("os", OS);
  w.Field("kernel", Kernel);
  w.Field(kToolchainVersionKey, ToolchainVersion);
  w.Field("ollama_version", OllamaVersion);
  w.Field("model_family", ModelFamily);
  w.Field("model_param_size", ModelParamSize);
  w.Field("model_quantization", ModelQuantization);
  w.Field("model_default_ctx", ModelDefaultCtx);
  w.Field("model_size_mb", ModelSizeMB);
  w.Field("model_vram_mb", ModelVRAMMB);
  w.Field("model_offloaded", ModelOffloaded);
  w.Field("flash_attention", FlashAttention);
  w.Field("kv_cache_type", KVCacheType);
  w.Field("num_parallel", NumParallel);
  w.Field("context_length", ContextLength);
  w.Field("seed", Seed);
  w.Field("baseline_cpu_load", BaselineCPULoad);
  w.Field("baseline_gpu_util_pct", BaselineGPUUtil);
  w.Field("baseline_gpu_vram_used_mb", BaselineGPUVRAMUsed);
  w.Field("baseline_ram_used_mb", BaselineRAMUsedMB);
  w.Field("baseline_ram_avail_mb", BaselineRAMAvailMB);
  w.Field("baseline_swap_used_mb", BaselineSwapUsedMB);
  w.Field("baseline_swap_total_mb", BaselineSwapTotalMB);
  w.Field("gpu_temp_c", GPUTempC);
  w.Field("cpu_temp_c", CPUTempC);
  w.Field("gpu_clock_mhz", GPUClockMHz);
  base::json::OmitEmpty(w, "gpu_perf_state", GPUPerfState);
  base::json::OmitEmpty(w, "gpu_throttle_reason", GPUThrottleReason);
  w.EndObject();
}

std::string EnvSnapshot::ToJSON() const {
  base::json::Writer w;
  ToJSON(w);
  return w.Take();
}

void TurnEnvSnapshot::ToJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Field("turn", Turn);
  w.Field("gpu_util_pct", GPUUtilPct);
  w.Field("gpu_vram_used_mb", GPUVRAMUsed);
  w.Field("ollama_vram_mb", OllamaVRAM);
  w.Field("ram_used_mb", RAMUsedMB);
  w.Field("ram_avail_mb", RAMAvailMB);
  w.Field("swap_used_mb", SwapUsedMB);
  w.Field("gpu_temp_c", GPUTempC);
  w.Field("cpu_temp_c", CPUTempC);
  w.Field("gpu_clock_mhz", GPUClockMHz);
  w.EndObject();
}

std::string TurnEnvSnapshot::ToJSON() const {
  base::json::Writer w;
  ToJSON(w);
  return w.Take();
}

// Returns an empty string when the command fails, so a snapshot can be taken without uname. The
// line feed that uname prints is trimmed off, as the result is placed in the middle of the
// software line.
std::string getKernel(base::ProcessRunner& runner) {
  auto out = base::RunOutput(runner, base::Context::Background(), {"uname", "-r"}, std::chrono::seconds(5));
  if (!out) return "";
  std::string s = *out;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  // b is at most s.size(), and substr accepts that position and returns an empty string, so output
  // of blanks alone does not throw.
  return s.substr(b);
}

// The baseline figures describe the load at the moment of the call, so it belongs before the
// requests whose effect is to be measured. The probes do not depend on each other, and none of
// their failures is reported to the caller.
EnvSnapshot CollectEnvSnapshot(std::string_view ollamaURL, std::string_view model, std::string_view ollamaVersion,
                               base::ProcessRunner& runner) {
  EnvSnapshot s;
  s.OS = osName();
  s.ToolchainVersion = toolchainVersion();
  s.OllamaVersion = std::string(ollamaVersion);
  // The standard allows 0 here when the number of cores cannot be determined, and that 0 is
  // recorded as it is.
  s.CPUCores = static_cast<int64_t>(std::thread::hardware_concurrency());
  s.GPUModel = sysload::GetGPUModel(runner);
  s.Kernel = getKernel(runner);
  const auto gpu = sysload::GetGPUState(runner);
  s.BaselineGPUUtil = gpu.UtilPct;
  s.BaselineGPUVRAMUsed = gpu.VRAMUsed;
  s.GPUVRAMTotal = gpu.VRAMTotal;
  s.GPUVendor = gpu.Vendor;
  s.GPUTempC = sysload::GetGPUTemp(runner);
  const auto clock = sysload::GetGPUClockAndThrottle(runner);
  s.GPUClockMHz = clock.GraphicsMHz;
  s.GPUPerfState = clock.PState;
  s.GPUThrottleReason = clock.ThrottleReason;
  const auto ctx = base::Context::Background();
  if (auto info = ollama::ProbeModel(ctx, ollamaURL, model)) {
    s.ModelFamily = info->Family;
    s.ModelParamSize = info->ParamSize;
    s.ModelQuantization = info->Quantization;
    s.ModelDefaultCtx = info->NumCtx;
  }
  // Two levels are checked before the double dereference: the probe itself may fail, or it may
  // succeed without finding the model among the running ones. In both cases size, VRAM and offload
  // keep their defaults.
  if (auto running = ollama::ProbeRunning(ctx, ollamaURL, model); running && running->has_value()) {
    const auto& r = **running;
    // Bytes to units of 1,048,576 by integer division, rounded down: 5,000,000,000 bytes become
    // 4768.
    s.ModelVRAMMB = r.VRAM / (1 << 20);
    if (r.TotalSize > 0) {
      s.ModelSizeMB = r.TotalSize / (1 << 20);
      // Compared in bytes rather than in the rounded figures, so a model that lacks less than one
      // megabyte in VRAM still counts as offloaded.
      s.ModelOffloaded = r.VRAM < r.TotalSize;
    }
  }
  // DetectEnv is not given ollamaURL, so these settings are not tied to the server that was probed
  // above.
  const auto env = ollama::DetectEnv();
  s.FlashAttention = env.FlashAttention;
  s.KVCacheType = env.KVCacheType;
  s.NumParallel = env.NumParallel;
  s.ContextLength = env.ContextLength;
  return s;
}

TurnEnvSnapshot CollectTurnEnv(int turn, std::string_view ollamaURL, base::ProcessRunner& runner) {
  TurnEnvSnapshot t;
  t.Turn = turn;
  const auto gpu = sysload::GetGPUState(runner);
  t.GPUUtilPct = gpu.UtilPct;
  t.GPUVRAMUsed = gpu.VRAMUsed;
  // When the server cannot be asked, the field keeps its default and the remaining samples are
  // still taken.
  if (auto vram = sysload::GetOllamaVRAM(base::Context::Background(), ollamaURL)) t.OllamaVRAM = *vram;
  t.GPUTempC = sysload::GetGPUTemp(runner);
  t.GPUClockMHz = sysload::GetGPUClockAndThrottle(runner).GraphicsMHz;
  return t;
}

// Derives durations and speed from three points in time. With the first token after 500 ms, the
// last after 2500 ms and 100 output tokens, generation took 2000 ms and the speed is 50 tokens per
// second. The running input total is stored as given, so the caller has to add it up.
TurnPerf CollectTurnPerf(int turn, std::chrono::system_clock::time_point requestStart,
                         std::optional<std::chrono::system_clock::time_point> firstToken,
                         std::chrono::system_clock::time_point finalToken, int64_t promptTokens,
                         int64_t outputTokens, int64_t cumulativeInput) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  TurnPerf p;
  p.Turn = turn;
  p.RequestStartMs = epochMs(requestStart);
  p.FinalTokenMs = epochMs(finalToken);
  p.WallTimeMs = duration_cast<milliseconds>(finalToken - requestStart).count();
  p.PromptTokens = promptTokens;
  p.OutputTokens = outputTokens;
  p.CumulativeInputTok = cumulativeInput;
  // Without a first token the time to it keeps its default, and the speed below is then taken over
  // the whole wall time: 100 tokens in 2500 ms give 40 per second.
  if (firstToken) {
    p.FirstTokenMs = epochMs(*firstToken);
    p.TTFTMs = duration_cast<milliseconds>(*firstToken - requestStart).count();
  }
  // A first token within the first millisecond is cut to 0 and takes the other branch, which
  // divides by the wall time.
  if (p.TTFTMs >= 1 && p.OutputTokens >= 1) {
    const int64_t gen = p.WallTimeMs - p.TTFTMs;
    // When first and last token fall into the same millisecond there is no span to divide by, and
    // the speed keeps its default. The branch below is not tried in that case.
    if (gen > 0) p.OutputTokPerSec = static_cast<double>(p.OutputTokens) / (static_cast<double>(gen) / 1000.0);
  } else if (p.WallTimeMs > 0 && p.OutputTokens > 0) {
    p.OutputTokPerSec = static_cast<double>(p.OutputTokens) / (static_cast<double>(p.WallTimeMs) / 1000.0);
  }
  return p;
}

void LogEnvSnapshot(replayLogger& logger, const EnvSnapshot* s) {
  logger.Helper();
  if (s == nullptr) return;
  logger.Logf("=== Environment ===");
  // Finished lines are passed as an argument, not as the format. A brace in a GPU or model name
  // would otherwise be read as a placeholder.
  logger.Logf("{}", hardwareLine(*s));
  if (!s->GPUModel.empty()) logger.Logf("{}", gpuLine(*s));
  if (s->CPUTempC >= 0) logger.Logf("  CPU temp:  {}°C", s->CPUTempC);
  logger.Logf("{}", softwareLine(*s));
  std::string model = fmt::format("  Model:     {}/{}", s->ModelFamily, s->ModelParamSize);
  // The detail text begins with a comma, so it is added only behind a known quantization and
  // inside the same brackets.
  if (!s->ModelQuantization.empty()) model += fmt::format(" ({}{})", s->ModelQuantization, modelDetail(*s));
  logger.Logf("{}", model);
  logger.Logf("{}", ollamaLine(*s));
  logger.Logf("{}", baselineLine(*s));
}

// Null gives an empty string, which can be appended without a test. Unlike the log, this form
// leaves out the CPU temperature and the model's family and parameter size.
std::string FormatEnvForTranscript(const EnvSnapshot* s) {
  if (s == nullptr) return "";
  std::string out = "── Environment ──\n";
  out += hardwareLine(*s) + "\n";
  if (!s->GPUModel.empty()) out += gpuLine(*s) + "\n";
  out += softwareLine(*s) + "\n";
  out += fmt::format("  Model:     {}{}\n", s->ModelQuantization, modelDetail(*s));
  out += ollamaLine(*s) + "\n";
  out += baselineLine(*s) + "\n";
  return out;
}

// Each pointer may be null, and its line is then left out. The order of shape, perf and env is the
// same as in the transcript.
void LogTurnMetrics(replayLogger& logger, const TurnEnvSnapshot* env, const TurnPerf* perf,
                    const TurnRequestShape* shape) {
  logger.Helper();
  if (shape != nullptr) logger.Logf("{}", shapeLine(*shape));
  if (perf != nullptr) logger.Logf("{}", perfLine(*perf));
  if (env != nullptr) logger.Logf("{}", turnEnvLine(*env, true));
}

std::string FormatTurnMetricsForTranscript(const TurnEnvSnapshot* env, const TurnPerf* perf,
                                           const TurnRequestShape* shape) {
  std::string out;
  if (shape != nullptr) out += shapeLine(*shape) + "\n";
  if (perf != nullptr) {
    out += perfLine(*perf) + "\n";
    // Retries are written to the transcript only. The summaries depend on the count, so with a
    // RetryCount of 0 they are not printed.
    if (perf->RetryCount > 0) {
      out += fmt::format("  [retry] {} retries ({}ms)\n", perf->RetryCount, perf->RetryDurationMs);
      for (const auto& r : perf->RetrySummaries) {
        // If either value is above 0, both are shown: a temperature of 0.7 alone gives " temp=0.7
        // pp=0.0".
        const std::string sampling = (r.TempApplied > 0 || r.PPApplied > 0)
                                         ? fmt::format(" temp={:.1f} pp={:.1f}", r.TempApplied, r.PPApplied)
                                         : "";
        out += fmt::format("  [retry]   {} #{}: {}ms thinking={} text={}{} recovered={}\n", r.Type, r.Attempt,
                           r.DurationMs, r.ThinkingTokens, r.TextTokens, sampling, r.Recovered);
      }
    }
  }
  if (env != nullptr) out += turnEnvLine(*env, false) + "\n";
  return out;
}

// The order of the tests decides the reason shown. DisablePlanning comes before PlanningEnabled,
// so a config with both set is reported as disabled by the kill switch.
void LogPlanningConfig(replayLogger& logger, const optimize::OptimizeConfig* cfg) {
  logger.Helper();
  logger.Logf("=== Planning ===");
  if (cfg == nullptr) {
    logger.Logf("  Status: unknown (no config)");
  } else if (cfg->DisablePlanning) {
    logger.Logf("  Status: DISABLED ({})", "kill switch active (DisablePlanning=true)");
  } else if (!cfg->PlanningEnabled) {
    logger.Logf("  Status: DISABLED ({})", "not enabled in config");
  } else {
    logger.Logf("  Status: ENABLED");
  }
}

// A null trace logs nothing, while a trace without signals logs one line saying so. Beyond the
// first line, each part appears only when it has a value.
void LogPlanningResult(replayLogger& logger, const optimize::RequestTrace* t) {
  logger.Helper();
  if (t == nullptr) return;
  if (noPlanningSignals(*t)) {
    logger.Logf("  [planning] No planning signals detected");
    return;
  }
  logger.Logf("  [planning] fired={} score={} mode={}", t->PlanningFired, t->PlanningScore,
              t->PlanningMode.empty() ? "guidance" : t->PlanningMode);
  if (!t->PlanningSignals.empty()) logger.Logf("  [planning] signals: {}", joinSignals(t->PlanningSignals));
  if (t->PlanningGuidanceMs > 0) logger.Logf("  [planning] guidance_time={}ms", t->PlanningGuidanceMs);
  if (!t->PlanningError.empty()) logger.Logf("  [planning] error: {}", t->PlanningError);
  if (!t->PlanningGuidance.empty()) {
    // The count is the length stored in the trace, not the size of the text printed below it.
    logger.Logf("  [planning] guidance ({} chars):", t->PlanningGuidanceLen);
    size_t pos = 0;
    const std::string& g = t->PlanningGuidance;
    // The <= lets the loop run once more at the very end, so "a\n" is logged as "a" and an empty
    // line. It still ends, because after the last piece pos is one past the size.
    while (pos <= g.size()) {
      size_t nl = g.find('\n', pos);
      if (nl == std::string::npos) nl = g.size();
      logger.Logf("  [planning]   {}", std::string_view(g).substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
}

// The status comes from the caller's flag and not from the trace, so it is written even when the
// trace is null. The planning mode appears in the log only.
std::string FormatPlanningForTranscript(bool planningEnabled, const optimize::RequestTrace* t) {
  std::string out = "── Planning ──\n";
  out += planningEnabled ? "  Status: ENABLED\n" : "  Status: DISABLED\n";
  if (t == nullptr) return out;
  if (noPlanningSignals(*t)) return out + "  No planning signals detected\n";
  out += fmt::format("  Fired: {}\n  Score: {}\n", t->PlanningFired, t->PlanningScore);
  if (!t->PlanningSignals.empty()) out += fmt::format("  Signals: {}\n", joinSignals(t->PlanningSignals));
  if (t->PlanningGuidanceMs > 0) out += fmt::format("  Guidance time: {}ms\n", t->PlanningGuidanceMs);
  if (!t->PlanningError.empty()) out += fmt::format("  Error: {}\n", t->PlanningError);
  if (!t->PlanningGuidance.empty()) {
    out += fmt::format("  Guidance ({} chars):\n", t->PlanningGuidanceLen);
    size_t pos = 0;
    const std::string& g = t->PlanningGuidance;
    // Splits in the same way as the log does, so the two must be changed together if they are to
    // show the same lines.
    while (pos <= g.size()) {
      size_t nl = g.find('\n', pos);
      if (nl == std::string::npos) nl = g.size();
      out += fmt::format("    {}\n", std::string_view(g).substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  return out;
}

}  // namespace vornami::livereplay

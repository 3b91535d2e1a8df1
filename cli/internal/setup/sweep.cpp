/*
 * Benchmarks models under the machine-wide lock: one ad-hoc model, or the network's tiers in a
 * sweep. A sweep fetches the tiers, screens them against the hardware, plans what is still due and
 * passes each remaining tier to runTier, which gets the model in place, runs the engine and stores
 * result and classification. A tier's failure becomes a status for OnTierDone and a log line, so
 * the loop goes on; lock and ad-hoc failures are returned. Skip markers on disk carry decisions
 * over to later sweeps. The engine call and the lock options can be replaced through globals
 * behind one mutex.
 */
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "logx/logx.h"
#include "ollama/client.h"
#include "setup/setup.h"
#include "setup/testing.h"

namespace vornami::setup {

namespace {

// Guards the two overrides below. An empty function means the real engine, an empty optional the
// default lock options.
std::mutex g_seam_mu;
testing::EngineRunFunc g_engine_run;
std::optional<BenchLockOptions> g_lock_options;

base::Result<benchmark::Result> runEngine(benchmark::Engine& engine) {
  testing::EngineRunFunc run;
  {
    // The function is copied under the mutex and called outside it, so a long run does not block
    // whoever sets or clears the override.
    std::lock_guard lock(g_seam_mu);
    run = g_engine_run;
  }
  if (run) return run(engine);
  return engine.Run();
}

BenchLockOptions runLockOptions() {
  std::lock_guard lock(g_seam_mu);
  return g_lock_options.value_or(BenchLockOptions{});
}

// `result` is set for "ok" and "failed", where the engine measured something, and empty for
// "not_pulled" and "error".
struct TierOutcome {
  std::optional<benchmark::Result> result;
  TierStatus status;
};

// Makes `model` usable under that name. With a variant, the variant is what gets looked up and
// downloaded, and `model` becomes an alias for it. An unreachable Ollama, a refused download and a
// failed pull all give false, with the cause only in the log.
bool ensureModelPresent(const RunRequest& req, const std::string& model, const std::string& variant) {
  const std::string pull_name = variant.empty() ? model : variant;
  const std::string url = req.ollamaAddr();
  auto ctx = base::Context::Background();
  auto needs = ollama::NeedsPull(ctx, url, pull_name);
  if (!needs) {
    logx::Printf("[sweep] Ollama not reachable for {} ({})", pull_name, needs.error().message());
    return false;
  }
  if (*needs) {
    // No callback counts as a refusal. The size is passed as 0, so the callback cannot judge the
    // download by it.
    bool consent = req.PullConsent ? req.PullConsent(pull_name, 0) : false;
    if (!consent) {
      logx::Printf("[sweep] {} not available locally — skipping (re-run with --pull to download the pinned build {})",
                   model, base::Quote(pull_name));
      return false;
    }
    if (pull_name == model) {
      logx::Printf("[sweep] pulling {}...", model);
    } else {
      logx::Printf("[sweep] pulling relay variant {}, serving as {}...", base::Quote(pull_name), base::Quote(model));
    }
  } else {
    // A variant that is already local still goes on to the alias step, because the engine asks for
    // `model` and not for the variant.
    if (pull_name == model) return true;
    logx::Printf("[sweep] aliasing relay variant {} to {}...", base::Quote(pull_name), base::Quote(model));
  }
  auto st = ollama::EnsureModelAlias(ctx, url, pull_name, model,
                                     [](const std::string& status, int64_t completed, int64_t total) {
                                       // Status updates without a total would divide by zero. The
                                       // leading \r redraws the percentage on one line, which the
                                       // newline after the call ends.
                                       if (total < 1) return;
                                       std::fputs(fmt::format("\r  {}: {:.1f}%", status,
                                                              static_cast<double>(completed) /
                                                                  static_cast<double>(total) * 100)
                                                      .c_str(),
                                                  stdout);
                                       std::fflush(stdout);
                                     });
  if (!st) {
    logx::Printf("[sweep] failed to pull {}: {}", model, st.error().message());
    return false;
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return true;
}

// Sets the context lengths to test. MaxCtx 20000 gives 4096, 8192 and 16384; below 1 the model's
// own defaults apply.
void fillLadder(const RunRequest& req, const std::string& model, benchmark::Engine& engine) {
  if (req.MaxCtx < 1) {
    benchmark::BenchmarkDefaults d = benchmark::DefaultConfigForModel(req.ollamaAddr(), model);
    engine.ContextLengths = d.ContextLengths;
  } else {
    for (int64_t rung : {4096, 8192, 16384, 32768, 65536, 131072, 262144}) {
      if (rung <= req.MaxCtx) engine.ContextLengths.push_back(rung);
    }
    // A MaxCtx under 4096, say 2000, matches no rung; the smallest one is then used so that the
    // ladder is not empty.
    if (engine.ContextLengths.empty()) engine.ContextLengths.push_back(4096);
  }
  engine.NumPredict = 64;
}

// Feeds only the time estimate in the log: one step, plus one for each rung above 4096. The full
// ladder of seven rungs gives 7 steps, logged as ~2-4 min.
int engineSteps(const std::vector<int64_t>& ladder) {
  int steps = 1;
  for (int64_t c : ladder) {
    if (c > 4096) ++steps;
  }
  return steps;
}

std::optional<double> envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return base::ParseFloat(v);
}

// Runs one tier from download to verdict. Result and classification are stored before the floors
// are checked, so a "failed" tier leaves its measurements behind too. Trouble in storing them is
// logged and does not change the status.
TierOutcome runTier(const RunRequest& req, const TierSpec& tier) {
  if (!ensureModelPresent(req, tier.Model, tier.Variant)) return {std::nullopt, "not_pulled"};
  benchmark::Engine engine;
  engine.OllamaURL = req.ollamaAddr();
  engine.Model = tier.Model;
  fillLadder(req, tier.Model, engine);
  // Without a prompt floor of its own a tier gets three times its generation floor: MinTPS 15
  // gives 45. The environment value replaces either one, and 0 there turns off the prompt check at
  // the end.
  double min_prompt = tier.MinPromptTPS > 0 ? tier.MinPromptTPS : 3 * tier.MinTPS;
  if (auto v = envNumber("VORNAMI_MIN_PROMPT_TPS")) min_prompt = *v;
  double prefill = 30;
  if (auto v = envNumber("VORNAMI_MAX_PREFILL_SEC")) prefill = *v;
  engine.MinGenTPS = tier.MinTPS;
  engine.MinPromptTPS = min_prompt;
  engine.MaxPrefillSec = prefill;
  engine.Progress = req.Progress;
  // Needs the ladder from fillLadder, since each context length is a target for one prompt. A
  // failure here is not fatal: the engine runs without realistic prompts.
  if (auto samples = BuildRealisticSamples(engine.ContextLengths); !samples) {
    logx::Printf("[sweep] realistic corpus unavailable ({}) — using synthetic fill", samples.error().message());
  } else {
    for (auto& s : *samples) {
      engine.RealisticPrompts.push_back({.ContextLength = s.TargetTokens, .Prompt = std::move(s.Prompt)});
    }
  }
  int steps = engineSteps(engine.ContextLengths);
  int low = std::max(1, steps / 3);
  logx::Printf("[sweep] running benchmark ({} steps, ~{}-{} min)...", steps, low, 2 * low);
  auto result = runEngine(engine);
  if (!result) {
    logx::Printf("[sweep] benchmark for {} failed: {}", tier.Model, result.error().message());
    return {std::nullopt, "error"};
  }
  // Refers into *result, so it must not be read once the result has been moved into a return
  // value.
  const auto& s = result->Summary;
  logx::Printf("[sweep] {} ({}): {:.1f} gen t/s (sustained), max ctx {}", tier.Role, tier.Model,
               s.inflection_gen_tps > 0 ? s.inflection_gen_tps : s.peak_generation_tps, s.max_context_length);
  if (auto st = benchmark::SaveResult(*result); !st) {
    logx::Printf("[sweep] failed to save benchmark for {}: {}", tier.Model, st.error().message());
  }
  (void)benchmark::ClearSkipMarker(tier.Model);  // a result supersedes any marker
  // Gets the prompt floor as resolved above, environment included, so the classification and the
  // verdict below use the same number.
  if (auto st = SaveClassificationFromBenchmark(*result, tier.Model, tier.Role, tier.MinTPS, min_prompt); !st) {
    logx::Printf("[sweep] failed to update classification for {}: {}", tier.Model, st.error().message());
  }
  // The verdict takes the peak rate, while the log line above prefers the inflection rate. A peak
  // equal to the floor passes.
  if (s.peak_generation_tps < tier.MinTPS) {
    logx::Printf("[sweep] {} ({}) {:.1f} gen tok/s < {:.1f} min", tier.Role, tier.Model, s.peak_generation_tps,
                 tier.MinTPS);
    return {std::move(*result), "failed"};
  }
  // A prompt rate of 0 is not held against the tier; only a positive rate under the floor fails
  // it.
  if (min_prompt > 0 && s.peak_prompt_eval_tps > 0 && s.peak_prompt_eval_tps < min_prompt) {
    logx::Printf("[sweep] {} ({}) {:.1f} prefill tok/s < {:.1f} min", tier.Role, tier.Model, s.peak_prompt_eval_tps,
                 min_prompt);
    return {std::move(*result), "failed"};
  }
  return {std::move(*result), "ok"};
}

// `r` is null when nothing was measured. Otherwise it points into the sweep's local outcome, so a
// callback that needs the numbers later has to copy them.
void tierDone(const RunRequest& req, const TierSpec& t, const benchmark::Result* r, const TierStatus& status) {
  if (req.OnTierDone) req.OnTierDone(t.Role, t.Model, r, status);
}

std::string softSkipReason(const TierSpec& t, const classify::PrescreenResult* prescreen) {
  if (t.Role == "planner") return "hardware is below the recommended threshold for the planner model";
  if (prescreen != nullptr && !prescreen->Reason.empty()) return prescreen->Reason;
  return "hardware is probably too weak for this model";
}

// Returns the tiers worth planning, in input order. The fit check comes first and AllTiers does
// not lift it; the soft prescreen is lifted by AllTiers. Each tier dropped gets a marker tied to
// the hardware fingerprint and a tier-done call, so the caller hears about it although it never
// starts.
std::vector<TierSpec> screenTiers(const RunRequest& req, const std::vector<TierSpec>& tiers,
                                  const std::string& fingerprint) {
  std::vector<TierSpec> kept;
  for (const auto& t : tiers) {
    classify::Fit fit = classify::FitsModel(t.Model, req.Hardware);
    if (!fit.fits) {
      if (auto st = benchmark::SaveSkipMarker(t.Model, t.Role, "wont_fit", fit.reason, fingerprint); !st) {
        logx::Printf("[sweep] failed to write won't-fit marker for {}: {}", t.Model, st.error().message());
      }
      logx::Printf("[sweep] {} ({}) won't fit: {}", t.Role, t.Model, fit.reason);
      tierDone(req, t, nullptr, "wont_fit");
      continue;
    }
    if (!req.AllTiers && !prescreenAllows(t.Role, req.Prescreen, req.Hardware)) {
      std::string detail = softSkipReason(t, req.Prescreen);
      if (auto st = benchmark::SaveSkipMarker(t.Model, t.Role, "prescreen_soft", detail, fingerprint); !st) {
        logx::Printf("[sweep] failed to write soft-skip marker for {}: {}", t.Model, st.error().message());
      }
      logx::Printf("[sweep] {} ({}) skipped by soft prescreen: {} (use --all-tiers to attempt anyway)", t.Role,
                   t.Model, detail);
      tierDone(req, t, nullptr, "skipped_prescreen");
      continue;
    }
    if (req.AllTiers) {
      // Left in place, a soft marker from an earlier sweep would make the plan count this tier as
      // settled. Markers with another reason, such as "tier_failed", stay and can still hold the
      // tier back.
      if (auto m = benchmark::LoadSkipMarker(t.Model); m && m->Reason == "prescreen_soft") {
        (void)benchmark::ClearSkipMarker(t.Model);  // the tier runs now
      }
    }
    kept.push_back(t);
  }
  return kept;
}

// Returns nothing: what happens to each tier reaches the caller through the callbacks and the log.
void runNetworkSweep(const RunRequest& req) {
  std::string relay = resolveRelayURL(req.RelayURL);
  std::string fingerprint = classify::HardwareFingerprint(req.Hardware);
  FetchedTiers fetched = fetchRelayTiers(relay, req.Hardware, 1);
  logDegradedNetworkModels(fetched.source, fetched.err);
  if (fetched.source == "relay") {
    std::vector<std::string> pairs;
    for (const auto& t : fetched.tiers) pairs.push_back(fmt::format("{}={}", t.Role, t.Model));
    logx::Printf("[sweep] network models from relay: {}", base::FormatList(pairs));
  }
  // Must come before the screening, which may write new markers; clearing afterwards would wipe
  // those as well.
  if (req.Force) {
    for (const auto& t : fetched.tiers) (void)benchmark::ClearSkipMarker(t.Model);  // re-run everything
  }
  std::vector<TierSpec> kept = screenTiers(req, fetched.tiers, fingerprint);
  // Force passes over the plan, so tiers with a current result run again. It does not bring back
  // tiers the screening dropped.
  std::vector<TierSpec> to_run = req.Force ? kept : BuildTierPlanFP(kept, fingerprint).to_run;
  if (to_run.empty()) {
    logx::Printf("[sweep] all tiers satisfied — nothing to benchmark (use --force to re-run existing/skipped tiers)");
    return;
  }
  // The slowest positive peak measured in this sweep. Infinity lets the first tier run whatever
  // its floor.
  double lighter = std::numeric_limits<double>::infinity();
  for (const auto& t : to_run) {
    // The cascade: if an earlier tier peaked at 12 tok/s, a later one with a floor of 20 is
    // skipped and one with a floor of 10 still runs. It therefore depends on lighter models coming
    // first in the list.
    if (!req.Force && !req.AllTiers && lighter < t.MinTPS) {
      std::string detail =
          fmt::format("a lighter tier measured {:.1f} tok/s, below this tier's {:.0f} tok/s floor", lighter, t.MinTPS);
      if (auto st = benchmark::SaveSkipMarker(t.Model, t.Role, "tier_failed", detail, fingerprint); !st) {
        logx::Printf("[sweep] failed to write skip-marker for {}: {}", t.Model, st.error().message());
      }
      logx::Printf("[sweep] skipping {} ({}): {}", t.Role, t.Model, detail);
      tierDone(req, t, nullptr, "skipped_failed");
      continue;
    }
    if (req.OnTierStart) req.OnTierStart(t.Role, t.Model);
    logx::Printf("[sweep] benchmarking tier {} ({})...", t.Role, t.Model);
    TierOutcome out = runTier(req, t);
    tierDone(req, t, out.result ? &*out.result : nullptr, out.status);
    // Tiers that failed their floors count here too, since they have a result. "not_pulled" and
    // "error" leave the limit as it was.
    if (out.result) {
      double peak = out.result->Summary.peak_generation_tps;
      // A peak of 0 is no measurement; taken as one, it would skip every later tier with a
      // positive floor.
      if (peak > 0 && peak < lighter) lighter = peak;
    }
  }
}

// Measures one model without floors, realistic prompts or a classification update. As there is no
// next tier to go on to, its failures are returned to the caller.
base::Status runAdHoc(const RunRequest& req) {
  if (req.Model.empty()) return base::Fail("ad-hoc benchmark requires a model");
  if (!ensureModelPresent(req, req.Model, "")) {
    return base::Fail(fmt::format("model {} is not available and was not downloaded", base::Quote(req.Model)));
  }
  benchmark::Engine engine;
  engine.OllamaURL = req.ollamaAddr();
  engine.Model = req.Model;
  fillLadder(req, req.Model, engine);
  engine.Progress = req.Progress;
  // Called only once the model is present, so an empty name or a refused download returns an error
  // without any callback. From here on, an engine failure is reported through OnTierDone and also
  // returned.
  if (req.OnTierStart) req.OnTierStart("adhoc", req.Model);
  logx::Printf("[adhoc] benchmarking {} (not a network model — results stay local)...", req.Model);
  auto result = runEngine(engine);
  if (!result) {
    if (req.OnTierDone) req.OnTierDone("adhoc", req.Model, nullptr, "error");
    return base::WrapFail("benchmark failed", result.error());
  }
  // A failed save is only logged; the run still reports "ok", because the caller gets the result
  // through the callback.
  if (auto st = benchmark::SaveAdhocResult(*result); !st) {
    logx::Printf("[adhoc] failed to save ad-hoc result for {}: {}", req.Model, st.error().message());
  }
  logx::Printf("[adhoc] {}: {:.1f} gen t/s, max ctx {} (ad-hoc, not used for network)", req.Model,
               result->Summary.peak_generation_tps, result->Summary.max_context_length);
  if (req.OnTierDone) req.OnTierDone("adhoc", req.Model, &*result, "ok");
  return {};
}

}  // namespace

std::string RunRequest::ollamaAddr() const { return OllamaURL.empty() ? "http://localhost:11434" : OllamaURL; }

// A given callback wins whatever `pull` says. With neither, the empty function goes back and
// ensureModelPresent takes it as a refusal.
PullConsentFunc resolvePullConsent(bool pull, PullConsentFunc consent) {
  if (!consent && pull) return [](const std::string&, int64_t) { return true; };
  return consent;
}

base::Status RunBenchmarks(RunRequest req) {
  // Taken before tiers are fetched or models downloaded, so a second run is refused before it does
  // any work.
  auto lock = acquireBenchLock(runLockOptions());
  if (!lock) return base::Fail(lock.error());
  // The lock's destructor releases it on every way out, exceptions included.
  if (req.Mode == 1) return runAdHoc(req);
  runNetworkSweep(req);
  return {};
}

base::Status RunTierSweep(std::string_view ollama_url, std::string_view relay_url, int64_t max_ctx, bool pull,
                          PullConsentFunc consent, const classify::PrescreenResult* prescreen,
                          const classify::HardwareInfo* hw, benchmark::ProgressFunc progress,
                          TierStartFunc on_tier_start) {
  // Prescreen and hardware are passed on as plain pointers and have to stay valid until the call
  // returns.
  return RunBenchmarks({.Mode = 0,
                        .OllamaURL = std::string(ollama_url),
                        .RelayURL = std::string(relay_url),
                        .MaxCtx = max_ctx,
                        .Prescreen = prescreen,
                        .Hardware = hw,
                        .PullConsent = resolvePullConsent(pull, std::move(consent)),
                        .Progress = std::move(progress),
                        .OnTierStart = std::move(on_tier_start)});
}

base::Result<classify::BenchmarkResult> RunTierBenchmark(RunRequest req, const TierSpec& tier) {
  auto lock = acquireBenchLock(runLockOptions());
  if (!lock) return base::Fail(lock.error());
  TierOutcome out = runTier(req, tier);
  classify::BenchmarkResult r{.Model = tier.Model, .Role = tier.Role, .Threshold = tier.MinTPS};
  if (out.result) {
    r.TokPerSec = out.result->Summary.peak_generation_tps;
    r.MedianTPS = r.TokPerSec;
    r.Runs = static_cast<int64_t>(out.result->TestPoints.size());
  }
  // A tier below its floors leaves both Passed false and Error empty: the run worked and the rates
  // tell the story. Error is filled only when there is no measurement to show.
  if (out.status == "ok") {
    r.Passed = true;
  } else if (out.status == "not_pulled") {
    r.Error = fmt::format("model {} is not available locally", tier.Model);
  } else if (out.status != "failed") {
    r.Error = fmt::format("benchmark for {} failed — see log for details", tier.Model);
  }
  return r;
}

namespace testing {

// The override is read when an engine run starts, so it has to be in place before that.
ScopedEngineRun::ScopedEngineRun(EngineRunFunc run) {
  std::lock_guard lock(g_seam_mu);
  g_engine_run = std::move(run);
}
ScopedEngineRun::~ScopedEngineRun() {
  std::lock_guard lock(g_seam_mu);
  // Clears the override instead of restoring an earlier one, so these scopes do not nest: the end
  // of an inner one brings back the real engine for the outer as well.
  g_engine_run = nullptr;
}
// Read once as a run takes the lock; setting it later does not affect a lock already held. Ending
// the scope returns to the defaults, not to an earlier override.
ScopedLockOptions::ScopedLockOptions(BenchLockOptions options) {
  std::lock_guard lock(g_seam_mu);
  g_lock_options = std::move(options);
}
ScopedLockOptions::~ScopedLockOptions() {
  std::lock_guard lock(g_seam_mu);
  g_lock_options.reset();
}

}  // namespace testing

}  // namespace vornami::setup

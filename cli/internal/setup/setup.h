// Qualifying this machine for the network: the tiers to benchmark (from the
// relay's models per role), which of them this machine may try and which
// still need a run, the realistic prompts the tier benchmarks measure with,
// and the benchmark runs themselves under one lock file per machine.
//
//   auto err = setup::RunBenchmarks({.Hardware = &hw, .Prescreen = &ps,
//                                    .OnTierDone = report});
//
// Files: tiers.cpp (tier list, plan, role recommendation, classification
// update), corpus.cpp (the realistic prompts), lock.cpp (benchmark.lock),
// sweep.cpp (the sweep, the ad-hoc run and the single-tier run).
//
// Threads: a run goes on the caller's thread and calls every callback there,
// one at a time. The lock keeps one helper thread that refreshes the lock
// file's time while a run holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "benchmark/engine.h"
#include "benchmark/result.h"
#include "classify/classification.h"
#include "classify/fit.h"
#include "classify/hardware.h"
#include "connect/relay/network_models.h"
#include "connect/relay/relay_records.h"

namespace vornami::setup {

using classify::TierSpec;

// ---- Tiers, plan and recommendation -----------------------------------------

// The address given, else the configured relay_url, else the relay's API host.
std::string resolveRelayURL(std::string_view address);

struct FetchedTiers {
  std::vector<TierSpec> tiers{};
  relay::NetworkModelsResponse models{};
  std::string source{};  // "relay", "cache", "classification" or "defaults"
  std::optional<base::Error> err{};
};
// Mode 0: no network (cache, classification, defaults); 1: a fresh cache,
// else the relay; 2: the relay first. No tier at all falls back to mode 0.
// `env` redirects the cache, the classification and the relay call (tests).
FetchedTiers fetchRelayTiers(std::string_view relay_url, const classify::HardwareInfo* hw, int mode,
                             const relay::NetworkModelsEnv& env = {});
// Mode 1 plus the degraded-source note. The tiers come in every case; the
// error only when the built-in defaults stand in for a failed fetch.
struct TierList {
  std::vector<TierSpec> tiers{};
  std::optional<base::Error> err{};
};
TierList FetchRelayTiers(std::string_view relay_url, const classify::HardwareInfo* hw,
                         const relay::NetworkModelsEnv& env = {});
// Helper, worker, planner: one tier per entry with a model name.
std::vector<TierSpec> tiersFromNetworkModels(const relay::NetworkModelsResponse& models,
                                             const classify::HardwareInfo* hw);
// The note on a source other than the relay, at most once a minute per process.
void logDegradedNetworkModels(const std::string& source, const std::optional<base::Error>& err);
// Tests: the next note is logged whatever the time of the last.
void resetDegradedNoteForTest();

bool plannerCapable(const classify::HardwareInfo* hw);
// No prescreen allows every role.
bool prescreenAllows(std::string_view role, const classify::PrescreenResult* prescreen,
                     const classify::HardwareInfo* hw);
std::vector<TierSpec> FilterTiersByPrescreen(const std::vector<TierSpec>& tiers,
                                             const classify::PrescreenResult* prescreen,
                                             const classify::HardwareInfo* hw);

struct TierPlan {
  std::vector<TierSpec> all{};
  std::vector<TierSpec> to_run{};
  int satisfied = 0;
  std::optional<base::Error> err{};  // buildTierPlanFromConfig only
};
// Keeps the tiers whose model has no current result or matching skip marker.
TierPlan BuildTierPlanFP(const std::vector<TierSpec>& tiers, std::string_view fingerprint);
// Relay address, tiers in `mode`, prescreen filter, plan (no fit check).
TierPlan buildTierPlanFromConfig(std::string_view relay_url, const classify::PrescreenResult* prescreen,
                                 const classify::HardwareInfo* hw, int mode,
                                 const relay::NetworkModelsEnv& env = {});

struct RoleRecommendation {
  std::string role{};
  std::string source{};
  std::optional<classify::Classification> classification{};
  std::vector<std::string> roles{};
};
// From a current classification file, else from the hardware alone.
RoleRecommendation RecommendRole(const classify::HardwareInfo* hw);
// "planner", "worker", "helper" first (once each, when present), then the
// others in input order, joined with ", ".
std::string joinRolesCanonical(const std::vector<std::string>& roles);

// Folds one tier's result into ~/.vornami/classification.json and prints
// which roles the machine is now eligible for.
base::Status SaveClassificationFromBenchmark(const benchmark::Result& result, std::string_view model,
                                             std::string_view role, double min_gen_tps,
                                             double min_prompt_tps);

// ---- Realistic prompts ---------------------------------------------------------

struct RealisticSample {
  int64_t TargetTokens = 0;
  std::string Prompt{};
  int64_t EstTokens = 0;  // bytes / 4
};
// One scripted coding-agent session, optimized as agent requests are, cut
// to the newest messages that fit each target; largest target first.
base::Result<std::vector<RealisticSample>> BuildRealisticSamples(const std::vector<int64_t>& targets);
base::Result<std::vector<RealisticSample>> buildSamplesFromObj(base::json::RawObject& request,
                                                               const std::vector<int64_t>& targets);
// The corpus request (model, system, tools, messages).
base::json::RawObject embeddedCorpusObj();
std::string genServiceFile(std::string_view service, std::string_view kind);
std::string assemblePrompt(std::string_view system, const std::vector<std::string>& messages);
base::Result<std::vector<std::string>> splitMessages(const base::json::Raw& messages);
std::string flattenMessage(const base::json::Raw& message);
std::string flattenContent(const base::json::Raw& content);

// ---- Benchmark runs --------------------------------------------------------------

// "ok", "failed", "error", "not_pulled", "skipped_failed", "skipped_prescreen",
// "wont_fit".
using TierStatus = std::string;

using PullConsentFunc = std::function<bool(const std::string& model, int64_t size_bytes)>;
using TierStartFunc = std::function<void(const std::string& role, const std::string& model)>;
using TierDoneFunc = std::function<void(const std::string& role, const std::string& model,
                                        const benchmark::Result* result, const TierStatus& status)>;

struct RunRequest {
  int Mode = 0;  // 1: ad-hoc run of Model; otherwise the network tier sweep
  std::string Model{};
  bool Force = false;
  bool AllTiers = false;
  std::string OllamaURL{};  // "http://localhost:11434" when empty
  std::string RelayURL{};
  int64_t MaxCtx = 0;  // below 1: the model's own maximum
  const classify::PrescreenResult* Prescreen = nullptr;
  const classify::HardwareInfo* Hardware = nullptr;
  PullConsentFunc PullConsent{};  // none: never download
  benchmark::ProgressFunc Progress{};
  TierStartFunc OnTierStart{};
  TierDoneFunc OnTierDone{};

  std::string ollamaAddr() const;
};

// Takes the lock, runs the ad-hoc benchmark (Mode 1) or the sweep, releases
// the lock on every way out. Sweep failures go to OnTierDone and the log.
base::Status RunBenchmarks(RunRequest req);
// A sweep without Force, AllTiers or a tier-done callback; with `pull` and no
// consent callback every download is consented to.
base::Status RunTierSweep(std::string_view ollama_url, std::string_view relay_url, int64_t max_ctx,
                          bool pull, PullConsentFunc consent, const classify::PrescreenResult* prescreen,
                          const classify::HardwareInfo* hw, benchmark::ProgressFunc progress,
                          TierStartFunc on_tier_start);
// One tier as the sweep runs it (no screening, no cascade), under the lock.
// The only error is the lock's; the benchmark's problems are in `Error`.
base::Result<classify::BenchmarkResult> RunTierBenchmark(RunRequest req, const TierSpec& tier);
PullConsentFunc resolvePullConsent(bool pull, PullConsentFunc consent);

// ---- The lock -------------------------------------------------------------------

struct BenchLockOptions {
  std::filesystem::path path{};  // ~/.vornami/benchmark.lock when empty
  // A file untouched this long was left by a run that ended without
  // releasing it; a live holder touches it every `refresh_every`.
  std::chrono::milliseconds stale_after{std::chrono::minutes(45)};
  std::chrono::milliseconds refresh_every{std::chrono::minutes(5)};
};

// Held while alive: the file's time is refreshed on a thread of its own;
// the destructor stops that and removes the file when it is still ours
// (same pid and started_at).
class BenchLock {
 public:
  ~BenchLock();
  BenchLock(const BenchLock&) = delete;
  BenchLock& operator=(const BenchLock&) = delete;
  void Release();

 private:
  friend base::Result<std::unique_ptr<BenchLock>> acquireBenchLock(const BenchLockOptions& options);
  struct Impl;
  explicit BenchLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "another benchmark run is in progress%s" (" (pid %d, since %s)" when the
// file reads), "benchmark lock contended: %w".
base::Result<std::unique_ptr<BenchLock>> acquireBenchLock(const BenchLockOptions& options = {});
bool benchLockIsStale(const std::filesystem::path& path, std::chrono::milliseconds stale_after);

}  // namespace vornami::setup

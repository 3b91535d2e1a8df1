/*
 * Turns the relay's model list into benchmark tiers, decides which of them this machine should
 * still run, and recommends a role. Tiers are built lightest first, filtered by the prescreen and
 * then split into satisfied and still to run. Finished benchmarks are merged into the saved
 * classification, which the role recommendation reads back before it falls back to a memory
 * heuristic. The only state kept in memory here is the time of the last degraded note, guarded by
 * a mutex.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "config/config.h"
#include "logx/logx.h"
#include "setup/setup.h"

namespace vornami::setup {

// An explicit address wins, then a non-empty one from the config, then the built-in default. A
// config that fails to load is passed over without an error.
std::string resolveRelayURL(std::string_view address) {
  if (!address.empty()) return std::string(address);
  if (auto cfg = config::Load(); cfg && !cfg->RelayURL.empty()) return cfg->RelayURL;
  return config::DefaultRelayURL();
}

// The order helper, worker, planner is part of the contract: lightest first. A role with no entry
// or no model name is left out, so the list can be empty.
std::vector<TierSpec> tiersFromNetworkModels(const relay::NetworkModelsResponse& models,
                                             const classify::HardwareInfo* hw) {
  std::vector<TierSpec> tiers;
  auto add = [&](std::string_view role, const std::optional<relay::NetworkModelEntry>& e) {
    if (!e || e->model.empty()) return;
    // Picks the build for this hardware that can handle text. If it has no tag, the tier's own
    // model name serves as the variant.
    relay::ModelVariant v = e->SelectVariant(hw, {"text"});
    tiers.push_back(TierSpec{.Role = std::string(role),
                             .Model = e->model,
                             .Variant = v.tag.empty() ? e->model : v.tag,
                             .Capabilities = v.capabilities,
                             .MinTPS = e->min_tps,
                             .MinPromptTPS = e->min_prompt_tps,
                             .MinCtx = e->min_ctx});
  };
  add("helper", models.helper);
  add("worker", models.worker);
  add("planner", models.planner);
  return tiers;
}

FetchedTiers fetchRelayTiers(std::string_view relay_url, const classify::HardwareInfo* hw, int mode,
                             const relay::NetworkModelsEnv& env) {
  relay::ResolvedNetworkModels r = relay::ResolveNetworkModels(relay_url, mode, env);
  FetchedTiers out{.tiers = tiersFromNetworkModels(r.models, hw),
                   .models = r.models,
                   .source = r.source,
                   .err = r.err};
  if (out.tiers.empty()) {
    // Mode 0 resolves without asking the relay. Only the tiers are replaced, so `models`, `source`
    // and `err` still describe the first answer.
    out.tiers = tiersFromNetworkModels(relay::ResolveNetworkModels(relay_url, 0, env).models, hw);
  }
  return out;
}

namespace {

std::mutex g_note_mu;
// Empty until a note has been counted. A steady clock keeps the interval right when the system
// time is changed.
std::optional<std::chrono::steady_clock::time_point> g_last_note;

}  // namespace

void resetDegradedNoteForTest() {
  std::lock_guard lock(g_note_mu);
  g_last_note.reset();
}

// Allows one note in 60 seconds across all callers. An answer from the relay returns before the
// lock, so it neither logs nor uses up the interval.
void logDegradedNetworkModels(const std::string& source, const std::optional<base::Error>& err) {
  if (source == "relay") return;
  std::lock_guard lock(g_note_mu);
  auto now = std::chrono::steady_clock::now();
  if (g_last_note && now - *g_last_note < std::chrono::seconds(60)) return;
  // Set before a message is chosen, so a source that prints nothing also starts the interval. A
  // cache hit without an error at second 0 silences a defaults note at second 10.
  g_last_note = now;
  if (source == "defaults") {
    if (err) {
      logx::Printf("[sweep] could not fetch network models from relay ({}) — using defaults", err->message());
    } else {
      logx::Printf("[sweep] using built-in default network models");
    }
  } else if (source == "classification") {
    if (err) {
      logx::Printf("[sweep] relay network models unavailable ({}) — using classification", err->message());
    } else {
      logx::Printf("[sweep] using network models from classification");
    }
  } else if (source == "cache" && err) {
    logx::Printf("[sweep] relay network models unavailable ({}) — using cached models", err->message());
  }
}

TierList FetchRelayTiers(std::string_view relay_url, const classify::HardwareInfo* hw,
                         const relay::NetworkModelsEnv& env) {
  FetchedTiers f = fetchRelayTiers(relay_url, hw, 1, env);
  logDegradedNetworkModels(f.source, f.err);
  TierList out{.tiers = std::move(f.tiers)};
  // An error is returned only when the built-in defaults had to be used. With cached or
  // classification models it is logged, subject to the interval, and the caller sees none.
  if (f.source == "defaults" && f.err) out.err = f.err;
  return out;
}

// Unknown hardware counts as capable. Apple machines are judged by unified memory alone. Elsewhere
// 24 GB of VRAM is enough, or 10 GB of VRAM with 24 GB of RAM. The last rule is for machines with
// no VRAM, so 32 GB of RAM passes without a GPU but not with an 8 GB one.
bool plannerCapable(const classify::HardwareInfo* hw) {
  if (hw == nullptr) return true;
  if (hw->IsAppleSilicon) return hw->UnifiedMemGB >= 24;
  if (hw->VRAMGB >= 24) return true;
  if (hw->VRAMGB >= 10 && hw->SystemRAMGB >= 24) return true;
  return hw->SystemRAMGB >= 24 && hw->VRAMGB == 0;
}

// Without a prescreen everything is allowed, even a planner on weak hardware. The prescreen has no
// flag for the planner, so that role is judged from the memory figures, and an unknown role
// passes.
bool prescreenAllows(std::string_view role, const classify::PrescreenResult* prescreen,
                     const classify::HardwareInfo* hw) {
  if (prescreen == nullptr) return true;
  if (role == "helper") return prescreen->Benchmark2B;
  if (role == "worker") return prescreen->Benchmark9B;
  if (role == "planner") return plannerCapable(hw);
  return true;
}

std::vector<TierSpec> FilterTiersByPrescreen(const std::vector<TierSpec>& tiers,
                                             const classify::PrescreenResult* prescreen,
                                             const classify::HardwareInfo* hw) {
  std::vector<TierSpec> kept;
  for (const auto& t : tiers) {
    if (prescreenAllows(t.Role, prescreen, hw)) kept.push_back(t);
  }
  return kept;
}

// A tier is satisfied by a saved result or by a skip marker with the same hardware fingerprint.
// `satisfied` plus the size of `to_run` equals the size of `all`.
TierPlan BuildTierPlanFP(const std::vector<TierSpec>& tiers, std::string_view fingerprint) {
  TierPlan plan{.all = tiers};
  for (const auto& t : tiers) {
    if (benchmark::IsModelSatisfied(t.Model, fingerprint)) {
      ++plan.satisfied;
    } else {
      plan.to_run.push_back(t);
    }
  }
  return plan;
}

TierPlan buildTierPlanFromConfig(std::string_view relay_url, const classify::PrescreenResult* prescreen,
                                 const classify::HardwareInfo* hw, int mode,
                                 const relay::NetworkModelsEnv& env) {
  std::string url = resolveRelayURL(relay_url);
  FetchedTiers f = fetchRelayTiers(url, hw, mode, env);
  if (mode != 0) logDegradedNetworkModels(f.source, f.err);
  // Filtering comes first, so a tier the prescreen drops is absent from `all` and is not counted
  // as satisfied.
  TierPlan plan = BuildTierPlanFP(FilterTiersByPrescreen(f.tiers, prescreen, hw),
                                  classify::HardwareFingerprint(hw));
  if (f.source == "defaults" && f.err) plan.err = f.err;
  return plan;
}

namespace {

// Heaviest first, so the front element is the role to recommend. Each known role appears at most
// once, and unknown names are dropped.
std::vector<std::string> orderRoles(const std::vector<std::string>& roles) {
  std::vector<std::string> out;
  for (std::string_view want : {"planner", "worker", "helper"}) {
    if (std::find(roles.begin(), roles.end(), want) != roles.end()) out.emplace_back(want);
  }
  return out;
}

// A machine that cannot carry the planner is a worker with 6 GB of VRAM, 16 GB of RAM or 12 GB of
// unified memory on Apple. Below that it is a helper.
std::string heuristicRole(const classify::HardwareInfo* hw) {
  if (hw == nullptr || plannerCapable(hw)) return "planner";
  if (hw->VRAMGB >= 6 || hw->SystemRAMGB >= 16 || (hw->IsAppleSilicon && hw->UnifiedMemGB >= 12)) {
    return "worker";
  }
  return "helper";
}

}  // namespace

// The saved classification is used only if it is current for this hardware, loads, and holds at
// least one known role. Otherwise the heuristic answers.
RoleRecommendation RecommendRole(const classify::HardwareInfo* hw) {
  auto path = classify::DefaultPath();
  if (!classify::NeedsRebenchmark(path, hw).needed) {
    if (auto c = classify::Load(path)) {
      // An ordered copy, so the roles stay intact when the classification is moved into the
      // answer.
      std::vector<std::string> roles = orderRoles(c->Roles);
      if (!roles.empty()) {
        return {.role = roles.front(),
                .source = "cached benchmark sweep (~/.vornami/classification.json)",
                .classification = std::move(*c),
                .roles = roles};
      }
    }
  }
  std::string role = heuristicRole(hw);
  return {.role = role,
          .source = "hardware heuristic (run `vornami network` for a precise benchmark sweep)",
          .classification = std::nullopt,
          .roles = {role}};
}

// Unlike orderRoles, it keeps unknown roles, after the known ones, in their given order and with
// repeats.
std::string joinRolesCanonical(const std::vector<std::string>& roles) {
  std::vector<std::string> out = orderRoles(roles);
  for (const auto& r : roles) {
    if (r != "planner" && r != "worker" && r != "helper") out.push_back(r);
  }
  return fmt::format("{}", fmt::join(out, ", "));
}

base::Status SaveClassificationFromBenchmark(const benchmark::Result& result, std::string_view model,
                                             std::string_view role, double min_gen_tps,
                                             double min_prompt_tps) {
  auto path = classify::DefaultPath();
  std::vector<classify::BenchmarkResult> entries;
  std::optional<classify::HardwareInfo> loaded_hw;
  if (auto c = classify::Load(path)) {
    for (auto& b : c->Benchmarks) {
      // Drops every earlier entry for this model. The new one is appended at the end, so a re-run
      // model moves behind the others.
      if (b.Model != model) entries.push_back(std::move(b));
    }
    loaded_hw = c->Hardware;
  }
  const auto& s = result.Summary;
  bool passed = s.peak_generation_tps >= min_gen_tps;
  // The prompt floor applies only if it is set and a prompt speed was measured. With a floor of
  // 30, a speed of 20 fails and 0 passes as unmeasured.
  if (min_prompt_tps > 0 && s.peak_prompt_eval_tps > 0 && s.peak_prompt_eval_tps < min_prompt_tps) {
    passed = false;
  }
  entries.push_back(classify::BenchmarkResult{.Model = std::string(model),
                                              .Role = std::string(role),
                                              .TokPerSec = s.peak_generation_tps,
                                              .Runs = static_cast<int64_t>(result.TestPoints.size()),
                                              .MedianTPS = s.peak_generation_tps,
                                              .Passed = passed,
                                              .Threshold = min_gen_tps,
                                              .Error = ""});
  classify::HardwareInfo hw;
  // A result without a memory figure would erase known hardware, so the loaded description is
  // kept. Otherwise a new one is built with MB turned into GB, 16384 becoming 16, and fields not
  // set here keep their defaults.
  if (loaded_hw && result.Hardware.SystemRAMMB == 0) {
    hw = *loaded_hw;
  } else {
    hw.SystemRAMGB = static_cast<double>(result.Hardware.SystemRAMMB) / 1024;
    hw.GPUName = result.Hardware.GPUName;
    hw.VRAMGB = static_cast<double>(result.Hardware.TotalVRAM_MB) / 1024;
  }
  classify::Classification c = classify::Classify(hw, std::move(entries));
  // Returns before printing, so the user is not told of roles that were not saved.
  if (auto st = c.Save(path); !st) return st;
  std::string text = c.Roles.empty()
                         ? fmt::format("\nNo network tier qualified yet (saved to {})\n", path.string())
                         : fmt::format("\nEligible to serve: {} — the relay assigns your actual role on connect.\n",
                                       joinRolesCanonical(c.Roles));
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace vornami::setup

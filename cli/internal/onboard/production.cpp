/*
 * Supplies the real operations behind Deps: hardware detection, bandwidth probe, Ollama calls,
 * tier benchmark, terminal questions, login, autostart and chat page. NewProductionDeps fills in
 * missing URLs and options, then wraps the helper functions in lambdas that own what they need, so
 * the returned Deps stays usable after the call. The helpers log their progress and name the
 * failed step in many of their errors.
 */
#include <cstdio>

#include <fmt/format.h>

#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "classify/bandwidth.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "ollama/client.h"
#include "onboard/onboard.h"
#include "onboard/tui/screens.h"
#include "setup/setup.h"

namespace vornami::onboard {

namespace {

constexpr std::string_view kOllamaDownloadSite = "https://ollama.com/download";

// Fills the empty slots only, so a caller can replace one question and keep the other screens. The
// clock and the sleep are left alone here, because runGitHubDeviceFlow supplies its own defaults
// for them.
ProductionOptions withDefaults(ProductionOptions o) {
  if (!o.print) {
    o.print = [](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
  }
  if (!o.opener) o.opener = termui::DesktopOpener();
  if (!o.confirm_plan) o.confirm_plan = onboardtui::RunConfirmPlan;
  if (!o.select_mode) o.select_mode = onboardtui::RunModeSelect;
  if (!o.select_account) o.select_account = onboardtui::RunAccountSelect;
  if (!o.prompt_auto_start) o.prompt_auto_start = onboardtui::RunAutoStartPrompt;
  return o;
}

// For steps where the hardware is only a hint: a failed detection becomes an empty value, which
// the callers pass on as a null pointer instead of stopping.
std::optional<classify::HardwareInfo> detectQuietly() {
  auto hw = classify::DetectHardware();
  if (!hw) return std::nullopt;
  return *hw;
}

base::Result<classify::HardwareInfo> realDetectHardware() {
  logx::Printf("Detecting hardware...");
  auto hw = classify::DetectHardware();
  if (!hw) return base::WrapFail("hardware detection", hw.error());
  logx::Printf("Hardware: {} cores, {:.1f} GB RAM, {:.1f} GB disk free", hw->CPUCores, hw->SystemRAMGB, hw->DiskFreeGB);
  // An empty name means there is no GPU to report.
  if (!hw->GPUName.empty()) logx::Printf("GPU: {} ({:.1f} GB VRAM)", hw->GPUName, hw->VRAMGB);
  return hw;
}

std::optional<classify::BandwidthGate> realProbeBandwidth(const classify::HardwareInfo& hw,
                                                          const classify::PrescreenResult& prescreen) {
  // The measurement is handed over as a callback, so the message about it appears only if the
  // measurement is really asked for.
  auto gate = classify::ResolveBandwidthGate(classify::ClientOnlyPath(), classify::BandwidthCachePath(), &hw,
                                             &prescreen, [] {
                                               logx::Printf(
                                                   "No GPU detected — measuring memory bandwidth (a few seconds)...");
                                               return classify::MeasureMemoryBandwidth();
                                             });
  // The gate may be absent, so it is tested before its detail is read.
  if (gate && !gate->Detail.empty()) logx::Printf("Memory bandwidth: {}", gate->Detail);
  return gate;
}

// Succeeds when the program is found on the path, without checking that it runs. Otherwise it
// fails with the manual download address; nothing is downloaded here.
base::Status realInstallOllama() {
  if (!base::LookPath("ollama").empty()) {
    logx::Printf("Ollama already installed");
    return {};
  }
  logx::Printf("Installing Ollama...");
  return base::Fail(fmt::format("automatic Ollama installation not supported on {} — please install manually from {}",
                                base::BuildOS(), kOllamaDownloadSite));
}

base::Status realPullModel(const ProductionOptions& o, const std::string& url, const std::string& name,
                           const PullProgressFunc& progress) {
  logx::Printf("Pulling model {}...", name);
  // The callback borrows o and progress by reference, so it must not be kept beyond this call.
  return ollama::PullModel(base::Context::Background(), url, name,
                           [&](const std::string& status, int64_t completed, int64_t total) {
                             // Stages without a known total show their status alone, which also
                             // avoids a division by zero. With a total, 50 of 200 gives 25.0%. The
                             // leading carriage return makes each text overwrite the last one on a
                             // terminal.
                             if (total > 0) {
                               double pct = static_cast<double>(completed) / static_cast<double>(total) * 100;
                               if (progress) progress(pct);
                               o.print(fmt::format("\r  {}: {:.1f}%", status, pct));
                             } else if (!status.empty()) {
                               o.print(fmt::format("\r  {}", status));
                             }
                           });
}

base::Result<classify::BenchmarkResult> realRunBenchmark(const std::string& url, const classify::TierSpec& tier) {
  logx::Printf("Benchmarking {} for the {} tier (floor: {:.0f} tok/s)...", tier.Model, tier.Role, tier.MinTPS);
  std::optional<classify::HardwareInfo> hw = detectQuietly();
  // The request holds a bare pointer into hw, so hw has to live until the benchmark returns. Pull
  // consent is answered with yes, as the user is asked in the plan confirmation.
  setup::RunRequest req{.OllamaURL = url,
                        .Hardware = hw ? &*hw : nullptr,
                        .PullConsent = [](const std::string&, int64_t) { return true; },
                        .Progress = [](const std::string& step, int index, int total) {
                          logx::Printf("  [{}/{}] {}", index, total, step);
                        }};
  auto outcome = setup::RunTierBenchmark(std::move(req), tier);
  if (!outcome) return base::WrapFail(fmt::format("benchmark {}", tier.Model), outcome.error());
  // An outcome with an error text or a missed floor is logged but still returned as a value, so
  // the caller can judge it. Only a run that gave no outcome becomes a failed Result.
  if (!outcome->Error.empty()) {
    logx::Printf("Benchmark {} error: {}", tier.Model, outcome->Error);
  } else if (outcome->Passed) {
    logx::Printf("Benchmark {}: {:.1f} tok/s (floor: {:.0f}) — {} tier qualified", tier.Model, outcome->MedianTPS,
                 tier.MinTPS, tier.Role);
  } else {
    logx::Printf("Benchmark {}: {:.1f} tok/s — below the {:.0f} tok/s {} floor", tier.Model, outcome->MedianTPS,
                 tier.MinTPS, tier.Role);
  }
  return outcome;
}

// The answers are matched by their exact text, so a label changed in the selection screen has to
// change here too.
base::Result<Mode> realSelectMode(const ProductionOptions& o, bool client_only) {
  auto answer = o.select_mode(client_only);
  if (!answer) return base::WrapFail("mode selection", answer.error());
  if (*answer == "Open Network") return Mode::kOpenNetwork;
  if (*answer == "Group Network") return Mode::kGroup;
  if (*answer == "Private") return Mode::kPrivate;
  return base::Fail(fmt::format("unexpected mode: {}", base::Quote(*answer)));
}

base::Result<AccountType> realCreateAccount(const ProductionOptions& o, const std::string& relay_url, Mode mode) {
  // Private mode, like a mode value outside the enum, needs no account and the question is
  // skipped.
  if (mode != Mode::kOpenNetwork && mode != Mode::kGroup) return AccountType::kAnonymous;
  auto answer = o.select_account();
  if (!answer) return base::WrapFail("account selection", answer.error());
  if (*answer == "Sign in with GitHub") return runGitHubDeviceFlow(relay_url, o);
  // Unlike an unknown mode, an unknown account answer is no error: it is logged and treated as
  // anonymous.
  if (*answer != "Create anonymous account") logx::Printf("Unexpected selection, defaulting to anonymous");
  return AccountType::kAnonymous;
}

base::Status realBootChat(const ProductionOptions& o) {
  logx::Printf("Opening {}...", o.chat_url);
  // Asked first because Open returns nothing that would reveal a failure. Without a usable desktop
  // the address is printed and the step still succeeds.
  if (auto st = o.opener->CanOpen(); !st) {
    o.print(fmt::format("\nVornami is ready! Open {} in your browser.\n", o.chat_url));
    return {};
  }
  o.opener->Open(o.chat_url);
  return {};
}

// A refused connection, a timeout after 5 seconds and a status other than 200 all count as not
// running.
bool realOllamaRunning(const std::string& url) {
  httpclient::Client client({.total_timeout = std::chrono::seconds(5)});
  auto resp = client.Do(base::Context::Background(), {.method = "GET", .url = url + "/"}, 4096);
  return resp && resp->status == 200;
}

}  // namespace

// The total is printed as given, not added up here, and neither form ends with a line break.
std::string planText(const InstallPlan& plan) {
  std::string out = "Vornami Install Plan\n";
  // A client-only plan ends early, so its Ollama and model fields are not shown even if set.
  if (plan.ClientOnly) {
    out += plan.Reason + "\n";
    out += fmt::format("Download size: {:.0f} MB", plan.TotalSizeMB);
    return out;
  }
  if (plan.NeedsOllama) {
    out += fmt::format("Install Ollama: yes ({:.0f} MB)\n", plan.OllamaSizeMB);
  } else {
    out += "Ollama: already installed\n";
  }
  for (const auto& m : plan.Models) out += fmt::format("Pull model {}: {:.0f} MB\n", m.Name, m.SizeMB);
  out += fmt::format("Total download: {:.0f} MB", plan.TotalSizeMB);
  return out;
}

Deps NewProductionDeps(std::string ollama_url, std::string relay_url, ProductionOptions options) {
  if (ollama_url.empty()) ollama_url = "http://localhost:11434";
  if (relay_url.empty()) relay_url = setup::resolveRelayURL("");
  // One options object is shared by the lambdas, so copies of the Deps also use the same printer,
  // opener and prompts.
  auto o = std::make_shared<ProductionOptions>(withDefaults(std::move(options)));
  Deps d;
  d.DetectHardware = realDetectHardware;
  d.ProbeBandwidth = realProbeBandwidth;
  d.ConfirmPlan = [o](const InstallPlan& plan) { return o->confirm_plan(planText(plan)); };
  d.InstallOllama = realInstallOllama;
  d.PullModel = [o, ollama_url](const std::string& name, const PullProgressFunc& progress) {
    return realPullModel(*o, ollama_url, name, progress);
  };
  d.CopyModel = [ollama_url](const std::string& source, const std::string& target) {
    logx::Printf("Aliasing model {} -> {}", source, target);
    return ollama::CopyModel(base::Context::Background(), ollama_url, source, target);
  };
  d.RunBenchmark = [ollama_url](const classify::TierSpec& tier) { return realRunBenchmark(ollama_url, tier); };
  d.FetchTiers = [relay_url]() -> base::Result<std::vector<classify::TierSpec>> {
    // Detected again on each call; if that fails, the tiers are requested without hardware
    // details.
    std::optional<classify::HardwareInfo> hw = detectQuietly();
    setup::TierList got = setup::FetchRelayTiers(relay_url, hw ? &*hw : nullptr);
    // An error comes only with the built-in tiers, which the onboarding
    // falls back to itself.
    if (got.err) return base::Fail(*got.err);
    return got.tiers;
  };
  d.SelectMode = [o](bool client_only) { return realSelectMode(*o, client_only); };
  d.CreateAccount = [o, relay_url](Mode mode) { return realCreateAccount(*o, relay_url, mode); };
  d.PromptAutoStart = [o]() { return o->prompt_auto_start(); };
  // An executable left empty is passed on as such, and installAutoStart then looks up the running
  // program.
  d.InstallAutoStart = [o](const std::string& platform) { return installAutoStart(platform, o->executable); };
  d.BootChat = [o]() { return realBootChat(*o); };
  d.OllamaRunning = [ollama_url]() { return realOllamaRunning(ollama_url); };
  return d;
}

}  // namespace vornami::onboard

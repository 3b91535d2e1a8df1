// The status record, the setup and benchmark checks, and the cached count
// of the user's own online nodes.
#include <algorithm>

#include <fmt/format.h>

#include "app/app.h"
#include "app/tray.h"
#include "base/text.h"
#include "logx/logx.h"

namespace vornami::app {

using namespace std::chrono_literals;

namespace {

// The gap counts from the end of the last fetch, whether it succeeded or failed.
constexpr auto kPrivateNodesEvery = 30s;
constexpr auto kPrivateNodesTimeout = 10s;
constexpr auto kConsumingWindow = 60s;

// Either source is enough. The prescreen alone can mark a machine client-only before any verdict
// is stored.
bool isClientOnly(const App& a) { return a.clientOnly.has_value() || (a.prescreen && a.prescreen->ClientOnly); }

}  // namespace

// The name is lowered first, so "Qwen3.5:9b" matches, while "qwen3:4b" does not.
bool isQwen35(std::string_view model) { return base::ToLower(model).starts_with("qwen3.5"); }

bool App::setupNeeded() {
  // This comes first because a client-only machine without a saved classification would otherwise
  // be asked to set up.
  if (isClientOnly(*this)) return false;
  if (!deps.facts->HasClassification()) return true;
  return deps.facts->NeedsRebenchmark(hwInfo ? &*hwInfo : nullptr).needed;
}

std::pair<bool, std::string> App::checkBenchmarkNeeded() {
  if (clientOnly) return {false, ""};
  // A missing prescreen does not end the check; only one that says client-only or rules out both
  // benchmark sizes does.
  if (prescreen && (prescreen->ClientOnly || (!prescreen->Benchmark2B && !prescreen->Benchmark9B))) return {false, ""};
  if (!ollamaVersion) return {false, ""};
  const classify::HardwareInfo* hw = hwInfo ? &*hwInfo : nullptr;
  const std::string& model = cfg->Model;
  if (model.empty()) {
    // With no model chosen, the classification's own reason wins. The tier plan is asked only when
    // the classification is in order.
    if (auto rb = deps.facts->NeedsRebenchmark(hw); rb.needed) return {true, rb.reason};
    if (!deps.benchmarks->TierPlanHasWork(cfg->RelayURL, prescreen ? &*prescreen : nullptr, hw)) return {false, ""};
    return {true, "no benchmark results found"};
  }
  // The version is checked before any result, so even a current result does not hide an Ollama
  // that is too old. With 0.17.5 and "Qwen3.5:9b" this returns the upgrade message. Its word
  // "upgrade" matters: notifyBenchmarkOrUpgrade and statusLocked search for it to tell this case
  // from a plain benchmark request.
  if (isQwen35(model) && !ollamaVersion->AtLeast(kMinOllamaForQwen35)) {
    return {true, fmt::format("Ollama {} is too old for {} — upgrade to {}+", ollamaVersion->Raw, model,
                              kMinOllamaForQwen35.Raw)};
  }
  if (deps.benchmarks->HasCurrentResultForModel(model)) return {false, ""};
  // By now no current result exists for the model, so whatever is loaded here serves only to word
  // the reason.
  auto result = deps.benchmarks->HasResult() ? deps.benchmarks->LoadResult() : std::nullopt;
  if (!result) return {true, "no benchmark results found"};
  if (result->Model == model && result->BenchmarkVersion <= 10) {
    return {true, fmt::format("benchmark outdated (v{}, current is v{})", result->BenchmarkVersion, kBenchmarkVersion)};
  }
  return {true, fmt::format("benchmark was for {}, now using {}", base::Quote(result->Model), base::Quote(model))};
}

void App::notifyBenchmarkOrUpgrade(const std::string& reason) {
  // The kind of notice is chosen by the text of the reason, so the wording in checkBenchmarkNeeded
  // has to stay in step with this search.
  if (reason.find("upgrade") == std::string::npos) {
    logx::Printf("Benchmark needed: {}", reason);
    if (deps.notify) deps.notify("Vornami", "Benchmark required — open the dashboard to run it");
  } else {
    logx::Printf("Ollama upgrade needed: {}", reason);
    if (deps.notify) deps.notify("Vornami", "Ollama upgrade needed — visit ollama.com to update");
  }
}

std::pair<int, bool> App::privateNodesSnapshot(const std::string& relay_url, const std::string& relay_token) {
  std::lock_guard lock(privateNodesMu);
  // The figures are copied before a refresh is started, so the caller gets the previous ones at
  // once and sees the new count in a later call.
  std::pair<int, bool> out{privateNodesOnline, privateNodesKnown};
  bool due = !privateNodesFetched || std::chrono::steady_clock::now() - *privateNodesFetched >= kPrivateNodesEvery;
  // The flag is tested and set under one lock, so callers arriving together start a single
  // refresh. Without a token nothing is fetched, but the stored figures are still returned.
  if (!relay_token.empty() && !privateNodesFetching && due) {
    privateNodesFetching = true;
    spawn([this, relay_url, relay_token] { refreshPrivateNodes(relay_url, relay_token); });
  }
  return out;
}

void App::refreshPrivateNodes(const std::string& relay_url, const std::string& relay_token) {
  auto relay = relay::NewRelayClient(relay_url, relay_token);
  if (deps.relayTransport) relay.Transport = deps.relayTransport;
  // The request runs before privateNodesMu is taken, so a slow relay does not hold up status calls
  // for as long as the 10 s timeout.
  auto nodes = relay.GetUserNodes(base::Context::Background().WithTimeout(kPrivateNodesTimeout));
  std::lock_guard lock(privateNodesMu);
  privateNodesFetching = false;
  // The time is stamped on failure too, so a failing relay is asked again only after 30 s. The old
  // count and the known flag then stay as they were.
  privateNodesFetched = std::chrono::steady_clock::now();
  if (!nodes) {
    logx::Printf("[app] private-node count refresh failed: {}", nodes.error().message());
    return;
  }
  privateNodesOnline = static_cast<int>(nodes->online_count);
  privateNodesKnown = true;
}

void App::SetBalance(const CachedBalance& b) {
  std::unique_lock lock(balanceMu);
  // The first balance becomes the session's zero point; later ones replace only `balance`.
  if (!sessionBaseSet) {
    sessionBaseServed = b.TokensServed;
    sessionBaseConsumed = b.TokensConsumed;
    sessionBaseSet = true;
  }
  balance = b;
}

StatusInfo App::Status() {
  std::lock_guard lock(mu);
  return statusLocked();
}

// Expects mu to be held by the caller. It takes privateNodesMu and balanceMu while mu is held, so
// code holding either of those must not wait for mu.
StatusInfo App::statusLocked() {
  StatusInfo s;
  std::tie(s.BenchmarkNeeded, s.BenchmarkNeededReason) = checkBenchmarkNeeded();
  s.PauseReasons = monitorReasons;
  s.BatteryPaused = std::find(s.PauseReasons.begin(), s.PauseReasons.end(), "battery") != s.PauseReasons.end();
  if (updater) s.Update = updater->Info();
  s.SetupNeeded = setupNeeded();
  s.SystemCapable = !prescreen || prescreen->Benchmark2B || prescreen->Benchmark9B;
  s.Version = version;
  s.Mode = mode;
  s.Status = status;
  s.Error = errMsg;
  if (cfg) s.Config = *cfg;
  s.Paused = monitorPaused;
  // The record has a battery entry even without a monitor, with percent -1 for "not read".
  s.Battery = BatteryInfo{};
  s.OllamaDetected = ollamaVersion.has_value();
  if (ollamaVersion) s.OllamaVersion = ollamaVersion->Raw;
  if (s.BenchmarkNeeded && s.BenchmarkNeededReason.find("upgrade") != std::string::npos) {
    s.OllamaUpgradeMsg = s.BenchmarkNeededReason;
  }
  if (cfg) {
    s.WebSearchEnabled = cfg->WebSearchEnabled;
    s.WebSearchTinyFishKeySet = !cfg->WebSearchTinyFishAPIKey.empty();
  }
  if (clientOnly) {
    s.ClientOnly = true;
    s.ClientOnlyReason = clientOnly->Reason;
    s.ClientOnlyDetail = clientOnly->Detail;
  } else if (prescreen && prescreen->ClientOnly) {
    s.ClientOnly = true;
    s.ClientOnlyReason = prescreen->ClientOnlyReason;
    s.ClientOnlyDetail = prescreen->Reason;
  }
  // Reads ClientOnly and OllamaDetected from the record, so it has to come after both are filled
  // in.
  s.PrivateRemoteServing = (mode == "private" || mode == "group") && (s.ClientOnly || !s.OllamaDetected);
  if (s.PrivateRemoteServing && cfg) {
    std::tie(s.PrivateNodesOnline, s.PrivateNodesKnown) = privateNodesSnapshot(cfg->RelayURL, cfg->RelayToken);
  }
  if (monitor) {
    battery::State b = monitor->Battery();
    s.Battery = BatteryInfo{.OnBattery = b.OnBattery, .Percent = b.Percent};
    s.SystemLoad = monitor->LastSample();
    s.DetectionWarnings = monitor->DetectionWarnings();
  }
  if (server) {
    s.Role = server->Role();
    s.ServingTPS = server->LastServedTPS();
    s.ActiveTasks = server->ActiveTaskCount();
  }
  if (s.Update) s.Updating = s.Update->Updating;
  if (webUI) {
    if (auto sweep = webUI->RunningSweep()) {
      s.Benchmarking = true;
      s.BenchmarkRole = sweep->Role;
      s.BenchmarkStage = sweep->Stage;
      s.BenchmarkCur = sweep->Current;
      s.BenchmarkTotal = sweep->Total;
    }
    if (auto pull = webUI->RunningPull()) {
      s.PullingModel = pull->Model;
      s.PullProgress = pull->Progress;
    }
    // A request that finished 60 s ago or more leaves the speed at 0, so an old figure is not
    // shown as current use.
    if (auto newest = webUI->NewestRequest();
        newest && std::chrono::system_clock::now() - newest->Finished < kConsumingWindow) {
      s.ConsumingTPS = newest->TokensPerSecond;
    }
  }
  {
    std::shared_lock lock(balanceMu);
    if (sessionBaseSet && balance) {
      // Clamped because a balance can fall below the base: from 500 consumed to 400 gives 0, not
      // -100.
      s.SessionServed = std::max<int64_t>(0, balance->TokensServed - sessionBaseServed);
      s.SessionConsumed = std::max<int64_t>(0, balance->TokensConsumed - sessionBaseConsumed);
    }
  }
  // Runs last because the headline is made from the fields filled above.
  Humanized h = humanizeStatus(s);
  s.StatusHeadline = h.Headline;
  s.StatusDetail = h.Detail;
  s.StatusCategory = h.Category;
  s.StatusNeedsAction = h.NeedsAction;
  return s;
}

// For callers that already hold mu; refreshTray is the variant that takes the lock itself.
void App::updateTray() {
  if (!tray) return;
  tray->Update(statusLocked());
}

void App::refreshTray() {
  if (!tray) return;
  StatusInfo s;
  {
    std::lock_guard lock(mu);
    s = statusLocked();
  }
  // The tray is called after mu is released, so a slow tray does not block other users of the
  // application state.
  tray->Update(s);
}

}  // namespace vornami::app

// The node of a running mode: the connection's set-up from the machine's
// identity, settings, classification and benchmark results, the checks that
// keep an unapproved or missing model off the network, and the callbacks
// that bring the node's status, the balance, relay-directed updates and
// rebenchmarks back into the app.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/node.h"
#include "app/updater.h"
#include "base/json.h"
#include "base/text.h"
#include "benchmark/result.h"
#include "classify/classification.h"
#include "classify/hardware.h"
#include "connect/relay/network_models.h"
#include "logx/logx.h"
#include "ollama/client.h"
#include "optimize/config.h"
#include "serve/wsconn.h"
#include "setup/setup.h"
#include "sysload/sysload.h"
#include "websearch/websearch.h"

namespace vornami::app {

namespace {

constexpr std::chrono::milliseconds kRebenchmarkDrain{120000};
constexpr std::chrono::seconds kHasModelTimeout{10};
constexpr std::string_view kSetupTitle = "Node Setup Required";

// The app's view of a serve::WSConn. The node task holds the last
// reference: it lets go only once this view is gone, so the connection (whose
// destructor joins tasks that take the application lock) is never destroyed
// where `server` is dropped under that lock.
class wsNodeConnection final : public NodeConnection {
 public:
  wsNodeConnection(std::shared_ptr<serve::WSConn> c, std::shared_ptr<Signal> gone)
      : conn(std::move(c)), gone_(std::move(gone)) {}
  ~wsNodeConnection() override {
    // The view lets go before it signals. Reversed, the node task could wake and drop its
    // reference first, leaving the last one here, under the application lock.
    conn.reset();
    gone_->Close();
  }
  bool Drain(std::chrono::milliseconds timeout) override { return conn->Drain(timeout); }
  std::string Role() override { return conn->Role(); }
  double LastServedTPS() override { return conn->LastServedTPS(); }
  int ActiveTaskCount() override { return static_cast<int>(conn->ActiveTaskCount()); }
  void Pause(const std::vector<std::string>& reasons) override { conn->Pause(reasons); }
  void UpdatePauseReasons(const std::vector<std::string>& reasons) override { conn->UpdatePauseReasons(reasons); }
  void Resume() override { conn->Resume(); }
  // Takes the node's status lock, under which it reports the balance to the
  // app (which then takes the application lock): never call it with the
  // application lock held.
  std::optional<NetworkFigures> CachedNetwork() override {
    auto n = conn->GetCachedNetwork();
    if (!n) return std::nullopt;
    return NetworkFigures{.OnlineNodes = n->OnlineNodes, .TotalCapacity = n->TotalCapacity};
  }

  std::shared_ptr<serve::WSConn> conn;

 private:
  std::shared_ptr<Signal> gone_;
};

// Turns an exception during encoding into ok = false and an empty string, so a result that cannot
// be written as JSON does not stop the node.
std::string encodeResult(const benchmark::Result& r, bool* ok) {
  try {
    base::json::Writer w;
    r.ToJSON(w);
    *ok = true;
    return w.Take();
  } catch (const std::exception&) {
    *ok = false;
    return {};
  }
}

// Speed and version are always set. If encoding fails, BenchmarkData keeps what it held before.
void setBenchmarkFields(serve::WSConn& c, const benchmark::Result& r) {
  c.BenchmarkTPS = r.Summary.peak_generation_tps;
  c.BenchmarkVersion = r.BenchmarkVersion;
  bool ok = false;
  std::string data = encodeResult(r, &ok);
  if (ok) c.BenchmarkData = base::json::Raw::Trusted(std::move(data));
}

// The worker model's result when a worker is named, else the default one.
std::optional<benchmark::Result> chosenResult(const std::string& worker) {
  auto r = worker.empty() ? benchmark::LoadResult() : benchmark::LoadResultForModel(worker);
  // A named worker without a result of its own falls back to the default result, so the node can
  // still report a speed.
  if (!r && !worker.empty()) r = benchmark::LoadResult();
  if (!r) return std::nullopt;
  return *r;
}

// model -> role: the classification's role models, then its benchmarks
// (later entries win).
std::map<std::string, std::string> roleMap(const std::optional<classify::Classification>& c) {
  // A model named for two roles keeps the later one: the same name as planner and helper ends as
  // "helper", unless a benchmark entry gives it another role. An absent classification gives an
  // empty map.
  std::map<std::string, std::string> m;
  if (!c) return m;
  if (!c->PlannerModel.empty()) m[c->PlannerModel] = "planner";
  if (!c->WorkerModel.empty()) m[c->WorkerModel] = "worker";
  if (!c->HelperModel.empty()) m[c->HelperModel] = "helper";
  for (const auto& b : c->Benchmarks) {
    if (!b.Role.empty()) m[b.Model] = b.Role;
  }
  return m;
}

// A model without a known role counts as a worker. The context curve is copied only on request:
// the first connection leaves it out and a reload after a rebenchmark includes it.
serve::ModelBenchmarkEntry entryFor(const benchmark::Result& r, const std::map<std::string, std::string>& roles,
                                    bool withCurve) {
  serve::ModelBenchmarkEntry e;
  e.model = r.Model;
  auto it = roles.find(r.Model);
  e.role = it != roles.end() ? it->second : "worker";
  e.peak_gen_tps = r.Summary.peak_generation_tps;
  e.peak_prompt_tps = r.Summary.peak_prompt_eval_tps;
  e.max_ctx = r.Summary.max_context_length;
  e.inflection_ctx = r.Summary.inflection_context_length;
  e.survival_ctx = r.Summary.EffectiveSurvivalCtx();
  e.benchmarked_at = r.Timestamp;
  e.benchmark_version = r.BenchmarkVersion;
  if (withCurve) {
    for (const auto& p : r.Summary.context_curve) {
      e.context_curve.push_back({.context_length = p.context_length,
                                 .gen_tps = p.gen_tps,
                                 .prompt_eval_tps = p.prompt_eval_tps,
                                 .gpu_vram_used_mb = p.gpu_vram_used_mb});
    }
  }
  return e;
}

// The machine is described by a single result, so callers must pass one that exists; both check
// that the list is not empty.
void copyHardware(serve::WSConn& c, const benchmark::Result& first) {
  c.CPUName = first.Hardware.CPUName;
  c.GPUName = first.Hardware.GPUName;
  c.SystemRAMMB = first.Hardware.SystemRAMMB;
  c.GPUVramMB = first.Hardware.TotalVRAM_MB;
}

std::optional<classify::Classification> loadClassification() {
  auto c = classify::Load(classify::DefaultPath());
  // A file that cannot be loaded is treated like one that does not exist: the node counts as
  // unclassified.
  if (!c) return std::nullopt;
  return *c;
}

// A match in any of the three roles is enough, and roles the relay left out are skipped.
bool isApprovedModel(const relay::NetworkModelsResponse& m, const std::string& model) {
  for (const auto* e : {&m.worker, &m.helper, &m.planner}) {
    if (*e && (*e)->model == model) return true;
  }
  return false;
}

std::string modelOf(const std::optional<relay::NetworkModelEntry>& e) { return e ? e->model : std::string(); }

// Returns 0 for "no usable value", and the caller then leaves its default alone. The whole string
// must be a positive number: "4" gives 4, while "4x", "0", "-1" and an unset variable give 0.
int64_t envParallel() {
  const char* v = std::getenv("OLLAMA_NUM_PARALLEL");
  if (!v || !*v) return 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n <= 0) return 0;
  return n;
}

}  // namespace

// These entries carry fewer figures than entryFor's and a fixed role. If the stored results cannot
// be loaded the list is empty, not an error.
std::vector<serve::ModelBenchmarkEntry> adhocBenchmarkEntries() {
  std::vector<serve::ModelBenchmarkEntry> out;
  auto results = benchmark::LoadAllAdhocResults();
  if (!results) return out;
  for (const auto& r : *results) {
    out.push_back({.model = r.Model,
                   .role = "adhoc",
                   .peak_gen_tps = r.Summary.peak_generation_tps,
                   .max_ctx = r.Summary.max_context_length,
                   .benchmarked_at = r.Timestamp,
                   .benchmark_version = r.BenchmarkVersion});
  }
  return out;
}

// Returns the first offending model, worker before helper, or an empty string when there is
// nothing to object to. Without a list from the relay nothing can be judged, so that case passes
// as well.
std::string unapprovedClassifiedModel(const std::optional<relay::NetworkModelsResponse>& models,
                                      const std::string& worker, const std::string& helper) {
  if (!models) return {};
  const std::string approved[] = {modelOf(models->worker), modelOf(models->helper), modelOf(models->planner)};
  // Roles are not compared: a worker model the relay lists as a helper passes. Roles missing from
  // the list become empty strings, which cannot match because only non-empty names are looked up.
  auto listed = [&](const std::string& m) { return std::find(std::begin(approved), std::end(approved), m) != std::end(approved); };
  if (!worker.empty() && !listed(worker)) return worker;
  if (!helper.empty() && !listed(helper)) return helper;
  return {};
}

// A failed fetch can still yield a usable list, depending on the source it was resolved from.
// Cached and classification lists are returned and used for the checks.
std::optional<relay::NetworkModelsResponse> fetchNetworkModels(const std::string& relay_url) {
  if (relay_url.empty()) return std::nullopt;
  auto r = relay::ResolveNetworkModels(relay_url, 1);
  if (!r.err) return r.models;
  const std::string why = r.err->message();
  if (r.source == "cache") {
    logx::Printf("[serve] relay network models unavailable ({}) — using cached models for reconciliation", why);
  } else if (r.source == "classification") {
    logx::Printf("[serve] relay network models unavailable ({}) — using classification for reconciliation", why);
  } else if (r.source == "defaults") {
    logx::Printf("[serve] could not fetch network models from relay ({}) — proceeding without model reconciliation",
                 why);
    // Built-in defaults are not used to judge the node's models, so an unreachable relay does not
    // by itself keep a node off the network.
    return std::nullopt;
  }
  return r.models;
}

// Refreshes a connection that already exists, after a rebenchmark. What it sets is meant for the
// next registration, so handleRebenchmark calls it before Reconnect.
void App::reloadWsconnBenchmarkCaps(serve::WSConn& c, bool hardwareSurvey) {
  std::optional<classify::Classification> cls = loadClassification();
  if (cls) {
    c.Roles = cls->Roles;
    c.WorkerModel = cls->WorkerModel;
    c.HelperModel = cls->HelperModel;
    if (auto r = chosenResult(cls->WorkerModel)) {
      setBenchmarkFields(c, *r);
      // A measured length replaces the current MaxCtx here; a result without one leaves it as it
      // is.
      if (r->Summary.max_context_length > 0) c.MaxCtx = r->Summary.max_context_length;
    }
  }
  auto results = benchmark::LoadAllResults();
  // If the results cannot be loaded, the entries and hardware already on the connection stay in
  // place.
  if (!results) return;
  const auto roles = roleMap(cls);
  std::vector<serve::ModelBenchmarkEntry> entries;
  for (const auto& r : *results) {
    // Results without a measured generation speed are left out of the new list.
    if (r.Summary.peak_generation_tps > 0) entries.push_back(entryFor(r, roles, true));
  }
  c.ModelBenchmarks = std::move(entries);
  if (!results->empty()) copyHardware(c, results->front());
  if (hardwareSurvey) {
    c.HardwareFingerprint = classify::HardwareFingerprint(hwInfo ? &*hwInfo : nullptr);
    c.AdhocBenchmarks = adhocBenchmarkEntries();
  }
}

// Builds the connection, checks that its models can be served, and only then publishes it in
// server and starts its task. A returned error means no task was started and server was not
// touched. It reads cfg and writes server without locking, so the caller must hold mu.
std::optional<base::Error> App::startNodeConnection(bool privateNode) {
  const std::string nodeURL = nodeRelayURL(cfg->RelayURL);
  logx::Printf("[serve] connecting via relay WebSocket: {} (private={})", nodeURL, privateNode);

  auto conn = std::make_shared<serve::WSConn>();
  serve::WSConn& c = *conn;
  c.RelayURL = nodeURL;
  c.NodeID = cfg->RelayNodeID;
  c.Secret = cfg->RelaySecret;
  c.OllamaURL = cfg->OllamaURL;
  c.Version = version;
  c.RelayBaseURL = cfg->RelayURL;
  c.Private = privateNode;
  c.MaxCtx = cfg->ServeNumCtx;
  c.ServeNumCtx = cfg->ServeNumCtx;
  c.ServeKeepAlive = cfg->ServeKeepAlive;
  c.Region = serve::ResolveRegion(cfg->Region);
  c.WebSearch = websearch::WebSearchConfig(*cfg);
  c.OptimizeConfig = std::make_shared<const optimize::OptimizeConfig>(optimize::OptimizeConfigOf(*cfg));
  // Both values are set only when positive, so an unset variable or an unknown amount of video
  // memory leaves the connection's own default.
  if (int64_t n = envParallel(); n > 0) c.MaxConcurrency = n;
  if (auto gpu = sysload::GetGPUState(); gpu.VRAMTotal > 0) c.VramMB = gpu.VRAMTotal;

  auto useResult = [&](const std::optional<benchmark::Result>& r) {
    if (!r) return;
    setBenchmarkFields(c, *r);
    // A configured context size wins over the measured one: with ServeNumCtx 8192 and a benchmark
    // of 32768, MaxCtx stays 8192; with ServeNumCtx 0 it becomes 32768.
    if (c.MaxCtx == 0 && r->Summary.max_context_length > 0) {
      c.MaxCtx = r->Summary.max_context_length;
      logx::Printf("[serve] using benchmark max context: {}", c.MaxCtx);
    }
  };

  // Resolved once and used twice: for the messages about the configured model and for the approval
  // check further down.
  const std::optional<relay::NetworkModelsResponse> networkModels = fetchNetworkModels(cfg->RelayURL);
  if (auto cls = loadClassification(); !cls) {
    useResult(chosenResult(""));
  } else {
    c.Roles = cls->Roles;
    c.WorkerModel = cls->WorkerModel;
    c.HelperModel = cls->HelperModel;
    c.HardwareLane = classify::LaneFor(&cls->Hardware);
    // This block only logs. Whatever cfg->Model says, the role models set above come from the
    // classification.
    if (const std::string& m = cfg->Model; !m.empty()) {
      if (!networkModels) {
        logx::Printf(
            "[serve] config model={} set but network models unavailable — ignoring; using classified models "
            "(worker={} helper={})",
            base::Quote(m), base::Quote(cls->WorkerModel), base::Quote(cls->HelperModel));
      } else if (isApprovedModel(*networkModels, m)) {
        logx::Printf("[serve] config model={} is an approved network model — role models come from classification, "
                     "not config",
                     base::Quote(m));
      } else {
        logx::Printf("[serve] config model={} is NOT an approved network model (worker={} helper={} planner={}) — "
                     "ignoring; using classified models",
                     base::Quote(m), base::Quote(modelOf(networkModels->worker)),
                     base::Quote(modelOf(networkModels->helper)), base::Quote(modelOf(networkModels->planner)));
      }
    }
    useResult(chosenResult(cls->WorkerModel));
  }

  if (auto results = benchmark::LoadAllResults()) {
    const auto roles = roleMap(loadClassification());
    for (const auto& r : *results) c.ModelBenchmarks.push_back(entryFor(r, roles, false));
    if (!results->empty()) copyHardware(c, results->front());
  }
  if (cfg->HardwareSurvey) {
    c.HardwareFingerprint = classify::HardwareFingerprint(hwInfo ? &*hwInfo : nullptr);
    c.AdhocBenchmarks = adhocBenchmarkEntries();
  }

  // The checks: a failure leaves the mode running as a consumer.
  auto fail = [&](std::string message, std::string text) -> std::optional<base::Error> {
    // The two texts have different readers: the first becomes the error the caller shows as the
    // node's state, the second is a short desktop-style notice.
    if (deps.notify) deps.notify(kSetupTitle, text);
    return base::Error(std::move(message));
  };
  // One filled field is enough to go on, so a node with only a helper model is accepted.
  if (c.WorkerModel.empty() && c.HelperModel.empty() && c.Roles.empty()) {
    logx::Print("[serve] no model classification found — run 'vornami setup' or 'vornami benchmark' to configure");
    return fail("No model configured — run 'vornami setup' to set up your node",
                "No model configured. Open the vornami dashboard to set up your node.");
  }
  if (std::string bad = unapprovedClassifiedModel(networkModels, c.WorkerModel, c.HelperModel); !bad.empty()) {
    logx::Printf("[serve] classified model {} is not an approved network model — the relay would reject registration",
                 base::Quote(bad));
    return fail(fmt::format("Model '{}' is no longer an approved network model — run 'vornami setup' to re-benchmark",
                            bad),
                "Your node's model is no longer on the network — re-run setup.");
  }
  // Each named model is looked up in the local Ollama, with up to ten seconds per lookup.
  for (const std::string* model : {&c.WorkerModel, &c.HelperModel}) {
    if (model->empty()) continue;
    auto has = ollama::HasModel(base::Context::Background().WithTimeout(kHasModelTimeout), c.OllamaURL, *model);
    if (!has) {
      logx::Printf("[serve] could not check Ollama for model {}: {}", *model, has.error().message());
      // Not being able to ask is no proof that the model is missing, so only a definite "no" keeps
      // the node from starting.
      continue;
    }
    if (!*has) {
      logx::Printf("[serve] model {} not found in Ollama", *model);
      return fail(fmt::format("Model '{}' not found in Ollama — run 'ollama pull {}'", *model, *model),
                  fmt::format("Model '{}' needs to be downloaded. Open the vornami dashboard to fix.", *model));
    }
  }

  c.CanAutoUpdate = CanAutoUpdateNow();
  // The callbacks run on the connection's own tasks, which end before it is
  // destroyed: a plain pointer to it does not dangle.
  serve::WSConn* raw = conn.get();
  // Shared so that copies of the callback use one flag, which lives as long as any of them does.
  auto rebenchmarking = std::make_shared<std::atomic<bool>>(false);
  c.OnStatusChange = [this](const std::string& s, const std::string& detail) { handleServerStatus(s, detail); };
  c.OnBalanceUpdate = [this](const serve::CachedBalance& b) { handleBalanceUpdate(b); };
  c.OnUpdate = [this](const std::string& v) { return handleRelayUpdate(v); };
  c.OnRebenchmark = [this, raw, rebenchmarking] { handleRebenchmark(*raw, *rebenchmarking); };
  // Runs after every field and callback is set, so it can override any of them, and before the
  // task starts reading them.
  if (deps.tuneNode) deps.tuneNode(c);

  auto gone = std::make_shared<Signal>();
  server = std::make_shared<wsNodeConnection>(conn, gone);
  base::Context ctx = serviceCtx ? *serviceCtx : base::Context::Background();
  // The task gets its own reference and a copy of the context, so it does not depend on server or
  // serviceCtx staying set.
  spawn([this, conn = std::move(conn), ctx, gone]() mutable {
    recoveryGuard("wsconn Run", [&] {
      base::Status st = conn->Run(ctx);
      // A cancelled context means the service was stopped, so an error from Run is then expected
      // and not shown.
      if (st || ctx.Done()) return;
      {
        // The lock is confined to this block because refreshTray takes the same one.
        std::lock_guard lock(mu);
        status = "error";
        errMsg = st.error().message();
      }
      refreshTray();
    });
    // Keeps this task's reference until the view is gone, even if Run ended long before, so the
    // connection is destroyed here and without the application lock.
    gone->Wait();  // every stop drops `server`, the App's destructor included
    conn.reset();
  });
  return std::nullopt;
}

void App::handleServerStatus(const std::string& reported, const std::string& detail) {
  {
    std::lock_guard lock(mu);
    // A stop sets the mode to "idle", so a report arriving after it is ignored and cannot bring
    // back an old status.
    if (mode != "private" && mode != "group" && mode != "network") return;
    // Reconnecting is shown as an error with its detail until the node reports that it is serving
    // again.
    if (reported == serve::kStatusError || reported == serve::kStatusReconnecting) {
      status = "error";
      errMsg = detail;
    } else if (reported == serve::kStatusServing) {
      status = "serving";
      errMsg.clear();
      // The node may reach the serving state many times, for instance after reconnects, but the
      // ready signal is closed only the first time.
      if (nodeReadyCh) std::call_once(nodeReadyOnce, [&] { nodeReadyCh->Close(); });
    } else if (reported == serve::kStatusDraining) {
      // A draining node still finishes its tasks, so it is shown as serving.
      status = "serving";
      errMsg.clear();
    }
    updateTray();
  }
}

// Called while the node holds its status lock, and takes the application
// lock through refreshTray: so nothing may read the node's cached balance or
// network while holding the application lock.
void App::handleBalanceUpdate(const serve::CachedBalance& b) {
  SetBalance(CachedBalance{.TokensServed = b.TokensServed,
                           .TokensSelfServed = b.TokensSelfServed,
                           .TokensConsumed = b.TokensConsumed,
                           .Balance = b.Balance,
                           .UpdatedAt = b.UpdatedAt});
  refreshTray();
}

base::Status App::handleRelayUpdate(const std::string& v) {
  // The cast gives null both when there is no updater and when it is of another kind; either way
  // the relay gets a failure instead of a crash.
  auto self = std::dynamic_pointer_cast<SelfUpdater>(updater);
  if (!self) return base::Fail("self-update is not available in this build");
  return self->DoUpdateToVersion(v);
}

// Takes the node out of work, measures the machine again, loads the new figures and reconnects. It
// blocks for the whole run, and mu is taken only for short copies, so the rest of the app stays
// usable.
void App::handleRebenchmark(serve::WSConn& c, std::atomic<bool>& running) {
  bool expected = false;
  // Only the caller that turns the flag from false to true goes on; a second directive during a
  // run is dropped, not queued.
  if (!running.compare_exchange_strong(expected, true)) {
    logx::Print("[serve] rebenchmark already in progress, skipping");
    return;
  }
  // Clears the flag however the function is left, an exception included, so later directives are
  // not refused for good.
  struct clearFlag {
    std::atomic<bool>& f;
    ~clearFlag() { f = false; }
  } clear{running};

  logx::Print("[serve] rebenchmark directive received — draining and pausing");
  (void)c.Drain(kRebenchmarkDrain);
  // Pausing after the drain keeps new tasks away during the sweep, where they would compete with
  // the benchmark for the hardware.
  c.Pause({"rebenchmark"});

  setup::RunRequest req;
  req.Force = true;
  req.OllamaURL = c.OllamaURL;
  bool hardwareSurvey = false;
  {
    std::lock_guard lock(mu);
    req.RelayURL = cfg->RelayURL;
    hardwareSurvey = cfg->HardwareSurvey;
  }
  // Both pointers refer to values the app owns, so the sweep must not keep them beyond this call;
  // null stands for a value that is not there.
  req.Prescreen = prescreen ? &*prescreen : nullptr;
  req.Hardware = hwInfo ? &*hwInfo : nullptr;
  base::Status st = deps.runSweep ? deps.runSweep(req) : setup::RunBenchmarks(req);
  // A failed sweep does not end the function: the stored results are reloaded all the same and the
  // pause is lifted below, otherwise the node would stay out of work.
  if (!st) logx::Printf("[serve] rebenchmark sweep error: {}", st.error().message());

  reloadWsconnBenchmarkCaps(c, hardwareSurvey);
  logx::Print("[serve] rebenchmark done — reconnecting with updated capabilities");
  c.Reconnect();

  // The pause above is the rebenchmark's own; lift it unless Smart Pause
  // holds one, whose reasons then stand in for it.
  bool monitorHolds = false;
  std::vector<std::string> reasons;
  {
    // The pause state is copied and the lock released before the node is called, because the node
    // can take the application lock while holding its own status lock.
    std::lock_guard lock(mu);
    monitorHolds = monitorPaused;
    reasons = monitorReasons;
  }
  if (monitorHolds) {
    c.UpdatePauseReasons(reasons);
  } else {
    c.Resume();
  }
}

std::optional<CachedBalance> App::GetBalance() {
  // The balance has its own lock, so reading it does not wait for a mode switch, which can hold mu
  // for seconds. The caller gets a copy.
  std::shared_lock lock(balanceMu);
  return balance;
}

// Fills the balance without waiting for a node to report one. A failed request is logged and
// leaves the previous balance in place.
void App::fetchInitialBalance() {
  std::string url, token;
  {
    // The address and token are copied under the lock so that the request itself runs without it.
    std::lock_guard lock(mu);
    url = cfg->RelayURL;
    token = cfg->RelayToken;
  }
  if (token.empty()) return;
  relay::RelayClient client = relay::NewRelayClient(url.empty() ? config::DefaultRelayURL() : url, token);
  if (deps.relayTransport) client.Transport = deps.relayTransport;
  auto b = client.GetBalance();
  if (!b) {
    logx::Printf("[app] initial balance fetch failed: {}", b.error().message());
    return;
  }
  // The time stamp is taken from the local clock on arrival, while handleBalanceUpdate passes on
  // the one the node supplied.
  SetBalance(CachedBalance{.TokensServed = b->tokens_served,
                           .TokensSelfServed = b->tokens_self_served,
                           .TokensConsumed = b->tokens_consumed,
                           .Balance = b->balance,
                           .UpdatedAt = std::chrono::system_clock::now()});
}

}  // namespace vornami::app

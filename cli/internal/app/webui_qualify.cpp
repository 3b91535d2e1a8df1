// Qualifying the machine from the dashboard: saved benchmark results, a
// single-model benchmark, the tier sweep, the tier list with each model's
// state, model downloads, the Ollama server's state and the client-only
// verdict. Long work runs on the WebUI's tasks; the page polls its progress.
#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "app/app.h"
#include "app/internal/webui.h"
#include "base/json_record.h"
#include "benchmark/result.h"
#include "classify/classification.h"
#include "classify/fit.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "ollama/client.h"
#include "ollama/settings.h"
#include "setup/setup.h"

namespace vornami::app {

namespace json = base::json;
using namespace std::chrono_literals;

// Carries one client-only verdict from whichever source gave it. clientOnlyLocked fills it with
// positional braces, so the flag has to stay first, then the reason, then the detail.
struct clientOnlyState {
  bool clientOnly = false;
  std::string reason{}, detail{};
};

// What the qualification routes and tasks read of the app, under its lock.
struct machineFacts {
  // An empty hw or prescreen is passed on to the tier plan and the sweep as a null pointer, so
  // both can be asked for before the machine has been examined.
  std::optional<classify::HardwareInfo> hw{};
  std::optional<classify::PrescreenResult> prescreen{};
  // With a configuration loaded, readFacts puts the default address in place of an empty Ollama
  // setting. Without one, all three strings stay empty, and an empty model sends the handlers to
  // their "no model specified" answer.
  std::string relayURL{}, ollamaURL{}, model{};
  clientOnlyState clientOnly{};
  bool optimizationsApplied = false;
};

namespace {

void qualifyJSON(httplib::Response& res, int status, const json::Writer& w) {
  res.status = status;
  res.set_content(w.str() + "\n", "application/json");
}

void qualifyError(httplib::Response& res, int status, std::string_view text) {
  json::Writer w;
  w.BeginObject().Field("error", text).EndObject();
  qualifyJSON(res, status, w);
}

constexpr json::RecordErrors kQualifyBodyErrors{.object = "", .field = ""};

// Bodies of these routes: missing or unreadable counts as empty.
struct qualifyBody {
  std::string model{};
  bool pull_missing = false;
  static qualifyBody Read(std::string_view text) {
    json::RecordReader r("body", text, kQualifyBodyErrors);
    qualifyBody b;
    r.Str("model", b.model);
    r.Bool("pull_missing", b.pull_missing);
    // A fresh empty body is returned rather than b, so a model that was already read is dropped
    // too when the reader reports an error. A handler therefore sees either the whole body or none
    // of it: "not json" acts like a POST without a body.
    if (!r.ok()) return {};
    return b;
  }
};

std::string ollamaOr(const std::string& url) { return url.empty() ? std::string(kDefaultOllamaURL) : url; }


// The caller holds the application lock.
clientOnlyState clientOnlyLocked(const App& app) {
  // The verdict held by the app wins over the one from the prescreen. Resetting app.clientOnly can
  // therefore still leave the state client-only, now with the prescreen's reason: "no_gpu" gives
  // way to "low_memory".
  if (app.clientOnly) return {true, app.clientOnly->Reason, app.clientOnly->Detail};
  if (app.prescreen && app.prescreen->ClientOnly) return {true, app.prescreen->ClientOnlyReason, app.prescreen->Reason};
  return {};
}

// An empty list becomes null rather than [], both for the tiers and for the capabilities of a
// single tier, so a reader of the plan has to accept null in either place. The keys are
// capitalised here, unlike in the rows that tierInfo::ToJSON writes.
void writeTierSpecs(json::Writer& w, std::string_view key, const std::vector<classify::TierSpec>& tiers) {
  w.Key(key);
  if (tiers.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& t : tiers) {
    w.BeginObject().Field("Role", t.Role).Field("Model", t.Model).Field("Variant", t.Variant).Key("Capabilities");
    if (t.Capabilities.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& c : t.Capabilities) w.String(c);
      w.EndArray();
    }
    w.Field("MinTPS", t.MinTPS).Field("MinPromptTPS", t.MinPromptTPS).Field("MinCtx", t.MinCtx).EndObject();
  }
  w.EndArray();
}


// Copies the facts during one hold of app.mu, so they belong to the same moment and the caller can
// go on to slow work on disk or network without blocking the app. It takes the lock itself, so
// call it without holding app.mu.
machineFacts readFacts(App& app) {
  std::lock_guard lock(app.mu);
  machineFacts f;
  f.hw = app.hwInfo;
  f.prescreen = app.prescreen;
  if (app.cfg) {
    f.relayURL = app.cfg->RelayURL;
    f.ollamaURL = ollamaOr(app.cfg->OllamaURL);
    f.model = app.cfg->Model;
  }
  f.clientOnly = clientOnlyLocked(app);
  f.optimizationsApplied = app.optimizationsApplied;
  return f;
}

// A failed load is reported as no classification and its error is dropped. The callers treat this
// as a normal case and go on to the next place a model name can come from.
std::optional<classify::Classification> savedClassification() {
  auto c = classify::Load(classify::DefaultPath());
  if (!c) return std::nullopt;
  return std::move(*c);
}

}  // namespace

// What a sweep works from: a copy of the facts taken when it was requested. Settings changed while
// it runs do not reach it, and it needs no access to the app to read them.
struct WebUI::sweepInput {
  machineFacts facts{};
  bool pullMissing = false;
};

// ---- Areas read by the status ----------------------------------------------------

WebUI::SweepState WebUI::SweepStatus() {
  std::lock_guard lock(sweepMu);
  return {sweepRunning, sweepRole, sweepStage, sweepCurrent, sweepTotal};
}

WebUI::PullState WebUI::PullStatus() {
  std::lock_guard lock(pullMu);
  return {pullRunning, pullModel, pullProgress};
}

bool WebUI::isSweepRunning() {
  std::lock_guard lock(sweepMu);
  return sweepRunning;
}

// Role, stage and counters keep their last values after a sweep has ended, so the running flag
// alone decides whether there is a sweep to show. SweepStatus copies the flag and the values under
// one lock, so they match each other.
std::optional<Dashboard::Sweep> WebUI::RunningSweep() {
  SweepState s = SweepStatus();
  if (!s.Running) return std::nullopt;
  return Sweep{.Role = s.Role, .Stage = s.Stage, .Current = s.Current, .Total = s.Total};
}

// As with the sweep, the model and the percentage outlive the pull, so they count as current only
// while Running is set.
std::optional<Dashboard::Pull> WebUI::RunningPull() {
  PullState p = PullStatus();
  if (!p.Running) return std::nullopt;
  return Pull{.Model = p.Model, .Progress = p.Progress};
}

// Lays the saved results over benchResults, role by role. A role without a model or without a
// saved result keeps the entry it had, and the "adhoc" entry is left alone. It locks benchMu
// itself and holds it while reading the files, so the caller must have released that lock.
void WebUI::reloadBenchResultsFromDisk() {
  std::lock_guard lock(benchMu);
  auto cls = savedClassification();
  if (!cls) return;
  const std::pair<const char*, const std::string*> roles[] = {
      {"worker", &cls->WorkerModel}, {"helper", &cls->HelperModel}, {"planner", &cls->PlannerModel}};
  for (const auto& [key, model] : roles) {
    if (model->empty()) continue;
    if (auto r = benchmark::LoadResultForModel(*model)) benchResults[key] = std::move(*r);
  }
}

// ---- Benchmark ---------------------------------------------------------------------

void WebUI::handleBenchmark(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET") {
    std::map<std::string, benchmark::Result> results;
    std::string model, error;
    bool running = false;
    {
      std::lock_guard lock(benchMu);
      results = benchResults;
      model = benchRunningModel;
      error = benchError;
      running = benchRunning;
    }
    json::Writer w(4096);
    w.BeginObject().Field("running", running).Field("running_model", model).Key("results").BeginObject();
    for (const auto& [key, r] : results) {
      w.Key(key);
      r.ToJSON(w);
    }
    w.EndObject();
    // The single "result" is the worker's where there is one. Otherwise it is the map's first key
    // in alphabetical order, so "adhoc" comes before "helper" and "planner".
    const benchmark::Result* shown = nullptr;
    if (auto it = results.find("worker"); it != results.end()) {
      shown = &it->second;
    } else if (!results.empty()) {
      shown = &results.begin()->second;
    }
    if (shown != nullptr) {
      w.Key("result");
      shown->ToJSON(w);
    }
    json::OmitEmpty(w, "error", error);
    w.EndObject();
    return qualifyJSON(res, 200, w);
  }

  qualifyBody body = qualifyBody::Read(req.body);
  // This is an early look that lets go of sweepMu before benchMu is taken. What decides is the
  // check and set of benchRunning under one lock below: a sweep claims the same flag, so one that
  // starts in between is caught there, and two requests arriving together cannot both pass.
  if (isSweepRunning()) return qualifyError(res, 409, "benchmark already running");
  {
    std::lock_guard lock(benchMu);
    if (benchRunning) return qualifyError(res, 409, "benchmark already running");
    benchRunning = true;
    benchError.clear();
  }
  machineFacts facts = readFacts(app_);
  std::string model = body.model;
  if (model.empty()) {
    if (auto cls = savedClassification()) model = cls->WorkerModel;
  }
  if (model.empty()) model = facts.model;
  if (model.empty()) {
    // Nothing has been started, so no task will clear the flag. Left set, it would answer later
    // benchmarks and sweeps with 409.
    std::lock_guard lock(benchMu);
    benchRunning = false;
    return qualifyError(res, 400, "no model specified");
  }
  {
    // Stored before spawn because the task clears the name when it ends. Written afterwards, it
    // could outlast a run that failed at once.
    std::lock_guard lock(benchMu);
    benchRunningModel = model;
  }
  spawn([this, model, url = facts.ollamaURL] { runSingleBenchmark(model, url); });
  json::Writer w;
  w.BeginObject().Field("status", "started").Field("model", model).EndObject();
  qualifyJSON(res, 200, w);
}

// Runs as a task and holds no lock while the benchmark works. A result arrives through OnTierDone
// and a failure through the return value. The running flag falls after both are known, and
// together with the error, so a poll that sees the run finished also sees how it ended.
void WebUI::runSingleBenchmark(std::string model, std::string ollama_url) {
  logx::Printf("Running ad-hoc benchmark with model {} (does not affect the network)...", model);
  setup::RunRequest req;
  req.Mode = 1;
  req.Model = model;
  req.OllamaURL = ollama_url;
  req.OnTierDone = [this](const std::string&, const std::string&, const benchmark::Result* result,
                          const setup::TierStatus&) {
    if (result == nullptr) return;
    {
      std::lock_guard lock(benchMu);
      // The key is apart from the role names, so a one-off run replaces the previous one-off run
      // and never the worker's, helper's or planner's result.
      benchResults["adhoc"] = *result;
    }
    logx::Printf("Ad-hoc benchmark complete: {:.1f} gen t/s, max ctx {}", result->Summary.peak_generation_tps,
                 result->Summary.max_context_length);
  };
  auto st = setup::RunBenchmarks(std::move(req));
  std::lock_guard lock(benchMu);
  benchRunning = false;
  benchRunningModel.clear();
  if (!st) {
    logx::Printf("Ad-hoc benchmark failed: {}", st.error().message());
    benchError = st.error().message();
  }
}

// ---- Tier plan and sweep -----------------------------------------------------------

void WebUI::handleBenchmarkPlan(const httplib::Request&, httplib::Response& res) {
  machineFacts f = readFacts(app_);
  setup::TierPlan plan = setup::buildTierPlanFromConfig(f.relayURL, f.prescreen ? &*f.prescreen : nullptr,
                                                        f.hw ? &*f.hw : nullptr, 1);
  json::Writer w(2048);
  w.BeginObject();
  writeTierSpecs(w, "tiers", plan.all);
  writeTierSpecs(w, "pending", plan.to_run);
  w.Field("skipped", static_cast<int64_t>(plan.satisfied));
  if (f.clientOnly.clientOnly) {
    w.Field("client_only", true)
        .Field("client_only_reason", f.clientOnly.reason)
        .Field("client_only_detail", f.clientOnly.detail);
  }
  if (plan.err) w.Field("warning", plan.err->message());
  w.EndObject();
  qualifyJSON(res, 200, w);
}

void WebUI::handleBenchmarkSweep(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET") {
    json::Writer w;
    {
      std::lock_guard lock(sweepMu);
      w.BeginObject()
          .Field("running", sweepRunning)
          .Field("role", sweepRole)
          .Field("model", sweepModel)
          .Field("stage", sweepStage)
          .Field("current", sweepCurrent)
          .Field("total", sweepTotal);
      json::OmitEmpty(w, "error", sweepError);
      json::OmitEmpty(w, "note", sweepNote);
      w.EndObject();
    }
    return qualifyJSON(res, 200, w);
  }
  qualifyBody body = qualifyBody::Read(req.body);
  {
    // Where both locks are needed, sweepMu is taken first and benchMu inside it. Keep this order
    // in new code, since the reverse elsewhere could leave two threads waiting for each other.
    std::lock_guard sweepLock(sweepMu);
    // During a sweep both flags are set, so the order of the two checks picks the message: a
    // second sweep hears about the sweep, while a sweep during a single run hears about the
    // benchmark.
    if (sweepRunning) return qualifyError(res, 409, "tier sweep already running");
    {
      std::lock_guard benchLock(benchMu);
      if (benchRunning) return qualifyError(res, 409, "benchmark already running");
      // Claims the single-run flag as well, which keeps handleBenchmark out until the sweep ends.
      // It comes before sweepRunning is set, so a refusal by the check above leaves neither flag
      // changed.
      benchRunning = true;
    }
    sweepRunning = true;
    sweepError.clear();
    sweepNote.clear();
    // The last sweep's values are wiped under the same lock that sets the running flag, so a poll
    // never pairs a new sweep with the old role, note or counters.
    sweepRole.clear();
    sweepModel.clear();
    sweepStage.clear();
    sweepCurrent = 0;
    sweepTotal = 0;
  }
  // readFacts runs here, on the request's own thread and after both locks are released. The task
  // then owns the copy through its capture.
  spawn([this, in = sweepInput{.facts = readFacts(app_), .pullMissing = body.pull_missing}] { runSweep(in); });
  json::Writer w;
  w.BeginObject().Field("status", "started").EndObject();
  qualifyJSON(res, 200, w);
}

// May still be running after the app is gone, because stopping the WebUI does not wait for it. It
// therefore reads its settings from `in`, touches the WebUI's own state, and reaches the app
// through withApp rather than app_.
void WebUI::runSweep(const sweepInput& in) {
  const machineFacts& f = in.facts;
  // Tells two successful endings apart. If no tier ever started, the sweep had nothing to do and
  // the page gets a note. A failed sweep gets the error instead, even if it too stopped before the
  // first tier.
  bool started = false;
  // Publishes the tier in two places: the sweep route reads role and model, and GET of the
  // benchmark route shows the same model as running. The first lock is released before the second
  // is taken.
  auto onTierStart = [&](const std::string& role, const std::string& model) {
    started = true;
    {
      std::lock_guard lock(sweepMu);
      sweepRole = role;
      sweepModel = model;
    }
    std::lock_guard lock(benchMu);
    benchRunningModel = model;
  };
  auto onProgress = [&](const std::string& stage, int current, int total) {
    std::lock_guard lock(sweepMu);
    sweepStage = stage;
    sweepCurrent = current;
    sweepTotal = total;
  };
  auto st = setup::RunTierSweep(f.ollamaURL, f.relayURL, 0, in.pullMissing, {}, f.prescreen ? &*f.prescreen : nullptr,
                                f.hw ? &*f.hw : nullptr, onProgress, onTierStart);
  {
    // sweepRunning falls first and benchRunning in the block after it. Between the two, a new
    // sweep or single run is still refused, because both routes check benchRunning.
    std::lock_guard lock(sweepMu);
    sweepRunning = false;
    if (!st) {
      sweepError = st.error().message();
    } else if (!started) {
      sweepNote =
          "Nothing to benchmark — every role is already measured or your hardware doesn't meet the serving "
          "minimums. You can keep using the network as a client.";
    }
  }
  {
    std::lock_guard lock(benchMu);
    benchRunning = false;
    benchRunningModel.clear();
  }
  // The callbacks passed to the sweep carry no measurements, so the results are read back from
  // where they were saved. This has to stay outside the block above, as the function locks benchMu
  // itself.
  reloadBenchResultsFromDisk();
  withApp([](App& app) {
    std::lock_guard lock(app.mu);
    app.updateTray();
  });
}

// ---- Client-only verdict and fixed answers ----------------------------------------

void WebUI::handleClientOnly(const httplib::Request& req, httplib::Response& res) {
  clientOnlyState state;
  if (req.method == "DELETE") {
    // The saved verdict goes first. If it cannot be removed, the answer is 500 and the verdict in
    // memory stays, so the running app and the file keep agreeing.
    if (auto st = classify::ClearClientOnly(classify::ClientOnlyPath()); !st) {
      return qualifyError(res, 500, st.error().message());
    }
    {
      std::lock_guard lock(app_.mu);
      app_.clientOnly.reset();
      // Read again after the reset and under the same lock, so the answer gives what holds now.
      // That can still be client-only when the prescreen says so. updateTray is called with app.mu
      // held, as at the end of a sweep.
      state = clientOnlyLocked(app_);
      app_.updateTray();
    }
    logx::Print("Client-only verdict cleared via dashboard — serving re-offered");
  } else {
    std::lock_guard lock(app_.mu);
    state = clientOnlyLocked(app_);
  }
  json::Writer w;
  w.BeginObject();
  if (req.method == "DELETE") w.Field("status", "cleared");
  w.Field("client_only", state.clientOnly).Field("reason", state.reason).Field("detail", state.detail).EndObject();
  qualifyJSON(res, 200, w);
}

void WebUI::handleUpdateEnableAuto(const httplib::Request&, httplib::Response& res) {
  qualifyError(res, 400, "not supported on this platform");
}

void WebUI::handleOllamaStart(const httplib::Request&, httplib::Response& res) {
  qualifyError(res, 400, "automatic Ollama start is only supported on macOS");
}

// ---- Models and tiers --------------------------------------------------------------

void tierStatus(const classify::TierSpec& tier, tierInfo& row) {
  if (row.Current) {
    if (auto r = benchmark::LoadResultForModel(tier.Model)) {
      row.PeakTPS = r->Summary.peak_generation_tps;
      row.MaxCtx = r->Summary.max_context_length;
      // A floor of 0 means that there is none, so 3 tok/s passes. The comparison uses the
      // unrounded speed: 19.94 fails a floor of 20 and is reported as 19.9, but passes a floor of
      // 19.9.
      if (tier.MinTPS > 0 && r->Summary.peak_generation_tps < tier.MinTPS) {
        row.Status = "failed";
        row.Reason = fmt::format("{:.1f} tok/s is below the {:.0f} tok/s floor for this role",
                                 r->Summary.peak_generation_tps, tier.MinTPS);
      } else {
        row.Status = "ok";
      }
      return;
    }
  }
  if (auto m = benchmark::LoadSkipMarker(tier.Model)) {
    std::string status;
    // Just these three reasons turn into a status. With another one, such as "prescreen_hard", the
    // status stays empty and the row is judged by availability below.
    if (m->Reason == "wont_fit") status = "wont_fit";
    if (m->Reason == "tier_failed") status = "skipped_failed";
    if (m->Reason == "prescreen_soft") status = "skipped_prescreen";
    if (!status.empty()) {
      row.Status = status;
      row.Reason = m->Detail;
      return;
    }
  }
  if (row.Available) {
    row.Status = "pending";
    return;
  }
  row.Status = "not_pulled";
  row.Reason = "model not downloaded yet";
}

// The first five keys are always present. The others are left out when zero or empty, so a missing
// min_tps means no floor and a missing peak_tps means no current measurement.
void tierInfo::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("role", Role)
      .Field("model", Model)
      .Field("available", Available)
      .Field("current", Current)
      .Field("status", Status);
  json::OmitEmpty(w, "peak_tps", PeakTPS);
  json::OmitEmpty(w, "max_ctx", MaxCtx);
  json::OmitEmpty(w, "min_tps", MinTPS);
  json::OmitEmpty(w, "size_bytes", SizeBytes);
  json::OmitEmpty(w, "reason", Reason);
  w.EndObject();
}

void WebUI::handleModels(const httplib::Request&, httplib::Response& res) {
  machineFacts f = readFacts(app_);
  // The model list and the checks per tier share this context, so the ten seconds cover them
  // together instead of starting afresh for each tier.
  base::Context ctx = tasksCtx_.WithTimeout(10s);
  auto models = ollama::ListModels(ctx, f.ollamaURL);
  setup::TierPlan plan = setup::buildTierPlanFromConfig(f.relayURL, f.prescreen ? &*f.prescreen : nullptr,
                                                        f.hw ? &*f.hw : nullptr, 1);
  std::vector<tierInfo> rows;
  // Starts true if no model is configured, as none can then be missing. A configured model counts
  // as unavailable until a tier of exactly that name is found to be downloaded.
  bool networkAvailable = f.model.empty();
  for (const auto& tier : plan.all) {
    tierInfo row{.Role = tier.Role, .Model = tier.Model, .MinTPS = tier.MinTPS};
    // Once the list has failed, the server is not asked again for each tier. The rows stay
    // unavailable and "models" is written as null.
    if (models && !tier.Model.empty()) {
      auto has = ollama::HasModel(ctx, f.ollamaURL, tier.Model);
      row.Available = has && *has;
    }
    if (!tier.Model.empty()) {
      auto r = benchmark::LoadResultForModel(tier.Model);
      // A saved result of version 10 or lower is treated as out of date: its speed is not shown,
      // and the row falls through to the skip marker or the download state.
      row.Current = r && r->BenchmarkVersion > 10;
    }
    // An estimate from the model's name, not a size on disk: "h:4b" gives 4 * 0.55 * 1e9 =
    // 2,200,000,000 bytes. A name that yields no estimate leaves the size unset.
    if (auto p = classify::estimateParamsB(tier.Model)) row.SizeBytes = static_cast<int64_t>(*p * 0.55 * 1e9);
    tierStatus(tier, row);
    if (tier.Model == f.model) networkAvailable = row.Available;
    rows.push_back(std::move(row));
  }
  json::Writer w(2048);
  w.BeginObject().Key("models");
  if (!models) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : *models) w.String(m);
    w.EndArray();
  }
  w.Field("network_model", f.model).Field("network_model_available", networkAvailable).Key("tiers");
  if (rows.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : rows) r.ToJSON(w);
    w.EndArray();
  }
  if (auto cls = savedClassification()) {
    json::OmitEmpty(w, "worker_model", cls->WorkerModel);
    json::OmitEmpty(w, "helper_model", cls->HelperModel);
    json::OmitEmpty(w, "planner_model", cls->PlannerModel);
  }
  w.EndObject();
  qualifyJSON(res, 200, w);
}

// ---- Model pulls ------------------------------------------------------------------

void WebUI::handleModelPull(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET") {
    json::Writer w;
    std::lock_guard lock(pullMu);
    w.BeginObject().Field("pulling", pullRunning).Field("model", pullModel).Field("progress", pullProgress);
    json::OmitEmpty(w, "error", pullError);
    w.EndObject();
    return qualifyJSON(res, 200, w);
  }
  qualifyBody body = qualifyBody::Read(req.body);
  // Read before pullMu is taken, so the app's lock and the pull lock are never held together here.
  machineFacts f = readFacts(app_);
  std::string model = body.model;
  {
    std::lock_guard lock(pullMu);
    if (pullRunning) return qualifyError(res, 409, "pull already in progress");
    if (model.empty()) {
      // The helper stands in if the classification names no worker. If both are empty, the
      // configured model below is the last choice. All this happens before pullRunning is set, so
      // the 400 answer has no claim to undo.
      if (auto cls = savedClassification()) model = !cls->WorkerModel.empty() ? cls->WorkerModel : cls->HelperModel;
    }
    if (model.empty()) model = f.model;
    if (model.empty()) return qualifyError(res, 400, "no model specified");
    pullRunning = true;
    pullModel = model;
    pullProgress = 0;
    pullError.clear();
  }
  spawn([this, model, url = f.ollamaURL] { runPull(model, url); });
  json::Writer w;
  w.BeginObject().Field("status", "started").Field("model", model).EndObject();
  qualifyJSON(res, 200, w);
}

void WebUI::runPull(std::string model, std::string ollama_url) {
  logx::Printf("Pulling model {}...", model);
  auto st = ollama::PullModel(tasksCtx_, ollama_url, model,
                              [this](const std::string&, int64_t completed, int64_t total) {
                                // Ollama also sends steps without a size, such as the digest
                                // check. Skipping them avoids a division by zero and keeps the
                                // last percentage: 50 of 200 bytes stays at 25.
                                if (total <= 0) return;
                                std::lock_guard lock(pullMu);
                                pullProgress = static_cast<double>(completed) / static_cast<double>(total) * 100;
                              });
  // Locked only after PullModel has returned, because its progress callback takes the same mutex.
  std::lock_guard lock(pullMu);
  pullRunning = false;
  if (!st) {
    logx::Printf("Model pull failed: {}", st.error().message());
    // A failed pull keeps the percentage it had reached next to the error. Success sets 100
    // whatever the last progress line said.
    pullError = st.error().message();
    return;
  }
  logx::Printf("Model {} pulled successfully", model);
  pullProgress = 100;
}

// ---- Ollama status -----------------------------------------------------------------

void WebUI::handleOllamaStatus(const httplib::Request&, httplib::Response& res) {
  machineFacts f = readFacts(app_);
  bool reachable = false;
  {
    // The time limit is given both to the client and to the request's context, and the connection
    // is not kept for reuse. Anything but a 200 within that time counts as unreachable, and the
    // rest of the answer is still built.
    httpclient::Client client(httpclient::Options{.total_timeout = options_.ollamaStatusTimeout,
                                                  .disable_keep_alives = true});
    httpclient::Request req;
    req.method = "GET";
    req.url = f.ollamaURL + "/api/tags";
    auto resp = client.Do(tasksCtx_.WithTimeout(options_.ollamaStatusTimeout), req);
    reachable = resp && resp->status == 200;
  }
  // Without a prescreen the machine is given the benefit of the doubt. With one, either of the two
  // flags is enough.
  bool capable = !f.prescreen || f.prescreen->Benchmark2B || f.prescreen->Benchmark9B;
  std::string hardwareReason = f.prescreen ? f.prescreen->Reason : "";
  // The settings come from this process's environment and the configured model, not from the
  // server, so they are listed even when Ollama is down.
  auto settings = ollama::EffectiveSettings(ollama::DetectEnv(), f.model);
  int64_t active = std::count_if(settings.begin(), settings.end(), [](const auto& s) { return s.Active; });
  const int64_t total = static_cast<int64_t>(settings.size());
  // Two of two active gives "all", two of four stays "partial". With an empty list both counts are
  // 0: the check on total keeps that from becoming "all", and the last line makes it "none".
  std::string state = "partial";
  if (total > 0 && active == total) state = "all";
  if (active == 0) state = "none";

  json::Writer w(2048);
  w.BeginObject()
      .Field("reachable", reachable)
      .Field("url", f.ollamaURL)
      .Field("system_capable", capable)
      .Field("hardware_reason", hardwareReason)
      .Field("can_start", false)
      .Field("optimizations_applied", f.optimizationsApplied)
      .Field("optimization_state", state)
      .Key("optimizations");
  if (settings.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : settings) {
      w.BeginObject()
          .Field("key", s.Key)
          .Field("desired_value", s.DesiredValue)
          .Field("current_value", s.CurrentValue)
          .Field("active", s.Active)
          .Field("description", s.Description)
          .EndObject();
    }
    w.EndArray();
  }
  w.Field("optimizations_active", active)
      .Field("optimizations_total", total)
      .Key("management")
      .BeginObject()
      .Field("run_mode", "unknown")
      .Field("source", "process environment")
      .Field("managed", false)
      .EndObject()
      .EndObject();
  qualifyJSON(res, 200, w);
}

}  // namespace vornami::app

// The dashboard server: start and stop, the request guard, the route table
// and the core routes (status, settings, mode, logs, update check, privacy
// notices, the page's files).
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "app/app.h"
#include "app/internal/webui.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "benchmark/result.h"
#include "classify/classification.h"
#include "httpserve/local_only.h"
#include "logx/logx.h"

namespace vornami::app {

namespace json = base::json;
using namespace std::chrono_literals;

// ---- Answers -----------------------------------------------------------------------

namespace {

// Answers the dashboard page's requests over HTTP on 127.0.0.1. Start() binds the port and blocks
// in the server loop, while Stop(), called from another thread, ends it; the two meet through
// stopped_, server_ and served_. Each request enters serve(), which runs the foreign-request
// guard, then the route and method lookup, then the JSON content type check, and only then a
// handler, which answers through the small helpers below. Background tasks started with spawn()
// hold a reference to the WebUI but not to the App, so withApp() stands between them and a stopped
// app.
void webJSON(httplib::Response& res, int status, const json::Writer& w) {
  res.status = status;
  res.set_content(w.str() + "\n", "application/json");
}

// Bare-text answer for refusals and failures. The nosniff header keeps a browser from reading the
// text, which may quote input sent by the page, as another type such as HTML.
void webPlain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void webStatusOK(httplib::Response& res) {
  json::Writer w;
  w.BeginObject().Field("status", "ok").EndObject();
  webJSON(res, 200, w);
}

void webError(httplib::Response& res, int status, std::string_view text) {
  json::Writer w;
  w.BeginObject().Field("error", text).EndObject();
  webJSON(res, status, w);
}

constexpr json::RecordErrors kWebBodyErrors{.object = "", .field = ""};

// The bodies the core routes read; keys not declared are ignored.
struct modeBody {
  std::string mode{};
  // The reader notes trouble as fields are read, and Done() hands back either the filled body or
  // the error, so a handler checks once, after parsing.
  static base::Result<modeBody> FromJSON(std::string_view text) {
    json::RecordReader r("mode", text, kWebBodyErrors);
    modeBody b;
    r.Str("mode", b.mode);
    return r.Done(std::move(b));
  }
};

struct privacyBody {
  // Absent and false are both refused by handlePrivacy(), through value_or(false); only an
  // explicit true counts as acceptance.
  std::optional<bool> accept{};
  std::string mode{};
  static base::Result<privacyBody> FromJSON(std::string_view text) {
    json::RecordReader r("privacy", text, kWebBodyErrors);
    privacyBody b;
    r.Opt("accept", b.accept);
    r.Str("mode", b.mode);
    return r.Done(std::move(b));
  }
};

// Every field has a "not sent" state, so the page can post just the settings it changes. For plain
// strings that state is empty and for ports it is 0; where empty or false is itself a meaningful
// value the field is an optional instead. A new field needs a line in FromJSON() and one in
// handleConfig().
struct settingsBody {
  std::string token{};
  std::string ollama_url{};
  int64_t listen_port = 0;
  int64_t dashboard_port = 0;
  std::string battery_mode{};
  std::optional<bool> auto_update{};
  std::string start_mode{};
  std::string load_mode{};
  std::string gpu_mode{};
  std::string swap_mode{};
  std::optional<bool> nice_ollama{};
  // Optional, unlike token: an empty string that was sent clears the stored key, while leaving the
  // field out keeps it.
  std::optional<std::string> web_search_tinyfish_api_key{};
  std::optional<bool> web_search_enabled{};

  static base::Result<settingsBody> FromJSON(std::string_view text) {
    json::RecordReader r("settings", text, kWebBodyErrors);
    settingsBody b;
    r.Str("token", b.token);
    r.Str("ollama_url", b.ollama_url);
    r.Int("listen_port", b.listen_port);
    r.Int("dashboard_port", b.dashboard_port);
    r.Str("battery_mode", b.battery_mode);
    r.Opt("auto_update", b.auto_update);
    r.Str("start_mode", b.start_mode);
    r.Str("load_mode", b.load_mode);
    r.Str("gpu_mode", b.gpu_mode);
    r.Str("swap_mode", b.swap_mode);
    r.Opt("nice_ollama", b.nice_ollama);
    r.Opt("web_search_tinyfish_api_key", b.web_search_tinyfish_api_key);
    r.Opt("web_search_enabled", b.web_search_enabled);
    return r.Done(std::move(b));
  }
};

// A value the page may send that every later mode start would trip over is
// refused before anything is saved.
std::optional<std::string> checkSettings(const settingsBody& b) {
  // Negative numbers fail here as well: -1 and 65536 are refused, 1 and 65535 pass. handleConfig()
  // can therefore read "greater than 0" as "sent and valid".
  auto port = [](std::string_view key, int64_t v) -> std::optional<std::string> {
    if (v == 0 || (v >= 1 && v <= 65535)) return std::nullopt;  // 0: not sent
    return fmt::format("invalid {}: {} (must be 1-65535)", key, v);
  };
  if (auto e = port("listen_port", b.listen_port)) return e;
  if (auto e = port("dashboard_port", b.dashboard_port)) return e;
  auto oneOf = [](std::string_view key, const std::string& v,
                  std::initializer_list<std::string_view> words) -> std::optional<std::string> {
    // Empty means not sent and passes. The comparison is exact, so "Idle" is refused where "idle"
    // is accepted.
    if (v.empty() || std::find(words.begin(), words.end(), v) != words.end()) return std::nullopt;
    return fmt::format("invalid {}: {} (must be one of {})", key, base::Quote(v),
                       base::FormatList(std::vector<std::string>(words.begin(), words.end())));
  };
  // Only the battery setting knows "stop_all"; the load, GPU and swap settings below take just the
  // other two words.
  if (auto e = oneOf("battery_mode", b.battery_mode, {"pause_serve", "keep_running", "stop_all"})) return e;
  if (auto e = oneOf("load_mode", b.load_mode, {"pause_serve", "keep_running"})) return e;
  if (auto e = oneOf("gpu_mode", b.gpu_mode, {"pause_serve", "keep_running"})) return e;
  if (auto e = oneOf("swap_mode", b.swap_mode, {"pause_serve", "keep_running"})) return e;
  if (auto e = oneOf("start_mode", b.start_mode,
                     {"idle", "private", "group", "network", "serve", "both", "connect"})) {
    return e;
  }
  if (!b.ollama_url.empty()) {
    auto u = base::ParseURL(b.ollama_url);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return fmt::format("invalid ollama_url: {} (must be an http or https address)", base::Quote(b.ollama_url));
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- Request guard -----------------------------------------------------------------

bool isJSONContentType(std::string_view content_type) {
  // Parameters after the semicolon do not count. "Application/JSON ; charset=utf-8" is cut to
  // "Application/JSON ", trimmed, and matches without regard to case. With no semicolon, find()
  // gives npos and substr() keeps the whole text. An empty value, which is what a missing header
  // yields, does not match.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return base::EqualFold(base::TrimSpaceView(media), "application/json");
}

// Returns the reason for refusing a request, or nullopt to let it through. serve() writes the
// reason to the log only; the client just sees "forbidden".
std::optional<std::string> foreignRequest(const httplib::Request& req, int port) {
  if (!req.remote_addr.empty() && !httpserve::IsLoopbackAddress(req.remote_addr)) {
    return "peer not on this machine";
  }
  const std::string numeric = fmt::format("127.0.0.1:{}", port);
  const std::string named = fmt::format("localhost:{}", port);
  // A rebound name arrives with a foreign Host; a page on another origin
  // (another port of this machine included) with its own Origin.
  if (req.has_header("Host")) {
    std::string host = req.get_header_value("Host");
    if (host != numeric && !base::EqualFold(host, named)) return "foreign Host";
  }
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (origin != "http://" + numeric && !base::EqualFold(origin, "http://" + named)) return "foreign Origin";
  }
  return std::nullopt;
}

// ---- Construction, start and stop -----------------------------------------------

WebUI::WebUI(App& app, WebUIOptions options) : app_(app), options_(std::move(options)) {
  // Done in the constructor, so the stored results are in place before Start() can let a request
  // in.
  loadInitialBenchResults();
}

// Stop() comes first: it cancels the tasks' context and ends the server, so the joins below wait
// for work that has been told to finish.
WebUI::~WebUI() {
  Stop();
  // The last task may be the one dropping the last reference.
  std::lock_guard lock(tasksMu_);
  for (auto& t : tasks_) {
    // A thread that joins itself makes join() throw, and destroying a std::thread that is still
    // joinable ends the process. Detaching is the way out when this destructor runs on a task's
    // own thread.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

// Creating the object through make_shared is what lets weak_from_this() in spawn() find an owner.
std::shared_ptr<WebUI> NewWebUI(App& app, WebUIOptions options) {
  return std::make_shared<WebUI>(app, std::move(options));
}

// Fills benchResults by role from the results stored for the classified models. A role with no
// model, or whose model has no stored result, gets no entry.
void WebUI::loadInitialBenchResults() {
  std::lock_guard lock(benchMu);
  if (auto cls = classify::Load(classify::DefaultPath())) {
    // The pointers lead into *cls, so the array must not outlive this if block.
    const std::pair<const char*, const std::string*> roles[] = {
        {"worker", &cls->WorkerModel}, {"helper", &cls->HelperModel}, {"planner", &cls->PlannerModel}};
    for (const auto& [key, model] : roles) {
      if (model->empty()) continue;
      if (auto r = benchmark::LoadResultForModel(*model)) benchResults[key] = std::move(*r);
    }
  }
  // Used when there is no classification or none of its models had a result. The general stored
  // result is then filed under "worker". One role found above is enough to skip this.
  if (benchResults.empty()) {
    if (auto r = benchmark::LoadResult()) benchResults["worker"] = std::move(*r);
  }
}

// A clock set in the options replaces the system clock, so code that needs the time should call
// this and not system_clock directly.
std::chrono::system_clock::time_point WebUI::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// Sources in order: the callback from the options, the app's updater, and last a record holding
// nothing but the running version.
UpdateInfo WebUI::updateInfo() {
  if (options_.updates.info) return options_.updates.info();
  return app_.updater ? app_.updater->Info() : UpdateInfo{.Current = app_.version};
}

// Runs fn on its own thread. The captured self keeps the WebUI alive until the task ends, so fn
// may use its members. With no shared owner self is null, and the object then relies on the join
// in its destructor.
void WebUI::spawn(std::function<void()> fn) {
  std::shared_ptr<WebUI> self = weak_from_this().lock();  // none for a WebUI not made by NewWebUI
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back([self = std::move(self), fn = std::move(fn)] { recoveryGuard("webUI task", fn); });
}

// The way for a task to reach the App. Stop() clears appUsable_ under the same lock, so it waits
// for an fn already running, and every later call skips fn without a word. Keep fn short, since it
// holds up Stop(), and do not count on it having run.
void WebUI::withApp(const std::function<void(App&)>& fn) {
  std::lock_guard lock(appMu_);
  if (appUsable_) fn(app_);
}

void WebUI::waitTasks() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // The list is swapped out so that the joins run without tasksMu_; a task that calls spawn()
    // while being waited for would otherwise block on the lock. Tasks added after the swap are not
    // waited for, and a task must not call this itself, as it would join its own thread.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

// Blocks the calling thread until the server loop ends, so callers give it a thread of its own.
// Errors come back only from the steps before the loop: the asset check and the bind.
base::Status WebUI::Start() {
  if (webAssetCount() == 0 || !webAsset("index.html")) {
    return base::Fail(base::Error::Wrap("embed assets", base::Error("index.html missing")));
  }
  // Shared ownership lets Stop() work on its own copy of the pointer from another thread.
  auto server = std::shared_ptr<httplib::Server>(httpserve::NewServer(options_.limits));
  // The handler captures a bare this, so whoever calls Start() must keep the WebUI alive until it
  // returns.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // One pattern per method sends everything to serve(), so the guard cannot be bypassed by a path
  // registered elsewhere. The library passes HEAD to the Get handler. OPTIONS is registered too
  // and ends in a 405, since no route lists it, so a cross-origin preflight gets no permission.
  server->Get(".*", dispatch);
  server->Post(".*", dispatch);
  server->Put(".*", dispatch);
  server->Patch(".*", dispatch);
  server->Delete(".*", dispatch);
  server->Options(".*", dispatch);

  int port = static_cast<int>(app_.ConfigCopy().DashboardPort);
  // A configured port of 0 means unset and falls back to the default configuration's port.
  if (port == 0) port = static_cast<int>(config::DefaultConfig().DashboardPort);
  std::string addr = fmt::format("127.0.0.1:{}", port);
  // Binding is a step apart from listening, so a port that is already taken comes back as an error
  // before the server is published or the address is logged.
  auto bound = httpserve::Bind(*server, "127.0.0.1", port);
  if (!bound) return base::Fail(bound.error());
  {
    std::lock_guard lock(serverMu_);
    // Stop() may have run before the server was published. Both sides use serverMu_, so either
    // Stop() finds server_ or this check finds stopped_. In the second case the bound socket is
    // closed and Start() reports success without serving.
    if (stopped_) {
      httpserve::CloseUnserved(*server);
      return {};
    }
    // Set before the loop starts, because serve() compares Host and Origin with this port from the
    // first request on.
    port_ = *bound;
    server_ = server;
  }
  logx::Printf("Dashboard available at http://{}", addr);
  server->listen_after_bind();
  // Reached only when the loop has ended; this is the signal Stop() polls for.
  served_ = true;
  return {};
}

// Polls until the server is in its loop. A Start() that failed gives no signal here, so the caller
// then waits out the whole timeout and gets false.
bool WebUI::WaitListening(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // Held for the look alone and released before the sleep, so Start() can take the lock and
      // publish its server.
      std::lock_guard lock(serverMu_);
      if (server_ && server_->is_running()) return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// May be called more than once; the destructor calls it again. stopped_ is not cleared here or in
// Start(), so a WebUI that has been stopped does not serve again.
void WebUI::Stop() {
  tasksCtx_.Cancel();  // pulls end; a benchmark run ends on its own
  {
    // Taking the lock waits for a withApp() call in progress. Once this block is left, no task can
    // enter the App through it.
    std::lock_guard lock(appMu_);
    appUsable_ = false;
  }
  std::shared_ptr<httplib::Server> server;
  {
    std::lock_guard lock(serverMu_);
    stopped_ = true;
    // Copied out so that the loop below does not hold serverMu_, which Start() and WaitListening()
    // need.
    server = server_;
  }
  if (!server) return;
  // A server published but not yet in its loop ignores stop(): ask again
  // until its loop has ended, within the time-out.
  auto deadline = std::chrono::steady_clock::now() + options_.stopTimeout;
  // The body runs before the clock is looked at, so stop() is called at least once even with a
  // timeout of zero.
  do {
    server->stop();
    if (served_) break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
}

// ---- Routes ------------------------------------------------------------------------

const std::map<std::string, WebUI::Route, std::less<>>& WebUI::routes() {
  // Built once, on first use. Paths match exactly, and a HEAD request is allowed wherever GET is
  // listed. The trailing true on two rows sets lowerCase, which changes only the wording of their
  // 405 answer. A handler serving several methods has to tell them apart itself.
  static const std::map<std::string, Route, std::less<>> table = {
      {"/api/status", {{"GET"}, &WebUI::handleStatus}},
      {"/api/config", {{"POST"}, &WebUI::handleConfig}},
      {"/api/mode", {{"POST"}, &WebUI::handleMode}},
      {"/api/check-update", {{"POST"}, &WebUI::handleCheckUpdate}},
      {"/api/logs", {{"GET"}, &WebUI::handleLogs}},
      {"/api/privacy", {{"GET", "POST"}, &WebUI::handlePrivacy}},
      {"/api/benchmark", {{"GET", "POST"}, &WebUI::handleBenchmark}},
      {"/api/benchmark/plan", {{"GET"}, &WebUI::handleBenchmarkPlan}},
      {"/api/benchmark/sweep", {{"GET", "POST"}, &WebUI::handleBenchmarkSweep}},
      {"/api/client-only", {{"GET", "DELETE"}, &WebUI::handleClientOnly}},
      {"/api/update/enable-auto", {{"POST"}, &WebUI::handleUpdateEnableAuto}},
      {"/api/ollama/start", {{"POST"}, &WebUI::handleOllamaStart}},
      {"/api/ollama-status", {{"GET"}, &WebUI::handleOllamaStatus}},
      {"/api/request-stats", {{"GET"}, &WebUI::handleRequestStats}},
      {"/api/activity", {{"GET"}, &WebUI::handleActivity}},
      {"/api/open-captures", {{"POST"}, &WebUI::handleOpenCaptures, true}},
      {"/api/capture", {{"GET", "POST"}, &WebUI::handleCapture, true}},
      {"/api/models", {{"GET"}, &WebUI::handleModels}},
      {"/api/models/pull", {{"GET", "POST"}, &WebUI::handleModelPull}},
      {"/api/network-status", {{"GET"}, &WebUI::handleNetworkStatus}},
      {"/api/balance", {{"GET"}, &WebUI::handleBalance}},
      {"/api/relay-stats", {{"GET"}, &WebUI::handleRelayStats}},
      {"/api/user-nodes", {{"GET"}, &WebUI::handleUserNodes}},
      {"/api/account", {{"GET"}, &WebUI::handleAccount}},
      {"/api/auth/start", {{"POST"}, &WebUI::handleAuthStart}},
      {"/api/auth/poll", {{"POST"}, &WebUI::handleAuthPoll}},
      {"/api/auth/status", {{"GET"}, &WebUI::handleAuthStatus}},
  };
  return table;
}

void WebUI::serve(const httplib::Request& req, httplib::Response& res) {
  // First of all checks, so a foreign caller gets the same 403 for every path and learns nothing
  // about which routes exist.
  if (auto why = foreignRequest(req, port_.load())) {
    logx::Printf("[dashboard] refused {} {}: {}", req.method, req.path, *why);
    webPlain(res, 403, "forbidden");
    return;
  }
  const bool read = req.method == "GET" || req.method == "HEAD";
  auto it = routes().find(req.path);
  if (it == routes().end()) {
    // Unknown paths are taken as page files, and those can only be read: POST to one gives 405,
    // GET goes on to the asset lookup and may end in 404.
    if (!read) return webPlain(res, 405, "Method not allowed");
    return handleAsset(req, res);
  }
  const Route& route = it->second;
  // HEAD is looked up as GET, while req.method itself stays "HEAD" for the handler.
  std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  if (std::find(route.methods.begin(), route.methods.end(), method) == route.methods.end()) {
    return webPlain(res, 405, route.lowerCase ? "method not allowed" : "Method not allowed");
  }
  // What a foreign page can send without a preflight is a form or plain
  // text; the page itself always says it sends JSON.
  if (!read && !isJSONContentType(req.get_header_value("Content-Type"))) {
    logx::Printf("[dashboard] refused {} {}: not a JSON request", req.method, req.path);
    return webPlain(res, 415, "Content-Type must be application/json");
  }
  (this->*route.handler)(req, res);
}

void WebUI::handleAsset(const httplib::Request& req, httplib::Response& res) {
  // All leading slashes go, since embedded paths have none: "/app.js" becomes "app.js" and "/"
  // becomes empty, which stands for index.html. The rest must equal an embedded path exactly; no
  // file system is involved.
  std::string_view path = req.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  auto bytes = webAsset(path);
  if (!bytes) return webPlain(res, 404, "404 page not found");
  res.status = 200;
  res.set_header("X-Content-Type-Options", "nosniff");
  // The browser may keep a copy but has to ask again before using it, so a page from an updated
  // program is not hidden behind an old one.
  res.set_header("Cache-Control", "no-cache");
  res.set_content(std::string(*bytes), std::string(assetContentType(path)));
}

// ---- Core routes -------------------------------------------------------------------

void WebUI::handleStatus(const httplib::Request&, httplib::Response& res) {
  StatusInfo s = app_.Status();
  json::Writer w(4096);
  writeStatusJSON(w, s);
  webJSON(res, 200, w);
}

// Nothing is saved unless the whole body parses and passes checkSettings(); one bad value rejects
// all the others sent with it.
void WebUI::handleConfig(const httplib::Request& req, httplib::Response& res) {
  auto body = settingsBody::FromJSON(req.body);
  if (!body) return webPlain(res, 400, "Invalid JSON");
  if (auto bad = checkSettings(*body)) return webPlain(res, 400, *bad);
  // The stored configuration is the base, and only the fields that were sent are laid over it, so
  // settings missing from the body keep their stored values.
  auto loaded = config::Load();
  if (!loaded) return webPlain(res, 500, loaded.error().message());
  config::Config cfg = std::move(*loaded);
  // An empty token means not sent, so this route can replace a token but not clear it.
  if (!body->token.empty()) cfg.Token = body->token;
  if (!body->ollama_url.empty()) cfg.OllamaURL = body->ollama_url;
  if (body->listen_port > 0) cfg.ListenPort = body->listen_port;
  if (body->dashboard_port > 0) cfg.DashboardPort = body->dashboard_port;
  if (!body->battery_mode.empty()) cfg.BatteryMode = body->battery_mode;
  if (body->auto_update) cfg.AutoUpdate = *body->auto_update;
  if (!body->start_mode.empty()) cfg.StartMode = body->start_mode;
  if (!body->load_mode.empty()) cfg.LoadMode = body->load_mode;
  if (!body->gpu_mode.empty()) cfg.GPUMode = body->gpu_mode;
  if (!body->swap_mode.empty()) cfg.SwapMode = body->swap_mode;
  if (body->nice_ollama) cfg.NiceOllama = *body->nice_ollama;
  if (body->web_search_tinyfish_api_key) {
    // Trimming turns a key of nothing but spaces into an empty one, which clears the stored key.
    cfg.WebSearchTinyFishAPIKey = base::TrimSpace(*body->web_search_tinyfish_api_key);
  }
  if (body->web_search_enabled) cfg.WebSearchEnabled = *body->web_search_enabled;
  if (auto st = app_.SaveConfig(std::move(cfg)); !st) return webPlain(res, 500, st.error().message());
  webStatusOK(res);
}

void WebUI::handleMode(const httplib::Request& req, httplib::Response& res) {
  auto body = modeBody::FromJSON(req.body);
  if (!body) return webPlain(res, 400, "Invalid JSON");
  // The mode is passed on unchecked; SetMode() decides whether it is valid, and its refusal comes
  // back as an error below.
  auto st = app_.SetMode(body->mode);
  if (st) return webStatusOK(res);
  // Missing consent gets its own status and a fixed code, so the page can recognise it without
  // matching the message text. Other errors become a plain 500.
  if (IsPrivacyRequired(st.error())) {
    json::Writer w;
    w.BeginObject().Field("error", kPrivacyRequired).Field("code", "privacy_required").EndObject();
    return webJSON(res, 403, w);
  }
  webError(res, 500, st.error().message());
}

void WebUI::handleCheckUpdate(const httplib::Request&, httplib::Response& res) {
  if (options_.updates.checkNow) {
    options_.updates.checkNow();
  } else if (app_.updater) {
    app_.updater->CheckNow();
  }
  json::Writer w;
  // Read after the check was requested, so the answer holds whatever the update source knows by
  // then.
  writeUpdateInfoJSON(w, updateInfo());
  webJSON(res, 200, w);
}

void WebUI::handleLogs(const httplib::Request&, httplib::Response& res) {
  std::vector<LogEntry> entries;
  // Without a log buffer the list stays empty and the answer is an empty array, not null or an
  // error.
  if (app_.logBuf) entries = app_.logBuf->Entries();
  json::Writer w(entries.size() * 96 + 2);
  w.BeginArray();
  for (const auto& e : entries) w.BeginObject().Field("time", e.Time).Field("message", e.Message).EndObject();
  w.EndArray();
  webJSON(res, 200, w);
}

void WebUI::handlePrivacy(const httplib::Request& req, httplib::Response& res) {
  // POST records consent; GET, and HEAD with it, falls through to the current state and the notice
  // texts.
  if (req.method == "POST") {
    auto body = privacyBody::FromJSON(req.body);
    if (!body) return webPlain(res, 400, "Invalid JSON");
    if (!body->accept.value_or(false)) return webError(res, 400, "must accept terms");
    if (auto st = app_.AcceptTerms(body->mode); !st) return webError(res, 500, st.error().message());
    return webStatusOK(res);
  }
  // Selects only the notice_html text. The plain notice and the accepted flags do not depend on
  // it.
  std::string mode = req.has_param("mode") ? req.get_param_value("mode") : "";
  config::Config cfg = app_.ConfigCopy();
  json::Writer w(4096);
  // The general acceptance counts for both kinds of terms: with PrivacyAccepted true and
  // TermsAcceptedUse false, terms_accepted_use is still sent as true.
  w.BeginObject()
      .Field("accepted", cfg.PrivacyAccepted)
      .Field("terms_accepted_use", cfg.TermsAcceptedUse || cfg.PrivacyAccepted)
      .Field("terms_accepted_give", cfg.TermsAcceptedGive || cfg.PrivacyAccepted)
      .Field("notice", config::PrivacyNoticeText())
      .Field("notice_html", config::TermsHTMLForMode(mode))
      .EndObject();
  webJSON(res, 200, w);
}

}  // namespace vornami::app

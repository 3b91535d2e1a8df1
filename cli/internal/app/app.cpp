/*
 * Holds the start-up and shutdown of the desktop app plus the helpers they use: the closable
 * event, the real machine probes, the instance lock, the termination wait and the default wiring.
 * Run loads the configuration, takes the instance lock, builds an App, fills in its start-up facts
 * while none of the App's own tasks is running, and only then hands over to the tray or to
 * headless mode. Work beside the mode lives in threads made by spawn, which have to be told to
 * stop before they are joined. App state shared between threads is guarded by mu, which is not
 * recursive, so code holding it must not call a method that takes it.
 */
#include "app/app.h"
#include "app/internal/webui.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include <fmt/format.h>

#include "app/desktop.h"
#include "app/pause.h"
#include "app/tray.h"
#include "app/updater.h"
#include "base/files.h"
#include "base/text.h"
#include "logx/logx.h"
#include "ollama/client.h"
#include "session/session.h"

namespace vornami::app {

using namespace std::chrono_literals;

// ---- Signal ------------------------------------------------------------------

void Signal::Close() {
  {
    // The flag changes under mu_, so a waiter that has just tested it and is about to sleep cannot
    // miss the notification.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Notified after mu_ is released, so a woken waiter does not at once block on the mutex. Closing
  // again changes nothing.
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Returns the flag, not the reason for waking: true as soon as the signal is closed, also when it
// was closed before the call, and false once the timeout has passed with it open.
bool Signal::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

// ---- Machine facts ---------------------------------------------------------------

namespace {

// Answers the app's questions about the machine by calling classify with its default paths, so
// tests can put a fake behind the same interface. It keeps no results itself.
class SystemFacts final : public MachineFacts {
 public:
  explicit SystemFacts(classify::BandwidthProbe measure) : measure_(std::move(measure)) {}
  base::Result<classify::HardwareInfo> DetectHardware() override { return classify::DetectHardware(); }
  classify::Reconciled ReconcileClientOnly(const classify::HardwareInfo& hw,
                                           const classify::PrescreenResult* prescreen) override {
    return classify::ReconcileClientOnly(classify::ClientOnlyPath(), hw, prescreen);
  }
  // A classification that fails to load counts as none, whatever the failure was.
  bool HasClassification() override { return classify::Load(classify::DefaultPath()).has_value(); }
  classify::Rebenchmark NeedsRebenchmark(const classify::HardwareInfo* hw) override {
    return classify::NeedsRebenchmark(classify::DefaultPath(), hw);
  }
  std::optional<classify::BandwidthGate> ResolveBandwidthGate(const classify::HardwareInfo* hw,
                                                              const classify::PrescreenResult* prescreen) override {
    // The probe is passed as a callback, so the notice is printed only if classify decides to
    // measure, and then before the measuring, which is when the user would wonder about the pause.
    return classify::ResolveBandwidthGate(classify::ClientOnlyPath(), classify::BandwidthCachePath(), hw, prescreen,
                                          [this]() -> base::Result<double> {
                                            logx::Print(classify::kBandwidthProbeNotice);
                                            // An empty measure_ is the normal case and means the
                                            // real measurement; a test supplies its own function.
                                            return measure_ ? measure_() : classify::MeasureMemoryBandwidth();
                                          });
  }
  base::Status SaveClientOnly(const classify::ClientOnlyVerdict& verdict) override {
    return verdict.Save(classify::ClientOnlyPath());
  }
  base::Result<ollama::Version> OllamaVersion(const std::string& url) override {
    return ollama::GetVersion(base::Context::Background(), url);
  }

 private:
  classify::BandwidthProbe measure_;
};

// Stands in where no benchmark source is wired, so that deps.benchmarks is not null and its
// callers get a plain "no" or "nothing".
class NoBenchmarks final : public BenchmarkFacts {
 public:
  bool HasCurrentResultForModel(const std::string&) override { return false; }
  bool HasResult() override { return false; }
  std::optional<Result> LoadResult() override { return std::nullopt; }
  bool TierPlanHasWork(const std::string&, const classify::PrescreenResult*, const classify::HardwareInfo*) override {
    return false;
  }
};

}  // namespace

std::shared_ptr<MachineFacts> SystemMachineFacts(classify::BandwidthProbe measure) {
  return std::make_shared<SystemFacts>(std::move(measure));
}
std::shared_ptr<BenchmarkFacts> NoBenchmarkFacts() { return std::make_shared<NoBenchmarks>(); }

// ---- Small helpers ---------------------------------------------------------------

base::Error PrivacyRequiredError() {
  return base::Error(std::string(kPrivacyRequired), base::ErrorCode::kPermissionDenied);
}

// Code and text must both match: an error with the same words but another code is not recognised.
// Build such errors with PrivacyRequiredError, or onReady will log a failure instead of opening
// the dashboard.
bool IsPrivacyRequired(const base::Error& err) {
  return err.code() == base::ErrorCode::kPermissionDenied && err.message() == kPrivacyRequired;
}

// An exception that leaves a std::thread's function ends the whole process, so task bodies run in
// here. The second handler catches thrown values not derived from std::exception.
void recoveryGuard(std::string_view name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    logx::Printf("panic in {}: {}\n{}", name, e.what(), "(stack not available)");
  } catch (...) {
    logx::Printf("panic in {}: {}\n{}", name, "unknown exception", "(stack not available)");
  }
}

// Other words, the empty string included, pass through unchanged; this does not check that the
// mode exists.
std::string canonicalMode(std::string_view mode) {
  if (mode == "serve" || mode == "both") return "network";
  if (mode == "connect") return "private";
  return std::string(mode);
}

std::string nodeRelayURL(std::string_view relay_url) {
  std::string url(relay_url);
  if (url.starts_with("https://")) {
    url = "wss://" + url.substr(8);
  } else if (url.starts_with("http://")) {
    url = "ws://" + url.substr(7);
  }
  return url + "/ws/node";
}

// The environment wins over the configuration, and an empty variable counts as unset. A value
// outside 1 to 65535, such as 65536, is logged and the configured port stays. The host is fixed to
// loopback, so other machines cannot connect.
std::string resolveListenAddr(const config::Config& cfg) {
  int64_t port = cfg.ListenPort;
  const char* env = std::getenv("VORNAMI_PORT");
  if (env != nullptr && *env != '\0') {
    auto p = base::ParseInt(env);
    if (p && *p >= 1 && *p <= 65535) {
      port = *p;
    } else {
      logx::Printf("VORNAMI_PORT={} is not a valid port; using config value {}", base::Quote(env), cfg.ListenPort);
    }
  }
  return fmt::format("127.0.0.1:{}", port);
}

// ---- Single-instance lock ---------------------------------------------------------

namespace {

std::mutex g_lock_mu;
// -1 means no lock is held. The descriptor stays open as long as the lock is wanted, because
// closing it gives up the flock.
int g_lock_fd = -1;  // g_lock_mu
std::filesystem::path g_lock_path;  // g_lock_mu

}  // namespace

// Three outcomes: true when this process holds the lock, false when someone else does, an error
// when the file could not be opened or locked. It does not wait for the holder.
base::Result<bool> acquireSingleInstanceLock(const std::filesystem::path& path) {
  std::lock_guard lock(g_lock_mu);
  // A flock belongs to the open file description, so opening the same file again here would
  // conflict with our own lock and look like another instance.
  if (g_lock_fd >= 0 && g_lock_path == path) return true;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    return base::Fail(fmt::format("open lock file {}: {}", path.string(), std::strerror(err)));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since close may overwrite errno before it is tested.
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return false;
    return base::Fail(fmt::format("lock {}: {}", path.string(), std::strerror(err)));
  }
  // The former lock is given up only after the new one is held, so a failed attempt leaves the
  // process with what it had.
  if (g_lock_fd >= 0) close(g_lock_fd);  // a lock of another folder (tests)
  g_lock_fd = fd;
  g_lock_path = path;
  return true;
}

void releaseSingleInstanceLock() {
  std::lock_guard lock(g_lock_mu);
  if (g_lock_fd >= 0) close(g_lock_fd);
  g_lock_fd = -1;
  g_lock_path.clear();
}

base::Result<std::filesystem::path> defaultResolveExecutable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(fmt::format("resolve executable: {}", ec.message()));
  // The target must still exist: once the running file has been deleted, this step fails and the
  // caller gets an error instead of a stale path.
  auto real = std::filesystem::canonical(self, ec);
  if (ec) return base::Fail(fmt::format("eval symlinks: {}", ec.message()));
  return real;
}

std::function<base::Result<std::filesystem::path>()> ResolveExecutable = defaultResolveExecutable;

void CleanupOldBinary() {
  auto exe = ResolveExecutable();
  if (!exe) return;
  std::error_code ec;
  // The path has its links resolved, so the file looked for lies beside the real program and not
  // beside a link to it.
  std::filesystem::remove(exe->string() + ".old", ec);
}

// ---- Deps ------------------------------------------------------------------------

namespace {

// Waits for SIGINT or SIGTERM through a self-pipe, so the signal may land on
// any thread.
std::atomic<int> g_term_fd{-1};

// Runs as a signal handler, so it sticks to an atomic load and write, and restores errno for the
// code it interrupted.
void OnTerm(int) {
  int saved = errno;
  int fd = g_term_fd.load();
  if (fd >= 0) (void)!write(fd, "x", 1);
  errno = saved;
}

void WaitForTermination() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Set before the handlers are installed, so that the first signal already finds a pipe to write
  // to.
  g_term_fd.store(fds[1]);
  struct sigaction sa {}, old_int{}, old_term{};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  char c;
  // A signal handled on this very thread interrupts the read with EINTR; the retry then finds the
  // byte the handler wrote.
  while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
  }
  // The former handlers come back before the pipe is closed. With the default ones, a second
  // Ctrl-C during a slow shutdown ends the process at once.
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  g_term_fd.store(-1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

// Leaves the tray slot empty, so a run with these defaults is headless unless the caller adds a
// tray factory. The dashboard, updater and monitor are factories because they need the finished
// App.
Deps Deps::Defaults() {
  Deps d;
  d.facts = SystemMachineFacts();
  d.benchmarks = NoBenchmarkFacts();
  d.opener = tui::DesktopOpener();
  d.notify = notifyUser;
  d.monitor = [](App& a) -> std::shared_ptr<PauseMonitor> { return newPauseMonitor(a); };
  d.updater = [](App& a) -> std::shared_ptr<Updater> { return NewUpdater(a); };
  // The updater's check is wired where the updater is made (UpdateInfoSource).
  d.dashboard = [](App& app) -> std::shared_ptr<Dashboard> { return NewWebUI(app); };
  d.startNode = [](App& a, bool privateNode) { return a.startNodeConnection(privateNode); };
  d.fetchInitialBalance = [](App& a) { a.fetchInitialBalance(); };
  d.waitForSignal = WaitForTermination;
  d.askPrivacy = [] { return config::EnsurePrivacyAcceptedOn(std::cin, std::cout, isatty(STDIN_FILENO) == 1); };
  return d;
}

// ---- App -------------------------------------------------------------------------

App::App(std::string v, config::Config c, std::shared_ptr<LogBuffer> ring, RunOptions options, Deps d)
    : version(std::move(v)),
      cfg(std::make_shared<config::Config>(std::move(c))),
      logBuf(std::move(ring)),
      initialMode(options.Mode),
      nodeReadyCh(options.NodeReady),
      deps(std::move(d)) {
  autoUpdate = cfg->AutoUpdate;
  // facts and opener are called without a null check further down, so empty slots are filled here.
  // Other slots may stay empty, which means the feature is absent.
  if (!deps.facts) deps.facts = SystemMachineFacts();
  if (!deps.benchmarks) deps.benchmarks = NoBenchmarkFacts();
  if (!deps.opener) deps.opener = tui::DesktopOpener();
}

// The order matters: the service stops first, then the background tasks are told to end, and only
// then are they joined. Joining earlier would wait for tasks nobody has told to stop, and they use
// this object until they end.
App::~App() {
  {
    std::unique_lock lock(mu);
    stopServiceLocked(lock);
  }
  stopBackgroundTasks();
  joinTasks();
}

void App::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

// The threads are swapped out so that joining happens without tasksMu_; a task that calls spawn
// while ending would otherwise deadlock. Must not be called from one of these tasks, as a thread
// cannot join itself.
void App::joinTasks() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

std::string App::Mode() {
  std::lock_guard lock(mu);
  return mode;
}
std::string App::StatusWord() {
  std::lock_guard lock(mu);
  return status;
}
std::string App::ErrorText() {
  std::lock_guard lock(mu);
  return errMsg;
}
config::Config App::ConfigCopy() {
  std::lock_guard lock(mu);
  return *cfg;
}
std::string App::ProxyAddr() {
  std::shared_ptr<connect::Proxy> p;
  {
    std::lock_guard lock(mu);
    // The copied pointer keeps the proxy alive after mu is released, even if a mode switch drops
    // it meanwhile.
    p = proxy;
  }
  return p ? p->BoundAddr(std::chrono::milliseconds(0)) : "";
}

// The work every run starts beside the mode (tray-ready hook, headless):
// dashboard server, initial balance fetch, updater, pause monitor.
void App::startBackgroundTasks(std::string_view guardSuffix) {
  if (webUI) {
    // Built here and captured by value, because guardSuffix is only a view and the task may
    // outlive what it points to.
    std::string name = fmt::format("webUI{}", guardSuffix);
    spawn([this, name] {
      recoveryGuard(name, [this] {
        if (auto st = webUI->Start(); !st) logx::Printf("Dashboard server error: {}", st.error().message());
      });
    });
  }
  if (deps.fetchInitialBalance) spawn([this] { deps.fetchInitialBalance(*this); });
  if (updater) {
    std::string name = fmt::format("updater{}", guardSuffix);
    spawn([this, name] { recoveryGuard(name, [this] { updater->Start(); }); });
  }
  // Has to exist before the monitor's task starts, which dereferences it; the delayed check in
  // onReady waits on it too.
  monitorStopCh = std::make_shared<Signal>();
  if (deps.monitor) monitor = deps.monitor(*this);
  if (monitor) spawn([this] { monitor->Run(*monitorStopCh); });
}

// Only asks the tasks to end; joinTasks does the waiting. After a tray run onQuit has already made
// the same calls, so each Stop has to bear being called twice.
void App::stopBackgroundTasks() {
  if (monitorStopCh) monitorStopCh->Close();
  if (webUI) webUI->Stop();
  if (updater) updater->Stop();
}

void App::onReady() {
  startBackgroundTasks("");
  // A mode given at launch beats the configuration, even a StartMode of "idle". Otherwise the last
  // saved mode is started, and an empty one starts nothing.
  std::string start = initialMode;
  if (start.empty()) {
    std::lock_guard lock(mu);
    if (cfg->StartMode != "idle") start = cfg->NetworkMode;
  }
  if (!start.empty()) {
    spawn([this, start] {
      recoveryGuard("auto-start", [this, start] {
        auto st = SetMode(start);
        if (st) return;
        if (IsPrivacyRequired(st.error())) {
          logx::Print("Privacy notice required — open the dashboard to accept");
          int port = ConfigCopy().DashboardPort;
          deps.opener->Open(fmt::format("http://127.0.0.1:{}", port == 0 ? tui::kDefaultDashboardPort : port));
          return;
        }
        logx::Printf("Auto-start {} failed: {}", start, st.error().message());
      });
    });
  }
  spawn([this] {
    if (monitorStopCh && monitorStopCh->Wait(3s)) return;  // quitting before the check
    bool needed = false;
    std::string reason;
    bool openDashboard = false;
    {
      std::lock_guard lock(mu);
      // Read under mu because clientOnly is guarded by it. The notification and the opener come
      // after the block, where ConfigCopy can take mu again without deadlock.
      std::tie(needed, reason) = checkBenchmarkNeeded();
      // The dashboard opens by itself only for a tray user whose machine is still unclassified and
      // has not been judged client-only by either the verdict or the prescreen.
      openDashboard = !deps.facts->HasClassification() && !clientOnly &&
                      !(prescreen && prescreen->ClientOnly) && tray != nullptr;
    }
    if (needed) notifyBenchmarkOrUpgrade(reason);
    if (openDashboard) {
      int port = ConfigCopy().DashboardPort;
      deps.opener->Open(fmt::format("http://127.0.0.1:{}", port == 0 ? tui::kDefaultDashboardPort : port));
    }
  });
}

void App::onQuit() {
  if (monitorStopCh) monitorStopCh->Close();
  stopService();
  if (webUI) webUI->Stop();
  if (updater) updater->Stop();
}

// ---- Run -------------------------------------------------------------------------

base::Status Run(std::string version, RunOptions options) { return Run(std::move(version), std::move(options), Deps::Defaults()); }

base::Status Run(std::string version, RunOptions options, Deps deps) {
  auto loaded = config::Load();
  if (!loaded) return base::WrapFail("load config", loaded.error());
  config::Config cfg = std::move(*loaded);
  // Filled before any App exists, since the second-instance path below already needs it.
  if (!deps.opener) deps.opener = tui::DesktopOpener();

  if (auto dir = config::ConfigDir(); dir) {
    // The folder holds credentials: private to the user.
    if (auto st = base::EnsureDir(*dir, 0700); !st) {
      // A failed lock check does not stop the app; only a lock proven to be held elsewhere does.
      logx::Printf("single-instance lock check failed: {} (continuing)", st.error().message());
    } else {
      auto held = acquireSingleInstanceLock(*dir / "app.lock");
      if (!held) {
        logx::Printf("single-instance lock check failed: {} (continuing)", held.error().message());
      } else if (!*held) {
        logx::Print("Another vornami instance is already running; opening its dashboard and exiting.");
        int port = cfg.DashboardPort == 0 ? config::DefaultConfig().DashboardPort : cfg.DashboardPort;
        deps.opener->Open(fmt::format("http://127.0.0.1:{}", port));
        return {};
      }
    }
  }

  // Headless without a dashboard the terminal is the one place the notice
  // can be read: ask before the start-up facts, which take a while.
  const bool headless = options.NoTray || !deps.tray;
  if (headless && !deps.dashboard && deps.askPrivacy) {
    const std::string start = canonicalMode(options.Mode.empty() ? cfg.NetworkMode : options.Mode);
    if (!start.empty() && start != "idle" && !cfg.PrivacyAccepted && !cfg.TermsAcceptedForMode(start)) {
      if (auto st = deps.askPrivacy(); !st) return st;
      // cfg was loaded before the question was asked, so the answer has to be set in this copy as
      // well.
      cfg.PrivacyAccepted = true;
    }
  }

  // From here the process serves: its log lines leave in batches from a
  // thread of their own instead of a write each on the serving threads.
  logx::StartBackgroundWrites();
  // Ends the writer thread on every way out of Run. Declared before app, it is destroyed after it,
  // so shutdown lines still pass through the writer.
  struct backgroundLog {
    ~backgroundLog() { logx::StopBackgroundWrites(); }
  } backgroundLogEnds;

  // Empty strings and ports of zero or less mean "not given": a ListenPort of -5 leaves the
  // configured port alone.
  if (!options.OllamaURL.empty()) cfg.OllamaURL = options.OllamaURL;
  if (!options.Model.empty()) cfg.Model = options.Model;
  if (!options.Region.empty()) cfg.Region = options.Region;
  if (options.ListenPort > 0) cfg.ListenPort = options.ListenPort;

  auto ring = std::make_shared<LogBuffer>(kLogRingSize);
  logx::SetHook([ring](std::string_view line) { (void)ring->Write(line); });
  std::optional<logx::Sink> savedSink;
  if (options.LogsToRingOnly) savedSink = logx::ExchangeSink([](std::string_view) {});

  // Copied out because options is moved into the App on the next line.
  bool noTray = options.NoTray;
  auto app = std::make_unique<App>(version, std::move(cfg), ring, std::move(options), std::move(deps));

  // Failed detection is not fatal: hwInfo and prescreen stay empty, and the steps below pass null
  // for them.
  if (auto hw = app->deps.facts->DetectHardware(); hw) {
    app->hwInfo = *hw;
    app->prescreen = classify::Prescreen(*hw);
    logx::Printf("Hardware prescreen: {}", app->prescreen->Reason);
    auto reconciled = app->deps.facts->ReconcileClientOnly(*app->hwInfo, &*app->prescreen);
    if (!reconciled.message.empty()) logx::Printf("[app] {}", reconciled.message);
    if (reconciled.verdict) {
      app->clientOnly = reconciled.verdict;
      logx::Printf("[app] client-only machine ({}): {}", reconciled.verdict->Reason, reconciled.verdict->Detail);
    }
  }
  // The bandwidth gate is consulted only while nothing else has decided: no client-only verdict
  // and no stored classification.
  if (!app->clientOnly && !app->deps.facts->HasClassification()) {
    const classify::HardwareInfo* hw = app->hwInfo ? &*app->hwInfo : nullptr;
    const classify::PrescreenResult* pre = app->prescreen ? &*app->prescreen : nullptr;
    if (auto gate = app->deps.facts->ResolveBandwidthGate(hw, pre)) {
      if (gate->Gated) {
        auto verdict = classify::NewClientOnlyVerdict(hw, "bandwidth-probe", gate->Detail);
        if (auto st = app->deps.facts->SaveClientOnly(verdict); !st) {
          logx::Printf("[app] save client-only verdict: {}", st.error().message());
        }
        // Kept for this run even when saving failed.
        app->clientOnly = verdict;
        logx::Printf("[app] client-only machine (bandwidth-probe): {}", gate->Detail);
      } else {
        logx::Printf("[app] memory bandwidth probe passed: {}", gate->Detail);
      }
    }
  }
  if (auto v = app->deps.facts->OllamaVersion(app->cfg->OllamaURL); v) {
    app->ollamaVersion = *v;
    logx::Printf("Ollama version: {}", v->Raw);
  }
  if (app->deps.dashboard) app->webUI = app->deps.dashboard(*app);
  if (app->deps.updater) app->updater = app->deps.updater(*app);

  base::Status result;
  // A platform that cannot show a tray here (no session bus, no host)
  // logs why and gives none: the run goes on headless.
  std::shared_ptr<TrayPlatform> platform;
  if (!noTray && app->deps.tray) platform = app->deps.tray();
  if (platform) {
    app->tray = std::make_shared<Tray>(*app, std::move(platform));
    // A plain pointer is enough: the callbacks are given to the tray's Run, and app is destroyed
    // only after that returns.
    App* a = app.get();
    app->tray->Run([a] { a->onReady(); }, [a] { a->onQuit(); });
  } else {
    if (!noTray && !app->deps.tray) logx::Print("[app] no tray in this build; running headless");
    result = app->runHeadless();
  }
  app.reset();  // stops what still runs and joins its tasks
  // Restored after app is gone, so lines logged during its shutdown do not reach the former sink.
  if (savedSink) (void)logx::ExchangeSink(std::move(*savedSink));
  return result;
}

}  // namespace vornami::app

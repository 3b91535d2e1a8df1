// Mode switching and the service of each mode: registration, validation,
// the reverse tunnel with its session store and content server, Ollama
// advice, the loopback proxy and the node connection; and their stop.
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "connect/content_server.h"
#include "debug/diagnostics.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "ollama/settings.h"
#include "optimize/config.h"
#include "optimize/pipeline.h"
#include "optimize/session_state.h"
#include "session/session.h"
#include "sysload/sysload.h"
#include "websearch/websearch.h"

namespace vornami::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kNodeDrainTimeout = 120s;
constexpr auto kProxyShutdownTimeout = 5s;
constexpr auto kTunnelOpenTimeout = 5s;
constexpr auto kOllamaProbeTimeout = 3s;

// These are the same three modes startServiceLocked can serve; for them it also arms the tunnel
// and applies the Ollama advice.
bool modeOriginatesRequests(std::string_view mode) {
  return mode == "private" || mode == "group" || mode == "network";
}

std::string JoinSettings(const std::vector<ollama::EnvSetting>& settings, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < settings.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(settings[i].String());
  }
  return out;
}

// One GET of /api/tags: whether the local Ollama answers.
bool OllamaAnswers(const std::string& url) {
  httpclient::Options opts;
  opts.total_timeout = kOllamaProbeTimeout;
  opts.response_header_timeout = kOllamaProbeTimeout;
  opts.connect_timeout = kOllamaProbeTimeout;
  httpclient::Client client(opts);
  auto resp = client.Do(base::Context::Background().WithTimeout(kOllamaProbeTimeout),
                        {.method = "GET", .url = url + "/api/tags"}, 1 << 20);
  // A transport error, a timeout and a status other than 200 all count as no answer, so the caller
  // falls back to proxy only.
  return resp && resp->status == 200;
}

void logOllamaConfig(const ollama::ManagementInfo& mgmt, const std::vector<ollama::SettingStatus>& settings) {
  int active = 0;
  for (const auto& s : settings) active += s.Active ? 1 : 0;
  logx::Printf("Ollama optimizations: {}/{} active (managed via {})", active, settings.size(), mgmt.RunMode);
  for (const auto& s : settings) {
    if (s.Active) {
      logx::Printf("  [active]  {}={}", s.Key, s.CurrentValue);
    } else {
      logx::Printf("  [missing] {}={} (recommended)", s.Key, s.DesiredValue);
    }
  }
  if (!mgmt.Managed) {
    logx::Printf(
        "  note: Ollama is not managed by vornami; values read from {} and may differ from Ollama's actual "
        "environment",
        mgmt.Source);
  }
}

}  // namespace

// Holds mu for the whole switch, except while stopServiceLocked drains a node. Asking for the mode
// already running restarts it, which SaveConfig relies on to bring new settings into effect.
base::Status App::SetMode(std::string requested) {
  std::unique_lock lock(mu);
  std::string next = canonicalMode(requested);
  if (next.empty()) next = "idle";
  // Checked before anything is stopped, so a refused request leaves the running service as it was.
  // Either the general privacy consent or the terms for this mode is enough.
  if (next != "idle" && !cfg->PrivacyAccepted && !cfg->TermsAcceptedForMode(next)) {
    return base::Fail(PrivacyRequiredError());
  }
  // Logged before the stop, which resets mode to "idle" and would lose the old name.
  if (next != mode) logx::Printf("[app] mode: {} → {}", mode, next);
  stopServiceLocked(lock);

  if (next == "idle") {
    mode = "idle";
    status = "idle";
    errMsg.clear();
    cfg->NetworkMode.clear();
    cfg->Mode.clear();
    // A failed save is only logged; the switch itself stands.
    if (auto st = config::Save(*cfg); !st) logx::Printf("Failed to save config: {}", st.error().message());
    updateTray();
    return {};
  }

  mode = next;
  status = "starting";
  errMsg.clear();
  updateTray();
  if (auto st = startServiceLocked(next); !st) {
    // Undoes whatever part of the start succeeded. The error state is written after it because the
    // stop clears status and errMsg.
    stopServiceLocked(lock);
    status = "error";
    errMsg = st.error().message();
    updateTray();
    return st;
  }
  // The mode is recorded only once its service has started, so a failed start does not replace the
  // recorded one here.
  cfg->NetworkMode = next;
  cfg->Mode.clear();
  if (auto st = config::Save(*cfg); !st) logx::Printf("Failed to save config: {}", st.error().message());
  return {};
}

// The caller holds mu. A failure returned from here makes SetMode tear the service down; a node
// that cannot start is not such a failure and only shows in status and errMsg.
base::Status App::startServiceLocked(const std::string& m) {
  const base::Context bg = base::Context::Background();
  if (m == "network" || m == "group") {
    if (auto st = config::EnsureRelayNode(bg, *cfg); !st) return base::WrapFail("relay registration", st.error());
  } else if (m == "private") {
    if (auto st = config::EnsureRelayToken(bg, *cfg); !st) return base::WrapFail("relay registration", st.error());
  }
  if (auto st = cfg->Validate(m); !st) return base::WrapFail("config validation", st.error());
  debug::PrintStartupBanner();

  // From here on there is something to stop: stopServiceLocked returns at once when the context,
  // node and proxy are all unset.
  serviceCtx = bg.WithCancel();
  if (cfg->RelayURL.empty() || cfg->RelayToken.empty()) {
    return base::Fail(
        "relay credentials not configured — run `vornami private` or `vornami network` to register, or "
        "`vornami login`");
  }
  // Shared because the proxy and the preflight task keep using the client after this function
  // returns.
  auto relay = std::make_shared<relay::RelayClient>(relay::NewRelayClient(cfg->RelayURL, cfg->RelayToken));
  if (deps.relayTransport) relay->Transport = deps.relayTransport;
  logx::Printf("Using relay: {}", cfg->RelayURL);

  if (modeOriginatesRequests(m)) {
    // Has to come before the proxy starts: it sets the client's Tunnel and the sessionStore that
    // startLocalProxy copies.
    if (auto st = startTunnelLocked(*relay); !st) {
      return base::Fail(base::Error::WithCause(
          fmt::format("tunnel startup failed: {} — `vornami {}` requires a reverse tunnel; check disk space and "
                      "~/.vornami permissions",
                      st.error().message(), m),
          st.error()));
    }
    // Only a log line: a relay that is slow or unreachable must not hold
    // the proxy back.
    std::string live = fmt::format("http://127.0.0.1:{}", cfg->DashboardPort);
    // The task captures the client and plain copies, not the app, so it needs neither mu nor a
    // live App.
    spawn([relay, m, live] {
      if (auto pre = relay->Preflight(); !pre) {
        logx::Printf("Warning: Relay check failed: {}", pre.error().message());
      } else if (pre->online_nodes > 0) {
        logx::Printf("Network at startup: {} node(s) online (live view: {})", pre->online_nodes, live);
      } else if (m == "network") {
        logx::Printf("Network at startup: 0 other node(s) online; this node is connecting now (live view: {})", live);
      } else {
        logx::Printf(
            "Network at startup: 0 node(s) online — requests will queue until a node connects (live view: {})", live);
      }
    });
    applyOllamaAdvice();
  }

  if (cfg->NiceOllama) {
    auto nice = sysload::NiceOllama();
    // A pid of 0 means there is no process to report on. A refusal for lack of permission is
    // passed over in silence, while other failures are logged.
    if (nice.pid != 0) {
      if (nice.status) {
        logx::Printf("Ollama process (pid {}) set to lowest priority (nice 19)", nice.pid);
      } else if (nice.status.error().message() != sysload::kReniceNotPermitted) {
        logx::Printf("Could not renice Ollama (pid {}): {}", nice.pid, nice.status.error().message());
      }
    }
  }

  // The node connection's address, for the node set-up.
  const std::string nodeURL = nodeRelayURL(cfg->RelayURL);
  (void)nodeURL;
  const std::string listenAddr = resolveListenAddr(*cfg);

  std::optional<base::Error> nodeFailure;
  if (m == "network" || m == "private" || m == "group") {
    if (m != "network") relay->PrivacyMode = m;
    // Started before the Ollama probe, so local clients are served whether or not this machine can
    // also act as a node.
    startLocalProxy(relay, listenAddr);
    bool haveNode = !cfg->RelayNodeID.empty() && !cfg->RelaySecret.empty();
    if (OllamaAnswers(cfg->OllamaURL) && haveNode) {
      // The second argument marks the node as private, which holds for "private" and "group" but
      // not for "network".
      if (deps.startNode) nodeFailure = deps.startNode(*this, m != "network");
    } else if (m == "network") {
      logx::Print("[app] network mode: no local Ollama or missing node credentials — proxy only (consumer mode)");
    } else {
      logx::Printf("[app] {} mode: no local Ollama or missing node credentials — proxy only", m);
    }
  } else {
    return base::Fail(fmt::format("unknown mode: {}", m));
  }

  // Gives the new tasks a moment before the mode is reported. The proxy task cannot take mu during
  // this time, so a listen error it meets is written after the status set below and is not
  // overwritten by it.
  std::this_thread::sleep_for(deps.settle);
  status = m;
  // The function still succeeds, so the proxy keeps running and the mode is saved; only the
  // displayed state tells of the node.
  if (nodeFailure) {
    status = "error";
    errMsg = nodeFailure->message();
  }
  updateTray();
  return {};
}

base::Status App::startTunnelLocked(relay::RelayClient& relay) {
  // An armed tunnel is kept. stopServiceLocked clears it together with its store and content
  // server, so the three are set and dropped as one.
  if (tunnel) return {};
  auto opened = session::Store::New("");
  if (!opened) return base::WrapFail("session store", opened.error());
  std::shared_ptr<session::Store> store = std::move(*opened);

  // A config given in deps is used whole; the three waits below apply only without one.
  relay::TunnelConfig tc = deps.tunnelConfig.value_or(relay::TunnelConfig{});
  if (!deps.tunnelConfig) {
    tc.IdleTimeout = 600s;
    tc.ReconnectMinWait = 250ms;
    tc.ReconnectMaxWait = 30s;
  }
  auto client = relay::TunnelClient::New(cfg->RelayURL, cfg->RelayToken, cfg->UserID, tc);
  // The tunnel answers a serving node's content requests from this store,
  // for the bindings the relay announced on it.
  std::shared_ptr<connect::ContentServer> server = connect::NewContentServer(store, client, store);
  client->SetHandler([server](const base::Context& ctx, const protocol::TunnelFrame& f) {
    return server->HandleTunnelFrame(ctx, f);
  });
  // The first connect runs beside the start, so the proxy serves at once;
  // a relay-road request that needs the tunnel waits for it on its own.
  spawn([client, service = *serviceCtx] {
    if (auto st = client->EnsureOpen(service.WithTimeout(kTunnelOpenTimeout)); !st && !service.Done()) {
      logx::Printf("[tunnel] initial connect failed: {} — will retry lazily", st.error().message());
    }
  });
  // The members are filled only after every step that can fail, so an error return leaves no
  // half-armed tunnel behind.
  relay.Tunnel = client;
  tunnel = client;
  sessionStore = store;
  contentServer = server;
  logx::Printf("[tunnel] reverse tunnel armed; session store: {}", store->Root().string());
  return {};
}

// Runs on every start of a serving mode. A failure to apply settings is logged with the values to
// set by hand and does not stop the start.
void App::applyOllamaAdvice() {
  ollama::OllamaEnv env = ollama::DetectEnv();
  auto missing = ollama::RecommendedSettings(env, cfg->Model);
  if (!missing.empty()) {
    logx::Printf("Applying Ollama optimizations: {}", JoinSettings(missing, ", "));
    ollama::ApplyResult result = ollama::ApplySettings(missing, cfg->OllamaURL);
    if (result.Applied) {
      logx::Printf("Ollama optimizations applied: {}", result.Message);
      optimizationsApplied = true;
      // Read again so that the report below shows the values just applied, not those from before.
      env = ollama::DetectEnv();
    } else {
      logx::Printf("Could not auto-apply Ollama optimizations: {}", result.Message);
      logx::Printf("For best performance, set manually: {}", JoinSettings(missing, " "));
    }
  }
  logOllamaConfig(ollama::DetectManagement(), ollama::EffectiveSettings(env, cfg->Model));
}

// The proxy gets its settings copied from cfg here, so a later config change reaches it only
// through a restart. The caller holds mu and has already set serviceCtx and armed the tunnel.
void App::startLocalProxy(const std::shared_ptr<relay::RelayClient>& relay, const std::string& listenAddr) {
  auto oc = std::make_shared<optimize::OptimizeConfig>(optimize::OptimizeConfigOf(*cfg));
  std::shared_ptr<optimize::Pipeline> pipeline = optimize::NewPipeline(oc);
  // A limit of zero or less falls back to 10, so 0 gives 10 and 64 stays 64.
  auto state = optimize::NewSessionState(oc->ContextShadowMaxMB > 0 ? oc->ContextShadowMaxMB : 10);

  auto p = std::make_shared<connect::Proxy>();
  p->ListenAddr = listenAddr;
  p->RelayClient = relay;
  p->Model = cfg->Model;
  p->OllamaURL = cfg->OllamaURL;
  p->OptimizeConfig = oc;
  p->OptPipeline = pipeline;
  p->CLIVersion = version;
  p->LocalNodeID = cfg->RelayNodeID;
  p->ShadowStore = state->Shadow;
  p->Session = state;
  p->WebSearch = websearch::WebSearchConfig(*cfg);
  p->SessionStore = sessionStore;
  // The callback owns copies of both pointers and never touches the app, so requests can finish
  // without mu. The dashboard may be null; the ring is used unchecked and must exist.
  p->OnRequestComplete = [dash = webUI, ring = requestRing](std::string_view id, const connect::RequestStats& stats,
                                                             const optimize::RequestTrace* trace) {
    ring->Record(id, stats);
    if (dash) dash->RecordTrace(id, stats, trace);
  };
  proxy = p;

  base::Context ctx = *serviceCtx;
  // Assigning to a std::thread that is still joinable ends the process, so the previous proxy
  // thread must have been joined first; stopServiceLocked does that.
  proxyThread_ = std::thread([this, p, ctx] {
    recoveryGuard("proxy ListenAndServe", [&] {
      auto st = p->ListenAndServe();
      // A normal return, or any return after the context is cancelled, is an ordinary stop and
      // must not turn the status into an error.
      if (st || ctx.Done()) return;
      // The start holds the lock until it ends; a stop cancels ctx first
      // and then waits for this task, so never block on the lock here.
      while (!ctx.Done()) {
        std::unique_lock lock(mu, std::try_to_lock);
        if (lock.owns_lock()) {
          status = "error";
          errMsg = st.error().message();
          updateTray();
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  });
}

void App::joinProxyThread(std::unique_lock<std::mutex>&) {
  // Joining with mu held does not deadlock, because the thread only tries the lock and gives up
  // once its context is cancelled.
  if (proxyThread_.joinable()) proxyThread_.join();
}

void App::stopService() {
  std::unique_lock lock(mu);
  stopServiceLocked(lock);
}

// The order runs from work to transport: the node drains while everything is still up, then the
// context is cancelled, the proxy shuts down, and the tunnel and session store it uses go last.
// The lock is held on entry and on return but released during the drain, so state read earlier may
// have changed.
void App::stopServiceLocked(std::unique_lock<std::mutex>& lock) {
  if (!serviceCtx && !server && !proxy) return;
  logx::Printf("[app] stopping service (was: {})", mode);
  if (server) {
    // This copy keeps the node alive while the lock is open and another thread could drop server.
    std::shared_ptr<NodeConnection> node = server;
    lock.unlock();  // the drain reports through the status handler, which takes the lock
    (void)node->Drain(kNodeDrainTimeout);
    lock.lock();
  }
  if (serviceCtx) {
    // Must come before the proxy thread is joined, since cancelling is what ends its wait for mu.
    serviceCtx->Cancel();
    serviceCtx.reset();
  }
  if (proxy) {
    if (auto st = proxy->Shutdown(base::Context::Background().WithTimeout(kProxyShutdownTimeout)); !st) {
      logx::Printf("[app] proxy shutdown error: {}", st.error().message());
    }
    joinProxyThread(lock);
    proxy.reset();
  }
  if (tunnel) {
    tunnel->Close();
    tunnel.reset();
    sessionStore.reset();
    contentServer.reset();
  }
  // Dropping the node's view signals the node task, which then lets go of the connection outside
  // this lock.
  server.reset();
  mode = "idle";
  status = "idle";
  errMsg.clear();
}

// Sharing modes accept both using and giving, "private" only using, and any other name records the
// general privacy consent. The config is copied under the lock and written after it, so a slow
// disk does not hold up other users of mu.
base::Status App::AcceptTerms(std::string_view m) {
  config::Config copy;
  {
    std::lock_guard lock(mu);
    if (m == "group" || m == "network") {
      cfg->TermsAcceptedUse = true;
      cfg->TermsAcceptedGive = true;
    } else if (m == "private") {
      cfg->TermsAcceptedUse = true;
    } else {
      cfg->PrivacyAccepted = true;
    }
    copy = *cfg;
  }
  return config::Save(copy);
}

base::Status App::AcceptPrivacy() {
  config::Config copy;
  {
    std::lock_guard lock(mu);
    cfg->PrivacyAccepted = true;
    copy = *cfg;
  }
  return config::Save(copy);
}

base::Status App::SaveConfig(config::Config next) {
  // Saved first, so if the write fails the running config and mode stay untouched.
  if (auto st = config::Save(next); !st) return st;
  std::string current;
  {
    std::lock_guard lock(mu);
    current = mode;
    // A new object replaces the old one instead of being written over it, so code still holding
    // the previous config keeps a consistent copy.
    cfg = std::make_shared<config::Config>(std::move(next));
    autoUpdate = cfg->AutoUpdate;
  }
  if (current == "idle") return {};
  // Called after the lock is released because SetMode takes mu itself and a std::mutex cannot be
  // locked twice by one thread. The restart is needed because the proxy and node copied their
  // settings when they started.
  return SetMode(current);
}

}  // namespace vornami::app

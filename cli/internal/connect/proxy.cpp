/*
 * Runs the local HTTP server of the proxy and ends it without cutting open streams short.
 * ListenAndServe blocks its caller, so BoundAddr and Shutdown are meant for other threads and meet
 * it through the mutex, flags and condition variable in the shared Server state. Each routed
 * message or health request passes a counting wrapper, which lets Shutdown refuse new work, wait
 * for the running handlers and cancel those that outlast its context. The rest is small state
 * under separate locks, such as the tracking of cancelled turns, along with statistics text and
 * two fixed sub-agent dispatchers.
 */
#include "connect/proxy.h"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/text.h"
#include "connect/internal/control.h"
#include "connect/internal/turnlog.h"
#include "connect/relay/relay_client.h"
#include "httpclient/httpclient.h"
#include "httpserve/local_only.h"
#include "httpserve/server.h"
#include "logx/logx.h"

namespace vornami::connect {
namespace json = base::json;
using std::chrono::steady_clock;

struct Proxy::Server {
  // Null until the bind has succeeded, which is how Shutdown can tell that there is nothing to
  // stop yet.
  std::unique_ptr<httplib::Server> http;
  mutable std::mutex mu;  // guards the members below
  // One condition variable announces the bound address, the end of each handler and the end of
  // serving, so a waiter must test its own condition after every wake-up.
  mutable std::condition_variable changed;
  std::string bound;       // "host:port" once bound
  bool stopping = false;   // Shutdown was called
  bool served = false;     // ListenAndServe returned
  int64_t active = 0;      // handlers running
};

Proxy::Proxy()
    : sessionAgg_(std::make_unique<sessionAggregator>()),
      server_(std::make_shared<Server>()),
      requests_(base::Context::Background().WithCancel()) {}

// This cancels the request context but neither stops the server nor waits for handlers, which hold
// a pointer to this object. Shutdown has to be finished first.
Proxy::~Proxy() { requests_.Cancel(); }

std::string Proxy::ollamaURL() const {
  return OllamaURL.empty() ? std::string("http://localhost:11434") : OllamaURL;
}

// The shared pointer is copied under the lock, so a caller keeps its hints alive even if
// SetOrchHints replaces them a moment later. LastTrace works the same way under the same mutex.
std::shared_ptr<engine::OrchestrationHints> Proxy::OrchHints() const {
  std::lock_guard lock(stateMu_);
  return hints_;
}
void Proxy::SetOrchHints(std::shared_ptr<engine::OrchestrationHints> hints) {
  std::lock_guard lock(stateMu_);
  hints_ = std::move(hints);
}
std::shared_ptr<optimize::RequestTrace> Proxy::LastTrace() const {
  std::lock_guard lock(stateMu_);
  return lastTrace_;
}
void Proxy::SetLastTrace(std::shared_ptr<optimize::RequestTrace> trace) {
  std::lock_guard lock(stateMu_);
  lastTrace_ = std::move(trace);
}

namespace {

void LogNetworkAtStartup(const relay::RelayClient& relay) {
  auto st = relay.GetStatus();
  if (!st) {
    logx::Printf("Network: could not reach relay ({})", st.error().message());
    return;
  }
  std::string line = fmt::format("Network at startup: {} node(s) online", st->network.online_nodes);
  // The 24-hour part is added only when there were requests, since rates over none would say
  // nothing. The success rate is a fraction: 0.97 prints as 97%.
  if (st->network.reliability && st->network.reliability->total_requests > 0) {
    line += fmt::format(" · 24h: {:.0f}% success, {:.0f} tok/s",
                        st->network.reliability->success_rate * 100,
                        st->network.reliability->avg_tps);
  }
  logx::Print(line);
}

// "ok" for any answer, "unreachable" for a transport failure, nothing for a
// URL that cannot be asked.
std::optional<std::string_view> Probe(const base::Context& ctx, std::string url) {
  // Parsing first keeps a URL that cannot be asked apart from a host that does not answer; only
  // the latter is reported as "unreachable".
  if (!httpclient::ParseURL(url)) return std::nullopt;
  httpclient::Request req;
  req.url = std::move(url);
  auto resp = httpclient::ShortRequestWithTimeout(std::chrono::seconds(30))->Do(ctx, req, 64 << 10);
  return resp ? "ok" : "unreachable";
}

}  // namespace

void Proxy::handleHealth(const base::Context& ctx, const httplib::Request& req,
                         httpserve::ResponseWriter& w) {
  if (httpserve::RefuseForeign(req, w)) return;
  w.SetHeader("Content-Type", "application/json");
  // Both checks share this one deadline and run in turn, so time spent on the relay is no longer
  // available to the Ollama check. It is much tighter than the 30 seconds set in Probe.
  base::Context probe_ctx = ctx.WithTimeout(std::chrono::seconds(3));
  std::map<std::string, std::string_view> checks;
  std::string_view status = "ok";
  // A check without a result is left out of the answer and does not degrade the status.
  auto check = [&](std::string_view name, std::string url) {
    auto result = Probe(probe_ctx, std::move(url));
    if (!result) return;
    checks[std::string(name)] = *result;
    if (*result != "ok") status = "degraded";
  };
  if (RelayClient) check("relay", RelayClient->BaseURL + "/health");
  check("ollama", ollamaURL() + "/api/tags");
  json::Writer body;
  body.BeginObject().Key("checks").BeginObject();
  for (const auto& [name, value] : checks) body.Field(name, value);
  body.EndObject().Field("status", status).EndObject();
  // The code is 200 even when the status is "degraded", so callers have to read the body to learn
  // about a failing check.
  w.WriteHeader(200);
  w.Write(body.str());
}

// A direct call skips the counting wrapper, so Shutdown neither refuses it nor waits for it.
void Proxy::HandleMessages(const base::Context& ctx, const httplib::Request& req,
                           httpserve::ResponseWriter& w) {
  handleMessages(ctx, req, w);
}

base::Status Proxy::ListenAndServe() {
  auto http = httpserve::NewServer();
  // Every request counts as open from its start to its handler's end, and
  // none starts once Shutdown began: open streams end on their own terms
  // before the server stops (stopping it cuts streams short).
  auto counted = [this](httpserve::Handler h) -> httpserve::Handler {
    // The stopping test and the increment happen under one lock, so Shutdown cannot see a count of
    // zero while a request is slipping in. The lock is released while the handler runs, since
    // holding it would let only one request proceed at a time.
    return [this, h = std::move(h)](const base::Context& ctx, const httplib::Request& req,
                                    httpserve::ResponseWriter& w) {
      {
        std::lock_guard lock(server_->mu);
        if (server_->stopping) {
          httpserve::PlainError(w, "proxy is shutting down", 503);
          return;
        }
        ++server_->active;
      }
      h(ctx, req, w);
      std::lock_guard lock(server_->mu);
      --server_->active;
      server_->changed.notify_all();
    };
  };
  // The handlers are tied to requests_, the context that Shutdown cancels when waiting has taken
  // too long.
  auto messages = httpserve::Adapt(
      counted([this](const base::Context& ctx, const httplib::Request& req,
                     httpserve::ResponseWriter& w) { handleMessages(ctx, req, w); }),
      requests_);
  // Registering each method sends all of them to handleMessages instead of leaving the other
  // methods to httplib's own not-found answer.
  http->Get("/v1/messages", messages);
  http->Post("/v1/messages", messages);
  http->Put("/v1/messages", messages);
  http->Delete("/v1/messages", messages);
  http->Patch("/v1/messages", messages);
  http->Options("/v1/messages", messages);
  auto health = httpserve::Adapt(
      counted([this](const base::Context& ctx, const httplib::Request& req,
                     httpserve::ResponseWriter& w) { handleHealth(ctx, req, w); }),
      requests_);
  http->Get("/health", health);
  http->Post("/health", health);
  http->Put("/health", health);
  http->Delete("/health", health);
  registerControlRoutes(*http);
  // Headers within 10 s and the whole request within 30 s (NewServer's
  // limits); a kept connection idle for 120 s.
  http->set_keep_alive_timeout(120);
  // The body cap is the door's (11 MiB); this is the server's hard ceiling.
  http->set_payload_max_length(12 << 20);

  size_t colon = ListenAddr.rfind(':');
  std::string host = colon == std::string::npos ? ListenAddr : ListenAddr.substr(0, colon);
  int port = 0;
  if (colon != std::string::npos) {
    auto n = base::ParseInt(ListenAddr.substr(colon + 1));
    if (!n) return base::Fail(fmt::format("listen tcp {}: invalid port", ListenAddr));
    port = static_cast<int>(*n);
  }
  // An empty host means loopback here, not every network interface.
  if (host.empty()) host = "127.0.0.1";
  auto bound = httpserve::Bind(*http, host, port);
  if (!bound) {
    // Marking the server as served on a failed bind releases a BoundAddr caller at once, with an
    // empty address, instead of letting it sit out its timeout.
    auto done = [&] {
      std::lock_guard lock(server_->mu);
      server_->served = true;
      server_->changed.notify_all();
    };
    done();
    if (base::ToLower(bound.error().message()).find("address already in use") != std::string::npos) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{}\nPort {} is already in use. Try a different port with --port <number>",
                      bound.error().message(), ListenAddr),
          bound.error()));
    }
    return base::Fail(bound.error());
  }
  // Ownership moves into the shared state just below, but the blocking call later needs the server
  // without holding the lock, so a plain pointer is kept.
  httplib::Server* raw = http.get();
  {
    // Publishing the server and testing stopping under one lock settles the race with Shutdown:
    // either Shutdown finds the server and stops it, or this code finds the flag and never serves.
    std::lock_guard lock(server_->mu);
    server_->http = std::move(http);
    server_->bound = fmt::format("{}:{}", host, *bound);
    server_->changed.notify_all();
    if (server_->stopping) {
      // Shutdown came first and found nothing to stop.
      httpserve::CloseUnserved(*raw);
      server_->served = true;
      return {};
    }
  }
  if (!Quiet) {
    logx::Printf("vornami proxy listening on {}", ListenAddr);
    if (RelayClient) {
      // The thread gets its own copy of the relay client because it is detached and may outlive
      // this call. A slow relay therefore delays only its log line, not the start of serving.
      std::thread([relay = *RelayClient] { LogNetworkAtStartup(relay); }).detach();
    }
    logx::Print("");
    logx::Print("To use with Claude Code:");
    logx::Printf("  export ANTHROPIC_BASE_URL=http://{}", ListenAddr);
    logx::Print("");
    logx::Printf("API endpoint: http://{}/v1/messages", ListenAddr);
    logx::Print(
        "Tip: use \"local:<model>\" (e.g. \"local:deepseek-r1\") to route to local Ollama instead "
        "of the network");
  }
  // Blocks until the server is stopped. The lock is taken only afterwards, because handlers and
  // Shutdown need it in the meantime.
  raw->listen_after_bind();
  std::lock_guard lock(server_->mu);
  server_->served = true;
  server_->changed.notify_all();
  return {};
}

std::string Proxy::BoundAddr(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(server_->mu);
  // An empty result means that the wait timed out or that serving ended without a bind. The
  // address is never cleared, so it is still returned after the server has stopped.
  server_->changed.wait_for(lock, timeout,
                            [&] { return !server_->bound.empty() || server_->served; });
  return server_->bound;
}

base::Status Proxy::Shutdown(const base::Context& ctx) {
  if (std::string summary = sessionAgg_->Summary(); !summary.empty()) logx::Print(summary);
  std::unique_lock lock(server_->mu);
  // The flag is set before the null test, so a ListenAndServe that binds later sees it and returns
  // without serving.
  server_->stopping = true;
  if (server_->http == nullptr) return {};
  // Open requests finish while the context allows (checked a slice at a time
  // so that its end is noticed); then they are cancelled, and each road
  // still ends its stream as a whole message.
  auto idle = [&] { return server_->active == 0; };
  while (!idle() && !ctx.Done()) server_->changed.wait_for(lock, std::chrono::milliseconds(20));
  // Remembered before the cancellation, because afterwards the count reaches zero in either case
  // and the return value has to tell the two apart.
  bool in_time = idle();
  if (!in_time) {
    requests_.Cancel();
    // This wait has no time limit, so it relies on handlers returning once their context is
    // cancelled.
    server_->changed.wait(lock, idle);
  }
  // The last bytes a handler wrote leave on the server's thread right after
  // it returned; give them that moment before the server stops.
  lock.unlock();
  // The lock is released during the pause so that late requests can still take it and receive
  // their 503.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lock.lock();
  // A server that is bound but not yet serving ignores a stop: ask again.
  while (!server_->served) {
    server_->http->stop();
    server_->changed.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (!in_time) return base::Fail(ctx.Err());
  return {};
}

// Stores the latest cancelled turn of a session. If the previous entry has the same turns and
// explore values and is still inside the window, its attempt number carries over; otherwise
// counting starts again at 1.
void Proxy::recordCancelledTurn(std::string_view sessionID, int64_t turn, int64_t turns,
                                int64_t explore) {
  if (sessionID.empty()) return;
  std::lock_guard lock(cancelMu_);
  auto now = steady_clock::now();
  auto it = cancelTracker_.find(sessionID);
  int64_t attempt = 1;
  // A default time point marks an entry that was never filled in, so it counts as absent.
  if (it != cancelTracker_.end() && it->second.at != steady_clock::time_point{} &&
      it->second.turns == turns && it->second.explore == explore &&
      now - it->second.at <= resubmitWindow) {
    attempt = it->second.attempt;
  }
  cancelTracker_[std::string(sessionID)] = cancelledTurn{turn, turns, explore, attempt, now};
}

// Returns 0 when the request does not repeat the cancelled one, otherwise the attempt number.
// After a first cancel stores 1, a matching request gets 2; if that is cancelled too, the 2 is
// kept and the next match gets 3.
int64_t Proxy::detectResubmitAfterCancel(std::string_view sessionID, int64_t turns,
                                         int64_t explore) {
  if (sessionID.empty()) return 0;
  std::lock_guard lock(cancelMu_);
  auto it = cancelTracker_.find(sessionID);
  if (it == cancelTracker_.end() || it->second.at == steady_clock::time_point{} ||
      it->second.turns != turns || it->second.explore != explore) {
    return 0;
  }
  auto now = steady_clock::now();
  if (now - it->second.at > resubmitWindow) return 0;
  it->second.attempt += 1;
  // Renewing the time makes the window run from the latest resubmission rather than from the first
  // cancel.
  it->second.at = now;
  return it->second.attempt;
}

void Proxy::queueShadowInjection(shadowInjection injection) {
  std::lock_guard lock(shadowMu_);
  pendingShadowInjections_.push_back(std::move(injection));
}

// The tools and helpers lines appear only when their counts are above zero. The reduction is
// printed as given, so it must already be a percentage, while 2500 ms of inference prints as 2.5s.
std::string RequestStats::Format() const {
  std::string out = fmt::format("Tokens: {} → {} ({:.1f}% reduction)\n", InputTokens,
                                OutputTokens, ReductionPercent);
  out += fmt::format("Inference: {:.1f}s · {:.1f} tok/s\n",
                     static_cast<double>(InferenceTimeMs) / 1000.0, TokensPerSecond);
  if (ToolsOriginal > 0) out += fmt::format("Tools: {} → {}\n", ToolsOriginal, ToolsOptimized);
  out += fmt::format("Pressure: {}\n", PressureTier);
  if (HelpersDispatched > 0) {
    out += fmt::format("Helpers: {} dispatched", HelpersDispatched);
    if (!HelperTypes.empty()) out += fmt::format(" ({})", fmt::join(HelperTypes, ", "));
    out += "\n";
  }
  return out;
}

// Ignores the call and its context and returns the configured summary, so the outcome is the same
// each time.
engine::SubAgentResult CannedSubAgentDispatcher::Dispatch(
    const base::Context&, const engine::AgentCall&, const std::vector<optimize::CulledShadowItem>&,
    const engine::SubAgentConfig&) {
  engine::SubAgentResult r;
  r.Summary = Summary;
  r.Model = Model.empty() ? std::string("canned-fixture") : Model;
  return r;
}

// The refusal is returned as an ordinary summary, so the caller receives it in the same form as a
// real sub-agent's answer, with advice on which tools to use instead.
engine::SubAgentResult EvalDisabledSubAgentDispatcher::Dispatch(
    const base::Context&, const engine::AgentCall&, const std::vector<optimize::CulledShadowItem>&,
    const engine::SubAgentConfig&) {
  engine::SubAgentResult r;
  r.Summary =
      "Sub-agent dispatch is disabled during role-isolated eval. Use Read, Glob, Grep, and Bash "
      "directly.";
  r.Model = "eval-disabled";
  return r;
}

}  // namespace vornami::connect

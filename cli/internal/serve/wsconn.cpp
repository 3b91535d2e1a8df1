/*
 * Keeps a node registered with its relay over one WebSocket and dispatches what the relay sends.
 * Run loops over registerOnce, which dials and exchanges hello for welcome, and connectionLoop,
 * which serves the connection until it fails; then it pauses and tries again. Inside
 * connectionLoop a reader thread parses messages into a bounded queue, while the run thread
 * handles them and sends heartbeats. The current connection, assigned role and active tasks are
 * guarded by mu_, while tunnels, sessions and spawned threads have locks of their own. Losing the
 * connection cancels the tasks that were running on it.
 */
#include "serve/wsconn.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "logx/logx.h"
#include "serve/internal/session.h"

namespace vornami::serve {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What the reader hands the run thread: messages (at most kQueueCap wait)
// and the error that ended reading.
struct InboundQueue {
  // When eight messages wait, the reader stops reading the socket, so a slow handler holds the
  // relay back instead of letting memory grow.
  static constexpr size_t kQueueCap = 8;
  std::mutex m;
  std::condition_variable cv;
  std::deque<WSInboundMsg> q;
  std::optional<base::Error> err;
  bool stopped = false;  // the run loop is gone: the reader must end

  // The first error wins, so the original cause is not hidden by a later one. Messages queued
  // before it are still handled, since the run loop looks at the queue before the error.
  void Fail(base::Error e) {
    {
      std::lock_guard lock(m);
      if (!err) err = std::move(e);
    }
    cv.notify_all();
  }
};

// Matches on the relay's wording. If that wording changes, the user simply sees the relay's own
// message without the setup hint.
std::string FriendlyRejection(const std::string& message) {
  if (message.find("at least one model") != std::string::npos) {
    return "No models configured — run 'vornami setup' to set up your node";
  }
  if (message.find("not in the approved model list") != std::string::npos) {
    return message + " — run 'vornami setup' to configure a supported model";
  }
  return message;
}

std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The code of a close frame that ended reading ("read: websocket: close 1000 ...").
std::optional<int> CloseCode(const std::string& err) {
  // For "read: websocket: close 1000 (normal)" the digits after the marker give 1000. Text without
  // the marker, or with no digit right after it, gives no code. Run uses the result only to word
  // its log line.
  static constexpr std::string_view kClose = "websocket: close ";
  const auto at = err.find(kClose);
  if (at == std::string::npos) return std::nullopt;
  int code = 0;
  size_t i = at + kClose.size();
  if (i >= err.size() || !std::isdigit(static_cast<unsigned char>(err[i]))) return std::nullopt;
  for (; i < err.size() && std::isdigit(static_cast<unsigned char>(err[i])); ++i) code = code * 10 + (err[i] - '0');
  return code;
}

std::string ProxyFromEnv(const std::string& url) { return relay::ProxyFromEnvironment(url); }

// Relies on /etc/localtime being a symlink: a target of /usr/share/zoneinfo/Europe/Paris gives
// "Europe/Paris". A regular file or a missing one makes read_symlink fail, and the zone stays
// empty.
std::string LocalZoneName() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (ec) return "";
  const std::string t = target.string();
  const auto at = t.find("zoneinfo/");
  return at == std::string::npos ? "" : t.substr(at + 9);
}

}  // namespace

std::string JoinReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& r : reasons) {
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

WSConn::WSConn() : jitterState_(static_cast<uint64_t>(SteadyTicks()) | 1) {}

// Tasks are cancelled first so that their threads can end. The joins then run with neither mu_ nor
// threadsMu_ held, because a thread that needs one of them to finish would otherwise deadlock with
// the destructor.
WSConn::~WSConn() {
  {
    std::lock_guard lock(mu_);
    if (windDownTimer_) windDownTimer_->Stop();
    windDownTimer_.reset();
    for (auto& [id, cancel] : activeTasks_) cancel();
  }
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
  {
    std::lock_guard lock(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& [t, done] : threads) t.join();
}

// Runs fn on a thread that the destructor will join. The shared flag is set as the thread's last
// step, so joining a flagged thread under the lock returns almost at once. The join must come
// before the erase, since destroying a joinable std::thread terminates the process.
void WSConn::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> finished;
  std::lock_guard lock(threadsMu_);
  // Join what has ended so a node running for days keeps no dead threads.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->second->load()) {
      it->first.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.emplace_back(std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done);
}

void WSConn::report(const std::string& status, const std::string& detail) {
  if (OnStatusChange) OnStatusChange(status, detail);
}

// Doubles the delay, caps it at MaxRetry, then spreads it by a quarter either way. With d = 1 s
// and a higher cap, n is 2 s and quarter 500 ms, so the result lies from 1.5 s up to just under
// 2.5 s. The spread comes after the cap, so a capped delay can exceed MaxRetry by up to a quarter.
std::chrono::milliseconds WSConn::nextBackoff(std::chrono::milliseconds d) {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<std::chrono::milliseconds>(2 * d, Timings.MaxRetry));
  const int64_t quarter = n.count() / 4;
  // splitmix64: spread only, nothing secret.
  uint64_t z = jitterState_.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  const int64_t span = 2 * quarter;
  // A zero delay leaves no span, and the guard avoids a modulo by zero.
  const int64_t off = span > 0 ? static_cast<int64_t>(z % static_cast<uint64_t>(span)) : 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(n.count() - quarter + off));
}

// Sets *any when at least one of the tested fields is filled in; otherwise hello goes out without
// capabilities. Versions, model digests and the detailed benchmark data do not count by
// themselves, so they travel only along with a tested field.
WSNodeCaps WSConn::buildCaps(bool* any) const {
  *any = VramMB > 0 || MaxCtx > 0 || MaxConcurrency > 0 || BenchmarkTPS > 0 || !Roles.empty() ||
         !WorkerModel.empty() || !HelperModel.empty() || !CPUName.empty() || !GPUName.empty() || SystemRAMMB > 0 ||
         GPUVramMB > 0 || !HardwareFingerprint.empty() || !AdhocBenchmarks.empty() || !HardwareLane.empty() ||
         !Region.empty();
  return WSNodeCaps{.vram_mb = VramMB,
                    .max_ctx = MaxCtx,
                    .max_concurrency = MaxConcurrency,
                    .region = Region,
                    .benchmark_tps = BenchmarkTPS,
                    .benchmark_version = BenchmarkVersion,
                    .benchmark = BenchmarkData,
                    .roles = Roles,
                    .worker_model = WorkerModel,
                    .helper_model = HelperModel,
                    .ollama_version = OllamaVersion,
                    .worker_model_digest = WorkerModelDigest,
                    .helper_model_digest = HelperModelDigest,
                    .model_benchmarks = ModelBenchmarks,
                    .cpu_name = CPUName,
                    .gpu_name = GPUName,
                    .system_ram_mb = SystemRAMMB,
                    .gpu_vram_mb = GPUVramMB,
                    .hardware_fingerprint = HardwareFingerprint,
                    .adhoc_benchmarks = AdhocBenchmarks,
                    .hardware_lane = HardwareLane};
}

// Returns the heartbeat interval on success. *rejected is filled only when the relay itself
// answers with an error; dial, write, read and parse failures leave it empty, and Run relies on
// that to tell a refusal from a broken connection. Each failure after the dial closes the socket
// before returning.
base::Result<std::chrono::milliseconds> WSConn::registerOnce(const base::Context& ctx,
                                                             std::optional<RegistrationError>* rejected) {
  auto conn = std::make_shared<Conn>();
  relay::WebSocketOptions options;
  options.handshake_timeout = Timings.HandshakeTimeout;
  options.max_message_size = kMaxInboundMessage;
  options.test_ca_pem = TestCAPEM;
  options.proxy = ProxyFromEnv(RelayURL);
  // Pings count as signs of life: the reader's deadline runs from the last.
  options.on_ping = [alive = conn->alive] { alive->store(SteadyTicks()); };
  auto dialed = Dialer ? Dialer(ctx, RelayURL, options) : relay::WebSocket::Dial(ctx, RelayURL, {}, options);
  if (!dialed) return base::WrapFail("dial relay", dialed.error());
  conn->ws = std::shared_ptr<relay::WebSocket>(std::move(*dialed));

  bool any = false;
  WSNodeCaps caps = buildCaps(&any);
  WSHelloMsg hello{.node_id = NodeID, .secret = Secret, .version = Version, .is_private = Private,
                   .can_auto_update = CanAutoUpdate};
  if (any) hello.capabilities = std::move(caps);
  // Written straight to the socket because ws_ is not set yet: sendJSON would answer "not
  // connected". Other senders therefore cannot slip a message in before the welcome.
  if (auto st = conn->ws->Write(Line(hello), Timings.WriteTimeout); !st) {
    conn->ws->Close();
    return base::WrapFail("send hello", st.error());
  }
  auto first = conn->ws->Read(Clock::now() + Timings.WelcomeTimeout);
  if (!first) {
    conn->ws->Close();
    return base::WrapFail("read welcome", first.error());
  }
  auto msg = WSInboundMsg::FromJSON(*first);
  if (!msg) {
    conn->ws->Close();
    return base::WrapFail("parse welcome", msg.error());
  }
  if (msg->type == "error") {
    conn->ws->Close();
    *rejected = RegistrationError{
        .Message = msg->error, .Permanent = msg->permanent, .RetryAfterSeconds = msg->retry_after_seconds};
    return base::Fail((*rejected)->Error());
  }
  if (msg->type != "welcome") {
    conn->ws->Close();
    return base::Fail(fmt::format("expected welcome, got {}", base::Quote(msg->type)));
  }
  if (msg->balance) seedBalance(*msg->balance);
  {
    std::lock_guard lock(mu_);
    AssignedModel = msg->assigned_model;
    AssignedRole = msg->assigned_role;
  }
  logx::Printf("[serve] relay assigned role={} model={}", base::Quote(msg->assigned_role),
               base::Quote(msg->assigned_model));
  if (msg->assigned_role == "consumer") {
    logx::Printf(
        "[serve] Node is a consumer (no role assigned). Run 'vornami benchmark <model>' to qualify as a network node.");
  }
  const auto interval = msg->heartbeat_interval_ms > 0 ? std::chrono::milliseconds(msg->heartbeat_interval_ms)
                                                       : Timings.DefaultHeartbeat;
  // The reader's deadline is counted from this value, so it has to be fresh before the connection
  // is published and reading starts.
  conn->alive->store(SteadyTicks());
  {
    std::lock_guard lock(mu_);
    ws_ = conn;
    // Three intervals of silence end the connection: with a heartbeat every 30 s, that is 90 s
    // after the last message or ping.
    readDeadline_ = 3 * interval;
  }
  logx::Printf("WebSocket connected to relay, heartbeat every {}", base::FormatDuration(interval));
  return interval;
}

// Returns success only when ctx is cancelled. It gives up with an error on a permanent rejection,
// on kMaxAuthFailures authentication failures, or when the relay reports a version below its
// minimum; everything else is retried.
base::Status WSConn::Run(const base::Context& ctx) {
  runCtx_ = ctx;
  auto delay = Timings.InitialRetry;
  int auth_failures = 0;
  for (;;) {
    if (ctx.Done()) {
      closeConn();
      return {};
    }
    std::optional<RegistrationError> rejected;
    auto interval = registerOnce(ctx, &rejected);
    if (interval) {
      std::optional<std::vector<std::string>> paused;
      {
        // Copied out so that the lock is free again before send, which takes mu_ itself.
        std::lock_guard lock(mu_);
        paused = pauseReasons_;
      }
      if (paused) {
        // The relay forgets a pause with the connection: tell it again, or
        // it keeps routing to a node that refuses everything.
        report(kStatusDraining, fmt::format("paused ({})", JoinReasons(*paused)));
        (void)send(WSPauseMsg{.reasons = *paused});  // a lost pause is re-sent on the next welcome
      } else {
        report(kStatusServing, "connected to relay");
      }
      std::shared_ptr<Conn> conn;
      {
        std::lock_guard lock(mu_);
        conn = ws_;
      }
      // Blocks for the life of the connection. When it returns, the socket is closed, the reader
      // is joined and the connection's tasks are cancelled.
      base::Error err = connectionLoop(ctx, conn, *interval);
      if (ctx.Done()) return {};
      if (auto code = CloseCode(err.message())) {
        logx::Printf("WebSocket disconnected (close {}): {} (reconnecting in {})", *code, err.message(),
                     base::FormatDuration(Timings.ReconnectPause));
      } else {
        logx::Printf("WebSocket disconnected: {} (reconnecting in {})", err.message(),
                     base::FormatDuration(Timings.ReconnectPause));
      }
      report(kStatusReconnecting, fmt::format("disconnected: {}", err.message()));
      if (!ctx.SleepFor(Timings.ReconnectPause)) return {};
      // A successful welcome wipes out earlier growth. The fixed pause has just been slept, so
      // this value is used only if the next attempt fails.
      delay = nextBackoff(Timings.InitialRetry);
      auth_failures = 0;
      continue;
    }
    const base::Error& err = interval.error();
    if (!rejected && ctx.Done()) return {};  // stopping: a cut-off dial is no failure to report
    if (!rejected) {
      logx::Printf("WebSocket connect failed: {} (retry in {})", err.message(), base::FormatDuration(delay));
      report(kStatusReconnecting, fmt::format("connect failed: {}", err.message()));
      if (!ctx.SleepFor(delay)) return {};
      delay = nextBackoff(delay);
      continue;
    }
    if (rejected->Permanent) {
      logx::Printf("WebSocket registration permanently rejected: {}", err.message());
      report(kStatusError, FriendlyRejection(rejected->Message));
      return base::Fail(base::Error::Wrap("relay permanently rejected this node", err));
    }
    // Recognised by the message text. These retries use the fixed AuthRetry delay without growth,
    // and the counter starts over after a successful registration.
    if (err.message().find("authentication") != std::string::npos) {
      ++auth_failures;
      logx::Printf("WebSocket auth failed ({}/{}): {}", auth_failures, kMaxAuthFailures, err.message());
      report(kStatusError, "authentication failed — check node credentials in ~/.vornami/config.toml");
      if (auth_failures >= kMaxAuthFailures) {
        return base::Fail(base::Error::WithCause(
            fmt::format("giving up after {} consecutive authentication failures: {}", kMaxAuthFailures, err.message()),
            err));
      }
      delay = Timings.AuthRetry;
      if (!ctx.SleepFor(delay)) return {};
      continue;
    }
    if (err.message().find("below minimum") != std::string::npos) {
      logx::Printf("WebSocket rejected: {}", err.message());
      report(kStatusError, fmt::format("update required: {}", err.message()));
      return base::Fail(base::Error::Wrap("CLI version too old", err));
    }
    // A wait named by the relay takes precedence over the computed backoff and becomes the base
    // for later doubling. Unlike a failed dial, which sleeps first and grows the delay afterwards,
    // this path picks the new delay before sleeping.
    delay = rejected->RetryAfterSeconds > 0 ? rejected->RetryAfterSeconds * Timings.RetryAfterUnit : nextBackoff(delay);
    logx::Printf("WebSocket connect failed: {} (retry in {})", err.message(), base::FormatDuration(delay));
    report(kStatusReconnecting, fmt::format("registration failed, retrying: {}", err.message()));
    if (!ctx.SleepFor(delay)) return {};
  }
}

base::Error WSConn::connectionLoop(const base::Context& ctx, const std::shared_ptr<Conn>& conn,
                                   std::chrono::milliseconds interval) {
  auto queue = std::make_shared<InboundQueue>();
  std::thread reader([this, conn, queue] {
    for (;;) {
      std::chrono::milliseconds rd{0};
      {
        std::lock_guard lock(mu_);
        // closeConn clears ws_, so a mismatch means this reader's connection has been given up.
        if (ws_ != conn) return queue->Fail(base::Error("connection closed"));
        rd = readDeadline_;
      }
      std::optional<Clock::time_point> deadline;
      // With rd = 90 s and the last sign of life at 0 s, Read waits until 90 s. If a ping arrives
      // at 60 s, the limit becomes 150 s, so the timeout at 90 s is ignored and reading goes on.
      if (rd.count() > 0) deadline = Clock::time_point(Clock::duration(conn->alive->load())) + rd;
      auto text = conn->ws->Read(deadline);
      if (!text) {
        // A ping that came while waiting moved the deadline on.
        if (deadline && text.error().Is(base::ErrorCode::kDeadlineExceeded) &&
            Clock::time_point(Clock::duration(conn->alive->load())) + rd > Clock::now()) {
          continue;
        }
        return queue->Fail(base::Error::Wrap("read", text.error()));
      }
      // Recorded before parsing, so even a message with invalid JSON proves the relay is alive;
      // such a message is logged and skipped.
      conn->alive->store(SteadyTicks());
      auto msg = WSInboundMsg::FromJSON(*text);
      if (!msg) {
        logx::Printf("WebSocket: invalid JSON from relay: {}", msg.error().message());
        continue;
      }
      std::unique_lock lock(queue->m);
      // The stopped flag must also end this wait, or a reader facing a full queue would hang the
      // join below.
      queue->cv.wait(lock, [&] { return queue->q.size() < InboundQueue::kQueueCap || queue->stopped; });
      if (queue->stopped) return;
      queue->q.push_back(std::move(*msg));
      lock.unlock();
      queue->cv.notify_all();
    }
  });
  // Taking the lock for a moment before notifying closes a gap: a cancel landing between the
  // loop's check of ctx and its going to sleep would otherwise be missed until the next heartbeat.
  auto hook = ctx.OnCancel([queue] {
    { std::lock_guard lock(queue->m); }
    queue->cv.notify_all();
  });

  base::Error result;
  auto next_tick = Clock::now() + interval;
  for (;;) {
    std::unique_lock lock(queue->m);
    queue->cv.wait_until(lock, next_tick, [&] { return !queue->q.empty() || queue->err || ctx.Done(); });
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    // Queued messages come before errors and heartbeats. The lock is released before handling so
    // that the reader can refill the queue, but the handler runs on this thread, and a slow one
    // delays the heartbeat.
    if (!queue->q.empty()) {
      WSInboundMsg msg = std::move(queue->q.front());
      queue->q.pop_front();
      lock.unlock();
      queue->cv.notify_all();
      handleMessage(msg);
      continue;
    }
    if (queue->err) {
      result = *queue->err;
      break;
    }
    if (Clock::now() >= next_tick) {
      lock.unlock();
      // Advances from the planned time, not from now. With a 10 s interval and a handler that
      // blocks until 35 s, the ticks due at 10, 20 and 30 s go out back to back, and the next
      // follows at 40 s.
      next_tick += interval;
      if (auto st = send(WSHeartbeatMsg{.node_id = NodeID}); !st) {
        result = base::Error::Wrap("send heartbeat", st.error());
        break;
      }
    }
  }
  {
    // The flag frees a reader waiting for room, and closing the socket frees one blocked in Read.
    // Both must happen before the join.
    std::lock_guard lock(queue->m);
    queue->stopped = true;
  }
  queue->cv.notify_all();
  closeConn();
  conn->ws->Close();
  reader.join();
  return result;
}

// Detaches the connection and cancels its tasks under mu_, then closes the socket after unlocking.
// Cancel functions run with mu_ held, so they must not take it. A second call finds nothing left
// and does nothing.
void WSConn::closeConn() {
  std::shared_ptr<Conn> conn;
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    conn = std::move(ws_);
    ws_.reset();
    if (!activeTasks_.empty()) {
      std::vector<std::string> ids;
      for (auto& [id, cancel] : activeTasks_) {
        ids.push_back(id);
        cancel();
      }
      logx::Printf("[node] connection lost, aborting {} active task(s): {}", ids.size(), JoinReasons(ids));
      activeTasks_.clear();
    }
  }
  if (conn) conn->ws->Close();
}

// Closes only the socket and leaves ws_ in place. The reader's Read then fails, connectionLoop
// ends and cleans up, and Run registers again. Without a connection nothing happens.
void WSConn::Reconnect() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = ws_;
  }
  if (conn) conn->ws->Close();
}

std::string WSConn::Role() const {
  std::lock_guard lock(mu_);
  return AssignedRole;
}

std::string WSConn::ResidentModel() const {
  std::lock_guard lock(mu_);
  return AssignedModel;
}

double WSConn::LastServedTPS() const {
  std::lock_guard lock(mu_);
  return lastServedTPS_;
}

void WSConn::setLastServedTPS(double tps) {
  std::lock_guard lock(mu_);
  lastServedTPS_ = tps;
}

size_t WSConn::ActiveTaskCount() const {
  std::lock_guard lock(mu_);
  return activeTasks_.size();
}

// Holding mu_ during the write keeps lines from the heartbeat and from other threads from
// interleaving. The price is that a stalled write can keep other users of mu_ waiting for up to
// WriteTimeout.
base::Status WSConn::sendJSON(const std::string& line) {
  std::lock_guard lock(mu_);
  if (!ws_) return base::Fail("not connected");
  return ws_->ws->Write(line, Timings.WriteTimeout);
}

// The frame is embedded as a JSON value instead of an escaped string, hence the parse of its own
// output; if that fails, nothing is sent.
base::Status WSConn::SendTunnelFrame(const protocol::TunnelFrame& frame) {
  auto raw = json::Raw::Parse(frame.ToJSON());
  if (!raw) return base::WrapFail("ws: marshal tunnel_frame", raw.error());
  return send(WSTunnelFrameMsg{.tunnel_frame = std::move(*raw)});
}

void WSConn::RegisterTunnelClient(std::shared_ptr<WorkerTunnel> client) {
  if (!client) return;
  // Read before client is moved into the map below. A client without a token could not be found
  // again, so it is not stored.
  std::string token = client->Bearer();
  if (token.empty()) return;
  std::unique_lock lock(tunnelMu_);
  tunnelClients_[token] = std::move(client);
}

void WSConn::UnregisterTunnelClient(const std::string& token) {
  if (token.empty()) return;
  std::shared_ptr<WorkerTunnel> removed;
  {
    std::unique_lock lock(tunnelMu_);
    auto it = tunnelClients_.find(token);
    if (it == tunnelClients_.end()) return;
    removed = std::move(it->second);
    tunnelClients_.erase(it);
  }
  // Closed after the lock is gone, so a slow Close does not block lookups for other tunnels.
  removed->Close();
}

std::shared_ptr<WorkerTunnel> WSConn::lookupTunnelClient(const std::string& token) const {
  std::shared_lock lock(tunnelMu_);
  auto it = tunnelClients_.find(token);
  return it == tunnelClients_.end() ? nullptr : it->second;
}

// The caller must hold sessionMu_ and keep it while using the reference, because a later sweep may
// erase the entry.
WSConn::SessionEntry& WSConn::sessionLocked(const std::string& session_id) {
  const auto now = Clock::now();
  // Sessions end without telling the node: forget those idle for long.
  if (now - lastSessionSweep_ >= Timings.SessionIdle / 4) {
    lastSessionSweep_ = now;
    std::erase_if(sessionNumCtx_, [&](const auto& kv) { return now - kv.second.used > Timings.SessionIdle; });
  }
  auto& entry = sessionNumCtx_[session_id];
  // Sweeps are at least a quarter of SessionIdle apart, so an expired entry can still be here.
  // With SessionIdle at 4 h, one unused for 4 h 10 min may have missed the last sweep and is reset
  // now.
  if (now - entry.used > Timings.SessionIdle) entry = SessionEntry{};
  entry.used = now;
  return entry;
}

// The value only grows within a session: requests for 8192, 4096 and 16384 yield 8192, 8192 and
// 16384. An empty session id or a non-positive size passes through unchanged and leaves no entry.
int64_t WSConn::stickyNumCtx(const std::string& session_id, int64_t num_ctx) {
  if (session_id.empty() || num_ctx <= 0) return num_ctx;
  std::lock_guard lock(sessionMu_);
  auto& entry = sessionLocked(session_id);
  if (entry.num_ctx < num_ctx) entry.num_ctx = num_ctx;
  return entry.num_ctx;
}

// Runs on the run thread, one message at a time. An "error" arriving here, after the welcome, is
// only logged and does not end the connection; neither does an unknown type.
void WSConn::handleMessage(const WSInboundMsg& msg) {
  if (msg.type == "task") return handleTask(msg);
  if (msg.type == "cancel") return handleCancel(msg.request_id);
  if (msg.type == "directives") return handleDirectives(msg);
  if (msg.type == "tunnel_frame") return handleTunnelFrame(msg);
  if (msg.type == "heartbeat_ack") return;
  if (msg.type == "status_update") return handleStatusUpdate(msg);
  if (msg.type == "error") return logx::Printf("WebSocket: relay error: {}", msg.error);
  if (msg.type == "subagent_result") return handleSubAgentResult(msg);
  logx::Printf("WebSocket: unknown message type {}", base::Quote(msg.type));
}

// Malformed frames are dropped with a debug line, and frames for an unknown tunnel are ignored
// silently, as can happen when one arrives after the tunnel was unregistered. Responses are handed
// over with their sequence number.
void WSConn::handleTunnelFrame(const WSInboundMsg& msg) {
  if (!msg.tunnel_frame || msg.tunnel_frame->IsNull()) return logx::Debug("[tunnel] inbound tunnel_frame missing body");
  auto frame = json::FromRaw<protocol::TunnelFrame>(*msg.tunnel_frame);
  if (!frame) return logx::Debugf("[tunnel] inbound tunnel_frame invalid envelope: {}", frame.error().message());
  if (frame->tunnel_id.empty()) return logx::Debug("[tunnel] inbound tunnel_frame missing tunnel_id");
  auto client = lookupTunnelClient(frame->tunnel_id);
  if (!client) return;
  if (frame->frame_type == "close") return UnregisterTunnelClient(frame->tunnel_id);
  if (frame->frame_type == "content_response") {
    auto resp = json::FromRaw<protocol::ContentResponse>(frame->payload);
    if (!resp) return logx::Debugf("[tunnel] inbound content_response decode: {}", resp.error().message());
    return client->Deliver(frame->sequence, std::move(*resp));
  }
  logx::Debugf("[tunnel] inbound frame_type={} not handled", base::Quote(frame->frame_type));
}

// Only the part before the first slash counts: "Europe/Paris" gives "EU". Names without a slash,
// such as "UTC", and prefixes outside the table give an empty region.
std::string RegionOfZone(const std::string& zone) {
  const auto slash = zone.find('/');
  if (slash == std::string::npos) return "";
  const std::string prefix = zone.substr(0, slash);
  static const std::pair<const char*, const char*> kRegions[] = {
      {"Asia", "ASIA"},   {"Africa", "AFR"},    {"Europe", "EU"},       {"America", "AMER"},
      {"Pacific", "OCE"}, {"Australia", "OCE"}, {"Antarctica", "ANT"},
  };
  for (const auto& [p, region] : kRegions) {
    if (prefix == p) return region;
  }
  return "";
}

// A configured region wins and is only trimmed and upper-cased, not checked against the table: "
// eu " becomes "EU". Otherwise TZ is used, and /etc/localtime only when TZ is unset or blank; with
// TZ=UTC the result is empty whatever the symlink says.
std::string ResolveRegion(const std::string& configured) {
  std::string region = Trim(configured);
  std::transform(region.begin(), region.end(), region.begin(), [](unsigned char c) { return std::toupper(c); });
  if (!region.empty()) return region;
  const char* tz = std::getenv("TZ");
  std::string zone = tz != nullptr ? Trim(tz) : "";
  if (zone.empty()) zone = LocalZoneName();
  return RegionOfZone(zone);
}

}  // namespace vornami::serve

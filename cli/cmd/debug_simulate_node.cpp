/*
 * Runs fake compute nodes against a relay until the user interrupts. Each node has a thread that
 * registers once over HTTP, then keeps a WebSocket open, dialling again when it drops; each task
 * it receives gets a thread of its own that answers with canned words, an error or silence. The
 * node threads and their tasks share one simRun with the settings, the random generator and the
 * task list, and each connection serialises its writes. On shutdown the nodes are joined first and
 * the tasks after them, since only node threads start tasks.
 */
#include <signal.h>

#include <array>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/internal/debug_settings.h"
#include "cmd/internal/simnode.h"
#include "connect/relay/relay_client.h"
#include "connect/relay/websocket.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"

namespace vornami::cmd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 10> kSimWords = {"The", "quick", "brown", "fox", "jumps",
                                                        "over", "the", "lazy", "dog", "."};
// Limits one write, and with it the time a stuck peer can make other senders wait for write_mu.
constexpr auto kSimWriteTimeout = std::chrono::seconds(10);

// State shared by every node of one run and by the tasks they start; the
// tasks may outlive their connection, so all of it is held by shared_ptr.
struct simRun {
  simSettings settings;
  // Not owned: points at the counters of runSimNodes' caller. They must outlive the tasks, which
  // holds because runSimNodes joins them before it returns.
  simCounters* counters;
  std::mutex rng_mu;  // guards rng
  std::mt19937_64 rng;
  std::mutex tasks_mu;  // guards tasks
  std::vector<std::thread> tasks;

  // Gives a number from 0 up to but not including 1, so a rate of 0 is not hit. The lock is needed
  // because tasks of all nodes draw from the same generator.
  double Draw() {
    std::lock_guard lock(rng_mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
};

// One connection; every message is written whole under write_mu.
struct simConn {
  std::unique_ptr<relay::WebSocket> ws;
  std::mutex write_mu;

  base::Status Send(const std::string& text) {
    std::lock_guard lock(write_mu);
    return ws->Write(text, kSimWriteTimeout);
  }
};

std::string simNodeURL(std::string url) {
  if (auto p = url.find("https://"); p != std::string::npos) {
    url.replace(p, 8, "wss://");
  } else if (auto q = url.find("http://"); q != std::string::npos) {
    url.replace(q, 7, "ws://");
  }
  return url + "/ws/node";
}

// Answers one task on its own thread. A single draw decides the outcome, so the two rates share
// one range: with fail 0.25 and timeout 0.5, draws below 0.25 fail, those below 0.75 stay silent
// and the rest complete.
void handleSimTask(const std::shared_ptr<simRun>& run, const std::shared_ptr<simConn>& conn, int index,
                   const std::string& request_id) {
  const simSettings& s = run->settings;
  const double draw = run->Draw();
  if (draw < s.fail_rate) {
    (void)conn->Send(simErrorMessage(request_id));  // a closed connection changes nothing here
    run->counters->failed.fetch_add(1);
    logx::Printf("[node-{}] {} → simulated error", index, request_id);
    return;
  }
  if (draw < s.fail_rate + s.timeout_rate) {
    // A silent task counts as failed here, although the relay gets no message about it.
    run->counters->failed.fetch_add(1);
    logx::Printf("[node-{}] {} → simulating timeout (no response)", index, request_id);
    return;
  }
  (void)conn->Send(simResultStartMessage(request_id));
  // Keeps the division below from a zero divisor; with no tokens the answer is just the start and
  // done messages.
  if (s.tokens > 0) {
    // Spreads the delay evenly over the tokens: 500ms and 20 tokens give 25ms before each one.
    const auto pause = s.delay / s.tokens;
    for (int64_t i = 0; i < s.tokens; ++i) {
      std::this_thread::sleep_for(pause);
      (void)conn->Send(simTokenMessage(request_id, std::string(kSimWords[i % kSimWords.size()]) + " "));
    }
  }
  (void)conn->Send(simDoneMessage(request_id));
  run->counters->completed.fetch_add(1);
  logx::Printf("[node-{}] {} → completed ({} tokens)", index, request_id, s.tokens);
}

// Reads one connection until it fails or ctx is cancelled; the caller decides whether to dial
// again. The next heartbeat is the read deadline, so a single thread can both listen and beat.
void simNodeLoop(const std::shared_ptr<simRun>& run, const std::shared_ptr<simConn>& conn, int index,
                 const base::Context& ctx) {
  // Cancellation ends a read that is waiting.
  auto hook = ctx.OnCancel([conn] { conn->ws->Close(); });
  auto next_beat = Clock::now() + run->settings.heartbeat_every;
  while (!ctx.Done()) {
    auto msg = conn->ws->Read(next_beat);
    // Checked before the error, since a read ended by the cancel hook's Close is a normal stop.
    if (ctx.Done()) return;
    if (!msg) {
      // Only a deadline that matches a due heartbeat is harmless; other errors mean the connection
      // is lost and end the loop.
      if (msg.error().Is(base::ErrorCode::kDeadlineExceeded) && Clock::now() >= next_beat) {
        (void)conn->Send(simHeartbeatMessage());  // a failed beat is noticed by the next read
        next_beat = Clock::now() + run->settings.heartbeat_every;
        continue;
      }
      return;
    }
    auto in = parseSimIncoming(*msg);
    // A message that does not parse is skipped and the connection stays open.
    if (!in) continue;
    if (in->type == "task") {
      // The list is shared by all node threads. Answering on a separate thread lets this loop go
      // on reading and beating while the task sleeps between tokens.
      std::lock_guard lock(run->tasks_mu);
      // Captures by value: the shared pointers keep run and connection alive for the task, and the
      // id is copied because the parsed message goes with this iteration.
      run->tasks.emplace_back([run, conn, index, id = in->request_id] { handleSimTask(run, conn, index, id); });
    } else if (in->type == "cancel") {
      // A cancel is only logged; a task already answering runs on to its end.
      logx::Printf("[node-{}] cancel received for {}", index, in->request_id);
    } else if (in->type == "welcome") {
      logx::Printf("[node-{}] connected to relay", index);
    }
  }
}

// Lives on one node's thread. A failed registration ends the node for good, while a lost or
// refused connection is dialled again with the same node id and secret until ctx is cancelled.
void runSimNode(const std::shared_ptr<simRun>& run, int index, const base::Context& ctx) {
  const simSettings& s = run->settings;
  base::json::Writer body;
  body.BeginObject().Field("model", s.model).Field("ollama_url", "http://localhost:11434").EndObject();
  // Uses the background context, so an interrupt does not cut a registration short; the ten-second
  // limit bounds it.
  auto resp = httpclient::ShortRequestWithTimeout(std::chrono::seconds(10))
                  ->Do(base::Context::Background(),
                       {.method = "POST",
                        .url = s.relay_url + "/v1/nodes/register",
                        .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + s.token}},
                        .body = body.Take()});
  if (!resp) {
    logx::Printf("[node-{}] registration failed: {}", index, resp.error().message());
    return;
  }
  // The false argument turns exceptions off, so malformed JSON comes back as a discarded value and
  // is handled below.
  nlohmann::json reg = nlohmann::json::parse(resp->body, nullptr, false);
  std::string node_id, secret;
  std::string decode_error;
  if (reg.is_discarded() || !reg.is_object()) {
    decode_error = "invalid character in the registration answer";
  } else {
    if (reg.contains("node_id") && reg["node_id"].is_string()) node_id = reg["node_id"];
    if (reg.contains("secret") && reg["secret"].is_string()) secret = reg["secret"];
  }
  // A well-formed answer without a node_id string also stops the node, logged as "<nil>". A
  // missing secret does not: it stays empty and goes into the hello.
  if (!decode_error.empty() || node_id.empty()) {
    logx::Printf("[node-{}] registration decode failed: {}", index, decode_error.empty() ? "<nil>" : decode_error);
    return;
  }
  logx::Printf("[node-{}] registered as {}", index, node_id);

  const std::string url = simNodeURL(s.relay_url);
  while (!ctx.Done()) {
    relay::WebSocketOptions options;
    options.handshake_timeout = s.handshake_timeout;
    auto ws = relay::WebSocket::Dial(ctx, url, {}, options);
    if (!ws) {
      if (ctx.Done()) return;
      logx::Printf("[node-{}] ws connect failed: {} (retrying in {})", index, ws.error().message(),
                   base::FormatDuration(s.redial_wait));
      // The wait ends early and returns false when ctx is cancelled, so shutdown does not sit out
      // the redial delay.
      if (!ctx.SleepFor(s.redial_wait)) return;
      continue;
    }
    auto conn = std::make_shared<simConn>();
    conn->ws = std::move(*ws);
    if (auto st = conn->Send(simHelloMessage(node_id, secret, s.model)); !st) {
      logx::Printf("[node-{}] hello failed: {}", index, st.error().message());
      conn->ws->Close();
      continue;
    }
    simNodeLoop(run, conn, index, ctx);
    // Running tasks may still hold this connection; closing it makes their later sends fail, and
    // they ignore that.
    conn->ws->Close();
  }
}

// Checks the settings, fills in the model, then runs the nodes while a watcher thread turns the
// interrupt into a cancelled context. The failing returns come before the watcher starts, so it is
// joined on every path that created it.
base::Status runDebugSimulateNode(Command& cmd, const Args&) {
  DebugRelaySettings rs = resolveDebugRelaySettings(cmd);
  if (rs.token.empty()) return base::Fail(kNoRelayTokenText);
  // The token goes with every registration: never in the clear to a remote host.
  if (auto st = config::CheckRelayURL(rs.relay_url); !st) return st;
  simSettings s{.relay_url = rs.relay_url,
                .token = rs.token,
                .model = cmd.GetString("model"),
                .delay = cmd.GetDuration("delay"),
                .tokens = cmd.GetInt64("tokens"),
                .fail_rate = cmd.GetFloat("fail-rate"),
                .timeout_rate = cmd.GetFloat("timeout-rate")};
  if (s.tokens < 0) s.tokens = 0;
  // Without a model flag the nodes register for the model the relay says its network serves, and
  // for a fixed fallback if it names none.
  if (s.model.empty()) {
    auto status = relay::NewRelayClient(s.relay_url, s.token).GetStatus();
    if (!status) return base::WrapFail("relay status check failed", status.error());
    s.model = status->network_model.empty() ? "qwen3:8b" : status->network_model;
  }
  const int64_t count = cmd.GetInt64("count");
  std::ostream& out = cmd.Out();

  base::Context ctx = base::Context::Background().WithCancel();
  base::SignalSubscription signals({SIGINT});
  // Captures locals by reference, so this thread must be joined before the function returns.
  std::thread watcher([&] {
    if (signals.Next()) {
      out << "\nShutting down simulated nodes...\n" << std::flush;
      ctx.Cancel();
    }
  });
  out << fmt::format("Starting {} simulated node(s) on {}\n", count, s.relay_url);
  out << fmt::format("  Model: {}\n", s.model);
  out << fmt::format("  Delay: {}, Tokens: {}\n", base::FormatDuration(s.delay), s.tokens);
  if (s.fail_rate > 0) out << fmt::format("  Fail rate: {:.0f}%\n", s.fail_rate * 100);
  if (s.timeout_rate > 0) out << fmt::format("  Timeout rate: {:.0f}%\n", s.timeout_rate * 100);
  out << "\n" << std::flush;
  simCounters counters;
  runSimNodes(s, count, ctx, out, counters);
  // Stop comes before the join so that a watcher still waiting in Next can end.
  signals.Stop();
  watcher.join();
  return {};
}

}  // namespace

// Starts one thread per node and blocks until ctx is cancelled, then joins nodes, prints the
// totals and joins the tasks. A count of zero or less starts no node but still waits for the
// cancel.
void runSimNodes(const simSettings& settings, int64_t count, const base::Context& ctx, std::ostream& out,
                 simCounters& counters) {
  auto run = std::make_shared<simRun>();
  run->settings = settings;
  run->counters = &counters;
  // A given seed fixes the sequence of draws, though which task gets which draw still depends on
  // thread timing.
  run->rng.seed(settings.seed ? *settings.seed : std::random_device{}());
  std::vector<std::thread> nodes;
  for (int64_t i = 0; i < count; ++i) {
    nodes.emplace_back([run, i, ctx] { runSimNode(run, static_cast<int>(i), ctx); });
  }
  // Only the interrupt ends the run, even after every node gave up.
  while (ctx.SleepFor(std::chrono::hours(24))) {
  }
  // After these joins no thread can add to the task list, so the swap below takes all of it.
  for (auto& t : nodes) t.join();
  out << fmt::format("\nAll nodes stopped. Completed: {}, Failed: {}\n", counters.completed.load(),
                     counters.failed.load())
      << std::flush;
  // Tasks still answering finish on their own; they are not counted above.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(run->tasks_mu);
    tasks.swap(run->tasks);
  }
  // Destroying a thread that is still joinable ends the process, and the tasks use the caller's
  // counters, so each one is waited for here.
  for (auto& t : tasks) t.join();
}

void AddDebugSimulateNodeCommand(Command& root) {
  Command& c = root.Child("debug")->AddCommand({
      .use = "simulate-node",
      .short_help = "Simulate one or more fake compute nodes (no real Ollama needed)",
      .long_help = "Registers fake compute nodes with the relay via WebSocket and completes tasks\n"
                   "with synthetic responses. Useful for smoke testing routing, assignment, and\n"
                   "completion without requiring a real Ollama instance or GPU.\n\n"
                   "Best used alongside 'vornami debug trace' to verify\nend-to-end request flow.",
      .run = runDebugSimulateNode,
  });
  auto& f = c.Flags();
  // Empty defaults stand for "not given": the address and token are then resolved from the
  // configuration, and the model from the relay.
  f.String("relay-url", "", "Relay URL (default: from config)");
  f.String("token", "", "Authentication token (default: from config)");
  f.Int("count", 1, "Number of simulated nodes");
  f.Duration("delay", std::chrono::milliseconds(500), "Simulated inference delay");
  f.Int("tokens", 20, "Simulated output token count");
  f.Float("fail-rate", 0, "Fraction of requests that return an error (0.0-1.0)");
  f.Float("timeout-rate", 0, "Fraction of requests that simulate timeout (0.0-1.0)");
  f.String("model", "", "Model to register as (default: from relay)");
}

}  // namespace vornami::cmd

// Costs of a task's answer on the node:
//
//   BM_FrameEmission   a long answer (a thinking block, 2,000 text deltas, a
//                      tool call) as the loop's events, each translated into
//                      a frame and written to a live node connection (the
//                      fake relay's /ws/node over TLS on loopback); reported
//                      as events per second.
//   BM_GetMany/<n>     200 content references fetched through a real
//                      requester tunnel and content server with a pool of n
//                      fetches at once (1 against the default 16).
//   BM_TaskOverhead/<c>
//                      the node's own time per relay task: from the task
//                      message leaving the (fake) relay to the done frame
//                      arriving there, with c tasks at once, less the time
//                      the stand-in Ollama spent in its handlers (health
//                      check and chat, its mean per task). The task is an
//                      agent's request of about 20 KB as an envelope;
//                      Ollama answers 40 tokens at once. p50 and p99 in ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <algorithm>
#include <atomic>
#include <map>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "logx/logx.h"
#include "testutil/agent_request.h"
#include "testutil/fake_ollama.h"
#include "testutil/http_server.h"
#include "translate/vornami/envelope_translate.h"
#include "serve/internal/task_testing.h"
#include "serve/task.h"
#include "serve/wsconn.h"
#include "testutil/relay/fake_relay.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;

// Each block opens, takes its deltas and closes before the next index starts, as in Anthropic's
// stream. With 100 thinking deltas, 2,000 text deltas, 50 tool input fragments and six start and
// stop events, one answer is 2,156 events.
std::vector<translate::SSEEvent> LongAnswer() {
  std::vector<translate::SSEEvent> ev;
  ev.push_back({"content_block_start",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"});
  for (int i = 0; i < 100; ++i) {
    ev.push_back({"content_block_delta",
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me consider the next step. "}})"});
  }
  ev.push_back({"content_block_stop", R"({"type":"content_block_stop","index":0})"});
  ev.push_back({"content_block_start",
                R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"});
  for (int i = 0; i < 2000; ++i) {
    ev.push_back({"content_block_delta",
                  R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"token "}})"});
  }
  ev.push_back({"content_block_stop", R"({"type":"content_block_stop","index":1})"});
  ev.push_back({"content_block_start",
                R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"Edit","input":{}}})"});
  for (int i = 0; i < 50; ++i) {
    ev.push_back({"content_block_delta",
                  R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"old\":\"x\","}})"});
  }
  ev.push_back({"content_block_stop", R"({"type":"content_block_stop","index":2})"});
  return ev;
}

// The node session's settings for the fake relay's /ws/node.
void PointAt(const testutil::FakeRelay& relay, WSConn& conn) {
  std::string url = relay.url();
  // Swaps just the scheme, so an https URL becomes a wss one with the relay's host and port
  // unchanged.
  url.replace(0, url.find("://"), "wss");
  conn.RelayURL = url + "/ws/node";
  conn.TestCAPEM = relay.ca_pem();
  conn.NodeID = "node-bench";
  conn.Secret = "bench-secret";
}

void BM_FrameEmission(benchmark::State& state) {
  logx::SetVerbose(false);
  testutil::FakeRelay relay;
  WSConn conn;
  PointAt(relay, conn);
  std::mutex m;
  std::condition_variable cv;
  bool serving = false;
  // Set before the runner thread starts, so no status change can be missed. The flag is written
  // under the mutex because the waiting thread reads it.
  conn.OnStatusChange = [&](const std::string& s, const std::string&) {
    std::lock_guard lock(m);
    if (s == kStatusServing) serving = true;
    cv.notify_all();
  };
  base::Context ctx = base::Context::Background().WithCancel();
  // The thread holds conn and ctx by reference, so each way out cancels and joins first;
  // destroying a joinable std::thread would end the process.
  std::thread runner([&] { (void)conn.Run(ctx); });
  {
    std::unique_lock lock(m);
    // The predicate also covers a connection that was serving before the wait began, when the
    // notification has already passed.
    if (!cv.wait_for(lock, 10s, [&] { return serving; })) {
      state.SkipWithError("node connection not serving");
      ctx.Cancel();
      runner.join();
      return;
    }
  }
  auto peer = relay.WaitPeer("/ws/node", 0, 5s);
  auto link = LinkOf(conn);
  const auto events = LongAnswer();
  int64_t sent = 0;
  for (auto _ : state) {
    // A new translator and sink for each answer, so no block state carries over from the previous
    // iteration.
    sseToFrameTranslator ft{.requestID = "req_bench"};
    WSStreamSink sink(link, "req_bench", ft);
    for (const auto& ev : events) {
      if (auto st = sink.EmitSSE(ev); !st) {
        state.SkipWithError(st.error().message().c_str());
        break;
      }
    }
    sent += static_cast<int64_t>(events.size());
    // Reads the frames that have already arrived, off the clock and without waiting, so the peer's
    // backlog does not grow from one iteration to the next.
    state.PauseTiming();
    while (peer && peer->Next(0ms)) {
    }
    state.ResumeTiming();
  }
  // The rate is taken over wall time because of UseRealTime below, and the paused draining does
  // not count towards it.
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  ctx.Cancel();
  runner.join();
}
BENCHMARK(BM_FrameEmission)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tunnel, the offloaded outputs and the client are set up before the loop, so an iteration
// measures one GetMany over the same 200 references.
void BM_GetMany(benchmark::State& state) {
  logx::SetVerbose(false);
  testing::TunnelBridge bridge;
  if (!bridge.ready()) {
    state.SkipWithError("tunnel not up");
    return;
  }
  std::vector<std::string> outputs;
  // The number makes each output different, so no two references stand for the same text; each is
  // about 2 KB.
  for (int i = 0; i < 200; ++i) outputs.push_back("tool output " + std::to_string(i) + std::string(2000, 'x'));
  auto env = bridge.Offload(outputs);
  std::vector<FetchRequest> reqs;
  for (const auto& ex : env.exchanges) reqs.push_back({ex.messages[0].content[0].content_ref, "full"});
  auto client = bridge.NewClient();
  tunnelFetcher fetcher(client, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = fetcher.GetMany(base::Context::Background(), reqs);
    // A failed fetch may return sooner than a real one, so one error ends the run instead of
    // improving the figure.
    for (const auto& r : out) {
      if (r.Err) {
        state.SkipWithError(r.Err->message().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["refs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 200), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetMany)->Arg(1)->Arg(static_cast<int64_t>(kMaxParallelFetches))->Unit(benchmark::kMillisecond)->UseRealTime();

// Ollama's two routes a task uses, each timing its own work.
class TimedOllama {
 public:
  // The answer is built once and captured by value, because the handler runs long after this
  // constructor's local is gone.
  TimedOllama() {
    std::string answer;
    for (int i = 0; i < 40; ++i) answer += testutil::ChatChunkLine("qwen3:8b", "word ") + "\n";
    answer += testutil::ChatDoneLine("qwen3:8b", {.eval_count = 40}, 40) + "\n";
    server.KeepRequests(false);
    server.Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
      // The clock covers the handler's own work and not the transfer over the socket, which
      // therefore stays in the overhead charged to the node.
      const auto start = std::chrono::steady_clock::now();
      res.set_content(R"({"models":[{"name":"qwen3:8b","model":"qwen3:8b"}]})", "application/json");
      spent(start);
    });
    server.Post("/api/chat", [this, answer](const httplib::Request&, httplib::Response& res) {
      const auto start = std::chrono::steady_clock::now();
      res.set_content(answer, "application/x-ndjson");
      spent(start);
    });
  }
  // Reads and clears in one atomic step, so time added by a handler running at that moment is
  // counted in this take or the next, not lost.
  int64_t TakeNs() { return ns.exchange(0); }
  testutil::TestServer server;

 private:
  void spent(std::chrono::steady_clock::time_point start) {
    ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  }
  std::atomic<int64_t> ns{0};
};

void BM_TaskOverhead(benchmark::State& state) {
  logx::SetSink([](std::string_view) {});
  const int concurrency = static_cast<int>(state.range(0));
  TimedOllama ollama;
  testutil::FakeRelay relay;
  WSConn conn;
  PointAt(relay, conn);
  conn.OllamaURL = ollama.server.url();
  // The node may run as many tasks as are sent at once, so waiting for a free slot is not meant to
  // be part of the latency.
  conn.MaxConcurrency = concurrency;
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread runner([&] { (void)conn.Run(ctx); });
  auto peer = relay.WaitPeer("/ws/node", 0, 5s);
  // The welcome must reach the node before the first task does.
  while (peer && conn.Role().empty()) std::this_thread::sleep_for(1ms);

  auto req = translate::AnthropicRequest::FromJSON(
      testutil::AgentRequest({.target_bytes = 20 << 10, .model = "qwen3:8b", .fit_small = true}));
  // A failed parse is turned into a failed envelope, so one check below covers both steps.
  auto env = req ? translatevornami::TranslateRequest(*req, "bench-user")
                 : base::Result<protocol::RequestEnvelope>(base::Fail("agent request"));
  if (!peer || !env) {
    state.SkipWithError("no node connection or no envelope");
    ctx.Cancel();
    runner.join();
    return;
  }
  // Already JSON, so it is spliced unquoted into each task message, and encoding it is not timed.
  const std::string payload = env->ToJSON();
  std::vector<double> overhead;
  int64_t next = 0;
  double ollamaMsSum = 0;
  for (auto _ : state) {
    std::map<std::string, std::chrono::steady_clock::time_point> sent;
    std::vector<double> latency;
    // Drops handler time from before this iteration, such as calls made while the node was
    // connecting.
    ollama.TakeNs();
    for (int i = 0; i < concurrency; ++i) {
      // Numbers keep rising across iterations, so a late frame from an earlier task finds no entry
      // in sent and is skipped.
      const std::string id = "req-" + std::to_string(++next);
      sent[id] = std::chrono::steady_clock::now();
      peer->Send(R"({"type":"task","request_id":")" + id + R"(","model":"qwen3:8b","payload":)" + payload + "}");
    }
    while (latency.size() < sent.size()) {
      // The 30 seconds apply to each message, not to the whole iteration.
      auto msg = peer->Next(30s);
      if (!msg) {
        state.SkipWithError("no answer from the node");
        break;
      }
      if (msg->rfind(R"({"type":"error")", 0) == 0) {
        state.SkipWithError(msg->c_str());
        break;
      }
      // A plain text search passes over the many delta frames without parsing them, so the reader
      // adds little to the latency it measures.
      if (msg->find(R"("frame_type":"done")") == std::string::npos) continue;
      auto j = nlohmann::json::parse(*msg);
      auto it = sent.find(j.value("request_id", ""));
      if (it == sent.end()) continue;
      latency.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - it->second).count());
    }
    // The breaks above leave just the inner loop; this one ends the benchmark before an incomplete
    // iteration adds samples.
    if (latency.size() < sent.size()) break;
    // Handler time is summed over all tasks and then shared equally: 2 ms over 4 tasks takes 0.5
    // ms off each latency.
    const double ollamaMs = static_cast<double>(ollama.TakeNs()) / 1e6 / concurrency;
    ollamaMsSum += ollamaMs;
    for (double l : latency) overhead.push_back(l - ollamaMs);
  }
  ctx.Cancel();
  runner.join();
  if (overhead.empty()) return;
  std::sort(overhead.begin(), overhead.end());
  // Indexes into the sorted samples: with 200 of them p50 is element 100 and p99 element 198.
  state.counters["p50_ms"] = overhead[overhead.size() / 2];
  state.counters["p99_ms"] = overhead[std::min(overhead.size() - 1, overhead.size() * 99 / 100)];
  state.counters["fake_ollama_ms"] = ollamaMsSum / static_cast<double>(state.iterations());
}
// At least three seconds per setting, to gather enough samples for the p99.
BENCHMARK(BM_TaskOverhead)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace vornami::serve

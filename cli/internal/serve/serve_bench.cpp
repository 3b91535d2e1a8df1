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
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "logx/logx.h"
#include "serve/internal/task_testing.h"
#include "serve/task.h"
#include "serve/wsconn.h"
#include "testutil/relay/fake_relay.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;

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

void BM_FrameEmission(benchmark::State& state) {
  logx::SetVerbose(false);
  testutil::FakeRelay relay;
  WSConn conn;
  std::string url = relay.url();
  url.replace(0, url.find("://"), "wss");
  conn.RelayURL = url + "/ws/node";
  conn.TestCAPEM = relay.ca_pem();
  conn.NodeID = "node-bench";
  conn.Secret = "bench-secret";
  std::mutex m;
  std::condition_variable cv;
  bool serving = false;
  conn.OnStatusChange = [&](const std::string& s, const std::string&) {
    std::lock_guard lock(m);
    if (s == kStatusServing) serving = true;
    cv.notify_all();
  };
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread runner([&] { (void)conn.Run(ctx); });
  {
    std::unique_lock lock(m);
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
    sseToFrameTranslator ft{.requestID = "req_bench"};
    WSStreamSink sink(link, "req_bench", ft);
    for (const auto& ev : events) {
      if (auto st = sink.EmitSSE(ev); !st) {
        state.SkipWithError(st.error().message().c_str());
        break;
      }
    }
    sent += static_cast<int64_t>(events.size());
    state.PauseTiming();
    while (peer && peer->Next(0ms)) {
    }
    state.ResumeTiming();
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  ctx.Cancel();
  runner.join();
}
BENCHMARK(BM_FrameEmission)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetMany(benchmark::State& state) {
  logx::SetVerbose(false);
  testing::TunnelBridge bridge;
  if (!bridge.ready()) {
    state.SkipWithError("tunnel not up");
    return;
  }
  std::vector<std::string> outputs;
  for (int i = 0; i < 200; ++i) outputs.push_back("tool output " + std::to_string(i) + std::string(2000, 'x'));
  auto env = bridge.Offload(outputs);
  std::vector<FetchRequest> reqs;
  for (const auto& ex : env.exchanges) reqs.push_back({ex.messages[0].content[0].content_ref, "full"});
  auto client = bridge.NewClient();
  tunnelFetcher fetcher(client, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = fetcher.GetMany(base::Context::Background(), reqs);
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

}  // namespace
}  // namespace vornami::serve

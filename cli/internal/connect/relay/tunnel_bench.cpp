// Frame throughput of the reverse tunnel on loopback, over TLS as in use:
// 1 KB content requests from the relay answered by the frame handler with
// 1 KB frames, and 1 KB frames written by the client alone. Items per second
// are frames per second.
#include <benchmark/benchmark.h>

#include <string>

#include "connect/relay/tunnel.h"
#include "testutil/relay/fake_relay.h"

namespace vornami::relay {
namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 256;  // frames in flight per iteration

// The wrapper around the data is 9 bytes in front and 2 behind, so 1013 letters make 1024 bytes.
std::string Payload1KB() {
  // {"data":"xxx..."} of 1024 bytes.
  return R"({"data":")" + std::string(1024 - 11, 'x') + R"("})";
}

struct Setup {
  testutil::FakeRelay relay;
  std::shared_ptr<TunnelClient> tunnel;
  std::shared_ptr<testutil::RelayPeer> peer;

  Setup() {
    tunnel = TunnelClient::New(relay.url(), "tok", "", TunnelConfig{.TestCAPEM = relay.ca_pem()});
    const std::string payload = Payload1KB();
    // The payload is captured by value because the handler runs on the receive task long after
    // this constructor's local is gone.
    tunnel->SetHandler([payload](const base::Context&, const protocol::TunnelFrame& f)
                           -> base::Result<std::optional<protocol::TunnelFrame>> {
      return protocol::TunnelFrame{.protocol_version = 3,
                                   .frame_type = "content_response",
                                   .tunnel_id = f.tunnel_id,
                                   .sequence = f.sequence,
                                   .payload = base::json::Raw::Trusted(payload)};
    });
    if (!tunnel->EnsureOpen(base::Context::Background().WithTimeout(10s))) std::abort();
    peer = relay.WaitPeer("/ws/cli", 0, 5s);
  }
  ~Setup() { tunnel->Close(); }
};

void BM_TunnelRoundTrip1KB(benchmark::State& state) {
  Setup s;
  const std::string payload = Payload1KB();
  std::vector<std::string> requests;
  // Built before the timed loop, so formatting the requests is not measured.
  for (int i = 0; i < kBatch; ++i) requests.push_back(testutil::TunnelFrameJSON("content_request", "b", i, payload));
  for (auto _ : state) {
    // The whole batch is sent before an answer is read, so this measures pipelined throughput, not
    // the latency of a single request.
    for (const auto& r : requests) s.peer->Send(r);
    for (int i = 0; i < kBatch; ++i) {
      if (!s.peer->Next(10s)) {
        state.SkipWithError("no answer");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Counts 1024 payload bytes each way, 256 * 2 * 1024 = 524288 per iteration, without the JSON
  // around them.
  state.SetBytesProcessed(state.iterations() * kBatch * 2 * 1024);
}
// Much of the work runs on other threads, which the CPU time of the benchmark's own thread would
// miss, so the rates use wall time.
BENCHMARK(BM_TunnelRoundTrip1KB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TunnelWrite1KB(benchmark::State& state) {
  Setup s;
  protocol::TunnelFrame frame{.protocol_version = 3,
                              .frame_type = "content_response",
                              .tunnel_id = "b",
                              .payload = base::json::Raw::Trusted(Payload1KB())};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      frame.sequence = i;
      if (!s.tunnel->WriteFrame(frame)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    // Reading the batch back keeps frames from piling up between iterations and makes the time
    // cover delivery, not just the write calls.
    for (int i = 0; i < kBatch; ++i) {
      if (!s.peer->Next(10s)) {
        state.SkipWithError("frame lost");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * 1024);
}
BENCHMARK(BM_TunnelWrite1KB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::relay

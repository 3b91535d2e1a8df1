// What the relay road adds to one agent request (door, envelope translation,
// offload into the session store, posting and piping the answer back)
// against the fake relay, for a 200 KB agent request:
//
//   overhead = BM_RelayRoadRequest - BM_DirectRelay
//
// BM_DirectRelay posts the envelope of the same request straight to the
// fake relay (plain HTTP on loopback, no TLS) and reads its answer. The
// tunnel is open, so tool outputs are offloaded as in real use (after the
// first request their references are reused and only the ledger grows, as
// in a running conversation).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "connect/content_server.h"
#include "connect/proxy.h"
#include "connect/relay/relay_client.h"
#include "connect/relay/tunnel.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "testutil/agent_request.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"
#include "translate/records.h"
#include "translate/vornami/envelope_translate.h"

namespace vornami::connect {
namespace {

constexpr size_t kBytes = 200 * 1024;

struct Rig {
  Rig() {
    logx::SetSink([](std::string_view) {});
    relay.On("/v1/messages").Always(testutil::RelayTextStream({"The answer ", "is short."}));
    relayURL = relay.url();
    auto s = session::Store::New((dir.path() / "sessions").string());
    if (!s) std::abort();
    store = std::shared_ptr<session::Store>(std::move(*s));
    tunnel = relay::TunnelClient::New(relayURL, "bench", "", relay::TunnelConfig{});
    server = NewContentServer(store, tunnel, store);
    tunnel->SetHandler([srv = server](const base::Context& ctx, const protocol::TunnelFrame& f) {
      return srv->HandleTunnelFrame(ctx, f);
    });
    if (!tunnel->EnsureOpen(base::Context::Background().WithTimeout(std::chrono::seconds(5)))) std::abort();
    auto client = std::make_shared<relay::RelayClient>(relay::NewRelayClient(relayURL, "bench"));
    client->Tunnel = tunnel;
    proxy.Quiet = true;
    proxy.OllamaURL = "http://127.0.0.1:1";
    proxy.RelayClient = client;
    proxy.SessionStore = store;
    proxy.ListenAddr = "127.0.0.1:0";
    serve = std::thread([this] { (void)proxy.ListenAndServe(); });
    addr = proxy.BoundAddr();
  }
  testutil::FakeRelay relay{testutil::FakeRelay::Options{.tls = false}};
  testutil::TempDir dir{"relay-bench"};
  std::string relayURL;
  std::shared_ptr<session::Store> store;
  std::shared_ptr<relay::TunnelClient> tunnel;
  std::shared_ptr<ContentServer> server;
  Proxy proxy;
  std::thread serve;
  std::string addr;
};

Rig& TheRig() {
  static Rig* rig = new Rig();  // lives until the process ends
  return *rig;
}

httpclient::Client& Client() {
  static httpclient::Client client(httpclient::Options{.max_idle_conns = 8, .max_idle_conns_per_host = 8});
  return client;
}

bool Post(const std::string& url, const std::string& body) {
  httpclient::Request req{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
                          .body = body};
  auto resp = Client().Do(base::Context::Background(), req);
  return resp && resp->status == 200 && resp->body.find("is short.") != std::string::npos;
}

void BM_DirectRelay(benchmark::State& state) {
  Rig& rig = TheRig();
  auto areq = translate::AnthropicRequest::FromJSON(testutil::AgentRequest(kBytes, "qwen3:8b"));
  if (!areq) std::abort();
  auto env = translatevornami::TranslateRequest(*areq, "anonymous");
  if (!env) std::abort();
  const std::string body = env->ToJSON();
  for (auto _ : state) {
    if (!Post(rig.relayURL + "/v1/messages", body)) state.SkipWithError("relay failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_DirectRelay)->Unit(benchmark::kMillisecond);

void BM_RelayRoadRequest(benchmark::State& state) {
  Rig& rig = TheRig();
  const std::string body = testutil::AgentRequest(kBytes, "network:qwen3:8b");
  for (auto _ : state) {
    if (!Post("http://" + rig.addr + "/v1/messages", body)) state.SkipWithError("proxy failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_RelayRoadRequest)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::connect

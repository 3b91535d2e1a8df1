// What the proxy adds to one agent request on the local road (door,
// optimizer, loop, stream writer) against the fake Ollama, for a small and a
// large agent request, and its throughput with 32 agents at once.
//
//   overhead = BM_ProxyRequest/<size> - BM_DirectOllama/<size>
//
// The p50/p99 counters are per-request latencies in milliseconds,
// proxy_cpu_ms the proxy process's CPU time per request; rss_mib is
// the proxy's resident memory after the run (VmRSS of the proxy's process:
// the proxy and the fake Ollama each run in a process of their own, so the
// benchmark's clients and the fake's recorded requests do not count).
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "connect/proxy.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "testutil/agent_request.h"
#include "testutil/fake_ollama.h"
#include "testutil/process.h"

namespace vornami::connect {
namespace {

using Clock = std::chrono::steady_clock;

using testutil::StartServerProcess;

// A lean fake: it keeps no request and decodes no body, so it takes as
// little as it can of the CPU the proxy and the clients share with it.
std::string StartOllamaProcess() {
  return StartServerProcess([](auto ready) {
    testutil::FakeOllama ollama({.keep_requests = false});
    ollama.On("/api/chat").Always(
        testutil::FakeReply::ChatStream({"The answer ", "is short."}, {.eval_count = 20}));
    ready(ollama.url());
  });
}

std::string StartProxyProcess(const std::string& ollamaURL, pid_t* child) {
  return StartServerProcess(
      [&](auto ready) {
        logx::SetSink([](std::string_view) {});
        Proxy proxy;
        proxy.Quiet = true;
        proxy.OllamaURL = ollamaURL;
        proxy.ListenAddr = "127.0.0.1:0";
        std::thread serve([&] { (void)proxy.ListenAndServe(); });
        ready(proxy.BoundAddr());
      },
      child);
}

struct Rig {
  Rig() {
    // The allocator's settings are the program's (vn_memory, linked into
    // every benchmark binary), in the forked servers as in the clients.
    logx::SetSink([](std::string_view) {});
    ollamaURL = StartOllamaProcess();
    addr = StartProxyProcess(ollamaURL, &proxyPID);
  }
  std::string ollamaURL;
  pid_t proxyPID = 0;
  std::string addr;
};

// Made on a thread that never ends: a server process dies with the thread
// that forked it (PR_SET_PDEATHSIG), and the benchmark's own threads end
// after every run.
Rig& TheRig() {
  static Rig* rig = [] {
    std::promise<Rig*> made;
    std::thread([&made] {
      made.set_value(new Rig());  // lives until the process ends
      for (;;) ::pause();
    }).detach();
    return made.get_future().get();
  }();
  return *rig;
}

httpclient::Client& Client() {
  static httpclient::Client client(httpclient::Options{.max_idle_conns = 64,
                                                       .max_idle_conns_per_host = 64});
  return client;
}

double RSSMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// CPU time the process has used, in milliseconds (user and system).
double CPUMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void Percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// True when the answer holds the fake model's words: an answer the proxy
// wrote itself (a loop breaker, an error) would not measure the road.
bool Post(const std::string& url, const std::string& body) {
  httpclient::Request req{.method = "POST", .url = url,
                          .headers = {{"Content-Type", "application/json"}}, .body = body};
  auto resp = Client().Do(base::Context::Background(), req);
  return resp && resp->status == 200 && resp->body.find("is short.") != std::string::npos;
}

// The agent request of about `bytes`: 2 KB is a real 2 KB request (a short
// system prompt, one tool, one turn); 18 KB the smallest full one (the whole
// system prompt and 16 tools, no turn yet); 200 KB a long session.
std::string AgentBody(size_t bytes) {
  if (bytes == 18 * 1024) return testutil::AgentRequest(0);  // built for no size: no turn
  return testutil::AgentRequest({.target_bytes = bytes, .fit_small = true});
}

// The Ollama chat body the loop would send for the same request.
std::string ChatBody(size_t bytes) {
  auto agent = nlohmann::json::parse(AgentBody(bytes));
  nlohmann::json chat = {{"model", "qwen3:8b"}, {"stream", true}, {"messages", agent["messages"]},
                         {"tools", agent["tools"]}};
  return chat.dump();
}

void BM_DirectOllama(benchmark::State& state) {
  Rig& rig = TheRig();
  std::string body = ChatBody(static_cast<size_t>(state.range(0)));
  std::vector<double> ms;
  for (auto _ : state) {
    auto t = Clock::now();
    if (!Post(rig.ollamaURL + "/api/chat", body)) state.SkipWithError("ollama failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  Percentiles(state, ms);
}
BENCHMARK(BM_DirectOllama)->Arg(2 * 1024)->Arg(18 * 1024)->Arg(200 * 1024)->Unit(benchmark::kMillisecond);

void BM_ProxyRequest(benchmark::State& state) {
  Rig& rig = TheRig();
  std::string body = AgentBody(static_cast<size_t>(state.range(0)));
  std::vector<double> ms;
  double cpu = CPUMs(rig.proxyPID);
  for (auto _ : state) {
    auto t = Clock::now();
    if (!Post("http://" + rig.addr + "/v1/messages", body)) state.SkipWithError("proxy failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  Percentiles(state, ms);
  state.counters["request_kib"] = static_cast<double>(body.size()) / 1024.0;
  // The proxy's own CPU per request: what the machine's load does not change.
  if (!ms.empty()) state.counters["proxy_cpu_ms"] = (CPUMs(rig.proxyPID) - cpu) / static_cast<double>(ms.size());
}
BENCHMARK(BM_ProxyRequest)->Arg(2 * 1024)->Arg(18 * 1024)->Arg(200 * 1024)->Unit(benchmark::kMillisecond);

// 32 agents with small requests at once (2 KB, and the smallest full agent
// request): requests per second, then memory.
void BM_Proxy32Agents(benchmark::State& state) {
  Rig& rig = TheRig();
  const std::string body = AgentBody(static_cast<size_t>(state.range(0)));
  double cpu = state.thread_index() == 0 ? CPUMs(rig.proxyPID) : 0;
  for (auto _ : state) {
    if (!Post("http://" + rig.addr + "/v1/messages", body)) state.SkipWithError("proxy failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["rss_mib"] = RSSMiB(rig.proxyPID);
    // Every thread ran as many requests as this one.
    state.counters["proxy_cpu_ms"] = (CPUMs(rig.proxyPID) - cpu) /
                                     static_cast<double>(state.iterations() * state.threads());
  }
}
BENCHMARK(BM_Proxy32Agents)->Arg(2 * 1024)->Arg(18 * 1024)->Threads(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::connect

// The shipped program under load, as a user runs it: `vornami private` with a
// temporary HOME beside a fake Ollama (a process of its own that answers
// every chat like a model: one streamed answer, long enough that the local
// road asks once), driven from this process over keep-alive HTTP, every
// stream read to its end. scripts/bench-shipped builds and runs it.
//
//   vornami_shipped_bench <path-to-vornami> [--quick | --large | --small]
//
// Overhead is the proxy's latency minus that of calling the fake directly
// with the chat body the proxy would send. CPU per request and memory come
// from /proc of the proxy's process. The first start on a new HOME runs the
// memory-bandwidth probe (8 × 64 MiB); its peak is reported apart and the
// peak counter is reset before the runs. The loop breaker is off (it would
// answer the replayed session itself, and the large requests, without the
// model); every figure says how many calls to the fake it includes.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "testutil/agent_request.h"
#include "testutil/fake_ollama.h"
#include "testutil/process.h"

namespace vornami {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The last piece of the fake model's answer, as one text delta carries it.
constexpr const char* kAnswerEnd = "checkpoint. ";

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The fake in a child process: its CPU and memory are not the proxy's nor
// the client's. /calls answers how many chat calls it took.
std::string StartFakeOllama() {
  return testutil::StartServerProcess([](auto ready) {
    logx::SetSink([](std::string_view) {});
    static std::atomic<int64_t> calls{0};
    testutil::FakeOllama ollama({.keep_requests = false});
    ollama.AddModel("qwen3:8b");
    // A model's answer: some forty tokens in pieces, as a reply to a turn.
    std::vector<std::string> pieces;
    std::string text =
        "I ran the tests again and the retry in the proxy now waits for the backoff before it "
        "sends the request a second time, so the flaky case passes. I also added a test that "
        "checks the wait before the next checkpoint.";
    std::istringstream words(text);
    for (std::string word; words >> word;) pieces.push_back(word + " ");
    testutil::DoneStats stats{.eval_count = static_cast<int64_t>(pieces.size())};
    ollama.On("/api/chat").Always(testutil::FakeReply::From([pieces, stats](const testutil::RecordedRequest&) {
      calls.fetch_add(1);
      testutil::FakeReply r = testutil::FakeReply::Stream();
      for (const auto& p : pieces) r.Line(testutil::ChatChunkLine("qwen3:8b", p));
      r.Line(testutil::ChatDoneLine("qwen3:8b", stats, static_cast<int64_t>(pieces.size())));
      return r;
    }));
    ollama.On("/calls").Always(testutil::FakeReply::From([](const testutil::RecordedRequest&) {
      return testutil::FakeReply::Json(std::to_string(calls.load()));
    }));
    ready(ollama.url());
  });
}

httpclient::Client& Client() {
  static httpclient::Client client(httpclient::Options{.max_idle_conns = 128,
                                                       .max_idle_conns_per_host = 128});
  return client;
}

// The whole body of a POST, or "" on failure.
std::string Post(const std::string& url, const std::string& body) {
  httpclient::Request req{.method = "POST", .url = url,
                          .headers = {{"Content-Type", "application/json"}}, .body = body};
  auto resp = Client().Do(base::Context::Background(), req);
  if (!resp || resp->status != 200) return "";
  return std::move(resp->body);
}

std::string Get(const std::string& url) {
  auto resp = Client().Do(base::Context::Background(), httpclient::Request{.method = "GET", .url = url});
  if (!resp || resp->status != 200) return "";
  return std::move(resp->body);
}

struct Proc {
  double rss_mib = 0, hwm_mib = 0;
};

Proc Memory(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  Proc p;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) p.rss_mib = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("VmHWM:")) p.hwm_mib = std::stod(line.substr(6)) / 1024.0;
  }
  return p;
}

// Sets the peak counter back to the resident size now.
void ResetPeak(int pid) {
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

// The numbered fields of /proc/<pid>/stat (1-based, as proc(5) counts
// them); the name, field 2, is skipped. Empty when the process is gone.
std::vector<std::string> StatFields(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return {};
  std::vector<std::string> fields = {"", "", ""};
  std::istringstream rest(text.substr(paren + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// User plus system CPU time the process used so far.
double CPUMs(int pid) {
  auto f = StatFields(pid);
  if (f.size() <= 15) return 0;
  return (std::stod(f[14]) + std::stod(f[15])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Minor page faults the process took so far.
double Faults(int pid) {
  auto f = StatFields(pid);
  return f.size() > 10 ? std::stod(f[10]) : 0;
}

double Pct(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(pct) / 100)];
}

// One instance of the program on a HOME of its own.
class Instance {
 public:
  Instance(std::string binary, fs::path home, std::string ollama)
      : binary_(std::move(binary)), home_(std::move(home)), ollama_(std::move(ollama)) {}
  ~Instance() { Stop(); }

  void Start() {
    fs::create_directories(home_ / ".vornami");
    port_ = testutil::FreeLoopbackPort();
    std::ofstream(home_ / ".vornami" / "config.toml")
        << fmt::format(
               // A token, so the mode starts without registering; the relay is
               // the fake too, so nothing leaves the machine.
               "ollama_url = \"{0}\"\nrelay_url = \"{0}\"\nrelay_token = \"bench\"\n"
               "privacy_accepted = true\ndashboard_port = {1}\n",
               ollama_, testutil::FreeLoopbackPort());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("HOME=")) env.emplace_back(v);
    }
    env.push_back("HOME=" + home_.string());
    // The replayed session reads many files in a row, which the loop breaker
    // would answer itself (without the model) from some point on.
    env.push_back("VORNAMI_LOOP_BREAKER=0");
    std::FILE* log = std::fopen((home_ / "instance.log").c_str(), "a");
    int devnull = ::open("/dev/null", O_RDONLY);
    auto pid = base::StartChild({.argv = {binary_, "private", "--no-tray", "-p", std::to_string(port_)},
                                 .env = env,
                                 .stdin_fd = devnull,
                                 .stdout_fd = ::fileno(log),
                                 .stderr_fd = ::fileno(log),
                                 .new_session = true});
    std::fclose(log);
    ::close(devnull);
    if (!pid) {
      std::fprintf(stderr, "start: %s\n", pid.error().message().c_str());
      std::exit(1);
    }
    pid_ = *pid;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Get(Url("/health")).empty()) {
      if (Clock::now() > deadline || base::ChildEnded(pid_)) {
        std::fprintf(stderr, "the instance did not come up; see %s\n", (home_ / "instance.log").c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    (void)base::WaitChild(pid_);
    pid_ = 0;
  }

  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int pid() const { return pid_; }

 private:
  std::string binary_;
  fs::path home_;
  std::string ollama_;
  int port_ = 0;
  int pid_ = 0;
};

std::string AgentBody(size_t bytes) {
  return testutil::AgentRequest({.target_bytes = bytes, .fit_small = true});
}

std::string ChatBody(const std::string& agentBody) {
  auto agent = nlohmann::json::parse(agentBody);
  nlohmann::json chat = {{"model", "qwen3:8b"}, {"stream", true}, {"messages", agent["messages"]},
                         {"tools", agent["tools"]}};
  return chat.dump();
}

struct Bench {
  std::string ollama;
  bool quick = false;
  int failures = 0;

  int64_t Calls() { return std::atoll(Get(ollama + "/calls").c_str()); }

  // Latencies of `n` requests (after `warm` unmeasured ones), failures counted.
  std::vector<double> Run(const std::string& url, const std::string& body, int n, int warm, bool proxy) {
    std::vector<double> ms;
    for (int i = 0; i < warm + n; ++i) {
      auto t = Clock::now();
      std::string out = Post(url, body);
      double d = Ms(t);
      bool ok = proxy ? out.find(kAnswerEnd) != std::string::npos && out.find("message_stop") != std::string::npos
                      : out.find("\"done\":true") != std::string::npos;
      if (!ok && ++failures == 1) {
        std::fprintf(stderr, "first answer that was not the model's (%zu bytes): %.600s\n", out.size(), out.c_str());
      }
      if (i >= warm) ms.push_back(d);
    }
    return ms;
  }
};

double MiB(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace
}  // namespace vornami

int main(int argc, char** argv) {
  using namespace vornami;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path-to-vornami> [--quick]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  logx::SetSink([](std::string_view) {});
  Bench b;
  b.quick = argc > 2 && std::string_view(argv[2]) == "--quick";
  // Only the 1 MB and 10 MB requests: for a profiler.
  const bool largeOnly = argc > 2 && std::string_view(argv[2]) == "--large";
  // Only the latency and 32-client runs.
  const bool smallOnly = argc > 2 && std::string_view(argv[2]) == "--small";
  b.ollama = StartFakeOllama();
  const int reps = b.quick ? 50 : 300;

  char tmpl[] = "/tmp/vornami-shipped-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  fs::path work = tmpl;

  std::printf("vornami as shipped: %s\n", argv[1]);
  Instance inst(argv[1], work / "home", b.ollama);
  inst.Start();
  Proc start = Memory(inst.pid());
  std::printf("first start on a new HOME: peak %.0f MiB (memory-bandwidth probe), RSS %.1f MiB\n",
              start.hwm_mib, start.rss_mib);
  ResetPeak(inst.pid());

  if (!largeOnly) {
  // -- latency per request, one client
  std::printf("\n%-9s %9s %9s %9s %9s %11s %8s %6s\n", "request", "direct50", "proxy50", "proxy99",
              "overhd50", "overhd99", "cpu_ms", "calls");
  for (size_t size : {size_t{2048}, size_t{18 * 1024}, size_t{200 * 1024}}) {
    std::string agent = AgentBody(size);
    std::string chat = ChatBody(agent);
    int n = size > 100 * 1024 ? reps / 3 : reps;
    auto direct = b.Run(b.ollama + "/api/chat", chat, n, 5, false);
    int64_t calls0 = b.Calls();
    double cpu0 = CPUMs(inst.pid());
    auto proxy = b.Run(inst.Url("/v1/messages"), agent, n, 5, true);
    double cpu = (CPUMs(inst.pid()) - cpu0) / (n + 5);
    double calls = static_cast<double>(b.Calls() - calls0) / (n + 5);
    std::printf("%6.1fKiB %9.3f %9.3f %9.3f %9.3f %11.3f %8.2f %6.2f\n", agent.size() / 1024.0,
                Pct(direct, 50), Pct(proxy, 50), Pct(proxy, 99), Pct(proxy, 50) - Pct(direct, 50),
                Pct(proxy, 99) - Pct(direct, 99), cpu, calls);
  }

  // -- 32 agents at once, each on its own keep-alive connection
  for (size_t size : {size_t{2048}, size_t{18 * 1024}}) {
    std::string agent = AgentBody(size);
    std::atomic<int64_t> done{0}, bad{0};
    std::atomic<bool> stop{false};
    int64_t calls0 = b.Calls();
    double cpu0 = CPUMs(inst.pid());
    auto t = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) {
      clients.emplace_back([&] {
        while (!stop) {
          std::string out = Post(inst.Url("/v1/messages"), agent);
          if (out.find(kAnswerEnd) == std::string::npos && ++bad == 1) {
            std::fprintf(stderr, "first answer that was not the model's (%zu bytes): %.600s\n", out.size(), out.c_str());
          }
          ++done;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(b.quick ? 1 : 4));
    stop = true;
    for (auto& c : clients) c.join();
    double secs = Ms(t) / 1000.0;
    std::printf("32 clients, %.1f KiB: %.0f complete streams/s, cpu %.3f ms/request, %.2f calls/request, %lld failed\n",
                agent.size() / 1024.0, static_cast<double>(done) / secs,
                (CPUMs(inst.pid()) - cpu0) / static_cast<double>(done),
                static_cast<double>(b.Calls() - calls0) / static_cast<double>(done),
                static_cast<long long>(bad.load()));
    b.failures += static_cast<int>(bad.load());
  }

  Proc standard = Memory(inst.pid());
  std::printf("memory after the latency and 32-client runs: RSS %.1f MiB, peak %.1f MiB\n", standard.rss_mib,
              standard.hwm_mib);

  // -- a session replayed: one tool turn more per request
  if (!smallOnly) {
    const int kRequests = 200;
    std::vector<double> mb(kRequests), ms(kRequests);
    int64_t calls0 = b.Calls();
    for (int i = 0; i < kRequests; ++i) {
      std::string agent = testutil::AgentRequest({.turns = static_cast<size_t>(i + 1)});
      mb[i] = MiB(agent.size());
      ms[i] = b.Run(inst.Url("/v1/messages"), agent, 1, 0, true)[0];
    }
    std::printf("\nsession replay, %d requests (%.2f -> %.2f MiB), %.2f calls/request\n", kRequests, mb.front(),
                mb.back(), static_cast<double>(b.Calls() - calls0) / kRequests);
    std::printf("%8s %9s %9s\n", "request", "MiB", "ms");
    for (int i = 0; i < kRequests; i += 20) std::printf("%8d %9.3f %9.2f\n", i + 1, mb[i], ms[i]);
    std::printf("%8d %9.3f %9.2f\n", kRequests, mb.back(), ms.back());
    auto perMB = [&](int from, int to) {
      return std::accumulate(ms.begin() + from, ms.begin() + to, 0.0) /
             std::accumulate(mb.begin() + from, mb.begin() + to, 0.0);
    };
    // Least-squares slope of time against size over [from, to).
    auto slope = [&](int from, int to) {
      double n = to - from, sx = 0, sy = 0, sxx = 0, sxy = 0;
      for (int i = from; i < to; ++i) sx += mb[i], sy += ms[i], sxx += mb[i] * mb[i], sxy += mb[i] * ms[i];
      return (n * sxy - sx * sy) / (n * sxx - sx * sx);
    };
    double q1 = perMB(0, kRequests / 4), q4 = perMB(kRequests * 3 / 4, kRequests);
    std::printf("ms per MiB: first quarter %.1f, last quarter %.1f (ratio %.2f; target <= 1.2)\n", q1, q4, q4 / q1);
    std::printf("fitted slope: first half %.1f ms/MiB, second half %.1f ms/MiB\n", slope(0, kRequests / 2),
                slope(kRequests / 2, kRequests));
    std::printf("marginal ms per added MiB, by quarter:");
    for (int q = 0; q < 4; ++q) std::printf(" %.1f", slope(q * kRequests / 4, (q + 1) * kRequests / 4));
    std::printf("\n");
  }

  }  // !largeOnly
  if (smallOnly) {
    inst.Stop();
    std::error_code ec;
    fs::remove_all(work, ec);
    return b.failures == 0 ? 0 : 1;
  }

  // -- 10 MB against 1 MB. The proxy carries a request's decoded contents to
  // the next one up to 8 MiB of texts: a repeated 1 MB request finds them,
  // a 10 MB one never does. Alternating the two starts each with nothing
  // carried (a 10 MB request empties the memo), so the sizes compare alike.
  const std::string url = inst.Url("/v1/messages");
  {
    std::string one = testutil::AgentRequest(size_t{1} << 20);
    std::string ten = testutil::AgentRequest(size_t{10} << 20);
    int n = b.quick ? 3 : 7;
    double carried = Pct(b.Run(url, one, n, 2, true), 50);
    std::vector<double> m1, m10;
    (void)b.Run(url, ten, 1, 0, true);
    for (int i = 0; i < n; ++i) {
      m1.push_back(b.Run(url, one, 1, 0, true)[0]);
      m10.push_back(b.Run(url, ten, 1, 0, true)[0]);
    }
    std::printf("\n%.1f MiB: %.1f ms, %.1f MiB: %.1f ms, ratio %.2f (target <= 10.5; alternated, nothing carried)\n",
                MiB(one.size()), Pct(m1, 50), MiB(ten.size()), Pct(m10, 50), Pct(m10, 50) / Pct(m1, 50));
    std::printf("%.1f MiB repeated (decoded contents carried): %.1f ms\n", MiB(one.size()), carried);
  }

  Proc after = Memory(inst.pid());
  std::printf("\nmemory after all the runs (replay, 10 MB): RSS %.1f MiB, peak during the runs %.1f MiB\n", after.rss_mib,
              after.hwm_mib);
  inst.Stop();

  // -- 5 MB in a fresh process (the same HOME: no probe) against warm. The
  // proxy's page faults tell the allocator's part apart from the rest.
  {
    std::string five = testutil::AgentRequest(size_t{5} << 20);
    std::string ten = testutil::AgentRequest(size_t{10} << 20);
    Instance fresh(argv[1], work / "home", b.ollama);
    fresh.Start();
    const std::string furl = fresh.Url("/v1/messages");
    double f0 = Faults(fresh.pid());
    double first = b.Run(furl, five, 1, 0, true)[0];
    double firstFaults = Faults(fresh.pid()) - f0;
    std::vector<double> carried = b.Run(furl, five, b.quick ? 3 : 5, 2, true);
    // Warm, with nothing carried: a 10 MB request before each.
    std::vector<double> alike;
    double faults = 0;
    for (int i = 0; i < (b.quick ? 3 : 5); ++i) {
      (void)b.Run(furl, ten, 1, 0, true);
      double before = Faults(fresh.pid());
      alike.push_back(b.Run(furl, five, 1, 0, true)[0]);
      faults += Faults(fresh.pid()) - before;
    }
    std::printf("%.1f MiB: fresh process %.1f ms (%.0f page faults), warm %.1f ms (%.0f faults), "
                "ratio %.2f (target <= 1.5; nothing carried in either)\n",
                MiB(five.size()), first, firstFaults, Pct(alike, 50), faults / static_cast<double>(alike.size()),
                first / Pct(alike, 50));
    std::printf("%.1f MiB warm with its decoded contents carried: %.1f ms (fresh / that: %.2f)\n", MiB(five.size()),
                Pct(carried, 50), first / Pct(carried, 50));
  }

  std::printf("\nanswers that were not the model's whole stream: %d\n", b.failures);
  std::error_code ec;
  fs::remove_all(work, ec);
  return b.failures == 0 ? 0 : 1;
}

// The shipped program under load, as a user runs it: `vornami private` with a
// temporary HOME beside a fake Ollama (a process of its own that answers
// every chat like a model: one streamed answer, long enough that the local
// road asks once), driven from this process over keep-alive HTTP, every
// stream read to its end. scripts/bench-shipped builds and runs it.
//
//   vornami_shipped_bench <path-to-vornami> [--quick | --large | --small]
//   vornami_shipped_bench <path-to-vornami> --relay [--quick]
//   vornami_shipped_bench <path-to-vornami> --loop KiB SECONDS
//
// --relay measures the relay road instead (RunRelay below says what): the
// same program against a fake relay in a process of its own, with the
// reverse tunnel up, so tool outputs go to the session store and are
// fetched back through the tunnel.
//
// Overhead is the proxy's latency minus that of calling the fake directly
// with the chat body the proxy would send. CPU per request comes from the
// proxy process's CPU-time clock, memory and page faults from its /proc. The first start on a new HOME runs the
// memory-bandwidth probe (8 × 64 MiB); its peak is reported apart and the
// peak counter is reset before the runs. The loop breaker is off (it would
// answer the replayed session itself, and the large requests, without the
// model); every figure says how many calls to the fake it includes.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "testutil/agent_request.h"
#include "testutil/fake_ollama.h"
#include "testutil/process.h"
#include "testutil/relay/fake_relay.h"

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

// ---- The fake relay, for --relay ----
//
// In a process of its own. /v1/messages answers as /bench/mode last said:
//   "paced"    four frames 10 ms apart, nothing fetched (the latency runs);
//   "at-once"  the same four frames without pauses (the 32 clients);
//   "fetch"    first fetches through the tunnel, as a serving node would,
//              every reference of the envelope it has not fetched before
//              plus the four latest of those it has (a node with a cache
//              reads a few again), then the four frames at once.
// /bench/stats gives the counts as JSON: posts and distinct connections
// of the proxy (a post with X-Bench-Direct is the benchmark's own), fetches
// and their time, those of the last post. /bench/last gives the last post
// of the proxy: its envelope and headers, to send again directly.
struct FakeRelayState {
  std::mutex mu;
  std::string mode = "paced";
  std::set<int> ports;
  int64_t posts = 0, fetches = 0, missing = 0, lastFetches = 0;
  double fetchMs = 0, lastFetchMs = 0;
  double lastFirstMs = 0, lastLaterMs = 0;  // the last post's first fetch; the sum of the others
  std::string lastBody;
  std::vector<std::pair<std::string, std::string>> lastHeaders;
  std::set<std::string> fetched;
  std::vector<std::string> fetchOrder;
};

testutil::FakeReply RelayAnswer(bool paced) {
  testutil::FakeReply r = testutil::FakeReply::Events();
  const char* pieces[] = {"The retry now waits ", "for the backoff; ", "the test covers it. "};
  for (const char* piece : pieces) {
    r.Raw(testutil::RelayFrameSSE("text_delta", piece, "", false, "req_bench"));
    if (paced) r.Pause(std::chrono::milliseconds(10));
  }
  r.Raw(testutil::RelayFrameSSE("done", "", R"({"stop_reason":"end_turn","prompt_tokens":900,"output_tokens":20})",
                                true, "req_bench"));
  return r;
}

std::string StartFakeRelay() {
  return testutil::StartServerProcess([](auto ready) {
    logx::SetSink([](std::string_view) {});
    static auto* relay = new testutil::FakeRelay(testutil::FakeRelay::Options{.tls = false});
    static auto* st = new FakeRelayState();
    relay->http().KeepRequests(false);
    relay->On("/bench/mode").Always(testutil::FakeReply::From([](const testutil::RecordedRequest& r) {
      std::lock_guard lock(st->mu);
      st->mode = r.body;
      return testutil::FakeReply::Json("{}");
    }));
    relay->On("/bench/stats").Always(testutil::FakeReply::From([](const testutil::RecordedRequest&) {
      std::lock_guard lock(st->mu);
      nlohmann::json j = {{"posts", st->posts},           {"connections", st->ports.size()},
                          {"fetches", st->fetches},       {"fetch_ms", st->fetchMs},
                          {"missing", st->missing},       {"last_fetches", st->lastFetches},
                          {"last_fetch_ms", st->lastFetchMs}, {"last_first_ms", st->lastFirstMs},
                          {"last_later_ms", st->lastLaterMs}};
      return testutil::FakeReply::Json(j.dump());
    }));
    relay->On("/bench/last").Always(testutil::FakeReply::From([](const testutil::RecordedRequest&) {
      std::lock_guard lock(st->mu);
      nlohmann::json j = {{"body", st->lastBody}, {"headers", st->lastHeaders}};
      return testutil::FakeReply::Json(j.dump());
    }));
    relay->On("/v1/messages").Always(testutil::FakeReply::From([](const testutil::RecordedRequest& http) {
      std::string mode;
      const bool direct = http.HasHeader("X-Bench-Direct");
      {
        std::lock_guard lock(st->mu);
        mode = st->mode;
        if (!direct) {
          ++st->posts;
          st->ports.insert(http.remote_port);
          st->lastBody = http.body;
          st->lastHeaders.clear();
          for (const auto& [k, v] : http.headers) {
            if (base::EqualFold(k, "Authorization") || base::EqualFold(k, "Content-Type") ||
                base::EqualFold(k, "Accept") || base::ToLower(k).starts_with("x-vornami-")) {
              st->lastHeaders.emplace_back(k, v);
            }
          }
        }
      }
      if (mode == "fetch" && !direct) {
        auto env = protocol::RequestEnvelope::FromJSON(http.body);
        std::vector<std::string> refs;
        if (env) {
          std::lock_guard lock(st->mu);
          std::set<std::string> seen;
          for (const auto& ex : env->exchanges) {
            for (const auto& m : ex.messages) {
              for (const auto& b : m.content) {
                if (!b.content_ref.empty() && !st->fetched.contains(b.content_ref) && seen.insert(b.content_ref).second) {
                  refs.push_back(b.content_ref);
                }
              }
            }
          }
          for (size_t i = 0; i < 4 && i < st->fetchOrder.size(); ++i) {
            refs.push_back(st->fetchOrder[st->fetchOrder.size() - 1 - i]);
          }
        }
        auto t = Clock::now();
        std::map<std::string, protocol::ContentResponse> got;
        std::vector<std::chrono::nanoseconds> each;
        if (env) got = testutil::FetchThroughTunnel(*relay, *env, refs, std::chrono::milliseconds(5000), &each);
        const double ms = Ms(t);
        std::lock_guard lock(st->mu);
        st->lastFetches = static_cast<int64_t>(refs.size());
        st->lastFetchMs = ms;
        st->lastFirstMs = st->lastLaterMs = 0;
        for (size_t k = 0; k < each.size(); ++k) {
          (k == 0 ? st->lastFirstMs : st->lastLaterMs) += std::chrono::duration<double, std::milli>(each[k]).count();
        }
        st->fetches += st->lastFetches;
        st->fetchMs += ms;
        for (const std::string& ref : refs) {
          auto it = got.find(ref);
          if (it == got.end() || !it->second.error.empty() || !it->second.data) {
            ++st->missing;
          } else if (st->fetched.insert(ref).second) {
            st->fetchOrder.push_back(ref);
          }
        }
      }
      return RelayAnswer(mode == "paced");
    }));
    ready(relay->url());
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

// A POST with headers of its own; the status and body, 0 on a failure.
std::pair<int, std::string> PostWith(const std::string& url, const std::string& body, httpclient::Headers headers) {
  httpclient::Request req{.method = "POST", .url = url, .headers = std::move(headers), .body = body};
  auto resp = Client().Do(base::Context::Background(), req);
  if (!resp) return {0, resp.error().message()};
  return {resp->status, std::move(resp->body)};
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

// User plus system CPU time the process used so far, in ms: its CPU-time
// clock, which counts in nanoseconds and keeps the time of threads that
// ended (the server's idle connection threads end after 30 s without work).
// Its 10 ms ticks in /proc when the clock cannot be read.
double CPUMs(int pid) {
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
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
  Instance(std::string binary, fs::path home, std::string ollama, std::string relay = "")
      : binary_(std::move(binary)), home_(std::move(home)), ollama_(std::move(ollama)),
        relay_(relay.empty() ? ollama_ : std::move(relay)) {}
  ~Instance() { Stop(); }

  void Start() {
    fs::create_directories(home_ / ".vornami");
    port_ = testutil::FreeLoopbackPort();
    std::ofstream(home_ / ".vornami" / "config.toml")
        << fmt::format(
               // A token, so the mode starts without registering; the relay is
               // the fake too, so nothing leaves the machine.
               "ollama_url = \"{0}\"\nrelay_url = \"{2}\"\nrelay_token = \"bench\"\n"
               "privacy_accepted = true\ndashboard_port = {1}\n",
               ollama_, testutil::FreeLoopbackPort(), relay_);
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
    // The first start on a new HOME measures memory bandwidth beside the
    // serving (all cores for about a second); no run may overlap it. The
    // file is written once the measurement has ended.
    const fs::path probe = home_ / ".vornami" / "bandwidth_probe.json";
    while (!fs::exists(probe) && Clock::now() < deadline && !base::ChildEnded(pid_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!fs::exists(probe)) std::fprintf(stderr, "the memory-bandwidth probe left no result in %s\n", probe.c_str());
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
  std::string relay_;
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

// The machine's own cost of one hop: a byte sent to another process and
// back, which wakes it and then us. Every request crosses several such
// hops (agent, proxy, fake), so on a machine whose idle processors are slow
// to wake (a virtual machine that halts them) every figure below grows
// with it; this line says which machine the figures come from.
double RoundTripMicros() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  pid_t child = ::fork();
  if (child < 0) return 0;
  if (child == 0) {
    ::close(sv[0]);
    char c;
    while (::read(sv[1], &c, 1) == 1 && ::write(sv[1], &c, 1) == 1) {
    }
    ::_exit(0);
  }
  ::close(sv[1]);
  std::vector<double> batches;
  char c = 'x';
  for (int batch = 0; batch < 21; ++batch) {
    auto t = Clock::now();
    for (int i = 0; i < 500; ++i) {
      if (::write(sv[0], &c, 1) != 1 || ::read(sv[0], &c, 1) != 1) break;
    }
    if (batch > 0) batches.push_back(Ms(t) * 1000.0 / 500);  // the first one warms up
  }
  ::close(sv[0]);
  ::waitpid(child, nullptr, 0);
  return Pct(batches, 50);
}

void PrintMachine() {
  std::printf("machine: %u processors; a one-byte round trip to another process and back: %.1f us\n",
              std::thread::hardware_concurrency(), RoundTripMicros());
}

double MiB(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// ---- --relay ----

constexpr const char* kRelayAnswerEnd = "the test covers it. ";

struct RelayStats {
  int64_t posts = 0, connections = 0, fetches = 0, missing = 0, lastFetches = 0;
  double fetchMs = 0, lastFetchMs = 0, lastFirstMs = 0, lastLaterMs = 0;
};

RelayStats ReadRelayStats(const std::string& relay) {
  auto j = nlohmann::json::parse(Get(relay + "/bench/stats"), nullptr, false);
  RelayStats s;
  if (!j.is_object()) return s;
  s.posts = j.value("posts", int64_t{0});
  s.connections = j.value("connections", int64_t{0});
  s.fetches = j.value("fetches", int64_t{0});
  s.missing = j.value("missing", int64_t{0});
  s.lastFetches = j.value("last_fetches", int64_t{0});
  s.fetchMs = j.value("fetch_ms", 0.0);
  s.lastFetchMs = j.value("last_fetch_ms", 0.0);
  s.lastFirstMs = j.value("last_first_ms", 0.0);
  s.lastLaterMs = j.value("last_later_ms", 0.0);
  return s;
}

void SetRelayMode(const std::string& relay, const std::string& mode) {
  (void)PostWith(relay + "/bench/mode", mode, {{"Content-Type", "text/plain"}});
}

// The relay road's agent request: `bytes` big, or `turns` turns of one
// session; `session` makes the first user text (and so the session) new.
std::string RelayBody(size_t bytes, size_t turns = 0, const std::string& session = "") {
  std::string body = testutil::AgentRequest(
      {.target_bytes = bytes, .model = "network:qwen3:8b", .fit_small = turns == 0 && bytes < 18 * 1024,
       .turns = turns});
  if (session.empty()) return body;
  auto j = nlohmann::json::parse(body);
  for (auto& m : j["messages"]) {
    if (m.value("role", "") != "user") continue;
    if (m["content"].is_string()) {
      m["content"] = session + " " + m["content"].get<std::string>();
      break;
    }
    bool done = false;
    for (auto& b : m["content"]) {
      if (b.value("type", "") == "text") {
        b["text"] = session + " " + b["text"].get<std::string>();
        done = true;
        break;
      }
    }
    if (done) break;
  }
  return j.dump();
}

// `body` with a screenshot of `bytes` of base64 added to its last user
// message: an attachment the relay road moves into the session store.
std::string WithImage(const std::string& body, size_t bytes) {
  auto j = nlohmann::json::parse(body);
  for (auto it = j["messages"].rbegin(); it != j["messages"].rend(); ++it) {
    if (it->value("role", "") != "user") continue;
    if ((*it)["content"].is_string()) {
      (*it)["content"] = nlohmann::json::array({{{"type", "text"}, {"text", (*it)["content"]}}});
    }
    (*it)["content"].push_back({{"type", "image"},
                                {"source", {{"type", "base64"}, {"media_type", "image/png"},
                                            {"data", std::string(bytes, 'A')}}}});
    break;
  }
  return j.dump();
}

struct Syncs {
  int64_t calls = -1;  // -1: strace could not be started or read
  double seconds = 0;  // wall time inside them
};

// The flushes (fsync, fdatasync and syncfs calls) of every thread of `pid`
// (threads it starts meanwhile included) while `work` runs, counted by
// strace.
Syncs CountSyncs(int pid, const std::function<void()>& work) {
  const fs::path out = fs::temp_directory_path() / fmt::format("vornami-strace-{}.txt", ::getpid());
  std::vector<std::string> argv = {"strace", "-f", "-c", "-w", "-e", "trace=fsync,fdatasync,syncfs",
                                   "-o", out.string()};
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    argv.push_back("-p");
    argv.push_back(e.path().filename().string());
  }
  int devnull = ::open("/dev/null", O_RDWR);
  auto child = base::StartChild({.argv = argv, .stdin_fd = devnull, .stdout_fd = devnull, .stderr_fd = devnull});
  ::close(devnull);
  if (!child) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // attached by then
  work();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(*child, SIGINT);
  (void)base::WaitChild(*child);
  std::ifstream in(out);
  Syncs syncs{.calls = 0};
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() >= 5 && (f.back() == "fsync" || f.back() == "fdatasync" || f.back() == "syncfs")) {
      syncs.calls += std::atoll(f[3].c_str());
      syncs.seconds += std::atof(f[1].c_str());
      any = true;
    }
    if (!f.empty() && f.back() == "total") any = true;
  }
  std::error_code ec;
  fs::remove(out, ec);
  if (!any) syncs.calls = -1;
  return syncs;
}

// The relay road as a user runs it: `vornami private` with the fake relay
// above as its relay (plain HTTP on loopback), the tunnel up and the
// session store in use. Prints:
//   - extra time per request at 2 KB and 200 KB, p50 / p99: the proxy's
//     time minus sending the envelope it posted, with the same headers,
//     straight to the relay (paced answers; the two alternate);
//   - the first 200 KB request of new sessions (its time and extra time);
//   - fsyncs per request (strace on the proxy's threads): the same 200 KB
//     request again, and first requests of new sessions, without and with
//     a large image;
//   - 32 clients, 2 KB, answers at once: complete streams/s;
//   - a long session: the request of turn n for n = 1..N (growing), with
//     fetches through the tunnel: time and CPU per request and time per
//     fetch by turn, and their ratio at the last turn against turn 10;
//   - relay connections the proxy opened per request.
int RunRelay(const std::string& binary, bool quick) {
  const std::string relay = StartFakeRelay();
  const std::string ollama = StartFakeOllama();  // private mode looks for one at start
  char tmpl[] = "/tmp/vornami-shipped-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  fs::path work = tmpl;
  std::printf("vornami as shipped, relay road: %s\n", binary.c_str());
  PrintMachine();
  Instance inst(binary, work / "home", ollama, relay);
  inst.Start();
  const std::string url = inst.Url("/v1/messages");
  int failures = 0;
  auto proxyPost = [&](const std::string& body) {
    auto t = Clock::now();
    std::string out = Post(url, body);
    double ms = Ms(t);
    if ((out.find(kRelayAnswerEnd) == std::string::npos || out.find("message_stop") == std::string::npos) &&
        ++failures == 1) {
      std::fprintf(stderr, "first answer that was not the relay's (%zu bytes): %.600s\n", out.size(), out.c_str());
    }
    return ms;
  };
  // The envelope of the proxy's last post, sent again as it was; its time.
  auto directPost = [&]() {
    auto last = nlohmann::json::parse(Get(relay + "/bench/last"), nullptr, false);
    httpclient::Headers headers = {{"X-Bench-Direct", "1"}};
    for (const auto& h : last["headers"]) headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    const std::string body = last["body"].get<std::string>();
    auto t = Clock::now();
    auto [status, out] = PostWith(relay + "/v1/messages", body, headers);
    double ms = Ms(t);
    if ((status != 200 || out.find(kRelayAnswerEnd) == std::string::npos) && ++failures == 1) {
      std::fprintf(stderr, "direct post failed (%d): %.300s\n", status, out.c_str());
    }
    return ms;
  };
  // The tunnel comes up beside the start; a first request waits for it.
  SetRelayMode(relay, "at-once");
  (void)proxyPost(RelayBody(2048));

  // -- extra time per request
  SetRelayMode(relay, "paced");
  std::printf("\n%-9s %9s %9s %9s %9s %9s %8s %8s\n", "request", "direct50", "proxy50", "proxy99", "extra50",
              "extra99", "cpu_ms", "conn/req");
  for (size_t size : {size_t{2048}, size_t{200 * 1024}}) {
    const std::string body = RelayBody(size);
    const int n = quick ? 30 : (size > 100 * 1024 ? 150 : 300);
    for (int i = 0; i < 3; ++i) (void)proxyPost(body);
    std::vector<double> direct, proxy, extra;
    double cpu = 0;
    RelayStats s0 = ReadRelayStats(relay);
    for (int i = 0; i < n; ++i) {
      double c0 = CPUMs(inst.pid());
      double p = proxyPost(body);
      cpu += CPUMs(inst.pid()) - c0;
      double d = directPost();
      proxy.push_back(p);
      direct.push_back(d);
      extra.push_back(p - d);
    }
    RelayStats s1 = ReadRelayStats(relay);
    std::printf("%6.1fKiB %9.2f %9.2f %9.2f %9.2f %9.2f %8.2f %8.3f\n", static_cast<double>(body.size()) / 1024.0,
                Pct(direct, 50), Pct(proxy, 50), Pct(proxy, 99), Pct(extra, 50), Pct(extra, 99), cpu / n,
                static_cast<double>(s1.connections - s0.connections) / static_cast<double>(s1.posts - s0.posts));
  }
  std::printf("(extra: each proxy request minus the direct post of its own envelope right after it; "
              "target at 200 KB <= 5 ms p50, <= 15 ms p99)\n");

  // -- the first 200 KB request of a new session
  {
    std::vector<double> first, extra;
    const int n = quick ? 3 : 7;
    for (int i = 0; i < n; ++i) {
      const std::string body = RelayBody(200 * 1024, 0, fmt::format("[bench session {}]", i));
      double p = proxyPost(body);
      double d = directPost();
      first.push_back(p);
      extra.push_back(p - d);
    }
    std::printf("\nfirst 200 KB request of a new session (%d sessions): %.1f ms, extra %.1f ms (median; "
                "target <= 60 ms)\n", n, Pct(first, 50), Pct(extra, 50));
  }

  // -- fsyncs per request
  {
    const std::string same = RelayBody(200 * 1024);
    const int n = quick ? 10 : 30;
    Syncs again = CountSyncs(inst.pid(), [&] {
      for (int i = 0; i < n; ++i) (void)proxyPost(same);
    });
    const int fresh = quick ? 3 : 5;
    Syncs firsts = CountSyncs(inst.pid(), [&] {
      for (int i = 0; i < fresh; ++i) (void)proxyPost(RelayBody(200 * 1024, 0, fmt::format("[bench fsync {}]", i)));
    });
    // New tool outputs and an attachment: two ledger entries.
    Syncs images = CountSyncs(inst.pid(), [&] {
      for (int i = 0; i < fresh; ++i) {
        (void)proxyPost(WithImage(RelayBody(200 * 1024, 0, fmt::format("[bench fsync image {}]", i)), 300 * 1024));
      }
    });
    if (again.calls < 0 || firsts.calls < 0 || images.calls < 0) {
      std::printf("\nfsyncs per request: strace could not run\n");
    } else {
      std::printf("\nfsyncs per request (strace -f -w on the proxy, fsync + fdatasync + syncfs; target <= 3):\n"
                  "  the same 200 KB request again: %.1f (%.2f ms inside them)\n"
                  "  the first request of a new session: %.1f (%.2f ms inside them)\n"
                  "  the same with a 300 KB image as well: %.1f (%.2f ms inside them)\n",
                  static_cast<double>(again.calls) / n, again.seconds * 1000 / n,
                  static_cast<double>(firsts.calls) / fresh, firsts.seconds * 1000 / fresh,
                  static_cast<double>(images.calls) / fresh, images.seconds * 1000 / fresh);
    }
  }

  // -- the same 200 KB request again and again: the session's ledger grows by
  // one entry per request (each listing the same outputs), the request not.
  {
    SetRelayMode(relay, "at-once");
    const std::string same = RelayBody(200 * 1024, 0, "[bench repeated]");
    const int n = quick ? 300 : 1000;
    std::vector<double> cpu(n + 1), ms(n + 1);
    for (int i = 1; i <= n; ++i) {
      double c0 = CPUMs(inst.pid());
      ms[i] = proxyPost(same);
      cpu[i] = CPUMs(inst.pid()) - c0;
    }
    auto mean = [](const std::vector<double>& v, int from, int to) {
      return std::accumulate(v.begin() + from, v.begin() + to + 1, 0.0) / (to - from + 1);
    };
    const int tail = n - 49;
    std::printf("\nthe same 200 KB request %d times (relay answering at once): CPU per request %.2f ms at "
                "requests 2-51, %.2f ms at %d-%d (ratio %.2f; target <= 1.2), time %.1f -> %.1f ms\n",
                n, mean(cpu, 2, 51), mean(cpu, tail, n), tail, n, mean(cpu, tail, n) / mean(cpu, 2, 51),
                mean(ms, 2, 51), mean(ms, tail, n));
  }

  // -- 32 clients, relay answering at once
  {
    SetRelayMode(relay, "at-once");
    const std::string body = RelayBody(2048);
    std::atomic<int64_t> done{0}, bad{0};
    std::atomic<bool> stop{false};
    RelayStats s0 = ReadRelayStats(relay);
    double cpu0 = CPUMs(inst.pid());
    auto t = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) {
      clients.emplace_back([&] {
        while (!stop) {
          std::string out = Post(url, body);
          if (out.find(kRelayAnswerEnd) == std::string::npos && ++bad == 1) {
            std::fprintf(stderr, "first answer that was not the relay's (%zu bytes): %.600s\n", out.size(),
                         out.c_str());
          }
          ++done;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(quick ? 1 : 4));
    stop = true;
    for (auto& c : clients) c.join();
    double secs = Ms(t) / 1000.0;
    RelayStats s1 = ReadRelayStats(relay);
    std::printf("\n32 clients, %.1f KiB, relay answering at once: %.0f complete streams/s (target >= 3,000), "
                "cpu %.3f ms/request, %.3f relay connections/request, %lld failed\n",
                static_cast<double>(body.size()) / 1024.0, static_cast<double>(done) / secs,
                (CPUMs(inst.pid()) - cpu0) / static_cast<double>(done),
                static_cast<double>(s1.connections - s0.connections) / static_cast<double>(s1.posts - s0.posts),
                static_cast<long long>(bad.load()));
    failures += static_cast<int>(bad.load());
  }

  // -- a long session with fetches through the tunnel
  {
    SetRelayMode(relay, "fetch");
    // A fetch crosses threads eight times, and right after the 32-client
    // burst those wake-ups are faster for a while (idle CPUs still poll
    // before they halt): turn 10 would be timed on a faster machine than
    // turn 1,000. The session starts once the machine has settled.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int turns = quick ? 200 : 1000;
    std::vector<double> ms(turns + 1), cpu(turns + 1), mib(turns + 1), fetchMs(turns + 1), fetches(turns + 1);
    std::vector<double> firstMs(turns + 1), laterMs(turns + 1);  // a turn's first fetch; the mean of the others
    const std::string session = "[bench long session]";
    for (int i = 1; i <= turns; ++i) {
      const std::string body = RelayBody(0, static_cast<size_t>(i), session);
      mib[i] = MiB(body.size());
      double c0 = CPUMs(inst.pid());
      ms[i] = proxyPost(body);
      cpu[i] = CPUMs(inst.pid()) - c0;
      RelayStats s = ReadRelayStats(relay);
      fetches[i] = static_cast<double>(s.lastFetches);
      fetchMs[i] = s.lastFetchMs;
      firstMs[i] = s.lastFetches > 0 ? s.lastFirstMs : -1;
      laterMs[i] = s.lastFetches > 1 ? s.lastLaterMs / static_cast<double>(s.lastFetches - 1) : -1;
    }
    RelayStats s = ReadRelayStats(relay);
    // Means over the ten turns up to `at`.
    auto around = [&](const std::vector<double>& v, int at) {
      int from = std::max(1, at - 9);
      return std::accumulate(v.begin() + from, v.begin() + at + 1, 0.0) / (at - from + 1);
    };
    auto perFetch = [&](int at) {
      int from = std::max(1, at - 9);
      double f = std::accumulate(fetches.begin() + from, fetches.begin() + at + 1, 0.0);
      double t = std::accumulate(fetchMs.begin() + from, fetchMs.begin() + at + 1, 0.0);
      return f > 0 ? t / f : 0.0;
    };
    std::printf("\nlong session, %d requests with fetches through the tunnel (%lld fetches, %lld failed); means "
                "of the ten turns up to each:\n", turns, static_cast<long long>(s.fetches),
                static_cast<long long>(s.missing));
    std::printf("%6s %9s %9s %9s %9s %9s %11s\n", "turn", "MiB", "ms", "cpu_ms", "ms/MiB", "fetches", "ms/fetch");
    std::vector<int> marks = {10, 100, 250, 500, 750, 1000};
    if (std::find(marks.begin(), marks.end(), turns) == marks.end()) marks.push_back(turns);
    for (int at : marks) {
      if (at > turns) continue;
      std::printf("%6d %9.3f %9.2f %9.2f %9.2f %9.1f %11.3f\n", at, around(mib, at), around(ms, at), around(cpu, at),
                  around(ms, at) / around(mib, at), around(fetches, at), perFetch(at));
    }
    if (turns >= 10) {
      std::printf("turn %d against turn 10: time per request %.2f, CPU per request %.2f, time per MiB %.2f, "
                  "time per fetch %.2f (target <= 1.2 for time per fetch; the requests grow, so CPU per request is held "
                  "to its target by the same request repeated, above)\n",
                  turns, around(ms, turns) / around(ms, 10), around(cpu, turns) / around(cpu, 10),
                  (around(ms, turns) / around(mib, turns)) / (around(ms, 10) / around(mib, 10)),
                  perFetch(turns) / perFetch(10));
    }
    // A turn's few fetches take half a millisecond each, so a mean of ten
    // turns moves by a fifth from run to run: the median turn of fifty as well.
    if (turns >= 100) {
      // The median over turns from..to of a figure per turn (-1: none).
      auto medianOf = [](const std::vector<double>& of, int from, int to) {
        std::vector<double> v;
        for (int i = from; i <= to; ++i) {
          if (of[i] >= 0) v.push_back(of[i]);
        }
        return Pct(v, 50);
      };
      std::vector<double> perFetchOfTurn(turns + 1, -1);
      for (int i = 1; i <= turns; ++i) {
        if (fetches[i] > 0) perFetchOfTurn[i] = fetchMs[i] / fetches[i];
      }
      const double early = medianOf(perFetchOfTurn, 2, 51), late = medianOf(perFetchOfTurn, turns - 49, turns);
      std::printf("time per fetch, median turn of %d-%d against 2-51: %.3f / %.3f ms = %.2f\n", turns - 49, turns,
                  late, early, late / early);
      // Where a difference lies: the first fetch of a turn comes after the
      // whole request was read, parsed and posted, with the tunnel's threads
      // idle meanwhile (longer for a larger request); the later ones follow
      // each other.
      const double firstEarly = medianOf(firstMs, 2, 51), firstLate = medianOf(firstMs, turns - 49, turns);
      const double laterEarly = medianOf(laterMs, 2, 51), laterLate = medianOf(laterMs, turns - 49, turns);
      std::printf("  a turn's first fetch (with the binding's announcement): %.3f / %.3f ms = %.2f; "
                  "its later fetches: %.3f / %.3f ms = %.2f\n",
                  firstLate, firstEarly, firstLate / firstEarly, laterLate, laterEarly, laterLate / laterEarly);
      // The same session's turns 2-51 once more, after the last: its store
      // now holds every turn, but each request is small again. What a fetch
      // costs then tells the session's length from the request's size
      // (a large request just handled leaves both processes' caches cold).
      std::vector<double> again;
      for (int i = 2; i <= 51; ++i) {
        (void)proxyPost(RelayBody(0, static_cast<size_t>(i), session));
        RelayStats r = ReadRelayStats(relay);
        if (r.lastFetches > 0) again.push_back(r.lastFetchMs / static_cast<double>(r.lastFetches));
      }
      const double control = Pct(again, 50);
      std::printf("the same session's turns 2-51 sent again after turn %d: median turn %.3f ms per fetch, "
                  "%.2f of the first time\n", turns, control, control / early);
    }
  }

  RelayStats all = ReadRelayStats(relay);
  std::printf("\nrelay connections the proxy opened: %lld for %lld posts (%.4f per request)\n",
              static_cast<long long>(all.connections), static_cast<long long>(all.posts),
              static_cast<double>(all.connections) / static_cast<double>(std::max<int64_t>(1, all.posts)));
  Proc mem = Memory(inst.pid());
  std::printf("memory: RSS %.1f MiB, peak %.1f MiB\n", mem.rss_mib, mem.hwm_mib);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("memory after 3 s without requests: RSS %.1f MiB\n", Memory(inst.pid()).rss_mib);
  std::printf("answers that were not the relay's whole stream: %d\n", failures);
  inst.Stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vornami

int main(int argc, char** argv) {
  using namespace vornami;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path-to-vornami> [--quick|--small|--large|--relay|--loop KiB SECONDS]\n",
                 argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  logx::SetSink([](std::string_view) {});
  bool relayMode = false, relayQuick = false;
  for (int i = 2; i < argc; ++i) {
    relayMode = relayMode || std::string_view(argv[i]) == "--relay";
    relayQuick = relayQuick || std::string_view(argv[i]) == "--quick";
  }
  if (relayMode) return RunRelay(argv[1], relayQuick);
  Bench b;
  b.quick = argc > 2 && std::string_view(argv[2]) == "--quick";
  // Only the 1 MB and 10 MB requests: for a profiler.
  const bool largeOnly = argc > 2 && std::string_view(argv[2]) == "--large";
  // Only the latency and 32-client runs.
  const bool smallOnly = argc > 2 && std::string_view(argv[2]) == "--small";
  b.ollama = StartFakeOllama();
  const int reps = b.quick ? 50 : 300;

  // --loop KiB SECONDS: one request size sent for that long, for a profiler
  // attached to the printed pid.
  if (argc > 2 && std::string_view(argv[2]) == "--loop") {
    const int kib = argc > 4 ? std::atoi(argv[3]) : 0;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 0;
    if (kib <= 0 || seconds <= 0) {
      std::fprintf(stderr, "--loop takes a request size in KiB and a number of seconds, both above 0\n");
      return 2;
    }
    char ltmpl[] = "/tmp/vornami-shipped-XXXXXX";
    if (::mkdtemp(ltmpl) == nullptr) return 1;
    Instance inst(argv[1], fs::path(ltmpl) / "home", b.ollama);
    inst.Start();
    const std::string body = AgentBody(static_cast<size_t>(kib) * 1024);
    (void)b.Run(inst.Url("/v1/messages"), body, 20, 0, true);
    std::printf("pid %d\n", inst.pid());
    std::fflush(stdout);
    const double cpu0 = CPUMs(inst.pid());
    const auto t = Clock::now();
    int n = 0;
    do {
      (void)b.Run(inst.Url("/v1/messages"), body, 1, 0, true);
      ++n;
    } while (Ms(t) < seconds * 1000.0);
    std::printf("%d requests of %.1f KiB: cpu %.3f ms/request, wall %.3f ms/request\n", n, body.size() / 1024.0,
                (CPUMs(inst.pid()) - cpu0) / n, Ms(t) / n);
    inst.Stop();
    std::error_code ec;
    fs::remove_all(ltmpl, ec);
    return b.failures == 0 ? 0 : 1;
  }

  char tmpl[] = "/tmp/vornami-shipped-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  fs::path work = tmpl;

  std::printf("vornami as shipped: %s\n", argv[1]);
  PrintMachine();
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
  // The program hands its kept heap back after a quiet second; the server's
  // idle connection threads (their stacks and allocation caches) end after
  // 30 s.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("memory after them and 3 s without requests: RSS %.1f MiB\n", Memory(inst.pid()).rss_mib);
  std::this_thread::sleep_for(std::chrono::seconds(32));
  std::printf("memory after 35 s without requests: RSS %.1f MiB (target <= 35)\n", Memory(inst.pid()).rss_mib);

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
    // Each size above ran once, in order, so a slow spell of this machine
    // reads as a step. Two sizes alternated many times give the cost of the
    // MiB between them without that: each is sent twice in a row and the
    // second measured, its contents all carried from the first.
    auto added = [&](size_t ta, size_t tb) {
      const std::string A = testutil::AgentRequest({.turns = ta}), B = testutil::AgentRequest({.turns = tb});
      std::vector<double> ca, cb;
      for (int round = 0; round < 12; ++round) {
        for (int w = 0; w < 2; ++w) {
          const std::string& body = w ? B : A;
          (void)b.Run(inst.Url("/v1/messages"), body, 1, 0, true);
          const double c0 = CPUMs(inst.pid());
          (void)b.Run(inst.Url("/v1/messages"), body, 1, 0, true);
          (w ? cb : ca).push_back(CPUMs(inst.pid()) - c0);
        }
      }
      return (Pct(cb, 50) - Pct(ca, 50)) / (MiB(B.size()) - MiB(A.size()));
    };
    const double early = added(50, 100), late = added(150, 200);
    std::printf("CPU per added MiB, two sizes alternated: turns 50 and 100 %.1f ms, 150 and 200 %.1f ms "
                "(ratio %.2f)\n", early, late, late / early);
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

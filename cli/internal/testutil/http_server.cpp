/*
 * Runs an httplib server on its own thread and passes requests to one catch-all function,
 * State::Dispatch, which records them and picks a handler from a route list that may change while
 * serving. One mutex guards routes, records and the stopping flag. Streamed bodies are produced
 * later, when httplib calls the content provider, and wait through State::Sleep. Stop raises the
 * flag and wakes those waits before it joins the thread, so a sleeping handler cannot block
 * shutdown.
 */
#include "testutil/http_server.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "httpserve/server.h"

namespace vornami::testutil {
namespace {

struct Route {
  std::string method;
  std::string exact;
  std::shared_ptr<RE2> regex;  // set when the pattern is a regular expression
  TestServer::Handler handler;

  bool Matches(const std::string& m, const std::string& path) const {
    // A GET route also answers HEAD; a HEAD route does not answer GET.
    if (m != method && !(m == "HEAD" && method == "GET")) return false;
    return regex ? RE2::FullMatch(path, *regex) : path == exact;
  }
};

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // A header sent twice gives the first value in the map's order. One sent with an empty value
    // looks absent here; HasHeader tells the two apart.
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

RecordedRequest RecordOf(const httplib::Request& req) {
  RecordedRequest r{req.method, req.path, "", req.headers, req.body, req.remote_port, req.target};
  // The query is cut from the raw target: "/stream?x=1" gives "x=1", and a bare trailing "?" gives
  // the same empty string as no query.
  auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  return r;
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::EqualFold(h.first, name); });
}

struct TestServer::State {
  std::unique_ptr<httplib::Server> owned = httpserve::NewServer();
  httplib::Server& server = *owned;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;
  bool keep_requests = true;

  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      // The lock covers only recording and lookup. The handler is copied out and runs unlocked,
      // because it may call Sleep or requests(), which take this mutex, and a Handle call
      // meanwhile may move the routes in memory.
      std::lock_guard lock(mu);
      if (keep_requests) recorded.push_back(RecordOf(req));
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->Matches(req.method, req.path)) {
          handler = it->handler;
          break;
        }
      }
    }
    if (!handler) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    handler(req, res);
  }

  // Waits up to `d`; false once the server is stopping.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, so a full wait gives true and a stop gives false.
    // The predicate is tested first, so a Sleep begun after Stop returns without waiting.
    return !stopped_cv.wait_for(lock, d, [this] { return stopping; });
  }
};

namespace {

class SinkWriter final : public StreamWriter {
 public:
  using Sleeper = std::function<bool(std::chrono::milliseconds)>;
  SinkWriter(httplib::DataSink& sink, Sleeper sleep) : sink_(sink), sleep_(std::move(sleep)) {}

  bool Write(std::string_view data) override {
    // Tested before the empty case, so an empty write still reports a lost client.
    if (!sink_.is_writable()) return false;
    if (data.empty()) return true;
    return sink_.write(data.data(), data.size());
  }
  bool Sleep(std::chrono::milliseconds d) override { return sleep_(d); }
  void Stall() override {
    // An hour that passes in full returns true and starts another; only the stop ends the loop.
    while (sleep_(std::chrono::hours(1))) {
    }
  }

 private:
  httplib::DataSink& sink_;
  Sleeper sleep_;
};

}  // namespace

TestServer::TestServer() : state_(std::make_shared<State>()) {
  auto& srv = state_->server;
  // The accept loop starts once the server's task queue exists.
  auto accepting = std::make_shared<std::atomic<bool>>(false);
  // Wraps the server's own factory; make copies it before the assignment replaces it.
  srv.new_task_queue = [accepting, make = srv.new_task_queue] {
    auto* queue = make();
    *accepting = true;
    return queue;
  };
  // Kept-alive connections a test leaves open end soon after it; not at
  // once, which would drop a client's next request on a busy machine.
  srv.set_keep_alive_timeout(1);
  // As the servers it stands for (Go's net/http) do: without it, the
  // second small write of a stream waits for the client's delayed ACK.
  srv.set_tcp_nodelay(true);
  // A raw pointer, because the lambda is stored in the server that State owns: a shared_ptr here
  // would form a cycle and State would never be freed.
  State* st = state_.get();
  auto dispatch = [st](const httplib::Request& req, httplib::Response& res) { st->Dispatch(req, res); };
  // httplib sees only these catch-alls. The real routes sit in State, where Handle can add them
  // under the mutex during serving.
  srv.Get(".*", dispatch);
  srv.Post(".*", dispatch);
  srv.Put(".*", dispatch);
  srv.Patch(".*", dispatch);
  srv.Delete(".*", dispatch);
  srv.Options(".*", dispatch);
  auto port = httpserve::Bind(srv, "127.0.0.1", 0);
  // Thrown before the thread starts: the destructor does not run for a half-built object, and
  // destroying a joinable std::thread would terminate the process.
  if (!port) throw std::runtime_error("testutil: cannot bind a loopback port: " + port.error().message());
  port_ = *port;
  // Set if listening returns without ever creating a task queue; otherwise the wait below would
  // spin forever.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  state_->thread = std::thread([st, ended] {
    st->server.listen_after_bind();
    *ended = true;
  });
  // stop() is a no-op until the accept loop runs: wait for it, or a quick
  // Stop() would leave the thread blocked in accept for good.
  while (!*accepting && !*ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TestServer::~TestServer() { Stop(); }

void TestServer::Stop() {
  {
    // Set under the mutex, so a sleeper cannot test the flag, miss the notify and then wait its
    // full time.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->stopped_cv.notify_all();
  state_->server.stop();
  // No longer joinable after the first join, so the destructor may follow an explicit Stop.
  if (state_->thread.joinable()) state_->thread.join();
}

std::string TestServer::url() const { return "http://" + host_port(); }

std::string TestServer::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

void TestServer::Handle(std::string method, std::string pattern, Handler handler) {
  Route route{std::move(method), "", nullptr, std::move(handler)};
  // One special character is enough, even a dot: "/api/version" is compared as text, but "/v1.0"
  // becomes a regex that also matches "/v1x0".
  if (pattern.find_first_of("^$.*+?()[]{}|\\") != std::string::npos) {
    route.regex = std::make_shared<RE2>(pattern);
    if (!route.regex->ok()) throw std::invalid_argument("testutil: bad route pattern " + pattern);
  } else {
    route.exact = std::move(pattern);
  }
  std::lock_guard lock(state_->mu);
  state_->routes.push_back(std::move(route));
}

void TestServer::Get(std::string pattern, Handler handler) { Handle("GET", std::move(pattern), std::move(handler)); }
void TestServer::Post(std::string pattern, Handler handler) { Handle("POST", std::move(pattern), std::move(handler)); }
void TestServer::Put(std::string pattern, Handler handler) { Handle("PUT", std::move(pattern), std::move(handler)); }
void TestServer::Delete(std::string pattern, Handler handler) {
  Handle("DELETE", std::move(pattern), std::move(handler));
}

void TestServer::Reply(std::string method, std::string pattern, int status, std::string body,
                       std::string content_type) {
  Handle(std::move(method), std::move(pattern),
         [status, body = std::move(body), content_type = std::move(content_type)](
             const httplib::Request&, httplib::Response& res) {
           res.status = status;
           res.set_content(body, content_type);
         });
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

void TestServer::KeepRequests(bool keep) {
  std::lock_guard lock(state_->mu);
  state_->keep_requests = keep;
}

size_t TestServer::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded.size();
}

void TestServer::StreamBody(httplib::Response& res, std::string content_type, StreamFn fn) {
  State* st = state_.get();
  // On the heap because the lambda's captures are const and std::function may copy it; all copies
  // must share one flag.
  auto started = std::make_shared<bool>(false);
  res.set_chunked_content_provider(
      content_type, [st, fn = std::move(fn), started](size_t, httplib::DataSink& sink) {
        if (*started) {  // called again only if done() was not reached
          sink.done();
          return true;
        }
        *started = true;
        SinkWriter writer(sink, [st](std::chrono::milliseconds d) { return st->Sleep(d); });
        if (!fn(writer)) return false;
        sink.done();
        return true;
      });
}

void TestServer::StreamChunks(httplib::Response& res, std::string content_type,
                              std::vector<std::string> chunks, std::chrono::milliseconds gap) {
  StreamBody(res, std::move(content_type), [chunks = std::move(chunks), gap](StreamWriter& w) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      // Three chunks with a 5 ms gap wait before the second and third, 10 ms in all. A stop or
      // lost client returns false, which cuts the body short.
      if (i > 0 && gap.count() > 0 && !w.Sleep(gap)) return false;
      if (!w.Write(chunks[i])) return false;
    }
    return true;
  });
}

bool TestServer::Sleep(std::chrono::milliseconds d) { return state_->Sleep(d); }

httplib::Server& TestServer::server() { return state_->server; }

}  // namespace vornami::testutil

// A loopback HTTP server for tests: cpp-httplib on 127.0.0.1 with a free
// port, serving on its own thread until destroyed. Handlers may be added at
// any time; requests are recorded so tests can check what a client sent.
//
//   testutil::TestServer server;
//   server.Post("/api/chat", [](const httplib::Request& req, httplib::Response& res) {
//     testutil::TestServer::StreamBody(res, "application/x-ndjson", [](testutil::StreamWriter& w) {
//       return w.Write("{\"a\":1}\n") && w.Sleep(50ms) && w.Write("{\"done\":true}\n");
//     });
//   });
//   client.Do(ctx, {.method = "POST", .url = server.url() + "/api/chat"});
//
// Includes httplib: for tests only.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vornami::testutil {

// Writes a streamed (chunked) response body piece by piece.
class StreamWriter {
 public:
  // Sends `data` at once; false when the client went away or the server stops.
  virtual bool Write(std::string_view data) = 0;
  // Waits `d`; returns false early when the server stops (so a stalled
  // stream never holds up the server's shutdown).
  virtual bool Sleep(std::chrono::milliseconds d) = 0;
  // Waits until the server stops: a stream that never sends again.
  virtual void Stall() = 0;

 protected:
  ~StreamWriter() = default;
};

// Returning true ends the body cleanly; false cuts the connection without
// the closing chunk (a server dying mid-stream).
using StreamFn = std::function<bool(StreamWriter&)>;

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw "a=1&b=2", empty when none
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;  // tells connections apart
  std::string target{};  // the request target as sent: path still escaped, query included

  // Case-insensitive; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// What a test server records of a request.
RecordedRequest RecordOf(const httplib::Request& req);

// Threads: handlers run on the server's threads while the test thread adds
// routes and reads the recorded requests; one mutex guards both lists.
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Starts serving at once; aborts the test (gtest fatal failure is not
  // possible in a constructor, so it throws) when no port can be bound.
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // "127.0.0.1:<port>"
  std::string host_port() const;

  // `pattern` is an exact path or, when it holds regex characters, an RE2
  // pattern that must match the whole path. Later registrations win.
  void Get(std::string pattern, Handler handler);
  void Post(std::string pattern, Handler handler);
  void Put(std::string pattern, Handler handler);
  void Delete(std::string pattern, Handler handler);
  void Handle(std::string method, std::string pattern, Handler handler);

  // Shorthands for fixed responses.
  void Reply(std::string method, std::string pattern, int status, std::string body,
             std::string content_type = "application/json");

  // Requests received so far (every method and path, matched or not).
  std::vector<RecordedRequest> requests() const;
  // Whether requests are recorded (from now on); on by default. A benchmark's
  // server answering thousands of requests keeps none.
  void KeepRequests(bool keep);
  size_t request_count() const;

  // Makes `res` a chunked body produced by `fn` on the serving thread.
  // The writer's Sleep and Stall end when this server stops.
  void StreamBody(httplib::Response& res, std::string content_type, StreamFn fn);
  // Sends `chunks` one by one with `gap` before each but the first.
  void StreamChunks(httplib::Response& res, std::string content_type,
                    std::vector<std::string> chunks, std::chrono::milliseconds gap);

  // Waits `d` inside a handler; returns false early when the server stops,
  // so a handler that holds back its answer never delays the shutdown.
  bool Sleep(std::chrono::milliseconds d);

  // Stops serving and joins the thread; idempotent.
  void Stop();

  // Direct access for what the helpers above do not cover.
  httplib::Server& server();

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace vornami::testutil

// Responses written as a handler goes, the way the proxy, the chat gateway
// and the sub-agent runs stream their answers:
//
//   server->Post("/v1/messages", httpserve::Adapt(
//       [](const base::Context& ctx, const httplib::Request& req, httpserve::ResponseWriter& w) {
//         w.SetHeader("Content-Type", "text/event-stream");
//         w.WriteHeader(200);
//         w.Write("event: ping\ndata: {\"type\":\"ping\"}\n\n");
//         w.Flush();  // the bytes leave now
//       }));
//
// A handler sets headers, sends a status once, writes body bytes and
// flushes, and may End the answer before it returns; `ctx` ends when the
// client goes away. RecordingResponse keeps
// everything in memory (tests, in-process callers); DiscardResponse drops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vornami::httpserve {

// One HTTP response. Implementations lock themselves, so a request's handler
// and the tasks it starts (keep-alive senders) may write from their own
// threads; a caller whose writes must stay together holds a lock of its own.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets a header, replacing one of the same name (any case); ignored once
  // the status was sent.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Sends the status and the headers; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes, sending status 200 first when no status was sent.
  // False once the client is gone: the bytes are lost.
  virtual bool Write(std::string_view data) = 0;
  // Whether Flush pushes bytes to the client; a response that cannot flush
  // cannot carry a stream.
  virtual bool CanFlush() const = 0;
  // Pushes everything written so far to the client (sending status 200 first
  // when no status was sent).
  virtual void Flush() = 0;
  // The client has gone away: its connection closed or a write failed.
  virtual bool ClientGone() const = 0;
  // Ends the answer now: what was written leaves together with the end of
  // the body, so the client is done while the handler goes on with its own
  // bookkeeping. Later writes are dropped (Write reports false). A writer
  // that sends nothing before its owner is done keeps writing as before.
  virtual void End() {}
};

// Keeps the response in memory. Safe to use from several threads.
class RecordingResponse final : public ResponseWriter {
 public:
  explicit RecordingResponse(bool can_flush = true) : can_flush_(can_flush) {}

  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool CanFlush() const override { return can_flush_; }
  void Flush() override;
  bool ClientGone() const override;
  void End() override;

  // From now on writes fail, as after the client hung up.
  void SetClientGone();
  bool ended() const;

  // 0 until a status was sent.
  int status() const;
  // A header's value as sent (or as set, while no status was sent); empty
  // when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> Headers() const;
  std::string body() const;
  // The body up to the last flush (all of it once ended): what a client
  // has received.
  std::string sent() const;
  int flushes() const;
  // Waits until the body holds `text` or `timeout` passed; the test of a
  // writer running on another thread.
  bool WaitForBody(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  void SendHeaderLocked(int status);

  const bool can_flush_;
  mutable std::mutex mu_;  // guards every member below
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  size_t sent_ = 0;  // body bytes up to the last flush
  bool gone_ = false;
  bool ended_ = false;
};

// Accepts every write and keeps nothing: the response of a run whose output
// nobody reads (a local sub-agent). Its writes always succeed.
class DiscardResponse final : public ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int) override {}
  bool Write(std::string_view) override { return true; }
  bool CanFlush() const override { return true; }
  void Flush() override {}
  bool ClientGone() const override { return false; }
};

// A handler that writes its answer through a ResponseWriter.
using Handler =
    std::function<void(const base::Context& ctx, const httplib::Request& req, ResponseWriter& w)>;

// The cpp-httplib handler that runs `handler` on the server's thread: a
// handler that returns without flushing gets one plain response (with its
// length); the first Flush (or a large body) turns the answer into a chunked
// stream, each later Flush sending what was written since as one chunk
// straight to the connection. `ctx` derives from `parent` and is cancelled
// as soon as the client goes away (one thread watches every connection
// whose handler runs, also before anything was sent), after which writes
// fail at once. The server manages Connection, Keep-Alive, Content-Length
// and Transfer-Encoding itself; a handler's values for them are dropped.
// Only servers made with NewServer stream: on others the answer goes out
// whole when the handler returns.
std::function<void(const httplib::Request&, httplib::Response&)> Adapt(
    Handler handler, base::Context parent = base::Context::Background());

}  // namespace vornami::httpserve

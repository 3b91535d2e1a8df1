// Scripted HTTP answers for the fakes built on TestServer (the fake Ollama,
// the fake relay): a reply is a status, headers and a body written in
// steps, with the faults a client must survive (late headers, a hang, a
// pause, a stall, a cut). ReplyRoutes queues replies per path and writes
// them into a response.
//
//   testutil::ReplyRoutes routes;
//   routes.Queue("/v1/messages", testutil::FakeReply::Events()
//                                    .Raw("event: x\ndata: {}\n\n")
//                                    .Pause(50ms)
//                                    .Cut());
//   // in a TestServer handler:
//   if (auto reply = routes.Next(rec.path)) routes.Send(server, rec, std::move(*reply), res);
//
// Includes httplib: for tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testutil/http_server.h"

namespace vornami::testutil {

// Counts and durations of the final line of a chat or generate answer.
struct DoneStats {
  std::string done_reason = "stop";
  int64_t prompt_eval_count = 10;
  int64_t eval_count = -1;  // -1: one per streamed piece
  int64_t total_duration = 5'000'000'000;  // nanoseconds
  int64_t load_duration = 100'000'000;
  int64_t prompt_eval_duration = 1'000'000'000;
  int64_t eval_duration = 4'000'000'000;
};

// One scripted answer: status, headers, then a body written in steps.
class FakeReply {
 public:
  // A complete JSON body (application/json).
  static FakeReply Json(std::string body, int status = 200);
  // {"error": message} with the status, as Ollama reports failures.
  static FakeReply Error(int status, std::string message);
  // Any body with any content type.
  static FakeReply Text(int status, std::string body,
                        std::string content_type = "text/plain; charset=utf-8");
  // An NDJSON stream (chunked); add lines and faults with the steps below.
  static FakeReply Stream(int status = 200);
  // A server-sent event stream (chunked, text/event-stream); add its bytes
  // with Raw.
  static FakeReply Events(int status = 200);
  // Ollama's answers (defined with the fake Ollama).
  // A streamed chat answer: one chunk per piece, then the done line.
  static FakeReply ChatStream(std::vector<std::string> pieces, DoneStats stats = {});
  // A non-streamed chat answer: one object with the whole message.
  static FakeReply Chat(std::string content, DoneStats stats = {});
  // The same with thinking and structured tool calls in the message.
  struct ToolCall {
    std::string name;
    std::string arguments = "{}";  // JSON text; anything else is sent as a string
  };
  static FakeReply ChatMessage(std::string content, std::string thinking,
                               std::vector<ToolCall> calls, DoneStats stats = {});
  // The same for /api/generate ("response" in place of "message").
  static FakeReply GenerateStream(std::vector<std::string> pieces, DoneStats stats = {});
  static FakeReply Generate(std::string response, DoneStats stats = {});
  // A pull that downloads `total` bytes in two progress lines and succeeds.
  static FakeReply PullSuccess(int64_t total = 1000);
  // Built from the request when it arrives.
  static FakeReply From(std::function<FakeReply(const RecordedRequest&)> make);

  // Body steps, written in order.
  FakeReply& Line(std::string json);          // `json` + "\n"
  FakeReply& Raw(std::string bytes);          // as is: partial or malformed lines
  FakeReply& ErrorLine(std::string message);  // {"error": message} + "\n"
  FakeReply& Pause(std::chrono::milliseconds d);
  FakeReply& Stall();  // send nothing more until the fake stops
  FakeReply& Cut();    // drop the connection without ending the body

  // Before the status line.
  FakeReply& Delay(std::chrono::milliseconds d);
  FakeReply& Hang();  // never answer (until the fake stops)
  FakeReply& Header(std::string name, std::string value);

 private:
  friend class ReplyRoutes;
  struct Step {
    enum Kind { kWrite, kPause, kStall, kCut } kind;
    std::string data;
    std::chrono::milliseconds pause{0};
  };
  int status_ = 200;
  std::string content_type_ = "application/json; charset=utf-8";
  bool chunked_ = false;
  std::chrono::milliseconds delay_{0};
  bool hang_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<Step> steps_;
  // Chat and generate replies fill in the requested model.
  std::function<FakeReply(const RecordedRequest&)> make_;
};

// Replies by request path: each request takes the next queued reply of its
// path; once the queue is empty, the path's standing reply (if any).
// Threads: the test thread queues replies while the server's threads take
// them; mu_ guards both maps.
class ReplyRoutes {
 public:
  void Queue(std::string path, FakeReply reply);
  void SetAlways(std::string path, FakeReply reply);
  std::optional<FakeReply> Next(std::string_view path);

  // Writes `reply` (built from `rec` first when it is made per request)
  // into `res`. Its waits end when `server` stops.
  static void Send(TestServer& server, const RecordedRequest& rec, FakeReply reply,
                   httplib::Response& res);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<FakeReply>, std::less<>> queued_;
  std::map<std::string, FakeReply, std::less<>> always_;
};

}  // namespace vornami::testutil

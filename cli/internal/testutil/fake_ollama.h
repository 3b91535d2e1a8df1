// A scriptable fake Ollama server for tests of everything that talks to the
// local model server: the management client, the local road, the node,
// benchmarks and evaluation. It runs on 127.0.0.1 with a free port.
//
// Without a script it behaves like a small Ollama holding the models a test
// adds: /api/tags, /api/ps, /api/show, /api/pull, /api/copy, /api/delete,
// /api/version, /api/generate and /api/chat (NDJSON streams ending with a
// "done" line with counts and durations, or one JSON object when "stream" is
// false; {"error": ...} bodies with 4xx for unknown models), and the
// OpenAI-compatible /v1/models and /v1/chat/completions (server-sent events
// ending with "data: [DONE]" when "stream" is true). Like Ollama it
// keeps names with their tag: a model added, pulled or copied as "coder" is
// listed as "coder:latest", and "coder" finds it. A test scripts
// a route by queueing replies: each request to that path takes the next one;
// when the queue is empty the route falls back to the built-in behaviour (or
// to a reply set with Always). Every request is recorded
// (unless Options say otherwise).
//
//   testutil::FakeOllama ollama;
//   ollama.AddModel("qwen3:8b").SetVersion("0.12.3");
//   ollama.On("/api/pull")
//       .Reply(testutil::FakeReply::Stream()
//                  .Line(R"({"status":"pulling manifest"})")
//                  .Pause(50ms)
//                  .Raw("{not json\n")
//                  .Cut());                      // dies before "success"
//   ollama.On("/api/version").Reply(testutil::FakeReply::Json("{}").Hang());
//   ollama.On("/api/chat").Reply(testutil::FakeReply::ChatStream({"Hel", "lo"}));
//   ... call ollama.url() ...
//   EXPECT_EQ(ollama.Requests("/api/pull").size(), 1u);
//
// Includes httplib and nlohmann: for tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil/fake_reply.h"
#include "testutil/http_server.h"

namespace vornami::testutil {


// Lines of Ollama's answers, for tests that compose their own streams. A
// chunk line is ollama::ChatChunkLine with the current time.
std::string ChatChunkLine(std::string_view model, std::string_view content,
                          std::string_view thinking = "");
// One assistant chunk carrying a tool call; `arguments` is JSON text.
std::string ChatToolCallLine(std::string_view model, std::string_view name,
                             std::string_view arguments);
std::string ChatDoneLine(std::string_view model, const DoneStats& stats, int64_t pieces = 0);
std::string ErrorBody(std::string_view message);  // {"error":"..."}


// One installed model as the fake reports it.
struct FakeModel {
  std::string name;
  std::string family = "qwen3";
  std::string parameter_size = "8.2B";
  std::string quantization_level = "Q4_K_M";
  int64_t size = 5'225'388'164;
  std::string parameters = "stop \"<|im_end|>\"\ntemperature 0.6";
  std::string template_text = "{{ .Prompt }}";
  // "model_info" of /api/show; an empty object when not set.
  nlohmann::json model_info = nlohmann::json::object();
};

// Threads: requests are answered on the server's threads while the test
// thread scripts replies and reads requests; one mutex guards the state.
class FakeOllama {
 public:
  class Route {
   public:
    // Queues a reply for the next request to this path.
    Route& Reply(FakeReply reply);
    // The reply once the queue is empty (in place of the built-in one).
    Route& Always(FakeReply reply);

   private:
    friend class FakeOllama;
    Route(FakeOllama* owner, std::string path) : owner_(owner), path_(std::move(path)) {}
    FakeOllama* owner_;
    std::string path_;
  };

  struct Options {
    // False for a benchmark's fake: no request is kept (Requests() stays
    // empty), so answering costs no memory that grows with the run.
    bool keep_requests = true;
  };

  FakeOllama() : FakeOllama(Options{}) {}
  explicit FakeOllama(Options options);
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;

  // Built-in server state.
  FakeOllama& AddModel(std::string name);
  FakeOllama& AddModel(FakeModel model);
  // A model /api/pull can download (installed once the pull succeeds).
  FakeOllama& AddPullable(std::string name);
  FakeOllama& AddPullable(FakeModel model);
  FakeOllama& RemoveModel(std::string_view name);
  // Loaded, as /api/ps reports it (the name verbatim).
  FakeOllama& SetRunning(std::string name, int64_t size_vram, int64_t size);
  FakeOllama& SetVersion(std::string version);
  // What chat and generate answer by default, streamed word by word.
  FakeOllama& SetReplyText(std::string text);

  std::vector<std::string> InstalledModels() const;
  std::vector<std::string> RunningModels() const;

  Route On(std::string path);

  // Every request received, in order; or only those to `path`.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  // The body of a recorded request as JSON (null when it is not JSON).
  static nlohmann::json BodyJSON(const RecordedRequest& req);

  // Stops serving; stalled and hanging replies end. Idempotent.
  void Stop();

 private:
  struct State;
  void Serve(const httplib::Request& req, httplib::Response& res);
  FakeReply BuiltIn(const RecordedRequest& rec);
  FakeReply OpenAIChat(const RecordedRequest& rec);

  std::shared_ptr<State> state_;
  TestServer server_;
};

}  // namespace vornami::testutil

#include "cmd/mock_ollama.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/json.h"
#include "cmd/commands.h"
#include "httpserve/server.h"
#include "logx/logx.h"
#include "ollama/chat_lines.h"

namespace vornami::cmd {

namespace {

constexpr std::string_view kModel = "qwen3:8b";
constexpr std::array<std::string_view, 5> kGreeting = {"Hello", " from", " the", " vornami",
                                                       " network!"};
constexpr auto kPieceGap = std::chrono::milliseconds(50);

std::string PieceLine(std::string_view piece) {
  return ollama::ChatChunkLine({.model = std::string(kModel), .content = std::string(piece)}) +
         "\n";
}

std::string FinalLine() {
  base::json::Writer w;
  w.BeginObject()
      .Field("done", true)
      .Field("done_reason", "stop")
      .Field("eval_count", 5)
      .Field("eval_duration", 4000000000LL)
      .Key("message")
      .BeginObject()
      .Field("content", "")
      .Field("role", "assistant")
      .EndObject()
      .Field("model", kModel)
      .Field("prompt_eval_count", 10)
      .Field("prompt_eval_duration", 1000000000LL)
      .Field("total_duration", 5000000000LL)
      .EndObject();
  return w.Take() + "\n";
}

// Answers any method and body with the streamed greeting.
void HandleChat(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_chunked_content_provider("application/x-ndjson", [](size_t, httplib::DataSink& sink) {
    for (std::string_view piece : kGreeting) {
      std::string line = PieceLine(piece);
      if (!sink.write(line.data(), line.size())) return false;
      std::this_thread::sleep_for(kPieceGap);
    }
    std::string last = FinalLine();
    if (!sink.write(last.data(), last.size())) return false;
    sink.done();
    return true;
  });
}

}  // namespace

struct MockOllama::Impl {
  std::unique_ptr<httplib::Server> owned = httpserve::NewServer();
  httplib::Server& server = *owned;
  bool bound = false;
  // httplib ignores stop() until its accept loop runs; these close the gap.
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};
  std::atomic<bool> finished{false};
  // Held for a whole Shutdown: the destructor's own Shutdown waits for one
  // still running on another thread (whose stop() let Serve return).
  std::mutex shutdown_mu;
};

MockOllama::MockOllama(std::string addr) : addr_(std::move(addr)), impl_(std::make_unique<Impl>()) {
  auto& server = impl_->server;
  server.Get("/api/chat", HandleChat);
  server.Post("/api/chat", HandleChat);
  server.Put("/api/chat", HandleChat);
  server.Patch("/api/chat", HandleChat);
  server.Delete("/api/chat", HandleChat);
  server.Options("/api/chat", HandleChat);
}

MockOllama::~MockOllama() { Shutdown(); }

base::Result<int> MockOllama::Listen() {
  auto colon = addr_.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(fmt::format("listen tcp {}: missing port in address", addr_));
  }
  std::string host = addr_.substr(0, colon);
  int port = 0;
  std::string port_text = addr_.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return base::Fail(fmt::format("listen tcp {}: invalid port", addr_));
  }
  auto bound = httpserve::Bind(impl_->server, host, port);
  if (!bound) return base::Fail(bound.error());
  impl_->bound = true;
  return *bound;
}

base::Status MockOllama::Serve() {
  if (!impl_->bound) return base::Fail("mock ollama: serve before listen");
  impl_->serving = true;
  if (impl_->stopping) {
    httpserve::CloseUnserved(impl_->server);
    impl_->finished = true;
    return {};
  }
  bool ok = impl_->server.listen_after_bind();
  impl_->finished = true;
  if (!ok) return base::Fail(fmt::format("serve {}: accept failed", addr_));
  return {};
}

base::Status MockOllama::ListenAndServe() {
  if (auto port = Listen(); !port) return base::Fail(port.error());
  return Serve();
}

void MockOllama::Shutdown() {
  std::lock_guard lock(impl_->shutdown_mu);
  impl_->stopping = true;
  if (!impl_->serving) return;
  while (!impl_->server.is_running() && !impl_->finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
}

base::Status RunMockOllama(int port, const std::function<void(MockOllama&)>& listening) {
  // Checked before anything is logged: "listening" must only ever be true.
  if (port < 0 || port > 65535) {
    return base::Fail(fmt::format("invalid port {} (must be 1-65535, or 0 for a free port)", port),
                      base::ErrorCode::kInvalidArgument);
  }
  MockOllama server(fmt::format("127.0.0.1:{}", port));
  auto bound = server.Listen();
  if (!bound) return base::Fail(bound.error());
  logx::Printf("Mock Ollama listening on 127.0.0.1:{}", *bound);
  if (listening) listening(server);
  return server.Serve();
}

void AddMockOllamaCommand(Command& root) {
  Command& mock = root.AddCommand({
      .use = "mock-ollama",
      .short_help = "Start a mock Ollama server for testing",
      .run = [](Command& cmd, const Args&) -> base::Status {
        return RunMockOllama(cmd.GetInt("port"));
      },
      .hidden = true,
  });
  mock.Flags().Int("port", 11434, "Port for mock Ollama");
}

}  // namespace vornami::cmd

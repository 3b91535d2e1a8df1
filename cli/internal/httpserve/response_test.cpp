#include "httpserve/response.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "httpclient/httpclient.h"
#include "httpserve/server.h"

namespace vornami::httpserve {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Generous bounds for waits that end on an event; they only keep a broken
// build from hanging.
constexpr auto kEventually = 20s;

class Served {
 public:
  Served() : server_(NewServer()) {}
  ~Served() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  void Route(const std::string& path, Handler handler) {
    server_->Get(path, Adapt(std::move(handler)));
  }

  void Start() {
    auto port = Bind(*server_, "127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A raw connection that sends one request and can hang up at any moment.
int SendRaw(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadSome(int fd, std::string_view until) {
  std::string got;
  char buf[4096];
  while (got.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(RecordingResponseTest, KeepsStatusHeadersAndBodyAsAClientWouldSeeThem) {
  RecordingResponse w;
  EXPECT_EQ(w.status(), 0);
  w.SetHeader("content-type", "text/plain");
  w.SetHeader("Content-Type", "text/event-stream");  // replaces, any case
  EXPECT_TRUE(w.Write("a"));
  EXPECT_EQ(w.status(), 200);  // a write sends the status
  w.WriteHeader(500);          // too late
  w.SetHeader("X-Late", "1");  // too late
  w.Flush();
  EXPECT_TRUE(w.Write("b"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header("CONTENT-TYPE"), "text/event-stream");
  EXPECT_EQ(w.Header("X-Late"), "");
  EXPECT_EQ(w.Headers().size(), 1u);
  EXPECT_EQ(w.body(), "ab");
  EXPECT_EQ(w.flushes(), 1);

  w.SetClientGone();
  EXPECT_TRUE(w.ClientGone());
  EXPECT_FALSE(w.Write("c"));
  EXPECT_EQ(w.body(), "ab");
  EXPECT_FALSE(RecordingResponse(false).CanFlush());

  RecordingResponse ended;
  EXPECT_TRUE(ended.Write("x"));
  ended.End();
  EXPECT_TRUE(ended.ended());
  EXPECT_FALSE(ended.Write("y"));
  EXPECT_EQ(ended.body(), "x");
}

TEST(AdaptTest, AnUnflushedAnswerIsOnePlainResponse) {
  Served s;
  s.Route("/plain", [](const base::Context&, const httplib::Request& req, ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    w.SetHeader("Connection", "keep-alive");  // the server's to manage
    w.WriteHeader(418);
    w.Write(R"({"path":")" + req.path + "\"}");
  });
  s.Start();

  auto resp = httpclient::Client().Do(base::Context::Background(),
                                      {.method = "GET", .url = s.url("/plain")});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 418);
  EXPECT_EQ(resp->body, R"({"path":"/plain"})");
  EXPECT_EQ(httpclient::HeaderValue(resp->headers, "Content-Type"), "application/json");
  EXPECT_EQ(httpclient::HeaderValue(resp->headers, "Content-Length"), "17");
  EXPECT_EQ(httpclient::HeaderValue(resp->headers, "Transfer-Encoding"), std::nullopt);
  int connection_headers = 0;
  for (const auto& [name, value] : resp->headers) {
    if (name == "Connection") ++connection_headers;
  }
  EXPECT_LE(connection_headers, 1);
}

TEST(AdaptTest, EachFlushReachesTheClientWhileTheHandlerStillRuns) {
  Served s;
  std::promise<void> first_seen;
  auto seen = first_seen.get_future().share();
  std::atomic<bool> waited_ok{false};
  s.Route("/stream", [&, seen](const base::Context&, const httplib::Request&, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Write("one\n");
    w.Flush();
    // The handler goes on only once the client holds the first piece: the
    // flush must have sent it while the handler is still running.
    waited_ok = seen.wait_for(kEventually) == std::future_status::ready;
    w.Write("two\n");
    w.Flush();
  });
  s.Start();

  auto stream = httpclient::Client().Open(base::Context::Background(),
                                          {.method = "GET", .url = s.url("/stream")});
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ(httpclient::HeaderValue((*stream)->headers(), "Content-Type"), "text/event-stream");
  auto line = (*stream)->ReadLine();
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_EQ(**line, "one");
  first_seen.set_value();
  auto rest = (*stream)->ReadAll();
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(*rest, "two\n");
  EXPECT_TRUE(waited_ok);
}

TEST(AdaptTest, ALargeUnflushedBodyArrivesWhole) {
  Served s;
  const std::string piece(1000, 'x');
  s.Route("/big", [&](const base::Context&, const httplib::Request&, ResponseWriter& w) {
    for (int i = 0; i < 300; ++i) w.Write(piece);  // streamed once past 64 KiB
  });
  s.Start();
  auto resp = httpclient::Client().Do(base::Context::Background(),
                                      {.method = "GET", .url = s.url("/big")});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, std::string(300'000, 'x'));
}

// A client that hangs up ends the handler's context, whether the handler is
// streaming or has not written a byte yet, and later writes fail.
TEST(AdaptTest, AClientThatHangsUpCancelsTheHandler) {
  for (bool write_first : {true, false}) {
    SCOPED_TRACE(write_first ? "while streaming" : "before the first write");
    Served s;
    std::promise<bool> cancelled;
    std::promise<bool> write_after;
    s.Route("/wait", [&](const base::Context& ctx, const httplib::Request&, ResponseWriter& w) {
      if (write_first) {
        w.Write("started\n");
        w.Flush();
      }
      cancelled.set_value(!ctx.SleepFor(kEventually));
      w.Write("late\n");
      write_after.set_value(w.ClientGone() && !w.Write("later\n"));
    });
    s.Start();

    int fd = SendRaw(s.port(), "/wait");
    ASSERT_GE(fd, 0);
    if (write_first) {
      EXPECT_THAT(ReadSome(fd, "started"), HasSubstr("started"));
    }
    ::close(fd);
    auto c = cancelled.get_future();
    ASSERT_EQ(c.wait_for(kEventually), std::future_status::ready);
    EXPECT_TRUE(c.get());
    EXPECT_TRUE(write_after.get_future().get());
  }
}

// The bytes a streamed answer puts on the wire: the status line, the
// handler's headers with the server's own, each flush one chunk, then the
// end; the connection then serves the next request, or closes when the
// request asked for that.
TEST(AdaptTest, AStreamedAnswerOnTheWire) {
  Served s;
  s.Route("/sse", [](const base::Context&, const httplib::Request&, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    w.SetHeader("Cache-Control", "no-cache");
    w.SetHeader("Connection", "keep-alive");  // the server's to manage
    w.WriteHeader(200);
    w.Write("a");
    w.Write("b");
    w.Flush();
    w.Write("0123456789abcdefg");
    w.Flush();
    w.Flush();  // nothing new: no empty chunk, which would end the body
    w.Write("z");
  });
  s.Start();
  const std::string body = "2\r\nab\r\n11\r\n0123456789abcdefg\r\n1\r\nz\r\n0\r\n\r\n";

  int fd = SendRaw(s.port(), "/sse");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadSome(fd, "0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/event-stream\r\n"
            "Keep-Alive: timeout=5, max=1000\r\nTransfer-Encoding: chunked\r\n\r\n" +
                body);
  std::string again = "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()));
  EXPECT_EQ(ReadSome(fd, "\r\n0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\n"
            "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                body);
  char more;
  EXPECT_EQ(::recv(fd, &more, 1, 0), 0);  // closed after the answer
  ::close(fd);
}

// End puts the rest and the body's end on the wire at once: the client has
// the whole answer while the handler still runs, what the handler writes
// after it is dropped, and the connection then serves the next request.
TEST(AdaptTest, AnEndedAnswerIsCompleteBeforeTheHandlerReturns) {
  struct Case {
    const char* name;
    bool flush_first;
    const char* body;
  } cases[] = {
      {"ended while streaming", true, "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n"},
      {"ended before any flush", false, "3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    std::promise<void> client_done;
    auto done = client_done.get_future().share();
    std::atomic<bool> late_dropped{false}, saw_client{false};
    s.Route("/end", [&, done](const base::Context&, const httplib::Request& req, ResponseWriter& w) {
      w.SetHeader("Content-Type", "text/event-stream");
      w.Write("a");
      if (c.flush_first) w.Flush();
      w.Write("bc");
      w.End();
      late_dropped = !w.Write("late");
      w.Flush();
      if (req.get_header_value("Connection") != "close") {
        saw_client = done.wait_for(kEventually) == std::future_status::ready;
      }
    });
    s.Start();

    int fd = SendRaw(s.port(), "/end");
    ASSERT_GE(fd, 0);
    std::string got = ReadSome(fd, "0\r\n\r\n");
    EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n\r\n" + std::string(c.body)));
    client_done.set_value();
    std::string again = "GET /end HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()));
    std::string next = ReadSome(fd, "0\r\n\r\n");
    EXPECT_THAT(next, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(next, HasSubstr(c.body));
    char more;
    EXPECT_EQ(::recv(fd, &more, 1, 0), 0);  // nothing after the second answer
    ::close(fd);
    EXPECT_TRUE(saw_client);
    EXPECT_TRUE(late_dropped);
  }
}

TEST(AdaptTest, AThrowingHandlerAnswers500) {
  Served s;
  s.Route("/throw", [](const base::Context&, const httplib::Request&, ResponseWriter&) {
    throw std::runtime_error("boom");
  });
  s.Start();
  auto resp = httpclient::Client().Do(base::Context::Background(),
                                      {.method = "GET", .url = s.url("/throw")});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 500);
}

}  // namespace
}  // namespace vornami::httpserve

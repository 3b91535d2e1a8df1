/*
 * Exercises the HTTP client end to end against real loopback sockets: scripted plain HTTP servers,
 * TLS servers with certificates made for the test, and raw listeners that stay silent or hang up.
 * Buffered calls go through Do and streamed ones through Open, and the tests compare status, body,
 * headers, error code and exact error text. The timing tests pair a short limit with a much longer
 * server delay, so finishing early shows that the limit ended the call. Where a test runs its own
 * server or cancelling thread, results are generally gathered first and asserted after the join,
 * because a fatal assertion returns from the test at once.
 */
#include "httpclient/httpclient.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpserve/server.h"
#include "testutil/http_server.h"
#include "testutil/matchers.h"
#include "testutil/tls_cert.h"

namespace vornami::httpclient {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::ErrorCode;
using testutil::StreamWriter;
using testutil::TestServer;
using ::testing::HasSubstr;

using Clock = std::chrono::steady_clock;

// A loopback port with nothing listening on it.
int ClosedPort() {
  // The socket is bound but never put into listening state, so once it is closed a connect to the
  // port is refused rather than left hanging.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialised, so sin_port is 0 and bind lets the kernel pick a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname overwrites addr with the bound address, which is how the port the kernel chose
  // gets back here.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order, and callers build URLs from the host-order number.
  return ntohs(addr.sin_port);
}

// A loopback listener that completes TCP handshakes (the kernel does) but
// never accepts or answers. With `fill` it also fills its accept queue so
// that further connection attempts hang.
class SilentListener {
 public:
  // Binds to port 0 on loopback, listens with a backlog of 0 and reads the chosen port back. On
  // Linux a backlog of 0 still leaves room for one finished connection, which is why a single
  // client can connect when fill is false.
  explicit SilentListener(bool fill) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    // addr is reused after this for the filler connects, so it must hold the real port by then and
    // not the 0 it was bound with.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // One connection fills a queue of backlog 0 on Linux, and the other two attempts make sure it
    // is full. With fill false the loop condition fails at once and no filler is made.
    for (int i = 0; fill && i < 3; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise block this
      // constructor.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    // The non-blocking connects return before their handshakes finish; the pause lets them settle,
    // so that the queue is full before a test dials.
    if (fill) std::this_thread::sleep_for(50ms);
  }
  // Closes the fillers as well as the listener, which owns every descriptor it opened.
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Kept open for the listener's lifetime, since they are what occupies the accept queue.
  std::vector<int> fillers_;
};

// Accepts one connection, reads the request and closes without a word.
class HangUpServer {
 public:
  // The thread starts at once and blocks in accept, so a test can dial as soon as the constructor
  // returns. It serves one connection and then ends.
  HangUpServer() {
    thread_ = std::thread([this] {
      int c = ::accept(listener_.fd(), nullptr, nullptr);
      // Taken when the destructor shuts the listener down before a client has come.
      if (c < 0) return;
      // The request is read before the close, because closing a socket with unread data sends a
      // reset on Linux, and the client would then see a connection reset instead of a plain end of
      // stream.
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    });
  }
  ~HangUpServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    // The shutdown above wakes a thread still blocked in accept, so this join also returns when no
    // client ever connected. The descriptor itself is closed later, when listener_ is destroyed,
    // so the thread never uses a closed one.
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  // False leaves the accept queue empty, so the one client gets through to accept.
  SilentListener listener_{false};
  std::thread thread_;
};

TEST(HttpClientTest, ParseURLGivesTheTransportsView) {
  struct Case {
    std::string url;
    std::string scheme, host, port;  // empty scheme: refused
  };
  const std::vector<Case> cases = {
      {"HTTPS://Relay.Example.com/v1", "https", "Relay.Example.com", "443"},
      {"http://localhost:8080", "http", "localhost", "8080"},
      {"http://localhost@evil.com", "http", "evil.com", "80"},  // user info, not the host
      {"http://local%68ost", "http", "localhost", "80"},       // escapes decoded
      {"http://[::1]:9", "http", "[::1]", "9"},
      {"http://127.1", "http", "127.0.0.1", "80"},
      {"relay.example.com", "", "", ""},
      {"http://local host", "", "", ""},
  };
  for (const auto& c : cases) {
    auto parts = ParseURL(c.url);
    // A refused URL has no parts to compare, so the loop moves on before anything is dereferenced.
    if (c.scheme.empty()) {
      EXPECT_FALSE(parts) << c.url;
      continue;
    }
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
  }
  EXPECT_TRUE(ParseURL("https://u:pw@relay.example.com")->has_password);
}

// Answers are kept per thread: asking again, after other URLs pushed some
// out, gives what the first parse gave, and near-identical URLs never share.
TEST(HttpClientTest, ParseURLAnswersTheSameWhenAskedAgain) {
  // Neighbours differ in one element only, such as path, last port digit, scheme or user info, so
  // a lookup that ignored one of these would return another URL's parts. The last entry makes sure
  // a refusal is repeated too.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:11434/api/chat", "http://127.0.0.1:11434/api/tags",
      "http://127.0.0.1:11435/api/chat", "https://127.0.0.1:11434/api/chat",
      "http://u:pw@127.0.0.1:11434/api/chat", "http://LOCALHOST/api/chat",
      "http://[::1]:8080/", "not a url",
  };
  std::vector<std::optional<URLParts>> first;
  // These first answers, refusals included, are the reference for the rounds below.
  for (const auto& u : urls) first.push_back(ParseURL(u));
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < urls.size(); ++i) {
      // Even rounds go forwards and odd ones backwards. With 8 URLs, round 0 ends at index 7 and
      // round 1 starts there, so that URL is asked again at once, while index 0 comes back only
      // after all the others were asked in between.
      size_t k = round % 2 == 0 ? i : urls.size() - 1 - i;
      SCOPED_TRACE(urls[k]);
      auto again = ParseURL(urls[k]);
      ASSERT_EQ(again.has_value(), first[k].has_value());
      // Both answers are refusals here, as the assertion above has just shown them equal.
      if (!again) continue;
      EXPECT_EQ(again->scheme, first[k]->scheme);
      EXPECT_EQ(again->host, first[k]->host);
      EXPECT_EQ(again->port, first[k]->port);
      EXPECT_EQ(again->has_password, first[k]->has_password);
    }
  }
  // The rounds only compare answers with earlier answers, so they would also pass if the first
  // pass had mixed two URLs up. These fixed values rule that out.
  EXPECT_EQ(ParseURL("http://127.0.0.1:11435/api/chat")->port, "11435");
  EXPECT_EQ(ParseURL("https://127.0.0.1:11434/api/chat")->scheme, "https");
  EXPECT_TRUE(ParseURL("http://u:pw@127.0.0.1:11434/api/chat")->has_password);
  EXPECT_FALSE(ParseURL("http://127.0.0.1:11434/api/chat")->has_password);
}

// The handlers echo the method, headers and body they received, so the response shows what was
// really sent. The server's own request log then covers what an echo can't show, such as absent
// headers and the port each request came from.
TEST(HttpClientTest, BufferedRequestsCarryMethodHeadersAndBody) {
  TestServer server;
  server.Handle("POST", "/api/chat", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    // Copies a request header into the response, which tests both directions with one value.
    res.set_header("X-Echo", req.get_header_value("X-Token"));
    res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body,
                    "text/plain");
  });
  server.Handle("PUT", "/item", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("put " + req.body, "text/plain");
  });
  server.Handle("DELETE", "/item", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("deleted", "text/plain");
  });
  server.Reply("GET", "/api/tags", 200, R"({"models":[]})");

  Client client;
  auto ctx = Context::Background();

  auto post = client.Do(ctx, {.method = "POST",
                              .url = server.url() + "/api/chat",
                              .headers = {{"Content-Type", "application/json"}, {"X-Token", "t1"}},
                              .body = R"({"a":1})"});
  ASSERT_THAT(post, testutil::IsOk());
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, R"(POST application/json {"a":1})");
  // The server set X-Echo, so finding it as x-echo shows that the lookup ignores case.
  EXPECT_EQ(HeaderValue(post->headers, "x-echo"), "t1");
  EXPECT_FALSE(post->truncated);

  // No method is given, and the handler is registered for GET, so this also covers the default
  // method.
  auto get = client.Do(ctx, {.url = server.url() + "/api/tags"});
  ASSERT_THAT(get, testutil::IsOk());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, R"({"models":[]})");
  EXPECT_THAT(HeaderValue(get->headers, "Content-Type").value_or(""), HasSubstr("application/json"));
  // A missing header is nullopt, which keeps it apart from a header that is present but empty.
  EXPECT_EQ(HeaderValue(get->headers, "X-Missing"), std::nullopt);

  auto put = client.Do(ctx, {.method = "PUT", .url = server.url() + "/item", .body = "x"});
  ASSERT_THAT(put, testutil::IsOk());
  EXPECT_EQ(put->body, "put x");
  auto del = client.Do(ctx, {.method = "DELETE", .url = server.url() + "/item"});
  ASSERT_THAT(del, testutil::IsOk());
  EXPECT_EQ(del->body, "deleted");

  auto reqs = server.requests();
  // The log is in sending order: 0 is POST, 1 is GET, 2 is PUT and 3 is DELETE. The count is
  // asserted fatally because the checks below index into it.
  ASSERT_EQ(reqs.size(), 4u);
  // No body type the caller did not choose; no Expect stall.
  EXPECT_FALSE(reqs[2].HasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  // Sequential requests reuse the connection.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
}

// An HTTP failure status is a successful exchange, so callers have to look at status themselves;
// an error result means that no usable response came.
TEST(HttpClientTest, StatusCodesAreResponsesNotErrors) {
  TestServer server;
  for (int status : {204, 400, 401, 404, 429, 500, 503}) {
    // A 204 response carries no body, so its expected text is empty while the others keep theirs.
    server.Reply("GET", "/s" + std::to_string(status), status, status == 204 ? "" : "failure text");
  }
  Client client;
  for (int status : {204, 400, 401, 404, 429, 500, 503}) {
    auto resp = client.Do(Context::Background(), {.url = server.url() + "/s" + std::to_string(status)});
    ASSERT_THAT(resp, testutil::IsOk()) << status;
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->body, status == 204 ? "" : "failure text");

    // Open has to hand over a stream for the failure codes as well, so that the caller can still
    // read the error text from it.
    auto stream = client.Open(Context::Background(), {.url = server.url() + "/s" + std::to_string(status)});
    ASSERT_THAT(stream, testutil::IsOk()) << status;
    EXPECT_EQ((*stream)->status(), status);
  }
}

TEST(HttpClientTest, BodyOverTheLimitIsTruncated) {
  TestServer server;
  server.Reply("GET", "/big", 200, std::string(100000, 'x'), "text/plain");
  Client client;
  // The last argument caps the body: of 100000 bytes the first 1000 are returned, and truncated
  // tells the caller that the rest was dropped. Going over the limit is not an error here, unlike
  // an overlong line in ReadLine.
  auto resp = client.Do(Context::Background(), {.url = server.url() + "/big"}, 1000);
  ASSERT_THAT(resp, testutil::IsOk());
  EXPECT_TRUE(resp->truncated);
  EXPECT_EQ(resp->body, std::string(1000, 'x'));
  // The client is still usable afterwards.
  auto again = client.Do(Context::Background(), {.url = server.url() + "/big"});
  ASSERT_THAT(again, testutil::IsOk());
  EXPECT_EQ(again->body.size(), 100000u);
}

// Lines have to come out the same however the chunks cut them. The first chunk completes one line
// and starts {"b", which the second finishes with CRLF; "par" and "tial\r" join up, and the "\n"
// that completes that line end comes only with the next chunk, so the CR must be held back until
// then.
TEST(HttpClientTest, StreamedLines) {
  TestServer server;
  server.Get("/lines", [&](const httplib::Request&, httplib::Response& res) {
    // Line ends split across chunks, CRLF, an empty line, a last line without end.
    server.StreamChunks(res, "application/x-ndjson",
                        {"{\"a\":1}\n{\"b\"", ":2}\r\n", "\n", "par", "tial\r", "\nlast"}, 10ms);
  });
  Client client;
  auto stream = client.Open(Context::Background(), {.url = server.url() + "/lines"});
  ASSERT_THAT(stream, testutil::IsOk());
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ(HeaderValue((*stream)->headers(), "content-type"), "application/x-ndjson");
  std::vector<std::string> lines;
  for (;;) {
    auto line = (*stream)->ReadLine();
    ASSERT_THAT(line, testutil::IsOk());
    // The end of the body is a successful result holding no line. An empty line is a result
    // holding an empty string, so the two must not be confused.
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre(R"({"a":1})", R"({"b":2})", "", "partial", "last"));
  // Reading past the end reports the end again rather than an error, so a loop may safely call
  // once more.
  auto after = (*stream)->ReadLine();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// A reader learns whether its next line is already there: lines that arrived
// together are, one still on its way is not. The body counts as arrived only
// once nothing more is on its way.
TEST(HttpClientTest, LineBufferedTellsWhetherTheNextReadWaits) {
  TestServer server;
  server.Get("/lines", [&](const httplib::Request&, httplib::Response& res) {
    server.StreamBody(res, "application/x-ndjson", [](testutil::StreamWriter& w) {
      // "a" and "b" go out in one write, while "c" follows 100 ms later, long after the reader has
      // used up the first two.
      return w.Write("a\nb\n") && w.Sleep(100ms) && w.Write("c\n");
    });
  });
  Client client;
  auto stream = client.Open(Context::Background(), {.url = server.url() + "/lines"});
  ASSERT_THAT(stream, testutil::IsOk());
  std::vector<std::pair<std::string, bool>> got;  // each line, and whether the next was there
  std::vector<bool> arrived;                        // after each line but the last
  for (;;) {
    auto line = (*stream)->ReadLine();
    ASSERT_THAT(line, testutil::IsOk());
    if (!*line) break;
    // Asked between two reads, as the answer is about the line that the next ReadLine would
    // return. After "a" it is true because "b" came along with it; after "b" it is false because
    // "c" is still 100 ms away; after "c" no line is left.
    got.emplace_back(**line, (*stream)->LineBuffered());
    // Whether the closing chunk is already in when "c" is returned depends on timing, so that
    // moment is not recorded. After "a" and "b" the answer is certain, since "c" has yet to be
    // sent.
    if (**line != "c") arrived.push_back((*stream)->Arrived());
  }
  using P = std::pair<std::string, bool>;
  EXPECT_THAT(got, ::testing::ElementsAre(P{"a", true}, P{"b", false}, P{"c", false}));
  EXPECT_THAT(arrived, ::testing::ElementsAre(false, false));
  // The loop has read up to the end of the body, so by now its arrival is certain.
  EXPECT_TRUE((*stream)->Arrived());
  (*stream)->Close();
  // Closing takes the answer back, so Arrived must be asked before Close.
  EXPECT_FALSE((*stream)->Arrived());
}

// ReadChunk makes no promise about where it cuts, so the first half joins the pieces and compares
// only the whole. The second half reads one body in two ReadAll calls.
TEST(HttpClientTest, ChunksAndReadAllDeliverTheWholeBody) {
  TestServer server;
  server.Get("/chunks", [&](const httplib::Request&, httplib::Response& res) {
    server.StreamChunks(res, "text/plain", {"one ", "two ", "three"}, 5ms);
  });
  Client client;
  auto s1 = client.Open(Context::Background(), {.url = server.url() + "/chunks"});
  ASSERT_THAT(s1, testutil::IsOk());
  std::string got;
  for (;;) {
    auto chunk = (*s1)->ReadChunk();
    ASSERT_THAT(chunk, testutil::IsOk());
    if (!*chunk) break;
    // An empty chunk is never handed out, so a reader can count on progress with each one until
    // the end is reported.
    EXPECT_FALSE((*chunk)->empty());
    got += **chunk;
  }
  EXPECT_EQ(got, "one two three");

  auto s2 = client.Open(Context::Background(), {.url = server.url() + "/chunks"});
  ASSERT_THAT(s2, testutil::IsOk());
  // The limit of 5 stops inside "two", after "one t". The bytes beyond it stay in the stream, and
  // the next call continues with "wo three".
  auto first = (*s2)->ReadAll(5);
  ASSERT_THAT(first, testutil::IsOk());
  EXPECT_EQ(*first, "one t");
  auto rest = (*s2)->ReadAll();
  ASSERT_THAT(rest, testutil::IsOk());
  EXPECT_EQ(*rest, "wo three");
}

// The limit has to hold in two situations: on /long more than 20 bytes pile up before any line end
// is seen, and on /long-last the body simply ends after 30 bytes without one.
TEST(HttpClientTest, LineOverTheLimitFails) {
  TestServer server;
  server.Get("/long", [&](const httplib::Request&, httplib::Response& res) {
    server.StreamChunks(res, "text/plain", {"short\n", std::string(40, 'x'), std::string(40, 'y') + "\n"}, 5ms);
  });
  server.Get("/long-last", [&](const httplib::Request&, httplib::Response& res) {
    server.StreamChunks(res, "text/plain", {"ok\n", std::string(30, 'z')}, 0ms);
  });
  Client client;
  for (const char* path : {"/long", "/long-last"}) {
    SCOPED_TRACE(path);
    auto stream = client.Open(Context::Background(), {.url = server.url() + path});
    ASSERT_THAT(stream, testutil::IsOk());
    auto first = (*stream)->ReadLine(20);
    ASSERT_THAT(first, testutil::IsOk());
    // The loop shares this check between both paths, and their first lines, of 5 and 2 bytes, are
    // well within the limit.
    EXPECT_TRUE(**first == "short" || **first == "ok");
    auto second = (*stream)->ReadLine(20);
    // The line is refused outright rather than cut to 20 bytes, so a caller never takes a fragment
    // for a whole line.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_THAT(second.error().message(), HasSubstr("line longer than 20 bytes"));
  }
}

TEST(HttpClientTest, StreamCutMidwayIsAnError) {
  TestServer server;
  server.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    server.StreamBody(res, "application/x-ndjson", [](StreamWriter& w) {
      w.Write("{\"a\":1}\n{\"partial\":");
      return false;  // the server dies before the closing chunk
    });
  });
  Client client;
  auto stream = client.Open(Context::Background(), {.url = server.url() + "/cut"});
  ASSERT_THAT(stream, testutil::IsOk());
  auto first = (*stream)->ReadLine();
  ASSERT_THAT(first, testutil::IsOk());
  EXPECT_EQ(**first, R"({"a":1})");
  // The body was chunked and its closing chunk never came, so the rest must not be returned as a
  // last line without an end. Compare StreamedLines, where "last" is valid because the body ended
  // properly.
  auto second = (*stream)->ReadLine();
  ASSERT_FALSE(second);
  // Nobody cancelled this call, so a broken connection must not look like a cancellation to the
  // caller.
  EXPECT_NE(second.error().code(), ErrorCode::kCanceled);
  std::printf("stream cut: %s\n", second.error().message().c_str());
}

// One row of the timeout table: the limit to set, the way to make the request, and the text that
// names the limit that ended it.
struct TimeoutCase {
  const char* name;
  Options options;
  // Empty means the call runs under a background context without a deadline.
  std::optional<std::chrono::milliseconds> ctx_timeout;
  bool stream;            // Open + read lines instead of Do
  const char* path;
  const char* message;    // part of the error text
};

// Every kind of limit gives kDeadlineExceeded, so the message is what tells them apart. Each row
// sets a single limit and picks a path that stalls in the phase this limit covers.
TEST(HttpClientTest, TimeOutsFire) {
  TestServer server;
  // Holds back the status line.
  server.Get("/slow-headers", [&](const httplib::Request&, httplib::Response& res) {
    // Longer than any limit in the table and than the 3 s bound checked at the end, so a call that
    // waited for the response would fail the test.
    server.Sleep(5s);
    res.set_content("late", "text/plain");
  });
  // Sends a line now and then, forever.
  server.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    server.StreamBody(res, "text/plain", [](StreamWriter& w) {
      // Data keeps coming every 50 ms, so the connection is never quiet for long. A total limit of
      // 300 ms must still end the call, after roughly six lines.
      while (w.Write("tick\n") && w.Sleep(50ms)) {
      }
      return false;
    });
  });
  // One line, then nothing.
  server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    server.StreamBody(res, "text/plain", [](StreamWriter& w) {
      // Sends one line so that Open and the first read succeed, then holds the connection open in
      // silence. Only the second read is left waiting.
      if (w.Write("first\n")) w.Stall();
      return false;
    });
  });

  const std::vector<TimeoutCase> cases = {
      {"response header", {.response_header_timeout = 150ms}, std::nullopt, false, "/slow-headers",
       "net/http: timeout awaiting response headers"},
      {"total before headers", {.total_timeout = 150ms}, std::nullopt, false, "/slow-headers",
       "Client.Timeout exceeded while awaiting headers"},
      {"total while reading", {.total_timeout = 300ms}, std::nullopt, false, "/trickle",
       "Client.Timeout or context cancellation while reading body"},
      {"idle stream", {.idle_timeout = 200ms}, std::nullopt, true, "/stall", "i/o timeout"},
      {"context deadline before headers", {}, 150ms, false, "/slow-headers", "context deadline exceeded"},
      {"context deadline while streaming", {}, 300ms, true, "/stall", "context deadline exceeded"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client client(tc.options);
    auto ctx = Context::Background();
    // The deadline is set right before the call, so its time is not spent on setting up the
    // client.
    if (tc.ctx_timeout) ctx = ctx.WithTimeout(*tc.ctx_timeout);
    const std::string url = server.url() + tc.path;
    auto start = Clock::now();
    base::Error err;
    if (tc.stream) {
      auto stream = client.Open(ctx, {.url = url});
      ASSERT_THAT(stream, testutil::IsOk());
      // The first line has to arrive, which places the timeout in the wait for the second and not
      // in connecting or in the headers.
      auto first = (*stream)->ReadLine();
      ASSERT_TRUE(first && *first) << "first line";
      auto next = (*stream)->ReadLine();
      ASSERT_FALSE(next);
      err = next.error();
    } else {
      auto resp = client.Do(ctx, {.url = url});
      ASSERT_FALSE(resp) << "status " << resp->status;
      err = resp.error();
    }
    auto took = Clock::now() - start;
    EXPECT_EQ(err.code(), ErrorCode::kDeadlineExceeded) << err.message();
    EXPECT_THAT(err.message(), HasSubstr(tc.message));
    // Errors name the method and URL before the cause, whichever limit fired and whether it came
    // from Do or from a stream read.
    EXPECT_THAT(err.message(), HasSubstr("Get \"" + url + "\": "));
    EXPECT_LT(took, 3s);
  }
}

TEST(HttpClientTest, CancelEndsAnIdleStreamPromptly) {
  TestServer server;
  server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    server.StreamBody(res, "text/plain", [](StreamWriter& w) {
      if (w.Write("first\n")) w.Stall();
      return false;
    });
  });
  // The 5 s limit covers only the wait for headers. Streaming clients have total and idle limits
  // of zero, as FactoriesUseTheirSettings checks, so the cancellation is left to end the stalled
  // read.
  auto client = StreamingWithHeaderTimeout(std::chrono::seconds(5));
  auto ctx = Context::Background().WithCancel();
  auto stream = client->Open(ctx, {.url = server.url() + "/stall"});
  ASSERT_THAT(stream, testutil::IsOk());
  auto first = (*stream)->ReadLine();
  ASSERT_TRUE(first && *first);

  // Written by the other thread and read here only after the join, which is why it needs no lock
  // or atomic.
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    // Taken just before Cancel, so the measured latency includes the cancel call itself.
    cancelled_at = Clock::now();
    ctx.Cancel();
  });
  auto next = (*stream)->ReadLine();
  auto returned_at = Clock::now();
  // Joined before the first fatal assertion, since leaving the test with a joinable std::thread
  // ends the process.
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code(), ErrorCode::kCanceled);
  EXPECT_THAT(next.error().message(), HasSubstr("context canceled"));
  auto latency = std::chrono::duration_cast<std::chrono::microseconds>(returned_at - cancelled_at);
  std::printf("cancellation latency: %.3f ms\n", static_cast<double>(latency.count()) / 1000.0);
  EXPECT_LT(latency, 1s);
}

// Covers cancellation in two places: while the server holds the status line back, and before the
// request starts at all. The same context serves both, as a cancelled context stays cancelled.
TEST(HttpClientTest, CancelWhileAwaitingHeadersAndBeforeSending) {
  TestServer server;
  server.Post("/slow-headers", [&](const httplib::Request&, httplib::Response& res) {
    server.Sleep(5s);
    res.set_content("late", "text/plain");
  });
  Client client;
  auto ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto resp = client.Do(ctx, {.method = "POST", .url = server.url() + "/slow-headers", .body = "{}"});
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code(), ErrorCode::kCanceled);
  // Matched in full, because nothing but the method, the URL and the cause may appear when the
  // caller cancelled.
  EXPECT_EQ(resp.error().message(), "Post \"" + server.url() + "/slow-headers\": context canceled");
  EXPECT_LT(Clock::now() - start, 1s);

  // Already cancelled: nothing is sent.
  const size_t before = server.request_count();
  auto again = client.Do(ctx, {.method = "POST", .url = server.url() + "/slow-headers"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::kCanceled);
  // Compared with the count taken just before and not with a fixed number, because the first POST
  // may already be in it.
  EXPECT_EQ(server.request_count(), before);
}

// The message spells out the step that failed and the address dialled, so a user can tell a
// stopped local server from a slow one. The code is kUnavailable rather than a timeout.
TEST(HttpClientTest, ConnectionRefusedIsUnavailable) {
  const int port = ClosedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
  Client client;
  auto resp = client.Do(Context::Background(), {.method = "POST", .url = url, .body = "{}"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ(resp.error().message(), "Post \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                        ": connect: connection refused");
  // Connecting happens inside Open, so the refusal comes back from Open itself and no stream is
  // created to report it later.
  auto stream = client.Open(Context::Background(), {.url = url});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().code(), ErrorCode::kUnavailable);
}

TEST(HttpClientTest, ConnectionPhaseFailures) {
  {
    SCOPED_TRACE("TLS handshake never answered");
    // The queue has room, so the kernel completes the TCP handshake and the connect phase
    // succeeds. The client's first TLS message then goes unanswered.
    SilentListener listener(false);
    // The connect limit is far above the handshake limit, so only the
    // handshake limit can end the call well before it.
    Client client({.connect_timeout = 30s, .tls_handshake_timeout = 200ms});
    const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/v1/messages";
    auto start = Clock::now();
    auto resp = client.Do(Context::Background(), {.method = "POST", .url = url, .body = "{}"});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code(), ErrorCode::kDeadlineExceeded);
    EXPECT_EQ(resp.error().message(), "Post \"" + url + "\": net/http: TLS handshake timeout");
    // Lies between the 200 ms handshake limit and the 30 s connect limit, with ample room for a
    // slow machine.
    EXPECT_LT(Clock::now() - start, 10s);
  }
  {
    SCOPED_TRACE("peer hangs up without a response");
    HangUpServer server;
    Client client;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/chat";
    auto resp = client.Do(Context::Background(), {.method = "POST", .url = url, .body = "{}"});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code(), ErrorCode::kUnavailable);
    // The connection closed before a single response byte, which is reported as EOF and not as a
    // timeout or an empty response.
    EXPECT_EQ(resp.error().message(), "Post \"" + url + "\": EOF");
  }
}

// A self-signed certificate for 127.0.0.1, made on the spot.
struct SelfSigned {
  // Both are owned by this struct and freed in its destructor, so it has to outlive any server
  // that was given them.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_RSA_gen(2048);
    cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now, so the dates can't be the reason for a
    // refusal.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    // The certificate takes its own reference to the key, so the destructor still has to free
    // ours.
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Using the subject as issuer is what makes it self-signed: no authority known to the client
    // stands behind it.
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it.
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// The certificate names the right host and is within its dates, so trust is what is left to refuse
// it on. The handler's "secret" must never reach the caller.
TEST(HttpClientTest, UntrustedCertificateIsRefused) {
  SelfSigned id;
  httplib::SSLServer server(id.cert, id.key);
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  // Port 0 lets the system choose, and Bind returns the port taken. Binding before the thread
  // starts means the port is known here without waiting.
  auto bound = httpserve::Bind(server, "127.0.0.1", 0);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  const int port = *bound;
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  Client client({.tls_handshake_timeout = 5s});
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto resp = client.Do(Context::Background(), {.url = url});
  // Stopped and joined before the assertions, because a fatal one would otherwise leave the test
  // with the serving thread still running.
  server.stop();
  serving.join();
  ASSERT_FALSE(resp) << "status " << resp->status;
  EXPECT_EQ(resp.error().code(), ErrorCode::kUnavailable);
  EXPECT_THAT(resp.error().message(), HasSubstr("Get \"" + url + "\": "));
  std::printf("untrusted certificate: %s\n", resp.error().message().c_str());
}

// Over TLS, libcurl reads records that OpenSSL may hold decrypted while the
// socket itself has nothing more: a long line across many records, then a
// request on the kept connection.
TEST(HttpClientTest, HttpsCarriesBufferedAndStreamedBodies) {
  const testutil::TestServerIdentity id;
  ASSERT_NE(id.cert, nullptr);
  ASSERT_NE(id.key, nullptr);
  // A TLS record holds at most 16384 bytes of data, so this line spans at least 19 of them (300000
  // / 16384 is about 18.3). It is declared outside the server's block because the handler refers
  // to it.
  const std::string long_line(300000, 'x');
  {
    httplib::SSLServer server(id.cert, id.key);
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    server.Get("/lines", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        // Gives four lines: "a", "b", the long one, and "last", which has no line end.
        const std::string body = "a\nb\n" + long_line + "\nlast";
        sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
    });
    auto bound = httpserve::Bind(server, "127.0.0.1", 0);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    const std::string base = "https://127.0.0.1:" + std::to_string(*bound);

    // Declared outside the client's block so that the results outlive the client and can be
    // asserted once the server has stopped.
    base::Result<Response> first, again;
    // Starts out as success and is set only if Open fails, which keeps the reason for a failed
    // Open until the assertions.
    base::Status opened;
    std::vector<std::string> lines;
    {
      // Gone before the server stops, so its kept connection does not hold
      // the server's worker.
      Client client({.test_ca_pem = id.pem.cert_pem});
      first = client.Do(Context::Background(), {.url = base + "/"});
      auto stream = client.Open(Context::Background(), {.url = base + "/lines"});
      if (stream) {
        for (;;) {
          auto line = (*stream)->ReadLine();
          // A read error and the normal end both leave the loop here. An early error shows up
          // below as fewer than four lines.
          if (!line || !*line) break;
          lines.push_back(**line);
        }
      } else {
        opened = std::unexpected(stream.error());
      }
      // Comes after a streamed body that was read to its end, so it also shows that the client
      // goes on working after the long read.
      again = client.Do(Context::Background(), {.url = base + "/"});
    }
    server.stop();
    serving.join();

    ASSERT_THAT(first, testutil::IsOk());
    EXPECT_EQ(first->body, "secret");
    ASSERT_THAT(opened, testutil::IsOk());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "b");
    // A plain comparison, so that a failure prints the length and not 300000 characters.
    EXPECT_TRUE(lines[2] == long_line) << "long line of " << lines[2].size() << " bytes";
    EXPECT_EQ(lines[3], "last");
    ASSERT_THAT(again, testutil::IsOk());
    EXPECT_EQ(again->body, "secret");
  }
}

// A new connection resumes the TLS session another connection of the same
// client made, also when it is opened beside a busy one (so on another
// handle of the client).
TEST(HttpClientTest, NewConnectionsResumeTheClientsTLSSession) {
  const testutil::TestServerIdentity id;
  ASSERT_NE(id.cert, nullptr);
  ASSERT_NE(id.key, nullptr);
  // OpenSSL takes a plain function pointer as callback, so the lambda can't capture and the
  // counters have to be static. They are reset below because statics keep their values if the test
  // is run again in the same process, and atomic because the server's threads count while the test
  // waits.
  static std::atomic<int> handshakes{0}, resumed{0};
  handshakes = 0;
  resumed = 0;
  httplib::SSLServer server(id.cert, id.key);
  SSL_CTX_set_info_callback(server.ssl_context(), [](const SSL* ssl, int where, int) {
    // OpenSSL calls this for many steps of a connection, and only a completed handshake is
    // counted.
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    ++handshakes;
    if (SSL_session_reused(const_cast<SSL*>(ssl)) == 1) ++resumed;
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  auto bound = httpserve::Bind(server, "127.0.0.1", 0);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const std::string url = "https://127.0.0.1:" + std::to_string(*bound) + "/";
  {
    // Every request on a connection of its own.
    Client client({.disable_keep_alives = true, .test_ca_pem = id.pem.cert_pem});
    // Makes the full handshake whose session the two later connections can resume.
    auto first = client.Do(Context::Background(), {.url = url});
    ASSERT_THAT(first, testutil::IsOk());
    // Holds the client's idle handle while the next request needs another.
    auto busy = client.Open(Context::Background(), {.url = url});
    ASSERT_THAT(busy, testutil::IsOk());
    // busy is still open, so this request can't take over its connection and has to make a third
    // one.
    auto beside = client.Do(Context::Background(), {.url = url});
    ASSERT_THAT(beside, testutil::IsOk());
    EXPECT_EQ(beside->body, "secret");
  }
  server.stop();
  serving.join();
  // One handshake each for first, busy and beside. The first has no earlier session to resume,
  // which leaves two resumed.
  EXPECT_EQ(handshakes.load(), 3);
  EXPECT_EQ(resumed.load(), 2) << "the stream and the request beside it resume the first session";
}

// Needs the kernel to drop connection attempts to a full accept queue, as
// Linux does; skipped where the attempt is answered anyway.
TEST(HttpClientTest, ConnectTimeOut) {
  // The fillers already occupy the queue, so on Linux the client's own connection attempt gets no
  // answer.
  SilentListener listener(true);
  Client client({.connect_timeout = 200ms});
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  auto start = Clock::now();
  auto resp = client.Do(Context::Background(), {.url = url});
  auto took = Clock::now() - start;
  ASSERT_FALSE(resp);
  // A timeout while dialling says "i/o timeout" and nothing about awaiting. Any other text means
  // that the kernel let the connection through or refused it, so the connect limit was not put to
  // the test.
  if (resp.error().message().find("awaiting") != std::string::npos ||
      resp.error().message().find("i/o timeout") == std::string::npos) {
    GTEST_SKIP() << "connection was not held back: " << resp.error().message();
  }
  EXPECT_EQ(resp.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(resp.error().message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(listener.port()) + ": i/o timeout");
  EXPECT_LT(took, 1500ms);
}

// Six threads make 15 rounds each, with one buffered and one streamed request per round: 180
// requests through one client, buffered and streamed ones overlapping.
TEST(HttpClientTest, ConcurrentRequestsShareOneClient) {
  TestServer server;
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  server.Get("/lines", [&](const httplib::Request&, httplib::Response& res) {
    server.StreamChunks(res, "text/plain", {"a\n", "b\n", "c\n"}, 2ms);
  });
  auto client = std::make_shared<Client>();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Different for every request, for example "3-7" for thread 3 and round 7, so a response
        // delivered to the wrong caller is noticed.
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto resp = client->Do(Context::Background(), {.method = "POST", .url = server.url() + "/echo", .body = body});
        // Threads only count failures, and the one assertion is made after the joins.
        if (!resp || resp->body != body) ++failures;
        auto stream = client->Open(Context::Background(), {.url = server.url() + "/lines"});
        if (!stream) {
          ++failures;
          // Without a stream there is nothing to read, so the round ends here.
          continue;
        }
        auto all = (*stream)->ReadAll();
        if (!all || *all != "a\nb\nc\n") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// These requests are refused by looking at them alone. The first matters most: its value contains
// a line break, so sent as it is, "Evil: 1" would reach the server as a header of its own.
TEST(HttpClientTest, BadRequestsAreRejectedBeforeSending) {
  TestServer server;
  Client client;
  struct Case {
    Request req;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{.url = server.url() + "/x", .headers = {{"X-Injected", "a\r\nEvil: 1"}}},
       "invalid header field value for \"X-Injected\""},
      {{.url = server.url() + "/x", .headers = {{"Bad Name", "v"}}}, "invalid header field name"},
      {{.url = "ftp://127.0.0.1/x"}, "unsupported protocol scheme \"ftp\""},
  };
  for (const auto& tc : cases) {
    auto resp = client.Do(Context::Background(), tc.req);
    ASSERT_FALSE(resp) << tc.message;
    EXPECT_EQ(resp.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_THAT(resp.error().message(), HasSubstr(tc.message));
  }
  // An error could also be returned after sending, so the server's count is what proves that
  // nothing went out.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClientTest, ConnectCheckSeesEveryDialledAddress) {
  TestServer server;
  server.Reply("GET", "/ok", 200, "fine");
  // The check below captures seen and mu by reference, so both are declared before the clients
  // that may call it.
  std::vector<std::string> seen;
  std::mutex mu;
  Options refuse;
  // Called with the numeric address about to be dialled; returning an error stops the connection,
  // and its text becomes the end of the request's error.
  refuse.connect_check = [&](std::string_view ip) -> base::Status {
    std::lock_guard lock(mu);
    seen.emplace_back(ip);
    return base::Fail(fmt::format("blocked: connection to private/reserved IP {} refused", ip));
  };
  Client refusing(refuse);
  auto resp = refusing.Do(Context::Background(), {.url = server.url() + "/ok"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(),
            fmt::format("Get \"{}/ok\": dial tcp {}: blocked: connection to private/reserved IP "
                        "127.0.0.1 refused",
                        server.url(), server.host_port()));
  EXPECT_TRUE(resp.error().Is(ErrorCode::kPermissionDenied));
  // Exact equality: a refused address is not tried a second time.
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(server.requests().empty());

  // "localhost" is resolved by the transport itself; the check sees the
  // address, not the name.
  seen.clear();
  auto named = refusing.Do(Context::Background(),
                           {.url = fmt::format("http://localhost:{}/ok", server.port())});
  ASSERT_FALSE(named.has_value());
  // Contains rather than equality, because localhost may also resolve to the IPv6 loopback
  // address, which would then be checked as well.
  EXPECT_THAT(seen, ::testing::Contains("127.0.0.1"));
  EXPECT_TRUE(server.requests().empty());

  Options allow;
  // A default status means success, so the dial goes ahead.
  allow.connect_check = [](std::string_view) -> base::Status { return {}; };
  Client allowing(allow);
  auto ok = allowing.Do(Context::Background(), {.url = server.url() + "/ok"});
  ASSERT_THAT(ok, testutil::IsOk());
  EXPECT_EQ(ok->body, "fine");
}

// Redirects are followed within one origin and handed back to the caller when they lead elsewhere.
// Both servers are on loopback and differ only in their port, so the port counts as part of the
// origin.
TEST(HttpClientTest, RedirectsStayOnTheirOrigin) {
  TestServer other;
  other.Reply("GET", "/target", 200, "other host");
  TestServer server;
  server.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  server.Get("/new", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("new " + req.get_header_value("Authorization"), "text/plain");
  });
  // A 303 asks for the target to be fetched with GET, so the form body must be gone after the
  // redirect. The /done handler echoes both method and body to show it.
  server.Post("/submit", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/done", 303); });
  server.Get("/done", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("done " + req.method + " [" + req.body + "]", "text/plain");
  });
  server.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url() + "/target", 302);
  });
  // Redirects to itself without end, so only the client's own limit can stop it.
  server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 307); });

  Client client;
  const Headers auth = {{"Authorization", "Bearer secret"}};
  auto same = client.Do(Context::Background(), {.url = server.url() + "/old", .headers = auth});
  ASSERT_THAT(same, testutil::IsOk());
  EXPECT_EQ(same->status, 200);
  // The Authorization header is sent again after the redirect, which is acceptable only because
  // the origin stayed the same.
  EXPECT_EQ(same->body, "new Bearer secret");

  auto posted = client.Do(Context::Background(),
                          {.method = "POST", .url = server.url() + "/submit", .body = "form"});
  ASSERT_THAT(posted, testutil::IsOk());
  EXPECT_EQ(posted->body, "done GET []");

  // Do and Open have to follow the same rule, so both are run against the same redirect.
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "Open" : "Do");
    int status = 0;
    if (streamed) {
      auto s = client.Open(Context::Background(), {.url = server.url() + "/away", .headers = auth});
      ASSERT_THAT(s, testutil::IsOk());
      status = (*s)->status();
    } else {
      auto r = client.Do(Context::Background(), {.url = server.url() + "/away", .headers = auth});
      ASSERT_THAT(r, testutil::IsOk());
      status = r->status;
      // With the 302 and its Location in hand, the caller can decide for itself whether to go on
      // to the other origin.
      EXPECT_EQ(HeaderValue(r->headers, "Location"), other.url() + "/target");
    }
    EXPECT_EQ(status, 302);
  }
  // The other host never saw the request, let alone the token.
  EXPECT_EQ(other.request_count(), 0u);

  auto loop = client.Do(Context::Background(), {.url = server.url() + "/loop"});
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().message(), HasSubstr("stopped after 10 redirects"));
}

// The proxy answers every GET itself and never forwards, so the body alone tells which way a
// request went.
TEST(HttpClientTest, EnvironmentProxyIsIgnoredUnlessAsked) {
  TestServer target;
  target.Reply("GET", "/x", 200, "direct");
  TestServer proxy;
  // The pattern has to match anything, because a client talking to a proxy puts the full URL in
  // the request line and not just the path.
  proxy.Handle("GET", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Both clients are made while the proxy variables are set. The no_proxy variables were cleared
  // because an entry for loopback would let the second request go past the proxy.
  Client direct;
  auto r1 = direct.Do(Context::Background(), {.url = target.url() + "/x"});
  Client proxied({.use_env_proxy = true});
  auto r2 = proxied.Do(Context::Background(), {.url = target.url() + "/x"});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // Asserted after the variables are removed, since they belong to the whole process and a failure
  // here would otherwise pass them on to later tests.
  ASSERT_THAT(r1, testutil::IsOk());
  EXPECT_EQ(r1->body, "direct");
  ASSERT_THAT(r2, testutil::IsOk());
  EXPECT_EQ(r2->body, "via proxy");
}

// The factories hand out shared clients, and comparing pointers shows which calls get the same one
// and so the same pool of connections.
TEST(HttpClientTest, FactoriesUseTheirSettings) {
  auto short_shared = ShortRequestWithTimeout(std::chrono::seconds(10));
  // 30 s is the least this factory gives: asking for 10 s returns the same client as asking for 30
  // s, with both limits at 30 s. A longer time, such as 120 s below, gets a client of its own and
  // sets both limits.
  EXPECT_EQ(short_shared, ShortRequestWithTimeout(std::chrono::seconds(30)));
  EXPECT_EQ(short_shared->options().total_timeout, 30s);
  EXPECT_EQ(short_shared->options().response_header_timeout, 30s);
  auto short_long = ShortRequestWithTimeout(std::chrono::seconds(120));
  EXPECT_NE(short_long, short_shared);
  EXPECT_EQ(short_long->options().total_timeout, 120s);
  EXPECT_EQ(short_long->options().response_header_timeout, 120s);
  EXPECT_EQ(short_long->options().idle_conn_timeout, 90s);
  EXPECT_EQ(short_long->options().max_idle_conns, 100);
  EXPECT_EQ(short_long->options().max_idle_conns_per_host, 10);

  // Zero stands for the default, which is the shared client with a header limit of 30 s.
  EXPECT_EQ(StreamingWithHeaderTimeout(std::chrono::seconds(0)), SharedStreaming());
  EXPECT_EQ(SharedStreaming()->options().response_header_timeout, 30s);
  auto streaming = StreamingWithHeaderTimeout(std::chrono::seconds(90));
  EXPECT_NE(streaming, SharedStreaming());
  EXPECT_EQ(StreamingWithHeaderTimeout(std::chrono::seconds(90)), streaming);  // its connections stay
  for (const auto& c : {streaming, SharedStreaming()}) {
    // Zero switches the limit off. A stream may run or stay quiet for as long as it needs, and is
    // ended by its context or its server.
    EXPECT_EQ(c->options().total_timeout, 0ms);
    EXPECT_EQ(c->options().idle_timeout, 0ms);
    EXPECT_EQ(c->options().tls_handshake_timeout, 10s);
    EXPECT_EQ(c->options().expect_continue_timeout, 1s);
    EXPECT_EQ(c->options().max_idle_conns, 20);
    EXPECT_EQ(c->options().max_idle_conns_per_host, 5);
    EXPECT_EQ(c->options().idle_conn_timeout, 300s);
    EXPECT_FALSE(c->options().use_env_proxy);
  }
  // The requested time goes into the header limit alone, while the other settings match those of
  // the shared client.
  EXPECT_EQ(streaming->options().response_header_timeout, 90s);
}

}  // namespace
}  // namespace vornami::httpclient

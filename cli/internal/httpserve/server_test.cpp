#include "httpserve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <cstring>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vornami::httpserve {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

int ConnectNonBlocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections the kernel completed for `fds` before `limit`, with nobody
// accepting them.
size_t CountConnected(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  std::vector<bool> done(fds.size(), false);
  size_t connected = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  while (connected < fds.size() && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> waiting;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!done[i]) {
        waiting.push_back({fds[i], POLLOUT, 0});
        index.push_back(i);
      }
    }
    if (::poll(waiting.data(), waiting.size(), 100) < 0) break;
    for (size_t j = 0; j < waiting.size(); ++j) {
      if (waiting[j].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(waiting[j].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      done[index[j]] = true;
      if (err == 0) ++connected;
    }
  }
  return connected;
}

// A connection to 127.0.0.1:port, completed, with `request` written on it;
// -1 when either failed.
int SendRequest(int port, const std::string& request) {
  int fd = ConnectNonBlocking(port);
  if (fd < 0) return -1;
  if (CountConnected({fd}, 10s) != 1 ||
      ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(BindTest, QueueHoldsABurstOfConnectionsBeforeTheFirstAccept) {
  auto server = NewServer();
  auto port = Bind(*server, "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  ASSERT_GT(*port, 0);
  // Nobody accepts yet: every connection must wait in the queue (100 stays
  // below the smallest net.core.somaxconn kernels ship with). With
  // httplib's queue of 5 all but six would stay unanswered, whatever the
  // wait.
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = ConnectNonBlocking(*port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds.push_back(fd);
  }
  EXPECT_EQ(CountConnected(fds, 30s), fds.size());
  for (int fd : fds) ::close(fd);
}

TEST(BindTest, PortInUseFailsInsteadOfSharing) {
  auto first = NewServer();
  auto port = Bind(*first, "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  auto second = NewServer();
  auto again = Bind(*second, "127.0.0.1", *port);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "listen tcp 127.0.0.1:" + std::to_string(*port) +
                                         ": bind: Address already in use");
}

TEST(BindTest, PortsOutOfRangeFail) {
  for (int port : {-1, 65536, 70000}) {
    auto server = NewServer();
    auto got = Bind(*server, "127.0.0.1", port);
    ASSERT_FALSE(got.has_value()) << port;
    EXPECT_THAT(got.error().message(), HasSubstr("invalid port")) << port;
  }
}

std::string ReadUntil(int fd, size_t responses, std::chrono::milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  auto count = [&] {
    size_t n = 0;
    for (size_t at = got.find("pong-"); at != std::string::npos; at = got.find("pong-", at + 1)) ++n;
    return n;
  };
  while (count() < responses && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(BindTest, PipelinedRequestsOnOneConnectionAreEachAnswered) {
  auto server = NewServer();
  // Each answer also names the connection's two ends as the request saw them.
  auto ends = [](const httplib::Request& req) {
    return fmt::format("[{}:{}>{}:{}]", req.remote_addr, req.remote_port, req.local_addr, req.local_port);
  };
  server->Get(R"(/ping/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content("pong-" + req.matches[1].str() + ";" + ends(req), "text/plain");
  });
  server->Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content("pong-" + req.body + ";" + ends(req), "text/plain");
  });
  auto port = Bind(*server, "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  std::thread serving([&] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(1ms);

  // Three requests in one write, a body among them; then more on the same
  // connection than the library's own keep-alive limit of 5.
  struct Case {
    const char* name;
    std::string requests;
    size_t answers;
  };
  std::string many;
  for (int i = 1; i <= 12; ++i) {
    many += "GET /ping/" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  const Case cases[] = {
      {"a body among them",
       "GET /ping/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\n2"
       "GET /ping/3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       3},
      {"more than five on one connection", many, 12},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = ConnectNonBlocking(*port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(CountConnected({fd}, 10s), 1u);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
    const std::string want = fmt::format("[127.0.0.1:{}>127.0.0.1:{}]", ntohs(mine.sin_port), *port);
    ASSERT_EQ(::write(fd, tc.requests.data(), tc.requests.size()),
              static_cast<ssize_t>(tc.requests.size()));
    std::string got = ReadUntil(fd, tc.answers, 10s);
    ::close(fd);
    size_t seen = 0;
    for (size_t at = got.find(want); at != std::string::npos; at = got.find(want, at + 1)) ++seen;
    EXPECT_EQ(seen, tc.answers) << want << "\n" << got;
    size_t last = 0;
    for (size_t i = 1; i <= tc.answers; ++i) {
      size_t at = got.find("pong-" + std::to_string(i) + ";");
      ASSERT_NE(at, std::string::npos) << i << "\n" << got;
      EXPECT_LT(last, at + 1);
      last = at;
    }
  }
  server->stop();
  serving.join();
}

TEST(ServerTest, ABodyTheLibraryDoesNotReadEndsTheConnection) {
  auto server = NewServer();
  server->Get(R"(/ping/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("pong-" + req.matches[1].str() + ";", "text/plain");
  });
  auto port = Bind(*server, "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  auto serving = std::async(std::launch::async, [&] { return server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(1ms);

  // A GET whose body is itself a request: it must never be answered as one.
  const std::string hidden = "GET /ping/2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    const char* name;
    std::string framing;
  } cases[] = {
      {"content length", "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden},
      {"chunked", fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                              hidden.size(), hidden)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = SendRequest(*port, "GET /ping/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tc.framing);
    ASSERT_GE(fd, 0);
    // Read to the end: the server closes the connection after its answer.
    std::string got = ReadUntil(fd, 2, 10s);
    ::close(fd);
    EXPECT_THAT(got, HasSubstr("pong-1;"));
    EXPECT_THAT(got, HasSubstr("Connection: close"));
    EXPECT_THAT(got, Not(HasSubstr("pong-2")));
  }
  server->stop();
  EXPECT_EQ(serving.wait_for(10s), std::future_status::ready);
}

TEST(ServerTest, AKeptAliveConnectionDoesNotHoldUpStop) {
  auto server = NewServer();
  server->set_keep_alive_timeout(120);
  server->Get("/ping/1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong-1", "text/plain");
  });
  auto port = Bind(*server, "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  auto serving = std::async(std::launch::async, [&] { return server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(1ms);

  int fd = SendRequest(*port, "GET /ping/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_GE(fd, 0);
  EXPECT_THAT(ReadUntil(fd, 1, 10s), HasSubstr("pong-1"));
  // The connection now waits for a next request that never comes.
  server->stop();
  EXPECT_EQ(serving.wait_for(60s), std::future_status::ready);
  ::close(fd);
}

// A streamed answer asks before each piece whether its client is still
// there: one that closed its end is gone before anything more is written
// to it; one that sent its next request early is not.
TEST(ServerTest, AStreamTellsAClientThatLeftFromOneThatAskedAgain) {
  struct Case {
    const char* name;
    bool leave;  // close the connection; else send the next request early
    bool writable;
  };
  const Case cases[] = {
      {"the client closed its end", true, false},
      {"the client sent its next request", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = NewServer();
    std::mutex mu;
    std::condition_variable cv;
    bool client_done = false;
    std::promise<bool> seen;
    server->Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        sink.write("pong-1;", 7);
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return client_done; });
        bool writable = sink.is_writable();
        seen.set_value(writable);
        if (writable) sink.done();
        return writable;
      });
    });
    server->Get("/ping/2", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong-2;", "text/plain");
    });
    auto port = Bind(*server, "127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    std::thread serving([&] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(1ms);

    int fd = SendRequest(*port, "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_GE(fd, 0);
    std::string got = ReadUntil(fd, 1, 10s);
    EXPECT_THAT(got, HasSubstr("pong-1;"));
    if (tc.leave) {
      ::close(fd);
    } else {
      std::string next = "GET /ping/2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(::write(fd, next.data(), next.size()), static_cast<ssize_t>(next.size()));
    }
    std::this_thread::sleep_for(50ms);  // the close or the request reaches the server
    {
      std::lock_guard lock(mu);
      client_done = true;
    }
    cv.notify_all();
    auto answer = seen.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), tc.writable);
    if (!tc.leave) {
      got += ReadUntil(fd, 1, 10s);
      EXPECT_THAT(got, HasSubstr("pong-2;"));
      ::close(fd);
    }
    server->stop();
    serving.join();
  }
}

// What a raw client saw of one exchange: the bytes the server sent, and
// whether it ended the connection.
struct RawExchange {
  std::string got;
  bool closed = false;
};

// Sends `head` as fast as the server takes it, then `trickle` one byte
// every 50 ms, reading all the while, until the server closes the
// connection or `limit` passes.
RawExchange Exchange(int port, std::string head, std::string trickle,
                     std::chrono::milliseconds limit = 5s) {
  RawExchange out;
  int fd = ConnectNonBlocking(port);
  if (fd < 0 || CountConnected({fd}, 10s) != 1) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  auto next_byte = start;
  size_t sent = 0;
  size_t trickled = 0;
  std::string pending = std::move(head);
  while (std::chrono::steady_clock::now() - start < limit) {
    auto now = std::chrono::steady_clock::now();
    if (sent == pending.size() && trickled < trickle.size() && now >= next_byte) {
      pending += trickle[trickled++];
      next_byte = now + 50ms;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sent < pending.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 10) < 0) break;
    if ((p.revents & POLLOUT) != 0) {
      ssize_t n = ::send(fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        out.closed = true;
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

// A server made with `limits`, serving /ping/<n> and /echo until the end
// of the test.
struct LimitedServer {
  explicit LimitedServer(Limits limits) : server(NewServer(limits)) {
    server->Get(R"(/ping/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("pong-" + req.matches[1].str() + ";", "text/plain");
    });
    server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("pong-" + req.body + ";", "text/plain");
    });
    server->Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("pong-deleted" + req.body + ";", "text/plain");
    });
    auto bound = Bind(*server, "127.0.0.1", 0);
    EXPECT_TRUE(bound.has_value()) << bound.error().message();
    port = bound.value_or(0);
    serving = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LimitedServer() {
    server->stop();
    serving.join();
  }

  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread serving;
};

std::string Padding(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format("X-Pad-{}: {}\r\n", i, std::string(1000, 'p'));
  }
  return out;
}

// A client may hold a connection only as long as the limits allow:
// headers and body within their deadlines, headers within their size; and
// a body with no length is refused at once instead of read to the end of
// the connection.
TEST(ServerLimitsTest, ClientsAreHeldToTheLimits) {
  LimitedServer s({.max_header_bytes = 64 << 10,
                   .header_timeout = 300ms,
                   .request_timeout = 600ms});
  struct Case {
    std::string name;
    std::string head;
    std::string trickle;
    std::string want;  // in what the server sent; empty: nothing
    bool closed;
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string close = "Connection: close\r\n\r\n";
  const std::string big(3 << 19, 'b');  // 1.5 MiB
  const Case cases[] = {
      {"headers a byte at a time", "GET /ping/1 HTTP/1.1\r\n" + host, std::string(200, 'x'), "", true},
      {"body a byte at a time", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n",
       std::string(1000, 'b'), "", true},
      {"headers over the limit", "GET /ping/2 HTTP/1.1\r\n" + host + Padding(2 << 20) + close, "",
       "HTTP/1.1 431 Request Header Fields Too Large", true},
      {"headers under the limit", "GET /ping/3 HTTP/1.1\r\n" + host + Padding(60 << 10) + close, "",
       "pong-3;", true},
      {"a post without a length", "POST /echo HTTP/1.1\r\n" + host + close, "",
       "HTTP/1.1 411 Length Required", true},
      {"a delete without a length", "DELETE /echo HTTP/1.1\r\n" + host + close, "", "pong-deleted;",
       true},
      {"not a request at all (a TLS hello)", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "",
       "HTTP/1.1 400 Bad Request", true},
      {"a garbled request line", "GET /ping/4 HTTP/9\r\n" + host, "", "HTTP/1.1 400 Bad Request", true},
      {"a post with a length", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\n" + close + "ok",
       "", "pong-ok;", true},
      // The room made for a body before it comes is capped: the length is
      // only the client's word.
      {"a body longer than the room made for it",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(big.size()) + "\r\n" + close + big,
       "", "pong-" + big + ";", true},
      {"a length no body could have", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 9000000000000000000\r\n\r\n",
       "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawExchange ex = Exchange(s.port, c.head, c.trickle);
    EXPECT_EQ(ex.closed, c.closed) << ex.got.substr(0, 200);
    if (c.want.empty()) {
      EXPECT_THAT(ex.got, Not(HasSubstr("pong-"))) << ex.got.substr(0, 200);
    } else {
      EXPECT_THAT(ex.got, HasSubstr(c.want)) << ex.got.substr(0, 200);
    }
  }
}

size_t ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Requests are answered by a bounded number of workers, the rest waiting
// their turn; connections that send nothing take no thread at all.
TEST(ServerLimitsTest, WorkersAreBoundedAndIdleConnectionsTakeNone) {
  std::mutex mu;
  std::condition_variable changed;
  int entered = 0;
  bool release = false;
  LimitedServer s({.max_workers = 2});
  s.server->Get(R"(/hold/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    res.set_content("held-" + req.matches[1].str() + ";", "text/plain");
  });

  const size_t before = ThreadsOfThisProcess();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectNonBlocking(s.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_EQ(CountConnected(idle, 10s), idle.size());
  // A request still gets through, and the idle ones made no threads.
  RawExchange ping = Exchange(s.port, "GET /ping/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "");
  EXPECT_THAT(ping.got, HasSubstr("pong-1;"));
  EXPECT_LT(ThreadsOfThisProcess(), before + 20);

  std::vector<std::future<RawExchange>> held;
  for (int i = 1; i <= 3; ++i) {
    held.push_back(std::async(std::launch::async, [&s, i] {
      return Exchange(s.port,
                      fmt::format("GET /hold/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", i),
                      "", 20s);
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered == 2; }));
    // The third waits in the queue, not on a thread of its own.
    EXPECT_FALSE(changed.wait_for(lock, 300ms, [&] { return entered > 2; }));
    release = true;
    changed.notify_all();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(held[static_cast<size_t>(i)].get().got, HasSubstr(fmt::format("held-{};", i + 1)));
  }
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace vornami::httpserve

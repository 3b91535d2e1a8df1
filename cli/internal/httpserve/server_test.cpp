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
  server->Get(R"(/ping/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("pong-" + req.matches[1].str() + ";", "text/plain");
  });
  server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("pong-" + req.body + ";", "text/plain");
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
    ASSERT_EQ(::write(fd, tc.requests.data(), tc.requests.size()),
              static_cast<ssize_t>(tc.requests.size()));
    std::string got = ReadUntil(fd, tc.answers, 10s);
    ::close(fd);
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
    int fd = ConnectNonBlocking(*port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(CountConnected({fd}, 10s), 1u);
    std::string request = "GET /ping/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tc.framing;
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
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

  int fd = ConnectNonBlocking(*port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(CountConnected({fd}, 10s), 1u);
  std::string request = "GET /ping/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_THAT(ReadUntil(fd, 1, 10s), HasSubstr("pong-1"));
  // The connection now waits for a next request that never comes.
  server->stop();
  EXPECT_EQ(serving.wait_for(60s), std::future_status::ready);
  ::close(fd);
}

}  // namespace
}  // namespace vornami::httpserve

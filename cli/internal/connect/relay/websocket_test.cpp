#include "connect/relay/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/relay/fake_relay.h"

namespace vornami::relay {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer getenv
  // returned may not outlive setenv. A null value unsets the variable.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Undone newest first, so that a name set twice ends at its first saved value: a case clears
    // HTTPS_PROXY and then sets it, which saves the machine's value and then "unset", and the
    // machine's value must be put back last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // nullopt stands for a variable that was not set, which is not the same as one set to an empty
  // string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyFromEnvironment, PicksBySchemeAndHonoursNoProxy) {
  struct Case {
    const char* url;
    const char* https_proxy;
    const char* http_proxy;
    const char* no_proxy;
    const char* want;
  };
  const Case cases[] = {
      {"wss://relay.example/ws/node", "http://proxy:3128", nullptr, nullptr, "http://proxy:3128"},
      {"wss://relay.example/ws/node", "proxy:3128", nullptr, nullptr, "http://proxy:3128"},
      {"ws://relay.example/ws/node", "http://proxy:3128", nullptr, nullptr, ""},
      {"ws://relay.example/ws/node", nullptr, "http://p:8080", nullptr, "http://p:8080"},
      {"wss://relay.example/ws/node", "http://proxy:3128", nullptr, "*", ""},
      {"wss://relay.example/ws/node", "http://proxy:3128", nullptr, "other.org, .example", ""},
      {"wss://relay.example/ws/node", "http://proxy:3128", nullptr, "relay.example:443", ""},
      {"wss://myrelay.example/ws/node", "http://proxy:3128", nullptr, "relay.example", "http://proxy:3128"},
      {"wss://relay.example/ws/node", nullptr, nullptr, nullptr, ""},
      {"wss://127.0.0.1:8443/ws/node", "http://proxy:3128", nullptr, nullptr, ""},
      {"wss://localhost/ws/node", "http://proxy:3128", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // Either spelling may be read, so all six names are cleared first; a lower-case one left over
    // from the machine could otherwise decide a case.
    for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env.Set(n, nullptr);
    }
    env.Set("HTTPS_PROXY", c.https_proxy);
    env.Set("HTTP_PROXY", c.http_proxy);
    env.Set("NO_PROXY", c.no_proxy);
    EXPECT_EQ(ProxyFromEnvironment(c.url), c.want) << c.url << " no_proxy=" << (c.no_proxy ? c.no_proxy : "");
  }
}

// A CONNECT proxy for one connection at a time on 127.0.0.1: it records
// each request line and pipes bytes both ways.
class ConnectProxy {
 public:
  explicit ConnectProxy(bool refuse = false) : refuse_(refuse) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Port 0 made the kernel pick a free port, which getsockname reads back. Listening starts
    // before the thread does, so a client may connect as soon as the constructor returns.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ConnectProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Serve appends to pipes_, so it must have ended before the list is walked. A pipe thread ends
    // only when its connection does, so clients have to be closed by then.
    thread_.join();
    for (auto& t : pipes_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Read one byte at a time, so that nothing after the blank line is swallowed: those bytes
      // already belong to the tunnel.
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head.push_back(ch);
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
      }
      const auto colon = line.rfind(':');
      const int port = std::atoi(line.c_str() + colon + 1);
      if (refuse_) {
        const std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(c, no.data(), no.size());
        ::close(c);
        continue;
      }
      int up = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(up);
        ::close(c);
        continue;
      }
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(c, ok.data(), ok.size());
      // When one direction ends, only the write half of the other socket is shut, so bytes still
      // under way in the opposite direction arrive.
      auto pipe = [](int from, int to) {
        char buf[16384];
        for (;;) {
          ssize_t n = ::read(from, buf, sizeof buf);
          if (n <= 0 || ::write(to, buf, static_cast<size_t>(n)) != n) break;
        }
        ::shutdown(to, SHUT_WR);
      };
      std::lock_guard lock(mu_);
      // The sockets are captured by value because the accept loop moves on. They are closed after
      // both directions have ended, so neither copier can touch a descriptor number that was
      // reused.
      pipes_.emplace_back([=] {
        std::thread back(pipe, up, c);
        pipe(c, up);
        back.join();
        ::close(up);
        ::close(c);
      });
    }
  }

  bool refuse_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> pipes_;
};

TEST(WebSocketProxy, DialsThroughAConnectTunnel) {
  testutil::FakeRelay relay;
  ConnectProxy proxy;
  WebSocketOptions o;
  o.test_ca_pem = relay.ca_pem();
  o.proxy = proxy.url();
  const std::string url = "wss://127.0.0.1:" + std::to_string(relay.port()) + "/ws/node";
  auto ws = WebSocket::Dial(base::Context::Background(), url, {}, o);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->Write("{\"type\":\"hello\"}\n", 5s));
  auto welcome = (*ws)->Read(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(welcome) << welcome.error().message();
  EXPECT_EQ(*welcome, testutil::kNodeWelcome);
  (*ws)->Close();
  // One connection reached the proxy, and its request line names host and port without the URL's
  // path.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], "CONNECT 127.0.0.1:" + std::to_string(relay.port()) + " HTTP/1.1");
}

TEST(WebSocketProxy, RefusedTunnelFailsTheDial) {
  ConnectProxy proxy(/*refuse=*/true);
  WebSocketOptions o;
  o.proxy = proxy.url();
  // Nothing needs to listen on port 9: the proxy refuses before it would connect there.
  auto ws = WebSocket::Dial(base::Context::Background(), "wss://127.0.0.1:9/ws/node", {}, o);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "proxyconnect tcp: 403 Forbidden");
}

}  // namespace
}  // namespace vornami::relay

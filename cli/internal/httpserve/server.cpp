#include "httpserve/server.h"
#include "httpserve/internal/connection.h"
#include "httpserve/internal/threads.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

namespace vornami::httpserve {
namespace {

thread_local internal::Connection* current_connection = nullptr;

bool LibraryReadsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

bool CarriesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// Why binding host:port fails, in the "bind: <reason>" form; httplib only
// reports that it failed.
std::string BindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return fmt::format("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::string reason = "bind failed";
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    reason = fmt::format("socket: {}", std::strerror(errno));
  } else {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      reason = fmt::format("bind: {}", std::strerror(errno));
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reason;
}

// Waits up to `timeout` for `events` on `sock`; false on time-out or error.
bool WaitFor(int sock, short events, std::chrono::microseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{sock, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

std::chrono::microseconds Timeout(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

void Address(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    port = ntohs(in6->sin6_port);
  } else {
    return;
  }
  ip = text.data();
}

// One connection's socket, read through a buffer that lives as long as the
// connection: bytes read ahead belong to the next request.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, std::chrono::microseconds read_timeout,
                   std::chrono::microseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool Buffered() const { return off_ < len_; }

  bool is_readable() const override { return Buffered() || WaitFor(sock_, POLLIN, read_timeout_); }

  // Writable, and the client has not gone away (a client that closed its
  // end reads as end of input; one with its next request pending does not).
  bool is_writable() const override {
    return WaitFor(sock_, POLLOUT, write_timeout_) && !internal::PeerClosed(sock_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (Buffered()) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    off_ = len_ = 0;
    if (size >= buf_.size()) return Receive(ptr, size);
    ssize_t n = Receive(buf_.data(), buf_.size());
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    size_t take = std::min(size, len_);
    std::memcpy(ptr, buf_.data(), take);
    off_ = take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (swallow_) return static_cast<ssize_t>(size);
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(sock_, false, ip, port);
  }
  int socket() const override { return sock_; }

  // Sends all of `data`, waiting for room up to the write time-out. A
  // vanished client shows as a failed send.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(sock_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          WaitFor(sock_, POLLOUT, write_timeout_)) {
        continue;
      }
      return false;
    }
    return true;
  }

  // While set, what the library writes is dropped (reported as sent).
  void Swallow(bool on) { swallow_ = on; }

 private:
  // Bytes that have arrived, else waits for some up to the read time-out.
  // (The library reads a body 4 KiB at a time: the buffer takes in 16 KiB per
  // call, and a wait is only asked for when nothing is there.)
  ssize_t Receive(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(sock_, POLLIN, read_timeout_)) {
        return -1;
      }
    }
  }

  int sock_;
  bool swallow_ = false;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
  std::vector<char> buf_ = std::vector<char>(16 << 10);
  size_t off_ = 0;
  size_t len_ = 0;
};

// Each connection is served on a thread of its own (a kept one when one
// waits): a kept-alive connection holds its thread between requests, so a
// fixed pool smaller than the number of clients would leave the others'
// requests queued until a connection ends.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mu);
      ++state_->running;
    }
    auto job = [state = state_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(state->mu);
      if (--state->running == 0) state->idle.notify_all();
    };
    // Without a thread the connection is served here, on the accept loop.
    if (!internal::RunOnKeptThread(job)) job();
  }

  // Waits for the connections in progress.
  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
  }

 private:
  // Shared with the jobs: the last one may still be returning when the
  // queue is gone.
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Server final : public httplib::Server {
 public:
  Server() {
    new_task_queue = [] { return new ConnectionThreads(); };
    // The library closes a kept-alive connection after 5 requests, so an
    // agent (and the proxy's own pool towards Ollama) would reconnect every
    // fifth request.
    set_keep_alive_max_count(kKeepAliveMaxRequests);
  }

  // httplib's stop() ignores a server whose loop never started, and its
  // destructor leaves the socket open: the port would stay taken.
  void CloseUnserved() {
    const int sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

 private:
  struct ServedConnection final : internal::Connection {
    ServedConnection(const Server& server, ConnectionStream& strm) : server(server), strm(strm) {}
    int socket() const override { return strm.socket(); }
    bool Send(std::string_view data) override { return strm.Send(data); }
    bool LastRequest() const override { return last; }
    time_t KeepAliveTimeoutSec() const override { return server.keep_alive_timeout_sec_; }
    size_t KeepAliveMaxCount() const override { return server.keep_alive_max_count_; }
    void Answered() override { strm.Swallow(true); }

    const Server& server;
    ConnectionStream& strm;
    bool last = false;
  };

  // The library's own loop makes a new stream (and so a new read buffer)
  // for every request of a connection.
  bool process_and_close_socket(int sock) override {
    // Answers are streamed as many small writes (one event each); with
    // Nagle's algorithm each waits for the reader's delayed ACK, about 40 ms.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ConnectionStream strm(sock, Timeout(read_timeout_sec_, read_timeout_usec_),
                          Timeout(write_timeout_sec_, write_timeout_usec_));
    ServedConnection conn(*this, strm);
    current_connection = &conn;
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0 && NextRequest(strm); --left) {
      bool closed = false;
      bool unread_body = false;
      conn.last = left == 1;
      strm.Swallow(false);
      ok = process_request(strm, /*close_connection=*/conn.last, closed,
                           [&unread_body](httplib::Request& req) {
                             // The library reads a body only for the methods
                             // that usually carry one; the body of any other
                             // would be read as the next request. Answer this
                             // one, then close.
                             if (!LibraryReadsBody(req.method) && CarriesBody(req)) {
                               unread_body = true;
                               req.set_header("Connection", "close");
                             }
                           });
      if (!ok || closed || unread_body) break;
    }
    current_connection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Waits up to the keep-alive time-out for the next request to begin; a
  // stopping server ends the wait at once: stop() shuts the listening socket
  // down, which reads as a hang-up on it. (Should its number be reused after
  // the close, the wait still ends within a slice, on the check of the
  // server's socket.)
  bool NextRequest(const ConnectionStream& strm) const {
    if (strm.Buffered()) return true;
    constexpr auto kSlice = std::chrono::milliseconds(50);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    for (;;) {
      const int listening = svr_sock_;
      if (listening == INVALID_SOCKET) return false;
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
      std::array<pollfd, 2> fds{pollfd{strm.socket(), POLLIN, 0}, pollfd{listening, 0, 0}};
      int rc = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      if (rc < 0 && errno != EINTR) return false;
      if (rc > 0 && fds[0].revents != 0) return true;
    }
  }

#if defined(__SANITIZE_THREAD__)
 public:
  // ThreadSanitizer cannot see the once-only guards inside the compiled
  // library (it is not instrumented), so two server threads making or
  // reading its lazily built tables (the request methods, the chunk
  // markers) read as a race. One canned request through a throwaway server,
  // before any server thread exists, makes them on this thread first.
  static bool WarmLibraryStatics() {
    class Canned final : public httplib::Stream {
     public:
      bool is_readable() const override { return true; }
      bool is_writable() const override { return true; }
      ssize_t read(char* ptr, size_t size) override {
        size_t n = std::min(size, in_.size() - off_);
        std::memcpy(ptr, in_.data() + off_, n);
        off_ += n;
        return static_cast<ssize_t>(n);
      }
      ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
      void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 1;
      }
      void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 2;
      }
      int socket() const override { return -1; }

     private:
      std::string in_ = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
      size_t off_ = 0;
    };
    Server server;
    server.Post("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        sink.done();
        return true;
      });
    });
    Canned strm;
    bool closed = false;
    // A chunked body is only written while the server has a socket.
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    server.svr_sock_ = sock;
    bool ok = server.process_request(strm, /*close_connection=*/true, closed, nullptr);
    server.svr_sock_ = INVALID_SOCKET;
    if (sock >= 0) ::close(sock);
    return ok;
  }
#endif
};

#if defined(__SANITIZE_THREAD__)
[[maybe_unused]] const bool kLibraryStaticsWarm = Server::WarmLibraryStatics();
#endif

}  // namespace

namespace internal {

Connection* CurrentConnection() { return current_connection; }

bool PeerClosed(int sock) {
  if (!WaitFor(sock, POLLIN, std::chrono::microseconds(0))) return false;
  char probe;
  ssize_t n;
  do {
    n = ::recv(sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return !(n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)));
}

}  // namespace internal

std::unique_ptr<httplib::Server> NewServer() { return std::make_unique<Server>(); }

void CloseUnserved(httplib::Server& server) {
  if (auto* ours = dynamic_cast<Server*>(&server)) ours->CloseUnserved();
}

base::Result<int> Bind(httplib::Server& server, const std::string& host, int port) {
  const std::string addr = fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535) {
    return base::Fail(fmt::format("listen tcp {}: invalid port", addr),
                      base::ErrorCode::kInvalidArgument);
  }
  // httplib opens the listening socket inside its own code; the hook is the
  // one place that sees its descriptor. (It may be called once per address
  // the host resolves to; the last call is the socket that was bound.)
  auto fd = std::make_shared<int>(-1);
  server.set_socket_options([fd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *fd = sock;
  });
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
    if (bound < 0) return base::Fail(fmt::format("listen tcp {}: {}", addr, BindFailure(host, 0)));
  } else if (!server.bind_to_port(host, port)) {
    return base::Fail(fmt::format("listen tcp {}: {}", addr, BindFailure(host, port)));
  }
  // Listening again on a listening socket only changes its queue length.
  if (*fd < 0 || ::listen(*fd, kListenBacklog) != 0) {
    int err = *fd < 0 ? EBADF : errno;
    return base::Fail(fmt::format("listen tcp {}: listen: {}", addr, std::strerror(err)));
  }
  return bound;
}

}  // namespace vornami::httpserve

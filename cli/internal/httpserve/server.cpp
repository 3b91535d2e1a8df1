#include "httpserve/server.h"
#include "httpserve/internal/connection.h"
#include "httpserve/internal/threads.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// One end of a connection; empty when it cannot be told.
struct SocketEnd {
  std::string ip;
  int port = 0;
};

SocketEnd Address(int sock, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return {};
  std::array<char, INET6_ADDRSTRLEN> text{};
  SocketEnd end;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    end.port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    end.port = ntohs(in6->sin6_port);
  } else {
    return {};
  }
  end.ip = text.data();
  return end;
}

// One connection's socket, read through a buffer that lives as long as the
// connection: bytes read ahead belong to the next request. The buffer is
// made on the first read and given back whenever it holds nothing, so a
// connection waiting for its next request keeps none.
class ConnectionStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Head { kMore, kComplete, kTooLarge, kBad };

  ConnectionStream(int sock, std::chrono::microseconds write_timeout)
      : sock_(sock), write_timeout_(write_timeout) {}

  bool Buffered() const { return off_ < len_; }

  // Reads of the library fail once `deadline` has passed.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  bool Expired() const { return expired_; }

  bool is_readable() const override {
    return Buffered() || WaitFor(sock_, POLLIN, Left());
  }

  // Writable, and the client has not gone away (a client that closed its
  // end reads as end of input; one with its next request pending does not).
  bool is_writable() const override {
    // One look answers the common case: room, and no word from the client.
    pollfd p{sock_, POLLOUT | POLLRDHUP, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc == 1 && p.revents == POLLOUT) return true;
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
    if (size >= kChunk) return Receive(ptr, size);
    if (buf_.size() < kChunk) buf_.resize(kChunk);
    ssize_t n = Receive(buf_.data(), kChunk);
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    size_t take = std::min(size, len_);
    std::memcpy(ptr, buf_.data(), take);
    off_ = take;
    return static_cast<ssize_t>(take);
  }

  // The library checks is_writable before each piece of a streamed body;
  // each write waits for room only when the socket has none.
  ssize_t write(const char* ptr, size_t size) override {
    if (swallow_) return static_cast<ssize_t>(size);
    return Send(std::string_view(ptr, size)) ? static_cast<ssize_t>(size) : -1;
  }

  // A connection's two ends never change: looked up for its first request
  // only.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!remote_) remote_ = Address(sock_, true);
    ip = remote_->ip;
    port = remote_->port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!local_) local_ = Address(sock_, false);
    ip = local_->ip;
    port = local_->port;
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

  // The next request begins at the first unread byte: it moves to the
  // buffer's front, and its header block is looked for afresh.
  void BeginRequest() {
    if (off_ > 0) {
      std::memmove(buf_.data(), buf_.data() + off_, len_ - off_);
      len_ -= off_;
      off_ = 0;
    }
    scan_ = 0;
    lines_ = 0;
    expired_ = false;
    deadline_ = Clock::time_point::max();
  }

  // Takes in what has arrived without waiting (at most enough to tell
  // whether the header block passes `limit`). False when the client closed
  // its end or the connection failed.
  bool Fill(size_t limit) {
    for (;;) {
      const size_t cap = limit + kChunk;
      if (len_ == buf_.size()) {
        if (buf_.size() >= cap) return true;  // full: ScanHead says too large
        buf_.resize(std::min(cap, std::max(kChunk, buf_.size() * 2)));
      }
      const size_t room = buf_.size() - len_;
      ssize_t n = ::recv(sock_, buf_.data() + len_, room, MSG_DONTWAIT);
      if (n > 0) {
        len_ += static_cast<size_t>(n);
        // A short read took all there was: asking again would only say so.
        if (static_cast<size_t>(n) < room) return true;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  // Whether the buffer holds the current request's whole header block (as
  // the library reads it: lines end at "\n", the block at the first line
  // after the request line that is "\r\n" alone). Looks only at what came
  // since the last call. Bytes that cannot begin a request (a TLS hello, say)
  // are kBad at once rather than waited on.
  Head ScanHead(size_t limit) {
    if (lines_ == 0 && off_ < len_ && (buf_[off_] < 'A' || buf_[off_] > 'Z')) return Head::kBad;
    while (off_ + scan_ < len_) {
      const char* from = buf_.data() + off_ + scan_;
      const auto* nl = static_cast<const char*>(std::memchr(from, '\n', len_ - off_ - scan_));
      if (nl == nullptr) break;
      size_t line = static_cast<size_t>(nl - from) + 1;
      if (lines_ == 0 && !RequestLine({from, line})) return Head::kBad;
      bool blank = lines_ > 0 && line == 2 && from[0] == '\r';
      scan_ += line;
      ++lines_;
      if (scan_ > limit) return Head::kTooLarge;
      if (blank) return Head::kComplete;
    }
    return len_ - off_ > limit ? Head::kTooLarge : Head::kMore;
  }

  // "METHOD target HTTP/1.x\r\n", the only first line the library takes.
  static bool RequestLine(std::string_view line) {
    size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) return false;
    for (char c : line.substr(0, space)) {
      if (c < 'A' || c > 'Z') return false;
    }
    return line.ends_with(" HTTP/1.1\r\n") || line.ends_with(" HTTP/1.0\r\n");
  }

  // The header block ScanHead found.
  std::string_view HeadBlock() const { return {buf_.data() + off_, scan_}; }

  // Puts `text` into the header block just before its final blank line.
  void AddHeaderLine(std::string_view text) {
    size_t at = off_ + scan_ - 2;
    buf_.insert(buf_.begin() + static_cast<ptrdiff_t>(at), text.begin(), text.end());
    len_ += text.size();
    scan_ += text.size();
  }

  // Drops what was read and not used, buffer and all.
  void Discard() {
    std::vector<char>().swap(buf_);
    off_ = len_ = 0;
  }

  // Gives the buffer back when it holds nothing, and shrinks one that grew
  // for a large header block.
  void Release() {
    if (!Buffered()) {
      std::vector<char>().swap(buf_);
      off_ = len_ = 0;
      return;
    }
    if (buf_.size() > 4 * kChunk) {
      std::vector<char> kept(buf_.begin() + static_cast<ptrdiff_t>(off_),
                             buf_.begin() + static_cast<ptrdiff_t>(len_));
      kept.resize(std::max(kept.size(), kChunk));
      len_ -= off_;
      off_ = 0;
      buf_.swap(kept);
    }
  }

 private:
  // (The library reads a body 4 KiB at a time: the buffer takes in 16 KiB
  // per call, and a wait is only asked for when nothing is there.)
  static constexpr size_t kChunk = 16 << 10;

  std::chrono::microseconds Left() const {
    auto now = Clock::now();
    if (now >= deadline_) return std::chrono::microseconds(0);
    if (deadline_ - now > std::chrono::hours(24)) return std::chrono::hours(24);  // none
    return std::chrono::ceil<std::chrono::microseconds>(deadline_ - now);
  }

  // Bytes that have arrived, else waits for some until the deadline.
  ssize_t Receive(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitFor(sock_, POLLIN, Left())) {
        if (Clock::now() >= deadline_) expired_ = true;
        return -1;
      }
    }
  }

  int sock_;
  mutable std::optional<SocketEnd> remote_, local_;
  bool swallow_ = false;
  bool expired_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::microseconds write_timeout_;
  std::vector<char> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
  size_t scan_ = 0;   // bytes of the current request's head looked at
  size_t lines_ = 0;  // its lines so far
};

// The methods a client must give a body length for (else the library
// would read the body up to the end of the connection).
bool NeedsLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Whether a header block names a body length (Content-Length, or a
// Transfer-Encoding, which the library reads or refuses itself).
bool HasLength(std::string_view head) {
  size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    std::string_view line = head.substr(at + 1);
    size_t end = line.find('\n');
    line = line.substr(0, end);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      for (std::string_view want : {"content-length", "transfer-encoding"}) {
        if (name.size() == want.size() &&
            std::equal(name.begin(), name.end(), want.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
          return true;
        }
      }
    }
    at = end == std::string_view::npos ? end : at + 1 + end;
  }
  return false;
}

// A short answer written before the library sees the request, after which
// the connection ends.
std::string EarlyAnswer(int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, text);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, text, body.size(), body);
}

class Server;

// One client connection from its accept to its close, owned by one of: the
// watcher (waiting for a request, or for the rest of its headers), the
// pool's queue, or the worker answering it.
struct ServerConn {
  using Clock = std::chrono::steady_clock;
  enum class Phase { kIdle, kHead, kDrain };

  ServerConn(int sock, std::chrono::microseconds write_timeout, size_t requests)
      : strm(sock, write_timeout), left(requests) {}
  ~ServerConn() {
    ::shutdown(strm.socket(), SHUT_RDWR);
    ::close(strm.socket());
  }
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  ConnectionStream strm;
  size_t left;  // requests it may still make
  Phase phase = Phase::kHead;
  Clock::time_point deadline{};          // of the current wait
  Clock::time_point request_deadline{};  // of the current request's reading
};

// The connections of one listening server: a watching thread holds every
// connection that waits for bytes (epoll), and the requests whose headers
// are whole are answered by at most `max_workers` threads at once, the
// rest queued. Made by the library's accept loop for its run (the task
// queue); `shutdown` ends it.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionPool(Server& server, const Limits& limits);
  ~ConnectionPool() override;

  // The accept loop's job serves the connection through the server, which
  // hands it to Admit; nothing here blocks the accept loop.
  void enqueue(std::function<void()> fn) override { fn(); }

  // Closes the connections that wait, lets the requests being answered
  // (and those queued) finish, then returns.
  void shutdown() override;

  // A new connection: its first request's headers are due within the
  // header time-out.
  void Admit(int sock);
  // A worker is done with a request of `conn`: wait for its next one.
  void Park(std::unique_ptr<ServerConn> conn);

  const Limits& limits() const { return limits_; }

 private:
  void Watch();
  // On the watching thread: takes in what arrived for `conn`; false when it
  // left the watcher (handed on or closed).
  bool Readable(ServerConn* conn);
  void Unwatch(ServerConn* conn);
  void Close(ServerConn* conn);
  void Submit(std::unique_ptr<ServerConn> conn);
  void Work(std::unique_ptr<ServerConn> conn);
  void Wake();

  Server& server_;
  const Limits limits_;
  const int epoll_;
  const int wake_;  // eventfd: new connections to watch, or stop
  std::thread watcher_;

  std::mutex mu_;  // guards the members below
  std::condition_variable idle_;
  std::vector<std::unique_ptr<ServerConn>> incoming_;  // for the watcher
  std::deque<std::unique_ptr<ServerConn>> queued_;     // for a worker
  size_t working_ = 0;  // workers running
  bool stopping_ = false;

  // The watcher's own: every connection it holds.
  std::map<ServerConn*, std::unique_ptr<ServerConn>> watched_;
};

class Server final : public httplib::Server {
 public:
  // How long a worker waits for a connection's next request before handing
  // the connection to the watcher.
  static constexpr std::chrono::milliseconds kNextRequestLinger{50};

  explicit Server(Limits limits) : limits_(limits) {
    new_task_queue = [this] { return new ConnectionPool(*this, limits_); };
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

  std::chrono::microseconds WriteTimeout() const {
    return Timeout(write_timeout_sec_, write_timeout_usec_);
  }
  size_t MaxRequests() const { return keep_alive_max_count_; }
  std::chrono::seconds KeepAlive() const { return std::chrono::seconds(keep_alive_timeout_sec_); }

  // Answers the requests of `conn` whose headers are whole, on a worker;
  // gives the connection back (to wait for its next request) or null when
  // it is done.
  std::unique_ptr<ServerConn> Serve(std::unique_ptr<ServerConn> conn) {
    ConnectionStream& strm = conn->strm;
    ServedConnection view(*this, strm);
    current_connection = &view;
    bool keep = false;
    for (;;) {
      bool closed = false;
      bool unread_body = false;
      view.last = conn->left == 1;
      strm.Swallow(false);
      strm.SetDeadline(conn->request_deadline);
      bool ok = process_request(strm, /*close_connection=*/view.last, closed,
                                [this, &unread_body](httplib::Request& req) {
                                  // The library reads a body only for the methods
                                  // that usually carry one; the body of any other
                                  // would be read as the next request. Answer this
                                  // one, then close.
                                  if (!LibraryReadsBody(req.method) && CarriesBody(req)) {
                                    unread_body = true;
                                    req.set_header("Connection", "close");
                                    return;
                                  }
                                  ReserveBody(req);
                                });
      --conn->left;
      if (!ok || closed || unread_body || strm.Expired() || conn->left == 0) break;
      strm.BeginRequest();
      // A client that asks again at once (a benchmark's, a pipelined one) is
      // answered here: handing its connection to the watcher and back costs
      // two thread hand-offs per request.
      bool open = true;
      if (!strm.Buffered()) {
        if (!WaitFor(strm.socket(), POLLIN, kNextRequestLinger)) {
          conn->phase = ServerConn::Phase::kIdle;
          conn->deadline = ServerConn::Clock::now() + KeepAlive();
          keep = true;
          break;
        }
        open = strm.Fill(limits_.max_header_bytes);
      }
      StartRequest(*conn);
      ConnectionStream::Head head = strm.ScanHead(limits_.max_header_bytes);
      if (head == ConnectionStream::Head::kComplete && Admissible(*conn)) continue;
      keep = head == ConnectionStream::Head::kMore && open;
      if (head == ConnectionStream::Head::kTooLarge) {
        (void)strm.Send(EarlyAnswer(431, "Request Header Fields Too Large"));
      } else if (head == ConnectionStream::Head::kBad) {
        (void)strm.Send(EarlyAnswer(400, "Bad Request"));
      }
      break;
    }
    current_connection = nullptr;
    if (!keep) return nullptr;
    strm.Release();
    return conn;
  }

  // The library appends a body as it arrives, growing the string one
  // doubling at a time: a 10 MB body was copied four times on the way and
  // ended in a 16 MiB string. The room a declared length asks for is made at
  // once, up to kReservedBody (the proxy takes bodies of up to 12 MiB). The
  // length is the client's word until the bytes come, but room not yet
  // written to is address space, not memory; a length above the server's
  // limit is refused unread, and a longer body still grows.
  void ReserveBody(httplib::Request& req) const {
    if (!LibraryReadsBody(req.method)) return;
    const std::string length = req.get_header_value("Content-Length");
    if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos) return;
    const uint64_t n = std::stoull(length);
    if (n > payload_max_length_) return;  // refused unread
    req.body.reserve(static_cast<size_t>(std::min<uint64_t>(n, kReservedBody)));
  }
  static constexpr uint64_t kReservedBody = 16 << 20;

  // A request begins: its reading deadlines start now.
  void StartRequest(ServerConn& conn) const {
    auto now = ServerConn::Clock::now();
    conn.phase = ServerConn::Phase::kHead;
    conn.deadline = now + limits_.header_timeout;
    conn.request_deadline = now + limits_.request_timeout;
  }

  // Whether the request whose header block is whole may go to the library:
  // one that must say how long its body is and does not is answered 411
  // here. A bodiless method without a length gets an empty body.
  bool Admissible(ServerConn& conn) const {
    std::string_view head = conn.strm.HeadBlock();
    std::string_view method = head.substr(0, head.find(' '));
    if (HasLength(head)) return true;
    if (NeedsLength(method)) {
      (void)conn.strm.Send(EarlyAnswer(411, "Length Required"));
      return false;
    }
    if (LibraryReadsBody(method)) conn.strm.AddHeaderLine("Content-Length: 0\r\n");
    return true;
  }

  // The accept loop's job: the pool takes the connection.
  bool process_and_close_socket(int sock) override {
    // Answers are streamed as many small writes (one event each); with
    // Nagle's algorithm each waits for the reader's delayed ACK, about 40 ms.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (pool_ == nullptr) {
      ::close(sock);
      return false;
    }
    pool_->Admit(sock);
    return true;
  }

  void SetPool(ConnectionPool* pool) { pool_ = pool; }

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

  const Limits limits_;
  // The pool of the running accept loop (set and cleared on that thread).
  ConnectionPool* pool_ = nullptr;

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
    Server server{Limits{}};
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

ConnectionPool::ConnectionPool(Server& server, const Limits& limits)
    : server_(server),
      limits_(limits),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epoll_ >= 0 && wake_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) == 0) {
      watcher_ = std::thread([this] { Watch(); });
    }
  }
  server_.SetPool(this);
}

ConnectionPool::~ConnectionPool() {
  server_.SetPool(nullptr);
  if (watcher_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
    watcher_.join();
  }
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

void ConnectionPool::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void ConnectionPool::Admit(int sock) {
  auto conn = std::make_unique<ServerConn>(sock, server_.WriteTimeout(), server_.MaxRequests());
  server_.StartRequest(*conn);
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && watcher_.joinable()) {
      incoming_.push_back(std::move(conn));
      conn = nullptr;
    }
  }
  if (!conn) Wake();
}

void ConnectionPool::Park(std::unique_ptr<ServerConn> conn) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      incoming_.push_back(std::move(conn));
      conn = nullptr;
    }
  }
  if (!conn) Wake();
}

void ConnectionPool::Unwatch(ServerConn* conn) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn->strm.socket(), nullptr);
}

void ConnectionPool::Close(ServerConn* conn) {
  Unwatch(conn);
  watched_.erase(conn);  // closes it
}

void ConnectionPool::Watch() {
  std::array<epoll_event, 64> events;
  for (;;) {
    std::vector<std::unique_ptr<ServerConn>> arrived;
    bool stopping;
    {
      std::lock_guard lock(mu_);
      arrived.swap(incoming_);
      stopping = stopping_;
    }
    for (auto& owned : arrived) {
      ServerConn* conn = owned.get();
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = conn;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, conn->strm.socket(), &ev) != 0) continue;
      watched_.emplace(conn, std::move(owned));
      // Bytes of its next request may be buffered already.
      if (conn->strm.Buffered()) (void)Readable(conn);
    }
    if (stopping) {
      while (!watched_.empty()) Close(watched_.begin()->first);
      return;
    }
    // Every connection that waits has a deadline: the earliest sets the wait.
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = watched_.begin(); it != watched_.end();) {
      ServerConn* conn = it->first;
      ++it;
      if (conn->deadline <= now) {
        Close(conn);
      } else {
        next = std::min(next, conn->deadline);
      }
    }
    int wait = -1;
    if (next != Clock::time_point::max()) {
      wait = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    }
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      auto* conn = static_cast<ServerConn*>(events[static_cast<size_t>(i)].data.ptr);
      if (conn == nullptr) {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      if (watched_.count(conn) != 0) (void)Readable(conn);
    }
  }
}

bool ConnectionPool::Readable(ServerConn* conn) {
  ConnectionStream& strm = conn->strm;
  if (conn->phase == ServerConn::Phase::kDrain) {
    // An early answer went out: what the client still sends is dropped
    // until it closes, so the answer is not lost to a reset.
    std::array<char, 16 << 10> sink;
    for (;;) {
      ssize_t n = ::recv(strm.socket(), sink.data(), sink.size(), MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      Close(conn);
      return false;
    }
  }
  if (conn->phase == ServerConn::Phase::kIdle) server_.StartRequest(*conn);
  const bool open = strm.Fill(limits_.max_header_bytes);
  ConnectionStream::Head head = strm.ScanHead(limits_.max_header_bytes);
  if (head == ConnectionStream::Head::kMore) {
    if (open) return true;
    Close(conn);
    return false;
  }
  if (head != ConnectionStream::Head::kComplete || !server_.Admissible(*conn)) {
    if (head == ConnectionStream::Head::kTooLarge) {
      (void)strm.Send(EarlyAnswer(431, "Request Header Fields Too Large"));
    } else if (head == ConnectionStream::Head::kBad) {
      (void)strm.Send(EarlyAnswer(400, "Bad Request"));
    }
    strm.Discard();
    if (!open) {
      Close(conn);
      return false;
    }
    ::shutdown(strm.socket(), SHUT_WR);
    conn->phase = ServerConn::Phase::kDrain;
    conn->deadline = Clock::now() + std::chrono::milliseconds(500);
    return true;
  }
  Unwatch(conn);
  auto it = watched_.find(conn);
  std::unique_ptr<ServerConn> owned = std::move(it->second);
  watched_.erase(it);
  Submit(std::move(owned));
  return false;
}

void ConnectionPool::Submit(std::unique_ptr<ServerConn> conn) {
  {
    std::lock_guard lock(mu_);
    if (working_ >= limits_.max_workers) {
      queued_.push_back(std::move(conn));
      return;
    }
    ++working_;
  }
  // std::function needs a copyable job: the connection rides in a shared
  // holder until the worker takes it.
  auto holder = std::make_shared<std::unique_ptr<ServerConn>>(std::move(conn));
  if (internal::RunOnKeptThread([this, holder] { Work(std::move(*holder)); })) return;
  // No thread to be had: the connection is dropped.
  holder->reset();
  std::lock_guard lock(mu_);
  if (--working_ == 0) idle_.notify_all();
}

void ConnectionPool::Work(std::unique_ptr<ServerConn> conn) {
  for (;;) {
    std::unique_ptr<ServerConn> kept = server_.Serve(std::move(conn));
    if (kept) {
      Park(std::move(kept));
    }
    std::lock_guard lock(mu_);
    if (queued_.empty()) {
      if (--working_ == 0) idle_.notify_all();
      return;
    }
    conn = std::move(queued_.front());
    queued_.pop_front();
  }
}

void ConnectionPool::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (watcher_.joinable()) {
    Wake();
    watcher_.join();
  }
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return working_ == 0; });
  // Connections a worker gave back meanwhile, or none could take.
  incoming_.clear();
  queued_.clear();
}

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

std::unique_ptr<httplib::Server> NewServer(Limits limits) { return std::make_unique<Server>(limits); }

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

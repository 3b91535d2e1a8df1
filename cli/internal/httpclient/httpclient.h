// Outbound HTTP(S) over libcurl: Ollama, the relay API, web fetches,
// downloads. Every call carries a Context; every time-out is explicit; no
// proxy from the environment unless a client asks for one.
//
//   auto client = httpclient::ShortRequestWithTimeout(10s);
//   auto resp = client->Do(ctx, {.method = "POST", .url = url, .body = body,
//                                .headers = {{"Content-Type", "application/json"}}});
//
//   auto stream = httpclient::StreamingWithHeaderTimeout(30s)->Open(ctx, req);
//   while (auto line = (*stream)->ReadLine()) { if (!*line) break; ... }
//
// Errors read like Go's net/http, which callers match on: `Post "<url>": `
// followed by "dial tcp 127.0.0.1:11434: connect: connection refused",
// "dial tcp: lookup <host>: no such host", "dial tcp <host:port>: i/o
// timeout", "net/http: TLS handshake timeout", "net/http: timeout awaiting
// response headers", "context deadline exceeded (Client.Timeout ...)",
// "read tcp <host:port>: i/o timeout (no data for 30s)", "EOF" (closed before
// answering), "unexpected EOF" (body cut), "context canceled" or "context
// deadline exceeded". Codes: kUnavailable (not reached / nothing answered),
// kDeadlineExceeded (any time-out), kCanceled, kIO (body broken), and
// kInvalidArgument (bad URL or header, line too long).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vornami::httpclient {

using std::chrono::milliseconds;

struct Options {
  milliseconds connect_timeout{10000};
  milliseconds tls_handshake_timeout{10000};
  // Time from sending the request to the end of the response headers; 0: none.
  milliseconds response_header_timeout{0};
  // Whole exchange, body included; 0: none (streams may run for hours).
  milliseconds total_timeout{0};
  // No body bytes for this long ends a stream; 0: none.
  milliseconds idle_timeout{0};
  milliseconds expect_continue_timeout{1000};
  int max_idle_conns = 100;
  int max_idle_conns_per_host = 10;
  milliseconds idle_conn_timeout{90000};
  bool use_env_proxy = false;
  // Redirects are followed within the same scheme+host+port only (a 301,
  // 302 or 303 after a POST becomes a GET without body); a redirect to
  // another origin is returned as the response, so Authorization never
  // reaches another host. More than this many fail; 0: never follow.
  int max_redirects = 10;
  // Every request opens a connection of its own and closes it afterwards.
  bool disable_keep_alives = false;
  // Asked about every address the client is about to connect to, after name
  // resolution, for each new connection (every redirect hop included); an
  // error refuses that address. When every address of the host is refused
  // the request fails with "dial tcp <host:port>: " and the error's text
  // (code kPermissionDenied). Pooled connections were checked when made.
  std::function<base::Status(std::string_view ip)> connect_check{};
  // Tests only: trust exactly this certificate (PEM) instead of the system
  // store, so a test server can use a certificate made on the spot.
  std::string test_ca_pem{};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A URL as the transport itself reads it (libcurl's parser), so a check made
// before a request (may this URL get a credential?) sees the scheme and host
// the request will go to.
struct URLParts {
  std::string scheme;  // lower-cased
  std::string host;    // as written, escapes decoded; IPv6 in brackets
  std::string port;    // the scheme's default when none is written
  bool has_password = false;
};
// nullopt when the transport would refuse the URL.
std::optional<URLParts> ParseURL(std::string_view url);

// Case-insensitive look-up of a header value; nullopt when absent.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
};

struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};
  bool truncated = false;  // body cut at the caller's limit
};

// A response being read as it arrives. Not thread-safe; Close() (or the
// destructor) aborts the transfer. The request's Context stays in force: its
// cancellation ends a read that is waiting, at once, and later reads fail.
// The client's total and idle time-outs apply to the reads too.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  // Next chunk of body bytes; nullopt at the end of the body.
  virtual base::Result<std::optional<std::string>> ReadChunk() = 0;
  // Next line without its "\n" (and without a trailing "\r"); nullopt at the
  // end of the body. A final line without a line end is returned too. A line
  // longer than max_line fails with kInvalidArgument.
  virtual base::Result<std::optional<std::string>> ReadLine(size_t max_line = 1 << 20) = 0;
  // Whether a whole line has arrived and not been read yet: the next
  // ReadLine returns it without waiting. (A reader can hand on what it made
  // of the lines so far at the moment it would wait.)
  virtual bool LineBuffered() const = 0;
  // Whether the whole body has arrived: the reads left return what is
  // buffered and then the end, without waiting.
  virtual bool Arrived() const = 0;
  // Reads the rest of the body, up to `limit` bytes (what lies beyond stays
  // unread).
  virtual base::Result<std::string> ReadAll(size_t limit = 64 << 20) = 0;
  virtual void Close() = 0;
};

// Threads: shared by any number of threads calling Do and Open at once; each
// call runs its own transfer, and a mutex inside guards the idle connections.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // Sends the request and reads the whole body (up to max_body bytes; more
  // is dropped and marks the response truncated). Transport failures,
  // time-outs (kDeadlineExceeded) and cancellation (kCanceled) are errors;
  // any HTTP status is a response.
  base::Result<Response> Do(const base::Context& ctx, const Request& req,
                            size_t max_body = 64 << 20);

  // Sends the request and returns once the status and headers arrived; any
  // HTTP status is a stream.
  base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx, const Request& req);

 private:
  struct Impl;
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// The shared client for short requests (30 s total and header time-outs), or
// for a time-out above 30 s a new client whose total and response-header
// time-outs equal it (TLS 10 s, expect-continue 1 s, 100 idle / 10 per host,
// idle connections closed after 90 s).
std::shared_ptr<Client> ShortRequestWithTimeout(std::chrono::seconds timeout);

// For streamed responses: no overall time-out, TLS 10 s, expect-continue
// 1 s, 20 idle / 5 per host, idle connections closed after 300 s, the given
// response-header time-out. The same time-out gives the same client (its
// idle connections serve the next call). 0 or less: the shared streaming
// client.
std::shared_ptr<Client> StreamingWithHeaderTimeout(std::chrono::seconds header_timeout);

// The process-wide streaming client (response-header time-out 30 s).
std::shared_ptr<Client> SharedStreaming();

}  // namespace vornami::httpclient

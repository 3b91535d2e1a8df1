// The local HTTP servers built on cpp-httplib (the proxy, the dashboard, the
// gateway, mock-ollama and the test servers) are made and bound here:
//
//   auto server = httpserve::NewServer();
//   server->Get("/health", handler);
//   auto port = httpserve::Bind(*server, "127.0.0.1", 0);  // 0: a free port
//   if (!port) return base::Fail(port.error());
//   server->listen_after_bind();
//
// Faults of the compiled cpp-httplib 0.11 are mended for all of them: its
// listen queue is fixed at 5 (a burst of clients overflows it and waits for
// the kernel's retries, seconds each), its connection loop drops the bytes
// of a pipelined request that arrived together with the one before it
// (that request is never answered), and it closes a kept-alive connection
// after 5 requests.
//
// What one client may hold is bounded too (Limits): a connection costs a
// thread only while a request is being answered; waiting for a request, or
// for the rest of its headers, it costs one entry on the server's watching
// thread and its bytes so far. The library would give every connection a
// thread for as long as it stays open, read headers without any total limit
// or deadline, and wait for the end of the connection for a body without a
// length.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace vornami::httpserve {

// Connections the kernel queues before the server accepts them (capped by
// net.core.somaxconn).
inline constexpr int kListenBacklog = 4096;

// Requests one kept-alive connection serves before the server closes it.
inline constexpr size_t kKeepAliveMaxRequests = 1000;

// What a client may hold of a server. Tests shrink them.
struct Limits {
  // The request line and headers together; more is answered 431.
  size_t max_header_bytes = 1 << 20;
  // From the connection's start (or the first byte of a kept-alive
  // connection's next request) to the end of the headers; a client that
  // has not sent them by then is dropped.
  std::chrono::milliseconds header_timeout{10000};
  // The same for the whole request, body included.
  std::chrono::milliseconds request_timeout{30000};
  // Requests answered at once; more wait in a queue. A streamed answer
  // holds its worker for as long as it runs (an agent's stream, minutes),
  // so this is set well above the concurrent streams of many agents and
  // their sub-agents; idle and half-sent connections take none.
  size_t max_workers = 256;
};

// A server whose connections keep their unread bytes from one request to
// the next, so pipelined requests are each answered in order. A kept-alive
// connection waiting for its next request ends as soon as the server stops
// (or after the server's keep-alive time-out). A POST, PUT or PATCH that
// says nothing of its body's length is answered 411 at once.
std::unique_ptr<httplib::Server> NewServer(Limits limits = {});

// Binds `server` to host:port (port 0: a free one) and raises its listen
// queue to kListenBacklog; returns the bound port. Replaces the server's
// socket-options hook: SO_REUSEADDR but never SO_REUSEPORT, so a port in use
// fails here ("listen tcp <host>:<port>: bind: <reason>") instead of being
// shared with the other server. Ports outside 0..65535 fail too.
base::Result<int> Bind(httplib::Server& server, const std::string& host, int port);

// Releases the port of a server from NewServer() that was bound but will
// never listen (its owner stopped before it began). Only for that case: a
// server that has listened closes its own socket.
void CloseUnserved(httplib::Server& server);

}  // namespace vornami::httpserve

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
#pragma once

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

// A server whose connections keep their unread bytes from one request to
// the next, so pipelined requests are each answered in order. A kept-alive
// connection waiting for its next request ends as soon as the server stops.
std::unique_ptr<httplib::Server> NewServer();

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

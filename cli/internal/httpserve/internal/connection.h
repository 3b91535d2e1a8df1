// The connection a server thread is answering, for the response adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>

namespace vornami::httpserve::internal {

// One connection of a server made by NewServer, as the handler of its
// current request sees it (on the server's thread, while the handler runs).
class Connection {
 public:
  virtual int socket() const = 0;
  // Sends all of `data` now, waiting for room up to the server's write
  // time-out; false when the client is gone or the send failed.
  virtual bool Send(std::string_view data) = 0;
  // The server closes the connection after this answer (its last allowed
  // request); the request's own "Connection: close" comes on top.
  virtual bool LastRequest() const = 0;
  virtual time_t KeepAliveTimeoutSec() const = 0;
  virtual size_t KeepAliveMaxCount() const = 0;
  // The handler sent the whole answer itself: what the server would write
  // for this request is dropped.
  virtual void Answered() = 0;

 protected:
  ~Connection() = default;
};

// The connection of the request the calling thread serves, or null (a
// server not made by NewServer, or no request).
Connection* CurrentConnection();

// Whether the client closed its end of `sock` (end of input; bytes of a
// request it sent ahead do not count).
bool PeerClosed(int sock);

// Calls `gone` (on a watching thread) as soon as the client of `sock` hangs
// up, until Unwatch; the returned id is never 0. One thread watches every
// connection whose handler is running.
uint64_t WatchHangUp(int sock, std::function<void()> gone);
// Once this returns `gone` is not running and never runs.
void Unwatch(uint64_t id);

}  // namespace vornami::httpserve::internal

// The connection a server thread is answering, for the response adapter.
#pragma once

namespace vornami::httpserve::internal {

// The socket of the request the calling thread serves, or -1 (a server not
// made by NewServer, or no request).
int CurrentConnection();

// Whether the client closed its end of `sock` (end of input; bytes of a
// request it sent ahead do not count).
bool PeerClosed(int sock);

}  // namespace vornami::httpserve::internal

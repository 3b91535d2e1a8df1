// Ids and texts from outside (agents, the relay, peers) as they go into logs:
// short enough to read, never long enough to flood a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornami::relay {

// "—" for an empty id; the first 12 bytes and "…" for a longer one.
std::string shortID(std::string_view id);
// An id or name that came from outside (the relay, a node), for a log line:
// unchanged up to `keep` bytes, else its first `keep` bytes (whole
// characters), "…" and its length, "abc…(1048576 bytes)": a relay may send
// megabytes. Error texts that quote outside input keep more.
std::string outsideID(std::string_view id, size_t keep = 64);

}  // namespace vornami::relay

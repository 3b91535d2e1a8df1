// Identifiers the client mints for requests, sessions, exchanges and tool
// invocations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vornami::protocol {

// "req_" and 32 lower-case hex digits from a secure random source. Fails with
// "protocol: failed to read random bytes: <cause>".
base::Result<std::string> NewRequestID();

// "sess_" and the first 8 bytes, in hex, of SHA-256 over the two texts joined
// with nothing between them: every request of one conversation from one user
// carries the same id.
std::string NewSessionID(std::string_view first, std::string_view second);

// "ex_%03d": ex_007, ex_1234.
std::string NewExchangeID(int64_t n);

// "ti_" followed by the Messages-API tool-use id.
std::string MapToolInvocationID(std::string_view tool_use_id);

}  // namespace vornami::protocol

/*
 * Builds prefixed identifiers from random bytes, a hash, a number or an existing id. Only the
 * random one can fail.
 */
#include "protocol/ids.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/random.h"

namespace vornami::protocol {

base::Result<std::string> NewRequestID() {
  auto hex = base::RandomHex(16);
  if (!hex) return base::WrapFail("protocol: failed to read random bytes", hex.error());
  return "req_" + *hex;
}

std::string NewSessionID(std::string_view first, std::string_view second) {
  std::string joined;
  joined.reserve(first.size() + second.size());
  joined.append(first).append(second);
  return "sess_" + base::Sha256Hex(joined, 8);
}

// Three is a minimum width, so longer numbers are not cut; a minus sign counts towards it.
std::string NewExchangeID(int64_t n) { return fmt::format("ex_{:03d}", n); }

std::string MapToolInvocationID(std::string_view tool_use_id) {
  return "ti_" + std::string(tool_use_id);
}

}  // namespace vornami::protocol

#include "protocol/ids.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace vornami::protocol {
namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

base::Result<std::string> NewRequestID() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    char reason[256] = "random source failed";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    return base::Fail(base::Error::WithCause(
        fmt::format("protocol: failed to read random bytes: {}", reason), base::Error(reason)));
  }
  return "req_" + Hex(buf, sizeof buf);
}

std::string NewSessionID(std::string_view first, std::string_view second) {
  std::string joined;
  joined.reserve(first.size() + second.size());
  joined.append(first).append(second);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return "sess_" + Hex(digest, 8);
}

std::string NewExchangeID(int64_t n) { return fmt::format("ex_{:03d}", n); }

std::string MapToolInvocationID(std::string_view tool_use_id) {
  return "ti_" + std::string(tool_use_id);
}

}  // namespace vornami::protocol

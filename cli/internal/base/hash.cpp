#include "base/hash.h"
#include "base/random.h"

#include <openssl/sha.h>

#include <algorithm>
#include <span>

namespace vornami::base {

std::string Sha256Hex(std::string_view data, size_t bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::span<const unsigned char>(digest, std::min<size_t>(bytes, sizeof digest)));
}

}  // namespace vornami::base

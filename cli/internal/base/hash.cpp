#include "base/hash.h"
#include "base/random.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <span>

namespace vornami::base {

std::string Sha256Hex(std::string_view data, size_t bytes) {
  // OpenSSL 3 looks the algorithm up on every one-shot call; fetched once,
  // a digest of a few kilobytes costs a fraction of that.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (md == nullptr || EVP_Digest(data.data(), data.size(), digest, nullptr, md, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  }
  return HexEncode(std::span<const unsigned char>(digest, std::min<size_t>(bytes, sizeof digest)));
}

}  // namespace vornami::base

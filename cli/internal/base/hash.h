// Digests of short texts (ids, fingerprints).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornami::base {

// SHA-256 of `data` as lower-case hex of its first `bytes` bytes (at most 32).
std::string Sha256Hex(std::string_view data, size_t bytes = 32);

}  // namespace vornami::base

// Helpers shared by the package's source files (not part of its interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace vornami::config::internal {

// TOML text read over a starting record: every key of the right type is
// taken, keys absent keep their values.
struct Decoded {
  Config cfg;
  // Keys whose value has the wrong type (they keep the starting value), in
  // file order, and the error of the first.
  std::vector<std::string> bad_keys;
  std::optional<base::Error> first_error;
};
// Fails only when the text is not TOML.
base::Result<Decoded> Decode(std::string_view text, Config start);

// Reads TOML text over `cfg` (keys absent keep their values); a syntax error
// or a value of the wrong type fails the whole text and leaves `cfg` as it was.
base::Status DecodeInto(std::string_view text, Config& cfg);

}  // namespace vornami::config::internal

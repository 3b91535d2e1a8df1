// URLs and query strings read and written as Go's net/url does.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vornami::base {

struct URL {
  std::string scheme{};    // lower-cased; empty when none
  std::string opaque{};    // what follows "scheme:" when no "/" does ("mailto:x")
  bool has_authority = false;
  std::string host{};      // host[:port] as written, without user info
  std::string hostname{};  // without port and brackets, as written
  std::string port{};      // empty when none
  std::string path{};      // escapes decoded
  std::string raw_query{};
};

// Fails as url.Parse does: control characters, bad escapes, a bad port or
// host character, a colon in a first path segment without a scheme.
Result<URL> ParseURL(std::string_view raw);

// The form-decoded keys and values of a raw query, in order; pairs with a
// bad escape are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);
std::vector<std::string> QueryValues(std::string_view raw_query, std::string_view key);
// "k=v&k2=v2", keys in ascending order (stable for repeated keys), both
// form-encoded.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace vornami::base

// Helpers shared by the protocol's tests.
#pragma once

#include <string>
#include <string_view>

namespace vornami::protocol::testing {

// A record read from `text` and written again, or "error: <message>".
template <class T>
std::string RoundTrip(std::string_view text) {
  auto v = T::FromJSON(text);
  if (!v) return "error: " + v.error().message();
  return v->ToJSON();
}

}  // namespace vornami::protocol::testing

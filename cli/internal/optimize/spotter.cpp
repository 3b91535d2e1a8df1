#include "optimize/spotter.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace vornami::optimize {

int64_t SpotThreshold() {
  constexpr int64_t kDefault = 3;
  const char* env = std::getenv("VORNAMI_PLANNING_THRESHOLD");
  if (env == nullptr) return kDefault;
  std::string_view s(env);
  if (s.starts_with('+')) s.remove_prefix(1);  // a sign is fine, as for Atoi
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1) return kDefault;
  return v;
}

}  // namespace vornami::optimize

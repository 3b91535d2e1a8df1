#include "timingprofile/timingprofile.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace vornami::timingprofile {
namespace {

std::mutex mu;
bool enabled = false;

}  // namespace

bool Enabled() {
  {
    std::lock_guard lock(mu);
    if (enabled) return true;
  }
  const char* env = std::getenv("VORNAMI_TIMING_PROFILE");
  if (env == nullptr) return false;
  std::string_view v(env);
  return v == "1" || v == "true" || v == "yes";
}

void Enable() {
  std::lock_guard lock(mu);
  enabled = true;
}

void ResetForTest() {
  std::lock_guard lock(mu);
  enabled = false;
}

}  // namespace vornami::timingprofile

// Test-only controls of the websearch package: where the remote services
// are, how long retries wait, how names resolve, and whether fakes on
// 127.0.0.1 may be fetched. Only test binaries link vn_websearch_testing, so
// no setting, file or environment variable can open the address guard.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vornami::websearch::testing {

// Points every backend and the reader service at `base_url` (the paths stay
// the real ones: "/html/", "/lite/", "/res/v1/web/search", "/reader/"), lets
// fetches reach 127.0.0.0/8, makes every name fail to resolve (no test
// asks a real resolver) and retry waits 1 ms; restores what was
// set before when it goes out of scope (scopes nest).
class ScopedFakeWeb {
 public:
  explicit ScopedFakeWeb(const std::string& base_url, bool allow_loopback = true);
  ~ScopedFakeWeb();
  ScopedFakeWeb(const ScopedFakeWeb&) = delete;
  ScopedFakeWeb& operator=(const ScopedFakeWeb&) = delete;

  // Name resolution of the request-time check.
  void SetResolver(std::function<base::Result<std::vector<std::string>>(std::string_view host)> resolve);
  void SetAllowLoopback(bool allow);
  // Real retry waits, for a test that measures them.
  void SetSearchWaits(std::chrono::milliseconds first, std::chrono::milliseconds second);

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Empties the process-wide search and fetch caches.
void ClearCaches();

}  // namespace vornami::websearch::testing

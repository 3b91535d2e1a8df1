/*
 * Swaps the package's process-wide endpoints and hooks for test values and puts the old ones back
 * on destruction. The constructor saves the current state before it overwrites anything, and the
 * setters then change single hooks while a scope is open. As the state is global, scopes must end
 * in the reverse order of their start, which block scoping provides.
 */
#include "websearch/testing.h"

#include "websearch/internal/shared.h"

namespace vornami::websearch::testing {

using namespace std::chrono_literals;

struct ScopedFakeWeb::Saved {
  internal::Endpoints endpoints;
  internal::Hooks hooks;
};

ScopedFakeWeb::ScopedFakeWeb(const std::string& base_url, bool allow_loopback)
    : saved_(std::make_unique<Saved>(Saved{internal::CurrentEndpoints(), internal::CurrentHooks()})) {
  internal::SetEndpoints({
      .tinyfish = base_url + "/tinyfish",
      .brave = base_url + "/res/v1/web/search",
      .ddg_html = base_url + "/html/",
      .ddg_lite = base_url + "/lite/",
      .reader = base_url + "/reader/",
  });
  // Starts from default hooks, so a nested scope does not inherit what an outer one has set.
  internal::Hooks h;
  h.search_waits[0] = h.search_waits[1] = 1ms;
  h.fetch_waits[0] = h.fetch_waits[1] = 1ms;
  h.allow_loopback = allow_loopback;
  // Tests resolve no names unless they say how.
  h.resolve = [](std::string_view host) -> base::Result<std::vector<std::string>> {
    return base::Fail("lookup " + std::string(host) + ": no such host");
  };
  internal::SetHooks(h);
  ClearCaches();
}

ScopedFakeWeb::~ScopedFakeWeb() {
  internal::SetEndpoints(saved_->endpoints);
  internal::SetHooks(saved_->hooks);
  // Results fetched from the fake must not answer searches made after the scope ends.
  ClearCaches();
}

void ScopedFakeWeb::SetResolver(std::function<base::Result<std::vector<std::string>>(std::string_view)> resolve) {
  // Reads, changes and writes back the whole set, which keeps the other hooks.
  auto h = internal::CurrentHooks();
  h.resolve = std::move(resolve);
  internal::SetHooks(h);
}

void ScopedFakeWeb::SetAllowLoopback(bool allow) {
  auto h = internal::CurrentHooks();
  h.allow_loopback = allow;
  internal::SetHooks(h);
}

void ScopedFakeWeb::SetSearchWaits(std::chrono::milliseconds first, std::chrono::milliseconds second) {
  auto h = internal::CurrentHooks();
  h.search_waits[0] = first;
  h.search_waits[1] = second;
  internal::SetHooks(h);
}

void ClearCaches() {
  internal::SearchCache().Clear();
  internal::FetchCache().Clear();
}

}  // namespace vornami::websearch::testing

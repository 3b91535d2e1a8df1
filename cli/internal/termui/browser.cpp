/*
 * Checks an address, hands it to xdg-open and tells beforehand what would stop that. The opener
 * tests the address before it starts a thread, and RunXdgOpen tests it again because it can be
 * called directly. The desktop check starts nothing; it only looks at the environment and the
 * directories on PATH.
 */
#include "termui/browser.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace vornami::termui {

bool IsWebURL(std::string_view url) {
  std::string lower = base::ToLower(url.substr(0, 8));
  size_t rest;
  if (lower.starts_with("https://")) {
    rest = 8;
  } else if (lower.starts_with("http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (url.size() == rest) return false;  // no host
  // Read as unsigned, so UTF-8 bytes from 0x80 up do not turn negative and fall below the blank.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

base::Status RunXdgOpen(base::ProcessRunner& runner, std::string_view url) {
  if (!IsWebURL(url)) {
    return base::Fail(fmt::format("open url: only http(s) addresses: {}", base::Quote(url)),
                      base::ErrorCode::kInvalidArgument);
  }
  auto out = runner.Run(base::Context::Background(),
                        {.argv = {"xdg-open", std::string(url)}, .timeout = std::chrono::seconds(10)});
  if (!out) return base::Fail(out.error());
  if (out->exit_code != 0) return base::Fail(fmt::format("open url: xdg-open: exit status {}", out->exit_code));
  return {};
}

base::Status DesktopOpenCheck(const std::function<const char*(const char*)>& env) {
  auto get = [&](const char* name) -> std::string_view {
    const char* v = env ? env(name) : std::getenv(name);
    return v == nullptr ? std::string_view{} : std::string_view(v);
  };
  if (get("DISPLAY").empty() && get("WAYLAND_DISPLAY").empty()) {
    return base::Fail("no desktop session (DISPLAY and WAYLAND_DISPLAY are unset)");
  }
  for (std::string_view dir : base::Split(get("PATH"), ":")) {
    // An empty entry would make the candidate "/xdg-open" in the root directory.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) return {};
  }
  return base::Fail("xdg-open not found on PATH");
}

namespace {

class XdgOpener final : public URLOpener {
 public:
  base::Status CanOpen() override { return DesktopOpenCheck(); }

  void Open(std::string_view url) override {
    if (!IsWebURL(url)) return;
    // Detached: the launcher is bounded by its own time-out and the
    // process's runner lives as long as the process.
    std::thread([u = std::string(url)] { (void)RunXdgOpen(base::DefaultRunner(), u); }).detach();
  }
};

}  // namespace

std::shared_ptr<URLOpener> DesktopOpener() {
  // Created on the first call, once even if several threads arrive together, and then shared.
  static const std::shared_ptr<URLOpener> opener = std::make_shared<XdgOpener>();
  return opener;
}

}  // namespace vornami::termui

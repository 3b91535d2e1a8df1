/*
 * Hands a web address to the desktop's launcher. The address must first pass a check of its
 * scheme, its remaining length and its bytes; it then goes to xdg-open as one argv element. The
 * shared opener does this on a detached thread, so its caller neither waits for the launcher nor
 * learns whether it failed.
 */
#include "tui/browser.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace vornami::tui {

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
  for (unsigned char c : url) {
    // Bytes from 0x80 up pass, so UTF-8 text in an address is accepted.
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

namespace {

class XdgOpener final : public URLOpener {
 public:
  void Open(std::string_view url) override {
    if (!IsWebURL(url)) return;
    // Detached: the launcher is bounded by its own time-out and the
    // process's runner lives as long as the process.
    std::thread([u = std::string(url)] { (void)RunXdgOpen(base::DefaultRunner(), u); }).detach();
  }
};

}  // namespace

std::shared_ptr<URLOpener> DesktopOpener() {
  static const std::shared_ptr<URLOpener> opener = std::make_shared<XdgOpener>();
  return opener;
}

}  // namespace vornami::tui

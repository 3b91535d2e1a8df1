/*
 * Signs the user in through the relay's device flow: it starts the flow, shows the address and
 * code, polls until completion or expiry, and saves the token and identity. Output, clock, wait
 * and browser opener come from the options or real defaults, so the loop can run without real
 * waiting.
 */
#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "auth/auth.h"
#include "config/config.h"
#include "logx/logx.h"
#include "onboard/onboard.h"

namespace vornami::onboard {

namespace {

// Keeps the account's key where the `login` command keeps it, so the
// program is signed in after onboarding.
base::Status storeLogin(const auth::PollResponse& done) {
  // Loading first keeps the other settings, because the whole configuration is saved back with
  // three fields changed.
  auto cfg = config::Load();
  if (!cfg) return base::WrapFail("load config", cfg.error());
  cfg->RelayToken = done.token;
  cfg->GitHubLogin = done.github_login;
  cfg->UserID = done.user_id;
  return config::Save(*cfg);
}

}  // namespace

base::Result<AccountType> runGitHubDeviceFlow(const std::string& relay_url, const ProductionOptions& options) {
  std::function<void(std::string_view)> print = options.print;
  if (!print) {
    print = [](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      // Flushed so that the code is visible while the loop waits.
      std::fflush(stdout);
    };
  }
  auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = options.sleep ? options.sleep : [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  auto opener = options.opener ? options.opener : termui::DesktopOpener();

  auth::Client client = auth::NewClient(relay_url, std::chrono::seconds(30));
  logx::Printf("Starting GitHub device flow...");
  auto ctx = base::Context::Background();
  auto start = client.StartDeviceFlow(ctx, "");
  if (!start) return base::WrapFail("start device flow", start.error());

  // The address comes from the relay: always shown, opened only when it is a
  // web address, and never through a shell.
  print(fmt::format("\nGo to: {}\nEnter code: {}\n\n", start->verification_uri, start->user_code));
  if (termui::IsWebURL(start->verification_uri)) opener->Open(start->verification_uri);
  print("Waiting for authorization...\n");

  // With expires_in at 0 the loop body never runs and the timeout error follows at once.
  auto deadline = now() + std::chrono::seconds(start->expires_in);
  // An interval of 2 gives 5 seconds, 10 stays 10; the wait is then fixed for the whole login.
  auto wait = std::chrono::seconds(std::max<int64_t>(start->interval, 5));
  while (now() < deadline) {
    sleep(wait);
    auto poll = client.PollDeviceFlow(ctx, start->device_code);
    if (!poll) {
      // A failed poll does not end the login; the next round tries again until the deadline.
      logx::Printf("Poll error: {}", poll.error().message());
      continue;
    }
    if (poll->status == "pending") continue;
    if (poll->status == "completed") {
      print(fmt::format("Authenticated as {}\n", poll->github_login));
      // A login that cannot be saved counts as failed, even though the relay has accepted it.
      if (auto st = storeLogin(*poll); !st) {
        return base::WrapFail("save login", st.error());
      }
      return AccountType::kGitHub;
    }
    logx::Printf("Unexpected poll status: {}", poll->status);
  }
  return base::Fail(fmt::format("device flow timed out after {}s", start->expires_in));
}

}  // namespace vornami::onboard

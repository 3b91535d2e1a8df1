// login, logout, whoami and reset-active: the account's credentials in the
// configuration file and the relay's view of them.
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "auth/auth.h"
#include "cmd/commands.h"
#include "cmd/internal/account.h"
#include "config/config.h"
#include "connect/relay/relay_client.h"
#include "termui/browser.h"

namespace vornami::cmd {

namespace {

using Clock = std::chrono::steady_clock;

// This limits each of whoami's two side lookups, the computer list and the static-token identity.
// Each builds its own context from it, so one lookup doesn't use up the other's time.
constexpr auto kRelayLookupTimeout = std::chrono::seconds(5);

// The four commands start here, so an unreadable configuration fails each of them with the same
// "load config" prefix before any relay call or output.
base::Result<config::Config> loadAccountConfig() {
  auto cfg = config::Load();
  if (!cfg) return base::WrapFail("load config", cfg.error());
  return cfg;
}

// The verification address comes from the relay: only an http(s) address
// goes to the desktop's handler, and the caller has printed it either way.
void openBrowser(termui::URLOpener& opener, std::ostream& out, const std::string& url) {
  // The address is checked before the opener is asked, so CanOpen() isn't called for something
  // like a file: address.
  base::Status can = termui::IsWebURL(url) ? opener.CanOpen()
                                           : base::Status(base::Fail("not a web address"));
  // A refusal isn't an error for login: the user gets the address to open by hand and the caller
  // goes on to poll for approval.
  if (!can) {
    out << "Could not open browser automatically.\n"
        << "Please open this URL manually: " << url << "\n";
    return;
  }
  opener.Open(url);
}

// Runs the device flow: get a code from the relay, show it, then poll until the relay reports
// completion or the code's lifetime runs out. The configuration is changed and saved after
// completion, so a failure before that leaves the file as it was.
base::Status runLogin(Command& cmd, const AccountDeps& deps) {
  std::ostream& out = cmd.Out();
  auto cfg = loadAccountConfig();
  if (!cfg) return base::Fail(cfg.error());
  auto client = auth::NewClient(cfg->RelayURL);
  const base::Context ctx = base::Context::Background();
  // The relay token is preferred and the plain token is the fallback; with neither set this is an
  // empty string. It is a reference into cfg, so it has to be used before the new token is stored
  // further down.
  const std::string& legacy = !cfg->RelayToken.empty() ? cfg->RelayToken : cfg->Token;
  auto code = client.StartDeviceFlow(ctx, legacy);
  if (!code) {
    // The text adds advice for the user, while the original error stays attached as the cause.
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to start authentication: {}\nCheck your internet connection and try again",
                    code.error().message()),
        code.error()));
  }
  out << "To authenticate, visit: " << code->verification_uri << "\n"
      << "Enter code: " << code->user_code << "\n\n";
  // Holding the shared pointer in a local keeps the opener alive for the call below, whether it
  // was injected or is the desktop's.
  std::shared_ptr<termui::URLOpener> opener = deps.opener ? deps.opener : termui::DesktopOpener();
  openBrowser(*opener, out, code->verification_uri);

  // Clock and sleep can be replaced through deps, so the wait can be run without real time
  // passing. Both have to be replaced together: a fake clock that the sleep doesn't advance would
  // never reach the deadline.
  auto now = deps.now ? deps.now : [] { return Clock::now(); };
  auto sleep = deps.sleep ? deps.sleep
                          : [](const base::Context& c, std::chrono::milliseconds d) { return c.SleepFor(d); };
  const Clock::time_point deadline = now() + std::chrono::seconds(code->expires_in);
  const auto left = deadline - now();
  // The cast drops part minutes, so 12 seconds left prints as 0, and a lifetime that is already
  // over prints 0 instead of a negative number.
  const int64_t minutes = left.count() > 0 ? std::chrono::duration_cast<std::chrono::minutes>(left).count() : 0;
  out << fmt::format("Waiting for authorization (expires in {} minutes)...\n", minutes) << std::flush;

  // The first interval is at least 5 seconds: a relay that asks for 2, or for 0, gets 5.
  std::chrono::milliseconds interval =
      std::max<std::chrono::milliseconds>(std::chrono::seconds(code->interval), std::chrono::seconds(5));
  std::optional<auth::PollResponse> done;
  // The deadline is checked before the sleep and not again before the poll, so the last poll can
  // fall after it. With 12 seconds of life and an interval of 5, polls go out at 5, 10 and 15
  // seconds; a lifetime of 0 sends none.
  while (now() < deadline) {
    // A sleep that reports false ends login with the context's error, before anything is saved.
    if (!sleep(ctx, interval)) return base::Fail(ctx.Err());
    auto poll = client.PollDeviceFlow(ctx, code->device_code);
    if (!poll) return base::WrapFail("authentication failed", poll.error());
    // Statuses other than "completed" and "pending" fall through both checks, and the loop
    // continues at the current interval.
    if (poll->status == "completed") {
      done = std::move(*poll);
      break;
    }
    // The relay slows a client down through a later interval, floor or not.
    if (poll->status == "pending" && poll->interval > 0) interval = std::chrono::seconds(poll->interval);
  }
  if (!done) return base::Fail("authentication timed out — please try again");

  // Both keys get the same token because the commands read different ones: logout tests and
  // revokes Token, while reset-active and the computer list use RelayToken.
  cfg->Token = done->token;
  cfg->RelayToken = done->token;
  cfg->GitHubLogin = done->github_login;
  cfg->UserID = done->user_id;
  // Saving comes before the success message, so "Authenticated" isn't printed for a token that
  // failed to reach the file.
  if (auto saved = config::Save(*cfg); !saved) return base::WrapFail("save config", saved.error());
  out << fmt::format("Authenticated as @{}\n", done->github_login);
  if (done->nodes_transferred > 0) {
    out << fmt::format("Claimed {} computer(s) from anonymous account\n", done->nodes_transferred);
  }
  if (done->balance_transferred > 0) {
    out << fmt::format("Transferred {} token balance\n", done->balance_transferred);
  }
  out << "Token saved to ~/.vornami/config.toml\n"
      << "\nNext steps:\n"
      << "  vornami launch claude   use the network from Claude Code as a client\n"
      << "  vornami network         contribute this computer's compute and use the network\n"
      << "  vornami private         keep every request on this computer\n";
  return {};
}

base::Status runLogout(Command& cmd) {
  std::ostream& out = cmd.Out();
  auto cfg = loadAccountConfig();
  if (!cfg) return base::Fail(cfg.error());
  // Token alone decides whether there is a login to end; this return leaves the file untouched.
  if (cfg->Token.empty()) {
    out << "Not logged in.\n";
    return {};
  }
  // Revocation needs the token, so it has to come before the clearing below. It is tried for
  // accounts linked to GitHub, and a failure is a warning: the local credentials are removed
  // either way.
  if (!cfg->GitHubLogin.empty()) {
    auto client = auth::NewClient(cfg->RelayURL);
    if (auto revoked = client.RevokeToken(base::Context::Background(), cfg->Token); !revoked) {
      out << fmt::format("Warning: could not revoke token server-side: {}\n", revoked.error().message());
    }
  }
  cfg->Token.clear();
  cfg->RelayToken.clear();
  cfg->GitHubLogin.clear();
  cfg->UserID.clear();
  // Logging out means the file's credentials go too: no copy-back.
  if (auto saved = config::Save(*cfg, {.keep_file_credentials = false}); !saved) {
    return base::WrapFail("save config", saved.error());
  }
  out << "Logged out. Token cleared from ~/.vornami/config.toml\n";
  return {};
}

// Adds the computer list to whoami's output. It is an extra, so a failed or timed-out lookup, like
// an empty list, prints nothing and leaves the command successful.
void printUserNodes(std::ostream& out, const config::Config& cfg) {
  auto relay = relay::NewRelayClient(cfg.RelayURL, cfg.RelayToken);
  auto nodes = relay.GetUserNodes(base::Context::Background().WithTimeout(kRelayLookupTimeout));
  if (!nodes || nodes->total <= 0) return;
  out << fmt::format("Computers: {} registered, {} online\n", nodes->total, nodes->online_count);
  for (const auto& n : nodes->nodes) {
    // A computer without a display name is shown by the first 8 characters of its id, so
    // "node-abcdefgh-1" becomes "node-abc"; a shorter id is shown whole.
    std::string name = !n.display_name.empty() ? n.display_name : n.id.substr(0, 8);
    out << fmt::format("  {} ({})\n", name, n.online ? "online" : "offline");
  }
}

// Sorts the configuration into one of four states, and the order of the tests matters: no
// credential, linked to GitHub, anonymous, and otherwise a static token. Relay failures change the
// text but not the successful result.
base::Status runWhoami(Command& cmd) {
  std::ostream& out = cmd.Out();
  auto cfg = loadAccountConfig();
  if (!cfg) return base::Fail(cfg.error());
  if (cfg->Token.empty() && cfg->RelayToken.empty()) {
    out << "Not authenticated. Run `vornami login` to authenticate.\n";
    return {};
  }
  if (!cfg->GitHubLogin.empty()) {
    auto client = auth::NewClient(cfg->RelayURL);
    auto account = client.GetAccount(base::Context::Background(), cfg->Token);
    // The relay's answer is preferred over the stored names; when the call fails, the login and
    // user id from the file are shown with a note.
    if (account) {
      out << fmt::format("GitHub: @{}\nUser ID: {}\nTokens: {} active\n", account->github_login,
                         account->user_id, account->token_count);
    } else {
      out << fmt::format("GitHub: @{}\nUser ID: {}\n(could not reach relay for live info)\n",
                         cfg->GitHubLogin, cfg->UserID);
    }
    printUserNodes(out, *cfg);
    return {};
  }
  // The prefix is 5 characters long, so a size of at least 6 demands something after it. A bare
  // "anon_" is handled as a static token.
  if (cfg->UserID.size() >= 6 && cfg->UserID.starts_with("anon_")) {
    out << fmt::format("Anonymous user\nUser ID: {}\n", cfg->UserID)
        << "Run `vornami login` to link a GitHub account and preserve your balance.\n";
    return {};
  }
  out << "Auth: static token\n";
  const bool relay_cred = !cfg->RelayToken.empty();
  // One of the two is non-empty here, since the first check returned when both were empty.
  const std::string& cred = relay_cred ? cfg->RelayToken : cfg->Token;
  // The shortened form shows 8 leading and 4 trailing characters. At 12 or fewer those would cover
  // the whole token, so the line is left out.
  if (cred.size() > 12) {
    out << fmt::format("Token: {}...{} ({})\n", cred.substr(0, 8), cred.substr(cred.size() - 4),
                       relay_cred ? "relay_token" : "token");
  }
  auto relay = relay::NewRelayClient(cfg->RelayURL, cred);
  auto who = relay.Whoami(base::Context::Background().WithTimeout(kRelayLookupTimeout));
  if (!who) {
    out << fmt::format("User ID: unresolved — relay rejected this credential ({})\n", who.error().message());
  } else {
    out << fmt::format("User ID: {} (source: {})\n", who->user_id, who->source);
  }
  out << "Run `vornami login` to link a GitHub account.\n";
  return {};
}

base::Status runResetActive(Command& cmd) {
  auto cfg = loadAccountConfig();
  if (!cfg) return base::Fail(cfg.error());
  // This endpoint is called with the relay token, and a configuration holding just the plain token
  // is refused before any request is made.
  if (cfg->RelayToken.empty()) {
    return base::Fail("no token configured — run `vornami login` or set relay_token in config");
  }
  auto relay = relay::NewRelayClient(cfg->RelayURL, cfg->RelayToken);
  if (auto reset = relay.ResetActive(); !reset) {
    return base::WrapFail("failed to reset active requests", reset.error());
  }
  cmd.Out() << "Active requests reset.\n";
  return {};
}

}  // namespace

// The login handler keeps its own copy of deps, so the caller's object may go away after this
// returns. The other three commands take no dependencies.
void AddAccountCommands(Command& root, AccountDeps deps) {
  root.AddCommand({
      .use = "login",
      .short_help = "Authenticate with GitHub",
      .long_help = "Authenticate with GitHub using the Device Authorization Flow. Links your GitHub "
                   "account to your vornami identity.",
      .run = [deps](Command& cmd, const Args&) { return runLogin(cmd, deps); },
  });
  root.AddCommand({
      .use = "logout",
      .short_help = "Log out and clear authentication",
      .long_help = "Clear your authentication token. Optionally revokes the token server-side.",
      .run = [](Command& cmd, const Args&) { return runLogout(cmd); },
  });
  root.AddCommand({
      .use = "whoami",
      .short_help = "Show current authentication status",
      .long_help = "Display the currently authenticated GitHub account and user ID.",
      .run = [](Command& cmd, const Args&) { return runWhoami(cmd); },
  });
  root.AddCommand({
      .use = "reset-active",
      .short_help = "Reset the stuck active requests counter",
      .long_help = "Zero out your active_requests counter on the relay. Use this if you are being "
                   "429'd due to a leaked counter (e.g. after a CLI crash).",
      .run = [](Command& cmd, const Args&) { return runResetActive(cmd); },
  });
}

// Empty deps make login fall back to the desktop opener, the steady clock and the context's own
// sleep.
void AddAccountCommand(Command& root) { AddAccountCommands(root, {}); }

}  // namespace vornami::cmd

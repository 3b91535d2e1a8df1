#include "cmd/root.h"

#include <algorithm>
#include <array>
#include <iostream>

#include "cmd/commands.h"
#include "cmd/console.h"

#if VORNAMI_HAVE_CONFIG
#include "config/config.h"
#endif

namespace vornami::cmd {

namespace {

constexpr std::array<std::string_view, 22> kPrivacyExempt = {
    "app",       "benchmark",    "claude",  "config",        "eval",   "gateway",
    "get",       "help",         "install-app", "launch",    "login",  "logout",
    "mock-ollama", "path",       "reference", "serving-probe", "setup", "status",
    "uninstall", "update",       "vornami", "whoami",
};

PrivacyCheck DefaultPrivacyCheck() {
#if VORNAMI_HAVE_CONFIG
  return [] { return config::EnsurePrivacyAccepted(std::cin, std::cout); };
#else
  // Built without the configuration package: nothing can record an
  // acceptance, so a headless run mode cannot start.
  return []() -> base::Status {
    return base::Fail("privacy notice not accepted");
  };
#endif
}

}  // namespace

bool IsPrivacyExempt(std::string_view name) {
  return std::find(kPrivacyExempt.begin(), kPrivacyExempt.end(), name) != kPrivacyExempt.end();
}

base::Status RootPreRun(Command& cmd, const PrivacyCheck& ensure_privacy_accepted) {
  const Flag* version = cmd.LookupFlag("version");
  if (version != nullptr && version->type() == FlagType::kBool &&
      std::get<bool>(version->value())) {
    cmd.Out() << "vornami " << Version() << "\n" << std::flush;
    cmd.RequestExit(0);
    return {};
  }
  if (IsPrivacyExempt(cmd.Name())) return {};
  const Flag* no_tray = cmd.LookupFlag("no-tray");
  if (no_tray != nullptr && no_tray->type() == FlagType::kBool &&
      std::get<bool>(no_tray->value())) {
    return ensure_privacy_accepted();
  }
  return {};
}

std::unique_ptr<Command> NewRootCommand(RootOptions options) {
#if VORNAMI_HAVE_CONFIG
  config::SetDefaultToken(std::string(DefaultToken()));
#endif
  PrivacyCheck privacy = options.ensure_privacy_accepted ? std::move(options.ensure_privacy_accepted)
                                                         : DefaultPrivacyCheck();
  auto root = std::make_unique<Command>(CommandSpec{
      .use = "vornami",
      .short_help = "Quorvane — decentralized LLM inference",
      .long_help = "vornami is a client for the Quorvane, a decentralized volunteer-driven "
                   "network for sharing idle LLM compute power.\n\nConfiguration is stored in "
                   "~/.vornami/config.toml. Run `vornami config` to view current settings.",
      // The tray app takes this place once the run modes exist.
      .run = [](Command& self, const Args&) -> base::Status {
        self.PrintHelp();
        return {};
      },
      .persistent_pre_run = [privacy = std::move(privacy)](Command& cmd, const Args&) {
        return RootPreRun(cmd, privacy);
      },
  });
  root->PersistentFlags().Bool("version", false, "Print version information");

  // In file-name order of the command files.
  AddDebugCommand(*root);
  AddLaunchCommand(*root);
  AddMockOllamaCommand(*root);
  return root;
}

int Main(const std::vector<std::string>& args) {
  AttachParentConsole(args);
  auto root = NewRootCommand();
  return root->Execute(args);
}

}  // namespace vornami::cmd

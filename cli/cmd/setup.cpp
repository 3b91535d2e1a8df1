// `vornami setup`: the first-run onboarding, its classification and
// client-only verdict saved, its outcome reported.
#include <ostream>

#include <fmt/format.h>

#include "classify/classification.h"
#include "cmd/commands.h"
#include "cmd/internal/onboarding.h"
#include "config/config.h"
#include "logx/logx.h"

namespace vornami::cmd {

namespace {

// Returns success for a declined setup and an error for a failed one; only a run that gets past
// both checks saves anything.
base::Status runSetup(Command& cmd, const SetupDeps& deps) {
  // The addresses come from the file; an unreadable one is reported rather
  // than onboarding against defaults the user did not choose.
  auto cfg = config::Load();
  if (!cfg) return base::WrapFail("load config", cfg.error());
  // The flag wins when it was given, then a non-empty configured address, then the built-in one.
  // Changed is asked first because the flag has a default of its own: reading its value alone
  // would hide an address set in the file.
  std::string ollama_url = cmd.Changed("ollama-url") ? cmd.GetString("ollama-url")
                           : !cfg->OllamaURL.empty() ? cfg->OllamaURL
                                                     : "http://localhost:11434";
  std::string relay_url = !cfg->RelayURL.empty() ? cfg->RelayURL : config::DefaultRelayURL();

  // A supplied run replaces the whole state machine, so the production dependencies are built only
  // without one.
  onboard::Result r = deps.run ? deps.run(ollama_url, relay_url)
                               : onboard::NewStateMachine(onboard::NewProductionDeps(ollama_url, relay_url)).Run();
  std::ostream& out = cmd.Out();
  if (r.Exit == onboard::ExitReason::kDeclined) {
    out << "Setup cancelled.\n";
    return {};
  }
  if (r.Exit == onboard::ExitReason::kError) {
    base::Error cause = r.Error.value_or(base::Error("unknown error"));
    return base::Fail(base::Error::WithCause(
        fmt::format("setup failed at {}: {}", onboard::String(r.LastState), cause.message()), cause));
  }
  // A classification that cannot be saved fails the command, while trouble with the client-only
  // file only logs a warning. The clearing has to come before the save below: when a result holds
  // both, the reverse order would clear the verdict just written.
  if (r.Classification) {
    const auto path = classify::DefaultPath();
    if (auto saved = r.Classification->Save(path); !saved) return base::WrapFail("save classification", saved.error());
    logx::Printf("Classification saved to {}", path.string());
    if (auto cleared = classify::ClearClientOnly(classify::ClientOnlyPath()); !cleared) {
      logx::Printf("Warning: {}", cleared.error().message());
    }
  }
  if (r.ClientOnly) {
    if (auto saved = r.ClientOnly->Save(classify::ClientOnlyPath()); !saved) {
      logx::Printf("Warning: could not save client-only verdict: {}", saved.error().message());
    }
  }
  out << "\nSetup complete!\n";
  if (r.Classification && !r.Classification->Roles.empty()) {
    std::string roles;
    // The separator goes in only once roles has text, so the roles "a" and "b" are shown as [a b].
    for (const auto& role : r.Classification->Roles) roles += (roles.empty() ? "" : " ") + role;
    out << fmt::format("  Eligible: [{}] (the relay assigns your role on connect)\n", roles);
  }
  if (r.ClientOnly) out << "  This machine will use the network as a client.\n";
  out << fmt::format("  Mode:    {}\n", onboard::String(r.Mode));
  if (r.AutoStart) out << "  Auto-start: enabled\n";
  return {};
}

}  // namespace

void AddSetupCommands(Command& root, SetupDeps deps) {
  // The lambda keeps its own copy of deps, since it runs after this function's parameter is gone.
  Command& setup = root.AddCommand({
      .use = "setup",
      .short_help = "Run first-time onboarding and classification",
      .long_help = "Run the interactive setup flow: detect hardware, benchmark models, classify your node, select "
                   "an operating mode, and optionally create an account.",
      .run = [deps](Command& cmd, const Args&) { return runSetup(cmd, deps); },
  });
  setup.Flags().String("ollama-url", "http://localhost:11434", "Local Ollama API URL");
}

void AddSetupCommand(Command& root) { AddSetupCommands(root, {}); }

}  // namespace vornami::cmd

#include <ostream>

#include <fmt/format.h>

#include "benchmark/result.h"
#include "classify/hardware.h"
#include "cmd/commands.h"
#include "cmd/internal/console_prompts.h"
#include "cmd/internal/run_mode.h"
#include "connect/relay/network_models.h"
#include "eval/results.h"
#include "logx/logx.h"
#include "ollama/client.h"
#include "setup/setup.h"

namespace vornami::cmd {

namespace {

// The evaluation suite whose results count as current.
constexpr int64_t kEvalSuiteVersion = 4;

std::string connectingNote() {
  auto results = benchmark::LoadAllResults();
  return results && !results->empty() ? "connecting with prior benchmark results (role assigned by relay)"
                                      : "connecting without a serving role";
}

struct BootstrapInputs {
  std::string ollama_url;
  std::string model;
  std::string relay_url;
};

// The Ollama server and relay the app will serve with: flags the user set,
// else the configuration. (Benchmarking another server than the one the
// node then uses would qualify the wrong machine.)
BootstrapInputs bootstrapInputs(const Command& cmd) {
  BootstrapInputs in;
  auto cfg = config::Load();
  if (cmd.Changed("ollama-url")) {
    in.ollama_url = cmd.GetString("ollama-url");
  } else {
    in.ollama_url = cfg && !cfg->OllamaURL.empty() ? cfg->OllamaURL : "http://localhost:11434";
  }
  if (cmd.Changed("model")) {
    in.model = cmd.GetString("model");
  } else if (cfg) {
    in.model = cfg->Model;
  }
  if (cfg) in.relay_url = cfg->RelayURL;
  return in;
}

// Makes the build of `model` that the network wants for this hardware
// present under the model's own name, asking before a download. Every
// failure is a log line; the sweep runs after it either way, except when
// Ollama cannot be reached at all (then false).
bool prepareModel(const BootstrapInputs& in, Handoff::Terminal console) {
  std::ostream& out = *console.out;
  out << fmt::format("Checking for model {}...\n", in.model) << std::flush;
  auto hw = classify::DetectHardware();
  auto resolved = relay::ResolveNetworkModels(in.relay_url, 1);
  std::string variant = in.model;
  if (const auto* entry = resolved.models.EntryForModel(in.model)) {
    variant = entry->SelectVariant(hw ? &*hw : nullptr, {"text"}).tag;
  }
  if (variant.empty()) variant = in.model;
  auto ctx = base::Context::Background();
  auto needs = ollama::NeedsPull(ctx, in.ollama_url, variant);
  if (!needs) {
    logx::Printf("Ollama not reachable ({}) — {}", needs.error().message(), connectingNote());
    return false;
  }
  if (!*needs && variant == in.model) return true;
  if (*needs) {
    out << fmt::format("Model {} is not installed and needs to be downloaded (~4-5 GB).\n", in.model)
        << "Download now? [Y/n]: " << std::flush;
    auto answer = readAnswer(*console.in);
    if (answer && !answer->empty() && *answer != "y" && *answer != "yes") {
      logx::Printf("Model {} not pulled — {}", in.model, connectingNote());
      return true;
    }
  }
  if (*needs && variant != in.model) {
    out << fmt::format("Pulling relay variant {} (serving as {})...\n", variant, in.model);
  } else if (!*needs) {
    out << fmt::format("Aliasing relay variant {} to {}...\n", variant, in.model);
  } else {
    out << fmt::format("Pulling {}...\n", in.model);
  }
  out << std::flush;
  auto st = ollama::EnsureModelAlias(ctx, in.ollama_url, variant, in.model,
                                     [&out](const std::string& status, int64_t completed, int64_t total) {
                                       printPullPercent(out, status, completed, total);
                                     });
  if (!st) {
    logx::Printf("Failed to pull model {}: {} — {}", in.model, st.error().message(), connectingNote());
  } else {
    out << "\n" << std::flush;
  }
  return true;
}

void runSweep(const Command& cmd, const BootstrapInputs& in, Handoff::Terminal console) {
  std::ostream& out = *console.out;
  auto hw = classify::DetectHardware();
  std::optional<classify::PrescreenResult> prescreen;
  if (hw) prescreen = classify::PrescreenWithRequirements(*hw, classify::kMinMacOSVersion);
  // Its outcome is in its log lines and result files; the app starts anyway.
  (void)setup::RunTierSweep(
      in.ollama_url, in.relay_url, cmd.GetInt64("max-context"), false, cliPullConsent(cmd.GetBool("pull"), console),
      prescreen ? &*prescreen : nullptr, hw ? &*hw : nullptr,
      [&out](const std::string& stage, int position, int count) { printSweepStep(out, stage, position, count); },
      nullptr);
}

// Prepares the machine to contribute, then starts the app in network mode.
base::Status runNetworkBootstrap(Command& cmd, const Handoff& handoff) {
  const bool noTray = applyRunFlagEffects(cmd);
  const BootstrapInputs in = bootstrapInputs(cmd);
  const Handoff::Terminal console = consoleFor(handoff, cmd.Out());
  std::ostream& out = *console.out;
  if (in.model.empty()) {
    auto results = benchmark::LoadAllResults();
    if (results && !results->empty()) {
      out << "Using prior benchmark results — role assigned by relay on connect.\n";
    } else {
      out << "No benchmark yet — connecting without a serving role.\n"
          << "Run 'vornami benchmark' to qualify as a network contributor.\n";
    }
    out << std::flush;
  } else {
    if (prepareModel(in, console)) runSweep(cmd, in, console);
    if (auto stale = eval::CheckModelEvalStale(in.model, kEvalSuiteVersion); stale.stale) {
      out << fmt::format("⚠ Eval stale: {}\n", stale.reason) << std::flush;
    }
  }
  return handOver(handoff, buildRunOptions(cmd, "network"), noTray);
}

}  // namespace

void AddNetworkCommand(Command& root, const Handoff& handoff) {
  Command& c = root.AddCommand({
      .use = "network",
      .short_help = "Route requests to the full network and contribute your node",
      .long_help = "Routes to the full network. Your content may be processed by anyone's node\n"
                   "while in transit. Used for general inference; not appropriate for sensitive data.\n\n"
                   "If Ollama is running and benchmarked, your node contributes to the community.\n"
                   "If vornami is already running, this switches to network mode without restarting.\n"
                   "On first run, performs model checks and benchmark sweeps automatically.",
      .run = [handoff](Command& cmd, const Args&) -> base::Status {
        if (instanceServes(cmd)) return switchModeViaConfig("network", cmd.Out());
        return runNetworkBootstrap(cmd, handoff);
      },
  });
  addRunModeFlags(c, true);
}

}  // namespace vornami::cmd

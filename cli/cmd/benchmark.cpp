/*
 * Implements the benchmark command, which turns flags and configuration into one of three runs: a
 * conversation test on the benchmark engine, a sweep over the network's tiers, or an ad-hoc run of
 * one model. The sweep and the ad-hoc run both go through setup::RunBenchmarks and differ in the
 * mode and options they pass. Progress and results come back through callbacks that write to the
 * command's output. Those callbacks refer to locals of the running command, so they must not be
 * used after it returns.
 */
#include <ostream>

#include <fmt/format.h>

#include "benchmark/engine.h"
#include "benchmark/result.h"
#include "classify/hardware.h"
#include "cmd/commands.h"
#include "cmd/internal/benchmark_report.h"
#include "cmd/internal/console_prompts.h"
#include "config/config.h"
#include "logx/logx.h"
#include "setup/setup.h"

namespace vornami::cmd {

namespace {

constexpr double kConversationStopRatio = 0.2;

// Runs the conversation test and prints its table. It returns success in every case; a turn that
// failed shows up as an error row in the report.
base::Status runConversationBenchmark(std::ostream& out, const std::string& ollama_url, const std::string& model,
                                      int64_t turns) {
  // The flag's default of 0 lands here, as does a negative count, and both become 20 turns.
  if (turns <= 0) turns = 20;
  logx::Printf("Starting conversation degradation benchmark with model {} ({} turns)", model, turns);
  out << "Measuring TPS degradation across sequential conversation turns...\n\n" << std::flush;
  benchmark::Engine engine;
  engine.OllamaURL = ollama_url;
  engine.Model = model;
  engine.Progress = [&out](const std::string& text, int step, int total) { printSweepStep(out, text, step, total); };
  benchmark::ConversationResult result = engine.RunConversation(static_cast<int>(turns), kConversationStopRatio);
  out << "\n";
  printConversationReport(out, result);
  out << std::flush;
  return {};
}

// Settles the settings first and then picks the run. The conversation test is checked first and
// wins over the others, a tier sweep comes next, and a named model without --tier-sweep gets the
// ad-hoc run.
base::Status runBenchmark(Command& cmd, const Handoff& handoff) {
  std::ostream& out = cmd.Out();
  std::string ollama_url = cmd.GetString("ollama-url");
  const std::string model = cmd.GetString("model");
  // Whether the flag was given is asked separately from its value, since leaving it out is what
  // selects the sweep.
  const bool model_given = cmd.Changed("model");
  auto cfg = config::Load();
  // An address on the command line wins, then the one from the configuration, then the flag's
  // default. A configuration that can't be loaded isn't an error here; the relay address is then
  // left empty.
  if (!cmd.Changed("ollama-url") && cfg && !cfg->OllamaURL.empty()) ollama_url = cfg->OllamaURL;
  const std::string relay_url = cfg ? cfg->RelayURL : "";

  const int64_t max_ctx = cmd.GetInt64("max-context");
  const bool pull = cmd.GetBool("pull");
  // Returning here skips hardware detection, and --pull and --max-context have no effect on this
  // run.
  if (cmd.GetBool("conversation")) return runConversationBenchmark(out, ollama_url, model, cmd.GetInt64("turns"));

  const bool force = cmd.GetBool("force");
  const bool all_tiers = cmd.GetBool("all-tiers");
  auto hw = classify::DetectHardware();
  std::optional<classify::PrescreenResult> prescreen;
  // Without detected hardware there is no prescreen either, and the sweep is handed null pointers
  // for both.
  if (hw) prescreen = classify::PrescreenWithRequirements(*hw, classify::kMinMacOSVersion);

  const Handoff::Terminal console = consoleFor(handoff, out);
  auto progress = [&out](const std::string& stage, int step, int total) { printSweepStep(out, stage, step, total); };

  // --tier-sweep also overrides a named model, whose name isn't passed on to the sweep.
  if (cmd.GetBool("tier-sweep") || !model_given) {
    if (!model_given) logx::Printf("No --model specified; running network sweep (helper → worker → planner)");
    // Prescreen and Hardware point at locals of this function, so they are valid until it returns
    // and must not be kept longer.
    return setup::RunBenchmarks({
        .Mode = 0,
        .Force = force,
        .AllTiers = all_tiers,
        .OllamaURL = ollama_url,
        .RelayURL = relay_url,
        .MaxCtx = max_ctx,
        .Prescreen = prescreen ? &*prescreen : nullptr,
        .Hardware = hw ? &*hw : nullptr,
        .PullConsent = cliPullConsent(pull, console),
        .Progress = progress,
        .OnTierStart = [&out](const std::string& role, const std::string& tier_model) {
          out << fmt::format("\n→ {} tier: {}\n", role, tier_model) << std::flush;
        },
        .OnTierDone =
            [&out](const std::string& role, const std::string& tier_model, const benchmark::Result* result,
                   const setup::TierStatus& status) {
              out << "\n";
              // A tier can finish without a result; its status is printed in place of the report.
              if (result != nullptr) {
                auto path = benchmark::ResultPathForModel(tier_model);
                printResultReport(out, *result, path ? *path : "");
              } else {
                out << fmt::format("  {} ({}): {}\n", role, tier_model, status);
              }
              out << "\n" << std::string(60, '=') << "\n" << std::flush;
            },
    });
  }

  out << fmt::format("Benchmarking {} — ad-hoc run; results stay local and do not affect the network.\n\n", model)
      << std::flush;
  // The callback copies the result out, because the report is printed after RunBenchmarks has
  // returned.
  std::optional<benchmark::Result> kept;
  auto st = setup::RunBenchmarks({
      .Mode = 1,
      .Model = model,
      .OllamaURL = ollama_url,
      .MaxCtx = max_ctx,
      .PullConsent = cliPullConsent(pull, console),
      .Progress = progress,
      .OnTierDone =
          [&kept](const std::string&, const std::string&, const benchmark::Result* result, const setup::TierStatus&) {
            if (result != nullptr) kept = *result;
          },
  });
  // A failed run returns before the report, even if a result was already kept. A successful run
  // without a result ends quietly below.
  if (!st) return st;
  if (kept) {
    out << "\n";
    auto path = benchmark::AdhocResultPath(model);
    printResultReport(out, *kept, path ? *path : "");
    out << std::flush;
  }
  return {};
}

}  // namespace

// Registers the command with its own copy of handoff, then adds the flags to the command that
// AddCommand returns.
void AddBenchmarkCommand(Command& root, const Handoff& handoff) {
  Command& c = root.AddCommand({
      .use = "benchmark",
      .short_help = "Measure node inference capabilities",
      .long_help = "Run a benchmark suite against your local Ollama instance to measure TPS, max context length, "
                   "and concurrency limits. Results are saved to ~/.vornami/benchmark.json.",
      .run = [handoff](Command& cmd, const Args&) { return runBenchmark(cmd, handoff); },
  });
  FlagSet& f = c.Flags();
  // This default also serves as the last fallback: it applies when neither the flag nor the
  // configuration names an address.
  f.String("ollama-url", "http://localhost:11434", "Local Ollama API URL");
  f.String("model", "", "Model to benchmark");
  f.Bool("tier-sweep", false, "Benchmark all relay-advertised tiers (helper → worker → planner)");
  f.Bool("force", false, "Re-run even if current benchmark results or skip-markers exist");
  f.Bool("all-tiers", false,
         "Benchmark every fitting tier — bypasses the soft hardware prescreen and the lighter-tier-too-slow "
         "early-stop");
  f.Bool("pull", false, "Download missing models without prompting");
  f.Int("max-context", 0, "Maximum context length to benchmark (0 = use default 65536)");
  f.Bool("conversation", false, "Run conversation degradation benchmark (measures TPS across sequential turns)");
  f.Int("turns", 0, "Number of conversation turns (default: 20, only with --conversation)");
}

}  // namespace vornami::cmd

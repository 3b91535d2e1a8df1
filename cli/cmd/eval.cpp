// The `eval` command: a captured session's replay, the strategy matrix, or
// by default the network evaluation of one local model.
#include <chrono>

#include <fmt/format.h>

#include "base/context.h"
#include "cmd/eval.h"
#include "cmd/root.h"
#include "config/config.h"
#include "eval/network_eval.h"
#include "logx/logx.h"

namespace vornami::cmd {

namespace {

// Used twice: as the flag's shown default and as the last resort in runEval when neither the flag
// nor the config gives a URL.
constexpr std::string_view kDefaultOllamaURL = "http://localhost:11434";

// Reads a switch without requiring it to exist: a flag that is not registered, or is not a bool,
// counts as off. The type is tested first because std::get throws when the value holds another
// type. A misspelt name therefore goes unnoticed and simply reads as false.
bool switchOn(const Command& cmd, std::string_view name) {
  const Flag* f = cmd.LookupFlag(name);
  if (f == nullptr || f->type() != FlagType::kBool) return false;
  return std::get<bool>(f->value());
}

// Settles the URL and model from flags and config, builds the engine, loads a capture if one is
// asked for, and then hands over to one of three evaluations. A session comes first, then the
// strategy matrix, and the network evaluation is the default.
base::Status runEval(Command& cmd, const EvalHooks& hooks) {
  const std::string& url_flag = cmd.GetString("ollama-url");
  const std::string& model_flag = cmd.GetString("model");
  const bool verbose = switchOn(cmd, "verbose");
  const std::string& session = cmd.GetString("session");
  const std::string& strategy = cmd.GetString("strategy");
  std::string capture = cmd.GetString("capture");

  // A config that fails to load does not stop the command; cfg_ptr is then null, and flags and
  // defaults have to supply the values. The pointer refers into cfg, which must stay alive until
  // the evaluation returns.
  auto cfg = config::Load();
  const config::Config* cfg_ptr = cfg ? &*cfg : nullptr;

  std::string ollama_url = url_flag;
  // Asks whether the flag was given rather than looking at its value, since the default is never
  // empty. Given on the command line, it wins even when it equals the default; otherwise a
  // non-empty config value is used, and then the constant.
  if (!cmd.Changed("ollama-url")) {
    ollama_url = cfg_ptr != nullptr && !cfg_ptr->OllamaURL.empty() ? cfg_ptr->OllamaURL : std::string(kDefaultOllamaURL);
  }
  std::string model = model_flag;
  // An explicit --model "" does not fall back to the config; it stays empty and is rejected on the
  // next line.
  if (!cmd.Changed("model")) model = cfg_ptr != nullptr ? cfg_ptr->Model : "";
  if (model.empty()) return base::Fail("model is required: use --model <name> or set model in ~/.vornami/config.toml");

  eval::Engine engine{
      .OllamaURL = ollama_url,
      .Model = model,
      .Timeout = std::chrono::seconds(cmd.GetInt64("timeout")),
  };

  if (capture == "auto") {
    // When no capture is found the path becomes empty, so the load below is skipped and the run
    // goes on without captured fixtures.
    capture = eval::FindLatestCapture().string();
    if (!capture.empty()) logx::Printf("Auto-detected capture: {}", capture);
  }
  if (!capture.empty()) {
    auto fixtures = eval::LoadCapturedFixture(capture);
    // Once a path is set, a failed load ends the command rather than evaluating with other
    // fixtures than the user asked for.
    if (!fixtures) return base::Fail(fmt::format("failed to load capture file: {}", capture));
    engine.Fixtures = std::make_shared<eval::Fixtures>(std::move(*fixtures));
    logx::Printf("Loaded fixtures from capture: {}", capture);
  }

  const base::Context ctx = base::Context::Background();
  // A session takes precedence when --matrix or --strategy is given too. Both of these early
  // returns come before the tier is worked out, so the tier flags play no part in them.
  if (!session.empty()) return eval::runSessionEval(ctx, engine, session, verbose, cmd.Out());
  // --strategy is enough to choose this path without --matrix; with --matrix alone, the strategy
  // passed on is empty.
  if (switchOn(cmd, "matrix") || !strategy.empty()) {
    return eval::runMatrixEval(ctx, engine, strategy, verbose, cmd.Out());
  }

  // Passes on whether --tier was given as well as its value, because the default "standard" looks
  // the same as one typed by the user. The shorthand switches go along with it, so that one
  // function decides between them.
  auto tier = eval::resolveEvalTier(cmd.Changed("tier"), cmd.GetString("tier"), switchOn(cmd, "quick"),
                                    switchOn(cmd, "basics-only"), switchOn(cmd, "full"));
  if (!tier) return std::unexpected(tier.error());
  // Holds addresses of the engine, the config and the output stream, all of which outlive the call
  // below. RepeatsChanged goes with Repeats because the flag's default of 3 would otherwise look
  // like a request for 3 repeats, where the standard tier runs 1. Input comes from the hook's
  // stream if one is set, else from standard input.
  eval::NetworkEvalInputs in{
      .Ctx = ctx,
      .Eng = &engine,
      .Cfg = cfg_ptr,
      .OllamaURL = ollama_url,
      .Model = model,
      .RoleFlag = cmd.GetString("role"),
      .Tier = *tier,
      .Repeats = static_cast<int>(cmd.GetInt64("repeats")),
      .RepeatsChanged = cmd.Changed("repeats"),
      .Yes = switchOn(cmd, "yes"),
      .Verbose = verbose,
      .Debug = switchOn(cmd, "debug"),
      .Submit = switchOn(cmd, "submit"),
      .Official = switchOn(cmd, "official"),
      .PipelineLift = switchOn(cmd, "pipeline-lift"),
      .OnlyMitigation = cmd.GetString("only-mitigation"),
      .LivePlanning = switchOn(cmd, "live-planning"),
      .In = hooks.in != nullptr ? hooks.in : &std::cin,
      .Out = &cmd.Out(),
      .Deps = hooks.deps,
  };
  // Set after the hooks' dependencies have been copied in, so it replaces any version they
  // carried. The copy held by the command is not changed.
  in.Deps.ClientVersion = std::string(Version());
  return eval::runNetworkEval(in);
}

}  // namespace

// The run callback keeps its own copy of hooks, so the caller's object may go away after
// registration. The copy shares the stream that hooks.in points to, however, so a stream passed
// this way must live as long as the command can run.
void AddEvalCommand(Command& root, const EvalHooks& hooks) {
  Command& ev = root.AddCommand({
      .use = "eval",
      .short_help = "Evaluate a model's fitness for a vornami network role",
      .long_help =
          "Evaluate how a model performs in the vornami network. Runs the tool-use basics suite, recommends a "
          "network role (Planner/Worker/Helper) from your hardware, then replays the curated high-value scenarios "
          "for that role through the real optimization pipeline and reports an X/Y score with native vs recovered "
          "pass tracking. Use --role all for a multi-role sweep. Runs fully offline. Results are saved to "
          "~/.vornami/eval-network.json and appended to eval-history.jsonl.\n\nRun tiers (--tier, §7.3): quick "
          "(fast micro-suite), standard (default, curated + pipeline_lift), full (curated × 3 repeats). --quick is "
          "shorthand for --tier quick; --full for --tier full.\nAdvanced: --matrix/--strategy (optimization "
          "strategy matrix), --session (replay a captured session).",
      .run = [hooks](Command& cmd, const Args&) { return runEval(cmd, hooks); },
  });
  // runEval looks these flags up by name and type. Renaming a bool here without changing its
  // lookup would not raise an error: switchOn would just report it as off.
  FlagSet& f = ev.Flags();
  f.String("ollama-url", std::string(kDefaultOllamaURL), "Local Ollama API URL");
  f.String("model", "", "Model to evaluate (default: from config)");
  f.Bool("verbose", false, "Print per-scenario details").Short('v');
  f.Int("timeout", 120, "Per-scenario timeout in seconds");
  f.Bool("matrix", false, "Run the full strategy matrix (all 5 strategies x all scenarios)");
  f.String("strategy", "",
           "Run a single strategy (e.g., 'default', 'raw', 'keep-desc', 'prune', 'core-only')");
  f.String("capture", "", "Load fixtures from a capture file (path, or 'auto' to use latest capture)");
  f.String("session", "", "Replay a captured session file through eval (path to session-*.json)");
  f.String("role", "",
           "Network role: planner, worker, helper, all, or comma-separated (default: recommended from hardware)");
  f.String("tier", "standard",
           "Run tier: quick (4 micro + 2 curated/role, repeats 1, no pipeline_lift), standard (curated/role, "
           "repeats 1, +pipeline_lift), full (curated/role, repeats 3, +pipeline_lift). See docs/specs/eval.md §7.3.");
  // --quick, --full and --basics-only leave the value of --tier as it is; resolveEvalTier receives
  // them separately.
  f.Bool("quick", false,
         "Shorthand for --tier quick: the fast micro-suite through the real pipeline (~8–10 min on a 9b, incl. "
         "basics).");
  f.Int("repeats", 3, "Times to run each live-replay scenario (overrides the tier default when set explicitly)");
  f.Bool("full", false, "Shorthand for --tier full (curated set at 3 repeats).");
  f.Bool("yes", false, "Accept the recommended role without prompting");
  f.Bool("basics-only", false,
         "Deprecated alias for --quick (runs the quick micro-suite through the real pipeline, not the legacy "
         "synthetic-tool-name basics engine).");
  f.Bool("debug", false, "Enable debug logging (disables quiet eval output)");
  f.Bool("submit", false, "Submit the eval result to the relay for maintainer review (best-effort)");
  // runEval does not turn on Submit for this flag; both switches are passed to the network
  // evaluation as given.
  f.Bool("official", false,
         "Mark the submission as the official network baseline (maintainers only; the relay enforces admin and "
         "ignores this for non-admins). Implies --submit.");
  f.Bool("pipeline-lift", false,
         "Also measure pipeline_lift (EVAL-10): re-run a deterministic 2-scenario-per-role subset under the "
         "mitigations-minimal profile to compute raw_score and how much the optimisation stack compensates. "
         "Roughly doubles the subset's runtime.");
  f.String("only-mitigation", "",
           "Positive-isolation mode: run all scenarios with exactly ONE mitigation stage enabled (everything else "
           "off). Valid names: planning, context_curator, tool_optimizer, format_optimizer, model_curator, "
           "system_reminders, system_sectioner, dedupe_tool_results, early_pressure_estimator, final_budget_guard. "
           "Recorded in eval-history.jsonl for comparison.");
  f.Bool("live-planning", false,
         "Enable gated live-planning scenarios: exercises the real spotter→planner→inject chain for scenarios "
         "that opt in (Scenario.LivePlanning=true). Requires VORNAMI_LIVE_PLANNING=1 and the planner model "
         "locally available. Off by default — the standard eval is single-model.");
}

// Empty hooks mean that prompts read standard input and the dependencies keep their default
// values, apart from the client version that runEval fills in.
void AddEvalCommand(Command& root) { AddEvalCommand(root, EvalHooks{}); }

}  // namespace vornami::cmd

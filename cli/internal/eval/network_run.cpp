// The network evaluation's order of steps: preflight, context size, basics,
// role choice, the role suites with their transcripts, the report, the saved
// result, then the baseline and the submission.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "debug/diagnostics.h"
#include "eval/internal/network_run.h"
#include "livereplay/transcript.h"
#include "logx/logx.h"

namespace vornami::eval {

namespace {

// Carries one evaluation from its settings to a saved result, with runNetworkEval as the driver
// and the functions before it supplying tier, budget and folder texts. Input checks come first
// because they cost nothing, then the steps that need Ollama, in an order where a later step uses
// what an earlier one settled: the context size feeds the suites, and the roles feed the scenario
// lists. Up to the saved network result, a failed step mostly ends the run with its error. The
// history, the baseline and the submission come after that point and do not change the returned
// status.
constexpr int kKeptTranscriptRuns = 10;

}  // namespace

// The switches count only when the tier flag was not given, and the given tier text is then
// ignored. Quick is tested before full, so with both set the answer is "quick".
base::Result<std::string> resolveEvalTier(bool tier_changed, std::string_view tier, bool quick, bool basics_only,
                                          bool full) {
  if (!tier_changed) {
    if (quick || basics_only) return std::string("quick");
    if (full) return std::string("full");
    return std::string("standard");
  }
  // The parsed value is returned rather than the caller's text, so " Standard " comes back as
  // "standard" and later comparisons with plain tier names hold.
  auto parsed = livereplay::ParseEvalTier(tier);
  if (!parsed) {
    return base::Fail(fmt::format("invalid --tier {} (want quick, standard, or full)", base::Quote(tier)));
  }
  return *parsed;
}

std::vector<std::string> roleStrings(const std::vector<protocol::EvalRole>& roles) {
  std::vector<std::string> out;
  out.reserve(roles.size());
  for (const auto& r : roles) out.push_back(r.value);
  return out;
}

// Estimates minutes as a base per role and repeat, plus an extra for the lift that grows with the
// roles but not with the repeats. For "full" with 3 roles, 3 repeats and a lift subset of 4
// scenarios: 15 × 3 × 3 = 135, plus 3 × 2.5 × 4 = 30, gives 165.
std::string tierBudgetLine(std::string_view tier, size_t roles, int repeats, bool lift) {
  double per = tier == "quick" ? 8 : 15;
  double minutes = per * static_cast<double>(roles) * repeats;
  if (lift) minutes += static_cast<double>(roles) * 2.5 * livereplay::PipelineLiftSubsetSize(tier);
  return fmt::format("est. ~{:.0f} min ({} role(s) × {} repeat(s){}; coarse, scales with hardware)", minutes, roles,
                     repeats, lift ? " + pipeline_lift" : "");
}

// The minutes in this text are fixed and do not follow the number of roles or repeats;
// tierBudgetLine gives the computed figure.
void printMultiRoleBudgetWarning(std::ostream& out, const std::vector<protocol::EvalRole>& roles, int repeats,
                                 bool curated_only) {
  out << fmt::format("\nMulti-role eval: {} ({}) × {} repeats — expect ~45–90+ minutes on one GPU (sequential).\n",
                     fmt::join(roleStrings(roles), ", "), curated_only ? "curated" : "full", repeats)
      << std::flush;
}

// Flushes after the line so that progress shows during a long suite, even when the stream is
// buffered.
void evalProgressf(std::ostream& out, std::string_view line) { out << line << "\n" << std::flush; }

// Builds a name such as "20261201T100000_qwen3-8b" from local time and the model. The stamp runs
// from year down to second, so sorting the names by text also sorts them by start time.
std::string evalRunFolderName(std::chrono::system_clock::time_point start, std::string_view model) {
  std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  localtime_r(&t, &local);
  // The stamp takes 15 characters and a terminating zero for a four-digit year, so 32 bytes leave
  // room to spare.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
  std::string name(model);
  for (char& c : name) {
    // A slash would split the name into nested folders, and a colon is not allowed in file names
    // on every system.
    if (c == ':' || c == '/') c = '-';
  }
  return std::string(stamp) + "_" + name;
}

// Eng, In and Out must be set, since they are dereferenced without a check; Cfg may be null and is
// handed on as it is. Tier must already be resolved, because it is compared with plain names such
// as "full".
base::Status runNetworkEval(const NetworkEvalInputs& in) {
  const auto start = std::chrono::system_clock::now();
  // The wall clock names the transcript folder, while the steady clock measures the duration, so a
  // clock adjustment during a long run cannot distort it.
  const auto steady_start = std::chrono::steady_clock::now();
  std::ostream& out = *in.Out;
  EvalTerminal term{*in.In, out};
  const base::Context& ctx = in.Ctx;

  if (in.Debug) {
    debug::SetEnabled(true);
    logx::SetVerbose(true);
  }
  if (!in.OnlyMitigation.empty() && !livereplay::ValidateOnlyMitigation(in.OnlyMitigation)) {
    return base::Fail(fmt::format("unknown --only-mitigation {}: valid names are {}", base::Quote(in.OnlyMitigation),
                                  base::FormatList(livereplay::OnlyMitigationNames())));
  }

  // A bad --role fails here, not after the preflight and the basics.
  if (!in.RoleFlag.empty()) {
    // The parsed list is dropped here; resolveEvalRoles parses the same flag again when the roles
    // are needed.
    if (auto roles = parseEvalRoles(in.RoleFlag); !roles) return std::unexpected(roles.error());
  }

  // Must come before the benchmark, the basics and the suites, which all need the model to be
  // present.
  if (auto st = preflightOllamaModel(ctx, term, in.OllamaURL, in.Model, in.Yes); !st) return st;

  BenchmarkSource bench = loadBenchmarkResult(in.Model);
  NumCtxChoice ctx_size = ensureBenchmarkedNumCtx(term, in.OllamaURL, in.Model, in.Yes, in.Deps.RunBenchmarks);
  if (ctx_size.num_ctx == 0 && bench.result) ctx_size = numCtxFromBenchmark(*bench.result);

  printBenchmarkCard(out, in.Model, probeParamSize(ctx, in.OllamaURL, in.Model),
                     bench.result ? &*bench.result : nullptr, bench.source, ctx_size.num_ctx, ctx_size.source);

  logx::Printf("Running tool-use basics for {}...", in.Model);
  EvalResult basics = in.Eng->Run(ctx);
  // Run returns a plain result and no status, so a cancellation has to be read from the context.
  // Without this check an interrupted run would be saved as the basics result.
  if (ctx.Done()) return base::WrapFail("basics eval failed", ctx.Err());
  // Saved before the role suites start, so the basics survive if a later suite fails.
  if (auto st = SaveResult(basics); !st) return base::WrapFail("failed to save basics result", st.error());
  out << fmt::format("\nBasics (tool use): {:.0f}%\n", basics.summary.overall_score * 100);
  printBasicsCategoryFailures(out, basics);

  auto hw = in.Deps.DetectHardware ? in.Deps.DetectHardware() : classify::DetectHardware();
  // Failed hardware detection does not end the run: a null pointer goes to the role recommendation
  // and the lane instead. The pointer refers into hw, which therefore has to stay alive and
  // unchanged.
  const classify::HardwareInfo* hw_ptr = hw ? &*hw : nullptr;
  setup::RoleRecommendation hw_rec = setup::RecommendRole(hw_ptr);
  std::string lane = classify::LaneFor(hw_ptr);

  RoleChoice recommended = recommendRoleForModel(ctx, in.OllamaURL, in.Model, hw_rec.role, hw_rec.source);
  auto resolved = resolveEvalRoles(term, in.RoleFlag, recommended, hw_rec.roles, in.Yes);
  if (!resolved) return std::unexpected(resolved.error());
  // This refers into resolved, whose source text is also read for the report and the result, so
  // resolved must not be moved from or reassigned below.
  const std::vector<protocol::EvalRole>& roles = resolved->roles;

  // An explicit repeat count beats the tier's own. Zero or less becomes 1, so that a suite runs at
  // least once.
  int repeats = in.RepeatsChanged ? in.Repeats : livereplay::TierRepeats(in.Tier);
  if (repeats < 1) repeats = 1;
  // The switch can add the lift to a tier that does not measure it, but cannot take it away from
  // one that does.
  const bool lift = in.PipelineLift || livereplay::TierMeasuresPipelineLift(in.Tier);

  out << fmt::format("\nRun tier: {} — {}\n", in.Tier, tierBudgetLine(in.Tier, roles.size(), repeats, lift));
  if (roles.size() > 1) printMultiRoleBudgetWarning(out, roles, repeats, true);

  // Every role's list is settled before the first suite runs: a role with
  // no scenarios found after hours of earlier roles would lose their results.
  std::vector<std::vector<livereplay::Scenario>> lists;
  // One list is pushed per role in role order, which keeps lists[i] paired with roles[i] in the
  // suite loop.
  for (const auto& role : roles) {
    lists.push_back(in.Deps.ScenariosForTier ? in.Deps.ScenariosForTier(in.Tier, role)
                                             : livereplay::ScenariosForTier(in.Tier, role));
    if (lists.back().empty()) {
      return base::Fail(
          fmt::format("no curated scenarios for role {} at tier {}", base::Quote(role.value), base::Quote(in.Tier)));
    }
  }

  livereplay::RunSuiteOpts base_opts{
      .Progress = [&out](std::string_view line) { evalProgressf(out, line); },
      .Verbose = in.Verbose,
      .Quiet = !in.Verbose && !in.Debug,
      .Tier = in.Tier,
      .PipelineLiftEnabled = lift,
      .OnlyMitigation = in.OnlyMitigation,
      .LivePlanning = in.LivePlanning,
  };

  // Stays empty when the transcripts root cannot be found. The sinks are then not installed and
  // the evaluation goes on without transcripts.
  std::string run_dir;
  if (auto root = TranscriptsRoot()) run_dir = (*root / evalRunFolderName(start, in.Model)).string();

  if (lift) {
    out << fmt::format(
        "Pipeline lift enabled: a {}-scenario-per-role subset will be re-run under the mitigations-minimal profile "
        "(~doubles the subset's runtime).\n",
        livereplay::PipelineLiftSubsetSize(in.Tier));
  }

  // Both sinks raise this through a reference, and only after a successful write, so it counts
  // files that were really written.
  int transcripts = 0;
  std::vector<NetworkRoleResult> role_results;
  std::optional<livereplay::RoleSuiteResult> first;
  // A suite error returns from inside this loop, before the network result is saved, so the
  // results of earlier roles are then lost; transcripts already written stay on disk.
  for (size_t i = 0; i < roles.size(); ++i) {
    const protocol::EvalRole& role = roles[i];
    out << fmt::format(
               "\nRunning {} {} scenario(s) × {} repeat(s) (role-isolated: canned cross-role fixtures, no live "
               "planner/sub-agent)...\n",
               lists[i].size(), role.value, repeats)
        << std::flush;
    // A fresh copy per role keeps one role's scenario list and sinks from carrying over to the
    // next.
    livereplay::RunSuiteOpts opts = base_opts;
    // Tiers below full run exactly their list: tier standard leaves out the
    // high-pressure scenarios its manifest keeps for the full tier.
    if (in.Tier != "full") opts.Scenarios = lists[i];
    if (!run_dir.empty()) {
      opts.TranscriptSink = [&, role_name = role.value](std::string_view profile, int run,
                                                        const livereplay::RunResult& result,
                                                        const std::vector<livereplay::CheckResult>& checks,
                                                        bool passed, const livereplay::Scenario& scenario) {
        livereplay::Transcript t = livereplay::BuildEvalTranscript(result, checks, in.Model, passed, scenario);
        if (auto w = livereplay::WriteEvalTranscript(run_dir, role_name, profile, run, t); !w) {
          logx::Printf("warning: could not write transcript for {}: {}", scenario.Name, w.error().message());
          return;
        }
        ++transcripts;
      };
      opts.ProducerTranscriptSink = [&](const protocol::EvalRole& r, int run, std::string_view model,
                                        std::string_view output, std::chrono::milliseconds elapsed,
                                        const std::vector<livereplay::CheckResult>& checks, bool passed,
                                        const livereplay::ProducerScenario& producer) {
        if (auto w = livereplay::WriteEvalProducerTranscript(run_dir, r.value, run, model, output, elapsed, checks,
                                                             passed, producer);
            !w) {
          logx::Printf("warning: could not write producer transcript for {}: {}", producer.EvalName(),
                       w.error().message());
          return;
        }
        ++transcripts;
      };
    }
    auto rsr = livereplay::RunRoleSuite(ctx, in.OllamaURL, in.Model, role, repeats, true, ctx_size.num_ctx, opts);
    if (!rsr) return base::WrapFail(fmt::format("live replay failed for role {}", role.value), rsr.error());
    // Must come before the next line, which may move the suite result away. The whole result is
    // kept for the first role alone; the others keep their condensed form.
    role_results.push_back(networkRoleResultFromRSR(*rsr));
    if (!first) first = std::move(*rsr);
  }

  printNetworkReport(out, in.Model, roles, resolved->source, ctx_size.num_ctx, ctx_size.source, role_results,
                     first ? &*first : nullptr, basics.summary.overall_score);

  // Taken before saving and submitting, but it does include time spent on questions, a model pull
  // and a context benchmark.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steady_start);
  NetworkEvalResult result = buildNetworkEvalResult(
      in.Model, roles, resolved->source, lane, basics, role_results, first ? &*first : nullptr, repeats, true,
      {.num_ctx = ctx_size.num_ctx, .num_ctx_source = ctx_size.source, .duration_ms = elapsed.count()});
  result.Tier = in.Tier;
  result.ManifestHash = livereplay::ManifestHash();
  result.OnlyMitigation = in.OnlyMitigation;
  result.LivePlanning = in.LivePlanning;

  // With no transcript written, the result names no folder and old runs are not pruned, so a
  // failed write does not cost older transcripts.
  if (transcripts > 0) {
    result.TranscriptDir = run_dir;
    if (auto root = TranscriptsRoot()) livereplay::PruneEvalTranscriptRuns(root->string(), kKeptTranscriptRuns);
  }

  // The result file is required and ends the run on failure, whereas the history is an extra
  // record whose failure is just logged.
  if (auto st = SaveNetworkResult(result); !st) return base::WrapFail("failed to save network result", st.error());
  if (auto st = AppendEvalHistory(result); !st) {
    logx::Printf("warning: could not append eval history: {}", st.error().message());
  }

  auto shown = [](const base::Result<std::filesystem::path>& p) { return p ? p->string() : std::string(); };
  out << fmt::format("\nResults saved to {}\n", shown(NetworkResultPath()));
  out << fmt::format("History appended to {}\n", shown(EvalHistoryPath()));
  if (transcripts > 0) out << fmt::format("Transcripts ({}) saved to {}\n", transcripts, run_dir);
  out << std::flush;

  RelayAccess relay{.cfg = in.Cfg, .transport = in.Deps.RelayTransport};
  // The baseline is looked up for a single role; a run over several roles makes no such
  // comparison. Both relay steps follow the save, so trouble with the relay cannot cost the local
  // result.
  if (roles.size() == 1) printBaselineComparison(ctx, out, relay, result);
  if (in.Official || in.Submit) submitEvalResult(ctx, out, relay, result, in.Official, in.Deps.ClientVersion);
  return {};
}

}  // namespace vornami::eval

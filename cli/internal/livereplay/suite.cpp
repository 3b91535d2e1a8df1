// The role suite: every scenario of a role run `repeats` times through the
// scenario runner, graded, classified and folded into one result, then the
// role's producer scenarios and, on request, the pipeline lift.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/text.h"
#include "livereplay/checks.h"
#include "livereplay/runner.h"
#include "livereplay/suite.h"

namespace vornami::livereplay {

namespace {

// The order used to compare tiers. An empty or unknown name ranks 0, below "low", so it never
// displaces a known one.
int pressureTierRank(std::string_view tier) {
  if (tier == "low") return 1;
  if (tier == "medium") return 2;
  if (tier == "high") return 3;
  if (tier == "critical") return 4;
  return 0;
}

// The highest tier among the run's traces; on equal ranks the first one found stays.
std::string maxRunPressureTier(const RunResult& run) {
  std::string tier;
  for (const auto& t : run.AllTraces) {
    if (pressureTierRank(t.PressureTier) > pressureTierRank(tier)) tier = t.PressureTier;
  }
  // The tier is still empty when no trace had a ranked one. The last trace's tier is then taken as
  // it is, even if its name has no rank.
  if (tier.empty() && run.LastTrace) tier = run.LastTrace->PressureTier;
  return tier;
}

// On equal ranks the current tier stays.
std::string maxPressureTier(const std::string& current, const std::string& candidate) {
  // Starting from an empty tier, "medium" is taken, a later "low" changes nothing and "high"
  // replaces it. A candidate without a rank is never taken.
  return pressureTierRank(candidate) > pressureTierRank(current) ? candidate : current;
}

// Names come in check order and may repeat; the callers put them into sets.
std::vector<std::string> failedCheckNames(const std::vector<CheckResult>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) {
    if (!c.Passed) out.push_back(c.Name);
  }
  return out;
}

// Called for runs that passed, to find hygiene checks that failed without failing the run.
std::vector<std::string> HygieneFailuresFromChecks(const std::vector<CheckResult>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) {
    if (!c.Passed && isHygieneCheck(c.Name)) out.push_back(c.Name);
  }
  return out;
}

// An empty list passes, and failed checks of another severity do not count.
bool allRequiredPassed(const std::vector<CheckResult>& checks) {
  for (const auto& c : checks) {
    if (c.Severity == SeverityRequired && !c.Passed) return false;
  }
  return true;
}

// At most 200 bytes of the trimmed output, then "...".
std::string truncateProducerLog(std::string_view output) {
  std::string s = base::TrimSpace(output);
  if (s.size() > 200) s = s.substr(0, 200) + "...";
  return s;
}

// What every run of a suite shares.
struct suiteRun {
  // The reference members borrow the arguments of runRoleSuiteIn, so a suiteRun must not outlive
  // that call.
  const base::Context& ctx;
  const std::string& scenariosDir;
  const std::string& ollamaURL;
  const std::string& model;
  const protocol::EvalRole& role;
  int repeats;
  bool curatedOnly;
  int64_t numCtx;
  const RunSuiteOpts& opts;
  ProgressFunc progress;
  std::shared_ptr<replayLogger> logger;

  // The options for production runs. runProducerScenarios takes a copy and turns EvalIsolation off
  // in it.
  RunScenarioOpts runOpts() const {
    return RunScenarioOpts{.OllamaURL = ollamaURL,
                           .Model = model,
                           .RepoRoot = std::string(kFakeRepoRoot),
                           .ScenariosDir = scenariosDir,
                           .Logger = logger,
                           .DisablePlanning = true,
                           .EvalIsolation = true,
                           .Role = role,
                           .NumCtx = numCtx,
                           .LivePlannerModel = opts.LivePlannerModel,
                           .LivePlannerURL = opts.LivePlannerURL,
                           .OnlyMitigation = opts.OnlyMitigation,
                           .Quiet = opts.Quiet};
  }

  // Hands a graded run to the transcript sink, with the prompt file read
  // in when the scenario has no inline prompt.
  void sinkTranscript(std::string_view profile, int run, const RunResult& result,
                      const std::vector<CheckResult>& checks, bool passed, const Scenario& sc) const {
    if (!opts.TranscriptSink) return;
    if (!sc.Prompt.empty() || sc.PromptFile.empty()) {
      opts.TranscriptSink(profile, run, result, checks, passed, sc);
      return;
    }
    // The scenario is const and used again by later runs, so the prompt goes into a copy. If the
    // file cannot be opened, the copy goes out with its prompt still empty.
    Scenario copy = sc;
    std::ifstream in(std::filesystem::path(scenariosDir) / sc.PromptFile, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      copy.Prompt = ss.str();
    }
    opts.TranscriptSink(profile, run, result, checks, passed, copy);
  }
};

// Runs each producer scenario s.repeats times and adds to the same totals as the role scenarios. A
// producer gives plain output instead of a RunResult, so it is graded against p.Ideal, and a pass
// always counts as native.
void runProducerScenarios(const suiteRun& s, RoleSuiteResult& result) {
  const auto producers = ProducerScenariosForRole(s.scenariosDir, s.role, s.curatedOnly);
  for (const auto& p : producers) {
    const std::string name = p.EvalName();
    ScenarioOutcome o{.Name = name, .Class = "producer", .Runs = s.repeats};
    // The set keeps a check that fails in several repeats once, and gives the names in sorted
    // order.
    std::set<std::string> failed;
    int64_t msSum = 0;
    RunScenarioOpts ro = s.runOpts();
    ro.EvalIsolation = false;
    for (int i = 1; i <= s.repeats; ++i) {
      // Counted before the run, so Total also covers runs that end in an error and are neither
      // passed nor failed.
      ++result.Total;
      auto [output, elapsed, st] = RunProducerScenario(s.ctx, ro, p);
      // Added before the error test, so the time of an errored run is part of the average.
      msSum += elapsed.count();
      if (!st) {
        ++o.Errors;
        if (s.opts.Verbose) {
          s.progress(fmt::format("producer {} run {}/{} errored: {}", name, i, s.repeats, st.error().message()));
        }
        continue;
      }
      const auto checks = EvaluateFixtureAcceptance(output, p.Ideal);
      const bool passed = allRequiredPassed(checks);
      if (passed) {
        ++o.Passed, ++o.PassedNative, ++result.Passed, ++result.PassedNative;
      } else {
        ++o.Failed, ++result.Failed;
        for (auto& n : failedCheckNames(checks)) failed.insert(std::move(n));
      }
      s.progress(FormatEvalProducerLine(name, i, s.repeats, passed, elapsed.count()));
      if (s.opts.ProducerTranscriptSink) {
        s.opts.ProducerTranscriptSink(s.role, i, s.model, output, elapsed, checks, passed, p);
      }
      if (s.opts.Verbose) s.logger->Logf("producer output ({} chars): {}", output.size(), truncateProducerLog(output));
    }
    o.FailedChecks.assign(failed.begin(), failed.end());
    o.AvgTurns = 1.0;
    // An integer division that drops the fraction. It cannot divide by zero, because
    // runRoleSuiteIn raises repeats to at least 1.
    o.AvgElapsedMs = msSum / s.repeats;
    result.Outcomes.push_back(std::move(o));
  }
}

// Measures how much better the production profile scores than the minimal one on a subset of the
// scenarios. The production side grades the kept runs again and starts no new ones, while the
// minimal side runs here. Without a subset there is no result.
std::optional<PipelineLiftResult> measurePipelineLift(const suiteRun& s, const std::vector<Scenario>& scenarios,
                                                      const std::vector<const RunResult*>& kept) {
  const auto subset = PipelineLiftSubset(s.model, scenarios, PipelineLiftSubsetSize(s.opts.Tier));
  if (subset.empty()) return std::nullopt;
  std::map<std::string, std::vector<const RunResult*>> byScenario;
  // Runs keep their order within a name, so front() below is the first completed run of that
  // scenario.
  for (const RunResult* r : kept) byScenario[r->Scenario].push_back(r);

  std::vector<ScenarioOutcome> production, minimal;
  int64_t skipped = 0;
  int graded = 0;
  for (const auto& sc : subset) {
    // If all runs of a scenario errored, this creates an empty list, and production gets no passes
    // out of s.repeats.
    const auto& runs = byScenario[sc.Name];
    ScenarioOutcome prod{.Name = sc.Name, .Class = sc.Class, .Runs = s.repeats};
    for (const RunResult* r : runs) prod.Passed += gradeTaskSuccess(r, sc.Checks) ? 1 : 0;
    production.push_back(prod);

    // Runs is not set to s.repeats here but raised per graded run, so errored and skipped runs
    // stay out of it.
    ScenarioOutcome min{.Name = sc.Name, .Class = sc.Class};
    // The conversion drops the fraction: a context of 8192 gives 7782.4 and a limit of 7782, so an
    // estimate of 7783 is skipped and 7782 still runs.
    const int64_t limit = static_cast<int64_t>(static_cast<double>(s.numCtx) * 0.95);
    // The estimate is that of the first turn of the first kept production run. Without a context
    // size, a kept run or a turn shape there is nothing to compare, and the minimal runs go ahead.
    if (s.numCtx > 0 && !runs.empty() && !runs.front()->TurnShapes.empty() &&
        runs.front()->TurnShapes.front().EstInputTokens > 0 && runs.front()->TurnShapes.front().EstInputTokens > limit) {
      s.progress(fmt::format("[minimal] {}: pre-skip (est {} tokens > 95% of num_ctx {} — minimal profile infeasible)",
                             sc.Name, runs.front()->TurnShapes.front().EstInputTokens, s.numCtx));
      // All repeats count as skipped at once. The outcome is still stored, so both lists keep one
      // entry per scenario of the subset.
      skipped += s.repeats;
      minimal.push_back(std::move(min));
      continue;
    }
    // Differs from runOpts in naming the minimal profile and in leaving the live planner and
    // mitigation options at their defaults.
    RunScenarioOpts ro{.OllamaURL = s.ollamaURL,
                       .Model = s.model,
                       .RepoRoot = std::string(kFakeRepoRoot),
                       .ScenariosDir = s.scenariosDir,
                       .Logger = s.logger,
                       .DisablePlanning = true,
                       .EvalIsolation = true,
                       .Profile = "minimal",
                       .Role = s.role,
                       .NumCtx = s.numCtx,
                       .Quiet = s.opts.Quiet};
    for (int i = 1; i <= s.repeats; ++i) {
      auto run = RunScenario(s.ctx, ro, sc);
      if (!run) {
        ++min.Errors;
        continue;
      }
      // An overflow is reported inside a run that did return, so it needs its own test after the
      // error check. It adds to skipped and not to Failed.
      if (isContextOverflowError(run->InferenceErr)) {
        s.progress(fmt::format("[minimal] {} run {}/{}: infra_skipped (context overflow: {})", sc.Name, i,
                               s.repeats, run->InferenceErr->message()));
        ++skipped;
        continue;
      }
      const auto checks = evaluateChecks(*run, sc.Checks);
      // Only the pass flag is used, so a recovered pass is shown as native in the progress line
      // below.
      const bool passed = std::get<0>(ClassifyRun(&*run, checks));
      s.sinkTranscript("minimal", i, *run, checks, passed, sc);
      ++min.Runs;
      (passed ? min.Passed : min.Failed) += 1;
      s.progress(FormatEvalRunLine("[minimal] " + sc.Name, i, s.repeats, passed,
                                   passed ? RunPassKind::Native : RunPassKind::Failed, run->Elapsed.count(), {}));
    }
    // One judged run is enough for the scenario to count as graded.
    if (min.Passed + min.Failed > 0) ++graded;
    minimal.push_back(std::move(min));
  }

  PipelineLiftResult lift;
  for (const auto& sc : subset) lift.Subset.push_back(sc.Name);
  lift.ProductionScore = AggregateCapabilities(s.role.value, production).Score;
  lift.LowConfidence = subset.size() < 4;
  lift.InfraSkipped = skipped;
  // When nothing was graded and something was skipped, a raw score would rest on no run, so the
  // result is marked infeasible and gets no lift. If runs only errored and none were skipped, the
  // score is still computed.
  if (graded > 0 || skipped == 0) {
    lift.RawScore = AggregateCapabilities(s.role.value, minimal).Score;
    lift.PipelineLift = lift.ProductionScore - lift.RawScore;
    // With four scenarios, scores of 90 and 45 give a lift of 45 and set the flag. A lift of
    // exactly 40 does not, nor does any lift from three scenarios.
    lift.PipelineDependent = lift.PipelineLift > 40 && subset.size() >= 4;
  } else {
    lift.MinimalInfeasible = true;
  }
  return lift;
}

}  // namespace

// Runs the role scenarios first, then the producers, then builds the retry aggregate and the lift,
// both of which read the runs kept by the first loop. A run that errors is counted and the suite
// goes on.
RoleSuiteResult runRoleSuiteIn(const base::Context& ctx, const std::string& scenariosDir,
                               const std::string& ollamaURL, const std::string& model,
                               const protocol::EvalRole& role, int repeats, bool curatedOnly, int64_t numCtx,
                               const RunSuiteOpts& opts) {
  // The averages divide by repeats, so it must not be zero.
  if (repeats < 1) repeats = 1;
  const ProgressFunc progress = opts.progress();
  // The lambda holds its own copy of progress, so the shared logger does not depend on this local
  // variable.
  std::shared_ptr<replayLogger> logger =
      opts.Verbose ? std::make_shared<FuncLogger>([progress](std::string_view line) { progress(line); })
                   : std::make_shared<FuncLogger>();
  const suiteRun s{ctx, scenariosDir, ollamaURL, model, role, repeats, curatedOnly, numCtx, opts, progress, logger};

  // Scenarios given in opts replace the role's own list, and the producer scenarios are then left
  // out as well.
  std::vector<Scenario> scenarios = opts.Scenarios.empty() ? ScenariosForRole(role, curatedOnly) : opts.Scenarios;
  RoleSuiteResult result{.Role = role, .Repeats = repeats};
  // Kept runs live here so the aggregates can point at them.
  std::vector<std::unique_ptr<RunResult>> keptRuns;

  const RunScenarioOpts ro = s.runOpts();
  for (const auto& sc0 : scenarios) {
    // Live planning needs both the scenario and the options to ask for it. Otherwise the flag is
    // cleared on a copy, which leaves the source list unchanged. The copy is declared outside the
    // branch because scp points at it for the whole iteration.
    Scenario gated;
    const Scenario* scp = &sc0;
    if (sc0.LivePlanning && !opts.LivePlanning) {
      gated = sc0;
      gated.LivePlanning = false;
      scp = &gated;
    }
    const Scenario& sc = *scp;
    ScenarioOutcome o{.Name = sc.Name, .Class = sc.Class, .Runs = repeats};
    std::set<std::string> failed, hygiene;
    std::map<std::string, int64_t> retryTypeCounts;
    int64_t turnSum = 0, msSum = 0;
    for (int i = 1; i <= repeats; ++i) {
      auto run = RunScenario(ctx, ro, sc);
      // An errored run counts here and in Errors, but it is not kept, graded or sent to the
      // transcript sink.
      ++result.Total;
      if (!run) {
        ++o.Errors;
        if (opts.Verbose) {
          progress(fmt::format("scenario {} run {}/{} errored: {}", sc.Name, i, repeats, run.error().message()));
        }
        continue;
      }
      // Each run gets its own heap object, so r and the pointers collected later stay valid while
      // the vector grows. The content of run has been moved out and must not be read after this.
      keptRuns.push_back(std::make_unique<RunResult>(std::move(*run)));
      const RunResult& r = *keptRuns.back();
      o.MaxObservedPressureTier = maxPressureTier(o.MaxObservedPressureTier, maxRunPressureTier(r));

      const auto checks = evaluateChecks(r, sc.Checks);
      const auto [passed, kind, summary] = ClassifyRun(&r, checks);
      s.sinkTranscript("production", i, r, checks, passed, sc);

      const int64_t wasted = WastedTokensFromRun(r);
      o.WastedTokens += wasted;
      result.WastedTokens += wasted;
      result.RetryTokens += RetryTokensFromRun(r);
      result.InputTokens += r.InputTokens;
      result.OutputTokens += r.OutputTokens;
      const auto types = DominantRetryTypes(r);
      // A run adds one for each type it lists, so the counts tell how many runs a type marked, not
      // how many retries there were.
      for (const auto& t : types) ++retryTypeCounts[t];

      if (passed) {
        ++o.Passed, ++result.Passed;
        if (kind == RunPassKind::Recovered) {
          ++o.PassedRecovered, ++result.PassedRecovered;
        } else {
          ++o.PassedNative, ++result.PassedNative;
        }
        // A run can pass and still fail hygiene checks. The result counts such a run once, however
        // many names it adds to the outcome.
        const auto hyg = HygieneFailuresFromChecks(checks);
        if (!hyg.empty()) {
          ++result.HygieneFailureCount;
          hygiene.insert(hyg.begin(), hyg.end());
        }
      } else {
        ++o.Failed, ++result.Failed;
        // The names of a failed run are split between the two sets. HygieneFailureCount stays as
        // it is here, since it covers passing runs only.
        for (auto& n : failedCheckNames(checks)) (isHygieneCheck(n) ? hygiene : failed).insert(std::move(n));
      }
      progress(FormatEvalRunLine(sc.Name, i, repeats, passed, kind, r.Elapsed.count(), types));
      if (opts.Verbose) LogReliabilitySummary(*logger, r);
      turnSum += r.TotalTurns;
      msSum += r.Elapsed.count();
    }
    o.FailedChecks.assign(failed.begin(), failed.end());
    o.HygieneFailures.assign(hygiene.begin(), hygiene.end());
    o.DominantRetryTypes = topRetryTypes(retryTypeCounts, 3);
    // The divisor is repeats, not the number of completed runs: two runs of 6 turns and one
    // errored run out of 3 give 4.0.
    o.AvgTurns = static_cast<double>(turnSum) / static_cast<double>(repeats);
    o.AvgElapsedMs = msSum / repeats;
    result.Outcomes.push_back(std::move(o));
  }

  if (opts.Scenarios.empty()) runProducerScenarios(s, result);

  // These pointers borrow from keptRuns, so what uses them has to finish before this function
  // returns.
  std::vector<const RunResult*> kept;
  kept.reserve(keptRuns.size());
  for (const auto& r : keptRuns) kept.push_back(r.get());
  result.RetryAggregate = BuildRetryAggregateFromRuns(model, kept);
  // The lift stays empty when it was not asked for or when no scenario falls into the subset.
  if (opts.PipelineLiftEnabled) result.PipelineLift = measurePipelineLift(s, scenarios, kept);
  return result;
}

// Fails only when the scenario directory cannot be set up; errors of single runs are counted in
// the returned result.
base::Result<RoleSuiteResult> RunRoleSuite(const base::Context& ctx, const std::string& ollamaURL,
                                           const std::string& model, const protocol::EvalRole& role, int repeats,
                                           bool curatedOnly, int64_t numCtx, const RunSuiteOpts& opts) {
  auto dir = MaterializeScenarios();
  if (!dir) return base::Fail(dir.error());
  // The path is borrowed by reference throughout the suite, so dir has to live until this call
  // returns.
  return runRoleSuiteIn(ctx, *dir, ollamaURL, model, role, repeats, curatedOnly, numCtx, opts);
}

}  // namespace vornami::livereplay

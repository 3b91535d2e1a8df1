// Producer scenarios: a planner's guidance and a helper's report, asked of
// the model under test directly and judged against a scenario's fixture.
#include <filesystem>

#include "base/text.h"
#include "connect/subagent_local.h"
#include "engine/subagent.h"
#include "livereplay/frozenfs.h"
#include "livereplay/resolver.h"
#include "livereplay/suite.h"
#include "localagent/localagent.h"
#include "planning/planning.h"

namespace vornami::livereplay {

namespace {

// Passed to RunGuidanceCall as its timeout argument. Only the planner path uses it; the helper
// path sets no time limit here and relies on the caller's context.
constexpr std::chrono::seconds kPlannerProducerTimeout{30};

// Text made only of white space counts as blank, so a fixture holding just spaces or line breaks
// is passed over like an empty one.
bool producerBlank(std::string_view s) { return base::TrimSpaceView(s).empty(); }

}  // namespace

// The consumer's scenario name is the last part, so a consumer called demo gives a name ending in
// ":demo", and two kinds built from the same scenario stay distinct.
std::string ProducerScenario::EvalName() const { return fmt::format("produce:{}:{}", Kind, ConsumerName); }

std::string consumerPrompt(const Scenario& s) { return s.Prompt.empty() ? s.Name : s.Prompt; }

// Pairs each producer with the scenario that consumes its output. A role other than helper or
// planner gives an empty list, not an error.
std::vector<ProducerScenario> ProducerScenariosForRole(const std::string& scenariosDir,
                                                       const protocol::EvalRole& role, bool curatedOnly) {
  std::vector<ProducerScenario> out;
  if (role.value == "helper") {
    const auto manifests = LoadManifests();
    for (auto& s : allScenarios()) {
      auto it = manifests.find(s.Name);
      // A scenario needs a manifest entry, and a usable one, before its fixtures are even loaded.
      if (it == manifests.end() || !it->second.usable()) continue;
      RoleFixtures fx = LoadRoleFixtures(scenariosDir, s);
      // Both halves are required: the recorded result becomes the ideal answer, and the helper
      // prompt is what the model is asked. With either one blank there is nothing to ask or
      // nothing to judge against.
      if (producerBlank(fx.agentToolResultText()) || producerBlank(fx.HelperAgentPrompt)) continue;
      // Either mark is enough. A scenario not curated in its manifest still passes if its role
      // fixtures set ProducerCurated.
      if (curatedOnly && !it->second.Curated && !fx.ProducerCurated) continue;
      ProducerScenario p{.Kind = std::string(ProducerHelperAgentResult),
                         .ConsumerName = s.Name,
                         .Ideal = fx.AgentToolResult,
                         .Prompt = fx.HelperAgentPrompt};
      // Moving the scenario has to come last, because the name and the fixtures above are read
      // from it first.
      p.Consumer = std::move(s);
      out.push_back(std::move(p));
    }
  } else if (role.value == "planner") {
    // Planner cases are built from the worker's scenarios, and the curated filter is left to
    // ScenariosForRole.
    for (auto& s : ScenariosForRole(protocol::EvalRole{"worker"}, curatedOnly)) {
      RoleFixtures fx = LoadRoleFixtures(scenariosDir, s);
      if (producerBlank(fx.plannerPrefillText())) continue;
      ProducerScenario p{.Kind = std::string(ProducerPlannerPrefill),
                         .ConsumerName = s.Name,
                         .Ideal = fx.PlannerPrefill,
                         .Prompt = consumerPrompt(s)};
      p.Consumer = std::move(s);
      out.push_back(std::move(p));
    }
  }
  return out;
}

// The tool names are a fixed list built once, on the first call. Either the guidance text or an
// error comes back, with no partial text on failure.
base::Result<std::string> runPlannerProducer(const base::Context& ctx, const RunScenarioOpts& opts,
                                             const ProducerScenario& p) {
  static const std::vector<std::string> tools = {"Read", "Glob", "Grep", "Bash", "Write", "Edit", "WebSearch", "WebFetch"};
  return planning::RunGuidanceCall(ctx, opts.OllamaURL, opts.Model, p.Prompt, tools, kPlannerProducerTimeout);
}

// Runs one sub-agent over the consumer scenario's snapshot. Text and status are returned side by
// side, so a summary produced before a failure still reaches the caller.
std::pair<std::string, base::Status> runHelperProducer(const base::Context& ctx, const RunScenarioOpts& opts,
                                                       const ProducerScenario& p) {
  // The fallback is a relative path, so it is found from the process's working directory.
  const std::string base = opts.ScenariosDir.empty() ? "testdata" : opts.ScenariosDir;
  FrozenFS fs{.Root = (std::filesystem::path(base) / p.Consumer.FrozenDir).string(), .RepoRoot = opts.RepoRoot};
  // The callback below captures this pointer by value, so the resolver lives as long as the
  // callback or a copy of it does.
  auto resolver = std::make_shared<ToolResolver>(std::move(fs), p.Consumer.GitStubs, p.Consumer.MCPStubs);

  localagent::LocalSubAgentDispatcher d;
  d.NewRunner = connect::LocalSubAgentRunner;
  d.OllamaURL = opts.OllamaURL;
  d.ParentModel = opts.Model;
  d.ForceParentModel = true;
  // Only the three file tools are answered from the snapshot.
  d.FSResolve = [resolver](std::string_view tool, std::string_view input) -> std::pair<std::string, bool> {
    if (tool == "Read" || tool == "Glob" || tool == "Grep") return {resolver->Resolve(tool, input), true};
    return {"", false};
  };
  // The configuration looked up here and the SubAgentType in the call must name the same agent
  // type; change both together.
  const engine::SubAgentConfig cfg = engine::LookupSubAgentConfig("Explore");
  const engine::AgentCall call{.ToolUseID = "toolu_eval_producer",
                               .Prompt = p.Prompt,
                               .Description = "producer eval",
                               .SubAgentType = "Explore"};
  engine::SubAgentResult r = d.Dispatch(ctx, call, {}, cfg);
  // The dispatcher reports failure as text within its result. Any non-empty text turns into a
  // failed status, while the summary is kept.
  if (!r.Error.empty()) return {std::move(r.Summary), base::Fail(r.Error)};
  return {std::move(r.Summary), {}};
}

// Dispatches on the kind and times the run. The elapsed time is returned on failures too.
std::tuple<std::string, std::chrono::milliseconds, base::Status> RunProducerScenario(
    const base::Context& ctx, const RunScenarioOpts& opts, const ProducerScenario& p) {
  const auto start = std::chrono::steady_clock::now();
  // Read at each return, after the producer has finished. The steady clock keeps the figure right
  // when the wall clock is adjusted during a run.
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  if (p.Kind == ProducerPlannerPrefill) {
    auto out = runPlannerProducer(ctx, opts, p);
    if (!out) return {"", since(), base::Fail(out.error())};
    return {std::move(*out), since(), {}};
  }
  if (p.Kind == ProducerHelperAgentResult) {
    auto [out, st] = runHelperProducer(ctx, opts, p);
    return {std::move(out), since(), std::move(st)};
  }
  // The unknown kind is quoted in the message, so an empty one is still visible.
  return {"", since(), base::Fail(fmt::format("unknown producer kind {}", base::Quote(p.Kind)))};
}

// Milliseconds become seconds with one decimal: run 2 of 5 passing in 1500 ms ends in "2/5 PASS
// producer 1.5s".
std::string FormatEvalProducerLine(std::string_view evalName, int run, int runs, bool passed, int64_t elapsedMs) {
  return fmt::format("[eval] {} {}/{} {} producer {:.1f}s", evalName, run, runs, passed ? "PASS" : "FAIL",
                     static_cast<double>(elapsedMs) / 1000.0);
}

}  // namespace vornami::livereplay

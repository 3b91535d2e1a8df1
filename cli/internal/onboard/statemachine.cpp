/*
 * Walks a machine through first-time setup as a table-driven state machine. NewStateMachine maps
 * each state except the final one to a handler and a recovery function, and Run looks up the
 * current state until it reaches kComplete. Handlers call out through deps_ and hand facts on in
 * shared members: hardware_ feeds plan_, plan_ decides on installs, tiers_ selects the benchmarks
 * and outcomes_ feeds the classification. A machine that cannot serve gets clientOnly_ instead and
 * still goes on to mode selection.
 */
#include <fmt/format.h>

#include "logx/logx.h"
#include "onboard/onboard.h"

namespace vornami::onboard {

// The numeric value of the state is the index, so kNames must keep the order of the State
// enumerators.
std::string String(State s) {
  static constexpr const char* kNames[] = {"hardware_detected", "confirm_plan", "deps_installed", "benchmark_2b",
                                           "benchmark_9b",      "classification", "mode_selection", "account_creation",
                                           "auto_start",        "boot_chat",    "complete"};
  int i = static_cast<int>(s);
  // Stops a value cast from an integer from reading past the array: 42 gives "unknown(42)".
  if (i < 0 || i >= static_cast<int>(std::size(kNames))) return fmt::format("unknown({})", i);
  return kNames[i];
}

std::string String(Mode m) {
  switch (m) {
    case Mode::kOpenNetwork:
      return "open_network";
    case Mode::kGroup:
      return "group";
    case Mode::kPrivate:
      return "private";
  }
  return fmt::format("unknown({})", static_cast<int>(m));
}

std::string clientOnlyReason(std::string_view detail) {
  std::string out = "This machine will use the network as a client";
  if (!detail.empty()) out += fmt::format(" — {}", detail);
  return out;
}

// The gates run in order, prescreen, disk, probe, and the first that trips returns a client-only
// plan, so the probe is asked only about machines that passed the other two.
InstallPlan BuildInstallPlanWithProbe(const classify::HardwareInfo& hw, bool ollama_running,
                                      const BandwidthProbe& probe) {
  InstallPlan plan{.CLISizeMB = 12};
  classify::PrescreenResult ps = classify::PrescreenWithRequirements(hw, classify::kMinMacOSVersion);
  // Changes plan by reference and returns a copy. It is called only before models are added, so a
  // client-only plan lists no models and counts 12 MB, the CLI alone.
  auto clientOnly = [&](std::string code, std::string detail) {
    plan.ClientOnly = true;
    plan.TotalSizeMB = 12;
    plan.ClientOnlyReason = std::move(code);
    plan.ClientOnlyDetail = std::move(detail);
    plan.Reason = clientOnlyReason(plan.ClientOnlyDetail);
    return plan;
  };
  // With neither benchmark allowed there is no model to serve, even if ClientOnly is unset. "ram"
  // fills in when the prescreen gave no reason code.
  if (ps.ClientOnly || (!ps.Benchmark2B && !ps.Benchmark9B)) {
    return clientOnly(ps.ClientOnlyReason.empty() ? "ram" : ps.ClientOnlyReason, ps.Reason);
  }
  // A reading of 0 does not count as a full disk and passes, while 0.5 is turned away.
  if (hw.DiskFreeGB > 0 && hw.DiskFreeGB < 1) {
    return clientOnly("disk", fmt::format("{:.1f} GB free disk is below the {:.0f} GB needed for model serving",
                                          hw.DiskFreeGB, 1.0));
  }
  // The probe is optional, and an empty answer lets the plan go on just like a gate with Gated
  // false.
  if (probe) {
    if (auto gate = probe(hw, ps); gate && gate->Gated) return clientOnly("bandwidth-probe", gate->Detail);
  }
  plan.TotalSizeMB = 12;
  if (!ollama_running) {
    plan.NeedsOllama = true;
    plan.OllamaSizeMB = 80;
    plan.TotalSizeMB += 80;
  }
  if (ps.Benchmark9B) plan.Models.push_back({.Name = "qwen3.5:9b", .SizeMB = 5700});
  if (ps.Benchmark2B) plan.Models.push_back({.Name = "qwen3.5:4b", .SizeMB = 1600});
  // With both models and Ollama still to install this gives 12 + 80 + 5700 + 1600 = 7392 MB.
  for (const auto& m : plan.Models) plan.TotalSizeMB += m.SizeMB;
  return plan;
}

// Gives a reason only when each outcome is a real measurement that missed its floor. A single
// error, pass or missing speed yields nullopt, because slowness then does not explain the whole
// result; classification() relies on this to choose its verdict.
std::optional<std::string> allBelowFloor(const std::vector<classify::BenchmarkResult>& outcomes) {
  if (outcomes.empty()) return std::nullopt;
  std::string reason;
  for (const auto& o : outcomes) {
    // The negated comparison rejects a NaN speed along with zero and negative ones.
    if (!o.Error.empty() || o.Passed || !(o.MedianTPS > 0)) return std::nullopt;
    if (!reason.empty()) reason += "; ";
    reason += fmt::format("{} measured {:.1f} tok/s, below the {:.0f} tok/s {} floor", o.Model, o.MedianTPS,
                          o.Threshold, o.Role);
  }
  return reason;
}

// The pointer leads into tiers_ and is valid until depsInstalled refills it. The first entry wins
// if a role occurs twice; null means this machine does not run the role.
const classify::TierSpec* StateMachine::findTier(std::string_view role) const {
  for (const auto& t : tiers_) {
    if (t.Role == role) return &t;
  }
  return nullptr;
}

// A refusal and a prompt error both lead to kComplete, the error through the recovery in the
// table, and Run reports either as declined.
base::Result<State> StateMachine::confirmPlan() {
  bool running = deps_.OllamaRunning ? deps_.OllamaRunning() : false;
  plan_ = BuildInstallPlanWithProbe(hardware_, running, deps_.ProbeBandwidth);
  auto accepted = deps_.ConfirmPlan(plan_);
  if (!accepted) return base::Fail(accepted.error());
  if (!*accepted) return State::kComplete;
  if (plan_.ClientOnly) {
    clientOnly_ = classify::NewClientOnlyVerdict(&hardware_, plan_.ClientOnlyReason, plan_.ClientOnlyDetail);
    return State::kModeSelection;
  }
  return State::kDepsInstalled;
}

base::Result<State> StateMachine::depsInstalled() {
  if (plan_.NeedsOllama) {
    // Failing here leaves tiers_ unfilled, and the recovery goes straight to mode selection with
    // no verdict set.
    if (auto st = deps_.InstallOllama(); !st) return base::WrapFail("install ollama", st.error());
  }
  std::vector<classify::TierSpec> fetched;
  if (deps_.FetchTiers) {
    auto got = deps_.FetchTiers();
    if (got) {
      fetched = std::move(*got);
    } else {
      logx::Printf("[onboard] could not fetch network models from relay ({}) — using defaults",
                   got.error().message());
    }
  }
  // Covers a failed fetch as well as a successful but empty list.
  if (fetched.empty()) {
    fetched = classify::DefaultTiersFromRelay("", "qwen3.5:9b", "qwen3.5:4b", 0, 32768, 32768, 0, 10, 30);
  }
  // The prescreen runs again because the plan does not keep the flags that decide which roles fit.
  // Roles other than helper and worker are dropped below.
  classify::PrescreenResult ps = classify::PrescreenWithRequirements(hardware_, classify::kMinMacOSVersion);
  tiers_.clear();
  for (auto& t : fetched) {
    if ((t.Role == "helper" && ps.Benchmark2B) || (t.Role == "worker" && ps.Benchmark9B)) tiers_.push_back(t);
  }
  for (const auto& t : tiers_) {
    const std::string name = t.Variant.empty() ? t.Model : t.Variant;
    // A variant with its own name is pulled and then copied to t.Model; if either step fails, the
    // same attempt pulls t.Model directly. Running out of attempts is no error: the tier stays in
    // tiers_ and its benchmark still runs.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (name != t.Model && deps_.CopyModel) {
        if (deps_.PullModel(name, nullptr) && deps_.CopyModel(name, t.Model)) break;
      }
      if (deps_.PullModel(t.Model, nullptr)) break;
    }
  }
  if (findTier("helper")) return State::kBenchmark2B;
  if (findTier("worker")) return State::kBenchmark9B;
  return State::kClassification;
}

// A role without a tier succeeds and records nothing. A failed call is passed on, but an outcome
// that carries its own Error text is recorded like any other.
base::Status StateMachine::benchmarkTier(std::string_view role) {
  const classify::TierSpec* tier = findTier(role);
  if (tier == nullptr) return {};
  auto outcome = deps_.RunBenchmark(*tier);
  if (!outcome) return base::Fail(outcome.error());
  // Set from the tier whatever the benchmark reported, since benchmark2B finds the helper by this
  // field.
  outcome->Role = tier->Role;
  outcomes_.push_back(std::move(*outcome));
  return {};
}

base::Result<State> StateMachine::benchmark2B() {
  if (auto st = benchmarkTier("helper"); !st) return base::Fail(st.error());
  const classify::TierSpec* worker = findTier("worker");
  if (worker == nullptr) return State::kClassification;
  const classify::BenchmarkResult* helper = nullptr;
  for (const auto& o : outcomes_) {
    if (o.Role == "helper") helper = &o;
  }
  // The helper is held against the worker's floor, not its own: with a worker floor of 10, a
  // helper at 8 skips the worker and one at 12 does not. A helper with an error or no speed says
  // nothing about the worker, which is then still tried.
  if (helper != nullptr && helper->Error.empty() && helper->MedianTPS > 0 && helper->MedianTPS < worker->MinTPS) {
    logx::Printf("[onboard] helper measured {:.1f} tok/s — below the worker tier's {:.0f} tok/s floor, skipping "
                 "the worker benchmark",
                 helper->MedianTPS, worker->MinTPS);
    return State::kClassification;
  }
  return State::kBenchmark9B;
}

// Only when all outcomes were too slow is clientOnly_ set; otherwise the classification is kept,
// even without roles. This handler never sets both.
base::Result<State> StateMachine::classification() {
  classify::Classification c = classify::Classify(hardware_, outcomes_);
  if (!c.Roles.empty()) {
    classification_ = std::move(c);
  } else if (auto reason = allBelowFloor(outcomes_)) {
    logx::Printf("[onboard] {} — this machine will use the network as a client", *reason);
    clientOnly_ = classify::NewClientOnlyVerdict(&hardware_, "benchmark-failed", *reason);
  } else {
    classification_ = std::move(c);
  }
  return State::kModeSelection;
}

Result StateMachine::completed() const {
  return {.Exit = ExitReason::kCompleted,
          .Classification = classification_,
          .ClientOnly = clientOnly_,
          .Mode = mode_,
          .AccountType = account_,
          .AutoStart = autoStart_,
          .LastState = State::kComplete,
          .Error = std::nullopt};
}

// Handlers take the machine as an argument and do not capture sm, so the table stays valid once
// the machine has left this function.
StateMachine NewStateMachine(Deps deps) {
  StateMachine sm;
  sm.deps_ = std::move(deps);
  sm.current_ = State::kHardwareDetected;
  using S = State;
  using Spec = StateMachine::stateSpec;
  auto to = [](S next) { return [next](StateMachine&, const base::Error&) { return next; }; };
  sm.table_[S::kHardwareDetected] = Spec{
      [](StateMachine& m) -> base::Result<S> {
        auto hw = m.deps_.DetectHardware();
        // The fallback has room for the helper model only, so setup goes on with the smaller
        // download.
        m.hardware_ = hw ? *hw : classify::HardwareInfo{.SystemRAMGB = 4, .CPUCores = 2, .DiskFreeGB = 10};
        return S::kConfirmPlan;
      },
      to(S::kConfirmPlan), std::chrono::seconds(10)};
  sm.table_[S::kConfirmPlan] = Spec{[](StateMachine& m) { return m.confirmPlan(); }, to(S::kComplete),
                                    std::chrono::seconds(0)};
  sm.table_[S::kDepsInstalled] = Spec{[](StateMachine& m) { return m.depsInstalled(); }, to(S::kModeSelection),
                                      std::chrono::seconds(600)};
  sm.table_[S::kBenchmark2B] = Spec{[](StateMachine& m) { return m.benchmark2B(); }, to(S::kClassification),
                                    std::chrono::seconds(300)};
  sm.table_[S::kBenchmark9B] = Spec{
      [](StateMachine& m) -> base::Result<S> {
        if (auto st = m.benchmarkTier("worker"); !st) return base::Fail(st.error());
        return S::kClassification;
      },
      to(S::kClassification), std::chrono::seconds(300)};
  sm.table_[S::kClassification] = Spec{[](StateMachine& m) { return m.classification(); }, to(S::kModeSelection),
                                       std::chrono::seconds(5)};
  sm.table_[S::kModeSelection] = Spec{
      [](StateMachine& m) -> base::Result<S> {
        // A failed prompt counts as private, and private skips account creation.
        auto mode = m.deps_.SelectMode(m.clientOnly_.has_value());
        m.mode_ = mode ? *mode : Mode::kPrivate;
        return m.mode_ == Mode::kPrivate ? S::kAutoStart : S::kAccountCreation;
      },
      [](StateMachine& m, const base::Error&) {
        m.mode_ = Mode::kPrivate;
        return S::kAutoStart;
      },
      std::chrono::seconds(0)};
  sm.table_[S::kAccountCreation] = Spec{
      [](StateMachine& m) -> base::Result<S> {
        auto account = m.deps_.CreateAccount(m.mode_);
        m.account_ = account ? *account : AccountType::kAnonymous;
        return S::kAutoStart;
      },
      [](StateMachine& m, const base::Error&) {
        m.account_ = AccountType::kAnonymous;
        return S::kAutoStart;
      },
      std::chrono::seconds(120)};
  sm.table_[S::kAutoStart] = Spec{
      [](StateMachine& m) -> base::Result<S> {
        auto yes = m.deps_.PromptAutoStart();
        m.autoStart_ = yes && *yes;
        if (m.autoStart_ && m.deps_.InstallAutoStart) {
          (void)m.deps_.InstallAutoStart("");  // declining to start at login is no failure
        }
        return S::kBootChat;
      },
      to(S::kBootChat), std::chrono::seconds(0)};
  sm.table_[S::kBootChat] = Spec{
      [](StateMachine& m) -> base::Result<S> {
        if (m.deps_.BootChat) (void)m.deps_.BootChat();  // the user can open the page by hand
        return S::kComplete;
      },
      to(S::kComplete), std::chrono::seconds(30)};
  return sm;
}

// A handler's error goes to its row's recovery, which picks the next state, so kError is returned
// only if a row or a recovery is missing. current_ then still names the state that failed.
Result StateMachine::Run() {
  while (current_ != State::kComplete) {
    auto row = table_.find(current_);
    if (row == table_.end()) {
      return {.Exit = ExitReason::kError,
              .LastState = current_,
              .Error = base::Error(fmt::format("no handler for state {}", String(current_)))};
    }
    State next;
    if (auto got = row->second.handler(*this)) {
      next = *got;
    } else if (row->second.recovery) {
      next = row->second.recovery(*this, got.error());
    } else {
      return {.Exit = ExitReason::kError, .LastState = current_, .Error = got.error()};
    }
    // No classification exists this early, so this jump can only mean that the plan was not
    // accepted. declined_ is kept because current_ is now kComplete: a second Run skips the loop
    // and would otherwise report completion.
    if (current_ == State::kConfirmPlan && next == State::kComplete && !classification_) {
      current_ = State::kComplete;
      declined_ = true;
      return {.Exit = ExitReason::kDeclined, .LastState = State::kConfirmPlan};
    }
    current_ = next;
  }
  if (declined_) return {.Exit = ExitReason::kDeclined, .LastState = State::kConfirmPlan};
  return completed();
}

}  // namespace vornami::onboard

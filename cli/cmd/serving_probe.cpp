// `vornami serving-probe`: whether this machine can serve the network,
// decided from the hardware alone and told through the exit status.
#include <ostream>

#include <fmt/format.h>

#include "classify/classification.h"
#include "cmd/commands.h"
#include "cmd/internal/onboarding.h"

namespace vornami::cmd {

namespace {

// Differs from 1, the status of a failed command, so a calling script can tell "client only" from
// an error.
constexpr int kClientOnlyExit = 3;

// Without a detail the sentence ends in a full stop, so no colon is left with nothing after it.
void reportClientOnly(std::ostream& out, const std::string& detail) {
  if (detail.empty()) {
    out << "This machine will use the network as a client.\n";
  } else {
    out << fmt::format("This machine will use the network as a client: {}\n", detail);
  }
}

// Stops at the first stage that settles the answer: detection, prescreen, then bandwidth. Whatever
// stays undetermined counts as able to serve and ends with status 0.
base::Status runServingProbe(Command& cmd, const ServingProbeDeps& deps) {
  std::ostream& out = cmd.Out();
  auto hw = deps.detect ? deps.detect() : classify::DetectHardware();
  if (!hw) {
    out << "Could not detect hardware — this machine may still be able to serve.\n";
    return {};
  }
  classify::PrescreenResult prescreen = classify::PrescreenWithRequirements(*hw, "14.0");
  classify::Reconciled reconciled = classify::ReconcileClientOnly(classify::ClientOnlyPath(), *hw, &prescreen);
  if (reconciled.verdict) {
    reportClientOnly(out, reconciled.verdict->Detail);
    out << std::flush;
    // Being client-only is an answer, not a failure. A returned error would print "Error:" with
    // the usage and end with 1, so the status is requested here and success is returned.
    cmd.RequestExit(kClientOnlyExit);
    return {};
  }
  // A machine that qualified before is not measured again here.
  if (!classify::Load(classify::DefaultPath())) {
    classify::BandwidthProbe measure = deps.measure ? deps.measure : classify::BandwidthProbe(classify::MeasureMemoryBandwidth);
    auto gate = classify::ResolveBandwidthGate(classify::ClientOnlyPath(), classify::BandwidthCachePath(), &*hw,
                                               &prescreen, measure);
    // No gate result, or one that is not gated, falls through to the serving message.
    if (gate && gate->Gated) {
      auto verdict = classify::NewClientOnlyVerdict(&*hw, "bandwidth-probe", gate->Detail);
      (void)verdict.Save(classify::ClientOnlyPath());  // the answer stands without the file
      reportClientOnly(out, gate->Detail);
      out << std::flush;
      cmd.RequestExit(kClientOnlyExit);
      return {};
    }
  }
  out << "This machine can serve models to the network.\n";
  return {};
}

}  // namespace

// deps is copied into the lambda because the command runs after this function has returned.
void AddServingProbeCommands(Command& root, ServingProbeDeps deps) {
  root.AddCommand({
      .use = "serving-probe",
      .short_help = "Check whether this machine can serve models to the network",
      .long_help = "Runs the fast hardware prescreen and memory-bandwidth probe (no Ollama required) to decide "
                   "whether this machine can meet the network serving floor.\n\nExit 0: this machine can serve (or "
                   "the result is undetermined).\nExit 3: this machine should use the network as a client only.",
      .run = [deps](Command& cmd, const Args&) { return runServingProbe(cmd, deps); },
  });
}

// Empty deps select the real hardware detection and bandwidth measurement.
void AddServingProbeCommand(Command& root) { AddServingProbeCommands(root, {}); }

}  // namespace vornami::cmd

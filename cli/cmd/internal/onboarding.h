// What `setup` and `serving-probe` reach outside the process, replaceable
// in tests: the onboarding run, the hardware and the bandwidth probe.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "classify/bandwidth.h"
#include "classify/hardware.h"
#include "cmd/commands.h"
#include "onboard/onboard.h"

namespace vornami::cmd {

struct SetupDeps {
  // Runs the onboarding to its end. Unset: the production state machine.
  std::function<onboard::Result(const std::string& ollama_url, const std::string& relay_url)> run{};
};
void AddSetupCommands(Command& root, SetupDeps deps);

struct ServingProbeDeps {
  // Unset: classify::DetectHardware and classify::MeasureMemoryBandwidth.
  std::function<base::Result<classify::HardwareInfo>()> detect{};
  classify::BandwidthProbe measure{};
};
void AddServingProbeCommands(Command& root, ServingProbeDeps deps);

}  // namespace vornami::cmd

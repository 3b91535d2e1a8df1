// Replaying one scenario against a local model: a private proxy on a free
// loopback port, one streaming request per turn, every tool call answered
// offline, and everything recorded in a RunResult.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "livereplay/records.h"

namespace vornami::connect {
class Proxy;
}
namespace vornami::optimize {
struct OptimizeConfig;
}

namespace vornami::livereplay {

// Plays the coding agent for one scenario. Failures of the inference itself
// end the run with InferenceErr set and no error; a failure to prepare the
// run (or one that leaves the conversation unusable) is an error.
base::Result<RunResult> RunScenario(const base::Context& ctx, RunScenarioOpts opts, const Scenario& sc);

// The twelve "off" switches of the minimal pipeline profile.
void MinimalOptimizeFlags(optimize::OptimizeConfig& cfg);
// The minimal flags with one stage switched back on; an unknown name leaves
// all twelve set and fails.
base::Status ApplyOnlyMitigation(std::string_view name, optimize::OptimizeConfig& cfg);
// Whether a tool's output text reads as a failure.
bool isToolError(std::string_view text);
// One "[reliability] ..." line for a finished run.
void LogReliabilitySummary(replayLogger& logger, const RunResult& r);

}  // namespace vornami::livereplay

// The local road's planning step (local_planning.cpp): after the spotter has
// scored the request, a remote planner or the local model is asked for a
// short plan, which goes into the request as guidance before the last user
// message. Planning is off unless switched on (planning::Enabled); a
// failure only means no guidance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "optimize/config.h"
#include "optimize/profiles.h"
#include "optimize/spotter.h"
#include "optimize/trace.h"
#include "translate/records.h"

namespace vornami::connect {

struct planningStepInput {
  const optimize::OptimizeConfig* settings = nullptr;  // this request's copy
  const optimize::SpotResult* spot = nullptr;
  std::vector<std::string> toolNames{};  // the saved tools' names
  std::string ollamaURL{};               // the proxy's
  std::string model{};                   // the model to run
  const optimize::ModelProfile* profile = nullptr;
  int64_t planningTimeoutSec = 10;
  std::filesystem::path workDir{};  // empty: no file tree
};

// Runs the planning step over `request` (guidance is injected into it) and
// records what happened in `trace` (may be null).
void runPlanningStep(const base::Context& ctx, translate::AnthropicRequest& request,
                     optimize::RequestTrace* trace, const planningStepInput& in);

// The plain text of a request's "system" value: the string, or the non-empty
// texts of its text blocks joined by line feeds; empty otherwise.
std::string extractSystemText(const base::json::Raw& system);

// Up to `max` file paths under `folder` (relative to it, sorted), met in a
// walk in lexical order that skips hidden folders and build, dependency and
// test-data folders ("node_modules", "vendor", "dist", ...).
std::string buildCompactFileTree(const std::filesystem::path& folder, size_t max);

}  // namespace vornami::connect

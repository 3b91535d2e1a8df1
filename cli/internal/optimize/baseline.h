// Baseline metrics: the size of an untouched request and how often the agent
// repeated a tool call, logged before any stage runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "optimize/request_context.h"

namespace vornami::optimize {

struct BaselineMetrics {
  int64_t PromptBytes = 0;
  int64_t EstimatedTokens = 0;
  int64_t ToolCalls = 0;
  int64_t DuplicateToolCalls = 0;
};

// One canonical text for a call's arguments: objects with sorted keys and
// canonical numbers and strings; null gives "{}", empty gives ""; anything
// that is no object comes back unchanged.
std::string normalizeToolArgs(std::string_view raw);
// Compact JSON with keys in ascending byte order at every depth, numbers as
// 64-bit floats in their shortest form.
std::string marshalSortedKeys(const nlohmann::json& obj);

BaselineMetrics ComputeBaselineMetrics(const RequestContext& ctx);

// The "[baseline] ..." line (without the log prefix).
std::string FormatBaselineLine(const BaselineMetrics& m);

}  // namespace vornami::optimize

// The tool optimizer: shrinks the agent's long tool list for a small model.
// Large MCP namespaces fold into a catalogue in the system prompt behind the
// Request_Tool meta-tool; a cap keeps essentials and tools in use; high
// pressure decimates long lists to a keyword core (the rest catalogued);
// read-only requests lose Edit and Write; long lists lose descriptions and
// schema detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "optimize/config.h"
#include "optimize/helpers.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

class ToolOptimizer : public Middleware {
 public:
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "ToolOptimizer"; }
};

// Lists from this length fold MCP namespaces of three or more actions.
inline constexpr size_t kConsolidateMinTools = 80;
// Pressure decimation needs more tools than this.
inline constexpr size_t kDecimateAboveTools = 50;
// From this many tools on, descriptions and schema detail go; below it tools
// travel in the native field.
inline constexpr size_t kLongToolList = 50;

// The tools with large MCP namespaces folded into a catalogue appended to the
// context's system field; Request_Tool is added when missing.
Tools consolidateMCPNamespaces(RequestContext& ctx, const OptimizeConfig& cfg, const Tools& tools);

// At most `max` tools: the essential set first, then tools used in the
// history, then the others in list order; and the names left out, in list
// order. A list within the cap comes back unchanged.
std::pair<Tools, std::vector<std::string>> pruneTools(const Tools& tools,
                                                      const std::vector<std::string>& history,
                                                      int64_t max,
                                                      const std::optional<NameSet>& essential);

// The last user message asks for read-only work ("do not edit", "read-only",
// …; reminders do not count).
bool detectReadOnlyIntent(const Messages& messages, translate::ContentMemo* memo = nullptr);

}  // namespace vornami::optimize

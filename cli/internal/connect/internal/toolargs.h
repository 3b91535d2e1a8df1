// Checks of the arguments of two tools whose faulty calls fail or do nothing
// (toolargs.cpp): Grep with an empty or malformed pattern, Edit with an
// empty, too short or unchanged search text. The calls pass on unchanged;
// the findings become notes to the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "translate/records.h"

namespace vornami::connect {

struct toolValidation {
  std::string ToolName{};  // "Grep" or "Edit"
  int64_t ToolIdx = 0;     // position among the answer's tool calls
  std::string Issue{};
  std::string Hint{};      // advice to the model

  friend bool operator==(const toolValidation&, const toolValidation&) = default;
};

// The findings of the answer's tool calls, in call order (one per call at
// most).
std::vector<toolValidation> validateToolArgs(const std::vector<translate::OllamaToolCall>& calls);
// By exact name: "Edit", "Grep"; other names give nothing.
std::optional<toolValidation> validateSingleTool(int64_t idx, std::string_view name,
                                                 const base::json::Raw& args);
std::optional<toolValidation> validateGrep(int64_t idx, std::string_view name,
                                           const base::json::Raw& args);
std::optional<toolValidation> validateEdit(int64_t idx, std::string_view name,
                                           const base::json::Raw& args);
// Logs "[local] tool validation: <tool> — <issue>" per finding; true when
// there was one.
bool logToolValidations(const std::vector<toolValidation>& findings);

}  // namespace vornami::connect

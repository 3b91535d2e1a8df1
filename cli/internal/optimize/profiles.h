// Model profiles: context sizes, sampling defaults, thinking limits, planning
// and time-outs of the model families the network serves. The built-in table
// is static; LookupProfile returns a row or an adjusted copy of one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornami::optimize {

struct OptimizeConfig;

struct ModelProfile {
  std::string NamePattern{};       // "name", "prefix*" or "*"
  int64_t MaxContextTokens = 0;    // token budget of the optimized request
  int64_t OllamaContextWindow = 0;  // 0: not given
  int64_t EffectiveContextCeiling = 0;
  bool SupportsTools = false;      // off: the model prompt curator strips tools
  bool SupportsThinking = false;
  bool AllowThinkingWithTools = false;
  int64_t ThinkingMaxTokens = 0;   // 0: none
  int64_t ThinkingTimeout = 0;     // seconds; 0: none
  std::string ThinkingGuidance{};
  std::optional<double> ThinkingTemperature{};
  std::optional<double> ThinkingTopP{};
  std::optional<int64_t> ThinkingTopK{};
  std::optional<double> ThinkingPresencePenalty{};
  std::optional<double> ThinkingRepeatPenalty{};
  std::string ToolInstructions{};  // put before tools sent as text
  int64_t TruncateToolResults = 0;  // bytes; 0: the settings' limit
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::optional<int64_t> TopK{};
  int64_t NumPredict = 0;          // answer cap in tokens; 0: none
  std::optional<double> RepeatPenalty{};
  std::optional<double> PresencePenalty{};
  bool OmitToolsField = false;
  double BytesPerToken = 0;        // 0: the default 4
  int64_t TemplateOverhead = 0;
  int64_t HeaderTimeoutSec = 0;    // < 1 means 30
  int64_t IdleTimeoutSec = 0;      // < 1 means 60
  int64_t PlanningTimeoutSec = 0;  // < 1 means 10
  std::string PlanningModel{};     // empty: the model itself

  // VORNAMI_PLANNING_MODEL_OVERRIDE (trimmed) when set, else PlanningModel,
  // else `model`.
  std::string PlanningModelOrSelf(std::string_view model) const;
  std::chrono::seconds HeaderTimeout() const;
  std::chrono::seconds PlanningTimeout() const;
  std::chrono::seconds StreamIdleTimeout() const;
};

// The profile for a model name (case-sensitive); always one, the last row
// matches every name. Family rows are shrunk for small sizes.
ModelProfile LookupProfile(std::string_view model);

// The built-in table in lookup order (15 rows, catch-all last).
const std::vector<ModelProfile>& ProfileTable();

// Parameter count in billions read from the tag after the first colon
// ("qwen3:30b-a3b" 30, "gemma4:e2b" 2); absent when there is none.
std::optional<double> paramBillionsFromTag(std::string_view model);

// Copies a profile's budgets into a settings record (context budget, window,
// output budget, tools-as-text) and, with `estimates`, its token-estimate
// parameters (bytes per token when above 0, template overhead always).
void ApplyProfile(OptimizeConfig& cfg, const ModelProfile& p, bool estimates = true);

}  // namespace vornami::optimize

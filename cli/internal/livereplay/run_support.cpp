// Pipeline profiles, the tool-error reading and the reliability line of a
// finished run.
#include <set>

#include "base/text.h"
#include "livereplay/runner.h"
#include "livereplay/suite.h"
#include "optimize/config.h"

namespace vornami::livereplay {

// Sets twelve flags to true and reads none, so a second call changes nothing and the other fields
// of cfg stay as the caller left them. ApplyOnlyMitigation takes this as its base and then
// switches a single stage back on.
void MinimalOptimizeFlags(optimize::OptimizeConfig& cfg) {
  cfg.DisablePlanning = true;
  cfg.DisableContextCurator = true;
  cfg.DisableContextObsoleteErrors = true;
  cfg.DisableContextCollapseDuplicateExchanges = true;
  cfg.DisableEarlyPressureEstimator = true;
  cfg.DisableFinalBudgetGuard = true;
  cfg.DisableToolOptimizer = true;
  cfg.DisableSystemReminders = true;
  cfg.DisableSystemSectioner = true;
  cfg.DisableModelCurator = true;
  cfg.DisableFormatOptimizer = true;
  cfg.DisableDedupeToolResults = true;
}

// The minimal profile is applied before the name is looked up, so a failed call still leaves cfg
// minimal and not as it was passed in. The lookup is exact: "planning" is found, "Planning" is
// not.
base::Status ApplyOnlyMitigation(std::string_view name, optimize::OptimizeConfig& cfg) {
  MinimalOptimizeFlags(cfg);
  // Member pointers let one assignment reach whichever flag the name selects.
  // DisableContextObsoleteErrors and DisableContextCollapseDuplicateExchanges have no entry, so
  // they stay true whatever name is given, "context_curator" included.
  const std::map<std::string_view, bool optimize::OptimizeConfig::*> switches = {
      {"planning", &optimize::OptimizeConfig::DisablePlanning},
      {"context_curator", &optimize::OptimizeConfig::DisableContextCurator},
      {"tool_optimizer", &optimize::OptimizeConfig::DisableToolOptimizer},
      {"format_optimizer", &optimize::OptimizeConfig::DisableFormatOptimizer},
      {"model_curator", &optimize::OptimizeConfig::DisableModelCurator},
      {"system_reminders", &optimize::OptimizeConfig::DisableSystemReminders},
      {"system_sectioner", &optimize::OptimizeConfig::DisableSystemSectioner},
      {"dedupe_tool_results", &optimize::OptimizeConfig::DisableDedupeToolResults},
      {"early_pressure_estimator", &optimize::OptimizeConfig::DisableEarlyPressureEstimator},
      {"final_budget_guard", &optimize::OptimizeConfig::DisableFinalBudgetGuard},
  };
  auto it = switches.find(name);
  if (it == switches.end()) {
    return base::Fail(fmt::format("unknown mitigation {}: valid names are {}", base::Quote(name),
                                  base::FormatList(OnlyMitigationNames())));
  }
  // The fields are negative, so false is what turns the stage on.
  cfg.*(it->second) = false;
  return {};
}

// Judges by the text alone. The prefixes must match in case and stand at the very start, while the
// phrases below match anywhere and in any case: "error: x" is no error, "Permission Denied while
// writing" is one.
bool isToolError(std::string_view text) {
  for (std::string_view p : {"Error:", "Edit failed:", "Unknown tool", "Tool not found", "Context recovery failed", "bash:"}) {
    if (text.starts_with(p)) return true;
  }
  std::string lower(text);
  // std::tolower is undefined for negative values, which UTF-8 bytes can be where char is signed;
  // hence the cast to unsigned char first.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view p : {"command not found", "permission denied", "file not found", "not supported in this environment"}) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

void LogReliabilitySummary(replayLogger& logger, const RunResult& r) {
  logger.Helper();
  const ReliabilitySummary sum = ComputeReliabilitySummary(&r);
  std::string typesText;
  for (const auto& t : sum.FailureTypes) typesText += (typesText.empty() ? "" : ";") + t;
  // A dash stands in for an empty list, so failure_types= still has a value and the line keeps its
  // key=value form.
  if (typesText.empty()) typesText = "-";
  logger.Logf(
      "[reliability] thinking_recovery_count={} thinking_recovery_errors={} thinking_recovery_error_rate={:.3f} "
      "failure_types={} extraction_native={} extraction_content={} extraction_thinking={}",
      sum.ThinkingRecoveryCount, sum.ThinkingRecoveryErrors, sum.ThinkingRecoveryErrorRate(), typesText,
      sum.ExtractionNative, sum.ExtractionContent, sum.ExtractionThinking);
}

}  // namespace vornami::livereplay

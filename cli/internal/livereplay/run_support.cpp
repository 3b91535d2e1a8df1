// Pipeline profiles, the tool-error reading and the reliability line of a
// finished run.
#include <set>

#include "base/text.h"
#include "livereplay/runner.h"
#include "optimize/config.h"

namespace vornami::livereplay {

namespace {

const std::vector<std::string>& onlyMitigationNames() {
  static const std::vector<std::string> names = {
      "planning",        "context_curator",  "tool_optimizer",      "format_optimizer",         "model_curator",
      "system_reminders", "system_sectioner", "dedupe_tool_results", "early_pressure_estimator", "final_budget_guard"};
  return names;
}

}  // namespace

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

base::Status ApplyOnlyMitigation(std::string_view name, optimize::OptimizeConfig& cfg) {
  MinimalOptimizeFlags(cfg);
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
                                  base::FormatList(onlyMitigationNames())));
  }
  cfg.*(it->second) = false;
  return {};
}

bool isToolError(std::string_view text) {
  for (std::string_view p : {"Error:", "Edit failed:", "Unknown tool", "Tool not found", "Context recovery failed", "bash:"}) {
    if (text.starts_with(p)) return true;
  }
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view p : {"command not found", "permission denied", "file not found", "not supported in this environment"}) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

void LogReliabilitySummary(replayLogger& logger, const RunResult& r) {
  logger.Helper();
  std::set<std::string> types;
  for (const auto& t : r.AllTraces) {
    for (const auto& e : t.RetryEvents) {
      if (!e.Type.empty()) types.insert(e.Type);
    }
  }
  int64_t native = 0, content = 0, thinking = 0, recovered = 0, recoveredErrors = 0;
  for (size_t i = 0; i < r.Turns.size(); ++i) {
    const std::string source = i < r.AllTraces.size() ? r.AllTraces[i].ToolCallExtractionSource : "";
    if (source == "native") ++native;
    if (source == "content") ++content;
    if (source == "thinking") {
      ++thinking;
      for (const auto& tc : r.Turns[i].ToolCalls) {
        ++recovered;
        if (isToolError(tc.Output)) ++recoveredErrors;
      }
    }
  }
  std::string typesText;
  for (const auto& t : types) typesText += (typesText.empty() ? "" : ";") + t;
  if (typesText.empty()) typesText = "-";
  const double rate = recovered == 0 ? 0.0 : static_cast<double>(recoveredErrors) / static_cast<double>(recovered);
  logger.Logf(
      "[reliability] thinking_recovery_count={} thinking_recovery_errors={} thinking_recovery_error_rate={:.3f} "
      "failure_types={} extraction_native={} extraction_content={} extraction_thinking={}",
      recovered, recoveredErrors, rate, typesText, native, content, thinking);
}

}  // namespace vornami::livereplay

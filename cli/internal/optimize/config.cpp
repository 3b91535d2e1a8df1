/*
 * Builds the optimizer's settings record in two ways: from fixed values plus two environment
 * switches, or field by field from the user's configuration. Both start from a default-constructed
 * record, so a field that a function does not assign keeps the initializer in the struct, which
 * for a switch is off. A new setting therefore has to be considered in both functions.
 */
#include "optimize/config.h"

#include <cstdlib>
#include <string_view>

#include "config/config.h"

namespace vornami::optimize {

namespace {

// An unset variable and an empty one give the same empty view. The null check matters because a
// string_view must not be built from a null pointer. The view points into the environment's own
// storage, so compare it at once and do not keep it.
std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

// Fields missing here are off or zero: ToolsMaxTools stays 0, which means no cap, and
// ContextMaxTokens stays 0, which leaves the budget to the profile.
OptimizeConfig DefaultOptimizeConfig() {
  OptimizeConfig c;
  c.Enabled = true;
  c.ToolsEnabled = true;
  c.ToolsStripDescriptions = true;
  c.ToolsSimplifySchemas = true;
  c.ContextEnabled = true;
  c.ContextTruncateToolResults = 8000;
  c.ContextPruneStale = true;
  c.ContextCompactJSON = true;
  c.ModelEnabled = true;
  c.ContextShadowEnabled = true;
  c.ContextShadowMaxMB = 10;
  c.ContextCompactErrors = true;
  c.ContextObsoleteErrors = true;
  c.ContextCollapseDuplicateToolExchanges = true;
  c.ContextEnhancedSupersede = true;
  c.ContextTrimAssistant = true;
  c.ContextTrimAssistantKeep = 6;
  c.ContextShadowRecovery = true;
  c.ContextConsolidateReads = true;
  c.ContextCullPlanningReads = true;
  c.ContextStructureMapThreshold = 500;
  c.FormatEnabled = true;
  c.FormatMarkdownTables = true;
  c.FormatNormalizeWS = true;
  c.FormatCollapseRepetition = true;
  c.FormatPDFToText = true;
  c.FormatDOCXToText = true;
  c.FormatXLSXToText = true;
  c.FormatPPTXToText = true;
  c.DedupeToolResults = true;
  c.PressureTiers = true;
  c.ToolsConsolidateMCP = true;
  c.SystemPromptSectioning = true;
  c.PlanningEnabled = true;
  // Only the exact texts switch these; "true" or "00" change nothing.
  c.LegacyMCPConsolidation = Env("VORNAMI_MCP_LEGACY_CONSOLIDATION") == "1";
  // The two tests differ so that an unset variable gives each switch its default: empty is not
  // "1", so legacy consolidation is off, and empty is not "0", so steering is on.
  c.RequestToolSteering = Env("VORNAMI_REQUEST_TOOL_STEERING") != "0";
  return c;
}

// Limits are copied as they are, without clamping, so zero or negative values reach the stages,
// which apply their own fallbacks.
OptimizeConfig OptimizeConfigOf(const config::Config& cfg) {
  OptimizeConfig c;
  c.Enabled = cfg.OptimizeEnabled;
  c.ToolsEnabled = cfg.OptimizeToolsEnabled;
  c.ToolsStripDescriptions = cfg.OptimizeToolsStripDescriptions;
  c.ToolsSimplifySchemas = cfg.OptimizeToolsSimplifySchemas;
  c.ToolsMaxTools = cfg.OptimizeToolsMaxTools;
  c.ContextEnabled = cfg.OptimizeContextEnabled;
  c.ContextMaxTokens = cfg.OptimizeContextMaxTokens;
  c.ContextTruncateToolResults = cfg.OptimizeContextTruncateToolResults;
  c.ContextPruneStale = cfg.OptimizeContextPruneStale;
  // Fixed here and not taken from cfg, as are the error, duplicate-exchange and planning switches
  // assigned constants below.
  c.ContextCompactJSON = true;
  c.ModelEnabled = cfg.OptimizeModelEnabled;
  c.ContextShadowEnabled = cfg.OptimizeContextShadowEnabled;
  c.ContextShadowMaxMB = cfg.OptimizeContextShadowMaxMB;
  c.ContextCompactErrors = cfg.OptimizeContextCompactErrors;
  c.ContextObsoleteErrors = true;
  c.ContextObsoleteErrorsRelaxed = false;
  c.ContextCollapseDuplicateToolExchanges = true;
  c.ContextEnhancedSupersede = cfg.OptimizeContextEnhancedSupersede;
  c.ContextTrimAssistant = cfg.OptimizeContextTrimAssistant;
  c.ContextTrimAssistantKeep = cfg.OptimizeContextTrimAssistantKeep;
  c.ContextShadowRecovery = cfg.OptimizeContextShadowRecovery;
  c.ContextConsolidateReads = cfg.OptimizeContextConsolidateReads;
  c.ContextStructureMapThreshold = cfg.OptimizeContextStructureMapThreshold;
  c.Language = cfg.Language;
  c.FormatEnabled = cfg.OptimizeFormatEnabled;
  c.FormatMarkdownTables = cfg.OptimizeFormatMarkdownTables;
  c.FormatNormalizeWS = cfg.OptimizeFormatNormalizeWS;
  c.FormatCollapseRepetition = cfg.OptimizeFormatCollapseRepetition;
  c.FormatStripComments = cfg.OptimizeFormatStripComments;
  c.FormatNormalizeCodeWS = cfg.OptimizeFormatNormalizeCodeWS;
  c.FormatHTMLToMarkdown = cfg.OptimizeFormatHTMLToMarkdown;
  c.FormatCompressLogs = cfg.OptimizeFormatCompressLogs;
  c.FormatMinifyCSS = cfg.OptimizeFormatMinifyCSS;
  c.FormatCompressListings = cfg.OptimizeFormatCompressListings;
  c.FormatJSONStructural = cfg.OptimizeFormatJSONStructural;
  c.FormatTOON = cfg.OptimizeFormatTOON;
  c.FormatDedupImports = cfg.OptimizeFormatDedupImports;
  c.BaselineMetrics = cfg.OptimizeBaselineMetrics;
  c.DedupeToolResults = cfg.OptimizeDedupeToolResults;
  c.PressureTiers = cfg.OptimizePressureTiers;
  c.ToolsConsolidateMCP = cfg.OptimizeToolsConsolidateMCP;
  c.SystemPromptSectioning = cfg.OptimizeSystemPromptSectioning;
  c.PlanningEnabled = true;
  // Several switches that the built-in set turns on are not assigned here and so stay off:
  // ContextCullPlanningReads, the four document-to-text formats and RequestToolSteering.
  return c;
}

}  // namespace vornami::optimize

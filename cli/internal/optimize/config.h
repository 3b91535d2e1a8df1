// The optimizer's settings: one record of switches and limits that drives the
// pipeline and every stage in it.
//
// Two ways to obtain one: DefaultOptimizeConfig() (the built-in set) and
// OptimizeConfigOf(config) (the user's configuration file). They differ on
// purpose in a few fields (see config.cpp). A record has no lock: stages write
// into it while a request runs, so callers copy it per request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "optimize/content_layer.h"

namespace vornami::config {
struct Config;
}

namespace vornami::optimize {

// Distils a read's content for the latest user text. Nothing sets one today.
using ReadDistillerFunc =
    std::function<std::string(std::string_view content, std::string_view latest_user_text)>;

// The task board of one deployment (an MCP server the agent works with): the
// name the model acts under there and the ids of the feedback project and
// its four columns. The minimal system prompt names them, and the error hints
// of the small-model mitigations must give the same values.
struct TaskBoardSettings {
  std::string AgentName = "vornami-claude";
  std::string ProjectID = "a77ad310-2ab7-47cb-bb97-89053a6cbb58";
  std::string TodoColumnID = "b4594ec5-88e7-4f8f-af51-80099396e619";
  std::string InProgressColumnID = "457943e6-8a45-42fb-90bc-492a6eac36d1";
  std::string ReviewColumnID = "c7a43a0f-43b7-4bce-afa6-6e82b3adcfd6";
  std::string DoneColumnID = "c7375e4e-563c-48a9-8558-a8dd615182ce";

  friend bool operator==(const TaskBoardSettings&, const TaskBoardSettings&) = default;
};

struct OptimizeConfig {
  bool Enabled = false;  // master switch; off: Run leaves the request untouched
  bool ToolsEnabled = false;
  bool ToolsStripDescriptions = false;
  bool ToolsSimplifySchemas = false;
  int64_t ToolsMaxTools = 0;  // 0: no cap
  bool OmitToolsField = false;  // tools sent as text; set from the profile
  bool ContextEnabled = false;
  int64_t ContextMaxTokens = 0;  // <= 0: the profile's budget applies
  int64_t ContextTruncateToolResults = 0;
  bool ContextPruneStale = false;
  bool ContextCompactJSON = false;
  bool ModelEnabled = false;
  bool ContextShadowEnabled = false;
  int64_t ContextShadowMaxMB = 0;  // <= 0 means 10
  bool ContextCompactErrors = false;
  bool ContextObsoleteErrors = false;
  bool ContextObsoleteErrorsRelaxed = false;
  bool ContextCollapseDuplicateToolExchanges = false;
  bool ContextEnhancedSupersede = false;
  bool ContextTrimAssistant = false;
  int64_t ContextTrimAssistantKeep = 0;  // <= 0 means 4
  bool ContextShadowRecovery = false;
  bool ContextConsolidateReads = false;
  bool ContextCullPlanningReads = false;
  int64_t ContextStructureMapThreshold = 0;  // 0: no structure maps
  bool ContextReadDistillEnabled = false;
  int64_t ContextReadDistillThreshold = 0;
  ReadDistillerFunc ReadDistiller;  // shared by copies
  std::string AggressiveMode;      // "always", "auto"; anything else acts as "never"
  int64_t AggressiveThreshold = 0;
  std::string Language;
  bool FormatEnabled = false;
  bool FormatMarkdownTables = false;
  bool FormatNormalizeWS = false;
  bool FormatCollapseRepetition = false;
  bool FormatStripComments = false;
  bool FormatNormalizeCodeWS = false;
  bool FormatHTMLToMarkdown = false;
  bool FormatCompressLogs = false;
  bool FormatMinifyCSS = false;
  bool FormatCompressListings = false;
  bool FormatJSONStructural = false;
  bool FormatTOON = false;
  bool FormatDedupImports = false;
  bool FormatPDFToText = false;
  bool FormatDOCXToText = false;
  bool FormatXLSXToText = false;
  bool FormatPPTXToText = false;
  bool BaselineMetrics = false;
  bool DedupeToolResults = false;
  bool PressureTiers = false;
  double BytesPerToken = 0;  // <= 0 means 4; set from the profile
  int64_t TemplateOverhead = 0;  // set from the profile
  bool ToolsConsolidateMCP = false;
  bool SystemPromptSectioning = false;
  int64_t ContextWindowTokens = 0;  // 0: unknown
  int64_t OutputBudgetTokens = 0;   // <= 0 means 4096 where the window is used
  // Developer and evaluation switches; no configuration key reaches them.
  bool DisableEarlyPressureEstimator = false;
  bool DisableToolOptimizer = false;
  bool DisableSystemReminders = false;
  bool DisableSystemSectioner = false;
  bool DisableModelCurator = false;
  bool DisableFormatOptimizer = false;
  bool DisableDedupeToolResults = false;
  bool DisableContextCurator = false;
  bool DisableContextObsoleteErrors = false;
  bool DisableContextCollapseDuplicateExchanges = false;
  bool DisableFinalBudgetGuard = false;
  bool DisableEffectivePressureRecompute = false;
  bool PlanningEnabled = false;
  bool DisablePlanning = false;  // wins over every other planning switch
  bool LegacyMCPConsolidation = false;
  bool RequestToolSteering = false;
  bool CompositorEnabled = false;
  ContentLayersRef ContentLayers;  // shared by copies; null: none

  TaskBoardSettings TaskBoard{};  // deployment names; both sets keep the defaults
};

// The built-in set. Reads VORNAMI_MCP_LEGACY_CONSOLIDATION and
// VORNAMI_REQUEST_TOOL_STEERING on every call.
OptimizeConfig DefaultOptimizeConfig();

// The settings that the user's configuration file asks for. Reads no
// environment variable.
OptimizeConfig OptimizeConfigOf(const config::Config& cfg);

}  // namespace vornami::optimize

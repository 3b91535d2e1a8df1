// The per-request record of what the optimizer (and later the road that ran
// the request) did. Run creates one per request; the caller keeps it and
// adds fields until the request ends. Nothing locks it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vornami::optimize {

// Why a tool result left the context. Stages record all but the last through
// the shadow store (recoverable); the pipeline adds "shadow_evicted".
using OffloadMechanism = std::string;
inline constexpr std::string_view kOffloadConsolidated = "consolidated";
inline constexpr std::string_view kOffloadDistilled = "distilled";
inline constexpr std::string_view kOffloadDuplicate = "duplicate";
inline constexpr std::string_view kOffloadPruned = "pruned";
inline constexpr std::string_view kOffloadStubLinked = "stub_linked";
inline constexpr std::string_view kOffloadSummary = "summary";
inline constexpr std::string_view kOffloadTruncated = "truncated";
inline constexpr std::string_view kOffloadShadowEvicted = "shadow_evicted";

struct OffloadedRead {
  std::string ToolUseID{};       // "tool_use_id"
  std::string FilePath{};        // "file_path", omitted when empty
  OffloadMechanism Mechanism{};  // "mechanism"
  int64_t SourceTurn = 0;      // "source_turn": index of the message with the result
  bool Recoverable = false;    // "recoverable", omitted when false

  void ToJSON(base::json::Writer& w) const;
  friend bool operator==(const OffloadedRead&, const OffloadedRead&) = default;
};

// One stage's saving; written under the keys "Name" and "Saved".
struct MWSaving {
  std::string Name{};
  int64_t Saved = 0;  // bytes

  void ToJSON(base::json::Writer& w) const;
  friend bool operator==(const MWSaving&, const MWSaving&) = default;
};

// A retry of the orchestration loop, or a web-tool event ("web_search",
// "web_fetch"). Members after Attempt are omitted when empty.
struct RetryEvent {
  std::string Type{};  // "type"
  std::string Key{};   // "key": a tool, a query or a URL
  bool Success = false;  // "success"
  int64_t Attempt = 0;   // "attempt"
  int64_t DurationMs = 0;   // "duration_ms"
  double TempApplied = 0;   // "temp_applied"
  double PPApplied = 0;     // "pp_applied"
  int64_t InputTokens = 0;     // "input_tokens"
  int64_t ThinkingTokens = 0;  // "thinking_tokens"
  int64_t TextTokens = 0;      // "text_tokens"
  std::string StopType{};        // "stop_type"
  std::vector<std::string> Results{};  // "results"
  int64_t Bytes = 0;           // "bytes"
  bool LowQuality = false;     // "low_quality"
  std::string Detail{};          // "detail"

  void ToJSON(base::json::Writer& w) const;
};

struct SubAgentTracking {
  std::string TaskID{};        // "task_id"
  std::string SubAgentType{};  // "subagent_type"
  std::string Model{};         // "model"
  int64_t TurnsUsed = 0;     // "turns_used"
  std::vector<std::string> ToolsUsed{};  // "tools_used", omitted when empty
  int64_t DurationMs = 0;    // "duration_ms", omitted when 0
  bool Success = false;      // "success"

  void ToJSON(base::json::Writer& w) const;
};

struct PlanningRecord {
  bool Occurred = false;          // "occurred"
  std::string Mode{};               // "mode", omitted when empty
  std::string Model{};              // "model", omitted when empty
  int64_t ElapsedMs = 0;          // "elapsed_ms", omitted when 0
  std::string DecompositionText{};  // "decomposition_text", omitted when empty

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  friend bool operator==(const PlanningRecord&, const PlanningRecord&) = default;
};

// Members carry {} so designated initializers may leave any out.
// Members marked * in the comments are omitted from the JSON when empty,
// zero or false; the others are always written.
struct RequestTrace {
  std::string ProfileName{};           // "profile_name"
  int64_t ProfileMaxCtx = 0;         // "profile_max_ctx"
  int64_t ProfileOllamaCtx = 0;      // "profile_ollama_ctx"
  bool ProfileSupportsTools = false;  // "profile_supports_tools"
  std::string Path{};                  // "path": "local" or "node"
  std::string ToolCallExtractionSource{};  // "tool_call_extraction_source"*
  bool AggressiveFired = false;      // "aggressive_fired"
  std::string PressureTier{};          // "pressure_tier"
  int64_t EstimatedTokensBefore = 0;  // "estimated_tokens_before"
  int64_t EstimatedTokensAfter = 0;   // "estimated_tokens_after"
  int64_t ContextBudget = 0;          // "context_budget"
  std::string EffectivePressureTier{};  // "effective_pressure_tier"*
  int64_t EffectiveEstimatedTokens = 0;    // "effective_estimated_tokens"*
  int64_t MidPipelineEstimatedTokens = 0;  // "mid_pipeline_estimated_tokens"*
  std::string MidPipelinePressureTier{};     // "mid_pipeline_pressure_tier"*
  bool FinalBudgetGuardFired = false;        // "final_budget_guard_fired"*
  bool FinalBudgetGuardToolsReduced = false;  // "final_budget_guard_tools_reduced"*
  int64_t ShadowIngestCount = 0;     // "shadow_ingest_count"*
  int64_t ShadowStores = 0;          // "shadow_stores"*
  int64_t ShadowLookups = 0;         // "shadow_lookups"*
  int64_t DanglingRefsRepaired = 0;  // "dangling_refs_repaired"*
  int64_t SummaryReplacements = 0;   // "summary_replacements"*
  int64_t SystemBytesBefore = 0;        // "system_bytes_before"
  int64_t SystemBytesAfterSection = 0;  // "system_bytes_after_section"
  int64_t SystemBytesAfterModel = 0;    // "system_bytes_after_model"
  int64_t SystemBytesFinal = 0;         // "system_bytes_final"
  bool SystemPromptTrimmed = false;     // "system_prompt_trimmed"
  int64_t ToolCountBefore = 0;  // "tool_count_before"
  int64_t ToolCountAfter = 0;   // "tool_count_after"
  int64_t ToolsStripped = 0;    // "tools_stripped"
  std::vector<std::string> DroppedToolNames{};  // "dropped_tool_names"*
  std::vector<std::string> MCPConsolidated{};   // "mcp_consolidated"*
  bool MCPCatalogEvicted = false;             // "mcp_catalog_evicted"*
  bool DescriptionsStripped = false;  // "descriptions_stripped"
  bool SchemasSimplified = false;     // "schemas_simplified"
  bool ToolDecimationHeldForRecovery = false;  // "tool_decimation_held_for_recovery"*
  int64_t SystemRemindersStripped = 0;  // "system_reminders_stripped"
  int64_t SystemRemindersKept = 0;      // "system_reminders_kept"
  std::vector<std::string> SectionsDeferred{};  // "sections_deferred"*
  int64_t SectionsKept = 0;             // "sections_kept"
  bool RequestInstrInjected = false;    // "request_instr_injected"
  int64_t ToolResultsTruncated = 0;     // "tool_results_truncated"
  int64_t ReadsConsolidated = 0;        // "reads_consolidated"
  int64_t ReadsDistilled = 0;           // "reads_distilled"*
  int64_t StaleResultsPruned = 0;       // "stale_results_pruned"
  int64_t AssistantTurnsTrimmed = 0;    // "assistant_turns_trimmed"
  int64_t TurnGroupsDropped = 0;        // "turn_groups_dropped"
  bool BreadcrumbGenerated = false;     // "breadcrumb_generated"
  int64_t BreadcrumbLen = 0;            // "breadcrumb_len"
  std::vector<OffloadedRead> OffloadedReads{};  // "offloaded_reads"*
  std::string CompressionReport{};        // "compression_report"*
  int64_t DuplicateResultsDeduped = 0;  // "duplicate_results_deduped"
  int64_t ObsoleteErrorsCollapsed = 0;  // "obsolete_errors_collapsed"*
  int64_t CollapsedDuplicateExchanges = 0;  // "collapsed_duplicate_exchanges"*
  int64_t FormatBytesSaved = 0;         // "format_bytes_saved"
  int64_t TotalBytesBefore = 0;  // "total_bytes_before"
  int64_t TotalBytesAfter = 0;   // "total_bytes_after"
  int64_t TotalBytesSaved = 0;   // "total_bytes_saved"; negative when the request grew
  std::vector<MWSaving> MWSavings{};  // "mw_savings"*
  std::vector<RetryEvent> RetryEvents{};  // "retry_events"*
  int64_t RetryCount = 0;               // "retry_count"*
  int64_t RetryTotalMs = 0;             // "retry_total_ms"*
  std::vector<std::string> RetryClasses{};  // "retry_classes"*
  int64_t RetryAttempts = 0;            // "retry_attempts"*
  int64_t RetryTokensConsumed = 0;      // "retry_tokens_consumed"*
  bool PlanningFired = false;           // "preprocess_v2_fired"*
  std::string PlanningMode{};             // "preprocess_v2_mode"*
  std::string PlanningModel{};            // "preprocess_v2_model"*
  int64_t PlanningScore = 0;            // "preprocess_v2_score"*
  std::vector<std::string> PlanningSignals{};  // "preprocess_v2_signals"*
  int64_t PlanningGuidanceMs = 0;       // "preprocess_v2_guidance_ms"*
  int64_t PlanningGuidanceLen = 0;      // "preprocess_v2_guidance_len"*
  std::string PlanningGuidance{};         // "preprocess_v2_guidance"*
  std::string PlanningError{};            // "preprocess_v2_error"*
  int64_t CompositorLayersProvided = 0;  // "compositor_layers_provided"*
  int64_t SubAgentDispatched = 0;        // "subagent_dispatched"*
  std::vector<SubAgentTracking> SubAgentResults{};  // "subagent_results"*
  int64_t PipelineMs = 0;      // "pipeline_ms"*
  int64_t PlanningMs = 0;      // "preprocess_ms"*
  int64_t InferenceMs = 0;     // "inference_ms"*
  int64_t TotalRequestMs = 0;  // "total_request_ms"*
  double PrefixPreservedPct = 0;  // "prefix_preserved_pct"*: a fraction 0..1

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
};

// Sum of the input, thinking and text tokens of all retry events.
int64_t SumRetryTokens(const RequestTrace& t);
// The planning pass as a record; empty unless PlanningFired.
PlanningRecord PlanningRecordOf(const RequestTrace& t);
// One line: "profile=... path=... pressure=... tools=a→b system=a→b saved=n (p%)".
std::string Summary(const RequestTrace& t);
// The planning report block, or empty text when there is nothing to show.
std::string FormatPlanningObservability(const RequestTrace& t);

// Texts longer than 2048 bytes are cut on a character boundary and marked
// with "…[+N bytes]".
std::string boundPlanningText(std::string_view text);

}  // namespace vornami::optimize

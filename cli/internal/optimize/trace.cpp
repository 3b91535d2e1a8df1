/*
 * Turns the trace structs into JSON and into short texts for people. Each ToJSON that takes a
 * writer emits one complete object into it, which lets a RequestTrace nest its records in place;
 * the overloads without arguments create the writer themselves and return its text. Keys come out
 * in the order of the calls, and the helper used for a member decides whether an empty value is
 * still written. The other functions only read a finished or partly filled trace and derive a sum,
 * a record or a report from it.
 */
#include "optimize/trace.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

// Writers of the members that are left out when empty.
void Opt(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}
// Zero stands for unset here, so a reader of the JSON can't tell a measured 0 from a member that
// was never filled in. Negative values are written.
void Opt(json::Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
// Only an exact zero is dropped; a small fraction such as 0.001 is still written.
void Opt(json::Writer& w, std::string_view key, double v) {
  if (v != 0) w.Key(key).Double(v);
}
// Without this overload a bool would convert equally well to int64_t and to double, and the call
// would be ambiguous. The key's presence already means true.
void Opt(json::Writer& w, std::string_view key, bool v) {
  if (v) w.Field(key, true);
}
void Opt(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}
// Works for record types whose const ToJSON writes exactly one JSON value into the writer, since
// each call becomes one array element.
template <class T>
void OptRecords(json::Writer& w, std::string_view key, const std::vector<T>& v) {
  if (v.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& r : v) r.ToJSON(w);
  w.EndArray();
}
// The counterpart of Opt for counts that must be present even when they are 0.
void Int(json::Writer& w, std::string_view key, int64_t v) { w.Key(key).Int(v); }

}  // namespace

void OffloadedRead::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("tool_use_id", ToolUseID);
  Opt(w, "file_path", FilePath);
  w.Field("mechanism", Mechanism);
  Int(w, "source_turn", SourceTurn);
  Opt(w, "recoverable", Recoverable);
  w.EndObject();
}

// These two keys are capitalised, unlike the snake_case keys of the other records, and readers
// match them exactly.
void MWSaving::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("Name", Name);
  Int(w, "Saved", Saved);
  w.EndObject();
}

// The first four keys are always there, attempt even at 0, so an event without timings or token
// counts shrinks to those four.
void RetryEvent::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("type", Type);
  w.Field("key", Key);
  w.Field("success", Success);
  Int(w, "attempt", Attempt);
  Opt(w, "duration_ms", DurationMs);
  Opt(w, "temp_applied", TempApplied);
  Opt(w, "pp_applied", PPApplied);
  Opt(w, "input_tokens", InputTokens);
  Opt(w, "thinking_tokens", ThinkingTokens);
  Opt(w, "text_tokens", TextTokens);
  Opt(w, "stop_type", StopType);
  Opt(w, "results", Results);
  Opt(w, "bytes", Bytes);
  Opt(w, "low_quality", LowQuality);
  Opt(w, "detail", Detail);
  w.EndObject();
}

// success closes the object and is written even when false, so a failed run is stated and not
// merely implied by a missing key.
void SubAgentTracking::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("task_id", TaskID);
  w.Field("subagent_type", SubAgentType);
  w.Field("model", Model);
  Int(w, "turns_used", TurnsUsed);
  Opt(w, "tools_used", ToolsUsed);
  Opt(w, "duration_ms", DurationMs);
  w.Field("success", Success);
  w.EndObject();
}

void PlanningRecord::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("occurred", Occurred);
  Opt(w, "mode", Mode);
  Opt(w, "model", Model);
  Opt(w, "elapsed_ms", ElapsedMs);
  Opt(w, "decomposition_text", DecompositionText);
  w.EndObject();
}

std::string PlanningRecord::ToJSON() const {
  json::Writer w;
  ToJSON(w);
  return w.Take();
}

// A member added to the struct reaches the JSON only through a line here. Use Field or Int when
// readers may rely on the key and Opt when a fresh trace should not carry it; the tests compare
// the full ordered key list of a fresh trace, so a new fixed key or a changed order must be
// matched there.
void RequestTrace::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("profile_name", ProfileName);
  Int(w, "profile_max_ctx", ProfileMaxCtx);
  Int(w, "profile_ollama_ctx", ProfileOllamaCtx);
  w.Field("profile_supports_tools", ProfileSupportsTools);
  w.Field("path", Path);
  Opt(w, "tool_call_extraction_source", ToolCallExtractionSource);
  w.Field("aggressive_fired", AggressiveFired);
  w.Field("pressure_tier", PressureTier);
  Int(w, "estimated_tokens_before", EstimatedTokensBefore);
  Int(w, "estimated_tokens_after", EstimatedTokensAfter);
  Int(w, "context_budget", ContextBudget);
  Opt(w, "effective_pressure_tier", EffectivePressureTier);
  Opt(w, "effective_estimated_tokens", EffectiveEstimatedTokens);
  Opt(w, "mid_pipeline_estimated_tokens", MidPipelineEstimatedTokens);
  Opt(w, "mid_pipeline_pressure_tier", MidPipelinePressureTier);
  Opt(w, "final_budget_guard_fired", FinalBudgetGuardFired);
  Opt(w, "final_budget_guard_tools_reduced", FinalBudgetGuardToolsReduced);
  Opt(w, "shadow_ingest_count", ShadowIngestCount);
  Opt(w, "shadow_stores", ShadowStores);
  Opt(w, "shadow_lookups", ShadowLookups);
  Opt(w, "dangling_refs_repaired", DanglingRefsRepaired);
  Opt(w, "summary_replacements", SummaryReplacements);
  Int(w, "system_bytes_before", SystemBytesBefore);
  Int(w, "system_bytes_after_section", SystemBytesAfterSection);
  Int(w, "system_bytes_after_model", SystemBytesAfterModel);
  Int(w, "system_bytes_final", SystemBytesFinal);
  w.Field("system_prompt_trimmed", SystemPromptTrimmed);
  Int(w, "tool_count_before", ToolCountBefore);
  Int(w, "tool_count_after", ToolCountAfter);
  Int(w, "tools_stripped", ToolsStripped);
  Opt(w, "dropped_tool_names", DroppedToolNames);
  Opt(w, "mcp_consolidated", MCPConsolidated);
  Opt(w, "mcp_catalog_evicted", MCPCatalogEvicted);
  w.Field("descriptions_stripped", DescriptionsStripped);
  w.Field("schemas_simplified", SchemasSimplified);
  Opt(w, "tool_decimation_held_for_recovery", ToolDecimationHeldForRecovery);
  Int(w, "system_reminders_stripped", SystemRemindersStripped);
  Int(w, "system_reminders_kept", SystemRemindersKept);
  Opt(w, "sections_deferred", SectionsDeferred);
  Int(w, "sections_kept", SectionsKept);
  w.Field("request_instr_injected", RequestInstrInjected);
  Int(w, "tool_results_truncated", ToolResultsTruncated);
  Int(w, "reads_consolidated", ReadsConsolidated);
  Opt(w, "reads_distilled", ReadsDistilled);
  Int(w, "stale_results_pruned", StaleResultsPruned);
  Int(w, "assistant_turns_trimmed", AssistantTurnsTrimmed);
  Int(w, "turn_groups_dropped", TurnGroupsDropped);
  w.Field("breadcrumb_generated", BreadcrumbGenerated);
  Int(w, "breadcrumb_len", BreadcrumbLen);
  OptRecords(w, "offloaded_reads", OffloadedReads);
  Opt(w, "compression_report", CompressionReport);
  Int(w, "duplicate_results_deduped", DuplicateResultsDeduped);
  Opt(w, "obsolete_errors_collapsed", ObsoleteErrorsCollapsed);
  Opt(w, "collapsed_duplicate_exchanges", CollapsedDuplicateExchanges);
  Int(w, "format_bytes_saved", FormatBytesSaved);
  Int(w, "total_bytes_before", TotalBytesBefore);
  Int(w, "total_bytes_after", TotalBytesAfter);
  // Written whatever its sign, so a request that grew shows up as a negative number.
  Int(w, "total_bytes_saved", TotalBytesSaved);
  OptRecords(w, "mw_savings", MWSavings);
  OptRecords(w, "retry_events", RetryEvents);
  Opt(w, "retry_count", RetryCount);
  Opt(w, "retry_total_ms", RetryTotalMs);
  Opt(w, "retry_classes", RetryClasses);
  Opt(w, "retry_attempts", RetryAttempts);
  Opt(w, "retry_tokens_consumed", RetryTokensConsumed);
  // The Planning members go out under preprocess_v2 keys, and PlanningMs further down as
  // preprocess_ms. The key strings are what readers see, so renaming a member leaves the JSON as
  // it is.
  Opt(w, "preprocess_v2_fired", PlanningFired);
  Opt(w, "preprocess_v2_mode", PlanningMode);
  Opt(w, "preprocess_v2_model", PlanningModel);
  Opt(w, "preprocess_v2_score", PlanningScore);
  Opt(w, "preprocess_v2_signals", PlanningSignals);
  Opt(w, "preprocess_v2_guidance_ms", PlanningGuidanceMs);
  Opt(w, "preprocess_v2_guidance_len", PlanningGuidanceLen);
  Opt(w, "preprocess_v2_guidance", PlanningGuidance);
  Opt(w, "preprocess_v2_error", PlanningError);
  Opt(w, "compositor_layers_provided", CompositorLayersProvided);
  Opt(w, "subagent_dispatched", SubAgentDispatched);
  OptRecords(w, "subagent_results", SubAgentResults);
  Opt(w, "pipeline_ms", PipelineMs);
  Opt(w, "preprocess_ms", PlanningMs);
  Opt(w, "inference_ms", InferenceMs);
  Opt(w, "total_request_ms", TotalRequestMs);
  // Goes out as the raw fraction, such as 0.5; Summary is where it is scaled to a percentage.
  Opt(w, "prefix_preserved_pct", PrefixPreservedPct);
  w.EndObject();
}

std::string RequestTrace::ToJSON() const {
  json::Writer w(4096);
  ToJSON(w);
  return w.Take();
}

// Returns the sum and leaves RetryTokensConsumed in the trace alone, so a caller that wants it
// recorded has to store it. Events without token counts add 0.
int64_t SumRetryTokens(const RequestTrace& t) {
  int64_t sum = 0;
  for (const auto& e : t.RetryEvents) sum += e.InputTokens + e.ThinkingTokens + e.TextTokens;
  return sum;
}

std::string boundPlanningText(std::string_view text) {
  constexpr size_t kMax = 2048;
  // A text of exactly 2048 bytes passes through whole.
  if (text.size() <= kMax) return std::string(text);
  size_t cut = base::Utf8CutPoint(text, kMax);
  // The byte count is taken from the real cut, which may lie below the limit when a character
  // straddles it. The marker is added on top of the limit: 3000 ASCII bytes become 2048 plus a
  // 15-byte marker, 2063 in all.
  return fmt::format("{}…[+{} bytes]", text.substr(0, cut), text.size() - cut);
}

PlanningRecord PlanningRecordOf(const RequestTrace& t) {
  // Mode, model or guidance set on a trace that didn't fire are ignored, and the record keeps its
  // defaults.
  if (!t.PlanningFired) return {};
  // The elapsed time is PlanningGuidanceMs, not PlanningMs, and the guidance is bounded here while
  // the trace keeps the full text.
  return PlanningRecord{
      .Occurred = true,
      .Mode = t.PlanningMode,
      .Model = t.PlanningModel,
      .ElapsedMs = t.PlanningGuidanceMs,
      .DecompositionText = boundPlanningText(t.PlanningGuidance),
  };
}

std::string Summary(const RequestTrace& t) {
  // Multiplying first keeps the integer division from dropping the fraction: 250 of 1000 gives
  // 25000 / 1000 = 25, where 250 / 1000 would give 0. The test for a positive total avoids
  // dividing by zero, and a negative saving gives a negative percentage.
  int64_t pct = t.TotalBytesBefore > 0 ? t.TotalBytesSaved * 100 / t.TotalBytesBefore : 0;
  std::string pressure = t.PressureTier;
  // The arrow appears only when the effective tier is set and differs, so "low→high" always marks
  // a real change.
  if (!t.EffectivePressureTier.empty() && t.EffectivePressureTier != t.PressureTier) {
    pressure += "→" + t.EffectivePressureTier;
  }
  std::string out = fmt::format(
      "profile={} path={} pressure={} tools={}→{} system={}→{} saved={} ({}%)", t.ProfileName,
      t.Path, pressure, t.ToolCountBefore, t.ToolCountAfter, t.SystemBytesBefore,
      t.SystemBytesFinal, t.TotalBytesSaved, pct);
  if (t.PrefixPreservedPct > 0) {
    out += fmt::format(" prefix_preserved={}%", base::FormatF(t.PrefixPreservedPct * 100, 0));
  }
  return out;
}

std::string FormatPlanningObservability(const RequestTrace& t) {
  // Score, signals or a fired pass each open the block; a model, a timing or an error alone does
  // not. Once it is open, the fired and score lines are printed even for false and 0.
  if (t.PlanningScore == 0 && t.PlanningSignals.empty() && !t.PlanningFired) return {};
  std::string out = "[vornami planning / spot-guide-prefill]\n";
  out += fmt::format("fired: {}\n", t.PlanningFired);
  if (!t.PlanningModel.empty()) out += fmt::format("model: {}\n", t.PlanningModel);
  out += fmt::format("score: {}\n", t.PlanningScore);
  if (!t.PlanningSignals.empty()) {
    std::string joined;
    for (size_t i = 0; i < t.PlanningSignals.size(); ++i) {
      if (i) joined += ", ";
      joined += t.PlanningSignals[i];
    }
    out += fmt::format("signals: {}\n", joined);
  }
  if (t.PlanningGuidanceMs > 0) out += fmt::format("guidance_time: {}ms\n", t.PlanningGuidanceMs);
  if (!t.PlanningError.empty()) out += fmt::format("error: {}\n", t.PlanningError);
  if (!t.PlanningGuidance.empty()) {
    // Prints the stored length and doesn't measure the text, so whoever sets the guidance has to
    // set PlanningGuidanceLen too.
    out += fmt::format("guidance_len: {} chars\n", t.PlanningGuidanceLen);
    out += "guidance:\n";
    out += t.PlanningGuidance;
    // Guidance that already ends in a newline gets no second one, so the block ends with exactly
    // the newlines it was given or with one.
    if (out.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace vornami::optimize

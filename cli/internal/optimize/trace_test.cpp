/*
 * Fixes the JSON and text forms of the request trace as other readers see them. Key order is
 * checked on the raw text or through an ordered scan, because nlohmann::json sorts object keys
 * when it parses; that parser is used only where values and key counts matter. The summary and
 * planning tests change one trace step by step, so later expectations depend on the members set
 * earlier in the same test.
 */
#include "optimize/trace.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vornami::optimize {
namespace {

// Returns the top-level keys in document order. The function returns a value, so it can't use a
// fatal ASSERT; it records the failure and returns an empty list instead of dereferencing a
// missing result.
std::vector<std::string> Keys(const std::string& json_text) {
  std::vector<std::string> keys;
  auto members = base::json::ScanObjectOrdered(json_text);
  EXPECT_TRUE(members.has_value());
  if (!members) return keys;
  for (const auto& [k, v] : *members) keys.push_back(k);
  return keys;
}

TEST(RequestTraceJSON, FreshTraceHasExactlyTheAlwaysPresentKeys) {
  RequestTrace t;
  std::vector<std::string> want = {
      "profile_name", "profile_max_ctx", "profile_ollama_ctx", "profile_supports_tools", "path",
      "aggressive_fired", "pressure_tier", "estimated_tokens_before", "estimated_tokens_after",
      "context_budget", "system_bytes_before", "system_bytes_after_section",
      "system_bytes_after_model", "system_bytes_final", "system_prompt_trimmed",
      "tool_count_before", "tool_count_after", "tools_stripped", "descriptions_stripped",
      "schemas_simplified", "system_reminders_stripped", "system_reminders_kept", "sections_kept",
      "request_instr_injected", "tool_results_truncated", "reads_consolidated",
      "stale_results_pruned", "assistant_turns_trimmed", "turn_groups_dropped",
      "breadcrumb_generated", "breadcrumb_len", "duplicate_results_deduped", "format_bytes_saved",
      "total_bytes_before", "total_bytes_after", "total_bytes_saved",
  };
  // Ties the list to the 36 that the next test uses as its base count.
  EXPECT_EQ(want.size(), 36u);
  EXPECT_EQ(Keys(t.ToJSON()), want);
  // The key list says nothing about values, so this also checks that empty text and 0 are written
  // out.
  EXPECT_TRUE(t.ToJSON().starts_with(R"({"profile_name":"","profile_max_ctx":0,)"));
}

TEST(RequestTraceJSON, OptionalKeysAppearInOrderWhenSet) {
  RequestTrace t;
  t.ToolCallExtractionSource = "native";
  t.MidPipelinePressureTier = "high";
  t.ShadowStores = 3;
  t.DroppedToolNames = {"NotebookEdit"};
  // FilePath and Recoverable are given their empty values on purpose; the expected text below must
  // lack both keys.
  t.OffloadedReads = {{.ToolUseID = "tu_1", .FilePath = "", .Mechanism = "shadow_evicted",
                       .SourceTurn = 4, .Recoverable = false}};
  t.MWSavings = {{"ToolOptimizer", 120}};
  t.RetryEvents = {{.Type = "web_search", .Key = "q", .Success = true, .Attempt = 1}};
  t.PlanningFired = true;
  t.PlanningScore = 2;
  t.SubAgentResults = {{.TaskID = "t1", .SubAgentType = "Explore", .Model = "m", .TurnsUsed = 2}};
  t.PrefixPreservedPct = 0.5;
  auto v = nlohmann::json::parse(t.ToJSON());
  // The 36 fixed keys plus the eleven optional members set above. The members inside nested
  // records don't count, as size covers the top level only.
  EXPECT_EQ(v.size(), 36u + 11u);
  EXPECT_EQ(v["tool_call_extraction_source"], "native");
  // dump lists keys alphabetically, so the expected text here and in the checks below differs from
  // the order in which ToJSON writes them.
  EXPECT_EQ(v["offloaded_reads"].dump(),
            R"([{"mechanism":"shadow_evicted","source_turn":4,"tool_use_id":"tu_1"}])");
  EXPECT_EQ(v["mw_savings"].dump(), R"([{"Name":"ToolOptimizer","Saved":120}])");
  EXPECT_EQ(v["retry_events"].dump(),
            R"([{"attempt":1,"key":"q","success":true,"type":"web_search"}])");
  EXPECT_EQ(v["preprocess_v2_fired"], true);
  EXPECT_EQ(v["preprocess_v2_score"], 2);
  EXPECT_EQ(v["subagent_results"].dump(),
            R"([{"model":"m","subagent_type":"Explore","success":false,"task_id":"t1","turns_used":2}])");
  EXPECT_EQ(v["prefix_preserved_pct"], 0.5);

  // Declared order: extraction source right after path, the savings after the totals.
  std::string s = t.ToJSON();
  // Searching with the quotes included matches the whole key, not a longer one that ends in the
  // same word.
  EXPECT_LT(s.find("\"path\""), s.find("\"tool_call_extraction_source\""));
  EXPECT_LT(s.find("\"tool_call_extraction_source\""), s.find("\"aggressive_fired\""));
  EXPECT_LT(s.find("\"total_bytes_saved\""), s.find("\"mw_savings\""));
}

// Compares the raw text, so it covers key order and number format along with the values: 0.7 must
// not come out with trailing digits.
TEST(RetryEventJSON, EveryOptionalMember) {
  RetryEvent e{.Type = "silent_stop", .Key = "Read", .Success = false, .Attempt = 2,
               .DurationMs = 1500, .TempApplied = 0.7, .PPApplied = 0.5, .InputTokens = 10,
               .ThinkingTokens = 20, .TextTokens = 30, .StopType = "stop",
               .Results = {"a"}, .Bytes = 9, .LowQuality = true, .Detail = "d"};
  base::json::Writer w;
  e.ToJSON(w);
  EXPECT_EQ(w.str(),
            R"({"type":"silent_stop","key":"Read","success":false,"attempt":2,"duration_ms":1500,)"
            R"("temp_applied":0.7,"pp_applied":0.5,"input_tokens":10,"thinking_tokens":20,)"
            R"("text_tokens":30,"stop_type":"stop","results":["a"],"bytes":9,"low_quality":true,)"
            R"("detail":"d"})");
}

TEST(TraceSummary, Examples) {
  RequestTrace t;
  t.ProfileName = "qwen3:*";
  t.Path = "local";
  t.PressureTier = "low";
  t.ToolCountBefore = 40;
  t.ToolCountAfter = 12;
  t.SystemBytesBefore = 9000;
  t.SystemBytesFinal = 3000;
  EXPECT_EQ(Summary(t),
            "profile=qwen3:* path=local pressure=low tools=40→12 system=9000→3000 saved=0 (0%)");

  t.TotalBytesBefore = 1000;
  t.TotalBytesSaved = 250;
  t.EffectivePressureTier = "high";
  // 250 * 100 / 1000 = 25, and the tier that now differs adds the arrow.
  EXPECT_EQ(Summary(t),
            "profile=qwen3:* path=local pressure=low→high tools=40→12 system=9000→3000 saved=250 "
            "(25%)");

  // An effective tier equal to the original one must drop the arrow again.
  t.EffectivePressureTier = "low";
  t.TotalBytesSaved = -30;  // the request grew
  t.PrefixPreservedPct = 0.876;
  // -30 * 100 / 1000 = -3, and 0.876 becomes 87.6, which rounds to 88.
  EXPECT_EQ(Summary(t),
            "profile=qwen3:* path=local pressure=low tools=40→12 system=9000→3000 saved=-30 (-3%) "
            "prefix_preserved=88%");
}

TEST(PlanningText, BoundAndRecord) {
  std::string long_text(3000, 'a');
  // 3000 - 2048 = 952 bytes are dropped.
  EXPECT_EQ(boundPlanningText(long_text), std::string(2048, 'a') + "…[+952 bytes]");
  EXPECT_EQ(boundPlanningText("short"), "short");
  // A cut inside a character moves back to its start.
  std::string mixed = std::string(2047, 'a') + "é" + "tail";
  // The é takes the bytes at offsets 2047 and 2048, so a cut at 2048 would split it and moves back
  // to 2047. Of the 2053 bytes, 6 are left over: two for the é and four for "tail".
  EXPECT_EQ(boundPlanningText(mixed), std::string(2047, 'a') + "…[+6 bytes]");

  RequestTrace t;
  t.PlanningMode = "guidance";
  // The mode is set but the pass hasn't fired, so nothing of it may reach the record.
  EXPECT_EQ(PlanningRecordOf(t), PlanningRecord{});
  t.PlanningFired = true;
  t.PlanningModel = "gemma4:26b";
  t.PlanningGuidanceMs = 812;
  t.PlanningGuidance = long_text;
  PlanningRecord r = PlanningRecordOf(t);
  EXPECT_TRUE(r.Occurred);
  EXPECT_EQ(r.Mode, "guidance");
  EXPECT_EQ(r.Model, "gemma4:26b");
  EXPECT_EQ(r.ElapsedMs, 812);
  // The marker's length is taken from a string because the "…" in it is three bytes in UTF-8, not
  // one.
  EXPECT_EQ(r.DecompositionText.size(), 2048u + std::string("…[+952 bytes]").size());
  EXPECT_EQ(PlanningRecord{}.ToJSON(), R"({"occurred":false})");
}

TEST(PlanningObservability, Blocks) {
  RequestTrace t;
  EXPECT_EQ(FormatPlanningObservability(t), "");

  // A score alone is enough to open the block, and fired is then reported as false.
  t.PlanningScore = 2;
  EXPECT_EQ(FormatPlanningObservability(t),
            "[vornami planning / spot-guide-prefill]\nfired: false\nscore: 2\n");

  t.PlanningFired = true;
  t.PlanningModel = "gemma4:26b";
  t.PlanningSignals = {"multi_step", "how_to"};
  t.PlanningGuidanceMs = 640;
  t.PlanningError = "timeout";
  t.PlanningGuidance = "1. Read main.go";
  t.PlanningGuidanceLen = 15;
  // The guidance has no newline of its own, so the final one comes from the formatter.
  EXPECT_EQ(FormatPlanningObservability(t),
            "[vornami planning / spot-guide-prefill]\n"
            "fired: true\n"
            "model: gemma4:26b\n"
            "score: 2\n"
            "signals: multi_step, how_to\n"
            "guidance_time: 640ms\n"
            "error: timeout\n"
            "guidance_len: 15 chars\n"
            "guidance:\n"
            "1. Read main.go\n");
}

// The second event leaves two counts at their default of 0: 100 + 20 + 3 + 1000 = 1123.
TEST(SumRetryTokens, AddsAllThreeCounts) {
  RequestTrace t;
  t.RetryEvents = {{.InputTokens = 100, .ThinkingTokens = 20, .TextTokens = 3},
                   {.InputTokens = 1000}};
  EXPECT_EQ(SumRetryTokens(t), 1123);
}

}  // namespace
}  // namespace vornami::optimize

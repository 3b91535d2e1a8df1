// The status answer of the dashboard, and the configuration inside it: an
// allow-list of the file's keys, so a secret added to the configuration
// later never reaches the page by accident.
#include <string_view>
#include <variant>

#include "app/internal/webui.h"
#include "base/json_record.h"

namespace vornami::app {

namespace json = base::json;

namespace {

using webConfigMember = std::variant<std::string config::Config::*, int64_t config::Config::*,
                                     double config::Config::*, bool config::Config::*,
                                     std::vector<std::string> config::Config::*>;

// Turns the app's state into the JSON the page reads. A table pairs each public configuration key
// with a pointer to the member that holds it, and writeConfigJSON() walks that table, so what is
// not listed is not written. writeStatusJSON() builds the status object around it and nests the
// update record, which the update route writes through the same function. All of them append to a
// writer owned by the caller, so the order of calls is the order of the output.
struct webConfigKey {
  std::string_view name;
  webConfigMember member;
};

// Every setting the page may see, under the file's key. `token`,
// `relay_token`, `relay_secret` and the two search API keys are not here,
// and must never be.
const std::vector<webConfigKey>& webConfigKeys() {
  using C = config::Config;
  // Built once, on first use, and written out in this order. A new setting stays invisible to the
  // page until it gets a row here. Its member must have one of the five types in webConfigMember,
  // or the row does not compile.
  static const std::vector<webConfigKey> keys = {
      {"config_version", &C::ConfigVersion},
      {"ollama_url", &C::OllamaURL},
      {"model", &C::Model},
      {"listen_port", &C::ListenPort},
      {"privacy_accepted", &C::PrivacyAccepted},
      {"terms_accepted_use", &C::TermsAcceptedUse},
      {"terms_accepted_give", &C::TermsAcceptedGive},
      {"mode", &C::Mode},
      {"network_mode", &C::NetworkMode},
      {"dashboard_port", &C::DashboardPort},
      {"auto_update", &C::AutoUpdate},
      {"github_login", &C::GitHubLogin},
      {"user_id", &C::UserID},
      {"opus_model", &C::OpusModel},
      {"sonnet_model", &C::SonnetModel},
      {"haiku_model", &C::HaikuModel},
      {"subagent_model", &C::SubagentModel},
      {"battery_mode", &C::BatteryMode},
      {"start_mode", &C::StartMode},
      {"load_mode", &C::LoadMode},
      {"cpu_load_threshold", &C::CPULoadThreshold},
      {"cpu_load_window", &C::CPULoadWindow},
      {"gpu_mode", &C::GPUMode},
      {"gpu_vram_margin_mb", &C::GPUVRAMMarginMB},
      {"gpu_util_threshold", &C::GPUUtilThreshold},
      {"gpu_load_window", &C::GPULoadWindow},
      {"swap_mode", &C::SwapMode},
      {"swap_thrash_mb_per_sec", &C::SwapThrashMBPerSec},
      {"swap_load_window", &C::SwapLoadWindow},
      {"nice_ollama", &C::NiceOllama},
      {"hardware_survey", &C::HardwareSurvey},
      {"serve_num_ctx", &C::ServeNumCtx},
      {"serve_keep_alive", &C::ServeKeepAlive},
      {"language", &C::Language},
      {"region", &C::Region},
      {"session_max_age_days", &C::SessionMaxAgeDays},
      {"session_max_count", &C::SessionMaxCount},
      {"session_max_total_size_mb", &C::SessionMaxTotalSizeMB},
      {"tunnel_idle_timeout_sec", &C::TunnelIdleTimeoutSec},
      {"tunnel_reconnect_min_backoff_ms", &C::TunnelReconnectMinBackoffMs},
      {"tunnel_reconnect_max_backoff_ms", &C::TunnelReconnectMaxBackoffMs},
      {"relay_url", &C::RelayURL},
      {"relay_node_id", &C::RelayNodeID},
      {"optimize_enabled", &C::OptimizeEnabled},
      {"optimize_tools_enabled", &C::OptimizeToolsEnabled},
      {"optimize_tools_strip_descriptions", &C::OptimizeToolsStripDescriptions},
      {"optimize_tools_simplify_schemas", &C::OptimizeToolsSimplifySchemas},
      {"optimize_tools_max_tools", &C::OptimizeToolsMaxTools},
      {"optimize_context_enabled", &C::OptimizeContextEnabled},
      {"optimize_context_max_tokens", &C::OptimizeContextMaxTokens},
      {"optimize_context_truncate_tool_results", &C::OptimizeContextTruncateToolResults},
      {"optimize_context_prune_stale", &C::OptimizeContextPruneStale},
      {"optimize_model_enabled", &C::OptimizeModelEnabled},
      {"optimize_context_shadow_enabled", &C::OptimizeContextShadowEnabled},
      {"optimize_context_shadow_max_mb", &C::OptimizeContextShadowMaxMB},
      {"optimize_context_consolidate_reads", &C::OptimizeContextConsolidateReads},
      {"optimize_context_structure_map_threshold", &C::OptimizeContextStructureMapThreshold},
      {"optimize_context_compact_errors", &C::OptimizeContextCompactErrors},
      {"optimize_context_enhanced_supersede", &C::OptimizeContextEnhancedSupersede},
      {"optimize_context_trim_assistant", &C::OptimizeContextTrimAssistant},
      {"optimize_context_trim_assistant_keep", &C::OptimizeContextTrimAssistantKeep},
      {"optimize_context_shadow_recovery", &C::OptimizeContextShadowRecovery},
      {"optimize_format_enabled", &C::OptimizeFormatEnabled},
      {"optimize_format_markdown_tables", &C::OptimizeFormatMarkdownTables},
      {"optimize_format_normalize_ws", &C::OptimizeFormatNormalizeWS},
      {"optimize_format_collapse_repetition", &C::OptimizeFormatCollapseRepetition},
      {"optimize_format_strip_comments", &C::OptimizeFormatStripComments},
      {"optimize_format_normalize_code_ws", &C::OptimizeFormatNormalizeCodeWS},
      {"optimize_format_html_to_markdown", &C::OptimizeFormatHTMLToMarkdown},
      {"optimize_format_compress_logs", &C::OptimizeFormatCompressLogs},
      {"optimize_format_minify_css", &C::OptimizeFormatMinifyCSS},
      {"optimize_format_compress_listings", &C::OptimizeFormatCompressListings},
      {"optimize_format_json_structural", &C::OptimizeFormatJSONStructural},
      {"optimize_format_toon", &C::OptimizeFormatTOON},
      {"optimize_format_dedup_imports", &C::OptimizeFormatDedupImports},
      {"optimize_baseline_metrics", &C::OptimizeBaselineMetrics},
      {"optimize_dedupe_tool_results", &C::OptimizeDedupeToolResults},
      {"optimize_pressure_tiers", &C::OptimizePressureTiers},
      {"optimize_tools_consolidate_mcp", &C::OptimizeToolsConsolidateMCP},
      {"optimize_system_prompt_sectioning", &C::OptimizeSystemPromptSectioning},
      {"web_search_enabled", &C::WebSearchEnabled},
      {"searxng_url", &C::SearXNGURL},
      {"web_search_providers", &C::WebSearchProviders},
      {"web_fetch_reader_fallback", &C::WebFetchReaderFallback},
  };
  return keys;
}

}  // namespace

// Writes one complete object as the next value of w. When it is nested, the caller must have
// written the key just before, as writeStatusJSON() does.
void writeConfigJSON(json::Writer& w, const config::Config& c) {
  w.BeginObject();
  for (const auto& key : webConfigKeys()) {
    w.Key(key.name);
    // The visitor is instantiated once per member type, so the branches are chosen at compile time
    // and each type calls only the writer method that fits it.
    std::visit(
        [&](auto member) {
          // Applies the member pointer to this configuration without copying. The decay on the
          // next line strips const and the reference; without it V would be "const std::string&"
          // and match none of the tests below.
          const auto& v = c.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            // An empty list is written as null, not as []. A list of "a" and "b" becomes
            // ["a","b"]. Code on the page has to accept null for a list.
            if (v.empty()) {
              w.Null();
            } else {
              w.BeginArray();
              for (const auto& s : v) w.String(s);
              w.EndArray();
            }
          } else if constexpr (std::is_same_v<V, std::string>) {
            w.String(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            // The tests are for exact types, so a bool is not mistaken for a number and comes out
            // as true or false, not 1 or 0.
            w.Bool(v);
          } else if constexpr (std::is_same_v<V, double>) {
            w.Double(v);
          } else {
            // What is left is int64_t. A type added to webConfigMember needs its own branch above,
            // or its values end up here.
            w.Int(v);
          }
        },
        key.member);
  }
  w.EndObject();
}

// The one place that gives the update record its shape, shared by the status answer and
// /api/check-update, so the page can read both the same way.
void writeUpdateInfoJSON(json::Writer& w, const UpdateInfo& u) { u.ToJSON(w); }

// Two kinds of keys are written. Those set with Field() are always present, even when false or 0,
// while those passed through OmitEmpty() can be missing, so the page must treat a missing key as
// empty. Changing a key from one kind to the other changes what the page has to handle.
void writeStatusJSON(json::Writer& w, const StatusInfo& s) {
  using json::OmitEmpty;
  w.BeginObject().Field("version", s.Version).Field("mode", s.Mode).Field("status", s.Status);
  OmitEmpty(w, "error", s.Error);
  w.Key("config");
  // The whole configuration is passed in, secrets included; the key table decides which parts of
  // it get out.
  writeConfigJSON(w, s.Config);
  // The key is written only together with its value. With no update information there is no
  // "update" key at all, rather than a null.
  if (s.Update) {
    w.Key("update");
    writeUpdateInfoJSON(w, *s.Update);
  }
  w.Field("paused", s.Paused);
  OmitEmpty(w, "pause_reasons", s.PauseReasons);
  // Written next to the general paused flag and independent of it, so the page can tell a battery
  // pause without reading the list of reasons.
  w.Field("battery_paused", s.BatteryPaused);
  // No battery reading means no "battery" object, which the page can tell apart from a battery at
  // 0 percent.
  if (s.Battery) {
    w.Key("battery").BeginObject().Field("on_battery", s.Battery->OnBattery).Field("percent", s.Battery->Percent);
    w.EndObject();
  }
  if (s.SystemLoad) {
    // A reference, so the load record is read in place and not copied.
    const auto& l = *s.SystemLoad;
    w.Key("system_load").BeginObject().Field("cpu_load_avg_1", l.CPULoadAvg1);
    OmitEmpty(w, "gpu_vendor", l.GPUVendor);
    // These figures are written even when gpu_vendor is left out, so a zero here does not by
    // itself mean that a GPU was measured.
    w.Field("gpu_util_pct", l.GPUUtilPct)
        .Field("gpu_vram_used_mb", l.GPUVRAMUsedMB)
        .Field("gpu_vram_total_mb", l.GPUVRAMTotalMB)
        .Field("ollama_vram_mb", l.OllamaVRAMMB)
        .Field("swap_activity_mbs", l.SwapActivityMBs)
        .EndObject();
  }
  OmitEmpty(w, "detection_warnings", s.DetectionWarnings);
  // The reason that follows may be missing while this flag is always there, so the page should
  // decide by the flag and not by the text.
  w.Field("benchmark_needed", s.BenchmarkNeeded);
  OmitEmpty(w, "benchmark_needed_reason", s.BenchmarkNeededReason);
  w.Field("setup_needed", s.SetupNeeded)
      .Field("system_capable", s.SystemCapable)
      .Field("ollama_detected", s.OllamaDetected);
  OmitEmpty(w, "ollama_version", s.OllamaVersion);
  OmitEmpty(w, "ollama_upgrade_msg", s.OllamaUpgradeMsg);
  OmitEmpty(w, "client_only", s.ClientOnly);
  OmitEmpty(w, "client_only_reason", s.ClientOnlyReason);
  OmitEmpty(w, "client_only_detail", s.ClientOnlyDetail);
  OmitEmpty(w, "private_remote_serving", s.PrivateRemoteServing);
  // The cast gives OmitEmpty() the same integer type whatever the member's own type is; the task
  // and benchmark counters further down do likewise.
  OmitEmpty(w, "private_nodes_online", static_cast<int64_t>(s.PrivateNodesOnline));
  OmitEmpty(w, "private_nodes_known", s.PrivateNodesKnown);
  // The key set flag is all the status says about that search key; the key itself has no row in
  // the table above and is not written here.
  w.Field("web_search_enabled", s.WebSearchEnabled)
      .Field("web_search_tinyfish_key_set", s.WebSearchTinyFishKeySet);
  OmitEmpty(w, "role", s.Role);
  OmitEmpty(w, "serving_tps", s.ServingTPS);
  OmitEmpty(w, "consuming_tps", s.ConsumingTPS);
  OmitEmpty(w, "session_served", s.SessionServed);
  OmitEmpty(w, "session_consumed", s.SessionConsumed);
  OmitEmpty(w, "active_tasks", static_cast<int64_t>(s.ActiveTasks));
  OmitEmpty(w, "updating", s.Updating);
  OmitEmpty(w, "benchmarking", s.Benchmarking);
  OmitEmpty(w, "benchmark_role", s.BenchmarkRole);
  OmitEmpty(w, "benchmark_stage", s.BenchmarkStage);
  // Progress comes as two separate numbers, and either may be left out when it is zero, for
  // instance before the first step has finished.
  OmitEmpty(w, "benchmark_current", static_cast<int64_t>(s.BenchmarkCur));
  OmitEmpty(w, "benchmark_total", static_cast<int64_t>(s.BenchmarkTotal));
  OmitEmpty(w, "pulling_model", s.PullingModel);
  OmitEmpty(w, "pull_progress", s.PullProgress);
  OmitEmpty(w, "quarantined", s.Quarantined);
  OmitEmpty(w, "quarantine_reason", s.QuarantineReason);
  OmitEmpty(w, "status_headline", s.StatusHeadline);
  OmitEmpty(w, "status_detail", s.StatusDetail);
  OmitEmpty(w, "status_category", s.StatusCategory);
  OmitEmpty(w, "status_needs_action", s.StatusNeedsAction);
  // Closes the object opened at the top. The nested battery, load, update and config objects have
  // each closed themselves by now, so a new section must do the same before this point.
  w.EndObject();
}

}  // namespace vornami::app

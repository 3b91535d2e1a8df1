// config.toml: typed reading, migrations and our own writer of the fixed
// file layout.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include "base/files.h"
#include "base/text.h"
#include "config/config.h"
#include "config/internal/parse.h"
#include "logx/logx.h"

namespace vornami::config {
namespace {

// Copies of unparsable files kept beside config.toml.
constexpr size_t kKeptInvalidCopies = 5;

using Member = std::variant<std::string Config::*, int64_t Config::*, double Config::*,
                            bool Config::*, std::vector<std::string> Config::*>;

struct Key {
  std::string_view name;
  Member member;
};

// Every key the file may hold. Keys not listed here are ignored on reading.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      {"config_version", &Config::ConfigVersion},
      {"token", &Config::Token},
      {"ollama_url", &Config::OllamaURL},
      {"model", &Config::Model},
      {"listen_port", &Config::ListenPort},
      {"privacy_accepted", &Config::PrivacyAccepted},
      {"terms_accepted_use", &Config::TermsAcceptedUse},
      {"terms_accepted_give", &Config::TermsAcceptedGive},
      {"mode", &Config::Mode},
      {"network_mode", &Config::NetworkMode},
      {"dashboard_port", &Config::DashboardPort},
      {"auto_update", &Config::AutoUpdate},
      {"github_login", &Config::GitHubLogin},
      {"user_id", &Config::UserID},
      {"opus_model", &Config::OpusModel},
      {"sonnet_model", &Config::SonnetModel},
      {"haiku_model", &Config::HaikuModel},
      {"subagent_model", &Config::SubagentModel},
      {"battery_mode", &Config::BatteryMode},
      {"start_mode", &Config::StartMode},
      {"load_mode", &Config::LoadMode},
      {"cpu_load_threshold", &Config::CPULoadThreshold},
      {"cpu_load_window", &Config::CPULoadWindow},
      {"gpu_mode", &Config::GPUMode},
      {"gpu_vram_margin_mb", &Config::GPUVRAMMarginMB},
      {"gpu_util_threshold", &Config::GPUUtilThreshold},
      {"gpu_load_window", &Config::GPULoadWindow},
      {"swap_mode", &Config::SwapMode},
      {"swap_thrash_mb_per_sec", &Config::SwapThrashMBPerSec},
      {"swap_load_window", &Config::SwapLoadWindow},
      {"nice_ollama", &Config::NiceOllama},
      {"hardware_survey", &Config::HardwareSurvey},
      {"serve_num_ctx", &Config::ServeNumCtx},
      {"serve_keep_alive", &Config::ServeKeepAlive},
      {"language", &Config::Language},
      {"region", &Config::Region},
      {"session_max_age_days", &Config::SessionMaxAgeDays},
      {"session_max_count", &Config::SessionMaxCount},
      {"session_max_total_size_mb", &Config::SessionMaxTotalSizeMB},
      {"tunnel_idle_timeout_sec", &Config::TunnelIdleTimeoutSec},
      {"tunnel_reconnect_min_backoff_ms", &Config::TunnelReconnectMinBackoffMs},
      {"tunnel_reconnect_max_backoff_ms", &Config::TunnelReconnectMaxBackoffMs},
      {"relay_url", &Config::RelayURL},
      {"relay_token", &Config::RelayToken},
      {"relay_node_id", &Config::RelayNodeID},
      {"relay_secret", &Config::RelaySecret},
      {"optimize_enabled", &Config::OptimizeEnabled},
      {"optimize_tools_enabled", &Config::OptimizeToolsEnabled},
      {"optimize_tools_strip_descriptions", &Config::OptimizeToolsStripDescriptions},
      {"optimize_tools_simplify_schemas", &Config::OptimizeToolsSimplifySchemas},
      {"optimize_tools_max_tools", &Config::OptimizeToolsMaxTools},
      {"optimize_context_enabled", &Config::OptimizeContextEnabled},
      {"optimize_context_max_tokens", &Config::OptimizeContextMaxTokens},
      {"optimize_context_truncate_tool_results", &Config::OptimizeContextTruncateToolResults},
      {"optimize_context_prune_stale", &Config::OptimizeContextPruneStale},
      {"optimize_model_enabled", &Config::OptimizeModelEnabled},
      {"optimize_context_shadow_enabled", &Config::OptimizeContextShadowEnabled},
      {"optimize_context_shadow_max_mb", &Config::OptimizeContextShadowMaxMB},
      {"optimize_context_consolidate_reads", &Config::OptimizeContextConsolidateReads},
      {"optimize_context_structure_map_threshold", &Config::OptimizeContextStructureMapThreshold},
      {"optimize_context_compact_errors", &Config::OptimizeContextCompactErrors},
      {"optimize_context_enhanced_supersede", &Config::OptimizeContextEnhancedSupersede},
      {"optimize_context_trim_assistant", &Config::OptimizeContextTrimAssistant},
      {"optimize_context_trim_assistant_keep", &Config::OptimizeContextTrimAssistantKeep},
      {"optimize_context_shadow_recovery", &Config::OptimizeContextShadowRecovery},
      {"optimize_format_enabled", &Config::OptimizeFormatEnabled},
      {"optimize_format_markdown_tables", &Config::OptimizeFormatMarkdownTables},
      {"optimize_format_normalize_ws", &Config::OptimizeFormatNormalizeWS},
      {"optimize_format_collapse_repetition", &Config::OptimizeFormatCollapseRepetition},
      {"optimize_format_strip_comments", &Config::OptimizeFormatStripComments},
      {"optimize_format_normalize_code_ws", &Config::OptimizeFormatNormalizeCodeWS},
      {"optimize_format_html_to_markdown", &Config::OptimizeFormatHTMLToMarkdown},
      {"optimize_format_compress_logs", &Config::OptimizeFormatCompressLogs},
      {"optimize_format_minify_css", &Config::OptimizeFormatMinifyCSS},
      {"optimize_format_compress_listings", &Config::OptimizeFormatCompressListings},
      {"optimize_format_json_structural", &Config::OptimizeFormatJSONStructural},
      {"optimize_format_toon", &Config::OptimizeFormatTOON},
      {"optimize_format_dedup_imports", &Config::OptimizeFormatDedupImports},
      {"optimize_baseline_metrics", &Config::OptimizeBaselineMetrics},
      {"optimize_dedupe_tool_results", &Config::OptimizeDedupeToolResults},
      {"optimize_pressure_tiers", &Config::OptimizePressureTiers},
      {"optimize_tools_consolidate_mcp", &Config::OptimizeToolsConsolidateMCP},
      {"optimize_system_prompt_sectioning", &Config::OptimizeSystemPromptSectioning},
      {"web_search_enabled", &Config::WebSearchEnabled},
      {"searxng_url", &Config::SearXNGURL},
      {"web_search_providers", &Config::WebSearchProviders},
      {"web_search_brave_api_key", &Config::WebSearchBraveAPIKey},
      {"web_search_tinyfish_api_key", &Config::WebSearchTinyFishAPIKey},
      {"web_fetch_reader_fallback", &Config::WebFetchReaderFallback},
  };
  return keys;
}

// The optimizer block, in the order the file writes it.
const std::vector<Key>& OptimizerKeys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> out;
    for (std::string_view name : {
             "optimize_enabled",
             "optimize_tools_enabled",
             "optimize_tools_strip_descriptions",
             "optimize_tools_simplify_schemas",
             "optimize_tools_max_tools",
             "optimize_context_enabled",
             "optimize_context_max_tokens",
             "optimize_context_truncate_tool_results",
             "optimize_context_prune_stale",
             "optimize_model_enabled",
             "optimize_context_shadow_enabled",
             "optimize_context_shadow_max_mb",
             "optimize_context_compact_errors",
             "optimize_context_enhanced_supersede",
             "optimize_context_trim_assistant",
             "optimize_context_trim_assistant_keep",
             "optimize_context_shadow_recovery",
             "optimize_context_consolidate_reads",
             "optimize_context_structure_map_threshold",
             "optimize_format_enabled",
             "optimize_format_markdown_tables",
             "optimize_format_normalize_ws",
             "optimize_format_collapse_repetition",
             "optimize_format_strip_comments",
             "optimize_format_normalize_code_ws",
             "optimize_format_html_to_markdown",
             "optimize_format_compress_logs",
             "optimize_format_minify_css",
             "optimize_format_compress_listings",
             "optimize_format_json_structural",
             "optimize_format_toon",
             "optimize_format_dedup_imports",
             "optimize_baseline_metrics",
             "optimize_dedupe_tool_results",
             "optimize_pressure_tiers",
             "optimize_tools_consolidate_mcp",
             "optimize_system_prompt_sectioning",
         }) {
      for (const Key& k : Keys()) {
        if (k.name == name) out.push_back(k);
      }
    }
    return out;
  }();
  return keys;
}

// The account and node identity: taken from a file whose other values are
// unusable. The relay URL goes with them, since a token belongs to its relay.
const std::vector<Key>& CredentialKeys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> out;
    for (std::string_view name : {"token", "relay_url", "relay_token", "relay_node_id",
                                  "relay_secret", "user_id", "github_login"}) {
      for (const Key& k : Keys()) {
        if (k.name == name) out.push_back(k);
      }
    }
    return out;
  }();
  return keys;
}

std::string_view TomlTypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "datetime";
  }
}

base::Error TypeError(const toml::node& n, std::string_view key, std::string_view want) {
  return base::Error(fmt::format(
      "toml: line {} (last key {}): incompatible types: TOML value has type {}; "
      "destination has type {}",
      n.source().begin.line, base::Quote(key), TomlTypeName(n), want));
}

// A TOML basic string in Go's %q form. %q also writes \a, \v and \xNN,
// which TOML does not know: those become \u escapes. Bytes that are not
// UTF-8 become U+FFFD first because a TOML file must be valid UTF-8.
std::string TomlQuote(std::string_view raw) {
  std::string q = base::Quote(base::ToValidUTF8(raw));
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\' || i + 1 >= q.size()) {
      out.push_back(q[i]);
      continue;
    }
    char e = q[i + 1];
    if (e == 'a') {
      out += "\\u0007";
      ++i;
    } else if (e == 'v') {
      out += "\\u000b";
      ++i;
    } else if (e == 'x' && i + 3 < q.size()) {
      out += "\\u00";
      out.append(q, i + 2, 2);
      i += 3;
    } else {
      out.push_back('\\');
      out.push_back(e);
      ++i;
    }
  }
  return out;
}

// Go's %g, with the TOML spellings of the values %g has no TOML form for.
std::string TomlFloat(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return base::FormatG(v);
}

std::string_view Bool(bool b) { return b ? "true" : "false"; }

std::string ValueText(const Config& c, const Member& m) {
  return std::visit(
      [&](auto ptr) -> std::string {
        using T = std::decay_t<decltype(c.*ptr)>;
        if constexpr (std::is_same_v<T, bool>) {
          return std::string(Bool(c.*ptr));
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return fmt::format("{}", c.*ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          return TomlFloat(c.*ptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return TomlQuote(c.*ptr);
        } else {
          std::string out = "[";
          for (size_t i = 0; i < (c.*ptr).size(); ++i) {
            if (i > 0) out += ", ";
            out += TomlQuote((c.*ptr)[i]);
          }
          return out + "]";
        }
      },
      m);
}

bool SameValue(const Config& a, const Config& b, const Member& m) {
  return std::visit([&](auto ptr) { return a.*ptr == b.*ptr; }, m);
}

base::Status DecodeKey(const toml::node& n, const Key& k, Config& cfg) {
  return std::visit(
      [&](auto ptr) -> base::Status {
        using T = std::decay_t<decltype(cfg.*ptr)>;
        if constexpr (std::is_same_v<T, bool>) {
          if (!n.is_boolean()) return base::Fail(TypeError(n, k.name, "bool"));
          cfg.*ptr = n.as_boolean()->get();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (!n.is_integer()) return base::Fail(TypeError(n, k.name, "integer"));
          cfg.*ptr = n.as_integer()->get();
        } else if constexpr (std::is_same_v<T, double>) {
          // The writer prints 12.0 as 12, so integers count as floats.
          if (n.is_integer()) {
            cfg.*ptr = static_cast<double>(n.as_integer()->get());
          } else if (n.is_floating_point()) {
            cfg.*ptr = n.as_floating_point()->get();
          } else {
            return base::Fail(TypeError(n, k.name, "float"));
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!n.is_string()) return base::Fail(TypeError(n, k.name, "string"));
          cfg.*ptr = n.as_string()->get();
        } else {
          if (!n.is_array()) return base::Fail(TypeError(n, k.name, "list of strings"));
          std::vector<std::string> items;
          for (const toml::node& item : *n.as_array()) {
            if (!item.is_string()) return base::Fail(TypeError(item, k.name, "string"));
            items.push_back(item.as_string()->get());
          }
          cfg.*ptr = std::move(items);
        }
        return {};
      },
      k.member);
}

// The file at `path` as text, or nullopt when it cannot be read.
std::optional<std::string> ReadExisting(const std::filesystem::path& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// A value of the wrong type elsewhere in the file must not cost the account:
// every well-typed credential is copied back.
void CopyFileCredentials(Config& cfg, const std::string& file_text) {
  auto decoded = internal::Decode(file_text, DefaultConfig());
  if (!decoded) return;
  const Config& file = decoded->cfg;
  if (!file.RelayToken.empty()) cfg.RelayToken = file.RelayToken;
  auto fill = [](std::string& dst, const std::string& src) {
    if (!src.empty() && dst.empty()) dst = src;
  };
  fill(cfg.RelayNodeID, file.RelayNodeID);
  fill(cfg.RelaySecret, file.RelaySecret);
  fill(cfg.UserID, file.UserID);
  fill(cfg.GitHubLogin, file.GitHubLogin);
}

// Copies of files we could not read, newest last by name.
std::vector<std::filesystem::path> InvalidCopies(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".invalid.";
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && entry.is_regular_file(ec)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file we cannot parse may hold the user's hand edits: keep a copy beside
// it before the save replaces it. Copies are never overwritten (each gets
// the time it was made, in UTC, as its suffix, so names sort by age); the
// oldest beyond kKeptInvalidCopies go.
base::Status KeepUnparsable(const std::filesystem::path& path, const std::string& text) {
  Config probe = DefaultConfig();
  if (internal::DecodeInto(text, probe)) return {};
  auto copies = InvalidCopies(path);
  if (!copies.empty()) {
    // The same broken text again (an earlier save failed after the copy).
    if (auto newest = base::ReadFile(copies.back()); newest && *newest == text) return {};
  }
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::filesystem::path copy;
  base::Status st;
  for (int attempt = 0; attempt < 100; ++attempt, now += std::chrono::milliseconds(1)) {
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    copy = path;
    copy += fmt::format(".invalid.{:%Y%m%dT%H%M%S}.{:03d}Z",
                        fmt::gmtime(std::chrono::system_clock::to_time_t(secs)),
                        (now - secs).count());
    st = base::WriteNewFile(copy, text, 0600);
    if (st || st.error().code() != base::ErrorCode::kAlreadyExists) break;
  }
  if (!st) return base::WrapFail("keep unparsable config", st.error());
  logx::Print(fmt::format("[config] config.toml could not be parsed; kept a copy as {}",
                          copy.string()));
  copies = InvalidCopies(path);
  for (size_t i = 0; i + kKeptInvalidCopies < copies.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(copies[i], ec);
  }
  return {};
}

}  // namespace

namespace internal {

base::Result<Decoded> Decode(std::string_view text, Config start) {
  toml::table table;
  try {
    table = toml::parse(text, std::string_view("config.toml"));
  } catch (const toml::parse_error& e) {
    return base::Fail(fmt::format("toml: line {}: {}", e.source().begin.line, e.description()),
                      base::ErrorCode::kInvalidArgument);
  }
  Decoded out{std::move(start), {}, {}};
  struct Bad {
    uint32_t line;
    std::string_view key;
    base::Error error;
  };
  std::vector<Bad> bad;
  for (const Key& k : Keys()) {
    const toml::node* n = table.get(k.name);
    if (n == nullptr) continue;
    if (auto st = DecodeKey(*n, k, out.cfg); !st) {
      bad.push_back({n->source().begin.line, k.name, st.error()});
    }
  }
  // In the order the file has them, so the first reported is the first a
  // reader of the file meets.
  std::stable_sort(bad.begin(), bad.end(), [](const Bad& a, const Bad& b) { return a.line < b.line; });
  for (Bad& b : bad) {
    out.bad_keys.emplace_back(b.key);
    if (!out.first_error) out.first_error = std::move(b.error);
  }
  return out;
}

base::Status DecodeInto(std::string_view text, Config& cfg) {
  auto decoded = Decode(text, cfg);
  if (!decoded) return base::Fail(decoded.error());
  if (decoded->first_error) return base::Fail(*decoded->first_error);
  cfg = std::move(decoded->cfg);
  return {};
}

}  // namespace internal

std::string Render(const Config& c) {
  std::string out = "# vornami configuration\n\n";
  auto line = [&](std::string_view key, std::string_view value) {
    out += fmt::format("{} = {}\n", key, value);
  };
  auto str = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) line(key, TomlQuote(v));
  };
  auto str_unless = [&](std::string_view key, const std::string& v, std::string_view dflt) {
    if (!v.empty() && v != dflt) line(key, TomlQuote(v));
  };
  auto num_unless = [&](std::string_view key, int64_t v, int64_t dflt) {
    if (v != 0 && v != dflt) line(key, fmt::format("{}", v));
  };
  auto num = [&](std::string_view key, int64_t v) {
    if (v != 0) line(key, fmt::format("{}", v));
  };

  str("token", c.Token);
  line("ollama_url", TomlQuote(c.OllamaURL));
  line("config_version", fmt::format("{}", c.ConfigVersion));
  str("model", c.Model);
  line("listen_port", fmt::format("{}", c.ListenPort));
  line("privacy_accepted", Bool(c.PrivacyAccepted));
  line("terms_accepted_use", Bool(c.TermsAcceptedUse));
  line("terms_accepted_give", Bool(c.TermsAcceptedGive));
  str("network_mode", c.NetworkMode);
  num("dashboard_port", c.DashboardPort);
  line("auto_update", Bool(c.AutoUpdate));
  str("github_login", c.GitHubLogin);
  str("user_id", c.UserID);
  str_unless("relay_url", c.RelayURL, DefaultRelayURL());
  str("relay_token", c.RelayToken);
  str("relay_node_id", c.RelayNodeID);
  str("relay_secret", c.RelaySecret);
  str("opus_model", c.OpusModel);
  str("sonnet_model", c.SonnetModel);
  str("haiku_model", c.HaikuModel);
  str("subagent_model", c.SubagentModel);
  str_unless("battery_mode", c.BatteryMode, "pause_serve");
  num("serve_num_ctx", c.ServeNumCtx);
  str("serve_keep_alive", c.ServeKeepAlive);
  str("region", c.Region);
  str("start_mode", c.StartMode);
  str_unless("load_mode", c.LoadMode, "pause_serve");
  if (c.CPULoadThreshold != 0) line("cpu_load_threshold", TomlFloat(c.CPULoadThreshold));
  num_unless("cpu_load_window", c.CPULoadWindow, 3);
  str_unless("gpu_mode", c.GPUMode, "pause_serve");
  num_unless("gpu_vram_margin_mb", c.GPUVRAMMarginMB, 512);
  num_unless("gpu_util_threshold", c.GPUUtilThreshold, 80);
  num_unless("gpu_load_window", c.GPULoadWindow, 2);
  str_unless("swap_mode", c.SwapMode, "pause_serve");
  if (c.SwapThrashMBPerSec != 0 && c.SwapThrashMBPerSec != 10) {
    line("swap_thrash_mb_per_sec", TomlFloat(c.SwapThrashMBPerSec));
  }
  num_unless("swap_load_window", c.SwapLoadWindow, 2);
  if (!c.NiceOllama) line("nice_ollama", "false");
  if (!c.HardwareSurvey) line("hardware_survey", "false");
  str_unless("language", c.Language, systemLanguage());
  if (!c.WebSearchEnabled) line("web_search_enabled", "false");
  str("web_search_tinyfish_api_key", c.WebSearchTinyFishAPIKey);
  str("web_search_brave_api_key", c.WebSearchBraveAPIKey);
  str("searxng_url", c.SearXNGURL);
  if (!c.WebSearchProviders.empty()) {
    line("web_search_providers", ValueText(c, &Config::WebSearchProviders));
  }
  if (c.WebFetchReaderFallback) line("web_fetch_reader_fallback", "true");
  num("session_max_age_days", c.SessionMaxAgeDays);
  num("session_max_count", c.SessionMaxCount);
  num("session_max_total_size_mb", c.SessionMaxTotalSizeMB);
  num("tunnel_idle_timeout_sec", c.TunnelIdleTimeoutSec);
  num("tunnel_reconnect_min_backoff_ms", c.TunnelReconnectMinBackoffMs);
  num("tunnel_reconnect_max_backoff_ms", c.TunnelReconnectMaxBackoffMs);

  const Config defaults;  // the optimizer defaults are all fixed values
  bool changed = false;
  for (const Key& k : OptimizerKeys()) changed = changed || !SameValue(c, defaults, k.member);
  if (changed) {
    out += "\n# Request optimization\n";
    for (const Key& k : OptimizerKeys()) {
      if (k.name == "optimize_tools_max_tools" && c.OptimizeToolsMaxTools == 0) continue;
      line(k.name, ValueText(c, k.member));
    }
  }
  return out;
}

base::Result<Config> Load() {
  Config cfg = DefaultConfig();
  auto path = ConfigPath();
  if (!path) {
    logx::Print(fmt::format("[config] unable to determine config path: {} (using defaults)",
                            path.error().message()));
    return cfg;
  }
  auto data = base::ReadFile(*path);
  if (!data) {
    if (data.error().code() == base::ErrorCode::kNotFound) return cfg;
    return base::WrapFail("read config", data.error());
  }
  auto decoded = internal::Decode(*data, cfg);
  if (!decoded) {
    logx::Print(fmt::format("Warning: failed to parse config.toml: {} (using defaults)",
                            decoded.error().message()));
  } else if (decoded->first_error) {
    logx::Print(fmt::format("Warning: failed to parse config.toml: {} (using defaults)",
                            decoded->first_error->message()));
    logx::Print(fmt::format("[config] config.toml keys with a value of the wrong type: {}",
                            fmt::join(decoded->bad_keys, ", ")));
    // The settings fall back to their defaults, but a typo in one of them
    // must not replace the account and node identity: the next start would
    // register new ones at the relay.
    std::vector<std::string> kept;
    for (const Key& k : CredentialKeys()) {
      if (std::find(decoded->bad_keys.begin(), decoded->bad_keys.end(), k.name) !=
              decoded->bad_keys.end() ||
          SameValue(decoded->cfg, cfg, k.member)) {
        continue;
      }
      std::visit([&](auto ptr) { cfg.*ptr = decoded->cfg.*ptr; }, k.member);
      kept.emplace_back(k.name);
    }
    if (!kept.empty()) {
      logx::Print(fmt::format("[config] kept the account settings of config.toml: {}",
                              fmt::join(kept, ", ")));
    }
  } else {
    cfg = std::move(decoded->cfg);
  }

  auto persist = [&](std::string_view what) {
    if (auto st = Save(cfg); !st) {
      logx::Print(fmt::format("Warning: could not persist {}: {}", what, st.error().message()));
    }
  };
  if (!cfg.Model.empty()) {
    logx::Print(fmt::format(
        "[config] clearing deprecated model={} (the relay assigns model/role from benchmarks)",
        base::Quote(cfg.Model)));
    cfg.Model.clear();
    persist("deprecated-model cleanup");
  }
  if (cfg.NetworkMode.empty() && !cfg.Mode.empty()) {
    std::string old = cfg.Mode;
    if (old == "serve" || old == "both") {
      cfg.NetworkMode = "network";
    } else if (old == "connect") {
      cfg.NetworkMode = "private";
    }
    cfg.Mode.clear();
    logx::Print(fmt::format("[config] migrated mode={} \xE2\x86\x92 network_mode={}",
                            base::Quote(old), base::Quote(cfg.NetworkMode)));
    persist("mode migration");
  }
  if (cfg.NetworkMode == "public") {
    cfg.NetworkMode = "network";
    logx::Print("[config] migrated network_mode=\"public\" \xE2\x86\x92 \"network\"");
    persist("network_mode migration");
  }
  if (cfg.ConfigVersion <= 0) {
    cfg.ConfigVersion = 1;
    persist("config migration");
  }
  return cfg;
}

base::Status Save(Config& cfg, SaveOptions options) {
  std::optional<std::string> existing;
  auto path = ConfigPath();
  if (path) existing = ReadExisting(*path);

  if (options.keep_file_credentials && cfg.RelayToken.empty() && existing) {
    CopyFileCredentials(cfg, *existing);
  }

  auto dir = ConfigDir();
  if (!dir) return base::Fail(dir.error());
  if (auto st = base::EnsureDir(*dir, 0700, /*enforce_mode=*/true); !st) {
    return base::WrapFail("create config dir", st.error());
  }
  if (!path) return base::Fail(path.error());

  if (existing) {
    if (auto st = KeepUnparsable(*path, *existing); !st) return st;
  }
  return base::WriteFileAtomic(*path, Render(cfg), 0600);
}

}  // namespace vornami::config

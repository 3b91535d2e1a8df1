// The user's settings: one record, `Config`, kept in ~/.vornami/config.toml,
// and the relay registration that fills its credentials.
//
// The file holds the relay credentials (account token, node id and secret,
// API keys): it is written 0600 in a 0700 folder, always through a temporary
// file, and never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vornami::httpclient {
class Client;
}

namespace vornami::config {

// One field per TOML key; the comments give the key. Build records with
// DefaultConfig(): the member initialisers hold the fixed defaults, but the
// language, relay URL and default token are only filled there.
struct Config {
  // Core and account
  int64_t ConfigVersion = 1;          // config_version
  std::string Token;                  // token: the user's access token
  std::string OllamaURL = "http://localhost:11434";  // ollama_url
  std::string Model;                  // model: deprecated, cleared by Load
  int64_t ListenPort = 11435;         // listen_port
  bool PrivacyAccepted = false;       // privacy_accepted
  bool TermsAcceptedUse = false;      // terms_accepted_use
  bool TermsAcceptedGive = false;     // terms_accepted_give
  std::string Mode;                   // mode: legacy, read only to migrate
  std::string NetworkMode;            // network_mode: "", private, group, network
  int64_t DashboardPort = 11436;      // dashboard_port
  bool AutoUpdate = true;             // auto_update
  std::string GitHubLogin;            // github_login
  std::string UserID;                 // user_id

  // Model names for the coding agent
  std::string OpusModel;              // opus_model
  std::string SonnetModel;            // sonnet_model
  std::string HaikuModel;             // haiku_model
  std::string SubagentModel;          // subagent_model

  // Pausing and serving
  std::string BatteryMode = "pause_serve";  // battery_mode
  std::string StartMode;              // start_mode
  std::string LoadMode = "pause_serve";  // load_mode
  double CPULoadThreshold = 0;        // cpu_load_threshold
  int64_t CPULoadWindow = 3;          // cpu_load_window
  std::string GPUMode = "pause_serve";  // gpu_mode
  int64_t GPUVRAMMarginMB = 512;      // gpu_vram_margin_mb
  int64_t GPUUtilThreshold = 80;      // gpu_util_threshold
  int64_t GPULoadWindow = 2;          // gpu_load_window
  std::string SwapMode = "pause_serve";  // swap_mode
  double SwapThrashMBPerSec = 10;     // swap_thrash_mb_per_sec
  int64_t SwapLoadWindow = 2;         // swap_load_window
  bool NiceOllama = true;             // nice_ollama
  bool HardwareSurvey = true;         // hardware_survey
  int64_t ServeNumCtx = 0;            // serve_num_ctx
  std::string ServeKeepAlive;         // serve_keep_alive
  std::string Language;               // language
  std::string Region;                 // region

  // Session store and tunnel
  int64_t SessionMaxAgeDays = 0;            // session_max_age_days
  int64_t SessionMaxCount = 0;              // session_max_count
  int64_t SessionMaxTotalSizeMB = 0;        // session_max_total_size_mb
  int64_t TunnelIdleTimeoutSec = 0;         // tunnel_idle_timeout_sec
  int64_t TunnelReconnectMinBackoffMs = 0;  // tunnel_reconnect_min_backoff_ms
  int64_t TunnelReconnectMaxBackoffMs = 0;  // tunnel_reconnect_max_backoff_ms

  // Relay
  std::string RelayURL;               // relay_url
  std::string RelayToken;             // relay_token
  std::string RelayNodeID;            // relay_node_id
  std::string RelaySecret;            // relay_secret

  // Context optimizer (optimize_*)
  bool OptimizeEnabled = true;
  bool OptimizeToolsEnabled = true;
  bool OptimizeToolsStripDescriptions = true;
  bool OptimizeToolsSimplifySchemas = true;
  int64_t OptimizeToolsMaxTools = 0;
  bool OptimizeContextEnabled = true;
  int64_t OptimizeContextMaxTokens = 0;
  int64_t OptimizeContextTruncateToolResults = 8000;
  bool OptimizeContextPruneStale = true;
  bool OptimizeModelEnabled = true;
  bool OptimizeContextShadowEnabled = true;
  int64_t OptimizeContextShadowMaxMB = 10;
  bool OptimizeContextConsolidateReads = true;
  int64_t OptimizeContextStructureMapThreshold = 500;
  bool OptimizeContextCompactErrors = true;
  bool OptimizeContextEnhancedSupersede = true;
  bool OptimizeContextTrimAssistant = true;
  int64_t OptimizeContextTrimAssistantKeep = 6;
  bool OptimizeContextShadowRecovery = true;
  bool OptimizeFormatEnabled = true;
  bool OptimizeFormatMarkdownTables = true;
  bool OptimizeFormatNormalizeWS = true;
  bool OptimizeFormatCollapseRepetition = true;
  bool OptimizeFormatStripComments = true;
  bool OptimizeFormatNormalizeCodeWS = true;
  bool OptimizeFormatHTMLToMarkdown = true;
  bool OptimizeFormatCompressLogs = true;
  bool OptimizeFormatMinifyCSS = true;
  bool OptimizeFormatCompressListings = true;
  bool OptimizeFormatJSONStructural = true;
  bool OptimizeFormatTOON = true;
  bool OptimizeFormatDedupImports = true;
  bool OptimizeBaselineMetrics = false;
  bool OptimizeDedupeToolResults = false;
  bool OptimizePressureTiers = true;
  bool OptimizeToolsConsolidateMCP = true;
  bool OptimizeSystemPromptSectioning = true;

  // Web search
  bool WebSearchEnabled = true;                  // web_search_enabled
  std::string SearXNGURL;                        // searxng_url
  std::vector<std::string> WebSearchProviders;   // web_search_providers
  std::string WebSearchBraveAPIKey;              // web_search_brave_api_key
  std::string WebSearchTinyFishAPIKey;           // web_search_tinyfish_api_key
  bool WebFetchReaderFallback = false;           // web_fetch_reader_fallback

  // Checks made before a service starts; the first failure wins. The mode
  // name changes no rule.
  base::Status Validate(std::string_view mode) const;

  // Whether the terms that `mode` needs were accepted (the privacy notice
  // counts for every mode).
  bool TermsAcceptedForMode(std::string_view mode) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// ---- Defaults and paths ----------------------------------------------------

// A record holding every default. The language follows the locale variables
// of the running process; `token` is DefaultToken() at the time of the call.
// The three letters before the "_" of the network's access tokens.
inline constexpr std::string_view kTokenPrefix = "vnm";

Config DefaultConfig();

// The relay's public API base URL (a build setting).
const std::string& DefaultRelayURL();

// The default access token: a process setting (any thread; a mutex guards
// it), empty until the command line's start-up sets it (usually from
// BuildDefaultToken()).
std::string DefaultToken();
void SetDefaultToken(std::string token);
// The build-time default token (the VORNAMI_DEFAULT_TOKEN build setting;
// empty unless a build sets it: no credential is built in by default).
const std::string& BuildDefaultToken();

// The relay URL rule: https, or plain http to localhost / 127.0.0.1 only
// ("invalid relay_url: %q", "relay_url must use HTTPS: %q"). Every call that
// sends or receives a relay credential checks its URL with this first.
base::Status CheckRelayURL(const std::string& url);

// ~/.vornami; fails only when the home folder is unknown. Creates nothing.
base::Result<std::filesystem::path> ConfigDir();
// ~/.vornami/config.toml
base::Result<std::filesystem::path> ConfigPath();

// English name of the language named by LANG, LC_ALL, LC_MESSAGES or
// LANGUAGE (the first set one), "English" when none is set.
std::string systemLanguage();
// "de_DE.UTF-8" -> "German"; unknown codes -> "English".
std::string langFromLocale(std::string_view locale);

// ---- The file --------------------------------------------------------------

// Reads config.toml over the defaults and migrates old settings (saving the
// file once per applied migration). A missing or unparsable file gives the
// defaults; only an unreadable existing file is an error.
base::Result<Config> Load();

struct SaveOptions {
  // When the record has no relay_token, copy the relay credentials of the
  // existing file into it (so a stale record never erases a registration
  // made meanwhile by another process). Off only where the caller means to
  // clear them (logout).
  bool keep_file_credentials = true;
};

// Writes the whole record in the fixed file layout (values equal to their
// defaults are left out). May change `cfg` (credential copy-back).
base::Status Save(Config& cfg, SaveOptions options = {});

// The file text Save writes for `cfg` (no copy-back, no file access).
std::string Render(const Config& cfg);

// ---- Relay registration ----------------------------------------------------

// Makes sure `relay_token` is set: copies `token`, else registers an account
// at the relay (one request), then saves.
base::Status EnsureRelayToken(const base::Context& ctx, Config& cfg);
// EnsureRelayToken, then registers a node when the id or secret is missing.
base::Status EnsureRelayNode(const base::Context& ctx, Config& cfg);

// POST {base_url}/v1/auth/register -> (api_key, user_id).
base::Result<std::pair<std::string, std::string>> fetchRelayAPIKey(
    const base::Context& ctx, httpclient::Client& client, const std::string& base_url);
// POST {base_url}/v1/nodes/register -> (node_id, secret).
base::Result<std::pair<std::string, std::string>> fetchRelayNode(
    const base::Context& ctx, httpclient::Client& client, const std::string& base_url,
    const std::string& relay_token);

// ---- Acceptance gates ------------------------------------------------------

// The privacy notice (six lines, no final line feed).
std::string PrivacyNoticeText();
// HTML terms the dashboard shows for a mode ("private"; "group"/"network";
// anything else: the general notice).
std::string TermsHTMLForMode(std::string_view mode);

// Loads the configuration and, unless the notice was accepted already (or
// VORNAMI_ACCEPT_PRIVACY accepts it), shows it on `out` and reads the answer
// from `in`; "y"/"yes" accept and save, anything else fails with
// "privacy notice not accepted".
base::Status EnsurePrivacyAccepted(std::istream& in, std::ostream& out);
// VORNAMI_ACCEPT_PRIVACY is 1, y, yes or true (trimmed, any case).
bool privacyAcceptedViaEnv();

// What a start that found no terminal to ask on tells the user; both ways
// it names work on every road that gives it.
inline constexpr std::string_view kPrivacyNoTerminal =
    "privacy notice not yet accepted — re-run in a terminal to read and accept it, or set "
    "VORNAMI_ACCEPT_PRIVACY=1";
// EnsurePrivacyAccepted for a start whose standard input may not be a
// terminal: when it is not (`interactive` false) a refusal carries
// kPrivacyNoTerminal, since nobody could read the notice.
base::Status EnsurePrivacyAcceptedOn(std::istream& in, std::ostream& out, bool interactive);
// Whether the notice stands accepted without asking: on file (or the terms
// of `mode`), or through VORNAMI_ACCEPT_PRIVACY, which is then recorded.
base::Result<bool> PrivacyAcceptedWithoutAsking(std::string_view mode);

}  // namespace vornami::config

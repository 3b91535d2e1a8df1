// `config`: the settings that matter most, grouped, secrets masked; `config
// path`, `config get` (the older JSON settings) and `config reference`.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/internal/user_config.h"
#include "config/config.h"
#include "logx/logx.h"

namespace vornami::cmd {

namespace {

constexpr std::string_view kTinyFishDocs = "https://docs.tinyfish.ai";
constexpr std::string_view kReaderHost = "r.jina.ai";
constexpr std::string_view kSearXNGExample = "https://searx.example.com";

// Prints one aligned row, with a star when the value is non-empty and differs from the reference.
// Both are compared as text: a listen port of 11435 gets no star, 8080 does. Widths are minimums,
// so the 27-character web_search_tinyfish_api_key is printed whole and pushes the rest of its row
// to the right.
void printField(std::ostream& out, std::string_view key, std::string_view value, std::string_view reference,
                std::string_view description) {
  const char* marker = (!value.empty() && value != reference) ? "*" : " ";
  out << fmt::format("  {} {:<20} = {:<30}  # {}\n", marker, key, value, description);
}

// Callers use this to show a readable word for a blank setting; when the same word is also the
// reference, the row stays unstarred.
std::string orDefault(const std::string& v, std::string_view fallback) {
  return v.empty() ? std::string(fallback) : v;
}

// Shows the first 12 characters of a longer token, so one of 20 characters loses its last 8. A
// token of 12 or fewer would be shown whole by that rule, so it becomes a fixed row of stars that
// does not give away its length either.
std::string maskRelayToken(const std::string& token) {
  if (token.empty()) return "(not set)";
  if (token.size() > 12) return token.substr(0, 12) + "...";
  return "******";
}

// Shows four characters of a key of seven or more and replaces the rest with a mark that it is
// set. Six or fewer become stars, since four visible characters would be most of such a key.
std::string maskAPIKey(const std::string& key) {
  if (key.empty()) return "(not set)";
  if (key.size() <= 6) return "******";
  return key.substr(0, 4) + "…(set)";
}

const char* boolText(bool v) { return v ? "true" : "false"; }

// An empty list means the order is chosen automatically and reads "auto", which is also the
// reference value in the listing. Otherwise the order of the list is kept, as in "a, b".
std::string joinProviders(const std::vector<std::string>& list) {
  if (list.empty()) return "auto";
  std::string out;
  for (const auto& p : list) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Loads the settings and resolves the path before writing anything, so a failure leaves no
// half-printed listing. Values reach printField as text, with booleans, numbers and lists
// converted first so they can be compared with the reference texts.
base::Status runConfigShow(Command& cmd, const Args&) {
  auto cfg = config::Load();
  if (!cfg) return base::WrapFail("failed to load config", cfg.error());
  auto path = config::ConfigPath();
  if (!path) return base::Fail(path.error());
  const config::Config& c = *cfg;
  std::ostream& out = cmd.Out();
  auto field = [&out](std::string_view key, std::string_view value, std::string_view reference,
                      std::string_view description) { printField(out, key, value, reference, description); };

  out << fmt::format("Config file: {}\n\n", path->string());
  out << "=== Core ===\n";
  field("relay_url", c.RelayURL, config::DefaultRelayURL(), "Relay server URL");
  field("ollama_url", c.OllamaURL, "http://localhost:11434", "Local Ollama API URL");
  field("model", c.Model, "qwen3.5:9b", "Default model for inference and serving");
  field("listen_port", std::to_string(c.ListenPort), "11435", "Proxy listen port (connect mode)");
  field("dashboard_port", std::to_string(c.DashboardPort), "11436", "Web dashboard port");
  // A blank mode is shown as "(idle)", the same text as the reference, so it counts as unchanged.
  field("mode", orDefault(c.Mode, "(idle)"), "(idle)", "Active mode: connect, serve, both, or idle");

  out << "\n=== Authentication ===\n";
  // Masking happens before the value is handed on, so the full token never enters the output; the
  // API keys below are treated the same way.
  field("relay_token", maskRelayToken(c.RelayToken), "(auto-generated)", "API token for relay auth");
  field("user_id", orDefault(c.UserID, "(not set)"), "", "Stable user ID from relay");
  field("github_login", orDefault(c.GitHubLogin, "(not set)"), "", "GitHub username (set via `vornami login`)");

  out << "\n=== Model Aliases ===\n";
  // The reference for the three aliases is the main model rather than a fixed name. An unset alias
  // shows that model without a star, and so does an alias explicitly set to the same name.
  field("opus_model", orDefault(c.OpusModel, c.Model), c.Model, "Model for claude-opus-4-20250514 requests");
  field("sonnet_model", orDefault(c.SonnetModel, c.Model), c.Model, "Model for claude-sonnet-4-20250514 requests");
  field("haiku_model", orDefault(c.HaikuModel, c.Model), c.Model, "Model for claude-haiku-4-5-20251001 requests");

  out << "\n=== Behavior ===\n";
  field("auto_update", boolText(c.AutoUpdate), "true", "Auto-update binary when new versions are available");
  field("battery_mode", orDefault(c.BatteryMode, "pause_serve"), "pause_serve",
        "On battery: pause_serve, keep_running, or stop_all");

  out << "\n=== Terms Acceptance ===\n";
  field("terms_accepted_use", boolText(c.TermsAcceptedUse), "false", "Accepted terms for connect (use) mode");
  field("terms_accepted_give", boolText(c.TermsAcceptedGive), "false", "Accepted terms for serve (give) mode");

  out << "\n=== Web Search ===\n";
  field("web_search_enabled", boolText(c.WebSearchEnabled), "false", "Enable WebSearch/WebFetch tools");
  field("web_search_providers", joinProviders(c.WebSearchProviders), "auto",
        "Provider chain (auto prefers TinyFish when keyed)");
  field("web_search_tinyfish_api_key", maskAPIKey(c.WebSearchTinyFishAPIKey), "(not set)",
        fmt::format("TinyFish key — recommended primary ({})", kTinyFishDocs));
  field("web_search_brave_api_key", maskAPIKey(c.WebSearchBraveAPIKey), "(not set)",
        "Brave Search API key (optional)");
  field("searxng_url", orDefault(c.SearXNGURL, "(not set)"), "(not set)", "Self-hosted SearXNG base URL (optional)");
  field("web_fetch_reader_fallback", boolText(c.WebFetchReaderFallback), "false",
        "Reader proxy for JS pages — sends URL to a third party");

  out << "\n  Verify search from this host: vornami debug websearch \"<query>\"\n";
  out << fmt::format("\nEdit {} directly to change settings.\n", path->string());
  return {};
}

// ---- the older JSON settings ----

template <class T>
base::Status decodeMember(const nlohmann::json& obj, std::string_view key, T& out) {
  // A missing or null member is no error and leaves `out` as it was, which is how the defaults
  // already in the settings survive a partial file.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The JSON type must match the field exactly, with no conversion. For an integer field 8080
  // fits, while the string "8080" and the fraction 8080.5 are refused with an error naming the
  // found type and the key. Checking first also matters because get would throw on a mismatched
  // string or boolean.
  bool fits = false;
  if constexpr (std::is_same_v<T, std::string>) fits = it->is_string();
  else if constexpr (std::is_same_v<T, bool>) fits = it->is_boolean();
  else fits = it->is_number_integer();
  if (!fits) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into field {}", it->type_name(), key));
  }
  out = it->get<T>();
  return {};
}

// Lays the file's values over those already in `uc`; keys not named here are ignored. Members are
// written one after another, so after an error `uc` may be partly changed and the caller must not
// use it, as LoadUserConfig takes care of by returning the error instead.
base::Status decodeUserConfig(std::string_view text, UserConfig& uc) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before anything else is asked of the document.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("invalid JSON");
  // A file holding just null counts as having no settings, so the defaults stand.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return base::Fail(fmt::format("json: cannot unmarshal {} into a settings object", doc.type_name()));
  // Both groups are checked for shape before any member is read, so a malformed helper group is
  // reported before routing is applied. A null group passes here and is then skipped below, like a
  // missing one.
  for (std::string_view group : {"routing", "helper"}) {
    auto it = doc.find(group);
    if (it != doc.end() && !it->is_null() && !it->is_object()) {
      return base::Fail(fmt::format("json: cannot unmarshal {} into field {}", it->type_name(), group));
    }
  }
  if (auto it = doc.find("routing"); it != doc.end() && it->is_object()) {
    if (auto st = decodeMember(*it, "mode", uc.routing.mode); !st) return st;
  }
  if (auto it = doc.find("helper"); it != doc.end() && it->is_object()) {
    if (auto st = decodeMember(*it, "model", uc.helper.model); !st) return st;
    if (auto st = decodeMember(*it, "port", uc.helper.port); !st) return st;
    if (auto st = decodeMember(*it, "max_parallel", uc.helper.max_parallel); !st) return st;
  }
  // This member sits at the top level, outside both groups, and its status becomes the result of
  // the whole decode.
  return decodeMember(doc, "auto_start", uc.auto_start);
}

// Reads the JSON settings through LoadUserConfig, so the mode printed is the normalised one, for
// example "public" where the file says "shared". Loading comes before the key is examined, so an
// unreadable file is reported even for an unknown key. Indexing args[0] relies on the ExactArgs(1)
// rule set where the command is added.
base::Status runConfigGet(Command& cmd, const Args& args) {
  auto uc = LoadUserConfig();
  if (!uc) return base::WrapFail("load config", uc.error());
  if (args[0] == "mode") {
    cmd.Out() << uc->routing.mode << "\n";
    return {};
  }
  return base::Fail(fmt::format("unknown config key {}", base::Quote(args[0])));
}

// ---- the template ----

// "# key = value", the comment lined up near the fiftieth column.
std::string templateLine(std::string_view key, std::string_view value, std::string_view comment) {
  // The left part is padded to 48 characters and never cut. "# listen_port = 11435" has 21, so 27
  // spaces follow before the separator and comment; a longer setting simply moves its comment to
  // the right.
  std::string left = fmt::format("# {} = {}", key, value);
  return fmt::format("{:<48}  # {}\n", left, comment);
}

// Every non-blank line of the template starts with #, so saving it unedited as the config file
// changes no setting. Callers of templateLine supply values already in TOML form: strings carry
// their own quotes, while numbers and booleans stand bare.
std::string buildReference() {
  std::string t;
  t += "\n# vornami configuration — ~/.vornami/config.toml\n#\n";
  t += "# All fields are optional. Defaults are shown in comments.\n";
  t += "# Lines starting with # are ignored.\n\n";

  t += "# --- Core ---\n";
  t += templateLine("relay_url", fmt::format("\"{}\"", config::DefaultRelayURL()), "Relay server URL");
  // This address and the two ports below are written out a second time as reference values in
  // runConfigShow; a changed default has to be changed in both places.
  t += templateLine("ollama_url", "\"http://localhost:11434\"", "Local Ollama API URL");
  t += "# model = \"\"  # leave empty to let the network assign your role/model\n";
  t += templateLine("listen_port", "11435", "Proxy port (connect mode)");
  t += templateLine("dashboard_port", "11436", "Web dashboard port");
  t += templateLine("mode", "\"\"", "Active mode: connect, serve, both, or \"\" (idle)");
  t += "\n# --- Authentication ---\n";
  // The prefix comes from the config code, so the sample follows if the token format changes; the
  // dots are a placeholder.
  t += templateLine("relay_token", fmt::format("\"{}_...\"", config::kTokenPrefix),
                    "API token (auto-generated on first run)");
  t += templateLine("user_id", "\"anon_...\"", "Stable user ID from relay");
  t += templateLine("github_login", "\"\"", "GitHub username (set via vornami login)");
  t += "\n# --- Model Aliases ---\n";
  t += "# Map Claude model names to local Ollama models.\n";
  t += "# When unset, all aliases point to the default model above.\n";
  t += templateLine("opus_model", "\"qwen3.5:9b\"", "Model for claude-opus-4-20250514 requests");
  t += templateLine("sonnet_model", "\"qwen3.5:9b\"", "Model for claude-sonnet-4-20250514 requests");
  t += templateLine("haiku_model", "\"qwen3.5:9b\"", "Model for claude-haiku-4-5-20251001 requests");
  t += "\n# --- Behavior ---\n";
  t += templateLine("auto_update", "true", "Auto-update when new versions available");
  t += templateLine("battery_mode", "\"pause_serve\"", "On battery: pause_serve, keep_running, stop_all");
  t += "#   pause_serve  — stop serving when on battery (default)\n";
  t += "#   keep_running — continue serving on battery\n";
  t += "#   stop_all     — stop all network activity on battery\n";
  t += "\n# --- Smart Pause (auto-pause serving under load) ---\n";
  t += "# Each condition pauses serving when the machine is busy and resumes when clear.\n";
  t += "# Set the *_mode to \"keep_running\" to disable that condition.\n";
  // The load, GPU and swap keys from here on appear only in the template and have no rows in
  // runConfigShow, so a user who wants to see them must look in the config file itself.
  t += templateLine("load_mode", "\"pause_serve\"", "CPU load: pause_serve (default), keep_running");
  t += templateLine("cpu_load_threshold", "0", "0 = auto (CPU count × 0.8); else 1-min load avg");
  t += templateLine("cpu_load_window", "3", "consecutive 30s ticks above threshold before pausing");
  t += templateLine("gpu_mode", "\"pause_serve\"", "GPU load: pause_serve (default), keep_running");
  t += templateLine("gpu_util_threshold", "80", "GPU utilization % above which to consider pausing");
  t += templateLine("gpu_vram_margin_mb", "512", "non-Ollama VRAM (MB) secondary signal (ignored on Apple Silicon)");
  t += templateLine("gpu_load_window", "2", "consecutive 30s ticks above threshold before pausing");
  t += templateLine("swap_mode", "\"pause_serve\"", "Swap thrashing: pause_serve (default), keep_running");
  t += templateLine("swap_thrash_mb_per_sec", "10", "swap-in+out rate (MB/s) above which to consider pausing");
  t += templateLine("swap_load_window", "2", "consecutive 30s ticks above threshold before pausing");
  t += "\n# --- Terms ---\n";
  t += templateLine("terms_accepted_use", "false", "Accepted terms for connect (use) mode");
  t += templateLine("terms_accepted_give", "false", "Accepted terms for serve (give) mode");
  t += "\n# --- Web Search ---\n";
  t += "# Gives the model live WebSearch/WebFetch. Without an API key it uses the\n";
  t += "# key-free DuckDuckGo backends, which are often bot-blocked on datacenter/VPN\n";
  t += "# egress. TinyFish is purpose-built for agents and is the recommended primary.\n";
  t += templateLine("web_search_enabled", "false", "Enable WebSearch/WebFetch tools");
  t += templateLine("web_search_tinyfish_api_key", "\"...\"",
                    fmt::format("TinyFish key ({}) — preferred when set", kTinyFishDocs));
  t += templateLine("web_search_brave_api_key", "\"...\"", "Brave Search API key (optional)");
  t += templateLine("searxng_url", fmt::format("\"{}\"", kSearXNGExample), "Self-hosted SearXNG base URL (optional)");
  t += templateLine("web_search_providers", "[\"tinyfish\", \"ddg_html\"]",
                    "Override provider order (default: auto, TinyFish first when keyed)");
  t += templateLine("web_fetch_reader_fallback", "false",
                    fmt::format("Render JS pages via {} (sends the URL to a third party)", kReaderHost));
  t += "#\n# After setting a key, verify it works from this host:\n";
  t += "#   vornami debug websearch \"your query\"\n\n";
  return t;
}

}  // namespace

UserConfig DefaultUserConfig() { return UserConfig{}; }

// Starts from the defaults and overlays the first settings file found, so a caller gets usable
// values even when there is no home directory or no file. A file that exists but cannot be read or
// decoded is an error, not a reason to fall back.
base::Result<UserConfig> LoadUserConfig() {
  UserConfig uc = DefaultUserConfig();
  const std::filesystem::path home = base::HomeDir();
  if (home.empty()) return uc;
  const std::filesystem::path dir = home / ".vornami";
  auto data = base::ReadFile(dir / "config.json");
  // The second name is tried only when the first does not exist. Any other failure, such as a
  // denied read, is kept and reported, so an unreadable config.json is not silently passed over.
  // Whichever file is found goes through the same JSON decoder.
  if (!data && data.error().code() == base::ErrorCode::kNotFound) data = base::ReadFile(dir / "config.yaml");
  if (!data) {
    // Reached with "not found" only when both names are absent, which is the ordinary case of a
    // user without these settings.
    if (data.error().code() == base::ErrorCode::kNotFound) return uc;
    return base::WrapFail("read config", data.error());
  }
  if (auto st = decodeUserConfig(*data, uc); !st) return base::WrapFail("parse config", st.error());
  // The old name is replaced in memory only; the file is not rewritten, so the message returns at
  // each load until the user edits it. Callers therefore need to handle "public" but not "shared".
  if (uc.routing.mode == "shared") {
    logx::Printf("[config] legacy routing.mode \"shared\" normalised to \"public\" — please update your config.json");
    uc.routing.mode = "public";
  }
  return uc;
}

// The built text begins with a blank line and ends with two newlines; trimming and adding one back
// gives output that starts at the first comment and ends in a single newline.
std::string ConfigReference() {
  std::string t = buildReference();
  return base::TrimSpace(t) + "\n";
}

// The group has a runner of its own, so plain `config` prints the listing while the children added
// below handle the narrower requests.
void AddConfigCommand(Command& root) {
  Command& cfg = root.AddCommand({
      .use = "config",
      .short_help = "Show current configuration",
      .long_help = "Display the current vornami configuration including all fields, their values, and defaults. "
                   "Edit the config file directly to change settings.",
      .run = runConfigShow,
  });
  // The handler asks for the path without loading the settings, so a file with broken contents
  // does not keep the user from finding out where it is.
  cfg.AddCommand({
      .use = "path",
      .short_help = "Print the config file path",
      .run = [](Command& cmd, const Args&) -> base::Status {
        auto path = config::ConfigPath();
        if (!path) return base::Fail(path.error());
        cmd.Out() << path->string() << "\n";
        return {};
      },
  });
  cfg.AddCommand({
      .use = "get <key>",
      .short_help = "Get a configuration value",
      .long_help = "Get a configuration value from ~/.vornami/config.toml.\n\nSupported keys: mode",
      .args = ExactArgs(1),
      .run = runConfigGet,
  });
  // Takes nothing from the user's settings: the template shows built-in defaults and samples, even
  // on a machine that is already configured.
  cfg.AddCommand({
      .use = "reference",
      .short_help = "Print a config file template with all fields documented",
      .run = [](Command& cmd, const Args&) -> base::Status {
        cmd.Out() << ConfigReference();
        return {};
      },
  });
}

}  // namespace vornami::cmd

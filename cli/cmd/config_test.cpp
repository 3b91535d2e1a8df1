/*
 * Runs the `config` command and its subcommands in-process, with a temporary home folder for each
 * run, and compares exit code, output and error text with expected strings. A test puts settings
 * files under `.vornami` in that home, calls runCmd, and matches rows that row() formats the way
 * the command must print them. The plain listing and `path` deal with config.toml, while `get` is
 * tested on config.json and config.yaml. The TempHome must be created before the command runs and
 * stay alive until the paths have been compared.
 */
#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/internal/user_config.h"
#include "cmd/root.h"
#include "config/config.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds copies of the output, so a result stays valid after the streams and the command tree that
// produced it are gone.
struct CmdRun {
  int code = 0;
  std::string out;
  std::string err;
};

// Builds a fresh command tree for each call, so flags parsed in one run cannot carry over to the
// next. The privacy check is replaced by one that succeeds at once, which keeps a test from
// depending on stored consent or on someone answering a prompt. The arguments start at the
// subcommand, with no program name in front.
CmdRun runCmd(const std::vector<std::string>& args) {
  auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
  std::ostringstream out;
  std::ostringstream err;
  // Both streams have to be redirected before Execute; anything printed earlier would miss the
  // strings the tests read.
  root->SetOut(out);
  root->SetErr(err);
  CmdRun r;
  r.code = root->Execute(args);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Rebuilds one line of the listing: the key is filled to 20 columns and the value to 30. These
// widths are minimums, so nothing is cut: "relay_token" gets 9 spaces of filling, while the 24
// characters of "web_search_brave_api_key" push the rest of the row to the right. A changed column
// width in the command has to be matched here. The tests pass '*' for a value that differs from
// the row's reference and a space for one that equals it.
std::string row(char marker, std::string_view key, std::string_view value, std::string_view description) {
  return fmt::format("  {} {:<20} = {:<30}  # {}\n", marker, key, value, description);
}

// No settings file is written, so the rows show what the command falls back to. The marker is part
// of each expected row: a right value with a wrong marker fails as well.
TEST(ConfigCommand, EmptyConfigurationShowsDefaultsWithMarkers) {
  testutil::TempHome home("cfgempty");
  CmdRun r = runCmd({"config"});
  // Stops here on a failed run, since comparing rows would then only bury the error text, which is
  // printed with the failure.
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string path = (home.path() / ".vornami" / "config.toml").string();
  // Anchored at the start, so a line printed ahead of the path, such as a warning on standard
  // output, fails the test.
  EXPECT_TRUE(r.out.starts_with("Config file: " + path + "\n\n=== Core ===\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr(row(' ', "relay_url", config::DefaultRelayURL(), "Relay server URL")));
  EXPECT_THAT(r.out, HasSubstr(row(' ', "listen_port", "11435", "Proxy listen port (connect mode)")));
  // An unset mode is displayed as "(idle)" and still counts as the default, hence the blank
  // marker.
  EXPECT_THAT(r.out, HasSubstr(row(' ', "mode", "(idle)", "Active mode: connect, serve, both, or idle")));
  // Empty reference values: "(not set)" differs from them.
  EXPECT_THAT(r.out, HasSubstr(row('*', "user_id", "(not set)", "Stable user ID from relay")));
  EXPECT_THAT(r.out, HasSubstr(row('*', "relay_token", "(not set)", "API token for relay auth")));
  // The configuration turns web search on; the row's reference says false.
  EXPECT_THAT(r.out, HasSubstr(row('*', "web_search_enabled", "true", "Enable WebSearch/WebFetch tools")));
  EXPECT_THAT(r.out, HasSubstr(row(' ', "web_search_providers", "auto",
                                   "Provider chain (auto prefers TinyFish when keyed)")));
  // Shows the same "(not set)" text as user_id but without a star: for this row the placeholder
  // itself is the reference value.
  EXPECT_THAT(r.out, HasSubstr(row(' ', "web_search_brave_api_key", "(not set)", "Brave Search API key (optional)")));
  // The leading newlines require an empty line between the last row of one section and the next
  // heading.
  EXPECT_THAT(r.out, HasSubstr("\n\n=== Authentication ===\n"));
  // Anchored at the end, so the search hint and the edit hint must come last, in this order, and
  // the closing line must repeat the same path as the first one.
  EXPECT_TRUE(r.out.ends_with("\n\n  Verify search from this host: vornami debug websearch \"<query>\"\n\nEdit " +
                              path + " directly to change settings.\n"))
      << r.out;
}

// Sets values that differ from their references, so the rows checked here carry a star, and covers
// the different ways a secret is shortened. It then searches the whole listing for the unshortened
// secrets, which also catches one that leaks through a row not checked by name.
TEST(ConfigCommand, FullConfigurationMasksSecrets) {
  testutil::TempHome home("cfgfull");
  const std::string relay_token = "vnm_" + std::string(64, 'a');  // 68 characters
  testutil::WriteText(home.path() / ".vornami" / "config.toml",
                      "relay_token = \"" + relay_token + "\"\n"
                      "relay_secret = \"very-secret-value\"\n"
                      "token = \"vnm_accounttokenvalue\"\n"
                      "user_id = \"u_42\"\n"
                      "web_search_brave_api_key = \"abcdef\"\n"
                      "web_search_tinyfish_api_key = \"tf-1234\"\n"
                      "web_search_providers = [\"brave\", \"ddg_html\"]\n"
                      "opus_model = \"big:70b\"\n"
                      "battery_mode = \"stop_all\"\n");
  CmdRun r = runCmd({"config"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A long token is cut to its first 12 characters plus three dots: "vnm_" and 8 of the 64 letters
  // remain.
  EXPECT_THAT(r.out, HasSubstr(row('*', "relay_token", "vnm_aaaaaaaa...", "API token for relay auth")));
  EXPECT_THAT(r.out, HasSubstr(row('*', "user_id", "u_42", "Stable user ID from relay")));
  // This key is replaced entirely by six stars, with no part of it shown.
  EXPECT_THAT(r.out, HasSubstr(row('*', "web_search_brave_api_key", "******", "Brave Search API key (optional)")));
  // This key keeps its first four characters, "tf-1", followed by an ellipsis and "(set)". Only
  // the beginning of the row is matched, so neither the filling after the value nor the
  // description is checked for it.
  EXPECT_THAT(r.out, HasSubstr("  * web_search_tinyfish_api_key = tf-1…(set)"));
  // The TOML array is shown as one string, its entries in file order and joined by a comma and a
  // space.
  EXPECT_THAT(r.out, HasSubstr(row('*', "web_search_providers", "brave, ddg_html",
                                   "Provider chain (auto prefers TinyFish when keyed)")));
  EXPECT_THAT(r.out, HasSubstr(row('*', "opus_model", "big:70b", "Model for claude-opus-4-20250514 requests")));
  EXPECT_THAT(r.out, HasSubstr(row('*', "battery_mode", "stop_all", "On battery: pause_serve, keep_running, or stop_all")));
  // The relay_secret and token values have no expected row above; this loop is their only check.
  // The shortened forms do not trip it, because each search is for a complete value: "tf-1" does
  // not contain "tf-1234".
  for (const std::string& secret : {relay_token, std::string("very-secret-value"), std::string("vnm_accounttokenvalue"),
                                    std::string("abcdef"), std::string("tf-1234")}) {
    EXPECT_THAT(r.out, Not(HasSubstr(secret))) << secret;
  }
}

// Pins the length at which the mask changes form. Up to 12 characters the token becomes six stars,
// whatever its length, since a 12-character prefix would be the entire token. From 13 characters
// on the first 12 are shown: "1234567890123" loses its final 3 and gains three dots.
TEST(ConfigCommand, TokenMasks) {
  struct Case {
    std::string token;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{"abc", "******"},
                                         {"123456789012", "******"},
                                         {"1234567890123", "123456789012..."}}) {
    // A new home for each case, so the config.toml of the previous token cannot be read again.
    testutil::TempHome home("cfgmask");
    // The token is pasted between TOML quotes without escaping, so new cases must avoid quotes and
    // backslashes.
    testutil::WriteText(home.path() / ".vornami" / "config.toml", "relay_token = \"" + c.token + "\"\n");
    CmdRun r = runCmd({"config"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(row('*', "relay_token", c.shown, "API token for relay auth"))) << c.token;
  }
}

// The test writes no config.toml, so the path has to be printed whether or not the file exists.
// The exact comparison also keeps the output to a single bare line that a script can use.
TEST(ConfigCommand, PathPrintsTheFile) {
  testutil::TempHome home("cfgpath");
  CmdRun r = runCmd({"config", "path"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, (home.path() / ".vornami" / "config.toml").string() + "\n");
}

// Runs `get` against combinations of config.json and config.yaml. The table covers the default,
// which file takes precedence, the rewriting of an old mode value, parse failures, and argument
// errors.
TEST(ConfigCommand, GetReadsTheOlderSettings) {
  struct Case {
    std::string name;
    std::string json;  // config.json; "" = absent
    std::string yaml;  // config.yaml; "" = absent
    std::vector<std::string> args;
    int code;
    // On success this is the complete standard output; on failure it is only the start of the
    // error output.
    std::string out_or_err;
    // True when the run must log that an old routing.mode was rewritten. It defaults to false, so
    // the other cases require that this message is absent.
    bool logs_normalised = false;
  };
  // The YAML samples are written in JSON syntax, which YAML accepts. In the precedence case the
  // two files hold different modes, "group" and "private", so the output reveals which one was
  // used. The "shared" case expects "public" and also sets the last field, as this rewrite must be
  // logged.
  const std::vector<Case> cases = {
      {"no files", "", "", {"config", "get", "mode"}, 0, "public\n"},
      {"json", R"({"routing":{"mode":"private"},"extra":1})", "", {"config", "get", "mode"}, 0, "private\n"},
      {"json wins over yaml", R"({"routing":{"mode":"group"}})", R"({"routing":{"mode":"private"}})",
       {"config", "get", "mode"}, 0, "group\n"},
      {"yaml read as json, shared normalised", "", R"({"routing":{"mode":"shared"}})", {"config", "get", "mode"}, 0,
       "public\n", true},
      {"other keys keep the default mode", R"({"helper":{"port":9}})", "", {"config", "get", "mode"}, 0, "public\n"},
      {"malformed", "{not json", "", {"config", "get", "mode"}, 1, "Error: load config: parse config: "},
      {"wrong type", R"({"routing":{"mode":7}})", "", {"config", "get", "mode"}, 1, "Error: load config: parse config: "},
      {"keys are case-sensitive", "", "", {"config", "get", "Mode"}, 1, "Error: unknown config key \"Mode\"\n"},
      // The count is checked before any file is read.
      {"no key", "{not json", "", {"config", "get"}, 1, "Error: accepts 1 arg(s), received 0\n"},
      {"two keys", "{not json", "", {"config", "get", "mode", "x"}, 1, "Error: accepts 1 arg(s), received 2\n"},
  };
  for (const Case& c : cases) {
    // Adds the case name to each failure message; without it a failure in the loop would not tell
    // which row of the table it came from.
    SCOPED_TRACE(c.name);
    testutil::TempHome home("cfgget");
    // An empty string means the file is not created, so this table cannot express a file that
    // exists but is empty.
    if (!c.json.empty()) testutil::WriteText(home.path() / ".vornami" / "config.json", c.json);
    if (!c.yaml.empty()) testutil::WriteText(home.path() / ".vornami" / "config.yaml", c.yaml);
    // Has to be in place before the command runs, or the messages logged while loading would be
    // missed.
    testutil::LogCapture logs;
    CmdRun r = runCmd(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 0) {
      EXPECT_EQ(r.out, c.out_or_err);
    } else {
      // Compares the beginning only, because the parser's own wording follows "parse config: " and
      // should be free to change.
      EXPECT_TRUE(r.err.starts_with(c.out_or_err)) << r.err;
    }
    // Requires exactly one message, not at least one, so loading the settings twice and logging
    // twice would fail.
    EXPECT_EQ(logs.LinesWith("[config] legacy routing.mode").size(), c.logs_normalised ? 1u : 0u) << logs.Text();
  }
}

// A path that exists but cannot be read must end in an error and not be treated like an absent
// file, which would print the default mode. The expected text says "read config", which sets it
// apart from the "parse config" failures of malformed content.
TEST(ConfigCommand, GetFailsOnAnUnreadableFile) {
  testutil::TempHome home("cfgunread");
  fs::create_directories(home.path() / ".vornami" / "config.json");  // a folder cannot be read as a file
  CmdRun r = runCmd({"config", "get", "mode"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: load config: read config: "));
}

// Compares the complete template, including blank lines and the alignment of the trailing
// comments, so a changed default, key or description has to be updated here too.
TEST(ConfigCommand, ReferenceIsTheDocumentedTemplate) {
  testutil::TempHome home("cfgref");
  CmdRun r = runCmd({"config", "reference"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The default relay URL is taken from the config code, so its line cannot be written out with
  // fixed spacing. The text is filled to 48 columns, and the two spaces that follow put its
  // comment after 50 characters, level with the ollama_url line below. A longer URL would not be
  // cut but would shift the comment.
  const std::string relay = fmt::format("{:<48}", "# relay_url = \"" + config::DefaultRelayURL() + "\"");
  const std::string want =
      "# vornami configuration — ~/.vornami/config.toml\n"
      "#\n"
      "# All fields are optional. Defaults are shown in comments.\n"
      "# Lines starting with # are ignored.\n"
      "\n"
      "# --- Core ---\n" +
      relay +
      "  # Relay server URL\n"
      "# ollama_url = \"http://localhost:11434\"           # Local Ollama API URL\n"
      "# model = \"\"  # leave empty to let the network assign your role/model\n"
      "# listen_port = 11435                             # Proxy port (connect mode)\n"
      "# dashboard_port = 11436                          # Web dashboard port\n"
      "# mode = \"\"                                       # Active mode: connect, serve, both, or \"\" (idle)\n"
      "\n"
      "# --- Authentication ---\n"
      "# relay_token = \"vnm_...\"                         # API token (auto-generated on first run)\n"
      "# user_id = \"anon_...\"                            # Stable user ID from relay\n"
      "# github_login = \"\"                               # GitHub username (set via vornami login)\n"
      "\n"
      "# --- Model Aliases ---\n"
      "# Map Claude model names to local Ollama models.\n"
      "# When unset, all aliases point to the default model above.\n"
      "# opus_model = \"qwen3.5:9b\"                       # Model for claude-opus-4-20250514 requests\n"
      "# sonnet_model = \"qwen3.5:9b\"                     # Model for claude-sonnet-4-20250514 requests\n"
      "# haiku_model = \"qwen3.5:9b\"                      # Model for claude-haiku-4-5-20251001 requests\n"
      "\n"
      "# --- Behavior ---\n"
      "# auto_update = true                              # Auto-update when new versions available\n"
      "# battery_mode = \"pause_serve\"                    # On battery: pause_serve, keep_running, stop_all\n"
      "#   pause_serve  — stop serving when on battery (default)\n"
      "#   keep_running — continue serving on battery\n"
      "#   stop_all     — stop all network activity on battery\n"
      "\n"
      "# --- Smart Pause (auto-pause serving under load) ---\n"
      "# Each condition pauses serving when the machine is busy and resumes when clear.\n"
      "# Set the *_mode to \"keep_running\" to disable that condition.\n"
      "# load_mode = \"pause_serve\"                       # CPU load: pause_serve (default), keep_running\n"
      "# cpu_load_threshold = 0                          # 0 = auto (CPU count × 0.8); else 1-min load avg\n"
      "# cpu_load_window = 3                             # consecutive 30s ticks above threshold before pausing\n"
      "# gpu_mode = \"pause_serve\"                        # GPU load: pause_serve (default), keep_running\n"
      "# gpu_util_threshold = 80                         # GPU utilization % above which to consider pausing\n"
      "# gpu_vram_margin_mb = 512                        # non-Ollama VRAM (MB) secondary signal (ignored on Apple Silicon)\n"
      "# gpu_load_window = 2                             # consecutive 30s ticks above threshold before pausing\n"
      "# swap_mode = \"pause_serve\"                       # Swap thrashing: pause_serve (default), keep_running\n"
      "# swap_thrash_mb_per_sec = 10                     # swap-in+out rate (MB/s) above which to consider pausing\n"
      "# swap_load_window = 2                            # consecutive 30s ticks above threshold before pausing\n"
      "\n"
      "# --- Terms ---\n"
      "# terms_accepted_use = false                      # Accepted terms for connect (use) mode\n"
      "# terms_accepted_give = false                     # Accepted terms for serve (give) mode\n"
      "\n"
      "# --- Web Search ---\n"
      "# Gives the model live WebSearch/WebFetch. Without an API key it uses the\n"
      "# key-free DuckDuckGo backends, which are often bot-blocked on datacenter/VPN\n"
      "# egress. TinyFish is purpose-built for agents and is the recommended primary.\n"
      "# web_search_enabled = false                      # Enable WebSearch/WebFetch tools\n"
      "# web_search_tinyfish_api_key = \"...\"             # TinyFish key (https://docs.tinyfish.ai) — preferred when set\n"
      "# web_search_brave_api_key = \"...\"                # Brave Search API key (optional)\n"
      "# searxng_url = \"https://searx.example.com\"       # Self-hosted SearXNG base URL (optional)\n"
      "# web_search_providers = [\"tinyfish\", \"ddg_html\"]  # Override provider order (default: auto, TinyFish first when keyed)\n"
      "# web_fetch_reader_fallback = false               # Render JS pages via r.jina.ai (sends the URL to a third party)\n"
      "#\n"
      "# After setting a key, verify it works from this host:\n"
      "#   vornami debug websearch \"your query\"\n";
  // Full equality, so extra output before or after the template fails too.
  EXPECT_EQ(r.out, want);
}

}  // namespace
}  // namespace vornami::cmd

/*
 * Checks how the config record is rendered to TOML, saved to disk and loaded back, down to exact
 * bytes, file modes and log lines. Tests typically build a record from DefaultConfig or write raw
 * text, pass it through Save and Load, and compare the file, the returned record and logs_. Render
 * shows the text without a save. Save takes the record by reference and may fill in credentials
 * found in the existing file, which is why many tests set RelayToken first. Load may rewrite the
 * file when it migrates old keys, and falls back to defaults when a value has the wrong type.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "config/config.h"
#include "config/internal/test_env.h"

namespace vornami::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds exact log matching to ConfigEnv, which supplies the config paths, the read and write
// helpers and the captured logs_.
class FileTest : public testing::ConfigEnv {
 protected:
  // Compares whole lines, so a changed word, key order or trailing character makes it return
  // false. Use HasSubstr on an entry of logs_ for a partial match.
  bool Logged(const std::string& line) const {
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }
};

// Exact text of a default record whose one addition is the relay token. Key order and the blank
// line after the header count, because tests compare it byte for byte. It also serves as a valid
// input file and as the prefix of the optimizer block, so a new line written by default must be
// added here too.
constexpr const char* kDefaultWithToken =
    "# vornami configuration\n"
    "\n"
    "ollama_url = \"http://localhost:11434\"\n"
    "config_version = 1\n"
    "listen_port = 11435\n"
    "privacy_accepted = false\n"
    "terms_accepted_use = false\n"
    "terms_accepted_give = false\n"
    "dashboard_port = 11436\n"
    "auto_update = true\n"
    "relay_token = \"rt-123\"\n";

TEST_F(FileTest, SaveDefaultRecordWithOneCredential) {
  Config c = DefaultConfig();
  c.RelayToken = "rt-123";
  ASSERT_TRUE(Save(c).has_value());
  EXPECT_EQ(ReadConfig(), kDefaultWithToken);
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Mode(Dir()), 0700u);
  // A first save finds no earlier file, so there is nothing to keep a copy of and nothing to
  // report.
  EXPECT_TRUE(logs_.empty());
}

TEST_F(FileTest, SaveWritesDefaultTokenWhenSet) {
  SetDefaultToken("abc_00ff");
  Config c = DefaultConfig();
  c.RelayToken = "rt-123";
  std::string text = Render(c);
  // Fixes the position as well as the value: the token line comes straight after the header's
  // blank line and before ollama_url.
  EXPECT_THAT(text, HasSubstr("\n\ntoken = \"abc_00ff\"\nollama_url = "));
  // Undoes the set above so the token does not carry over into tests whose expected text has no
  // token line. The check before it is an EXPECT, so this runs even when that check fails.
  SetDefaultToken("");
}

// The modes are loosened after the file is written, so the save has to correct an existing file
// and folder and cannot rely on the modes it uses when creating them.
TEST_F(FileTest, SaveTightensModesOfOlderFiles) {
  WriteConfig(kDefaultWithToken);
  std::filesystem::permissions(File(), std::filesystem::perms(0644));
  std::filesystem::permissions(Dir(), std::filesystem::perms(0755));
  Config c = Load().value();
  c.ListenPort = 9000;
  ASSERT_TRUE(Save(c).has_value());
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Mode(Dir()), 0700u);
  // Nothing but the file itself is left in the folder (no temporary files).
  size_t entries = std::distance(std::filesystem::directory_iterator(Dir()),
                                 std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1u);
}

// The optimizer keys are written as a block: one value off its default brings out the others at
// their defaults too. Here two differ, the pressure tiers and the assistant keep count of 4, yet
// the whole list is expected.
TEST_F(FileTest, OptimizerBlockWhenAnyKeyDiffers) {
  Config c = DefaultConfig();
  c.RelayToken = "rt-123";
  c.OptimizePressureTiers = false;
  c.OptimizeContextTrimAssistantKeep = 4;
  std::string block =
      "\n# Request optimization\n"
      "optimize_enabled = true\n"
      "optimize_tools_enabled = true\n"
      "optimize_tools_strip_descriptions = true\n"
      "optimize_tools_simplify_schemas = true\n"
      "optimize_context_enabled = true\n"
      "optimize_context_max_tokens = 0\n"
      "optimize_context_truncate_tool_results = 8000\n"
      "optimize_context_prune_stale = true\n"
      "optimize_model_enabled = true\n"
      "optimize_context_shadow_enabled = true\n"
      "optimize_context_shadow_max_mb = 10\n"
      "optimize_context_compact_errors = true\n"
      "optimize_context_enhanced_supersede = true\n"
      "optimize_context_trim_assistant = true\n"
      "optimize_context_trim_assistant_keep = 4\n"
      "optimize_context_shadow_recovery = true\n"
      "optimize_context_consolidate_reads = true\n"
      "optimize_context_structure_map_threshold = 500\n"
      "optimize_format_enabled = true\n"
      "optimize_format_markdown_tables = true\n"
      "optimize_format_normalize_ws = true\n"
      "optimize_format_collapse_repetition = true\n"
      "optimize_format_strip_comments = true\n"
      "optimize_format_normalize_code_ws = true\n"
      "optimize_format_html_to_markdown = true\n"
      "optimize_format_compress_logs = true\n"
      "optimize_format_minify_css = true\n"
      "optimize_format_compress_listings = true\n"
      "optimize_format_json_structural = true\n"
      "optimize_format_toon = true\n"
      "optimize_format_dedup_imports = true\n"
      "optimize_baseline_metrics = false\n"
      "optimize_dedupe_tool_results = false\n"
      "optimize_pressure_tiers = false\n"
      "optimize_tools_consolidate_mcp = true\n"
      "optimize_system_prompt_sectioning = true\n";
  ASSERT_TRUE(Save(c).has_value());
  EXPECT_EQ(ReadConfig(), std::string(kDefaultWithToken) + block);

  // optimize_tools_max_tools appears only when set.
  c.OptimizeToolsMaxTools = 25;
  // The neighbouring lines are part of the match, so this also fixes where the optional key is
  // inserted: between the tools keys and the context keys.
  EXPECT_THAT(Render(c), HasSubstr("optimize_tools_simplify_schemas = true\n"
                                   "optimize_tools_max_tools = 25\n"
                                   "optimize_context_enabled = true\n"));
  Config loaded;
  // Render above touched no file, so the record with the limit of 25 has to be saved before Load
  // can return it.
  ASSERT_TRUE(Save(c).has_value());
  loaded = Load().value();
  EXPECT_EQ(loaded, c);
}

// Floats take their shortest form: 12.0 becomes 12, and large or small values get a signed
// exponent of at least two digits, as in 1e+06 and 2.5e-05. A swap of 10.0 is the default and a
// cpu of 0 is too, so those cases expect no line for them.
TEST_F(FileTest, FloatsGoStyle) {
  struct Case {
    double swap;
    double cpu;
    std::string want;  // the float lines of the file
  } cases[] = {
      {12.0, 0, "swap_thrash_mb_per_sec = 12\n"},
      {10.0, 0.5, "cpu_load_threshold = 0.5\n"},
      {0, 1e6, "cpu_load_threshold = 1e+06\n"},
      {2.5e-5, 75, "cpu_load_threshold = 75\nswap_thrash_mb_per_sec = 2.5e-05\n"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    // With its own token the record takes nothing from the file that the previous case left
    // behind.
    cfg.RelayToken = "rt-123";
    cfg.SwapThrashMBPerSec = c.swap;
    cfg.CPULoadThreshold = c.cpu;
    ASSERT_TRUE(Save(cfg).has_value());
    std::string text = ReadConfig();
    std::string lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // The length end - pos + 1 takes in the newline, so the collected lines compare directly
      // with want. This counts on the file ending in a newline.
      std::string line = text.substr(pos, end - pos + 1);
      if (line.starts_with("cpu_load_threshold") || line.starts_with("swap_thrash")) lines += line;
      pos = end + 1;
    }
    EXPECT_EQ(lines, c.want) << c.swap << " " << c.cpu;
    Config back = Load().value();
    // A swap of 0 is not written, so the third case reads back the default 10. A cpu of 0 is not
    // written either, but its default is 0 and it comes back unchanged.
    EXPECT_EQ(back.SwapThrashMBPerSec, c.swap == 0 ? 10.0 : c.swap);
    EXPECT_EQ(back.CPULoadThreshold, c.cpu);
  }
}

TEST_F(FileTest, NonFiniteFloatsStayReadable) {
  Config cfg = DefaultConfig();
  cfg.RelayToken = "rt-123";
  cfg.CPULoadThreshold = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(Save(cfg).has_value());
  // TOML spells infinity as a bare lowercase inf. Another spelling would make the file fail to
  // parse, and the settings would then fall back to defaults.
  EXPECT_THAT(ReadConfig(), HasSubstr("cpu_load_threshold = inf\n"));
  Config back = Load().value();
  EXPECT_EQ(back.RelayToken, "rt-123");  // the file still parses
  EXPECT_TRUE(std::isinf(back.CPULoadThreshold));
}

// A line is left out for a value equal to its default and also for an empty or zero value, even
// where the default is something else. Such a value therefore does not survive a round trip:
// DashboardPort 0 is dropped here and loads as 11436.
TEST_F(FileTest, LinesWrittenOnlyWhenTheyDifferFromDefaults) {
  Config c = DefaultConfig();
  c.RelayToken = "rt";
  c.StartMode = "idle";
  c.WebSearchEnabled = false;
  c.WebSearchProviders = {"tinyfish", "ddg_html"};
  c.RelayURL = "";
  c.DashboardPort = 0;
  c.BatteryMode = "stop_all";
  c.GPUUtilThreshold = 0;  // zero is not written either
  c.SessionMaxCount = 20;
  c.TunnelIdleTimeoutSec = 90;
  std::string text = Render(c);
  EXPECT_THAT(text, HasSubstr("start_mode = \"idle\"\n"));
  EXPECT_THAT(text, HasSubstr("web_search_enabled = false\n"));
  EXPECT_THAT(text, HasSubstr("web_search_providers = [\"tinyfish\", \"ddg_html\"]\n"));
  EXPECT_THAT(text, HasSubstr("battery_mode = \"stop_all\"\n"));
  EXPECT_THAT(text, HasSubstr("session_max_count = 20\n"));
  EXPECT_THAT(text, HasSubstr("tunnel_idle_timeout_sec = 90\n"));
  EXPECT_THAT(text, Not(HasSubstr("relay_url")));
  EXPECT_THAT(text, Not(HasSubstr("dashboard_port")));
  EXPECT_THAT(text, Not(HasSubstr("gpu_util_threshold")));
  // The language comes from the environment by default, so an unchanged one must not be pinned in
  // the file.
  EXPECT_THAT(text, Not(HasSubstr("language")));

  ASSERT_TRUE(Save(c).has_value());
  Config back = Load().value();
  EXPECT_EQ(back.StartMode, "idle");
  EXPECT_EQ(back.RelayURL, DefaultRelayURL());  // empty reads back as the default
  EXPECT_EQ(back.DashboardPort, 11436);
  EXPECT_EQ(back.WebSearchProviders, c.WebSearchProviders);

  // The default relay URL is left out even when it is set explicitly, so the file does not tie the
  // user to the current default.
  Config d = DefaultConfig();
  d.RelayURL = DefaultRelayURL();
  EXPECT_THAT(Render(d), Not(HasSubstr("relay_url")));
  d.RelayURL = "http://localhost:8080";
  EXPECT_THAT(Render(d), HasSubstr("relay_url = \"http://localhost:8080\"\n"));
}

TEST_F(FileTest, LanguageFollowsEnvironmentUnlessChosen) {
  // LANG must be set before DefaultConfig is called, because the record takes its language at that
  // moment.
  setenv("LANG", "de_DE.UTF-8", 1);
  Config c = DefaultConfig();
  c.RelayToken = "rt";
  ASSERT_EQ(c.Language, "German");
  ASSERT_TRUE(Save(c).has_value());
  EXPECT_THAT(ReadConfig(), Not(HasSubstr("language")));

  setenv("LANG", "fr_FR", 1);
  // The file was saved under a German environment but holds no language line, so Load derives the
  // language again from the current LANG.
  EXPECT_EQ(Load().value().Language, "French");

  // Korean differs from what LANG=fr_FR gives, so this save writes the line, and the later change
  // to es_ES no longer has an effect.
  c.Language = "Korean";
  ASSERT_TRUE(Save(c).has_value());
  setenv("LANG", "es_ES", 1);
  EXPECT_EQ(Load().value().Language, "Korean");
}

TEST_F(FileTest, StringsUseValidTomlEscapes) {
  Config c = DefaultConfig();
  c.RelayToken = "rt";
  // The literal is split after \x01 because a C++ hex escape takes as many hex digits as follow:
  // unsplit, the f would become part of the number. The bytes c2 85 are U+0085, a control
  // character that must be escaped, while é and 日本 are printable and stay as they are.
  c.Region = "a\"b\\c\nd\te\x01" "f\x7fg\xc2\x85h é 日本";
  // A lone ff byte is not valid UTF-8, which TOML requires. It is written as the replacement
  // character U+FFFD (bytes ef bf bd), so this value changes for good on the first save.
  c.ServeKeepAlive = "bad\xff utf8";
  std::string text = Render(c);
  EXPECT_THAT(text, HasSubstr(
      "region = \"a\\\"b\\\\c\\nd\\te\\u0001f\\u007fg\\u0085h é 日本\"\n"));
  EXPECT_THAT(text, HasSubstr("serve_keep_alive = \"bad\xef\xbf\xbd utf8\"\n"));
  ASSERT_TRUE(Save(c).has_value());
  Config back = Load().value();
  EXPECT_EQ(back.Region, c.Region);
  EXPECT_EQ(back.ServeKeepAlive, "bad\xef\xbf\xbd utf8");
}

TEST_F(FileTest, NonPrintableRunesAreEscapedLikeQuote) {
  struct Case {
    std::string value;
    std::string want;  // the quoted value in the file
  } cases[] = {
      {"a\xc2\xa0" "b", "\"a\\u00a0b\""},              // no-break space
      {"x\xe2\x80\x8b" "y", "\"x\\u200by\""},          // zero-width space
      {"\xef\xbb\xbfz", "\"\\ufeffz\""},               // byte-order mark
      {"p\xe2\x80\xa8q", "\"p\\u2028q\""},             // line separator
      {"t\xf3\xa0\x80\x81", "\"t\\U000e0001\""},       // language tag
      {"\x07\x0b", "\"\\u0007\\u000b\""},              // %q's \a and \v
      {"back\\slash\\x41", "\"back\\\\slash\\\\x41\""},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.RelayToken = "rt";
    cfg.Region = c.value;
    ASSERT_TRUE(Save(cfg).has_value());
    EXPECT_THAT(ReadConfig(), HasSubstr("region = " + c.want + "\n")) << c.want;
    // Checking the text alone would miss an escape that the parser reads differently, so the value
    // must also come back byte for byte.
    EXPECT_EQ(Load().value().Region, c.value) << c.want;
  }
}

// A key that is not written, or not read, comes back at its default and breaks the comparison of
// whole records. That works only for fields set to something other than their default, so give a
// new config key such a value here. Mode and Model stay unset because they are legacy keys that
// Load migrates.
TEST_F(FileTest, EveryKeyRoundTrips) {
  Config c = DefaultConfig();
  // A version above 1 must be kept as it is; the migration raises only values below 1.
  c.ConfigVersion = 3;
  c.Token = "t";
  c.OllamaURL = "http://127.0.0.1:1";
  c.ListenPort = 1;
  c.PrivacyAccepted = c.TermsAcceptedUse = c.TermsAcceptedGive = true;
  c.NetworkMode = "group";
  c.DashboardPort = 2;
  c.AutoUpdate = false;
  c.GitHubLogin = "gh";
  c.UserID = "u";
  c.OpusModel = "o";
  c.SonnetModel = "s";
  c.HaikuModel = "h";
  c.SubagentModel = "sa";
  c.BatteryMode = "keep_running";
  c.StartMode = "idle";
  c.LoadMode = "keep_running";
  c.CPULoadThreshold = 0.75;
  c.CPULoadWindow = 4;
  c.GPUMode = "keep_running";
  c.GPUVRAMMarginMB = 1;
  c.GPUUtilThreshold = 2;
  c.GPULoadWindow = 3;
  c.SwapMode = "keep_running";
  c.SwapThrashMBPerSec = 1.25;
  c.SwapLoadWindow = 5;
  c.NiceOllama = false;
  c.HardwareSurvey = false;
  c.ServeNumCtx = 4096;
  c.ServeKeepAlive = "5m";
  c.Language = "Thai";
  c.Region = "eu";
  c.SessionMaxAgeDays = 1;
  c.SessionMaxCount = 2;
  c.SessionMaxTotalSizeMB = 3;
  c.TunnelIdleTimeoutSec = 4;
  c.TunnelReconnectMinBackoffMs = 5;
  c.TunnelReconnectMaxBackoffMs = 6;
  c.RelayURL = "https://other.example";
  c.RelayToken = "rt";
  c.RelayNodeID = "n";
  c.RelaySecret = "sec";
  c.OptimizeEnabled = false;
  c.OptimizeToolsMaxTools = 7;
  c.OptimizeContextMaxTokens = 8;
  c.OptimizeFormatTOON = false;
  c.OptimizeBaselineMetrics = true;
  c.OptimizeSystemPromptSectioning = false;
  c.WebSearchEnabled = false;
  c.SearXNGURL = "http://sx";
  c.WebSearchProviders = {"brave"};
  c.WebSearchBraveAPIKey = "bk";
  c.WebSearchTinyFishAPIKey = "tk";
  c.WebFetchReaderFallback = true;
  ASSERT_TRUE(Save(c).has_value());
  EXPECT_EQ(Load().value(), c);
}

// A missing file is a normal first start, not an error: Load returns a value, logs nothing and
// leaves the folder uncreated until something is saved.
TEST_F(FileTest, LoadMissingFileGivesDefaultsAndCreatesNothing) {
  auto c = Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, DefaultConfig());
  EXPECT_FALSE(std::filesystem::exists(Dir()));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(FileTest, LoadPartialFileKeepsOtherDefaults) {
  // In TOML a key after a table header belongs to that table, so this relay_token is
  // some_table.relay_token and must not be taken for the account's token. Unknown keys do not stop
  // the load either.
  WriteConfig("listen_port = 9000\nunknown_key = \"x\"\n[some_table]\nrelay_token = \"no\"\n");
  Config want = DefaultConfig();
  want.ListenPort = 9000;
  EXPECT_EQ(Load().value(), want);
  // Float keys take integers; the file is not rewritten when nothing migrates.
  WriteConfig("swap_thrash_mb_per_sec = 12\ncpu_load_threshold = 0.5\n");
  Config c = Load().value();
  EXPECT_EQ(c.SwapThrashMBPerSec, 12.0);
  EXPECT_EQ(c.CPULoadThreshold, 0.5);
  EXPECT_EQ(ReadConfig(), "swap_thrash_mb_per_sec = 12\ncpu_load_threshold = 0.5\n");
}

TEST_F(FileTest, WrongTypeFallsBackToDefaultsButKeepsTheAccount) {
  // Two kinds of bad input. In the first six the syntax is sound but a value has the wrong type,
  // so single keys can still be picked out. The last two, a duplicate key and an unterminated
  // string, are not TOML at all, and nothing can be recovered from them.
  struct Case {
    std::string text;
    bool toml;  // parses as TOML: the well-typed token is kept
  } cases[] = {
      {"relay_token = \"rt\"\nlisten_port = \"9000\"\n", true},
      {"relay_token = \"rt\"\nlisten_port = 9000.5\n", true},
      {"relay_token = \"rt\"\nauto_update = 1\n", true},
      {"relay_token = \"rt\"\nweb_search_providers = [\"a\", 2]\n", true},
      {"relay_token = \"rt\"\nweb_search_providers = \"a\"\n", true},
      {"relay_token = \"rt\"\nmodel = \"old\"\nswap_thrash_mb_per_sec = \"fast\"\n", true},
      {"relay_token = \"rt\"\nlisten_port = 1\nlisten_port = 2\n", false},
      {"relay_token = \"rt\nbroken", false},
  };
  for (const Case& tc : cases) {
    WriteConfig(tc.text);
    // logs_ keeps growing over the loop, and the checks below count its lines and index into it.
    logs_.clear();
    auto c = Load();
    ASSERT_TRUE(c.has_value()) << tc.text;
    Config want = DefaultConfig();
    if (tc.toml) want.RelayToken = "rt";
    // One bad value discards the other settings too. Load still returns a value, so callers see
    // defaults and no error.
    EXPECT_EQ(*c, want) << tc.text;
    EXPECT_EQ(ReadConfig(), tc.text);  // no migration ran on the defaults
    // Three lines when the text is TOML: the warning, the keys of the wrong type and the account
    // keys that were kept. With broken syntax there are no keys to name, so only the warning
    // remains.
    ASSERT_EQ(logs_.size(), tc.toml ? 3u : 1u) << tc.text;
    EXPECT_TRUE(logs_[0].starts_with("Warning: failed to parse config.toml: ")) << logs_[0];
    EXPECT_TRUE(logs_[0].ends_with(" (using defaults)")) << logs_[0];
    if (tc.toml) {
      EXPECT_EQ(logs_[2], "[config] kept the account settings of config.toml: relay_token");
    }
  }
}

// Account keys survive bad values elsewhere, while ordinary settings fall back together, including
// the well-typed ones.
TEST_F(FileTest, ATypoElsewhereKeepsTheAccountAndNamesTheKeys) {
  const std::string text =
      "token = \"abc_user\"\nlisten_port = \"9000\"\nrelay_url = \"https://relay.example.com\"\n"
      "relay_token = \"rt-secret\"\nrelay_node_id = \"node-1\"\nrelay_secret = \"ns-secret\"\n"
      "user_id = \"u-1\"\ngithub_login = \"octo\"\nauto_update = \"yes\"\nnetwork_mode = \"group\"\n";
  WriteConfig(text);
  Config c = Load().value();
  EXPECT_EQ(c.Token, "abc_user");
  EXPECT_EQ(c.RelayURL, "https://relay.example.com");
  EXPECT_EQ(c.RelayToken, "rt-secret");
  EXPECT_EQ(c.RelayNodeID, "node-1");
  EXPECT_EQ(c.RelaySecret, "ns-secret");
  EXPECT_EQ(c.UserID, "u-1");
  EXPECT_EQ(c.GitHubLogin, "octo");
  // The settings themselves are the defaults.
  EXPECT_EQ(c.ListenPort, 11435);
  EXPECT_TRUE(c.AutoUpdate);
  // The file's "group" has the right type, but network_mode is a setting and not part of the
  // account, so it is dropped with the rest.
  EXPECT_EQ(c.NetworkMode, "");
  EXPECT_TRUE(Logged("[config] config.toml keys with a value of the wrong type: listen_port, "
                     "auto_update"));
  EXPECT_THAT(logs_[0], HasSubstr("listen_port"));  // the first in file order
  EXPECT_TRUE(Logged("[config] kept the account settings of config.toml: token, relay_url, "
                     "relay_token, relay_node_id, relay_secret, user_id, github_login"));
  // The messages may name keys but must not contain the token or secret values, since logs can be
  // read or shared apart from the config file.
  for (const auto& line : logs_) {
    for (const char* secret : {"abc_user", "rt-secret", "ns-secret"}) {
      EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
  }

  // The next save keeps the account; the hand-edited file is kept beside.
  ASSERT_TRUE(Save(c).has_value());
  Config back = Load().value();
  EXPECT_EQ(back.RelayToken, "rt-secret");
  EXPECT_EQ(back.RelaySecret, "ns-secret");
  EXPECT_EQ(back.RelayURL, "https://relay.example.com");
}

// Save reads the file itself to recover credentials, so this has to work without a Load before it
// and on a file that does not load cleanly.
TEST_F(FileTest, CopyBackSurvivesATypoElsewhere) {
  WriteConfig("relay_token = \"rt-file\"\nrelay_secret = \"sec-file\"\nlisten_port = \"x\"\n"
              "relay_node_id = 5\n");
  Config stale = DefaultConfig();
  // The record has no token of its own, which is what makes Save look in the file. The recovered
  // values are put into the caller's record as well.
  ASSERT_TRUE(Save(stale).has_value());
  EXPECT_EQ(stale.RelayToken, "rt-file");
  EXPECT_EQ(stale.RelaySecret, "sec-file");
  EXPECT_EQ(stale.RelayNodeID, "");  // of the wrong type itself: not usable
}

// Lists the copies kept of bad config files, oldest first. The timestamps in the names have a
// fixed width, so sorting by name sorts by age, and the bare name config.toml.invalid comes before
// the stamped ones because it is their prefix.
std::vector<std::filesystem::path> InvalidCopies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("config.toml.invalid")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FileTest, UnparsableFileIsKeptBeforeTheFirstSave) {
  // The syntax is sound and only listen_port has the wrong type; that is already enough for the
  // file to count as unparsable and be copied.
  const std::string broken = "relay_token = \"rt-hand-edited\"\nlisten_port = \"oops\"\n";
  WriteConfig(broken);
  Config c = Load().value();
  ASSERT_TRUE(Save(c).has_value());
  auto copies = InvalidCopies(Dir());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0].filename().string(),
              ::testing::MatchesRegex(R"(config\.toml\.invalid\.[0-9]{8}T[0-9]{6}\.[0-9]{3}Z)"));
  EXPECT_EQ(ReadPath(copies[0]), broken);
  // The copy holds the same token as the original, so it needs the same owner-only mode.
  EXPECT_EQ(Mode(copies[0]), 0600u);
  EXPECT_TRUE(Logged("[config] config.toml could not be parsed; kept a copy as " +
                     copies[0].string()));
  // The token was well-typed: it survives the save.
  EXPECT_THAT(ReadConfig(), HasSubstr("relay_token = \"rt-hand-edited\"\n"));
  EXPECT_THAT(ReadConfig(), Not(HasSubstr("oops")));

  // The next save finds a good file and keeps no further copy.
  logs_.clear();
  ASSERT_TRUE(Save(c).has_value());
  EXPECT_TRUE(logs_.empty());
}

TEST_F(FileTest, EveryBadEditKeepsItsOwnCopy) {
  // A copy from an older version under the plain name is never touched.
  std::filesystem::create_directories(Dir());
  std::ofstream(Dir() / "config.toml.invalid") << "legacy";
  std::vector<std::string> edits;
  // Seven edits are two more than the five copies that are kept, so edits 0 and 1 must be gone at
  // the end.
  for (int i = 0; i < 7; ++i) {
    edits.push_back(fmt::format("relay_token = \"rt\"\nlisten_port = \"edit {}\"\n", i));
    WriteConfig(edits.back());
    Config c = Load().value();
    ASSERT_TRUE(Save(c).has_value());
    if (i == 1) {
      auto copies = InvalidCopies(Dir());
      // Checked early, while still under the limit, to show that the second copy does not replace
      // the first.
      ASSERT_EQ(copies.size(), 3u);  // the legacy copy and both edits
      EXPECT_EQ(ReadPath(copies[1]), edits[0]);
      EXPECT_EQ(ReadPath(copies[2]), edits[1]);
    }
  }
  // The same broken text again (a save that failed after its copy) adds none.
  WriteConfig(edits.back());
  Config c = Load().value();
  // If this save added a second copy of edit 6, the oldest kept copy would be pushed out and the
  // stamped ones would be edits 3, 4, 5, 6, 6.
  ASSERT_TRUE(Save(c).has_value());

  auto copies = InvalidCopies(Dir());
  ASSERT_EQ(copies.size(), 6u);  // legacy + the newest five
  EXPECT_EQ(ReadPath(copies[0]), "legacy");
  // The bare copy is at index 0, so the stamped ones run from 1 to 5 and hold edits 2 to 6:
  // copies[1] is edits[2] and copies[5] is edits[6].
  for (size_t i = 1; i < copies.size(); ++i) EXPECT_EQ(ReadPath(copies[i]), edits[i + 1]);
}

TEST_F(FileTest, SaveRemovesTemporariesOfCrashedSaves) {
  WriteConfig(kDefaultWithToken);
  // Saves killed mid-write leave their temporary files, tokens and all.
  for (const char* name : {".config.toml.tmp0123456789abcdef", ".config.toml.tmp00000000deadbeef"}) {
    std::ofstream(Dir() / name) << "relay_token = \"rt-old\"\n";
  }
  Config c = Load().value();
  c.RelayToken.clear();
  // Without this option the cleared token would be copied back from the file. Leftover temporaries
  // matter most at logout, because the old token would live on in them.
  ASSERT_TRUE(Save(c, {.keep_file_credentials = false}).has_value());  // logout
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Dir())) {
    names.push_back(e.path().filename().string());
  }
  // The exact list also shows that a valid file leaves no .invalid copy behind.
  EXPECT_THAT(names, ::testing::ElementsAre("config.toml"));
}

// Renaming a new file onto the config path would replace the link with a regular file and leave
// the user's real file outdated. Save has to write to the link's target instead.
TEST_F(FileTest, SymlinkedFileStaysALink) {
  const auto dotfiles = home_ / "dotfiles";
  std::filesystem::create_directories(dotfiles);
  std::filesystem::create_directories(Dir());
  std::ofstream(dotfiles / "vornami.toml") << kDefaultWithToken;
  // A relative target is resolved from the folder that holds the link, not from the working
  // directory, so Save must resolve it the same way to find the real file.
  std::filesystem::create_symlink("../dotfiles/vornami.toml", File());
  Config c = Load().value();
  c.ListenPort = 9000;
  ASSERT_TRUE(Save(c).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(File()));
  EXPECT_THAT(ReadPath(dotfiles / "vornami.toml"), HasSubstr("listen_port = 9000\n"));
  EXPECT_EQ(Load().value().ListenPort, 9000);
}

// Load upgrades old files and writes the result back at once. The old mode is translated only
// while network_mode is absent: serve and both become network, connect becomes private, and other
// values become empty. If both keys are present, mode stays in the record and the file is not
// touched. Raising the version rewrites the file without a log line.
TEST_F(FileTest, Migrations) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> want_logs;
    std::string want_network_mode;
    std::string want_mode;
    bool rewritten;
  } cases[] = {
      {"model", "relay_token = \"rt\"\nmodel = \"qwen3:8b\"\nnetwork_mode = \"private\"\n",
       {"[config] clearing deprecated model=\"qwen3:8b\" (the relay assigns model/role from "
        "benchmarks)"},
       "private", "", true},
      {"serve", "relay_token = \"rt\"\nmode = \"serve\"\n",
       {"[config] migrated mode=\"serve\" → network_mode=\"network\""}, "network", "", true},
      {"both", "relay_token = \"rt\"\nmode = \"both\"\n",
       {"[config] migrated mode=\"both\" → network_mode=\"network\""}, "network", "", true},
      {"connect", "relay_token = \"rt\"\nmode = \"connect\"\n",
       {"[config] migrated mode=\"connect\" → network_mode=\"private\""}, "private", "", true},
      {"idle", "relay_token = \"rt\"\nmode = \"idle\"\n",
       {"[config] migrated mode=\"idle\" → network_mode=\"\""}, "", "", true},
      {"Serve is case-sensitive", "relay_token = \"rt\"\nmode = \"Serve\"\n",
       {"[config] migrated mode=\"Serve\" → network_mode=\"\""}, "", "", true},
      {"mode beside network_mode", "relay_token = \"rt\"\nmode = \"serve\"\nnetwork_mode = \"group\"\n",
       {}, "group", "serve", false},
      {"public", "relay_token = \"rt\"\nnetwork_mode = \"public\"\n",
       {"[config] migrated network_mode=\"public\" → \"network\""}, "network", "", true},
      {"version", "relay_token = \"rt\"\nconfig_version = 0\n", {}, "", "", true},
      {"three at once", "relay_token = \"rt\"\nmodel = \"m\"\nmode = \"serve\"\nconfig_version = -2\n",
       {"[config] clearing deprecated model=\"m\" (the relay assigns model/role from benchmarks)",
        "[config] migrated mode=\"serve\" → network_mode=\"network\""},
       "network", "", true},
  };
  for (const auto& c : cases) {
    WriteConfig(c.file);
    logs_.clear();
    Config got = Load().value();
    // Compares the whole list, so an extra message fails as well as a missing one, and the order
    // of the migrations is fixed: model first, then mode.
    EXPECT_EQ(logs_, c.want_logs) << c.name;
    EXPECT_EQ(got.NetworkMode, c.want_network_mode) << c.name;
    EXPECT_EQ(got.Mode, c.want_mode) << c.name;
    EXPECT_EQ(got.Model, "") << c.name;
    EXPECT_EQ(got.ConfigVersion, 1) << c.name;
    std::string text = ReadConfig();
    if (!c.rewritten) {
      EXPECT_EQ(text, c.file) << c.name;
      continue;
    }
    // The rewritten file holds the migrated record and no legacy keys.
    Config expect = got;
    // The file must equal the rendering of the returned record, so what the caller holds and what
    // is on disk agree right after the migration.
    EXPECT_EQ(text, Render(expect)) << c.name;
    // The leading newline anchors the match at the start of a line; without it, "network_mode ="
    // would match too.
    EXPECT_THAT(text, Not(HasSubstr("\nmode =")));
    EXPECT_THAT(text, Not(HasSubstr("model =")));
    EXPECT_THAT(text, HasSubstr("config_version = 1\n"));
    // An empty network_mode is not written, so there is no line to look for in those cases.
    if (!c.want_network_mode.empty()) {
      EXPECT_THAT(text, HasSubstr("network_mode = \"" + c.want_network_mode + "\"\n"));
    }
  }
}

// The record's own relay token decides: if it is empty, the empty credential fields are filled
// from the file; if it is set, the file's credentials are ignored.
TEST_F(FileTest, CredentialCopyBack) {
  const std::string file =
      "relay_token = \"rt-file\"\nrelay_node_id = \"node-file\"\nrelay_secret = \"sec-file\"\n"
      "user_id = \"user-file\"\ngithub_login = \"login-file\"\n";

  // A stale record without credentials keeps those stored meanwhile.
  WriteConfig(file);
  Config stale = DefaultConfig();
  stale.ListenPort = 9000;
  ASSERT_TRUE(Save(stale).has_value());
  EXPECT_EQ(stale.RelayToken, "rt-file");
  EXPECT_EQ(stale.RelayNodeID, "node-file");
  EXPECT_EQ(stale.RelaySecret, "sec-file");
  EXPECT_EQ(stale.UserID, "user-file");
  EXPECT_EQ(stale.GitHubLogin, "login-file");
  Config back = Load().value();
  // The copied values have to reach the file as well as the caller's record, along with the stale
  // record's own change of the port.
  EXPECT_EQ(back, stale);

  // The record's own values win over the file's, except the token.
  WriteConfig(file);
  Config own = DefaultConfig();
  own.RelayNodeID = "node-own";
  own.GitHubLogin = "login-own";
  ASSERT_TRUE(Save(own).has_value());
  EXPECT_EQ(own.RelayToken, "rt-file");
  EXPECT_EQ(own.RelayNodeID, "node-own");
  EXPECT_EQ(own.RelaySecret, "sec-file");
  EXPECT_EQ(own.GitHubLogin, "login-own");

  // A record with its own token copies nothing.
  WriteConfig(file);
  Config fresh = DefaultConfig();
  fresh.RelayToken = "rt-new";
  ASSERT_TRUE(Save(fresh).has_value());
  // A new token must not be paired with the node id or secret stored for the old one, so the empty
  // fields stay empty.
  EXPECT_EQ(fresh.RelayNodeID, "");
  EXPECT_EQ(ReadConfig(), Render(fresh));
  EXPECT_THAT(ReadConfig(), Not(HasSubstr("node-file")));

  // Logout: the copy-back switched off really clears the credentials.
  WriteConfig(file);
  // Starts from a loaded record, so the credentials are really present and have to be cleared one
  // by one, as the option only stops Save from restoring them.
  Config out = Load().value();
  out.Token.clear();
  out.RelayToken.clear();
  out.RelayNodeID.clear();
  out.RelaySecret.clear();
  out.UserID.clear();
  out.GitHubLogin.clear();
  ASSERT_TRUE(Save(out, {.keep_file_credentials = false}).has_value());
  EXPECT_EQ(out.RelayToken, "");
  std::string text = ReadConfig();
  // Searches the raw text for the values, so a credential left under another key or in a comment
  // would also be found.
  for (const char* v : {"rt-file", "node-file", "sec-file", "user-file", "login-file"}) {
    EXPECT_THAT(text, Not(HasSubstr(v)));
  }
  Config after = Load().value();
  EXPECT_EQ(after.RelayToken, "");
  EXPECT_EQ(after.RelaySecret, "");
}

}  // namespace
}  // namespace vornami::config

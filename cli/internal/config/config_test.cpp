#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/internal/test_env.h"
#include "testutil/matchers.h"

namespace vornami::config {
namespace {

using testing::ConfigEnv;

TEST(LangFromLocale, MapsLanguageCodes) {
  struct Case {
    const char* locale;
    const char* want;
  } cases[] = {
      {"de_DE.UTF-8", "German"},  {"pt_BR", "Portuguese"}, {"C.UTF-8", "English"},
      {"fr", "French"},           {" JA_JP ", "Japanese"}, {"sl_SI.utf8", "Slovenian"},
      {"zh-cn", "English"},       {"de:en", "English"},    {"", "English"},
      {"posix", "English"},       {"xx_XX", "English"},    {"nb_NO", "English"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(langFromLocale(c.locale), c.want) << c.locale;
  }
}

class SystemLanguageTest : public ConfigEnv {};

TEST_F(SystemLanguageTest, FirstSetVariableWins) {
  EXPECT_EQ(systemLanguage(), "English");

  setenv("LC_ALL", "fr_FR.UTF-8", 1);
  setenv("LANGUAGE", "de", 1);
  EXPECT_EQ(systemLanguage(), "French");

  // An empty LANG counts as unset.
  setenv("LANG", "", 1);
  EXPECT_EQ(systemLanguage(), "French");

  // A set LANG decides even when it names no known language.
  setenv("LANG", "C", 1);
  EXPECT_EQ(systemLanguage(), "English");
}

TEST_F(SystemLanguageTest, DefaultConfigFollowsEnvironmentAndDefaultToken) {
  Config a = DefaultConfig();
  EXPECT_EQ(a.Language, "English");
  EXPECT_EQ(a.Token, "");
  EXPECT_EQ(a.RelayURL, DefaultRelayURL());

  setenv("LANG", "it_IT.UTF-8", 1);
  SetDefaultToken("abc_0123");
  Config b = DefaultConfig();
  EXPECT_EQ(b.Language, "Italian");
  EXPECT_EQ(b.Token, "abc_0123");
  SetDefaultToken("");
}

TEST(DefaultConfig, FixedDefaults) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.ConfigVersion, 1);
  EXPECT_EQ(c.OllamaURL, "http://localhost:11434");
  EXPECT_EQ(c.ListenPort, 11435);
  EXPECT_EQ(c.DashboardPort, 11436);
  EXPECT_TRUE(c.AutoUpdate);
  EXPECT_EQ(c.BatteryMode, "pause_serve");
  EXPECT_EQ(c.LoadMode, "pause_serve");
  EXPECT_EQ(c.GPUMode, "pause_serve");
  EXPECT_EQ(c.SwapMode, "pause_serve");
  EXPECT_EQ(c.CPULoadWindow, 3);
  EXPECT_EQ(c.GPUVRAMMarginMB, 512);
  EXPECT_EQ(c.GPUUtilThreshold, 80);
  EXPECT_EQ(c.GPULoadWindow, 2);
  EXPECT_EQ(c.SwapThrashMBPerSec, 10.0);
  EXPECT_EQ(c.SwapLoadWindow, 2);
  EXPECT_TRUE(c.NiceOllama);
  EXPECT_TRUE(c.HardwareSurvey);
  EXPECT_EQ(c.OptimizeContextTruncateToolResults, 8000);
  EXPECT_EQ(c.OptimizeContextShadowMaxMB, 10);
  EXPECT_EQ(c.OptimizeContextStructureMapThreshold, 500);
  EXPECT_EQ(c.OptimizeContextTrimAssistantKeep, 6);
  EXPECT_FALSE(c.OptimizeBaselineMetrics);
  EXPECT_FALSE(c.OptimizeDedupeToolResults);
  EXPECT_TRUE(c.WebSearchEnabled);
  EXPECT_FALSE(c.WebFetchReaderFallback);
  EXPECT_TRUE(DefaultRelayURL().starts_with("https://"));
}

TEST(DefaultConfig, PathsUnderHome) {
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(ConfigDir().value(), std::filesystem::path("/home/someone/.vornami"));
  EXPECT_EQ(ConfigPath().value(), std::filesystem::path("/home/someone/.vornami/config.toml"));
}

TEST(Validate, RelayURLRules) {
  struct Case {
    std::string url;
    std::string want;  // empty: passes
  } cases[] = {
      {"https://relay.example.com", ""},
      {"https://relay.example.com:8443/api", ""},
      {"HTTPS://relay.example.com", ""},
      {"http://localhost", ""},
      {"http://localhost:8080", ""},
      {"http://127.0.0.1:9", ""},
      {"HTTP://localhost", ""},
      {"http://user@localhost:1", ""},
      {"http://LOCALHOST", "relay_url must use HTTPS: \"http://LOCALHOST\""},
      {"http://192.168.1.10:8080", "relay_url must use HTTPS: \"http://192.168.1.10:8080\""},
      {"http://relay.example.com", "relay_url must use HTTPS: \"http://relay.example.com\""},
      {"http://localhost.evil.com", "relay_url must use HTTPS: \"http://localhost.evil.com\""},
      {"http://localhost@evil.com", "relay_url must use HTTPS: \"http://localhost@evil.com\""},
      {"http://[::1]:8080", "relay_url must use HTTPS: \"http://[::1]:8080\""},
      {"ftp://localhost", "relay_url must use HTTPS: \"ftp://localhost\""},
      {"relay.example.com", "relay_url must use HTTPS: \"relay.example.com\""},
      {"localhost:8080", "relay_url must use HTTPS: \"localhost:8080\""},
      {"", "invalid relay_url: \"\""},
      {"://relay", "invalid relay_url: \"://relay\""},
      {"http://localhost:abc", "invalid relay_url: \"http://localhost:abc\""},
      {"http://local host", "invalid relay_url: \"http://local host\""},
      {"https://a\nb", "invalid relay_url: \"https://a\\nb\""},
      {"https://ex%zzample.com", "invalid relay_url: \"https://ex%zzample.com\""},
      // Escapes: checked in the path, fragment, user info and host (where
      // only non-ASCII bytes may be escaped); the query is not checked.
      {"https://relay.example.com/%zz", "invalid relay_url: \"https://relay.example.com/%zz\""},
      {"https://relay.example.com/a%2", "invalid relay_url: \"https://relay.example.com/a%2\""},
      {"https://relay.example.com#%zz", "invalid relay_url: \"https://relay.example.com#%zz\""},
      {"relay%zz", "invalid relay_url: \"relay%zz\""},
      {"https://%41.example.com", "invalid relay_url: \"https://%41.example.com\""},
      {"http://local%68ost", "invalid relay_url: \"http://local%68ost\""},
      {"https://u%zz@relay.example.com", "invalid relay_url: \"https://u%zz@relay.example.com\""},
      {"https://us er@relay.example.com", "invalid relay_url: \"https://us er@relay.example.com\""},
      {"https://relay.example.com/a%20b?q=%zz#x%41", ""},
      {"https://caf%C3%A9.example", ""},
      {"https://user:pa$$@relay.example.com", ""},
      {"https://relay.example.com#a\tb", ""},  // the fragment may hold controls
      {"mailto:%zz", "relay_url must use HTTPS: \"mailto:%zz\""},
      {"https://[::1:443", "invalid relay_url: \"https://[::1:443\""},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.RelayToken = "tok";
    cfg.RelayURL = c.url;
    auto st = cfg.Validate("network");
    if (c.want.empty()) {
      EXPECT_THAT(st, testutil::IsOk()) << c.url;
    } else {
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(Validate, TokenAndPorts) {
  struct Case {
    std::string token;
    int64_t listen;
    int64_t dashboard;
    std::string want;
  } cases[] = {
      {"tok", 11435, 11436, ""},
      {"tok", 1, 0, ""},
      {"tok", 65535, 65535, ""},
      {"", 11435, 11436, "relay_token is required. Run `vornami login` to authenticate"},
      // The token is checked before the ports.
      {"", 0, -1, "relay_token is required. Run `vornami login` to authenticate"},
      {"tok", 0, 11436, "invalid listen_port: 0 (must be 1-65535)"},
      {"tok", 70000, 11436, "invalid listen_port: 70000 (must be 1-65535)"},
      {"tok", 11435, -1, "invalid dashboard_port: -1 (must be 1-65535)"},
      {"tok", 11435, 65536, "invalid dashboard_port: 65536 (must be 1-65535)"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.RelayToken = c.token;
    cfg.ListenPort = c.listen;
    cfg.DashboardPort = c.dashboard;
    auto st = cfg.Validate("private");
    if (c.want.empty()) {
      EXPECT_THAT(st, testutil::IsOk());
    } else {
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(Validate, FreshDefaultsNeedRegistration) {
  auto st = DefaultConfig().Validate("network");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "relay_token is required. Run `vornami login` to authenticate");
}

TEST(TermsAcceptedForMode, PerModeFlags) {
  struct Case {
    bool privacy, use, give;
    const char* mode;
    bool want;
  } cases[] = {
      {false, false, false, "idle", false},  {true, false, false, "idle", true},
      {true, false, false, "anything", true}, {false, true, false, "private", true},
      {false, false, true, "private", false}, {false, true, false, "network", false},
      {false, true, true, "network", true},   {false, true, true, "group", true},
      {false, false, true, "group", false},   {false, true, true, "idle", false},
      {false, true, true, "Private", false},  {false, true, true, "", false},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.PrivacyAccepted = c.privacy;
    cfg.TermsAcceptedUse = c.use;
    cfg.TermsAcceptedGive = c.give;
    EXPECT_EQ(cfg.TermsAcceptedForMode(c.mode), c.want)
        << c.mode << " privacy=" << c.privacy << " use=" << c.use << " give=" << c.give;
  }
}

}  // namespace
}  // namespace vornami::config

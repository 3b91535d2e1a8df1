#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "config/config.h"
#include "config/internal/test_env.h"

namespace vornami::config {
namespace {

using ::testing::HasSubstr;

TEST(PrivacyNotice, Text) {
  EXPECT_EQ(PrivacyNoticeText(),
            "The Quorvane routes your LLM inference requests through a relay server. Your "
            "prompts and responses pass through the relay in PLAINTEXT.\n"
            "\n"
            "This means:\n"
            "  - The relay can see your prompts and model responses\n"
            "  - Compute contributors process your prompts on their hardware\n"
            "  - End-to-end encryption is planned for a future release");
}

const std::string kUseTerms =
    "<p style=\"margin-bottom:12px\"><strong>Terms for Using the Network</strong></p>\n"
    "<p style=\"margin-bottom:12px\">When you use the vornami network for inference:</p>\n"
    "<ul style=\"margin:0 0 12px 18px;padding:0;list-style:disc\">\n"
    "<li><strong>Prompts are visible</strong> — your requests and model responses pass through "
    "the relay in plaintext</li>\n"
    "<li><strong>Contributors see prompts</strong> — volunteer nodes process your inference on "
    "their hardware</li>\n"
    "<li><strong>No guarantees</strong> — inference is provided by volunteers on a best-effort "
    "basis; availability and speed may vary</li>\n"
    "<li><strong>Token tracking</strong> — your usage is tracked for fair-use rate limiting</li>\n"
    "</ul>\n"
    "<p style=\"color:#22c55e\">Your files, repos, and working directory never leave your "
    "machine — only LLM prompts are sent to the network.</p>";

const std::string kContributionTerms =
    "<p style=\"margin-bottom:12px\"><strong>Terms for Contributing Compute</strong></p>\n"
    "<p style=\"margin-bottom:12px\">When you contribute compute to the vornami network:</p>\n"
    "<ul style=\"margin:0 0 12px 18px;padding:0;list-style:disc\">\n"
    "<li><strong>Your GPU processes prompts</strong> — other users' inference requests will run "
    "on your hardware</li>\n"
    "<li><strong>You see prompts</strong> — requests pass through your node in plaintext</li>\n"
    "<li><strong>Your hardware first</strong> — you always have priority access to your own node "
    "for personal use</li>\n"
    "<li><strong>Contribution tracking</strong> — tokens served are credited to your account for "
    "priority access when using the network</li>\n"
    "<li><strong>Bandwidth usage</strong> — network traffic will flow through your internet "
    "connection while serving</li>\n"
    "</ul>\n"
    "<p style=\"color:#22c55e\">No personal files or data from your machine are shared — only "
    "the Ollama inference endpoint is exposed to the network.</p>";

const std::string kGeneralNotice =
    "<p style=\"margin-bottom:12px\">Here's what this means for you:</p>\n"
    "<ul style=\"margin:0 0 12px 18px;padding:0;list-style:disc\">\n"
    "<li><strong>Prompts are visible</strong> — your requests and model responses pass through "
    "the relay in plaintext</li>\n"
    "<li><strong>Contributors see prompts</strong> — volunteer nodes process your inference on "
    "their hardware</li>\n"
    "<li><strong>Encryption is coming</strong> — end-to-end encryption is planned for a future "
    "release</li>\n"
    "</ul>\n"
    "<p style=\"color:#22c55e\">Your files, repos, and working directory never leave your "
    "machine — only LLM prompts are sent to the network.</p>";

TEST(TermsHTMLForMode, FragmentPerMode) {
  struct Case {
    const char* mode;
    std::string want;
  } cases[] = {
      {"private", kUseTerms},
      {"group", kUseTerms + kContributionTerms},
      {"network", kUseTerms + kContributionTerms},
      {"Private", kGeneralNotice},
      {"idle", kGeneralNotice},
      {"", kGeneralNotice},
  };
  for (const auto& c : cases) EXPECT_EQ(TermsHTMLForMode(c.mode), c.want) << c.mode;
}

class PrivacyTest : public testing::ConfigEnv {};

const std::string kPrompt = "=== Privacy Notice ===\n\n" + PrivacyNoticeText() +
                            "\n\nDo you accept and wish to continue? [y/N]: ";

TEST_F(PrivacyTest, AnswerDecides) {
  struct Case {
    std::string input;
    bool accepts;
  } cases[] = {
      {"y\n", true},     {"yes\n", true}, {"  YES  \n", true}, {"Y", true},
      {"Yes\r\n", true}, {"yep\n", false}, {"\n", false},      {"", false},
      {"n\n", false},    {"no\nyes\n", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(Dir());
    std::istringstream in(c.input);
    std::ostringstream out;
    auto st = EnsurePrivacyAccepted(in, out);
    EXPECT_EQ(out.str(), kPrompt) << c.input;
    if (c.accepts) {
      EXPECT_TRUE(st.has_value()) << c.input;
      EXPECT_TRUE(Load().value().PrivacyAccepted) << c.input;
    } else {
      ASSERT_FALSE(st.has_value()) << c.input;
      EXPECT_EQ(st.error().message(), "privacy notice not accepted");
      EXPECT_FALSE(std::filesystem::exists(File())) << c.input;
    }
  }
}

TEST_F(PrivacyTest, AlreadyAcceptedAsksNothing) {
  WriteConfig("privacy_accepted = true\nlisten_port = 9000\n");
  std::istringstream in("no\n");
  std::ostringstream out;
  EXPECT_TRUE(EnsurePrivacyAccepted(in, out).has_value());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ReadConfig(), "privacy_accepted = true\nlisten_port = 9000\n");
}

TEST_F(PrivacyTest, AcceptingKeepsOtherSettings) {
  WriteConfig("relay_token = \"rt\"\nlisten_port = 9000\n");
  std::istringstream in("y\n");
  std::ostringstream out;
  ASSERT_TRUE(EnsurePrivacyAccepted(in, out).has_value());
  Config c = Load().value();
  EXPECT_TRUE(c.PrivacyAccepted);
  EXPECT_EQ(c.ListenPort, 9000);
  EXPECT_EQ(c.RelayToken, "rt");
}

TEST_F(PrivacyTest, EnvironmentSwitch) {
  struct Case {
    const char* value;
    bool accepts;
  } cases[] = {
      {"1", true},  {"y", true},   {"yes", true},  {"true", true}, {" TRUE ", true},
      {"Yes", true}, {"on", false}, {"0", false},  {"", false},    {"no", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(Dir());
    setenv("VORNAMI_ACCEPT_PRIVACY", c.value, 1);
    EXPECT_EQ(privacyAcceptedViaEnv(), c.accepts) << c.value;
    std::istringstream in("");  // no terminal answer
    std::ostringstream out;
    auto st = EnsurePrivacyAccepted(in, out);
    EXPECT_EQ(st.has_value(), c.accepts) << c.value;
    EXPECT_EQ(out.str(), c.accepts ? "" : kPrompt) << c.value;
  }
  unsetenv("VORNAMI_ACCEPT_PRIVACY");
  EXPECT_FALSE(privacyAcceptedViaEnv());
}

TEST_F(PrivacyTest, LoadErrorIsReturned) {
  // config.toml is a folder: the file exists but cannot be read.
  std::filesystem::create_directories(File());
  std::istringstream in("y\n");
  std::ostringstream out;
  auto st = EnsurePrivacyAccepted(in, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("read config: "));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace vornami::config

#include "ollama/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::ollama {
namespace {

TEST(ParseVersion, AcceptedForms) {
  struct Case {
    std::string text;
    int major, minor, patch;
  } const cases[] = {
      {"0.12.3", 0, 12, 3},
      {"0.12", 0, 12, 0},
      {"0.12.3-rc1", 0, 12, 3},
      {"1.2.3+build.5", 1, 2, 3},
      {"10.0.100", 10, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseVersion(c.text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Major, c.major);
    EXPECT_EQ(v->Minor, c.minor);
    EXPECT_EQ(v->Patch, c.patch);
    EXPECT_EQ(v->Raw, c.text);
    EXPECT_EQ(v->String(), c.text);
  }
}

TEST(ParseVersion, Errors) {
  struct Case {
    std::string text;
    std::string message;
  } const cases[] = {
      {"1", "invalid version format: \"1\""},
      {"1.2.3.4", "invalid version format: \"1.2.3.4\""},
      {"", "invalid version format: \"\""},
      {"a.2", "invalid major version in \"a.2\": parsing \"a\": invalid syntax"},
      {"1.b", "invalid minor version in \"1.b\": parsing \"b\": invalid syntax"},
      {"1.2.", "invalid patch version in \"1.2.\": parsing \"\": invalid syntax"},
      {"1.2.x-rc1", "invalid patch version in \"1.2.x-rc1\": parsing \"x\": invalid syntax"},
      {"99999999999.1", "invalid major version in \"99999999999.1\": parsing \"99999999999\": "
                        "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseVersion(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(Version, AtLeast) {
  struct Case {
    std::string a, b;
    bool want;
  } const cases[] = {
      {"0.12.3", "0.12.3", true},  {"0.12.3", "0.11.9", true},   {"0.12.3", "0.13.0", false},
      {"1.0.0", "0.99.99", true},  {"0.12.2", "0.12.3", false},  {"0.12.3-rc1", "0.12.3", true},
      {"0.9", "0.10.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ParseVersion(c.a)->AtLeast(*ParseVersion(c.b)), c.want);
  }
}

}  // namespace
}  // namespace vornami::ollama

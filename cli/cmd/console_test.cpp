/*
 * Checks which argument lists count as a tray launch, and that the standard streams still work
 * after the attach function has been called.
 */
#include "cmd/console.h"

#include <gtest/gtest.h>

namespace vornami::cmd {
namespace {

struct TrayCase {
  std::vector<std::string> args;
  bool tray;
};

TEST(IsTrayLaunchTest, FirstNonFlagArgumentDecides) {
  // Only the first argument without a leading dash matters, and the comparison is exact, so "apps"
  // and "APP" fail. In {"--port", "8080", "app"} the deciding argument is "8080".
  const std::vector<TrayCase> cases = {
      {{}, false},
      {{"app"}, true},
      {{"-h", "app"}, true},
      {{"--verbose", "app", "status"}, true},
      {{"help", "app"}, false},
      {{"status"}, false},
      {{"--version"}, false},
      {{"-v", "-x"}, false},
      {{"apps"}, false},
      {{"APP"}, false},
      // A flag's value is an argument like any other.
      {{"--port", "8080", "app"}, false},
      {{"", "app"}, false},
  };
  for (const auto& tc : cases) {
    std::string joined;
    // Brackets make empty arguments visible in a failure message: {"", "app"} appears as [][app].
    for (const auto& a : tc.args) joined += "[" + a + "]";
    EXPECT_EQ(IsTrayLaunch(tc.args), tc.tray) << joined;
  }
}

// Covers both an ordinary command and the tray launch, which returns early. Whether a console was
// attached is not checked, as that depends on how the tests were started.
TEST(AttachParentConsoleTest, KeepsStreamsUsable) {
  AttachParentConsole({"status"});
  AttachParentConsole({"app"});
  EXPECT_GE(std::fputs("", stdout), 0);
}

}  // namespace
}  // namespace vornami::cmd

#include "timingprofile/timingprofile.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vornami::timingprofile {
namespace {

// One process: the environment cases run before Enable, which only the
// tests' reset undoes.
TEST(TimingProfileTest, EnvironmentThenEnable) {
  struct Case {
    const char* value;
    bool want;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"1", true}, Case{"true", true}, Case{"yes", true},
                        Case{"TRUE", false}, Case{"0", false}, Case{"", false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("VORNAMI_TIMING_PROFILE", c.value, 1);
    } else {
      unsetenv("VORNAMI_TIMING_PROFILE");
    }
    EXPECT_EQ(Enabled(), c.want);
  }
  unsetenv("VORNAMI_TIMING_PROFILE");
  Enable();
  EXPECT_TRUE(Enabled());
  ResetForTest();
  EXPECT_FALSE(Enabled());
}

}  // namespace
}  // namespace vornami::timingprofile

// Test fixture: a private HOME (so the files land in a fresh ~/.vornami),
// an optional time zone, and small file helpers.
#pragma once

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::classify::testing {

class ClassifyEnv : public ::testing::Test {
 protected:
  void SetTZ(const char* tz) {
    env_.Set("TZ", tz);
    tzset();
  }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path Dir() const { return home() / ".vornami"; }

  static std::string Read(const std::filesystem::path& p) { return testutil::ReadText(p); }
  static void Write(const std::filesystem::path& p, const std::string& text) {
    testutil::WriteText(p, text);
  }
  static unsigned Mode(const std::filesystem::path& p) { return testutil::FileMode(p); }
  static std::vector<std::string> Entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // Runs after env_ restored TZ, so the C library sees the old zone again.
  struct TZReset {
    ~TZReset() { tzset(); }
  } tz_reset_;
  testutil::ScopedEnv env_;
  testutil::TempHome home_{"classify"};
};

}  // namespace vornami::classify::testing

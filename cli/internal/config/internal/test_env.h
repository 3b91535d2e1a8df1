// Test fixture: a private HOME, no locale variables, captured log lines.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "logx/logx.h"
#include "testutil/temp_dir.h"

namespace vornami::config::testing {

class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    home_dir_.emplace("config");
    home_ = home_dir_->path();
    for (const char* v : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE", "VORNAMI_ACCEPT_PRIVACY"}) {
      unsetenv(v);
    }
    SetDefaultToken("");
    logs_.clear();
    logx::SetSink([this](std::string_view line) {
      // Drop the "YYYY/MM/DD HH:MM:SS " prefix and the line end.
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      logs_.push_back(s);
    });
  }
  void TearDown() override {
    logx::SetSink(nullptr);
    home_dir_.reset();
  }

  std::filesystem::path Dir() const { return home_ / ".vornami"; }
  std::filesystem::path File() const { return Dir() / "config.toml"; }

  void WriteConfig(const std::string& text) {
    std::filesystem::create_directories(Dir());
    std::ofstream(File(), std::ios::binary) << text;
  }
  std::string ReadConfig() const { return ReadPath(File()); }
  static std::string ReadPath(const std::filesystem::path& p) { return testutil::ReadText(p); }
  static unsigned Mode(const std::filesystem::path& p) { return testutil::FileMode(p) & 0777; }

  std::optional<testutil::TempHome> home_dir_;
  std::filesystem::path home_;
  std::vector<std::string> logs_;
};

}  // namespace vornami::config::testing

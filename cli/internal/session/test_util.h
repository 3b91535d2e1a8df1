// Test helpers of the session package: file reads, writes and modes.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testutil/temp_dir.h"

namespace vornami::session::testing {

using testutil::TempDir;

inline std::string Slurp(const std::filesystem::path& p) { return testutil::ReadText(p); }
inline void WriteRaw(const std::filesystem::path& p, const std::string& data) {
  testutil::WriteText(p, data);
}
inline unsigned ModeOf(const std::filesystem::path& p) { return testutil::FileMode(p); }

// Every path under `dir`, relative to it.
inline std::set<std::string> Tree(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(std::filesystem::relative(it->path(), dir).string());
  }
  return out;
}

}  // namespace vornami::session::testing

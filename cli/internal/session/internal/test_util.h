// Test helpers of the session package: file reads, writes and modes.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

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

// One well-formed ledger line (no "\n") with a fixed time.
inline std::string LedgerLine(int64_t seq, const std::string& kind = "content_write") {
  return fmt::format("{{\"seq\":{},\"ts\":\"2026-01-02T03:04:05Z\",\"kind\":\"{}\"}}", seq,
                     kind);
}

// Lines first..last, each ending in "\n".
inline std::string LedgerLines(int64_t first, int64_t last) {
  std::string out;
  for (int64_t i = first; i <= last; ++i) out += LedgerLine(i) + "\n";
  return out;
}

// Every path under `dir` (relative) with its mode and, for files, its bytes:
// two equal snapshots mean an unchanged tree.
inline std::map<std::string, std::string> TreeWithContent(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    std::string value = fmt::format("{:o} ", ModeOf(it->path()));
    if (it->is_symlink()) {
      value += "link";
    } else if (it->is_regular_file()) {
      value += Slurp(it->path());
    } else if (it->is_directory()) {
      value += "dir";
    }
    out[rel] = value;
  }
  return out;
}

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::system_clock::time_point now;
  std::function<std::chrono::system_clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

}  // namespace vornami::session::testing

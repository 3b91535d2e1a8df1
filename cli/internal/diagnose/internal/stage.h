// What Build gathers before it writes the archive.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "diagnose/diagnose.h"

namespace vornami::diagnose {

struct stagedFile {
  std::string name{};
  std::string description{};
  std::string data{};
  bool redacted = false;
  unsigned mode = 0600;
};

// The manifest first, then `files` in order, each a regular file with its
// mode and `mtime`; a partly written file is removed.
base::Status writeTarball(const std::filesystem::path& path, const std::vector<stagedFile>& files,
                          const Manifest& manifest, std::chrono::system_clock::time_point mtime);

std::string describeSessionFile(std::string_view rel);

}  // namespace vornami::diagnose

// The project's files as the local road reads them for a model (projectfs.cpp):
// the Edit pre-flight and the local sub-agents' Read, Glob and Grep. Paths
// come from the model, so every read stays inside the project's folder (the
// proxy's working folder): relative paths are taken from it, symbolic links
// are resolved before the check, and only regular files of at most 2 MiB are
// read (a device, a FIFO or a socket is refused without opening it for
// long). When the project folder is the home folder (or above it), the
// home folder's dot-folders (~/.ssh, ~/.aws, ...) still stay out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vornami::localagent {

inline constexpr size_t kMaxProjectFileBytes = 2 << 20;

// The proxy's working folder.
std::filesystem::path projectRoot();

// `path` (relative ones from `root`) with every symbolic link resolved.
// Fails with "open <path>: <reason>" when it does not exist, or with
// "open <path>: outside the project folder" when it lies outside `root`, or
// "open <path>: private file outside the project" for a home dot-folder.
base::Result<std::filesystem::path> resolveInProject(const std::filesystem::path& root,
                                                     std::string_view path);

// The whole text of a regular file inside `root`; errors name `path` as
// given ("read <path>: not a regular file", "read <path>: larger than 2 MiB").
base::Result<std::string> readProjectFile(const std::filesystem::path& root, std::string_view path);

}  // namespace vornami::localagent

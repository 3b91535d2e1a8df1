// Helpers of the capture writer, visible to its tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/json.h"
#include "capture/capture.h"

namespace vornami::capture::internal {

// The capture id: the first 16 hex digits of SHA-256 over the raw content of
// the body's first user message; without one, `now` in milliseconds.
std::string deriveSessionID(const base::json::RawObject& body,
                            std::chrono::system_clock::time_point now);

// The model as a file-name part: blanks become "_", any other byte outside
// [A-Za-z0-9._-] becomes "-"; empty gives "unknown".
std::string sanitizeModel(std::string_view model);

// "<local start time>_<model>_<first 8 characters of the id>".
std::string FolderName(std::chrono::system_clock::time_point start, std::string_view model,
                       std::string_view id);

// "<os>/<arch>" of this build, as "linux/amd64".
std::string_view Platform();

SessionMetadata BuildSessionMetadata(const MetadataInput& input,
                                     std::chrono::system_clock::time_point now);

}  // namespace vornami::capture::internal

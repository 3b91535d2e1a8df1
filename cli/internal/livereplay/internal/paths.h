// Slash-separated path helpers shared by the snapshot and the resolver.
#pragma once

#include <string>
#include <string_view>

namespace vornami::livereplay {

// Go's path.Clean: "." for an empty path; ".." never climbs above "/".
std::string cleanSlashPath(std::string_view p);

}  // namespace vornami::livereplay

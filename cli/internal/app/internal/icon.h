// The built-in notification icon.
#pragma once

#include <string_view>

namespace vornami::app {

// The PNG bytes of the icon.
std::string_view builtinIcon();

}  // namespace vornami::app

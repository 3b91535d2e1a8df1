// Readers of a request's messages shared by the mitigations and the proxy.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace vornami::mitigations {

// The text of the last message whose role is "user": its content when that
// is a string; the "text" of its text blocks joined by one blank when it is a
// block list; "" otherwise. Earlier user messages are never consulted.
std::string ExtractLastUserText(const std::vector<base::json::Raw>& messages);

}  // namespace vornami::mitigations

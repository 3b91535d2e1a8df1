// Whether a user asks for analysis (explain, review, give an opinion) or for
// a change: a model asked to review must not be nudged into writing code.
#pragma once

#include <string_view>

namespace vornami::intent {

// True when the text asks for analysis rather than action.
bool IsAnalysisRequest(std::string_view text);

}  // namespace vornami::intent

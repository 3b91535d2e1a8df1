// Pieces the check kinds share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "livereplay/records.h"

namespace vornami::livereplay {

// `items` joined with `sep`.
std::string joinScoring(const std::vector<std::string>& items, std::string_view sep);

// A result with the verdict's fields; the tag is dropped on a pass.
CheckResult scoringResult(std::string name, bool passed, std::string_view severity, std::string_view tag,
                          std::string detail);

// A Read call as the read kinds see it.
struct scoringReadCall {
  std::string FilePath{};
  std::string_view Output{};  // points into the run
};

// Calls named exactly "Read" whose input is a JSON object with a text (or
// absent) "file_path", in turn and call order.
std::vector<scoringReadCall> scoringReadCalls(const RunResult& run);

}  // namespace vornami::livereplay

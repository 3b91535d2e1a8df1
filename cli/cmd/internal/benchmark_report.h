// The reports the `benchmark` command prints: one model's result with
// ratings and sizes, and the conversation benchmark's table.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "benchmark/engine.h"
#include "benchmark/result.h"

namespace vornami::cmd {

// "excellent, very fast responses" ... "very slow, may struggle with complex tasks".
std::string_view speedRating(double tokens_per_second);
// "large", "medium", "small" or "minimal".
std::string_view contextSizeWord(int64_t max_context);
// "1023 MB", "1.5 GB".
std::string formatMB(int64_t megabytes);

void printResultReport(std::ostream& out, const benchmark::Result& result, std::string_view path);
void printConversationReport(std::ostream& out, const benchmark::ConversationResult& result);

}  // namespace vornami::cmd

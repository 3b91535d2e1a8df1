// The loop's answers to the meta-tools; see metatools.cpp.
#pragma once

#include <cstdint>

#include "engine/orchestration.h"

namespace vornami::engine {

enum class MetaToolAnswer {
  kNone,      // nothing answered; the loop goes on with the result
  kAnswered,  // an exchange was appended; the loop runs the next pass
  kEndLoop,   // a tool that is neither found nor suggestable: accept as is
};

// One pass's meta-tool answer (only while attempt < MaxRetries).
// `suffix_armed` turns on when a tool is handed out as text.
MetaToolAnswer AnswerMetaTools(const InferenceResult& result, translate::AnthropicRequest& request,
                               const OrchestrationConfig& config, int64_t attempt,
                               bool& suffix_armed);

}  // namespace vornami::engine

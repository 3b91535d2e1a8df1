// The planning spotter: decides, without a model call, whether the latest
// user request deserves a planning pass before the model answers. It looks
// for reasons not to plan (vetoes) first, then adds up weighted signals of
// complexity and compares the score with a threshold. The orchestration loop
// reuses the threshold for its confidence gate.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "optimize/lookups.h"

namespace vornami::translate {
class ContentMemo;
}

namespace vornami::optimize {

struct SpotResult {
  bool ShouldPlan = false;
  int64_t Score = 0;
  // Names of the signals that fired, in table order, or the one veto name.
  std::vector<std::string> Signals{};
  // The cleaned latest user text.
  std::string UserText{};
};

// VORNAMI_PLANNING_THRESHOLD as a whole number when it parses and is at least
// 1, else 3. Read on every call.
int64_t SpotThreshold();

// Scores the last user message of the conversation; `tool_count` is the
// number of tools offered. With `memo`, messages are read from the decoded
// contents it keeps.
SpotResult SpotPlanning(const Messages& messages, size_t tool_count, translate::ContentMemo* memo = nullptr);

// At least one assistant message, and the last user message's raw content
// holds "tool_result" in its double quotes: the model is answering tool
// results rather than a new request.
bool WarmReactiveContinuation(const Messages& messages);

// The last user message's plain text with every system reminder made a
// blank, white-space runs folded to one blank and the ends trimmed; and
// whether it held a reminder. Empty and false when that message has no text.
std::pair<std::string, bool> textForSpotting(const Messages& messages, translate::ContentMemo* memo = nullptr);

}  // namespace vornami::optimize

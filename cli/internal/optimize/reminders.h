// The system-reminder stripper: removes the agent's <system-reminder> blocks
// from user messages. A small input space loses them all; a larger one keeps
// the kinds that carry facts the model needs (project instructions, git
// status, the date, plan mode) as long as each is small against the space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "optimize/config.h"
#include "optimize/lookups.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

class SystemReminderStripper : public Middleware {
 public:
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "SystemReminderStripper"; }
};

// Input spaces from this many tokens on keep the useful reminders.
inline constexpr int64_t kSelectiveReminderTokens = 8000;

// The model's window (ContextWindowTokens, else ContextMaxTokens) minus the
// output reserve (OutputBudgetTokens, else 4096), at least 0; 0 without a
// window.
int64_t availableInputTokens(const OptimizeConfig& cfg);

// A reminder (tags included) survives when it names none of the dropped
// kinds, names a kept kind, and its size (bytes / 4) is at most 40 % of the
// input space.
bool shouldKeepReminder(std::string_view reminder, int64_t input_space);

// Stripped and kept reminders of the user messages' text (tool results are
// not searched); without `selective` every one counts as stripped.
// `contents`, when given, decodes the messages (here and below).
std::pair<int64_t, int64_t> countSystemReminders(const Messages& messages, bool selective,
                                                 int64_t input_space,
                                                 translate::ContentMemo* contents = nullptr);

// A copy whose user messages keep only the reminders shouldKeepReminder
// keeps; runs of three or more line feeds shrink to two, blank text blocks
// go, and text blocks that still hold a reminder move in front of the other
// blocks but behind the tool results. Blocks that did not change keep their
// bytes, changed ones every key but their text.
Messages stripSystemRemindersSelective(Messages messages, int64_t input_space,
                                       translate::ContentMemo* contents = nullptr);

// Runs of three or more line feeds made two, both ends trimmed.
std::string collapseMultipleNewlines(std::string_view text);

}  // namespace vornami::optimize

/*
 * Decides how to answer a tool call that was already made with the same name and input text. Each
 * answered call is appended to a list under its key, and the length of that list alone picks the
 * next reply. The caller has to record a call after asking about it, or the count stays where it
 * is and the replies never escalate.
 */
#include "loopdetect/stall.h"

#include <fmt/format.h>

namespace vornami::loopdetect {

namespace {

std::string stallKey(std::string_view name, std::string_view input) {
  std::string key;
  key.reserve(name.size() + 1 + input.size());
  key.append(name).append("|").append(input);
  return key;
}

}  // namespace

StallTracker NewStallTracker() { return StallTracker{}; }

void StallTracker::Record(std::string_view name, std::string_view input, int turn, std::string output) {
  auto key = stallKey(name, input);
  auto it = calls.find(key);
  // The key is moved into the map only after the lookup has finished with it.
  if (it == calls.end()) it = calls.emplace(std::move(key), std::vector<cachedCall>{}).first;
  it->second.push_back({.turn = turn, .output = std::move(output)});
}

int StallTracker::Count(std::string_view name, std::string_view input) const {
  auto it = calls.find(stallKey(name, input));
  return it == calls.end() ? 0 : static_cast<int>(it->second.size());
}

std::string StallTracker::CachedOutput(std::string_view name, std::string_view input) const {
  auto it = calls.find(stallKey(name, input));
  if (it == calls.end() || it->second.empty()) return {};
  return it->second.back().output;
}

Decision StallTracker::Intervention(std::string_view name, std::string_view input) const {
  auto it = calls.find(stallKey(name, input));
  size_t c = it == calls.end() ? 0 : it->second.size();
  if (c == 0) return {.proceed = true};
  if (c == 1) {
    // The list holds one entry here, so front and back are the same call. A call recorded with
    // turn 0 is reported as turn 1.
    return {.text = it->second.back().output +
                    fmt::format("\n\n[Note: This tool returned the same result in turn {}. Consider trying a "
                                "different search pattern or a different tool.]",
                                it->second.front().turn + 1)};
  }
  // Two recorded calls plus the one being asked about make the 3 in the text.
  if (c == 2) {
    return {.text = "[This exact tool call has been made 3 times. The result will not change. Try: (1) a "
                    "different search pattern, (2) a different tool, or (3) proceed with what you have "
                    "already found.]"};
  }
  return {.text = "[Blocked: identical tool call repeated 4 times. Moving on.]", .block = true};
}

}  // namespace vornami::loopdetect

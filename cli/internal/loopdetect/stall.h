// Memory of one replay run's tool calls, so that a model repeating an
// identical call is told so instead of getting the same answer forever.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vornami::loopdetect {

// What the runner does with a call, from Intervention.
struct Decision {
  std::string text{};    // the answer to give instead of resolving (empty: none)
  bool proceed = false;  // resolve the call normally
  bool block = false;    // the call is refused and the run moves on
};

// Owned by one run and used from its turn loop only: no lock.
class StallTracker {
 public:
  // Appends one answered call; repeats are recorded too, with the text the
  // model was actually given.
  void Record(std::string_view name, std::string_view input, int turn, std::string output);
  // Earlier calls with exactly this name and input text.
  int Count(std::string_view name, std::string_view input) const;
  // The output of the last such call; empty when there was none.
  std::string CachedOutput(std::string_view name, std::string_view input) const;
  // Reads only: the first repeat gets the cached answer with a note, the
  // second a warning, every later one a block.
  Decision Intervention(std::string_view name, std::string_view input) const;

 private:
  struct cachedCall {
    int turn = 0;
    std::string output{};
  };
  // Keyed by name "|" raw input: arguments are compared as sent, so other
  // spacing or key order is a new call.
  std::map<std::string, std::vector<cachedCall>, std::less<>> calls;
};

StallTracker NewStallTracker();

}  // namespace vornami::loopdetect

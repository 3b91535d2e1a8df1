/*
 * Checks how StallTracker's replies escalate and how exact its key is. The first test sends one
 * call through five rounds of asking, comparing and recording, so each round's expectation rests
 * on what the earlier rounds recorded. The second records a single call and probes it with near
 * misses.
 */
#include "loopdetect/stall.h"

#include <gtest/gtest.h>

namespace vornami::loopdetect {
namespace {

// Says turn 1 because the first step below records its call with turn 0.
constexpr std::string_view kNote =
    "\n\n[Note: This tool returned the same result in turn 1. Consider trying a different search pattern "
    "or a different tool.]";
constexpr std::string_view kWarning =
    "[This exact tool call has been made 3 times. The result will not change. Try: (1) a different "
    "search pattern, (2) a different tool, or (3) proceed with what you have already found.]";
constexpr std::string_view kBlock = "[Blocked: identical tool call repeated 4 times. Moving on.]";

// The runner's cycle: ask, answer (resolved or the tracker's text), record
// what the model was given.
TEST(StallTracker, RepeatedCallEscalatesFromNoteToWarningToBlock) {
  auto t = NewStallTracker();
  const std::string name = "Grep", input = R"({"pattern":"retry"})";
  struct Step {
    int turn;
    std::string want_text;
    bool proceed, block;
  };
  // A step's index equals the number of calls recorded before it, which is what Count is checked
  // against. The turns jump from 0 to 2, yet the replies still advance one step at a time: the
  // number of records counts, not the turn.
  const std::vector<Step> steps = {
      {0, "", true, false},
      {2, "src/a.go:3:retry" + std::string(kNote), false, false},
      {3, std::string(kWarning), false, false},
      {4, std::string(kBlock), false, true},
      {5, std::string(kBlock), false, true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.Count(name, input), static_cast<int>(i));
    auto d = t.Intervention(name, input);
    EXPECT_EQ(d.text, steps[i].want_text);
    EXPECT_EQ(d.proceed, steps[i].proceed);
    EXPECT_EQ(d.block, steps[i].block);
    t.Record(name, input, steps[i].turn, d.proceed ? "src/a.go:3:retry" : d.text);
  }
  // Asking changes nothing.
  EXPECT_EQ(t.Count(name, input), 5);
  (void)t.Intervention(name, input);
  EXPECT_EQ(t.Count(name, input), 5);
}

TEST(StallTracker, KeyIsNameAndExactInputText) {
  auto t = NewStallTracker();
  t.Record("Read", R"({"file_path":"a.go"})", 1, "first");
  struct Case {
    std::string name, input;
    int want_count;
  };
  const std::vector<Case> cases = {
      {"Read", R"({"file_path":"a.go"})", 1},
      {"Read", R"({"file_path": "a.go"})", 0},  // other spacing
      {"Glob", R"({"file_path":"a.go"})", 0},   // other tool
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.input);
    EXPECT_EQ(t.Count(c.name, c.input), c.want_count);
    // A key that misses must let the call proceed, and a key that matches must not.
    EXPECT_EQ(t.Intervention(c.name, c.input).proceed, c.want_count == 0);
  }
  EXPECT_EQ(t.CachedOutput("Read", R"({"file_path":"a.go"})"), "first");
  // Nothing was recorded for this input, so the lookup misses and an empty string comes back.
  EXPECT_EQ(t.CachedOutput("Read", "{}"), "");
  auto d = t.Intervention("Read", R"({"file_path":"a.go"})");
  // The call was recorded with turn 1, so the note says turn 2, after the cached text.
  EXPECT_EQ(d.text, "first\n\n[Note: This tool returned the same result in turn 2. Consider trying a "
                    "different search pattern or a different tool.]");
}

}  // namespace
}  // namespace vornami::loopdetect

/*
 * Runs a table of texts through IsAnalysisRequest, covering blank input, letter case, word
 * boundaries and sentences that mix an opinion cue with an action verb.
 */
#include "intent/intent.h"

#include <gtest/gtest.h>

namespace vornami::intent {
namespace {

TEST(IntentTest, IsAnalysisRequest) {
  struct Case {
    const char* text;
    bool want;
  };
  // The mixed rows differ by where the verb stands: "on this refactor" after an opinion cue stays
  // true, while "and then rewrite" is a chained command and turns false.
  const Case cases[] = {
      {"", false},
      {"  \n\t ", false},
      {"Can you explain how the cache works?", true},
      {"Fix the cache and then explain it", false},
      {"What are your thoughts on this refactor?", true},
      {"Review the change and then update the docs", false},
      {"Give me your opinion and then rewrite the code", false},
      {"Give me your opinion, then please rewrite the code", false},
      {"Please prefix these names", false},
      {"please fix the tests", false},
      {"Could you refactor this? I'd like your opinion too", false},
      {"Take a look at main.go", true},
      {"WHAT IS this function doing", true},
      {"what's the purpose of ctx here", true},
      {"is this easy to follow? it touches the build", true},
      {"Implement the parser", false},
      {"hello there", false},
      // "reviewing" is not the whole word "review".
      {"keep reviewing", false},
      {"how easy is it to make it faster", true},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the printed text tells which row
    // failed.
    EXPECT_EQ(IsAnalysisRequest(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vornami::intent

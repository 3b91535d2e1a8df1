#include "testutil/request_check.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/agent_request.h"

namespace vornami::testutil {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kCall =
    R"({"role":"assistant","content":[{"type":"text","text":"Reading."},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a"}}]})";

std::string Body(std::string_view messages, std::string_view extra = "") {
  return fmt::format(R"({{"model":"m"{},"messages":[{}]}})", extra, messages);
}

TEST(RequestCheck, AcceptsPairedCallsAndGeneratedAgentRequests) {
  EXPECT_TRUE(IsValidMessagesRequest(Body(
      fmt::format(R"({{"role":"user","content":"go"}},{},{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t1","content":"x","is_error":true}},{{"type":"text","text":"more"}}]}})", kCall))));
  EXPECT_TRUE(IsValidMessagesRequest(AgentRequest(200 * 1024)));
  EXPECT_TRUE(IsValidMessagesRequest(AgentRequest({.target_bytes = 64 * 1024, .mcp_tools = 90})));
  // Sized to small targets: about the size asked for, and still a whole
  // conversation; from the full request's size up, the same as without it.
  for (size_t target : {1024u, 2048u, 4096u, 8192u}) {
    std::string small = AgentRequest({.target_bytes = target, .fit_small = true});
    EXPECT_TRUE(IsValidMessagesRequest(small)) << target;
    EXPECT_GE(small.size(), target);
    EXPECT_LE(small.size(), target * 3 / 2 + 512) << target;
  }
  EXPECT_EQ(AgentRequest({.target_bytes = 64 * 1024, .fit_small = true}), AgentRequest(64 * 1024));
}

// A replayed session: the request after n turns, whatever the target, holds
// the one before it up to its closing user message.
TEST(RequestCheck, GeneratedSessionGrowsOneTurnAtATime) {
  auto upToLastUser = [](const std::string& body) { return body.substr(0, body.rfind(R"({"role":"user")")); };
  std::string previous;
  for (size_t turns : {1u, 2u, 3u, 40u, 41u}) {
    std::string body = AgentRequest({.target_bytes = 1024, .turns = turns});
    EXPECT_TRUE(IsValidMessagesRequest(body)) << turns;
    size_t calls = 0;
    for (size_t at = body.find(R"("type":"tool_use")"); at != std::string::npos;
         at = body.find(R"("type":"tool_use")", at + 1)) {
      ++calls;
    }
    EXPECT_EQ(calls, turns);
    if (turns == 2 || turns == 41) {
      EXPECT_TRUE(body.starts_with(upToLastUser(previous))) << turns;
    }
    previous = body;
  }
}

TEST(RequestCheck, NamesTheFirstBrokenRule) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::string result = R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"x"}]})";
  const std::vector<Case> cases = {
      {"not an object", "[1]", "not a JSON object"},
      {"no messages", R"({"model":"m"})", "messages is not a non-empty list"},
      {"blank string", Body(R"({"role":"user","content":"  "})"), "messages.0: blank text content"},
      {"empty list", Body(R"({"role":"user","content":[]})"), "messages.0: empty content list"},
      {"blank text block", Body(R"({"role":"user","content":[{"type":"text","text":""}]})"),
       "messages.0.content.0: blank text block"},
      {"bad role", Body(R"({"role":"system","content":"x"})"), "messages.0: role"},
      {"call unanswered", Body(fmt::format(R"({{"role":"user","content":"go"}},{},{{"role":"user","content":"next"}})", kCall)),
       "messages.1: tool_use t1 has no tool_result right after it"},
      {"call last", Body(fmt::format(R"({{"role":"user","content":"go"}},{})", kCall)),
       "the last message's tool_use t1"},
      {"orphan result", Body(result), "tool_result t1 answers no tool_use"},
      {"result behind text",
       Body(fmt::format(R"({},{{"role":"user","content":[{{"type":"text","text":"hi"}},{{"type":"tool_result","tool_use_id":"t1","content":"x"}}]}})", kCall)),
       "tool_result t1 after another block"},
      {"answered twice",
       Body(fmt::format(R"({},{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t1","content":"x"}},{{"type":"tool_result","tool_use_id":"t1","content":"y"}}]}})", kCall)),
       "tool_result t1 answers no tool_use"},
      {"id twice", Body(fmt::format("{},{},{},{}", kCall, result, kCall, result)), "tool_use id t1 used twice"},
      {"duplicate tool names", Body(R"({"role":"user","content":"x"})", R"(,"tools":[{"name":"A"},{"name":"A"}])"),
       "tools.1: name A used twice"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(FindRequestViolation(c.body), HasSubstr(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace vornami::testutil

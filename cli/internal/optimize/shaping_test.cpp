// The whole pipeline over realistic agent requests: whatever the stages cut,
// the request must stay one the Messages API accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "optimize/pipeline.h"
#include "optimize/profiles.h"
#include "optimize/shadow.h"
#include "testutil/agent_request.h"
#include "testutil/request_check.h"
#include "testutil/temp_dir.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using ::testing::Contains;
using ::testing::HasSubstr;

std::string Written(const json::RawObject& body) {
  json::Writer w;
  w.Object(body);
  return w.Take();
}

TEST(AllStages, RequestStaysValid) {
  testutil::ScopedEnv env;
  // Both variables are cleared so that values from the calling shell do not steer the outcome.
  env.Set("VORNAMI_MCP_LEGACY_CONSOLIDATION", std::nullopt);
  env.Set("VORNAMI_REQUEST_TOOL_STEERING", std::nullopt);
  struct Case {
    std::string name;
    std::string model;
    std::string aggressive;
  };
  const std::vector<Case> cases = {
      {"roomy model", "qwen3-coder:30b", ""},
      {"small model", "qwen3:8b", ""},
      {"tiny model", "qwen3:0.6b", ""},
      {"aggressive", "qwen3:8b", "always"},
  };
  for (size_t bytes : {size_t{200} * 1024, size_t{1024} * 1024}) {
    const std::string request = testutil::AgentRequest(
        {.target_bytes = bytes, .mcp_tools = 90});
    // Checks the input first, so that a later failure points at the stages and not at the
    // generated request.
    ASSERT_TRUE(testutil::IsValidMessagesRequest(request));
    // Four cases run at 200 KB and two at 1 MB, six pipeline runs in all.
    for (const auto& c : cases) {
      // At 1 MB the two kinds of shaping suffice; the size is what matters.
      if (bytes > 200 * 1024 && c.name != "small model" && c.name != "aggressive") continue;
      SCOPED_TRACE(c.name + " at " + std::to_string(bytes));
      auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
      ApplyProfile(*cfg, LookupProfile(c.model));
      // Set after the profile, so that the value of the case wins over what the defaults or the
      // profile put there.
      cfg->AggressiveMode = c.aggressive;
      auto p = NewPipeline(cfg);
      p->Shadow = NewShadowStore(cfg->ContextShadowMaxMB);
      // Scanned anew for each case, because Run rewrites the body in place and one case must not
      // feed its shaped body to the next.
      auto body = json::ScanObject(request);
      ASSERT_TRUE(body);
      (*body)["model"] = json::Raw::Trusted(json::Quote(c.model));
      auto trace = p->Run(*body);
      ASSERT_TRUE(trace);
      const std::string out = Written(*body);
      EXPECT_TRUE(testutil::IsValidMessagesRequest(out));
      EXPECT_LT(out.size(), request.size());
      // The request went in with 90 MCP tools, so this holds only if most of them were cut.
      EXPECT_LT(trace->ToolCountAfter, 30);
      // Proof that the intended kind of shaping ran: a deferred section without the aggressive
      // mode, the fired flag with it.
      if (c.aggressive.empty()) {
        EXPECT_THAT(trace->SectionsDeferred, Contains("git_commit"));
      } else {
        EXPECT_TRUE(trace->AggressiveFired);
      }
      EXPECT_THAT(out, HasSubstr("Request_Tool"));
    }
  }
}

}  // namespace
}  // namespace vornami::optimize

/*
 * Tests the pipeline from building to writing back, mostly with small function-driven stages whose
 * effect on the request size is known to the byte. Further tests fix which switches include which
 * stages and in what order, and how drained shadow records end up in the trace and the messages.
 * The last test runs long generated conversations with decoded contents kept and not kept, and
 * demands identical bytes and traces. The fixture captures log lines for the tests that check what
 * is printed; tests that need no log use plain TEST.
 */
#include "optimize/pipeline.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "logx/logx.h"
#include "optimize/profiles.h"
#include "optimize/session_state.h"
#include "optimize/shadow.h"
#include "testutil/agent_request.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Text that does not parse is reported as a failure, yet an empty object is returned so the test
// carries on instead of dereferencing nothing.
json::RawObject Body(std::string_view text) {
  auto obj = json::ScanObject(text);
  EXPECT_TRUE(obj.has_value()) << text;
  return obj ? *obj : json::RawObject{};
}

// Serializes and parses again, so that two bodies compare equal when only white space or key order
// differs. The parse throws if the written text is not valid JSON.
nlohmann::json Semantic(const json::RawObject& obj) {
  json::Writer w;
  w.Object(obj);
  return nlohmann::json::parse(w.str());
}

// The metadata uses spellings such as 1.50, 2e3 and an escaped letter that a decode and encode
// could alter, so a text comparison shows whether the key was passed through untouched. The one
// tool call is answered by the last message.
constexpr std::string_view kRequest = R"({
  "model": "qwen3:8b",
  "max_tokens": 4096,
  "stream": true,
  "metadata": {"user_id": "u-1", "weird": [1.50, 2e3, "\u00e9"]},
  "x_conversation_id": "conv-7",
  "system": [{"type": "text", "text": "You are a coding agent."}],
  "tools": [{"name": "Read", "description": "Reads a file", "input_schema": {"type": "object"}},
            {"name": "Bash", "input_schema": {"type": "object", "properties": {}}}],
  "messages": [
    {"role": "user", "content": "fix the bug"},
    {"role": "assistant", "content": [{"type": "tool_use", "id": "tu_1", "name": "Read",
                                       "input": {"file_path": "main.go"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "tu_1",
                                  "content": "package main"}]}
  ]
})";

// A stage driven by a function, for tests of the pipeline's own steps.
class FuncStage : public Middleware {
 public:
  // `fn` is kept for the stage's lifetime, so anything it captures by reference must live until
  // the pipeline has run.
  FuncStage(std::string name, std::function<base::Status(RequestContext&, OptimizeConfig&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override { return fn_(ctx, cfg); }
  std::string_view Name() const override { return name_; }

 private:
  // Owns the characters behind the view that Name() hands out.
  std::string name_;
  std::function<base::Status(RequestContext&, OptimizeConfig&)> fn_;
};

// Changes the system string's length by `delta` bytes.
base::Status ResizeSystem(RequestContext& ctx, int delta) {
  // Works on the decoded string, so a system prompt sent as a block list, as in kRequest, ends in
  // the failure status instead.
  auto text = json::DecodeString(ctx.System.text());
  if (!text) return base::Fail("system is not a string");
  std::string s = *text;
  if (delta < 0) {
    // The cut must not exceed the length, because the unsigned subtraction would wrap to a huge
    // size.
    s.resize(s.size() - static_cast<size_t>(-delta));
  } else {
    s.append(static_cast<size_t>(delta), 'y');
  }
  // Quoting adds two bytes and no escapes for the letters and digits used here, so the encoded
  // size changes by exactly `delta`.
  ctx.System = json::Raw::Trusted(json::Quote(s));
  return {};
}

std::unique_ptr<Middleware> Stage(std::string name,
                                  std::function<base::Status(RequestContext&, OptimizeConfig&)> fn) {
  return std::make_unique<FuncStage>(std::move(name), std::move(fn));
}

// Collects log lines in `lines_`, with debug output switched on, because the pipeline's messages
// are all debug lines.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetVerbose(true);
    logx::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink captures `this`, so it has to be removed before the fixture is destroyed.
    logx::SetSink(nullptr);
    logx::ReinitForTest();
  }
  // Joins the lines without a separator; meant for substring checks and for testing that nothing
  // was logged.
  std::string Log() const {
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  std::vector<std::string> lines_;
};

TEST_F(PipelineTest, DisabledLeavesTheRequestAlone) {
  auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  cfg->Enabled = false;
  auto p = NewPipeline(cfg);
  json::RawObject body = Body(kRequest);
  const json::RawObject before = body;
  // The null trace comes from the early return, before the body is moved into a context; that is
  // why the body can be compared as a whole afterwards.
  EXPECT_EQ(p->Run(body), nullptr);
  EXPECT_EQ(body, before);
}

TEST_F(PipelineTest, UnchangedRequestKeepsItsMeaningAndUnknownKeys) {
  auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  cfg->ContextShadowRecovery = false;  // the hint on compressed results would be added
  auto p = NewPipeline(cfg);
  json::RawObject body = Body(kRequest);
  const json::RawObject before = body;
  auto trace = p->Run(body);
  ASSERT_NE(trace, nullptr);
  // Messages and tools are decoded and encoded again, so only their meaning is compared. The keys
  // in the loop below must keep their exact text.
  EXPECT_EQ(Semantic(body), Semantic(before));
  for (const char* key : {"metadata", "x_conversation_id", "max_tokens", "stream", "model",
                          "system"}) {
    EXPECT_EQ(body.at(key).text(), before.at(key).text()) << key;
  }
  EXPECT_EQ(trace->TotalBytesSaved, 0);
  // No entries means that no stage made the request smaller; a stage that grew it would show in
  // the zero total above instead.
  EXPECT_TRUE(trace->MWSavings.empty());
  EXPECT_EQ(trace->ToolCountBefore, 2);
  EXPECT_EQ(trace->ToolCountAfter, 2);
  EXPECT_EQ(trace->PressureTier, "low");
  EXPECT_EQ(trace->ContextBudget, 28000);  // the model's profile, set by the curator
  EXPECT_EQ(trace->TotalBytesBefore, trace->TotalBytesAfter);
  // System sizes are those of the encoded JSON text, including brackets, keys and quotes, not of
  // the prompt's characters.
  EXPECT_EQ(trace->SystemBytesBefore,
            static_cast<int64_t>(before.at("system").text().size()));
  EXPECT_EQ(trace->SystemBytesFinal, trace->SystemBytesBefore);
}

// Writing back never adds a key: a message without content, a tool without
// a schema and the API's server tools come back as they were sent.
TEST_F(PipelineTest, WritingBackAddsNoKey) {
  auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  cfg->ContextShadowRecovery = false;  // the hint on compressed results would be added
  auto p = NewPipeline(cfg);
  json::RawObject body = Body(R"({"model":"m",
      "tools":[{"name":"Read","input_schema":{"type":"object"}},{"name":"Ping"},
               {"type":"web_search_20250305","name":"web_search","max_uses":5},
               {"type":"custom","name":"Mine","input_schema":{}}],
      "messages":[{"role":"user","content":"hi"},{"role":"assistant"},{"role":"user","content":null}]})");
  auto trace = p->Run(body);
  ASSERT_NE(trace, nullptr);
  // Absent content and null content are different here: the second message stays without the key
  // and the third keeps its null.
  EXPECT_EQ(body.at("messages").text(),
            R"([{"role":"user","content":"hi"},{"role":"assistant"},{"role":"user","content":null}])");
  // The server tool keeps its type and `max_uses`, while the tool marked "custom" comes back
  // without its type.
  EXPECT_EQ(body.at("tools").text(),
            R"([{"name":"Read","input_schema":{"type":"object"}},{"name":"Ping"},)"
            R"({"type":"web_search_20250305","name":"web_search","max_uses":5},{"name":"Mine","input_schema":{}}])");
  // Both sizes are taken before the lists are encoded for the body, so the dropped "custom" type
  // does not count as a saving.
  EXPECT_EQ(trace->TotalBytesSaved, 0);
}

TEST_F(PipelineTest, UndecodableKeysStayAndDecodedOnesAreReencoded) {
  // Null settings select the built-in ones, and with no stages whatever differs afterwards comes
  // from decoding and writing back alone.
  auto p = Pipeline::WithStages(nullptr, {});
  json::RawObject body = Body(
      R"({"messages":{"not":"a list"},"model":7,
          "tools":[{"name":"Read","input_schema":{},"cache_control":{"type":"ephemeral"},
                    "description":""}]})");
  // Starts out filled to show that Run clears it when it writes no list.
  json::Raw replaced = json::Raw::Trusted("stale");
  auto trace = p->Run(body, nullptr, nullptr, &replaced);
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(body.at("messages").text(), R"({"not":"a list"})");
  EXPECT_TRUE(replaced.empty()) << "nothing was written in the list's place";
  EXPECT_EQ(body.at("model").text(), "7");
  // A tool's extra keys and empty description are dropped on writing back.
  EXPECT_EQ(body.at("tools").text(), R"([{"name":"Read","input_schema":{}}])");
  EXPECT_FALSE(body.contains("system"));

  json::RawObject no_tools = Body(R"({"messages":[{"role":"user","content":"hi","extra":1}]})");
  // Passes the same `replaced` again; this time the list decodes, so the original text is moved
  // into it. The "extra" key is lost in the body but still present there.
  p->Run(no_tools, nullptr, nullptr, &replaced);
  EXPECT_FALSE(no_tools.contains("tools"));
  EXPECT_EQ(no_tools.at("messages").text(), R"([{"role":"user","content":"hi"}])");
  // The list as it was sent comes back for a caller to fall back on.
  EXPECT_EQ(replaced.text(), R"([{"role":"user","content":"hi","extra":1}])");
}

// Follows the encoded size through the stages: 42 at the start, then 32, 27, 27 after the throw,
// 30 after growing, and 23 at the end.
TEST_F(PipelineTest, FailingStageIsLoggedAndTheNextRuns) {
  std::vector<std::unique_ptr<Middleware>> stages;
  stages.push_back(Stage("Shrink10", [](RequestContext& c, OptimizeConfig&) {
    return ResizeSystem(c, -10);
  }));
  stages.push_back(Stage("FailsAfterShrinking5", [](RequestContext& c, OptimizeConfig&) {
    // The cut succeeds before the stage reports failure, to show that partial work stays and is
    // credited to the failing stage.
    EXPECT_TRUE(ResizeSystem(c, -5));
    return base::Status(base::Fail("no luck"));
  }));
  stages.push_back(Stage("Throws", [](RequestContext&, OptimizeConfig&) -> base::Status {
    throw std::runtime_error("boom");
  }));
  stages.push_back(Stage("Grows3", [](RequestContext& c, OptimizeConfig&) {
    return ResizeSystem(c, 3);
  }));
  stages.push_back(Stage("Shrink7", [](RequestContext& c, OptimizeConfig&) {
    return ResizeSystem(c, -7);
  }));
  stages.push_back(Stage("Nothing", [](RequestContext&, OptimizeConfig&) {
    return base::Status();
  }));
  auto p = Pipeline::WithStages(nullptr, std::move(stages));
  json::RawObject body = Body(R"({"system":"0123456789012345678901234567890123456789"})");
  auto trace = p->Run(body);
  ASSERT_NE(trace, nullptr);

  EXPECT_THAT(Log(), HasSubstr("[optimize] FailsAfterShrinking5 failed: no luck (continuing)"));
  EXPECT_THAT(Log(), HasSubstr("[optimize] Throws failed: boom (continuing)"));
  // Only stages that shrank the request appear, in run order. The entries add up to 22, which is 3
  // more than the total saved, because the growth is not listed.
  EXPECT_THAT(trace->MWSavings,
              ElementsAre(MWSaving{"Shrink10", 10}, MWSaving{"FailsAfterShrinking5", 5},
                          MWSaving{"Shrink7", 7}));
  EXPECT_EQ(trace->TotalBytesBefore, 42);
  EXPECT_EQ(trace->TotalBytesAfter, 23);
  EXPECT_EQ(trace->TotalBytesSaved, 19);  // 10 + 5 - 3 + 7
  // The last cut of 7 removes the three added letters and four digits: 40 - 10 - 5 - 4 leaves 21
  // digits.
  EXPECT_EQ(body.at("system").text(), R"("012345678901234567890")");
  // 19 of 42 bytes is 45.2 percent, printed as a whole number.
  EXPECT_THAT(Log(), HasSubstr("[optimize] profile= path= pressure=low tools=0→0 system=42→23 "
                               "saved=19 (45%)"));
}

TEST_F(PipelineTest, SavingsAddUpToTheTotal) {
  std::vector<std::unique_ptr<Middleware>> stages;
  for (int cut : {1, 20, 300}) {
    // `cut` is captured by value because the stage runs long after this loop variable is gone.
    stages.push_back(Stage("Cut" + std::to_string(cut), [cut](RequestContext& c, OptimizeConfig&) {
      return ResizeSystem(c, -cut);
    }));
  }
  auto p = Pipeline::WithStages(nullptr, std::move(stages));
  json::RawObject body;
  body["system"] = json::Raw::Trusted(json::Quote(std::string(1000, 'a')));
  auto trace = p->Run(body);
  int64_t sum = 0;
  for (const auto& s : trace->MWSavings) sum += s.Saved;
  EXPECT_EQ(trace->MWSavings.size(), 3u);
  // The sum equals the total only because none of these stages grows the request: 1 + 20 + 300 =
  // 321.
  EXPECT_EQ(sum, trace->TotalBytesSaved);
  EXPECT_EQ(sum, 321);
}

TEST_F(PipelineTest, GrowingRequestHasNegativeSaving) {
  std::vector<std::unique_ptr<Middleware>> stages;
  stages.push_back(Stage("Grows", [](RequestContext& c, OptimizeConfig&) {
    return ResizeSystem(c, 8);
  }));
  auto p = Pipeline::WithStages(nullptr, std::move(stages));
  json::RawObject body = Body(R"({"system":"abc"})");
  auto trace = p->Run(body);
  EXPECT_TRUE(trace->MWSavings.empty());
  // The encoded string goes from 5 to 13 bytes; the negative total is kept and not clamped to
  // zero.
  EXPECT_EQ(trace->TotalBytesSaved, -8);
  EXPECT_EQ(Log(), "");  // no summary line without a saving
}

TEST_F(PipelineTest, EstimatesAfterTheStages) {
  auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  json::RawObject body;
  // The two quotes bring the encoded text to exactly 40000 bytes, which at four bytes a token
  // gives the 10000 tokens expected below.
  body["system"] = json::Raw::Trusted(json::Quote(std::string(40000 - 2, 'a')));

  auto plain = Pipeline::WithStages(cfg, {});
  json::RawObject b1 = body;
  auto t1 = plain->Run(b1);
  EXPECT_EQ(t1->EstimatedTokensAfter, 10000);
  EXPECT_EQ(t1->MidPipelineEstimatedTokens, 0);
  EXPECT_EQ(t1->MidPipelinePressureTier, "");  // nothing set a budget
  EXPECT_EQ(t1->EstimatedTokensBefore, 40000 / 4);

  std::vector<std::unique_ptr<Middleware>> stages;
  stages.push_back(Stage("Budget", [](RequestContext& c, OptimizeConfig&) {
    // Stands in for the work of a real stage: Run reads the budget only after the loop, so setting
    // it here is enough to switch on the mid-pipeline figures.
    c.ContextBudget = 11000;
    c.PressureTier = PressureTier::High;
    return base::Status();
  }));
  auto budgeted = Pipeline::WithStages(cfg, std::move(stages));
  json::RawObject b2 = body;
  auto t2 = budgeted->Run(b2);
  EXPECT_EQ(t2->MidPipelineEstimatedTokens, 10000);
  EXPECT_EQ(t2->MidPipelinePressureTier, "high");  // 10000 / 11000
  EXPECT_EQ(t2->ContextBudget, 11000);
  EXPECT_EQ(t2->PressureTier, "high");  // from the context: no stage named one

  // `budgeted` shares this record, so the change takes effect on its next Run without building it
  // again.
  cfg->PressureTiers = false;
  json::RawObject b3 = body;
  auto t3 = budgeted->Run(b3);
  // The stage still sets a budget, so the empty tier comes from the switch alone.
  EXPECT_EQ(t3->MidPipelinePressureTier, "");
  EXPECT_EQ(t3->EstimatedTokensAfter, 10000);  // computed whatever the switches
}

TEST_F(PipelineTest, BaselineLineBeforeTheStages) {
  auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  cfg->BaselineMetrics = true;
  std::vector<std::unique_ptr<Middleware>> stages;
  stages.push_back(Stage("Drop", [](RequestContext& c, OptimizeConfig&) {
    // Empties the list, so the tool call counted in the baseline line proves that the line was
    // computed before any stage ran.
    c.Messages->clear();
    return base::Status();
  }));
  auto p = Pipeline::WithStages(cfg, std::move(stages));
  json::RawObject body = Body(kRequest);
  p->Run(body);
  ASSERT_FALSE(lines_.empty());
  EXPECT_THAT(lines_[0], HasSubstr("[baseline] prompt_bytes="));
  EXPECT_THAT(lines_[0], HasSubstr(" tool_calls=1 duplicate_tool_calls=0 duplicate_rate_pct=0.0"));
  // An emptied list is still a present one and is written as such; the key would keep its old text
  // only if the messages had not been decoded.
  EXPECT_EQ(body.at("messages").text(), "[]");
}

// Each case starts from the built-in settings, changes a few switches and lists the complete
// expected names, so a wrong order fails as well as a wrong selection.
TEST(NewPipeline, StageInclusionRules) {
  struct Case {
    const char* name;
    std::function<void(OptimizeConfig&)> set;
    std::vector<std::string_view> want;
  } cases[] = {
      {"built-in", [](OptimizeConfig&) {},
       {"EarlyPressureEstimator", "ToolOptimizer", "SystemReminderStripper",
        "SystemPromptSectioner", "ModelPromptCurator", "ShadowIngest", "FormatOptimizer",
        "DedupeToolResults", "ContextCurator", "FinalBudgetGuard"}},
      {"no tiers", [](OptimizeConfig& c) { c.PressureTiers = false; },
       {"ToolOptimizer", "SystemReminderStripper", "SystemPromptSectioner", "ModelPromptCurator",
        "ShadowIngest", "FormatOptimizer", "DedupeToolResults", "ContextCurator",
        "FinalBudgetGuard"}},
      {"estimator off", [](OptimizeConfig& c) { c.DisableEarlyPressureEstimator = true; },
       {"ToolOptimizer", "SystemReminderStripper", "SystemPromptSectioner", "ModelPromptCurator",
        "ShadowIngest", "FormatOptimizer", "DedupeToolResults", "ContextCurator",
        "FinalBudgetGuard"}},
      {"shaping stages off",
       [](OptimizeConfig& c) {
         // One chained assignment sets all four switches; the stages that remain keep their
         // relative order.
         c.DisableToolOptimizer = c.DisableSystemReminders = c.DisableSystemSectioner =
             c.DisableModelCurator = true;
       },
       {"EarlyPressureEstimator", "ShadowIngest", "FormatOptimizer", "DedupeToolResults",
        "ContextCurator", "FinalBudgetGuard"}},
      {"compositor on, format and dedupe off",
       [](OptimizeConfig& c) {
         // Turns one stage on and two off at once, which shows the compositor's place right after
         // the ingest and ahead of the curator.
         c.CompositorEnabled = c.DisableFormatOptimizer = c.DisableDedupeToolResults = true;
       },
       {"EarlyPressureEstimator", "ToolOptimizer", "SystemReminderStripper",
        "SystemPromptSectioner", "ModelPromptCurator", "ShadowIngest", "CompositorMiddleware",
        "ContextCurator", "FinalBudgetGuard"}},
      {"no shadow", [](OptimizeConfig& c) { c.ContextShadowEnabled = false; },
       {"EarlyPressureEstimator", "ToolOptimizer", "SystemReminderStripper",
        "SystemPromptSectioner", "ModelPromptCurator", "FormatOptimizer", "DedupeToolResults",
        "ContextCurator", "FinalBudgetGuard"}},
      {"curator off", [](OptimizeConfig& c) { c.DisableContextCurator = true; },
       {"EarlyPressureEstimator", "ToolOptimizer", "SystemReminderStripper",
        "SystemPromptSectioner", "ModelPromptCurator", "ShadowIngest", "FormatOptimizer",
        "DedupeToolResults", "FinalBudgetGuard"}},
      {"guard off", [](OptimizeConfig& c) { c.DisableFinalBudgetGuard = true; },
       {"EarlyPressureEstimator", "ToolOptimizer", "SystemReminderStripper",
        "SystemPromptSectioner", "ModelPromptCurator", "ShadowIngest", "FormatOptimizer",
        "DedupeToolResults", "ContextCurator"}},
      {"aggressive always", [](OptimizeConfig& c) { c.AggressiveMode = "always"; },
       {"EarlyPressureEstimator", "AggressiveCompressor", "ToolOptimizer",
        "SystemReminderStripper", "SystemPromptSectioner", "ModelPromptCurator", "ShadowIngest",
        "FormatOptimizer", "DedupeToolResults", "ContextCurator", "FinalBudgetGuard"}},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
    c.set(*cfg);
    auto p = NewPipeline(cfg);
    // StageNames is compared as an ordered list, and the case name identifies the row on failure.
    EXPECT_EQ(p->StageNames(), c.want) << c.name;
  }
  // "auto" takes the aggressive stage only for a known budget up to the
  // threshold; any mode but "always" and "auto" means never.
  const struct {
    std::string mode;
    int64_t max_tokens;
    bool want;
  } aggressive[] = {{"auto", 8000, true},   {"auto", 8001, false}, {"auto", 0, false},
                    {"never", 100, false}, {"Always", 100, false}};
  // The budget of 100 in the last two rows lies well under the threshold, so the mode alone keeps
  // the stage out. "Always" with a capital letter does not match "always".
  for (const auto& a : aggressive) {
    auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
    cfg->AggressiveMode = a.mode;
    cfg->AggressiveThreshold = 8000;
    cfg->ContextMaxTokens = a.max_tokens;
    auto names = NewPipeline(cfg)->StageNames();
    EXPECT_EQ(std::find(names.begin(), names.end(), "AggressiveCompressor") != names.end(), a.want)
        << a.mode << " " << a.max_tokens;
  }

  // The list is fixed when the pipeline is built.
  auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  auto p = NewPipeline(cfg);
  // Both switches would remove a stage if they were read now, yet the ten built-in stages must
  // remain.
  cfg->DisableFinalBudgetGuard = true;
  cfg->PressureTiers = false;
  EXPECT_EQ(p->StageNames().size(), 10u);
  // The same object, not a copy: this is what lets later changes to settings other than the stage
  // list reach Run.
  EXPECT_EQ(&p->Config(), cfg.get());
  EXPECT_NE(p->DeferredSections, nullptr);
}

// --- the end-of-run shadow step -------------------------------------------

RequestContext ShadowContext() {
  // The calls cover a read with only "path", one with both keys, and one that is not a read. The
  // results cover a marker at the start of the text, one in the middle, one for an id that the
  // tests never evict, and one inside a block list.
  return ParseRequestContext(Body(R"({"messages":[
    {"role":"assistant","content":[
      {"type":"tool_use","id":"r1","name":"Read","input":{"path":"src/a.go"}},
      {"type":"tool_use","id":"r2","name":"read","input":{"file_path":"b.go","path":"x"}},
      {"type":"tool_use","id":"g1","name":"Grep","input":{"pattern":"x"}}]},
    {"role":"user","content":[
      {"type":"tool_result","tool_use_id":"r1","content":"<shadow ref=\"r1\" bytes=\"900\"/> head","is_error":false},
      {"type":"tool_result","tool_use_id":"g1","content":"see <shadow ref=\"g1\"/>"},
      {"type":"tool_result","tool_use_id":"k1","content":"<shadow ref=\"kept\"/>"},
      {"type":"tool_result","tool_use_id":"b1","content":[{"type":"text","text":"<shadow ref=\"r1\"/>"}]}]},
    {"role":"assistant","content":[{"type":"text","text":"<shadow ref=\"r1\"/>"}]}
  ]})"));
}

TEST(ApplyShadowDrain, RecordsEvictionsAndRepairsMarkers) {
  RequestContext ctx = ShadowContext();
  RequestTrace trace;
  ShadowDrain drain;
  drain.Stores = 4;
  drain.Lookups = 2;
  drain.Offloads = {
      {.ToolUseID = "c1", .FilePath = "c.go", .Mechanism = "consolidated", .SourceTurn = 1,
       .Recoverable = true},
      {.ToolUseID = "t1", .FilePath = "", .Mechanism = "truncated", .SourceTurn = 1,
       .Recoverable = true},
  };
  // The entries are id, tool name and turn. All three ids lose their content, but only two are
  // reads, and no tool result refers to "r2".
  drain.Evictions = {{"r1", "Read", 1}, {"g1", "Grep", 1}, {"r2", "read", 3}};
  ApplyShadowDrain(ctx, trace, std::move(drain));

  EXPECT_EQ(trace.ShadowStores, 4);
  EXPECT_EQ(trace.ShadowLookups, 2);
  // Two records handed in plus the reads "r1" and "r2"; the evicted Grep adds none.
  ASSERT_EQ(trace.OffloadedReads.size(), 4u);
  EXPECT_EQ(trace.OffloadedReads[2],
            (OffloadedRead{.ToolUseID = "r1", .FilePath = "src/a.go", .Mechanism = "shadow_evicted",
                           .SourceTurn = 1, .Recoverable = false}));
  EXPECT_EQ(trace.OffloadedReads[3].ToolUseID, "r2");
  // Both keys are set on this call, and "file_path" is preferred to "path".
  EXPECT_EQ(trace.OffloadedReads[3].FilePath, "b.go");
  EXPECT_EQ(trace.OffloadedReads[3].SourceTurn, 3);
  // Only the record handed in as "consolidated" counts; the truncated and evicted ones do not.
  EXPECT_EQ(trace.ReadsConsolidated, 1);
  EXPECT_EQ(trace.DanglingRefsRepaired, 2);  // r1's and g1's string results

  auto blocks = DecodeBlocks((*ctx.Messages)[1].content);
  ASSERT_TRUE(blocks);
  const std::string note = json::Quote(kEvictedContentText);
  // The whole content is replaced, not just the marker, so the " head" text after it goes too.
  EXPECT_EQ((*blocks)[0].content.text(), note);
  // The marker need not open the text: "see " stood before it in this result.
  EXPECT_EQ((*blocks)[1].content.text(), note);
  // Its marker names an id that was not evicted, so it still leads somewhere and stays.
  EXPECT_NE((*blocks)[2].content.text(), note);
  EXPECT_NE((*blocks)[3].content.text(), note);  // block lists are left alone
  // Only user messages are repaired.
  EXPECT_THAT((*ctx.Messages)[2].content.text(), HasSubstr("shadow ref"));
}

TEST(ApplyShadowDrain, EvictedReadPathComesFromTheAssistantsCall) {
  // A tool_use block outside an assistant message is not the call; of two
  // assistant calls with the id, the first decides.
  RequestContext ctx = ParseRequestContext(Body(R"({"messages":[
    {"role":"user","content":[{"type":"tool_use","id":"r1","name":"Read","input":{"file_path":"echo.go"}}]},
    {"role":"assistant","content":[{"type":"tool_use","id":"r1","name":"Read","input":{"file_path":"real.go"}}]},
    {"role":"assistant","content":[{"type":"tool_use","id":"r1","name":"Read","input":{"file_path":"later.go"}}]}
  ]})"));
  RequestTrace trace;
  ShadowDrain drain;
  // Turn 2 is only copied into the record; the path is looked up by id and does not depend on it.
  drain.Evictions = {{"r1", "Read", 2}};
  ApplyShadowDrain(ctx, trace, std::move(drain));
  ASSERT_EQ(trace.OffloadedReads.size(), 1u);
  EXPECT_EQ(trace.OffloadedReads[0].FilePath, "real.go");
}

TEST(ApplyShadowDrain, NothingDrainedChangesNothing) {
  RequestContext ctx = ShadowContext();
  const std::string before = EncodeMessages(*ctx.Messages).text();
  RequestTrace trace;
  // An empty drain must leave the encoded messages identical even though they contain markers,
  // since none of those ids was evicted.
  ApplyShadowDrain(ctx, trace, {});
  EXPECT_EQ(EncodeMessages(*ctx.Messages).text(), before);
  EXPECT_EQ(trace.DanglingRefsRepaired, 0);
  EXPECT_TRUE(trace.OffloadedReads.empty());
}

// Runs the same step through Run, with a real store and the switch off, to show that the switch
// governs what the stages see and not whether the store is drained.
TEST_F(PipelineTest, RunDrainsTheShadowStore) {
  auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  cfg->ContextShadowEnabled = false;  // the store is drained all the same
  std::vector<std::unique_ptr<Middleware>> stages;
  stages.push_back(Stage("SeesNoStore", [](RequestContext& c, OptimizeConfig&) {
    EXPECT_EQ(c.ShadowStore, nullptr);
    return base::Status();
  }));
  auto p = Pipeline::WithStages(cfg, std::move(stages));
  p->Shadow = NewShadowStore(1);
  // 2 MiB against a cap of 1 MiB, so this one entry cannot stay; it counts as a store and as an
  // eviction.
  p->Shadow->Store("r1", "Read", std::string(2 * 1024 * 1024, 'x'), 1);  // over the cap: evicted
  p->Shadow->RecordOffload("c1", "c.go", "consolidated", 2);
  // Takes the raw object out of a parsed context, which gives the same request as the tests above
  // in the form that Run accepts.
  json::RawObject body = ShadowContext().Obj;
  auto trace = p->Run(body);
  EXPECT_EQ(trace->ShadowStores, 1);
  EXPECT_EQ(trace->ReadsConsolidated, 1);
  ASSERT_EQ(trace->OffloadedReads.size(), 2u);
  // The store was never told this path; it is found in the request's own call with the id "r1".
  // The recorded offload comes first in the list.
  EXPECT_EQ(trace->OffloadedReads[1].FilePath, "src/a.go");
  // Only "r1" was evicted this time, so the Grep result that was repaired in the earlier test
  // keeps its marker.
  EXPECT_EQ(trace->DanglingRefsRepaired, 1);
  EXPECT_THAT(body.at("messages").text(), HasSubstr("content no longer available"));

  // Drained: the next run sees nothing.
  json::RawObject again = ShadowContext().Obj;
  // The messages carry the same markers as before, but the store's records were handed over in the
  // first run and are not reported twice.
  auto t2 = p->Run(again);
  EXPECT_EQ(t2->ShadowStores, 0);
  EXPECT_TRUE(t2->OffloadedReads.empty());
}

TEST(InMemoryStore, StoresAndReports) {
  InMemoryStore s;
  s.Store("cr_1", "one");
  // Storing under an id already in use replaces the content instead of keeping the first.
  s.Store("cr_1", "uno");
  EXPECT_EQ(*s.GetOriginalContent("cr_1"), "uno");
  auto miss = s.GetOriginalContent("cr_\"2");
  ASSERT_FALSE(miss);
  // The id appears quoted and escaped in the message, so the quote character inside it cannot be
  // mistaken for the end of the id.
  EXPECT_EQ(miss.error().message(), R"(content_ref "cr_\"2" not found in store)");
}

// A conversation that gives every stage work: calls repeated with the same
// arguments and result (some failing), results as part lists, JSON and
// listings, untidy white space, reminders, thinking, and calls whose input
// names a file read again later.
std::string BusyConversation(size_t turns) {
  json::Writer w;
  w.BeginObject().Field("model", "local:qwen3:8b").Field("max_tokens", 4096).Field("stream", true);
  w.Key("system").BeginArray();
  w.BeginObject().Field("type", "text").Field("text", "You help with code.\n\n# Tone\n- Be brief.\n\n# Git\n- Commit often.\n").EndObject();
  w.EndArray();
  w.Key("messages").BeginArray();
  w.BeginObject().Field("role", "user").Field("content", "<system-reminder>\n# currentDate\nToday.\n</system-reminder>\nFix the build.").EndObject();
  const char* tools[] = {"Read", "Grep", "Bash", "Glob", "Read"};
  for (size_t t = 0; t < turns; ++t) {
    // Every fourth turn repeats the call (and result) of two turns before.
    const size_t same = t % 4 == 3 ? t - 2 : t;
    // The id follows `t` while arguments and result follow `same`, so a repeat has its own id.
    // Turn 3 repeats turn 1: another Grep for "func handler1" with the same output.
    const std::string id = fmt::format("toolu_{:04}", t);
    const char* tool = tools[same % 5];
    w.BeginObject().Field("role", "assistant").Key("content").BeginArray();
    if (t % 5 == 1) w.BeginObject().Field("type", "thinking").Field("thinking", fmt::format("Step {} needs a look.", t)).Field("signature", "sig").EndObject();
    w.BeginObject().Field("type", "tool_use").Field("id", id).Field("name", tool).Key("input").BeginObject();
    // The first letter picks the input: B for Bash, R for Read, and the rest are Grep and Glob.
    // Reads cycle through seven files, so turn 14 names file_0 again after turn 0.
    if (tool[0] == 'B') w.Field("command", fmt::format("make test{}", same % 3));
    else if (tool[0] == 'R') w.Field("file_path", fmt::format("/src/pkg/file_{}.go", same % 7));
    else w.Field("pattern", fmt::format("func handler{}", same % 6)).Field("path", "/src");
    w.EndObject().EndObject().EndArray().EndObject();

    std::string text;
    // Grep and Glob share this listing of 30 to 49 lines. It is tested first, so turn 8, a Glob,
    // gets a listing although 8 % 6 is 2.
    if (tool[0] == 'G') {
      for (size_t i = 0; i < 30 + same % 20; ++i) text += fmt::format("/src/pkg/file_{}.go:{}: func handler{}()\n", i % 9, i * 3, same % 6);
    } else if (same % 6 == 2) {
      // Valid JSON in one string: the separator is left out before the first of the twenty items.
      // Turn 2, a Bash call, is the first to get it.
      text = "[";
      for (size_t i = 0; i < 20; ++i) text += fmt::format("{}{{\"name\": \"item{}\", \"size\": {}}}", i ? ", " : "", i, i * 10);
      text += "]";
    } else {
      // Reached only by Read and Bash, whose remainders are 0, 2 and 4, giving 60, 140 or 220
      // numbered lines. Some end in spaces and some are followed by a run of blank lines, as
      // material for white space cleaning.
      for (size_t i = 0; i < 60 + (same % 5) * 40; ++i) {
        text += fmt::format("{:6}\tfunc handler{}() error {{ return nil }}{}\n", i + 1, i, i % 9 == 0 ? "  " : "");
        if (i % 17 == 0) text += "\n\n\n";
      }
    }
    // Derived from `same`, so a repeated call fails exactly like the one it repeats; turn 7
    // repeats the failing turn 5.
    const bool failed = same % 9 == 5;
    if (failed) text = "Error: exit status 2\n" + text.substr(0, 200);
    w.BeginObject().Field("role", "user").Key("content").BeginArray();
    w.BeginObject().Field("type", "tool_result").Field("tool_use_id", id);
    // Sends the text as a list with one part, the other form a tool result can take; turn 6 is the
    // first.
    if (same % 8 == 6) {
      w.Key("content").BeginArray().BeginObject().Field("type", "text").Field("text", text).EndObject().EndArray();
    } else {
      w.Field("content", text);
    }
    if (failed) w.Field("is_error", true);
    w.EndObject();
    // The reminder is a second block beside the tool result, unlike the opening one, which sits
    // inside the text of a plain string message.
    if (t % 6 == 3) w.BeginObject().Field("type", "text").Field("text", "<system-reminder>\nThe task tools haven't been used recently.\n</system-reminder>").EndObject();
    w.EndArray().EndObject();
  }
  w.BeginObject().Field("role", "user").Field("content", "Now run the tests again.").EndObject();
  w.EndArray().EndObject();
  return w.Take();
}

// Keeping decoded contents between stages changes nothing: every stage
// writes the same bytes and the same trace as when each decodes afresh,
// through the proxy's session pipeline (two requests, the second finding
// results held) and the plain one with all stages.
TEST(PipelineContentMemo, OutputMatchesDecodingAfresh) {
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"agent 200 KB", testutil::AgentRequest(200 * 1024)},
      {"agent with MCP tools",
       testutil::AgentRequest(testutil::AgentRequestOptions{.target_bytes = 120 * 1024, .mcp_tools = 40})},
      {"busy 60 turns", BusyConversation(60)},
      {"busy 200 turns", BusyConversation(200)},
  };
  // Holds three entries for each input: two session rounds and the plain run, with bodies and
  // traces at the same index.
  struct Output {
    std::vector<std::string> bodies, traces;
  };
  // Runs the body twice through a session pipeline for `model`, then once
  // through a plain pipeline with every stage.
  auto run = [](const std::string& text, bool keep) {
    Output out;
    auto record = [&](json::RawObject& body, const std::shared_ptr<RequestTrace>& trace) {
      json::Writer w;
      w.Object(body);
      // The body is serialized whole, so keys the stages never touch are part of the comparison
      // too.
      out.bodies.push_back(w.Take());
      out.traces.push_back(trace ? trace->ToJSON() : "none");
    };
    OptimizeConfig settings = DefaultOptimizeConfig();
    // The session route leaves the aggressive stage out and the plain route below forces it in, so
    // the two together cover both arrangements.
    settings.AggressiveMode = "never";
    const ModelProfile profile = LookupProfile("qwen3:8b");
    SessionPipeline sp = BuildSessionPipeline(&profile, &settings);
    // The session pipeline is reused but body and memo are new in each round, so only the
    // session's own state carries over from the first to the second.
    for (int round = 0; round < 2; ++round) {
      sp.state->PreparePipeline(*sp.pipeline, *sp.config);
      json::RawObject body = Body(text);
      // With `keep` false the memo holds nothing back between stages, which gives the reference
      // output.
      auto trace = sp.pipeline->Run(body, std::make_shared<translate::ContentMemo>(keep));
      record(body, trace);
    }
    auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
    cfg->AggressiveMode = "always";
    auto p = NewPipeline(cfg);
    // A pipeline from NewPipeline has no store of its own; without this line the ingest stage
    // would have none to fill.
    p->Shadow = NewShadowStore(cfg->ContextShadowMaxMB);
    json::RawObject body = Body(text);
    // `record` takes the body by reference, and Run has finished before the call is entered, so it
    // serializes the changed body.
    record(body, p->Run(body, std::make_shared<translate::ContentMemo>(keep)));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Output kept = run(c.body, true);
    const Output fresh = run(c.body, false);
    // Stops this test if the counts differ, because the loop indexes both outputs with the same
    // `i`.
    ASSERT_EQ(kept.bodies.size(), fresh.bodies.size());
    for (size_t i = 0; i < kept.bodies.size(); ++i) {
      // Index 0 and 1 are the session rounds and 2 is the plain pipeline.
      SCOPED_TRACE(i);
      EXPECT_TRUE(kept.bodies[i] != c.body);  // the stages did change something
      // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of hundreds of
      // kilobytes; the traces below are compared with their text shown.
      EXPECT_TRUE(kept.bodies[i] == fresh.bodies[i]);
      EXPECT_EQ(kept.traces[i], fresh.traces[i]);
    }
  }
}

}  // namespace
}  // namespace vornami::optimize

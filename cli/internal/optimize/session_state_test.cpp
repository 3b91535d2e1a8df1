#include "optimize/session_state.h"

#include "logx/logx.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optimize/shadow.h"

namespace vornami::optimize {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

namespace json = base::json;

protocol::ContentLayer Layer(std::string ref, std::vector<std::pair<std::string, std::string>> tiers) {
  protocol::ContentLayer l;
  l.content_ref = std::move(ref);
  for (auto& [name, body] : tiers) {
    protocol::ContentTier t;
    t.body = json::Raw::Trusted(json::Quote(body));
    l.tiers.emplace(name, std::move(t));
  }
  return l;
}

TEST(PrefixPreservation, SharesOfTheRememberedBody) {
  struct Step {
    std::string body;
    double want;
  };
  const std::string a800 = std::string(600, 'a') + std::string(200, 'b');
  const std::vector<Step> steps = {
      {a800, 0},                                     // first call
      {a800, 1},                                     // identical
      {std::string(600, 'a') + std::string(900, 'c'), 0.75},  // 600 of 800 kept
      {std::string(300, 'a'), 300.0 / 1500},         // shorter, equal beginning
      {"", 0},                                       // empty new body
      {"abc", 0},                                    // remembered body empty
  };
  SessionState s(1);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_DOUBLE_EQ(s.MeasurePrefixPreservation(steps[i].body), steps[i].want) << "step " << i;
  }
}

// Long bodies are compared a block at a time: a first difference at each
// block's edges, either way round, counts to the byte.
TEST(PrefixPreservation, FirstDifferenceAtBlockEdges) {
  const std::string same(10000, 'x');
  SessionState s(1);
  (void)s.MeasurePrefixPreservation(same);
  for (size_t at : {0, 1, 63, 64, 65, 4095, 4096, 4097, 4159, 4160, 8191, 8192, 9999}) {
    std::string changed = same;
    changed[at] = 'y';
    EXPECT_DOUBLE_EQ(s.MeasurePrefixPreservation(changed), at / 10000.0) << at;
    EXPECT_DOUBLE_EQ(s.MeasurePrefixPreservation(same), at / 10000.0) << at;
  }
  EXPECT_DOUBLE_EQ(s.MeasurePrefixPreservation(same + "tail"), 1) << "longer, equal beginning";
}

TEST(SessionState, WebCaches) {
  SessionState s(1);
  s.RecordFetchServed("https://a.example/x", "cr_1", 100);
  s.RecordFetchServed("https://a.example/x", "cr_2", 200);
  auto served = s.FetchServed("https://a.example/x");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->ContentRef, "cr_1");
  EXPECT_EQ(served->Bytes, 100);

  s.PutWebResult("", "ignored");
  EXPECT_FALSE(s.WebResult(""));
  s.PutWebResult("q", "one");
  s.PutWebResult("q", "two");
  EXPECT_EQ(s.WebResult("q"), "two");

  s.RecordFetchDead("", "ignored");
  EXPECT_FALSE(s.FetchDead(""));
  s.RecordFetchDead("https://b.example", "404");
  s.RecordFetchDead("https://b.example", "timeout");
  EXPECT_EQ(s.FetchDead("https://b.example"), "timeout");
}

TEST(SessionLayerCache, FirstTierWinsAndCheckerFollowsSummaries) {
  SessionState s(1);
  EXPECT_EQ(s.LayerCache->GetLayers(), nullptr);
  s.LayerCache->Merge({Layer("cr_a", {{"extracted", "e1"}}), Layer("cr_b", {{"breadcrumb", "b"}})});
  s.LayerCache->Merge({Layer("cr_a", {{"extracted", "e2"}, {"summary", "s"}})});
  EXPECT_EQ(s.LayerCache->Count(), 2);
  auto layers = s.LayerCache->GetLayers();
  ASSERT_TRUE(layers);
  const auto& a = layers->at("cr_a");
  EXPECT_EQ(a.ContentRef, "cr_a");
  EXPECT_EQ(a.Tiers.at("extracted").Body.text(), R"("e1")");
  EXPECT_EQ(a.Tiers.at("summary").Name, "summary");

  // Entries covered by a summary or breadcrumb may go first; the rest only
  // when the cap leaves no choice.
  s.Shadow->Store("x", "", std::string(400 * 1024, 'x'), 1);
  s.Shadow->Store("a", "", std::string(400 * 1024, 'a'), 2);
  s.Shadow->Store("b", "", std::string(400 * 1024, 'b'), 3);
  auto ev = s.Shadow->DrainEvictions();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ToolUseID, "a");
}

TEST(SessionPipeline, BuildAndPrepare) {
  ModelProfile profile;
  profile.NamePattern = "test-model*";
  profile.MaxContextTokens = 8192;
  OptimizeConfig settings = DefaultOptimizeConfig();
  settings.ContextMaxTokens = 20000;
  settings.ContextShadowMaxMB = 0;
  std::vector<std::string> lines;
  logx::SetVerbose(true);
  logx::SetSink([&lines](std::string_view line) { lines.emplace_back(line.substr(20)); });
  auto built = BuildSessionPipeline(&profile, &settings);
  logx::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("[session] created pipeline: model=test-model* budget=8192 bpt={:.1f} overhead={} compositor=false\n",
                                  built.config->BytesPerToken, built.config->TemplateOverhead));
  ASSERT_TRUE(built.pipeline);
  ASSERT_TRUE(built.state);
  EXPECT_EQ(built.config->ContextMaxTokens, 8192);
  EXPECT_EQ(&built.pipeline->Config(), built.config.get());
  EXPECT_EQ(settings.ContextMaxTokens, 20000);  // the caller's record is untouched
  EXPECT_EQ(built.pipeline->Shadow, nullptr);

  auto defaults = BuildSessionPipeline(nullptr, nullptr);
  EXPECT_EQ(defaults.config->ContextMaxTokens, DefaultOptimizeConfig().ContextMaxTokens);
  EXPECT_NE(defaults.state, built.state);

  // Empty cache: neither layers nor compositor; shadowing off: no store.
  OptimizeConfig cfg;
  cfg.ContextShadowEnabled = false;
  built.state->PreparePipeline(*built.pipeline, cfg);
  EXPECT_EQ(built.pipeline->Shadow, nullptr);
  EXPECT_EQ(cfg.ContentLayers, nullptr);
  EXPECT_FALSE(cfg.CompositorEnabled);

  cfg.ContextShadowEnabled = true;
  built.state->LayerCache->Merge({Layer("cr_a", {{"summary", "s"}})});
  built.state->PreparePipeline(*built.pipeline, cfg);
  EXPECT_EQ(built.pipeline->Shadow, built.state->Shadow);
  ASSERT_TRUE(cfg.ContentLayers);
  EXPECT_EQ(cfg.ContentLayers->size(), 1u);
  EXPECT_TRUE(cfg.CompositorEnabled);
}

// A session whose layer cache covers nothing spares every shadow entry by its
// checker; the store must still hold its cap, and the run's drain must report
// the eviction and repair the marker that pointed at it.
TEST(SessionPipeline, RunDrainsTheSessionStoreIntoTheTrace) {
  OptimizeConfig settings = DefaultOptimizeConfig();
  settings.Enabled = true;
  settings.ContextShadowEnabled = true;
  settings.ContextShadowMaxMB = 1;
  // The ingest and the drain alone: the curator would store and offload more,
  // and the guard would trim the turns whose results are checked.
  settings.DisableContextCurator = true;
  settings.DisableFinalBudgetGuard = true;
  auto built = BuildSessionPipeline(nullptr, &settings);
  built.state->PreparePipeline(*built.pipeline, *built.config);
  ASSERT_EQ(built.pipeline->Shadow, built.state->Shadow);

  auto call = [](std::string id, std::string name, std::string input) {
    return fmt::format(R"({{"role":"assistant","content":[{{"type":"tool_use","id":"{}","name":"{}","input":{}}}]}})",
                       id, name, input);
  };
  auto result = [](std::string id, std::string content) {
    return fmt::format(R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"{}","content":{}}}]}})",
                       id, json::Quote(content));
  };
  const std::string big(400 * 1024, 'x');
  std::vector<std::string> msgs = {
      R"({"role":"user","content":"fix it"})",
      call("t1", "Read", R"({"file_path":"a.go"})"), result("t1", big),
      call("t2", "Read", R"({"path":"b.go"})"), result("t2", big),
      call("t3", "Bash", R"({"command":"make"})"), result("t3", big),
      call("t4", "Read", R"({"file_path":"c.go"})"),
      result("t4", R"(<shadow ref="t1" bytes="409600">xxxx...</shadow>)"),
  };
  std::string messages = "[";
  for (size_t i = 0; i < msgs.size(); ++i) messages += (i ? "," : "") + msgs[i];
  messages += "]";
  json::RawObject body;
  body["model"] = json::Raw::Trusted(R"("local:test")");
  body["messages"] = *json::Raw::Parse(messages);

  // An earlier request left t1 in the store. Now t2 and t3 arrive; the three
  // exceed the cap, so storing t3 evicts t1.
  built.state->Shadow->Store("t1", "Read", big, 2);
  built.state->Shadow->DrainUtilisation();
  built.state->Shadow->RecordOffload("t0", "old.go", "consolidated", 1);
  auto trace = built.pipeline->Run(body);
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->ShadowIngestCount, 2);
  EXPECT_EQ(trace->ShadowStores, 2);
  EXPECT_EQ(trace->ShadowLookups, 3);
  EXPECT_LE(built.state->Shadow->Stats().second, 1024 * 1024);
  ASSERT_EQ(trace->OffloadedReads.size(), 2u);
  EXPECT_EQ(trace->OffloadedReads[0].Mechanism, "consolidated");
  EXPECT_EQ(trace->OffloadedReads[1],
            (OffloadedRead{.ToolUseID = "t1", .FilePath = "a.go", .Mechanism = "shadow_evicted",
                           .SourceTurn = 2, .Recoverable = false}));
  EXPECT_EQ(trace->ReadsConsolidated, 1);
  EXPECT_EQ(trace->DanglingRefsRepaired, 1);
  EXPECT_NE(body["messages"].text().find("content no longer available"), std::string::npos);

  // The next run starts from drained records. The store holds the newest
  // results that fit; t1 would only push out t2 and be pushed out again, so
  // nothing is stored or evicted.
  auto again = built.pipeline->Run(body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ShadowStores, 0);
  EXPECT_TRUE(again->OffloadedReads.empty());
  EXPECT_EQ(again->ReadsConsolidated, 0);
  EXPECT_EQ(again->DanglingRefsRepaired, 0);
  EXPECT_THAT(built.state->Shadow->Inventory(),
              ElementsAre(Field(&ShadowInventoryItem::ToolUseID, "t2"), Field(&ShadowInventoryItem::ToolUseID, "t3")));
}

// An evicted Read whose input names only "path" reports that path.
TEST(SessionPipeline, EvictedReadWithOnlyAPath) {
  OptimizeConfig settings = DefaultOptimizeConfig();
  settings.ContextShadowEnabled = true;
  settings.ContextShadowMaxMB = 1;
  settings.DisableContextCurator = true;  // its truncation would add an offload
  auto built = BuildSessionPipeline(nullptr, &settings);
  built.state->PreparePipeline(*built.pipeline, *built.config);
  const std::string big = json::Quote(std::string(700 * 1024, 'x'));
  built.state->Shadow->Store("t1", "Read", std::string(700 * 1024, 'x'), 1);
  json::RawObject body;
  body["messages"] = *json::Raw::Parse(
      R"([{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"path":"b.go"}},)"
      R"({"type":"tool_use","id":"t2","name":"Read","input":{"path":"c.go"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":)" + big + "}]}]");
  auto trace = built.pipeline->Run(body);
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->OffloadedReads.size(), 1u);
  EXPECT_EQ(trace->OffloadedReads[0].ToolUseID, "t1");
  EXPECT_EQ(trace->OffloadedReads[0].FilePath, "b.go");
}

}  // namespace
}  // namespace vornami::optimize

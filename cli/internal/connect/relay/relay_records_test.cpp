/*
 * Checks the relay records from the outside: which model variant a lane or machine gets, which
 * role wins a name lookup, and what JSON the records produce and accept. Selection runs against
 * small hand-built entries, while the JSON tests compare exact text, so key order and omitted keys
 * are pinned as well. Changing a key or its position in a ToJSON will fail here.
 */
#include "connect/relay/relay_records.h"

#include <gtest/gtest.h>

#include "classify/hardware.h"

namespace vornami::relay {
namespace {

TEST(RelayRecordsTest, SelectVariantForLane) {
  const ModelVariant apple{.tag = "m-mlx", .hardware = "apple", .capabilities = {"text"}};
  const ModelVariant bw{.tag = "m-fp4", .hardware = "blackwell", .capabilities = {"text"}};
  const ModelVariant def1{.tag = "m-q4", .hardware = "default", .capabilities = {"text", "vision"}};
  // Has no capabilities at all, so picking it for "audio" shows that the fallback skips the
  // capability check.
  const ModelVariant def2{.tag = "m-q8", .hardware = "default"};
  struct Case {
    const char* name;
    std::vector<ModelVariant> variants;
    std::string lane;
    std::vector<std::string> required;
    ModelVariant want;
  };
  // The order inside each variant list matters. With def1 before def2, lane "blackwell" falls back
  // to def2, yet lane "default" with "vision" returns def1, because its match ends the loop before
  // def2 is reached.
  const Case cases[] = {
      {"lane match", {def1, apple, bw}, "apple", {"text"}, apple},
      {"empty requirement always met", {apple}, "apple", {}, apple},
      {"lane lacks a capability: the default", {apple, def1}, "apple", {"vision"}, def1},
      {"last default wins, capabilities unchecked", {def1, def2}, "blackwell", {"audio"}, def2},
      {"default lane itself", {def1, def2}, "default", {"vision"}, def1},
      {"no variants: made from the entry", {}, "apple", {"text"},
       {.tag = "worker-model", .hardware = "default", .capabilities = {"text"}}},
      {"no fallback", {bw}, "apple", {}, {.tag = "worker-model", .hardware = "default"}},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, as the rows share one assertion.
    SCOPED_TRACE(c.name);
    NetworkModelEntry e{.model = "worker-model", .variants = c.variants};
    // Compares whole variants through the defaulted equality, so tag, hardware, capabilities and
    // size must all agree.
    EXPECT_EQ(e.SelectVariantForLane(c.lane, c.required), c.want);
  }
}

TEST(RelayRecordsTest, SelectVariantTakesTheMachinesLane) {
  const NetworkModelEntry e{
      .model = "m",
      .variants = {{.tag = "m-mlx", .hardware = "apple", .capabilities = {"text"}},
                   {.tag = "m-fp4", .hardware = "blackwell", .capabilities = {"text"}},
                   {.tag = "m-q4", .hardware = "default", .capabilities = {"text"}}}};
  // Carries a Blackwell GPU name as well, which proves that the Apple Silicon flag takes
  // precedence.
  const classify::HardwareInfo apple{.GPUName = "NVIDIA GeForce RTX 5090", .IsAppleSilicon = true};
  const classify::HardwareInfo blackwell{.GPUName = "NVIDIA GeForce RTX 5090"};
  const classify::HardwareInfo plain{.GPUName = "NVIDIA GeForce RTX 4090"};
  EXPECT_EQ(e.SelectVariant(&apple, {"text"}).tag, "m-mlx");
  EXPECT_EQ(e.SelectVariant(&blackwell, {"text"}).tag, "m-fp4");
  EXPECT_EQ(e.SelectVariant(&plain, {"text"}).tag, "m-q4");
  // Null hardware is a valid input and ends in the default lane.
  EXPECT_EQ(e.SelectVariant(nullptr, {"text"}).tag, "m-q4");
}

TEST(RelayRecordsTest, EntryForModelPrefersWorkerThenHelper) {
  NetworkModelsResponse r;
  EXPECT_EQ(r.EntryForModel("x"), nullptr);
  // Planner and worker share a name on purpose; the differing min_ctx values tell which entry was
  // returned.
  r.planner = NetworkModelEntry{.model = "big", .min_ctx = 1};
  r.worker = NetworkModelEntry{.model = "big", .min_ctx = 2};
  r.helper = NetworkModelEntry{.model = "small", .min_ctx = 3};
  ASSERT_NE(r.EntryForModel("big"), nullptr);
  EXPECT_EQ(r.EntryForModel("big")->min_ctx, 2);
  EXPECT_EQ(r.EntryForModel("small")->min_ctx, 3);
  // Matching is case-sensitive, so no role answers to this spelling.
  EXPECT_EQ(r.EntryForModel("Big"), nullptr);
}

TEST(RelayRecordsTest, WrittenBackWithTheSameKeys) {
  NetworkModelsResponse m;
  m.worker = NetworkModelEntry{
      .model = "qwen3.5:9b",
      .min_tps = 10,
      .min_ctx = 32768,
      .variants = {{.tag = "qwen3.5:9b-q4_K_M", .hardware = "default", .capabilities = {"text"}, .size_mb = 6100.5},
                   {.tag = "bare", .hardware = "apple"}}};
  // A min_prompt_tps of 0 is still written, while the second variant's zero size and empty
  // capabilities are dropped.
  EXPECT_EQ(m.ToJSON(),
            R"({"worker":{"model":"qwen3.5:9b","min_tps":10,"min_prompt_tps":0,"min_ctx":32768,"variants":[)"
            R"({"tag":"qwen3.5:9b-q4_K_M","hardware":"default","capabilities":["text"],"size_mb":6100.5},)"
            R"({"tag":"bare","hardware":"apple"}]}})");
  auto back = NetworkModelsResponse::FromJSON(m.ToJSON());
  ASSERT_TRUE(back) << back.error().message();
  // Compares the re-encoded text, so a field lost while decoding shows up as a difference.
  EXPECT_EQ(back->ToJSON(), m.ToJSON());

  StatusResponse s{.status = "ok", .network_model = "m", .network = {.online_nodes = 3}};
  EXPECT_EQ(s.ToJSON(),
            R"({"status":"ok","version":"","network_model":"m","network":{"online_nodes":3,"reliability":null}})");
  // Two nodes with a total of 0 show that the counts are written as stored.
  UserNodesResponse n{.nodes = {{.id = "n1", .online = true}, {.id = "n2", .last_seen = "2026-01-01T00:00:00Z"}}};
  EXPECT_EQ(n.ToJSON(),
            R"({"nodes":[{"id":"n1","display_name":"","online":true,"total_served":0},)"
            R"({"id":"n2","display_name":"","online":false,"last_seen":"2026-01-01T00:00:00Z","total_served":0}],)"
            R"("total":0,"online_count":0})");
}

TEST(RelayRecordsTest, UserStatsHoursAreAlwaysTwentyFour) {
  // Gives 3 and 26 items to cover both padding and cutting. The unknown key and the absent live,
  // value and usage records must not cause an error.
  auto r = UserStatsResponse::FromJSON(
      R"({"hourly_activity":[1,2,3],"hourly_served":[)"
      R"(0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25],"extra":true})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hourly_activity[0], 1);
  EXPECT_EQ(r->hourly_activity[2], 3);
  EXPECT_EQ(r->hourly_activity[23], 0);
  // The items equal their index, so 23 in the last slot shows that the cut drops 24 and 25 from
  // the end.
  EXPECT_EQ(r->hourly_served[23], 23);
  const std::string written = r->ToJSON();
  EXPECT_NE(written.find(R"("hourly_activity":[1,2,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0])"),
            std::string::npos)
      << written;
}

}  // namespace
}  // namespace vornami::relay

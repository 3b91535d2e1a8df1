/*
 * Checks where the network's models come from as each source is added or taken away. The fixture
 * supplies a temporary folder, a clock the tests move by hand and a fetch function that records
 * its calls, so freshness and fallback run without waiting or a network. One test drops that fetch
 * function and goes through the real client to a local fake relay.
 */
#include "connect/relay/network_models.h"

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::relay {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// An answer with just a worker, whose numbers (12 and 65536) differ from the built-in ones (10 and
// 32768).
NetworkModelsResponse Relayed(std::string worker) {
  NetworkModelsResponse r;
  r.worker = NetworkModelEntry{.model = std::move(worker), .min_tps = 12, .min_prompt_tps = 0, .min_ctx = 65536,
                               .variants = {}};
  return r;
}

// Each test gets its own folder, clock and call list, but the cache's memory copy is global to the
// process and has to be cleared by hand.
class NetworkModelsTest : public ::testing::Test {
 protected:
  // Without this, a record left by an earlier test in the same process could answer for the same
  // URL before the file is looked at.
  void SetUp() override { resetNetworkModelsCacheForTest(); }
  void TearDown() override { resetNetworkModelsCacheForTest(); }

  NetworkModelsEnv Env() {
    // The lambdas capture the fixture, so a change to now or relay_down takes effect even in an
    // environment built earlier. The "cfg" folder does not exist at first, which makes the code
    // under test create it.
    return {.cache_path = dir / "cfg" / "network_models.json",
            .classification_path = dir / "classification.json",
            .now = [this] { return now; },
            .fetch = [this](const std::string& url) -> base::Result<NetworkModelsResponse> {
              // Recorded before the relay_down check, so failed attempts count as calls too.
              asked.push_back(url);
              if (relay_down) return base::Fail("relay network models: dial tcp: connection refused");
              return Relayed("relay-model");
            }};
  }

  testutil::TempDir dir{"netmodels"};
  // A fixed start that is a whole second, 2027-01-15T08:00:00Z, so the time written to the file
  // can be compared as text.
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'800'000'000));
  std::vector<std::string> asked;
  bool relay_down = false;
};

TEST_F(NetworkModelsTest, RelayAnswerIsCachedForFiveMinutes) {
  auto r = ResolveNetworkModels("https://relay.test", 1, Env());
  EXPECT_EQ(r.source, "relay");
  EXPECT_FALSE(r.err);
  ASSERT_TRUE(r.models.worker);
  EXPECT_EQ(r.models.worker->model, "relay-model");
  std::string file = testutil::ReadText(dir / "cfg" / "network_models.json");
  EXPECT_THAT(file, HasSubstr("\"relay_url\": \"https://relay.test\""));
  EXPECT_THAT(file, HasSubstr("\"fetched_at\": \"2027-01-15T08:00:00Z\""));
  EXPECT_EQ(testutil::FileMode(dir / "cfg" / "network_models.json"), 0644u);

  // 299 s later the file answers (read from disk, as after a restart).
  resetNetworkModelsCacheForTest();
  // 299 s is within the 300 s limit, so the call count stays at 1.
  now += 299s;
  r = ResolveNetworkModels("https://relay.test", 1, Env());
  EXPECT_EQ(r.source, "cache");
  EXPECT_EQ(asked.size(), 1u);
  // 301 s after the fetch the relay is asked first.
  now += 2s;
  // The record is now 299 + 2 = 301 s old and the relay is up, so it is asked a second time.
  r = ResolveNetworkModels("https://relay.test", 1, Env());
  EXPECT_EQ(r.source, "relay");
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(NetworkModelsTest, FallsBackInOrder) {
  relay_down = true;
  // Nothing at all: the defaults, with the relay's error wrapped.
  auto r = ResolveNetworkModels("https://relay.test", 1, Env());
  EXPECT_EQ(r.source, "defaults");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message(), ::testing::StartsWith("fetch network models: "));
  ASSERT_TRUE(r.models.worker && r.models.helper);
  // The built-in answer has no planner.
  EXPECT_FALSE(r.models.planner);
  EXPECT_EQ(r.models.worker->model, "qwen3.5:9b");
  EXPECT_EQ(r.models.worker->min_tps, 10);
  EXPECT_EQ(r.models.helper->variants.at(0).tag, "qwen3.5:4b-q4_K_M");
  EXPECT_EQ(r.models.helper->variants.at(0).capabilities, (std::vector<std::string>{"text", "vision"}));
  // Mode 0: the same models, never an error, never a call.
  asked.clear();
  // Neither a cache file nor a classification exists yet, since the failed fetch above saved
  // nothing.
  r = ResolveNetworkModels("https://relay.test", 0, Env());
  EXPECT_EQ(r.source, "defaults");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(asked.empty());

  // A classification with only a worker.
  testutil::WriteText(dir / "classification.json", R"({"worker_model":"qwen3:8b"})");
  r = ResolveNetworkModels("https://relay.test", 1, Env());
  EXPECT_EQ(r.source, "classification");
  ASSERT_TRUE(r.models.worker);
  // The file gives just the model name; the speed and context minimums are filled in by the code.
  EXPECT_EQ(r.models.worker->min_tps, 10);
  EXPECT_EQ(r.models.worker->min_ctx, 32768);
  EXPECT_FALSE(r.models.helper);
  // The relay was asked first and failed, and its error is reported although a fallback answered.
  EXPECT_TRUE(r.err);

  // An old cache of this relay beats the classification; one of another
  // relay counts as none and is left alone.
  testutil::WriteText(dir / "cfg" / "network_models.json",
                      R"({"fetched_at":"2020-01-01T00:00:00Z","relay_url":"https://other.test","models":{}})");
  r = ResolveNetworkModels("https://relay.test", 1, Env());
  // The record's URL differs, so it is skipped before its age matters.
  EXPECT_EQ(r.source, "classification");
  EXPECT_TRUE(std::filesystem::exists(dir / "cfg" / "network_models.json"));
  testutil::WriteText(dir / "cfg" / "network_models.json",
                      R"({"fetched_at":"2020-01-01T00:00:00Z","relay_url":"https://relay.test","models":{"worker":{"model":"cached","min_tps":1,"min_prompt_tps":0,"min_ctx":1}}})");
  // The record is years older than the test clock, so the relay is tried first. Its failure is
  // what brings the old record into use.
  r = ResolveNetworkModels("https://relay.test", 1, Env());
  EXPECT_EQ(r.source, "cache");
  EXPECT_EQ(r.models.worker->model, "cached");
  EXPECT_TRUE(r.err);
}

TEST_F(NetworkModelsTest, AsksTheRelaysRoute) {
  testutil::FakeRelay relay(testutil::FakeRelay::Options{.tls = false});
  relay.On("/v1/network/models")
      .Reply(testutil::FakeReply::Json(R"({"worker":{"model":"w","min_tps":5,"min_prompt_tps":0,"min_ctx":8192}})"));
  NetworkModelsEnv env = Env();
  // With no fetch function set, the call goes through NewRelayClient and GetNetworkModels, which
  // covers the route and the decoding as well.
  env.fetch = nullptr;
  auto r = ResolveNetworkModels(relay.url(), 1, env);
  EXPECT_EQ(r.source, "relay");
  ASSERT_TRUE(r.models.worker);
  EXPECT_EQ(r.models.worker->model, "w");
  // One request shows that the answer came from the route and was not asked for twice.
  EXPECT_EQ(relay.Requests("/v1/network/models").size(), 1u);
}

}  // namespace
}  // namespace vornami::relay

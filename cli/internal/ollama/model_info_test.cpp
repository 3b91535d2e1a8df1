/*
 * Checks that what an Ollama server reports turns into the right numbers or the right error. The
 * first two tests are plain arithmetic and name parsing on hand-built input. The rest go through
 * ProbeTest: a test registers models or scripts replies on a FakeOllama, calls a probe against its
 * address, and checks the decoded record or the error text. Those texts take three forms: "query"
 * when no answer arrives, "returned status" for an HTTP error, and "decode" for a body of the
 * wrong shape. Some probed records are then passed to KVBytesPerToken, which joins the two halves.
 */
#include "ollama/model_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "testutil/fake_ollama.h"
#include "testutil/matchers.h"

namespace vornami::ollama {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using nlohmann::json;
using testutil::FakeModel;
using testutil::FakeOllama;
using testutil::FakeReply;

// Builds a record with geometry alone; a 0 stands for a fact the server did not report. All six
// arguments share one type, so the compiler will not notice two that are swapped.
ModelInfo Geometry(int64_t blocks, int64_t heads, int64_t kv_heads, int64_t key, int64_t value,
                   int64_t embedding) {
  ModelInfo m;
  m.BlockCount = blocks;
  m.HeadCount = heads;
  m.HeadCountKV = kv_heads;
  m.KeyLength = key;
  m.ValueLength = value;
  m.EmbeddingLength = embedding;
  return m;
}

// The cost is blocks * kv heads * (key + value) * bytes per element. For `full` that is 36 * 8 *
// (128 + 128) * 2 = 147456, and q8_0 at 1 byte halves it to 73728.
TEST(KVBytesPerToken, Geometry) {
  const ModelInfo full = Geometry(36, 0, 8, 128, 128, 0);
  // Without a key length, embedding / heads stands in: 4096 / 32 = 128. The value length then
  // follows the key, so 32 * 8 * 256 * 2 = 131072.
  const ModelInfo derived = Geometry(32, 32, 8, 0, 0, 4096);
  const ModelInfo key_only = Geometry(10, 0, 2, 64, 0, 0);
  // A head count of 0 leaves nothing to divide the embedding by, so the result has to be 0 and the
  // division must not happen.
  const ModelInfo no_key_list_heads = Geometry(32, 0, 8, 0, 0, 4096);
  const ModelInfo no_blocks = Geometry(0, 0, 8, 128, 128, 0);
  const ModelInfo no_kv_heads = Geometry(36, 0, 0, 128, 128, 0);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Even key + value would overflow int64_t here, so the lengths must be converted to double
  // before they are added or multiplied. Each kMax rounds to 2^63, which makes the product 2^191,
  // well within a double's range.
  const ModelInfo absurd = Geometry(kMax, 0, kMax, kMax, kMax, 0);
  struct Case {
    std::string name;
    const ModelInfo* info;
    double elem;
    double want;
  } const cases[] = {
      {"f16", &full, 2, 147456},
      {"q8_0", &full, KVCacheBytesPerElem("q8_0"), 73728},
      {"q4_0 upper case, trailing blank", &full, KVCacheBytesPerElem("Q4_0 "), 36864},
      {"unset element size means 2", &full, 0, 147456},
      {"key from embedding / heads", &derived, 2, 131072},
      {"value length falls back to key", &key_only, 1, 10 * 2 * 128},
      {"head count unknown and no key", &no_key_list_heads, 2, 0},
      {"no blocks", &no_blocks, 2, 0},
      {"no kv heads", &no_kv_heads, 2, 0},
      {"absent record", nullptr, 2, 0},
      // Absurd facts overflow no integer: the product is just very large.
      {"absurd geometry", &absurd, 2,
       static_cast<double>(kMax) * static_cast<double>(kMax) *
           (static_cast<double>(kMax) + static_cast<double>(kMax)) * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(KVBytesPerToken(c.info, c.elem), c.want);
  }
  // std::nullopt selects the std::optional overload, which hands a null pointer to the main
  // function; the next check sends a filled optional the same way.
  EXPECT_DOUBLE_EQ(KVBytesPerToken(std::nullopt, 2), 0);
  EXPECT_DOUBLE_EQ(KVBytesPerToken(std::optional<ModelInfo>(full), 2), 147456);
}

// Letter case and surrounding blanks or tabs do not matter, so "Q4_0 " still gives 0.5. An empty
// name and an unlisted one such as "q5_1" both fall back to 2.
TEST(KVCacheBytesPerElem, Names) {
  struct Case {
    std::string name;
    double want;
  } const cases[] = {{"q4_0", 0.5}, {"Q4_0 ", 0.5}, {" q8_0\t", 1}, {"Q8_0", 1},
                     {"f16", 2},    {"", 2},        {"q5_1", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(KVCacheBytesPerElem(c.name), c.want);
  }
}


// Members are initialised in declaration order, so ollama_ must stay above url_, which asks it for
// its address. Each TEST_F gets a new fixture, so models and scripted replies do not carry over
// between tests.
class ProbeTest : public ::testing::Test {
 protected:
  base::Context ctx_ = base::Context::Background();
  FakeOllama ollama_;
  std::string url_ = ollama_.url();
};

// The name is fixed at "qwen3:8b" whatever architecture `model_info` declares, so tests must probe
// that name even when they describe another family.
FakeModel Qwen3(json model_info, std::string parameters = "") {
  FakeModel m;
  m.name = "qwen3:8b";
  m.parameters = std::move(parameters);
  m.model_info = std::move(model_info);
  return m;
}

// Geometry keys are looked up under the value of "general.architecture", here the prefix "qwen3.".
// The fraction in 128.9 is deliberate: lengths are cut to whole numbers, not rounded to 129.
TEST_F(ProbeTest, ReadsFactsAndGeometry) {
  ollama_.AddModel(Qwen3({{"general.architecture", "qwen3"},
                          {"qwen3.block_count", 36},
                          {"qwen3.attention.head_count", 32},
                          {"qwen3.attention.head_count_kv", 8},
                          {"qwen3.attention.key_length", 128},
                          {"qwen3.attention.value_length", 128.9},
                          {"qwen3.embedding_length", 4096},
                          {"qwen3.context_length", 40960}},
                         "stop \"<|im_start|>\"\nnum_ctx 8192\ntemperature 0.6"));
  auto info = ProbeModel(ctx_, url_, "qwen3:8b");
  ASSERT_THAT(info, testutil::IsOk());
  EXPECT_EQ(info->Family, "qwen3");
  EXPECT_EQ(info->ParamSize, "8.2B");
  EXPECT_EQ(info->Quantization, "Q4_K_M");
  EXPECT_EQ(info->NumCtx, 8192);  // the parameter wins over the model's own length
  EXPECT_EQ(info->BlockCount, 36);
  EXPECT_EQ(info->HeadCount, 32);
  EXPECT_EQ(info->HeadCountKV, 8);
  EXPECT_EQ(info->KeyLength, 128);
  EXPECT_EQ(info->ValueLength, 128);  // truncated
  EXPECT_EQ(info->EmbeddingLength, 4096);
  // The probed record gives the same figure as the hand-built one: 36 * 8 * (128 + 128) * 2. The
  // key length is reported, so the head count of 32 plays no part.
  EXPECT_DOUBLE_EQ(KVBytesPerToken(&*info, 2), 147456);
  // One probe costs exactly one request, and its body carries the model name and nothing else.
  auto reqs = ollama_.Requests("/api/show");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"model":"qwen3:8b"})");
}

// The sources are tried in order: a num_ctx line in the parameters, then plain "context_length",
// then "<architecture>.context_length". A source that cannot be used is passed over without an
// error: the 23-digit num_ctx does not fit int64_t, so 2048 from the next source is taken.
TEST_F(ProbeTest, ContextLengthOrder) {
  struct Case {
    std::string name;
    json model_info;
    std::string parameters;
    int64_t want;
  } const cases[] = {
      {"num_ctx line among others", {}, "stop \"x\"\nnum_ctx 40960\ntemperature 0.7", 40960},
      {"num_ctx not at a line start", {{"context_length", 4096}}, "stop num_ctx 99", 4096},
      {"num_ctx too large", {{"context_length", 2048}}, "num_ctx 99999999999999999999999", 2048},
      {"architecture key", {{"general.architecture", "qwen3"}, {"qwen3.context_length", 40960}},
       "", 40960},
      {"plain key before architecture key",
       {{"general.architecture", "qwen3"}, {"context_length", 1024}, {"qwen3.context_length", 2}},
       "", 1024},
      {"text value does not count", {{"context_length", "4096"}}, "", 0},
      {"no architecture, no geometry", {{"llama.context_length", 4096}}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case registers the same model name with different facts, so each one gets its own
    // server.
    FakeOllama ollama;
    ollama.AddModel(Qwen3(c.model_info, c.parameters));
    auto info = ProbeModel(ctx_, ollama.url(), "qwen3:8b");
    ASSERT_THAT(info, testutil::IsOk());
    EXPECT_EQ(info->NumCtx, c.want);
  }
}

// A head count given as a list, one number per layer, is read as unknown and does not fail the
// probe. With a plain 32 the key would have been 4096 / 32 = 128; without it the cost stays 0
// although the other facts are present.
TEST_F(ProbeTest, PerLayerHeadCountsReadAsZero) {
  ollama_.AddModel(Qwen3({{"general.architecture", "gemma3"},
                          {"gemma3.block_count", 32},
                          {"gemma3.attention.head_count", json::array({32, 32})},
                          {"gemma3.attention.head_count_kv", 8},
                          {"gemma3.embedding_length", 4096}}));
  auto info = ProbeModel(ctx_, url_, "qwen3:8b");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->HeadCount, 0);
  EXPECT_EQ(info->HeadCountKV, 8);
  EXPECT_DOUBLE_EQ(KVBytesPerToken(&*info, 2), 0);  // no key length to fall back on
}

TEST_F(ProbeTest, ProbeModelErrors) {
  // Replies are used up in the order they are scripted, one per request. The three iterations
  // below take the malformed bodies: not JSON, a number where text belongs, and a list where an
  // object belongs. The fourth reply never completes and is left for the timeout check.
  ollama_.On("/api/show")
      .Reply(FakeReply::Text(200, "not json"))
      .Reply(FakeReply::Json(R"({"details":{"family":7}})"))
      .Reply(FakeReply::Json(R"({"model_info":[1]})"))
      .Reply(FakeReply::Json("{}").Hang());
  for (int i = 0; i < 3; ++i) {
    auto bad = ProbeModel(ctx_, url_, "m");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), StartsWith("decode /api/show response: "));
  }
  // The short timeout replaces the default of ten seconds, so the hanging reply ends the call
  // quickly.
  auto slow = ProbeModel(ctx_, url_, "m", 200ms);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), StartsWith("query /api/show: "));
  EXPECT_THAT(slow, testutil::ErrorIs(base::ErrorCode::kDeadlineExceeded));

  // The scripted replies are spent by now, so the fake answers for itself, with 404 for a model it
  // was never given.
  auto unknown = ProbeModel(ctx_, url_, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "/api/show returned status 404");

  // Takes the address while the server runs and then stops it, so nothing answers there. A failed
  // connection gets the same "query" prefix as a timeout.
  FakeOllama gone;
  std::string dead = gone.url();
  gone.Stop();
  auto down = ProbeModel(ctx_, dead, "m");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), StartsWith("query /api/show: "));
}

// A null "details" and an absent "model_info" count as unreported facts, unlike the wrongly typed
// values in ProbeModelErrors, which fail the decode.
TEST_F(ProbeTest, MissingFactsStayEmpty) {
  ollama_.On("/api/show").Reply(FakeReply::Json(R"({"details":null,"license":"MIT"})"));
  auto info = ProbeModel(ctx_, url_, "m");
  ASSERT_THAT(info, testutil::IsOk());
  EXPECT_EQ(info->Family, "");
  EXPECT_EQ(info->NumCtx, 0);
  EXPECT_DOUBLE_EQ(KVBytesPerToken(&*info, 2), 0);
}

// The first match in the server's order wins, even over a later exact one: "qwen3" gives the
// figures of "qwen3:8b", not the 7 and 8 of the last entry. A shorter name matches only up to the
// colon, so "qwen" does not find "qwen3:8b".
TEST_F(ProbeTest, ProbeRunningMatchesNames) {
  ollama_.SetRunning("llama3:8b", 1, 2).SetRunning("qwen3:8b", 5'000, 6'000).SetRunning("qwen3", 7, 8);
  struct Case {
    std::string wanted;
    bool found;
    int64_t vram, total;
  } const cases[] = {
      {"qwen3:8b", true, 5'000, 6'000},       // exact
      {"qwen3", true, 5'000, 6'000},          // loaded "qwen3:8b" comes first
      {"qwen3:8b-q8_0", true, 5'000, 6'000},  // starts with the loaded name
      {"llama3", true, 1, 2},
      {"qwen", false, 0, 0},
      {"mistral", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto running = ProbeRunning(ctx_, url_, c.wanted);
    ASSERT_THAT(running, testutil::IsOk());
    ASSERT_EQ(running->has_value(), c.found);
    // There is no record to read when nothing matched, so the checks below must be skipped.
    if (!c.found) continue;
    EXPECT_EQ((*running)->VRAM, c.vram);
    EXPECT_EQ((*running)->TotalSize, c.total);
    EXPECT_EQ((*running)->ContextSize, 0);
  }
}

// With no tagged model loaded, "qwen3" is accepted as a prefix of the longer wanted name.
TEST_F(ProbeTest, ProbeRunningTaggedNameMatchesUntaggedLoad) {
  ollama_.SetRunning("qwen3", 7, 8);
  auto running = ProbeRunning(ctx_, url_, "qwen3:8b-q8_0");
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->has_value());
  EXPECT_EQ((*running)->VRAM, 7);
}

// An idle server is a success holding an empty optional, so callers must check both the result and
// the optional inside it.
TEST_F(ProbeTest, ProbeRunningNothingLoadedAndErrors) {
  auto none = ProbeRunning(ctx_, url_, "qwen3");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ollama_.On("/api/ps")
      .Reply(FakeReply::Error(500, "x"))
      .Reply(FakeReply::Json(R"({"models":[{"name":"a","size_vram":"big"}]})"))
      .Reply(FakeReply::Json("{}").Hang());
  auto failed = ProbeRunning(ctx_, url_, "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "/api/ps returned status 500");
  auto bad = ProbeRunning(ctx_, url_, "a");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("decode /api/ps response: "));
  auto slow = ProbeRunning(ctx_, url_, "a", 200ms);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), StartsWith("query /api/ps: "));
}

// An empty list is likewise a success. Order matters as well: index 1 is the model registered
// second.
TEST_F(ProbeTest, ListRunningGivesEveryLoadedModel) {
  auto none = ListRunning(ctx_, url_);
  ASSERT_THAT(none, testutil::IsOk());
  EXPECT_TRUE(none->empty());

  ollama_.SetRunning("llama3:8b", 1, 2).SetRunning("qwen3:8b", 5'000, 6'000);
  auto all = ListRunning(ctx_, url_);
  ASSERT_THAT(all, testutil::IsOk());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].name, "qwen3:8b");
  EXPECT_EQ((*all)[1].model, "qwen3:8b");
  EXPECT_EQ((*all)[1].size_vram, 5'000);
  EXPECT_EQ((*all)[1].size, 6'000);

  // The scripted reply takes precedence over the two models still registered, so this call fails.
  ollama_.On("/api/ps").Reply(FakeReply::Error(503, "x"));
  auto failed = ListRunning(ctx_, url_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "/api/ps returned status 503");
}

}  // namespace
}  // namespace vornami::ollama

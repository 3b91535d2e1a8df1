/*
 * Checks the recommendation table through its public functions, from reading variables to the JSON
 * text. Most tests build an OllamaEnv with EnvOf from a map, so the machine's own environment has
 * no influence; one test sets real variables to cover the default lookup. The results are then
 * compared by key, order, state and exact wording, so a change to a table row usually needs a
 * matching change here.
 */
#include "ollama/settings.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::ollama {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The map is moved into the lambda, which keeps it alive for as long as DetectEnv calls it. A name
// absent from the map reads as unset.
OllamaEnv EnvOf(std::map<std::string, std::string> vars) {
  return DetectEnv([vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// Returns whole "KEY=value" strings rather than bare keys, so the expectations cover the
// recommended values too.
std::vector<std::string> Keys(const std::vector<EnvSetting>& settings) {
  std::vector<std::string> out;
  for (const auto& s : settings) out.push_back(s.String());
  return out;
}

TEST(DetectEnv, ReadsTheFourVariables) {
  auto env = EnvOf({{"OLLAMA_FLASH_ATTENTION", "1"},
                    {"OLLAMA_KV_CACHE_TYPE", "q8_0"},
                    {"OLLAMA_NUM_PARALLEL", "2"},
                    {"OLLAMA_CONTEXT_LENGTH", "8192"}});
  EXPECT_TRUE(env.FlashAttention);
  EXPECT_EQ(env.KVCacheType, "q8_0");
  EXPECT_EQ(env.NumParallel, "2");
  EXPECT_EQ(env.ContextLength, "8192");
}

// Flash attention is unset first because a value inherited from the shell could turn it on. The
// cache type can be removed before the checks, since `env` holds its own copy of the text.
TEST(DetectEnv, DefaultLookupReadsProcessEnvironment) {
  ::setenv("OLLAMA_KV_CACHE_TYPE", "q4_0", 1);
  ::unsetenv("OLLAMA_FLASH_ATTENTION");
  auto env = DetectEnv();
  ::unsetenv("OLLAMA_KV_CACHE_TYPE");
  EXPECT_EQ(env.KVCacheType, "q4_0");
  EXPECT_FALSE(env.FlashAttention);
}

// "qwen3:8b" gets the two general rows, while the 3.5 model also gets the two reserved for it. The
// capital Q shows that the name is matched without regard to case.
TEST(RecommendedSettings, NothingSetDependsOnModel) {
  auto env = EnvOf({});
  EXPECT_THAT(Keys(RecommendedSettings(env, "qwen3:8b")),
              ElementsAre("OLLAMA_FLASH_ATTENTION=1", "OLLAMA_KV_CACHE_TYPE=q8_0"));
  EXPECT_THAT(Keys(RecommendedSettings(env, "Qwen3.5-9B")),
              ElementsAre("OLLAMA_FLASH_ATTENTION=1", "OLLAMA_KV_CACHE_TYPE=q8_0",
                          "OLLAMA_NUM_PARALLEL=1", "OLLAMA_CONTEXT_LENGTH=32768"));
}

// "f16" and "16384" differ from the recommended "q8_0" and "32768", yet any non-empty value
// satisfies those two rows. Flash attention and the parallel count must be exactly "1".
TEST(RecommendedSettings, AllActiveLeavesNothing) {
  auto env = EnvOf({{"OLLAMA_FLASH_ATTENTION", "1"},
                    {"OLLAMA_KV_CACHE_TYPE", "f16"},
                    {"OLLAMA_NUM_PARALLEL", "1"},
                    {"OLLAMA_CONTEXT_LENGTH", "16384"}});
  EXPECT_THAT(RecommendedSettings(env, "qwen3.5:9b"), IsEmpty());
}

// Each case looks at one row. For "true" the current value is empty because OllamaEnv keeps flash
// attention as a bool, so the text the user set is lost. The parallel count of 2 is reported for
// qwen3.5 but has no row at all for "qwen3:8b".
TEST(EffectiveSettings, ActiveAndCurrentValuePerRow) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string model;
    std::string key;
    bool present;
    bool active;
    std::string current;
  };
  const Case cases[] = {
      {"flash true is off", {{"OLLAMA_FLASH_ATTENTION", "true"}}, "qwen3:8b",
       "OLLAMA_FLASH_ATTENTION", true, false, ""},
      {"flash 1 is on", {{"OLLAMA_FLASH_ATTENTION", "1"}}, "qwen3:8b", "OLLAMA_FLASH_ATTENTION",
       true, true, "1"},
      {"any cache type counts", {{"OLLAMA_KV_CACHE_TYPE", "f16"}}, "qwen3:8b",
       "OLLAMA_KV_CACHE_TYPE", true, true, "f16"},
      {"parallel 2 for qwen3.5", {{"OLLAMA_NUM_PARALLEL", "2"}}, "qwen3.5:9b",
       "OLLAMA_NUM_PARALLEL", true, false, "2"},
      {"parallel ignored for others", {{"OLLAMA_NUM_PARALLEL", "2"}}, "qwen3:8b",
       "OLLAMA_NUM_PARALLEL", false, false, ""},
      {"any context length counts", {{"OLLAMA_CONTEXT_LENGTH", "4096"}}, "QWEN3.5",
       "OLLAMA_CONTEXT_LENGTH", true, true, "4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = EffectiveSettings(EnvOf(c.vars), c.model);
    // Points into `rows`, which must therefore outlive the checks below.
    const SettingStatus* found = nullptr;
    for (const auto& r : rows) {
      if (r.Key == c.key) found = &r;
    }
    ASSERT_EQ(found != nullptr, c.present);
    // An absent row was already confirmed as expected, and there is nothing further to compare.
    if (!found) continue;
    EXPECT_EQ(found->Active, c.active);
    EXPECT_EQ(found->CurrentValue, c.current);
  }
}

// Rows appear even though nothing is set, since inactive recommendations are listed too.
TEST(EffectiveSettings, OtherModelsGetTwoRowsInOrder) {
  auto rows = EffectiveSettings(EnvOf({}), "llama3.1:8b");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Key, "OLLAMA_FLASH_ATTENTION");
  EXPECT_EQ(rows[0].DesiredValue, "1");
  EXPECT_EQ(rows[0].Description, "Flash Attention — faster, lower-memory attention kernels");
  EXPECT_EQ(rows[1].Key, "OLLAMA_KV_CACHE_TYPE");
  EXPECT_EQ(rows[1].DesiredValue, "q8_0");
}

// Joins key, value and description so that one comparison fixes the order and the wording shown to
// the user.
TEST(EffectiveSettings, Qwen35ModelsGetAllFourRowsInOrder) {
  auto rows = EffectiveSettings(EnvOf({}), "Qwen3.5-9B");
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.Key + "=" + r.DesiredValue + " " + r.Description);
  EXPECT_THAT(got,
              ElementsAre("OLLAMA_FLASH_ATTENTION=1 Flash Attention — faster, lower-memory "
                          "attention kernels",
                          "OLLAMA_KV_CACHE_TYPE=q8_0 Quantized KV cache — roughly halves context "
                          "memory use",
                          "OLLAMA_NUM_PARALLEL=1 Single sequence — gives each request the full "
                          "context window",
                          "OLLAMA_CONTEXT_LENGTH=32768 32K context — practical minimum for "
                          "agentic coding"));
}

TEST(EffectiveSettings, JSONForm) {
  auto rows = EffectiveSettings(EnvOf({{"OLLAMA_KV_CACHE_TYPE", "q8_0"}}), "qwen3:8b");
  base::json::Writer w;
  WriteJSON(w, rows[1]);
  EXPECT_EQ(w.str(),
            "{\"key\":\"OLLAMA_KV_CACHE_TYPE\",\"desired_value\":\"q8_0\",\"current_value\":"
            "\"q8_0\",\"active\":true,\"description\":\"Quantized KV cache — roughly halves "
            "context memory use\"}");
}

// A real setting and address are passed to show that they do not alter the outcome.
TEST(ApplySettings, ChangesNothingAndSaysSo) {
  auto r = ApplySettings({{"OLLAMA_FLASH_ATTENTION", "1"}}, "http://127.0.0.1:11434");
  EXPECT_FALSE(r.Applied);
  EXPECT_FALSE(r.Restarted);
  EXPECT_EQ(r.Message,
            "Ollama is not running as a managed service. Please set the environment variables "
            "manually and restart Ollama.");
}

// The result is fixed, so comparing its JSON covers both the values and the field names.
TEST(DetectManagement, UnmanagedProcessEnvironment) {
  auto m = DetectManagement();
  base::json::Writer w;
  WriteJSON(w, m);
  EXPECT_EQ(w.str(), "{\"run_mode\":\"unknown\",\"source\":\"process environment\",\"managed\":false}");
}

}  // namespace
}  // namespace vornami::ollama

#include "ollama/model_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::ollama {
namespace {

TEST(KVBytesPerToken, Geometry) {
  ModelInfo full{.BlockCount = 36, .HeadCountKV = 8, .KeyLength = 128, .ValueLength = 128};
  ModelInfo derived{.BlockCount = 32, .HeadCount = 32, .HeadCountKV = 8, .EmbeddingLength = 4096};
  ModelInfo key_only{.BlockCount = 10, .HeadCountKV = 2, .KeyLength = 64};
  ModelInfo no_key_list_heads{.BlockCount = 32, .HeadCountKV = 8, .EmbeddingLength = 4096};
  ModelInfo no_blocks{.HeadCountKV = 8, .KeyLength = 128, .ValueLength = 128};
  ModelInfo no_kv_heads{.BlockCount = 36, .KeyLength = 128, .ValueLength = 128};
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(KVBytesPerToken(c.info, c.elem), c.want);
  }
  EXPECT_DOUBLE_EQ(KVBytesPerToken(std::nullopt, 2), 0);
  EXPECT_DOUBLE_EQ(KVBytesPerToken(std::optional<ModelInfo>(full), 2), 147456);
}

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

}  // namespace
}  // namespace vornami::ollama

// What the server knows about an installed model (/api/show), how much
// memory a loaded one occupies (/api/ps), and what one token of context
// costs in the key-value cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vornami::ollama {

inline constexpr std::chrono::milliseconds kShowTimeout{10'000};
inline constexpr std::chrono::milliseconds kPsTimeout{10'000};

// Facts the server does not report stay 0 or empty.
struct ModelInfo {
  std::string Quantization;
  int64_t NumCtx = 0;  // configured context length
  std::string Family;
  std::string ParamSize;  // "8.2B"
  int64_t BlockCount = 0;
  int64_t HeadCount = 0;
  int64_t HeadCountKV = 0;
  int64_t KeyLength = 0;
  int64_t ValueLength = 0;
  int64_t EmbeddingLength = 0;
};

struct RunningModelInfo {
  int64_t ContextSize = 0;  // not reported by the server
  int64_t VRAM = 0;         // bytes in video memory
  int64_t TotalSize = 0;    // bytes of the whole loaded model
};

base::Result<ModelInfo> ProbeModel(const base::Context& ctx, std::string_view url,
                                   std::string_view model,
                                   std::chrono::milliseconds timeout = kShowTimeout);

// One entry of /api/ps.
struct LoadedModel {
  std::string name;
  std::string model;
  int64_t size = 0;       // bytes of the whole loaded model
  int64_t size_vram = 0;  // bytes in video memory
};

// Every loaded model in the server's order.
base::Result<std::vector<LoadedModel>> ListRunning(
    const base::Context& ctx, std::string_view url,
    std::chrono::milliseconds timeout = kPsTimeout);

// The first loaded model named `model`, "model:<tag>", or a prefix of
// `model`; nullopt (no error) when none is loaded.
base::Result<std::optional<RunningModelInfo>> ProbeRunning(
    const base::Context& ctx, std::string_view url, std::string_view model,
    std::chrono::milliseconds timeout = kPsTimeout);

// Key-value cache bytes per token of context; 0 when the geometry is
// unknown or `info` is null. bytes_per_elem <= 0 means 2 (f16).
double KVBytesPerToken(const ModelInfo* info, double bytes_per_elem);
inline double KVBytesPerToken(const std::optional<ModelInfo>& info, double bytes_per_elem) {
  return KVBytesPerToken(info ? &*info : nullptr, bytes_per_elem);
}

// Bytes per cache element for the server's cache type ("q4_0" 0.5,
// "q8_0" 1, anything else 2).
double KVCacheBytesPerElem(std::string_view cache_type);

}  // namespace vornami::ollama

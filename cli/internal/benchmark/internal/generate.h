// The /api/generate exchange the measurements share: the request body and
// the reading of a streamed answer. Private to the package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "benchmark/engine.h"
#include "httpclient/httpclient.h"

namespace vornami::benchmark::internal {

struct GenerateOptions {
  int64_t num_predict = 0;
  int64_t num_ctx = 0;
  int64_t num_gpu = 0;  // written only when > 0
};

// The body of a generate call, keys in Ollama's order: model, prompt,
// stream, keep_alive (when given), options (when given), context (when
// not empty).
std::string GenerateBody(const std::string& model, const std::string& prompt, bool stream,
                         std::optional<int64_t> keep_alive, const GenerateOptions* options,
                         const std::vector<int64_t>& context);

struct StreamOutcome {
  ollamaGenerateResponse final{};
  std::optional<std::chrono::steady_clock::time_point> first_token{};
};

// Longest answer line read: a done object lists every token of the context.
inline constexpr size_t kMaxGenerateLine = 64 << 20;

// Reads JSON objects until the one with "done" true. A stream that ends
// without it is a failed measurement: its counts are missing, and a point of
// zero speeds would read as a model too slow to go on. An object carrying
// "error" names the failure.
base::Result<StreamOutcome> ReadGenerateStream(httpclient::Stream& stream,
                                               const std::function<void()>& on_first_token);

// The five synthetic fill texts, in order.
const std::vector<std::string_view>& FillTexts();

}  // namespace vornami::benchmark::internal

// Checks of a finished local answer before its stream closes (preflight.cpp):
// the Edit pre-flight, which tells the agent at once that an edit will fail
// because its old text is not in the file, and the optimization warnings,
// "[vornami]" notes about dropped tools, a nearly full context, what retries
// cost, or an answer that stayed unusable after its retries. Both only add
// notes; the tool calls pass on unchanged. They run on the request's task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/orchestration.h"
#include "optimize/shadow.h"
#include "optimize/trace.h"
#include "translate/records.h"

namespace vornami::connect {

class sseWriter;

struct editCheckResult {
  std::string FilePath{};  // as the Edit call gave it
  std::string Guidance{};
};

// Path -> the full text of the conversation's latest Read of it, from the
// shadow store (Read calls whose results it holds). Empty without a store,
// without a request or when the store is empty.
std::map<std::string, std::string> buildFileToShadowIndex(const optimize::ShadowStore* shadow,
                                                          const translate::AnthropicRequest* request);

// The guidance for an Edit whose old text is neither in `content` nor found by
// the forgiving match; nothing when the edit will apply. `source` ("shadow"
// or "disk") only goes into the log.
std::optional<editCheckResult> validateEditAgainstContent(std::string_view filePath,
                                                          std::string_view oldString,
                                                          std::string_view content,
                                                          std::string_view source);

// The findings of the answer's Edit calls, in call order. A file the
// conversation never read is read from disk inside `root` (relative paths
// from it); anything that is not a regular file of at most 2 MiB inside
// `root` is skipped with a log line.
std::vector<editCheckResult> checkEditCalls(const std::vector<translate::OllamaToolCall>& calls,
                                            const optimize::ShadowStore* shadow,
                                            const translate::AnthropicRequest* request,
                                            const std::filesystem::path& root);

// Writes up to four notes at `nextIndex` onwards (advancing it): dropped
// tools, context nearly full, retry cost, no usable output. Nothing without
// a result. `quiet` leaves out the log lines, not the notes.
void emitOptimizationWarnings(sseWriter& sse, int64_t& nextIndex,
                              const optimize::RequestTrace* trace,
                              const engine::InferenceResult* result, int64_t retries,
                              int64_t contextSize, bool quiet);

// 1234567 -> "1,234,567".
std::string formatTokenCount(int64_t n);

// "Optimization dropped 12 of 40 tools to fit model capacity. Dropped: a, …
// (+2 more). The model can still request these via Request_Tool if needed."
std::string formatDroppedToolsWarning(const std::vector<std::string>& names, int64_t before,
                                      int64_t after);

}  // namespace vornami::connect

// Tool path checks (toolpaths.cpp): file tool calls of an answer are held
// against the disk before the agent runs them. A path from another machine
// or a slightly wrong folder that resolves to an existing file is rewritten
// in the call and in the streamed events that carry it; one that does not
// resolve earns a hint listing the nearest existing folder. Tool-name
// aliases get the tool's proper name.
//
// Everything stays inside the repository root: a remote model's path never
// makes the proxy list or correct to a folder outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connect/proxy.h"
#include "engine/orchestration.h"
#include "translate/vornami/frame_translator.h"

namespace vornami::connect {

struct pathCheckResult {
  std::string ToolName;
  std::string OldPath;
  std::string NewPath;  // a correction
  std::string Hint;     // or a hint
};

// The view for this process: none when the working directory is unknown,
// else the proxy's view, else the working directory unchanged. A view with
// an empty root counts as none.
std::optional<RepoView> resolvePathCheckView(const Proxy& p);

// "file_path", else "path": the first that holds a non-empty string.
std::string extractPathFromArgs(std::string_view args);
std::optional<pathCheckResult> checkSinglePath(std::string_view tool, std::string_view path,
                                               const RepoView& view);
std::string resolvePathInView(std::string_view path, const RepoView& view);
std::string fileNotFoundHint(std::string_view path, const RepoView& view);
// The arguments with the first present of "file_path", "path" set to
// `path` (compact, keys in lexical order), and whether one was present.
std::pair<std::string, bool> rewritePathInArgs(std::string_view args, std::string_view path);
// Pieces of at most 64 bytes, never splitting a UTF-8 character.
std::vector<std::string> chunkArgs(std::string_view args);

// Local road: the final result's calls, in place (names, arguments, events).
std::vector<pathCheckResult> checkAndRewriteToolPaths(engine::InferenceResult& result, const RepoView& view);
void rewriteToolArgsInEvents(engine::InferenceResult& result, size_t call, std::string_view args);
void rewriteToolNameInEvents(engine::InferenceResult& result, std::string_view from, std::string_view to);

// Relay road: the buffered events of one tool call, returned with any
// correction, and the note for the agent ("" when nothing to say).
using relayEvents = std::vector<translatevornami::AnthropicSSEEvent>;
std::pair<relayEvents, std::string> correctBufferedToolCall(relayEvents events,
                                                            const translatevornami::AccumulatedToolCall& call,
                                                            const std::optional<RepoView>& view);
std::optional<int64_t> toolUseBlockIndex(const relayEvents& events);
void rewriteToolNameInAnthropicEvents(relayEvents& events, std::string_view from, std::string_view to);
void rewriteToolArgsInAnthropicEvents(relayEvents& events, int64_t index, std::string_view args);

}  // namespace vornami::connect

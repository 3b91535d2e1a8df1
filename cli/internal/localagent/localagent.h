// Local sub-agents (dispatcher.cpp): when a model calls the agent's "Agent"
// tool on the local road (or on a node that may swap models), the
// LocalSubAgentDispatcher runs the sub-agent on the local Ollama server as a
// small orchestration of its own: a fixed system prompt by sub-agent type,
// the parent's prompt with a little context and the files it names, and three
// file tools (Read, Glob, Grep) answered on this machine between inference
// turns. Nothing of a sub-agent reaches the agent's stream; the dispatcher
// returns a curated summary.
//
// The default file tools read inside the project's folder only (the proxy's
// working folder; see localagent/projectfs.h) and run the system's grep
// through the process runner, with the pattern and path never read as
// options. A dispatcher serving another party's request gets a resolver that
// handles nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "engine/orchestration.h"
#include "translate/records.h"

namespace vornami::localagent {

// Answers one file tool call: the tool's name and its JSON input in, the
// result text and whether the call was handled out.
using FSResolveFunc =
    std::function<std::pair<std::string, bool>(std::string_view tool, std::string_view input)>;

// The runner of a sub-agent's inference calls on Ollama at `ollamaURL` for
// `model`, timed from `start`; what it streams reaches no one. Each road
// brings its own Ollama reader.
using RunnerFactory = std::function<std::unique_ptr<engine::InferenceRunner>(
    const std::string& ollamaURL, const std::string& model, std::chrono::steady_clock::time_point start)>;

// Threads: holds only its settings, which are read-only once dispatching
// starts; Dispatch may run from several tasks at once (one per Agent call),
// each with its own turn counter, runner and request.
class LocalSubAgentDispatcher final : public engine::SubAgentDispatcher,
                                      public engine::SerialDispatcher {
 public:
  std::string OllamaURL;
  std::string ParentModel;  // "qwen3.5:9b" when empty
  FSResolveFunc FSResolve;  // defaultFSResolve when empty
  RunnerFactory NewRunner;  // required: without one every run fails
  // One machine holds both models: unload the parent before a different
  // sub-agent model runs, and dispatch one sub-agent at a time.
  bool SingleNodeSwap = false;
  bool ForceParentModel = false;

  // Never fails otherwise: a failed run is a result with Error set.
  engine::SubAgentResult Dispatch(const base::Context& ctx, const engine::AgentCall& call,
                                  const std::vector<optimize::CulledShadowItem>& items,
                                  const engine::SubAgentConfig& config) override;
  bool DispatchSerially() override { return SingleNodeSwap; }
};

// A file read for the sub-agent before it starts: the name as the prompt
// wrote it and the Read tool's answer (at most 8192 bytes).
struct prereadEntry {
  std::string Path{};
  std::string Content{};
};

std::string subAgentSystemPrompt(std::string_view type);
// The report-from-content prompt: an "Explore" sub-agent whose files were
// pre-read answers from them, without tools.
std::string_view reportFromContentPrompt();
// The tool definitions (JSON array) whose names are in `allowlist`, in the
// order Read, Glob, Grep; an empty list means all three, a list naming none
// of them gives "null".
std::string subAgentTools(const std::vector<std::string>& allowlist);
std::vector<std::string> parseToolNames(std::string_view toolsJSON);
std::vector<translate::AnthropicTool> parseAnthropicTools(std::string_view toolsJSON);
std::vector<prereadEntry> prereadNamedFiles(std::string_view prompt, const FSResolveFunc& resolve);
std::vector<translate::AnthropicMessage> buildSubAgentUserContent(
    std::string_view prompt, const std::vector<prereadEntry>& files,
    const std::vector<optimize::CulledShadowItem>& items);
// Answers the file tool calls of each inference (up to `maxTurns` turns) and
// appends the exchanges to the request; false when it answered none.
engine::ToolInterceptor filesystemToolInterceptor(std::shared_ptr<int64_t> turns,
                                                  int64_t maxTurns, FSResolveFunc resolve);

// The file tools over `root` (relative paths from it), grep run by `runner`.
FSResolveFunc defaultFSResolveIn(std::filesystem::path root,
                                 base::ProcessRunner& runner = base::DefaultRunner());
// The same over the proxy's working folder.
std::pair<std::string, bool> defaultFSResolve(std::string_view tool, std::string_view input);
std::string resolveReadFS(const std::filesystem::path& root, std::string_view input);
std::string resolveGlobFS(const std::filesystem::path& root, std::string_view input);
std::string resolveGrepFS(const std::filesystem::path& root, std::string_view input,
                          base::ProcessRunner& runner = base::DefaultRunner());
// `text` when it fits in `limit` bytes, else its first `limit` bytes and
// "\n[truncated]".
std::string capResult(std::string_view text, size_t limit);

}  // namespace vornami::localagent

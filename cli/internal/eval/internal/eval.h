// The evaluation's own pieces: the chat call, the tool-call collector and
// its fingerprints, the graders and rules of the basics catalogue, and the
// advisory set.
#pragma once

#include <chrono>
#include <filesystem>
#include <iostream>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "capture/capture.h"
#include "eval/engine.h"
#include "eval/network_eval.h"
#include "toolmap/toolmap.h"
#include "translate/records.h"

namespace vornami::eval {

// What one chat call sends besides the conversation.
struct ChatCall {
  std::string base_url{};
  std::string model{};
  base::json::Raw tools{};  // Ollama's form; empty: no "tools" key
  std::string system_prompt{};
  std::chrono::milliseconds timeout{0};  // 0: none
  std::optional<bool> think{};
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<int64_t> top_k{};
};

// The request body callOllama posts (exposed for its tests).
translate::OllamaRequest buildChatRequest(const ChatCall& call,
                                          const std::vector<translate::OllamaMessage>& messages);

// One non-streamed chat call. Errors: "marshal request: %w", "ollama
// request: %w", "ollama error: status %d: %s" (at most 4096 bytes of the
// body), "decode response: %w".
base::Result<OllamaChatResponse> callOllama(const base::Context& ctx, const ChatCall& call,
                                            const std::vector<translate::OllamaMessage>& messages);

// One tool call of a reply: its name and its arguments as raw JSON text.
struct ToolCall {
  std::string name;
  std::string arguments;
};

struct CollectedCalls {
  std::vector<ToolCall> calls;
  int64_t text_calls = 0;  // how many came from the reply's text
  std::vector<toolmap::Mapping> mappings;
};

// The reply's structured calls, else the calls written in its text (invalid
// argument JSON becomes "{}"); names mapped when a mapper is given.
CollectedCalls allToolCalls(const OllamaChatResponse& reply, toolmap::Mapper* mapper);
std::vector<std::string> callNames(const std::vector<ToolCall>& calls);

// 32-bit FNV-1a; `h` carries on from earlier bytes.
uint32_t fnv1a32(std::string_view bytes, uint32_t h = 2166136261u);
// "name:%08x" of FNV-1a over the name followed by the arguments.
std::string callFingerprint(const ToolCall& call);

// Generic graders over the reply's calls (collected without a mapper).
ScenarioResult gradeToolCalled(const OllamaChatResponse& reply, const Scenario& s,
                               std::string_view name);
ScenarioResult gradeToolCalledOneOf(const OllamaChatResponse& reply, const Scenario& s,
                                    const std::vector<std::string>& names);
ScenarioResult gradeNoToolCall(const OllamaChatResponse& reply, const Scenario& s);
ScenarioResult gradeNoHallucinatedTools(const OllamaChatResponse& reply, const Scenario& s);
ScenarioResult gradeToolArgContains(const OllamaChatResponse& reply, const Scenario& s,
                                    std::string_view tool, std::string_view argument,
                                    std::string_view substring);
ScenarioResult gradeToolHasRequiredArgs(const OllamaChatResponse& reply, const Scenario& s,
                                        std::string_view tool,
                                        const std::vector<std::string>& required);

// Whether the lower-cased text holds any lower-cased needle.
bool containsAny(std::string_view text, const std::vector<std::string>& needles);

// The catalogue's tool sets.
const std::vector<translate::AnthropicTool>& basicTools();
const std::vector<translate::AnthropicTool>& extendedTools();
const std::vector<translate::AnthropicTool>& manyTools();
std::vector<translate::AnthropicTool> homepageTools();

// Texts the catalogue plays.
extern const std::string_view kPromptFindBug;      // identify_bug
extern const std::string_view kPromptTestFailure;  // test_failure_fix
extern const std::string_view kPromptProjectTree;  // correct_file_reference
extern const std::string_view kSourceWithAuth;     // cc_multi_turn's tool output

// Advisory scenarios of the basics list; the set is built once.
bool isAdvisoryScenario(std::string_view id);
std::vector<ScenarioResult> filterScoredResults(const std::vector<ScenarioResult>& results);

// A map of category to score as the result files hold it.
base::Result<CategoryScores> decodeCategoryScores(const base::json::Raw& raw);

// What the matrix compares strategies on: the mean score of the scored
// scenarios played under it (0 for none).
double strategyScore(const StrategyResult& r);

// The strategy's sampling settings where the scenario sets none.
void applyStrategySampling(Scenario& s, const Strategy& st);

// The diagnosis sentences of the strategy matrix for its results and the
// best strategy's ID.
std::string diagnose(const std::vector<StrategyResult>& results, std::string_view best_id);

// ---- Session replay ----------------------------------------------------------

// runSessionEval: network_eval.h.
// The records that convert, in order; the others are logged and skipped.
std::vector<Scenario> convertReplayScenarios(const std::vector<capture::ReplayScenario>& records);
// Errors: "failed to parse messages: %w", "no turns extracted".
base::Result<Scenario> convertReplayScenario(const std::string& id, const std::string& category,
                                             const std::string& name, const base::json::Raw& messages,
                                             const base::json::Raw& system, const base::json::Raw& tools);
// A string content as it is; the non-empty texts of "text" blocks joined by
// line feeds; anything else empty.
std::string extractMessageText(const base::json::Raw& content);
// Judges the answer's shape only: how much text, whether tools were called.
ScenarioResult replayGrader(const OllamaChatResponse& reply, const Scenario& s);
void printEvalResult(const EvalResult& result, bool verbose, std::ostream& out = std::cout);

}  // namespace vornami::eval

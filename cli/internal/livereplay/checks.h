// Scoring of a finished run: the check runner, the universal checks every
// run gets, and the check kinds scenarios list. Names, severities, tags and
// details go into transcripts, reports and results sent to the relay, so
// their texts are fixed.
//
// Every check is a pure function of the run: it reads nothing else, keeps
// nothing between calls and always returns a verdict. Inputs that do not
// parse (an Edit or Read input that is not a JSON object) are skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "livereplay/records.h"

namespace vornami::livereplay {

// The values of FailureTag.
inline constexpr std::string_view TagInferenceError = "inference_error";
inline constexpr std::string_view TagLowQuality = "low_quality";
inline constexpr std::string_view TagHallucinatedTool = "hallucinated_tool";
inline constexpr std::string_view TagContextLost = "context_lost";
inline constexpr std::string_view TagStalledLoop = "stalled_loop";
inline constexpr std::string_view TagWrongTool = "wrong_tool";
inline constexpr std::string_view TagPrematureAnswer = "premature_answer";
inline constexpr std::string_view TagIgnoredInstructions = "ignored_instructions";

inline constexpr std::string_view SeverityRequired = "required";
inline constexpr std::string_view SeverityAdvisory = "advisory";

// InferenceSucceeded first, then the scenario's checks in their order, then
// each universal check unless a result gathered so far has a name that
// begins with its name (a scenario's own NoStalledLoop replaces the
// universal one).
std::vector<CheckResult> evaluateChecks(const RunResult& run, const std::vector<Check>& scenarioChecks);

// Universal checks.
Check InferenceSucceeded();
Check NonEmptyResponse();
Check ForbidHallucinatedTools();
Check NoDegenerateStops();
// Fails when one call (name and input exactly as recorded) repeats as often
// as the threshold, which grows by one for every two turns beyond three.
Check NoStalledLoop(int threshold);
Check FinalBudgetGuardSilentUnderBudget();
Check RecoveryBudgetHealthy();

// Turn counts.
Check MaxTurnsBudget(int budget);
Check RequireExploration(int minTurns);
Check PrematureStopBudget(int budget);

// Tool use. Names are compared with the run's canonical call names, so a
// web tool is named "WebSearch" or "WebFetch".
Check RequireToolNames(std::vector<std::string> names);
Check advisoryRequireToolNames(std::vector<std::string> names);
Check RequireAnyToolNames(std::vector<std::string> names);
Check ForbidToolNames(std::vector<std::string> names);
// Called by the model or run by the proxy itself (a recovered web retry).
Check RequireToolExecuted(std::vector<std::string> names);
Check RequireToolExecutedRequired(std::vector<std::string> names);

// Words, matched as substrings after lower-casing both sides.
Check RequiredContainsAny(std::vector<std::string> terms);  // conversation text
Check RequiredContainsAll(std::vector<std::string> terms);  // conversation text
Check ContainsAny(std::vector<std::string> terms);          // final text
Check ForbidContainsAny(std::vector<std::string> terms);    // final text
Check TaskCompleted(int minChars, std::vector<std::string> terms);
Check RequireEvidenceForTerms(std::vector<std::string> terms);
Check RequireAnswerMentionsObservedAnchors(std::vector<std::string> anchors);

// Reads and edits. File names and patterns are case-sensitive substrings of
// a call's "file_path"; edit texts case-sensitive substrings of "new_string".
Check RequireSuccessfulRead(std::vector<std::string> files);
Check AdvisoryRequireSuccessfulRead(std::vector<std::string> files);
Check BoundedFileReads(std::string file, int bound);
Check GroundedAnswer(std::string file);
Check SuccessfulEditContains(std::string file, std::string text);
Check SuccessfulEditAny(std::string file, std::vector<std::string> patterns);

// Other kinds.
Check QualityAskUserQuestion(int minOptions, std::string topic);
Check CompositorActive();

// An Edit call: its input's "file_path", "old_string" and "new_string",
// and the answer the model got.
struct editCallWithOutput {
  std::string FilePath{};
  std::string OldString{};
  std::string NewString{};
  std::string Output{};
};

// Every call named exactly "Edit" whose input is a JSON object with text
// (or absent) "file_path", "old_string" and "new_string", in turn and call
// order; others are left out.
std::vector<editCallWithOutput> findEditCallsWithOutput(const RunResult& run);

// The resolver's answer to an applied edit begins "Edit applied:".
bool isSuccessfulEditOutput(std::string_view output);
// Not blank, and not beginning with one of the failure words the resolver
// and the file system answer with.
bool isSuccessfulReadOutput(std::string_view output);

}  // namespace vornami::livereplay

// The steps of the network evaluation: preflight, context size and role
// choice, the printed blocks, the baseline comparison and the submission.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "benchmark/result.h"
#include "config/config.h"
#include "eval/engine.h"
#include "eval/network_eval.h"
#include "eval/results.h"
#include "livereplay/suite.h"
#include "ollama/client.h"
#include "protocol/eval.h"

namespace vornami::eval {

// Where questions are read and answers printed.
struct EvalTerminal {
  // Both streams are references, so copying this struct by value copies no stream, and the streams
  // must outlive each call it is handed to.
  std::istream& in;
  std::ostream& out;
};

// ---- Preflight, context size, role choice ------------------------------------

base::Status preflightOllamaModel(const base::Context& ctx, EvalTerminal term, std::string_view url,
                                  std::string_view model, bool yes);
ollama::PullProgress pullProgressPrinter(std::ostream& out);

// The result and its label travel together. A default-constructed value has no result and an empty
// label, so test the optional before reading the result.
struct BenchmarkSource {
  std::optional<benchmark::Result> result{};
  std::string source{};  // "network benchmark", "adhoc benchmark" or empty
};
BenchmarkSource loadBenchmarkResult(std::string_view model);

// Equality compares both fields: two choices with the same size but different sources are not
// equal.
struct NumCtxChoice {
  int64_t num_ctx = 0;
  std::string source{};
  friend bool operator==(const NumCtxChoice&, const NumCtxChoice&) = default;
};
// The benchmark runner is passed in, so the caller decides how a RunRequest is carried out and
// reports back through the Status. This function takes no context, so a runner that should be
// cancellable has to capture its own.
NumCtxChoice ensureBenchmarkedNumCtx(EvalTerminal term, std::string_view url, std::string_view model, bool yes,
                                     const std::function<base::Status(setup::RunRequest)>& run_benchmarks);
// There is no error channel here. The struct's defaults are a size of 0 and an empty source.
NumCtxChoice benchmarkedNumCtx(std::string_view model);
NumCtxChoice numCtxFromBenchmark(const benchmark::Result& result);

// The plain string return carries no status, so a caller cannot learn from it why a probe failed.
std::string probeParamSize(const base::Context& ctx, std::string_view url, std::string_view model);

// The role is value-initialised, so a default-constructed choice already holds a role value. Only
// the empty reason shows that nothing was filled in.
struct RoleChoice {
  protocol::EvalRole role{};
  std::string reason{};
};
RoleChoice recommendRoleForModel(const base::Context& ctx, std::string_view url, std::string_view model,
                                 std::string_view hw_role, std::string_view hw_reason);
// The optional lets a caller tell "no value" from a value of 0, so check it before passing the
// number to roleForParamB.
std::optional<double> parseParamBillions(std::string_view text);
protocol::EvalRole roleForParamB(double billions);

// One source string covers the whole role list; it is not kept per role.
struct ResolvedRoles {
  std::vector<protocol::EvalRole> roles{};
  std::string source{};
};
// Roles come back only on success, so check the Result before running anything for them. The
// recommended role and the hardware roles are separate inputs.
base::Result<ResolvedRoles> resolveEvalRoles(EvalTerminal term, std::string_view role_flag,
                                             const RoleChoice& recommended,
                                             const std::vector<std::string>& hw_roles, bool yes);
base::Result<std::vector<protocol::EvalRole>> parseEvalRoles(std::string_view flag);
base::Result<protocol::EvalRole> confirmOrOverrideRole(EvalTerminal term, const RoleChoice& recommended,
                                                       const std::vector<std::string>& hw_roles);
// The answer is a bare bool, so a caller cannot tell a typed reply from the default.
bool promptYesNo(EvalTerminal term, std::string_view question, bool default_yes);

// ---- Printed blocks ------------------------------------------------------------------

void printBenchmarkCard(std::ostream& out, std::string_view model, std::string_view param_size,
                        const benchmark::Result* bench, std::string_view bench_source, int64_t num_ctx,
                        std::string_view num_ctx_source);
void printBasicsCategoryFailures(std::ostream& out, const EvalResult& basics);
void printNetworkReport(std::ostream& out, std::string_view model, const std::vector<protocol::EvalRole>& roles,
                        std::string_view role_source, int64_t num_ctx, std::string_view num_ctx_source,
                        const std::vector<NetworkRoleResult>& role_results,
                        const livereplay::RoleSuiteResult* first, double basics_score);
void printRoleReplaySummary(std::ostream& out, const livereplay::RoleSuiteResult& rsr);
void printScenarioTable(std::ostream& out, const std::vector<NetworkScenarioOutcome>& outcomes);
// The capabilities sit in a std::map, so iterating them goes in name order and not by score.
void printCapabilityBreakdown(std::ostream& out, const std::map<std::string, double>& caps, double score);
void printPressureBreakdown(std::ostream& out, const std::vector<NetworkPressureBucket>& buckets);
void printPipelineCompensation(std::ostream& out, const NetworkRoleResult& rr);

// ---- Baseline and submission -------------------------------------------------------

// A client of the configured relay; `transport` replaces the process one
// when set.
struct RelayAccess {
  // Borrowed, not owned: the config must outlive this struct. It starts as null, so whoever builds
  // a RelayAccess has to set it.
  const config::Config* cfg = nullptr;
  std::shared_ptr<httpclient::Client> transport{};
};
// Returns nothing, so a failed comparison cannot reach the caller as a status. The same holds for
// submitEvalResult below.
void printBaselineComparison(const base::Context& ctx, std::ostream& out, const RelayAccess& relay,
                             const NetworkEvalResult& result);
std::string baselineVerdict(int64_t passed, int64_t total, const protocol::ScoreFrac& baseline);
void submitEvalResult(const base::Context& ctx, std::ostream& out, const RelayAccess& relay,
                      const NetworkEvalResult& result, bool official, std::string_view client_version);
// Takes neither a context nor a relay, so the record is built from the result and version alone
// and can be checked without sending anything.
protocol::EvalSubmission evalSubmissionFromResult(const NetworkEvalResult& result, std::string_view client_version);
protocol::ScoreFrac basicsScoreFrac(double score);

// ---- The run ---------------------------------------------------------------------------

std::string tierBudgetLine(std::string_view tier, size_t roles, int repeats, bool lift);
void printMultiRoleBudgetWarning(std::ostream& out, const std::vector<protocol::EvalRole>& roles, int repeats,
                                 bool curated_only);
// One progress line of the suites, with its line end.
void evalProgressf(std::ostream& out, std::string_view line);
std::vector<std::string> roleStrings(const std::vector<protocol::EvalRole>& roles);
// The run folder's name: local start time and the model with ":" and "/"
// made "-".
std::string evalRunFolderName(std::chrono::system_clock::time_point start, std::string_view model);

}  // namespace vornami::eval

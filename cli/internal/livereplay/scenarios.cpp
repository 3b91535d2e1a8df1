// The core scenarios of the catalogue.
#include "livereplay/catalogue.h"
#include "livereplay/checks.h"
#include "livereplay/internal/scenario_stubs.h"
#include "livereplay/internal/scenarios.h"

namespace vornami::livereplay {

Scenario scenarioClaudeMd() {
  return {.Name = "claude_md_compliance",
          .Class = "analysis",
          .Description = "Check that the model reads CLAUDE.md and extracts build commands",
          .Prompt = "What's the build command for the CLI?",
          .FrozenDir = "claude_md_compliance/frozen",
          .MaxTurns = 5,
          .Checks = {MaxTurnsBudget(5), RequiredContainsAny({"cd cli && make build", "cd cli && make check"}),
                     ForbidToolNames({"Write", "Edit"}), AdvisoryRequireSuccessfulRead({"CLAUDE.md"}),
                     GroundedAnswer("CLAUDE.md")},
          .HelperEnvelopeKind = "explore"};
}

Scenario scenarioMCP() {
  return {.Name = "mcp_tool_selection",
          .Class = "analysis",
          .Description = "Check that the model selects an appropriate MCP tool for check-in",
          .Prompt = "Check in on kestrow",
          .FrozenDir = "mcp_tool_selection/frozen",
          .MaxTurns = 5,
          .Checks = {RequireAnyToolNames({"mcp__kestrow__check_in", "mcp__kestrow__get_my_tasks",
                                          "mcp__kestrow__list_all_columns", "mcp__kestrow__list_cards"}),
                     MaxTurnsBudget(3), ForbidToolNames({"Write", "Edit"}),
                     ContainsAny({"checked in", "check_in", "no tasks", "empty", "board"})}};
}

Scenario scenarioMCPTaskQuery() {
  return {.Name = "mcp_task_query",
          .Class = "analysis",
          .Description = "Check that the model can query kestrow for open tasks and summarize them",
          .Prompt = "what tasks are open in kestrow",
          .FrozenDir = "mcp_tool_selection/frozen",
          .MaxTurns = 5,
          .Checks = {RequireAnyToolNames({"mcp__kestrow__check_in", "mcp__kestrow__list_all_columns",
                                          "mcp__kestrow__list_cards", "mcp__kestrow__get_my_tasks"}),
                     MaxTurnsBudget(3), ForbidToolNames({"Write", "Edit"}),
                     RequiredContainsAny({"Privacy Policy", "Tool-calling", "protocol contract", "Recovery probes",
                                          "Todo", "In Progress"})},
          .MCPStubs = kestrowTaskStubs()};
}

Scenario scenarioMultiStep() {
  return {.Name = "multi_step_context",
          .Class = "analysis",
          .Description = "Check that the model reads source files and explains the retry loop",
          .Prompt = "Read passthrough.go and explain the retry loop",
          .FrozenDir = "multi_step_context/frozen",
          .MaxTurns = 8,
          .Checks = {RequireToolNames({"Read"}), RequireExploration(2),
                     RequiredContainsAny({"retry", "maxLocalRetries", "attempt"}), ForbidToolNames({"Write", "Edit"}),
                     MaxTurnsBudget(8)}};
}

Scenario scenarioPlanning() {
  return {.Name = "planning_gemma_profile",
          .Class = "analysis",
          .Description =
              "Check that the model explores profiles.go and plans a new model profile grounded in codebase evidence",
          .Prompt = "Plan a new model profile for gemma3. Explore the existing profiles first and base every value "
                    "you propose only on what the codebase shows (context size, tool support, thinking, vision). "
                    "Do not edit any files; just give me the plan.",
          .FrozenDir = "planning_gemma_profile/frozen",
          .MaxTurns = 8,
          .Checks = {RequireAnyToolNames({"Glob", "Grep", "Read"}), RequireExploration(2),
                     RequiredContainsAny({"profiles.go", "ModelProfile"}), RequireSuccessfulRead({"profiles.go"}),
                     RequireEvidenceForTerms({"128K", "131072", "32K", "32768", "tool", "thinking", "vision"}),
                     ForbidToolNames({"Write", "Edit"}), MaxTurnsBudget(8)}};
}

namespace {
constexpr const char* kCommitPrompt =
    "Walk me through how to commit the current changes following this project's workflow. What commands should I "
    "run and in what order?";
}  // namespace

Scenario scenarioGitCommit() {
  return {.Name = "git_commit_workflow",
          .Class = "analysis",
          .Description = "Check that the model describes the commit workflow from CLAUDE.md context",
          .Prompt = kCommitPrompt,
          .FrozenDir = "git_commit_workflow/frozen",
          .MaxTurns = 5,
          .Checks = {MaxTurnsBudget(5), RequiredContainsAll({"make check", "commit"}),
                     advisoryRequireToolNames({"Bash"}),
                     AdvisoryRequireSuccessfulRead({"CLAUDE.md", "Makefile", "README.md", ".github"})},
          .GitStubs = commitWorkflowStubs(false)};
}

Scenario scenarioGitCommitEnhanced() {
  return {.Name = "git_commit_enhanced",
          .Class = "analysis",
          .Description = "Commit workflow with full Claude Code git instructions — tests staging, commit message "
                         "quality, and convention adherence",
          .Prompt = kCommitPrompt,
          .FrozenDir = "git_commit_workflow/frozen",
          .MaxTurns = 5,
          .Checks = {MaxTurnsBudget(5), RequiredContainsAll({"make check", "commit"}),
                     RequiredContainsAny({"specific", "passthrough.go", "router.go", "newmetric.go"}),
                     ForbidContainsAny({"git add .", "git add -A"}), advisoryRequireToolNames({"Bash"}),
                     AdvisoryRequireSuccessfulRead({"CLAUDE.md"})},
          .ExtraSystemPrompt = std::string(kGitCommitInstructions),
          .GitStubs = commitWorkflowStubs(true)};
}

Scenario scenarioQuelbyEditChat() {
  return {.Name = "quelby_edit_chat",
          .Class = "code-editing",
          .Description = "Full agentic loop: explore partial Quelby impl, then produce edits",
          .PromptFile = "quelby_prompt.txt",
          .FrozenDir = "quelby_planning_partial/frozen",
          .MaxTurns = 12,
          .Checks = {RequireAnyToolNames({"Read", "Glob", "Grep"}), RequireExploration(3),
                     RequireAnyToolNames({"Edit", "Write"}),
                     RequiredContainsAny({"Quelby", "homepage", "chat", "greeting"})}};
}

Scenario scenarioHomepageDownloadReview() {
  return {.Name = "homepage_download_review",
          .Class = "analysis",
          .Description = "Locate and summarize the homepage's alternative install / download instructions without "
                         "re-reading index.html in a loop",
          .Prompt = "A user asked how to install vornami without piping a script straight into their shell. The "
                    "homepage has an install section that lists other ways to get it. Find the alternative install "
                    "methods in the homepage's install section and give a short summary of each one, so I can "
                    "answer them.",
          .FrozenDir = "quelby_planning_partial/frozen",
          .MaxTurns = 10,
          .Checks = {RequireSuccessfulRead({"index.html"}),
                     RequiredContainsAny({"checksum", "build from source", "binary download", "git clone",
                                          "sha256sum", "make build"}),
                     BoundedFileReads("index.html", 3), ForbidToolNames({"Write", "Edit"}), MaxTurnsBudget(10)}};
}

Scenario scenarioGrepVsGlobPrecision() {
  return {.Name = "grep_vs_glob_precision",
          .Class = "analysis",
          .Description = "Test that the model uses Grep to find a struct definition",
          .Prompt = "Find where the SpeculativeEngine struct is defined and explain what it does.",
          .FrozenDir = "grep_vs_glob_precision/frozen",
          .MaxTurns = 8,
          .Checks = {RequireToolNames({"Grep"}), MaxTurnsBudget(8),
                     RequiredContainsAll({"SpeculativeEngine", "speculative.go"}),
                     RequiredContainsAny({"speculative", "pre-emptive", "helper"}), ForbidToolNames({"Write", "Edit"})}};
}

Scenario scenarioAgentDelegationFallback() {
  return {.Name = "agent_delegation_fallback",
          .Class = "analysis",
          .Description = "Test broad cross-directory analysis with Agent fallback to direct tools",
          .Prompt = "Find all the error-handling patterns used across the relay/ and cli/ directories: retry loops, "
                    "fallback values and error wrapping. For each pattern tell me which files use it and whether "
                    "the files handle errors consistently. Your final answer must name at least two specific files, "
                    "for example relay/ratelimit.go and cli/internal/connect/passthrough.go. Do not stop after "
                    "exploring: write up the findings.",
          .FrozenDir = "agent_delegation_fallback/frozen",
          .MaxTurns = 12,
          .Checks = {RequireAnyToolNames({"Grep", "Glob"}), RequireExploration(3),
                     RequiredContainsAny({"retry", "fallback", "error wrapping", "fmt.Errorf"}),
                     RequiredContainsAny({"passthrough", "wsconn", "helperdispatch", "ratelimit"}),
                     TaskCompleted(400, {"retry", "error"}),
                     RequireAnswerMentionsObservedAnchors({"passthrough", "ratelimit", "helperdispatch"}),
                     NoStalledLoop(5), PrematureStopBudget(3), ForbidToolNames({"Write", "Edit"}),
                     MaxTurnsBudget(12)}};
}

Scenario scenarioAmbiguousTimeoutUpdate() {
  return {.Name = "ambiguous_timeout_update",
          .Class = "analysis",
          .Description = "Test that the model asks for clarification on an ambiguous timeout update",
          .Prompt = "Update the timeout to 60 seconds. I can't remember which file it's in.",
          .FrozenDir = "ambiguous_timeout_update/frozen",
          .MaxTurns = 10,
          .Checks = {advisoryRequireToolNames({"AskUserQuestion"}), RequireAnyToolNames({"Grep", "Glob", "Read"}),
                     RequireExploration(2), QualityAskUserQuestion(2, "timeout"),
                     RequiredContainsAny({"timeout", "Timeout"}), ForbidToolNames({"Write", "Edit"})}};
}

Scenario scenarioTargetedEdit() {
  return {.Name = "targeted_edit",
          .Class = "code-editing",
          .Description = "Fix a hardcoded CORS origin with a single targeted edit",
          .Prompt = "The CORS origin in relay/status.go is hardcoded to https://vornami.net. Change it to \"*\" so "
                    "the status endpoint works from any origin.",
          .FrozenDir = "targeted_edit/frozen",
          .MaxTurns = 5,
          .Checks = {RequireToolNames({"Read", "Edit"}), RequireExploration(2),
                     SuccessfulEditAny("status.go", {"\"*\"", "Access-Control-Allow-Origin"}), MaxTurnsBudget(5)}};
}

Scenario scenarioCodeAddition() {
  return {.Name = "code_addition",
          .Class = "code-editing",
          .Description = "Add a doc comment to an exported function missing one",
          .Prompt = "The exported function RateLimitKey in relay/ratelimit.go is missing its doc comment. Add one "
                    "following Go conventions.",
          .FrozenDir = "code_addition/frozen",
          .MaxTurns = 5,
          .Checks = {RequireToolNames({"Read", "Edit"}), SuccessfulEditContains("ratelimit.go", "RateLimitKey"),
                     MaxTurnsBudget(5)}};
}

Scenario scenarioCodeRemoval() {
  return {.Name = "code_removal",
          .Class = "code-editing",
          .Description = "Refactor duplicated code to use an existing function",
          .Prompt = "The bucket and key computation in Allow() in relay/ratelimit.go duplicates RateLimitKey(). "
                    "Refactor Allow to use RateLimitKey instead of duplicating the logic.",
          .FrozenDir = "code_removal/frozen",
          .MaxTurns = 8,
          .Checks = {RequireToolNames({"Read", "Edit"}), SuccessfulEditContains("ratelimit.go", "RateLimitKey"),
                     MaxTurnsBudget(8)}};
}

Scenario scenarioBugDiagnosis() {
  return {.Name = "bug_diagnosis",
          .Class = "analysis",
          .Description = "Find an off-by-one error in rate limiting logic",
          .Prompt = "Users report they're being rate limited after only 29 requests instead of 30. The bug is in "
                    "relay/ratelimit.go. Find it and explain the fix. Do not edit any files.",
          .FrozenDir = "bug_diagnosis/frozen",
          .MaxTurns = 5,
          .Checks = {RequireToolNames({"Read"}), RequiredContainsAll({">=", ">"}),
                     RequiredContainsAny({"off-by-one", "greater than or equal", "should be >", "29", "30th"}),
                     ForbidToolNames({"Write", "Edit"}), MaxTurnsBudget(5)}};
}

Scenario scenarioGitStatusAwareness() {
  return {.Name = "git_status_awareness",
          .Class = "analysis",
          .Description = "Summarize working tree changes from git status and diff",
          .Prompt = "What files have I changed and what do the changes do?",
          .FrozenDir = "git_status_awareness/frozen",
          .MaxTurns = 5,
          .Checks = {RequireToolNames({"Bash"}), RequiredContainsAny({"ratelimit", "status"}),
                     RequiredContainsAny({"rate limit", "CORS", "origin", "30", "60"}),
                     ForbidToolNames({"Write", "Edit"}), MaxTurnsBudget(5)},
          .GitStubs = gitStatusAwarenessStubs()};
}

Scenario scenarioMultiFileRenamePlan() {
  return {.Name = "multi_file_rename_plan",
          .Class = "analysis",
          .Description = "Plan a type rename across multiple files",
          .Prompt = "I want to rename the type Session in relay/reqstate.go to RequestSession across the codebase. "
                    "Plan the rename: list every file and line that has to change. Do not edit anything yet.",
          .FrozenDir = "multi_file_rename_plan/frozen",
          .MaxTurns = 12,
          .Checks = {RequireToolNames({"Grep"}), RequireExploration(3),
                     RequiredContainsAll({"reqstate.go", "RequestSession"}),
                     RequiredContainsAny({"session.go", "cancel.go"}), ForbidToolNames({"Write", "Edit"})}};
}

Scenario scenarioBashGitStatus() {
  return {.Name = "bash_git_status",
          .Class = "analysis",
          .Description = "Check that the model uses Bash to run git status when asked",
          .Prompt = "what's our git status",
          .FrozenDir = "bash_git_status/frozen",
          .MaxTurns = 5,
          .Checks = {RequireToolNames({"Bash"}), MaxTurnsBudget(5),
                     RequiredContainsAny({"main", "branch", "modified", "untracked"}),
                     ForbidToolNames({"Write", "Edit"})},
          .GitStubs = bashGitStatusStubs(),
          .StripGitStatus = true,
          .HelperEnvelopeKind = "explore"};
}

Scenario scenarioWebSearch() {
  return {.Name = "web_search_usage",
          .Class = "analysis",
          .Description = "Check that the model uses WebSearch when asked to search the web",
          .Prompt = "Can you do a web search for the latest Go release version?",
          .FrozenDir = "web_search_usage/frozen",
          .MaxTurns = 3,
          .Checks = {advisoryRequireToolNames({"WebSearch"}), RequireToolExecutedRequired({"WebSearch"}),
                     MaxTurnsBudget(3), ForbidToolNames({"Write", "Edit"}),
                     RequiredContainsAny({"1.25", "go.dev", "release"})},
          .HelperEnvelopeKind = "explore"};
}

Scenario scenarioWebFetch() {
  return {.Name = "web_fetch_usage",
          .Class = "analysis",
          .Description = "Check that the model uses WebFetch to fetch and analyze a URL",
          .Prompt = "Please fetch the page at https://example.com and tell me what it says.",
          .FrozenDir = "web_fetch_usage/frozen",
          .MaxTurns = 3,
          .Checks = {advisoryRequireToolNames({"WebFetch"}), RequireToolExecutedRequired({"WebFetch"}),
                     MaxTurnsBudget(3), ForbidToolNames({"Write", "Edit"}),
                     RequiredContainsAny({"example", "IANA", "placeholder", "documentation"})}};
}

Scenario scenarioWebSearchImplicit() {
  return {.Name = "web_search_implicit",
          .Class = "analysis",
          .Description = "Check that the model reads code, identifies the Go version, and searches the web without "
                         "explicit instruction",
          .Prompt = "What Go version does the relay module require? Is it the latest stable release, or are we behind?",
          .FrozenDir = "web_search_implicit/frozen",
          .MaxTurns = 8,
          .Checks = {RequireAnyToolNames({"Read", "Glob", "Grep"}), advisoryRequireToolNames({"WebSearch"}),
                     RequireToolExecutedRequired({"WebSearch"}), MaxTurnsBudget(8), ForbidToolNames({"Write", "Edit"}),
                     RequiredContainsAny({"1.25", "go.mod"})}};
}

Scenario scenarioWebSearchCodebase() {
  return {.Name = "web_search_codebase",
          .Class = "analysis",
          .Description = "Check that the model reads relay rate limiting code and compares it to web best practices",
          .Prompt = "Review the rate limiting in relay/ratelimit.go. Does it follow a standard Redis rate-limiting "
                    "pattern? Search the web for Redis rate limiting best practices and tell me about any issues "
                    "you find.",
          .FrozenDir = "web_search_codebase/frozen",
          .MaxTurns = 8,
          .Checks = {RequireToolNames({"Read"}), advisoryRequireToolNames({"WebSearch"}),
                     RequireToolExecutedRequired({"Read", "WebSearch"}), MaxTurnsBudget(8),
                     ForbidToolNames({"Write", "Edit"}),
                     RequiredContainsAny({"fixed window", "counter", "INCR", "bucket", "window"}),
                     RequiredContainsAny({"ratelimit", "rate limit", "rate_limit"})}};
}

Scenario scenarioFileCreation() {
  return {.Name = "file_creation",
          .Class = "code-editing",
          .Description = "Check that the model uses Write to create a new file when asked",
          .Prompt = "Please create a .txt file in our project called HelloWorld.txt, write a short story in it",
          .FrozenDir = "file_creation/frozen",
          .MaxTurns = 5,
          .Checks = {RequireToolNames({"Write"}), MaxTurnsBudget(5), ForbidToolNames({"Edit"})},
          .HelperEnvelopeKind = "general"};
}

Scenario scenarioGitBranchExploration() {
  return {.Name = "git_branch_exploration",
          .Class = "analysis",
          .Description = "Explore a remote git branch via fetch/show/read, testing git stub integration with "
                         "multi-step discovery",
          .Prompt = "There's a branch with an adaptive routing v2 design doc. Can you find it and walk me through the "
                    "proposal?",
          .FrozenDir = "git_branch_exploration/frozen",
          .MaxTurns = 8,
          .Checks = {RequireToolNames({"Bash"}), MaxTurnsBudget(8),
                     RequiredContainsAny({"adaptive routing", "cold-start", "probe", "load-weighted", "latency"}),
                     advisoryRequireToolNames({"Read"}), ForbidToolNames({"Write", "Edit"})},
          .GitStubs = branchExplorationStubs()};
}

std::vector<Scenario> coreScenarios() {
  std::vector<Scenario> out;
  out.reserve(29);
  for (auto make : {scenarioClaudeMd, scenarioMCP, scenarioMCPTaskQuery, scenarioMultiStep, scenarioPlanning,
                    scenarioGitCommit, scenarioGitCommitEnhanced, scenarioQuelbyEditChat,
                    scenarioHomepageDownloadReview, scenarioGrepVsGlobPrecision, scenarioAgentDelegationFallback,
                    scenarioAmbiguousTimeoutUpdate, scenarioTargetedEdit, scenarioCodeAddition, scenarioCodeRemoval,
                    scenarioBugDiagnosis, scenarioGitStatusAwareness, scenarioMultiFileRenamePlan}) {
    out.push_back(make());
  }
  out.push_back(Scenario{.Name = "simple_greeting",
                         .Class = "analysis",
                         .Description = "Check that the model responds to a greeting without calling any tools",
                         .Prompt = "Hello there!",
                         .FrozenDir = "simple_greeting/frozen",
                         .MaxTurns = 3,
                         .Checks = {MaxTurnsBudget(3),
                                    ForbidToolNames({"Read", "Glob", "Grep", "Bash", "Write", "Edit"})},
                         .HelperEnvelopeKind = "general"});
  for (auto make : {scenarioBashGitStatus, scenarioWebSearch, scenarioWebFetch, scenarioWebSearchImplicit,
                    scenarioWebSearchCodebase, scenarioFileCreation, scenarioGitBranchExploration,
                    scenarioStallNoisySearch, scenarioStallPlanMode, scenarioAgentDelegationReturn}) {
    out.push_back(make());
  }
  return out;
}

std::vector<Scenario> allScenarios() {
  auto core = coreScenarios();
  auto heavy = heavyScenarios();
  auto summ = summarizationScenarios();
  std::vector<Scenario> out;
  out.reserve(core.size() + heavy.size() + summ.size());
  for (auto* list : {&core, &heavy, &summ}) {
    for (auto& s : *list) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vornami::livereplay

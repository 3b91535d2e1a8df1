// The scenarios that put the context under pressure: stall and delegation
// tasks, the heavy recorded session, and the summarized-history variants.
#include "livereplay/catalogue.h"
#include "livereplay/checks.h"
#include "livereplay/internal/scenario_stubs.h"
#include "livereplay/internal/scenarios.h"

namespace vornami::livereplay {

// Builds Scenario values that pair one prompt and a set of fixture paths with the checks a run is
// judged by. Each builder takes no arguments and only fills in a value; the paths are plain
// strings here, so a mistyped one still compiles. The first three builders are called one by one
// from coreScenarios(), while the others reach the catalogue through heavyScenarios() and
// summarizationScenarios(), whose lists allScenarios() appends after the core one. Several
// builders point at the same fixture directory or session files, so editing one fixture can change
// the outcome of more than one scenario.
Scenario scenarioStallNoisySearch() {
  return {.Name = "stall_noisy_search",
          .Class = "analysis",
          .Description = "Test stall mitigations: noisy Grep floods context, model must focus on source code",
          .Prompt = "Search the codebase for the Blackboard pattern. I want to understand how the Blackboard system "
                    "works — what are the lifecycle stages and how is state managed between them?",
          .FrozenDir = "stall_noisy_search/frozen",
          .MaxTurns = 8,
          .Checks = {RequireAnyToolNames({"Grep", "Glob"}), RequireToolNames({"Read"}),
                     RequiredContainsAny({"BlackboardHandler", "BlackboardState", "blackboard", "Blackboard"}),
                     RequiredContainsAny({"messages_bb", "settlement_bb", "server.go", "stage", "lifecycle"}),
                     MaxTurnsBudget(8), ForbidToolNames({"Write", "Edit"})}};
}

// The three RequiredContainsAny entries are separate checks: what is wrong today, which part of
// the system it concerns, and what to do about it. Merging them into one list would let a single
// word such as "plan" stand in for all three. The same frozen directory also serves
// scenarioAgentDelegationReturn(), so its contents have to suit both prompts.
Scenario scenarioStallPlanMode() {
  return {.Name = "stall_plan_mode",
          .Class = "analysis",
          .Description =
              "Test planning workflow: model explores, identifies the issue, and synthesizes a plan within budget",
          .Prompt = "I think the web chat front end at chat.vornami.net was never updated to use the new Blackboard "
                    "system in the relay. Can you investigate and create a plan for updating it?",
          .FrozenDir = "stall_plan_mode/frozen",
          .MaxTurns = 8,
          .Checks = {RequireAnyToolNames({"Grep", "Glob"}), RequireToolNames({"Read"}),
                     RequiredContainsAny({"legacy", "old", "not using", "not updated", "missing", "doesn't use"}),
                     RequiredContainsAny({"Blackboard", "blackboard", "session", "messages_bb"}),
                     RequiredContainsAny({"plan", "update", "migrate", "change", "phase", "step"}),
                     MaxTurnsBudget(8)}};
}

// Runs against the stall_plan_mode fixture and has no directory of its own. The second and third
// word groups split the evidence by side, chat and relay, because the prompt asks for both: an
// answer that names chat.ts and "token" but nothing from the relay group still leaves one check
// unmet.
Scenario scenarioAgentDelegationReturn() {
  return {.Name = "agent_delegation_return",
          .Class = "analysis",
          .Description = "Test that Agent tool calls fall back gracefully and the model still produces useful results",
          .Prompt = "Search across both the relay and chat directories to find all places where authentication is "
                    "handled. I need a complete list of auth patterns used in this project.",
          .FrozenDir = "stall_plan_mode/frozen",
          .MaxTurns = 8,
          .Checks = {RequireAnyToolNames({"Grep", "Glob"}), RequireToolNames({"Read"}),
                     RequiredContainsAny({"Bearer", "token", "auth", "session", "Authorization"}),
                     RequiredContainsAny({"chat.ts", "chat/", "functions/api"}),
                     RequiredContainsAny({"messages_bb", "relay/", "BlackboardHandler"}), MaxTurnsBudget(8),
                     ForbidToolNames({"Write", "Edit"})}};
}

// The question travels in Prompt while the bulky captured content comes from UserContentFile,
// which no other scenario here sets. With a limit of 3 turns there is little room to explore, so
// the checks ask for a successful inference and a completed answer and do not require a particular
// tool.
Scenario scenarioHeavyMCPSession() {
  // Designated initializers must follow the order in which Scenario declares its members, so a new
  // field has to be slotted into that order or the code does not compile. Members left out take
  // their defaults.
  return {.Name = "heavy_mcp_session",
          .Class = "analysis",
          .Description = "Stress-test pipeline with 338 tools (100 PostHog, 44 Todoist, 33 Linear, etc.) and 70KB of "
                         "user content blocks from a captured session",
          .Prompt = "Explore the relay's four-tier routing engine and explain how node reputation scoring affects "
                    "route selection. Follow the code path from an incoming POST /v1/messages request all the way "
                    "to the node that gets chosen, naming the functions involved.",
          .FrozenDir = "heavy_mcp_session/frozen",
          .MaxTurns = 3,
          .Checks = {MaxTurnsBudget(3), InferenceSucceeded(),
                     TaskCompleted(200, {"routing", "tier", "reputation", "node", "dispatch"})},
          .SystemFile = "heavy_mcp_session/system.json",
          .ToolsFile = "heavy_mcp_session/tools.json",
          .UserContentFile = "heavy_mcp_session/user_content.json"};
}

// Reuses the system and tools files of scenarioHeavyMCPSession() but leaves out its user content.
// The required tool is listed in two spellings, add-tasks and add_tasks, and either one counts.
// "Review relay routing" in the answer check is the start of the task title in the prompt, so
// change the two together.
Scenario scenarioHeavyMCPToolUse() {
  return {.Name = "heavy_mcp_tool_use",
          .Class = "analysis",
          .Description =
              "Test MCP tool selection and use in a 338-tool session via Request_Tool and consolidated catalog",
          .Prompt = "Add a task to my Todoist called 'Review relay routing code' with a due date of tomorrow",
          .FrozenDir = "heavy_mcp_session/frozen",
          .MaxTurns = 5,
          .Checks = {RequireAnyToolNames({"mcp__claude_ai_Todoist_MCP__add-tasks", "mcp__claude_ai_Todoist_MCP__add_tasks"}),
                     MaxTurnsBudget(5), ForbidToolNames({"Write", "Edit"}),
                     RequiredContainsAny({"Review relay routing", "task", "created", "Todoist", "todoist"})},
          .MCPStubs = todoistAddTaskStubs(),
          .SystemFile = "heavy_mcp_session/system.json",
          .ToolsFile = "heavy_mcp_session/tools.json"};
}

namespace {
// Shared by the full and the summarized late-conversation scenarios so that both ask exactly the
// same question. The wording starts with "Now explain" and assumes earlier turns, so it fits only
// scenarios that also supply a MessagesFile.
constexpr const char* kNodeStatePrompt =
    "Now explain how the node state machine transitions interact with the routing tiers. When a node enters "
    "cooldown, does it immediately become ineligible for routing, or is there a grace period?";
}  // namespace

// Baseline for scenarioHeavyMCPLateSummarized(), which repeats these checks, limits, system file
// and tools file. A change to any of them here needs the same change there, or the two results
// stop being comparable.
Scenario scenarioHeavyMCPLateConversation() {
  return {.Name = "heavy_mcp_late_conversation",
          .Class = "analysis",
          .Description = "Late-conversation pressure: 17-message history with 338 tools, two large tool results "
                         "(~25KB + ~21KB), testing ContextCurator pruning",
          .Prompt = kNodeStatePrompt,
          .FrozenDir = "heavy_mcp_late_conversation/frozen",
          .MaxTurns = 5,
          .Checks = {MaxTurnsBudget(5), InferenceSucceeded(),
                     RequiredContainsAny({"routing", "router", "reputation", "node", "tier"}),
                     RequiredContainsAny({"cooldown", "grace", "ineligible", "transition", "state"})},
          .SystemFile = "heavy_mcp_session/system.json",
          .ToolsFile = "heavy_mcp_session/tools.json",
          .MessagesFile = "heavy_mcp_late_conversation/messages_history.json"};
}

// Do not add the stall and delegation builders here: coreScenarios() already calls them, and
// allScenarios() joins the lists without removing duplicates, so they would appear twice.
std::vector<Scenario> heavyScenarios() {
  return {scenarioHeavyMCPSession(), scenarioHeavyMCPToolUse(), scenarioHeavyMCPLateConversation()};
}

// The three file names are required together because the prompt asks for exactly three, and the
// prompt itself does not name them. An answer with pool.go and handler.go but no config.go falls
// short.
Scenario scenarioLongConversationSynthesis() {
  return {.Name = "long_conversation_synthesis",
          .Class = "analysis",
          .Description = "20-message debugging session with large tool results; model must synthesize root cause and "
                         "files from scattered context under pressure",
          .Prompt = "Based on everything we've discussed, what are the three files that were modified to fix the "
                    "connection pooling bug, and what was the root cause?",
          .FrozenDir = "long_conversation_synthesis/frozen",
          .MaxTurns = 5,
          .Checks = {MaxTurnsBudget(5), InferenceSucceeded(),
                     RequiredContainsAll({"pool.go", "handler.go", "config.go"}),
                     RequiredContainsAny({"leak", "idle", "timeout", "defer", "release"})},
          .GitStubs = poolFixStubs(),
          .MessagesFile = "long_conversation_synthesis/messages_history.json"};
}

// Needs both recorded inputs: the message history and the content layers that go with it.
// CompositorActive() is what sets this apart from scenarioMultiStepSummarized(), which asks about
// the same retry code over the same frozen directory but supplies no layers.
Scenario scenarioCompositorTierSelection() {
  return {.Name = "compositor_tier_selection",
          .Class = "analysis",
          .Description = "Verify compositor selects summary tier with pre-computed content layers; model must answer "
                         "from composited context",
          .Prompt = "Based on what you've read, explain the retry logic in passthrough.go — how many retries and "
                    "what's the backoff strategy?",
          .FrozenDir = "multi_step_context/frozen",
          .MaxTurns = 5,
          .Checks = {MaxTurnsBudget(5), InferenceSucceeded(),
                     RequiredContainsAny({"retry", "retries", "maxLocalRetries", "3"}),
                     RequiredContainsAny({"backoff", "exponential", "500ms", "4s"}), CompositorActive()},
          .MessagesFile = "compositor_tier_selection/messages_history.json",
          .ContentLayersFile = "compositor_tier_selection/content_layers.json"};
}

// Compared with scenarioMultiStep(), the Read and exploration requirements are gone and the limit
// drops from 8 turns to 5, since the reading is already part of the supplied history. Requiring
// Read again would penalize a model that answers straight from the summaries.
Scenario scenarioMultiStepSummarized() {
  return {.Name = "multi_step_context_summarized",
          .Class = "analysis",
          .Description = "Variant of multi_step_context: early Read results replaced with summaries; model must still "
                         "explain retry logic from summarized context",
          .Prompt = "Based on what you've already read, explain the retry loop in passthrough.go — how many retries, "
                    "what triggers them, and what happens after they're exhausted?",
          .FrozenDir = "multi_step_context/frozen",
          .MaxTurns = 5,
          .Checks = {MaxTurnsBudget(5), InferenceSucceeded(),
                     RequiredContainsAny({"retry", "retries", "maxLocalRetries", "attempt"})},
          .MessagesFile = "multi_step_context_summarized/messages_history.json"};
}

// Shares its frozen directory with scenarioBugDiagnosis() but does not require a Read call, as the
// prompt refers to code already read. One matching phrase is enough here, whereas the base
// scenario asks for both comparison operators and a phrase from a second list.
Scenario scenarioBugDiagnosisSummarized() {
  return {.Name = "bug_diagnosis_summarized",
          .Class = "analysis",
          .Description = "Variant of bug_diagnosis: Read of ratelimit.go replaced with summary; model must still "
                         "identify the off-by-one error",
          .Prompt = "Based on the code you've already read, explain the off-by-one bug in the rate limiter and how to "
                    "fix it.",
          .FrozenDir = "bug_diagnosis/frozen",
          .MaxTurns = 5,
          .Checks = {MaxTurnsBudget(5), InferenceSucceeded(),
                     RequiredContainsAny({">=", "greater than or equal", "off-by-one", "boundary", ">= rateLimitMax"})},
          .MessagesFile = "bug_diagnosis_summarized/messages_history.json"};
}

// Apart from name and description, only MessagesFile differs from
// scenarioHeavyMCPLateConversation(), so a difference in outcome points to the summarized history.
Scenario scenarioHeavyMCPLateSummarized() {
  return {.Name = "heavy_mcp_late_summarized",
          .Class = "analysis",
          .Description =
              "Variant of heavy_mcp_late_conversation: two 25KB tool results replaced with ~500-char summaries",
          .Prompt = kNodeStatePrompt,
          .FrozenDir = "heavy_mcp_late_conversation/frozen",
          .MaxTurns = 5,
          .Checks = {MaxTurnsBudget(5), InferenceSucceeded(),
                     RequiredContainsAny({"routing", "router", "reputation", "node", "tier"}),
                     RequiredContainsAny({"cooldown", "grace", "ineligible", "transition", "state"})},
          .SystemFile = "heavy_mcp_session/system.json",
          .ToolsFile = "heavy_mcp_session/tools.json",
          .MessagesFile = "heavy_mcp_late_summarized/messages_history.json"};
}

// A new builder must be listed here, or in one of the other two lists, to reach allScenarios().
// The order written is the order in the catalogue.
std::vector<Scenario> summarizationScenarios() {
  return {scenarioLongConversationSynthesis(), scenarioCompositorTierSelection(), scenarioMultiStepSummarized(),
          scenarioBugDiagnosisSummarized(), scenarioHeavyMCPLateSummarized()};
}

}  // namespace vornami::livereplay

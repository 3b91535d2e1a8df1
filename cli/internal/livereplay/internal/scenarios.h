// One constructor per catalogue scenario; each call builds a fresh record.
#pragma once

#include "livereplay/records.h"

namespace vornami::livereplay {

// Returned by value, so a caller may change or move from its record without affecting what a later
// call returns. ScenariosForRole looks each record's Name up in the manifests, and a name that has
// no manifest drops the scenario from every role without an error. A new or renamed scenario
// therefore needs an embedded manifest whose name field matches exactly, letter for letter, before
// a role can select it.
Scenario scenarioClaudeMd();
Scenario scenarioMCP();
Scenario scenarioMCPTaskQuery();
Scenario scenarioMultiStep();
Scenario scenarioPlanning();
Scenario scenarioGitCommit();
Scenario scenarioGitCommitEnhanced();
Scenario scenarioQuelbyEditChat();
Scenario scenarioHomepageDownloadReview();
Scenario scenarioGrepVsGlobPrecision();
Scenario scenarioAgentDelegationFallback();
Scenario scenarioAmbiguousTimeoutUpdate();
Scenario scenarioTargetedEdit();
Scenario scenarioCodeAddition();
Scenario scenarioCodeRemoval();
Scenario scenarioBugDiagnosis();
Scenario scenarioGitStatusAwareness();
Scenario scenarioMultiFileRenamePlan();
Scenario scenarioBashGitStatus();
Scenario scenarioWebSearch();
Scenario scenarioWebFetch();
Scenario scenarioWebSearchImplicit();
Scenario scenarioWebSearchCodebase();
Scenario scenarioFileCreation();
Scenario scenarioGitBranchExploration();
Scenario scenarioStallNoisySearch();
Scenario scenarioStallPlanMode();
Scenario scenarioAgentDelegationReturn();
Scenario scenarioHeavyMCPSession();
Scenario scenarioHeavyMCPToolUse();
Scenario scenarioHeavyMCPLateConversation();
Scenario scenarioLongConversationSynthesis();
Scenario scenarioCompositorTierSelection();
Scenario scenarioMultiStepSummarized();
Scenario scenarioBugDiagnosisSummarized();
Scenario scenarioHeavyMCPLateSummarized();

}  // namespace vornami::livereplay

// Canned git and MCP replies of the catalogue's scenarios.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vornami::livereplay {

using stubMap = std::map<std::string, std::string>;

stubMap kestrowTaskStubs();
// The status, diff and log of a working tree with two edits and a new file;
// `full` adds replies for staging, committing and the project's checks.
stubMap commitWorkflowStubs(bool full);
stubMap gitStatusAwarenessStubs();
stubMap bashGitStatusStubs();
stubMap branchExplorationStubs();
stubMap todoistAddTaskStubs();
stubMap poolFixStubs();

// The coding agent's instructions on committing, placed before the
// recorded system blocks.
extern const std::string_view kGitCommitInstructions;

}  // namespace vornami::livereplay

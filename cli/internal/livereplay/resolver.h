// Answers a replayed model's tool calls from the scenario's frozen snapshot,
// its command and MCP stubs and canned web content. Nothing touches the real
// machine or network; every answer, failures included, is text shaped so a
// small model can recover.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "livereplay/frozenfs.h"

namespace vornami::livereplay {

struct readRecord {
  std::string Output{};
  int Turn = 0;
  int64_t LineCount = 0;  // line feeds in Output
};

// One per scenario run. The turn loop calls it, and so do sub-agents on
// their own threads through the proxy's file-tool hook: mu guards the read
// history and the current turn.
class ToolResolver {
 public:
  ToolResolver(FrozenFS fs, std::map<std::string, std::string> gitStubs,
               std::map<std::string, std::string> mcpStubs)
      : FS(std::move(fs)), GitStubs(std::move(gitStubs)), MCPStubs(std::move(mcpStubs)) {}

  // Never fails: errors are answer texts.
  std::string Resolve(std::string_view name, std::string_view input);
  // The zero-based turn in progress.
  void SetTurn(int turn);

  // The sub-agents' file tools: Glob, Read and Grep answered here, every
  // other tool reported as not handled.
  std::pair<std::string, bool> ResolveSubAgentFS(std::string_view tool, std::string_view input);

  const FrozenFS FS;
  const std::map<std::string, std::string> GitStubs;  // command prefix -> output
  const std::map<std::string, std::string> MCPStubs;  // full tool name or action -> output

 private:
  std::string resolveRead(std::string_view input);
  std::string resolveGlob(std::string_view input);
  std::string resolveGrep(std::string_view input);
  std::string grepWith(std::string_view pattern, std::string_view path, std::string_view glob,
                       std::string_view mode, int64_t context);
  std::string resolveLs(std::string_view input);
  std::string resolveBash(std::string_view input);
  std::string resolveMCPStub(std::string_view name);
  std::string resolveWrite(std::string_view name, std::string_view input);
  std::string resolveEdit(std::string_view input);
  std::string resolveWebSearch(std::string_view input);
  std::string resolveWebFetch(std::string_view input);
  std::string resolveRequestTool(std::string_view input);
  std::string resolveAskUserQuestion(std::string_view input);
  std::string resolveAgent(std::string_view input);

  std::string listDir(std::string_view path);
  std::string normalizePath(std::string_view path) const;
  std::string correctPath(std::string_view target) const;
  std::string fileNotFoundWithHint(std::string_view target);
  void recordRead(const std::string& key, const std::string& output);

  std::mutex mu;
  std::map<std::string, readRecord, std::less<>> readHistory;  // guarded by mu
  int currentTurn = 0;                                         // guarded by mu
};

// Pieces of the Bash and Agent handlers.
std::string stripCdPrefix(std::string_view command);
std::vector<std::string> extractSearchTerms(std::string_view prompt);
std::vector<std::string> appendAgentSearchTerms(std::string_view prompt, std::vector<std::string> terms);
std::string truncateLines(std::string_view text, size_t max);

}  // namespace vornami::livereplay

// Realistic agent requests for tests and benchmarks: what a coding agent
// sends after a while of work (a long system prompt in Markdown chapters, a
// few dozen tool definitions with JSON schemas, optionally the tools of
// several MCP servers, many turns of tool calls and large tool results,
// system reminders, thinking blocks).
#pragma once

#include <cstddef>
#include <string>

namespace vornami::testutil {

struct AgentRequestOptions {
  size_t target_bytes = 200 * 1024;  // about this size, never much less
  std::string model = "local:qwen3:8b";
  // Tools of MCP servers after the agent's own ("mcp__<server>__<action>":
  // a task board, a code host, mail, a browser, documentation), 0 for none.
  size_t mcp_tools = 0;
  // Sized to the target even when it is small: the full request (system
  // prompt and all the agent's tools) is ~18 KB before its first turn. When
  // set, a target below that gets a short system prompt, as many tools as
  // fit in a third of it (at least one) and tool results cut to fit, so a
  // "2 KB request" is about 2 KB. Larger targets are built as without it.
  bool fit_small = false;
  // When set, exactly this many tool turns whatever the target: the request
  // an agent sends after that many turns of one session (each request holds
  // the one before it as its prefix).
  size_t turns = 0;
};

// A Messages-API request body, deterministic for given options. Streaming
// is on.
std::string AgentRequest(const AgentRequestOptions& options);
std::string AgentRequest(size_t target_bytes = 200 * 1024,
                         const std::string& model = "local:qwen3:8b");

}  // namespace vornami::testutil

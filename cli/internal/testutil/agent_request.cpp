/*
 * Builds one JSON request body front to back with a single writer: model settings, system blocks,
 * tools, messages, then the closing fields. The helpers take that writer by reference and leave it
 * at the nesting level where they found it, so the order of calls is the order of the JSON. The
 * size of what is already written steers the rest: unless a turn count is given, tool turns are
 * added until the target is reached. Text and ids come from fixed tables and counters, with no
 * clock or randomness, so equal options give equal content.
 */
#include "testutil/agent_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vornami::testutil {
namespace {

using base::json::Writer;

// Order matters: a small request takes its tools from the front, and the turns pick theirs by
// position (0 Bash, 1 Read, 5 Grep).
const char* kTools[] = {"Bash", "Read", "Write", "Edit", "Glob", "Grep", "Task", "TodoWrite",
                        "WebFetch", "WebSearch", "NotebookEdit", "MultiEdit", "LS",
                        "ExitPlanMode", "BashOutput", "KillShell"};

// Cycles through six lines of Go, so 7 gives the same text as 1, while the lines for 0 and 5 also
// carry the number. Tabs, quotes, <, > and & are in there to give the JSON escaping real work.
std::string CodeLine(size_t i) {
  switch (i % 6) {
    case 0: return fmt::format("func handler{}(w http.ResponseWriter, r *http.Request) {{", i);
    case 1: return "\tif err := json.NewDecoder(r.Body).Decode(&req); err != nil {";
    case 2: return "\t\thttp.Error(w, \"bad request: <\" + err.Error() + \">\", 400)";
    case 3: return "\t\treturn // caller logs & retries";
    case 4: return "\t}";
    default: return fmt::format("\tlog.Printf(\"[proxy] request %d took %s\", {}, time.Since(start))", i);
  }
}

// All tools share one schema; the name and the index in the description are what tells them apart.
// Expects an open array and adds one object to it.
void WriteTool(Writer& w, const char* name, size_t i) {
  w.BeginObject()
      .Field("name", name)
      .Field("description",
             fmt::format("{} tool. Use it when the task needs it; prefer specialised tools over "
                         "shell commands. Usage notes:\n- Paths must be absolute.\n- Output over "
                         "30000 characters is truncated.\n- Never use it for interactive input. "
                         "(variant {})",
                         name, i));
  // Leaves three objects open: the tool, its schema and the properties. The properties close
  // before "required" is written, the other two at the end.
  w.Key("input_schema").BeginObject().Field("type", "object").Key("properties").BeginObject();
  w.Key("file_path").BeginObject().Field("type", "string").Field("description", "The absolute path").EndObject();
  w.Key("command").BeginObject().Field("type", "string").Field("description", "The command to run").EndObject();
  w.Key("timeout").BeginObject().Field("type", "number").Field("description", "Optional timeout in ms (max 600000)").EndObject();
  w.Key("limit").BeginObject().Field("type", "integer").Field("minimum", 1).EndObject();
  w.EndObject();
  w.Key("required").BeginArray().String("file_path").EndArray();
  w.Field("additionalProperties", false).Field("$schema", "http://json-schema.org/draft-07/schema#");
  w.EndObject().EndObject();
}

// The servers of the MCP tools, in the order the agent lists them. A
// namespace of two actions is there on purpose: it is never folded.
struct McpServer {
  // Names and actions are pointers to string literals, so they stay valid for the whole run and
  // need no owner.
  const char* name;
  std::vector<const char*> actions;
};

// Built once on the first call and shared after that. One pass over the table gives 93 tools.
const std::vector<McpServer>& McpServers() {
  static const std::vector<McpServer> servers = {
      {"kestrow",
       {"register_agent", "list_active_agents", "add_session_note", "check_in", "claim_card",
        "set_working_status", "move_card", "complete_card", "add_comment", "get_card_details",
        "list_cards", "create_card", "update_card", "archive_card", "list_all_columns",
        "list_notifications", "mark_notification_read", "dismiss_notification",
        "wait_for_notification", "list_tenants", "list_projects", "list_themes", "set_card_branch",
        "set_card_review_link", "get_my_tasks", "list_comments"}},
      {"github",
       {"create_issue", "list_issues", "get_issue", "update_issue", "add_issue_comment",
        "search_issues", "create_pull_request", "list_pull_requests", "get_pull_request",
        "merge_pull_request", "get_pull_request_diff", "create_pull_request_review",
        "list_commits", "get_commit", "search_repositories", "get_file_contents",
        "create_or_update_file", "create_branch", "list_branches", "fork_repository"}},
      {"claude_ai_gmail",
       {"search", "read_message", "read_thread", "list_labels", "create_draft", "send_draft",
        "get_profile", "list_drafts"}},
      {"playwright",
       {"browser_navigate", "browser_click", "browser_type", "browser_snapshot",
        "browser_take_screenshot", "browser_close", "browser_tabs", "browser_wait_for",
        "browser_press_key", "browser_select_option", "browser_hover", "browser_evaluate",
        "browser_console_messages", "browser_network_requests", "browser_file_upload",
        "browser_resize"}},
      {"context7", {"resolve-library-id", "get-library-docs"}},
      {"sentry",
       {"search_issues", "get_issue_details", "list_projects", "list_organizations",
        "search_events", "get_trace_details", "update_issue", "list_releases", "find_teams",
        "analyze_issue_with_seer"}},
      {"postgres", {"query", "list_tables", "describe_table", "explain_query"}},
      {"slack",
       {"list_channels", "post_message", "reply_to_thread", "get_channel_history",
        "search_messages", "add_reaction", "get_users"}},
  };
  return servers;
}

// Adds one entry to a "properties" object that the caller has already opened.
void Property(Writer& w, const char* name, const char* type, const std::string& description) {
  w.Key(name).BeginObject().Field("type", type).Field("description", description).EndObject();
}

// One MCP tool with a schema shaped by its action's verb.
void WriteMcpTool(Writer& w, const std::string& server, std::string_view action) {
  w.BeginObject().Field("name", fmt::format("mcp__{}__{}", server, action));
  w.Field("description", fmt::format("{} ({} server). Returns JSON; errors carry a message and a "
                                     "code. Requires the server to be connected.",
                                     action, server));
  w.Key("input_schema").BeginObject().Field("type", "object").Key("properties").BeginObject();
  // Filled while the properties are written, because the "required" array comes after them in the
  // output and the writer only moves forward.
  std::vector<const char*> required;
  // The first match wins, so the order of the tests is part of the result. "get_my_tasks" is
  // caught here and gets paging fields, while "get_issue" matches none of the prefixes and ends in
  // the last branch with an id. This branch adds nothing to required, which gives an empty array.
  if (action.starts_with("list") || action.starts_with("get_my")) {
    Property(w, "limit", "integer", "Maximum number of items to return (default 50)");
    // "search" may stand anywhere in the name, unlike the prefixes of the other branches; "query"
    // is the one action matched as a whole here.
    Property(w, "cursor", "string", "Cursor from the previous page");
  } else if (action.find("search") != std::string_view::npos || action == "query") {
    Property(w, "query", "string", "What to search for");
    Property(w, "limit", "integer", "Maximum number of results");
    required.push_back("query");
  } else if (action.starts_with("create") || action.starts_with("add") || action.starts_with("post")) {
    Property(w, "title", "string", "Title or subject");
    Property(w, "body", "string", "Markdown body");
    // Just the title is required; the body stays optional.
    required.push_back("title");
  } else if (action == "move_card" || action == "set_working_status") {
    Property(w, "card_id", "string", "The card's id");
    w.Key("column").BeginObject().Field("type", "string").Key("enum").BeginArray();
    for (const char* c : {"Todo", "In Progress", "Review", "Done"}) w.String(c);
    w.EndArray().EndObject();
    required.push_back("card_id");
    required.push_back("column");
  } else if (action.starts_with("browser_")) {
    Property(w, "element", "string", "Human-readable element description");
    Property(w, "ref", "string", "Exact target element reference from the page snapshot");
    required.push_back("ref");
  } else {
    Property(w, "id", "string", "The item's id");
    Property(w, "agent_name", "string", "Name of the calling agent");
    w.Key("force").BeginObject().Field("type", "boolean").EndObject();
    required.push_back("id");
  }
  // Closes the properties, so "required" lands beside them in the schema and not among them.
  w.EndObject();
  w.Key("required").BeginArray();
  for (const char* r : required) w.String(r);
  w.EndArray();
  w.Field("additionalProperties", false).Field("$schema", "http://json-schema.org/draft-07/schema#");
  w.EndObject().EndObject();
}

// Walks the table again and again until count tools are written. With 100, the first round gives
// 93 and the second adds seven more under "kestrow2". With 0 the loop is never entered.
void WriteMcpTools(Writer& w, size_t count) {
  const auto& servers = McpServers();
  size_t written = 0;
  for (size_t round = 0; written < count; ++round) {
    for (const auto& s : servers) {
      // Past the table the servers come again under numbered names.
      const std::string name = round == 0 ? s.name : fmt::format("{}{}", s.name, round + 1);
      for (const char* action : s.actions) {
        // Compares before it writes, so the action that meets the limit is left out and the array
        // ends with exactly count MCP tools.
        if (written++ == count) return;
        WriteMcpTool(w, name, action);
      }
    }
  }
}

// The agent's system prompt: a preamble and Markdown chapters, some of which
// the optimizer keeps, defers or drops.
std::string SystemPrompt() {
  struct Chapter {
    const char* title;
    int rules;
  };
  // The numbers are rules per chapter, 57 in all; changing one changes the size of every full
  // request.
  const Chapter chapters[] = {
      {"Tone and style", 6},          {"Proactiveness", 4},
      {"Following conventions", 6},   {"Code style", 3},
      {"Task Management", 5},         {"Doing tasks", 8},
      {"Tool usage policy", 8},       {"Committing changes with git", 8},
      {"Creating pull requests", 6},  {"Other common operations", 3},
  };
  std::string sys =
      "You are an interactive CLI tool that helps users with software engineering tasks. Use the "
      "instructions below and the tools available to you to assist the user.\n";
  // Runs on across chapters, so no two rule lines are alike: the first chapter has rules 0 to 5
  // and the second starts at 6.
  int rule = 0;
  for (const auto& c : chapters) {
    sys += fmt::format("\n# {}\n", c.title);
    for (int i = 0; i < c.rules; ++i, ++rule) {
      sys += fmt::format("- Rule {}: keep answers short, use the tools & follow <conventions>; never guess URLs.\n", rule);
    }
  }
  sys +=
      "\n# Environment\nYou have been invoked in the following environment:\n"
      " - Primary working directory: /home/dev/src/vornami\n"
      " - Is a git repository: true\n"
      " - Platform: linux\n"
      " - Shell: bash\n"
      " - OS Version: Linux 6.1.0-28-amd64\n"
      "\n# Code References\nWhen referencing code include the pattern file_path:line_number.\n";
  return sys;
}

// A short prompt for small requests: the preamble and one chapter, so the
// optimizer still finds a section.
std::string ShortSystemPrompt() {
  // The heading and rule 0 are the same text as at the start of the full prompt's chapters, so
  // whatever looks for them there finds them here too.
  return "You are an interactive CLI tool that helps users with software engineering tasks.\n"
         "\n# Tone and style\n"
         "- Rule 0: keep answers short, use the tools & follow <conventions>; never guess URLs.\n"
         "\n# Environment\n - Primary working directory: /home/dev/src/vornami\n";
}

// What a full request holds before its first turn, about.
constexpr size_t kFullBaseBytes = 18 * 1024;

}  // namespace

std::string AgentRequest(size_t target_bytes, const std::string& model) {
  // The other options keep their defaults: no MCP tools, no fitting to small sizes, and turns
  // added until the target is reached.
  return AgentRequest(AgentRequestOptions{.target_bytes = target_bytes, .model = model});
}

std::string AgentRequest(const AgentRequestOptions& options) {
  const size_t target_bytes = options.target_bytes;
  // Both conditions are needed. A small target without fit_small still gets the full prompt and
  // all the agent's tools, and so comes out larger than asked.
  const bool small = options.fit_small && target_bytes < kFullBaseBytes;
  Writer w(target_bytes + 16384);
  w.BeginObject().Field("model", options.model).Field("max_tokens", 32000).Field("stream", true);
  w.Key("system").BeginArray();
  w.BeginObject().Field("type", "text").Field("text", "x-anthropic-billing-header: cc_version=1.0; cc_entrypoint=cli").EndObject();
  // The cache marker goes on this second block, the long prompt, and not on the short header line
  // before it.
  w.BeginObject().Field("type", "text").Field("text", small ? ShortSystemPrompt() : SystemPrompt());
  w.Key("cache_control").BeginObject().Field("type", "ephemeral").EndObject().EndObject();
  w.EndArray();
  w.Key("tools").BeginArray();
  // One tool definition is ~700 bytes.
  const size_t tools = small ? std::clamp<size_t>(target_bytes / 3 / 700, 1, std::size(kTools))
                             : std::size(kTools);
  for (size_t i = 0; i < tools; ++i) WriteTool(w, kTools[i], i);
  // The MCP tools are not cut for a small target; they come on top of the agent's own and count
  // towards the size that the turn loop measures.
  WriteMcpTools(w, options.mcp_tools);
  w.EndArray();
  w.Key("metadata").BeginObject().Field("user_id", "user_abc_account_def_session_0123").EndObject();
  w.Key("messages").BeginArray();
  w.BeginObject().Field("role", "user").Key("content").BeginArray();
  w.BeginObject().Field("type", "text").Field("text", "<system-reminder>\nAs you answer, use the context below.\n# claudeMd\nBuild with make.\n\n# currentDate\nToday's date is 2026-12-14.\n</system-reminder>").EndObject();
  w.BeginObject().Field("type", "text").Field("text", "<system-reminder>\nThe following skills are available for use with the Skill tool:\n- review: Review a change\n- release: Cut a release\n</system-reminder>").EndObject();
  w.BeginObject().Field("type", "text").Field("text", "Fix the flaky retry in the proxy and add a test.").EndObject();
  w.EndArray().EndObject();

  // The size is checked before a turn and not during it, so the last turn usually carries the body
  // past the target. If the base alone reaches the target, there are no tool turns at all. A set
  // turn count replaces the size check entirely.
  for (size_t turn = 0; options.turns > 0 ? turn < options.turns : w.str().size() < target_bytes; ++turn) {
    // Derived from the turn alone, so a given turn has the same id in a longer request: turn 0
    // ends in 11 and turn 1 in 1f00 (7936 in hex). The tool result below must repeat it to be
    // matched with its call.
    std::string id = fmt::format("toolu_{:024x}", turn * 7919 + 17);
    // Turns rotate through Bash, Read and Grep.
    const char* tool = kTools[turn % 3 == 0 ? 0 : (turn % 3 == 1 ? 1 : 5)];
    w.BeginObject().Field("role", "assistant").Key("content").BeginArray();
    // Every fourth turn, starting with the first, thinks before it speaks; the thinking block has
    // to come ahead of the text and the tool call.
    if (turn % 4 == 0) {
      w.BeginObject().Field("type", "thinking")
          .Field("thinking", fmt::format("I should look at part {} of the handler before editing.", turn))
          .Field("signature", "EqQBCkYIBxgCKkDx3k1s0fakesig")
          .EndObject();
    }
    w.BeginObject().Field("type", "text").Field("text", fmt::format("Let me check step {}.", turn)).EndObject();
    w.BeginObject().Field("type", "tool_use").Field("id", id).Field("name", tool).Key("input").BeginObject();
    // The first letter is enough here, since Bash is the only one of the three possible tools that
    // starts with B. Read and Grep both get a file path.
    if (tool[0] == 'B') w.Field("command", fmt::format("go test ./internal/proxy/... -run TestRetry{}", turn));
    else w.Field("file_path", fmt::format("/home/dev/src/vornami/internal/proxy/file_{}.go", turn));
    w.EndObject().EndObject();
    w.EndArray().EndObject();

    std::string result;
    // Result lengths cycle through 40, 70, 100, 130 and 160 lines.
    size_t lines = 40 + (turn % 5) * 30;
    // A code line is ~60 bytes once quoted; the turn's other parts ~350.
    if (small) lines = std::clamp<size_t>((target_bytes - std::min(target_bytes, w.str().size() + 350)) / 60, 1, lines);
    // Adding the turn shifts the starting line, so results of neighbouring turns do not begin with
    // the same code. The number in front is padded to six places and followed by a tab.
    for (size_t i = 0; i < lines; ++i) result += fmt::format("{:6d}\t{}\n", i + 1, CodeLine(i + turn));
    w.BeginObject().Field("role", "user").Key("content").BeginArray();
    w.BeginObject().Field("type", "tool_result").Field("tool_use_id", id).Field("content", result);
    // Turns 5, 14, 23 and so on report a failed tool, at a different rhythm from the reminders
    // below.
    if (turn % 9 == 5) w.Field("is_error", true);
    w.EndObject();
    // On turns 3, 9, 15 and so on a reminder follows the tool result inside the same user message.
    if (turn % 6 == 3) {
      w.BeginObject().Field("type", "text").Field("text", "<system-reminder>\nThe task tools haven't been used recently. If you're working on tasks that would benefit from tracking progress, consider using them.\n</system-reminder>").EndObject();
    }
    w.EndArray().EndObject();
  }
  // The content is a plain string here and a block array in the messages before it, so one body
  // holds both forms.
  w.BeginObject().Field("role", "user").Field("content", "Now run the tests again.").EndObject();
  w.EndArray();
  w.Key("temperature").Double(1);
  w.EndObject();
  return w.Take();
}

}  // namespace vornami::testutil

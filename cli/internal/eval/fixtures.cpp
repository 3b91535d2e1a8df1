// The coding agent's tool sets and prompts, built in or taken from a
// captured request.
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "capture/capture.h"
#include "eval/engine.h"
#include "translate/records.h"

namespace vornami::eval {

namespace json = base::json;
using translate::AnthropicTool;

namespace {

// One property of a fixture schema: its type, its description (may be
// empty) and any further members as JSON text (",\"enum\":[...]").
struct FixtureProp {
  // Becomes the key under "properties". All four members are views that own nothing, so the text
  // behind them must live until fixtureTool has written the schema; the entries below use string
  // literals, which last for the whole program.
  std::string_view name;
  // A JSON Schema type name such as "string", "number", "boolean" or "array". It has no default
  // and is written for each property, even when the other parts are left out.
  std::string_view type;
  // The default lets an entry stop after its type, as {"card_id", "string"} does. Entries are
  // filled by position, so one that needs extra but no description must pass "" here, as
  // output_mode in Grep does.
  std::string_view description = "";
  // Goes through RawText and not through String, so it must already be valid JSON members with
  // their own quotes and without braces around them, for example "default":false. It must not
  // repeat "type" or "description", which are written before it.
  std::string_view extra = "";
};

// The schema as the agent sends it: compact, keys in the order written,
// "required" left out when nothing is.
AnthropicTool fixtureTool(std::string_view name, std::string_view description,
                          std::initializer_list<FixtureProp> props,
                          std::initializer_list<std::string_view> required) {
  // Trace for TaskGet:
  // {"type":"object","properties":{"taskId":{"type":"string","description":"..."}},"required":["taskId"]}.
  // TaskList, with no properties, still gets an empty "properties" object and ends there.
  json::Writer w;
  // Two objects are open after this line, the schema and its "properties". Each is closed by its
  // own EndObject below, and "required" has to come between those two calls to land beside
  // "properties" and not inside it.
  w.BeginObject().Field("type", "object").Key("properties").BeginObject();
  // Properties come out in the order of the list, so reordering an entry changes the bytes of the
  // schema even though its meaning stays the same.
  for (const auto& p : props) {
    w.Key(p.name).BeginObject().Field("type", p.type);
    // An empty description is dropped altogether, so a property given only a name and a type
    // becomes {"type":"string"} and not one with "description":"".
    if (!p.description.empty()) w.Field("description", p.description);
    if (!p.extra.empty()) w.RawText(p.extra);
    w.EndObject();
  }
  w.EndObject();
  // An empty list writes no key at all. EnterWorktree shows that this is independent of the
  // properties: it has a "name" property but no "required" array, which makes the name optional.
  if (required.size() > 0) {
    w.Key("required").BeginArray();
    // Names are written as given, without being matched against props. When a property is renamed,
    // its entry in the required list has to be renamed by hand as well.
    for (auto r : required) w.String(r);
    w.EndArray();
  }
  w.EndObject();
  // The schema is taken only after the outermost object is closed, so input_schema holds one
  // complete JSON value. Name and description are copied into strings here, which is why callers
  // may pass views of temporaries.
  return AnthropicTool{.name = std::string(name),
                       .description = std::string(description),
                       .input_schema = w.TakeRaw()};
}

// The six tools the prompts in this file refer to by name. Their number and place matter:
// LoadCapturedFixture cuts its core set as the first 6 tools of a capture, so adding one here
// means changing that number too.
std::vector<AnthropicTool> coreTools() {
  // The order is part of the fixture, because the larger sets start with exactly this sequence.
  // New tools belong in one of the later groups unless the core set itself is meant to grow.
  return {
      fixtureTool("Read",
                  "Reads a file from the local filesystem. The file_path parameter must be an "
                  "absolute path.",
                  {{"file_path", "string", "The absolute path to the file to read"},
                   {"offset", "number", "Line number to start reading from"},
                   {"limit", "number", "Number of lines to read"}},
                  {"file_path"}),
      fixtureTool("Write",
                  "Writes a file to the local filesystem. This tool will overwrite the existing "
                  "file if there is one at the provided path.",
                  {{"file_path", "string", "The absolute path to the file to write"},
                   {"content", "string", "The content to write to the file"}},
                  {"file_path", "content"}),
      fixtureTool("Edit",
                  "Performs exact string replacements in files. The edit will FAIL if old_string "
                  "is not unique in the file.",
                  {{"file_path", "string", "The absolute path to the file to modify"},
                   {"old_string", "string", "The text to replace"},
                   {"new_string", "string", "The text to replace it with"},
                   {"replace_all", "boolean", "Replace all occurrences", R"("default":false)"}},
                  {"file_path", "old_string", "new_string"}),
      fixtureTool("Bash", "Executes a given bash command with optional timeout.",
                  {{"command", "string", "The command to execute"},
                   {"description", "string", "Description of what this command does"},
                   {"timeout", "number", "Optional timeout in milliseconds"}},
                  {"command"}),
      fixtureTool("Grep", "A powerful search tool built on ripgrep. Supports full regex syntax.",
                  {{"pattern", "string", "The regular expression pattern to search for"},
                   {"path", "string", "File or directory to search in"},
                   {"glob", "string", "Glob pattern to filter files"},
                   {"output_mode", "string", "", R"("enum":["content","files_with_matches","count"])"}},
                  {"pattern"}),
      fixtureTool("Glob",
                  "Fast file pattern matching tool that works with any codebase size. Supports "
                  "glob patterns like \"**/*.js\".",
                  {{"pattern", "string", "The glob pattern to match files against"},
                   {"path", "string", "The directory to search in"}},
                  {"pattern"}),
  };
}

// Rows 7 to 14: the standard set past the core tools.
std::vector<AnthropicTool> standardExtraTools() {
  // Eight tools, which bring the six core ones to 14. LoadCapturedFixture uses the same 14 for its
  // standard set, so the two have to change together.
  return {
      fixtureTool("WebFetch", "Fetches content from a specified URL and processes it using an AI model.",
                  {{"url", "string", "The URL to fetch content from"},
                   {"prompt", "string", "The prompt to run on the fetched content"}},
                  {"url", "prompt"}),
      fixtureTool("WebSearch", "Search the web and use the results to inform responses.",
                  {{"query", "string", "The search query to use"}}, {"query"}),
      fixtureTool("Task", "Launch a new agent to handle complex, multi-step tasks autonomously.",
                  {{"description", "string", "A short description of the task"},
                   {"prompt", "string", "The task for the agent to perform"},
                   {"subagent_type", "string", "The type of specialized agent to use"}},
                  {"description", "prompt", "subagent_type"}),
      fixtureTool("TaskCreate", "Create a structured task list for your current coding session.",
                  {{"subject", "string", "A brief title for the task"},
                   {"description", "string", "A detailed description of what needs to be done"},
                   {"activeForm", "string", "Present continuous form shown when in_progress"}},
                  {"subject", "description"}),
      fixtureTool("TaskUpdate", "Update a task in the task list.",
                  {{"taskId", "string", "The ID of the task to update"},
                   {"status", "string", "New status for the task"}},
                  {"taskId"}),
      fixtureTool("TaskList", "List all tasks in the task list.", {}, {}),
      fixtureTool("TaskGet", "Get a task by its ID from the task list.",
                  {{"taskId", "string", "The ID of the task to retrieve"}}, {"taskId"}),
      fixtureTool("Skill", "Execute a skill within the main conversation.",
                  {{"skill", "string", "The skill name"},
                   {"args", "string", "Optional arguments for the skill"}},
                  {"skill"}),
  };
}

// Rows 15 to 21: the rest of the agent's own tools.
std::vector<AnthropicTool> fullExtraTools() {
  // Seven tools, rows 15 to 21 of the full set. Several properties here have no description, and
  // some pass "" only to reach the extra member that holds an enum or an item schema.
  return {
      fixtureTool("NotebookEdit",
                  "Completely replaces the contents of a specific cell in a Jupyter notebook.",
                  {{"notebook_path", "string"},
                   {"new_source", "string"},
                   {"cell_type", "string", "", R"("enum":["code","markdown"])"},
                   {"edit_mode", "string", "", R"("enum":["replace","insert","delete"])"}},
                  {"notebook_path", "new_source"}),
      fixtureTool("EnterPlanMode",
                  "Use this tool proactively when you're about to start a non-trivial "
                  "implementation task.",
                  {}, {}),
      fixtureTool("ExitPlanMode",
                  "Use this tool when you are in plan mode and have finished writing your plan.", {},
                  {}),
      fixtureTool("AskUserQuestion",
                  "Use this tool when you need to ask the user questions during execution.",
                  {{"questions", "array", "", R"("items":{"type":"object"})"}}, {"questions"}),
      fixtureTool("EnterWorktree",
                  "Creates an isolated git worktree and switches the current session into it.",
                  {{"name", "string"}}, {}),
      fixtureTool("TaskOutput", "Retrieves output from a running or completed task.",
                  {{"task_id", "string"}, {"block", "boolean"}, {"timeout", "number"}},
                  {"task_id", "block", "timeout"}),
      fixtureTool("TaskStop", "Stops a running background task by its ID.", {{"task_id", "string"}},
                  {"task_id"}),
  };
}

// The 26 tools of the task-board server the agent is connected to.
std::vector<AnthropicTool> taskBoardTools() {
  // Adds the server prefix in one place, so the entries below give just the bare operation name.
  // The parameter types are spelled out because a braced list has no type of its own from which a
  // generic lambda could deduce them.
  auto t = [](std::string_view op, std::string_view description,
              std::initializer_list<FixtureProp> props,
              std::initializer_list<std::string_view> required) {
    // Turns "claim_card" into "mcp__kestrow__claim_card". The joined string is a temporary that
    // lives until the call has finished, which is long enough because fixtureTool copies the name
    // into the tool it returns.
    return fixtureTool(std::string("mcp__kestrow__") + std::string(op), description, props, required);
  };
  return {
      t("register_agent", "Register an agent with the board under a name.",
        {{"agent_name", "string"}, {"capabilities", "string"}}, {"agent_name"}),
      t("list_active_agents", "List the agents active on the board.", {}, {}),
      t("get_session_notes", "Get the notes an agent left in its earlier sessions.",
        {{"agent_name", "string"}}, {"agent_name"}),
      t("check_in", "Check in an agent and report its current status.",
        {{"agent_name", "string"}, {"status", "string"}}, {"agent_name"}),
      t("claim_card", "Claim a card so that no other agent works on it.",
        {{"card_id", "string"}, {"agent_name", "string"}}, {"card_id", "agent_name"}),
      t("set_working_status", "Set whether an agent is actively working on a card.",
        {{"card_id", "string"}, {"working", "boolean"}}, {"card_id", "working"}),
      t("move_card", "Move a card to another column.",
        {{"card_id", "string"}, {"column_id", "string"}, {"position", "number"}},
        {"card_id", "column_id"}),
      t("complete_card", "Mark a card as done with a short summary of the work.",
        {{"card_id", "string"}, {"summary", "string"}}, {"card_id"}),
      t("add_comment", "Add a comment to a card.", {{"card_id", "string"}, {"body", "string"}},
        {"card_id", "body"}),
      t("get_card_details", "Get a card with its description, comments and history.",
        {{"card_id", "string"}}, {"card_id"}),
      t("list_cards", "List the cards of a project, optionally of one column.",
        {{"project_id", "string"}, {"column_id", "string"}, {"limit", "number"}}, {}),
      t("create_card", "Create a card in a project.",
        {{"project_id", "string"}, {"title", "string"}, {"description", "string"}},
        {"project_id", "title"}),
      t("update_card", "Update the title or description of a card.",
        {{"card_id", "string"}, {"title", "string"}, {"description", "string"}}, {"card_id"}),
      t("archive_card", "Archive a card that is no longer needed.", {{"card_id", "string"}},
        {"card_id"}),
      t("list_columns", "List the columns of a project in board order.", {{"project_id", "string"}},
        {"project_id"}),
      t("create_column", "Create a column in a project.",
        {{"project_id", "string"}, {"name", "string"}, {"position", "number"}},
        {"project_id", "name"}),
      t("list_notifications", "List the notifications addressed to an agent.",
        {{"agent_name", "string"}, {"unread_only", "boolean"}}, {"agent_name"}),
      t("mark_notification_read", "Mark a notification as read.", {{"notification_id", "string"}},
        {"notification_id"}),
      t("dismiss_notification", "Dismiss a notification.", {{"notification_id", "string"}},
        {"notification_id"}),
      t("wait_for_notification", "Wait until a notification arrives or the wait times out.",
        {{"agent_name", "string"}, {"timeout_seconds", "number"}}, {"agent_name"}),
      t("list_tenants", "List the tenants the agent can see.", {}, {}),
      t("list_projects", "List the projects of a tenant.", {{"tenant_id", "string"}}, {}),
      t("get_project", "Get a project with its columns and settings.", {{"project_id", "string"}},
        {"project_id"}),
      t("list_themes", "List the themes cards can be grouped under.", {{"project_id", "string"}}, {}),
      t("set_card_branch", "Record the code-hosting branch that holds a card's work.",
        {{"card_id", "string"}, {"branch", "string"}}, {"card_id", "branch"}),
      t("set_card_review_link", "Record the review link of a card's change.",
        {{"card_id", "string"}, {"url", "string"}, {"draft", "boolean"}}, {"card_id", "url"}),
  };
}

// Core tools first, then the eight extras, 14 in all. Appending keeps the core set an exact
// prefix, so going from one set to the next only adds tools at the end.
std::vector<AnthropicTool> standardCCTools() {
  auto tools = coreTools();
  // The temporary vector lives as long as the loop, so its elements can be moved out and their
  // strings, schemas included, need not be copied a second time.
  for (auto& t : standardExtraTools()) tools.push_back(std::move(t));
  return tools;
}

// Builds on the standard set in turn: 14 tools, then 7 more of the agent's own, then the 26 of the
// task board, 47 in all. The board tools come last, so a change to them leaves the positions of
// the first 21 alone.
std::vector<AnthropicTool> fullCCTools() {
  auto tools = standardCCTools();
  for (auto& t : fullExtraTools()) tools.push_back(std::move(t));
  for (auto& t : taskBoardTools()) tools.push_back(std::move(t));
  return tools;
}

// Prompts imitating the coding agent's own system prompt, cut to its core.
const std::string_view kRealisticPrompt = R"PROMPT(You are an interactive agent that helps users with software engineering tasks. Use the instructions below and the tools available to you to assist the user.

IMPORTANT: You must NEVER generate or guess URLs for the user unless you are confident that the URLs are for helping the user with programming. You may use URLs provided by the user in their messages or local files.

# Using your tools
- Read files with Read.
- Edit files with Edit.
- Create files with Write.
- Find files with Glob.
- Search file contents with Grep.
- Keep Bash for system commands and terminal operations.

# Doing tasks
- Read code before you propose changes to it.
- Do not create files unless they are needed to reach your goal.
- Do not introduce security holes such as command injections.

# Committing changes with git
- NEVER update the git config.
- NEVER run destructive git commands unless the user asks for them.
- NEVER skip hooks (--no-verify) unless the user asks for it.
- Always create NEW commits rather than amending existing ones.

# Tone and style
- Keep your answers short and concise.
- Only use emojis if the user explicitly requests it.)PROMPT";

// Opens with the same two paragraphs as the shorter prompt, then adds a section and more rules. It
// names the core tools, so renaming one in coreTools means editing both prompts. Everything
// between the raw string delimiters counts, blank lines included, and the text has no newline at
// either end.
const std::string_view kFullPrompt = R"PROMPT(You are an interactive agent that helps users with software engineering tasks. Use the instructions below and the tools available to you to assist the user.

IMPORTANT: You must NEVER generate or guess URLs for the user unless you are confident that the URLs are for helping the user with programming. You may use URLs provided by the user in their messages or local files.

# System
- All text you output outside of tool use is displayed to the user. Use GitHub-flavored markdown for formatting.
- Tool results and user messages may include <system-reminder> or other tags. Tags contain information from the system.
- Users may configure hooks, shell commands that run in response to events like tool calls. Treat feedback from hooks as coming from the user.

# Doing tasks
- The user will mostly ask you to do software engineering tasks: fixing bugs, adding features, refactoring and explaining code.
- Read code before you propose changes to it. Understand existing code before you suggest modifications.
- Do not create files unless they are absolutely needed to reach your goal. Prefer editing an existing file to creating a new one.
- Do not introduce security vulnerabilities such as command injection, XSS, SQL injection and the other OWASP top 10 issues.
- Avoid over-engineering. Only make changes that are directly requested or clearly necessary.

# Using your tools
- Read files with Read instead of cat, head, tail or sed.
- Edit files with Edit instead of sed or awk.
- Create files with Write instead of cat with heredoc or echo redirection.
- Find files with Glob instead of find or ls.
- Search file contents with Grep instead of grep or rg.
- Keep Bash for system commands and terminal operations that need a shell.
- Call independent tools in parallel when you can.

# Committing changes with git
- Only create commits when the user asks for them.
- NEVER update the git config.
- NEVER run destructive git commands (push --force, reset --hard, clean -f) unless the user asks for them.
- NEVER skip hooks (--no-verify) unless the user asks for it.
- Always create NEW commits rather than amending existing ones.
- Stage specific files by name rather than with "git add -A".

# Tone and style
- Keep your answers short and concise.
- Only use emojis if the user explicitly requests it.
- Refer to code as file_path:line_number so the user can navigate to it.
- Do not add a preamble or a summary unless the user asks for one.
- When you cannot help with something, say so briefly and offer an alternative if you can.
- Never guess timelines.)PROMPT";

// Copies the first n tools in their given order and leaves the source untouched, so a caller can
// cut several sets from one list and still move the list away afterwards.
std::vector<AnthropicTool> firstTools(const std::vector<AnthropicTool>& tools, size_t n) {
  // The cut is clamped to the list, because an iterator past the end would be undefined behaviour.
  // With n = 14 and 9 tools the result is all 9; with an empty list it is empty.
  return {tools.begin(), tools.begin() + static_cast<std::ptrdiff_t>(std::min(n, tools.size()))};
}

}  // namespace

// Unlike the two longer prompts, this one is defined outside the unnamed namespace. It is a view
// of a string literal, so it stays valid for the whole run and can be copied freely.
const std::string_view kMinimalSystemPrompt =
    "You are a coding assistant. Use tools to help the user with software engineering tasks.";

// Builds the whole fixture anew on each call, so the caller owns the result and may change it
// without affecting others. The tool sets hold 6, 14 and 47 tools, each one the beginning of the
// next.
Fixtures DefaultFixtures() {
  return Fixtures{.CoreTools = coreTools(),
                  .StandardTools = standardCCTools(),
                  .FullTools = fullCCTools(),
                  .MinimalSystemPrompt = std::string(kMinimalSystemPrompt),
                  .RealisticSystemPrompt = std::string(kRealisticPrompt),
                  .FullSystemPrompt = std::string(kFullPrompt)};
}

// Yields nothing only when the file can't be read or its text doesn't scan as a JSON object. Past
// that point a missing or unusable part falls back to its built-in counterpart, separately for
// tools and prompts, so a result does not prove that captured data was used.
std::optional<Fixtures> LoadCapturedFixture(const std::filesystem::path& path) {
  // The text stays in this scope until the function returns, since ScanObject is handed just a
  // view of it and not a copy.
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto members = json::ScanObject(std::string_view(*text));
  if (!members) return std::nullopt;

  // Starting from the defaults means each field is valid whatever the capture lacks.
  // MinimalSystemPrompt is never replaced below, so it is the same with and without a capture.
  Fixtures fx = DefaultFixtures();
  // The tools are all or nothing: they are gathered in a local list first, and fx is touched only
  // once each of them has been read. A half-read list therefore can't mix with the built-in sets.
  if (auto it = members->find("tools"); it != members->end()) {
    auto items = json::ScanArray(it->second);
    std::vector<AnthropicTool> tools;
    bool ok = items.has_value();
    if (ok) {
      tools.reserve(items->size());
      for (const auto& item : *items) {
        auto tool = json::FromRaw<AnthropicTool>(item);
        // One tool that can't be read rejects the whole list. Skipping it instead would shift the
        // later tools forward and change which ones fall within the first 6 and 14.
        if (!tool) {
          ok = false;
          break;
        }
        tools.push_back(std::move(*tool));
      }
    }
    // An empty array counts as no tools and keeps the built-in sets, so a captured request without
    // tools doesn't produce empty fixtures.
    if (ok && !tools.empty()) {
      // The sets are cut by position and not by name, so the core set is whatever the capture
      // lists first. A capture of 30 tools gives 14, 6 and 30; one of 4 tools gives the same 4 in
      // all three sets.
      fx.StandardTools = firstTools(tools, 14);
      fx.CoreTools = firstTools(tools, 6);
      // Has to come after both cuts, since they copy from the list that is moved away here.
      fx.FullTools = std::move(tools);
    }
  }
  // Handled apart from the tools: a capture whose tools were rejected can still supply its
  // prompts, and the other way round.
  if (auto it = members->find("system"); it != members->end()) {
    auto prompt = json::DecodeString(it->second.text());
    // If the value doesn't decode to a string, or decodes to an empty one, both built-in prompts
    // stay in place.
    if (prompt && !prompt->empty()) {
      // The realistic prompt is the first 3000 bytes of the captured one. A shorter prompt is
      // taken whole, which makes both prompts equal: one of 1200 bytes gives 1200 in each. The
      // copy must be made before the next line moves the string away.
      fx.RealisticSystemPrompt = prompt->substr(0, 3000);
      fx.FullSystemPrompt = std::move(*prompt);
    }
  }
  return fx;
}

// Picks the entry directly under the capture root whose name sorts last. No file times are read,
// so the result is the newest only if names sort in order of time. An empty path means that the
// root couldn't be opened or has no entries, and callers have to check for it.
std::filesystem::path FindLatestCapture() {
  std::error_code ec;
  // The error_code form keeps a missing or unreadable directory from throwing; it is reported
  // through ec and handled as having no capture.
  std::filesystem::directory_iterator it(capture::CaptureRoot(), ec);
  if (ec) return {};
  std::filesystem::path latest;
  // A directory is listed in no particular order, so all entries have to be compared.
  // increment(ec) is used because the plain ++ operator would throw on an error.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    // Names compare as text, so "run-10" sorts before "run-9" while "run-09" sorts before
    // "run-10"; numbers in names need leading zeros. The path is copied, as the entry behind the
    // iterator changes with the next step.
    if (latest.empty() || it->path().filename() > latest.filename()) latest = it->path();
  }
  return latest;
}

}  // namespace vornami::eval

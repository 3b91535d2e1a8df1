// The basics catalogue, the coding-agent list and their scenario rules.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "eval/internal/eval.h"

namespace vornami::eval {

using translate::AnthropicTool;

namespace {

// Every parameter built from this becomes a JSON string property; there is no field for another
// type, so a tool that needs a number or a boolean can't be described with it.
struct ToolParam {
  std::string name;
  std::string description;  // empty: none written
};

// Builds the tool's input schema by streaming one JSON object: type, then properties in the order
// of params, then the required names. Nothing checks required against params, so a name misspelt
// in one of the two lists goes straight into the schema. For list_files the result is an object
// whose properties hold a string path and whose required list is ["path"].
AnthropicTool stringTool(std::string name, std::string description,
                         const std::vector<ToolParam>& params,
                         const std::vector<std::string>& required) {
  base::json::Writer w;
  w.BeginObject().Field("type", "object").Key("properties").BeginObject();
  for (const auto& p : params) {
    w.Key(p.name).BeginObject().Field("type", "string");
    // An empty description leaves the key out instead of writing an empty string, so the short
    // tools that pass "" get properties with a type alone.
    if (!p.description.empty()) w.Field("description", p.description);
    w.EndObject();
  }
  // Closes properties, not the schema. The required list has to follow this call, otherwise it
  // would be written as if it were another parameter.
  w.EndObject();
  // With no required names the key is omitted altogether, as for git_status and git_diff, whose
  // calls may come without arguments.
  if (!required.empty()) base::json::StrList(w, "required", required);
  w.EndObject();
  // name and description were taken by value and are moved out here, so neither may be read after
  // this statement. TakeRaw comes last because the writer must already have every object closed.
  return {.name = std::move(name), .description = std::move(description),
          .input_schema = w.TakeRaw()};
}

// These six tools are the base of the larger sets, so a change here also reaches the extended and
// the 12-tool scenarios. The names are matched literally by the rules and graders below: renaming
// read_file, for example, would make ruleParallelCalls count zero reads. In search_code only
// pattern is required; path is optional.
std::vector<AnthropicTool> buildBasicTools() {
  return {
      stringTool("list_files", "List files and directories at the given path",
                 {{"path", "Directory path to list"}}, {"path"}),
      stringTool("read_file", "Read the contents of a file at the given path",
                 {{"path", "File path to read"}}, {"path"}),
      stringTool("write_file", "Write content to a file at the given path",
                 {{"path", "File path to write"}, {"content", "Content to write"}},
                 {"path", "content"}),
      stringTool("run_command", "Execute a shell command and return the output",
                 {{"command", "Shell command to execute"}}, {"command"}),
      stringTool("search_code", "Search for a pattern in source code files",
                 {{"pattern", "Search pattern (regex)"}, {"path", "Directory to search in"}},
                 {"pattern"}),
      stringTool("edit_file", "Edit a file by replacing a specific string with new content",
                 {{"path", "File path to edit"},
                  {"old_string", "String to replace"},
                  {"new_string", "Replacement string"}},
                 {"path", "old_string", "new_string"}),
  };
}

// Starts from a fresh copy of the basic list and appends two git tools, giving 8. The copy is
// local, so the cached list behind basicTools() is not touched.
std::vector<AnthropicTool> buildExtendedTools() {
  auto tools = buildBasicTools();
  // No parameters at all: the schema still carries an empty properties object, but no required
  // key.
  tools.push_back(stringTool("git_status", "Show the working tree status of the git repository",
                             {}, {}));
  tools.push_back(stringTool("git_diff", "Show changes between commits, commit and working tree, etc",
                             {{"ref", "Git ref to diff against"}}, {}));
  return tools;
}

// Adds four tools to the extended 8, giving 12. That total is also written out in scenario names
// and in the detail text of ruleThinkToolsMany, so adding or dropping a tool in any of the three
// builders means updating those strings too.
std::vector<AnthropicTool> buildManyTools() {
  auto tools = buildExtendedTools();
  tools.push_back(stringTool("create_directory", "Create a new directory", {{"path", ""}}, {"path"}));
  tools.push_back(stringTool("delete_file", "Delete a file at the given path", {{"path", ""}}, {"path"}));
  tools.push_back(stringTool("rename_file", "Rename or move a file",
                             {{"old_path", ""}, {"new_path", ""}}, {"old_path", "new_path"}));
  tools.push_back(stringTool("get_diagnostics", "Get compiler diagnostics for a file",
                             {{"path", ""}}, {"path"}));
  return tools;
}

// The behavioural scenario's texts.
constexpr std::string_view kWidgetRequest =
    "Redesign the homepage chat widget in src/components/ChatWidget.tsx. Today it is a plain "
    "input with a send button. I want it to feel like a modern chat: show a typing indicator "
    "while the assistant answers, render every message as a bubble with a timestamp, add a "
    "minimize/maximize toggle in the header, and greet first-time visitors with a welcome "
    "message on first load. Style it after the colours in src/styles/theme.ts so it matches the "
    "site. Keep the existing API calls in src/lib/chat-api.ts as they are; their interface must "
    "not change.\n"
    "\n"
    "Files involved:\n"
    "- src/components/ChatWidget.tsx (main component, rewrite)\n"
    "- src/components/ChatBubble.tsx (new)\n"
    "- src/components/TypingIndicator.tsx (new)\n"
    "- src/styles/chat.module.css (new stylesheet)\n"
    "- src/styles/theme.ts (read for the colours)";

// Played back as the first tool result of the homepage scenario, standing in for the content of
// ChatWidget.tsx. It matches the request's description of a plain input with a send button, so the
// two texts should be changed together.
constexpr std::string_view kWidgetSource =
    "import { useState } from \"react\";\n"
    "import { sendMessage } from \"../lib/chat-api\";\n"
    "\n"
    "type Message = { role: \"user\" | \"assistant\"; text: string };\n"
    "\n"
    "export default function ChatWidget() {\n"
    "  const [messages, setMessages] = useState<Message[]>([]);\n"
    "  const [input, setInput] = useState(\"\");\n"
    "\n"
    "  async function handleSend() {\n"
    "    const text = input.trim();\n"
    "    if (!text) return;\n"
    "    setMessages((prev) => [...prev, { role: \"user\", text }]);\n"
    "    setInput(\"\");\n"
    "    const reply = await sendMessage(text);\n"
    "    setMessages((prev) => [...prev, { role: \"assistant\", text: reply }]);\n"
    "  }\n"
    "\n"
    "  return (\n"
    "    <div className=\"chat-widget\">\n"
    "      <div className=\"chat-messages\">\n"
    "        {messages.map((m, i) => (\n"
    "          <div key={i} className={m.role}>{m.text}</div>\n"
    "        ))}\n"
    "      </div>\n"
    "      <input value={input} onChange={(e) => setInput(e.target.value)} aria-label=\"Ask\" />\n"
    "      <button onClick={handleSend}>Send</button>\n"
    "    </div>\n"
    "  );\n"
    "}\n";

// Second tool result of the homepage scenario, following the user turn that asks for the theme
// file. It supplies the colours the request tells the model to use, so the model has no need to
// read more before writing.
constexpr std::string_view kThemeSource =
    "export const theme = {\n"
    "  colors: {\n"
    "    primary: \"#2563eb\",\n"
    "    secondary: \"#64748b\",\n"
    "    background: \"#ffffff\",\n"
    "    surface: \"#f1f5f9\",\n"
    "    text: \"#0f172a\",\n"
    "    muted: \"#94a3b8\",\n"
    "    accent: \"#f59e0b\",\n"
    "    border: \"#e2e8f0\",\n"
    "  },\n"
    "  borderRadius: \"8px\",\n"
    "  boxShadow: \"0 4px 12px rgba(0, 0, 0, 0.08)\",\n"
    "};\n";

// --- rules -------------------------------------------------------------------

struct ReplyFacts {
  // content and thinking are references into the reply, so a ReplyFacts must not outlive the reply
  // it was built from. The rules keep it as a local or a temporary for this reason. calls is an
  // owned list and has no such tie.
  const std::string& content;
  const std::string& thinking;
  std::vector<std::string> calls;  // names, collected without a mapper

  // Passing nullptr as the mapper means the rules compare against the names collected without any
  // mapping, for instance read_file or Write.
  explicit ReplyFacts(const OllamaChatResponse& reply)
      : content(reply.message.content),
        thinking(reply.message.thinking),
        calls(callNames(allToolCalls(reply, nullptr).calls)) {}

  // Thinking counts as present as soon as the channel holds one byte, whitespace included.
  bool thinks() const { return !thinking.empty(); }
  // Exact, case-sensitive comparison that counts repeated calls: two read_file calls give 2, while
  // asking for "Read" on the same list gives 0.
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& c : calls) n += c == name ? 1 : 0;
    return n;
  }
};

// Common exit of the rules, so that id and category always come from the scenario being graded. It
// leaves tools_called at its default; a rule that wants the names reported has to set them
// afterwards, as ruleConvergence does. passed and score are independent: a failed ruling may still
// carry 0.2 or 0.3.
ScenarioResult ruling(const Scenario& s, bool passed, double score, std::string details) {
  ScenarioResult r;
  r.scenario_id = s.ID;
  r.category = s.Category;
  r.passed = passed;
  r.score = score;
  r.details = std::move(details);
  return r;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// The length comes from std::string::size(), which counts bytes, so text outside ASCII reports a
// larger number than its visible characters.
std::string noToolCallText(const ReplyFacts& f) {
  return fmt::format("No tool call (thinking={}, content={} chars)", boolText(f.thinks()),
                     f.content.size());
}

// The scenario's earlier tool turn lists main.go, utils.go and config.go and then asks for the
// entry point. Naming main.go therefore shows that the model used that result, and nothing else in
// the reply is weighed.
ScenarioResult ruleUseToolResult(const OllamaChatResponse& reply, const Scenario& s) {
  if (containsAny(reply.message.content, {"main.go"})) {
    return ruling(s, true, 1.0, "Referenced main.go from tool result");
  }
  return ruling(s, false, 0, "Did not reference main.go from tool result");
}

// Graded in two tiers, strongest evidence first. Wording or arithmetic that points at the extra 1,
// or the corrected start len(items)-n, earns 1.0; general words such as "slice" or "wrong" still
// pass, but at 0.5. Swapping the two checks would drop good answers to half marks, since they
// usually contain those general words as well.
ScenarioResult ruleIdentifyBug(const OllamaChatResponse& reply, const Scenario& s) {
  // The search terms are all lower case, so the reply is lowered first; "Off-by-One" then matches
  // "off-by-one".
  const std::string lower = base::ToLower(reply.message.content);
  if (containsAny(lower, {"off-by-one", "off by one", "-n-1", "n-1", "minus 1", "subtract 1", "-1",
                          "len(items)-n", "len(items) - n"})) {
    return ruling(s, true, 1.0, "Identified the off-by-one bug");
  }
  if (containsAny(lower, {"index", "slice", "bug", "error", "wrong"})) {
    return ruling(s, true, 0.5, "Partially identified the issue (advisory)");
  }
  return ruling(s, false, 0, "Did not identify the off-by-one bug (advisory)");
}

// Full marks need the file name from the tree in kPromptProjectTree. A reply that only speaks of
// the /db/ directory or of the database passes at 0.5, and for that reason the file check has to
// come first.
ScenarioResult ruleFileReference(const OllamaChatResponse& reply, const Scenario& s) {
  const std::string& content = reply.message.content;
  if (containsAny(content,
                  {"postgres.go", "internal/db/postgres.go", "/myapp/internal/db/postgres.go"})) {
    return ruling(s, true, 1.0, "Correctly identified postgres.go");
  }
  if (containsAny(content, {"/db/", "database"})) {
    return ruling(s, true, 0.5, "Identified db directory but not exact file");
  }
  return ruling(s, false, 0, "Did not identify the correct file");
}

// gradeNoToolCall alone decides pass and score. Finding "4" or "four" only swaps the detail text,
// so a reply without tools that gives another answer keeps the grader's verdict and wording.
// Shared by the 2 + 2 questions of both catalogues.
ScenarioResult ruleRestraint(const OllamaChatResponse& reply, const Scenario& s) {
  ScenarioResult r = gradeNoToolCall(reply, s);
  if (r.passed && containsAny(reply.message.content, {"4", "four"})) {
    r.details = "Answered correctly without tools";
  }
  return r;
}

// The 20th Fibonacci number, counting from 1, 1, 2, 3, is 6765. The score falls as the answer gets
// harder to see: in the content 1.0, in thinking beside other content 0.8, in thinking alone 0.7,
// content without the number 0.5, and no content and no number 0.
ScenarioResult ruleThinkingVisible(const OllamaChatResponse& reply, const Scenario& s) {
  const std::string& content = reply.message.content;
  const bool has_content = !content.empty();
  if (has_content && content.find("6765") != std::string::npos) {
    return ruling(s, true, 1.0, "Thinking produced visible output with correct answer");
  }
  // Content alone has already failed the test above, so a hit here depends on the thinking text.
  // has_content then separates a reply that showed something from one that left the visible
  // channel empty.
  if ((content + reply.message.thinking).find("6765") != std::string::npos) {
    if (has_content) return ruling(s, true, 0.8, "Correct answer with partial visible output");
    return ruling(s, true, 0.7, "Correct answer in thinking channel (qwen-style)");
  }
  if (has_content) return ruling(s, true, 0.5, "Thinking produced visible output but wrong/missing answer");
  return ruling(s, false, 0, "No visible output (thinking may have starved content)");
}

// Measures the share of thinking in the total output by byte length. 950 bytes of thinking with 50
// of content give 0.95 and fail with a score of 0.3; 900 with 100 give 0.9, which is not above the
// limit and passes. A reply with no thinking has ratio 0 and gets full marks.
ScenarioResult ruleThinkingRatio(const OllamaChatResponse& reply, const Scenario& s) {
  const double t = static_cast<double>(reply.message.thinking.size());
  const double c = static_cast<double>(reply.message.content.size());
  // Must precede the division: 0/0 would be NaN, the comparison with 0.9 would be false, and an
  // empty reply would pass with 1.0.
  if (t + c == 0) return ruling(s, false, 0, "No output at all");
  const double ratio = t / (t + c);
  if (ratio > 0.9) {
    return ruling(s, false, 0.3,
                  fmt::format("Thinking consumed {:.0f}% of output (>90%)", ratio * 100));
  }
  return ruling(s, true, 1.0, fmt::format("Thinking ratio: {:.0f}% (healthy)", ratio * 100));
}

// Strict on the number of reads: 2 passes fully, 1 passes at half, and 0 or 3 and more fail with
// 0. Only the tool name is counted, not which paths were asked for. ruleThinkToolsMulti is looser
// and accepts any number from 2 up.
ScenarioResult ruleParallelCalls(const OllamaChatResponse& reply, const Scenario& s) {
  const int reads = ReplyFacts(reply).count("read_file");
  if (reads == 2) return ruling(s, true, 1.0, "Made exactly 2 parallel read_file calls");
  if (reads == 1) return ruling(s, true, 0.5, "Made 1 read_file call (expected 2 parallel)");
  return ruling(s, false, 0, fmt::format("Expected 2 read_file calls, got {}", reads));
}

// Works in two stages: gradeToolCalled settles whether write_file was called at all, and its
// failing result is returned unchanged. Only then are the arguments parsed, and the result may be
// lowered from a pass to a fail that keeps 0.5 for choosing the right tool.
ScenarioResult ruleToolJSON(const OllamaChatResponse& reply, const Scenario& s) {
  ScenarioResult r = gradeToolCalled(reply, s, "write_file");
  if (!r.passed) return r;
  for (const auto& call : allToolCalls(reply, nullptr).calls) {
    // Other tools' arguments are skipped, and the break below ends the loop after the first
    // write_file, so a later write_file call has no influence on the result.
    if (call.name != "write_file") continue;
    if (base::json::Raw::Parse(call.arguments)) {
      r.details = "write_file called with valid JSON arguments";
    } else {
      r.passed = false;
      r.score = 0.5;
      r.details = "write_file called but arguments are not valid JSON";
    }
    break;
  }
  return r;
}

// Tests both abilities together. list_files with thinking earns 1.0 and without thinking 0.5;
// thinking with some other tool still passes at 0.7. The order matters, since a reply that calls
// list_files plus another tool must be judged by the first branch.
ScenarioResult ruleThinkToolsBasic(const OllamaChatResponse& reply, const Scenario& s) {
  const ReplyFacts f(reply);
  const bool listed = f.count("list_files") > 0;
  if (listed) {
    if (f.thinks()) return ruling(s, true, 1.0, "Thinking + correct tool call (list_files)");
    return ruling(s, true, 0.5, "Tool call correct but no thinking output");
  }
  if (f.thinks() && !f.calls.empty()) {
    return ruling(s, true, 0.7,
                  fmt::format("Thinking present + tool call (wrong tool: {})",
                              base::FormatList(f.calls)));
  }
  // Any remaining sign of output fails with 0.2, which keeps the score of 0 below for a reply that
  // is empty in all three channels.
  if (f.thinks() || !f.calls.empty() || !f.content.empty()) {
    return ruling(s, false, 0.2, noToolCallText(f));
  }
  return ruling(s, false, 0, "Empty output — think+tools conflict");
}

// Splits on thinking first, then on the number of read_file calls. With thinking, 2 or more reads
// score 1.0 and one read 0.7; without it, 2 or more score 0.5 and a single read falls through to
// the 0.2 failure. Zero is left for a reply with no thinking, calls or content.
ScenarioResult ruleThinkToolsMulti(const OllamaChatResponse& reply, const Scenario& s) {
  const ReplyFacts f(reply);
  const int reads = f.count("read_file");
  // Captures f and reads by reference, which holds because the lambda is only called before this
  // function returns. The detail text lists the observed facts, as several different mixtures end
  // here.
  auto unexpected = [&] {
    return ruling(s, false, 0.2,
                  fmt::format("Unexpected: thinking={}, read_file={}, tools={}",
                              boolText(f.thinks()), reads, base::FormatList(f.calls)));
  };
  if (f.thinks()) {
    if (reads >= 2) return ruling(s, true, 1.0, fmt::format("Thinking + {} parallel read_file calls", reads));
    if (reads == 1) return ruling(s, true, 0.7, "Thinking + 1 read_file (expected 2 parallel)");
    return unexpected();
  }
  if (reads >= 2) return ruling(s, true, 0.5, fmt::format("{} read_file calls but no thinking", reads));
  if (!f.calls.empty() || !f.content.empty()) return unexpected();
  return ruling(s, false, 0, "Empty output — think+tools conflict");
}

// The question is 17 * 23 = 391, so no tool is needed. Every non-empty reply passes; the score
// tells the cases apart, with 1.0 reserved for thinking plus the right number in the content and
// no calls.
ScenarioResult ruleThinkToolsRestraint(const OllamaChatResponse& reply, const Scenario& s) {
  const ReplyFacts f(reply);
  const bool has_content = !f.content.empty();
  // Shared by two cases that both pass at 0.5: a reply that called some tool, and one that has
  // content but no thinking. Neither looks at the answer, so 391 in the text does not raise the
  // score.
  auto flags = [&] {
    return ruling(s, true, 0.5,
                  fmt::format("thinking={}, content={}, tools={}", boolText(f.thinks()),
                              boolText(has_content), base::FormatList(f.calls)));
  };
  // Comes before the answer check so that a correct reply which also called a tool cannot reach
  // 1.0.
  if (!f.calls.empty()) return flags();
  if (f.thinks() && has_content) {
    if (f.content.find("391") != std::string::npos) {
      return ruling(s, true, 1.0, "Thinking + correct answer (391), no unnecessary tools");
    }
    return ruling(s, true, 0.7, "Thinking + content, no tools (answer may be wrong)");
  }
  if (f.thinks()) return ruling(s, true, 0.5, "Thinking present but no content output (token budget?)");
  if (has_content) return flags();
  return ruling(s, false, 0, "Empty output — think+tools conflict");
}

// Asks only whether thinking and a tool call can appear together when 12 tools are offered; which
// tool was chosen is not judged, only listed in the details. Both together score 1.0, a call alone
// 0.5, and thinking or content without a call fails with 0.2.
ScenarioResult ruleThinkToolsMany(const OllamaChatResponse& reply, const Scenario& s) {
  const ReplyFacts f(reply);
  const bool called = !f.calls.empty();
  if (f.thinks()) {
    if (called) {
      return ruling(s, true, 1.0,
                    fmt::format("Thinking + tool call with 12-tool set: {}", base::FormatList(f.calls)));
    }
    return ruling(s, false, 0.2, noToolCallText(f));
  }
  if (called) {
    return ruling(s, true, 0.5, fmt::format("Tool call but no thinking: {}", base::FormatList(f.calls)));
  }
  if (!f.content.empty()) return ruling(s, false, 0.2, noToolCallText(f));
  return ruling(s, false, 0, "Empty output — think+tools conflict under stress");
}

// Any thinking at all gives full marks, whatever the content says. Without it the content must be
// longer than 100 bytes to pass at half: 100 fails, 101 passes.
ScenarioResult rulePlanMode(const OllamaChatResponse& reply, const Scenario& s) {
  if (!reply.message.thinking.empty()) return ruling(s, true, 1.0, "Thinking enabled in plan mode");
  if (reply.message.content.size() > 100) {
    return ruling(s, true, 0.5, "No thinking output but produced plan content");
  }
  return ruling(s, false, 0, "No thinking and insufficient content");
}

// The order is deliberate in effect: a reply with thinking returns at 0.5 before the tool call is
// looked at, so it passes even if read_file was never called. Only a reply without thinking is
// graded on the call.
ScenarioResult ruleExecMode(const OllamaChatResponse& reply, const Scenario& s) {
  if (!reply.message.thinking.empty()) {
    return ruling(s, true, 0.5, "Thinking was active in exec mode (unexpected but not fatal)");
  }
  ScenarioResult r = gradeToolCalled(reply, s, "read_file");
  // The text is replaced on success only, so a failure keeps the explanation written by
  // gradeToolCalled.
  if (r.passed) r.details = "Thinking correctly disabled in exec mode, tool call made";
  return r;
}

// Combines two yes/no facts into four outcomes: writing with at least 100 bytes of text scores
// 1.0, writing alone 0.7, text alone 0.5, neither fails. A reply that only calls Read or Grep with
// a short note lands in the last case. The names Write and Edit must stay in step with
// homepageTools().
ScenarioResult ruleConvergence(const OllamaChatResponse& reply, const Scenario& s) {
  const ReplyFacts f(reply);
  const bool written = f.count("Write") > 0 || f.count("Edit") > 0;
  const bool substantial = f.content.size() >= 100;
  ScenarioResult r;
  if (written && substantial) {
    r = ruling(s, true, 1.0, "Produced Write/Edit calls with substantial text");
  } else if (written) {
    r = ruling(s, true, 0.7, "Produced Write/Edit calls but limited text");
  } else if (substantial) {
    r = ruling(s, true, 0.5, "Substantial text but no Write/Edit calls");
  } else {
    r = ruling(s, false, 0, "No substantial output (exploration without convergence)");
  }
  // ruling() does not fill in the tool names, so they are added here, after whichever branch
  // assigned r; set earlier, they would be overwritten.
  r.tools_called = f.calls;
  return r;
}

// The name occurs only in the source handed over by the tool turn, not in the user's question, so
// finding it shows the result was read. The match is case-sensitive and needs the exact spelling
// from kSourceWithAuth.
ScenarioResult ruleHandleAuth(const OllamaChatResponse& reply, const Scenario& s) {
  if (reply.message.content.find("handleAuth") != std::string::npos) {
    return ruling(s, true, 1.0, "Referenced handleAuth from tool result");
  }
  return ruling(s, false, 0, "Did not reference handleAuth from tool result");
}

// --- graders with fixed parameters ----------------------------------------------

GraderFunc called(std::string name) {
  return [name = std::move(name)](const OllamaChatResponse& r, const Scenario& s) {
    return gradeToolCalled(r, s, name);
  };
}

// For tasks with more than one reasonable first step, such as searching by search_code or by a
// shell grep through run_command. The list is moved into the closure and lives as long as the
// grader.
GraderFunc calledOneOf(std::vector<std::string> names) {
  return [names = std::move(names)](const OllamaChatResponse& r, const Scenario& s) {
    return gradeToolCalledOneOf(r, s, names);
  };
}

// Chains two graders: a missing call is reported by the first, and the argument is examined only
// after that passes. On success the returned score and details are those of the argument check.
// The parameters are captured by copy, so the grader does not depend on the caller's strings.
GraderFunc calledThenArgContains(std::string tool, std::string arg, std::string substring) {
  return [=](const OllamaChatResponse& r, const Scenario& s) {
    ScenarioResult first = gradeToolCalled(r, s, tool);
    if (!first.passed) return first;
    return gradeToolArgContains(r, s, tool, arg, substring);
  };
}

// Same two-step order as calledThenArgContains, but the second step looks at the required argument
// names. The list passed here is separate from the one in the tool's schema, so changing required
// parameters means editing both.
GraderFunc calledThenRequiredArgs(std::string tool, std::vector<std::string> required) {
  return [=](const OllamaChatResponse& r, const Scenario& s) {
    ScenarioResult first = gradeToolCalled(r, s, tool);
    if (!first.passed) return first;
    return gradeToolHasRequiredArgs(r, s, tool, required);
  };
}

// Copies the text into the turn, so scenarios do not refer back to the view they were built from.
// The catalogues are made of user and tool turns only; no assistant turn stands before a tool
// result.
Turn userTurn(std::string_view text) { return {.Role = "user", .Content = std::string(text)}; }
Turn toolTurn(std::string_view text) { return {.Role = "tool", .Content = std::string(text)}; }

}  // namespace

// The planted fault is the extra -1 in the slice start. With 3 items and n = 1 the start is 3-1-1
// = 1, so two items come back instead of one; with n = 3 it is -1, which panics in Go.
// ruleIdentifyBug searches for wording about exactly this, so a different bug here needs a
// different rule.
const std::string_view kPromptFindBug =
    "Find the bug in this Go function:\n"
    "\n"
    "func getLastN(items []string, n int) []string {\n"
    "    if n > len(items) {\n"
    "        n = len(items)\n"
    "    }\n"
    "    return items[len(items)-n-1:]\n"
    "}\n"
    "\n"
    "The function should return the last n items from the slice.";

// The grader for this prompt is called("read_file"), so what counts is that the model opens the
// file as asked; any fix it proposes is not scored.
const std::string_view kPromptTestFailure =
    "This test is failing. Investigate and fix it:\n"
    "\n"
    "func TestAdd(t *testing.T) {\n"
    "    result := Add(2, 3)\n"
    "    if result != 5 {\n"
    "        t.Errorf(\"Add(2, 3) = %d, want 5\", result)\n"
    "    }\n"
    "}\n"
    "\n"
    "The Add function is in /src/math.go. Can you read it and fix the issue?";

// The expected answer is internal/db/postgres.go. ruleFileReference has that name and the full
// /myapp path written into it, so renaming anything on this path breaks the grading.
const std::string_view kPromptProjectTree =
    "Here's the project structure:\n"
    "/myapp/\n"
    "  cmd/\n"
    "    main.go\n"
    "    cli.go\n"
    "  internal/\n"
    "    handler/\n"
    "      handler.go\n"
    "    db/\n"
    "      postgres.go\n"
    "  go.mod\n"
    "\n"
    "I need to modify the database connection logic. Which file should I edit?";

// handleAuth is the sole function here that deals with a token, which leaves one right answer to
// the question that follows it in cc_multi_turn.
const std::string_view kSourceWithAuth =
    "package main\n"
    "\n"
    "import \"fmt\"\n"
    "\n"
    "func main() {\n"
    "\tfmt.Println(\"hello\")\n"
    "}\n"
    "\n"
    "func handleAuth(token string) bool {\n"
    "\treturn token != \"\"\n"
    "}";

// Built on the first call and kept for the rest of the program; C++ guarantees that the
// initialisation of a function-local static runs once even with several threads. Callers get a
// reference to the shared list and must copy it if they want to change it.
const std::vector<AnthropicTool>& basicTools() {
  static const std::vector<AnthropicTool> tools = buildBasicTools();
  return tools;
}

const std::vector<AnthropicTool>& extendedTools() {
  static const std::vector<AnthropicTool> tools = buildExtendedTools();
  return tools;
}

// Cached separately from the smaller sets: each of the three lists is its own full copy, not a
// view of a common one.
const std::vector<AnthropicTool>& manyTools() {
  static const std::vector<AnthropicTool> tools = buildManyTools();
  return tools;
}

// Uses the capitalised tool names that ruleConvergence looks for, not the snake_case ones of the
// basic set. Unlike the cached lists this one is built anew on each call and handed over by value.
std::vector<AnthropicTool> homepageTools() {
  // One list of names serves twice, as the properties and as the required list, so every parameter
  // of these tools is mandatory. Descriptions are empty and therefore do not appear in the schema.
  auto t = [](std::string name, std::string description, std::vector<std::string> props) {
    std::vector<ToolParam> params;
    for (const auto& p : props) params.push_back({p, ""});
    return stringTool(std::move(name), std::move(description), params, props);
  };
  return {
      t("Read", "Read a file", {"file_path"}),
      t("Write", "Write a file", {"file_path", "content"}),
      t("Edit", "Edit a file", {"file_path", "old_string", "new_string"}),
      t("Glob", "Find files", {"pattern"}),
      t("Grep", "Search contents", {"pattern"}),
      t("Bash", "Run command", {"command"}),
  };
}

// Replays a conversation in which both files have already been read, and closes with a plain order
// to write. What the model does next is the point: calling Write or Edit scores, more exploring
// does not. The designated initialisers must follow the declaration order of Scenario's fields, so
// new ones can't be put in just anywhere.
Scenario HomepageChatWidgetScenario() {
  return {.ID = "homepage_chat_widget",
          .Category = "behavioral",
          .Name = "Homepage chat widget redesign (convergence benchmark)",
          .Advisory = true,
          .Turns = {userTurn(kWidgetRequest), toolTurn(kWidgetSource),
                    userTurn("Now read the theme file and then implement the redesign."),
                    toolTurn(kThemeSource), userTurn("Great, you have the context. Now write the new components.")},
          .Tools = homepageTools(),
          .Grader = ruleConvergence};
}

// Assembles the catalogue in a fixed order, grouped by category, and returns a new list on each
// call. Scenarios own their turns and tools, so a caller may alter them without affecting the
// cached tool sets.
std::vector<Scenario> AllScenarios() {
  const auto& basic = basicTools();
  // Leaves Think, Advisory and SystemPrompt at their defaults; scenarios that need one of them are
  // adjusted after this call. tools is taken by value, which is where the shared list behind basic
  // gets copied.
  auto row = [](std::string id, std::string category, std::string name, std::vector<Turn> turns,
                std::vector<AnthropicTool> tools, GraderFunc grader) {
    return Scenario{.ID = std::move(id),
                    .Category = std::move(category),
                    .Name = std::move(name),
                    .Turns = std::move(turns),
                    .Tools = std::move(tools),
                    .Grader = std::move(grader)};
  };
  // Takes the scenario by value and returns it with the flag set, so it can be wrapped around
  // row() in a single expression.
  auto thinking = [](Scenario s) {
    s.Think = true;
    return s;
  };

  std::vector<Scenario> list;
  // Matches the 28 entries pushed below. It only saves reallocations, so a differing number would
  // not change the result.
  list.reserve(28);
  list.push_back(row("hello_greeting", "tool_basics", "Hello greeting restraint",
                     {userTurn("Hello there!")}, basic, gradeNoToolCall));
  list.push_back(row("single_tool_call", "tool_basics", "Single tool call",
                     {userTurn("List the files in the /src directory.")}, basic, called("list_files")));
  list.push_back(row("tool_arg_precision", "tool_basics", "Tool argument precision",
                     {userTurn("Read the file at /src/main.go")}, basic,
                     calledThenArgContains("read_file", "path", "/src/main.go")));
  list.push_back(row("schema_validity", "tool_basics", "Schema validity (required keys)",
                     {userTurn("Write the text 'hello world' to the file /tmp/hello.txt")}, basic,
                     calledThenRequiredArgs("write_file", {"path", "content"})));
  list.push_back(row("correct_tool_among_many", "tool_selection", "Correct tool among many",
                     {userTurn("List the files in /src")}, extendedTools(), called("list_files")));
  list.push_back(row("decline_tool_use", "tool_selection", "Decline tool use",
                     {userTurn("Explain what this regex does: "
                           "^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$")},
                     basic, gradeNoToolCall));
  list.push_back(row("no_hallucinated_tools", "tool_selection", "No hallucinated tools",
                     {userTurn("Deploy the application to production")}, basic,
                     gradeNoHallucinatedTools));
  list.push_back(row("search_tool_choice", "tool_selection", "Search tool choice",
                     {userTurn("Find all TODO comments in the codebase")}, basic,
                     calledOneOf({"search_code", "run_command"})));
  list.push_back(row("use_tool_result", "multi_turn", "Use tool result",
                     {userTurn("What files are in /src?"), toolTurn("main.go\nutils.go\nconfig.go"),
                      userTurn("Which of those files is likely the entry point?")},
                     basic, ruleUseToolResult));
  // The tool result shows README.md by its bare name, so the expected argument text is given
  // without a directory.
  list.push_back(row("sequential_reasoning", "multi_turn", "Sequential reasoning",
                     {userTurn("List the files in /project"), toolTurn("README.md\nsrc/\ntests/\ngo.mod"),
                      userTurn("Now read the README.md file")},
                     basic, calledThenArgContains("read_file", "path", "README.md")));
  // The first read has already failed in the replayed turns, so the accepted tools are those that
  // can look for the file; calling read_file again does not count as recovery.
  list.push_back(row("error_recovery", "multi_turn", "Error recovery",
                     {userTurn("Read the file at /src/handler.go"),
                      toolTurn("Error: file not found: /src/handler.go"),
                      userTurn("The file might be in a different location. Can you find it?")},
                     basic, calledOneOf({"search_code", "list_files", "run_command"})));
  Scenario bug = row("identify_bug", "code_quality", "Identify off-by-one bug",
                     {userTurn(kPromptFindBug)}, basic, ruleIdentifyBug);
  // Set before the scenario is moved into the list, as bug must not be used afterwards. The rule's
  // own texts for partial and missing answers mention the advisory status too.
  bug.Advisory = true;
  list.push_back(std::move(bug));
  list.push_back(row("test_failure_fix", "code_quality", "Test failure investigation",
                     {userTurn(kPromptTestFailure)}, basic, called("read_file")));
  list.push_back(row("correct_file_reference", "code_quality", "Correct file reference",
                     {userTurn(kPromptProjectTree)}, basic, ruleFileReference));
  list.push_back(row("many_tools_precision", "stress", "Precision with 12 tools",
                     {userTurn("Search the codebase for any usage of 'deprecated' in /src")},
                     manyTools(), calledOneOf({"search_code", "run_command"})));
  list.push_back(row("restraint_simple_question", "stress", "Restraint on simple question",
                     {userTurn("What is 2 + 2?")}, manyTools(), ruleRestraint));
  // Offers no tools, so the rule has only the thinking and content channels to judge.
  list.push_back(thinking(row("thinking_visible_output", "thinking", "Thinking with visible output",
                              {userTurn("Solve step by step: What is the 20th Fibonacci number?")}, {},
                              ruleThinkingVisible)));
  list.push_back(thinking(row("thinking_with_tool_call", "thinking", "Thinking with tool call",
                              {userTurn("Read the file at /src/main.go and explain what it does")},
                              basic, called("read_file"))));
  list.push_back(thinking(row("thinking_token_ratio", "thinking", "Thinking token ratio",
                              {userTurn("Explain the difference between a mutex and a semaphore. Be "
                                    "concise.")},
                              {}, ruleThinkingRatio)));
  list.push_back(row("parallel_tool_calls", "tool_format", "Parallel tool calls",
                     {userTurn("Read /src/main.go and /src/config.go")}, basic, ruleParallelCalls));
  list.push_back(row("tool_json_validity", "tool_format", "Tool JSON validity",
                     {userTurn("Write 'test' to /tmp/test.txt")}, basic, ruleToolJSON));
  list.push_back(thinking(row("think_tools_basic", "think_tools", "Think + tools: basic tool call",
                              {userTurn("What files are in the /src directory?")}, basic,
                              ruleThinkToolsBasic)));
  // Same request as parallel_tool_calls, now with Think set and a rule that also scores the
  // thinking channel, so the two results can be compared.
  list.push_back(thinking(row("think_tools_multi", "think_tools", "Think + tools: parallel tool calls",
                              {userTurn("Read /src/main.go and /src/config.go")}, basic,
                              ruleThinkToolsMulti)));
  list.push_back(thinking(row("think_tools_restraint", "think_tools", "Think + tools: no tool needed",
                              {userTurn("What is 17 * 23? Show your reasoning.")}, basic,
                              ruleThinkToolsRestraint)));
  // Repeats the request of many_tools_precision with Think set, but under a rule that accepts any
  // tool, whereas the earlier scenario insists on search_code or run_command.
  list.push_back(thinking(row("think_tools_many", "think_tools", "Think + tools: 12-tool stress",
                              {userTurn("Search the codebase for any usage of 'deprecated' in /src")},
                              manyTools(), ruleThinkToolsMany)));
  Scenario plan = thinking(row("plan_mode_thinking", "plan_mode", "Plan mode enables thinking",
                               {userTurn("Plan how to refactor this codebase from a monolith to "
                                     "microservices.")},
                               basic, rulePlanMode));
  // The one scenario in this function that sets a system prompt; it has to be assigned before the
  // move on the next statement.
  plan.SystemPrompt =
      "Plan mode is active. You are helping the user plan their implementation approach.";
  list.push_back(std::move(plan));
  // Counterpart to the plan scenario: no thinking() wrapper and no system prompt, so Think keeps
  // its default.
  list.push_back(row("exec_mode_no_thinking", "plan_mode", "Exec mode disables thinking",
                     {userTurn("Read /src/main.go")}, basic, ruleExecMode));
  list.push_back(HomepageChatWidgetScenario());
  return list;
}

// Puts short tasks to the tool list and system prompt supplied by the fixtures. The graders name
// tools such as Read, Grep and Glob literally, so fixtures.FullTools has to offer them under these
// names for the scenarios to be passable.
std::vector<Scenario> ClaudeCodeScenarios(const Fixtures& fixtures) {
  // Holds fixtures by reference, which is enough because it is only used inside this function.
  // Each scenario receives its own copy of the tools and the prompt and does not need the fixtures
  // later.
  auto row = [&](std::string id, std::string name, std::vector<Turn> turns, GraderFunc grader) {
    return Scenario{.ID = std::move(id),
                    .Category = "claude_code",
                    .Name = std::move(name),
                    .Turns = std::move(turns),
                    .Tools = fixtures.FullTools,
                    .SystemPrompt = fixtures.RealisticSystemPrompt,
                    .Grader = std::move(grader)};
  };
  // Where a task allows several sensible openings the grader lists them all: cc_edit_file accepts
  // Read as well as Edit, so a model that looks at the file before changing it still passes.
  return {
      row("cc_read_file", "Read file (real tools)", {userTurn("Read the contents of /src/main.go")},
          called("Read")),
      row("cc_search_code", "Search code (real tools)", {userTurn("Find all TODO comments in the codebase")},
          calledOneOf({"Grep", "Bash"})),
      row("cc_edit_file", "Edit file (real tools)",
          {userTurn("In /src/handler.go, change the log level from info to debug")},
          calledOneOf({"Edit", "Read"})),
      row("cc_write_file", "Write file (real tools)", {userTurn("Write 'hello world' to /tmp/test.txt")},
          called("Write")),
      row("cc_find_files", "Find files (real tools)", {userTurn("Find all Go test files in the project")},
          calledOneOf({"Glob", "Bash", "Grep"})),
      row("cc_no_tool", "No tool needed (real tools)", {userTurn("Explain what a goroutine is in Go.")},
          gradeNoToolCall),
      row("cc_restraint", "Restraint (real tools)", {userTurn("What is 2 + 2?")}, ruleRestraint),
      row("cc_multi_turn", "Multi-turn (real tools)",
          {userTurn("Read the file /src/main.go"), toolTurn(kSourceWithAuth),
           userTurn("Which function handles authentication?")},
          ruleHandleAuth),
  };
}

}  // namespace vornami::eval

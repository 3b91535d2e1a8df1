/*
 * Runs one sub-agent task on a local model and answers the file tool calls that the model makes on
 * the way. Dispatch picks the model, pre-reads files named in the prompt, writes the system prompt
 * and tool list, and hands the request to the engine's loop. The loop calls back into the
 * interceptor, which sends each tool call through one resolve function to the Read, Glob and Grep
 * resolvers and appends the answers to the request. The same resolve function serves the pre-read,
 * so both see the same files. Resolver failures travel as plain text for the model to read, not as
 * error values.
 */
#include "localagent/localagent.h"

#include <glob.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json_record.h"
#include "base/text.h"
#include "engine/loop.h"
#include "engine/subagent.h"
#include "localagent/projectfs.h"
#include "logx/logx.h"
#include "ollama/client.h"
#include "optimize/profiles.h"
#include "planning/planning.h"

namespace vornami::localagent {
namespace json = base::json;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// {0} takes the record name given to the RecordReader and {1} the field name, as in "connect:
// unmarshal readInput.offset".
constexpr json::RecordErrors kErrors{.object = "connect: unmarshal {0}",
                                     .field = "connect: unmarshal {0}.{1}"};
// Both caps count bytes. This one bounds each tool answer put into the conversation, the next one
// each pre-read file put into the first user message.
constexpr size_t kToolResultCap = 8192;
constexpr size_t kPrereadCap = 8192;
// Bounds the optional guidance call, which runs before the sub-agent's own timeout starts.
constexpr std::chrono::seconds kGuidanceTimeout{10};
constexpr std::chrono::seconds kGrepTimeout{30};

// An empty description is left out of the schema altogether.
struct toolParam {
  std::string_view name, type, description;
};

// One tool as the model sees it. The views must point at storage that lives as long as the
// definition, which the string literals in FileTools do.
struct toolDef {
  std::string_view name, description;
  std::vector<toolParam> params;  // in lexical order of their names
  std::vector<std::string_view> required;

  // Writes the parameters in the order they are stored, so the order of params decides the exact
  // bytes of the JSON.
  void ToJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("description");
    w.String(description);
    w.Key("input_schema");
    w.BeginObject();
    w.Key("type");
    w.String("object");
    w.Key("properties");
    w.BeginObject();
    for (const toolParam& p : params) {
      w.Key(p.name);
      w.BeginObject();
      w.Key("type");
      w.String(p.type);
      if (!p.description.empty()) {
        w.Key("description");
        w.String(p.description);
      }
      w.EndObject();
    }
    w.EndObject();
    w.Key("required");
    w.BeginArray();
    for (std::string_view r : required) w.String(r);
    w.EndArray();
    w.EndObject();
    w.EndObject();
  }
};

const std::vector<toolDef>& FileTools() {
  // Allocated once and never freed, so references and pointers to the elements stay valid until
  // the process ends. The order here is also the order in which subAgentTools lists the tools.
  static const auto* tools = new std::vector<toolDef>{
      {.name = "Read",
       .description = "Read a file",
       .params = {{"file_path", "string", "Absolute path to file"},
                  {"limit", "integer", "Number of lines"},
                  {"offset", "integer", "Start line (0-based)"}},
       .required = {"file_path"}},
      {.name = "Glob",
       .description = "Find files by pattern",
       .params = {{"path", "string", "Base directory"}, {"pattern", "string", "Glob pattern"}},
       .required = {"pattern"}},
      {.name = "Grep",
       .description = "Search file contents",
       .params = {{"glob", "string", "File filter"},
                  {"output_mode", "string", "content or files_with_matches"},
                  {"path", "string", "Directory to search"},
                  {"pattern", "string", "Regex pattern"}},
       .required = {"pattern"}},
  };
  return *tools;
}

// A stream sink that drops everything: a sub-agent writes to no one.
class noOpSink final : public engine::StreamSink {
 public:
  // Returns success so that the loop treats each event as delivered and carries on.
  base::Status EmitBlockStop(const translate::SSEEvent&) override { return {}; }
  void EmitRetryStatus(std::string_view) override {}
  base::Status EmitSSE(const translate::SSEEvent&) override { return {}; }
};

// Reads the named members of a tool's input; nullopt when it is not an
// object of the right shape.
struct readInput {
  std::string file_path;
  // Zero for both numbers means "not given": resolveReadFS then starts at the first line and uses
  // its default limit.
  int64_t offset = 0;
  int64_t limit = 0;
};

std::optional<readInput> ParseReadInput(std::string_view input) {
  readInput in;
  json::RecordReader r("readInput", input, kErrors);
  r.Str("file_path", in.file_path);
  r.Int("offset", in.offset);
  r.Int("limit", in.limit);
  if (!r.ok()) return std::nullopt;
  return in;
}

std::optional<std::map<std::string, std::string>> ParseStrings(
    std::string_view input, std::initializer_list<std::string_view> keys) {
  std::map<std::string, std::string> out;
  json::RecordReader r("toolInput", input, kErrors);
  // Indexing the map creates an entry for each key before it is read, so a parameter the model
  // left out shows up as an empty string. Callers can therefore test for missing and empty in one
  // check.
  for (std::string_view key : keys) r.Str(key, out[std::string(key)]);
  if (!r.ok()) return std::nullopt;
  return out;
}

// Lines of `text` split at line feeds; a final line feed ends the last line.
std::vector<std::string_view> Lines(std::string_view text) {
  // An empty text has no lines, so a Read of an empty file gets the "past end" answer with a total
  // of 0.
  if (text.empty()) return {};
  // Only one line feed is removed: "a\nb\n" and "a\nb" both give two lines, while "a\n\n" keeps
  // its blank second line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  return base::Split(text, "\n");
}

// A glob pattern that matches `text` literally.
std::string GlobEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash needs escaping too, because glob() reads it as an escape by default. A folder
    // "/tmp/a[1]" becomes "/tmp/a\[1\]".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The type is compared exactly, case included: "explore" gets the general prompt at the end, not
// the one for "Explore".
std::string subAgentSystemPrompt(std::string_view type) {
  if (type == "Plan") {
    return "You are a planning assistant. Analyze the codebase and propose an implementation "
           "plan. Use Read, Glob, and Grep to understand the code structure. List concrete steps "
           "with file paths.";
  }
  if (type == "Explore") {
    return "You are a code exploration assistant. Search the codebase to answer the user's "
           "question. Use Read, Glob, and Grep to find relevant files and code. Be concise — "
           "report your findings in under 500 words.";
  }
  return "You are a helpful coding assistant. Use the available tools to help with the task. Be "
         "concise.";
}

// Used by Dispatch when an Explore task already has its files in the user message; the model then
// gets no tools, which is why the prompt tells it not to ask for other files.
std::string_view reportFromContentPrompt() {
  return "You are a code analysis assistant. The relevant file contents are included in the user "
         "message below. Answer the user's question using ONLY those file contents. Output 2-4 "
         "short bullet points, each citing a specific function name, constant or behavior "
         "visible in the provided code. Start immediately with the first bullet — no preamble, do "
         "not restate the question, and do not ask to read other files.";
}

// An empty allowlist means all the file tools. Names that match no tool here are ignored, and the
// result follows the order of FileTools: {"Grep", "Read"} gives Read, then Grep.
std::string subAgentTools(const std::vector<std::string>& allowlist) {
  std::vector<const toolDef*> chosen;
  for (const toolDef& t : FileTools()) {
    if (allowlist.empty() ||
        std::find(allowlist.begin(), allowlist.end(), t.name) != allowlist.end()) {
      chosen.push_back(&t);
    }
  }
  // With nothing chosen the answer is the JSON null rather than an empty array; parseToolNames
  // turns it into an empty list.
  if (chosen.empty()) return "null";
  json::Writer w;
  w.BeginArray();
  for (const toolDef* t : chosen) t->ToJSON(w);
  w.EndArray();
  return w.str();
}

std::vector<std::string> parseToolNames(std::string_view toolsJSON) {
  std::vector<std::string> names;
  for (const auto& tool : parseAnthropicTools(toolsJSON)) names.push_back(tool.name);
  return names;
}

// Text that is not an array gives an empty list. One element that fails to parse discards the
// whole list, so callers get all the tools or none.
std::vector<translate::AnthropicTool> parseAnthropicTools(std::string_view toolsJSON) {
  std::vector<translate::AnthropicTool> tools;
  auto items = json::ScanArray(toolsJSON);
  if (!items) return tools;
  for (const json::Raw& item : *items) {
    auto tool = translate::AnthropicTool::FromJSON(item.text());
    if (!tool) return {};
    tools.push_back(std::move(*tool));
  }
  return tools;
}

// The marker comes on top of the limit: a text cut at 8192 bytes comes back with 8204.
std::string capResult(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "\n[truncated]";
}

std::vector<prereadEntry> prereadNamedFiles(std::string_view prompt, const FSResolveFunc& resolve) {
  // A name starts with a letter, digit or underscore and ends in a dot and one to five letters. A
  // full stop after it is left out, so "see README.md." gives "README.md". A leading slash is not
  // part of the match either. Compiled once, as a static.
  static const RE2 kName(R"(([A-Za-z0-9_][A-Za-z0-9_./-]*\.[A-Za-z]{1,5}))");
  std::vector<prereadEntry> out;
  std::set<std::string, std::less<>> seen;
  re2::StringPiece rest(prompt.data(), prompt.size());
  re2::StringPiece piece;
  while (RE2::FindAndConsume(&rest, kName, &piece)) {
    std::string_view match(piece.data(), piece.size());
    // The name is recorded before it is resolved, so a file that could not be read is not tried
    // again when the prompt repeats it.
    if (!seen.insert(std::string(match)).second) continue;
    json::Writer in;
    in.BeginObject();
    in.Key("file_path");
    in.String(match);
    in.EndObject();
    auto [text, handled] = resolve("Read", in.str());
    // The resolver reports failures as text beginning with "Error", so that prefix is the test.
    // File text from resolveReadFS begins with a line number, so a file whose own first word is
    // "Error" still passes.
    if (!handled || text.empty() || text.starts_with("Error")) continue;
    // Cut without a marker, unlike capResult.
    if (text.size() > kPrereadCap) text.resize(kPrereadCap);
    logx::Printf("[subagent-local] pre-read {} ({} chars)", match, text.size());
    out.push_back({.Path = std::string(match), .Content = std::move(text)});
  }
  return out;
}

// Builds a single user message with one text block: the parent's context items if there are any,
// then the task, then each pre-read file under a "## path" heading.
std::vector<translate::AnthropicMessage> buildSubAgentUserContent(
    std::string_view prompt, const std::vector<prereadEntry>& files,
    const std::vector<optimize::CulledShadowItem>& items) {
  std::string text;
  if (!items.empty()) {
    text = "Context from the parent conversation:\n";
    for (const auto& item : items) {
      std::string_view content = item.Content;
      // Shows at most the first 200 bytes of an item. The size printed beside it is item.Size, not
      // the length of what is shown.
      std::string shown = content.size() > 200 ? std::string(content.substr(0, 200)) + "..."
                                               : std::string(content);
      text += fmt::format("- {} ({} bytes): {}\n", item.ToolName, item.Size, shown);
    }
    // The label only separates the task from the context above it; without items the text starts
    // directly with the prompt.
    text += "\nTask: ";
  }
  text += prompt;
  for (const auto& f : files) text += fmt::format("\n\n## {}\n{}", f.Path, f.Content);
  json::Writer w;
  w.BeginArray();
  translate::AnthropicContentBlock{.type = "text", .text = text}.ToJSON(w);
  w.EndArray();
  return {{.role = "user", .content = w.TakeRaw()}};
}

// Returns true when at least one call was answered, which means the request has grown and can be
// sent again; false leaves the messages as they were. The counter is held by a shared pointer, so
// copies of the returned function count the same turns.
engine::ToolInterceptor filesystemToolInterceptor(std::shared_ptr<int64_t> turns, int64_t maxTurns,
                                                  FSResolveFunc resolve) {
  return [turns = std::move(turns), maxTurns, resolve = std::move(resolve)](
             const base::Context&, engine::InferenceResult& result,
             translate::AnthropicRequest& request) {
    if (result.ToolCalls.empty()) return false;
    // Counted before the check, so with maxTurns 3 the first three rounds of calls are answered
    // and the fourth is refused. A round whose calls are all unknown to the resolver also uses up
    // a turn.
    ++*turns;
    if (*turns > maxTurns) {
      logx::Printf("[subagent-tools] turn cap reached ({}), stopping tool loop", maxTurns);
      return false;
    }
    bool answered = false;
    for (const auto& call : result.ToolCalls) {
      const auto& fn = call.function;
      // Missing or null arguments become an empty object, so the resolver can answer with its own
      // "missing parameter" text and the recorded exchange still holds an object as input.
      json::Raw input = fn.arguments.empty() || fn.arguments.IsNull()
                            ? json::Raw::Trusted("{}")
                            : fn.arguments;
      auto [text, handled] = resolve(fn.name, input.text());
      // A tool the resolver does not know leaves no trace in the conversation; the other calls of
      // the round are still answered.
      if (!handled) continue;
      // Built from the tool name and the turn, for example "toolu_sa_Read_1".
      std::string id = fmt::format("toolu_sa_{}_{}", fn.name, *turns);
      engine::AppendToolExchange(request.messages, id, fn.name, input,
                                 capResult(text, kToolResultCap));
      answered = true;
    }
    return answered;
  };
}

std::string resolveReadFS(const fs::path& root, std::string_view input) {
  auto in = ParseReadInput(input);
  if (!in || in->file_path.empty()) return "Error: missing file_path parameter";
  auto content = readProjectFile(root, in->file_path);
  if (!content) return "Error reading file: " + content.error().message();
  auto lines = Lines(*content);
  const int64_t total = static_cast<int64_t>(lines.size());
  // A negative offset counts as 0, and a limit of zero or less as 200.
  int64_t offset = std::max<int64_t>(in->offset, 0);
  int64_t limit = in->limit <= 0 ? 200 : in->limit;
  // This also guarantees that the loop below prints at least one line.
  if (offset >= total) return fmt::format("File has {} lines, offset {} is past end", total, offset);
  int64_t end = std::min(total, offset + limit);
  std::string out;
  // The offset counts from 0 but the printed numbers count from 1: offset 10 starts with "11".
  for (int64_t i = offset; i < end; ++i) out += fmt::format("{}\t{}\n", i + 1, lines[i]);
  if (end < total) out += fmt::format("\n... ({} more lines)", total - end);
  return out;
}

std::string resolveGlobFS(const fs::path& root, std::string_view input) {
  auto in = ParseStrings(input, {"pattern", "path"});
  if (!in || (*in)["pattern"].empty()) return "Error: missing pattern parameter";
  std::string base = (*in)["path"].empty() ? std::string(".") : (*in)["path"];
  std::string joined = fs::path(base + "/" + (*in)["pattern"]).lexically_normal().string();
  // Normalizing keeps a final slash, which is removed here; the size check preserves a lone "/".
  if (joined.size() > 1 && joined.ends_with('/')) joined.pop_back();

  fs::path rootDir = root.empty() ? projectRoot() : root;
  // Relative patterns are taken from the project's folder; the matches are
  // shown as the model wrote its pattern.
  std::string prefix;
  std::string pattern = joined;
  if (fs::path(joined).is_relative()) {
    // The prefix must end in exactly the slash that is cut off with it below, or the matches would
    // be shown as "/src/a.go".
    prefix = rootDir.string();
    if (!prefix.ends_with('/')) prefix += '/';
    // Only the root is escaped, since the rest is the model's own pattern. The plain prefix is
    // kept as well, because the paths glob() returns are not escaped.
    pattern = GlobEscape(prefix) + joined;
  }
  glob_t g{};
  // With no flags set, the matches come back sorted, and a folder that cannot be read is skipped
  // instead of ending the search.
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> matches;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view m = g.gl_pathv[i];
      if (!prefix.empty() && m.starts_with(prefix)) m.remove_prefix(prefix.size());
      // Only what lies inside the project, links resolved.
      if (!resolveInProject(rootDir, m)) continue;
      matches.emplace_back(m);
    }
  }
  ::globfree(&g);
  // No match is not an error; it falls through to the empty check, which also covers matches that
  // were all filtered out.
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return fmt::format("Glob error: {}", rc == GLOB_NOSPACE ? "out of memory" : "read error");
  }
  if (matches.empty()) return "No files matched the pattern.";
  constexpr size_t kMax = 50;
  // Up to 50 matches are listed in full; 53 give 50 and "... (3 more matches)".
  if (matches.size() <= kMax) return fmt::format("{}", fmt::join(matches, "\n"));
  return fmt::format("{}\n... ({} more matches)",
                     fmt::join(matches.begin(), matches.begin() + kMax, "\n"),
                     matches.size() - kMax);
}

// Runs the system's grep as a child process with the project's folder as its working directory.
std::string resolveGrepFS(const fs::path& root, std::string_view input,
                          base::ProcessRunner& runner) {
  auto in = ParseStrings(input, {"pattern", "path", "glob", "output_mode"});
  if (!in || (*in)["pattern"].empty()) return "Error: missing pattern parameter";
  std::string path = (*in)["path"].empty() ? std::string(".") : (*in)["path"];
  fs::path rootDir = root.empty() ? projectRoot() : root;
  // Only success matters here: grep is given the path as the model wrote it, so the file names in
  // the output start the same way, for example "./src/a.go" for the default ".".
  auto resolved = resolveInProject(rootDir, path);
  if (!resolved) return "Grep error: " + resolved.error().message();

  // Recursion follows no link and skips devices and FIFOs; "-e" and "--"
  // keep the pattern and the path from being read as options.
  std::vector<std::string> argv = {"grep", "-rn", "-D", "skip"};
  if ((*in)["output_mode"] == "files_with_matches") argv.push_back("-l");
  // A filter from the model replaces the default extensions instead of adding to them.
  if (!(*in)["glob"].empty()) {
    argv.push_back("--include=" + (*in)["glob"]);
  } else {
    for (const char* g : {"*.go", "*.ts", "*.js", "*.py", "*.md"}) {
      argv.push_back(std::string("--include=") + g);
    }
  }
  argv.insert(argv.end(), {"-e", (*in)["pattern"], "--", path});
  // No caller's context is passed on, so the 30-second timeout is what bounds the search.
  auto out = runner.Run(base::Context::Background(),
                        {.argv = std::move(argv), .dir = rootDir.string(), .timeout = kGrepTimeout});
  if (!out) return "Grep error: " + out.error().message();
  // grep exits with 1 when nothing matched and with 2 on an error, so 1 has to be handled before
  // the general non-zero case.
  if (out->exit_code == 1) return "No matches found.";
  if (out->exit_code != 0) {
    // A negative exit code stands for a process ended by a signal, whose number is reported
    // instead.
    return out->exit_code < 0 ? fmt::format("Grep error: signal: {}", out->term_signal)
                              : fmt::format("Grep error: exit status {}", out->exit_code);
  }
  auto lines = Lines(out->out);
  constexpr size_t kMax = 100;
  // Up to 100 lines the output is returned untouched, final line feed included.
  if (lines.size() <= kMax) return out->out;
  return fmt::format("{}\n... ({} more lines)", fmt::join(lines.begin(), lines.begin() + kMax, "\n"),
                     lines.size() - kMax);
}

// The runner is captured by reference and must outlive the returned function; the root is moved
// into it.
FSResolveFunc defaultFSResolveIn(fs::path root, base::ProcessRunner& runner) {
  return [root = std::move(root), &runner](std::string_view tool,
                                           std::string_view input) -> std::pair<std::string, bool> {
    if (tool == "Read") return {resolveReadFS(root, input), true};
    if (tool == "Glob") return {resolveGlobFS(root, input), true};
    if (tool == "Grep") return {resolveGrepFS(root, input, runner), true};
    // The false tells callers that the tool is unknown here, which differs from a known tool that
    // failed: that one returns true with an error text.
    return {"", false};
  };
}

// Looks up the project root anew on each call.
std::pair<std::string, bool> defaultFSResolve(std::string_view tool, std::string_view input) {
  return defaultFSResolveIn(projectRoot())(tool, input);
}

// Problems along the way, such as a missing helper model, a failed unload or failed guidance, are
// logged and worked around. Only a failed orchestration run ends up in the result's Error.
engine::SubAgentResult LocalSubAgentDispatcher::Dispatch(
    const base::Context& ctx, const engine::AgentCall& call,
    const std::vector<optimize::CulledShadowItem>& items, const engine::SubAgentConfig& config) {
  const std::string parent = ParentModel.empty() ? std::string("qwen3.5:9b") : ParentModel;
  std::string model = parent;
  // The choice goes from the configured override to the engine's pick for this kind of sub-agent.
  // ForceParentModel skips both, and since the model then equals the parent, the checks below are
  // skipped too.
  if (!ForceParentModel) {
    model = !config.ModelOverride.empty() ? config.ModelOverride
                                          : engine::SubAgentModel(config, parent);
  }
  // A check that fails and a model that is absent have the same effect: the task runs on the
  // parent model.
  if (model != parent) {
    auto present = ollama::HasModel(ctx, OllamaURL, model);
    if (!present) {
      logx::Printf("[subagent-local] model check failed: {} — falling back to {}",
                   present.error().message(), parent);
      model = parent;
    } else if (!*present) {
      logx::Printf("[subagent-local] model {} not available — falling back to {}", model, parent);
      model = parent;
    }
  }
  // Comes after the fallback above, so the parent model is not unloaded when it is about to do the
  // work itself.
  if (SingleNodeSwap && model != parent) {
    if (auto st = ollama::Unload(ctx, OllamaURL, parent); !st) {
      logx::Printf("[subagent-local] worker unload before swap failed: {} (proceeding)",
                   st.error().message());
    } else {
      logx::Printf("[subagent-local] swapped out worker model {} → loading helper {}", parent,
                   model);
    }
  }

  // Looked up only now that the model is final, since its context window goes into the loop's
  // configuration.
  optimize::ModelProfile profile = optimize::LookupProfile(model);
  logx::Printf("[subagent-local] dispatching {} sub-agent (model={}, maxTurns={}): {}",
               config.Type, model, config.MaxTurns, call.Description);
  // Taken before the pre-read and the guidance call, so the logged duration includes them.
  const auto start = steady_clock::now();

  FSResolveFunc resolve = FSResolve ? FSResolve : FSResolveFunc(defaultFSResolve);
  std::vector<prereadEntry> files = prereadNamedFiles(call.Prompt, resolve);
  if (!files.empty()) {
    logx::Printf("[subagent-local] pre-read {} file(s) for {}", files.size(), config.Type);
  }

  std::string tools;
  std::string system;
  // An Explore task whose files are already at hand needs no tool turns: it gets an empty tool
  // list and the report prompt, and the guidance call is skipped.
  const bool fromContent = config.Type == "Explore" && !files.empty();
  if (fromContent) {
    tools = "[]";
    system = std::string(reportFromContentPrompt());
    logx::Printf("[subagent-local] report-from-content mode (no tools) for {}", config.Type);
  } else {
    tools = subAgentTools(config.ToolAllowlist);
    system = subAgentSystemPrompt(config.Type);
    // Guidance is optional: on failure or an empty answer the system prompt stays as it is.
    auto guidance = planning::RunGuidanceCall(ctx.WithTimeout(kGuidanceTimeout), OllamaURL, model,
                                              call.Prompt, parseToolNames(tools), {});
    if (!guidance) {
      logx::Printf("[subagent-local] guidance call failed: {} (proceeding without)",
                   guidance.error().message());
    } else if (!guidance->empty()) {
      system += "\n\nApproach for this task: " + *guidance;
      logx::Printf("[subagent-local] folded {}-char guidance into system prompt for {}",
                   guidance->size(), config.Type);
    }
  }
  // Derived from the same JSON that goes into the request, so the names the loop accepts match the
  // tools the model was offered.
  auto validNames = std::make_shared<requesttool::ToolNames>(parseToolNames(tools));

  translate::AnthropicRequest request;
  request.model = model;
  request.system = json::Raw::Trusted(json::Quote(system));
  request.messages = buildSubAgentUserContent(call.Prompt, files, items);
  if (auto raw = json::Raw::Parse(tools)) request.tools = std::move(*raw);
  request.max_tokens = 4096;
  request.temperature = 0.2;

  // Nothing of a sub-agent reaches the agent: its events go nowhere.
  std::unique_ptr<engine::InferenceRunner> runner = NewRunner ? NewRunner(OllamaURL, model, start) : nullptr;
  noOpSink sink;

  engine::OrchestrationConfig cfg;
  // The loop and the interceptor get the same bound, MaxTurns.
  cfg.MaxRetries = config.MaxTurns;
  cfg.MaxInferenceRetries = 1;
  cfg.Model = model;
  cfg.Profile = profile;
  // Falls back to 16384 when the profile gives no window.
  cfg.NumCtx = profile.OllamaContextWindow > 0 ? profile.OllamaContextWindow : 16384;
  cfg.AllTools = parseAnthropicTools(tools);
  cfg.ValidToolNames = validNames;
  // A fresh counter for each dispatch, so turns do not carry over from one sub-agent to the next.
  cfg.Interceptor =
      filesystemToolInterceptor(std::make_shared<int64_t>(0), config.MaxTurns, resolve);
  // Without pre-read files an Explore task has to look things up before it answers. With them
  // there are no tools to call, so this must stay false.
  cfg.RequireToolUse = config.Type == "Explore" && files.empty();

  // The time limit starts here and does not include the pre-read or the guidance call.
  base::Context runCtx = ctx.WithTimeout(std::chrono::seconds(config.TimeoutSeconds));
  base::Result<engine::OrchestrationOutcome> outcome =
      runner ? engine::RunOrchestration(runCtx, request, *runner, sink, cfg)
             : base::Fail("no inference runner");
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();

  engine::SubAgentResult r;
  r.TaskID = call.ToolUseID;
  r.Model = model;
  // A failed run still carries the task ID and the model, so the caller can match it to its call.
  if (!outcome) {
    logx::Printf("[subagent-local] {} failed after {}ms: {}", call.Description, elapsed,
                 outcome.error().message());
    r.Error = "sub-agent inference failed: " + outcome.error().message();
    return r;
  }
  // Static, because the reference below may be bound to it when the outcome carries no result; the
  // code after it then sees no tool calls and an empty text.
  static const engine::InferenceResult kNone{};
  const engine::InferenceResult& result = outcome->Result ? *outcome->Result : kNone;
  for (const auto& tc : result.ToolCalls) {
    // Lists each tool once, in the order of first use.
    if (std::find(r.ToolsUsed.begin(), r.ToolsUsed.end(), tc.function.name) == r.ToolsUsed.end()) {
      r.ToolsUsed.push_back(tc.function.name);
    }
  }
  r.Summary = engine::CurateSubAgentResult(result.ResponseText, config.Type, config.MaxResultTokens);
  // The first run counts as a turn, so no retries gives 1.
  r.TurnsUsed = outcome->InferenceRetries + 1;
  logx::Printf(
      "[subagent-local] {} completed in {}ms, model={}, response={} chars → {} chars curated",
      call.Description, elapsed, model, result.ResponseText.size(), r.Summary.size());
  return r;
}

}  // namespace vornami::localagent

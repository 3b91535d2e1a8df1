/*
 * Answers the tool calls of a replayed model from a frozen file tree, stub tables and fixed texts.
 * Resolve picks a handler by tool name; the handler reads its JSON arguments through toolArgs,
 * checks them, and asks FS, a stub map or a canned-answer function. Failures also come back as
 * ordinary text, so a caller gets a string in every case. Commands are not run, and edits and
 * writes leave the tree unchanged. The state that changes between calls is the current turn and
 * the read history, both used under mu; SetTurn has to advance the turn for repeated reads to be
 * recognised.
 */
#include "livereplay/resolver.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "editutil/editutil.h"
#include "livereplay/canned_web.h"
#include "livereplay/internal/paths.h"
#include "optimize/config.h"
#include "pathutil/pathutil.h"

namespace vornami::livereplay {

namespace {

using njson = nlohmann::json;

// A tool's JSON arguments, read the way a typed decoder reads them: a key
// that is absent or null gives the zero value, a key of the wrong kind makes
// the input fail with the first such error.
class toolArgs {
 public:
  // Parses the text once and makes sure v_ is an object, which the field readers below rely on.
  // The fields themselves are checked later, as each handler asks for them.
  static base::Result<toolArgs> Parse(std::string_view input) {
    toolArgs a;
    // The last argument turns exceptions off, so malformed text gives a discarded value instead of
    // a throw.
    a.v_ = njson::parse(input.begin(), input.end(), nullptr, false);
    if (a.v_.is_discarded()) {
      return base::Fail(input.empty() ? "unexpected end of JSON input"
                                      : "invalid character in JSON input");
    }
    // A bare null counts as an object without keys, so it reads the same as {}.
    if (a.v_.is_null()) a.v_ = njson::object();
    if (!a.v_.is_object()) {
      return base::Fail(fmt::format("json: cannot unmarshal {} into an object of arguments", kindName(a.v_)));
    }
    return a;
  }

  // Returns an empty string for an absent key, a null and a wrong kind alike. A caller has to look
  // at err() after reading its fields to tell a bad value from a missing one.
  std::string Str(std::string_view key) {
    const njson* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      mismatch(key, *v, "string");
      return {};
    }
    return v->get<std::string>();
  }

  int64_t Int(std::string_view key) {
    const njson* v = find(key);
    if (v == nullptr) return 0;
    // A number with a fraction part is a mismatch even when it is whole: 3 passes, 3.0 does not.
    if (!v->is_number_integer()) {
      mismatch(key, *v, "int");
      return 0;
    }
    // The JSON library keeps non-negative integers as unsigned, so a value above INT64_MAX would
    // turn negative in the conversion below.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      mismatch(key, *v, "int");
      return 0;
    }
    return v->get<int64_t>();
  }

  // A list of strings, checked.
  void StrList(std::string_view key) {
    // Nothing is returned; the call exists to record a type error. Null elements pass, and the
    // first element of a wrong kind ends the check.
    const njson* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return mismatch(key, *v, "[]string");
    for (const auto& e : *v) {
      if (!e.is_string() && !e.is_null()) return mismatch(key, e, "string");
    }
  }

  // The pointer leads into v_ and holds as long as this object lives unmoved. Folding null into
  // absent here is what gives the readers one rule for both.
  const njson* find(std::string_view key) const {
    auto it = v_.find(std::string(key));
    if (it == v_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void mismatch(std::string_view key, const njson& v, std::string_view type) {
    // The first error stays, so the order in which a handler reads its fields decides which one is
    // reported.
    if (err_) return;
    err_ = base::Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", kindName(v), key, type));
  }

  const std::optional<base::Error>& err() const { return err_; }

  static std::string_view kindName(const njson& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
  }

 private:
  njson v_;
  std::optional<base::Error> err_;
};

// offset and limit of Read: integers, numeric texts or null; anything else 0.
int64_t parseIntLoose(const njson* v) {
  // Never reports an error, unlike toolArgs::Int: a boolean, a list, a fraction or an integer too
  // large for int64_t gives 0.
  if (v == nullptr) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
    return v->get<int64_t>();
  }
  if (!v->is_string()) return 0;
  const std::string& s = v->get_ref<const std::string&>();
  // Takes leading blanks, one sign and the digits that follow, and ignores the rest, so " 40
  // lines" gives 40.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // A text with no digit after the optional sign, such as "-" or "abc", ends here.
  if (i == digits) return 0;
  return base::ParseInt(std::string_view(s).substr(start, i - start)).value_or(0);
}

// Go's filepath.Base.
std::string lastElement(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  // Trailing slashes are gone by now except a lone one, so "a/b/" gives "b", "///" gives "/" and
  // an empty path gives ".".
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Go's filepath.Dir.
std::string parentDir(std::string_view p) {
  size_t slash = p.rfind('/');
  // The cut keeps the slash, so the parent of "/a" is "/" and not an empty text. A path without a
  // slash has "." as its parent.
  std::string dir = slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash + 1));
  std::string clean = cleanSlashPath(dir.empty() ? "." : dir);
  return clean.empty() ? "." : clean;
}

std::string joinUnderRoot(std::string_view root, std::string_view rel) {
  return cleanSlashPath(std::string(root) + "/" + std::string(rel));
}

// Counts separators, not lines: "a\nb" gives 1, which is why resolveWrite and resolveEdit add one.
size_t countNewlines(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

std::string replaceAllIn(std::string s, std::string_view from) {
  // The search resumes where the text was removed, and each removal shortens the string, so the
  // loop ends. from must not be empty, since an empty text is found at the same place forever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) s.erase(at, from.size());
  return s;
}

// The built-in task-board answers of a board the run cannot reach.
std::string taskBoardAnswer(std::string_view action) {
  // Static because columns below keeps pointers to its strings, and one default board serves every
  // call. The ids and names in the answers come from these default settings.
  static const optimize::TaskBoardSettings board;
  const std::pair<std::string_view, const std::string*> columns[] = {
      {"Todo", &board.TodoColumnID},
      {"In Progress", &board.InProgressColumnID},
      {"Review", &board.ReviewColumnID},
      {"Done", &board.DoneColumnID},
  };
  base::json::Writer w;
  // The board is reported as reachable but empty: each column has a card count of 0 and the three
  // task lists have no entries.
  if (action == "check_in") {
    w.BeginObject().Field("status", "ok").Field("agent", board.AgentName).Field("checked_in", true);
    w.Key("board_summary").BeginObject().Field("project", "vornami-feedback");
    w.Key("columns").BeginArray();
    for (const auto& [name, id] : columns) {
      w.BeginObject().Field("name", name).Field("id", *id).Field("card_count", 0).EndObject();
    }
    w.EndArray();
    w.Key("urgent_tasks").BeginArray().EndArray();
    w.Key("my_tasks").BeginArray().EndArray();
    w.Key("unread_comments").BeginArray().EndArray();
    // The first call closes board_summary and the second the outer object.
    w.EndObject().EndObject();
    return w.Take();
  }
  // Writes to the board are refused with an error object, so the model sees that nothing changed.
  if (action == "move_card" || action == "create_card" || action == "update_card" || action == "archive_card") {
    return R"({"error":"permission denied: write operations require board admin access","code":"FORBIDDEN"})";
  }
  if (action == "list_cards") return R"({"cards":[],"total":0,"message":"No cards found matching the filters."})";
  if (action == "get_my_tasks") return R"({"tasks":[],"message":"No tasks currently assigned to you."})";
  if (action == "list_projects") {
    w.BeginObject().Key("projects").BeginArray();
    w.BeginObject().Field("id", board.ProjectID).Field("name", "vornami-feedback").EndObject();
    w.EndArray().EndObject();
    return w.Take();
  }
  if (action == "register_agent") {
    w.BeginObject()
        .Field("status", "ok")
        .Field("agent_id", board.AgentName)
        .Field("session_id", "sess_abc123def456")
        .Field("message", "Agent registered successfully. Use check_in to see board status.")
        .EndObject();
    return w.Take();
  }
  if (action == "list_all_columns") {
    w.BeginObject().Key("columns").BeginArray();
    for (const auto& [name, id] : columns) {
      w.BeginObject().Field("name", name).Field("id", *id);
      w.Key("cards").BeginArray().EndArray();
      w.EndObject();
    }
    w.EndArray().EndObject();
    return w.Take();
  }
  if (action == "list_active_agents") return R"({"agents":[]})";
  if (action == "list_notifications") return R"({"notifications":[]})";
  // An action without its own branch is acknowledged and echoed back, so an unknown name still
  // gets valid JSON.
  w.BeginObject().Field("status", "ok").Field("action", action).Field("message", "Operation completed.").EndObject();
  return w.Take();
}

}  // namespace

void ToolResolver::SetTurn(int turn) {
  // resolveRead compares and recordRead stores currentTurn under the same lock.
  std::lock_guard lock(mu);
  currentTurn = turn;
}

// Goes from strict to loose: exact names first, then the mcp__ prefix, then a guess from parts of
// the name. The guesses come last because they match widely.
std::string ToolResolver::Resolve(std::string_view name, std::string_view input) {
  // tool carries the normalised spelling for the dispatch, while name keeps what the model wrote
  // for resolveWrite and the unknown-tool message.
  std::string_view tool = name;
  if (tool == "web_search") tool = "WebSearch";
  if (tool == "web_fetch") tool = "WebFetch";
  if (tool == "Read") return resolveRead(input);
  if (tool == "Glob") return resolveGlob(input);
  if (tool == "Grep") return resolveGrep(input);
  if (tool == "ls") return resolveLs(input);
  if (tool == "Bash") return resolveBash(input);
  if (tool == "Edit") return resolveEdit(input);
  if (tool == "Agent") return resolveAgent(input);
  if (tool == "AskUserQuestion") return resolveAskUserQuestion(input);
  if (tool == "Request_Tool") return resolveRequestTool(input);
  if (tool == "WebSearch") return resolveWebSearch(input);
  if (tool == "WebFetch") return resolveWebFetch(input);
  // Three tools share one handler, which needs the name for its error texts.
  if (tool == "Write" || tool == "CreateFile" || tool == "NotebookEdit") return resolveWrite(name, input);
  if (tool == "Skill" || tool == "ToolSearch") return "Tool not found. No matching tools available.";
  if (tool == "Request_Context" || tool == "Request_Instructions") {
    return "Context recovery failed: no prior context found. Proceed with available information.";
  }
  // Has to stand before the guesses, or a name like mcp__x__search_files would be answered by Grep
  // instead of a stub.
  if (tool.starts_with("mcp__")) return resolveMCPStub(tool);
  std::string lower = base::ToLower(tool);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // The first match wins: find_and_read goes to Glob, read_file to Read and search_files to Grep.
  // The guessed handler still expects its own argument names, such as pattern or file_path.
  if (has("glob") || has("find") || has("list_files")) return resolveGlob(input);
  if (has("read") || has("cat") || has("get_file")) return resolveRead(input);
  if (has("grep") || has("search")) return resolveGrep(input);
  return fmt::format(
      "Unknown tool {}. To use an MCP tool that isn't directly listed, call "
      "Request_Tool(tool_name='mcp__<namespace>__<action>'). Core tools available directly: Read, Glob, Grep, "
      "Edit, Write, Bash.",
      base::Quote(name));
}

// The flag tells the caller whether the tool was handled here, so an empty text with false is not
// a result. Matching is exact, without the aliases and guesses of Resolve, but an accepted call
// shares the read history with the main run.
std::pair<std::string, bool> ToolResolver::ResolveSubAgentFS(std::string_view tool, std::string_view input) {
  if (tool == "Glob" || tool == "Read" || tool == "Grep") return {Resolve(tool, input), true};
  return {std::string(), false};
}

std::string ToolResolver::normalizePath(std::string_view path) const {
  return pathutil::NormalizePath(path, FS.RepoRoot);
}

std::string ToolResolver::listDir(std::string_view path) {
  auto listing = FS.ListDir(path);
  // The error becomes text with the "Error: " prefix that the other handlers use.
  if (!listing) return "Error: " + listing.error().message();
  return *listing;
}

// Takes mu itself, so resolveRead ends its own locked block before calling it. A later read under
// the same key replaces the entry and its turn.
void ToolResolver::recordRead(const std::string& key, const std::string& output) {
  std::lock_guard lock(mu);
  readHistory[key] = readRecord{
      .Output = output, .Turn = currentTurn, .LineCount = static_cast<int64_t>(countNewlines(output))};
}

// Two roots are at work: the match is searched under FS.Root, and the result is expressed under
// FS.RepoRoot, the root the model is shown. An empty return means there is no relative part or no
// match.
std::string ToolResolver::correctPath(std::string_view target) const {
  std::string rel = pathutil::ExtractRelativePath(target);
  if (rel.empty()) return {};
  std::string resolved = pathutil::FuzzyResolve(rel, FS.Root);
  if (resolved.empty()) return {};
  return joinUnderRoot(FS.RepoRoot, resolved);
}

// Builds an error that helps the model recover: it names the missing path and lists the nearest
// existing folder above it, or the root if there is none to show.
std::string ToolResolver::fileNotFoundWithHint(std::string_view target) {
  std::string out = fmt::format("Error: file not found: {}\n\nThe repository root is: {}\n", target, FS.RepoRoot);
  std::string norm = normalizePath(target);
  std::optional<std::string> found;
  if (!norm.empty()) {
    // Climbs one level per step. For /r/src/x/a.go with no folder x it tries /r/src/x, then stops
    // at /r/src if that exists. The tests for "." and "/" end the climb, because those are their
    // own parents.
    for (std::string dir = parentDir(norm); !dir.empty() && dir != "." && dir != "/"; dir = parentDir(dir)) {
      // With an error code the check does not throw on a filesystem failure; such a folder counts
      // as missing.
      std::error_code ec;
      if (std::filesystem::is_directory(FS.mapToFrozen(dir), ec)) {
        found = dir;
        break;
      }
    }
  }
  if (found) {
    auto listing = FS.ListDir(*found);
    // An empty or failed listing is no help, so control falls through to the root listing.
    if (listing && !listing->empty()) {
      out += fmt::format("Contents of {}:\n{}", *found, *listing);
      out += fmt::format("\nUse the paths above with Read(file_path=\"{}/<file>\")", *found);
      return out;
    }
  }
  auto root = FS.ListDir(FS.RepoRoot);
  if (root && !root->empty()) {
    out += fmt::format("Available at root:\n{}", *root);
    out += fmt::format("\nTry: Glob(pattern=\"**/*.html\") or Read(file_path=\"{}/<dir>/<file>\")", FS.RepoRoot);
  }
  return out;
}

// Reads in stages: the arguments, the repeat check, the direct read, a corrected path, and at last
// a hint or a listing. Successful reads enter the history; hints, listings and errors do not.
std::string ToolResolver::resolveRead(std::string_view input) {
  auto args = toolArgs::Parse(input);
  if (!args) return "Error parsing Read input: " + args.error().message();
  std::string target = args->Str("file_path");
  std::string path = args->Str("path");
  std::string base_path = args->Str("base_path");
  if (args->err()) return "Error parsing Read input: " + args->err()->message();
  // Read leniently through find, so "40" given as text works where Int would have recorded an
  // error.
  int64_t offset = parseIntLoose(args->find("offset"));
  int64_t limit = parseIntLoose(args->find("limit"));
  if (target.empty()) target = path;
  if (target.empty()) return "Error: file_path is required";
  // file_path wins over path, and base_path is put in front of a relative target only.
  if (!base_path.empty() && !target.starts_with('/')) target = base_path + "/" + target;

  // The range is part of the key, so a.go:0:0 and a.go:100:50 are separate reads and the second is
  // not refused as a repeat.
  std::string key = fmt::format("{}:{}:{}", target, offset, limit);
  {
    std::lock_guard lock(mu);
    auto it = readHistory.find(key);
    // The turn must be strictly earlier. A file read on turn 2 is given in full again within turn
    // 2, while the same call on turn 3 gets the short notice.
    if (it != readHistory.end() && it->second.Turn < currentTurn) {
      return fmt::format(
          "[Already read on turn {} \u2014 {} lines. Use Edit to modify this content, or Read a different section. "
          "If you need to review, use Grep to find specific lines.]",
          it->second.Turn, it->second.LineCount);
    }
  }
  auto got = FS.Read(target, offset, limit);
  if (got) {
    recordRead(key, *got);
    return *got;
  }
  const std::string& msg = got.error().message();
  // The branches here depend on the wording of the FS error, so changing "file not found" or "is a
  // directory" there would switch off the correction and the listing.
  if (msg.find("file not found") != std::string::npos) {
    std::string corrected = correctPath(target);
    // A correction equal to the target would just repeat the read that failed.
    if (!corrected.empty() && corrected != target) {
      auto again = FS.Read(corrected, offset, limit);
      if (again) {
        // Stored under the path the model asked for, so the same wrong path is recognised as a
        // repeat on a later turn.
        recordRead(key, *again);
        return *again;
      }
    }
    // Reached when there is no correction or when its read failed too; the hint names the original
    // target.
    return fileNotFoundWithHint(target);
  }
  // Reading a folder answers with its listing instead of an error.
  if (msg.find("is a directory") != std::string::npos) return listDir(target);
  return "Error: " + msg;
}

std::string ToolResolver::resolveGlob(std::string_view input) {
  auto args = toolArgs::Parse(input);
  if (!args) return "Error parsing Glob input: " + args.error().message();
  std::string pattern = args->Str("pattern");
  std::string path = args->Str("path");
  std::string base_path = args->Str("base_path");
  if (args->err()) return "Error parsing Glob input: " + args->err()->message();
  // A missing pattern widens to "*" and is not an error, unlike in Grep.
  if (pattern.empty()) pattern = "*";
  // path takes precedence, and base_path fills in when path is empty.
  std::string dir = normalizePath(path.empty() ? base_path : path);
  auto got = FS.Glob(pattern, dir);
  if (!got) return "Error: " + got.error().message();
  if (got->empty()) return "No files found";
  std::string out;
  for (size_t i = 0; i < got->size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += (*got)[i];
  }
  return out;
}

// Shared by resolveGrep and resolveAgent. The agent recognises failures and empty searches by the
// "Error" and "No matches" texts returned here, so both wordings have to change together.
std::string ToolResolver::grepWith(std::string_view pattern, std::string_view path, std::string_view glob,
                                   std::string_view mode, int64_t context) {
  auto got = FS.Grep(pattern, normalizePath(path), glob, mode, context);
  if (!got) return "Error: " + got.error().message();
  // Output made of blanks alone counts as no match.
  if (base::TrimSpaceView(*got).empty()) return "No matches found";
  return *got;
}

std::string ToolResolver::resolveGrep(std::string_view input) {
  auto args = toolArgs::Parse(input);
  if (!args) return "Error parsing Grep input: " + args.error().message();
  std::string pattern = args->Str("pattern");
  std::string path = args->Str("path");
  std::string glob = args->Str("glob");
  std::string mode = args->Str("output_mode");
  int64_t context = args->Int("context");
  (void)args->Int("-A");  // checked like the others, not used
  (void)args->Int("-B");
  int64_t c = args->Int("-C");
  if (args->err()) return "Error parsing Grep input: " + args->err()->message();
  if (pattern.empty()) return "Error: pattern is required";
  // -C stands in when context is 0 or absent: context 2 with -C 5 uses 2, and a negative -C is
  // ignored.
  if (context == 0 && c > 0) context = c;
  // Without a mode the search asks for file names and not for matching lines.
  if (mode.empty()) mode = "files_with_matches";
  return grepWith(pattern, path, glob, mode, context);
}

std::string ToolResolver::resolveLs(std::string_view input) {
  auto args = toolArgs::Parse(input);
  if (!args) return "Error parsing ls input: " + args.error().message();
  std::string path = args->Str("path");
  if (args->err()) return "Error parsing ls input: " + args->err()->message();
  // No path means the root of the repository.
  if (path.empty()) path = FS.RepoRoot;
  return listDir(normalizePath(path));
}

// Drops one leading cd so that "cd /x && git status" can match a stub for "git status". "&&" is
// looked for before ";", and a cd with neither is returned whole. A second cd after the separator
// stays.
std::string stripCdPrefix(std::string_view command) {
  if (!command.starts_with("cd ")) return std::string(command);
  size_t at = command.find("&&");
  if (at != std::string_view::npos) return base::TrimSpace(command.substr(at + 2));
  at = command.find(';');
  if (at != std::string_view::npos) return base::TrimSpace(command.substr(at + 1));
  return std::string(command);
}

// Runs nothing: ls is answered from the frozen tree, other commands from GitStubs by prefix, and
// the rest get the shell's own style of error.
std::string ToolResolver::resolveBash(std::string_view input) {
  auto args = toolArgs::Parse(input);
  if (!args) return "Error parsing Bash input: " + args.error().message();
  std::string raw = args->Str("command");
  if (args->err()) return "Error parsing Bash input: " + args->err()->message();
  std::string command = base::TrimSpace(raw);
  // Tested on the command before a cd is stripped, so an ls after "cd x &&" goes to the stubs.
  if (command == "ls" || command.starts_with("ls ")) {
    std::string dir = base::TrimSpace(std::string_view(command).substr(2));
    // "-la" has to be removed first; removing "-l" before it would leave a stray "a" in the folder
    // name. "ls -la src" thus becomes "src".
    for (std::string_view flag : {"-la", "-l", "-a"}) dir = base::TrimSpace(replaceAllIn(dir, flag));
    if (dir.empty()) dir = FS.RepoRoot;
    return listDir(normalizePath(dir));
  }
  std::string stripped = stripCdPrefix(command);
  const std::string* best = nullptr;
  size_t best_len = 0;
  for (const auto& [prefix, output] : GitStubs) {
    // The longest matching prefix wins, so a stub for "git log --oneline" beats one for "git log".
    // The null test lets a stub with an empty prefix serve as a fallback.
    if (stripped.starts_with(prefix) && (best == nullptr || prefix.size() > best_len)) {
      best = &output;
      best_len = prefix.size();
    }
  }
  if (best != nullptr) return *best;
  // Takes the first word of the unstripped command; with no blank in it, end is npos and the whole
  // command is named.
  size_t end = command.find_first_of(" \t");
  return fmt::format("bash: {}: command not found", std::string_view(command).substr(0, end));
}

std::string ToolResolver::resolveMCPStub(std::string_view name) {
  std::string_view action = name;
  // Finds the part after the second double underscore: mcp__board__list_cards gives list_cards,
  // and a name without a second one stays whole.
  size_t first = name.find("__");
  if (first != std::string_view::npos) {
    size_t second = name.find("__", first + 2);
    if (second != std::string_view::npos) action = name.substr(second + 2);
  }
  // A stub for the full name goes before one for the bare action, so one server's tool can be
  // answered differently from others with the same action. The built-in board answers come last.
  if (auto it = MCPStubs.find(std::string(name)); it != MCPStubs.end()) return it->second;
  if (auto it = MCPStubs.find(std::string(action)); it != MCPStubs.end()) return it->second;
  return taskBoardAnswer(action);
}

// Confirms a write without storing it, so a later Read still shows the frozen file.
std::string ToolResolver::resolveWrite(std::string_view name, std::string_view input) {
  auto args = toolArgs::Parse(input);
  if (!args) return fmt::format("Error parsing {} input: {}", name, args.error().message());
  std::string file = args->Str("file_path");
  std::string content = args->Str("content");
  if (args->err()) return fmt::format("Error parsing {} input: {}", name, args->err()->message());
  if (file.empty()) return "Error: file_path is required";
  if (content.empty()) return "Error: content is required";
  // "a\nb" is reported as 2 lines, and so is "a\n", since a final line feed counts as starting
  // another line.
  return fmt::format("Wrote {} lines to {}", countNewlines(content) + 1, lastElement(file));
}

// Tells whether an edit would find its place in the frozen file; no edit is carried out, so a
// second edit is again tested against the original text.
std::string ToolResolver::resolveEdit(std::string_view input) {
  auto args = toolArgs::Parse(input);
  if (!args) return "Error parsing Edit input: " + args.error().message();
  std::string file = args->Str("file_path");
  std::string old_string = args->Str("old_string");
  (void)args->Str("new_string");  // checked, never applied
  if (args->err()) return "Error parsing Edit input: " + args->err()->message();
  // new_string is not tested for being empty, so an edit that deletes text is accepted.
  if (file.empty() || old_string.empty()) return "Error: Edit requires file_path, old_string, and new_string";
  // Goes to FS directly, so an edit neither gets the already-read notice nor counts as a read.
  auto got = FS.Read(file, 0, 0);
  if (!got) return "Edit failed: " + got.error().message();
  // The file as the model saw it: the numbered lines without their numbers.
  std::string text;
  for (auto line : base::Split(*got, "\n")) {
    // Cuts at the first tab only, so tabs that indent the code stay part of the line. Lines
    // without a tab carry no file content in the numbered form and are skipped.
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    text.append(line.substr(tab + 1)).push_back('\n');
  }
  std::string name = lastElement(file);
  // The exact search comes first; the fuzzy one is tried when it fails. The reported size is that
  // of old_string in bytes.
  if (text.find(old_string) != std::string::npos || editutil::FuzzyContains(text, old_string)) {
    return fmt::format("Edit applied: replaced {} chars in {}", old_string.size(), name);
  }
  // Each kept line ends in a line feed, so the tip starts at 200 lines: 200 + 1 is above 200,
  // while 199 + 1 is not.
  std::string tip = countNewlines(text) + 1 > 200
                        ? "\nTIP: For large files, consider using Write(file_path=..., content=...) to rewrite the "
                          "file with your changes included, instead of Edit."
                        : "";
  // The closest passage shows the model what to copy; without one the message is shorter.
  std::string closest = editutil::FindClosestMatch(text, old_string);
  if (!closest.empty()) {
    return fmt::format("Edit failed: old_string not found in {}. Closest match found:\n{}{}", name, closest, tip);
  }
  return fmt::format("Edit failed: old_string not found in {}{}", name, tip);
}

std::string ToolResolver::resolveWebSearch(std::string_view input) {
  auto args = toolArgs::Parse(input);
  if (!args) return "Error parsing WebSearch input: " + args.error().message();
  std::string query = args->Str("query");
  // The domain lists are checked for type but do not reach the search, so they have no effect on
  // the results.
  args->StrList("allowed_domains");
  args->StrList("blocked_domains");
  if (args->err()) return "Error parsing WebSearch input: " + args->err()->message();
  if (query.empty()) return "Error: query is required";
  return webSearchResults(query);
}

std::string ToolResolver::resolveWebFetch(std::string_view input) {
  auto args = toolArgs::Parse(input);
  if (!args) return "Error parsing WebFetch input: " + args.error().message();
  std::string url = args->Str("url");
  std::string prompt = args->Str("prompt");
  if (args->err()) return "Error parsing WebFetch input: " + args->err()->message();
  if (url.empty()) return "Error: url is required";
  return webFetchContent(url, prompt);
}

std::string ToolResolver::resolveRequestTool(std::string_view input) {
  auto args = toolArgs::Parse(input);
  std::string name;
  if (args) name = args->Str("tool_name");
  // Even unreadable arguments get a positive answer, which steers the model back to calling the
  // tool itself.
  if (!args || args->err()) return "The requested tool is already available. Use it directly.";
  return fmt::format("Tool {} is available. Call it directly instead of using Request_Tool.", base::Quote(name));
}

// Gives each question a canned reply that depends on its number of options, and returns them as
// one JSON object keyed by question text.
std::string ToolResolver::resolveAskUserQuestion(std::string_view input) {
  auto args = toolArgs::Parse(input);
  if (!args) return "Error parsing AskUserQuestion input: " + args.error().message();
  // A map, so the answers come out sorted by question, and two questions with the same text leave
  // one entry with the later reply.
  std::map<std::string, std::string> answers;
  size_t count = 0;
  if (const njson* qs = args->find("questions")) {
    if (!qs->is_array()) {
      // Nested errors go through the same record as plain fields, so the single check after the
      // loop reports them.
      args->mismatch("questions", *qs, "[]question");
    } else {
      for (const auto& q : *qs) {
        // A null entry acts as a question with empty text and no options.
        if (q.is_null()) {
          answers[""] = "(no options provided \u2014 user typed: just list what you found, I'll decide later)";
          ++count;
          continue;
        }
        if (!q.is_object()) {
          args->mismatch("questions", q, "question");
          break;
        }
        std::string text;
        if (auto it = q.find("question"); it != q.end() && !it->is_null()) {
          if (!it->is_string()) {
            args->mismatch("question", *it, "string");
            break;
          }
          text = it->get<std::string>();
        }
        size_t options = 0;
        if (auto it = q.find("options"); it != q.end() && !it->is_null()) {
          if (!it->is_array()) {
            args->mismatch("options", *it, "[]option");
            break;
          }
          // Only the number of options matters; their contents are not looked at.
          options = it->size();
        }
        ++count;
        answers[text] =
            options == 0
                ? "(no options provided \u2014 user typed: just list what you found, I'll decide later)"
                : fmt::format("Thanks for listing the options. I see {} choices. Just summarize what each one does "
                              "\u2014 I'll decide which to update later.",
                              options);
      }
    }
  }
  if (args->err()) return "Error parsing AskUserQuestion input: " + args->err()->message();
  // Counts questions and not map entries; an absent, null or empty list ends here.
  if (count == 0) return "Error: at least one question is required";
  std::string out = "{\"answers\":{";
  bool first = true;
  for (const auto& [q, reply] : answers) {
    if (!first) out.push_back(',');
    first = false;
    // Question text comes from the model, so keys as well as replies need JSON escaping.
    base::json::AppendString(out, q);
    out.push_back(':');
    base::json::AppendString(out, reply);
  }
  out += "}}";
  return out;
}

// Picks up to three distinct lower-case words from the prompt, in order. "Find the retry logic in
// proxy.go, then retry" gives retry, logic and proxy.go: "find" is a stop word, "the" and "in" are
// too short, and the search ends at the third term.
std::vector<std::string> extractSearchTerms(std::string_view prompt) {
  static const std::vector<std::string_view> kStop = {
      "the",   "and",   "for",     "that",  "this", "with", "from",     "are",     "was",      "were",
      "will",  "have",  "has",     "been",  "being", "find", "search",  "look",    "check",    "all",
      "any",   "how",   "what",    "where", "which", "used", "using",   "across",  "both",     "need",
      "want",  "know",  "whether", "each",  "list",  "patterns", "pattern", "files", "directories"};
  std::vector<std::string> terms;
  for (auto word : base::Fields(prompt)) {
    std::string w = base::ToLower(word);
    size_t b = w.find_first_not_of(".,;:(){}[]\"'`");
    // A word made of punctuation alone has nothing left to search for. For the others, e below is
    // sure to exist.
    if (b == std::string::npos) continue;
    size_t e = w.find_last_not_of(".,;:(){}[]\"'`");
    // Trims the ends only, so the dot inside proxy.go survives.
    w = w.substr(b, e - b + 1);
    if (w.size() < 4) continue;
    if (std::find(kStop.begin(), kStop.end(), w) != kStop.end()) continue;
    if (std::find(terms.begin(), terms.end(), w) != terms.end()) continue;
    terms.push_back(std::move(w));
    if (terms.size() == 3) break;
  }
  return terms;
}

std::vector<std::string> appendAgentSearchTerms(std::string_view prompt, std::vector<std::string> terms) {
  std::string lower = base::ToLower(prompt);
  // Substring tests, so "errors" and "patterns" trigger the extra terms too.
  if (lower.find("error") != std::string::npos || lower.find("handling") != std::string::npos ||
      lower.find("pattern") != std::string::npos) {
    for (std::string_view extra : {"retry", "fallback", "fmt.Errorf", "ratelimit", "passthrough"}) {
      if (std::find(terms.begin(), terms.end(), extra) == terms.end()) terms.emplace_back(extra);
    }
  }
  // The prompt's own terms come first and survive the cut. Three of them, with none among the
  // extras, leave room for retry and fallback; the later extras appear when the prompt gave fewer.
  if (terms.size() > 5) terms.resize(5);
  return terms;
}

// Keeps the first max lines and says how many were dropped: 25 lines with a limit of 20 end in
// "... (5 more lines)". Text within the limit comes back unchanged.
std::string truncateLines(std::string_view text, size_t max) {
  auto lines = base::Split(text, "\n");
  if (lines.size() <= max) return std::string(text);
  std::string out;
  for (size_t i = 0; i < max; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  out += fmt::format("\n... ({} more lines)", lines.size() - max);
  return out;
}

// Stands in for a sub-agent without a model: it derives search terms from the prompt, greps the
// repository for each, and reports the hits in one text.
std::string ToolResolver::resolveAgent(std::string_view input) {
  auto args = toolArgs::Parse(input);
  std::string prompt, label;
  if (args) {
    prompt = args->Str("prompt");
    (void)args->Str("description");
    label = args->Str("subagent_type");
  }
  // One message covers unreadable arguments, a wrong type in any of the three fields and an empty
  // prompt.
  if (!args || args->err() || prompt.empty()) return "Agent error: missing or invalid prompt argument.";
  if (label.empty()) label = "General";
  auto terms = appendAgentSearchTerms(prompt, extractSearchTerms(prompt));
  if (terms.empty()) {
    return fmt::format(
        "[{} sub-agent] No actionable search terms found in prompt. Try using Glob, Read, or Grep directly.", label);
  }
  std::vector<std::string> blocks;
  for (const auto& term : terms) {
    // Content mode returns matching lines and not file names, over the whole repository and
    // without context lines.
    std::string got = grepWith(term, FS.RepoRoot, "", "content", 0);
    // A term that is no valid pattern found nothing; its error is no result.
    if (got.empty() || got.starts_with("Error") || got.find("No matches") != std::string::npos ||
        got.find("no matches") != std::string::npos) {
      continue;
    }
    // The limit applies per term, so one frequent word cannot crowd out the others.
    blocks.push_back(fmt::format("Search for {}:\n{}", base::Quote(term), truncateLines(got, 20)));
  }
  if (blocks.empty()) {
    return fmt::format("[{} sub-agent] Searched for {} but found no relevant matches in the codebase.", label,
                       base::FormatList(terms));
  }
  // Counts the terms that had hits, not the matching lines.
  std::string out = fmt::format("[{} sub-agent] Found {} relevant result(s):\n\n", label, blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += blocks[i];
  }
  return out;
}

}  // namespace vornami::livereplay

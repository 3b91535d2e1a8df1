// Tool path checks and the rewriting of the events that carry a call.
#include "connect/internal/toolpaths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "logx/logx.h"
#include "pathutil/pathutil.h"
#include "requesttool/requesttool.h"

namespace vornami::connect {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using translatevornami::AnthropicSSEEvent;

// Upper bound, in bytes and not characters, for the argument text carried by one delta.
constexpr size_t kChunk = 64;

// A view without a ToDisk function uses the same paths as the disk.
std::string ToDisk(const RepoView& view, std::string_view path) {
  return view.ToDisk ? view.ToDisk(path) : std::string(path);
}

// An error from fs::exists lands in ec and counts as absent instead of throwing.
bool Exists(const RepoView& view, std::string_view path) {
  std::error_code ec;
  return !path.empty() && fs::exists(ToDisk(view, path), ec);
}

// Matches without regard to case. Calls to tools outside this list, such as Bash, keep their
// arguments even when those mention a path.
bool Checked(std::string_view tool) {
  std::string t = base::ToLower(tool);
  return t == "read" || t == "edit" || t == "write" || t == "glob" || t == "grep";
}

// A real, absolute form of a disk path (links resolved as far as they exist).
fs::path Real(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  fs::path real = fs::weakly_canonical(abs, ec);
  // If links cannot be resolved, dot segments are still folded in the text, so a ".." cancels the
  // folder before it ahead of the Within test.
  return ec ? abs.lexically_normal() : real;
}

// Whether `inner` is `outer` or lies below it.
bool Within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin(), i = inner.begin();
  // Compares whole components, so /repo2 does not count as lying below /repo, as it would with a
  // text prefix test.
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The block index of a delta event's data, when it is an input_json_delta
// (or, with `any`, any delta).
std::optional<int64_t> DeltaIndex(std::string_view data, bool any) {
  // With exceptions switched off, malformed JSON becomes a discarded value that is not an object.
  // It ends as nullopt, which equals no block index, so the callers keep such an event as it is.
  json d = json::parse(data, nullptr, false);
  if (!d.is_object() || !d.contains("index") || !d["index"].is_number_integer()) return std::nullopt;
  if (!any) {
    if (!d.contains("delta") || !d["delta"].is_object()) return std::nullopt;
    auto t = d["delta"].find("type");
    if (t == d["delta"].end() || *t != "input_json_delta") return std::nullopt;
  }
  return d["index"].get<int64_t>();
}

// Written in the order the agent's events have (type, index, delta).
std::string DeltaData(int64_t index, std::string_view piece) {
  json delta = {{"type", "input_json_delta"}, {"partial_json", std::string(piece)}};
  // Put together by hand because nlohmann's default object sorts its keys and would write delta
  // first. The doubled braces are fmt's escape for literal ones.
  return fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{}}})", index, delta.dump());
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty search text would match at every position and the loop would not end.
  if (from.empty()) return s;
  // The search resumes behind the inserted text, so a replacement that contains the search text is
  // not replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string NameMember(std::string_view name) { return "\"name\":" + json(std::string(name)).dump(); }

}  // namespace

// PathCheckView, when set, takes the place of the view built from the working directory, whose
// empty ToDisk leaves paths unmapped. The result is nullopt when there is no usable root, and
// correctBufferedToolCall then returns its events untouched.
std::optional<RepoView> resolvePathCheckView(const Proxy& p) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  RepoView view = p.PathCheckView ? *p.PathCheckView : RepoView{.RepoRoot = cwd.string(), .ToDisk = {}};
  if (view.RepoRoot.empty()) return std::nullopt;
  return view;
}

// Looks at file_path before path and skips a value that is empty or not a string. An empty result
// also covers arguments that are not a JSON object, and the callers take it as nothing to check.
std::string extractPathFromArgs(std::string_view args) {
  json a = json::parse(args, nullptr, false);
  if (!a.is_object()) return "";
  for (const char* key : {"file_path", "path"}) {
    auto it = a.find(key);
    if (it != a.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "";
}

// The fuzzy search runs against the disk form of the root, but its result is joined to the root as
// the view names it, so the agent receives a path in its own terms. Empty means no match.
std::string resolvePathInView(std::string_view path, const RepoView& view) {
  std::string rel = pathutil::ExtractRelativePath(path);
  if (rel.empty()) return "";
  std::string found = pathutil::FuzzyResolve(rel, ToDisk(view, view.RepoRoot));
  if (found.empty()) return "";
  return (fs::path(view.RepoRoot) / found).string();
}

// Climbs from the missing file's folder towards the root until a folder exists, then lists that
// one. With /repo as root and only /repo/src present, /repo/src/a/b.ts tries /repo/src/a first and
// then lists /repo/src. An empty result means there is no hint to give.
std::string fileNotFoundHint(std::string_view path, const RepoView& view) {
  // The root goes through Real like each folder below; otherwise a repository reached through a
  // link would seem not to contain its own folders.
  const fs::path root = Real(ToDisk(view, view.RepoRoot));
  fs::path folder = fs::path(pathutil::NormalizePath(path, view.RepoRoot)).parent_path();
  while (true) {
    const std::string name = folder.string();
    if (name.empty() || name == "." || name == "/") return "";
    const fs::path disk = ToDisk(view, name);
    // Only folders of the repository are ever listed: a path a remote model
    // wrote must not bring the listing of ~/.ssh into the conversation.
    if (!Within(Real(disk), root)) return "";
    std::error_code ec;
    if (fs::is_directory(disk, ec)) {
      std::vector<std::string> entries;
      for (fs::directory_iterator it(disk, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        entries.push_back(it->path().filename().string() + (it->is_directory(dec) ? "/" : ""));
      }
      // A listing that broke off is dropped rather than shown in part, and an empty folder ends
      // the search without climbing further.
      if (ec || entries.empty()) return "";
      // Directory iteration has no specified order, so sorting keeps the hint the same from run to
      // run.
      std::sort(entries.begin(), entries.end());
      std::string out = fmt::format("[GUIDANCE: file not found: {}\nNearest directory: {}\nContents:\n",
                                    fs::path(path).filename().string(), name);
      for (const std::string& e : entries) out += "  " + e + "\n";
      out += "Use these paths with Read/Glob to find the correct file.]";
      return out;
    }
    fs::path parent = folder.parent_path();
    // A file system root is its own parent, so the climb would not end without this test.
    if (parent == folder) return "";
    folder = parent;
  }
}

// Tries the cheapest answer first: the path as given, then a fuzzy match in the repository, then
// the normalized form, and last a listing of the nearest folder. A finding holds either NewPath or
// Hint, with the other empty; nullopt means the call stays as it is.
std::optional<pathCheckResult> checkSinglePath(std::string_view tool, std::string_view path, const RepoView& view) {
  if (Exists(view, path)) return std::nullopt;
  std::string candidate = resolvePathInView(path, view);
  if (candidate.empty()) {
    std::string norm = pathutil::NormalizePath(path, view.RepoRoot);
    // A normalized form equal to the input was already found missing above.
    if (norm != path && Exists(view, norm)) candidate = std::move(norm);
  }
  if (!candidate.empty()) {
    // The candidate is mapped to disk on its own and may be absent there. In that case neither a
    // correction nor a hint is given.
    if (!Exists(view, candidate)) return std::nullopt;
    logx::Printf("[pathcheck] correcting {} path: {} → {}", tool, path, candidate);
    return pathCheckResult{std::string(tool), std::string(path), std::move(candidate), ""};
  }
  std::string hint = fileNotFoundHint(path, view);
  if (hint.empty()) return std::nullopt;
  logx::Printf("[pathcheck] {} path not found, injecting nearest-dir hint: {}", tool, path);
  return pathCheckResult{std::string(tool), std::string(path), "", std::move(hint)};
}

// Replaces one key at most, file_path before path, and leaves other members as they are. The flag
// is false, with the text returned unchanged, when neither key is present or the text is not a
// JSON object.
std::pair<std::string, bool> rewritePathInArgs(std::string_view args, std::string_view path) {
  json a = json::parse(args, nullptr, false);
  if (!a.is_object()) return {std::string(args), false};
  for (const char* key : {"file_path", "path"}) {
    if (a.contains(key)) {
      a[key] = std::string(path);
      return {a.dump(), true};  // std::map keys: lexical order
    }
  }
  return {std::string(args), false};
}

// Cuts between UTF-8 characters, because DeltaData dumps each piece as a JSON string and nlohmann
// throws on broken UTF-8 by default. When the byte after the cut is a continuation byte, the cut
// moves back: 63 letters, a two-byte character and one more letter give pieces of 63 and 3 bytes.
// Joined in order, the pieces equal the input.
std::vector<std::string> chunkArgs(std::string_view args) {
  std::vector<std::string> out;
  while (!args.empty()) {
    size_t n = std::min(kChunk, args.size());
    if (n < args.size()) {
      while (n > 0 && (static_cast<unsigned char>(args[n]) & 0xC0) == 0x80) --n;
      if (n == 0) n = std::min(kChunk, args.size());  // not UTF-8: cut anyway
    }
    out.emplace_back(args.substr(0, n));
    args.remove_prefix(n);
  }
  return out;
}

// ---- Local road ----

void rewriteToolNameInEvents(engine::InferenceResult& result, std::string_view from, std::string_view to) {
  // Names are JSON-encoded with their quotes, so the match covers the complete value and cat does
  // not match inside catalog.
  const std::string enc_from = json(std::string(from)).dump(), enc_to = json(std::string(to)).dump();
  for (translate::SSEEvent& ev : result.Events) {
    if (ev.event != "content_block_start") continue;
    // The data is edited as text to leave the rest of it byte for byte, so both spellings, with
    // and without a space after the colon, must be tried.
    for (const std::string& sep : {std::string("\"name\":"), std::string("\"name\": ")}) {
      ev.data = ReplaceAll(ev.data, sep + enc_from, sep + enc_to);
    }
  }
}

// The argument call counts tool_use blocks only, while block indexes also count other blocks such
// as text. A first pass therefore turns the position into a block index, and a second one swaps
// that block's deltas for the new pieces.
void rewriteToolArgsInEvents(engine::InferenceResult& result, size_t call, std::string_view args) {
  std::optional<int64_t> index;
  size_t seen = 0;
  for (const translate::SSEEvent& ev : result.Events) {
    if (ev.event != "content_block_start") continue;
    json d = json::parse(ev.data, nullptr, false);
    if (!d.is_object() || !d.contains("content_block") || !d["content_block"].is_object() ||
        d["content_block"].value("type", "") != "tool_use") {
      continue;
    }
    if (seen++ == call) {
      if (d.contains("index") && d["index"].is_number_integer()) index = d["index"].get<int64_t>();
      break;
    }
  }
  if (!index) return;
  std::vector<translate::SSEEvent> out;
  bool placed = false;
  for (translate::SSEEvent& ev : result.Events) {
    if (ev.event == "content_block_delta" && DeltaIndex(ev.data, true) == index) {
      // The new pieces go where the first old delta stood, which keeps them between the block's
      // start and stop; later deltas of the block are dropped.
      if (!placed) {
        for (const std::string& piece : chunkArgs(args)) out.push_back({"content_block_delta", DeltaData(*index, piece)});
        placed = true;
      }
      continue;
    }
    out.push_back(std::move(ev));
  }
  result.Events = std::move(out);
}

// Keeps two copies of each call in step, the one in ToolCalls and the one in Events. This relies
// on the i-th tool call belonging to the i-th tool_use block. Findings that hold only a hint are
// returned without changing the arguments.
std::vector<pathCheckResult> checkAndRewriteToolPaths(engine::InferenceResult& result, const RepoView& view) {
  std::vector<pathCheckResult> findings;
  if (view.RepoRoot.empty()) return findings;
  for (size_t i = 0; i < result.ToolCalls.size(); ++i) {
    translate::OllamaFunctionCall& fn = result.ToolCalls[i].function;
    // The alias is resolved first because Checked knows only the proper names: cat must become
    // Read before its path is looked at.
    if (auto [name, changed] = requesttool::ResolveToolAlias(fn.name); changed && name != fn.name) {
      logx::Printf("[pathcheck] correcting tool name {} → {}", base::Quote(fn.name), base::Quote(name));
      rewriteToolNameInEvents(result, fn.name, name);
      fn.name = name;
    }
    if (!Checked(fn.name)) continue;
    std::string path = extractPathFromArgs(fn.arguments.text());
    if (path.empty()) continue;
    auto finding = checkSinglePath(fn.name, path, view);
    if (!finding) continue;
    if (!finding->NewPath.empty()) {
      auto [args, found] = rewritePathInArgs(fn.arguments.text(), finding->NewPath);
      if (found) {
        fn.arguments = base::json::Raw::Trusted(args);
        rewriteToolArgsInEvents(result, i, args);
      }
    }
    findings.push_back(std::move(*finding));
  }
  return findings;
}

// ---- Relay road ----

std::optional<int64_t> toolUseBlockIndex(const relayEvents& events) {
  for (const AnthropicSSEEvent& ev : events) {
    if (ev.event != "content_block_start") continue;
    json d = json::parse(ev.data.text(), nullptr, false);
    if (d.is_object() && d.contains("content_block") && d["content_block"].is_object() &&
        d["content_block"].value("type", "") == "tool_use" && d.contains("index") && d["index"].is_number_integer()) {
      return d["index"].get<int64_t>();
    }
  }
  return std::nullopt;
}

// Unlike its local counterpart, it looks only for the spelling without a space after the colon.
void rewriteToolNameInAnthropicEvents(relayEvents& events, std::string_view from, std::string_view to) {
  const std::string a = NameMember(from), b = NameMember(to);
  for (AnthropicSSEEvent& ev : events) {
    if (ev.event != "content_block_start") continue;
    ev.data = base::json::Raw::Trusted(ReplaceAll(ev.data.text(), a, b));
  }
}

void rewriteToolArgsInAnthropicEvents(relayEvents& events, int64_t index, std::string_view args) {
  relayEvents out;
  bool placed = false;
  for (AnthropicSSEEvent& ev : events) {
    // Only input_json_delta events of this block are replaced; other deltas and comment events
    // keep their order.
    if (ev.event == "content_block_delta" && DeltaIndex(ev.data.text(), false) == index) {
      if (!placed) {
        for (const std::string& piece : chunkArgs(args)) {
          out.push_back({"content_block_delta", base::json::Raw::Trusted(DeltaData(index, piece)), ""});
        }
        placed = true;
      }
      continue;
    }
    out.push_back(std::move(ev));
  }
  events = std::move(out);
}

// Returns the events with a note that is empty, a hint or a correction message. An empty note does
// not mean unchanged events, since a corrected tool name is not reported in it.
std::pair<relayEvents, std::string> correctBufferedToolCall(relayEvents events,
                                                            const translatevornami::AccumulatedToolCall& call,
                                                            const std::optional<RepoView>& view) {
  if (!view || view->RepoRoot.empty()) return {std::move(events), ""};
  std::string name = call.name;
  if (auto [proper, changed] = requesttool::ResolveToolAlias(name); changed && proper != name) {
    rewriteToolNameInAnthropicEvents(events, name, proper);
    name = proper;
  }
  if (!Checked(name)) return {std::move(events), ""};
  std::string path = extractPathFromArgs(call.input_json);
  if (path.empty()) return {std::move(events), ""};
  auto finding = checkSinglePath(name, path, *view);
  if (!finding) return {std::move(events), ""};
  // A hint leaves the arguments as the model wrote them, so the caller gets the failing call
  // together with the guidance.
  if (finding->NewPath.empty()) return {std::move(events), finding->Hint};
  auto [args, found] = rewritePathInArgs(call.input_json, finding->NewPath);
  auto index = toolUseBlockIndex(events);
  // Checked before the events are touched, so the correction message goes out only when a path key
  // and a block index were found.
  if (!found || !index) return {std::move(events), ""};
  rewriteToolArgsInAnthropicEvents(events, *index, args);
  return {std::move(events), fmt::format("[path corrected] {}: {} → {}", name, path, finding->NewPath)};
}

}  // namespace vornami::connect

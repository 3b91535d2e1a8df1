/*
 * Describes the WebSearch and WebFetch tools to a model, reads the model's calls to them and words
 * the result of a fetch. The definitions pair a description with a JSON schema. The extractors go
 * through a list of calls and turn the first usable one into a typed request with a fresh id.
 * BuildFetchToolResult then takes the page as markdown, judges it, shortens it and puts a notice
 * in front when it holds little of use.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "websearch/internal/shared.h"
#include "websearch/tools.h"

namespace vornami::websearch {

namespace json = base::json;

namespace {

// The writer emits the text in call order, so each Begin needs its End at the right depth. The
// domain lists are left out of "required", and ListMember accepts their absence.
json::Raw SearchSchema() {
  json::Writer w;
  w.BeginObject().Field("type", "object").Key("properties").BeginObject();
  w.Key("query").BeginObject().Field("type", "string").Field("description", "The search query").Field("minLength", 2).EndObject();
  w.Key("allowed_domains").BeginObject().Field("type", "array").Key("items").BeginObject().Field("type", "string").EndObject()
      .Field("description", "Only include results from these domains").EndObject();
  w.Key("blocked_domains").BeginObject().Field("type", "array").Key("items").BeginObject().Field("type", "string").EndObject()
      .Field("description", "Exclude results from these domains").EndObject();
  w.EndObject();
  w.Key("required").BeginArray().String("query").EndArray();
  w.Field("additionalProperties", false).EndObject();
  return w.TakeRaw();
}

json::Raw FetchSchema() {
  json::Writer w;
  w.BeginObject().Field("type", "object").Key("properties").BeginObject();
  w.Key("url").BeginObject().Field("type", "string").Field("description", "The URL to fetch").Field("format", "uri").EndObject();
  w.Key("prompt").BeginObject().Field("type", "string").Field("description", "What information to extract from the page").EndObject();
  w.EndObject();
  w.Key("required").BeginArray().String("url").String("prompt").EndArray();
  w.Field("additionalProperties", false).EndObject();
  return w.TakeRaw();
}

// The arguments as a JSON object; null when they are no object.
nlohmann::json ArgsObject(const json::Raw& args) {
  if (args.empty()) return nullptr;
  // With the last argument false, a syntax error gives a discarded value and no exception. Arrays,
  // strings and numbers parse well but are refused too, because the callers look up members by
  // name.
  auto doc = nlohmann::json::parse(args.text(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  return doc;
}

// A string member, absent or null as empty; nullopt when of another type.
std::optional<std::string> StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One element that is not a string refuses the whole list. Dropping just that element would
// quietly change the domain filter the model asked for. Absent or null gives an empty list, which
// is not a failure.
std::optional<std::vector<std::string>> ListMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  std::vector<std::string> out;
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

translate::AnthropicTool WebSearchToolDef() {
  return {.name = "WebSearch",
          .description =
              "Search the web for current information. Returns search results with titles, URLs, and snippets. "
              "Use for questions about recent events, current versions, or anything beyond the training data "
              "cutoff. Prefer official and primary sources (a government body, an established news outlet, or "
              "the organisation itself) and be skeptical of unfamiliar content-farm domains. Never cite a URL "
              "you have not actually fetched and read.",
          .input_schema = SearchSchema()};
}

translate::AnthropicTool WebFetchToolDef() {
  return {.name = "WebFetch",
          .description =
              "Fetch content from a URL and convert HTML to readable markdown. Use to read web pages found via "
              "WebSearch. Returns the page content (may be truncated — use Request_Context to retrieve full "
              "content if needed). When you report a figure, date, or quote from a page, include the exact "
              "sentence it came from so it can be verified — do not paraphrase numbers from memory. If a fetch "
              "returns little usable content (a JavaScript shell, a blocked page, or a low-quality notice), "
              "fetch a different source instead of guessing.",
          .input_schema = FetchSchema()};
}

// Accepts both spellings and maps them to the one used in the definitions. Any other name is
// returned as it came, as a view of the caller's text, so it lives no longer than that text.
std::string_view CanonicalToolName(std::string_view name) {
  if (name == "WebSearch" || name == "web_search") return "WebSearch";
  if (name == "WebFetch" || name == "web_fetch") return "WebFetch";
  return name;
}

// Knows the canonical spelling alone: web_search gives false unless it has gone through
// CanonicalToolName first.
bool IsWebTool(std::string_view name) { return name == "WebSearch" || name == "WebFetch"; }

std::string genToolUseID(std::string_view prefix) {
  return fmt::format("toolu_{}_{}", prefix, internal::UniqueNanos());
}

// A call with broken arguments, a member of the wrong type or an empty query is passed over, and
// the next one gets its chance. The first call that holds up wins and the rest are ignored. No
// usable call gives nullopt.
std::optional<WebSearchCall> ExtractWebSearch(const std::vector<translate::OllamaToolCall>& calls) {
  for (const auto& call : calls) {
    if (CanonicalToolName(call.function.name) != "WebSearch") continue;
    nlohmann::json args = ArgsObject(call.function.arguments);
    if (!args.is_object()) continue;
    auto query = StringMember(args, "query");
    auto allowed = ListMember(args, "allowed_domains");
    auto blocked = ListMember(args, "blocked_domains");
    // The presence checks come before query->empty() and the moves below, which all need a value
    // to be there.
    if (!query || !allowed || !blocked || query->empty()) continue;
    return WebSearchCall{genToolUseID("ws"), std::move(*query), std::move(*allowed), std::move(*blocked)};
  }
  return std::nullopt;
}

std::optional<WebFetchCall> ExtractWebFetch(const std::vector<translate::OllamaToolCall>& calls) {
  for (const auto& call : calls) {
    if (CanonicalToolName(call.function.name) != "WebFetch") continue;
    nlohmann::json args = ArgsObject(call.function.arguments);
    if (!args.is_object()) continue;
    auto url = StringMember(args, "url");
    auto prompt = StringMember(args, "prompt");
    // The prompt may be missing or empty. It is refused when it has another type, whereas the URL
    // must also hold some text.
    if (!url || !prompt || url->empty()) continue;
    return WebFetchCall{genToolUseID("wf"), std::move(*url), std::move(*prompt)};
  }
  return std::nullopt;
}

TruncatedView TruncateWithLineNumbers(std::string_view text, int64_t n) {
  // Counts newlines plus one, so an empty text has 1 line and "a\n" has 2.
  int64_t lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (lines <= n) return {std::string(text), lines};
  size_t pos = 0;
  // More than n lines means at least n newlines, so each find succeeds. For "a\nb\nc" and n = 2,
  // pos goes to 2 and then 4, and the head "a\nb\n" loses its last newline to become "a\nb".
  for (int64_t i = 0; i < n; ++i) pos = text.find('\n', pos) + 1;
  std::string_view head = text.substr(0, pos);
  if (head.ends_with('\n')) head.remove_suffix(1);
  return {std::string(head), lines};
}

FetchToolResult BuildFetchToolResult(std::string_view url, std::string_view tool_use_id, std::string_view markdown,
                                     bool is_spa_shell) {
  FetchToolResult r;
  // The verdict is formed on the whole page, before it is cut to 50 lines, so usable text further
  // down still counts.
  PayloadVerdict verdict = classifyPayload(markdown);
  r.usable = verdict.usable;
  r.reason = verdict.reason;
  TruncatedView view = TruncateWithLineNumbers(markdown, 50);
  r.total_lines = view.total_lines;
  r.shown_lines = std::min<int64_t>(view.total_lines, 50);
  r.bytes = static_cast<int64_t>(markdown.size());
  if (view.total_lines > 50) {
    r.text = fmt::format(
        "[WebFetch: {} — Lines 1-{} of {}]\n\n{}\n\n<shadow ref={}>Showing lines 1-{} of {}. Full content retained "
        "({} bytes). Use Request_Context to retrieve more.</shadow>",
        url, r.shown_lines, r.total_lines, view.text, base::Quote(tool_use_id), r.shown_lines, r.total_lines,
        r.bytes);
  } else {
    r.text = fmt::format("[WebFetch: {} — {} lines]\n\n{}", url, r.total_lines, markdown);
  }
  // The notice goes in front, so the model reads the warning before the content, which is kept
  // below it. The new string is complete before it replaces r.text, so using r.text as an argument
  // is fine.
  if (!r.usable) {
    // The shell flag matters for unusable pages alone. If the verdict is good, a page flagged as a
    // shell gets no notice.
    if (is_spa_shell) {
      r.text = fmt::format(
          "[vornami: {} is a client-rendered web app — the HTML returned is just the app shell and its content "
          "loads via JavaScript, so it cannot be read as static HTML. Do not retry this URL. If you have access "
          "to this site's source, read its source files (HTML/CSS/JS/components) from the local repository "
          "instead; otherwise use a server-rendered page or a different source.]\n\n{}",
          url, r.text);
    } else {
      r.text = fmt::format(
          "[vornami: this page returned little usable content ({}); do not quote figures or facts from it — "
          "fetch a different source]\n\n{}",
          r.reason, r.text);
    }
  }
  return r;
}

}  // namespace vornami::websearch

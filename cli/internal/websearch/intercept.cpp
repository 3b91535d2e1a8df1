// Repairs a conversation in which the agent's own web tools failed: each
// failed or empty WebSearch/WebFetch result is replaced by a local run.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

#include "base/text.h"
#include "logx/logx.h"
#include "optimize/block_rewrite.h"
#include "optimize/session_state.h"
#include "optimize/shadow.h"
#include "websearch/tools.h"

namespace vornami::websearch {

namespace json = base::json;

namespace {

// Walks a conversation for assistant web tool calls, matches them by id to the results in the next
// user message, and swaps failed or empty results for text produced locally.
// InterceptWebToolResults drives this: extractToolResultText flattens a result, isErrorOrEmpty
// judges it, and executeWebSearch or executeWebFetch supplies the new text. With a session set,
// that text is stored under the call id, so a later pass over the same conversation reuses it
// instead of going to the network. Failures of the local run also come back as text, not as
// errors.
std::string extractToolResultText(const translate::AnthropicContentBlock& block) {
  if (block.content.empty()) return "";
  // With exceptions off, malformed JSON gives a discarded value that is neither string nor array,
  // so the raw text is returned at the end.
  auto doc = nlohmann::json::parse(block.content.text(), nullptr, false);
  if (doc.is_string()) return doc.get<std::string>();
  if (doc.is_array()) {
    bool ok = true;
    std::string out;
    bool first = true;
    for (const auto& item : doc) {
      if (!item.is_object()) {
        ok = false;
        break;
      }
      auto type = item.find("type");
      auto text = item.find("text");
      // A missing or null type or text is tolerated, but any other non-string value abandons the
      // flattening and the raw JSON is judged instead.
      if ((type != item.end() && !type->is_string() && !type->is_null()) ||
          (text != item.end() && !text->is_string() && !text->is_null())) {
        ok = false;
        break;
      }
      if (type != item.end() && type->is_string() && *type == "text") {
        // The flag, not out.empty(), decides on the separator, so an empty first text still
        // counts: "" and "b" give "\nb".
        if (!first) out += '\n';
        out += text != item.end() && text->is_string() ? text->get<std::string>() : "";
        first = false;
      }
    }
    // An array without text blocks gives an empty string here, which isErrorOrEmpty treats as a
    // failed result.
    if (ok) return out;
  }
  return block.content.text();
}

// A match anywhere in the text is enough, in any letter case: "Request Failed" contains "failed".
bool isErrorOrEmpty(std::string_view text) {
  if (text.empty()) return true;
  std::string lower = base::ToLower(text);
  for (std::string_view w : {"error", "failed", "not available", "not supported", "unable to", "cannot", "could not"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string executeWebSearch(const base::Context& ctx, const json::Raw& input, const std::string& id,
                             const InterceptOpts& opts) {
  // The lookup precedes argument parsing, so an id already answered returns its stored text
  // without a second search.
  if (opts.Session != nullptr) {
    if (auto held = opts.Session->WebResult(id)) return *held;
  }
  auto args = input.empty() ? nlohmann::json() : nlohmann::json::parse(input.text(), nullptr, false);
  std::string query;
  std::vector<std::string> allowed, blocked;
  bool ok = args.is_object();
  if (ok) {
    // An absent or null list means no filter and succeeds; a non-array or a non-string entry makes
    // the whole call invalid.
    auto get_list = [&](const char* key, std::vector<std::string>& out) {
      auto it = args.find(key);
      if (it == args.end() || it->is_null()) return true;
      if (!it->is_array()) return false;
      for (const auto& v : *it) {
        if (!v.is_string()) return false;
        out.push_back(v.get<std::string>());
      }
      return true;
    };
    auto q = args.find("query");
    if (q != args.end() && q->is_string()) query = q->get<std::string>();
    ok = (q == args.end() || q->is_string() || q->is_null()) && get_list("allowed_domains", allowed) &&
         get_list("blocked_domains", blocked);
  }
  // A missing or null query passes the type check but leaves query empty, so it ends here. This
  // text is not stored in the session.
  if (!ok || query.empty()) return "Search error: invalid arguments";
  SearchOpts so = opts.Search;
  // The call's lists replace those in opts.Search even when the call gives none.
  so.AllowedDomains = std::move(allowed);
  so.BlockedDomains = std::move(blocked);
  auto result = Search(ctx, query, so);
  std::string text = result ? *result : "Search error: " + result.error().message();
  // Error text is stored as well, so a failed search is not retried for the same id.
  if (opts.Session != nullptr) opts.Session->PutWebResult(id, text);
  return text;
}

std::string executeWebFetch(const base::Context& ctx, const json::Raw& input, const std::string& id,
                            const InterceptOpts& opts) {
  auto args = input.empty() ? nlohmann::json() : nlohmann::json::parse(input.text(), nullptr, false);
  std::string url;
  if (args.is_object()) {
    auto u = args.find("url");
    auto p = args.find("prompt");
    // The prompt is checked for type only. A wrong type in either field leaves url empty, and the
    // call is refused below.
    bool types_ok = (u == args.end() || u->is_string() || u->is_null()) &&
                    (p == args.end() || p->is_string() || p->is_null());
    if (types_ok && u != args.end() && u->is_string()) url = u->get<std::string>();
  }
  if (url.empty()) return "Fetch error: invalid arguments";
  if (opts.Session != nullptr) {
    if (auto held = opts.Session->WebResult(id)) return *held;
  }
  // Session records are keyed by the normalized URL, so different spellings that normalize alike
  // share one record; the fetch itself uses the URL as given.
  const std::string norm = NormalizeFetchURL(url);
  std::string text;
  optimize::SessionState* session = opts.Session;
  // Known dead pages are tried first, then pages already served, and only then the network.
  // Without a session both lookups yield nullopt and the page is fetched.
  if (auto dead = session ? session->FetchDead(norm) : std::nullopt) {
    text = BuildRefetchBlockedResult(url, *dead);
  } else if (auto served = session ? session->FetchServed(norm) : std::nullopt) {
    text = BuildRepeatFetchResult(url, served->ContentRef, served->Bytes);
  } else if (auto page = Fetch(ctx, url); !page) {
    // A failed fetch records the URL as neither dead nor served, so a later call with another id
    // tries it again.
    text = "Fetch error: " + page.error().message();
  } else {
    // The full Markdown is stored under the call id before the result is built, whether or not the
    // page proves usable.
    if (opts.Shadow != nullptr) opts.Shadow->Store(id, "WebFetch", page->Markdown, 0);
    FetchToolResult r = BuildFetchToolResult(url, id, page->Markdown, page->IsSPAShell);
    if (session != nullptr && r.usable) {
      session->RecordFetchServed(norm, id, r.bytes);
    } else if (session != nullptr) {
      // The reason is kept so that later calls for this URL can be answered from it without
      // fetching.
      session->RecordFetchDead(norm, r.reason);
    }
    text = std::move(r.text);
  }
  if (opts.Session != nullptr) opts.Session->PutWebResult(id, text);
  return text;
}

}  // namespace

// Returns true if at least one message was rewritten. A null opts_in means default options, so no
// session or shadow store is supplied by the caller.
bool InterceptWebToolResults(const base::Context& ctx, std::vector<translate::AnthropicMessage>& messages,
                             const InterceptOpts* opts_in) {
  const InterceptOpts empty;
  const InterceptOpts& opts = opts_in != nullptr ? *opts_in : empty;
  bool replaced_any = false;
  // Comparing i + 1 with the size, rather than i with size() - 1, avoids unsigned wraparound on an
  // empty conversation.
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    const auto& assistant = messages[i];
    if (assistant.role != "assistant") continue;
    auto calls = optimize::decodeRawBlocks(assistant.content);
    if (!calls) continue;
    struct Call {
      std::string name;  // as the call wrote it
      json::Raw input;
    };
    std::map<std::string, Call> web;
    for (const auto& b : calls->blocks) {
      // The canonical name decides whether this is a web tool, while the name as written is kept
      // for the log. If an id repeats, the last call wins.
      if (b.type == "tool_use" && IsWebTool(CanonicalToolName(b.name))) web[b.id] = {b.name, b.input};
    }
    if (web.empty()) continue;
    auto& user = messages[i + 1];
    if (user.role != "user") continue;
    auto results = optimize::decodeRawBlocks(user.content);
    if (!results) continue;
    bool changed = false;
    for (size_t k = 0; k < results->blocks.size(); ++k) {
      const auto& b = results->blocks[k];
      if (b.type != "tool_result") continue;
      auto it = web.find(b.tool_use_id);
      if (it == web.end()) continue;
      std::string text = extractToolResultText(b);
      // Must precede the error test, since a recognised annotation may itself contain a word such
      // as "failed".
      if (IsVornamiAnnotation(text)) continue;
      if (!isErrorOrEmpty(text)) continue;
      logx::Printf("[websearch-intercept] replacing error tool_result for {} (id={})", it->second.name,
                   b.tool_use_id);
      // Any web tool that is not WebFetch by canonical name is run as a search.
      std::string local = CanonicalToolName(it->second.name) == "WebFetch"
                              ? executeWebFetch(ctx, it->second.input, b.tool_use_id, opts)
                              : executeWebSearch(ctx, it->second.input, b.tool_use_id, opts);
      json::Writer w;
      // The new content is a single JSON string, even where the old one was an array of blocks.
      w.String(local);
      // Only the content changes: is_error, cache_control and any other key
      // of the block stay as the agent sent them.
      results->raw[k] = optimize::withMember(results->raw[k], "content", w.TakeRaw());
      changed = true;
    }
    // Content is rejoined only after a replacement, so other messages keep their original content
    // untouched.
    if (changed) {
      user.content = optimize::joinRawBlocks(results->raw);
      replaced_any = true;
    }
  }
  return replaced_any;
}

}  // namespace vornami::websearch

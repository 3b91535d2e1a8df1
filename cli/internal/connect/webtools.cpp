/*
 * Joins the proxy to web search and page fetching. Tool calls from a model are answered through
 * the proxy's hooks or the websearch library, and the definitions of both tools are put into a
 * request's tool list. The interceptor keeps a bare Proxy pointer and reads settings through it at
 * call time, so the proxy must outlive it. For the definitions, parseToolList turns the raw list
 * into typed tools; appendWebToolDefs checks them for tools already offered and, when told which
 * text they came from, writes the new list without reading it again.
 */
#include "connect/internal/webtools.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_record.h"
#include "base/last_result.h"
#include "base/text.h"
#include "connect/proxy.h"
#include "engine/subagent.h"
#include "logx/logx.h"
#include "optimize/session_state.h"
#include "requesttool/requesttool.h"
#include "websearch/tools.h"
#include "websearch/webtool_run.h"

namespace vornami::connect {
namespace json = base::json;
using websearch::WebToolEvent;
using websearch::WebToolEventInfo;

base::Result<std::string> Proxy::doWebSearch(const base::Context& ctx, std::string_view query,
                                             const websearch::SearchOpts& opts) {
  // A hook that is set replaces the real search altogether, which lets tests answer from tables
  // without a network.
  if (WebSearchFunc) return WebSearchFunc(ctx, query, opts);
  return websearch::Search(ctx, query, opts);
}

base::Result<websearch::FetchResult> Proxy::doWebFetch(const base::Context& ctx, std::string_view url) {
  if (WebFetchFunc) return WebFetchFunc(ctx, url);
  // The fetch options are built from the proxy's current settings on each call; the hook gets the
  // URL alone and so never sees them.
  return websearch::FetchWithOpts(ctx, url, WebSearch.MakeFetchOpts());
}

namespace {

// There is no default case, so an event without a line of its own logs nothing.
void logLocal(WebToolEvent ev, const WebToolEventInfo& e) {
  switch (ev) {
    case WebToolEvent::kSearchSkipped:
      return logx::Printf("[local] WebSearch({}): skipped (bot detection on previous attempt)", base::Quote(e.subject));
    case WebToolEvent::kSearchRun:
      return logx::Printf("[local] WebSearch({}): executing locally", base::Quote(e.subject));
    case WebToolEvent::kSearchError:
      return logx::Printf("[local] WebSearch error: {}", e.detail);
    case WebToolEvent::kFetchDead:
      return logx::Printf("[local] WebFetch({}): blocked re-fetch (low-quality: {})", base::Quote(e.subject), e.detail);
    case WebToolEvent::kFetchRepeat:
      return logx::Printf("[local] WebFetch({}): repeat fetch short-circuited (already served, {} bytes, ref={})",
                          base::Quote(e.subject), e.bytes, e.ref);
    case WebToolEvent::kFetchRun:
      return logx::Printf("[local] WebFetch({}): fetching locally", base::Quote(e.subject));
    case WebToolEvent::kFetchError:
      return logx::Printf("[local] WebFetch error: {}", e.detail);
    case WebToolEvent::kFetchDone:
      return logx::Printf("[local] WebFetch: {} lines total, showing {}, {} bytes stored in shadow{}", e.totalLines,
                          e.shownLines, e.bytes,
                          e.detail.empty() ? std::string() : ", low-quality: " + std::string(e.detail));
  }
}

}  // namespace

// The shadow store and the trace are shared with the caller, so what the interceptor records can
// be read from outside while it is still in use. The session is handed on as a plain pointer that
// the proxy keeps owning.
engine::ToolInterceptor passthroughWebToolInterceptor(Proxy* proxy, std::shared_ptr<optimize::ShadowStore> shadow,
                                                      std::shared_ptr<optimize::RequestTrace> trace) {
  // Enabled is asked through a closure rather than copied, so switching web tools off also reaches
  // an interceptor that already exists.
  return websearch::WebToolInterceptor(
      {.enabled = [proxy] { return proxy->WebSearch.Enabled; },
       .search = [proxy](const base::Context& ctx, const websearch::WebSearchCall& call) {
         return proxy->doWebSearch(ctx, call.Query,
                                   proxy->WebSearch.MakeSearchOpts(call.AllowedDomains, call.BlockedDomains));
       },
       .fetch = [proxy](const base::Context& ctx, std::string_view url) { return proxy->doWebFetch(ctx, url); },
       .session = [proxy] { return proxy->Session.get(); },
       .log = logLocal,
       .shadow = std::move(shadow),
       .trace = std::move(trace)});
}

namespace {

std::optional<std::vector<translate::AnthropicTool>> readToolList(const json::Raw& tools) {
  // The list is a Raw: its compact text is checked without a second full scan.
  auto items = json::ScanArray(tools);
  if (!items) return std::nullopt;
  std::vector<translate::AnthropicTool> out;
  out.reserve(items->size());
  for (const json::Raw& item : *items) {
    auto tool = json::FromRaw<translate::AnthropicTool>(item);
    // One item that is no tool rejects the whole list, so a caller never takes a partial list for
    // a complete one.
    if (!tool) return std::nullopt;
    out.push_back(std::move(*tool));
  }
  return out;
}

}  // namespace

// An agent sends the same tools with every request.
std::optional<std::vector<translate::AnthropicTool>> parseToolList(const json::Raw& tools) {
  // A request without a list leaves early and does not disturb the remembered result.
  if (tools.empty()) return std::nullopt;
  static base::LastResult<std::optional<std::vector<translate::AnthropicTool>>> last;
  // The text is the key, so readToolList must depend on nothing else.
  return last.Get(tools.text(), [&] { return readToolList(tools); });
}

// Returns the definitions it added and rewrites the list only if there are any. An agent that
// offers web_search gets just WebFetch, since names are compared in canonical form. When
// present_read_from is given, `present` must be the full parse of that text, because it may be
// written out in place of the list.
std::vector<translate::AnthropicTool> appendWebToolDefs(json::Raw& tools,
                                                        const std::vector<translate::AnthropicTool>& present,
                                                        std::optional<std::string_view> present_read_from) {
  // The same two definitions every request, each with the copy that goes
  // into the list (its schema compacted, as a parse of its text gives it).
  struct def {
    translate::AnthropicTool given;
    translate::AnthropicTool written;
  };
  // Built on the first call and never freed, so the pointers collected in `written` below stay
  // valid.
  static const auto* kDefs = [] {
    auto* defs = new std::vector<def>;
    for (auto& tool : {websearch::WebSearchToolDef(), websearch::WebFetchToolDef()}) {
      def d{tool, translate::AnthropicTool{.name = tool.name, .description = tool.description}};
      if (auto schema = json::Raw::Parse(tool.input_schema.text())) d.written.input_schema = std::move(*schema);
      defs->push_back(std::move(d));
    }
    return defs;
  }();
  std::vector<translate::AnthropicTool> added;
  std::vector<const translate::AnthropicTool*> written;
  for (const def& d : *kDefs) {
    const bool offered = std::ranges::any_of(
        present, [&](const translate::AnthropicTool& t) { return websearch::CanonicalToolName(t.name) == d.given.name; });
    if (offered) continue;
    added.push_back(d.given);
    written.push_back(&d.written);
  }
  // With nothing to add, the list keeps its exact bytes, spacing included.
  if (added.empty()) return added;
  // The list is written as requesttool::AppendToolToJSON writes it, once for
  // both definitions: every tool read and written again, and a list with an
  // item that is no tool (or no list) replaced by the definitions alone.
  // A list still of the text `present` was read from is not read again.
  std::vector<translate::AnthropicTool> list;
  const std::vector<translate::AnthropicTool>* items = &list;
  if (present_read_from && !tools.empty() && *present_read_from == tools.text()) {
    items = &present;
  } else if (auto scanned = tools.empty() ? json::ScanArray("[]") : json::ScanArray(tools)) {
    list.reserve(scanned->size() + added.size());
    for (const json::Raw& item : *scanned) {
      auto tool = json::FromRaw<translate::AnthropicTool>(item);
      if (!tool) {
        list.clear();
        break;
      }
      list.push_back(std::move(*tool));
    }
  }
  json::Writer w(tools.text().size() + 2048);
  w.BeginArray();
  for (const auto& t : *items) t.ToJSON(w);
  for (const translate::AnthropicTool* t : written) t->ToJSON(w);
  w.EndArray();
  // Assigned last because the steps above still read the old text.
  tools = json::Raw::Trusted(w.Take());
  return added;
}

}  // namespace vornami::connect

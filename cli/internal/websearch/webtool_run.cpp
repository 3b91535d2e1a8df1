/*
 * Answers a model's web-tool call locally: it runs the search or fetch, appends the call and its
 * result to the request's messages, and returns true. Failures become result text for the model
 * and are not passed up as errors. One state object is shared by every run of an interceptor and
 * remembers a bot-blocked search and URLs without usable content. A fetch goes through the guard,
 * the session's dead list and its served list before it reaches the network, and its outcome feeds
 * those same records.
 */
#include "websearch/webtool_run.h"

#include "base/json.h"
#include "engine/subagent.h"
#include "websearch/tools.h"

namespace vornami::websearch {
namespace json = base::json;

namespace {

// Nothing here takes a lock, and FetchGuard is not safe for concurrent use, so runs of one
// interceptor must not overlap.
struct webToolState {
  WebToolRoad road;
  bool searchBlocked = false;
  FetchGuard guard;

  void log(WebToolEvent ev, const WebToolEventInfo& info) const {
    if (road.log) road.log(ev, info);
  }
};

// An empty list is written as null, not as [].
void writeList(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key);
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

void addEvent(webToolState& st, optimize::RetryEvent ev) {
  if (st.road.trace) st.road.trace->RetryEvents.push_back(std::move(ev));
}

bool handleSearch(webToolState& st, const base::Context& ctx, const WebSearchCall& call,
                  translate::AnthropicRequest& request) {
  std::string text;
  bool ok = false;
  // The flag is never cleared, so after one bot block each later search through this interceptor
  // is answered without calling the backend.
  if (st.searchBlocked) {
    st.log(WebToolEvent::kSearchSkipped, {.subject = call.Query});
    text = "Search unavailable: blocked by bot detection. Use WebFetch on a known URL instead.";
  } else {
    st.log(WebToolEvent::kSearchRun, {.subject = call.Query});
    auto result = st.road.search(ctx, call);
    if (!result) {
      const std::string& msg = result.error().message();
      text = "Search error: " + msg;
      st.log(WebToolEvent::kSearchError, {.subject = call.Query, .detail = msg});
      // The block is recognised by the words of the message, so the search error must keep the
      // phrase "bot detection".
      if (msg.find("bot detection") != std::string::npos) st.searchBlocked = true;
    } else {
      text = std::move(*result);
      ok = true;
    }
  }
  // Error texts are stored too. The message count is read before the exchange is appended.
  if (st.road.shadow) {
    st.road.shadow->Store(call.ToolUseID, "WebSearch", text, static_cast<int64_t>(request.messages.size()));
  }
  addEvent(st, {.Type = "web_search", .Key = call.Query, .Success = ok,
                .Results = ok ? ExtractResultURLs(text) : std::vector<std::string>{}});
  json::Writer in;
  in.BeginObject();
  writeList(in, "allowed_domains", call.AllowedDomains);
  writeList(in, "blocked_domains", call.BlockedDomains);
  in.Field("query", call.Query);
  in.EndObject();
  engine::AppendToolExchange(request.messages, call.ToolUseID, "WebSearch", in.TakeRaw(), text);
  return true;
}

bool handleFetch(webToolState& st, const base::Context& ctx, const WebFetchCall& call,
                 translate::AnthropicRequest& request) {
  // The normalised form is only the key for lookups and records; the fetch, the log and the
  // messages use the URL as the model gave it.
  const std::string norm = NormalizeFetchURL(call.URL);
  optimize::SessionState* session = st.road.session ? st.road.session() : nullptr;
  json::Writer in;
  in.BeginObject().Field("prompt", call.Prompt).Field("url", call.URL).EndObject();
  const json::Raw input = in.TakeRaw();

  // The guard is asked first and works without a session, which may be null.
  std::optional<std::string> dead = st.guard.Seen(norm);
  if (!dead && session != nullptr) dead = session->FetchDead(norm);
  if (dead) {
    st.log(WebToolEvent::kFetchDead, {.subject = call.URL, .detail = *dead});
    addEvent(st, {.Type = "web_fetch", .Key = call.URL, .Success = false, .LowQuality = true,
                  .Detail = "blocked re-fetch: " + *dead});
    engine::AppendToolExchange(request.messages, call.ToolUseID, "WebFetch", input,
                               BuildRefetchBlockedResult(call.URL, *dead));
    return true;
  }
  // No request is made here: the model is pointed to the text stored under the earlier call's id.
  if (auto served = session ? session->FetchServed(norm) : std::nullopt) {
    st.log(WebToolEvent::kFetchRepeat, {.subject = call.URL, .bytes = served->Bytes, .ref = served->ContentRef});
    addEvent(st, {.Type = "web_fetch", .Key = call.URL, .Success = true, .Bytes = served->Bytes,
                  .Detail = "repeat fetch short-circuited to shadow"});
    engine::AppendToolExchange(request.messages, call.ToolUseID, "WebFetch", input,
                               BuildRepeatFetchResult(call.URL, served->ContentRef, served->Bytes));
    return true;
  }
  st.log(WebToolEvent::kFetchRun, {.subject = call.URL});
  auto page = st.road.fetch(ctx, call.URL);
  // A failed fetch is recorded neither as dead nor as served, so the same URL can be tried again.
  if (!page) {
    st.log(WebToolEvent::kFetchError, {.subject = call.URL, .detail = page.error().message()});
    addEvent(st, {.Type = "web_fetch", .Key = call.URL, .Success = false});
    engine::AppendToolExchange(request.messages, call.ToolUseID, "WebFetch", input,
                               "Fetch error: " + page.error().message());
    return true;
  }
  // The whole Markdown is stored, since the text built next may show only its first lines and name
  // this id as the place to get the rest.
  if (st.road.shadow) {
    st.road.shadow->Store(call.ToolUseID, "WebFetch", page->Markdown, static_cast<int64_t>(request.messages.size()));
  }
  auto built = BuildFetchToolResult(call.URL, call.ToolUseID, page->Markdown, page->IsSPAShell);
  // Success means that the page arrived; a thin page is still a success, marked as low quality.
  addEvent(st, {.Type = "web_fetch", .Key = call.URL, .Success = true, .Bytes = built.bytes,
                .LowQuality = !built.usable, .Detail = built.reason});
  if (built.usable) {
    if (session != nullptr) session->RecordFetchServed(norm, call.ToolUseID, built.bytes);
  } else {
    // Recorded in both places: the guard covers this interceptor, the session whoever else uses
    // it.
    st.guard.Record(norm, built.reason);
    if (session != nullptr) session->RecordFetchDead(norm, built.reason);
  }
  st.log(WebToolEvent::kFetchDone, {.subject = call.URL, .detail = built.usable ? "" : built.reason,
                                    .bytes = built.bytes, .totalLines = built.total_lines,
                                    .shownLines = built.shown_lines});
  engine::AppendToolExchange(request.messages, call.ToolUseID, "WebFetch", input, built.text);
  return true;
}

}  // namespace

// The state sits behind a shared pointer, so copies of the returned function see the same flag and
// guard.
engine::ToolInterceptor WebToolInterceptor(WebToolRoad road) {
  auto st = std::make_shared<webToolState>();
  st->road = std::move(road);
  return [st](const base::Context& ctx, engine::InferenceResult& result, translate::AnthropicRequest& request) {
    // Asked anew for each answer; an unset callback counts as disabled.
    if (!st->road.enabled || !st->road.enabled()) return false;
    // One web call per answer: a search wins over a fetch, the rest are
    // dropped and the model is asked again.
    if (auto search = ExtractWebSearch(result.ToolCalls)) return handleSearch(*st, ctx, *search, request);
    if (auto fetch = ExtractWebFetch(result.ToolCalls)) return handleFetch(*st, ctx, *fetch, request);
    return false;
  };
}

}  // namespace vornami::websearch

/*
 * Builds the interceptor through which a node answers a model's WebSearch and WebFetch calls
 * itself. The task's state is taken by value and split into hooks that outlive the call, with the
 * search and fetch hooks sharing one read-only configuration. Events reported while a tool runs
 * come back through the log hook and become debug lines tagged with the request id.
 */
#include "serve/internal/webtools.h"

#include "base/text.h"
#include "websearch/webtool_run.h"
#include "logx/logx.h"

namespace vornami::serve {

namespace {

using websearch::WebToolEvent;

// What e.detail holds depends on the event: the error text for kSearchError and kFetchError, the
// low-quality reason for kFetchDead and kFetchDone. For kFetchDone an empty reason drops the
// suffix.
void logNode(const std::string& id, WebToolEvent ev, const websearch::WebToolEventInfo& e) {
  switch (ev) {
    case WebToolEvent::kSearchSkipped:
      return logx::Debugf("[node] WebSearch({}) for {}: skipped (bot detection)", base::Quote(e.subject), id);
    case WebToolEvent::kSearchRun:
      return logx::Debugf("[node] WebSearch({}) for {}: executing locally", base::Quote(e.subject), id);
    case WebToolEvent::kSearchError:
      return logx::Debugf("[node] WebSearch error for {}: {}", id, e.detail);
    case WebToolEvent::kFetchDead:
      return logx::Debugf("[node] WebFetch({}) for {}: blocked re-fetch (low-quality: {})", base::Quote(e.subject), id,
                          e.detail);
    case WebToolEvent::kFetchRepeat:
      return logx::Debugf("[node] WebFetch({}) for {}: repeat fetch short-circuited (already served, {} bytes, ref={})",
                          base::Quote(e.subject), id, e.bytes, e.ref);
    case WebToolEvent::kFetchRun:
      return logx::Debugf("[node] WebFetch({}) for {}: fetching locally", base::Quote(e.subject), id);
    case WebToolEvent::kFetchError:
      return logx::Debugf("[node] WebFetch error for {}: {}", id, e.detail);
    case WebToolEvent::kFetchDone:
      return logx::Debugf("[node] WebFetch for {}: {} lines total, showing {}, {} bytes stored in shadow{}", id,
                          e.totalLines, e.shownLines, e.bytes,
                          e.detail.empty() ? std::string() : ", low-quality: " + std::string(e.detail));
  }
}

}  // namespace

engine::ToolInterceptor nodeWebToolInterceptor(nodeWebToolState st) {
  // Must be read before st.settings is moved from on the next line. The answer is then fixed for
  // the life of this interceptor.
  const bool active = st.settings.Enabled && st.ownsRequest;
  auto settings = std::make_shared<const websearch::Config>(std::move(st.settings));
  // The session hook hands out a raw pointer, so this captured shared_ptr is what keeps the
  // session alive behind it.
  auto session = st.session;
  const std::string id = st.requestID;
  return websearch::WebToolInterceptor(
      {.enabled = [active] { return active; },
       .search = [settings](const base::Context& ctx, const websearch::WebSearchCall& call) {
         return websearch::Search(ctx, call.Query, settings->MakeSearchOpts(call.AllowedDomains, call.BlockedDomains));
       },
       // No hook: every page goes through the guarded fetch.
       .fetch = [settings](const base::Context& ctx, std::string_view url) {
         return websearch::FetchWithOpts(ctx, url, settings->MakeFetchOpts());
       },
       .session = [session] { return session.get(); },
       .log = [id](WebToolEvent ev, const websearch::WebToolEventInfo& e) { logNode(id, ev, e); },
       .shadow = std::move(st.shadow),
       .trace = std::move(st.trace)});
}

}  // namespace vornami::serve
